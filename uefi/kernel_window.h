// Placement of the window that the kernel is decompressed into.
#pragma once
#include <stdint.h>

#include "include/image_layout.h"
#include "uefi/efi.h"

constexpr uint32_t KERNEL_WINDOW_REQUEST = 0x2200000;  // 34 MiB asked for
constexpr uint32_t KERNEL_BASE_ALIGN = 0x200000;       // 2 MiB
constexpr uint32_t KERNEL_BASE_SLACK = 0x3000;
constexpr uint32_t KERNEL_RESERVE_OFFSET = 0x3000;
constexpr uint32_t KERNEL_RESERVE_SIZE = 0x2000000;  // 32 MiB kept
// Room for the kernel and its bss from K (KERNEL_OFFSET above the base) to
// the end of the reserve.
constexpr uint32_t KERNEL_ROOM = KERNEL_RESERVE_OFFSET + KERNEL_RESERVE_SIZE - KERNEL_OFFSET;

// Refuses (EFI_LOAD_ERROR, with a message) a kernel whose decompressed size
// plus the bss it needs above itself does not fit the room above K.
EfiStatus check_kernel_fits_window(uint32_t kernel_size, uint32_t kernel_bss);

EfiStatus place_kernel_image(uint32_t* image_address, uint32_t* image_size, uint32_t* reserve_addr,
                             uint32_t* reserve_size, EfiLoadedImageProtocol* image, EfiHandle image_handle);

// Pages at a chosen address in the first conventional range that fits
// (below 4 GiB only).
EfiStatus alloc_pages_low(uint32_t size, uint32_t align, uint32_t* address_out, uint32_t min_address);

EfiStatus relocate_image(uint32_t* image_address, uint32_t image_size, uint32_t alloc_size,
                         uint32_t preferred_address, uint32_t align, uint32_t min_address);
