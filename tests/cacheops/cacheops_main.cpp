// Bare-metal checks of the cache and MMU operations and the HYP stub on the
// processor QEMU emulates. Options come from the semihosting command line:
//   row=N      the table row this processor must select (from the table)
//   k=0x...    an extra kernel address to run enable/clean/disable with
//   hyp        check the HYP stub instead (entered in HYP mode)
//   sctlr_ignore=0x...  SCTLR bits the emulated processor does not keep
//              (written but read back as 0 by the model)
// Exit status 0 when every check held; failures are printed.
#include <stdint.h>

#include "boot/cache_ops_table.h"

extern "C" {
uint32_t semihost_call(uint32_t op, uint32_t arg);
[[noreturn]] void semihost_exit(uint32_t unused, uint32_t code);
uint32_t cache_call(uint32_t routine, uint32_t k, uint32_t a0, uint32_t a1);
uint32_t build_map_call(uint32_t k, uint32_t attribute, uint32_t code, uint32_t displacement);
uint32_t hyp_setup_call();
uint32_t hvc_call(uint32_t code, uint32_t arg);
void drop_to_svc();
void hyp_landing();
void test_hyp_vectors();
uint32_t hyp_request_set_vectors(uint32_t table);
uint32_t hyp_request_restart(uint32_t address);
void hyp_stub_vector_table();
void caches_enable();
void caches_disable();
void caches_clean_range();
void build_flat_section_map();
void cache_call_return();
uint32_t read_midr();
uint32_t read_sctlr();
uint32_t read_mpidr();
uint32_t read_hvbar();
uint32_t read_hcr();
uint32_t read_hcptr();
uint32_t read_hstr();
uint32_t read_hsctlr();
uint32_t read_hdcr();
uint32_t read_vpidr();
uint32_t read_vmpidr();
uint32_t read_mpu_region7_data();
uint32_t read_mpu_region7_insn();
uint32_t read_mpu_dcacheable();
uint32_t read_mpu_icacheable();
uint32_t read_mpu_write_buffer();
uint32_t read_mpu_data_ap();
uint32_t read_mpu_insn_ap();
uint32_t read_ttbr0();
uint32_t read_dacr();
uint32_t read_ttbcr();
void write_ttbcr(uint32_t value);
void write_sctlr(uint32_t value);
void write_hcr(uint32_t value);
void write_hcptr(uint32_t value);
void write_hstr(uint32_t value);
void write_hsctlr(uint32_t value);
void write_hdcr(uint32_t value);
void write_vpidr(uint32_t value);
void write_vmpidr(uint32_t value);
uint32_t read_cpsr_now();
int cacheops_main(uint32_t cpsr);
[[noreturn]] void hyp_landed(uint32_t cpsr, uint32_t hvbar);
void* memset(void* d, int c, unsigned n);
void* memcpy(void* d, const void* s, unsigned n);
}

namespace {

constexpr uint32_t SYS_WRITE0 = 0x04;
constexpr uint32_t SYS_GET_CMDLINE = 0x15;
constexpr uint32_t TABLE_FILL = 0xA5A5A5A5;

uint32_t failures;

uint32_t address_of(void (*fn)()) { return reinterpret_cast<uint32_t>(fn); }

void put(const char* text) { semihost_call(SYS_WRITE0, reinterpret_cast<uint32_t>(text)); }

void put_hex(uint32_t value) {
  char text[11];
  text[0] = '0';
  text[1] = 'x';
  for (int i = 0; i < 8; ++i) {
    uint32_t digit = (value >> (28 - 4 * i)) & 0xF;
    text[2 + i] = static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10);
  }
  text[10] = 0;
  put(text);
}

void put_dec(uint32_t value) {
  char text[12];
  int at = 11;
  text[at] = 0;
  do {
    uint32_t q = 0, r = value;  // no division helper on ARMv4
    while (r >= 10) {
      r -= 10;
      ++q;
    }
    text[--at] = static_cast<char>('0' + r);
    value = q;
  } while (value != 0);
  put(text + at);
}

void check(bool ok, const char* what, uint32_t got, uint32_t want) {
  if (ok) return;
  ++failures;
  put("FAIL ");
  put(what);
  put(" got=");
  put_hex(got);
  put(" want=");
  put_hex(want);
  put("\n");
}

void check_equal(const char* what, uint32_t got, uint32_t want) { check(got == want, what, got, want); }

// ---- options ---------------------------------------------------------------

