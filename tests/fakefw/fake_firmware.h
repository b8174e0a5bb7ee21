// A fake UEFI firmware for loader tests, built for 32-bit ARM Linux and run
// under qemu-arm. It offers a system table with boot and runtime services,
// a text console, handles and protocols, configuration tables, variables, a
// memory map backed by real memory, and:
//   - records every call (service name and returned status, in order);
//   - fails any chosen call with a chosen status (by name and occurrence, or
//     by position in the whole call sequence);
//   - tracks every page and pool allocation (leaks, double frees, frees of
//     unknown blocks are counted as faults);
//   - once ExitBootServices has been called, counts any boot service other
//     than memory allocation (and any console output) as a fault and refuses
//     it with EFI_UNSUPPORTED; once it has succeeded, memory allocation too.
// Fake protocols of other files take part in the call log and in fault
// injection through fake_call_begin/fake_call_end.
#pragma once
#include <stdint.h>

#include <string>
#include <vector>

#include "uefi/efi.h"

// RAM of the fake: a fixed region of real memory that the default memory map
// describes as conventional memory.
constexpr uint32_t FAKE_RAM_BASE = 0x80000000u;
constexpr uint32_t FAKE_RAM_SIZE = 0x10000000u;  // 256 MiB

struct FakeCall {
  std::string name;    // service name, e.g. "AllocatePool", "OutputString"
  EfiStatus status;    // what the call returned
  bool injected;       // the status was injected by the test
  bool after_exit;     // made after the first ExitBootServices call
};

struct FakeRange {
  uint32_t type;       // EFI memory type
  uint64_t start;
  uint64_t pages;
  uint64_t attribute;
  uint64_t virtual_start;
};

struct FakePoolBlock {
  void* address;
  uint32_t size;
  uint32_t type;
};

struct FakePageBlock {
  uint64_t address;
  uint64_t pages;
  uint32_t type;
};

struct FakeCpu {
  uint32_t cpsr;        // CPSR before ExitBootServices succeeded
  uint32_t sctlr;
  uint32_t hsctlr;
  uint32_t id_mmfr0;
  uint32_t cpsr_after_exit;   // CPSR once ExitBootServices succeeded
  uint32_t sctlr_after_exit;
  uint32_t hsctlr_after_exit;
  // Facts of the image the loader reads: the kernel's uncompressed size and
  // the bss it needs above itself.
  uint32_t kernel_size;
  uint32_t kernel_bss;
};

// What a run of the loader's entry ended in.
struct FakeBootResult {
  bool handed_over;     // uefi_handover_entry was called
  EfiStatus status;     // uefi_entry's status when it returned
  uint32_t kernel_address;
  const void* tree;
  uint32_t tree_size;
};

// One SetVirtualAddressMap call as the fake saw it.
struct FakeVirtualMapCall {
  uint32_t map_size;
  uint32_t desc_size;
  uint32_t desc_version;
  std::vector<uint8_t> descriptors;  // copy of the map handed in
};

// ---------------------------------------------------------------------------
// Set-up
// ---------------------------------------------------------------------------
// Resets everything: default memory map (FAKE_RAM, some runtime and MMIO
// ranges), descriptor size 48, no tables, no handles but the image handle
// with a loaded-image protocol, no variables, SVC mode with MMU on and an
// LPAE-capable ID_MMFR0; sets the loader's system_table to null.
void fake_reset();
EfiSystemTable* fake_system_table();
EfiHandle fake_image_handle();
EfiLoadedImageProtocol* fake_loaded_image();
// Load options as UTF-16 units (a terminating 0 unit is added when
// add_terminator) ; the size in bytes can be overridden afterwards through
// fake_loaded_image()->LoadOptionsSize.
void fake_set_load_options(const std::u16string& text, bool add_terminator = true);
FakeCpu& fake_cpu();

// Memory map: replaces the whole map (ranges need not be backed by memory
// unless the loader writes there; FAKE_RAM is).
void fake_set_memory_map(const std::vector<FakeRange>& ranges);
std::vector<FakeRange> fake_memory_map();
void fake_set_descriptor_size(uint32_t desc_size);  // >= 40
uint32_t fake_map_key();
// Adds runtime ranges before FAKE_RAM to the default map (see fake_reset).
void fake_add_range(const FakeRange& range);

