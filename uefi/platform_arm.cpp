// Processor register reads and image facts of the target build.
#include "uefi/platform.h"

#if defined(ORVEX_TARGET)

// The size word byte by byte through a volatile pointer (it need not be
// aligned).
uint32_t kernel_uncompressed_size() {
  const volatile uint8_t* p = uncompressed_size_word;
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

uint32_t kernel_bss_size() { return extension_table[EXT_KERNEL_BSS]; }

uint32_t read_cpsr() { return cp15_read_cpsr(); }

uint32_t read_sctlr() { return cp15_read(SCTLR); }

uint32_t read_hsctlr() { return cp15_read(HSCTLR); }

uint32_t read_id_mmfr0() { return cp15_read(ID_MMFR0); }

#endif
