// Probe kernel: checks its own bytes, reports the entry state on the PL011
// UART in one line and exits QEMU through semihosting with a status that
// says whether everything held.
#include "tests/probe/probe.h"

#include <libfdt.h>
#include <stdint.h>

#include "include/cp15.h"

namespace {

constexpr uint32_t UART_FLAG_TX_FULL = 0x20;
constexpr uint32_t SEMIHOSTING_EXIT_EXTENDED = 0x20;
constexpr uint32_t ADP_STOPPED_APPLICATION_EXIT = 0x20026;

// The PL011 named in the probe's header (virt's unless mkprobe.py set another).
void uart_write(uint32_t uart_base, const char* text, uint32_t length) {
  volatile uint32_t* uart = reinterpret_cast<volatile uint32_t*>(uart_base);
  for (uint32_t i = 0; i < length; ++i) {
    while (uart[6] & UART_FLAG_TX_FULL) {
    }
    uart[0] = static_cast<uint8_t>(text[i]);
  }
}

[[noreturn]] void semihosting_exit(uint32_t code) {
  uint32_t block[2] = {ADP_STOPPED_APPLICATION_EXIT, code};
  register uint32_t op __asm__("r0") = SEMIHOSTING_EXIT_EXTENDED;
  register uint32_t* arg __asm__("r1") = block;
  // The call takes the operation in r0 and the address of the two-word block in r1. The memory
  // clobber makes the compiler store the block before the trap.
  __asm__ volatile("svc 0x123456" : "+r"(op) : "r"(arg) : "memory");
  for (;;) __asm__ volatile("");
}

const char* mode_name(uint32_t cpsr) {
  switch (cpsr & CPSR_MODE_MASK) {
    case 0x10: return "usr";
    case 0x11: return "fiq";
    case 0x12: return "irq";
    case 0x13: return "svc";
    case 0x16: return "mon";
    case 0x17: return "abt";
    case 0x1a: return "hyp";
    case 0x1b: return "und";
    case 0x1f: return "sys";
    default: return "bad";
  }
}

}  // namespace

