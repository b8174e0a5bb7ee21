// Fault sweep: one whole boot on the fake firmware with each firmware call
// failing in turn. Each boot runs in a child process so that a crash is
// counted instead of ending the sweep. Prints the figure.
#include <libfdt.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tests/fakefw/fake_extras.h"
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
  ssize_t n = read(fds[0], out, sizeof *out);
  close(fds[0]);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  return n == static_cast<ssize_t>(sizeof *out) && WIFEXITED(wstatus) && WEXITSTATUS(wstatus) == 0;
}

TEST(FaultSweep, EveryFirmwareCallFailingInTurn) {
  for (const Config& c : CONFIGS) {
    config = &c;
    SCOPED_TRACE(c.name);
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
    printf("clean boot (%s): %s\n", c.name, fake_call_names().c_str());

    const EfiStatus statuses[] = {EFI_DEVICE_ERROR, EFI_OUT_OF_RESOURCES, EFI_INVALID_PARAMETER};
    int crashes = 0, leaks = 0, faults = 0, handed_over = 0, errors = 0, bad_status = 0, stray = 0;
    for (EfiStatus status : statuses) {
      for (int nth = 1; nth <= calls; nth++) {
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
    printf("fault sweep (%s): %d firmware calls per boot, %d boots with one call failing: %d handed over, %d "
           "returned an error, %d crashes, %d leaks, %d firmware faults, %d outputs after exit, %d success "
           "statuses on failure\n",
           c.name, calls, 3 * calls, handed_over, errors, crashes, leaks, faults, stray, bad_status);
    EXPECT_EQ(crashes, 0);
  }
}

}  // namespace
