// Exit from boot services, runtime virtual map and hand-over.
#include "uefi/exit.h"

#include <libfdt.h>
#include <string.h>

#include "uefi/cmdline.h"
#include "uefi/console.h"
#include "uefi/cpu_state.h"
#include "uefi/device_tree.h"
#include "uefi/pci.h"
#include "uefi/platform.h"

namespace {

// Set just before the first ExitBootServices call and left set even if that call fails. Failure
// paths consult it to decide whether they may still print, and prepare_and_boot whether it may
// free the display record.
bool exit_called;

// align must be a power of two. With 0x10000, 0x40001234 becomes 0x40010000, and 0x40010000 stays
// put because 1 is subtracted first. Zero wraps around and comes back as 0.
uint64_t round_up(uint64_t value, uint64_t align) { return ((value - 1) | (align - 1)) + 1; }

// Runtime descriptors of the final map lose their virtual addresses when
// SetVirtualAddressMap fails.
void mark_runtime_unmapped(MemoryMapRecord* map) {
  uint8_t* descriptors = memory_map_descriptors(map);
  // The stride is the firmware's desc_size, which may exceed the structure. A stride of 0 would
  // never advance, hence the test.
  for (uint32_t offset = 0; map->desc_size != 0 && offset < map->map_size; offset += map->desc_size) {
    EfiMemoryDescriptor desc;
    // Works on a local copy, so the bytes in the map need no particular alignment.
    memcpy(&desc, descriptors + offset, sizeof desc);
    if (!(desc.Attribute & EFI_MEMORY_RUNTIME)) continue;
    desc.VirtualStart = ~0ull;
    memcpy(descriptors + offset, &desc, sizeof desc);
  }
}

// Common cleanup for failures once the runtime buffer step is past. Callers get EFI_LOAD_ERROR
// whatever the cause was.
EfiStatus fail_exit(const TreeSource& source, ExitContext* context) {
  // A tree that did not come from a file was not allocated for this source, so it is left alone.
  if (source.from_file) free_pages(source.size, source.address);
  // Matches the allocation in prepare_tree_and_hand_over, which is made under the same condition;
  // the option must not change in between.
  if (!opt_novamap) boot_services()->FreePool(context->runtime_descs);
  if (!exit_called) log_printf(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
  return EFI_LOAD_ERROR;
}

}  // namespace

bool exit_boot_services_was_called() { return exit_called; }
void reset_exit_state() { exit_called = false; }

// Sizes the buffer for the complete memory map, although just the runtime descriptors will be
// copied into it.
EfiStatus alloc_runtime_map_buffer(uint8_t** buffer_out, uint32_t* capacity_out, uint32_t* desc_size_out,
                                   uint32_t* desc_ver_out) {
  EfiUintn size = 0;
  EfiUintn map_key = 0;
  EfiUintn desc_size = 0;
  uint32_t desc_ver = 0;
  // A size of 0 makes the expected answer EFI_BUFFER_TOO_SMALL; any other status, success
  // included, is treated as an error.
  EfiStatus status = boot_services()->GetMemoryMap(&size, nullptr, &map_key, &desc_size, &desc_ver);
  *desc_size_out = desc_size;
  *desc_ver_out = desc_ver;
  if (status != EFI_BUFFER_TOO_SMALL) return EFI_LOAD_ERROR;
  void* buffer = nullptr;
  status = boot_services()->AllocatePool(EfiLoaderData, size, &buffer);
  if (status != EFI_SUCCESS) return status;
  *buffer_out = static_cast<uint8_t*>(buffer);
  *capacity_out = size;
  return EFI_SUCCESS;
}

// Assigns virtual addresses to the runtime regions, writing them into the map itself and copying
// those descriptors packed into output. Returns false when output is missing or full; descriptors
// handled before that keep their new addresses, and count_out tells how many were copied.
bool build_runtime_virtual_map(uint8_t* descriptors, uint32_t map_size, uint32_t desc_size, uint8_t* output,
                               uint32_t capacity, uint32_t* count_out) {
  uint32_t count = 0;
  uint32_t used = 0;
  uint64_t base = RUNTIME_VIRTUAL_BASE;
  *count_out = 0;
  // A stride shorter than a descriptor (0 included) cannot be walked.
  if (desc_size < sizeof(EfiMemoryDescriptor)) return map_size == 0;
  for (uint32_t offset = 0; offset < map_size; offset += desc_size) {
    EfiMemoryDescriptor desc;
    memcpy(&desc, descriptors + offset, sizeof desc);
    if (!(desc.Attribute & EFI_MEMORY_RUNTIME)) continue;
    // This identity address is final when opt_novamap is set. Nothing is copied to output then,
    // and the count stays 0.
    desc.VirtualStart = desc.PhysicalStart;
    if (opt_novamap) {
      memcpy(descriptors + offset, &desc, sizeof desc);
      continue;
    }
    // The buffer was sized to an earlier probe of the map: never run past it.
    if (!output || capacity - used < desc_size) return false;
    // Keeps the position within a 64 KiB block equal on both sides. For physical 0x40001000 and 3
    // pages, offs is 0x1000 and size 0x4000: the region lands at base + 0x1000, and the next one
    // starts at base + 0x10000 or later.
    uint64_t offs = desc.PhysicalStart & 0xFFFF;
    uint64_t size = desc.NumberOfPages * EFI_PAGE_SIZE + offs;
    // A region that starts on a 2 MiB boundary and spans at least 2 MiB also gets a 2 MiB aligned
    // virtual address, so that large mappings remain possible.
    if ((desc.PhysicalStart & 0x1FFFFF) == 0 && size >= 0x200000)
      base = round_up(base, 0x200000);
    else
      base = round_up(base, 0x10000);
    desc.VirtualStart = base + offs;
    base += size;
    memcpy(descriptors + offset, &desc, sizeof desc);
    // Copies the full stride, after the update above, so that bytes beyond the known structure are
    // carried along.
    memcpy(output + used, descriptors + offset, desc_size);
    used += desc_size;
    count++;
    *count_out = count;
  }
  return true;
}

// May run twice, once for each map taken, so it starts the count afresh and overwrites the
// previous results. It allocates nothing, which would make the map key stale again.
EfiStatus finalize_memory_map_callback(MemoryMapRecord* record, ExitContext* context) {
  context->memory_map = record;
  context->runtime_desc_count = 0;
  if (!build_runtime_virtual_map(memory_map_descriptors(record), record->map_size, record->desc_size,
                                 context->runtime_descs, context->runtime_capacity,
                                 &context->runtime_desc_count))
    return EFI_BUFFER_TOO_SMALL;

  void* tree = reinterpret_cast<void*>(static_cast<uintptr_t>(context->new_tree));
  // libfdt reports errors as negative offsets.
  int node = fdt_path_offset(tree, "/chosen");
  if (node < 0) return EFI_LOAD_ERROR;
  uint8_t start[8];
  // The address is a 64-bit property made of two big-endian cells, and the upper one is 0 since
  // pointers have 32 bits. 0x7E001000 is stored as 00 00 00 00 7E 00 10 00.
  write_fdt_u32(start, 0);
  write_fdt_u32(start + 4, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(memory_map_descriptors(record))));
  uint8_t size[4];
  write_fdt_u32(size, record->map_size);
  uint8_t desc_size[4];
  write_fdt_u32(desc_size, record->desc_size);
  uint8_t desc_ver[4];
  write_fdt_u32(desc_ver, record->desc_ver);
  // In-place setting requires that the properties already exist with exactly these lengths, 8, 4,
  // 4 and 4 bytes. The tree builder must therefore have put placeholders there; otherwise the exit
  // fails.
  if (fdt_setprop_inplace(tree, node, "orvex,uefi-mmap-start", start, 8) != 0 ||
      fdt_setprop_inplace(tree, node, "orvex,uefi-mmap-size", size, 4) != 0 ||
      fdt_setprop_inplace(tree, node, "orvex,uefi-mmap-desc-size", desc_size, 4) != 0 ||
      fdt_setprop_inplace(tree, node, "orvex,uefi-mmap-desc-ver", desc_ver, 4) != 0)
    return EFI_LOAD_ERROR;
  return EFI_SUCCESS;
}

