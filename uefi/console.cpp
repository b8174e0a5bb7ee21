// Leveled logging and UTF-8 to UCS-2 console output: see console.h.
#include "uefi/console.h"

#include <stdarg.h>

#include "uefi/format.h"
#include "uefi/utf16.h"

int32_t log_level = 7;

namespace {

constexpr uint32_t CHUNK_UNITS = 130;
constexpr uint32_t CHUNK_FLUSH_ABOVE = 125;

// Decodes one character at text[0] (not NUL). Invalid UTF-8 (a stray
// continuation or 0xF8..0xFF lead, a broken, overlong, surrogate or
// out-of-range sequence) gives the lead byte's value, one byte long.
// A following byte that breaks a sequence is not read past.
uint32_t decode_utf8(const uint8_t* text, uint32_t* used) {
  uint32_t lead = text[0];
  *used = 1;
  if (lead < 0x80) return lead;
  uint32_t length;
  uint32_t value;
  uint32_t minimum;
  if ((lead & 0xE0) == 0xC0) {
    length = 2;
    value = lead & 0x1F;
    minimum = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3;
    value = lead & 0x0F;
    minimum = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4;
    value = lead & 0x07;
    minimum = 0x10000;
  } else {
    return lead;
  }
  for (uint32_t i = 1; i < length; i++) {
    uint32_t next = text[i];
    if ((next & 0xC0) != 0x80) return lead;
    value = (value << 6) | (next & 0x3F);
  }
  if (value < minimum || value >= 0x110000 || (value >= 0xD800 && value <= 0xDFFF)) return lead;
  *used = length;
  return value;
}

}  // namespace

void console_write(const char* text) {
  char16_t chunk[CHUNK_UNITS];
  uint32_t n = 0;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(text);
  while (*p != 0) {
    if (*p == 0x0A) chunk[n++] = 0x000D;
    uint32_t used;
    uint32_t value = decode_utf8(p, &used);
    if (value >= 0x10000) {
      chunk[n++] = high_surrogate_of(value);
      chunk[n++] = low_surrogate_of(value);
    } else {
      chunk[n++] = static_cast<char16_t>(value);
    }
    p += used;
    if (n > CHUNK_FLUSH_ABOVE || *p == 0) {
      chunk[n] = 0;
      console_write_ucs2(chunk);
      n = 0;
    }
  }
}

int32_t log_printf(const char* format, ...) {
  int32_t level = -1;
  bool marker = false;
  if (format[0] == 0x01) {
    char c = format[1];
    if (c >= '0' && c <= '7') {
      level = c - '0';
      marker = true;
    } else if (c == 'c') {
      marker = true;
    }
  }
  if (level >= log_level) return 0;
  if (level != -1) console_write("EFI stub: ");
  const char* text = marker ? format + 2 : format;

  char buffer[LOG_BUFFER_SIZE];
  va_list list;
  va_start(list, format);
  int32_t length = vformat(buffer, sizeof(buffer), text, list);
  va_end(list);
  console_write(buffer);
  if (static_cast<uint32_t>(length) > LOG_BUFFER_SIZE - 1) {
    console_write("[Message truncated]\n");
    return -1;
  }
  return length;
}
