// The steps of the boot flow that live in other files of the loader, as the
// flow calls them. Each defining file includes this header so that the
// compiler checks its definitions against these declarations.
#pragma once
#include <stdint.h>

#include "uefi/console.h"
#include "uefi/efi.h"

// Options (cmdline.cpp, load_options.cpp); log_printf and the level markers
// come from console.h.
char* convert_load_options_to_cmdline(EfiLoadedImageProtocol* image, uint32_t* cmdline_size);
EfiStatus parse_options(const char* line);
extern uint8_t opt_novamap;
extern uint8_t opt_noinitrd;
extern uint8_t opt_disable_pci_dma;

// Display record (graphics.cpp).
struct DisplayInfoRecord;
DisplayInfoRecord* alloc_display_info_table();
EfiStatus setup_graphics_output(DisplayInfoRecord* record, const EfiGuid* protocol, uint32_t handles_size);
void free_display_info_table(DisplayInfoRecord* record);

// TPM event log and measurement (tpm.cpp).
void retrieve_tpm_event_log();
EfiStatus measure_data_for_event(uint32_t data, uint32_t size, uint32_t event_index);

// Initrd (initrd.cpp) and files named in the load options (file_load.cpp).
struct InitrdRecord;
EfiStatus load_initrd(EfiLoadedImageProtocol* image, uint32_t soft_limit, uint32_t hard_limit,
                      InitrdRecord** record_out);
EfiStatus load_files_from_options(EfiLoadedImageProtocol* image, const EfiChar16* prefix, uint32_t prefix_bytes,
                                  uint32_t soft_limit, uint32_t hard_limit, uint32_t* address_out,
                                  uint32_t* size_out);

// Entropy seed (seed.cpp).
EfiStatus install_random_seed_table();

// Secure Boot state (secure_boot.cpp): 1 unknown, 2 disabled, 3 enabled.
enum SecureBootMode : uint32_t {
  SECURE_BOOT_UNKNOWN = 1,
  SECURE_BOOT_DISABLED = 2,
  SECURE_BOOT_ENABLED = 3,
};
SecureBootMode query_secure_boot_mode();

// PCI bus-master shutdown (pci.cpp).
void shutdown_pci_busmastering();
