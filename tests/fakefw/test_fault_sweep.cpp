// Fault sweep: one whole boot on the fake firmware with each firmware call
// failing in turn. Each boot runs in a child process so that a crash is
// counted instead of ending the sweep. Every failed call is looked up in a
// table of rules by its service and the step that made it, which gives the
// outcome the loader must produce (hand over, or return a given status) and
// the messages it must write. Prints the figure.
#include <libfdt.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/fakefw/fake_devices.h"
#include "tests/fakefw/fake_test.h"
#include "uefi/efi_extras.h"
#include "uefi/entry.h"

namespace {

// Two machines: EDK2-like (48-byte descriptors, runtime map) and U-Boot-like
// (40-byte descriptors, no runtime map, PCI shutdown asked for).
struct Config {
  const char* name;
  const char16_t* options;
  const char* cmdline;
  uint32_t desc_size;
};
const Config CONFIGS[] = {
    {"edk2-like", u"root=/dev/vda console=ttyAMA0", "root=/dev/vda console=ttyAMA0", 48},
    {"uboot-like novamap", u"efi=novamap,disable_early_pci_dma quiet", "efi=novamap,disable_early_pci_dma quiet",
     40},
};
const Config* config = &CONFIGS[0];
// The first ExitBootServices answers EFI_INVALID_PARAMETER (a stale map
// key), so that the boot takes the map again and retries.
bool stale_key = false;

struct Machine {
  FakeGop gop;
  FakeRng rng;
  std::vector<uint8_t> tree;
  EfiRtPropertiesTable rt;
};

void set_up(Machine* m) {
  fake_reset();
  reset_loader_globals();
  fake_set_load_options(config->options);
  fake_set_descriptor_size(config->desc_size);
  fake_gop_init(&m->gop, {fake_mode(800, 600, 1), fake_mode(1024, 768, 1)}, 0, 0x88000000);
  fake_gop_install(&m->gop, true);
  fake_rng_install(&m->rng);
  m->tree.assign(4096, 0);
  fdt_create_empty_tree(m->tree.data(), 4096);
  fdt_add_mem_rsv(m->tree.data(), 0x40000000, 0x1000);
  fdt_pack(m->tree.data());
  fake_install_table(EFI_DTB_TABLE_GUID, m->tree.data());
  m->rt = {1, 8, EFI_RT_SUPPORTED_ALL};
  fake_install_table(EFI_RT_PROPERTIES_TABLE_GUID, &m->rt);
  if (stale_key) fake_fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
}

// What one boot left behind, as the child reports it.
struct Outcome {
  int handed_over;
  uint32_t status;
  int leaks;
  int faults;
  int stray_output;   // console output after ExitBootServices
  char first_leak[96];
  char failed_call[40];
  char console[8192];  // console output without carriage returns (its tail when longer)
};

bool installed_record(const void* block) {
  const EfiSystemTable* st = fake_system_table();
  for (uint32_t i = 0; i < st->NumberOfTableEntries; i++) {
    if (st->ConfigurationTable[i].VendorTable == block) return true;
  }
  return false;
}

Outcome boot_failing(int nth, EfiStatus status) {
  Machine m;
  set_up(&m);
  if (nth > 0) fake_fail_nth_call(nth, status);
  FakeBootResult r = fake_run_entry();
  Outcome o{};
  o.handed_over = r.handed_over;
  o.status = r.status;
  o.faults = fake_fault_count();
  if (nth > 0 && nth <= static_cast<int>(fake_calls().size()))
    snprintf(o.failed_call, sizeof o.failed_call, "%s", fake_calls()[nth - 1].name.c_str());
  if (!r.handed_over) {
    // Allowed to stay: records installed for the kernel and the command line.
    for (const FakePoolBlock& b : fake_live_pool()) {
      if (installed_record(b.address)) continue;
      size_t line = strlen(config->cmdline) + 1;
      if (b.size == line && memcmp(b.address, config->cmdline, line) == 0) continue;
      // The memory-reservation record is kept when its installation fails.
      static const uint8_t zero16[16] = {};
      if (b.size == 16 && memcmp(b.address, zero16, 16) == 0 && strcmp(o.failed_call, "InstallConfigurationTable") == 0)
        continue;
      if (o.leaks++ == 0) snprintf(o.first_leak, sizeof o.first_leak, "pool block of %u bytes", b.size);
    }
    for (const FakePageBlock& b : fake_live_pages()) {
      if (o.leaks++ == 0)
        snprintf(o.first_leak, sizeof o.first_leak, "%u pages at 0x%llx", static_cast<unsigned>(b.pages),
                 static_cast<unsigned long long>(b.address));
    }
  }
  for (const FakeCall& c : fake_calls()) o.stray_output += c.after_exit && c.name == "OutputString";
  std::string text = console_lf();
  if (text.size() >= sizeof o.console) text.erase(0, text.size() - (sizeof o.console - 1));
  memcpy(o.console, text.c_str(), text.size() + 1);
  return o;
}

// Runs one boot in a child; false when the child crashed.
bool run_child(int nth, EfiStatus status, Outcome* out) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    Outcome o = boot_failing(nth, status);
    ssize_t n = write(fds[1], &o, sizeof o);
    _exit(n == static_cast<ssize_t>(sizeof o) ? 0 : 1);
  }
  close(fds[1]);
  size_t n = 0;
  while (n < sizeof *out) {
    ssize_t got = read(fds[0], reinterpret_cast<char*>(out) + n, sizeof *out - n);
    if (got <= 0) break;
    n += static_cast<size_t>(got);
  }
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return n == sizeof *out && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

