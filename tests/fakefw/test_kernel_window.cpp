// Kernel window placement and the low page search on the fake firmware.
#include <string.h>

#include "tests/fakefw/fake_test.h"
#include "uefi/kernel_window.h"

namespace {

// Checks where the kernel's 32 MiB reserve and its image land for a given firmware memory map. A
// test hands the fake firmware a list of ranges, calls place_kernel_image, alloc_pages_low or
// relocate_image, and compares the stored addresses with what the fake recorded. The fake's state
// is global, so a test with several rows resets it and sets system_table again before each row.
class KernelWindowTest : public FakeFirmwareTest {};

constexpr uint64_t B = 0x40000000;  // a 2 MiB boundary
constexpr uint64_t PAGES_64M = 0x4000;

FakeRange conventional(uint64_t start, uint64_t pages, uint64_t attribute = EFI_MEMORY_WB) {
  return {EfiConventionalMemory, start, pages, attribute, 0};
}

// The image sits 0x8000 above the base and the reserve 0x3000 above it, so the base itself may lie
// below the allocation. A start of 0x40001000 keeps base 0x40000000 because 0x40003000 is still
// inside; a start of 0x40004000 is past that point and rounds up to 0x40200000.
TEST_F(KernelWindowTest, BaseRoundingAndTrim) {
  struct Case {
    const char* name;
    uint64_t start;
    uint32_t kernel_base;
    bool info_message;
  } cases[] = {
      {"start on a 2 MiB boundary", B, 0x40000000, false},
      {"start one page above: base below the allocation", B + 0x1000, 0x40000000, false},
      {"start 0x3000 above: reserve begins at the start", B + 0x3000, 0x40000000, false},
      {"start 0x4000 above: next boundary", B + 0x4000, 0x40200000, true},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    fake_set_memory_map({conventional(c.start, PAGES_64M)});
    uint32_t image = 0, size = 7, reserve = 0, reserve_size = 0;
    ASSERT_EQ(place_kernel_image(&image, &size, &reserve, &reserve_size, fake_loaded_image(), fake_image_handle()),
              EFI_SUCCESS)
        << c.name;
    EXPECT_EQ(image, c.kernel_base + 0x8000) << c.name;
    EXPECT_EQ(size, 0u) << c.name;
    EXPECT_EQ(reserve, c.kernel_base + 0x3000) << c.name;
    EXPECT_EQ(reserve_size, 0x2000000u) << c.name;
    // Exactly the 32 MiB reserve stays allocated; the rest went back.
    auto live = fake_live_pages();
    ASSERT_EQ(live.size(), 1u) << c.name;
    EXPECT_EQ(live[0].address, c.kernel_base + 0x3000ull) << c.name;
    EXPECT_EQ(live[0].pages, 0x2000u) << c.name;
    EXPECT_EQ(live[0].type, static_cast<uint32_t>(EfiLoaderData)) << c.name;
    // 34 MiB are requested and 32 MiB kept, so a tail is freed in each row, and a head too unless
    // the reserve begins at the allocation's start. In the last row the tail is one page: the
    // allocation ends at 0x42204000, the reserve at 0x42203000.
    EXPECT_EQ(fake_call_count("FreePages"), c.start == B + 0x3000 ? 1 : 2) << c.name;
    EXPECT_EQ(fake_fault_count(), 0) << c.name;
    bool has_info = fake_console_text().find("EFI stub: Free memory starts at 0x40004000, setting kernel_base to "
                                             "0x40200000\r\n") != std::string::npos;
    EXPECT_EQ(has_info, c.info_message) << c.name << ": " << fake_console_text();
    EXPECT_EQ(fake_console_text().find("DEBUG"), std::string::npos) << c.name;
  }
}

TEST_F(KernelWindowTest, DebugLineOnlyWithDebugLevel) {
  fake_set_memory_map({conventional(B, PAGES_64M)});
  log_level = 10;
  uint32_t image = 0, size = 0, reserve = 0, reserve_size = 0;
  ASSERT_EQ(place_kernel_image(&image, &size, &reserve, &reserve_size, nullptr, nullptr), EFI_SUCCESS);
  EXPECT_EQ(fake_console_text(), "EFI stub: DEBUG: image addr == 0x40008000, reserve_addr == 0x40003000\r\n");
}

// Where a row has two ranges the first is the one to reject, so the address shows that the walk
// went on. 0x2200 pages are exactly 34 MiB and fit; 0x2100 are 33 MiB and do not. The range at
// 0xFF000000 is large enough, but 0xFF000000 + 0x2200000 runs past 4 GiB.
TEST_F(KernelWindowTest, SearchSkipsRangesThatDoNotFit) {
  struct Case {
    const char* name;
    std::vector<FakeRange> map;
    uint32_t min;
    EfiStatus status;
    uint32_t address;
  } cases[] = {
      {"loader data is not free", {{EfiLoaderData, B, PAGES_64M, 0, 0}, conventional(0x50000000, PAGES_64M)}, 0,
       EFI_SUCCESS, 0x50000000},
      {"hot-pluggable range skipped however large",
       {conventional(B, PAGES_64M * 4, EFI_MEMORY_HOT_PLUGGABLE), conventional(0x60000000, PAGES_64M)}, 0,
       EFI_SUCCESS, 0x60000000},
      {"too few pages", {conventional(B, 0x2100), conventional(0x60000000, 0x2200)}, 0, EFI_SUCCESS, 0x60000000},
      {"page alignment keeps a page-aligned start", {conventional(B + 0x1000, 0x2200)}, 0, EFI_SUCCESS,
       0x40001000},
      {"minimum moves the candidate up", {conventional(B, PAGES_64M)}, 0x40100000, EFI_SUCCESS, 0x40100000},
      {"minimum beyond the range", {conventional(B, PAGES_64M), conventional(0x60000000, 0x2200)}, 0x50000000,
       EFI_SUCCESS, 0x60000000},
      {"a range reaching above 4 GiB cannot give a 32-bit address",
       {conventional(0xFF000000, PAGES_64M)}, 0, EFI_NOT_FOUND, 0},
      {"a range wholly above 4 GiB is skipped",
       {conventional(0x100000000ull, PAGES_64M), conventional(0x60000000, 0x2200)}, 0, EFI_SUCCESS, 0x60000000},
      {"no range of 34 MiB", {conventional(B, 0x1000)}, 0, EFI_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    fake_set_memory_map(c.map);
    uint32_t address = 0;
    EXPECT_EQ(alloc_pages_low(KERNEL_WINDOW_REQUEST, 0x1000, &address, c.min), c.status) << c.name;
    EXPECT_EQ(address, c.address) << c.name;
    EXPECT_TRUE(fake_live_pool().empty()) << c.name << ": the map buffer is freed";
    EXPECT_EQ(fake_live_pages().size(), c.status == EFI_SUCCESS ? 1u : 0u) << c.name;
  }
}

TEST_F(KernelWindowTest, AlignmentThatPushesPastTheEndSkipsTheRange) {
  // Rounding 0x40001000 up to 2 MiB gives 0x40200000, and 34 MiB from there end at 0x42400000,
  // past the range's end at 0x42201000. The second range starts aligned and fits to the page.
  fake_set_memory_map({conventional(B + 0x1000, 0x2200), conventional(0x60000000, 0x2200)});
  uint32_t address = 0;
  EXPECT_EQ(alloc_pages_low(KERNEL_WINDOW_REQUEST, 0x200000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x60000000u);
  // An alignment below a page counts as a page.
  fake_reset();
  system_table = fake_system_table();
  fake_set_memory_map({conventional(B + 0x1000, 0x2200)});
  EXPECT_EQ(alloc_pages_low(KERNEL_WINDOW_REQUEST, 16, &address, 0x40000800), EFI_SUCCESS);
  EXPECT_EQ(address, 0x40001000u);
}

TEST_F(KernelWindowTest, FailedCandidateMovesTheWalkOn) {
  fake_set_memory_map({conventional(B, PAGES_64M), conventional(0x60000000, PAGES_64M)});
  // The first range is large enough, but the firmware refuses the pages; the search then tries the
  // next range instead of giving up.
  fake_fail_call("AllocatePages", 1, EFI_NOT_FOUND);
  uint32_t address = 0;
  EXPECT_EQ(alloc_pages_low(KERNEL_WINDOW_REQUEST, 0x1000, &address, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x60000000u);
  fake_reset();
  system_table = fake_system_table();
  fake_set_memory_map({conventional(B, PAGES_64M)});
  fake_fail_calls_from("AllocatePages", 1, EFI_OUT_OF_RESOURCES);
  // Once the ranges run out the answer is EFI_NOT_FOUND, not the status the firmware gave for the
  // refused pages.
  EXPECT_EQ(alloc_pages_low(KERNEL_WINDOW_REQUEST, 0x1000, &address, 0), EFI_NOT_FOUND);
}

TEST_F(KernelWindowTest, PlacementFailureWritesNoOutputs) {
  fake_set_memory_map({conventional(B, 0x1000)});
  // The four values add up to 10, and the sum checked below stays 10 if none of them is written.
  uint32_t image = 1, size = 2, reserve = 3, reserve_size = 4;
  EXPECT_EQ(place_kernel_image(&image, &size, &reserve, &reserve_size, nullptr, nullptr), EFI_NOT_FOUND);
  EXPECT_EQ(image + size + reserve + reserve_size, 10u);
  EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Unable to allocate memory for uncompressed kernel.\r\n");
}

// The image starts 0x5000 into the reserve (0x8000 - 0x3000), which leaves 0x2000000 - 0x5000 =
// 0x1FFB000 bytes for the kernel and its bss together. The sizes of the last row add up to 0x1000
// in 32 bits, so a wrapped sum would look as if it fitted.
TEST_F(KernelWindowTest, KernelThatDoesNotFitTheWindowIsRefused) {
  struct Case {
    const char* name;
    uint32_t size;
    uint32_t bss;
    EfiStatus status;
  } cases[] = {
      {"fills the room exactly", 0x1FFB000 - 0x1000, 0x1000, EFI_SUCCESS},
      {"one byte of bss too many", 0x1FFB000 - 0x1000, 0x1001, EFI_LOAD_ERROR},
      {"size alone too large", 0x2000000, 0, EFI_LOAD_ERROR},
      {"sum wraps in 32 bits", 0xFFFFF000, 0x2000, EFI_LOAD_ERROR},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    fake_cpu().kernel_size = c.size;
    fake_cpu().kernel_bss = c.bss;
    uint32_t image = 0, size = 0, reserve = 0, reserve_size = 0;
    EXPECT_EQ(place_kernel_image(&image, &size, &reserve, &reserve_size, nullptr, nullptr), c.status) << c.name;
    if (c.status != EFI_SUCCESS) {
      // The refusal comes before the firmware is asked for pages, so there is nothing to give
      // back.
      EXPECT_EQ(fake_call_count("AllocatePages"), 0) << c.name;
      EXPECT_NE(fake_console_text().find("ERROR: Kernel of"), std::string::npos) << c.name;
    }
  }
}

TEST_F(KernelWindowTest, RelocateImageChecksSizes) {
  uint32_t address = 0x80000000;
  EXPECT_EQ(relocate_image(&address, 0, 0x1000, 0x81000000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(relocate_image(&address, 0x1001, 0x1000, 0x81000000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(relocate_image(nullptr, 1, 0x1000, 0x81000000, 0x1000, 0), EFI_INVALID_PARAMETER);
  EXPECT_EQ(fake_call_count("AllocatePages"), 0);
  memset(reinterpret_cast<void*>(0x80000000), 0x3C, 0x1000);
  // The refused calls must have left address at 0x80000000, or the 0x3C bytes would not be found
  // at the new place. Looking at the last byte shows that the copy ran to the full 0x1000.
  EXPECT_EQ(relocate_image(&address, 0x1000, 0x1000, 0x81000000, 0x1000, 0), EFI_SUCCESS);
  EXPECT_EQ(address, 0x81000000u);
  EXPECT_EQ(*reinterpret_cast<uint8_t*>(0x81000FFF), 0x3C);
}

}  // namespace
