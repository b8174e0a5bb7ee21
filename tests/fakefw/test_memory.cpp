// Memory-map snapshots, pages below a limit and configuration-table lookup
// on the fake firmware.
#include <string.h>

#include "tests/fakefw/fake_test.h"
#include "uefi/memory.h"

namespace {

// Checks that memory calls return exact sizes, limits and addresses when they work and leave
// nothing behind when they fail. Map snapshots, page requests and table lookups run against the
// fake firmware, whose lists of live pool blocks, live pages and calls are read back afterwards.
// Where a test needs to see an argument or choose an answer, it swaps a function pointer in the
// boot services table or installs its own protocol; the recording functions report through
// globals.
class MemoryTest : public FakeFirmwareTest {};

std::vector<FakeRange> ranges_of(int count) {
  std::vector<FakeRange> ranges;
  for (int i = 0; i < count; i++)
    ranges.push_back({EfiBootServicesData, 0x10000000ull + i * 0x10000ull, 1, EFI_MEMORY_WB, 0});
  return ranges;
}

// Ten descriptors of 48 bytes make a 480-byte map, and room for 32 more gives a capacity of 480 +
// 1536 = 2016. The pool block is 2040 bytes because 24 bytes of header come on top. The spare room
// matters because allocating the record can itself split ranges and lengthen the map.
TEST_F(MemoryTest, SnapshotHasRoomForThirtyTwoMoreDescriptors) {
  fake_set_memory_map(ranges_of(10));
  MemoryMapRecord* record = nullptr;
  ASSERT_EQ(get_memory_map(&record, 0), EFI_SUCCESS);
  EXPECT_EQ(record->capacity, 480u + 32 * 48);
  EXPECT_EQ(record->map_size, 480u);
  EXPECT_EQ(record->desc_size, 48u);
  EXPECT_EQ(record->desc_ver, 1u);
  EXPECT_EQ(record->map_key, fake_map_key());  // taken after its own allocation
  const uint8_t zero[4] = {0, 0, 0, 0};
  EXPECT_EQ(memcmp(record->reserved, zero, 4), 0);
  ASSERT_EQ(fake_live_pool().size(), 1u);
  EXPECT_EQ(fake_live_pool()[0].size, 2040u);
  EXPECT_EQ(fake_live_pool()[0].type, static_cast<uint32_t>(EfiLoaderData));
  EfiMemoryDescriptor d;
  // Entries are stepped by the 48 bytes the firmware reports, not by sizeof d, since the reported
  // stride may be larger than the struct. Entry 9 starts at 0x10000000 + 9 * 0x10000.
  memcpy(&d, memory_map_descriptors(record) + 9 * 48, sizeof d);
  EXPECT_EQ(d.PhysicalStart, 0x10090000ull);
  EXPECT_EQ(fake_find_table(ORVEX_EFI_FINAL_MEMORY_MAP_GUID), nullptr);
  boot_services()->FreePool(record);
}

TEST_F(MemoryTest, InstalledSnapshotIsReclaimMemoryUnderItsGuid) {
  MemoryMapRecord* record = nullptr;
  ASSERT_EQ(get_memory_map(&record, 1), EFI_SUCCESS);
  EXPECT_EQ(fake_find_table(ORVEX_EFI_FINAL_MEMORY_MAP_GUID), record);
  EXPECT_EQ(fake_live_pool()[0].type, static_cast<uint32_t>(EfiACPIReclaimMemory));
  // Installed before the map is read into it.
  EXPECT_EQ(fake_call_names(), "GetMemoryMap AllocatePool InstallConfigurationTable GetMemoryMap");
}

// A size probe that answers success (wrongly), storing nothing.
EfiStatus probe_answers_success(EfiUintn*, EfiMemoryDescriptor*, EfiUintn*, EfiUintn* desc_size, uint32_t*) {
  *desc_size = 48;
  // The 48 stored above is a usable descriptor size, so the expected load error comes from the
  // status and not from the refusal of a size of 0.
  return EFI_SUCCESS;
}

// Each row breaks one step of get_memory_map: probe, pool, install or read. A failure after the
// pool call has to free the record, and a failure after the install also has to remove the table
// entry, or the table would point at freed memory.
TEST_F(MemoryTest, FailuresLeaveNothingBehind) {
  struct Case {
    const char* name;
    const char* service;
    int nth;
    EfiStatus injected;
    uint32_t install;
    EfiStatus expected;
  } cases[] = {
      {"probe answering success is a load error", "GetMemoryMap", 1, EFI_SUCCESS, 0, EFI_LOAD_ERROR},
      {"probe answering an error is a load error", "GetMemoryMap", 1, EFI_DEVICE_ERROR, 1, EFI_LOAD_ERROR},
      {"pool failure passes its status", "AllocatePool", 1, EFI_OUT_OF_RESOURCES, 1, EFI_OUT_OF_RESOURCES},
      {"install failure frees the record", "InstallConfigurationTable", 1, EFI_OUT_OF_RESOURCES, 1,
       EFI_OUT_OF_RESOURCES},
      {"read failure after install withdraws the table", "GetMemoryMap", 2, EFI_DEVICE_ERROR, 1,
       EFI_DEVICE_ERROR},
      {"read failure of a private record frees it", "GetMemoryMap", 2, EFI_DEVICE_ERROR, 0, EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    // EFI_SUCCESS marks the row that replaces the service itself; its service name and nth go
    // unused.
    if (c.injected == EFI_SUCCESS) {
      fake_system_table()->BootServices->GetMemoryMap = probe_answers_success;
    } else {
      fake_fail_call(c.service, c.nth, c.injected);
    }
    // A marker that is compared and not dereferenced: a failed call must leave the caller's
    // pointer as it was.
    MemoryMapRecord* record = reinterpret_cast<MemoryMapRecord*>(0x1234);
    EXPECT_EQ(get_memory_map(&record, c.install), c.expected) << c.name;
    EXPECT_EQ(record, reinterpret_cast<MemoryMapRecord*>(0x1234)) << c.name;
    EXPECT_TRUE(fake_live_pool().empty()) << c.name;
    EXPECT_EQ(fake_find_table(ORVEX_EFI_FINAL_MEMORY_MAP_GUID), nullptr) << c.name;
    EXPECT_EQ(fake_fault_count(), 0) << c.name;
  }
}

TEST_F(MemoryTest, DescriptorSizeZeroIsRefused) {
  fake_set_descriptor_size(0);
  MemoryMapRecord* record = nullptr;
  EXPECT_EQ(get_memory_map(&record, 0), EFI_LOAD_ERROR);
  EXPECT_TRUE(fake_live_pool().empty());
}

// Reads the limit and page count that allocate_pages asked the firmware for.
struct PageRequest {
  uint32_t limit;
  uint32_t pages;
};

EfiStatus recording_allocate_pages(uint32_t, uint32_t, EfiUintn, EfiPhysicalAddress*);
PageRequest last_request;
EfiStatus recording_allocate_pages(uint32_t type, uint32_t memory_type, EfiUintn pages,
                                   EfiPhysicalAddress* memory) {
  EXPECT_EQ(type, static_cast<uint32_t>(AllocateMaxAddress));
  EXPECT_EQ(memory_type, static_cast<uint32_t>(EfiLoaderData));
  // With AllocateMaxAddress the pointer carries the limit in and the address out, so the limit is
  // read before the next line overwrites it.
  last_request = {static_cast<uint32_t>(*memory), pages};
  *memory = 0x80001000;
  return EFI_SUCCESS;
}

// The limit is inclusive and is lowered to the last byte of a whole page. 0x60000000 covers just
// the first byte of its page, so 0x5FFFFFFF is asked for; 0x60000FFE misses its page end by one
// byte and drops to the same value. Sizes round up: 4097 bytes take 2 pages.
TEST_F(MemoryTest, PageLimitsAndCounts) {
  struct Case {
    const char* name;
    uint32_t size;
    uint32_t highest;
    uint32_t limit;
    uint32_t pages;
  } cases[] = {
      {"page boundary limit drops to the page end below", 0x200000, 0x60000000, 0x5FFFFFFF, 512},
      {"limit on a page end stays", 1, 0x60000FFF, 0x60000FFF, 1},
      {"limit inside a page drops", 4096, 0x60000FFE, 0x5FFFFFFF, 1},
      {"no limit stays all ones", 4097, 0xFFFFFFFF, 0xFFFFFFFF, 2},
      {"largest size with a page count", 0xFFFFF000, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFF},
  };
  fake_system_table()->BootServices->AllocatePages = recording_allocate_pages;
  for (const Case& c : cases) {
    uint32_t address = 0;
    ASSERT_EQ(allocate_pages(c.size, &address, c.highest), EFI_SUCCESS) << c.name;
    EXPECT_EQ(last_request.limit, c.limit) << c.name;
    EXPECT_EQ(last_request.pages, c.pages) << c.name;
    EXPECT_EQ(address, 0x80001000u) << c.name;
  }
}

// Rounding 0xFFFFF001 up to a whole page gives 0x100000000, which 32 bits cannot hold; a wrapped
// result would ask for 0 pages. Such sizes are refused before the firmware is called.
TEST_F(MemoryTest, SizesWithoutAPageCountAreRefused) {
  for (uint32_t size : {0xFFFFF001u, 0xFFFFFFFFu}) {
    uint32_t address = 77;
    EXPECT_EQ(allocate_pages(size, &address, 0xFFFFFFFF), EFI_OUT_OF_RESOURCES) << size;
    EXPECT_EQ(address, 77u);
  }
  EXPECT_EQ(fake_call_count("AllocatePages"), 0);
}

TEST_F(MemoryTest, AllocatedPagesLieBelowTheLimitAndFreeBack) {
  uint32_t address = 0;
  ASSERT_EQ(allocate_pages(0x200000, &address, 0x84000000), EFI_SUCCESS);
  // The limit applies to the last byte of the block, not to its start. The ull keeps the sum from
  // wrapping in 32 bits.
  EXPECT_LE(address + 0x200000ull - 1, 0x84000000ull);
  EXPECT_EQ(address % 4096, 0u);
  memset(reinterpret_cast<void*>(address), 0x11, 0x200000);  // backed memory
  ASSERT_EQ(fake_live_pages().size(), 1u);
  free_pages(0x200000, address);
  EXPECT_TRUE(fake_live_pages().empty());
  EXPECT_EQ(fake_fault_count(), 0);
}

TEST_F(MemoryTest, FailedAllocationStoresNothing) {
  fake_fail_call("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  uint32_t address = 5;
  EXPECT_EQ(allocate_pages(4096, &address, 0xFFFFFFFF), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(address, 5u);
}

TEST_F(MemoryTest, FreePagesRoundsUpAndIgnoresSizeZero) {
  free_pages(0, 0);
  EXPECT_EQ(fake_call_count("FreePages"), 0);
  uint32_t address = 0;
  ASSERT_EQ(allocate_pages(8192, &address, 0xFFFFFFFF), EFI_SUCCESS);
  // 4097 bytes round up to the same 2 pages that 8192 bytes took. Rounding down would leave the
  // second page allocated.
  free_pages(4097, address);
  ASSERT_EQ(fake_call_count("FreePages"), 1);
  EXPECT_TRUE(fake_live_pages().empty());
  EXPECT_EQ(fake_fault_count(), 0);
}

TEST_F(MemoryTest, ConfigTableLookup) {
  static uint32_t first = 1, second = 2, other = 3;
  const EfiGuid wanted = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
  // Differs from the wanted GUID in the last byte alone, so a comparison that stops short of the
  // full 16 bytes would match it.
  const EfiGuid near_miss = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};
  EXPECT_EQ(find_config_table(wanted), nullptr);
  fake_install_table(near_miss, &other);
  EXPECT_EQ(find_config_table(wanted), nullptr);
  fake_install_table(wanted, &first);
  EXPECT_EQ(find_config_table(wanted), &first);
  // Two entries under one GUID: the first wins.
  EfiConfigurationTable tables[2] = {{wanted, &first}, {wanted, &second}};
  fake_system_table()->ConfigurationTable = tables;
  fake_system_table()->NumberOfTableEntries = 2;
  EXPECT_EQ(find_config_table(wanted), &first);
  // A count of 0 reads no entry.
  fake_system_table()->ConfigurationTable = nullptr;
  fake_system_table()->NumberOfTableEntries = 0;
  EXPECT_EQ(find_config_table(wanted), nullptr);
}

TEST_F(MemoryTest, ProtectImageWithoutProtocolDoesNothing) {
  protect_image_memory(0x80000000, 0x10000, 0x4000);
  // A missing protocol is no error: after the failed lookup the image memory is left as it is,
  // without a warning.
  EXPECT_EQ(fake_call_names(), "LocateProtocol");
  EXPECT_TRUE(fake_console_units().empty());
}

// A memory-attribute protocol that records its calls and fails chosen ones.
struct AttributeCall {
  char op;  // 'G'et, 'S'et, 'C'lear
  uint64_t base;
  uint64_t length;
  uint64_t attributes;
};
std::vector<AttributeCall> attribute_calls;
uint64_t region_attributes;
int failing_call;  // 1-based index into the calls, 0: none

// Runs after the current call has been recorded, so the list's length is that call's 1-based
// number. A failing_call of 0 matches none, because the length is at least 1 by then.
EfiStatus attribute_result() {
  return static_cast<int>(attribute_calls.size()) == failing_call ? EFI_DEVICE_ERROR : EFI_SUCCESS;
}
EfiStatus get_attributes(EfiMemoryAttributeProtocol*, EfiPhysicalAddress base, uint64_t length, uint64_t* out) {
  attribute_calls.push_back({'G', base, length, 0});
  *out = region_attributes;
  return attribute_result();
}
EfiStatus set_attributes(EfiMemoryAttributeProtocol*, EfiPhysicalAddress base, uint64_t length, uint64_t a) {
  attribute_calls.push_back({'S', base, length, a});
  return attribute_result();
}
EfiStatus clear_attributes(EfiMemoryAttributeProtocol*, EfiPhysicalAddress base, uint64_t length, uint64_t a) {
  attribute_calls.push_back({'C', base, length, a});
  return attribute_result();
}

// The region is 0x10000 bytes with 0x4000 of code at its start. Its attributes are read, the code
// is made read-only, and the reported XP bit picks the third call: if it was set, XP is cleared on
// the code; if not, XP is set on the data, 0xC000 bytes from 0x80004000. A failed call ends the
// sequence with one warning.
TEST_F(MemoryTest, ProtectImageMemory) {
  struct Case {
    const char* name;
    uint64_t attributes;
    int failing;
    const char* calls;  // ops in order
    const char* warning;
  } cases[] = {
      {"executable region: code read-only, data not executable", EFI_MEMORY_WB, 0, "GSS", nullptr},
      {"non-executable region: code made executable", EFI_MEMORY_XP, 0, "GSC", nullptr},
      {"attributes unreadable", 0, 1, "G",
       "WARNING: Failed to retrieve memory attributes for image region: 0x80000007"},
      {"code not read-only", 0, 2, "GS", "WARNING: Failed to remap code region read-only"},
      {"code not executable", EFI_MEMORY_XP, 3, "GSC", "WARNING: Failed to remap code region executable"},
      {"data still executable", 0, 3, "GSS", "WARNING: Failed to remap data region non-executable"},
  };
  for (const Case& c : cases) {
    fake_reset();
    reset_loader_globals();
    system_table = fake_system_table();
    EfiMemoryAttributeProtocol protocol = {get_attributes, set_attributes, clear_attributes};
    fake_install_protocol(nullptr, EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID, &protocol);
    attribute_calls.clear();
    region_attributes = c.attributes;
    failing_call = c.failing;
    protect_image_memory(0x80000000, 0x10000, 0x4000);
    std::string ops;
    for (const AttributeCall& a : attribute_calls) ops += a.op;
    EXPECT_EQ(ops, c.calls) << c.name;
    if (ops.size() >= 2) {
      EXPECT_EQ(attribute_calls[1].base, 0x80000000u) << c.name;
      EXPECT_EQ(attribute_calls[1].length, 0x4000u) << c.name;
      EXPECT_EQ(attribute_calls[1].attributes, EFI_MEMORY_RO) << c.name;
    }
    if (ops.size() == 3) {
      // The third op tells which branch ran: 'S' acts on the data behind the code, 'C' on the code
      // itself.
      bool data = ops[2] == 'S';
      EXPECT_EQ(attribute_calls[2].base, data ? 0x80004000u : 0x80000000u) << c.name;
      EXPECT_EQ(attribute_calls[2].length, data ? 0xC000u : 0x4000u) << c.name;
      EXPECT_EQ(attribute_calls[2].attributes, EFI_MEMORY_XP) << c.name;
    }
    if (c.warning) {
      EXPECT_EQ(fake_console_text(), std::string("EFI stub: ") + c.warning + "\r\n") << c.name;
    } else {
      EXPECT_TRUE(fake_console_units().empty()) << c.name;
    }
  }
}

}  // namespace
