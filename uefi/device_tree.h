// The device tree handed to the kernel: source choice, copy or generation
// into a fresh 2 MiB buffer, and the /chosen boot properties.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

constexpr uint32_t NEW_TREE_SIZE = 0x200000;

// Where the tree phase took its source from; a "dtb=" file is given back by
// the exit's failure path.
struct TreeSource {
  uint32_t address;   // 0: no source tree
  uint32_t size;
  bool from_file;
};


// A big-endian u32 of a device tree (a cell, a header field) at any
// alignment, out of line for the exit path (include/byte_order.h inline).
uint32_t read_fdt_u32(const void* p);
void write_fdt_u32(uint8_t* p, uint32_t value);

// The firmware's device-tree table with a valid header, or null; stores its
// total size on success.
const void* find_firmware_device_tree(uint32_t* size_out);

// Tree phase: fills *source as it goes and, on success, *new_tree with the
// packed tree in its 2 MiB buffer. Returns EFI_LOAD_ERROR after its messages
// on any failure (the 2 MiB buffer is then already freed).
EfiStatus build_kernel_tree(EfiLoadedImageProtocol* image, const char* cmdline, TreeSource* source,
                            uint32_t* new_tree);
