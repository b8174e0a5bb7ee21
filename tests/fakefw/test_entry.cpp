// The whole boot flow from uefi_entry to the hand-over on the fake firmware.
#include <libfdt.h>
#include <string.h>

#include "tests/fakefw/fake_devices.h"
#include "tests/fakefw/fake_test.h"
#include "uefi/device_tree.h"
#include "uefi/efi_extras.h"
#include "uefi/entry.h"
#include "uefi/exit.h"

namespace {

// Boots the fake firmware through uefi_entry and checks what the kernel would receive: its
// address, the device tree, the configuration tables and the memory left allocated. The failure
// tests make one service fail and compare the returned status, the console text and the leftovers.
// Loops over cases call fake_reset and reset_loader_globals each round because SetUp runs once per
// test; they need not set system_table, as uefi_entry stores it.
class EntryTest : public FakeFirmwareTest {};

std::string bootargs(const void* tree) {
  int node = fdt_path_offset(tree, "/chosen");
  int len = 0;
  const char* p = static_cast<const char*>(fdt_getprop(tree, node, "bootargs", &len));
  return p ? std::string(p, len) : std::string("<none>");
}

TEST_F(EntryTest, SignatureMismatchReturnsAtOnce) {
  for (int byte = 0; byte < 8; byte++) {
    fake_reset();
    reset_loader_globals();
    uint8_t* sig = reinterpret_cast<uint8_t*>(&fake_system_table()->Hdr.Signature);
    // Flips one bit in one byte per round, so all eight bytes of the signature have to take part
    // in the comparison.
    sig[byte] ^= 0x20;
    FakeBootResult r = fake_run_entry();
    EXPECT_EQ(r.status, EFI_INVALID_PARAMETER) << byte;
    // With a wrong signature the table's service pointers mean nothing, so not one service may be
    // called, not even for an error message. The global table pointer is set all the same.
    EXPECT_TRUE(fake_calls().empty()) << byte;
    EXPECT_EQ(system_table, fake_system_table()) << byte;
  }
}

TEST_F(EntryTest, WholeBootHandsOverWithTheRecordsInstalled) {
  fake_set_load_options(u"root=/dev/vda console=ttyAMA0");
  FakeBootResult r = fake_run_entry();
  ASSERT_TRUE(r.handed_over) << fake_console_text();
  EXPECT_EQ(fake_fixup_libfdt_got_calls(), 1);
  // K = kernel_base + 0x8000 with a 2 MiB-aligned kernel_base.
  EXPECT_EQ((r.kernel_address - 0x8000) % 0x200000, 0u);
  EXPECT_EQ(bootargs(r.tree), std::string("root=/dev/vda console=ttyAMA0") + '\0');
  EXPECT_NE(fake_find_table(ORVEX_EFI_CPU_STATE_GUID), nullptr);
  EXPECT_NE(fake_find_table(ORVEX_EFI_FINAL_MEMORY_MAP_GUID), nullptr);
  auto* reserve = static_cast<MemReserveRecord*>(fake_find_table(ORVEX_EFI_MEMRESERVE_GUID));
  ASSERT_NE(reserve, nullptr);
  // The record is installed empty, with all three words zero.
  EXPECT_EQ(reserve->first, 0u);
  EXPECT_EQ(reserve->second, 0u);
  EXPECT_EQ(reserve->third, 0u);
  EXPECT_NE(fake_console_text().find("EFI stub: Booting Orvex Kernel...\r\n"), std::string::npos);
  EXPECT_EQ(fake_console_text().find("ERROR"), std::string::npos) << fake_console_text();
  EXPECT_EQ(fake_fault_count(), 0);
  // The window stays reserved for the kernel: 32 MiB from kernel_base + 0x3000.
  bool window = false;
  // kernel_address is kernel_base + 0x8000, so subtracting 0x5000 gives kernel_base + 0x3000. The
  // 0x2000 pages of 4 KiB are the 32 MiB.
  for (const FakePageBlock& b : fake_live_pages())
    window |= b.address == r.kernel_address - 0x5000 && b.pages == 0x2000;
  EXPECT_TRUE(window);
  auto* cpu = static_cast<const uint32_t*>(fake_find_table(ORVEX_EFI_CPU_STATE_GUID));
  // These two words must show the CPU as it is after ExitBootServices, so the record has to be
  // updated in place after it was installed: installing a table is itself a boot service.
  EXPECT_EQ(cpu[2], fake_cpu().cpsr_after_exit);
  EXPECT_EQ(cpu[3], fake_cpu().sctlr_after_exit);
}

TEST_F(EntryTest, EmptyLoadOptionsGiveNoBootargs) {
  fake_set_load_options(u"", false);
  FakeBootResult r = fake_run_entry();
  ASSERT_TRUE(r.handed_over);
  // The property must be left out entirely; an empty one would come back as a lone NUL and fail
  // here.
  EXPECT_EQ(bootargs(r.tree), "<none>");
}

// Bit 0x80 of the supported mask stands for SetVirtualAddressMap. 0x3F7F is 0x3FFF without that
// bit, and 0xFFFFC000 has none of the low 14 bits, so both rule the virtual map out. A missing
// table counts as full support, and a table that grants the call must not override efi=novamap.
TEST_F(EntryTest, RuntimePropertiesCanRuleOutTheVirtualMap) {
  struct Case {
    const char* name;
    bool table;
    uint32_t supported;
    const char16_t* options;
    bool virtual_map;
  } cases[] = {
      {"no table counts as support", false, 0, u"", true},
      {"table with SetVirtualAddressMap", true, 0x80, u"", true},
      {"table without it", true, 0x3F7F, u"", false},
      {"bits above 0x3FFF are ignored", true, 0xFFFFC000, u"", false},
      {"table support never undoes efi=novamap", true, 0x3FFF, u"efi=novamap", false},
  };
  for (const Case& c : cases) {
    fake_reset();
    reset_loader_globals();
    fake_set_load_options(c.options);
    // The table is installed by address, so this local has to stay alive until the boot below has
    // returned. Its length field is 8: two 16-bit fields and the 32-bit mask.
    EfiRtPropertiesTable table = {1, 8, c.supported};
    if (c.table) fake_install_table(EFI_RT_PROPERTIES_TABLE_GUID, &table);
    FakeBootResult r = fake_run_entry();
    ASSERT_TRUE(r.handed_over) << c.name;
    EXPECT_EQ(fake_virtual_map_calls().size(), c.virtual_map ? 1u : 0u) << c.name;
    // A table that lacks the call has the same effect as the option: it sets opt_novamap, which
    // later stages read.
    EXPECT_EQ(opt_novamap, c.virtual_map ? 0 : 1) << c.name;
  }
}

// Fails the second pool allocation of 16 bytes (the first is the CPU-state
// record, the second the memory-reservation record).
EfiAllocatePool real_allocate_pool;
// Has to be zeroed before each boot that uses the wrapper, or the wrong allocation fails.
int sixteen_byte_allocations;
// Stands in for AllocatePool, whose signature has no room for a context, hence the two globals.
// The counter moves for 16-byte requests alone, because && skips the increment for other sizes;
// everything not refused goes to the real function.
EfiStatus failing_second_16(uint32_t type, EfiUintn size, void** buffer) {
  if (size == 16 && ++sixteen_byte_allocations == 2) return EFI_OUT_OF_RESOURCES;
  return real_allocate_pool(type, size, buffer);
}

TEST_F(EntryTest, MemreserveFailuresOnlyLog) {
  struct Case {
    const char* name;
    const char* service;
    // The memory-reservation record is the second table installed, after the CPU state, so 2
    // selects it. The allocation case leaves the service null and is selected by size instead.
    int nth;
    const char* message;
    size_t extra_pool;
  } cases[] = {
      {"allocation", nullptr, 0, "EFI stub: ERROR: Failed to allocate memreserve entry!\r\n", 0},
      {"installation", "InstallConfigurationTable", 2,
       "EFI stub: ERROR: Failed to install memreserve config table!\r\n", 1},
  };
  for (const Case& c : cases) {
    fake_reset();
    reset_loader_globals();
    if (c.service) {
      fake_fail_call(c.service, c.nth, EFI_OUT_OF_RESOURCES);
    } else {
      // Saved after fake_reset, so it belongs to the current fake, and before the pointer is
      // replaced; saving it afterwards would make the wrapper call itself without end.
      real_allocate_pool = fake_system_table()->BootServices->AllocatePool;
      sixteen_byte_allocations = 0;
      fake_system_table()->BootServices->AllocatePool = failing_second_16;
    }
    FakeBootResult r = fake_run_entry();
    ASSERT_TRUE(r.handed_over) << c.name << fake_console_text();
    EXPECT_NE(fake_console_text().find(c.message), std::string::npos) << c.name << ": " << fake_console_text();
    EXPECT_EQ(fake_find_table(ORVEX_EFI_MEMRESERVE_GUID), nullptr) << c.name;
    // The CPU-state record is also 16 bytes and stays allocated, so it is excluded by address. Any
    // other 16-byte block is the memory-reservation record.
    bool found16 = false;
    for (const FakePoolBlock& b : fake_live_pool())
      found16 |= b.size == 16 && b.address != fake_find_table(ORVEX_EFI_CPU_STATE_GUID);
    EXPECT_EQ(found16, c.extra_pool == 1) << c.name << ": the record is not freed after a failed install";
  }
}

TEST_F(EntryTest, EarlyFailures) {
  struct Case {
    const char* name;
    const char* service;
    int nth;
    EfiStatus injected;
    EfiStatus status;
    const char* message;
  } cases[] = {
      {"loaded image", "HandleProtocol", 1, EFI_UNSUPPORTED, EFI_UNSUPPORTED,
       "EFI stub: ERROR: Failed to get loaded image protocol\r\n"},
      {"command line allocation", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: getting command line via LOADED_IMAGE_PROTOCOL\r\n"},
      {"option parsing", "AllocatePool", 2, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to parse options\r\n"},
      {"kernel window", "AllocatePages", 1, EFI_NOT_FOUND, EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to relocate kernel\r\n"},
  };
  for (const Case& c : cases) {
    fake_reset();
    reset_loader_globals();
    fake_set_load_options(u"quiet");
    // Fails the nth call and all later ones, so a second attempt at another address or size cannot
    // rescue the step.
    fake_fail_calls_from(c.service, c.nth, c.injected);
    FakeBootResult r = fake_run_entry();
    EXPECT_FALSE(r.handed_over) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    const std::string& text = fake_console_text();
    // Compares the end of the console text, so the message must be the last thing printed. The min
    // keeps substr in range when the text is shorter than the message.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), strlen(c.message))), c.message)
        << c.name << ": " << text;
    EXPECT_TRUE(fake_live_pages().empty()) << c.name;
    // Only the command line may stay (it stays for the whole boot).
    EXPECT_LE(fake_live_pool().size(), 1u) << c.name;
    // Stricter than the limit above: when option parsing fails, the command line is released as
    // well.
    if (std::string(c.name) == "option parsing") {
      EXPECT_TRUE(fake_live_pool().empty()) << c.name;
    }
    EXPECT_EQ(fake_fault_count(), 0) << c.name;
  }
}

// A refused CPU ends the boot with an ordinary error return, so the firmware must get the kernel
// window back and find no table pointing into loader memory.
TEST_F(EntryTest, CpuRefusalFreesTheWindow) {
  fake_cpu().id_mmfr0 = 0x3;
  FakeBootResult r = fake_run_entry();
  EXPECT_EQ(r.status, EFI_UNSUPPORTED);
  EXPECT_TRUE(fake_live_pages().empty());
  EXPECT_EQ(fake_live_pool().size(), 1u) << "the command line";
  EXPECT_EQ(fake_table_count(), 0u);
}

TEST_F(EntryTest, KernelTooLargeForTheWindowIsRefusedBeforeAnything) {
  // The kernel starts 0x5000 into the 32 MiB window, which leaves 0x1FFB000 bytes. The image of
  // 0x1FF0000 alone would fit; with the bss it needs 0x2010000 and does not. The check must
  // therefore count both, and run before any pages are requested.
  fake_cpu().kernel_size = 0x1FF0000;
  fake_cpu().kernel_bss = 0x20000;
  FakeBootResult r = fake_run_entry();
  EXPECT_FALSE(r.handed_over);
  EXPECT_EQ(r.status, EFI_LOAD_ERROR);
  EXPECT_FALSE(fake_exit_boot_services_called());
  EXPECT_EQ(fake_call_count("AllocatePages"), 0);
  EXPECT_NE(fake_console_text().find("ERROR: Failed to relocate kernel"), std::string::npos);
}

TEST_F(EntryTest, DisplayRecordWithdrawnOnlyBeforeExitBootServices) {
  struct Case {
    const char* name;
    const char* service;
    int nth;
    EfiStatus injected;
    // Withdrawing a table is a boot service, which may no longer be used once ExitBootServices has
    // been attempted. Before that point the record must go; after it, the record stays although
    // the boot failed. Memory services still answer after a failed exit, so pages are freed in
    // both cases.
    bool withdrawn;
  } cases[] = {
      {"tree buffer failure withdraws it", "AllocatePages", 2, EFI_OUT_OF_RESOURCES, true},
      {"failure after ExitBootServices leaves it", "ExitBootServices", 1, EFI_DEVICE_ERROR, false},
  };
  for (const Case& c : cases) {
    fake_reset();
    reset_loader_globals();
    FakeGop gop;
    fake_gop_init(&gop, {fake_mode(800, 600, 1)}, 0, 0x88000000);
    fake_gop_install(&gop, true);
    fake_fail_call(c.service, c.nth, c.injected);
    FakeBootResult r = fake_run_entry();
    EXPECT_FALSE(r.handed_over) << c.name;
    EXPECT_EQ(r.status, EFI_LOAD_ERROR) << c.name;
    EXPECT_EQ(fake_find_table(ORVEX_EFI_DISPLAY_INFO_GUID) == nullptr, c.withdrawn) << c.name;
    EXPECT_EQ(fake_fault_count(), 0) << c.name << ": " << (fake_faults().empty() ? "" : fake_faults()[0]);
    EXPECT_TRUE(fake_live_pages().empty()) << c.name << ": window and tree freed";
  }
}

// The expected limit is K rounded down to 4 MiB plus 512 MiB. 0x40208000 becomes 0x40000000 and
// gives 0x60000000. From 0xE0008000 the sum reaches 2^32 and no longer fits in 32 bits, so the
// limit is capped at 0xFFFFFFFF.
TEST_F(EntryTest, InitrdHardLimit) {
  struct Case {
    uint32_t k;
    uint32_t limit;
  } cases[] = {
      {0x80008000, 0xA0000000}, {0x40208000, 0x60000000}, {0xDFC08000, 0xFFC00000},
      {0xE0008000, 0xFFFFFFFF}, {0xFFC08000, 0xFFFFFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(initrd_hard_limit(c.k), c.limit) << std::hex << c.k;
}

}  // namespace
