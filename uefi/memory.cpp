// Firmware memory map snapshots, pages below a limit, configuration tables.
#include "uefi/memory.h"

#include <string.h>

#include "uefi/console.h"

namespace {

// Wraps the firmware's memory services for callers that work with 32-bit sizes and addresses.
// Memory map snapshots come back in a pool record that the caller owns, optionally published as a
// configuration table. Page allocation and release convert byte sizes to page counts with the same
// rounding, so a caller must free with the size it allocated. The remaining helpers look up
// configuration tables and set access rights on a loaded image.
constexpr uint32_t MAX_PAGED_SIZE = 0xFFFFF000u;

}  // namespace

// A null table pointer tells the firmware to drop the entry; the record itself is not freed here.
void remove_final_map_table() {
  EfiGuid guid = ORVEX_EFI_FINAL_MEMORY_MAP_GUID;
  boot_services()->InstallConfigurationTable(&guid, nullptr);
}

// Rounds up: 1 and 4096 give 1 page, 4097 gives 2. Sizes above 0xFFFFF000 would wrap when rounded,
// so they give 0, as does size 0.
uint32_t page_count_for_size(uint32_t size) {
  if (size > MAX_PAGED_SIZE) return 0;
  return (size + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE;
}

EfiStatus get_memory_map(MemoryMapRecord** record_out, uint32_t install) {
  uint32_t memory_type = install ? EfiACPIReclaimMemory : EfiLoaderData;

  EfiUintn probe_size = 0;
  EfiUintn map_key = 0;
  EfiUintn desc_size = 0;
  uint32_t desc_ver = 0;
  // This probe with an empty buffer is meant to fail with EFI_BUFFER_TOO_SMALL; it yields the
  // needed size and the descriptor size.
  EfiStatus status = boot_services()->GetMemoryMap(&probe_size, nullptr, &map_key, &desc_size, &desc_ver);
  // A descriptor size of 0 would make every walk over the map divide by
  // zero or never advance.
  if (status != EFI_BUFFER_TOO_SMALL || desc_size == 0) return EFI_LOAD_ERROR;

  // The pool allocation below can itself split a range and lengthen the map, so spare descriptors
  // are added to the probed size.
  uint64_t capacity = static_cast<uint64_t>(probe_size) +
                      static_cast<uint64_t>(MEMORY_MAP_SPARE_DESCRIPTORS) * desc_size;
  if (capacity > 0xFFFFFFFFull - MEMORY_MAP_HEADER_SIZE) return EFI_LOAD_ERROR;

  void* buffer = nullptr;
  status = boot_services()->AllocatePool(memory_type, static_cast<EfiUintn>(capacity) + MEMORY_MAP_HEADER_SIZE,
                                         &buffer);
  if (status != EFI_SUCCESS) return status;
  MemoryMapRecord* record = static_cast<MemoryMapRecord*>(buffer);
  memset(record->reserved, 0, sizeof record->reserved);

  // Publishing comes before the real GetMemoryMap call because it may allocate memory, which would
  // make the snapshot and its map_key stale.
  if (install) {
    EfiGuid guid = ORVEX_EFI_FINAL_MEMORY_MAP_GUID;
    status = boot_services()->InstallConfigurationTable(&guid, record);
    if (status != EFI_SUCCESS) {
      boot_services()->FreePool(record);
      return status;
    }
  }

  record->capacity = static_cast<uint32_t>(capacity);
  // map_size goes in as the room available and comes back as the bytes written, while capacity
  // keeps the room.
  record->map_size = record->capacity;
  status = boot_services()->GetMemoryMap(&record->map_size, reinterpret_cast<EfiMemoryDescriptor*>(
                                                                 memory_map_descriptors(record)),
                                         &record->map_key, &record->desc_size, &record->desc_ver);
  if (status == EFI_SUCCESS && record->desc_size == 0) status = EFI_LOAD_ERROR;
  if (status != EFI_SUCCESS) {
    // The table entry must go before the record is freed, or it would point at freed memory.
    if (install) remove_final_map_table();
    boot_services()->FreePool(record);
    return status;
  }
  *record_out = record;
  return EFI_SUCCESS;
}

EfiStatus allocate_pages(uint32_t size, uint32_t* address_out, uint32_t highest_address) {
  // Sizes above the last page boundary have no 32-bit page count (it would
  // wrap to 0).
  if (size > MAX_PAGED_SIZE) return EFI_OUT_OF_RESOURCES;
  // Rounds the inclusive limit down to the last byte of a whole page: 0x12345678 becomes
  // 0x12344FFF. For 0xFFFFFFFF the addition wraps to 0 and the subtraction wraps back, leaving the
  // limit unchanged.
  uint32_t limit = ((highest_address + 1) & ~(EFI_PAGE_SIZE - 1)) - 1;
  uint32_t pages = page_count_for_size(size);
  // With AllocateMaxAddress this variable carries the highest allowed address in and the chosen
  // address out.
  EfiPhysicalAddress address = limit;
  EfiStatus status = boot_services()->AllocatePages(AllocateMaxAddress, EfiLoaderData, pages, &address);
  if (status == EFI_SUCCESS) *address_out = static_cast<uint32_t>(address);
  return status;
}

void free_pages(uint32_t size, uint32_t address) {
  if (size == 0) return;
  uint32_t pages = static_cast<uint32_t>((static_cast<uint64_t>(size) + EFI_PAGE_SIZE - 1) / EFI_PAGE_SIZE);
  boot_services()->FreePages(address, pages);
}

void* find_config_table(EfiGuid guid) {
  int32_t count = static_cast<int32_t>(system_table->NumberOfTableEntries);
  const EfiConfigurationTable* tables = system_table->ConfigurationTable;
  for (int32_t i = 0; i < count; i++) {
    // Compares all 16 GUID bytes; the first match wins, and the pointer returned still belongs to
    // whoever installed the table.
    if (memcmp(&tables[i].VendorGuid, &guid, sizeof guid) == 0) return tables[i].VendorTable;
  }
  return nullptr;
}

// Makes the first code_length bytes read-only and executable and the rest non-executable. It is
// best effort: without the protocol nothing changes, and failures only produce warnings.
void protect_image_memory(uint32_t base, uint32_t length, uint32_t code_length) {
  EfiGuid guid = EFI_MEMORY_ATTRIBUTE_PROTOCOL_GUID;
  EfiMemoryAttributeProtocol* memory_attribute = nullptr;
  if (boot_services()->LocateProtocol(&guid, nullptr, reinterpret_cast<void**>(&memory_attribute)) !=
      EFI_SUCCESS)
    return;

  uint64_t attributes = 0;
  EfiStatus status = memory_attribute->GetMemoryAttributes(memory_attribute, base, length, &attributes);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_WARNING "WARNING: Failed to retrieve memory attributes for image region: 0x%lx\n", status);
    return;
  }
  if (memory_attribute->SetMemoryAttributes(memory_attribute, base, code_length, EFI_MEMORY_RO) != EFI_SUCCESS) {
    log_printf(LOG_WARNING "WARNING: Failed to remap code region read-only\n");
    return;
  }
  // If the region was non-executable, only the code needs the bit cleared. Otherwise the data
  // needs it set: base 0x100000, length 0x50000 and code_length 0x20000 protect 0x30000 bytes from
  // 0x120000.
  if (attributes & EFI_MEMORY_XP) {
    if (memory_attribute->ClearMemoryAttributes(memory_attribute, base, code_length, EFI_MEMORY_XP) !=
        EFI_SUCCESS)
      log_printf(LOG_WARNING "WARNING: Failed to remap code region executable\n");
  } else {
    if (memory_attribute->SetMemoryAttributes(memory_attribute, static_cast<uint64_t>(base) + code_length,
                                              length - code_length, EFI_MEMORY_XP) != EFI_SUCCESS)
      log_printf(LOG_WARNING "WARNING: Failed to remap data region non-executable\n");
  }
}
