// Bounded printf-style formatter of the UEFI loader: writes into a caller's
// buffer and never past it, converts UTF-16 text to UTF-8 on the way and
// always reports the length the complete output would have had.
//
// Conversions: c d i o p s u x X and %%, flags - + space # 0, width and
// precision (digits or *), qualifiers hh h l ll. "l" on s and c selects
// UTF-16 text (16-bit units). Any other conversion ends the output there.
#pragma once
#include <stdarg.h>
#include <stdint.h>

// Formats into [buffer, buffer + size). The buffer always ends in a NUL when
// size is not 0 (buffer may be null when size is 0). Returns the byte count
// of the whole output without its NUL, whatever the size.
int32_t vformat(char* buffer, uint32_t size, const char* format, va_list args);
int32_t format_string(char* buffer, uint32_t size, const char* format, ...);

// Steps of vformat, exposed for their own tests.

// Argument list wrapper, so that the list can be handed on by pointer on
// every ABI (va_list is an array type on some of them).
struct FormatArgs {
  va_list list;
};

// At a decimal digit: reads all digits (32-bit, wrapping) and leaves the
// cursor on the first non-digit. At "*": consumes it and returns the next
// int argument. Otherwise returns 0 and leaves the cursor.
int32_t read_width_or_precision(const char** cursor, FormatArgs* args);

// Writes value % 10000 as four decimal digits ending just before end and
// returns value / 10000.
uint32_t write_low_4_digits(char* end, uint32_t value);

// Writes a value below 10000 as four decimal digits ending just before end.
void write_4_digits(char* end, uint32_t value);
