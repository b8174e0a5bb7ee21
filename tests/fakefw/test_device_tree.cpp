// The device tree for the kernel (tree phase) on the fake firmware.
#include <libfdt.h>
#include <string.h>

#include "include/byte_order.h"
#include "tests/fakefw/fake_files.h"
#include "tests/fakefw/fake_test.h"
#include "uefi/device_tree.h"

namespace {

// build_kernel_tree takes its source from a dtb= file, from the firmware's configuration table or,
// failing both, from an empty tree it generates, and builds the result in a 2 MiB buffer. The
// tests place a source in the fake firmware, run the build and read the tree back with libfdt at
// the returned 32-bit address. The fake volumes have a reset of their own, so SetUp and the table
// loops call fake_files_reset in addition to fake_reset.
class DeviceTreeTest : public FakeFirmwareTest {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    fake_files_reset();
  }
};

// A small source tree: a /memory node, optionally /chosen with properties,
// and n memory-reservation entries.
std::vector<uint8_t> make_tree(int reservations, bool chosen, uint32_t space = 4096) {
  // The tree is built with room to spare, then packed, and the vector is shrunk to the total size
  // in the header. Tests that lengthen or shorten the file count on these two being equal.
  std::vector<uint8_t> blob(space);
  void* t = blob.data();
  EXPECT_EQ(fdt_create_empty_tree(t, space), 0);
  // Three reservations lie at 0x1000, 0x2000 and 0x3000, each 0x1000 bytes long.
  for (int i = 0; i < reservations; i++) EXPECT_EQ(fdt_add_mem_rsv(t, 0x1000u * (i + 1), 0x1000), 0);
  int mem = fdt_add_subnode(t, 0, "memory");
  EXPECT_GE(mem, 0);
  fdt_setprop_string(t, mem, "device_type", "memory");
  if (chosen) {
    int c = fdt_add_subnode(t, 0, "chosen");
    fdt_setprop_string(t, c, "bootargs", "from firmware");
    // Eight bytes where the loader writes four, so a replaced property differs from the old one in
    // length as well as in content.
    uint8_t eight[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    fdt_setprop(t, c, "orvex,uefi-mmap-size", eight, 8);
  }
  EXPECT_EQ(fdt_pack(t), 0);
  blob.resize(fdt_totalsize(t));
  return blob;
}

// The address is widened to uintptr_t first, so the upper half of the pointer is 0 on a 64-bit
// host.
const void* tree_at(uint32_t address) { return reinterpret_cast<const void*>(static_cast<uintptr_t>(address)); }

// A missing node and a missing property both give an empty vector, so comparing with expected
// bytes checks presence and value at once. The bytes come back as stored, in big-endian order.
std::vector<uint8_t> prop(const void* tree, const char* path, const char* name) {
  int node = fdt_path_offset(tree, path);
  if (node < 0) return {};
  int len = 0;
  const uint8_t* p = static_cast<const uint8_t*>(fdt_getprop(tree, node, name, &len));
  if (!p) return {};
  return std::vector<uint8_t>(p, p + len);
}

// The eight bytes of a two-cell value, high cell first: be64(0, 0x12345678) gives four zero bytes,
// then 12 34 56 78.
std::vector<uint8_t> be64(uint32_t high, uint32_t low) {
  return {uint8_t(high >> 24), uint8_t(high >> 16), uint8_t(high >> 8), uint8_t(high),
          uint8_t(low >> 24),  uint8_t(low >> 16),  uint8_t(low >> 8),  uint8_t(low)};
}

// Both variables are needed: Secure Boot counts as active when SecureBoot is 1 and SetupMode is 0.
void enable_secure_boot() {
  fake_set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, {1});
  fake_set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE_GUID, EFI_VARIABLE_BOOTSERVICE_ACCESS, {0});
}

