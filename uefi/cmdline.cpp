// Command-line parsing and the loader's options: see cmdline.h. Portable:
// no firmware calls (the firmware side is in load_options.cpp).
#include "uefi/cmdline.h"

#include <stddef.h>
#include <string.h>

#include "uefi/console.h"
#include "uefi/utf16.h"

// Fills the graphics options from the text after "efifb:" (graphics code).
void parse_video_options(const char* text);

uint8_t opt_nokaslr = 1;
uint8_t opt_noinitrd = 0;
uint8_t opt_nochunk = 0;
uint8_t opt_novamap = 0;
uint8_t opt_disable_pci_dma = 0;
uint8_t opt_efi_reset_flag = 0;

// clang-format off
const uint8_t char_class_table[256] = {
    // 0x00
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x28, 0x28, 0x28, 0x28, 0x28, 0x08, 0x08,
    // 0x10
    0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08, 0x08,
    // 0x20
    0xA0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
    // 0x30
    0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
    // 0x40
    0x10, 0x41, 0x41, 0x41, 0x41, 0x41, 0x41, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    // 0x50
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x10, 0x10, 0x10, 0x10,
    // 0x60
    0x10, 0x42, 0x42, 0x42, 0x42, 0x42, 0x42, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
    // 0x70
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x10, 0x10, 0x10, 0x08,
    // 0x80
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 0x90
    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    // 0xA0
    0xA0, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
    // 0xB0
    0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
    // 0xC0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01,
    // 0xD0
    0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x10, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x01, 0x02,
    // 0xE0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
    // 0xF0
    0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x10, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02, 0x02,
};
// clang-format on

namespace {

constexpr uint32_t CMDLINE_CUT_AT = CMDLINE_MAX_LENGTH + 1;

uint8_t char_class(char c) { return char_class_table[static_cast<uint8_t>(c)]; }

bool is_space(char c) { return (char_class(c) & CHAR_SPACE) != 0; }

// Acts on one parameter; returns false when the parse ends ("--").
bool apply_option(const char* param, const char* value) {
  if (strcmp(param, "--") == 0) return value != nullptr;
  if (strcmp(param, "nokaslr") == 0) {
    opt_nokaslr = 1;
  } else if (strcmp(param, "quiet") == 0) {
    log_level = 4;
  } else if (strcmp(param, "noinitrd") == 0) {
    opt_noinitrd = 1;
  } else if (strcmp(param, "efi") == 0) {
    if (value == nullptr) return true;
    opt_nochunk = static_cast<uint8_t>(option_list_contains(value, "nochunk"));
    if (option_list_contains(value, "novamap")) opt_novamap = 1;
    opt_efi_reset_flag = 0;
    if (option_list_contains(value, "disable_early_pci_dma")) opt_disable_pci_dma = 1;
    if (option_list_contains(value, "no_disable_early_pci_dma")) opt_disable_pci_dma = 0;
    if (option_list_contains(value, "debug")) log_level = 10;
  } else if (strcmp(param, "video") == 0) {
    if (value != nullptr && strncmp(value, "efifb:", 6) == 0) parse_video_options(value + 6);
  }
  return true;
}

}  // namespace

CmdlineLength cmdline_length_of_units(const uint16_t* units, uint32_t unit_count) {
  CmdlineLength result = {0, 0};
  if (units == nullptr) return result;
  uint32_t n = 0;
  uint32_t safe = 0;
  bool in_quotes = false;
  for (uint32_t i = 0; i < unit_count; i++) {
    uint32_t unit = units[i];
    if (unit < 0x80) {
      if (unit == 0 || unit == 0x0A) break;
      if (unit == '"') {
        in_quotes = !in_quotes;
      } else if (!in_quotes && is_space(static_cast<char>(unit))) {
        safe = n;
      }
      n += 1;
    } else if (unit < 0x800) {
      n += 2;
    } else if (is_high_surrogate(unit)) {
      if (i + 1 >= unit_count) break;  // a high surrogate cut off by the size
      uint32_t next = units[i + 1];
      if (is_low_surrogate(next)) {
        n += 4;
        i++;
      } else {
        n += 3;
      }
    } else {
      n += 3;
    }
    if (n >= CMDLINE_CUT_AT) {
      result.truncated = 1;
      n = safe;
      break;
    }
  }
  result.length = n;
  return result;
}

const char* skip_whitespace(const char* text) {
  while (is_space(*text)) text++;
  return text;
}

