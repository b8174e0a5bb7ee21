// decompressor_heap: bump allocation, 8-byte alignment, the live count and
// the release of the whole heap, and requests that would wrap in 32 bits.
#include <gtest/gtest.h>
#include <stdint.h>

#include "include/heap.h"

extern "C" {
extern uintptr_t heap_start, heap_end, heap_next;
extern int32_t heap_live_count;
}

namespace {

// The allocator's whole state. A next of 0 means that nothing has been allocated yet, and the
// first request then starts from start.
struct HeapState {
  uintptr_t start, end, next;
  int32_t live;
};

void set_heap(const HeapState& s) {
  heap_start = s.start;
  heap_end = s.end;
  heap_next = s.next;
  heap_live_count = s.live;
}

// Addresses are only computed, never dereferenced: the heap touches no block.
TEST(Heap, AllocationTable) {
  // A request rounds next up to 8 and then adds the size: from 0x1003, 16 bytes give the block
  // 0x1008 and leave next at 0x1018. The end must stay below heap_end, so 0xFFF bytes from 0x1000
  // fit under 0x2000 but 0x1000 bytes do not.
  struct Case {
    const char* name;
    HeapState before;
    int32_t size;
    uintptr_t result;  // 0: null
    // Also moves when a request is too large; a sum past the top of the address space leaves it at
    // UINTPTR_MAX. Only a negative size leaves it alone.
    uintptr_t next_after;
    int32_t live_after;
  } cases[] = {
      {"negative size: null, nothing changes", {0x1000, 0x11000, 0x1234, 3}, -1, 0, 0x1234, 3},
      {"most negative size: null, nothing changes", {0x1000, 0x11000, 0, 0}, INT32_MIN, 0, 0, 0},
      {"first use starts at heap_start rounded up to 8", {0x1003, 0x11000, 0, 0}, 16, 0x1008, 0x1018, 1},
      {"size 0: aligned address, counted, next stays there", {0x1000, 0x11000, 0x1005, 1}, 0, 0x1008, 0x1008, 2},
      {"block ending one before heap_end fits", {0x1000, 0x2000, 0, 0}, 0xFFF, 0x1000, 0x1FFF, 1},
      {"block ending exactly at heap_end fails, next stays past", {0x1000, 0x2000, 0, 0}, 0x1000, 0, 0x2000, 0},
      {"heap_end 0 lifts the limit", {0x1000, 0, 0, 0}, 0x7FFFFFFF, 0x1000, 0x80000FFF, 1},
      {"request past the top of the address space fails instead of wrapping into the heap",
       {0x1000, 0x11000, UINTPTR_MAX - 0xFF, 1}, 0x200, 0, UINTPTR_MAX, 1},
      {"next near the top: rounding cannot wrap", {0x1000, 0x11000, UINTPTR_MAX - 3, 1}, 0, 0, UINTPTR_MAX, 1},
      {"large size from a low heap compares without wrapping", {0x1000, 0x11000, 0, 0}, 0x7FFFFFFF, 0,
       0x80000FFF, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_heap(c.before);
    void* p = heap_alloc(c.size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p), c.result);
    EXPECT_EQ(heap_next, c.next_after);
    EXPECT_EQ(heap_live_count, c.live_after);
  }
}

TEST(Heap, FailedAllocationBlocksLaterOnesUntilAllReleased) {
  set_heap({0x1000, 0x2000, 0, 0});
  void* a = heap_alloc(0x800);
  ASSERT_NE(a, nullptr);
  // 0x1800 + 0x900 is 0x2100, past the end at 0x2000. The failure does not raise the live count,
  // so the single release below brings it to 0 and resets next.
  EXPECT_EQ(heap_alloc(0x900), nullptr);
  EXPECT_EQ(heap_alloc(8), nullptr) << "heap_next stays past the end";
  heap_release(a);
  EXPECT_EQ(heap_live_count, 0);
  EXPECT_EQ(heap_next, 0x1000u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(heap_alloc(8)), 0x1000u);
}

TEST(Heap, ReleaseTable) {
  struct Case {
    const char* name;
    HeapState before;
    uintptr_t next_after;
    int32_t live_after;
  } cases[] = {
      {"last live block resets next to heap_start", {0x1000, 0x11000, 0x5000, 1}, 0x1000, 0},
      {"other blocks still live: nothing comes back", {0x1000, 0x11000, 0x5000, 2}, 0x5000, 1},
      {"release at count 0 makes it -1 and resets nothing", {0x1000, 0x11000, 0x5000, 0}, 0x5000, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    set_heap(c.before);
    // The heap never handed out this address: what a release does depends on the count, not on the
    // pointer.
    heap_release(reinterpret_cast<void*>(0x4242));
    EXPECT_EQ(heap_next, c.next_after);
    EXPECT_EQ(heap_live_count, c.live_after);
  }
}

TEST(Heap, DecoderPatternFitsAndComesBackWhole) {
  // The decoder's three blocks in order, then their release.
  set_heap({0x10004, 0x20004, 0, 0});
  void* a = heap_alloc(1208);
  void* b = heap_alloc(52);
  void* c = heap_alloc(28456);
  ASSERT_TRUE(a && b && c);
  for (void* p : {a, b, c}) EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
  // 1208 + 56 + 28456 = 29720, where 56 is the 52-byte block with the 4 bytes of padding after it.
  // Counting starts at 0x10008, the heap start rounded up to 8.
  EXPECT_LE(heap_next - 0x10008, 29720u);
  heap_release(c);
  heap_release(b);
  heap_release(a);
  // Back to heap_start itself, not to the rounded address of the first block.
  EXPECT_EQ(heap_next, 0x10004u);
  EXPECT_EQ(heap_live_count, 0);
}

}  // namespace
