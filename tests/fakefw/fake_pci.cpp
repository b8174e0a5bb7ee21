// Fake PCI devices (fake_pci.h).
#include "tests/fakefw/fake_pci.h"

#include <string.h>

#include <deque>

namespace {

// Simulates PCI devices behind the PCI I/O protocol, each with 256 bytes of configuration space
// that reads and writes really act on. fake_add_pci_device builds a device and a protocol object
// holding the device's index; a call through the protocol turns its self pointer back into that
// object, then into the device. Failure switches in the setup make chosen accesses answer an
// error. All of it hangs off pci_state, so fake_pci_reset has to run before anything else here.
struct PciObject {
  EfiPciIoProtocol proto;
  uint32_t index;
};

// The device's side of the pair: config holds the live register bytes, and writes counts only the
// writes that succeeded.
struct PciDevice {
  FakePciDeviceSetup setup;
  EfiHandle handle;
  uint8_t config[256];
  int writes;
};

struct PciState {
  // Deques, because push_back leaves existing elements where they are; the protocol pointers
  // already handed out to handles must survive the next device being added.
  std::deque<PciObject> objects;
  std::deque<PciDevice> devices;
  std::vector<EfiHandle> disconnected;
  EfiDisconnectController firmware_disconnect;
};

PciState* pci_state;

// Declares the locals END needs, so it comes first in a service and once per function. An injected
// status ends the call before any device state is touched.
#define BEGIN(name)                                                          \
  EfiStatus injected_;                                                       \
  int call_ = fake_call_begin(name, FAKE_BOOT_SERVICE, &injected_);          \
  if (injected_ != EFI_SUCCESS) return fake_call_end(call_, injected_)
#define END(status) return fake_call_end(call_, (status))

// The cast holds only while proto is the first member of PciObject, so that both share one
// address.
PciDevice& device_of(EfiPciIoProtocol* self) { return pci_state->devices[reinterpret_cast<PciObject*>(self)->index]; }

uint32_t width_bytes(uint32_t width) {
  switch (width) {
    case EfiPciIoWidthUint8: return 1;
    case EfiPciIoWidthUint16: return 2;
    case EfiPciIoWidthUint32: return 4;
    case EfiPciIoWidthUint64: return 8;
  }
  // An unknown width gives 0 bytes, which the callers refuse as an invalid parameter.
  return 0;
}

// True when [offset, offset + bytes) touches the register at reg (2 bytes).
bool touches(uint32_t offset, uint32_t bytes, uint32_t reg) { return offset < reg + 2 && reg < offset + bytes; }

// Range checks come first, then the failure switches, so a bad request answers
// EFI_INVALID_PARAMETER even on a device set to fail.
EfiStatus config_read(EfiPciIoProtocol* self, uint32_t width, uint32_t offset, EfiUintn count, void* buffer) {
  BEGIN("Pci.Read");
  PciDevice& d = device_of(self);
  uint32_t bytes = width_bytes(width) * count;
  if (!bytes || !buffer || offset + bytes > sizeof(d.config)) END(EFI_INVALID_PARAMETER);
  // Overlap decides, not the exact offset: a 64-byte read from 0 also covers the class register at
  // 0x0A and fails with it.
  if (d.setup.class_read_fails && touches(offset, bytes, PCI_CLASS_CODE_OFFSET)) END(EFI_DEVICE_ERROR);
  if (d.setup.command_read_fails && touches(offset, bytes, PCI_COMMAND_OFFSET)) END(EFI_DEVICE_ERROR);
  memcpy(buffer, d.config + offset, bytes);
  END(EFI_SUCCESS);
}

EfiStatus config_write(EfiPciIoProtocol* self, uint32_t width, uint32_t offset, EfiUintn count, void* buffer) {
  BEGIN("Pci.Write");
  PciDevice& d = device_of(self);
  uint32_t bytes = width_bytes(width) * count;
  if (!bytes || !buffer || offset + bytes > sizeof(d.config)) END(EFI_INVALID_PARAMETER);
  // A refused write leaves both the registers and the write count as they were.
  if (d.setup.write_fails) END(EFI_DEVICE_ERROR);
  memcpy(d.config + offset, buffer, bytes);
  d.writes++;
  END(EFI_SUCCESS);
}

EfiStatus get_location(EfiPciIoProtocol* self, EfiUintn* segment, EfiUintn* bus, EfiUintn* device,
                       EfiUintn* function) {
  BEGIN("GetLocation");
  PciDevice& d = device_of(self);
  if (!segment || !bus || !device || !function) END(EFI_INVALID_PARAMETER);
  if (d.setup.location_fails) END(EFI_DEVICE_ERROR);
  *segment = 0;
  *bus = d.setup.bus;
  *device = d.setup.device;
  *function = d.setup.function;
  END(EFI_SUCCESS);
}

// Notes the handle before forwarding, so a disconnect the firmware refuses is recorded too.
EfiStatus recording_disconnect(EfiHandle controller, EfiHandle driver, EfiHandle child) {
  pci_state->disconnected.push_back(controller);
  return pci_state->firmware_disconnect(controller, driver, child);
}

}  // namespace