EfiStatus exit_boot_services_with_map(EfiHandle image_handle, ExitContext* context, ExitMapCallback callback) {
  // Comes before the map is taken, because it needs boot services and those calls could change the
  // map.
  if (opt_disable_pci_dma) shutdown_pci_busmastering();

  MemoryMapRecord* record = nullptr;
  EfiStatus status = get_memory_map(&record, 1);
  if (status != EFI_SUCCESS) return status;

  status = callback(record, context);
  if (status != EFI_SUCCESS) {
    // Full cleanup is possible here, as ExitBootServices has not been called yet.
    remove_final_map_table();
    boot_services()->FreePool(record);
    return status;
  }

  // Set before the call because even a failed attempt may have shut down part of the firmware.
  exit_called = true;
  status = boot_services()->ExitBootServices(image_handle, record->map_key);
  if (status != EFI_INVALID_PARAMETER) return status;

  // The map key went stale: take the map again into the same record.
  record->map_size = record->capacity;
  // Reuses the existing buffer rather than allocating. The firmware reads map_size as the space
  // available, which is why it was reset to the capacity.
  status = boot_services()->GetMemoryMap(&record->map_size,
                                         reinterpret_cast<EfiMemoryDescriptor*>(memory_map_descriptors(record)),
                                         &record->map_key, &record->desc_size, &record->desc_ver);
  if (status != EFI_SUCCESS) return status;
  if (record->desc_size == 0) return EFI_LOAD_ERROR;
  // The new map may differ in size and content, so virtual addresses and tree properties are
  // written again before the second and last attempt.
  status = callback(record, context);
  if (status != EFI_SUCCESS) return status;
  return boot_services()->ExitBootServices(image_handle, record->map_key);
}

