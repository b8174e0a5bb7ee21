// UTF-16 code units as the firmware hands them over (load options, file
// names, %ls text) and as the console takes them: surrogate pairs. Used by
// the console, the command line and the formatter.
#pragma once
#include <stdint.h>

inline bool is_high_surrogate(uint32_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
inline bool is_low_surrogate(uint32_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// The code point of a high and a low surrogate.
inline uint32_t join_surrogates(uint32_t high, uint32_t low) {
  return 0x10000 + ((high - 0xD800) << 10) + (low - 0xDC00);
}

// The two units of a code point from 0x10000 up.
inline char16_t high_surrogate_of(uint32_t value) { return static_cast<char16_t>(0xD7C0 + (value >> 10)); }
inline char16_t low_surrogate_of(uint32_t value) { return static_cast<char16_t>(0xDC00 + (value & 0x3FF)); }

