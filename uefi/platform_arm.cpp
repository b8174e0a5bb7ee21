// Processor register reads and image facts of the target build.
#include "uefi/platform.h"

#if defined(ORVEX_TARGET)

// Defined by the image link (image/): the size word after the payload (not
// necessarily aligned) and the seven-word ExtensionTable.
extern "C" const uint8_t uncompressed_size_word[4];
extern "C" const uint32_t extension_table[7];

uint32_t kernel_uncompressed_size() {
  const volatile uint8_t* p = uncompressed_size_word;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

// Word 3 of the ExtensionTable: bss the kernel needs above its image.
uint32_t kernel_bss_size() { return extension_table[3]; }

uint32_t read_cpsr() {
  uint32_t value;
  asm volatile("mrs %0, cpsr" : "=r"(value));
  return value;
}

uint32_t read_sctlr() {
  uint32_t value;
  asm volatile("mrc p15, 0, %0, c1, c0, 0" : "=r"(value));
  return value;
}

uint32_t read_hsctlr() {
  uint32_t value;
  asm volatile("mrc p15, 4, %0, c1, c0, 0" : "=r"(value));
  return value;
}

uint32_t read_id_mmfr0() {
  uint32_t value;
  asm volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(value));
  return value;
}

#endif