// Steps of the boot flow that a firmware call can belong to. The step of
// each call is read off the call log of a clean boot (see classify_calls).
enum Step : int {
  STEP_LOADED_IMAGE,    // HandleProtocol of the image's own loaded-image interface
  STEP_COMMAND_LINE,    // load options: measurement, line, option parsing, banner
  STEP_KERNEL_WINDOW,   // memory map, page search, trimming of the window
  STEP_CPU_STATE,       // entry-mode message, CPU-state record
  STEP_INFORMATION,     // graphics, event log, initrd, seed
  STEP_MEMRESERVE,      // memory-reservation record
  STEP_RUNTIME_MAP,     // size probe and buffer of the runtime map
  STEP_TREE,            // Secure Boot state, source messages, 2 MiB tree
  STEP_TREE_BUFFER,     // the AllocatePages of the 2 MiB tree
  STEP_PCI_SHUTDOWN,    // bus-master shutdown before the final map
  STEP_FINAL_MAP,       // final memory map taken and installed
  STEP_EXIT,            // ExitBootServices
  STEP_RETRY_MAP,       // memory map taken again after a stale map key
  STEP_EXIT_RETRY,      // the second ExitBootServices
  STEP_VIRTUAL_MAP,     // SetVirtualAddressMap after the exit
};

const char* step_name(int step) {
  switch (step) {
    case STEP_LOADED_IMAGE: return "loaded image";
    case STEP_COMMAND_LINE: return "command line";
    case STEP_KERNEL_WINDOW: return "kernel window";
    case STEP_CPU_STATE: return "cpu state";
    case STEP_INFORMATION: return "graphics/event log/initrd/seed";
    case STEP_MEMRESERVE: return "memreserve";
    case STEP_RUNTIME_MAP: return "runtime-map buffer";
    case STEP_TREE: return "tree phase";
    case STEP_TREE_BUFFER: return "tree buffer";
    case STEP_PCI_SHUTDOWN: return "pci shutdown";
    case STEP_FINAL_MAP: return "final map";
    case STEP_EXIT: return "exit boot services";
    case STEP_RETRY_MAP: return "retry map";
    case STEP_EXIT_RETRY: return "exit retry";
    case STEP_VIRTUAL_MAP: return "virtual map";
  }
  return "?";
}

