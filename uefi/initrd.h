// The initrd for the kernel: from a load-file-2 service on the initrd
// device path, else from the "initrd=" files of the load options.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

// GUIDs have internal linkage: each user reaches its own copy relative to the PC.
constexpr EfiGuid ORVEX_EFI_INITRD_MEDIA_GUID = {
    0x5568E427, 0x68FC, 0x4F3D, {0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68}};

// Left for the kernel under ORVEX_EFI_INITRD_MEDIA_GUID (EfiLoaderData pool).
struct InitrdRecord {
  uint32_t initrd_base;
  uint32_t initrd_size;
};
static_assert(offsetof(InitrdRecord, initrd_base) == 0, "InitrdRecord layout");
static_assert(offsetof(InitrdRecord, initrd_size) == 4, "InitrdRecord layout");
static_assert(sizeof(InitrdRecord) == 8, "InitrdRecord size");

// The device path on which a load-file-2 service offers the initrd: a
// vendor media node with ORVEX_EFI_INITRD_MEDIA_GUID, then the end node.
struct InitrdMediaDevicePath {
  EfiDevicePathProtocol vendor;
  EfiGuid guid;
  EfiDevicePathProtocol end;
};
static_assert(offsetof(InitrdMediaDevicePath, guid) == 4, "initrd device path layout");
static_assert(offsetof(InitrdMediaDevicePath, end) == 20, "initrd device path layout");
static_assert(sizeof(InitrdMediaDevicePath) == 24, "initrd device path size");

// Loads the initrd (nothing under "noinitrd"), installs its record and
// stores the record's address in *record_out when given. 0 also when there
// is no initrd; otherwise the failure's status, with nothing left behind.
EfiStatus load_initrd(EfiLoadedImageProtocol* image, uint32_t soft_limit, uint32_t hard_limit,
                      InitrdRecord** record_out);