TEST_F(DeviceTreeTest, GeneratedTreeHoldsExactlyTheBootProperties) {
  TreeSource source{};
  uint32_t tree = 0;
  ASSERT_EQ(build_kernel_tree(fake_loaded_image(), "console=ttyAMA0 quiet", &source, &tree), EFI_SUCCESS);
  EXPECT_EQ(fake_console_text(), "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n");
  const void* t = tree_at(tree);
  EXPECT_EQ(fdt_check_header(t), 0);
  // The buffer behind the tree is 2 MiB, so a total size below 0x1000 shows that the header was
  // reduced to what is used.
  EXPECT_LT(fdt_totalsize(t), 0x1000u) << "packed";
  EXPECT_EQ(prop(t, "/", "#address-cells"), (std::vector<uint8_t>{0, 0, 0, 2}));
  EXPECT_EQ(prop(t, "/", "#size-cells"), (std::vector<uint8_t>{0, 0, 0, 2}));
  std::string args = "console=ttyAMA0 quiet";
  // The extra byte is the closing NUL, which is part of a string property.
  EXPECT_EQ(prop(t, "/chosen", "bootargs"), std::vector<uint8_t>(args.c_str(), args.c_str() + args.size() + 1));
  EXPECT_EQ(prop(t, "/chosen", "orvex,uefi-system-table"),
            be64(0, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(fake_system_table()))));
  // This phase does not yet fill in the memory map's values. Bytes of all ones hold their places,
  // 8 for the start address and 4 for each of the other three.
  EXPECT_EQ(prop(t, "/chosen", "orvex,uefi-mmap-start"), std::vector<uint8_t>(8, 0xFF));
  EXPECT_EQ(prop(t, "/chosen", "orvex,uefi-mmap-size"), std::vector<uint8_t>(4, 0xFF));
  EXPECT_EQ(prop(t, "/chosen", "orvex,uefi-mmap-desc-size"), std::vector<uint8_t>(4, 0xFF));
  EXPECT_EQ(prop(t, "/chosen", "orvex,uefi-mmap-desc-ver"), std::vector<uint8_t>(4, 0xFF));
  // Nothing else: two root properties, one subnode with six properties.
  int count = 0, offset;
  // The macro expands to a for loop whose body is the count++, here and in the two loops below.
  fdt_for_each_property_offset(offset, t, 0) count++;
  EXPECT_EQ(count, 2);
  int chosen = fdt_path_offset(t, "/chosen");
  count = 0;
  fdt_for_each_property_offset(offset, t, chosen) count++;
  // The command line, the system table and the four memory-map properties.
  EXPECT_EQ(count, 6);
  count = 0;
  fdt_for_each_subnode(offset, t, 0) count++;
  EXPECT_EQ(count, 1);
  auto pages = fake_live_pages();
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].address, tree);
  // 512 pages of 4 KiB are 2 MiB: packing shrinks the tree but not its allocation.
  EXPECT_EQ(pages[0].pages, 512u);
  EXPECT_EQ(pages[0].type, static_cast<uint32_t>(EfiLoaderData));
}

