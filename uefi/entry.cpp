// UEFI entry and boot flow.
#include "uefi/entry.h"

#include "uefi/cmdline.h"
#include "uefi/console.h"
#include "uefi/cpu_state.h"
#include "uefi/exit.h"
#include "uefi/graphics.h"
#include "uefi/initrd.h"
#include "uefi/kernel_window.h"
#include "uefi/memory.h"
#include "uefi/platform.h"
#include "uefi/seed.h"
#include "uefi/tpm.h"

// Carries the boot from the firmware's call to the kernel hand-over. uefi_entry stores the system
// table, finds the loaded image, parses the command line and places the kernel; prepare_and_boot
// then gathers display, TPM log, initrd and seed before handing over. Options are parsed first
// because later steps depend on them, opt_novamap among them. Failures in the optional
// preparations do not stop the boot, while those of the CPU check, command line, kernel placement
// and hand-over are returned to the firmware.
EfiSystemTable* system_table;

// For 0x40208000 the base is 0x40000000 and the limit 0x60000000. A base of 0xE0000000 would wrap
// to 0 when 512 MiB is added, so the check comes before the addition.
uint32_t initrd_hard_limit(uint32_t kernel_address) {
  uint32_t base = kernel_address & ~0x3FFFFFu;
  if (base > 0xFFFFFFFFu - 0x20000000u) return 0xFFFFFFFFu;
  return base + 0x20000000u;
}

// On success the caller receives the allocated line through cmdline_out. On failure the line has
// been freed and cmdline_out is left as it was.
EfiStatus prepare_command_line(EfiLoadedImageProtocol* image, char** cmdline_out) {
  uint32_t cmdline_size = 0;
  char* line = convert_load_options_to_cmdline(image, &cmdline_size);
  if (!line) {
    log_printf(LOG_ERROR "ERROR: getting command line via LOADED_IMAGE_PROTOCOL\n");
    return EFI_OUT_OF_RESOURCES;
  }
  EfiStatus status = EFI_SUCCESS;
  if (line[0] == '\0') status = parse_options("");
  // The signed comparison also skips a size above 0x7FFFFFFF, which turns negative in the cast.
  if (status == EFI_SUCCESS && static_cast<int32_t>(cmdline_size) > 0) status = parse_options(line);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to parse options\n");
    boot_services()->FreePool(line);
    return status;
  }
  *cmdline_out = line;
  return EFI_SUCCESS;
}

namespace {

// Graphics: only when some handle offers graphics output.
DisplayInfoRecord* prepare_display() {
  EfiUintn size = 0;
  EfiGuid gop = EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID;
  // Probes with a size of 0: EFI_BUFFER_TOO_SMALL means that at least one handle exists, and size
  // then holds the bytes needed for the handle list.
  EfiStatus status = boot_services()->LocateHandle(ByProtocol, &gop, nullptr, &size, nullptr);
  if (status != EFI_BUFFER_TOO_SMALL) return nullptr;
  DisplayInfoRecord* record = alloc_display_info_table();
  if (!record) return nullptr;
  if (setup_graphics_output(record, &gop, size) != EFI_SUCCESS) {
    // The record is released here, so the caller gets either a filled record or null and boots on
    // in both cases.
    free_display_info_table(record);
    return nullptr;
  }
  return record;
}

// The runtime-properties table can rule out SetVirtualAddressMap.
void apply_runtime_properties() {
  // Without the table every runtime service counts as supported.
  uint32_t supported = EFI_RT_SUPPORTED_ALL;
  const EfiRtPropertiesTable* table =
      static_cast<const EfiRtPropertiesTable*>(find_config_table(EFI_RT_PROPERTIES_TABLE_GUID));
  if (table) supported = table->RuntimeServicesSupported & EFI_RT_SUPPORTED_ALL;
  // The option is set but not cleared here, so a choice already made on the command line stands.
  // This has to happen before prepare_tree_and_hand_over, which decides by it whether to allocate
  // the runtime map buffer.
  if (!(supported & EFI_RT_SUPPORTED_SET_VIRTUAL_ADDRESS_MAP)) opt_novamap = 1;
}

void install_memreserve_table() {
  void* buffer = nullptr;
  if (boot_services()->AllocatePool(EfiLoaderData, sizeof(MemReserveRecord), &buffer) != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to allocate memreserve entry!\n");
    return;
  }
  // The configuration table refers to this record by address, so it must stay allocated once
  // installed.
  MemReserveRecord* record = static_cast<MemReserveRecord*>(buffer);
  record->first = 0;
  record->second = 0;
  record->third = 0;
  EfiGuid guid = ORVEX_EFI_MEMRESERVE_GUID;
  if (boot_services()->InstallConfigurationTable(&guid, record) != EFI_SUCCESS)
    log_printf(LOG_ERROR "ERROR: Failed to install memreserve config table!\n");
}

}  // namespace

// Returns the status of the CPU check or of the hand-over; the steps between them do not affect
// it.
EfiStatus prepare_and_boot(EfiHandle image_handle, EfiLoadedImageProtocol* image, uint32_t image_address,
                           const char* cmdline) {
  EfiStatus status = check_cpu_and_record_entry_state();
  if (status != EFI_SUCCESS) return status;

  DisplayInfoRecord* display = prepare_display();
  retrieve_tpm_event_log();
  load_initrd(image, 0xFFFFFFFFu, initrd_hard_limit(image_address), nullptr);
  install_random_seed_table();
  apply_runtime_properties();
  install_memreserve_table();

  status = prepare_tree_and_hand_over(image_handle, image, image_address, cmdline);
  // Once ExitBootServices has been called, whatever it answered, no boot
  // service but memory allocation may be used: the display record stays.
  if (!exit_boot_services_was_called()) free_display_info_table(display);
  return status;
}

extern "C" EfiStatus uefi_entry(EfiHandle image_handle, EfiSystemTable* table) {
  system_table = table;
  // Checked before any service is called through the table.
  if (table->Hdr.Signature != EFI_SYSTEM_TABLE_SIGNATURE) return EFI_INVALID_PARAMETER;
  // Runs before the steps that lead to libfdt calls, such as the tree update in the exit code.
  fixup_libfdt_got();

  EfiLoadedImageProtocol* image = nullptr;
  EfiGuid loaded_image_guid = EFI_LOADED_IMAGE_PROTOCOL_GUID;
  EfiStatus status = boot_services()->HandleProtocol(image_handle, &loaded_image_guid,
                                                     reinterpret_cast<void**>(&image));
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to get loaded image protocol\n");
    return status;
  }

  char* cmdline = nullptr;
  status = prepare_command_line(image, &cmdline);
  if (status != EFI_SUCCESS) return status;

  log_printf(LOG_INFO "Booting Orvex Kernel...\n");

  uint32_t image_address = 0;
  uint32_t image_size = 0;
  uint32_t reserve_addr = 0;
  uint32_t reserve_size = 0;
  status = place_kernel_image(&image_address, &image_size, &reserve_addr, &reserve_size, image, image_handle);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to relocate kernel\n");
    return status;
  }

  status = prepare_and_boot(image_handle, image, image_address, cmdline);
  // FreePages is a memory service, allowed even after ExitBootServices.
  free_pages(image_size, image_address);
  free_pages(reserve_size, reserve_addr);
  return status;
}