struct Options {
  uint32_t row;
  bool have_row;
  bool hyp;
  uint32_t extra_k[8];
  uint32_t extra_k_count;
  uint32_t sctlr_ignore;
};

uint32_t sctlr_ignore;

bool starts_with(const char* s, const char* prefix) {
  while (*prefix)
    if (*s++ != *prefix++) return false;
  return true;
}

uint32_t parse_number(const char* s) {
  uint32_t value = 0;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    for (s += 2;; ++s) {
      char c = *s;
      uint32_t digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else break;
      value = value * 16 + digit;
    }
  } else {
    for (; *s >= '0' && *s <= '9'; ++s) value = value * 10 + (*s - '0');
  }
  return value;
}

void read_options(Options* options) {
  char line[256];  // on the stack: a static one would make the block's
                   // initialiser an absolute address in .data
  uint32_t block[2] = {reinterpret_cast<uint32_t>(line), sizeof(line) - 1};
  memset(options, 0, sizeof(*options));
  if (semihost_call(SYS_GET_CMDLINE, reinterpret_cast<uint32_t>(block)) != 0) return;
  line[block[1] < sizeof(line) ? block[1] : sizeof(line) - 1] = 0;
  put("cmdline: ");
  put(line);
  put("\n");
  for (char* p = line; *p;) {
    while (*p == ' ') ++p;
    char* word = p;
    while (*p && *p != ' ') ++p;
    if (*p) *p++ = 0;
    if (starts_with(word, "row=")) {
      options->row = parse_number(word + 4);
      options->have_row = true;
    } else if (starts_with(word, "k=") && options->extra_k_count < 8) {
      options->extra_k[options->extra_k_count++] = parse_number(word + 2);
    } else if (starts_with(word, "sctlr_ignore=")) {
      options->sctlr_ignore = parse_number(word + 13);
    } else if (starts_with(word, "hyp") && word[3] == 0) {
      options->hyp = true;
    }
  }
}

// ---- expected effects --------------------------------------------------------

bool builds_map(CpuCacheRoutine enable, bool has_mmu) {
  switch (enable) {
    case CACHE_ROUTINE_v7_caches_enable: return has_mmu;
    case CACHE_ROUTINE_v6_caches_enable:
    case CACHE_ROUTINE_v4_mmu_caches_enable:
    case CACHE_ROUTINE_fa526_caches_enable: return true;
    default: return false;
  }
}

uint32_t sctlr_after_enable(CpuCacheRoutine enable, uint32_t s, bool has_mmu) {
  switch (enable) {
    case CACHE_ROUTINE_v7_caches_enable:
      s |= 0x20;
      s &= ~(0x10000000u | 0x2u);
      s |= 0x5000 | 0x3C | 0x400000;
      return has_mmu ? s | 1 : s;
    case CACHE_ROUTINE_v6_caches_enable: return ((s & ~0x2u) | 0x400000) | 0x5030 | 0xD;
    case CACHE_ROUTINE_v4_mmu_caches_enable: return s | 0x5030 | 0xD;
    case CACHE_ROUTINE_fa526_caches_enable: return s | 0x1000 | 0xD;
    case CACHE_ROUTINE_split_mpu_caches_enable: return s | 0x102D;
    case CACHE_ROUTINE_unified_mpu_caches_enable: return s | 0xD;
    default: return s;
  }
}

uint32_t sctlr_after_disable(CpuCacheRoutine disable, uint32_t s) {
  switch (disable) {
    case CACHE_ROUTINE_v7_caches_disable: return s & ~0x5u;
    case CACHE_ROUTINE_v4_mmu_caches_disable:
    case CACHE_ROUTINE_split_mpu_caches_disable:
    case CACHE_ROUTINE_unified_mpu_caches_disable: return s & ~0xDu;
    default: return s;
  }
}

uint32_t table_address(uint32_t k) { return (k - 0x4000) & ~0x3FFFu; }

// The descriptor the flat map must hold for section i.
uint32_t expected_section(uint32_t i, uint32_t k, uint32_t attribute, uint32_t code_section,
                          uint32_t copy_section) {
  uint32_t lo = table_address(k) & ~0x3FFFFu;
  uint32_t hi = lo + 0x10000000u;
  uint32_t base = i << 20;
  if (i == code_section || i == code_section + 1) return base | 0xC00 | attribute;
  if (i == copy_section || i == copy_section + 1) return base | 0xC00 | attribute;
  if (lo <= base && base < hi) return base | 0xC00 | attribute;
  return base | 0xC12;
}