// The firmware's tree `offset` bytes past an 8-byte boundary, copied into
// the kernel's tree.
void check_firmware_tree_copy(size_t offset) {
  std::vector<uint8_t> bytes = make_tree(3, true);
  // Elements of uint64_t give an 8-byte aligned start, from which the offset is counted. The
  // division rounds down, and the two extra elements make up for that and for the offset: a tree
  // of 204 bytes gets 27 elements, or 216 bytes, enough for 204 + 4.
  std::vector<uint64_t> storage(bytes.size() / 8 + 2);
  uint8_t* at = reinterpret_cast<uint8_t*>(storage.data()) + offset;
  memcpy(at, bytes.data(), bytes.size());
  fake_install_table(EFI_DTB_TABLE_GUID, at);
  TreeSource source{};
  uint32_t tree = 0;
  ASSERT_EQ(build_kernel_tree(fake_loaded_image(), "", &source, &tree), EFI_SUCCESS);
  EXPECT_EQ(fake_console_text(),
            "EFI stub: Using DTB from configuration table\r\nEFI stub: Exiting boot services...\r\n");
  const void* t = tree_at(tree);
  // The source has three reservations, and none may reach the kernel's tree.
  EXPECT_EQ(fdt_num_mem_rsv(t), 0);
  EXPECT_GE(fdt_path_offset(t, "/memory"), 0);
  // The source held eight other bytes under this name, so the old value must be replaced and not
  // merely overwritten at its start.
  EXPECT_EQ(prop(t, "/chosen", "orvex,uefi-mmap-size"), std::vector<uint8_t>(4, 0xFF));
  // An empty command line leaves the firmware's bootargs alone.
  std::string fw_args = "from firmware";
  EXPECT_EQ(prop(t, "/chosen", "bootargs"),
            std::vector<uint8_t>(fw_args.c_str(), fw_args.c_str() + fw_args.size() + 1));
  EXPECT_FALSE(source.from_file);
  EXPECT_EQ(memcmp(at, bytes.data(), bytes.size()), 0) << "the source is only read";
}

TEST_F(DeviceTreeTest, FirmwareTreeIsCopiedWithoutReservationsAndPlaceholdersReplaced) {
  check_firmware_tree_copy(0);
}

// The tree format keeps values on 4-byte boundaries: a firmware tree at an
// address that is 4 mod 8 is as good as one at an 8-byte aligned address.
TEST_F(DeviceTreeTest, FirmwareTreeAt4Mod8IsCopiedLikeAnAlignedOne) { check_firmware_tree_copy(4); }

// Calls fn(tree) (fn in r0, tree in r1) with sp 4 bytes below an 8-byte
// boundary, as code that keeps the stack only 4-byte aligned would.
extern "C" __attribute__((naked, noinline)) int call_with_sp_at_4_mod_8(int (*)(const void*), const void*) {
  __asm__ volatile(
      "push {r4, lr}\n\t"
      "mov r4, sp\n\t"
      "bic r12, r4, #7\n\t"
      "sub sp, r12, #4\n\t"
      "mov r12, r0\n\t"
      "mov r0, r1\n\t"
      "blx r12\n\t"
      "mov sp, r4\n\t"
      "pop {r4, pc}\n\t");
}

int chosen_offset(const void* tree) { return fdt_path_offset(tree, "/chosen"); }

// libfdt refuses headers that are not 8-byte aligned; the copy that the wrap
// hands it for a tree at 4 mod 8 is aligned whatever the stack pointer is.
TEST_F(DeviceTreeTest, TreeAt4Mod8IsReadWithTheStackAt4Mod8) {
  const std::vector<uint8_t> blob = make_tree(0, true);
  std::vector<uint8_t> room(blob.size() + 16);
  uint8_t* at = room.data() + ((8 - (reinterpret_cast<uintptr_t>(room.data()) & 7)) & 7) + 4;
  memcpy(at, blob.data(), blob.size());
  EXPECT_EQ(call_with_sp_at_4_mod_8(fdt_check_header, at), 0);
  EXPECT_GE(call_with_sp_at_4_mod_8(chosen_offset, at), 0);
  EXPECT_EQ(call_with_sp_at_4_mod_8(chosen_offset, at), chosen_offset(at));
}

TEST_F(DeviceTreeTest, BadFirmwareHeaderFallsBackToAGeneratedTree) {
  std::vector<uint8_t> fw = make_tree(0, false);
  // The first byte belongs to the magic number, so the header check fails. A bad firmware table is
  // only reported, and the build goes on as if there were none.
  fw[0] ^= 0xFF;
  fake_install_table(EFI_DTB_TABLE_GUID, fw.data());
  TreeSource source{};
  uint32_t tree = 0;
  ASSERT_EQ(build_kernel_tree(fake_loaded_image(), "", &source, &tree), EFI_SUCCESS);
  EXPECT_EQ(fake_console_text(),
            "EFI stub: ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\r\n"
            "EFI stub: Generating empty DTB\r\nEFI stub: Exiting boot services...\r\n");
  // make_tree always adds /memory and the generated tree has none, so a negative offset shows that
  // nothing was taken from the bad tree.
  EXPECT_LT(fdt_path_offset(tree_at(tree), "/memory"), 0);
}

