/*
 * Walks the handles that carry the PCI I/O protocol twice, first detaching drivers from devices
 * off bus 0, then clearing the bus-master bit on PCI-to-PCI bridges. Both passes share one handle
 * array fetched from the firmware's pool. It needs boot services, so it must run before they end.
 */
#include "uefi/pci.h"

#include "uefi/console.h"

namespace {

// The PCI I/O interface of a handle, or null when it has none.
EfiPciIoProtocol* pci_io_of(EfiHandle handle) {
  const EfiGuid pci_io_guid = EFI_PCI_IO_PROTOCOL_GUID;
  void* interface = nullptr;
  if (boot_services()->HandleProtocol(handle, &pci_io_guid, &interface) != EFI_SUCCESS) return nullptr;
  return static_cast<EfiPciIoProtocol*>(interface);
}

// Reads one 16-bit configuration register.
bool read_config16(EfiPciIoProtocol* pci, uint32_t offset, uint16_t* value) {
  return pci->Pci.Read(pci, EfiPciIoWidthUint16, offset, 1, value) == EFI_SUCCESS;
}

// Pass 1 for one device: drivers off unless it sits on bus 0 or is a
// VGA-compatible display controller.
void disconnect_if_off_bus0(EfiHandle handle) {
  EfiPciIoProtocol* pci = pci_io_of(handle);
  if (!pci) return;
  EfiUintn segment, bus, device, function;
  if (pci->GetLocation(pci, &segment, &bus, &device, &function) != EFI_SUCCESS || bus == 0) return;
  uint16_t class_code;
  // A device whose class cannot be read keeps its drivers, just as a VGA controller does.
  if (!read_config16(pci, PCI_CLASS_CODE_OFFSET, &class_code) || class_code == PCI_CLASS_DISPLAY_VGA) return;
  // Null driver and child arguments detach every driver managing the handle.
  boot_services()->DisconnectController(handle, nullptr, nullptr);
}

// Pass 2 for one device: a PCI-to-PCI bridge stops forwarding DMA.
void clear_bridge_bus_master(EfiHandle handle) {
  EfiPciIoProtocol* pci = pci_io_of(handle);
  if (!pci) return;
  uint16_t class_code;
  if (!read_config16(pci, PCI_CLASS_CODE_OFFSET, &class_code) || class_code != PCI_CLASS_BRIDGE_P2P) return;
  uint16_t command;
  if (!read_config16(pci, PCI_COMMAND_OFFSET, &command) || !(command & PCI_COMMAND_BUS_MASTER)) return;
  // Only the one bit changes: a command word of 0x0007 goes back as 0x0003, leaving I/O and memory
  // decoding on.
  command = static_cast<uint16_t>(command & ~PCI_COMMAND_BUS_MASTER);
  if (pci->Pci.Write(pci, EfiPciIoWidthUint16, PCI_COMMAND_OFFSET, 1, &command) != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to disable PCI busmastering\n");
  }
}

}  // namespace

void shutdown_pci_busmastering() {
  EfiBootServices* bs = boot_services();
  const EfiGuid pci_io_guid = EFI_PCI_IO_PROTOCOL_GUID;

  EfiUintn size = 0;
  // With a zero size the firmware answers EFI_BUFFER_TOO_SMALL and stores the bytes needed in
  // size; finding no handles is not an error.
  EfiStatus status = bs->LocateHandle(ByProtocol, &pci_io_guid, nullptr, &size, nullptr);
  if (status == EFI_SUCCESS || status == EFI_NOT_FOUND) return;
  if (status != EFI_BUFFER_TOO_SMALL) {
    log_printf(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    return;
  }

  void* pool = nullptr;
  if (bs->AllocatePool(EfiLoaderData, size, &pool) != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to allocate memory for 'pci_handle'\n");
    return;
  }
  EfiHandle* handles = static_cast<EfiHandle*>(pool);
  status = bs->LocateHandle(ByProtocol, &pci_io_guid, nullptr, &size, handles);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Failed to locate PCI I/O handles'\n");
    bs->FreePool(pool);
    return;
  }

  // size counts bytes, so 24 bytes of 4-byte handles make 6 entries.
  uint32_t count = size / sizeof(EfiHandle);
  for (uint32_t i = 0; i < count; i++) disconnect_if_off_bus0(handles[i]);
  // Starts only after the first loop ends, so drivers are detached while their devices can still
  // reach memory through the bridges.
  for (uint32_t i = 0; i < count; i++) clear_bridge_bus_master(handles[i]);
  bs->FreePool(pool);
}
