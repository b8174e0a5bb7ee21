// The fake firmware's services, tables and bookkeeping (see fake_firmware.h).
#include "tests/fakefw/fake_firmware.h"

#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <map>

namespace {

struct Injection {
  std::string name;  // empty: by position in the whole sequence
  int nth;
  bool from_on;
  EfiStatus status;
};

struct ProtocolEntry {
  EfiHandle handle;
  EfiGuid guid;
  void* interface;
};

struct Variable {
  std::u16string name;
  EfiGuid vendor;
  uint32_t attributes;
  std::vector<uint8_t> data;
};

struct FakeEvent {
  uint32_t type;
  bool is_key;
  bool armed;
  uint64_t deadline;
  bool closed;
};

struct FakeState {
  EfiSystemTable st;
  EfiBootServices bs;
  EfiRuntimeServices rs;
  EfiSimpleTextOutputProtocol con_out;
  EfiSimpleTextOutputMode con_out_mode;
  EfiSimpleTextInputProtocol con_in;
  EfiLoadedImageProtocol loaded_image;
  std::u16string load_options;
  uint8_t image_handle_cell;
  std::vector<uint8_t*> handle_cells;
  FakeCpu cpu;

  std::vector<FakeRange> map;
  uint32_t desc_size;
  uint32_t map_key;

  std::vector<FakeCall> calls;
  std::vector<Injection> injections;
  std::map<std::string, int> per_name;

  std::vector<FakePoolBlock> pool;
  std::vector<FakePageBlock> pages;
  std::vector<std::string> faults;
  void (*free_pool_hook)(void*, uint32_t);

  std::vector<EfiConfigurationTable> tables;
  std::vector<ProtocolEntry> protocols;
  std::vector<Variable> variables;

  std::u16string console;
  int output_calls;
  std::vector<EfiInputKey> keys;
  uint64_t clock;
  std::vector<FakeEvent*> events;

