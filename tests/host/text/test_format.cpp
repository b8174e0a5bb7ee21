// The bounded formatter: every conversion, flag and qualifier, the cut
// buffer rules and the UTF-16 conversion, as one table.
#include <gtest/gtest.h>
#include <stdint.h>

#include <stdio.h>
#include <string.h>

#include <functional>
#include <string>
#include <vector>

#include "uefi/format.h"
#include "tests/host/text/guarded_page.h"

namespace {

// Formats counted units placed flush against an inaccessible page.
std::string format_counted_units_at_page_end(const std::vector<uint16_t>& units, int precision) {
  // The block has exactly the size of the units, with no room for a terminator, so the first byte
  // after the last unit already lies in the inaccessible page.
  GuardedBlock block = guarded_block_alloc(units.size() * sizeof(uint16_t));
  uint16_t* placed = reinterpret_cast<uint16_t*>(block.data);
  for (size_t i = 0; i < units.size(); i++) placed[i] = units[i];
  char buffer[64];
  format_string(buffer, sizeof(buffer), "%.*ls", precision, placed);
  guarded_block_free(block);
  // The text was copied into the local buffer, so it outlives the freed block. The returned string
  // ends at the first NUL, which limits results to 63 bytes.
  return buffer;
}

// Buffer with guard bytes after the given size, so stores past the end
// are seen.
struct Formatted {
  std::string bytes;  // the buffer's first `size` bytes
  // Length of the full text without the NUL, even where the buffer was too small for it.
  int32_t result;
  bool guard_intact;
};

// Fills the buffer before the call, so a byte that still has this value was not stored to. The cut
// table spells it \x5A in its expected bytes.
constexpr char GUARD = '\x5A';

// Runs one format call in a buffer of `size` bytes followed by 16 guard bytes. Arguments are taken
// by value, so arrays arrive as pointers, as they would in a direct variadic call.
template <typename... Args>
Formatted run(uint32_t size, const char* format, Args... args) {
  std::vector<char> buffer(size + 16, GUARD);
  Formatted f;
  // With size 0 the formatter gets a null buffer, so it has to count the length without storing
  // even a NUL.
  f.result = format_string(size == 0 ? nullptr : buffer.data(), size, format, args...);
  f.bytes.assign(buffer.data(), size);
  f.guard_intact = true;
  for (size_t i = size; i < buffer.size(); i++) f.guard_intact &= buffer[i] == GUARD;
  return f;
}

// The NUL-terminated text of a formatted buffer.
std::string text_of(const Formatted& f) { return std::string(f.bytes.c_str()); }

struct FormatCase {
  const char* name;
  // Wrapping the call in a lambda lets rows with different argument types share one table, and
  // delays the call until the loop runs it.
  std::function<Formatted()> call;
  std::string expected_text;  // up to the first NUL of the buffer
  int32_t expected_result;
};

const uint16_t kEAcuteEuro[] = {0x00E9, 0x20AC, 0};
// The terminator follows the high surrogate directly and must not be taken for its second half.
const uint16_t kLoneHigh[] = {0xD800, 0};
const uint16_t kLoneLow[] = {0xDC00, 'x', 0};
// U+1F600: 0x10000 + (0x3D << 10) + 0x200, four bytes in UTF-8.
const uint16_t kPair[] = {0xD83D, 0xDE00, 0};
const uint16_t kAEAcute[] = {0x0061, 0x00E9, 0};
// The letter must survive: only the surrogate becomes U+FFFD (EF BF BD), and "a" is then converted
// by itself.
const uint16_t kHighThenLetter[] = {0xD800, 0x0061, 0};

TEST(Formatter, ConversionsTable) {
  // Several rows fix behaviour that differs from the C library: an unknown conversion ends the
  // output, "%#x" of 0 keeps its 0x, and "l" means 32 bits. A null string is shown as "(null)"
  // only if the precision has room for all 6 bytes. For wide strings, precision and width count
  // UTF-8 bytes, and a high surrogate needs 4 bytes of precision left: with 3 nothing is written,
  // although U+FFFD would take just 3. Narrowing keeps the low bits: 74565 is 0x12345, so "%hu"
  // shows 0x2345, or 9029.
  const std::vector<FormatCase> cases = {
      {"plain text is copied", [] { return run(64, "abc"); }, "abc", 3},
      {"double percent gives one", [] { return run(64, "100%%"); }, "100%", 4},
      {"unknown conversion ends the output", [] { return run(64, "abc%fdef"); }, "abc", 3},
      {"lone percent at the end ends the output", [] { return run(64, "abc%"); }, "abc", 3},
      {"percent after flags ends the output", [] { return run(64, "ab%5%cd"); }, "ab", 2},
      {"string right-justified in width", [] { return run(64, "%5s", "abc"); }, "  abc", 5},
      {"string left-justified in width", [] { return run(64, "%-5s|", "abc"); }, "abc  |", 6},
      {"string precision cuts", [] { return run(64, "%.2s", "abcdef"); }, "ab", 2},
      {"string zero flag pads with spaces", [] { return run(64, "%05s", "ab"); }, "   ab", 5},
      {"star width and precision", [] { return run(64, "%*.*s", 6, 3, "abcdef"); }, "   abc", 6},
      {"negative star width left-justifies", [] { return run(64, "%*d|", -4, 7); }, "7   |", 5},
      {"negative star precision is no precision", [] { return run(64, "%.*d", -1, 0); }, "0", 1},
      {"null string", [] { return run(64, "%s", static_cast<char*>(nullptr)); }, "(null)", 6},
      {"null string precision 5 gives nothing", [] { return run(64, "%.5s", static_cast<char*>(nullptr)); }, "",
       0},
      {"null string precision 6", [] { return run(64, "%.6s", static_cast<char*>(nullptr)); }, "(null)", 6},
      {"null wide string", [] { return run(64, "%ls", static_cast<uint16_t*>(nullptr)); }, "(null)", 6},
      {"negative decimal", [] { return run(64, "%d", -5); }, "-5", 2},
      {"i is d", [] { return run(64, "%i", -12); }, "-12", 3},
      {"plus flag", [] { return run(64, "%+d", 5); }, "+5", 2},
      {"space flag", [] { return run(64, "% d", 5); }, " 5", 2},
      {"plus beats space", [] { return run(64, "% +d", 5); }, "+5", 2},
      {"plus and zero padding", [] { return run(64, "%+05d", 42); }, "+0042", 5},
      {"negative zero padded", [] { return run(64, "%05d", -42); }, "-0042", 5},
      {"width and precision", [] { return run(64, "%5.3d", 7); }, "  007", 5},
      {"precision cancels zero flag", [] { return run(64, "%05.3d", 7); }, "  007", 5},
      {"minus cancels zero flag", [] { return run(64, "%-05d|", 42); }, "42   |", 6},
      {"left-justified decimal", [] { return run(64, "%-5d|", 42); }, "42   |", 6},
      {"hash ignored on d", [] { return run(64, "%#d", 9); }, "9", 1},
      {"hex of 0", [] { return run(64, "%x", 0); }, "0", 1},
      {"alternate hex of 0", [] { return run(64, "%#x", 0); }, "0x0", 3},
      {"alternate hex, precision 0, value 0", [] { return run(64, "%#.0x", 0); }, "", 0},
      {"alternate hex zero padded", [] { return run(64, "%#010x", 255); }, "0x000000ff", 10},
      {"alternate hex in width", [] { return run(64, "%#10x", 255); }, "      0xff", 10},
      {"alternate upper hex", [] { return run(64, "%#X", 255); }, "0XFF", 4},
      {"alternate octal", [] { return run(64, "%#o", 8); }, "010", 3},
      {"alternate octal of 0", [] { return run(64, "%#o", 0); }, "0", 1},
      {"octal", [] { return run(64, "%o", 0777); }, "777", 3},
      {"precision 0 of 0", [] { return run(64, "%.0d", 0); }, "", 0},
      {"precision 0 with width of 0", [] { return run(64, "%3.0d|", 0); }, "   |", 4},
      {"precision 0 of 24 (hh)", [] { return run(64, "%.0hhu", 24); }, "24", 2},
      {"pointer", [] { return run(64, "%p", reinterpret_cast<void*>(0x1234)); }, "00001234", 8},
      {"pointer alternate", [] { return run(64, "%#p", reinterpret_cast<void*>(0xABC)); }, "0x00000abc", 10},
      {"pointer keeps 32 bits", [] { return run(64, "%llp", reinterpret_cast<void*>(0xFFFFFFFFu)); }, "ffffffff",
       8},
      {"upper hex", [] { return run(64, "%X", 48879); }, "BEEF", 4},
      {"lower hex", [] { return run(64, "%x", 48879); }, "beef", 4},
      {"hh signed", [] { return run(64, "%hhd", 200); }, "-56", 3},
      {"h unsigned", [] { return run(64, "%hu", 74565); }, "9029", 4},
      {"h signed", [] { return run(64, "%hd", 0x18000); }, "-32768", 6},
      {"u ignores sign flags", [] { return run(64, "%+ #u", 5u); }, "5", 1},
      {"u of -1", [] { return run(64, "%u", -1); }, "4294967295", 10},
      {"l is 32 bits", [] { return run(64, "%lu", 4294967295ul); }, "4294967295", 10},
      {"ll max unsigned", [] { return run(64, "%llu", 18446744073709551615ull); }, "18446744073709551615", 20},
      {"ll min signed", [] { return run(64, "%lld", static_cast<long long>(INT64_MIN)); }, "-9223372036854775808",
       20},
      {"ll 10^16 exact", [] { return run(64, "%llu", 10000000000000000ull); }, "10000000000000000", 17},
      {"ll groups with inner zeros", [] { return run(64, "%llu", 1000000000001ull); }, "1000000000001", 13},
      {"ll hex", [] { return run(64, "%llx", 0x123456789ABCDEFull); }, "123456789abcdef", 15},
      {"ll octal of all ones", [] { return run(64, "%llo", ~0ull); }, "1777777777777777777777", 22},
      {"decimal of 2^32", [] { return run(64, "%llu", 4294967296ull); }, "4294967296", 10},
      {"char", [] { return run(64, "%c%c", 'h', 'i'); }, "hi", 2},
      {"char in width", [] { return run(64, "%3c|%-3c|", 'a', 'b'); }, "  a|b  |", 8},
      {"wide char", [] { return run(64, "%lc", 0x00E9); }, "\xC3\xA9", 2},
      {"wide char 0 gives nothing", [] { return run(64, "a%lcb", 0); }, "ab", 2},
      {"wide char lone high surrogate", [] { return run(64, "%lc", 0xD800); }, "\xEF\xBF\xBD", 3},
      {"wide string", [] { return run(64, "%ls", kEAcuteEuro); }, "\xC3\xA9\xE2\x82\xAC", 5},
      {"wide string precision keeps whole characters", [] { return run(64, "%.3ls", kEAcuteEuro); }, "\xC3\xA9",
       2},
      {"wide lone high surrogate", [] { return run(64, "%ls", kLoneHigh); }, "\xEF\xBF\xBD", 3},
      {"wide lone high surrogate, precision 3", [] { return run(64, "%.3ls", kLoneHigh); }, "", 0},
      {"wide lone low surrogate", [] { return run(64, "%ls", kLoneLow); }, "\xEF\xBF\xBDx", 4},
      {"wide high surrogate then letter", [] { return run(64, "%ls", kHighThenLetter); }, "\xEF\xBF\xBD" "a", 4},
      {"wide surrogate pair", [] { return run(64, "%ls", kPair); }, "\xF0\x9F\x98\x80", 4},
      {"wide string width counts bytes", [] { return run(64, "%4ls|", kAEAcute); }, " a\xC3\xA9|", 5},
      {"counted wide string", [] { return run(64, "%.*ls", 3, kAEAcute); }, "a\xC3\xA9", 3},
  };
  for (const FormatCase& c : cases) {
    Formatted f = c.call();
    // Text after a stored NUL is not seen here; the result, which counts the whole output, is
    // compared separately.
    EXPECT_EQ(text_of(f), c.expected_text) << c.name;
    EXPECT_EQ(f.result, c.expected_result) << c.name;
    EXPECT_TRUE(f.guard_intact) << c.name;
  }
}

struct CutCase {
  const char* name;
  std::function<Formatted()> call;
  // Needs an explicit length when built from a literal with NULs, since the plain constructor
  // would stop at the first one.
  std::string expected_bytes;  // the whole buffer
  int32_t expected_result;
};

TEST(Formatter, CutBufferTable) {
  // The result stays the uncut length in every row. Wide characters are stored whole or not at
  // all: in size 3, "a" leaves one free byte before the NUL, too few for the two bytes of U+00E9.
  // A wide cut puts a NUL where the text stops and another in the last byte, leaving what lies
  // between untouched, hence 00 5A 5A 00 for the four-byte character in size 4. "%s" copies bytes
  // and may split a character.
  const std::vector<CutCase> cases = {
      {"size 0 stores nothing", [] { return run(0, "abcdef"); }, "", 6},
      {"size 1 holds only the NUL", [] { return run(1, "abc"); }, std::string("\0", 1), 3},
      {"size 4 holds abc and NUL", [] { return run(4, "abcdef"); }, std::string("abc\0", 4), 6},
      {"exact fit", [] { return run(4, "abc"); }, std::string("abc\0", 4), 3},
      {"number cut", [] { return run(3, "%d", 12345); }, std::string("12\0", 3), 5},
      {"padding cut", [] { return run(3, "%10d", 1); }, std::string("  \0", 3), 10},
      {"huge width only counted",
       [] { return run(4, "%100000000d", 1); },
       std::string("   \0", 4),
       100000000},
      {"wide pair not split, size 3", [] { return run(3, "%ls", kAEAcute); }, std::string("a\0\0", 3), 3},
      {"wide pair fits, size 4", [] { return run(4, "%ls", kAEAcute); }, std::string("a\xC3\xA9\0", 4), 3},
      {"wide 4-byte cut", [] { return run(4, "%ls", kPair); }, std::string("\0\x5A\x5A\0", 4), 4},
      {"byte string may split a character", [] { return run(2, "%s", "\xC3\xA9"); }, std::string("\xC3\0", 2), 2},
      {"char 0 is stored and counted", [] { return run(4, "a%cb", 0); }, std::string("a\0b\0", 4), 3},
  };
  for (const CutCase& c : cases) {
    Formatted f = c.call();
    EXPECT_EQ(f.bytes, c.expected_bytes) << c.name;
    EXPECT_EQ(f.result, c.expected_result) << c.name;
    EXPECT_TRUE(f.guard_intact) << c.name;
  }
}

// "%.*ls" over counted units that carry no terminator: nothing past the
// counted units is read. The units sit at the very end of a page whose
// successor is inaccessible, so any read past them faults.
TEST(Formatter, CountedWideStringReadsOnlyCountedUnits) {
  struct Case {
    const char* name;
    std::vector<uint16_t> units;
    // Counts UTF-8 bytes, not units: two units of U+00E9 need 4.
    int precision;
    std::string expected;
  };
  // Each precision is used up exactly by the units meant to be shown, so the formatter has to stop
  // without looking for a terminator. The pair row needs 1 + 4 = 5 bytes, the lone surrogate row 3
  // + 1 = 4. In the row with precision 1, "a" spends it and the surrogate behind it stays out.
  const std::vector<Case> cases = {
      {"ascii up to the precision", {'a', 'b', 'c'}, 3, "abc"},
      {"two-byte characters", {0x00E9, 0x00E9}, 4, "\xC3\xA9\xC3\xA9"},
      {"pair at the end", {'a', 0xD83D, 0xDE00}, 5, "a\xF0\x9F\x98\x80"},
      {"high surrogate last, excluded by precision", {'a', 0xD800}, 1, "a"},
      {"lone high surrogate before a letter", {0xD800, 'a'}, 4, "\xEF\xBF\xBD" "a"},
  };
  for (const Case& c : cases) {
    // A read too far faults and ends the whole test program instead of failing this comparison.
    std::string out = format_counted_units_at_page_end(c.units, c.precision);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(Formatter, DigitGroups) {
  char area[8] = "xxxxxxx";
  // The pointer is the end of the group: four digits go just before it, and the rest of the value
  // is returned. 123456 leaves "3456" and 12, so a caller can build a number from its lowest group
  // leftwards.
  EXPECT_EQ(write_low_4_digits(area + 4, 123456u), 12u);
  EXPECT_EQ(std::string(area, 4), "3456");
  // Small values are padded with zeros to four digits. This overwrites the array's terminator,
  // which is why the strings here are built with a length.
  write_4_digits(area + 8, 7);
  EXPECT_EQ(std::string(area + 4, 4), "0007");
  // The largest 32-bit value: 4294967295 = 429496 * 10000 + 7295.
  EXPECT_EQ(write_low_4_digits(area + 4, 4294967295u), 429496u);
  EXPECT_EQ(std::string(area, 4), "7295");
}

}  // namespace

namespace {

// Deterministic generator for the comparison below.
uint64_t next_random(uint64_t* state) {
  *state ^= *state << 13;
  *state ^= *state >> 7;
  *state ^= *state << 17;
  // The new state is also the number returned. A state of 0 would stay 0 for good, so the seed
  // must not be 0.
  return *state;
}

// On the integer conversions where the C library's snprintf has the same
// meaning (no "#" on a hex 0, which gets 0x0 here, and no "l", which is 64
// bits on the host), the formatter agrees with it byte for byte, also in a
// cut buffer.
TEST(Formatter, IntegerConversionsAgreeWithTheCLibrary) {
  // The fixed seed gives the same cases in every run. Adding, removing or moving a draw below
  // changes all the cases after it.
  uint64_t state = 0x9E3779B97F4A7C15ull;
  const char conversions[] = "diuoxX";
  const uint64_t edge_values[] = {0, 1, 9, 10, 9999, 10000, 65535, 65536, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF,
                                  0x100000000ull, 999999999999ull, 0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                                  0xFFFFFFFFFFFFFFFFull};
  int mismatches = 0;
  for (int i = 0; i < 20000 && mismatches < 10; i++) {
    // The % 6 leaves out the literal's terminating NUL.
    char conversion = conversions[next_random(&state) % 6];
    int qualifier = static_cast<int>(next_random(&state) % 4);  // none, hh, h, ll
    uint64_t value = (next_random(&state) % 3 == 0) ? edge_values[next_random(&state) % 16] : next_random(&state);
    // Unshifted random values nearly all have 19 or 20 decimal digits; the shift by 0 to 63 bits
    // brings in shorter ones.
    if (next_random(&state) % 2) value >>= next_random(&state) % 64;

    // The brackets show on which side padding went. They also place the "%" at index 1, on which
    // the insert at index 2 below relies.
    std::string format = "<%";
    if (next_random(&state) % 3 == 0) format += '-';
    if (next_random(&state) % 3 == 0) format += '0';
    if (conversion == 'd' || conversion == 'i') {
      if (next_random(&state) % 3 == 0) format += '+';
      if (next_random(&state) % 3 == 0) format += ' ';
    }
    // Drawn for every conversion but used for o, x and X only, as C leaves "#" undefined with d, i
    // and u.
    bool alternate = next_random(&state) % 3 == 0;
    if (alternate && conversion == 'o') format += '#';
    if (next_random(&state) % 2) format += std::to_string(next_random(&state) % 30);
    // Up to 24 digits, more than the 22 that a 64-bit value needs in octal, so leading zeros from
    // the precision occur at each qualifier.
    if (next_random(&state) % 2) format += "." + std::to_string(next_random(&state) % 25);
    const char* qualifiers[] = {"", "hh", "h", "ll"};
    format += qualifiers[qualifier];
    format += conversion;
    format += '>';
    if (alternate && (conversion == 'x' || conversion == 'X')) {
      // The value as the qualifier narrows it, since that decides whether a hex 0 is printed:
      // 0x100 with "hh" shows as 0 and so gets no "#".
      uint64_t shown = qualifier == 1 ? value & 0xFF : qualifier == 2 ? value & 0xFFFF
                                                       : qualifier == 3 ? value : value & 0xFFFFFFFF;
      if (shown != 0) format.insert(2, "#");
    }
    // Sizes 0 to 47 give both cut and whole texts: the longest output is a width of 29 plus the
    // two brackets, 31 bytes and a NUL.
    uint32_t size = static_cast<uint32_t>(next_random(&state) % 48);

    char ours[64];
    char theirs[64];
    // Both buffers start with the same filler, so comparing all 64 bytes also finds stores beyond
    // the text or beyond `size`.
    memset(ours, 0x5A, sizeof(ours));
    memset(theirs, 0x5A, sizeof(theirs));
    int32_t our_length;
    int their_length;
    // The argument must have the width that the format reads: 64 bits for "ll", otherwise an
    // int-sized one, which also serves "hh" and "h" because variadic calls promote those to int.
    if (qualifier == 3) {
      our_length = format_string(ours, size, format.c_str(), static_cast<unsigned long long>(value));
      their_length = snprintf(theirs, size, format.c_str(), static_cast<unsigned long long>(value));
    } else {
      our_length = format_string(ours, size, format.c_str(), static_cast<unsigned int>(value));
      their_length = snprintf(theirs, size, format.c_str(), static_cast<unsigned int>(value));
    }
    bool same = our_length == their_length && memcmp(ours, theirs, sizeof(ours)) == 0;
    if (!same) {
      mismatches++;
      // Reports without ending the test, so up to 10 differing cases are listed. With size 0 the
      // buffer holds filler and no NUL, so an empty text is printed.
      ADD_FAILURE() << "format " << format << " value " << value << " size " << size << ": ours \""
                    << std::string(ours, size ? strnlen(ours, size) : 0) << "\" (" << our_length << "), C \""
                    << std::string(theirs, size ? strnlen(theirs, size) : 0) << "\" (" << their_length << ")";
    }
  }
}

}  // namespace
