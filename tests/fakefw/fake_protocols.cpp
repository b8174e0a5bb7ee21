// The fake's handles and protocols: HandleProtocol, OpenProtocol,
// LocateHandle(Buffer), LocateProtocol, LocateDevicePath and
// (Un)InstallProtocolInterface.
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "tests/fakefw/fake_state.h"

// Implements the handle and protocol services over one flat list of (handle, guid, interface)
// entries in fake_state. A handle has no record of its own: it exists as long as some entry names
// it. The boot services check their arguments, search the list and report through the call log,
// while fake_install_protocol and fake_uninstall_protocol edit the list directly for tests and for
// the services alike.
ProtocolEntry* fake_find_protocol(EfiHandle handle, const EfiGuid* guid) {
  for (ProtocolEntry& p : fake_state->protocols) {
    if (p.handle == handle && efi_guid_equal(p.guid, *guid)) return &p;
  }
  return nullptr;
}

namespace {

// ---------------------------------------------------------------------------
// Boot services: protocols and handles
// ---------------------------------------------------------------------------
bool handle_known(EfiHandle handle) {
  // A handle whose last protocol was uninstalled counts as unknown again.
  for (const ProtocolEntry& p : fake_state->protocols) {
    if (p.handle == handle) return true;
  }
  return false;
}

EfiStatus fw_handle_protocol(EfiHandle handle, const EfiGuid* guid, void** interface) {
  BEGIN("HandleProtocol", FAKE_BOOT_SERVICE);
  if (!guid || !interface) END(EFI_INVALID_PARAMETER);
  // Two different refusals: an unknown handle is an invalid parameter, a known handle without the
  // protocol is unsupported.
  if (!handle_known(handle)) END(EFI_INVALID_PARAMETER);
  ProtocolEntry* p = fake_find_protocol(handle, guid);
  if (!p) END(EFI_UNSUPPORTED);
  *interface = p->interface;
  END(EFI_SUCCESS);
}

EfiStatus fw_open_protocol(EfiHandle handle, const EfiGuid* guid, void** interface, EfiHandle, EfiHandle,
                           uint32_t attributes) {
  BEGIN("OpenProtocol", FAKE_BOOT_SERVICE);
  if (!guid) END(EFI_INVALID_PARAMETER);
  // Only the pure test for presence may leave out the place for the interface.
  if (!interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) END(EFI_INVALID_PARAMETER);
  if (!handle_known(handle)) END(EFI_INVALID_PARAMETER);
  ProtocolEntry* p = fake_find_protocol(handle, guid);
  if (!p) END(EFI_UNSUPPORTED);
  if (interface) *interface = p->interface;
  END(EFI_SUCCESS);
}

EfiStatus fw_close_protocol(EfiHandle handle, const EfiGuid* guid, EfiHandle, EfiHandle) {
  BEGIN("CloseProtocol", FAKE_BOOT_SERVICE);
  END(fake_find_protocol(handle, guid) ? EFI_SUCCESS : EFI_NOT_FOUND);
}

// Lists each handle once, in the order of its first matching entry; a null guid matches every
// entry. The search for duplicates is needed because a handle has one entry per protocol.
std::vector<EfiHandle> handles_with(const EfiGuid* guid) {
  std::vector<EfiHandle> out;
  for (const ProtocolEntry& p : fake_state->protocols) {
    if (guid && !efi_guid_equal(p.guid, *guid)) continue;
    if (std::find(out.begin(), out.end(), p.handle) == out.end()) out.push_back(p.handle);
  }
  return out;
}

// Serves the usual two-step use: a first call with a small size learns the size needed, a second
// one fetches the handles.
EfiStatus fw_locate_handle(uint32_t search_type, const EfiGuid* guid, void*, EfiUintn* buffer_size,
                           EfiHandle* buffer) {
  BEGIN("LocateHandle", FAKE_BOOT_SERVICE);
  if (!buffer_size) END(EFI_INVALID_PARAMETER);
  if (search_type == ByProtocol && !guid) END(EFI_INVALID_PARAMETER);
  if (search_type != ByProtocol && search_type != AllHandles) END(EFI_INVALID_PARAMETER);
  std::vector<EfiHandle> found = handles_with(search_type == ByProtocol ? guid : nullptr);
  if (found.empty()) END(EFI_NOT_FOUND);
  uint32_t needed = static_cast<uint32_t>(found.size() * sizeof(EfiHandle));
  // The size is tested before the buffer pointer, so a caller may ask with size 0 and a null
  // buffer. With 4-byte handles and three matches, *buffer_size becomes 12.
  if (*buffer_size < needed) {
    *buffer_size = needed;
    END(EFI_BUFFER_TOO_SMALL);
  }
  if (!buffer) END(EFI_INVALID_PARAMETER);
  memcpy(buffer, found.data(), needed);
  *buffer_size = needed;
  END(EFI_SUCCESS);
}

EfiStatus fw_locate_handle_buffer(uint32_t search_type, const EfiGuid* guid, void*, EfiUintn* count,
                                  EfiHandle** buffer) {
  BEGIN("LocateHandleBuffer", FAKE_BOOT_SERVICE);
  if (!count || !buffer) END(EFI_INVALID_PARAMETER);
  // Any search type other than ByProtocol lists all handles here, whereas LocateHandle accepts
  // only AllHandles besides.
  std::vector<EfiHandle> found = handles_with(search_type == ByProtocol ? guid : nullptr);
  if (found.empty()) END(EFI_NOT_FOUND);
  // The buffer is pool memory the caller frees with FreePool.
  void* p = nullptr;
  if (posix_memalign(&p, 8, found.size() * sizeof(EfiHandle)) != 0) END(EFI_OUT_OF_RESOURCES);
  memcpy(p, found.data(), found.size() * sizeof(EfiHandle));
  // Entering the block in the pool list makes it count as an allocation of the fake's own pool.
  fake_state->pool.push_back({p, static_cast<uint32_t>(found.size() * sizeof(EfiHandle)), EfiBootServicesData});
  *buffer = static_cast<EfiHandle*>(p);
  *count = static_cast<EfiUintn>(found.size());
  END(EFI_SUCCESS);
}

EfiStatus fw_locate_protocol(const EfiGuid* guid, void*, void** interface) {
  BEGIN("LocateProtocol", FAKE_BOOT_SERVICE);
  if (!guid || !interface) END(EFI_INVALID_PARAMETER);
  // With several providers the earliest entry in the list wins.
  for (const ProtocolEntry& p : fake_state->protocols) {
    if (efi_guid_equal(p.guid, *guid)) {
      *interface = p.interface;
      END(EFI_SUCCESS);
    }
  }
  *interface = nullptr;
  END(EFI_NOT_FOUND);
}

// The length is two separate bytes, low one first, and includes the node's own header: 0x04, 0x01
// means 260 bytes.
uint32_t node_length(const EfiDevicePathProtocol* node) {
  return static_cast<uint32_t>(node->Length[0]) | (static_cast<uint32_t>(node->Length[1]) << 8);
}

bool is_end_node(const EfiDevicePathProtocol* node) {
  return node->Type == EFI_DEVICE_PATH_TYPE_END && node->SubType == EFI_DEVICE_PATH_SUBTYPE_END_ENTIRE;
}

// Byte length of a device path up to (not including) its end node.
uint32_t path_length(const EfiDevicePathProtocol* path) {
  const uint8_t* p = reinterpret_cast<const uint8_t*>(path);
  uint32_t total = 0;
  while (!is_end_node(reinterpret_cast<const EfiDevicePathProtocol*>(p + total))) {
    uint32_t n = node_length(reinterpret_cast<const EfiDevicePathProtocol*>(p + total));
    // A node is at least its 4-byte header; a smaller length, above all 0, would keep the loop
    // from moving on, so the path is taken to end here.
    if (n < 4) return total;
    total += n;
  }
  return total;
}

// Finds the handle whose device path is the longest leading part of the wanted path, among the
// handles that carry guid. For a wanted path with nodes of 12 and 6 bytes and handles at 12 and at
// 18, the one at 18 wins and *device_path is left pointing at the end node. When nothing matches,
// both outputs stay unchanged.
EfiStatus fw_locate_device_path(const EfiGuid* guid, EfiDevicePathProtocol** device_path, EfiHandle* device) {
  BEGIN("LocateDevicePath", FAKE_BOOT_SERVICE);
  if (!guid || !device_path || !*device_path || !device) END(EFI_INVALID_PARAMETER);
  const uint8_t* want = reinterpret_cast<const uint8_t*>(*device_path);
  uint32_t want_len = path_length(*device_path);
  EfiHandle best = nullptr;
  uint32_t best_len = 0;
  bool found = false;
  for (const ProtocolEntry& p : fake_state->protocols) {
    if (!efi_guid_equal(p.guid, *guid)) continue;
    ProtocolEntry* dp = fake_find_protocol(p.handle, &EFI_DEVICE_PATH_PROTOCOL_GUID);
    // A handle without a device path cannot be placed on the wanted path, so it is passed over.
    if (!dp) continue;
    uint32_t len = path_length(static_cast<EfiDevicePathProtocol*>(dp->interface));
    // The length test must come first, as it keeps memcmp within the wanted path.
    if (len > want_len || memcmp(dp->interface, want, len) != 0) continue;
    // The handle's path must end at a node boundary of the wanted path.
    uint32_t off = 0;
    while (off < len) off += node_length(reinterpret_cast<const EfiDevicePathProtocol*>(want + off));
    // Equal bytes alone are not enough: with wanted nodes of 8 and 8 bytes, a length of 12 walks
    // 8, then 16, and is refused. The walk ends because path_length has counted only nodes of 4
    // bytes or more in this stretch.
    if (off != len) continue;
    // The found flag lets a path consisting only of an end node, length 0, match as a last resort.
    // On equal lengths the earlier entry stays.
    if (!found || len > best_len) {
      best = p.handle;
      best_len = len;
      found = true;
    }
  }
  if (!found) END(EFI_NOT_FOUND);
  *device = best;
  *device_path = reinterpret_cast<EfiDevicePathProtocol*>(const_cast<uint8_t*>(want) + best_len);
  END(EFI_SUCCESS);
}

EfiStatus fw_install_protocol_interface(EfiHandle* handle, const EfiGuid* guid, uint32_t, void* interface) {
  BEGIN("InstallProtocolInterface", FAKE_BOOT_SERVICE);
  if (!handle || !guid) END(EFI_INVALID_PARAMETER);
  // The service refuses a second copy of a protocol on one handle, while fake_install_protocol
  // would replace the interface.
  if (*handle && fake_find_protocol(*handle, guid)) END(EFI_INVALID_PARAMETER);
  *handle = fake_install_protocol(*handle, *guid, interface);
  END(EFI_SUCCESS);
}

EfiStatus fw_uninstall_protocol_interface(EfiHandle handle, const EfiGuid* guid, void* interface) {
  BEGIN("UninstallProtocolInterface", FAKE_BOOT_SERVICE);
  ProtocolEntry* p = fake_find_protocol(handle, guid);
  // The caller has to name the very interface that is installed, so a stale pointer removes
  // nothing.
  if (!p || p->interface != interface) END(EFI_NOT_FOUND);
  fake_uninstall_protocol(handle, *guid);
  END(EFI_SUCCESS);
}

// Checks only that the handle exists; no protocol is closed and no entry changes.
EfiStatus fw_disconnect_controller(EfiHandle controller, EfiHandle, EfiHandle) {
  BEGIN("DisconnectController", FAKE_BOOT_SERVICE);
  END(handle_known(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

EfiStatus fw_connect_controller(EfiHandle controller, EfiHandle*, EfiDevicePathProtocol*, EfiBoolean) {
  BEGIN("ConnectController", FAKE_BOOT_SERVICE);
  END(handle_known(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

}  // namespace

void fake_protocol_services(FakeState* s) {
  s->bs.InstallProtocolInterface = fw_install_protocol_interface;
  s->bs.UninstallProtocolInterface = fw_uninstall_protocol_interface;
  s->bs.HandleProtocol = fw_handle_protocol;
  s->bs.LocateHandle = fw_locate_handle;
  s->bs.LocateDevicePath = fw_locate_device_path;
  s->bs.ConnectController = fw_connect_controller;
  s->bs.DisconnectController = fw_disconnect_controller;
  s->bs.OpenProtocol = fw_open_protocol;
  s->bs.CloseProtocol = fw_close_protocol;
  s->bs.LocateHandleBuffer = fw_locate_handle_buffer;
  s->bs.LocateProtocol = fw_locate_protocol;
}

// Adds a protocol or replaces its interface, outside the call log and its injections. A null
// handle asks for a new one.
EfiHandle fake_install_protocol(EfiHandle handle, const EfiGuid& guid, void* interface) {
  if (!handle) {
    // The address of a fresh heap byte serves as the handle, which makes it distinct from every
    // other live one. handle_cells keeps the pointer.
    uint8_t* cell = new uint8_t(0);
    fake_state->handle_cells.push_back(cell);
    handle = cell;
  }
  ProtocolEntry* p = fake_find_protocol(handle, &guid);
  if (p) {
    p->interface = interface;
  } else {
    fake_state->protocols.push_back({handle, guid, interface});
  }
  return handle;
}

// Does nothing when no entry matches. Erasing shifts the later entries, so pointers from
// fake_find_protocol must not be used afterwards.
void fake_uninstall_protocol(EfiHandle handle, const EfiGuid& guid) {
  for (size_t i = 0; i < fake_state->protocols.size(); i++) {
    if (fake_state->protocols[i].handle == handle && efi_guid_equal(fake_state->protocols[i].guid, guid)) {
      fake_state->protocols.erase(fake_state->protocols.begin() + i);
      return;
    }
  }
}