// Unlike a bad firmware table, a bad or missing file ends the build with EFI_LOAD_ERROR and does
// not fall back to another source. The Secure Boot row says xdtb= and still expects the message,
// so the text is found inside a longer word too.
TEST_F(DeviceTreeTest, DtbFileFromTheLoadOptions) {
  struct Case {
    const char* name;
    bool secure_boot;
    int extra_bytes;  // file bytes beyond (or short of) the tree's total size
    std::u16string options;
    EfiStatus status;
    const char* messages;
  } cases[] = {
      {"file accepted, trailing bytes ignored", false, 100, u"dtb=k.dtb", EFI_SUCCESS,
       "EFI stub: Using DTB from command line\r\nEFI stub: Exiting boot services...\r\n"},
      {"file shorter than its total size", false, -8, u"dtb=k.dtb", EFI_LOAD_ERROR,
       "EFI stub: Using DTB from command line\r\nEFI stub: Exiting boot services...\r\n"
       "EFI stub: ERROR: Truncated device tree! foo!\r\n"
       "EFI stub: ERROR: Unable to construct new device tree.\r\n"},
      {"missing file", false, 0, u"dtb=missing.dtb", EFI_LOAD_ERROR, "ERROR: Failed to load device tree!\r\n"},
      {"Secure Boot ignores the file", true, 0, u"xdtb=k.dtb", EFI_SUCCESS,
       "EFI stub: ERROR: Ignoring DTB from command line.\r\nEFI stub: Generating empty DTB\r\n"
       "EFI stub: Exiting boot services...\r\n"},
  };
  for (const Case& c : cases) {
    fake_reset();
    reset_loader_globals();
    system_table = fake_system_table();
    fake_files_reset();
    if (c.secure_boot) enable_secure_boot();
    std::vector<uint8_t> file = make_tree(2, false);
    // The header keeps the old total size, so these bytes lie beyond the tree and must have no
    // effect.
    if (c.extra_bytes > 0) file.resize(file.size() + c.extra_bytes, 0xEE);
    // The negative count wraps when converted to size_t and the sum comes out right: 200 and -8
    // give 192. The header now claims 8 bytes more than the file has.
    if (c.extra_bytes < 0) file.resize(file.size() + c.extra_bytes);
    // The file is looked up on the volume that the loader's image came from, so the volume's
    // handle goes into the image.
    fake_loaded_image()->DeviceHandle = fake_add_volume(nullptr, {{u"k.dtb", file}});
    fake_set_load_options(c.options);
    // The same options are passed twice, as UTF-16 in the image and as a narrow string argument.
    // Copying unit by unit is enough because they are plain ASCII.
    std::string cmdline(c.options.begin(), c.options.end());
    TreeSource source{};
    uint32_t tree = 0;
    EXPECT_EQ(build_kernel_tree(fake_loaded_image(), cmdline.c_str(), &source, &tree), c.status) << c.name;
    // A search and not a comparison, since other output may come before the expected text, as it
    // does before the missing-file message.
    EXPECT_NE(fake_console_text().find(c.messages), std::string::npos) << c.name << ": " << fake_console_text();
    if (c.secure_boot) {
      // The file must not even be opened, which is more than not using its contents.
      EXPECT_TRUE(fake_file_activity().opened.empty()) << c.name;
    }
    if (c.status == EFI_SUCCESS && !c.secure_boot) {
      EXPECT_TRUE(source.from_file) << c.name;
      // The recorded size is the length of the file, including the 100 trailing bytes, and not the
      // tree's total size.
      EXPECT_EQ(source.size, file.size()) << c.name;
      EXPECT_EQ(fdt_num_mem_rsv(tree_at(tree)), 0) << c.name;
      EXPECT_GE(fdt_path_offset(tree_at(tree), "/memory"), 0) << c.name;
    }
    if (c.status != EFI_SUCCESS) {
      // Only a loaded file can still be live: the 2 MiB buffer is gone.
      for (const FakePageBlock& b : fake_live_pages()) EXPECT_NE(b.pages, 512u) << c.name;
    }
  }
}

