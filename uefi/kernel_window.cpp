// Kernel window placement.
#include "uefi/kernel_window.h"

#include <string.h>

#include "uefi/console.h"
#include "uefi/memory.h"
#include "uefi/platform.h"

namespace {

// Finds and reserves memory for the kernel, either as a fixed-size window to decompress into or as
// a new home for an image already in memory. Both paths share alloc_pages_low, which walks a fresh
// memory map snapshot and claims the first range that works. Window placement checks the kernel's
// size first, then over-allocates, picks an aligned base and hands the unused ends back to the
// firmware.
constexpr uint64_t ADDRESS_SPACE_END = 0x100000000ull;  // addresses are 32-bit

// The alignment must be a power of two: 0x1234000 rounded to 0x200000 gives 0x1400000.
uint64_t round_up64(uint64_t value, uint64_t align) { return (value + align - 1) & ~(align - 1); }

}  // namespace

EfiStatus check_kernel_fits_window(uint32_t kernel_size, uint32_t kernel_bss) {
  // Summed in 64 bits, since two large 32-bit sizes could wrap and seem to fit.
  uint64_t needed = static_cast<uint64_t>(kernel_size) + kernel_bss;
  if (needed <= KERNEL_ROOM) return EFI_SUCCESS;
  log_printf(LOG_ERROR "ERROR: Kernel of %u bytes with %u bytes of bss does not fit the %u bytes of the window\n",
             kernel_size, kernel_bss, KERNEL_ROOM);
  return EFI_LOAD_ERROR;
}

EfiStatus alloc_pages_low(uint32_t size, uint32_t align, uint32_t* address_out, uint32_t min_address) {
  MemoryMapRecord* map = nullptr;
  EfiStatus status = get_memory_map(&map, 0);
  if (status != EFI_SUCCESS) return status;

  // Also covers an alignment of 0, which would break the mask in round_up64.
  if (align < EFI_PAGE_SIZE) align = EFI_PAGE_SIZE;
  uint64_t bytes = round_up64(size, EFI_PAGE_SIZE);
  uint64_t pages = bytes / EFI_PAGE_SIZE;
  status = EFI_NOT_FOUND;
  const uint8_t* descriptors = memory_map_descriptors(map);
  for (uint32_t i = 0; map->desc_size != 0 && i < map->map_size / map->desc_size; i++) {
    EfiMemoryDescriptor desc;
    // Entries are desc_size bytes apart, which firmware may make larger than the structure, so the
    // map cannot be indexed as a plain array.
    memcpy(&desc, descriptors + static_cast<size_t>(i) * map->desc_size, sizeof desc);
    if (desc.Type != EfiConventionalMemory) continue;
    if (desc.Attribute & EFI_MEMORY_HOT_PLUGGABLE) continue;
    if (desc.NumberOfPages < pages) continue;
    uint64_t start = desc.PhysicalStart > min_address ? desc.PhysicalStart : min_address;
    uint64_t candidate = round_up64(start, align);
    uint64_t range_end = desc.PhysicalStart + desc.NumberOfPages * EFI_PAGE_SIZE;
    // A range whose end would overflow 64 bits is treated as reaching the top of the address
    // space.
    if (desc.NumberOfPages > (~0ull - desc.PhysicalStart) / EFI_PAGE_SIZE) range_end = ~0ull;
    // The first test catches a wrap while rounding up; the second, a range that becomes too short
    // once its start has been aligned.
    if (candidate < start || candidate + bytes > range_end) continue;
    // An address at or above 4 GiB cannot be returned in 32 bits.
    if (candidate + bytes > ADDRESS_SPACE_END) continue;
    EfiPhysicalAddress address = candidate;
    // The map is only a snapshot, so the firmware may refuse the address; the search then goes on
    // with the next range.
    if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, static_cast<EfiUintn>(pages), &address) ==
        EFI_SUCCESS) {
      *address_out = static_cast<uint32_t>(candidate);
      status = EFI_SUCCESS;
      break;
    }
  }
  boot_services()->FreePool(map);
  return status;
}

