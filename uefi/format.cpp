// Bounded formatter: see format.h.
#include "uefi/format.h"

#include <stddef.h>

#include "uefi/utf16.h"

namespace {

// The first five flags come from the format text. The last three are set by format_conversion once
// it knows the conversion character or the "l" qualifier.
constexpr uint32_t FLAG_LEFT = 1u << 0;
constexpr uint32_t FLAG_PLUS = 1u << 1;
constexpr uint32_t FLAG_SPACE = 1u << 2;
constexpr uint32_t FLAG_ALTERNATE = 1u << 3;
constexpr uint32_t FLAG_ZERO = 1u << 4;
constexpr uint32_t FLAG_SIGNED = 1u << 5;
constexpr uint32_t FLAG_LOWER = 1u << 6;
constexpr uint32_t FLAG_WIDE = 1u << 7;

enum Qualifier : uint8_t { QUAL_NONE, QUAL_HH, QUAL_H, QUAL_L, QUAL_LL };

constexpr int32_t NO_PRECISION = -1;
constexpr int64_t UNLIMITED = 0x7FFFFFFF;
// The longest digit string is a 64-bit value in octal, 22 digits. Decimal fills at most 20 places
// and hexadecimal 16.
constexpr uint32_t DIGIT_AREA_SIZE = 22;

// position counts every byte of the complete output and may run past size. Stores are checked
// against size, so the final position is the length to report.
struct FormatOutput {
  char* buffer;
  uint32_t size;
  uint32_t position;
};

struct FormatDirective {
  uint32_t flags;
  // 64 bits wide, so that negating it or subtracting lengths from it cannot overflow. It is not
  // negative once parsed, since a negative width becomes FLAG_LEFT.
  int64_t width;
  int64_t precision;  // NO_PRECISION when absent
  Qualifier qualifier;
  char conversion;
};

void put_byte(FormatOutput* out, char c) {
  if (out->position < out->size) out->buffer[out->position] = c;
  out->position++;
}

// Counts `count` copies of c; stores only those that fit.
void put_repeat(FormatOutput* out, char c, int64_t count) {
  // Callers pass plain differences such as width minus length, which are negative when the text is
  // wider than its field. Adding one to position would move it backwards.
  if (count <= 0) return;
  while (count > 0 && out->position < out->size) {
    out->buffer[out->position++] = c;
    count--;
  }
  // What did not fit is added in one step, so a huge width costs no loop beyond the end of the
  // buffer.
  out->position += static_cast<uint32_t>(count);
}

// A multi-byte sequence from UTF-16 text is stored only when it and one
// more byte fit, so a cut buffer never ends inside such a character.
void put_sequence(FormatOutput* out, const uint8_t* bytes, uint32_t length) {
  if (length == 1) {
    put_byte(out, static_cast<char>(bytes[0]));
    return;
  }
  uint32_t start = out->position;
  // The order of the tests keeps the unsigned subtraction from wrapping. With size 8 and start 5,
  // two bytes fit and leave room for the NUL, but three do not.
  if (out->size >= 1 && start < out->size && length <= out->size - 1 - start) {
    for (uint32_t i = 0; i < length; i++) out->buffer[start + i] = static_cast<char>(bytes[i]);
  } else if (start < out->size) {
    // Ends the text before the dropped character. position then reaches at least size, so no later
    // byte is stored after this NUL, and the one finish writes lands behind it.
    out->buffer[start] = 0;
  }
  out->position = start + length;
}

// UTF-8 bytes of one code point; returns the count.
uint32_t encode_utf8(uint32_t value, uint8_t* bytes) {
  // bytes must have room for 4. For example 0x20AC takes the three-byte branch and gives E2 82 AC.
  if (value < 0x80) {
    bytes[0] = static_cast<uint8_t>(value);
    return 1;
  }
  if (value < 0x800) {
    bytes[0] = static_cast<uint8_t>(0xC0 | (value >> 6));
    bytes[1] = static_cast<uint8_t>(0x80 | (value & 0x3F));
    return 2;
  }
  if (value < 0x10000) {
    bytes[0] = static_cast<uint8_t>(0xE0 | (value >> 12));
    bytes[1] = static_cast<uint8_t>(0x80 | ((value >> 6) & 0x3F));
    bytes[2] = static_cast<uint8_t>(0x80 | (value & 0x3F));
    return 3;
  }
  bytes[0] = static_cast<uint8_t>(0xF0 | (value >> 18));
  bytes[1] = static_cast<uint8_t>(0x80 | ((value >> 12) & 0x3F));
  bytes[2] = static_cast<uint8_t>(0x80 | ((value >> 6) & 0x3F));
  bytes[3] = static_cast<uint8_t>(0x80 | (value & 0x3F));
  return 4;
}

struct Utf16Extent {
  uint32_t units;  // code units taken
  uint32_t bytes;  // UTF-8 bytes they give
};

// Measures UTF-16 text up to a 0 unit or the byte limit. A unit is read
// only while at least one byte of the limit remains, and the unit after a
// high surrogate only when 4 bytes remain, so a counted (unterminated)
// text is never read past the units that fit.
Utf16Extent measure_utf16(const uint16_t* text, int64_t limit) {
  Utf16Extent extent = {0, 0};
  int64_t remaining = limit;
  while (remaining > 0) {
    uint32_t unit = text[extent.units];
    if (unit == 0) break;
    uint32_t need;
    uint32_t take = 1;
    if (unit < 0x80) {
      need = 1;
    } else if (unit < 0x800) {
      need = 2;
    } else if (is_high_surrogate(unit)) {
      // Telling a pair from a lone surrogate means reading the next unit, so this stops even where
      // the 3 bytes of a lone one would still fit.
      if (remaining < 4) break;
      if (is_low_surrogate(text[extent.units + 1])) {
        need = 4;
        take = 2;
      } else {
        need = 3;
      }
    } else {
      // Also covers a lone low surrogate. put_utf16 replaces lone surrogates by U+FFFD, which
      // takes 3 bytes too, so the measured and written lengths agree.
      need = 3;
    }
    // Characters are taken whole: with 2 bytes left, a 3-byte character ends the text and the
    // limit is not filled up.
    if (need > remaining) break;
    remaining -= need;
    extent.bytes += need;
    extent.units += take;
  }
  return extent;
}

// Converts exactly the units that measure_utf16 took.
void put_utf16(FormatOutput* out, const uint16_t* text, uint32_t units) {
  uint32_t i = 0;
  while (i < units) {
    uint32_t unit = text[i++];
    uint32_t value = unit;
    if (is_high_surrogate(unit)) {
      // measure_utf16 takes pairs whole, so a high surrogate in last place is unpaired, and the
      // unit behind it need not be looked at.
      if (i < units && is_low_surrogate(text[i])) {
        value = join_surrogates(unit, text[i]);
        i++;
      } else {
        value = 0xFFFD;
      }
    } else if (is_low_surrogate(unit)) {
      value = 0xFFFD;
    }
    uint8_t bytes[4];
    uint32_t length = encode_utf8(value, bytes);
    put_sequence(out, bytes, length);
  }
}

// The text is measured before it is written, because right-aligned output needs its padding first.
// Precision and width both count output bytes, not characters: a two-byte character in a field of
// 5 gets 3 spaces.
void format_text(FormatOutput* out, const FormatDirective* directive, const void* pointer) {
  int64_t limit = directive->precision == NO_PRECISION ? UNLIMITED : directive->precision;
  const char* bytes = static_cast<const char*>(pointer);
  const uint16_t* units = nullptr;
  uint32_t length = 0;
  uint32_t unit_count = 0;
  if (pointer == nullptr) {
    bytes = "(null)";
    // "(null)" appears whole or not at all: a precision below 6 leaves only the padding. units
    // stays null here, so the wide form also goes through the byte loop.
    length = limit >= 6 ? 6 : 0;
  } else if (directive->flags & FLAG_WIDE) {
    units = static_cast<const uint16_t*>(pointer);
    Utf16Extent extent = measure_utf16(units, limit);
    length = extent.bytes;
    unit_count = extent.units;
  } else {
    while (length < limit && bytes[length] != 0) length++;
  }
  int64_t pad = directive->width - static_cast<int64_t>(length);
  if (!(directive->flags & FLAG_LEFT)) put_repeat(out, ' ', pad);
  if (units != nullptr) {
    put_utf16(out, units, unit_count);
  } else {
    for (uint32_t i = 0; i < length; i++) put_byte(out, bytes[i]);
  }
  if (directive->flags & FLAG_LEFT) put_repeat(out, ' ', pad);
}

// Decimal digits of a 64-bit value in base-10000 groups, with 32-bit
// arithmetic only. Returns the first digit (leading zeros skipped).
char* write_decimal(char* end, uint64_t value) {
  // The value is split into 16-bit parts, and each part's weight into base-10000 groups: 2^16 is
  // 6|5536, 2^32 is 42|9496|7296 and 2^48 is 281|4749|7671|0656. Each sum below adds one column
  // plus the carry from the column before, and all stay below 2^32. For 70000, d0 is 4464 and d1
  // is 1: the first sum is 10000, which writes 0000 and carries 1, and the next is 1 + 6 = 7,
  // giving "70000" once leading zeros are skipped.
  uint32_t d0 = static_cast<uint32_t>(value) & 0xFFFF;
  uint32_t d1 = static_cast<uint32_t>(value >> 16) & 0xFFFF;
  uint32_t d2 = static_cast<uint32_t>(value >> 32) & 0xFFFF;
  uint32_t d3 = static_cast<uint32_t>(value >> 48) & 0xFFFF;
  char* p = end;
  uint32_t q = d0 + 5536 * d1 + 7296 * d2 + 656 * d3;
  q = write_low_4_digits(p, q);
  p -= 4;
  q = q + 6 * d1 + 9496 * d2 + 7671 * d3;
  q = write_low_4_digits(p, q);
  p -= 4;
  q = q + 42 * d2 + 4749 * d3;
  q = write_low_4_digits(p, q);
  p -= 4;
  q = q + 281 * d3;
  q = write_low_4_digits(p, q);
  p -= 4;
  // The last carry is at most 1844, the top group of 2^64 - 1, so it needs no further division.
  // Twenty digits are written in all; zero is skipped entirely and returns end.
  write_4_digits(p, q);
  p -= 4;
  while (p < end && *p == '0') p++;
  return p;
}

// Octal (shift 3) or hexadecimal (shift 4) digits, last digit first.
char* write_power_of_two(char* end, uint64_t value, uint32_t shift, bool lower) {
  const char digits[17] = "0123456789ABCDEF";
  uint32_t mask = (1u << shift) - 1;
  char* p = end;
  // Zero gives no digits at all; format_number supplies its "0" through the precision.
  while (value != 0) {
    // Setting bit 0x20 turns 'A' to 'F' into lower case and leaves '0' to '9' unchanged, as they
    // already have that bit.
    char c = digits[value & mask];
    *--p = lower ? static_cast<char>(c | 0x20) : c;
    value >>= shift;
  }
  return p;
}

uint64_t read_unsigned_argument(const FormatDirective* directive, FormatArgs* args) {
  // Variadic arguments narrower than int arrive promoted, so they are read as int size and then
  // cut: 0x1FF under "%hhu" prints 255. "l" reads a whole long, to keep the list in step, but
  // keeps only 32 bits of it.
  switch (directive->qualifier) {
    case QUAL_HH:
      return static_cast<uint8_t>(va_arg(args->list, unsigned int));
    case QUAL_H:
      return static_cast<uint16_t>(va_arg(args->list, unsigned int));
    case QUAL_L:
      return static_cast<uint32_t>(va_arg(args->list, unsigned long));
    case QUAL_LL:
      return va_arg(args->list, unsigned long long);
    default:
      return va_arg(args->list, unsigned int);
  }
}

int64_t read_signed_argument(const FormatDirective* directive, FormatArgs* args) {
  // Narrowing to the signed type extends the sign again, so 0xFF under "%hhd" prints -1.
  switch (directive->qualifier) {
    case QUAL_HH:
      return static_cast<int8_t>(va_arg(args->list, int));
    case QUAL_H:
      return static_cast<int16_t>(va_arg(args->list, int));
    case QUAL_L:
      return static_cast<int32_t>(va_arg(args->list, long));
    case QUAL_LL:
      return va_arg(args->list, long long);
    default:
      return va_arg(args->list, int);
  }
}

void format_number(FormatOutput* out, FormatDirective* directive, uint64_t value) {
  char area[DIGIT_AREA_SIZE];
  char* end = area + DIGIT_AREA_SIZE;
  char sign = 0;
  int64_t width = directive->width;
  if (directive->flags & FLAG_SIGNED) {
    if (static_cast<int64_t>(value) < 0) {
      sign = '-';
      value = 0 - value;  // the most negative value stays 2^63
    } else if (directive->flags & FLAG_PLUS) {
      sign = '+';
    } else if (directive->flags & FLAG_SPACE) {
      sign = ' ';
    }
    if (sign != 0) width--;
  }
  char* first;
  switch (directive->conversion) {
    case 'o':
      first = write_power_of_two(end, value, 3, false);
      break;
    case 'x':
    case 'X':
    case 'p':
      first = write_power_of_two(end, value, 4, (directive->flags & FLAG_LOWER) != 0);
      break;
    default:
      first = write_decimal(end, value);
      break;
  }
  int64_t digits = end - first;
  // The default of 1 makes zero print as "0". An explicit precision of 0 prints nothing for zero,
  // unless "#" with octal adds a digit.
  int64_t precision = directive->precision == NO_PRECISION ? 1 : directive->precision;
  if (precision < digits) precision = digits;
  const char* prefix = nullptr;
  if (directive->flags & FLAG_ALTERNATE) {
    if (directive->conversion == 'o') {
      // Octal gets a leading zero only if the precision has not already provided one: 8 becomes
      // "010", while a plain zero stays "0".
      if (precision == digits) precision++;
    } else if (directive->conversion == 'x' || directive->conversion == 'p') {
      // precision is 0 here only for a zero value with an explicit zero precision, so zero under
      // "%#x" prints "0x0".
      if (precision != 0) prefix = "0x";
    } else if (directive->conversion == 'X') {
      if (precision != 0) prefix = "0X";
    }
    if (prefix != nullptr) width -= 2;
  }
  // Zero padding is done by raising the precision to the width left after sign and prefix, which
  // puts the zeros behind both: 42 under "%+06d" has 5 columns left and prints "+00042".
  if ((directive->flags & FLAG_ZERO) && precision < width) precision = width;
  if (!(directive->flags & FLAG_LEFT)) put_repeat(out, ' ', width - precision);
  if (sign != 0) put_byte(out, sign);
  if (prefix != nullptr) {
    put_byte(out, prefix[0]);
    put_byte(out, prefix[1]);
  }
  put_repeat(out, '0', precision - digits);
  for (char* p = first; p < end; p++) put_byte(out, *p);
  if (directive->flags & FLAG_LEFT) put_repeat(out, ' ', width - precision);
}

void finish(FormatOutput* out) {
  if (out->size == 0) return;
  // Output that fills or exceeds the buffer gives up its last byte to the NUL.
  uint32_t at = out->position < out->size ? out->position : out->size - 1;
  out->buffer[at] = 0;
}

// Parses one conversion after its "%" and outputs it. Returns false when the
// conversion character is unknown: the output then ends.
bool format_conversion(FormatOutput* out, const char** cursor, FormatArgs* args) {
  const char* p = *cursor;
  FormatDirective directive = {0, 0, NO_PRECISION, QUAL_NONE, 0};
  // Flags may come in any order and repeat. A '0' here is a flag, so "%08d" is zero padding with
  // width 8.
  for (;;) {
    char c = *p;
    if (c == '-') {
      directive.flags |= FLAG_LEFT;
    } else if (c == '+') {
      directive.flags |= FLAG_PLUS;
    } else if (c == ' ') {
      directive.flags |= FLAG_SPACE;
    } else if (c == '#') {
      directive.flags |= FLAG_ALTERNATE;
    } else if (c == '0') {
      directive.flags |= FLAG_ZERO;
    } else {
      break;
    }
    p++;
  }
  int64_t width = read_width_or_precision(&p, args);
  if (width < 0) {
    directive.flags |= FLAG_LEFT;
    width = -width;
  }
  directive.width = width;
  if (*p == '.') {
    p++;
    int64_t precision = read_width_or_precision(&p, args);
    // A lone "." means precision 0, while a negative "*" argument counts as no precision.
    directive.precision = precision < 0 ? NO_PRECISION : precision;
  }
  if (p[0] == 'h' && p[1] == 'h') {
    directive.qualifier = QUAL_HH;
    p += 2;
  } else if (p[0] == 'h') {
    directive.qualifier = QUAL_H;
    p++;
  } else if (p[0] == 'l' && p[1] == 'l') {
    directive.qualifier = QUAL_LL;
    p += 2;
  } else if (p[0] == 'l') {
    directive.qualifier = QUAL_L;
    p++;
  }
  directive.conversion = *p;
  if (directive.conversion != 0) p++;
  *cursor = p;
  // This must come before the switch: the precision of 8 that 'p' gets there by default is not an
  // explicit one and must not cancel zero padding.
  if ((directive.flags & FLAG_LEFT) || directive.precision != NO_PRECISION) directive.flags &= ~FLAG_ZERO;

  switch (directive.conversion) {
    case 'c': {
      directive.flags &= FLAG_LEFT;
      directive.precision = NO_PRECISION;
      int argument = va_arg(args->list, int);
      if (directive.qualifier == QUAL_L) {
        // The 0 behind the unit ends the text for measure_utf16, which also reads it after a high
        // surrogate. A zero argument therefore gives only padding, whereas plain "%c" outputs a
        // NUL byte.
        uint16_t unit[2] = {static_cast<uint16_t>(argument), 0};
        directive.flags |= FLAG_WIDE;
        format_text(out, &directive, unit);
      } else {
        int64_t pad = directive.width - 1;
        if (!(directive.flags & FLAG_LEFT)) put_repeat(out, ' ', pad);
        put_byte(out, static_cast<char>(argument));
        if (directive.flags & FLAG_LEFT) put_repeat(out, ' ', pad);
      }
      return true;
    }
    case 's': {
      directive.flags &= FLAG_LEFT;
      if (directive.qualifier == QUAL_L) directive.flags |= FLAG_WIDE;
      const void* pointer = va_arg(args->list, const void*);
      format_text(out, &directive, pointer);
      return true;
    }
    case 'd':
    case 'i':
      directive.flags |= FLAG_SIGNED;
      format_number(out, &directive, static_cast<uint64_t>(read_signed_argument(&directive, args)));
      return true;
    case 'u':
      directive.flags &= ~(FLAG_ALTERNATE | FLAG_PLUS | FLAG_SPACE);
      format_number(out, &directive, read_unsigned_argument(&directive, args));
      return true;
    case 'o':
    case 'X':
      format_number(out, &directive, read_unsigned_argument(&directive, args));
      return true;
    case 'x':
      directive.flags |= FLAG_LOWER;
      format_number(out, &directive, read_unsigned_argument(&directive, args));
      return true;
    case 'p':
      directive.flags |= FLAG_LOWER;
      if (directive.precision == NO_PRECISION) directive.precision = 8;
      // Only the low 32 bits of the pointer are printed, by default as 8 digits: 0x1234 gives
      // "00001234".
      format_number(out, &directive, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(va_arg(args->list, void*))));
      return true;
    default:
      return false;
  }
}

}  // namespace

