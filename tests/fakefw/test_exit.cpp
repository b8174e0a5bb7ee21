// Exit from boot services, the runtime virtual map and the hand-over on the
// fake firmware.
#include <libfdt.h>
#include <string.h>

#include "include/byte_order.h"
#include "tests/fakefw/fake_test.h"
#include "uefi/device_tree.h"
#include "uefi/exit.h"

namespace {

// Enters the boot at its last stage, prepare_tree_and_hand_over, or calls the map builder and the
// exit routine directly. The path under test builds the tree, reads the final memory map, installs
// it as a record, patches its location into /chosen, exits boot services and sets the runtime
// virtual map. As uefi_entry is skipped, loops that reset the fake must also set system_table
// again.
class ExitTest : public FakeFirmwareTest {};

// Descriptor stride, 8 bytes more than the 40 a descriptor's fields take, as firmware may do. Code
// that steps by sizeof instead of the reported size reads wrong entries from the second one on.
constexpr uint32_t DS = 48;

// Lays the list out at the given stride as firmware would. The gap behind each descriptor is
// filled with 0xCC, so a test can tell whether it was copied along.
std::vector<uint8_t> descriptors(const std::vector<EfiMemoryDescriptor>& list, uint32_t desc_size = DS) {
  std::vector<uint8_t> out(list.size() * desc_size, 0xCC);
  for (size_t i = 0; i < list.size(); i++) memcpy(out.data() + i * desc_size, &list[i], sizeof list[i]);
  return out;
}

// Copies the descriptor out, because a byte buffer with an arbitrary stride gives no alignment
// guarantee for a direct cast.
EfiMemoryDescriptor desc_at(const uint8_t* base, uint32_t index, uint32_t desc_size = DS) {
  EfiMemoryDescriptor d;
  memcpy(&d, base + index * desc_size, sizeof d);
  return d;
}

// The EFI_MEMORY_RUNTIME attribute is what selects a range for the virtual map; the memory type
// alone does not.
EfiMemoryDescriptor runtime(uint64_t start, uint64_t pages) {
  return {EfiRuntimeServicesData, 0, start, 0, pages, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME};
}

// Addresses are given out upwards from 0x20000000. The first range takes 2 MiB, so the next starts
// at 0x20200000 and keeps its offset 0x3000 within 64 KiB: 0x20203000. It ends at 0x20206000,
// which rounds up to 0x20210000 for the single page. The last range is 2 MiB aligned and 4 MiB
// long, so it moves up to a 2 MiB boundary, 0x20400000.
TEST_F(ExitTest, RuntimeVirtualLayout) {
  // Mixed with a non-runtime range, which keeps its VirtualStart.
  EfiMemoryDescriptor plain = {EfiConventionalMemory, 0, 0x80000000, 0x1234, 16, EFI_MEMORY_WB};
  std::vector<uint8_t> map = descriptors({runtime(0xBFE00000, 512), plain, runtime(0xBFF03000, 3),
                                          runtime(0xC0000000, 1), runtime(0xC0200000, 1024)});
  std::vector<uint8_t> out(4 * DS);
  // A value other than zero shows that the function starts its own count and does not add to the
  // caller's.
  uint32_t count = 99;
  ASSERT_TRUE(build_runtime_virtual_map(map.data(), map.size(), DS, out.data(), out.size(), &count));
  EXPECT_EQ(count, 4u);
  const uint64_t expected[4] = {0x20000000, 0x20203000, 0x20210000, 0x20400000};
  // Position in the input of each output entry; entry 1 is the plain range, which is skipped.
  const uint32_t index[4] = {0, 2, 3, 4};
  for (int i = 0; i < 4; i++) {
    // The address is written to the input map as well as to the copy, since the kernel later reads
    // the former and the firmware is given the latter.
    EXPECT_EQ(desc_at(map.data(), index[i]).VirtualStart, expected[i]) << i;
    EXPECT_EQ(desc_at(out.data(), i).VirtualStart, expected[i]) << i;
    EXPECT_EQ(desc_at(out.data(), i).PhysicalStart, desc_at(map.data(), index[i]).PhysicalStart) << i;
    // Whole descriptors are copied, bytes beyond the fields included.
    EXPECT_EQ(out[i * DS + 47], 0xCC) << i;
  }
  EXPECT_EQ(desc_at(map.data(), 1).VirtualStart, 0x1234u);
}

TEST_F(ExitTest, RuntimeMapNeverRunsPastItsBuffer) {
  std::vector<uint8_t> map = descriptors({runtime(0xBFE00000, 1), runtime(0xC0000000, 1), runtime(0xC1000000, 1)});
  std::vector<uint8_t> out(3 * DS + 8, 0x77);
  uint32_t count = 0;
  // The size passed is 143 bytes, one short of three descriptors, although the vector itself is
  // larger. That way a write past the limit lands in memory the test can inspect, at byte 96.
  EXPECT_FALSE(build_runtime_virtual_map(map.data(), map.size(), DS, out.data(), 2 * DS + 47, &count));
  EXPECT_EQ(out[2 * DS], 0x77) << "third descriptor not written";
  EXPECT_TRUE(build_runtime_virtual_map(map.data(), map.size(), DS, out.data(), 3 * DS, &count));
  // The count is 3 despite the earlier failed call on the same variable, so each call starts
  // afresh.
  EXPECT_EQ(count, 3u);
}

TEST_F(ExitTest, NovamapOnlyMirrorsPhysicalAddresses) {
  opt_novamap = 1;
  std::vector<uint8_t> map = descriptors({runtime(0xBFE00000, 512)});
  uint32_t count = 5;
  // With novamap nothing is copied out, so a null buffer of size 0 is acceptable. The input map
  // still gets VirtualStart equal to PhysicalStart.
  EXPECT_TRUE(build_runtime_virtual_map(map.data(), map.size(), DS, nullptr, 0, &count));
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(desc_at(map.data(), 0).VirtualStart, 0xBFE00000u);
}

TEST_F(ExitTest, StrideShorterThanADescriptorIsRefused) {
  std::vector<uint8_t> map(96);
  uint32_t count = 0;
  // A stride of 0 would never advance through the map, and one of 16 would read fields beyond the
  // entry. An empty map has nothing to step through, so the last call succeeds even with stride 0
  // and no output buffer.
  EXPECT_FALSE(build_runtime_virtual_map(map.data(), map.size(), 0, map.data(), 96, &count));
  EXPECT_FALSE(build_runtime_virtual_map(map.data(), map.size(), 16, map.data(), 96, &count));
  EXPECT_TRUE(build_runtime_virtual_map(map.data(), 0, 0, nullptr, 0, &count));
}

// Carries the arguments through the void pointer that fake_run hands to its callback.
struct HandOver {
  const char* cmdline;
};

EfiStatus run_hand_over(void* context) {
  const HandOver* h = static_cast<const HandOver*>(context);
  // The kernel address is fixed, so no window is allocated in these tests and any live page
  // afterwards belongs to the hand-over code.
  return prepare_tree_and_hand_over(fake_image_handle(), fake_loaded_image(), 0x80008000, h->cmdline);
}

FakeBootResult hand_over(const char* cmdline = "a=b") {
  // Lives on this stack frame, which is enough because the callback has finished when fake_run
  // returns.
  HandOver h{cmdline};
  return fake_run(run_hand_over, &h);
}

// Reads one big-endian cell from /chosen. A missing property or one that is not 4 bytes long gives
// 0xDEADBEEF, which matches none of the sizes or versions compared here.
uint32_t chosen_u32(const void* tree, const char* name) {
  int node = fdt_path_offset(tree, "/chosen");
  int len = 0;
  const void* p = fdt_getprop(tree, node, name, &len);
  return p && len == 4 ? read_be32(p) : 0xDEADBEEF;
}

TEST_F(ExitTest, SuccessfulHandOver) {
  FakeBootResult r = hand_over();
  ASSERT_TRUE(r.handed_over) << fake_console_text();
  EXPECT_EQ(r.kernel_address, 0x80008000u);
  EXPECT_EQ(r.tree_size, fdt_totalsize(r.tree));
  EXPECT_LT(r.tree_size, 0x1000u);
  auto* map = static_cast<MemoryMapRecord*>(fake_find_table(ORVEX_EFI_FINAL_MEMORY_MAP_GUID));
  ASSERT_NE(map, nullptr);
  EXPECT_TRUE(fake_boot_services_exited());
  // The recorded key must still be the firmware's current one. An allocation between reading the
  // map and leaving boot services would change the map and make the key stale.
  EXPECT_EQ(map->map_key, fake_map_key());
  EXPECT_EQ(map->desc_size, 48u);
  // The /chosen placeholders hold the final map's coordinates.
  int node = fdt_path_offset(r.tree, "/chosen");
  int len = 0;
  const uint8_t* start = static_cast<const uint8_t*>(fdt_getprop(r.tree, node, "orvex,uefi-mmap-start", &len));
  ASSERT_EQ(len, 8);
  EXPECT_EQ(read_be32(start), 0u);
  // The address is a 64-bit property, high cell first. It points at the descriptors, which follow
  // the 24 bytes of fields at the start of the record, not at the record itself.
  EXPECT_EQ(read_be32(start + 4), static_cast<uint32_t>(reinterpret_cast<uintptr_t>(map)) + 24);
  EXPECT_EQ(chosen_u32(r.tree, "orvex,uefi-mmap-size"), map->map_size);
  EXPECT_EQ(chosen_u32(r.tree, "orvex,uefi-mmap-desc-size"), 48u);
  EXPECT_EQ(chosen_u32(r.tree, "orvex,uefi-mmap-desc-ver"), 1u);
  // One SetVirtualAddressMap with the runtime descriptors of the final map.
  ASSERT_EQ(fake_virtual_map_calls().size(), 1u);
  const FakeVirtualMapCall& v = fake_virtual_map_calls()[0];
  EXPECT_EQ(v.desc_size, 48u);
  EXPECT_EQ(v.desc_version, 1u);
  // The count is exact: 3 * 48 = 144 bytes, so conventional memory is not passed to the firmware.
  EXPECT_EQ(v.map_size, 3u * 48) << "MMIO, runtime code and data of the default map";
  EXPECT_EQ(desc_at(v.descriptors.data(), 0).VirtualStart, 0x20000000u);
  // The installed map carries the same virtual addresses.
  uint32_t runtime_seen = 0;
  // Steps by the size stored in the record. The offset is already added to the base, so desc_at is
  // called with index 0.
  for (uint32_t off = 0; off < map->map_size; off += map->desc_size) {
    EfiMemoryDescriptor d = desc_at(memory_map_descriptors(map) + off, 0);
    if (d.Attribute & EFI_MEMORY_RUNTIME) {
      // The call's list is compact while the installed map is mixed, so the nth runtime entry of
      // the map is matched with entry n of the list.
      EXPECT_EQ(d.VirtualStart, desc_at(v.descriptors.data(), runtime_seen).VirtualStart);
      runtime_seen++;
    }
  }
  EXPECT_EQ(runtime_seen, 3u);
  EXPECT_EQ(fake_fault_count(), 0) << fake_faults()[0];
  EXPECT_EQ(fake_console_text().find("ERROR"), std::string::npos);
  // After ExitBootServices: no boot service but memory allocation, no output.
  bool after = false;
  for (const FakeCall& c : fake_calls()) {
    // The flag is set before the check, so the exit call itself is tested too and has to be
    // allowed by name.
    if (c.name == "ExitBootServices") after = true;
    if (after) {
      EXPECT_TRUE(c.name == "ExitBootServices" || c.name == "SetVirtualAddressMap") << c.name;
    }
  }
}

TEST_F(ExitTest, NovamapSkipsTheRuntimeMap) {
  opt_novamap = 1;
  FakeBootResult r = hand_over();
  ASSERT_TRUE(r.handed_over);
  EXPECT_TRUE(fake_virtual_map_calls().empty());
  // These are the size probe and the read of the final map. Without novamap an extra probe comes
  // first, to size the runtime buffer.
  EXPECT_EQ(fake_call_count("GetMemoryMap"), 2) << "no probe for a runtime buffer";
  auto* map = static_cast<MemoryMapRecord*>(fake_find_table(ORVEX_EFI_FINAL_MEMORY_MAP_GUID));
  for (uint32_t off = 0; off < map->map_size; off += map->desc_size) {
    EfiMemoryDescriptor d = desc_at(memory_map_descriptors(map) + off, 0);
    if (d.Attribute & EFI_MEMORY_RUNTIME) {
      EXPECT_EQ(d.VirtualStart, d.PhysicalStart);
    }
  }
}

// An empty runtime list still leads to one SetVirtualAddressMap call, with size 0. That differs
// from novamap, where the call is not made.
TEST_F(ExitTest, NoRuntimeDescriptorsGiveAnEmptyVirtualMap) {
  fake_set_memory_map({{EfiConventionalMemory, FAKE_RAM_BASE, FAKE_RAM_SIZE / 4096, EFI_MEMORY_WB, 0}});
  FakeBootResult r = hand_over();
  ASSERT_TRUE(r.handed_over);
  ASSERT_EQ(fake_virtual_map_calls().size(), 1u);
  EXPECT_EQ(fake_virtual_map_calls()[0].map_size, 0u);
}

TEST_F(ExitTest, StaleMapKeyIsRetriedOnce) {
  // EFI_INVALID_PARAMETER is how ExitBootServices reports a stale map key. The loader then has to
  // read the map again, rebuild the runtime list and patch the tree a second time.
  fake_fail_call("ExitBootServices", 1, EFI_INVALID_PARAMETER);
  FakeBootResult r = hand_over();
  ASSERT_TRUE(r.handed_over);
  EXPECT_EQ(fake_call_count("ExitBootServices"), 2);
  auto* map = static_cast<MemoryMapRecord*>(fake_find_table(ORVEX_EFI_FINAL_MEMORY_MAP_GUID));
  EXPECT_EQ(map->map_key, fake_map_key()) << "the second call got the new key";
  EXPECT_EQ(fake_virtual_map_calls().size(), 1u);
  // If the count carried over from the first pass, the size would be 6 * 48.
  EXPECT_EQ(fake_virtual_map_calls()[0].map_size, 3u * 48) << "count reset before the rebuild";
  // The placeholders must describe the map of the second pass, which may differ in size from the
  // first.
  EXPECT_EQ(chosen_u32(r.tree, "orvex,uefi-mmap-size"), map->map_size);
  EXPECT_EQ(fake_fault_count(), 0);
}

// The fake's own check behind every test here: after a failed
// ExitBootServices memory allocation still answers, after a successful one
// nothing but runtime services does.
TEST_F(ExitTest, FakeRefusesMemoryServicesOnceExitSucceeded) {
  struct Case {
    const char* name;
    // Two stale answers use up the single retry and make the exit fail; none lets it succeed.
    int stale_keys;  // ExitBootServices answers EFI_INVALID_PARAMETER this often
    bool handed_over;
    EfiStatus allocate_status;
    int faults;
  } cases[] = {
      {"exit failed: memory services answer", 2, false, EFI_SUCCESS, 0},
      {"exit succeeded: memory services refused", 0, true, EFI_UNSUPPORTED, 1},
  };
  for (const Case& c : cases) {
    fake_reset();
    reset_loader_globals();
    system_table = fake_system_table();
    for (int n = 1; n <= c.stale_keys; n++) fake_fail_call("ExitBootServices", n, EFI_INVALID_PARAMETER);
    FakeBootResult r = hand_over();
    EXPECT_EQ(r.handed_over, c.handed_over) << c.name;
    // Checked before the probe below, so a fault counted afterwards can come only from that one
    // AllocatePool call.
    ASSERT_EQ(fake_fault_count(), 0) << c.name << ": " << fake_faults()[0];
    void* block = nullptr;
    EXPECT_EQ(boot_services()->AllocatePool(EfiLoaderData, 64, &block), c.allocate_status) << c.name;
    if (c.allocate_status == EFI_SUCCESS) boot_services()->FreePool(block);
    EXPECT_EQ(fake_fault_count(), c.faults) << c.name;
  }
}

TEST_F(ExitTest, FailuresAfterExitBootServicesAreSilent) {
  // One planned failure. A case may need several, because the retry is reached only after a first
  // failure.
  struct Injection {
    const char* service;
    int nth;
    EfiStatus status;
  };
  struct Case {
    const char* name;
    // GetMemoryMap calls are counted over the whole run: 1 is the runtime-buffer probe, 2 and 3
    // probe and read the final map, and 4 is the read after a stale key. The retry does not probe
    // again. Adding or removing a map call earlier shifts these numbers.
    std::vector<Injection> injections;
  } cases[] = {
      {"stale key twice",
       {{"ExitBootServices", 1, EFI_INVALID_PARAMETER}, {"ExitBootServices", 2, EFI_INVALID_PARAMETER}}},
      {"first call fails otherwise", {{"ExitBootServices", 1, EFI_DEVICE_ERROR}}},
      {"retry's map read fails",
       {{"ExitBootServices", 1, EFI_INVALID_PARAMETER}, {"GetMemoryMap", 4, EFI_DEVICE_ERROR}}},
  };
  for (const Case& c : cases) {
    fake_reset();
    reset_loader_globals();
    system_table = fake_system_table();
    for (const Injection& i : c.injections) fake_fail_call(i.service, i.nth, i.status);
    FakeBootResult r = hand_over();
    EXPECT_FALSE(r.handed_over) << c.name;
    // The status is EFI_LOAD_ERROR in each case, not the injected one.
    EXPECT_EQ(r.status, EFI_LOAD_ERROR) << c.name;
    // Console output is a boot service, so once the exit has been attempted the loader has to fail
    // without a message.
    EXPECT_EQ(fake_console_text().find("ERROR"), std::string::npos) << c.name << ": " << fake_console_text();
    // Removing the table would need InstallConfigurationTable, which is off limits by then. Its
    // memory has to stay allocated too, because the table still points at it.
    EXPECT_NE(fake_find_table(ORVEX_EFI_FINAL_MEMORY_MAP_GUID), nullptr) << c.name << ": record stays installed";
    EXPECT_TRUE(exit_boot_services_was_called()) << c.name;
    EXPECT_EQ(fake_fault_count(), 0) << c.name << ": " << (fake_faults().empty() ? "" : fake_faults()[0]);
    // Tree and runtime buffer freed; only the installed record stays.
    EXPECT_TRUE(fake_live_pages().empty()) << c.name;
    EXPECT_EQ(fake_live_pool().size(), 1u) << c.name;
  }
}

// Until the exit is attempted every service still works, so these failures must be reported on the
// console and fully undone. GetMemoryMap 1 is the probe for the runtime buffer and 2 the one for
// the final map. Of the four cases, the failed buffer allocation passes its own status on; the
// others end in EFI_LOAD_ERROR.
TEST_F(ExitTest, FailuresBeforeExitBootServices) {
  struct Case {
    const char* name;
    const char* service;
    int nth;
    EfiStatus injected;
    EfiStatus status;
    const char* messages;
  } cases[] = {
      {"runtime buffer probe", "GetMemoryMap", 1, EFI_DEVICE_ERROR, EFI_LOAD_ERROR,
       "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n"
       "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n"},
      {"runtime buffer allocation", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Unable to retrieve UEFI memory map.\r\n"
       "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n"},
      {"final map", "GetMemoryMap", 2, EFI_DEVICE_ERROR, EFI_LOAD_ERROR,
       "EFI stub: ERROR: Exit boot services failed.\r\n"
       "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n"},
      {"final map install", "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, EFI_LOAD_ERROR,
       "EFI stub: ERROR: Exit boot services failed.\r\n"
       "EFI stub: ERROR: Failed to update FDT and exit boot services\r\n"},
  };
  for (const Case& c : cases) {
    fake_reset();
    reset_loader_globals();
    system_table = fake_system_table();
    fake_fail_call(c.service, c.nth, c.injected);
    FakeBootResult r = hand_over();
    EXPECT_FALSE(r.handed_over) << c.name;
    EXPECT_EQ(r.status, c.status) << c.name;
    const std::string& text = fake_console_text();
    // The two lines must be the last ones printed, in this order: the cause first, then the
    // caller's summary. The min keeps substr in range for a short text.
    EXPECT_EQ(text.substr(text.size() - std::min(text.size(), strlen(c.messages))), c.messages) << c.name;
    EXPECT_FALSE(exit_boot_services_was_called()) << c.name;
    // A table left behind would point at a freed record, so the pool check and this one belong
    // together.
    EXPECT_EQ(fake_find_table(ORVEX_EFI_FINAL_MEMORY_MAP_GUID), nullptr) << c.name;
    EXPECT_TRUE(fake_live_pages().empty()) << c.name;
    EXPECT_TRUE(fake_live_pool().empty()) << c.name;
    EXPECT_EQ(fake_fault_count(), 0) << c.name;
  }
}

// A size probe that answers too small a map once, so that the runtime-map
// buffer cannot hold the final map's runtime descriptors.
EfiGetMemoryMap real_get_memory_map;
// Probes still to be falsified. With 1, the runtime-buffer probe is affected and the later one for
// the final map gets the true size.
int probes_to_shrink;
EfiStatus shrinking_probe(EfiUintn* size, EfiMemoryDescriptor* map, EfiUintn* key, EfiUintn* ds, uint32_t* dv) {
  // Has to be read before the real call, which overwrites the size with the one it needs. A size
  // of 0 on entry marks a probe.
  bool probe = *size == 0;
  EfiStatus st = real_get_memory_map(size, map, key, ds, dv);
  if (probe && st == EFI_BUFFER_TOO_SMALL && probes_to_shrink > 0) {
    probes_to_shrink--;
    // Room for just two descriptors: fewer than the three runtime ranges.
    *size = 2 * *ds;
  }
  return st;
}

TEST_F(ExitTest, RuntimeDescriptorsBeyondTheBufferFailBeforeExit) {
  // Saved before the replacement, since shrinking_probe calls through it.
  real_get_memory_map = fake_system_table()->BootServices->GetMemoryMap;
  fake_system_table()->BootServices->GetMemoryMap = shrinking_probe;
  probes_to_shrink = 1;
  FakeBootResult r = hand_over();
  EXPECT_FALSE(r.handed_over);
  EXPECT_EQ(r.status, EFI_LOAD_ERROR);
  // The shortage shows while the final map is processed, before the exit, so the loader can still
  // print, remove the record and free its memory.
  EXPECT_FALSE(exit_boot_services_was_called());
  EXPECT_NE(fake_console_text().find("ERROR: Exit boot services failed."), std::string::npos);
  EXPECT_TRUE(fake_live_pool().empty());
  EXPECT_TRUE(fake_live_pages().empty());
  EXPECT_EQ(fake_find_table(ORVEX_EFI_FINAL_MEMORY_MAP_GUID), nullptr);
}

// The exit has already happened, so there is no way back and the kernel is started regardless. The
// runtime ranges are marked with an all-ones VirtualStart so that the addresses that were planned
// are not taken as valid; other ranges keep 0.
TEST_F(ExitTest, FailedSetVirtualAddressMapStillHandsOver) {
  fake_fail_call("SetVirtualAddressMap", 1, EFI_UNSUPPORTED);
  FakeBootResult r = hand_over();
  ASSERT_TRUE(r.handed_over);
  EXPECT_EQ(fake_console_text().find("ERROR"), std::string::npos);
  auto* map = static_cast<MemoryMapRecord*>(fake_find_table(ORVEX_EFI_FINAL_MEMORY_MAP_GUID));
  int runtime_seen = 0;
  for (uint32_t off = 0; off < map->map_size; off += map->desc_size) {
    EfiMemoryDescriptor d = desc_at(memory_map_descriptors(map) + off, 0);
    if (d.Attribute & EFI_MEMORY_RUNTIME) {
      EXPECT_EQ(d.VirtualStart, ~0ull);
      runtime_seen++;
    } else {
      EXPECT_EQ(d.VirtualStart, 0u);
    }
  }
  EXPECT_EQ(runtime_seen, 3);
}

TEST_F(ExitTest, CallbackFailureOnFirstPassWithdrawsTheRecord) {
  ExitContext context{};
  std::vector<uint8_t> tree(4096);
  ASSERT_EQ(fdt_create_empty_tree(tree.data(), tree.size()), 0);  // no /chosen
  // The tree address is stored in 32 bits, as on the 32-bit platform the loader runs on.
  context.new_tree = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tree.data()));
  // Keeps the runtime map out of the way, so that patching the tree is the step that fails.
  opt_novamap = 1;
  EXPECT_EQ(exit_boot_services_with_map(fake_image_handle(), &context, finalize_memory_map_callback),
            EFI_LOAD_ERROR);
  EXPECT_FALSE(exit_boot_services_was_called());
  EXPECT_EQ(fake_find_table(ORVEX_EFI_FINAL_MEMORY_MAP_GUID), nullptr);
  EXPECT_TRUE(fake_live_pool().empty());
  // Placeholders of the wrong length also fail.
  int chosen = fdt_add_subnode(tree.data(), 0, "chosen");
  uint8_t eight[8] = {};
  fdt_setprop(tree.data(), chosen, "orvex,uefi-mmap-start", eight, 8);
  // The start address really is 8 bytes, but the size is a 4-byte cell. Writing it in place would
  // need the length to match, so the callback has to refuse this tree, and the record is withdrawn
  // again.
  fdt_setprop(tree.data(), chosen, "orvex,uefi-mmap-size", eight, 8);
  EXPECT_EQ(exit_boot_services_with_map(fake_image_handle(), &context, finalize_memory_map_callback),
            EFI_LOAD_ERROR);
  EXPECT_TRUE(fake_live_pool().empty());
}

TEST_F(ExitTest, PciShutdownRunsBeforeTheFinalMap) {
  opt_disable_pci_dma = 1;
  FakeBootResult r = hand_over();
  ASSERT_TRUE(r.handed_over);
  std::string names = fake_call_names();
  size_t pci = names.find("LocateHandle");
  // The first table installed in this run is the final memory map. Device shutdown works through
  // boot services and may change the map, so it has to come before that map is taken.
  size_t final_install = names.find("InstallConfigurationTable");
  ASSERT_NE(pci, std::string::npos);
  EXPECT_LT(pci, final_install);
}

}  // namespace
