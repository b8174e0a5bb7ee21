// The fake firmware's state, call log and fault injection, system table and
// the boot services no other fake file offers (see fake_firmware.h); the
// services live in fake_memory.cpp, fake_events.cpp, fake_protocols.cpp,
// fake_tables.cpp, fake_runtime.cpp and fake_console.cpp.
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include "tests/fakefw/fake_state.h"

// Holds the one state object that the fake services share, and builds it afresh for each test.
// fake_reset() frees the previous state, lets each group of services fill in its table entries,
// and then adds the remaining boot services and the loaded image. Logged services pass through
// fake_call_begin(), which notes the call and picks any failure to inject, and fake_call_end(),
// which stores the final status. Misuse is collected as fault texts for the test to examine rather
// than stopping the run. The other accessors read this state, so fake_reset() must come before
// them.
FakeState* fake_state;

namespace {

// Mapped once per process and kept across fake_reset().
uint8_t* ram;

void ensure_ram() {
  if (ram) return;
  // The fake RAM has to sit at its exact address, so MAP_FIXED replaces whatever was mapped there.
  // MAP_NORESERVE avoids reserving swap for the whole range up front.
  void* p = mmap(reinterpret_cast<void*>(FAKE_RAM_BASE), FAKE_RAM_SIZE, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | MAP_NORESERVE, -1, 0);
  // This also catches a failed mmap, whose result differs from the wanted address.
  if (p != reinterpret_cast<void*>(FAKE_RAM_BASE)) abort();
  ram = static_cast<uint8_t*>(p);
}

const char* kind_text(FakeCallKind kind) {
  switch (kind) {
    case FAKE_CONSOLE:
      return "console output";
    default:
      return "boot service";
  }
}

}  // namespace

void fake_fault(const std::string& text) { fake_state->faults.push_back(text); }

void fake_bump_map_key() { fake_state->map_key++; }

// ---------------------------------------------------------------------------
// Call log and injection
// ---------------------------------------------------------------------------
int fake_call_begin(const char* name, FakeCallKind kind, EfiStatus* injected) {
  FakeCall call{name, EFI_SUCCESS, false, fake_state->exit_called};
  int index = static_cast<int>(fake_state->calls.size());
  // Counts from 1 over all logged calls, whatever their name.
  int position = index + 1;
  // Counts from 1 per name: a name seen for the first time starts from 0 in the map and is raised
  // at once.
  int occurrence = ++fake_state->per_name[name];
  *injected = EFI_SUCCESS;
  // There are two stages. Once ExitBootServices has been called, boot and console services are
  // refused but other kinds, such as memory services, still work; once it has succeeded, only
  // runtime services do.
  if (fake_state->exit_called && (kind == FAKE_BOOT_SERVICE || kind == FAKE_CONSOLE)) {
    fake_fault(std::string(kind_text(kind)) + " " + name + " after ExitBootServices");
    *injected = EFI_UNSUPPORTED;
  } else if (fake_state->exited && kind != FAKE_RUNTIME_SERVICE) {
    // Once ExitBootServices has succeeded there are no boot services left,
    // memory allocation included: only runtime services remain.
    fake_fault(std::string("memory service ") + name + " after a successful ExitBootServices");
    *injected = EFI_UNSUPPORTED;
  }
  for (const Injection& in : fake_state->injections) {
    // An entry without a name matches one position in the whole log. A named one counts that name
    // only: with nth 2, the second call fails, and with from_on the third and later ones fail too.
    bool hit = in.name.empty() ? position == in.nth
                               : (in.name == name && (in.from_on ? occurrence >= in.nth : occurrence == in.nth));
    // The first match wins, and a refusal decided above is not replaced or marked as injected.
    if (hit && *injected == EFI_SUCCESS) {
      *injected = in.status;
      call.injected = true;
    }
  }
  // Logged even when the call is about to fail, so injected and refused calls count towards later
  // positions.
  fake_state->calls.push_back(call);
  return index;
}