EfiStatus prepare_tree_and_hand_over(EfiHandle image_handle, EfiLoadedImageProtocol* image, uint32_t kernel_address,
                                     const char* cmdline) {
  // Zeroed, so with opt_novamap the runtime buffer stays null and its capacity 0.
  ExitContext context{};
  uint32_t desc_size = 0;
  uint32_t desc_ver = 0;
  if (!opt_novamap) {
    EfiStatus status =
        alloc_runtime_map_buffer(&context.runtime_descs, &context.runtime_capacity, &desc_size, &desc_ver);
    if (status != EFI_SUCCESS) {
      log_printf(LOG_ERROR "ERROR: Unable to retrieve UEFI memory map.\n");
      log_printf(LOG_ERROR "ERROR: Failed to update FDT and exit boot services\n");
      return status;
    }
  }

  // Also zeroed, so that fail_exit sees from_file as false if the build stops before choosing a
  // tree.
  TreeSource source{};
  uint32_t new_tree = 0;
  if (build_kernel_tree(image, cmdline, &source, &new_tree) != EFI_SUCCESS) return fail_exit(source, &context);

  context.new_tree = new_tree;
  EfiStatus status = exit_boot_services_with_map(image_handle, &context, finalize_memory_map_callback);
  if (status != EFI_SUCCESS) {
    if (!exit_called) log_printf(LOG_ERROR "ERROR: Exit boot services failed.\n");
    free_pages(NEW_TREE_SIZE, new_tree);
    return fail_exit(source, &context);
  }

  if (!opt_novamap) {
    // The map handed over is built with the final map's descriptor size
    // and version; the probe's are what the buffer was sized with.
    MemoryMapRecord* map = context.memory_map;
    // The first argument is in bytes: 5 descriptors with a stride of 48 give 240. The call follows
    // ExitBootServices, as the firmware requires.
    status = runtime_services()->SetVirtualAddressMap(context.runtime_desc_count * map->desc_size, map->desc_size,
                                                      map->desc_ver,
                                                      reinterpret_cast<EfiMemoryDescriptor*>(context.runtime_descs));
    // Not fatal: the boot goes on, and the map passed to the kernel no longer claims virtual
    // addresses that were not applied.
    if (status != EFI_SUCCESS) mark_runtime_unmapped(map);
  }

  record_cpu_state_after_exit();
  const void* tree = reinterpret_cast<const void*>(static_cast<uintptr_t>(new_tree));
  // The word at offset 4 of a flattened tree header is its total size, so the kernel entry
  // receives the tree's real length, not NEW_TREE_SIZE.
  uefi_handover_entry(kernel_address, tree, read_fdt_u32(static_cast<const uint8_t*>(tree) + 4));
}
