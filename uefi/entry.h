// The UEFI entry point and the boot flow from the firmware's call to the
// hand-over.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

// Left for the kernel under ORVEX_EFI_MEMRESERVE_GUID; all fields zero.
struct MemReserveRecord {
  uint32_t first;
  uint32_t second;
  uint64_t third;
};
static_assert(offsetof(MemReserveRecord, third) == 8, "MemReserveRecord layout");
static_assert(sizeof(MemReserveRecord) == 16, "MemReserveRecord size");

// The PE entry point.
extern "C" EfiStatus uefi_entry(EfiHandle image_handle, EfiSystemTable* table);

EfiStatus prepare_command_line(EfiLoadedImageProtocol* image, char** cmdline_out);
EfiStatus prepare_and_boot(EfiHandle image_handle, EfiLoadedImageProtocol* image, uint32_t image_address,
                           const char* cmdline);

// Initrd hard limit for kernel address k: k rounded down to 4 MiB plus
// 512 MiB, saturated at 0xFFFFFFFF.
uint32_t initrd_hard_limit(uint32_t kernel_address);
