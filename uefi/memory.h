// Firmware memory map snapshots, page allocation below a limit and
// configuration-table lookup.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

// A memory-map snapshot: five header words, four reserved bytes (zero),
// then from offset 24 the firmware's descriptors, desc_size bytes apart,
// with room for 32 more descriptors than the firmware asked for.
struct MemoryMapRecord {
  uint32_t map_size;
  uint32_t desc_size;
  uint32_t desc_ver;
  uint32_t map_key;
  uint32_t capacity;
  uint8_t reserved[4];
  // descriptors follow
};
static_assert(offsetof(MemoryMapRecord, map_size) == 0, "MemoryMapRecord layout");
static_assert(offsetof(MemoryMapRecord, desc_size) == 4, "MemoryMapRecord layout");
static_assert(offsetof(MemoryMapRecord, desc_ver) == 8, "MemoryMapRecord layout");
static_assert(offsetof(MemoryMapRecord, map_key) == 12, "MemoryMapRecord layout");
static_assert(offsetof(MemoryMapRecord, capacity) == 16, "MemoryMapRecord layout");
static_assert(sizeof(MemoryMapRecord) == 24, "MemoryMapRecord header size");

constexpr uint32_t MEMORY_MAP_HEADER_SIZE = 24;
constexpr uint32_t MEMORY_MAP_SPARE_DESCRIPTORS = 32;

inline uint8_t* memory_map_descriptors(MemoryMapRecord* record) {
  return reinterpret_cast<uint8_t*>(record) + MEMORY_MAP_HEADER_SIZE;
}

// Takes a snapshot into a new pool record; install != 0 installs it under
// ORVEX_EFI_FINAL_MEMORY_MAP_GUID (EfiACPIReclaimMemory) before filling it.
EfiStatus get_memory_map(MemoryMapRecord** record_out, uint32_t install);

// Withdraws the installed final map (installs null under its GUID).
void remove_final_map_table();

// Whole pages of EfiLoaderData wholly at or below highest_address.
// Sizes above 0xFFFFF000 (no 32-bit page count) get EFI_OUT_OF_RESOURCES.
EfiStatus allocate_pages(uint32_t size, uint32_t* address_out, uint32_t highest_address);

// Gives back the pages holding size bytes at address; size 0 does nothing.
void free_pages(uint32_t size, uint32_t address);

// VendorTable of the first configuration table under guid, or null.
void* find_config_table(EfiGuid guid);

// Code part read-only, the rest not executable (not used on the boot road).
void protect_image_memory(uint32_t base, uint32_t length, uint32_t code_length);

// Page count of a byte size, or 0 when the size does not fit 32-bit pages
// (above 0xFFFFF000).
uint32_t page_count_for_size(uint32_t size);
