// The firmware end of the console: one UCS-2 chunk to ConOut.
#include "uefi/console.h"
#include "uefi/efi.h"

uint32_t console_write_ucs2(const char16_t* text) {
  EfiSimpleTextOutputProtocol* out = system_table->ConOut;
  return out->OutputString(out, text);
}
