#include "uefi/secure_boot.h"

#include "uefi/console.h"

namespace {

// Reads a one-byte variable into *value; the size is set to 1 for every
// read so that the firmware never writes more than the one byte.
EfiStatus read_byte_variable(const EfiChar16* name, const EfiGuid* vendor, uint32_t* attributes, uint8_t* value) {
  EfiUintn size = 1;
  return runtime_services()->GetVariable(name, vendor, attributes, &size, value);
}

}  // namespace

SecureBootMode query_secure_boot_mode() {
  const EfiGuid global = EFI_GLOBAL_VARIABLE_GUID;
  const EfiGuid mok = MOK_STATE_VARIABLE_GUID;

  uint8_t secure_boot = 0;
  EfiStatus status = read_byte_variable(u"SecureBoot", &global, nullptr, &secure_boot);
  if (status == EFI_NOT_FOUND) return SECURE_BOOT_DISABLED;
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Could not determine UEFI Secure Boot status.\n");
    return SECURE_BOOT_UNKNOWN;
  }

  uint8_t setup_mode = 0;
  read_byte_variable(u"SetupMode", &global, nullptr, &setup_mode);
  if (secure_boot == 0 || setup_mode == 1) return SECURE_BOOT_DISABLED;

  uint8_t mok_state = 0;
  uint32_t attributes = 0;
  status = read_byte_variable(u"MokSBStateRT", &mok, &attributes, &mok_state);
  if (status == EFI_SUCCESS && !(attributes & EFI_VARIABLE_NON_VOLATILE) && mok_state == 1) {
    return SECURE_BOOT_DISABLED;
  }

  log_printf(LOG_INFO "UEFI Secure Boot is enabled.\n");
  return SECURE_BOOT_ENABLED;
}
