// Console output of the UEFI loader: leveled log messages and UTF-8 text
// written to the firmware's text console as UCS-2.
#pragma once
#include <stdint.h>

// Messages of level L (from the marker "\x01" "L", L = 0..7) are shown when
// L < log_level. 7 at load; "quiet" sets 4, "efi=debug" sets 10.
extern int32_t log_level;

// Level markers, written in front of a log text: LOG_ERROR "ERROR: ...".
// "\x01" and a digit 0..7 give the level; "\x01" "c" is skipped and gives
// none; a text without a marker has no level and is always shown.
#ifndef LOG_ERROR
#define LOG_ERROR "\x01" "3"
#define LOG_WARNING "\x01" "4"
#define LOG_INFO "\x01" "6"
#define LOG_DEBUG "\x01" "7"
#endif
#define LOG_CONT "\x01" "c"

constexpr uint32_t LOG_BUFFER_SIZE = 256;

// Formats a message (conversions of format.h) after its optional level
// marker and writes it when its level is below log_level, prefixed by
// "EFI stub: " when it has a level. Returns 0 when not shown, the length
// when shown whole, -1 when cut at 255 bytes (then "[Message truncated]\n"
// follows).
int32_t log_printf(const char* format, ...);

// Writes a NUL-terminated UTF-8 text whole: no level test, no prefix.
// A carriage return goes before every line feed; invalid UTF-8 bytes are
// shown as U+0080..U+00FF; characters above U+FFFF as surrogate pairs.
void console_write(const char* text);

// Writes a NUL-terminated UCS-2 text through ConOut->OutputString and
// returns its status (firmware builds only).
uint32_t console_write_ucs2(const char16_t* text);