EfiStatus fake_call_end(int index, EfiStatus status) {
  // Looks the entry up by index, since calls nested inside this one may have grown the vector and
  // moved its elements.
  fake_state->calls[index].status = status;
  return status;
}

namespace {

// ---------------------------------------------------------------------------
// Boot services: the rest
// ---------------------------------------------------------------------------
EfiStatus fw_refused(const char* name) {
  BEGIN(name, FAKE_BOOT_SERVICE);
  // Records a fault as well as failing, so a loader that ignores the status still leaves a trace
  // for the test.
  fake_fault(std::string("unexpected boot service ") + name);
  END(EFI_UNSUPPORTED);
}

// The TPL and memory helpers are not logged, so they do not shift the positions that
// fake_fail_nth_call() counts.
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
// memmove keeps overlapping ranges correct.
void fw_copy_mem(void* d, const void* s, EfiUintn n) { memmove(d, s, n); }
// The size comes before the value here, the reverse of memset.
void fw_set_mem(void* b, EfiUintn n, uint8_t v) { memset(b, v, n); }
EfiStatus fw_create_event_ex(uint32_t, EfiTpl, EfiEventNotify, const void*, const EfiGuid*, EfiEvent*) {
  return fw_refused("CreateEventEx");
}

}  // namespace

// ---------------------------------------------------------------------------
// Public API
// ---------------------------------------------------------------------------
void fake_reset() {
  ensure_ram();
  if (fake_state) {
    // Pool blocks, events and handle cells are held by plain pointers, so they must go before the
    // state that lists them.
    for (const FakePoolBlock& b : fake_state->pool) free(b.address);
    for (FakeEvent* e : fake_state->events) delete e;
    for (uint8_t* h : fake_state->handle_cells) delete h;
    delete fake_state;
  }
  fake_state = new FakeState();
  FakeState& s = *fake_state;
  s.desc_size = 48;
  s.map_key = 0x1000;
  s.cpu = {0x60000153, 0x00C5187D, 0, 0x10201105, 0x600001D3, 0x00C5187D, 0, 0x400000, 0x40000};

  // The service groups come after fake_state is set, and before the loaded image is installed
  // through fake_install_protocol().
  fake_memory_services(&s);
  fake_event_services(&s);
  fake_protocol_services(&s);
  fake_table_services(&s);
  fake_runtime_services(&s);
  fake_console_services(&s);

  s.bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
  s.bs.Hdr.HeaderSize = sizeof(EfiBootServices);
  s.bs.RaiseTPL = fw_raise_tpl;
  s.bs.RestoreTPL = fw_restore_tpl;
  s.bs.ReinstallProtocolInterface = fw_reinstall_protocol_interface;
  s.bs.RegisterProtocolNotify = fw_register_protocol_notify;
  s.bs.LoadImage = fw_load_image;
  s.bs.StartImage = fw_start_image;
  s.bs.Exit = fw_exit;
  s.bs.UnloadImage = fw_unload_image;
  s.bs.GetNextMonotonicCount = fw_get_next_monotonic_count;
  s.bs.SetWatchdogTimer = fw_set_watchdog_timer;
  s.bs.OpenProtocolInformation = fw_open_protocol_information;
  s.bs.ProtocolsPerHandle = fw_protocols_per_handle;
  s.bs.InstallMultipleProtocolInterfaces = fw_install_multiple;
  s.bs.UninstallMultipleProtocolInterfaces = fw_uninstall_multiple;
  s.bs.CalculateCrc32 = fw_calculate_crc32;
  s.bs.CopyMem = fw_copy_mem;
  s.bs.SetMem = fw_set_mem;
  s.bs.CreateEventEx = fw_create_event_ex;

  s.st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
  // Major version in the high half, minor in the low half: 2 and 70 stand for UEFI 2.7.
  s.st.Hdr.Revision = (2u << 16) | 70;
  s.st.Hdr.HeaderSize = sizeof(EfiSystemTable);
  s.st.RuntimeServices = &s.rs;
  s.st.BootServices = &s.bs;

  s.loaded_image.Revision = 0x1000;
  s.loaded_image.SystemTable = &s.st;
  s.loaded_image.ImageBase = reinterpret_cast<void*>(0x7F000000);
  s.loaded_image.ImageSize = 0x100000;
  s.loaded_image.ImageCodeType = EfiLoaderCode;
  s.loaded_image.ImageDataType = EfiLoaderData;
  // The image handle is the address of a cell inside the state, so it changes with the state and
  // must be fetched again after a reset.
  fake_install_protocol(&s.image_handle_cell, EFI_LOADED_IMAGE_PROTOCOL_GUID, &s.loaded_image);

  // No table carries over from the previous test; it must be set again before code that uses it
  // runs.
  system_table = nullptr;
}

