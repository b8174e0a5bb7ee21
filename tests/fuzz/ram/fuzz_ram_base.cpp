// discover_ram_base over arbitrary blobs: must neither crash, read outside
// the blob, nor loop. The blob lies in a buffer of exactly its size; since
// libfdt trusts the header's totalsize, a blob that claims more than it
// holds has that field cut to what is there. The same bytes at an address
// that is 4 mod 8 must give the same result as at an 8-byte aligned one.
#include <libfdt.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "boot/ram_base.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 20)) return 0;
  size_t alloc = size < sizeof(fdt_header) ? sizeof(fdt_header) : size;
  void* blob = malloc(alloc);  // 8-byte aligned, exact size for the sanitizer
  memset(blob, 0, alloc);
  memcpy(blob, data, size);
  if (fdt_magic(blob) == FDT_MAGIC && fdt_totalsize(blob) > alloc)
    fdt_set_totalsize(blob, static_cast<uint32_t>(alloc));
  // The same bytes 4 bytes past an 8-byte boundary, also ending where the
  // buffer ends.
  uint8_t* shifted_buffer = static_cast<uint8_t*>(malloc(alloc + 4));
  void* shifted = shifted_buffer + 4;
  memcpy(shifted, blob, alloc);
  const uint32_t guesses[] = {0x00000000, 0x40000000, 0x48000000, 0xF8000000};
  for (uint32_t guess : guesses) {
    uint32_t base = discover_ram_base(guess, blob);
    // Either the guess, or a 2 MiB aligned start.
    if (base != guess && (base & 0x1FFFFF) != 0) abort();
    if (discover_ram_base(guess, shifted) != base) abort();
  }
  free(shifted_buffer);
  free(blob);
  return 0;
}
