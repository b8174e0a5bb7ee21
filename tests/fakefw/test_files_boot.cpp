// The file steps inside the whole boot flow on the fake firmware: where the
// flow calls them and what reaches the kernel.
#include <libfdt.h>
#include <string.h>

#include <string>
#include <vector>

#include "tests/fakefw/fake_files.h"
#include "tests/fakefw/fake_pci.h"
#include "tests/fakefw/fake_test.h"
#include "uefi/file_load.h"
#include "uefi/initrd.h"
#include "uefi/secure_boot.h"

namespace {

// Finding this value in the tree the kernel gets proves that the tree came from the file.
constexpr uint32_t MARKER = 0x4F525658;

// Builds a repeatable pattern in which a shifted or misplaced piece shows up. The i * 3 part alone
// repeats after 256 bytes; the i >> 7 part breaks that. With seed 1, byte 0 is 13 and byte 256 is
// 15.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(seed * 13 + i * 3 + (i >> 7));
  return out;
}

// A small tree of our own with /orvex-test { orvex,marker = MARKER }.
std::vector<uint8_t> marker_tree() {
  // The tree is built in a roomy buffer because libfdt edits in place and cannot grow it. Packing
  // then lowers the total size in the header, and the vector is cut to that size.
  std::vector<uint8_t> tree(4096);
  EXPECT_EQ(fdt_create_empty_tree(tree.data(), static_cast<int>(tree.size())), 0);
  int node = fdt_add_subnode(tree.data(), 0, "orvex-test");
  EXPECT_GE(node, 0);
  EXPECT_EQ(fdt_setprop_u32(tree.data(), node, "orvex,marker", MARKER), 0);
  EXPECT_EQ(fdt_pack(tree.data()), 0);
  tree.resize(fdt_totalsize(tree.data()));
  return tree;
}

// A negative offset means the node is missing. The length is checked before the read, and the
// value is converted because tree cells are big-endian.
bool has_marker(const void* tree) {
  int node = fdt_path_offset(tree, "/orvex-test");
  int len = 0;
  const void* p = node >= 0 ? fdt_getprop(tree, node, "orvex,marker", &len) : nullptr;
  return p && len == 4 && fdt32_to_cpu(*static_cast<const fdt32_t*>(p)) == MARKER;
}

// A missing name gives npos, the largest size_t, so a call that never happened fails when it
// stands on the left of EXPECT_LT.
size_t position(const std::string& names, const std::string& what) { return names.find(what); }

class FilesBootTest : public FakeFirmwareTest {
 protected:
  // The table tests call this again for each row, so it must rebuild the whole starting state
  // itself.
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    fake_files_reset();
    fake_pci_reset();
    // This global outlives a single run, so a pointer left by the previous one is dropped here.
    text_to_path_protocol = nullptr;
    // The first file is not a whole number of pages long, so the second must be joined at byte
    // 6000, in the middle of a page.
    a = bytes(6000, 1);
    b = bytes(300, 2);
    FakeFileSetup fa, fb, ft;
    fa.path = u"a.img";
    fa.data = a;
    fb.path = u"EFI\\b.img";
    fb.data = b;
    ft.path = u"ours.dtb";
    ft.data = marker_tree();
    // File names on the command line are looked up on the volume that the loaded image came from.
    fake_loaded_image()->DeviceHandle = fake_add_volume(nullptr, {fa, fb, ft});
    fake_install_text_to_path();
  }

  std::vector<uint8_t> a, b;
};

TEST_F(FilesBootTest, InitrdAndDtbFilesReachTheKernel) {
  // The dtb item stands between the two initrd items, so the order of opening shows that each kind
  // is handled in its own pass.
  fake_set_load_options(u"initrd=a.img dtb=ours.dtb initrd=/EFI/b.img");
  FakeBootResult r = fake_run_entry();
  ASSERT_TRUE(r.handed_over) << fake_console_text();
  EXPECT_TRUE(has_marker(r.tree));
  const InitrdRecord* record = static_cast<const InitrdRecord*>(fake_find_table(ORVEX_EFI_INITRD_MEDIA_GUID));
  ASSERT_NE(record, nullptr);
  // The files are joined in command line order with no padding: 6000 + 300 = 6300 bytes.
  std::vector<uint8_t> want = a;
  want.insert(want.end(), b.begin(), b.end());
  ASSERT_EQ(record->initrd_size, want.size());
  EXPECT_EQ(memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(record->initrd_base)), want.data(),
                   want.size()),
            0);
  // Below the flow's hard limit: the kernel address rounded down to 4 MiB plus 512 MiB.
  EXPECT_LE(static_cast<uint64_t>(record->initrd_base) + record->initrd_size,
            static_cast<uint64_t>(r.kernel_address & ~0x3FFFFFu) + 0x20000000u);
  // Initrd files first, then the tree's file.
  const std::vector<std::u16string>& opened = fake_file_activity().opened;
  ASSERT_EQ(opened.size(), 3u);
  EXPECT_EQ(opened[0], u"a.img");
  EXPECT_EQ(opened[1], u"EFI\\b.img");
  EXPECT_EQ(opened[2], u"ours.dtb");
  EXPECT_EQ(fake_file_activity().open_handles, 0);
  EXPECT_EQ(fake_fault_count(), 0);
}