// Each row must end in EFI_LOAD_ERROR with its own message and with the 2 MiB buffer freed or
// never obtained. Three rows reach this in different ways, so the setup below depends on mutate.
TEST_F(DeviceTreeTest, BuildFailures) {
  struct Case {
    const char* name;
    int mutate;  // 0 none, 1 bad magic in a file, 2 total size above 2 MiB, 3 no room for the buffer
    const char* messages;
  } cases[] = {
      {"invalid source header", 1,
       "EFI stub: ERROR: Device Tree header not valid!\r\nEFI stub: ERROR: Unable to construct new device tree.\r\n"},
      {"source larger than the buffer", 2, "EFI stub: ERROR: Unable to construct new device tree.\r\n"},
      {"no 2 MiB buffer", 3, "EFI stub: ERROR: Unable to allocate memory for new device tree.\r\n"},
  };
  for (const Case& c : cases) {
    fake_reset();
    reset_loader_globals();
    system_table = fake_system_table();
    fake_files_reset();
    std::vector<uint8_t> file = make_tree(0, false);
    if (c.mutate == 2) {
      // A valid header claiming 3 MiB; the file really is that long.
      std::vector<uint8_t> big(0x300000);
      // Creating the tree sets its total size to the whole space given, so the header says
      // 0x300000, above the buffer's 0x200000, and is otherwise valid.
      ASSERT_EQ(fdt_create_empty_tree(big.data(), big.size()), 0);
      file = big;
    }
    if (c.mutate == 3) fake_fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
    fake_loaded_image()->DeviceHandle = fake_add_volume(nullptr, {{u"k.dtb", file}});
    fake_set_load_options(u"dtb=k.dtb");
    if (c.mutate == 1) {
      // A firmware table with a damaged header is ignored before the build;
      // a file is checked by the build itself.
      file[1] ^= 0x55;
      // The volume above was filled with a copy of the undamaged bytes, so it is set up again with
      // the changed ones.
      fake_files_reset();
      fake_loaded_image()->DeviceHandle = fake_add_volume(nullptr, {{u"k.dtb", file}});
    }
    // Without dtb= no file is loaded, so the first AllocatePages call, the one set to fail, is the
    // one for the tree's buffer.
    if (c.mutate == 3) {
      fake_set_load_options(u"");
    }
    TreeSource source{};
    uint32_t tree = 0;
    EXPECT_EQ(build_kernel_tree(fake_loaded_image(), c.mutate == 3 ? "" : "dtb=k.dtb", &source, &tree),
              EFI_LOAD_ERROR)
        << c.name;
    EXPECT_NE(fake_console_text().find(c.messages), std::string::npos) << c.name << ": " << fake_console_text();
    // Pages of the loaded file may still be live after a failure, so only a block of the buffer's
    // size counts as a leak.
    for (const FakePageBlock& b : fake_live_pages()) EXPECT_NE(b.pages, 512u) << c.name;
    EXPECT_EQ(fake_fault_count(), 0) << c.name;
  }
}

// The second read starts one byte further on, so at least one of the two addresses is not a
// multiple of 4, and the value must still be put together from bytes 1 to 4.
TEST_F(DeviceTreeTest, ReadBe32) {
  const uint8_t bytes[5] = {0x12, 0x34, 0x56, 0x78, 0x9A};
  EXPECT_EQ(read_be32(bytes), 0x12345678u);
  EXPECT_EQ(read_be32(bytes + 1), 0x3456789Au);
}

}  // namespace