extern "C" {

// Stops at 1022 characters, which leaves room for the newline that probe_main adds without a
// check. The text gets no terminating zero, so length alone marks its end.
void probe_report_text(ProbeReport* report, const char* text) {
  while (*text && report->length < sizeof(report->text) - 2) report->text[report->length++] = *text++;
}

void probe_report_hex(ProbeReport* report, const char* key, uint32_t value) {
  char digits[11] = {'0', 'x'};
  for (int i = 0; i < 8; ++i) digits[2 + i] = "0123456789abcdef"[(value >> (28 - 4 * i)) & 0xF];
  digits[10] = 0;
  probe_report_text(report, " ");
  probe_report_text(report, key);
  probe_report_text(report, "=");
  probe_report_text(report, digits);
}

void probe_report_decimal(ProbeReport* report, const char* key, uint32_t value) {
  char digits[11];
  int n = 10;
  digits[n] = 0;
  // Digits fill the buffer from the end, and testing after the first pass lets 0 print as "0". Ten
  // digits and the terminator need exactly 11 bytes.
  do {
    // Division by ten through a multiply: no run-time division helper.
    const uint32_t q = static_cast<uint32_t>((static_cast<uint64_t>(value) * 0xCCCCCCCDu) >> 35);
    digits[--n] = static_cast<char>('0' + (value - q * 10));
    value = q;
  } while (value != 0);
  probe_report_text(report, " ");
  probe_report_text(report, key);
  probe_report_text(report, "=");
  probe_report_text(report, digits + n);
}

uint32_t probe_checksum(const uint8_t* bytes, uint32_t size) {
  const uint32_t* words = reinterpret_cast<const uint32_t*>(bytes);
  const uint32_t count = size / 4;
  uint32_t a = 0, b = 0;
  for (uint32_t i = 0; i < count; ++i) {
    // The stored checksum cannot cover itself, so its word counts as zero.
    const uint32_t w = i == PROBE_HEADER_CHECKSUM / 4 ? 0 : words[i];
    a += w;
    // Summing the running sums makes the result depend on word order, which a alone would miss.
    b += a;
  }
  if (size & 3) {
    uint32_t tail = 0;
    for (uint32_t i = 0; i < (size & 3); ++i) tail |= static_cast<uint32_t>(bytes[count * 4 + i]) << (8 * i);
    a += tail;
    b += a;
  }
  return a ^ ((b << 16) | (b >> 16));
}

// Stack protector of libfdt.
__attribute__((used)) uint32_t __stack_chk_guard = 0x70726f62u;
// 0x80 lies outside the PROBE_ failure bits, so this exit cannot be mistaken for a failed check.
[[noreturn]] void __stack_chk_fail() { semihosting_exit(0x80); }

[[noreturn]] void probe_main(const ProbeState* state) {
  uint32_t failures = 0;
  // A size below the 16-byte header fails even when the two sums agree.
  const bool sum_ok = state->size >= 16 && state->computed == state->checksum;
  if (!sum_ok) failures |= PROBE_BAD_CHECKSUM;
  if (state->r0 != 0) failures |= PROBE_R0_NOT_ZERO;
  const bool mmu = (state->sctlr & SCTLR_M_BIT) != 0;
  const bool dcache = (state->sctlr & SCTLR_C_BIT) != 0;
  if (mmu || dcache) failures |= PROBE_MMU_OR_DCACHE_ON;
  const uint32_t mode = state->cpsr & CPSR_MODE_MASK;
  if (mode != CPSR_MODE_SVC && mode != CPSR_MODE_HYP) failures |= PROBE_BAD_MODE;

  // A device tree in r2 is reported with its size (libfdt checks the header).
  const void* tree = reinterpret_cast<const void*>(state->r2);
  // The null and alignment tests come first, so libfdt reads the header only through a non-null,
  // word-aligned pointer.
  const bool dt = state->r2 != 0 && (state->r2 & 3) == 0 && fdt_check_header(tree) == 0;

  ProbeReport report;
  report.length = 0;
  probe_report_text(&report, "PROBE");
  const uint32_t ok_at = report.length + 4;  // the digit after " ok="
  probe_report_text(&report, " ok=?");
  probe_report_hex(&report, "r0", state->r0);
  probe_report_hex(&report, "r1", state->r1);
  probe_report_hex(&report, "r2", state->r2);
  probe_report_hex(&report, "cpsr", state->cpsr);
  probe_report_text(&report, " mode=");
  probe_report_text(&report, mode_name(state->cpsr));
  probe_report_hex(&report, "sctlr", state->sctlr);
  probe_report_hex(&report, "sctlr_pl1", state->sctlr_pl1);
  probe_report_decimal(&report, "mmu", mmu ? 1 : 0);
  probe_report_decimal(&report, "dcache", dcache ? 1 : 0);
  probe_report_text(&report, sum_ok ? " sum=ok" : " sum=bad");
  probe_report_hex(&report, "base", state->base);
  probe_report_decimal(&report, "size", state->size);
  probe_report_decimal(&report, "dt", dt ? 1 : 0);
  if (dt) probe_report_decimal(&report, "dtsize", fdt_totalsize(tree));
  if (state->r1 == 0xFFFFFFFFu && !probe_uefi_checks(state, &report)) failures |= PROBE_UEFI_CHECKS_FAILED;
  probe_report_hex(&report, "fail", failures);
  report.text[ok_at] = failures == 0 ? '1' : '0';
  report.text[report.length++] = '\n';
  const uint32_t uart = *reinterpret_cast<const uint32_t*>(state->base + PROBE_HEADER_UART);
  uart_write(uart, "\n", 1);
  uart_write(uart, report.text, report.length);
  semihosting_exit(failures);
}

}  // extern "C"