TEST_F(FilesBootTest, DtbFileOnlyWithSecureBootDisabled) {
  struct Row {
    const char* shows;
    std::vector<uint8_t> secure_boot;  // empty: no variable
    std::vector<uint8_t> setup_mode;
    bool expect_marker;
  };
  // An unreadable SecureBoot value counts as enabled, so doubt leads to refusing the file. Setup
  // mode counts as disabled.
  const std::vector<Row> rows = {
      {"no SecureBoot variable: the file is used", {}, {}, true},
      {"SecureBoot 0: the file is used", {0}, {}, true},
      {"SecureBoot 1 in setup mode: the file is used", {1}, {1}, true},
      {"SecureBoot 1: the file is ignored", {1}, {0}, false},
      {"SecureBoot unreadable (2 bytes): the file is ignored", {1, 1}, {}, false},
  };
  for (const Row& row : rows) {
    SetUp();
    if (!row.secure_boot.empty())
      fake_set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, 7, row.secure_boot);
    if (!row.setup_mode.empty()) fake_set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, 7, row.setup_mode);
    fake_set_load_options(u"dtb=ours.dtb");
    FakeBootResult r = fake_run_entry();
    ASSERT_TRUE(r.handed_over) << row.shows << ": " << fake_console_text();
    EXPECT_EQ(has_marker(r.tree), row.expect_marker) << row.shows;
    bool ignored = fake_console_text().find("EFI stub: ERROR: Ignoring DTB from command line.\r\n") !=
                   std::string::npos;
    EXPECT_EQ(ignored, !row.expect_marker) << row.shows;
    // A refused file is not even opened, so its contents never enter the boot.
    EXPECT_EQ(fake_file_activity().opened.size(), row.expect_marker ? 1u : 0u) << row.shows;
  }
}

TEST_F(FilesBootTest, PciShutdownRunsBeforeTheFinalMapOnlyWhenAsked) {
  struct Row {
    const char* shows;
    std::u16string options;
    bool expect_cleared;
  };
  const std::vector<Row> rows = {
      {"option given", u"efi=disable_early_pci_dma", true},
      {"no option", u"quiet", false},
      {"option taken back in the same value", u"efi=disable_early_pci_dma,no_disable_early_pci_dma", false},
  };
  for (const Row& row : rows) {
    SetUp();
    FakePciDeviceSetup root_port;
    root_port.class_code = PCI_CLASS_BRIDGE_P2P;
    // Bit 2 of the PCI command register enables bus mastering. Clearing it turns 0x0007 into
    // 0x0003 and leaves the other bits alone.
    root_port.command = 0x0007;
    EfiHandle bridge = fake_add_pci_device(root_port);
    FakePciDeviceSetup behind;
    behind.bus = 1;
    behind.class_code = 0x0200;
    behind.command = 0x0006;
    EfiHandle nic = fake_add_pci_device(behind);
    fake_set_load_options(row.options);
    FakeBootResult r = fake_run_entry();
    ASSERT_TRUE(r.handed_over) << row.shows << ": " << fake_console_text();
    EXPECT_EQ(fake_pci_command(bridge), row.expect_cleared ? 0x0003 : 0x0007) << row.shows;
    // The device behind the bridge is disconnected from its driver; the bridge itself is not.
    EXPECT_EQ(fake_disconnected_handles().size(), row.expect_cleared ? 1u : 0u) << row.shows;
    if (row.expect_cleared) {
      EXPECT_EQ(fake_disconnected_handles()[0], nic) << row.shows;
      std::string names = fake_call_names();
      EXPECT_LT(position(names, "Pci.Write"), position(names, "ExitBootServices")) << row.shows;
      // Searching from the end finds the last GetMemoryMap. The shutdown must come before it,
      // because firmware calls may change the map and ExitBootServices accepts only the key of the
      // current one.
      EXPECT_LT(position(names, "Pci.Write"), names.rfind("GetMemoryMap")) << row.shows;
    }
    EXPECT_EQ(fake_fault_count(), 0) << row.shows;
  }
}

TEST_F(FilesBootTest, LoadFile2InitrdThroughTheFlow) {
  FakeLoadFile2Setup setup;
  // The length differs from the 6000 bytes of a.img, so the size alone tells which source was
  // used.
  setup.data = bytes(9000, 9);
  fake_install_load_file2(setup);
  fake_set_load_options(u"initrd=a.img");
  FakeBootResult r = fake_run_entry();
  ASSERT_TRUE(r.handed_over) << fake_console_text();
  const InitrdRecord* record = static_cast<const InitrdRecord*>(fake_find_table(ORVEX_EFI_INITRD_MEDIA_GUID));
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->initrd_size, 9000u);
  EXPECT_EQ(memcmp(reinterpret_cast<const void*>(static_cast<uintptr_t>(record->initrd_base)), setup.data.data(),
                   setup.data.size()),
            0);
  // The protocol wins over the initrd= option, and the named file is left unopened.
  EXPECT_TRUE(fake_file_activity().opened.empty());
  EXPECT_NE(fake_console_text().find("EFI stub: Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\r\n"),
            std::string::npos);
}

}  // namespace
