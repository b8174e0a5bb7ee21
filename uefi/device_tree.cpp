// Device tree for the kernel.
#include "uefi/device_tree.h"

#include <libfdt.h>
#include <string.h>

#include "include/byte_order.h"
#include "uefi/console.h"
#include "uefi/file_load.h"
#include "uefi/memory.h"
#include "uefi/secure_boot.h"

namespace {

void* tree_pointer(uint32_t address) { return reinterpret_cast<void*>(static_cast<uintptr_t>(address)); }

// Steps of the build that can fail; false on a failure (after any message
// of their own).
bool copy_or_create(void* tree, const TreeSource& source) {
  if (source.address) {
    const void* from = tree_pointer(source.address);
    if (fdt_check_header(from) != 0) {
      log_printf(LOG_ERROR "ERROR: Device Tree header not valid!\n");
      return false;
    }
    // Offset 4 of the header holds the tree's total size. A source size of 0 means unknown and
    // skips the test.
    if (source.size != 0 && source.size < read_be32(static_cast<const uint8_t*>(from) + 4)) {
      log_printf(LOG_ERROR "ERROR: Truncated device tree! foo!\n");
      return false;
    }
    // Copies the tree and widens it to the full buffer, which gives write_chosen room to add
    // properties.
    return fdt_open_into(from, tree, NEW_TREE_SIZE) == 0;
  }
  if (fdt_create_empty_tree(tree, NEW_TREE_SIZE) != 0) return false;
  int root = fdt_path_offset(tree, "/");
  uint8_t two[4];
  // Two cells each make addresses and sizes directly under the root 64 bits wide.
  write_be32(two, 2);
  fdt_setprop(tree, root, "#address-cells", two, 4);
  fdt_setprop(tree, root, "#size-cells", two, 4);
  return true;
}

bool write_chosen(void* tree, const char* cmdline) {
  int count = fdt_num_mem_rsv(tree);
  // Deleting an entry moves the later ones down, so counting from the last index keeps the
  // remaining indices valid: with 3 entries, 2, 1, 0.
  for (int i = count - 1; i >= 0; i--) fdt_del_mem_rsv(tree, i);

  int node = fdt_subnode_offset(tree, 0, "chosen");
  if (node < 0) node = fdt_add_subnode(tree, 0, "chosen");
  if (node < 0) return false;

  if (cmdline) {
    size_t length = strlen(cmdline);
    // The stored length includes the NUL. A null or empty line leaves a bootargs property copied
    // from the source tree as it was.
    if (length != 0 && fdt_setprop(tree, node, "bootargs", cmdline, static_cast<int>(length + 1)) != 0)
      return false;
  }

  node = fdt_subnode_offset(tree, 0, "chosen");
  uint8_t system_table_cells[8];
  // The property is one 64-bit big-endian value: the high cell is 0 and the low cell holds the
  // 32-bit pointer.
  write_be32(system_table_cells, 0);
  write_be32(system_table_cells + 4, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(system_table)));
  if (fdt_setprop(tree, node, "orvex,uefi-system-table", system_table_cells, 8) != 0) return false;
  uint8_t placeholder[8];
  // The all-ones values give each property its final size, so a real value can later be written in
  // place, even after packing, without moving the rest of the tree.
  memset(placeholder, 0xFF, sizeof placeholder);
  if (fdt_setprop(tree, node, "orvex,uefi-mmap-start", placeholder, 8) != 0) return false;
  if (fdt_setprop(tree, node, "orvex,uefi-mmap-size", placeholder, 4) != 0) return false;
  if (fdt_setprop(tree, node, "orvex,uefi-mmap-desc-size", placeholder, 4) != 0) return false;
  if (fdt_setprop(tree, node, "orvex,uefi-mmap-desc-ver", placeholder, 4) != 0) return false;
  return true;
}

}  // namespace

uint32_t read_fdt_u32(const void* p) { return read_be32(p); }

void write_fdt_u32(uint8_t* p, uint32_t value) { write_be32(p, value); }

const void* find_firmware_device_tree(uint32_t* size_out) {
  const void* tree = find_config_table(EFI_DTB_TABLE_GUID);
  if (!tree) return nullptr;
  if (fdt_check_header(tree) != 0) {
    log_printf(LOG_ERROR "ERROR: Invalid header detected on UEFI supplied FDT, ignoring ...\n");
    return nullptr;
  }
  *size_out = read_be32(static_cast<const uint8_t*>(tree) + 4);
  return tree;
}

// Picks a source in the order "dtb=" file, firmware table, none, then builds the kernel's tree in
// a new buffer. *source is reset first and filled as soon as a choice is made, so it is valid for
// the caller on failure too; *new_tree is written only on success.
EfiStatus build_kernel_tree(EfiLoadedImageProtocol* image, const char* cmdline, TreeSource* source,
                            uint32_t* new_tree) {
  source->address = 0;
  source->size = 0;
  source->from_file = false;

  // A file is loaded only when the mode is exactly SECURE_BOOT_DISABLED; any other result ignores
  // the option and at most logs that.
  if (query_secure_boot_mode() == SECURE_BOOT_DISABLED) {
    uint32_t address = 0;
    uint32_t size = 0;
    EfiStatus status = load_files_from_options(image, u"dtb=", 8, 0xFFFFFFFFu, 0xFFFFFFFFu, &address, &size);
    // EFI_NOT_READY is not an error here: the source stays empty and the firmware table is tried
    // next.
    if (status != EFI_SUCCESS && status != EFI_NOT_READY) {
      log_printf(LOG_ERROR "ERROR: Failed to load device tree!\n");
      return EFI_LOAD_ERROR;
    }
    if (status == EFI_SUCCESS && address) {
      source->address = address;
      source->size = size;
      source->from_file = true;
    }
  } else if (cmdline && strstr(cmdline, "dtb=")) {
    log_printf(LOG_ERROR "ERROR: Ignoring DTB from command line.\n");
  }

  if (source->address) {
    log_printf(LOG_INFO "Using DTB from command line\n");
  } else {
    uint32_t size = 0;
    const void* tree = find_firmware_device_tree(&size);
    if (tree) {
      // from_file stays false, since this memory belongs to the firmware and was not loaded here.
      source->address = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(tree));
      source->size = size;
      log_printf(LOG_INFO "Using DTB from configuration table\n");
    } else {
      log_printf(LOG_INFO "Generating empty DTB\n");
    }
  }
  log_printf(LOG_INFO "Exiting boot services...\n");

  uint32_t address = 0;
  if (allocate_pages(NEW_TREE_SIZE, &address, 0xFFFFFFFFu) != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Unable to allocate memory for new device tree.\n");
    return EFI_LOAD_ERROR;
  }
  void* tree = tree_pointer(address);
  if (!copy_or_create(tree, *source) || !write_chosen(tree, cmdline)) {
    log_printf(LOG_ERROR "ERROR: Unable to construct new device tree.\n");
    // Only the new buffer is released; a loaded file stays recorded in *source for the caller.
    free_pages(NEW_TREE_SIZE, address);
    return EFI_LOAD_ERROR;
  }
  // Packing shrinks the size in the tree's header, not the allocation, which is still
  // NEW_TREE_SIZE bytes.
  fdt_pack(tree);
  *new_tree = address;
  return EFI_SUCCESS;
}
