// The probe kernel: a payload of our own that reports the state in which it
// was entered. Its header (first 20 bytes) is patched by tools/mkprobe.py.
#pragma once

// Offsets into the probe's header.
#define PROBE_MAGIC 0x5056524Fu  // "ORVP"
#define PROBE_HEADER_MAGIC 4
#define PROBE_HEADER_SIZE 8
#define PROBE_HEADER_CHECKSUM 12
#define PROBE_HEADER_UART 16  // PL011 the report goes to (tools/mkprobe.py --uart)

// The PL011 of QEMU's virt machine, unless mkprobe.py names another.
#define PROBE_UART_VIRT 0x09000000

#ifndef __ASSEMBLER__
#include <stdint.h>

// Registers and state recorded at entry (filled by probe_entry.S).
struct ProbeState {
  uint32_t r0, r1, r2;
  uint32_t cpsr;
  uint32_t sctlr;      // HSCTLR when entered in HYP mode, else SCTLR
  uint32_t sctlr_pl1;  // SCTLR (non-HYP regime) in every mode
  uint32_t base;       // run-time address of the probe's first byte
  uint32_t size;       // total size from the header (filler included)
  uint32_t checksum;   // stored checksum from the header
  uint32_t computed;   // checksum over the probe's bytes, taken at entry
};
static_assert(sizeof(ProbeState) == 40, "ProbeState layout is shared with probe_entry.S");

// The report line under construction.
struct ProbeReport {
  char text[1024];
  uint32_t length;
};

// Exit status bits (0: everything held).
enum ProbeFailure : uint32_t {
  PROBE_BAD_CHECKSUM = 1,
  PROBE_R0_NOT_ZERO = 2,
  PROBE_MMU_OR_DCACHE_ON = 4,
  PROBE_BAD_MODE = 8,
  PROBE_UEFI_CHECKS_FAILED = 16,
};

extern "C" {
// Appends text, " key=0x%08x" or " key=%u" to the report (cut at its end).
void probe_report_text(ProbeReport* report, const char* text);
void probe_report_hex(ProbeReport* report, const char* key, uint32_t value);
void probe_report_decimal(ProbeReport* report, const char* key, uint32_t value);

// Checks of the UEFI road, called when r1 == 0xFFFFFFFF. Appends its own
// keys to the report and returns true when everything it checks held
// (uefi_checks.cpp).
bool probe_uefi_checks(const ProbeState* state, ProbeReport* report);

// Checksum over `size` bytes as little-endian words (a tail of 1-3 bytes
// padded with zeros to a last word), the header's checksum word counted as 0;
// the same sum as tools/mkprobe.py.
uint32_t probe_checksum(const uint8_t* bytes, uint32_t size);
}
#endif
