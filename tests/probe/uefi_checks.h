// What the probe's UEFI-road checks found, for the checks of further records
// (uefi_files.cpp, uefi_display_seed_tpm.cpp).
#pragma once
#include <stdint.h>

#include "tests/probe/probe.h"
#include "uefi/efi.h"

struct ProbeUefiContext {
  const void* tree;           // the tree in r2
  int chosen;                 // offset of /chosen
  const uint8_t* system_table;
  const uint8_t* tables;      // configuration-table array (physical address)
  uint32_t table_count;
  const uint8_t* map;         // final memory map descriptors (null if bad)
  uint32_t map_size;
  uint32_t desc_size;
};

extern "C" {
// VendorTable of the configuration table under guid, or null.
const void* probe_find_table(const ProbeUefiContext* context, const EfiGuid* guid);

// Further checks, called in this order after the core's own; each appends
// its keys and returns true when its checks held.
bool probe_uefi_files_checks(const ProbeUefiContext* context, ProbeReport* report);  // initrd, dtb
bool probe_uefi_display_seed_tpm_checks(const ProbeUefiContext* context, ProbeReport* report);
}
