// Fake PCI devices with the PCI I/O protocol for loader tests.
#pragma once
#include <stdint.h>

#include <vector>

#include "tests/fakefw/fake_firmware.h"
#include "uefi/efi_pci.h"

struct FakePciDeviceSetup {
  uint32_t bus = 0;
  uint32_t device = 0;
  uint32_t function = 0;
  uint16_t class_code = 0;  // base class high byte, sub-class low byte
  uint16_t command = 0;
  bool location_fails = false;      // GetLocation answers EFI_DEVICE_ERROR
  bool class_read_fails = false;    // reading offset 0x0A fails
  bool command_read_fails = false;  // reading offset 0x04 fails
  bool write_fails = false;         // every configuration write fails
  bool null_interface = false;      // the handle carries PCI I/O with a null interface
};

// Resets the PCI fakes and starts recording DisconnectController's handle
// argument (call after fake_reset()).
void fake_pci_reset();
// Adds a device on a new handle; returns the handle.
EfiHandle fake_add_pci_device(const FakePciDeviceSetup& setup);
// The device's command register as it stands, and the writes it received.
uint16_t fake_pci_command(EfiHandle device);
int fake_pci_config_writes(EfiHandle device);
// Handles given to DisconnectController, in order.
const std::vector<EfiHandle>& fake_disconnected_handles();