void fake_pci_reset() {
  delete pci_state;
  pci_state = new PciState();
  EfiBootServices* bs = fake_system_table()->BootServices;
  // The saved entry must be the firmware's own; if it were already recording_disconnect, the
  // recorder would call itself without end.
  pci_state->firmware_disconnect = bs->DisconnectController;
  bs->DisconnectController = recording_disconnect;
}

EfiHandle fake_add_pci_device(const FakePciDeviceSetup& setup) {
  PciDevice device = {};
  device.setup = setup;
  device.config[0] = 0x86;  // vendor and device identifiers, for a realistic space
  device.config[1] = 0x80;
  // Registers are stored low byte first: command 0x0106 puts 0x06 at the offset and 0x01 in the
  // byte after it.
  device.config[PCI_COMMAND_OFFSET] = static_cast<uint8_t>(setup.command);
  device.config[PCI_COMMAND_OFFSET + 1] = static_cast<uint8_t>(setup.command >> 8);
  device.config[PCI_CLASS_CODE_OFFSET] = static_cast<uint8_t>(setup.class_code);
  device.config[PCI_CLASS_CODE_OFFSET + 1] = static_cast<uint8_t>(setup.class_code >> 8);
  pci_state->devices.push_back(device);

  PciObject object = {};
  object.proto.Pci.Read = config_read;
  object.proto.Pci.Write = config_write;
  object.proto.GetLocation = get_location;
  // Ties the object to the device just pushed; device_of relies on devices never being removed or
  // reordered.
  object.index = static_cast<uint32_t>(pci_state->devices.size() - 1);
  pci_state->objects.push_back(object);
  void* interface = setup.null_interface ? nullptr : &pci_state->objects.back().proto;
  EfiHandle handle = fake_install_protocol(nullptr, EFI_PCI_IO_PROTOCOL_GUID, interface);
  // The handle exists only after the install, so it is filled in on the stored copy, not on the
  // local one.
  pci_state->devices.back().handle = handle;
  return handle;
}

uint16_t fake_pci_command(EfiHandle device) {
  for (const PciDevice& d : pci_state->devices) {
    if (d.handle == device) return static_cast<uint16_t>(d.config[PCI_COMMAND_OFFSET] | (d.config[PCI_COMMAND_OFFSET + 1] << 8));
  }
  // An unknown handle gives all ones, where fake_pci_config_writes gives -1.
  return 0xFFFF;
}

int fake_pci_config_writes(EfiHandle device) {
  for (const PciDevice& d : pci_state->devices) {
    if (d.handle == device) return d.writes;
  }
  return -1;
}

const std::vector<EfiHandle>& fake_disconnected_handles() { return pci_state->disconnected; }
