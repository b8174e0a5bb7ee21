// PCI bus-master shutdown on the fake firmware.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/fakefw/fake_pci.h"
#include "tests/fakefw/fake_test.h"
#include "uefi/pci.h"

namespace {

// Checks which PCI devices lose their driver and which lose bus mastering in
// shutdown_pci_busmastering. The function makes two passes over the handle list: the first
// disconnects devices on buses other than 0, except VGA controllers, and the second clears the
// bus-master bit of bridges, whatever their bus. A test adds fake devices, makes one call, and
// reads back disconnected handles, command registers and write counts. The fake's device state is
// global, so a test with several rows calls SetUp again for each.
class PciTest : public FakeFirmwareTest {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    fake_pci_reset();
  }
};

bool disconnected(EfiHandle h) {
  const std::vector<EfiHandle>& d = fake_disconnected_handles();
  return std::find(d.begin(), d.end(), h) != d.end();
}

constexpr uint16_t BRIDGE = PCI_CLASS_BRIDGE_P2P;
constexpr uint16_t VGA = PCI_CLASS_DISPLAY_VGA;
// Has the same base class, 0x03 in the high byte, as VGA. It shows that the exemption goes by the
// full class code and not by display devices as a group.
constexpr uint16_t OTHER_DISPLAY = 0x0380;
constexpr uint16_t NETWORK = 0x0200;
constexpr uint16_t STORAGE = 0x0108;  // NVM Express

struct DeviceRow {
  const char* shows;
  FakePciDeviceSetup setup;
  bool expect_disconnected;
  uint16_t expect_command;
  int expect_writes;
};

FakePciDeviceSetup dev(uint32_t bus, uint16_t class_code, uint16_t command) {
  FakePciDeviceSetup s;
  s.bus = bus;
  s.class_code = class_code;
  s.command = command;
  return s;
}

// One machine: devices on bus 0 and behind a root port; each row tells
// what both passes do to its device.
TEST_F(PciTest, BothPassesOverBusZeroAndBehindARootPort) {
  // Bus mastering is bit 2 of the command register, so 0x0007 becomes 0x0003 and 0xFFFF becomes
  // 0xFFFB. The write count tells a bridge left alone because the bit was already clear from one
  // rewritten with the same value.
  std::vector<DeviceRow> rows = {
      {"root port on bus 0 keeps its driver, loses bus mastering", dev(0, BRIDGE, 0x0007), false, 0x0003, 1},
      {"network controller on bus 0 is left alone", dev(0, NETWORK, 0x0007), false, 0x0007, 0},
      {"VGA controller on bus 0 is left alone", dev(0, VGA, 0x0007), false, 0x0007, 0},
      {"VGA controller on bus 1 keeps its driver", dev(1, VGA, 0x0007), false, 0x0007, 0},
      {"other display controller on bus 1 is disconnected", dev(1, OTHER_DISPLAY, 0x0007), true, 0x0007, 0},
      {"storage behind the root port is disconnected, command untouched", dev(1, STORAGE, 0x0006), true, 0x0006,
       0},
      {"bridge on bus 2 is disconnected and cleared", dev(2, BRIDGE, 0x0007), true, 0x0003, 1},
      {"bridge without bus mastering is not written", dev(0, BRIDGE, 0x0003), false, 0x0003, 0},
      {"bridge clears only bit 2", dev(3, BRIDGE, 0xFFFF), true, 0xFFFB, 1},
  };
  {
    // Without a location the bus number is unknown, so the driver stays; with a readable location
    // on bus 1 this device would be disconnected.
    FakePciDeviceSetup s = dev(1, STORAGE, 0x0007);
    s.location_fails = true;
    rows.push_back({"device without a location is skipped in pass 1", s, false, 0x0007, 0});
  }
  {
    FakePciDeviceSetup s = dev(4, BRIDGE, 0x0007);
    // Pass 2 goes by class and command register, so a missing location does not keep the bit set.
    s.location_fails = true;
    rows.push_back({"bridge without a location is still cleared in pass 2", s, false, 0x0003, 1});
  }
  {
    FakePciDeviceSetup s = dev(1, NETWORK, 0x0007);
    s.class_read_fails = true;
    rows.push_back({"device whose class cannot be read keeps its driver", s, false, 0x0007, 0});
  }
  {
    FakePciDeviceSetup s = dev(0, BRIDGE, 0x0007);
    // Without the old value the other command bits could not be preserved, so nothing is written.
    s.command_read_fails = true;
    rows.push_back({"bridge whose command register cannot be read is skipped", s, false, 0x0007, 0});
  }

  std::vector<EfiHandle> handles;
  for (const DeviceRow& row : rows) handles.push_back(fake_add_pci_device(row.setup));
  shutdown_pci_busmastering();

  for (size_t i = 0; i < rows.size(); i++) {
    EXPECT_EQ(disconnected(handles[i]), rows[i].expect_disconnected) << rows[i].shows;
    EXPECT_EQ(fake_pci_command(handles[i]), rows[i].expect_command) << rows[i].shows;
    EXPECT_EQ(fake_pci_config_writes(handles[i]), rows[i].expect_writes) << rows[i].shows;
  }
  EXPECT_EQ(console_lf(), "");
  EXPECT_TRUE(fake_live_pool().empty());
  EXPECT_EQ(fake_fault_count(), 0);
}