// A call of the clean boot: its service, its step, and which call of that
// service within the step it is (1-based).
struct CallContext {
  std::string service;
  int step;
  int nth_in_step;
};

int first_index(const std::vector<FakeCall>& calls, const char* name, int from, int to) {
  for (int i = from; i < to; i++) {
    if (calls[i].name == name) return i;
  }
  return -1;
}

int last_index(const std::vector<FakeCall>& calls, const char* name, int from, int to) {
  for (int i = to - 1; i >= from; i--) {
    if (calls[i].name == name) return i;
  }
  return -1;
}

// Splits the clean call log into steps by marker calls: the loaded-image
// HandleProtocol opens the boot, the first GetMemoryMap the kernel window,
// the first InstallConfigurationTable after it is the CPU-state record's,
// ExitBootServices ends it (a second one, after a stale key, ends the
// retry that follows the first); the final map is the last get-memory-map pair
// before the exit, the memory reservation the last install before that.
// Returns false (with *why) when the log does not have that shape.
bool classify_calls(const std::vector<FakeCall>& calls, bool novamap, std::vector<CallContext>* out,
                    std::string* why) {
  const int n = static_cast<int>(calls.size());
  const int exit = first_index(calls, "ExitBootServices", 0, n);
  const int window = first_index(calls, "GetMemoryMap", 0, n);
  if (n == 0 || calls[0].name != "HandleProtocol" || exit < 0 || window < 0) {
    *why = "no HandleProtocol first, GetMemoryMap or ExitBootServices";
    return false;
  }
  const int cpu_install = first_index(calls, "InstallConfigurationTable", window, exit);
  const int window_end = last_index(calls, "FreePages", window, cpu_install < 0 ? exit : cpu_install);
  const int cpu_alloc = last_index(calls, "AllocatePool", window_end + 1, cpu_install < 0 ? exit : cpu_install);
  const int final_probe = last_index(calls, "GetMemoryMap", 0, last_index(calls, "GetMemoryMap", 0, exit));
  if (cpu_install < 0 || window_end < 0 || cpu_alloc < 0 || final_probe < 0 || exit - final_probe != 4) {
    *why = "no CPU-state record or final map";
    return false;
  }
  const int memres_install = last_index(calls, "InstallConfigurationTable", cpu_install + 1, final_probe);
  const int memres_alloc = last_index(calls, "AllocatePool", cpu_install + 1, memres_install < 0 ? 0 : memres_install);
  if (memres_install < 0 || memres_alloc < 0) {
    *why = "no memory-reservation record";
    return false;
  }
  const int runtime_probe = first_index(calls, "GetMemoryMap", memres_install + 1, final_probe);
  const int runtime_alloc =
      runtime_probe < 0 ? -1 : first_index(calls, "AllocatePool", runtime_probe + 1, final_probe);
  if (novamap != (runtime_probe < 0) || (runtime_probe >= 0 && runtime_alloc != runtime_probe + 1)) {
    *why = novamap ? "a runtime-map probe under novamap" : "no runtime-map probe and buffer";
    return false;
  }
  const int tree_start = runtime_probe < 0 ? memres_install + 1 : runtime_alloc + 1;
  const int tree_buffer = last_index(calls, "AllocatePages", tree_start, final_probe);
  const int exit_retry = first_index(calls, "ExitBootServices", exit + 1, n);
  if (tree_buffer < 0) {
    *why = "no tree buffer";
    return false;
  }

  out->clear();
  for (int i = 0; i < n; i++) {
    int step;
    if (i == 0) step = STEP_LOADED_IMAGE;
    else if (i < window) step = STEP_COMMAND_LINE;
    else if (i <= window_end) step = STEP_KERNEL_WINDOW;
    else if (i <= cpu_install) step = STEP_CPU_STATE;
    else if (i < memres_alloc) step = STEP_INFORMATION;
    else if (i <= memres_install) step = STEP_MEMRESERVE;
    else if (i < tree_start) step = STEP_RUNTIME_MAP;
    else if (i < tree_buffer) step = STEP_TREE;
    else if (i == tree_buffer) step = STEP_TREE_BUFFER;
    else if (i < final_probe) step = STEP_PCI_SHUTDOWN;
    else if (i < exit) step = STEP_FINAL_MAP;
    else if (i == exit) step = STEP_EXIT;
    else if (i < exit_retry) step = STEP_RETRY_MAP;
    else if (i == exit_retry) step = STEP_EXIT_RETRY;
    else step = STEP_VIRTUAL_MAP;
    int nth = 1;
    for (int j = i - 1; j >= 0 && (*out)[j].step == step; j--) nth += calls[j].name == calls[i].name;
    out->push_back({calls[i].name, step, nth});
  }
  return true;
}