int32_t read_width_or_precision(const char** cursor, FormatArgs* args) {
  const char* p = *cursor;
  if (*p == '*') {
    *cursor = p + 1;
    int value = va_arg(args->list, int);
    // Negating the most negative int has no value; take the largest.
    return value == INT32_MIN ? -INT32_MAX : value;
  }
  // Unsigned, because overflow from a long digit string must wrap, which signed arithmetic does
  // not define.
  uint32_t value = 0;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<uint32_t>(*p - '0');
    p++;
  }
  *cursor = p;
  return static_cast<int32_t>(value);
}

uint32_t write_low_4_digits(char* end, uint32_t value) {
  uint32_t quotient = value / 10000;
  write_4_digits(end, value - quotient * 10000);
  return quotient;
}

void write_4_digits(char* end, uint32_t value) {
  // Always fills four places from the right, so 42 gives "0042"; write_decimal relies on this for
  // its inner groups.
  for (int i = 0; i < 4; i++) {
    uint32_t tenth = value / 10;
    *--end = static_cast<char>('0' + (value - tenth * 10));
    value = tenth;
  }
}

int32_t vformat(char* buffer, uint32_t size, const char* format, va_list list) {
  FormatOutput out = {buffer, size, 0};
  FormatArgs args;
  // Works on a copy, which can be passed on by pointer and leaves the caller's own list where it
  // was.
  va_copy(args.list, list);
  const char* p = format;
  for (;;) {
    char c = *p++;
    if (c == 0) break;
    if (c != '%') {
      put_byte(&out, c);
      continue;
    }
    // Only an immediate "%%" is a percent sign. With anything in between, as in "%5%", the second
    // '%' is an unknown conversion and ends the output.
    if (*p == '%') {
      put_byte(&out, '%');
      p++;
      continue;
    }
    if (!format_conversion(&out, &p, &args)) break;
  }
  va_end(args.list);
  finish(&out);
  // A result of size or more tells the caller that the text was cut.
  return static_cast<int32_t>(out.position);
}

int32_t format_string(char* buffer, uint32_t size, const char* format, ...) {
  va_list list;
  va_start(list, format);
  int32_t length = vformat(buffer, size, format, list);
  va_end(list);
  return length;
}