TEST_F(PciTest, PassOneRunsOverAllDevicesBeforePassTwo) {
  // The bridge is added first on purpose: a single loop doing both steps per device would write
  // its command register before the network controller is disconnected, and the order check below
  // would catch that.
  EfiHandle bridge = fake_add_pci_device(dev(2, BRIDGE, 0x0007));
  EfiHandle nic = fake_add_pci_device(dev(3, NETWORK, 0x0007));
  shutdown_pci_busmastering();
  ASSERT_EQ(fake_disconnected_handles().size(), 2u);
  EXPECT_EQ(fake_disconnected_handles()[0], bridge);
  EXPECT_EQ(fake_disconnected_handles()[1], nic);
  // The bridge's write comes after both disconnections.
  std::string names = fake_call_names();
  EXPECT_LT(names.rfind("DisconnectController"), names.find("Pci.Write")) << names;
}

TEST_F(PciTest, NullInterfaceIsSkippedInBothPasses) {
  // The broken device comes first, so the good bridge after it shows that both loops go on past a
  // null interface.
  FakePciDeviceSetup broken = dev(1, BRIDGE, 0x0007);
  broken.null_interface = true;
  EfiHandle null_handle = fake_add_pci_device(broken);
  EfiHandle bridge = fake_add_pci_device(dev(1, BRIDGE, 0x0007));
  shutdown_pci_busmastering();
  EXPECT_FALSE(disconnected(null_handle));
  EXPECT_TRUE(disconnected(bridge));
  EXPECT_EQ(fake_pci_command(bridge), 0x0003);
  EXPECT_TRUE(fake_live_pool().empty());
}

TEST_F(PciTest, FailedBridgeWriteIsReportedAndTheNextBridgeStillCleared) {
  FakePciDeviceSetup failing = dev(0, BRIDGE, 0x0007);
  failing.write_fails = true;
  EfiHandle first = fake_add_pci_device(failing);
  EfiHandle second = fake_add_pci_device(dev(0, BRIDGE, 0x0005));
  shutdown_pci_busmastering();
  EXPECT_EQ(fake_pci_command(first), 0x0007);
  // Clearing bit 2 of 0x0005 leaves 0x0001. The one failed write gives one message and does not
  // end the pass.
  EXPECT_EQ(fake_pci_command(second), 0x0001);
  EXPECT_EQ(console_lf(), "EFI stub: ERROR: Failed to disable PCI busmastering\n");
}