// ---------------------------------------------------------------------------
// Call log and fault injection
// ---------------------------------------------------------------------------
// Fails the n-th call (1-based) of the named service with status.
void fake_fail_call(const std::string& name, int nth, EfiStatus status);
// Fails every call of the named service from the n-th on.
void fake_fail_calls_from(const std::string& name, int nth, EfiStatus status);
// Fails the n-th call (1-based) of all calls, whatever the service.
void fake_fail_nth_call(int nth, EfiStatus status);
const std::vector<FakeCall>& fake_calls();
int fake_call_count(const std::string& name);
// Names of all calls in order, joined with ' ' (handy in assertions).
std::string fake_call_names();

// For fake services and protocols: call first; returns the index of the call
// and sets *injected to the status to return instead of doing the work
// (EFI_SUCCESS when the call should go ahead). boot_service: the call is a
// boot service other than memory allocation or console output (refused after
// ExitBootServices).
enum FakeCallKind : uint32_t {
  FAKE_MEMORY_SERVICE = 0,   // allowed after a failed ExitBootServices only
  FAKE_BOOT_SERVICE = 1,     // refused after ExitBootServices
  FAKE_RUNTIME_SERVICE = 2,  // allowed after ExitBootServices
  FAKE_CONSOLE = 3,          // refused after ExitBootServices
};
int fake_call_begin(const char* name, FakeCallKind kind, EfiStatus* injected);
EfiStatus fake_call_end(int index, EfiStatus status);

// ---------------------------------------------------------------------------
// Allocation tracking and faults
// ---------------------------------------------------------------------------
std::vector<FakePoolBlock> fake_live_pool();
std::vector<FakePageBlock> fake_live_pages();
// Faults seen: double frees, frees of unknown blocks or ranges, refused calls
// after ExitBootServices, console output after ExitBootServices.
int fake_fault_count();
const std::vector<std::string>& fake_faults();
// Called with each pool block just before FreePool releases it (null: none).
void fake_set_free_pool_hook(void (*hook)(void* block, uint32_t size));
bool fake_exit_boot_services_called();
bool fake_boot_services_exited();   // ExitBootServices succeeded

// ---------------------------------------------------------------------------
// Configuration tables, handles, protocols, variables
// ---------------------------------------------------------------------------
void fake_install_table(const EfiGuid& guid, void* table);
void* fake_find_table(const EfiGuid& guid);  // null when absent
uint32_t fake_table_count();
// Installs interface under guid on handle (null: a new handle); returns it.
EfiHandle fake_install_protocol(EfiHandle handle, const EfiGuid& guid, void* interface);
void fake_uninstall_protocol(EfiHandle handle, const EfiGuid& guid);
void fake_set_variable(const std::u16string& name, const EfiGuid& vendor, uint32_t attributes,
                       const std::vector<uint8_t>& data);
bool fake_get_variable(const std::u16string& name, const EfiGuid& vendor, std::vector<uint8_t>* data);

// ---------------------------------------------------------------------------
// Console, keys, time
// ---------------------------------------------------------------------------
// Everything written through ConOut, as UTF-16 units and as UTF-8.
const std::u16string& fake_console_units();
std::string fake_console_text();
int fake_output_string_calls();
void fake_clear_console();
void fake_push_key(uint16_t scan_code, char16_t unicode_char);
EfiSimpleTextInputProtocol* fake_con_in();   // set ConIn to null to remove it
uint64_t fake_time_100ns();  // virtual clock, advanced by Stall and timers

// ---------------------------------------------------------------------------
// Runtime
// ---------------------------------------------------------------------------
const std::vector<FakeVirtualMapCall>& fake_virtual_map_calls();

// ---------------------------------------------------------------------------
// Running the loader
// ---------------------------------------------------------------------------
// Calls uefi_entry(fake_image_handle(), fake_system_table()) and catches the
// hand-over.
FakeBootResult fake_run_entry();
// Calls fn() the same way (for tests of a single step that may hand over).
FakeBootResult fake_run(EfiStatus (*fn)(void* context), void* context);
int fake_fixup_libfdt_got_calls();
