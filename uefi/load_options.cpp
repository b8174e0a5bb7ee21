// The firmware side of the command line: the load options of the loaded
// image become the UTF-8 command line, and the options are read from a pool
// copy of it.
#include <string.h>

#include "uefi/cmdline.h"
#include "uefi/console.h"
#include "uefi/efi.h"
#include "uefi/format.h"
#include "uefi/tpm.h"

char* convert_load_options_to_cmdline(EfiLoadedImageProtocol* image, uint32_t* size) {
  const uint16_t* units = static_cast<const uint16_t*>(image->LoadOptions);
  uint32_t options_size = image->LoadOptionsSize;
  // Null options are neither measured nor read, whatever their size says.
  if (units == nullptr) options_size = 0;
  if (options_size != 0) {
    measure_data_for_event(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(units)), options_size,
                           TAGGED_EVENT_LOAD_OPTIONS);
  }

  CmdlineLength walked = cmdline_length_of_units(units, options_size / 2);
  if (walked.truncated) {
    log_printf(LOG_ERROR "ERROR: Command line is too long: truncated to %d bytes\n",
               static_cast<int>(walked.length));
  }
  uint32_t n = walked.length;

  void* buffer = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, n + 1, &buffer) != EFI_SUCCESS) return nullptr;
  char* line = static_cast<char*>(buffer);
  if (units == nullptr) {
    line[0] = 0;
  } else {
    format_string(line, n + 1, "%.*ls", static_cast<int>(n), units);
  }
  *size = n + 1;
  return line;
}

uint32_t parse_options(const char* line) {
  if (line == nullptr) return EFI_SUCCESS;
  uint32_t length = static_cast<uint32_t>(strnlen(line, CMDLINE_MAX_LENGTH));
  void* buffer = nullptr;
  EfiStatus status = boot_services()->AllocatePool(EfiLoaderData, length + 1, &buffer);
  if (status != EFI_SUCCESS) return status;
  char* copy = static_cast<char*>(buffer);
  memcpy(copy, line, length);
  copy[length] = 0;
  apply_options(copy);
  boot_services()->FreePool(copy);
  return EFI_SUCCESS;
}