EfiSystemTable* fake_system_table() { return &fake_state->st; }
EfiHandle fake_image_handle() { return &fake_state->image_handle_cell; }
EfiLoadedImageProtocol* fake_loaded_image() { return &fake_state->loaded_image; }
FakeCpu& fake_cpu() { return fake_state->cpu; }

void fake_set_load_options(const std::u16string& text, bool add_terminator) {
  // The state keeps its own copy, because LoadOptions points into it and has to outlive the
  // caller's string.
  fake_state->load_options = text;
  // The size is in bytes: "ab" gives 6 with the terminator and 4 without. The 0 is in memory
  // either way; only the size leaves it out.
  uint32_t units = static_cast<uint32_t>(text.size()) + (add_terminator ? 1 : 0);
  fake_state->loaded_image.LoadOptions = const_cast<char16_t*>(fake_state->load_options.c_str());
  fake_state->loaded_image.LoadOptionsSize = units * 2;
}

void fake_fail_call(const std::string& name, int nth, EfiStatus status) {
  // Occurrences are counted from the last fake_reset(), not from this call, so nth must include
  // calls already made.
  fake_state->injections.push_back({name, nth, false, status});
}
void fake_fail_calls_from(const std::string& name, int nth, EfiStatus status) {
  fake_state->injections.push_back({name, nth, true, status});
}
// The empty name makes fake_call_begin() compare nth with the position in the whole log.
void fake_fail_nth_call(int nth, EfiStatus status) { fake_state->injections.push_back({"", nth, false, status}); }
const std::vector<FakeCall>& fake_calls() { return fake_state->calls; }

int fake_call_count(const std::string& name) {
  int n = 0;
  // Counts every logged call of that name, including those that failed or were injected.
  for (const FakeCall& c : fake_state->calls) n += c.name == name;
  return n;
}

std::string fake_call_names() {
  std::string out;
  for (const FakeCall& c : fake_state->calls) {
    if (!out.empty()) out += ' ';
    out += c.name;
  }
  return out;
}

// Returns a copy, so a test can keep it and compare it with a later one; fake_calls() and
// fake_faults() return live references instead.
std::vector<FakePoolBlock> fake_live_pool() { return fake_state->pool; }
std::vector<FakePageBlock> fake_live_pages() { return fake_state->pages; }
int fake_fault_count() { return static_cast<int>(fake_state->faults.size()); }
const std::vector<std::string>& fake_faults() { return fake_state->faults; }
void fake_set_free_pool_hook(void (*hook)(void*, uint32_t)) { fake_state->free_pool_hook = hook; }
bool fake_exit_boot_services_called() { return fake_state->exit_called; }
bool fake_boot_services_exited() { return fake_state->exited; }

// Used by fake_platform.cpp.
int& fake_fixup_calls_counter() { return fake_state->fixup_calls; }
int fake_fixup_libfdt_got_calls() { return fake_state->fixup_calls; }