// `code`: the return address of the enable routine's caller; its section and
// the next stay cacheable and executable, and so do the two from code +
// `displacement` (where the code runs on after a move).
void check_map(const char* what, uint32_t k, uint32_t attribute, uint32_t code, uint32_t displacement = 0) {
  const volatile uint32_t* table = reinterpret_cast<const volatile uint32_t*>(table_address(k));
  uint32_t code_section = code >> 20;
  uint32_t copy_section = (code + displacement) >> 20;
  uint32_t wrong = 0, cacheable = 0;
  for (uint32_t i = 0; i < 4096; ++i) {
    uint32_t want = expected_section(i, k, attribute, code_section, copy_section);
    if ((want & 0xC) != 0) ++cacheable;
    if (table[i] != want) {
      if (wrong++ < 4) {
        put("  section ");
        put_hex(i);
        put(" ");
        check_equal(what, table[i], want);
      }
    }
  }
  if (wrong > 4) check_equal("further wrong sections", wrong, 0);
  put("  map ok for k=");
  put_hex(k);
  put(" cacheable sections=");
  put_dec(cacheable);
  put("\n");
}

void fill_table(uint32_t k) {
  volatile uint32_t* table = reinterpret_cast<volatile uint32_t*>(table_address(k));
  for (uint32_t i = 0; i < 4096; ++i) table[i] = TABLE_FILL;
}

void check_table_untouched(uint32_t k) {
  const volatile uint32_t* table = reinterpret_cast<const volatile uint32_t*>(table_address(k));
  uint32_t touched = 0;
  for (uint32_t i = 0; i < 4096; ++i) touched += table[i] != TABLE_FILL;
  check_equal("table area untouched", touched, 0);
}

bool has_vmsa() {
  // ID_MMFR0 exists only with the CPUID scheme (architecture field 0xF).
  uint32_t midr = read_midr();
  if (((midr >> 16) & 0xF) != 0xF) return true;
  uint32_t mmfr0;
  __asm__ volatile("mrc p15, 0, %0, c0, c1, 4" : "=r"(mmfr0));
  return (mmfr0 & 0xF) != 0;
}

// enable, check, clean (plain and deferred), disable, check, at kernel address k.
void run_cycle(const CpuCacheOpsRow& row, uint32_t k) {
  bool mmu = has_vmsa();
  put("cycle k=");
  put_hex(k);
  put("\n");
  fill_table(k);
  bool v7_map = mmu && row.enable == CACHE_ROUTINE_v7_caches_enable;
  // Walks limited to TTBR1 sizes: the enable must give TTBR0 every address.
  if (v7_map) {
    write_ttbcr(0x17);  // PD0 may be read-only 0 (no Security Extensions)
    check_equal("TTBCR.N preset", read_ttbcr() & 0x7, 0x7);
  }
  uint32_t before = read_sctlr();
  check_equal("enable keeps r4 r7 r8 r9 sp", cache_call(address_of(caches_enable), k, 0, 0), 0);
  uint32_t enabled = read_sctlr();
  check_equal("SCTLR after enable", enabled & ~sctlr_ignore,
              sctlr_after_enable(row.enable, before, mmu) & ~sctlr_ignore);
  if (builds_map(row.enable, mmu)) {
    uint32_t attribute = row.enable == CACHE_ROUTINE_v7_caches_enable ? 0x0E : 0x1E;
    check_map("section descriptor", k, attribute, address_of(cache_call_return));
    check_equal("TTBR0", read_ttbr0() & ~0x3FFFu, table_address(k));
    if (v7_map) check_equal("TTBCR EAE N PD0", read_ttbcr() & 0x80000017, 0);
    check_equal("DACR", read_dacr(),
                row.enable == CACHE_ROUTINE_v7_caches_enable ? 0xFFFFFFFD : 0xFFFFFFFF);
  } else {
    check_table_untouched(k);
  }
  if (row.enable == CACHE_ROUTINE_split_mpu_caches_enable) {
    check_equal("MPU region 7 data", read_mpu_region7_data(), 0x3F);
    check_equal("MPU region 7 insn", read_mpu_region7_insn(), 0x3F);
    check_equal("MPU D cacheable", read_mpu_dcacheable(), 0x80);
    check_equal("MPU I cacheable", read_mpu_icacheable(), 0x80);
    check_equal("MPU write buffer", read_mpu_write_buffer(), 0x80);
    check_equal("MPU data AP", read_mpu_data_ap() & 0xC000, 0xC000);
    check_equal("MPU insn AP", read_mpu_insn_ap() & 0xC000, 0xC000);
  }
  if (row.enable == CACHE_ROUTINE_unified_mpu_caches_enable) {
    check_equal("MPU region 7", read_mpu_region7_data(), 0x3F);
    check_equal("MPU cacheable", read_mpu_dcacheable(), 0x80);
    check_equal("MPU write buffer", read_mpu_write_buffer(), 0x80);
  }

  // Clean over the program itself, with and without caches_deferred, and
  // the ranges whose walk must end: across 2 GiB, up to the top (end 0),
  // empty.
  uint32_t code = address_of(build_flat_section_map) & ~0xFFFu;
  uint32_t clean = address_of(caches_clean_range);
  check_equal("clean keeps r4 r7 r8 r9 sp", cache_call(clean, k, code, code + 0x10000), 0);
  check_equal("deferred clean keeps r4 r7 r8 r9 sp", cache_call(clean, k | 1, code, code + 0x10000), 0);
  if (row.clean == CACHE_ROUTINE_v7_caches_clean) {
    check_equal("clean across 2 GiB", cache_call(clean, k, 0x7FFFF000, 0x80001000), 0);
    check_equal("clean up to the top", cache_call(clean, k, 0xFFFFF000, 0), 0);
    check_equal("clean of the top line", cache_call(clean, k, 0xFFFFFFF0, 0), 0);
    check_equal("empty clean", cache_call(clean, k, code + 0x40, code + 0x40), 0);
  }
  check_equal("SCTLR unchanged by clean", read_sctlr(), enabled);

  check_equal("disable keeps r4 r7 r8 r9 sp", cache_call(address_of(caches_disable), k, 0, 0), 0);
  check_equal("SCTLR after disable", read_sctlr() & ~sctlr_ignore,
              sctlr_after_disable(row.disable, enabled) & ~sctlr_ignore);
}