// What the loader must do when one call fails.
enum Expect : int {
  HANDS_OVER,        // the step only adds information or retries: the boot goes on
  RETURNS_STATUS,    // the entry returns `status`
  RETURNS_INJECTED,  // the entry returns the failed call's own status
};

// Fixed texts the console must show, in this order. A row with
// FDT_EXIT_MESSAGE also requires that message to be the last output; a row
// without it requires its absence.
struct Rule {
  int step;
  const char* service;   // null: any service
  int nth_in_step;       // 0: any call of that service in the step
  EfiStatus only_for;    // EFI_SUCCESS: any injected status
  Expect expect;
  EfiStatus status;      // for RETURNS_STATUS
  const char* messages[3];
};

constexpr const char* WINDOW_FAILED = "ERROR: Unable to allocate memory for uncompressed kernel.\n";
constexpr const char* RELOCATE_FAILED = "ERROR: Failed to relocate kernel\n";
constexpr const char* FDT_EXIT_FAILED = "ERROR: Failed to update FDT and exit boot services\n";

// Rows are tried in order; the first that matches rules. A call that no row
// matches fails the sweep, so a new firmware call in a step needs a row.
const Rule RULES[] = {
    // Entry steps: a failing firmware call ends the boot with its status.
    {STEP_LOADED_IMAGE, "HandleProtocol", 1, EFI_SUCCESS, RETURNS_INJECTED, 0,
     {"ERROR: Failed to get loaded image protocol\n"}},
    // Measuring the load options only adds to the event log.
    {STEP_COMMAND_LINE, "LocateProtocol", 0, EFI_SUCCESS, HANDS_OVER, 0, {}},
    {STEP_COMMAND_LINE, "AllocatePool", 1, EFI_SUCCESS, RETURNS_STATUS, EFI_OUT_OF_RESOURCES,
     {"ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n"}},
    {STEP_COMMAND_LINE, "AllocatePool", 2, EFI_SUCCESS, RETURNS_INJECTED, 0, {"ERROR: Failed to parse options\n"}},
    {STEP_COMMAND_LINE, "FreePool", 0, EFI_SUCCESS, HANDS_OVER, 0, {}},
    // The size probe of a memory map answers EFI_LOAD_ERROR for anything but
    // EFI_BUFFER_TOO_SMALL.
    {STEP_KERNEL_WINDOW, "GetMemoryMap", 1, EFI_SUCCESS, RETURNS_STATUS, EFI_LOAD_ERROR,
     {WINDOW_FAILED, RELOCATE_FAILED}},
    {STEP_KERNEL_WINDOW, "AllocatePool", 1, EFI_SUCCESS, RETURNS_INJECTED, 0, {WINDOW_FAILED, RELOCATE_FAILED}},
    {STEP_KERNEL_WINDOW, "GetMemoryMap", 2, EFI_SUCCESS, RETURNS_INJECTED, 0, {WINDOW_FAILED, RELOCATE_FAILED}},
    // The page search moves on to the next free range; the machines have one.
    {STEP_KERNEL_WINDOW, "AllocatePages", 0, EFI_SUCCESS, RETURNS_STATUS, EFI_NOT_FOUND,
     {WINDOW_FAILED, RELOCATE_FAILED}},
    {STEP_KERNEL_WINDOW, "FreePool", 0, EFI_SUCCESS, HANDS_OVER, 0, {}},
    {STEP_KERNEL_WINDOW, "FreePages", 0, EFI_SUCCESS, HANDS_OVER, 0, {}},
    {STEP_CPU_STATE, "AllocatePool", 1, EFI_SUCCESS, RETURNS_INJECTED, 0, {"ERROR: allocate_pool() failed\n"}},
    {STEP_CPU_STATE, "InstallConfigurationTable", 1, EFI_SUCCESS, RETURNS_INJECTED, 0,
     {"ERROR: install_configuration_table() failed\n"}},
    // Steps that only add information for the kernel.
    {STEP_INFORMATION, nullptr, 0, EFI_SUCCESS, HANDS_OVER, 0, {}},
    {STEP_MEMRESERVE, "AllocatePool", 1, EFI_SUCCESS, HANDS_OVER, 0, {"ERROR: Failed to allocate memreserve entry!\n"}},
    {STEP_MEMRESERVE, "InstallConfigurationTable", 1, EFI_SUCCESS, HANDS_OVER, 0,
     {"ERROR: Failed to install memreserve config table!\n"}},
    // Runtime-map buffer: the probe gives EFI_LOAD_ERROR, the allocation its
    // own status.
    {STEP_RUNTIME_MAP, "GetMemoryMap", 1, EFI_SUCCESS, RETURNS_STATUS, EFI_LOAD_ERROR,
     {"ERROR: Unable to retrieve UEFI memory map.\n", FDT_EXIT_FAILED}},
    {STEP_RUNTIME_MAP, "AllocatePool", 1, EFI_SUCCESS, RETURNS_INJECTED, 0,
     {"ERROR: Unable to retrieve UEFI memory map.\n", FDT_EXIT_FAILED}},
    // Secure Boot state unknown: no "dtb=" file, the firmware's tree is used.
    {STEP_TREE, "GetVariable", 0, EFI_SUCCESS, HANDS_OVER, 0, {}},
    {STEP_TREE_BUFFER, "AllocatePages", 1, EFI_SUCCESS, RETURNS_STATUS, EFI_LOAD_ERROR,
     {"ERROR: Unable to allocate memory for new device tree.\n", FDT_EXIT_FAILED}},
    {STEP_PCI_SHUTDOWN, nullptr, 0, EFI_SUCCESS, HANDS_OVER, 0, {}},
    {STEP_FINAL_MAP, nullptr, 0, EFI_SUCCESS, RETURNS_STATUS, EFI_LOAD_ERROR,
     {"ERROR: Exit boot services failed.\n", FDT_EXIT_FAILED}},
    // A stale map key is retried with a fresh map; any other answer ends the
    // boot without a word.
    {STEP_EXIT, "ExitBootServices", 1, EFI_INVALID_PARAMETER, HANDS_OVER, 0, {}},
    {STEP_EXIT, "ExitBootServices", 1, EFI_SUCCESS, RETURNS_STATUS, EFI_LOAD_ERROR, {}},
    // After the first ExitBootServices every failure is silent; there is no
    // third attempt.
    {STEP_RETRY_MAP, "GetMemoryMap", 1, EFI_SUCCESS, RETURNS_STATUS, EFI_LOAD_ERROR, {}},
    {STEP_EXIT_RETRY, "ExitBootServices", 1, EFI_SUCCESS, RETURNS_STATUS, EFI_LOAD_ERROR, {}},
    {STEP_VIRTUAL_MAP, "SetVirtualAddressMap", 1, EFI_SUCCESS, HANDS_OVER, 0, {}},
};

