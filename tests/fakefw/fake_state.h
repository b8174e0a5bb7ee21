// What the fake firmware's files share (fake_firmware.cpp and the service
// files fake_memory.cpp, fake_events.cpp, fake_protocols.cpp,
// fake_tables.cpp, fake_runtime.cpp, fake_console.cpp): the one state record
// that fake_reset() renews, and the call-log macros of its services.
#pragma once
#include <stdint.h>

#include <map>
#include <string>
#include <vector>

#include "tests/fakefw/fake_firmware.h"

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

extern FakeState* fake_state;

// Records a fault of the code under test.
void fake_fault(const std::string& text);
// The memory map changed: its key moves on.
void fake_bump_map_key();

// Opens a service call in the call log (BEGIN returns the injected status
// when the test injects one) and closes it with the status returned (END).
#define BEGIN(name, kind)                              \
  EfiStatus injected_;                                 \
  int call_ = fake_call_begin(name, kind, &injected_); \
  if (injected_ != EFI_SUCCESS) return fake_call_end(call_, injected_)
#define END(status) return fake_call_end(call_, (status))

// Each service file fills its entries of the tables in the new state
// (called by fake_reset).
void fake_memory_services(FakeState* s);    // memory map, pages, pool, ExitBootServices
void fake_event_services(FakeState* s);     // events, timers, Stall
void fake_protocol_services(FakeState* s);  // handles, protocols, device paths
void fake_table_services(FakeState* s);     // configuration tables
void fake_runtime_services(FakeState* s);   // variables, SetVirtualAddressMap, the rest refused
void fake_console_services(FakeState* s);   // ConOut, ConIn and its key event
// The protocol of guid on handle, or null.
ProtocolEntry* fake_find_protocol(EfiHandle handle, const EfiGuid* guid);