EfiStatus place_kernel_image(uint32_t* image_address, uint32_t* image_size, uint32_t* reserve_addr,
                             uint32_t* reserve_size, EfiLoadedImageProtocol* image, EfiHandle image_handle) {
  (void)image;
  (void)image_handle;
  EfiStatus status = check_kernel_fits_window(kernel_uncompressed_size(), kernel_bss_size());
  if (status != EFI_SUCCESS) return status;

  uint32_t start = 0;
  status = alloc_pages_low(KERNEL_WINDOW_REQUEST, EFI_PAGE_SIZE, &start, 0);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Unable to allocate memory for uncompressed kernel.\n");
    return status;
  }

  uint32_t kernel_base;
  // Rounding down is allowed only while the reserve, 0x3000 above the base, still starts at or
  // after start. For 0x402000 the base is 0x400000 and the reserve 0x403000; for 0x500000 the base
  // moves up to 0x600000.
  if (start % KERNEL_BASE_ALIGN <= KERNEL_BASE_SLACK) {
    kernel_base = start & ~(KERNEL_BASE_ALIGN - 1);
  } else {
    kernel_base = (start + KERNEL_BASE_ALIGN - 1) & ~(KERNEL_BASE_ALIGN - 1);
    log_printf(LOG_INFO "Free memory starts at 0x%lx, setting kernel_base to 0x%lx\n", start, kernel_base);
  }
  uint32_t reserve = kernel_base + KERNEL_RESERVE_OFFSET;
  *reserve_addr = reserve;
  *reserve_size = KERNEL_RESERVE_SIZE;

  // Gives back the pages on both sides of the reserve. With start 0x500000, the reserve spans
  // 0x603000 to 0x2603000, so 259 pages go back in front and 253 behind.
  if (reserve > start) boot_services()->FreePages(start, (reserve - start) / EFI_PAGE_SIZE);
  uint32_t reserve_end = reserve + KERNEL_RESERVE_SIZE;
  boot_services()->FreePages(reserve_end, (start + KERNEL_WINDOW_REQUEST - reserve_end) / EFI_PAGE_SIZE);

  *image_address = kernel_base + KERNEL_OFFSET;
  *image_size = 0;
  log_printf(LOG_DEBUG "DEBUG: image addr == 0x%lx, reserve_addr == 0x%lx\n", *image_address, reserve);
  return EFI_SUCCESS;
}

// Tries the preferred address first; align and min_address matter only for the fallback search.
// *image_address changes only after the copy, so on failure it still names the old image.
EfiStatus relocate_image(uint32_t* image_address, uint32_t image_size, uint32_t alloc_size,
                         uint32_t preferred_address, uint32_t align, uint32_t min_address) {
  if (!image_address || image_size == 0 || image_size > alloc_size) return EFI_INVALID_PARAMETER;
  uint32_t pages = page_count_for_size(alloc_size);
  // Since alloc_size is not 0 here, a count of 0 means it is too large to round up to whole pages.
  if (pages == 0) return EFI_INVALID_PARAMETER;
  uint32_t current = *image_address;
  EfiPhysicalAddress address = preferred_address;
  uint32_t target = preferred_address;
  if (boot_services()->AllocatePages(AllocateAddress, EfiLoaderData, pages, &address) != EFI_SUCCESS) {
    EfiStatus status = alloc_pages_low(alloc_size, align, &target, min_address);
    if (status != EFI_SUCCESS) {
      log_printf(LOG_ERROR "ERROR: Failed to allocate usable memory for kernel.\n");
      return status;
    }
  }
  memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(target)),
         reinterpret_cast<const void*>(static_cast<uintptr_t>(current)), image_size);
  *image_address = target;
  return EFI_SUCCESS;
}
