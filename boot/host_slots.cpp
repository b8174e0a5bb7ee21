// Host builds only: the address-slot table filled with host addresses, so
// that the heap and the decoder run unchanged in unit tests and tools. Slots
// of the payload, the halt routine and the driver stay 0 (the host has none
// of them).
#include "include/address_slots.h"

extern "C" {
extern uintptr_t heap_start, heap_end, heap_next;
extern int32_t heap_live_count;
extern uint32_t crc32_lookup_table[8 * 256];

#define HOST_SLOT_PAYLOAD_END(symbol) 0
#define HOST_SLOT_PAYLOAD_START(symbol) 0
#define HOST_SLOT_CODE(symbol) 0
#define HOST_SLOT_DRIVER_BSS(symbol) 0
#define HOST_SLOT_BSS(symbol) reinterpret_cast<uintptr_t>(&symbol)
#define HOST_SLOT(name, symbol, kind) HOST_SLOT_##kind(symbol),
uintptr_t address_slot_table[ADDRESS_SLOT_COUNT] = {ADDRESS_SLOTS(HOST_SLOT)};
}
