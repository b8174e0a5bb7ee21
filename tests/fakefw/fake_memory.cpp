// The fake's memory: the map model, AllocatePages/FreePages, GetMemoryMap,
// AllocatePool/FreePool and ExitBootServices (which checks the map key).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "tests/fakefw/fake_state.h"

namespace {

// ---------------------------------------------------------------------------
// Memory map model
// ---------------------------------------------------------------------------
void sort_map() {
  std::sort(fake_state->map.begin(), fake_state->map.end(),
            [](const FakeRange& a, const FakeRange& b) { return a.start < b.start; });
}

// Joins neighbouring conventional ranges with equal attributes and drops empty ones. Other types
// stay separate even when they touch, so two adjacent allocations of one type keep their own
// entries.
void merge_free_ranges() {
  sort_map();
  std::vector<FakeRange> out;
  for (const FakeRange& r : fake_state->map) {
    if (r.pages == 0) continue;
    if (!out.empty()) {
      FakeRange& last = out.back();
      if (last.type == r.type && last.type == EfiConventionalMemory && last.attribute == r.attribute &&
          last.start + last.pages * EFI_PAGE_SIZE == r.start) {
        last.pages += r.pages;
        continue;
      }
    }
    out.push_back(r);
  }
  fake_state->map = out;
}

// Turns [start, start + pages) inside a range of type `from` into `to`.
bool retype_range(uint64_t start, uint64_t pages, uint32_t from, uint32_t to) {
  uint64_t end = start + pages * EFI_PAGE_SIZE;
  for (size_t i = 0; i < fake_state->map.size(); i++) {
    // A copy, because the erase below would invalidate a reference into the map.
    FakeRange r = fake_state->map[i];
    uint64_t r_end = r.start + r.pages * EFI_PAGE_SIZE;
    // The block must lie wholly inside one range of the expected type; a block that spans two
    // ranges is not matched and the function returns false.
    if (r.type != from || start < r.start || end > r_end) continue;
    // The range becomes up to three parts. Taking the top 16 pages of 65536 at 0x80000000 leaves
    // 65520 conventional pages, then 16 of the new type at 0x8FFF0000, and no tail.
    std::vector<FakeRange> parts;
    if (start > r.start) parts.push_back({r.type, r.start, (start - r.start) / EFI_PAGE_SIZE, r.attribute, 0});
    parts.push_back({to, start, pages, r.attribute, 0});
    if (r_end > end) parts.push_back({r.type, end, (r_end - end) / EFI_PAGE_SIZE, r.attribute, 0});
    fake_state->map.erase(fake_state->map.begin() + i);
    fake_state->map.insert(fake_state->map.begin() + i, parts.begin(), parts.end());
    merge_free_ranges();
    // A changed map must get a new key, otherwise ExitBootServices would accept one fetched before
    // the change.
    fake_bump_map_key();
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Boot services: memory
// ---------------------------------------------------------------------------
EfiStatus fw_allocate_pages(uint32_t type, uint32_t memory_type, EfiUintn pages, EfiPhysicalAddress* memory) {
  BEGIN("AllocatePages", FAKE_MEMORY_SERVICE);
  if (!memory || pages == 0) END(EFI_INVALID_PARAMETER);
  if (memory_type >= EfiMaxMemoryType && memory_type < 0x70000000u) END(EFI_INVALID_PARAMETER);
  // Widened before multiplying: 0x100000 pages are 4 GiB, which would wrap to 0 in 32 bits.
  uint64_t bytes = static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
  // All ones means that no address has been found yet.
  uint64_t chosen = ~0ull;
  if (type == AllocateAddress) {
    if (*memory & (EFI_PAGE_SIZE - 1)) END(EFI_INVALID_PARAMETER);
    chosen = *memory;
    bool fits = false;
    for (const FakeRange& r : fake_state->map) {
      // The request must fit inside a single conventional range; free space split over two entries
      // is not combined.
      if (r.type == EfiConventionalMemory && chosen >= r.start &&
          chosen + bytes <= r.start + r.pages * EFI_PAGE_SIZE)
        fits = true;
    }
    if (!fits) END(EFI_NOT_FOUND);
  } else if (type == AllocateMaxAddress || type == AllocateAnyPages) {
    // The limit is the last usable address, so limit + 1 below is the exclusive top.
    // AllocateAnyPages stops at 4 GiB to keep addresses within 32 bits.
    uint64_t limit = type == AllocateAnyPages ? 0xFFFFFFFFull : *memory;
    // Top-down, like common firmware.
    for (auto it = fake_state->map.rbegin(); it != fake_state->map.rend(); ++it) {
      const FakeRange& r = *it;
      if (r.type != EfiConventionalMemory || r.pages < pages) continue;
      uint64_t top = std::min<uint64_t>(r.start + r.pages * EFI_PAGE_SIZE, limit + 1);
      if (top < r.start + bytes) continue;
      // Rounds down to a page. With a limit of 0x87FF0800 and 2 pages, top is 0x87FF0801, less
      // 0x2000 is 0x87FEE801, and the block starts at 0x87FEE000.
      chosen = (top - bytes) & ~static_cast<uint64_t>(EFI_PAGE_SIZE - 1);
      if (chosen < r.start) continue;
      break;
    }
    if (chosen == ~0ull) END(EFI_OUT_OF_RESOURCES);
  } else {
    END(EFI_INVALID_PARAMETER);
  }
  retype_range(chosen, pages, EfiConventionalMemory, memory_type);
  fake_state->pages.push_back({chosen, pages, memory_type});
  *memory = chosen;
  END(EFI_SUCCESS);
}

EfiStatus fw_free_pages(EfiPhysicalAddress memory, EfiUintn pages) {
  BEGIN("FreePages", FAKE_MEMORY_SERVICE);
  uint64_t end = memory + static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
  for (size_t i = 0; i < fake_state->pages.size(); i++) {
    FakePageBlock b = fake_state->pages[i];
    uint64_t b_end = b.address + b.pages * EFI_PAGE_SIZE;
    // Any block that contains the whole range will do, so the start need not match the original
    // address. Zero pages match nothing and end as a fault below.
    if (pages == 0 || memory < b.address || end > b_end) continue;
    // Freeing part of an allocation splits it, as firmware allows.
    fake_state->pages.erase(fake_state->pages.begin() + i);
    // Freeing 1 page at 0x80001000 from a 4-page block at 0x80000000 leaves two tracked blocks: 1
    // page at 0x80000000 and 2 pages at 0x80002000.
    if (memory > b.address) fake_state->pages.push_back({b.address, (memory - b.address) / EFI_PAGE_SIZE, b.type});
    if (b_end > end) fake_state->pages.push_back({end, (b_end - end) / EFI_PAGE_SIZE, b.type});
    // The map entry carries the type given at allocation, so that type is what must be looked for;
    // the merge then joins the pages with free neighbours.
    retype_range(memory, pages, b.type, EfiConventionalMemory);
    END(EFI_SUCCESS);
  }
  char text[96];
  snprintf(text, sizeof text, "FreePages of unknown range 0x%llx + %u pages", (unsigned long long)memory,
           (unsigned)pages);
  fake_fault(text);
  END(EFI_NOT_FOUND);
}

EfiStatus fw_get_memory_map(EfiUintn* map_size, EfiMemoryDescriptor* map, EfiUintn* map_key, EfiUintn* desc_size,
                            uint32_t* desc_version) {
  BEGIN("GetMemoryMap", FAKE_MEMORY_SERVICE);
  if (!map_size) END(EFI_INVALID_PARAMETER);
  uint32_t needed = static_cast<uint32_t>(fake_state->map.size()) * fake_state->desc_size;
  if (desc_size) *desc_size = fake_state->desc_size;
  if (desc_version) *desc_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  // Checked before the other pointers, so a first call with size 0 and a null map learns the size
  // needed. Six ranges at 48 bytes each ask for 288.
  if (*map_size < needed) {
    *map_size = needed;
    END(EFI_BUFFER_TOO_SMALL);
  }
  if (!map || !map_key || !desc_size || !desc_version) END(EFI_INVALID_PARAMETER);
  uint8_t* out = reinterpret_cast<uint8_t*>(map);
  for (const FakeRange& r : fake_state->map) {
    // Clears the full stride, which may be larger than the structure copied in; the extra bytes
    // stay zero. Readers must step by the reported descriptor size, not by sizeof.
    memset(out, 0, fake_state->desc_size);
    EfiMemoryDescriptor d{};
    d.Type = r.type;
    d.PhysicalStart = r.start;
    d.VirtualStart = r.virtual_start;
    d.NumberOfPages = r.pages;
    d.Attribute = r.attribute;
    memcpy(out, &d, sizeof d);
    out += fake_state->desc_size;
  }
  *map_size = needed;
  *map_key = fake_state->map_key;
  END(EFI_SUCCESS);
}

EfiStatus fw_allocate_pool(uint32_t type, EfiUintn size, void** buffer) {
  BEGIN("AllocatePool", FAKE_MEMORY_SERVICE);
  if (!buffer) END(EFI_INVALID_PARAMETER);
  if (type >= EfiMaxMemoryType && type < 0x70000000u) END(EFI_INVALID_PARAMETER);
  // Pool blocks are 8-byte aligned; fill with a pattern so that code that
  // relies on zeroed pool shows up.
  void* p = nullptr;
  // A request for 0 bytes still gets a real block of its own, so it can be tracked and freed like
  // the rest.
  if (posix_memalign(&p, 8, size ? size : 1) != 0) END(EFI_OUT_OF_RESOURCES);
  memset(p, 0xA5, size);
  fake_state->pool.push_back({p, static_cast<uint32_t>(size), type});
  // The ranges don't change here, but the key does: a loader that allocates pool between
  // GetMemoryMap and ExitBootServices holds a stale key and is turned down.
  fake_bump_map_key();
  *buffer = p;
  END(EFI_SUCCESS);
}

EfiStatus fw_free_pool(void* buffer) {
  BEGIN("FreePool", FAKE_MEMORY_SERVICE);
  for (size_t i = 0; i < fake_state->pool.size(); i++) {
    // Just the exact address handed out matches. Null, a pointer into the middle of a block or one
    // already freed falls through to the fault below.
    if (fake_state->pool[i].address != buffer) continue;
    FakePoolBlock b = fake_state->pool[i];
    if (fake_state->free_pool_hook) fake_state->free_pool_hook(b.address, b.size);
    fake_state->pool.erase(fake_state->pool.begin() + i);
    memset(b.address, 0x5A, b.size);
    free(b.address);
    fake_bump_map_key();
    END(EFI_SUCCESS);
  }
  char text[64];
  snprintf(text, sizeof text, "FreePool of unknown block %p", buffer);
  fake_fault(text);
  END(EFI_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Boot services: exit
// ---------------------------------------------------------------------------
EfiStatus fw_exit_boot_services(EfiHandle image, EfiUintn map_key) {
  // ExitBootServices may be called again after a failed first call.
  fake_state->exit_called = true;
  // The memory kind lets a second attempt through after a failed one. Since exit_called is set
  // above this line, even an attempt that is injected to fail counts as made.
  BEGIN("ExitBootServices", FAKE_MEMORY_SERVICE);
  if (fake_state->exited) END(EFI_INVALID_PARAMETER);
  if (image != fake_image_handle()) END(EFI_INVALID_PARAMETER);
  // A stale key leaves exited false, so the loader can fetch the map again and retry with the new
  // key.
  if (map_key != fake_state->map_key) END(EFI_INVALID_PARAMETER);
  fake_state->exited = true;
  END(EFI_SUCCESS);
}

// An injected EFI_INVALID_PARAMETER from ExitBootServices stands for a map
// that changed under the loader: the key moves on.
EfiStatus fw_exit_boot_services_entry(EfiHandle image, EfiUintn map_key) {
  EfiStatus st = fw_exit_boot_services(image, map_key);
  // The last log entry is this very call, as nothing else is called in between. A real mismatch
  // doesn't move the key; after an injected one, retrying with the same key fails.
  if (st == EFI_INVALID_PARAMETER && fake_state->calls.back().injected) fake_bump_map_key();
  return st;
}

void default_map() {
  fake_state->map.clear();
  fake_state->map.push_back({EfiMemoryMappedIO, 0x09000000, 1, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, 0});
  fake_state->map.push_back({EfiRuntimeServicesCode, 0x7FE00000, 512, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, 0});
  fake_state->map.push_back({EfiRuntimeServicesData, 0x7FF03000, 3, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, 0});
  fake_state->map.push_back({EfiBootServicesData, 0x7FF10000, 16, EFI_MEMORY_WB, 0});
  // RAM is 65536 pages ending at 0x90000000, so on a fresh map the first one-page allocation
  // without a lower limit returns 0x8FFFF000.
  fake_state->map.push_back({EfiConventionalMemory, FAKE_RAM_BASE, FAKE_RAM_SIZE / EFI_PAGE_SIZE, EFI_MEMORY_WB, 0});
  fake_state->map.push_back({EfiReservedMemoryType, 0x90000000ull, 16, 0, 0});
  sort_map();
}

}  // namespace

// default_map writes through fake_state rather than s, so fake_state must already be set when this
// is called.
void fake_memory_services(FakeState* s) {
  s->bs.AllocatePages = fw_allocate_pages;
  s->bs.FreePages = fw_free_pages;
  s->bs.GetMemoryMap = fw_get_memory_map;
  s->bs.AllocatePool = fw_allocate_pool;
  s->bs.FreePool = fw_free_pool;
  // The table gets the wrapper, not fw_exit_boot_services itself; otherwise an injected failure
  // would leave the key unchanged.
  s->bs.ExitBootServices = fw_exit_boot_services_entry;
  default_map();
}

// Ranges are sorted but neither merged nor checked. Tracked page allocations are left as they are,
// and the new key makes any map fetched earlier stale.
void fake_set_memory_map(const std::vector<FakeRange>& ranges) {
  fake_state->map = ranges;
  sort_map();
  fake_bump_map_key();
}

std::vector<FakeRange> fake_memory_map() { return fake_state->map; }
void fake_set_descriptor_size(uint32_t desc_size) { fake_state->desc_size = desc_size; }
uint32_t fake_map_key() { return fake_state->map_key; }

// The range is added as its own entry, even next to one of the same type; conventional neighbours
// are joined when pages are next allocated or freed.
void fake_add_range(const FakeRange& range) {
  fake_state->map.push_back(range);
  sort_map();
  fake_bump_map_key();
}