  bool exit_called;
  bool exited;
  std::vector<FakeVirtualMapCall> vmap_calls;
  int fixup_calls;
};

FakeState* state;
uint8_t* ram;

void ensure_ram() {
  if (ram) return;
  void* p = mmap(reinterpret_cast<void*>(FAKE_RAM_BASE), FAKE_RAM_SIZE, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  if (p != reinterpret_cast<void*>(FAKE_RAM_BASE)) abort();
  ram = static_cast<uint8_t*>(p);
}

void fault(const std::string& text) { state->faults.push_back(text); }

void bump_map_key() { state->map_key++; }

// ---------------------------------------------------------------------------
// Memory map model
// ---------------------------------------------------------------------------
void sort_map() {
  std::sort(state->map.begin(), state->map.end(),
            [](const FakeRange& a, const FakeRange& b) { return a.start < b.start; });
}

void merge_free_ranges() {
  sort_map();
  std::vector<FakeRange> out;
  for (const FakeRange& r : state->map) {
    if (r.pages == 0) continue;
    if (!out.empty()) {
      FakeRange& last = out.back();
      if (last.type == r.type && last.type == EfiConventionalMemory && last.attribute == r.attribute &&
          last.start + last.pages * EFI_PAGE_SIZE == r.start) {
        last.pages += r.pages;
        continue;
      }
    }
    out.push_back(r);
  }
  state->map = out;
}

// Turns [start, start + pages) inside a range of type `from` into `to`.
bool retype_range(uint64_t start, uint64_t pages, uint32_t from, uint32_t to) {
  uint64_t end = start + pages * EFI_PAGE_SIZE;
  for (size_t i = 0; i < state->map.size(); i++) {
    FakeRange r = state->map[i];
    uint64_t r_end = r.start + r.pages * EFI_PAGE_SIZE;
    if (r.type != from || start < r.start || end > r_end) continue;
    std::vector<FakeRange> parts;
    if (start > r.start) parts.push_back({r.type, r.start, (start - r.start) / EFI_PAGE_SIZE, r.attribute, 0});
    parts.push_back({to, start, pages, r.attribute, 0});
    if (r_end > end) parts.push_back({r.type, end, (r_end - end) / EFI_PAGE_SIZE, r.attribute, 0});
    state->map.erase(state->map.begin() + i);
    state->map.insert(state->map.begin() + i, parts.begin(), parts.end());
    merge_free_ranges();
    bump_map_key();
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Call log and injection
// ---------------------------------------------------------------------------
const char* kind_text(FakeCallKind kind) {
  switch (kind) {
    case FAKE_CONSOLE:
      return "console output";
    default:
      return "boot service";
  }
}

}  // namespace

int fake_call_begin(const char* name, FakeCallKind kind, EfiStatus* injected) {
  FakeCall call{name, EFI_SUCCESS, false, state->exit_called};
  int index = static_cast<int>(state->calls.size());
  int position = index + 1;
  int occurrence = ++state->per_name[name];
  *injected = EFI_SUCCESS;
  if (state->exit_called && (kind == FAKE_BOOT_SERVICE || kind == FAKE_CONSOLE)) {
    fault(std::string(kind_text(kind)) + " " + name + " after ExitBootServices");
    *injected = EFI_UNSUPPORTED;
  } else if (state->exited && kind != FAKE_RUNTIME_SERVICE) {
    // Once ExitBootServices has succeeded there are no boot services left,
    // memory allocation included: only runtime services remain.
    fault(std::string("memory service ") + name + " after a successful ExitBootServices");
    *injected = EFI_UNSUPPORTED;
  }
  for (const Injection& in : state->injections) {
    bool hit = in.name.empty() ? position == in.nth
                               : (in.name == name && (in.from_on ? occurrence >= in.nth : occurrence == in.nth));
    if (hit && *injected == EFI_SUCCESS) {
      *injected = in.status;
      call.injected = true;
    }
  }
  state->calls.push_back(call);
  return index;
}

EfiStatus fake_call_end(int index, EfiStatus status) {
  state->calls[index].status = status;
  return status;
}

namespace {

#define BEGIN(name, kind)                     \
  EfiStatus injected_;                        \
  int call_ = fake_call_begin(name, kind, &injected_); \
  if (injected_ != EFI_SUCCESS) return fake_call_end(call_, injected_)
#define END(status) return fake_call_end(call_, (status))

// ---------------------------------------------------------------------------
// Boot services: memory
// ---------------------------------------------------------------------------
EfiStatus fw_allocate_pages(uint32_t type, uint32_t memory_type, EfiUintn pages, EfiPhysicalAddress* memory) {
  BEGIN("AllocatePages", FAKE_MEMORY_SERVICE);
  if (!memory || pages == 0) END(EFI_INVALID_PARAMETER);
  if (memory_type >= EfiMaxMemoryType && memory_type < 0x70000000u) END(EFI_INVALID_PARAMETER);
  uint64_t bytes = static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
  uint64_t chosen = ~0ull;
  if (type == AllocateAddress) {
    if (*memory & (EFI_PAGE_SIZE - 1)) END(EFI_INVALID_PARAMETER);
    chosen = *memory;
    bool fits = false;
    for (const FakeRange& r : state->map) {
      if (r.type == EfiConventionalMemory && chosen >= r.start &&
          chosen + bytes <= r.start + r.pages * EFI_PAGE_SIZE)
        fits = true;
    }
    if (!fits) END(EFI_NOT_FOUND);
  } else if (type == AllocateMaxAddress || type == AllocateAnyPages) {
    uint64_t limit = type == AllocateAnyPages ? 0xFFFFFFFFull : *memory;
    // Top-down, like common firmware.
    for (auto it = state->map.rbegin(); it != state->map.rend(); ++it) {
      const FakeRange& r = *it;
      if (r.type != EfiConventionalMemory || r.pages < pages) continue;
      uint64_t top = std::min<uint64_t>(r.start + r.pages * EFI_PAGE_SIZE, limit + 1);
      if (top < r.start + bytes) continue;
      chosen = (top - bytes) & ~static_cast<uint64_t>(EFI_PAGE_SIZE - 1);
      if (chosen < r.start) continue;
      break;
    }
    if (chosen == ~0ull) END(EFI_OUT_OF_RESOURCES);
  } else {
    END(EFI_INVALID_PARAMETER);
  }
  retype_range(chosen, pages, EfiConventionalMemory, memory_type);
  state->pages.push_back({chosen, pages, memory_type});
  *memory = chosen;
  END(EFI_SUCCESS);
}

EfiStatus fw_free_pages(EfiPhysicalAddress memory, EfiUintn pages) {
  BEGIN("FreePages", FAKE_MEMORY_SERVICE);
  uint64_t end = memory + static_cast<uint64_t>(pages) * EFI_PAGE_SIZE;
  for (size_t i = 0; i < state->pages.size(); i++) {
    FakePageBlock b = state->pages[i];
    uint64_t b_end = b.address + b.pages * EFI_PAGE_SIZE;
    if (pages == 0 || memory < b.address || end > b_end) continue;
    // Freeing part of an allocation splits it, as firmware allows.
    state->pages.erase(state->pages.begin() + i);
    if (memory > b.address) state->pages.push_back({b.address, (memory - b.address) / EFI_PAGE_SIZE, b.type});
    if (b_end > end) state->pages.push_back({end, (b_end - end) / EFI_PAGE_SIZE, b.type});
    retype_range(memory, pages, b.type, EfiConventionalMemory);
    END(EFI_SUCCESS);
  }
  char text[96];
  snprintf(text, sizeof text, "FreePages of unknown range 0x%llx + %u pages", (unsigned long long)memory,
           (unsigned)pages);
  fault(text);
  END(EFI_NOT_FOUND);
}

EfiStatus fw_get_memory_map(EfiUintn* map_size, EfiMemoryDescriptor* map, EfiUintn* map_key, EfiUintn* desc_size,
                            uint32_t* desc_version) {
  BEGIN("GetMemoryMap", FAKE_MEMORY_SERVICE);
  if (!map_size) END(EFI_INVALID_PARAMETER);
  uint32_t needed = static_cast<uint32_t>(state->map.size()) * state->desc_size;
  if (desc_size) *desc_size = state->desc_size;
  if (desc_version) *desc_version = EFI_MEMORY_DESCRIPTOR_VERSION;
  if (*map_size < needed) {
    *map_size = needed;
    END(EFI_BUFFER_TOO_SMALL);
  }
  if (!map || !map_key || !desc_size || !desc_version) END(EFI_INVALID_PARAMETER);
  uint8_t* out = reinterpret_cast<uint8_t*>(map);
  for (const FakeRange& r : state->map) {
    memset(out, 0, state->desc_size);
    EfiMemoryDescriptor d{};
    d.Type = r.type;
    d.PhysicalStart = r.start;
    d.VirtualStart = r.virtual_start;
    d.NumberOfPages = r.pages;
    d.Attribute = r.attribute;
    memcpy(out, &d, sizeof d);
    out += state->desc_size;
  }
  *map_size = needed;
  *map_key = state->map_key;
  END(EFI_SUCCESS);
}

EfiStatus fw_allocate_pool(uint32_t type, EfiUintn size, void** buffer) {
  BEGIN("AllocatePool", FAKE_MEMORY_SERVICE);
  if (!buffer) END(EFI_INVALID_PARAMETER);
  if (type >= EfiMaxMemoryType && type < 0x70000000u) END(EFI_INVALID_PARAMETER);
  // Pool blocks are 8-byte aligned; fill with a pattern so that code that
  // relies on zeroed pool shows up.
  void* p = nullptr;
  if (posix_memalign(&p, 8, size ? size : 1) != 0) END(EFI_OUT_OF_RESOURCES);
  memset(p, 0xA5, size);
  state->pool.push_back({p, static_cast<uint32_t>(size), type});
  bump_map_key();
  *buffer = p;
  END(EFI_SUCCESS);
}

EfiStatus fw_free_pool(void* buffer) {
  BEGIN("FreePool", FAKE_MEMORY_SERVICE);
  for (size_t i = 0; i < state->pool.size(); i++) {
    if (state->pool[i].address != buffer) continue;
    FakePoolBlock b = state->pool[i];
    if (state->free_pool_hook) state->free_pool_hook(b.address, b.size);
    state->pool.erase(state->pool.begin() + i);
    memset(b.address, 0x5A, b.size);
    free(b.address);
    bump_map_key();
    END(EFI_SUCCESS);
  }
  char text[64];
  snprintf(text, sizeof text, "FreePool of unknown block %p", buffer);
  fault(text);
  END(EFI_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Boot services: events, timers, stall
// ---------------------------------------------------------------------------
FakeEvent* find_event(EfiEvent event) {
  for (FakeEvent* e : state->events) {
    if (e == event && !e->closed) return e;
  }
  return nullptr;
}

EfiStatus fw_create_event(uint32_t type, EfiTpl, EfiEventNotify, void*, EfiEvent* event) {
  BEGIN("CreateEvent", FAKE_BOOT_SERVICE);
  if (!event) END(EFI_INVALID_PARAMETER);
  FakeEvent* e = new FakeEvent{type, false, false, 0, false};
  state->events.push_back(e);
  *event = e;
  END(EFI_SUCCESS);
}

EfiStatus fw_set_timer(EfiEvent event, uint32_t type, uint64_t trigger_time) {
  BEGIN("SetTimer", FAKE_BOOT_SERVICE);
  FakeEvent* e = find_event(event);
  if (!e || !(e->type & EVT_TIMER)) END(EFI_INVALID_PARAMETER);
  if (type == TimerCancel) {
    e->armed = false;
  } else {
    e->armed = true;
    e->deadline = state->clock + trigger_time;
  }
  END(EFI_SUCCESS);
}

EfiStatus fw_wait_for_event(EfiUintn count, EfiEvent* events, EfiUintn* index) {
  BEGIN("WaitForEvent", FAKE_BOOT_SERVICE);
  if (count == 0 || !events || !index) END(EFI_INVALID_PARAMETER);
  // A queued key wins; else the earliest armed timer fires.
  for (EfiUintn i = 0; i < count; i++) {
    FakeEvent* e = find_event(events[i]);
    if (!e) END(EFI_INVALID_PARAMETER);
    if (e->is_key && !state->keys.empty()) {
      *index = i;
      END(EFI_SUCCESS);
    }
  }
  EfiUintn best = count;
  for (EfiUintn i = 0; i < count; i++) {
    FakeEvent* e = find_event(events[i]);
    if (e->armed && (best == count || e->deadline < find_event(events[best])->deadline)) best = i;
  }
  if (best == count) {
    fault("WaitForEvent would wait for ever");
    END(EFI_INVALID_PARAMETER);
  }
  FakeEvent* e = find_event(events[best]);
  if (e->deadline > state->clock) state->clock = e->deadline;
  e->armed = false;
  *index = best;
  END(EFI_SUCCESS);
}

EfiStatus fw_signal_event(EfiEvent event) {
  BEGIN("SignalEvent", FAKE_BOOT_SERVICE);
  END(find_event(event) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

EfiStatus fw_close_event(EfiEvent event) {
  BEGIN("CloseEvent", FAKE_BOOT_SERVICE);
  FakeEvent* e = find_event(event);
  if (!e || e->is_key) {
    fault("CloseEvent of unknown event");
    END(EFI_INVALID_PARAMETER);
  }
  e->closed = true;
  END(EFI_SUCCESS);
}

EfiStatus fw_check_event(EfiEvent event) {
  BEGIN("CheckEvent", FAKE_BOOT_SERVICE);
  FakeEvent* e = find_event(event);
  if (!e) END(EFI_INVALID_PARAMETER);
  if (e->is_key) END(state->keys.empty() ? EFI_NOT_READY : EFI_SUCCESS);
  END(e->armed && e->deadline <= state->clock ? EFI_SUCCESS : EFI_NOT_READY);
}

EfiStatus fw_stall(EfiUintn microseconds) {
  BEGIN("Stall", FAKE_BOOT_SERVICE);
  state->clock += static_cast<uint64_t>(microseconds) * 10;
  END(EFI_SUCCESS);
}

// ---------------------------------------------------------------------------
// Boot services: protocols and handles
// ---------------------------------------------------------------------------
ProtocolEntry* find_protocol(EfiHandle handle, const EfiGuid* guid) {
  for (ProtocolEntry& p : state->protocols) {
    if (p.handle == handle && efi_guid_equal(p.guid, *guid)) return &p;
  }
  return nullptr;
}

bool handle_known(EfiHandle handle) {
  for (const ProtocolEntry& p : state->protocols) {
    if (p.handle == handle) return true;
  }
  return false;
}

EfiStatus fw_handle_protocol(EfiHandle handle, const EfiGuid* guid, void** interface) {
  BEGIN("HandleProtocol", FAKE_BOOT_SERVICE);
  if (!guid || !interface) END(EFI_INVALID_PARAMETER);
  if (!handle_known(handle)) END(EFI_INVALID_PARAMETER);
  ProtocolEntry* p = find_protocol(handle, guid);
  if (!p) END(EFI_UNSUPPORTED);
  *interface = p->interface;
  END(EFI_SUCCESS);
}

EfiStatus fw_open_protocol(EfiHandle handle, const EfiGuid* guid, void** interface, EfiHandle, EfiHandle,
                           uint32_t attributes) {
  BEGIN("OpenProtocol", FAKE_BOOT_SERVICE);
  if (!guid) END(EFI_INVALID_PARAMETER);
  if (!interface && attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL) END(EFI_INVALID_PARAMETER);
  if (!handle_known(handle)) END(EFI_INVALID_PARAMETER);
  ProtocolEntry* p = find_protocol(handle, guid);
  if (!p) END(EFI_UNSUPPORTED);
  if (interface) *interface = p->interface;
  END(EFI_SUCCESS);
}

EfiStatus fw_close_protocol(EfiHandle handle, const EfiGuid* guid, EfiHandle, EfiHandle) {
  BEGIN("CloseProtocol", FAKE_BOOT_SERVICE);
  END(find_protocol(handle, guid) ? EFI_SUCCESS : EFI_NOT_FOUND);
}

std::vector<EfiHandle> handles_with(const EfiGuid* guid) {
  std::vector<EfiHandle> out;
  for (const ProtocolEntry& p : state->protocols) {
    if (guid && !efi_guid_equal(p.guid, *guid)) continue;
    if (std::find(out.begin(), out.end(), p.handle) == out.end()) out.push_back(p.handle);
  }
  return out;
}

EfiStatus fw_locate_handle(uint32_t search_type, const EfiGuid* guid, void*, EfiUintn* buffer_size,
                           EfiHandle* buffer) {
  BEGIN("LocateHandle", FAKE_BOOT_SERVICE);
  if (!buffer_size) END(EFI_INVALID_PARAMETER);
  if (search_type == ByProtocol && !guid) END(EFI_INVALID_PARAMETER);
  if (search_type != ByProtocol && search_type != AllHandles) END(EFI_INVALID_PARAMETER);
  std::vector<EfiHandle> found = handles_with(search_type == ByProtocol ? guid : nullptr);
  if (found.empty()) END(EFI_NOT_FOUND);
  uint32_t needed = static_cast<uint32_t>(found.size() * sizeof(EfiHandle));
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
  std::vector<EfiHandle> found = handles_with(search_type == ByProtocol ? guid : nullptr);
  if (found.empty()) END(EFI_NOT_FOUND);
  // The buffer is pool memory the caller frees with FreePool.
  void* p = nullptr;
  if (posix_memalign(&p, 8, found.size() * sizeof(EfiHandle)) != 0) END(EFI_OUT_OF_RESOURCES);
  memcpy(p, found.data(), found.size() * sizeof(EfiHandle));
  state->pool.push_back({p, static_cast<uint32_t>(found.size() * sizeof(EfiHandle)), EfiBootServicesData});
  *buffer = static_cast<EfiHandle*>(p);
  *count = static_cast<EfiUintn>(found.size());
  END(EFI_SUCCESS);
}

EfiStatus fw_locate_protocol(const EfiGuid* guid, void*, void** interface) {
  BEGIN("LocateProtocol", FAKE_BOOT_SERVICE);
  if (!guid || !interface) END(EFI_INVALID_PARAMETER);
  for (const ProtocolEntry& p : state->protocols) {
    if (efi_guid_equal(p.guid, *guid)) {
      *interface = p.interface;
      END(EFI_SUCCESS);
    }
  }
  *interface = nullptr;
  END(EFI_NOT_FOUND);
}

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
    if (n < 4) return total;
    total += n;
  }
  return total;
}

EfiStatus fw_locate_device_path(const EfiGuid* guid, EfiDevicePathProtocol** device_path, EfiHandle* device) {
  BEGIN("LocateDevicePath", FAKE_BOOT_SERVICE);
  if (!guid || !device_path || !*device_path || !device) END(EFI_INVALID_PARAMETER);
  const uint8_t* want = reinterpret_cast<const uint8_t*>(*device_path);
  uint32_t want_len = path_length(*device_path);
  EfiHandle best = nullptr;
  uint32_t best_len = 0;
  bool found = false;
  for (const ProtocolEntry& p : state->protocols) {
    if (!efi_guid_equal(p.guid, *guid)) continue;
    ProtocolEntry* dp = find_protocol(p.handle, &EFI_DEVICE_PATH_PROTOCOL_GUID);
    if (!dp) continue;
    uint32_t len = path_length(static_cast<EfiDevicePathProtocol*>(dp->interface));
    if (len > want_len || memcmp(dp->interface, want, len) != 0) continue;
    // The handle's path must end at a node boundary of the wanted path.
    uint32_t off = 0;
    while (off < len) off += node_length(reinterpret_cast<const EfiDevicePathProtocol*>(want + off));
    if (off != len) continue;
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
  if (*handle && find_protocol(*handle, guid)) END(EFI_INVALID_PARAMETER);
  *handle = fake_install_protocol(*handle, *guid, interface);
  END(EFI_SUCCESS);
}

EfiStatus fw_uninstall_protocol_interface(EfiHandle handle, const EfiGuid* guid, void* interface) {
  BEGIN("UninstallProtocolInterface", FAKE_BOOT_SERVICE);
  ProtocolEntry* p = find_protocol(handle, guid);
  if (!p || p->interface != interface) END(EFI_NOT_FOUND);
  fake_uninstall_protocol(handle, *guid);
  END(EFI_SUCCESS);
}

EfiStatus fw_disconnect_controller(EfiHandle controller, EfiHandle, EfiHandle) {
  BEGIN("DisconnectController", FAKE_BOOT_SERVICE);
  END(handle_known(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

EfiStatus fw_connect_controller(EfiHandle controller, EfiHandle*, EfiDevicePathProtocol*, EfiBoolean) {
  BEGIN("ConnectController", FAKE_BOOT_SERVICE);
  END(handle_known(controller) ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

// ---------------------------------------------------------------------------
// Boot services: configuration tables, exit
// ---------------------------------------------------------------------------
void publish_tables() {
  state->st.NumberOfTableEntries = static_cast<EfiUintn>(state->tables.size());
  state->st.ConfigurationTable = state->tables.empty() ? nullptr : state->tables.data();
}

EfiStatus fw_install_configuration_table(const EfiGuid* guid, void* table) {
  BEGIN("InstallConfigurationTable", FAKE_BOOT_SERVICE);
  if (!guid) END(EFI_INVALID_PARAMETER);
  for (size_t i = 0; i < state->tables.size(); i++) {
    if (!efi_guid_equal(state->tables[i].VendorGuid, *guid)) continue;
    if (table) {
      state->tables[i].VendorTable = table;
    } else {
      state->tables.erase(state->tables.begin() + i);
    }
    publish_tables();
    END(EFI_SUCCESS);
  }
  if (!table) END(EFI_NOT_FOUND);
  state->tables.push_back({*guid, table});
  publish_tables();
  END(EFI_SUCCESS);
}

EfiStatus fw_exit_boot_services(EfiHandle image, EfiUintn map_key) {
  // ExitBootServices may be called again after a failed first call.
  state->exit_called = true;
  BEGIN("ExitBootServices", FAKE_MEMORY_SERVICE);
  if (state->exited) END(EFI_INVALID_PARAMETER);
  if (image != fake_image_handle()) END(EFI_INVALID_PARAMETER);
  if (map_key != state->map_key) END(EFI_INVALID_PARAMETER);
  state->exited = true;
  END(EFI_SUCCESS);
}

// An injected EFI_INVALID_PARAMETER from ExitBootServices stands for a map
// that changed under the loader: the key moves on.
EfiStatus fw_exit_boot_services_entry(EfiHandle image, EfiUintn map_key) {
  EfiStatus st = fw_exit_boot_services(image, map_key);
  if (st == EFI_INVALID_PARAMETER && state->calls.back().injected) bump_map_key();
  return st;
}

EfiStatus fw_refused(const char* name) {
  BEGIN(name, FAKE_BOOT_SERVICE);
  fault(std::string("unexpected boot service ") + name);
  END(EFI_UNSUPPORTED);
}

EfiTpl fw_raise_tpl(EfiTpl) { return TPL_APPLICATION; }
void fw_restore_tpl(EfiTpl) {}
EfiStatus fw_reinstall_protocol_interface(EfiHandle, const EfiGuid*, void*, void*) {
  return fw_refused("ReinstallProtocolInterface");
}
EfiStatus fw_register_protocol_notify(const EfiGuid*, EfiEvent, void**) {
  return fw_refused("RegisterProtocolNotify");
}
EfiStatus fw_load_image(EfiBoolean, EfiHandle, EfiDevicePathProtocol*, void*, EfiUintn, EfiHandle*) {
  return fw_refused("LoadImage");
}
EfiStatus fw_start_image(EfiHandle, EfiUintn*, EfiChar16**) { return fw_refused("StartImage"); }
EfiStatus fw_exit(EfiHandle, EfiStatus, EfiUintn, EfiChar16*) { return fw_refused("Exit"); }
EfiStatus fw_unload_image(EfiHandle) { return fw_refused("UnloadImage"); }
EfiStatus fw_get_next_monotonic_count(uint64_t*) { return fw_refused("GetNextMonotonicCount"); }
EfiStatus fw_set_watchdog_timer(EfiUintn, uint64_t, EfiUintn, EfiChar16*) {
  BEGIN("SetWatchdogTimer", FAKE_BOOT_SERVICE);
  END(EFI_SUCCESS);
}
EfiStatus fw_open_protocol_information(EfiHandle, const EfiGuid*, EfiOpenProtocolInformationEntry**, EfiUintn*) {
  return fw_refused("OpenProtocolInformation");
}
EfiStatus fw_protocols_per_handle(EfiHandle, EfiGuid***, EfiUintn*) { return fw_refused("ProtocolsPerHandle"); }
EfiStatus fw_install_multiple(EfiHandle*, ...) { return fw_refused("InstallMultipleProtocolInterfaces"); }
EfiStatus fw_uninstall_multiple(EfiHandle, ...) { return fw_refused("UninstallMultipleProtocolInterfaces"); }
EfiStatus fw_calculate_crc32(const void*, EfiUintn, uint32_t*) { return fw_refused("CalculateCrc32"); }
void fw_copy_mem(void* d, const void* s, EfiUintn n) { memmove(d, s, n); }
void fw_set_mem(void* b, EfiUintn n, uint8_t v) { memset(b, v, n); }
EfiStatus fw_create_event_ex(uint32_t, EfiTpl, EfiEventNotify, const void*, const EfiGuid*, EfiEvent*) {
  return fw_refused("CreateEventEx");
}

// ---------------------------------------------------------------------------
// Runtime services
// ---------------------------------------------------------------------------
Variable* find_variable(const EfiChar16* name, const EfiGuid* vendor) {
  for (Variable& v : state->variables) {
    if (v.name == std::u16string(name) && efi_guid_equal(v.vendor, *vendor)) return &v;
  }
  return nullptr;
}

EfiStatus fw_get_variable(const EfiChar16* name, const EfiGuid* vendor, uint32_t* attributes, EfiUintn* data_size,
                          void* data) {
  BEGIN("GetVariable", FAKE_RUNTIME_SERVICE);
  if (!name || !vendor || !data_size) END(EFI_INVALID_PARAMETER);
  Variable* v = find_variable(name, vendor);
  if (!v) END(EFI_NOT_FOUND);
  if (*data_size < v->data.size()) {
    *data_size = static_cast<EfiUintn>(v->data.size());
    END(EFI_BUFFER_TOO_SMALL);
  }
  if (!data && !v->data.empty()) END(EFI_INVALID_PARAMETER);
  if (!v->data.empty()) memcpy(data, v->data.data(), v->data.size());
  *data_size = static_cast<EfiUintn>(v->data.size());
  if (attributes) *attributes = v->attributes;
  END(EFI_SUCCESS);
}

EfiStatus fw_set_variable(const EfiChar16* name, const EfiGuid* vendor, uint32_t attributes, EfiUintn size,
                          const void* data) {
  BEGIN("SetVariable", FAKE_RUNTIME_SERVICE);
  if (!name || !vendor) END(EFI_INVALID_PARAMETER);
  Variable* v = find_variable(name, vendor);
  if (size == 0 || attributes == 0) {
    if (!v) END(EFI_NOT_FOUND);
    state->variables.erase(state->variables.begin() + (v - state->variables.data()));
    END(EFI_SUCCESS);
  }
  if (!data) END(EFI_INVALID_PARAMETER);
  const uint8_t* bytes = static_cast<const uint8_t*>(data);
  if (v) {
    v->attributes = attributes;
    v->data.assign(bytes, bytes + size);
  } else {
    state->variables.push_back({name, *vendor, attributes, std::vector<uint8_t>(bytes, bytes + size)});
  }
  END(EFI_SUCCESS);
}

EfiStatus fw_get_next_variable_name(EfiUintn*, EfiChar16*, EfiGuid*) {
  BEGIN("GetNextVariableName", FAKE_RUNTIME_SERVICE);
  END(EFI_NOT_FOUND);
}

EfiStatus fw_set_virtual_address_map(EfiUintn map_size, EfiUintn desc_size, uint32_t desc_version,
                                     EfiMemoryDescriptor* map) {
  BEGIN("SetVirtualAddressMap", FAKE_RUNTIME_SERVICE);
  FakeVirtualMapCall call{map_size, desc_size, desc_version, {}};
  if (map_size && map) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(map);
    call.descriptors.assign(p, p + map_size);
  }
  state->vmap_calls.push_back(call);
  if (!state->exited) END(EFI_UNSUPPORTED);
  if (state->vmap_calls.size() > 1) END(EFI_UNSUPPORTED);
  if (desc_size != state->desc_size || desc_version != EFI_MEMORY_DESCRIPTOR_VERSION) END(EFI_INVALID_PARAMETER);
  if (map_size % desc_size != 0) END(EFI_INVALID_PARAMETER);
  END(EFI_SUCCESS);
}

EfiStatus fw_rt_unsupported(const char* name) {
  BEGIN(name, FAKE_RUNTIME_SERVICE);
  END(EFI_UNSUPPORTED);
}
EfiStatus fw_get_time(EfiTime*, EfiTimeCapabilities*) { return fw_rt_unsupported("GetTime"); }
EfiStatus fw_set_time(EfiTime*) { return fw_rt_unsupported("SetTime"); }
EfiStatus fw_get_wakeup_time(EfiBoolean*, EfiBoolean*, EfiTime*) { return fw_rt_unsupported("GetWakeupTime"); }
EfiStatus fw_set_wakeup_time(EfiBoolean, EfiTime*) { return fw_rt_unsupported("SetWakeupTime"); }
EfiStatus fw_convert_pointer(EfiUintn, void**) { return fw_rt_unsupported("ConvertPointer"); }
EfiStatus fw_get_next_high_mono_count(uint32_t*) { return fw_rt_unsupported("GetNextHighMonotonicCount"); }
void fw_reset_system(uint32_t, EfiStatus, EfiUintn, void*) { abort(); }
EfiStatus fw_update_capsule(EfiCapsuleHeader**, EfiUintn, EfiPhysicalAddress) {
  return fw_rt_unsupported("UpdateCapsule");
}
EfiStatus fw_query_capsule_capabilities(EfiCapsuleHeader**, EfiUintn, uint64_t*, uint32_t*) {
  return fw_rt_unsupported("QueryCapsuleCapabilities");
}
EfiStatus fw_query_variable_info(uint32_t, uint64_t*, uint64_t*, uint64_t*) {
  return fw_rt_unsupported("QueryVariableInfo");
}

// ---------------------------------------------------------------------------
// Console
// ---------------------------------------------------------------------------
EfiStatus con_output_string(EfiSimpleTextOutputProtocol*, const EfiChar16* text) {
  BEGIN("OutputString", FAKE_CONSOLE);
  if (!text) END(EFI_INVALID_PARAMETER);
  state->output_calls++;
  for (const EfiChar16* p = text; *p; p++) state->console.push_back(*p);
  END(EFI_SUCCESS);
}

EfiStatus con_reset(EfiSimpleTextOutputProtocol*, EfiBoolean) { return EFI_SUCCESS; }
EfiStatus con_test_string(EfiSimpleTextOutputProtocol*, const EfiChar16*) { return EFI_SUCCESS; }
EfiStatus con_query_mode(EfiSimpleTextOutputProtocol*, EfiUintn, EfiUintn* c, EfiUintn* r) {
  if (c) *c = 80;
  if (r) *r = 25;
  return EFI_SUCCESS;
}
EfiStatus con_set_mode(EfiSimpleTextOutputProtocol*, EfiUintn) { return EFI_SUCCESS; }
EfiStatus con_set_attribute(EfiSimpleTextOutputProtocol*, EfiUintn) { return EFI_SUCCESS; }
EfiStatus con_clear_screen(EfiSimpleTextOutputProtocol*) { return EFI_SUCCESS; }
EfiStatus con_set_cursor(EfiSimpleTextOutputProtocol*, EfiUintn, EfiUintn) { return EFI_SUCCESS; }
EfiStatus con_enable_cursor(EfiSimpleTextOutputProtocol*, EfiBoolean) { return EFI_SUCCESS; }

EfiStatus con_in_reset(EfiSimpleTextInputProtocol*, EfiBoolean) {
  BEGIN("ConInReset", FAKE_CONSOLE);
  END(EFI_SUCCESS);
}

EfiStatus con_in_read_key(EfiSimpleTextInputProtocol*, EfiInputKey* key) {
  BEGIN("ReadKeyStroke", FAKE_CONSOLE);
  if (!key) END(EFI_INVALID_PARAMETER);
  if (state->keys.empty()) END(EFI_NOT_READY);
  *key = state->keys.front();
  state->keys.erase(state->keys.begin());
  END(EFI_SUCCESS);
}

void append_utf8(std::string* out, uint32_t c) {
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (c >> 6)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (c >> 12)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (c >> 18)));
    out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

void default_map() {
  state->map.clear();
  state->map.push_back({EfiMemoryMappedIO, 0x09000000, 1, EFI_MEMORY_UC | EFI_MEMORY_RUNTIME, 0});
  state->map.push_back({EfiRuntimeServicesCode, 0x7FE00000, 512, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, 0});
  state->map.push_back({EfiRuntimeServicesData, 0x7FF03000, 3, EFI_MEMORY_WB | EFI_MEMORY_RUNTIME, 0});
  state->map.push_back({EfiBootServicesData, 0x7FF10000, 16, EFI_MEMORY_WB, 0});
  state->map.push_back({EfiConventionalMemory, FAKE_RAM_BASE, FAKE_RAM_SIZE / EFI_PAGE_SIZE, EFI_MEMORY_WB, 0});
  state->map.push_back({EfiReservedMemoryType, 0x90000000ull, 16, 0, 0});
  sort_map();
}

}  // namespace

// ---------------------------------------------------------------------------
// Public API
// ---------------------------------------------------------------------------
void fake_reset() {
  ensure_ram();
  if (state) {
    for (const FakePoolBlock& b : state->pool) free(b.address);
    for (FakeEvent* e : state->events) delete e;
    for (uint8_t* h : state->handle_cells) delete h;
    delete state;
  }
  state = new FakeState();
  FakeState& s = *state;
  s.desc_size = 48;
  s.map_key = 0x1000;
  s.cpu = {0x60000153, 0x00C5187D, 0, 0x10201105, 0x600001D3, 0x00C5187D, 0, 0x400000, 0x40000};
  default_map();

  s.bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  s.bs.Hdr.HeaderSize = sizeof(EfiBootServices);
  s.bs.RaiseTPL = fw_raise_tpl;
  s.bs.RestoreTPL = fw_restore_tpl;
  s.bs.AllocatePages = fw_allocate_pages;
  s.bs.FreePages = fw_free_pages;
  s.bs.GetMemoryMap = fw_get_memory_map;
  s.bs.AllocatePool = fw_allocate_pool;
  s.bs.FreePool = fw_free_pool;
  s.bs.CreateEvent = fw_create_event;
  s.bs.SetTimer = fw_set_timer;
  s.bs.WaitForEvent = fw_wait_for_event;
  s.bs.SignalEvent = fw_signal_event;
  s.bs.CloseEvent = fw_close_event;
  s.bs.CheckEvent = fw_check_event;
  s.bs.InstallProtocolInterface = fw_install_protocol_interface;
  s.bs.ReinstallProtocolInterface = fw_reinstall_protocol_interface;
  s.bs.UninstallProtocolInterface = fw_uninstall_protocol_interface;
  s.bs.HandleProtocol = fw_handle_protocol;
  s.bs.RegisterProtocolNotify = fw_register_protocol_notify;
  s.bs.LocateHandle = fw_locate_handle;
  s.bs.LocateDevicePath = fw_locate_device_path;
  s.bs.InstallConfigurationTable = fw_install_configuration_table;
  s.bs.LoadImage = fw_load_image;
  s.bs.StartImage = fw_start_image;
  s.bs.Exit = fw_exit;
  s.bs.UnloadImage = fw_unload_image;
  s.bs.ExitBootServices = fw_exit_boot_services_entry;
  s.bs.GetNextMonotonicCount = fw_get_next_monotonic_count;
  s.bs.Stall = fw_stall;
  s.bs.SetWatchdogTimer = fw_set_watchdog_timer;
  s.bs.ConnectController = fw_connect_controller;
  s.bs.DisconnectController = fw_disconnect_controller;
  s.bs.OpenProtocol = fw_open_protocol;
  s.bs.CloseProtocol = fw_close_protocol;
  s.bs.OpenProtocolInformation = fw_open_protocol_information;
  s.bs.ProtocolsPerHandle = fw_protocols_per_handle;
  s.bs.LocateHandleBuffer = fw_locate_handle_buffer;
  s.bs.LocateProtocol = fw_locate_protocol;
  s.bs.InstallMultipleProtocolInterfaces = fw_install_multiple;
  s.bs.UninstallMultipleProtocolInterfaces = fw_uninstall_multiple;
  s.bs.CalculateCrc32 = fw_calculate_crc32;
  s.bs.CopyMem = fw_copy_mem;
  s.bs.SetMem = fw_set_mem;
  s.bs.CreateEventEx = fw_create_event_ex;

  s.rs.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
  s.rs.Hdr.HeaderSize = sizeof(EfiRuntimeServices);
  s.rs.GetTime = fw_get_time;
  s.rs.SetTime = fw_set_time;
  s.rs.GetWakeupTime = fw_get_wakeup_time;
  s.rs.SetWakeupTime = fw_set_wakeup_time;
  s.rs.SetVirtualAddressMap = fw_set_virtual_address_map;
  s.rs.ConvertPointer = fw_convert_pointer;
  s.rs.GetVariable = fw_get_variable;
  s.rs.GetNextVariableName = fw_get_next_variable_name;
  s.rs.SetVariable = fw_set_variable;
  s.rs.GetNextHighMonotonicCount = fw_get_next_high_mono_count;
  s.rs.ResetSystem = fw_reset_system;
  s.rs.UpdateCapsule = fw_update_capsule;
  s.rs.QueryCapsuleCapabilities = fw_query_capsule_capabilities;
  s.rs.QueryVariableInfo = fw_query_variable_info;

  s.con_out = {con_reset,       con_output_string, con_test_string,  con_query_mode,    con_set_mode,
               con_set_attribute, con_clear_screen, con_set_cursor,   con_enable_cursor, &s.con_out_mode};
  s.events.push_back(new FakeEvent{0, true, false, 0, false});
  s.con_in = {con_in_reset, con_in_read_key, s.events.back()};

  s.st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  s.st.Hdr.Revision = (2u << 16) | 70;
  s.st.Hdr.HeaderSize = sizeof(EfiSystemTable);
  s.st.ConIn = &s.con_in;
  s.st.ConOut = &s.con_out;
  s.st.StdErr = &s.con_out;
  s.st.RuntimeServices = &s.rs;
  s.st.BootServices = &s.bs;
  publish_tables();

  s.loaded_image.Revision = 0x1000;
  s.loaded_image.SystemTable = &s.st;
  s.loaded_image.ImageBase = reinterpret_cast<void*>(0x7F000000);
  s.loaded_image.ImageSize = 0x100000;
  s.loaded_image.ImageCodeType = EfiLoaderCode;
  s.loaded_image.ImageDataType = EfiLoaderData;
  fake_install_protocol(&s.image_handle_cell, EFI_LOADED_IMAGE_PROTOCOL_GUID, &s.loaded_image);

  system_table = nullptr;
}

EfiSystemTable* fake_system_table() { return &state->st; }
EfiHandle fake_image_handle() { return &state->image_handle_cell; }
EfiLoadedImageProtocol* fake_loaded_image() { return &state->loaded_image; }
FakeCpu& fake_cpu() { return state->cpu; }

void fake_set_load_options(const std::u16string& text, bool add_terminator) {
  state->load_options = text;
  uint32_t units = static_cast<uint32_t>(text.size()) + (add_terminator ? 1 : 0);
  state->loaded_image.LoadOptions = const_cast<char16_t*>(state->load_options.c_str());
  state->loaded_image.LoadOptionsSize = units * 2;
}

void fake_set_memory_map(const std::vector<FakeRange>& ranges) {
  state->map = ranges;
  sort_map();
  bump_map_key();
}

std::vector<FakeRange> fake_memory_map() { return state->map; }
void fake_set_descriptor_size(uint32_t desc_size) { state->desc_size = desc_size; }
uint32_t fake_map_key() { return state->map_key; }

void fake_add_range(const FakeRange& range) {
  state->map.push_back(range);
  sort_map();
  bump_map_key();
}

void fake_fail_call(const std::string& name, int nth, EfiStatus status) {
  state->injections.push_back({name, nth, false, status});
}
void fake_fail_calls_from(const std::string& name, int nth, EfiStatus status) {
  state->injections.push_back({name, nth, true, status});
}
void fake_fail_nth_call(int nth, EfiStatus status) { state->injections.push_back({"", nth, false, status}); }
const std::vector<FakeCall>& fake_calls() { return state->calls; }

int fake_call_count(const std::string& name) {
  int n = 0;
  for (const FakeCall& c : state->calls) n += c.name == name;
  return n;
}

std::string fake_call_names() {
  std::string out;
  for (const FakeCall& c : state->calls) {
    if (!out.empty()) out += ' ';
    out += c.name;
  }
  return out;
}

std::vector<FakePoolBlock> fake_live_pool() { return state->pool; }
std::vector<FakePageBlock> fake_live_pages() { return state->pages; }
int fake_fault_count() { return static_cast<int>(state->faults.size()); }
const std::vector<std::string>& fake_faults() { return state->faults; }
void fake_set_free_pool_hook(void (*hook)(void*, uint32_t)) { state->free_pool_hook = hook; }
bool fake_exit_boot_services_called() { return state->exit_called; }
bool fake_boot_services_exited() { return state->exited; }

void fake_install_table(const EfiGuid& guid, void* table) {
  for (EfiConfigurationTable& t : state->tables) {
    if (efi_guid_equal(t.VendorGuid, guid)) {
      t.VendorTable = table;
      return;
    }
  }
  state->tables.push_back({guid, table});
  publish_tables();
}

void* fake_find_table(const EfiGuid& guid) {
  for (const EfiConfigurationTable& t : state->tables) {
    if (efi_guid_equal(t.VendorGuid, guid)) return t.VendorTable;
  }
  return nullptr;
}

uint32_t fake_table_count() { return static_cast<uint32_t>(state->tables.size()); }

EfiHandle fake_install_protocol(EfiHandle handle, const EfiGuid& guid, void* interface) {
  if (!handle) {
    uint8_t* cell = new uint8_t(0);
    state->handle_cells.push_back(cell);
    handle = cell;
  }
  ProtocolEntry* p = find_protocol(handle, &guid);
  if (p) {
    p->interface = interface;
  } else {
    state->protocols.push_back({handle, guid, interface});
  }
  return handle;
}

void fake_uninstall_protocol(EfiHandle handle, const EfiGuid& guid) {
  for (size_t i = 0; i < state->protocols.size(); i++) {
    if (state->protocols[i].handle == handle && efi_guid_equal(state->protocols[i].guid, guid)) {
      state->protocols.erase(state->protocols.begin() + i);
      return;
    }
  }
}

void fake_set_variable(const std::u16string& name, const EfiGuid& vendor, uint32_t attributes,
                       const std::vector<uint8_t>& data) {
  Variable* v = find_variable(name.c_str(), &vendor);
  if (v) {
    v->attributes = attributes;
    v->data = data;
  } else {
    state->variables.push_back({name, vendor, attributes, data});
  }
}

bool fake_get_variable(const std::u16string& name, const EfiGuid& vendor, std::vector<uint8_t>* data) {
  Variable* v = find_variable(name.c_str(), &vendor);
  if (!v) return false;
  if (data) *data = v->data;
  return true;
}

const std::u16string& fake_console_units() { return state->console; }

std::string fake_console_text() {
  std::string out;
  const std::u16string& u = state->console;
  for (size_t i = 0; i < u.size(); i++) {
    uint32_t c = u[i];
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < u.size() && u[i + 1] >= 0xDC00 && u[i + 1] < 0xE000) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00);
      i++;
    }
    append_utf8(&out, c);
  }
  return out;
}

int fake_output_string_calls() { return state->output_calls; }
void fake_clear_console() {
  state->console.clear();
  state->output_calls = 0;
}
void fake_push_key(uint16_t scan_code, char16_t unicode_char) { state->keys.push_back({scan_code, unicode_char}); }
EfiSimpleTextInputProtocol* fake_con_in() { return &state->con_in; }
uint64_t fake_time_100ns() { return state->clock; }
const std::vector<FakeVirtualMapCall>& fake_virtual_map_calls() { return state->vmap_calls; }

// Used by fake_platform.cpp.
int& fake_fixup_calls_counter() { return state->fixup_calls; }
int fake_fixup_libfdt_got_calls() { return state->fixup_calls; }
