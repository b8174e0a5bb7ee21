// Secure Boot state from the firmware's variables.
#pragma once
#include <stdint.h>

#include "uefi/efi.h"

// GUIDs have internal linkage: each user reaches its own copy relative to the PC.
constexpr EfiGuid MOK_STATE_VARIABLE_GUID = {
    0x605DAB50, 0xE046, 0x4300, {0xAB, 0xB6, 0x3D, 0xD8, 0x10, 0xDD, 0x8B, 0x23}};

// Secure Boot state: 1 unknown, 2 disabled, 3 enabled.
enum SecureBootMode : uint32_t {
  SECURE_BOOT_UNKNOWN = 1,
  SECURE_BOOT_DISABLED = 2,
  SECURE_BOOT_ENABLED = 3,
};

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT" and answers
// SECURE_BOOT_DISABLED only when validation is known to be off.
SecureBootMode query_secure_boot_mode();
