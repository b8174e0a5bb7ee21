// decompressor_heap: bump allocation with a live-block count; the whole heap
// comes back when the count returns to zero.
#include "include/heap.h"

#include "include/address_slots.h"

extern "C" {
// Heap bounds and state, in bss; reached through the address slots.
uintptr_t heap_start;
uintptr_t heap_end;  // exclusive; 0 lifts the limit
uintptr_t heap_next;  // 0: not used yet
int32_t heap_live_count;
}

extern "C" void* heap_alloc(int32_t size) {
  if (size < 0) return nullptr;
  uintptr_t& next = *slot_pointer<uintptr_t>(SLOT_HEAP_NEXT);
  const uintptr_t start = *slot_pointer<uintptr_t>(SLOT_HEAP_START);
  const uintptr_t limit = *slot_pointer<uintptr_t>(SLOT_HEAP_END) - 1;
  const uintptr_t base = next != 0 ? next : start;
  const uintptr_t all_ones = ~static_cast<uintptr_t>(0);
  // A request that cannot be represented leaves heap_next saturated past the
  // end instead of wrapped back into the heap, so later requests fail too.
  if (base > all_ones - 7) {
    next = all_ones;
    return nullptr;
  }
  const uintptr_t p = (base + 7) & ~static_cast<uintptr_t>(7);
  if (static_cast<uintptr_t>(size) > all_ones - p) {
    next = all_ones;
    return nullptr;
  }
  next = p + static_cast<uintptr_t>(size);
  if (next > limit) return nullptr;
  *slot_pointer<int32_t>(SLOT_HEAP_LIVE_COUNT) += 1;
  return reinterpret_cast<void*>(p);
}

extern "C" void heap_release(void*) {
  int32_t& live = *slot_pointer<int32_t>(SLOT_HEAP_LIVE_COUNT);
  live -= 1;
  if (live == 0) *slot_pointer<uintptr_t>(SLOT_HEAP_NEXT) = *slot_pointer<uintptr_t>(SLOT_HEAP_START);
}
