// The single failure exit of the start-up road and the decoder, and the
// run-time hooks that lead to it (division by zero, stack protector).
#include "boot/halt.h"

#include "boot/report.h"

extern "C" {

[[noreturn]] void halt_with_message(const char* text) {
  report_text("\n\n");
  report_text(text);
  report_text("\n\n -- System halted");
  // Stop for ever with the message in r0, where a debugger finds it.
  register const char* message __asm__("r0") = text;
  for (;;) __asm__ volatile("" : : "r"(message) : "memory");
}

[[noreturn]] void report_division_by_zero() { halt_with_message("Attempting division by 0!"); }

[[noreturn]] void report_buffer_overflow(uint32_t, uint32_t, uint32_t) {
  halt_with_message("detected buffer overflow");
}

[[noreturn]] void report_no_room_to_move() { halt_with_message("No room to move the image below 4 GiB"); }

// Division-by-zero hooks of the run-time's integer division helpers.
[[noreturn]] void __aeabi_idiv0() { report_division_by_zero(); }
[[noreturn]] void __aeabi_ldiv0() { report_division_by_zero(); }

// Stack protector of libfdt: the guard is initialised data, valid before bss
// is cleared; a smashed frame is a detected buffer overflow.
__attribute__((used)) uint32_t __stack_chk_guard = 0x6F72766Eu;
[[noreturn]] void __stack_chk_fail() { report_buffer_overflow(0, 0, 0); }

}  // extern "C"
