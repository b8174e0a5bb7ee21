// The address-slot table: words at the start of .data holding the addresses
// that compiled code of the start-up road and the decoder uses. The start-up
// road adds the run-time displacement to each slot once, after which compiled
// code reads its globals through them.
//
// ADDRESS_SLOTS is the one list of the slots, in table order:
// SLOT(enum name, symbol, kind). It makes the table in image/header.S, the
// AddressSlot numbers below, the host table (boot/host_slots.cpp) and the
// image checker's slot checks. Kinds: PAYLOAD_END, PAYLOAD_START (the
// payload's bounds), CODE (a routine), BSS (a global of the heap or the
// decoder), DRIVER_BSS (a global of the decompression driver).
#pragma once

#define ADDRESS_SLOTS(SLOT)                                  \
  SLOT(SLOT_PAYLOAD_END, payload_end, PAYLOAD_END)           \
  SLOT(SLOT_HEAP_NEXT, heap_next, BSS)                       \
  SLOT(SLOT_PAYLOAD_START, payload_start, PAYLOAD_START)     \
  SLOT(SLOT_HEAP_LIVE_COUNT, heap_live_count, BSS)           \
  SLOT(SLOT_CRC32_TABLE, crc32_lookup_table, BSS)            \
  SLOT(SLOT_HEAP_END, heap_end, BSS)                         \
  SLOT(SLOT_HALT, halt_with_message, CODE)                   \
  SLOT(SLOT_OUTPUT_BASE, output_base, DRIVER_BSS)            \
  SLOT(SLOT_MACHINE_TYPE, machine_type, DRIVER_BSS)          \
  SLOT(SLOT_HEAP_START, heap_start, BSS)

#define ADDRESS_SLOT_PLUS_ONE_(name, symbol, kind) +1
#define ADDRESS_SLOT_COUNT (0 ADDRESS_SLOTS(ADDRESS_SLOT_PLUS_ONE_))

#ifndef __ASSEMBLER__
#include <stdint.h>

#define ADDRESS_SLOT_ENUM_(name, symbol, kind) name,
enum AddressSlot : uint32_t { ADDRESS_SLOTS(ADDRESS_SLOT_ENUM_) };
#undef ADDRESS_SLOT_ENUM_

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
#endif
