// Command line of the UEFI loader: the UTF-8 line built from the image's
// UTF-16 load options, the loader's own options read from it, and the small
// parsing routines other parts use.
#pragma once
#include <stdint.h>

struct EfiLoadedImageProtocol;

// Longest command line in bytes, without its NUL.
constexpr uint32_t CMDLINE_MAX_LENGTH = 1023;

// Character classes, one byte per byte value.
constexpr uint8_t CHAR_UPPER = 0x01;
constexpr uint8_t CHAR_LOWER = 0x02;
constexpr uint8_t CHAR_DIGIT = 0x04;
constexpr uint8_t CHAR_CONTROL = 0x08;
constexpr uint8_t CHAR_PUNCT = 0x10;
constexpr uint8_t CHAR_SPACE = 0x20;
constexpr uint8_t CHAR_HEX = 0x40;
constexpr uint8_t CHAR_HARD_SPACE = 0x80;
extern const uint8_t char_class_table[256];

inline bool is_cmdline_space(uint8_t c) { return (char_class_table[c] & CHAR_SPACE) != 0; }

// Option flags (0 or 1), set by parse_options.
extern uint8_t opt_nokaslr;
extern uint8_t opt_noinitrd;
extern uint8_t opt_nochunk;
extern uint8_t opt_novamap;
extern uint8_t opt_disable_pci_dma;
extern uint8_t opt_efi_reset_flag;

// ---- Firmware side --------------------------------------------------------

// Measures the load options into the TPM and converts them to a UTF-8 line
// of at most 1023 bytes in pool memory (EfiLoaderData). Stores the line's
// allocation size (length + 1) through size. Null when the pool is short.
char* convert_load_options_to_cmdline(EfiLoadedImageProtocol* image, uint32_t* size);

// Reads the loader's options from a NUL-terminated line (null: nothing)
// through a pool copy of at most 1023 bytes. Returns 0, or the status of
// the failed allocation.
uint32_t parse_options(const char* line);

// ---- Portable side --------------------------------------------------------

// Result of walking the load options: the UTF-8 byte count to keep and, when
// the line was too long, the cut that was made.
struct CmdlineLength {
  uint32_t length;  // bytes of UTF-8 to keep
  uint8_t truncated;
};

// Counts the UTF-8 bytes of at most unit_count UTF-16 units, up to a 0 or
// line-feed unit; a line reaching 1024 bytes is cut back to before the last
// white space seen outside double quotes (or to nothing).
CmdlineLength cmdline_length_of_units(const uint16_t* units, uint32_t unit_count);

// Acts on every option of a writable NUL-terminated line (split in place).
void apply_options(char* line);

// First position at or after text whose byte is not white space.
const char* skip_whitespace(const char* text);

// Splits the next parameter (and "=value") at position (not at white space
// or NUL) by writing NULs into the line. value is null without "=". Returns
// the position of the next parameter or of the line's NUL.
char* next_cmdline_arg(char* position, char** param, char** value);

// 1 when some item of the comma-separated list is exactly word, else 0.
int option_list_contains(const char* list, const char* word);

// Unsigned number in base 2..16, or 0 for a 0x / 0 / decimal guess. No
// overflow test. end (when given) receives the first byte not used.
uint64_t parse_unsigned(const char* text, const char** end, uint32_t base);

// As parse_unsigned, with an optional leading "-" negating the low 32 bits.
int32_t parse_signed(const char* text, const char** end, uint32_t base);

// Reads one integer (base 0, optional "-") at *cursor. Returns 0 when the
// cursor is null, at NUL or at no digit; 2 when "," follows (skipped); 3 when
// "-" follows (left in place); else 1.
int parse_int_option(const char** cursor, int32_t* value);

// Reads comma-separated integers and ranges a-b into array[1..count-1],
// storing in array[0] how many were read. Returns where reading stopped.
const char* parse_int_list(const char* text, int32_t count, int32_t* array);

// parse_unsigned (base 0) and an optional K/M/G/T/P/E suffix, either case.
uint64_t parse_size_suffix(const char* text, const char** end);

int efi_reset_flag_is_clear();
