// The single failure exit of the start-up road and the decoder, and the
// run-time hooks that lead to it (boot/halt.cpp). The decoder reaches
// halt_with_message through its address slot.
#pragma once
#include <stdint.h>

extern "C" {
// Reports the text and stops for ever with it in r0.
[[noreturn]] void halt_with_message(const char* text);
[[noreturn]] void report_division_by_zero();
[[noreturn]] void report_buffer_overflow(uint32_t, uint32_t, uint32_t);
// The start-up road's move finds no room for the copy below 4 GiB.
[[noreturn]] void report_no_room_to_move();
}