// LocateHandle is called once for the size and once to fill the buffer, and nth picks which call
// fails. In these rows neither pass changes a device, so the bridge keeps 0x0007. The empty pool
// shows that a failure after the allocation still frees the buffer.
TEST_F(PciTest, HandleListFailures) {
  struct Row {
    const char* shows;
    bool with_device;
    const char* fail_name;
    int nth;
    EfiStatus status;
    const char* message;
    int expect_locates;
  };
  const std::vector<Row> rows = {
      {"no PCI devices: nothing, silently", false, nullptr, 0, 0, "", 1},
      {"probe answering a device error", true, "LocateHandle", 1, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to locate PCI I/O handles'\n", 1},
      {"handle buffer not allocated", true, "AllocatePool", 1, EFI_OUT_OF_RESOURCES,
       "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\n", 1},
      {"second LocateHandle failing", true, "LocateHandle", 2, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to locate PCI I/O handles'\n", 2},
  };
  for (const Row& row : rows) {
    SetUp();
    EfiHandle bridge = nullptr;
    if (row.with_device) bridge = fake_add_pci_device(dev(0, BRIDGE, 0x0007));
    if (row.fail_name) fake_fail_call(row.fail_name, row.nth, row.status);
    shutdown_pci_busmastering();
    EXPECT_EQ(console_lf(), row.message) << row.shows;
    EXPECT_EQ(fake_call_count("LocateHandle"), row.expect_locates) << row.shows;
    if (bridge) {
      EXPECT_EQ(fake_pci_command(bridge), 0x0007) << row.shows;
    }
    EXPECT_TRUE(fake_live_pool().empty()) << row.shows;
    EXPECT_EQ(fake_fault_count(), 0) << row.shows;
  }
}

EfiLocateHandle firmware_locate_handle;

// A size probe that answers success, as some firmware does for an empty list.
EfiStatus probe_says_success(uint32_t search_type, const EfiGuid* guid, void* key, EfiUintn* size,
                             EfiHandle* buffer) {
  // A null buffer marks the size probe; *size stays as the caller set it.
  if (!buffer) return EFI_SUCCESS;
  return firmware_locate_handle(search_type, guid, key, size, buffer);
}

TEST_F(PciTest, ProbeAnsweringSuccessMeansNoDevices) {
  EfiHandle bridge = fake_add_pci_device(dev(0, BRIDGE, 0x0007));
  // Saved before the swap: read afterwards, it would be the wrapper, which would then call itself.
  firmware_locate_handle = fake_system_table()->BootServices->LocateHandle;
  fake_system_table()->BootServices->LocateHandle = probe_says_success;
  shutdown_pci_busmastering();
  // The bridge exists, yet success from the probe is taken as an empty list, so no buffer is
  // allocated and no register changes.
  EXPECT_EQ(fake_pci_command(bridge), 0x0007);
  EXPECT_EQ(fake_call_count("AllocatePool"), 0);
  EXPECT_EQ(console_lf(), "");
}

TEST_F(PciTest, PerDeviceCallFailuresSkipOnlyThatDevice) {
  // HandleProtocol failing for the first device in pass 1 (first call) and
  // pass 2 (third call, after the second device's pass-1 lookup).
  EfiHandle a = fake_add_pci_device(dev(1, BRIDGE, 0x0007));
  EfiHandle b = fake_add_pci_device(dev(1, BRIDGE, 0x0007));
  // The lookups run a, b in pass 1 and a, b in pass 2. Calls 1 and 3 therefore both hit a, while
  // b's calls 2 and 4 succeed.
  fake_fail_call("HandleProtocol", 1, EFI_UNSUPPORTED);
  fake_fail_call("HandleProtocol", 3, EFI_UNSUPPORTED);
  shutdown_pci_busmastering();
  EXPECT_FALSE(disconnected(a));
  EXPECT_TRUE(disconnected(b));
  EXPECT_EQ(fake_pci_command(a), 0x0007);
  EXPECT_EQ(fake_pci_command(b), 0x0003);
  EXPECT_EQ(console_lf(), "");
}

}  // namespace