char* next_cmdline_arg(char* position, char** param, char** value) {
  char* start = position;
  bool in_quotes = false;
  if (*start == '"') {
    start++;
    in_quotes = true;
  }
  char* split = nullptr;
  size_t i = 0;
  for (;; i++) {
    char c = start[i];
    if (c == 0) break;
    if (!in_quotes && is_space(c)) break;
    if (c == '=' && split == nullptr && i != 0) split = start + i;
    if (c == '"') in_quotes = !in_quotes;
  }
  char* end = start + i;

  *param = start;
  *value = nullptr;
  if (split != nullptr) {
    *split = 0;
    char* v = split + 1;
    if (*v == '"') {
      v++;
      if (end[-1] == '"') end[-1] = 0;
    }
    *value = v;
  }
  if (start != position && i != 0 && end[-1] == '"') end[-1] = 0;

  char* next = end;
  if (*end != 0) {
    *end = 0;
    next = end + 1;
  }
  return const_cast<char*>(skip_whitespace(next));
}

int option_list_contains(const char* list, const char* word) {
  size_t w = strlen(word);
  const char* item = list;
  while (*item != 0) {
    if (strncmp(item, word, w) == 0 && (item[w] == ',' || item[w] == 0)) return 1;
    while (*item != 0 && *item != ',') item++;
    if (*item == ',') item++;
  }
  return 0;
}

uint64_t parse_unsigned(const char* text, const char** end, uint32_t base) {
  const char* p = text;
  if (base == 0) {
    if (p[0] == '0' && (p[1] == 'x' || p[1] == 'X') && (char_class(p[2]) & (CHAR_DIGIT | CHAR_HEX))) {
      p += 2;
      base = 16;
    } else if (p[0] == '0') {
      base = 8;
    } else {
      base = 10;
    }
  } else if (base == 16 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    p += 2;
  }
  uint64_t value = 0;
  while (char_class(*p) & (CHAR_DIGIT | CHAR_HEX)) {
    uint32_t c = static_cast<uint8_t>(*p);
    uint32_t digit = (c >= '0' && c <= '9') ? c - '0' : (c | 0x20) - 0x57;
    if (digit >= base) break;
    value = value * base + digit;
    p++;
  }
  if (end != nullptr) *end = p;
  return value;
}

int32_t parse_signed(const char* text, const char** end, uint32_t base) {
  if (*text == '-') {
    uint32_t magnitude = static_cast<uint32_t>(parse_unsigned(text + 1, end, base));
    return static_cast<int32_t>(0u - magnitude);
  }
  return static_cast<int32_t>(parse_unsigned(text, end, base));
}

int parse_int_option(const char** cursor, int32_t* value) {
  if (cursor == nullptr || *cursor == nullptr || **cursor == 0) return 0;
  const char* start = *cursor;
  const char* digits = *start == '-' ? start + 1 : start;
  const char* end;
  int32_t number = parse_signed(start, &end, 0);
  if (end == digits) {
    if (value != nullptr) *value = 0;
    return 0;
  }
  if (value != nullptr) *value = number;
  *cursor = end;
  if (*end == ',') {
    *cursor = end + 1;
    return 2;
  }
  if (*end == '-') return 3;
  return 1;
}

const char* parse_int_list(const char* text, int32_t count, int32_t* array) {
  const char* cursor = text;
  int64_t index = 1;
  for (;;) {
    if (count != 0 && index >= count) break;
    int32_t value;
    int kind = parse_int_option(&cursor, &value);
    if (kind == 0) break;
    if (kind == 3) {
      const char* after_dash = cursor + 1;
      const char* probe = after_dash;
      int32_t upper;
      if (parse_int_option(&probe, &upper) == 0) break;
      if (upper < value) break;
      int64_t span = static_cast<int64_t>(upper) - value;
      for (int64_t k = 0; k < span && (count == 0 ? false : index + k < count); k++) {
        array[index + k] = static_cast<int32_t>(value + k);
      }
      index += span;
      cursor = after_dash;  // the upper bound is read as the next integer
      continue;
    }
    if (count != 0) array[index] = value;
    index++;
    if (kind != 2) break;
  }
  int64_t read = index - 1;
  array[0] = read > INT32_MAX ? INT32_MAX : static_cast<int32_t>(read);
  return cursor;
}

uint64_t parse_size_suffix(const char* text, const char** end) {
  const char* p;
  uint64_t value = parse_unsigned(text, &p, 0);
  uint32_t shift = 0;
  switch (*p | 0x20) {
    case 'k':
      shift = 10;
      break;
    case 'm':
      shift = 20;
      break;
    case 'g':
      shift = 30;
      break;
    case 't':
      shift = 40;
      break;
    case 'p':
      shift = 50;
      break;
    case 'e':
      shift = 60;
      break;
    default:
      break;
  }
  if (shift != 0) {
    value <<= shift;
    p++;
  }
  if (end != nullptr) *end = p;
  return value;
}

int efi_reset_flag_is_clear() { return opt_efi_reset_flag == 0 ? 1 : 0; }

void apply_options(char* line) {
  char* p = const_cast<char*>(skip_whitespace(line));
  while (*p != 0) {
    char* param;
    char* value;
    p = next_cmdline_arg(p, &param, &value);
    if (!apply_option(param, value)) break;
  }
}
