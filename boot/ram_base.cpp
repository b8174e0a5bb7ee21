// RAM-base discovery from the device tree. The first compiled code of the
// raw road: it runs on the start-up stack with the MMU off, before the
// address-slot fix-up, so it touches no global data; strings are reached
// relative to pc.
#include "boot/ram_base.h"

#include <libfdt.h>
#include <string.h>

namespace {

constexpr uint32_t RAM_BASE_ALIGN = 0x200000;  // 2 MiB
constexpr uint32_t NOTHING_FOUND = 0xFFFFFFFF;
constexpr uint32_t MAX_CELLS = 2;

// One cell of a property value; values lie on 4-byte boundaries of the tree.
inline uint32_t cell_at(const void* cells, uint32_t index) {
  return fdt32_ld(static_cast<const fdt32_t*>(cells) + index);
}

// "device_type" is "memory": the value holds "memory" and its NUL.
bool is_memory_node(const void* tree, int node) {
  int len = 0;
  const void* value = fdt_getprop(tree, node, "device_type", &len);
  return value != nullptr && len >= 7 && memcmp(value, "memory", 7) == 0;
}

// A 32-bit address and 64-bit size read from one entry of ac + sc cells.
// False for an entry this system cannot use: size 0, or a high address
// word that is not 0.
bool read_entry(const void* entry, uint32_t ac, uint32_t sc, uint32_t* base,
                uint64_t* size) {
  *size = read_cells_value(static_cast<const fdt32_t*>(entry) + ac, sc);
  if (*size == 0) return false;
  if (ac == 2 && cell_at(entry, 0) != 0) return false;
  *base = cell_at(entry, ac - 1);
  return true;
}

// Every step along the tree's tag chain moves forward. libfdt follows the
// same chain (with fdt_next_tag) in every lookup, and takes a property whose
// length is near 2^32 as a step back to the same or an earlier tag: such a
// tree would make its lookups loop for ever.
bool tag_chain_advances(const void* tree) {
  int offset = 0;
  for (;;) {
    int next = 0;
    uint32_t tag = fdt_next_tag(tree, offset, &next);
    if (tag == FDT_END || next < 0) return true;  // the chain ends here for libfdt too
    if (next <= offset) return false;
    offset = next;
  }
}

}  // namespace

extern "C" uint64_t read_cells_value(const void* cells, uint32_t count) {
  if (count == 2)
    return (static_cast<uint64_t>(cell_at(cells, 0)) << 32) | cell_at(cells, 1);
  return cell_at(cells, 0);
}

extern "C" uint32_t root_cell_count(const void* tree, const char* name) {
  int root = fdt_path_offset(tree, "/");
  if (root < 0) return 1;
  int len = 0;
  const void* value = fdt_getprop(tree, root, name, &len);
  if (value == nullptr || len <= 3) return 1;
  return cell_at(value, 0);
}

extern "C" uint32_t discover_ram_base(uint32_t guess, const void* boot_params) {
  if (boot_params == nullptr) return guess;
  const void* tree = boot_params;
  if (fdt_magic(tree) != FDT_MAGIC) return guess;
  if (!tag_chain_advances(tree)) return guess;

  uint32_t ac = root_cell_count(tree, "#address-cells");
  uint32_t sc = root_cell_count(tree, "#size-cells");
  // A count of 0 leaves entries without an address or a size (and with both
  // 0 the walk would not advance): such a tree is as unusable as one with
  // counts above 2.
  if (ac > MAX_CELLS || sc > MAX_CELLS || ac == 0 || sc == 0) return guess;
  uint32_t n = ac + sc;
  uint32_t entry_bytes = 4 * n;

  bool have_range = false;
  uint32_t range_start = 0;
  uint64_t range_end = 0;
  int chosen = fdt_path_offset(tree, "/chosen");
  if (chosen >= 0) {
    int len = 0;
    const void* range = fdt_getprop(tree, chosen, "orvex,usable-memory-range", &len);
    if (range != nullptr && len >= static_cast<int>(entry_bytes)) {
      uint64_t size = 0;
      if (!read_entry(range, ac, sc, &range_start, &size)) return guess;
      range_end = range_start + size;
      have_range = true;
    }
  }

  int node = fdt_next_node(tree, -1, nullptr);
  if (node < 0) return guess;
  uint32_t lowest = NOTHING_FOUND;
  for (; node >= 0; node = fdt_next_node(tree, node, nullptr)) {
    if (!is_memory_node(tree, node)) continue;
    int len = 0;
    const uint8_t* value =
        static_cast<const uint8_t*>(fdt_getprop(tree, node, "orvex,usable-memory", &len));
    if (value == nullptr)
      value = static_cast<const uint8_t*>(fdt_getprop(tree, node, "reg", &len));
    if (value == nullptr || len < 0) continue;
    uint32_t whole = static_cast<uint32_t>(len) & ~3u;
    for (uint32_t at = 0; whole - at >= entry_bytes; at += entry_bytes) {
      uint32_t base = 0;
      uint64_t size = 0;
      if (!read_entry(value + at, ac, sc, &base, &size)) continue;
      uint64_t top = base + size;
      if (have_range) {
        uint32_t b = base > range_start ? base : range_start;
        uint64_t t = top < range_end ? top : range_end;
        if (b < t && b < lowest) lowest = b;
      } else {
        if (base <= guess && guess < top) return guess;
        if (base < lowest) lowest = base;
      }
    }
  }
  if (lowest == NOTHING_FOUND) return guess;
  // Rounding up to 2 MiB would pass 4 GiB: no usable start.
  if (lowest > 0u - RAM_BASE_ALIGN) return guess;
  return ((lowest - 1) | (RAM_BASE_ALIGN - 1)) + 1;
}
