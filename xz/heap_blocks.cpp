// The decoder's blocks from the decompressor heap (include/heap.h).
#include "include/heap.h"
#include "xz/xz_records.h"

void* take_heap_block(uint32_t size) {
  if (size > 0x7FFFFFFFu) return nullptr;
  return heap_alloc(static_cast<int32_t>(size));
}

void release_heap_block(void* block) { heap_release(block); }