// Console output never ends the boot, in whatever step it is written.
bool is_console_output(const std::string& service) { return service == "OutputString"; }

const Rule* find_rule(const CallContext& call, EfiStatus injected) {
  for (const Rule& r : RULES) {
    if (r.step != call.step) continue;
    if (r.service && call.service != r.service) continue;
    if (r.nth_in_step != 0 && r.nth_in_step != call.nth_in_step) continue;
    if (r.only_for != EFI_SUCCESS && r.only_for != injected) continue;
    return &r;
  }
  return nullptr;
}

// Checks one boot's outcome against its rule; returns false after reporting
// a mismatch.
bool outcome_follows_rule(const Rule& rule, EfiStatus injected, const Outcome& o, std::string* why) {
  char text[160];
  if (rule.expect == HANDS_OVER) {
    if (!o.handed_over) {
      snprintf(text, sizeof text, "returned 0x%x instead of handing over", o.status);
      *why = text;
      return false;
    }
  } else {
    EfiStatus want = rule.expect == RETURNS_INJECTED ? injected : rule.status;
    if (o.handed_over || o.status != want) {
      if (o.handed_over)
        snprintf(text, sizeof text, "handed over instead of returning 0x%x", want);
      else
        snprintf(text, sizeof text, "returned 0x%x instead of 0x%x", o.status, want);
      *why = text;
      return false;
    }
  }
  // Messages in order, each as the console shows a marked text.
  std::string console = o.console;
  size_t at = 0;
  bool fdt_exit_expected = false;
  for (const char* message : rule.messages) {
    if (!message) break;
    fdt_exit_expected = fdt_exit_expected || strcmp(message, FDT_EXIT_FAILED) == 0;
    size_t found = console.find(std::string("EFI stub: ") + message, at);
    if (found == std::string::npos) {
      size_t tail = console.size() > 600 ? console.size() - 600 : 0;
      *why = std::string("no message \"") + message + "\" (in order) in: ..." + console.substr(tail);
      return false;
    }
    at = found;
  }
  size_t fdt = console.find(FDT_EXIT_FAILED);
  if (fdt_exit_expected) {
    std::string last = std::string("EFI stub: ") + FDT_EXIT_FAILED;
    if (console.size() < last.size() || console.compare(console.size() - last.size(), last.size(), last) != 0) {
      *why = "output after the FDT/exit message: " + console.substr(fdt);
      return false;
    }
  } else if (fdt != std::string::npos) {
    *why = "unexpected FDT/exit message";
    return false;
  }
  return true;
}

