// Test memory whose last byte is followed by an inaccessible page: a read
// one byte past the block faults.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>

struct GuardedBlock {
  uint8_t* base;
  size_t mapped;
  uint8_t* data;  // size bytes, ending at the inaccessible page
};

inline GuardedBlock guarded_block_alloc(size_t size) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t body = (size + page - 1) / page * page;
  if (body == 0) body = page;
  void* p = mmap(nullptr, body + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) std::abort();
  uint8_t* base = static_cast<uint8_t*>(p);
  if (mprotect(base + body, page, PROT_NONE) != 0) std::abort();
  return GuardedBlock{base, body + page, base + body - size};
}

inline void guarded_block_free(GuardedBlock block) { munmap(block.base, block.mapped); }