// The map at kernel addresses whose window ends at or wraps past 4 GiB.
// `code` stands for the caller of the enable routine, `displacement` for the
// move that follows it.
void run_map_only(uint32_t k, uint32_t attribute, uint32_t code, uint32_t displacement = 0) {
  uint32_t t = build_map_call(k, attribute, code, displacement);
  check_equal("T", t, table_address(k));
  check_map("section descriptor", k, attribute, code, displacement);
}

// ---- HYP stub --------------------------------------------------------------

int run_hyp_checks(uint32_t cpsr) {
  check_equal("entered in HYP mode", cpsr & 0x1F, 0x1A);
  // Leave state behind that the setup must undo: traps, HYP I-cache,
  // PL1 barriers off and execute-never controls on, fake IDs.
  write_hcr(1u << 13);       // TWI
  write_hcptr(0xC00);        // TCP10, TCP11
  write_hstr(1u << 1);       // trap CP15 c1
  write_hsctlr(read_hsctlr() | 0x1000);
  uint32_t hpmn = read_hdcr() & 0x1F;
  write_hdcr(read_hdcr() | 0x40);  // TPM
  write_sctlr((read_sctlr() & ~0x20u) | 0x180180);
  write_vpidr(0x12345678);
  write_vmpidr(0x80000055);
  check_equal("HCR preset", read_hcr(), 1u << 13);
  check_equal("VPIDR preset", read_vpidr(), 0x12345678);
  check_equal("setup keeps r0-r2 r4-r12", hyp_setup_call(), 0);
  check_equal("HVBAR", read_hvbar(), address_of(hyp_stub_vector_table));
  check_equal("HCR", read_hcr(), 0);
  check_equal("HCPTR", read_hcptr() & 0x3FFF, 0);
  check_equal("HSTR", read_hstr(), 0);
  check_equal("HSCTLR M C I TE", read_hsctlr() & 0x40001005, 0);
  check_equal("HDCR above HPMN", read_hdcr() & ~0x1Fu, 0);
  check_equal("HDCR HPMN kept", read_hdcr() & 0x1F, hpmn);
  check_equal("VPIDR", read_vpidr(), read_midr());
  check_equal("VMPIDR", read_vmpidr(), read_mpidr());
  uint32_t sctlr = read_sctlr();
  check_equal("SCTLR CP15BEN", sctlr & 0x20, 0x20);
  check_equal("SCTLR ITD SED WXN UWXN", sctlr & 0x180180, 0);

  drop_to_svc();
  check_equal("now in SVC", read_cpsr_now() & 0x1F, 0x13);
  check_equal("unknown request 2", hvc_call(2, 0x12345678), 0x0BADCA11);
  check_equal("set vectors result", hyp_request_set_vectors(address_of(test_hyp_vectors)), 0);
  // test_hyp_vectors answers with the HVBAR it was reached through and puts
  // the stub's table back.
  check_equal("HVBAR after set vectors", hvc_call(0, address_of(hyp_stub_vector_table)),
              address_of(test_hyp_vectors));
  check_equal("stub serves again", hvc_call(7, 0), 0x0BADCA11);
  check_equal("set vectors back", hyp_request_set_vectors(address_of(hyp_stub_vector_table)), 0);
  hyp_request_restart(address_of(hyp_landing));
  check(false, "restart returned", 0, 0);
  return 1;
}

}  // namespace