TEST(FaultSweep, EveryFirmwareCallFailingInTurn) {
  for (int pass = 0; pass < 2; pass++) {
    for (const Config& c : CONFIGS) {
      config = &c;
      stale_key = pass == 1;
      SCOPED_TRACE(c.name);
      SCOPED_TRACE(stale_key ? "stale map key" : "first exit accepted");
      Outcome clean{};
      ASSERT_TRUE(run_child(0, EFI_SUCCESS, &clean));
      ASSERT_TRUE(clean.handed_over);
      ASSERT_EQ(clean.faults, 0);
      // Count the calls of a clean boot.
      Machine m;
      set_up(&m);
      fake_run_entry();
      int calls = static_cast<int>(fake_calls().size());
      ASSERT_GT(calls, 30);
      printf("%s (%s): %s\n", stale_key ? "boot with a stale map key" : "clean boot", c.name,
             fake_call_names().c_str());
      std::vector<CallContext> contexts;
      std::string why;
      ASSERT_TRUE(classify_calls(fake_calls(), strstr(c.cmdline, "novamap") != nullptr, &contexts, &why)) << why;
      std::string by_step;
      for (size_t i = 0; i < contexts.size(); i++) {
        if (i == 0 || contexts[i].step != contexts[i - 1].step)
          by_step += std::string(i ? " | " : "") + step_name(contexts[i].step) + ":";
        by_step += " " + contexts[i].service;
      }
      if (!stale_key) printf("calls by step (%s): %s\n", c.name, by_step.c_str());
      // With a stale key only the calls after the first exit are failed (the
      // earlier ones are those of the first pass).
      int first = 1;
      if (stale_key) {
        ASSERT_EQ(fake_call_count("ExitBootServices"), 2) << "no retry after a stale map key";
        first = first_index(fake_calls(), "ExitBootServices", 0, calls) + 2;
      }
      // The kernel window's page search has one free range to try.
      int free_ranges = 0;
      for (const FakeRange& r : fake_memory_map()) free_ranges += r.type == EfiConventionalMemory && r.pages >= 0x2200;
      ASSERT_EQ(free_ranges, 1);

      const EfiStatus statuses[] = {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER};
      int crashes = 0, leaks = 0, faults = 0, handed_over = 0, errors = 0, bad_status = 0, stray = 0, off_rule = 0;
      for (EfiStatus status : statuses) {
        for (int nth = first; nth <= calls; nth++) {
          Outcome o{};
          if (!run_child(nth, status, &o)) {
            crashes++;
            ADD_FAILURE() << "boot crashed with call " << nth << " failing";
            continue;
          }
          leaks += o.leaks;
          faults += o.faults;
          stray += o.stray_output;
          EXPECT_EQ(o.leaks, 0) << "call " << nth << " (" << o.failed_call << "): " << o.first_leak;
          EXPECT_EQ(o.faults, 0) << "call " << nth << " (" << o.failed_call << ")";
          EXPECT_EQ(o.stray_output, 0) << "call " << nth << " (" << o.failed_call << ")";
          const CallContext& call = contexts[nth - 1];
          const Rule* rule = is_console_output(call.service) ? nullptr : find_rule(call, status);
          std::string mismatch;
          if (is_console_output(call.service)) {
            if (!o.handed_over) mismatch = "failed console output ended the boot";
          } else if (!rule) {
            mismatch = "no rule for this call";
          } else {
            outcome_follows_rule(*rule, status, o, &mismatch);
          }
          if (!mismatch.empty()) {
            off_rule++;
            ADD_FAILURE() << "call " << nth << " (" << call.service << " #" << call.nth_in_step << " of "
                          << step_name(call.step) << ") failing with 0x" << std::hex << status << ": " << mismatch;
          }
          if (o.handed_over) {
            handed_over++;
          } else {
            errors++;
            // The boot ends only with an error status.
            if (!efi_error(o.status)) {
              bad_status++;
              ADD_FAILURE() << "call " << nth << " (" << o.failed_call << "): returned 0x" << std::hex << o.status;
            }
          }
        }
      }
      if (!stale_key)
        printf("fault sweep (%s): %d firmware calls per boot, %d boots with one call failing: %d handed over, %d "
               "returned an error, %d crashes, %d leaks, %d firmware faults, %d outputs after exit, %d success "
               "statuses on failure, %d outcomes off the rules\n",
               c.name, calls, 3 * calls, handed_over, errors, crashes, leaks, faults, stray, bad_status, off_rule);
      else
        printf("fault sweep after a stale map key (%s): %d firmware calls after the first exit, %d boots with one "
               "of them failing: %d handed over, %d returned an error, %d crashes, %d leaks, %d firmware faults, %d "
               "outputs after exit, %d success statuses on failure, %d outcomes off the rules\n",
               c.name, calls - first + 1, 3 * (calls - first + 1), handed_over, errors, crashes, leaks, faults, stray,
               bad_status, off_rule);
      EXPECT_EQ(crashes, 0);
    }
  }
}

}  // namespace
