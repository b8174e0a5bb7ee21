// PCI bus-master shutdown before boot services end.
#pragma once

#include "uefi/efi_pci.h"

// Pass 1 disconnects the drivers of every PCI device off bus 0 except
// VGA-compatible display controllers; pass 2 clears Bus Master Enable in
// the command register of every PCI-to-PCI bridge. Reports its own failures.
void shutdown_pci_busmastering();