extern "C" void hyp_landed(uint32_t cpsr, uint32_t hvbar) {
  check_equal("restart lands in HYP", cpsr & 0x1F, 0x1A);
  check_equal("HVBAR at restart", hvbar, address_of(hyp_stub_vector_table));
  put(failures == 0 ? "PASS hyp\n" : "FAILED hyp\n");
  semihost_exit(0, failures == 0 ? 0 : 1);
}

extern "C" int cacheops_main(uint32_t cpsr) {
  Options options;
  read_options(&options);
  uint32_t midr = read_midr();
  put("MIDR=");
  put_hex(midr);
  put(" CPSR=");
  put_hex(cpsr);
  put(" SCTLR=");
  put_hex(read_sctlr());
  put("\n");
  sctlr_ignore = options.sctlr_ignore;
  if (options.hyp) return run_hyp_checks(cpsr);
  // Any other mode means an exception re-entered the program through the
  // loader's code at the vectors.
  uint32_t mode = cpsr & 0x1F;
  check(mode == 0x13 || mode == 0x1A, "entered in SVC or HYP mode", mode, 0x13);

  uint32_t row_index = cpu_cache_row_for_midr(midr);
  put("row=");
  put_dec(row_index);
  put("\n");
  check(options.have_row, "row= option given", 0, 1);
  check_equal("row selected for this MIDR", row_index, options.row);
  const CpuCacheOpsRow& row = cpu_cache_ops_rows[row_index];

  // Outside HYP mode the stub's setup does nothing.
  uint32_t sctlr = read_sctlr();
  check_equal("setup outside HYP keeps registers", hyp_setup_call(), 0);
  check_equal("setup outside HYP keeps SCTLR", read_sctlr(), sctlr);

  uint32_t here = address_of(build_flat_section_map) & ~0xFFFFFu;
  run_cycle(row, here + 0x8000);     // window holds the code
  run_cycle(row, here + 0x308000);   // code outside the window
  for (uint32_t i = 0; i < options.extra_k_count; ++i) run_cycle(row, options.extra_k[i]);
  if (builds_map(row.enable, has_vmsa())) {
    uint32_t attribute = row.enable == CACHE_ROUTINE_v7_caches_enable ? 0x0E : 0x1E;
    uint32_t caller = address_of(cache_call_return);
    run_map_only(here + 0x44000, attribute, caller);  // T not on a 1 MiB boundary
    for (uint32_t i = 0; i < options.extra_k_count; ++i) {
      run_map_only(options.extra_k[i], attribute, caller);
      // A move follows: the copy's code, here just below a 1 MiB boundary
      // under K and outside the window (or the window empty), stays
      // executable as well.
      uint32_t copy = (options.extra_k[i] & ~0xFFFFFu) - 0x40;
      run_map_only(options.extra_k[i], attribute, caller, copy - caller);
    }
    // A caller just below a 1 MiB boundary and outside the window: its
    // section stays executable, wherever this routine lies.
    run_map_only(here + 0x308000, attribute, here + 0x300000 - 0x40);
  }
  put(failures == 0 ? "PASS\n" : "FAILED\n");
  return failures == 0 ? 0 : 1;
}

extern "C" void* memset(void* d, int c, unsigned n) {
  volatile uint8_t* p = static_cast<uint8_t*>(d);
  while (n--) *p++ = static_cast<uint8_t>(c);
  return d;
}

extern "C" void* memcpy(void* d, const void* s, unsigned n) {
  volatile uint8_t* p = static_cast<uint8_t*>(d);
  const uint8_t* q = static_cast<const uint8_t*>(s);
  while (n--) *p++ = *q++;
  return d;
}
