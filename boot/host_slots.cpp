// Host builds only: the address-slot table filled with host addresses, so
// that the heap and the decoder run unchanged in unit tests and tools.
#include "include/address_slots.h"

extern "C" {
extern uintptr_t heap_start, heap_end, heap_next;
extern int32_t heap_live_count;
extern uint32_t crc32_lookup_table[8 * 256];

uintptr_t address_slot_table[ADDRESS_SLOT_COUNT] = {
    0,                                         // payload end: none on the host
    reinterpret_cast<uintptr_t>(&heap_next),
    0,                                         // payload start: none on the host
    reinterpret_cast<uintptr_t>(&heap_live_count),
    reinterpret_cast<uintptr_t>(crc32_lookup_table),
    reinterpret_cast<uintptr_t>(&heap_end),
    0,                                         // halt routine: none on the host
    0,                                         // output base
    0,                                         // machine type
    reinterpret_cast<uintptr_t>(&heap_start),
};
}
