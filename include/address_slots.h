// The address-slot table: ten words at the start of .data holding the
// addresses that compiled code of the start-up road and the decoder uses.
// The start-up road adds the run-time displacement to each slot once, after
// which compiled code reads its globals through them.
#pragma once
#include <stdint.h>

enum AddressSlot : uint32_t {
  SLOT_PAYLOAD_END = 0,      // one past uncompressed_size_word
  SLOT_HEAP_NEXT = 1,        // &heap_next
  SLOT_PAYLOAD_START = 2,    // first byte of the XZ stream
  SLOT_HEAP_LIVE_COUNT = 3,  // &heap_live_count
  SLOT_CRC32_TABLE = 4,      // &crc32_lookup_table
  SLOT_HEAP_END = 5,         // &heap_end
  SLOT_HALT = 6,             // halt_with_message (code address)
  SLOT_OUTPUT_BASE = 7,      // &output_base
  SLOT_MACHINE_TYPE = 8,     // &machine_type
  SLOT_HEAP_START = 9,       // &heap_start
  ADDRESS_SLOT_COUNT = 10,
};

#ifdef ORVEX_TARGET
// Defined in the image's .data (image/); one u32 a slot.
extern "C" uint32_t address_slot_table[ADDRESS_SLOT_COUNT];
#else
// Host builds: a table of host addresses, defined by boot/host_slots.cpp.
extern "C" uintptr_t address_slot_table[ADDRESS_SLOT_COUNT];
#endif

// Address held in a slot.
inline uintptr_t slot_address(AddressSlot slot) {
  return static_cast<uintptr_t>(address_slot_table[slot]);
}

// Typed pointer to the global that a slot holds the address of.
template <typename T>
inline T* slot_pointer(AddressSlot slot) {
  return reinterpret_cast<T*>(slot_address(slot));
}
