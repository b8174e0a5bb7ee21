// Command-line length walk, splitting, options and the number parsers.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/host/text/doubles.h"
#include "uefi/cmdline.h"
#include "uefi/console.h"

namespace {

std::vector<uint16_t> units_of(const std::string& ascii) { return std::vector<uint16_t>(ascii.begin(), ascii.end()); }

// unit_count is given apart from units, so a case can stop the walk before the data ends;
// expected_length counts UTF-8 bytes, not units.
struct LengthCase {
  const char* name;
  std::vector<uint16_t> units;
  uint32_t unit_count;
  uint32_t expected_length;
  bool expected_truncated;
};

// The walk ends at a NUL, a line feed or the count. A result over 1023 bytes is cut back to the
// last space or tab outside quotes, or to 0 when there is none: 1000 letters, a space and 100
// letters make 1101 bytes and give 1000.
TEST(CmdlineLength, WalkTable) {
  std::string a1023(1023, 'a');
  std::string a1000(1000, 'a');
  std::string b100(100, 'b');
  const std::vector<LengthCase> cases = {
      {"no units", {}, 0, 0, false},
      {"a space b then NUL", {'a', ' ', 'b', 0}, 4, 3, false},
      {"size cuts the units", {'a', ' ', 'b', 0}, 3, 3, false},
      {"line feed ends", {'a', 0x0A, 'b'}, 3, 1, false},
      {"NUL ends", {'a', 0, 'b'}, 3, 1, false},
      {"two-byte unit", {0x00E9}, 1, 2, false},
      {"three-byte unit", {0x20AC}, 1, 3, false},
      {"pair is four bytes", {0xD83D, 0xDE00}, 2, 4, false},
      {"lone low surrogate is three", {0xDC00}, 1, 3, false},
      {"high surrogate last within size dropped", {'a', 0xD800}, 2, 1, false},
      {"high surrogate before NUL is three", {'a', 0xD800, 0}, 3, 4, false},
      {"high surrogate whose pair lies past the size", {'a', 0xD800, 0xDC00}, 2, 1, false},
      {"1023 bytes fit", units_of(a1023), 1023, 1023, false},
      {"1023 bytes and a space: cut at the space", units_of(a1023 + " "), 1024, 1023, true},
      {"1024 bytes without space: empty", units_of(a1023 + "a"), 1024, 0, true},
      {"cut back to the last space", units_of(a1000 + " " + b100), 1101, 1000, true},
      {"quoted space is no cut point", units_of("\"" + a1000 + " " + b100 + "\""), 1103, 0, true},
      {"tab is a cut point", units_of(a1000 + "\t" + b100), 1101, 1000, true},
      {"U+00A0 is no cut point", [&] {
         // units_of takes ASCII only, so the unit 0x00A0 is added by hand. It takes two bytes,
         // which makes 1000 + 2 + 100 = 1102, and as it is no cut point the length falls to 0.
         std::vector<uint16_t> u = units_of(a1000);
         u.push_back(0x00A0);
         std::vector<uint16_t> rest = units_of(b100);
         u.insert(u.end(), rest.begin(), rest.end());
         return u;
       }(), 1101, 0, true},
      {"multibyte reaching the limit", [&] {
         // 1021 letters and a space are 1022 bytes, and the three-byte unit would bring the sum to
         // 1025. The character is not split: the cut goes back to the space at 1021.
         std::vector<uint16_t> u = units_of(std::string(1021, 'a') + " ");
         u.push_back(0x20AC);
         return u;
       }(), 1023, 1021, true},
  };
  for (const LengthCase& c : cases) {
    CmdlineLength got = cmdline_length_of_units(c.units.empty() ? nullptr : c.units.data(), c.unit_count);
    EXPECT_EQ(got.length, c.expected_length) << c.name;
    EXPECT_EQ(got.truncated != 0, c.expected_truncated) << c.name;
  }
}

// A null value means the word had no = that splits it, while an empty string means that nothing
// followed the =.
struct SplitCase {
  const char* name;
  const char* line;
  std::vector<std::pair<std::string, const char*>> expected;  // parameter, value (null: none)
};

TEST(CmdlineSplit, ParameterAndValueTable) {
  // White space is judged by single bytes, so of the pair C2 A0 only A0 splits and C2 stays on the
  // parameter. That literal is written in two parts because \xA0b would be read as one hex escape.
  // A leading = cannot start a value, so "=x=y" splits at the second.
  const std::vector<SplitCase> cases = {
      {"a=b", "a=b", {{"a", "b"}}},
      {"no value", "a", {{"a", nullptr}}},
      {"empty value", "a=", {{"a", ""}}},
      {"quoted parameter", "\"a b\"", {{"a b", nullptr}}},
      {"quoted value", "a=\"b c\"", {{"a", "b c"}}},
      {"whole quoted", "\"a=b c\"", {{"a", "b c"}}},
      {"quotes inside a value stay", "a=b\"c d\"", {{"a", "b\"c d\""}}},
      {"leading = is ordinary", "=x", {{"=x", nullptr}}},
      {"second = splits", "=x=y", {{"=x", "y"}}},
      {"only the first = splits", "a=b=c", {{"a", "b=c"}}},
      {"several words and white space", "  one two=2\tthree  ", {{"one", nullptr}, {"two", "2"}, {"three", nullptr}}},
      {"hard space splits", "a\xC2\xA0" "b", {{"a\xC2", nullptr}, {"b", nullptr}}},
      {"lone quote", "\"", {{"", nullptr}}},
      {"empty quotes", "\"\" x", {{"", nullptr}, {"x", nullptr}}},
      {"value of a lone quote", "a=\"", {{"a", ""}}},
  };
  for (const SplitCase& c : cases) {
    std::string line = c.line;
    std::vector<char> writable(line.begin(), line.end());
    writable.push_back(0);
    // Leading white space is skipped before the first call. The loop tests only for the NUL, so
    // next_cmdline_arg has to return a pointer past the white space after a word, or the trailing
    // blanks would count as one more word.
    char* p = const_cast<char*>(skip_whitespace(writable.data()));
    size_t i = 0;
    while (*p != 0) {
      char* param;
      char* value;
      p = next_cmdline_arg(p, &param, &value);
      // ASSERT stops here when there are too many words, before expected is indexed past its end;
      // the count after the loop catches too few.
      ASSERT_LT(i, c.expected.size()) << c.name;
      EXPECT_EQ(std::string(param), c.expected[i].first) << c.name;
      if (c.expected[i].second == nullptr) {
        EXPECT_EQ(value, nullptr) << c.name;
      } else {
        ASSERT_NE(value, nullptr) << c.name;
        EXPECT_EQ(std::string(value), c.expected[i].second) << c.name;
      }
      i++;
    }
    EXPECT_EQ(i, c.expected.size()) << c.name;
  }
}

// A snapshot of the option globals, so that each case also shows that options it does not name
// stayed as they were.
struct OptionState {
  uint8_t nokaslr, noinitrd, nochunk, novamap, disable_pci_dma;
  int32_t level;
};

bool operator==(const OptionState& a, const OptionState& b) {
  return a.nokaslr == b.nokaslr && a.noinitrd == b.noinitrd && a.nochunk == b.nochunk && a.novamap == b.novamap &&
         a.disable_pci_dma == b.disable_pci_dma && a.level == b.level;
}

std::ostream& operator<<(std::ostream& os, const OptionState& s) {
  return os << "{nokaslr " << int(s.nokaslr) << " noinitrd " << int(s.noinitrd) << " nochunk " << int(s.nochunk)
            << " novamap " << int(s.novamap) << " pci " << int(s.disable_pci_dma) << " level " << s.level << "}";
}

void reset_options() {
  opt_nokaslr = 0;  // 1 at load; cleared here so that "nokaslr" is seen to set it
  opt_noinitrd = 0;
  opt_nochunk = 0;
  opt_novamap = 0;
  opt_disable_pci_dma = 0;
  // Starts at 1 so that an efi= option can be seen to clear it; OptionState leaves it out and the
  // test checks it apart.
  opt_efi_reset_flag = 1;
  log_level = 7;
}

OptionState options_now() {
  return {opt_nokaslr, opt_noinitrd, opt_nochunk, opt_novamap, opt_disable_pci_dma, log_level};
}

struct OptionCase {
  const char* name;
  const char* line;
  OptionState expected;
  std::vector<std::string> video_texts;
};

// Order matters between words: the level is 4 after "efi=debug quiet" and 10 after "quiet
// efi=debug". In these cases a later efi= value decides nochunk anew but leaves novamap set, and
// it changes the pci flag only when it has one of the two pci words.
TEST(CmdlineOptions, EveryOptionTable) {
  const OptionState none = {0, 0, 0, 0, 0, 7};
  const std::vector<OptionCase> cases = {
      {"empty line", "", none, {}},
      {"nokaslr", "nokaslr", {1, 0, 0, 0, 0, 7}, {}},
      {"quiet", "quiet", {0, 0, 0, 0, 0, 4}, {}},
      {"quiet=1 acts like quiet", "quiet=1", {0, 0, 0, 0, 0, 4}, {}},
      {"noinitrd", "noinitrd", {0, 1, 0, 0, 0, 7}, {}},
      {"capitalised words unrecognised", "Quiet NOKASLR", none, {}},
      {"efi nochunk,novamap", "efi=nochunk,novamap", {0, 0, 1, 1, 0, 7}, {}},
      {"later efi=debug clears nochunk, keeps novamap", "efi=nochunk,novamap efi=debug", {0, 0, 0, 1, 0, 10}, {}},
      {"efi disable_early_pci_dma", "efi=disable_early_pci_dma", {0, 0, 0, 0, 1, 7}, {}},
      {"no_disable wins within one value", "efi=no_disable_early_pci_dma,disable_early_pci_dma", none, {}},
      {"later no_disable clears", "efi=disable_early_pci_dma efi=no_disable_early_pci_dma", none, {}},
      {"efi value without the pci words keeps it", "efi=disable_early_pci_dma efi=nochunk", {0, 0, 1, 0, 1, 7}, {}},
      {"longer word does not match", "efi=disable_early_pci_dma_x", none, {}},
      {"xdebug does not match", "efi=xdebug", none, {}},
      {"efi without value ignored", "efi", none, {}},
      {"empty items skipped", "efi=,,novamap,", {0, 0, 0, 1, 0, 7}, {}},
      {"debug then quiet: quiet wins", "efi=debug quiet", {0, 0, 0, 0, 0, 4}, {}},
      {"quiet then debug: debug wins", "quiet efi=debug", {0, 0, 0, 0, 0, 10}, {}},
      {"video=efifb:list", "video=efifb:list", none, {"list"}},
      {"video=efifb: empty rest", "video=efifb:", none, {""}},
      {"video=vga ignored", "video=vga", none, {}},
      {"bare video ignored", "video", none, {}},
      {"two videos both handed on", "video=efifb:mode=1 video=efifb:auto", none, {"mode=1", "auto"}},
      {"-- stops the parse", "quiet -- noinitrd", {0, 0, 0, 0, 0, 4}, {}},
      {"-- with a value is a word", "--=x noinitrd", {0, 1, 0, 0, 0, 7}, {}},
      {"quoted option", "\"efi=novamap\"", {0, 0, 0, 1, 0, 7}, {}},
      {"unknown words ignored", "root=/dev/sda console=ttyAMA0 noinitrd", {0, 1, 0, 0, 0, 7}, {}},
  };
  for (const OptionCase& c : cases) {
    reset_options();
    reset_doubles();
    std::string line = c.line;
    std::vector<char> writable(line.begin(), line.end());
    writable.push_back(0);
    apply_options(writable.data());
    EXPECT_EQ(options_now(), c.expected) << c.name;
    EXPECT_EQ(video_option_texts, c.video_texts) << c.name;
    // The flag must fall from 1 to 0 for an efi= value whatever its words are, "efi=xdebug"
    // included.
    if (std::string(c.line).find("efi=") != std::string::npos) {
      EXPECT_EQ(opt_efi_reset_flag, 0) << c.name;
    }
  }
  reset_options();
  opt_nokaslr = 1;
}

// apply_options does not clear these options when it starts: the second line has only nochunk, and
// the other two keep what the first line set.
TEST(CmdlineOptions, NovamapAndNoinitrdStaySetAcrossParses) {
  reset_options();
  char first[] = "efi=novamap noinitrd";
  char second[] = "efi=nochunk";
  apply_options(first);
  apply_options(second);
  EXPECT_EQ(opt_novamap, 1);
  EXPECT_EQ(opt_noinitrd, 1);
  EXPECT_EQ(opt_nochunk, 1);
  reset_options();
  opt_nokaslr = 1;
}

TEST(CmdlineLists, OptionListContainsTable) {
  struct Case {
    const char* list;
    const char* word;
    int expected;
  };
  // Only a whole item between commas matches: neither "nova" against the item "novamap" nor the
  // reverse, and empty items are passed over.
  const std::vector<Case> cases = {
      {"", "a", 0},          {"a", "a", 1},         {"b,a", "a", 1},  {"ab", "a", 0},
      {"a,b", "b", 1},       {",,a,,", "a", 1},     {"xa", "a", 0},   {"a,", "a", 1},
      {"novamap", "nova", 0}, {"nov", "novamap", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(option_list_contains(c.list, c.word), c.expected) << c.list << " / " << c.word;
  }
}

TEST(CmdlineNumbers, ParseUnsignedTable) {
  struct Case {
    const char* name;
    const char* text;
    uint32_t base;
    uint64_t expected;
    size_t end;
  };
  // Base 0 takes 0x as a prefix only when a hex digit follows, so "0xg" is the octal 0 and ends at
  // index 1; with base 16 the prefix is skipped regardless and the end is 2. 18446744073709551616
  // is 2^64 and wraps to 0 with all 20 digits consumed.
  const std::vector<Case> cases = {
      {"0x1F base 0", "0x1F", 0, 31, 4},
      {"0X1f base 0", "0X1f", 0, 31, 4},
      {"0xg base 0 ends at x", "0xg", 0, 0, 1},
      {"017 octal", "017", 0, 15, 3},
      {"018 octal stops at 8", "018", 0, 1, 2},
      {"12a decimal", "12a", 0, 12, 2},
      {"0xg base 16 ends at g", "0xg", 16, 0, 2},
      {"ff base 16", "ff", 16, 255, 2},
      {"101 base 2", "1012", 2, 5, 3},
      {"z base 16 no digit", "z", 16, 0, 0},
      {"empty", "", 0, 0, 0},
      {"max 64 bits", "18446744073709551615", 10, 18446744073709551615ull, 20},
      {"wraps without test", "18446744073709551616", 10, 0, 20},
  };
  for (const Case& c : cases) {
    const char* end = nullptr;
    EXPECT_EQ(parse_unsigned(c.text, &end, c.base), c.expected) << c.name;
    EXPECT_EQ(static_cast<size_t>(end - c.text), c.end) << c.name;
  }
  EXPECT_EQ(parse_unsigned("42", nullptr, 0), 42u);
}

TEST(CmdlineNumbers, SignedIntOptionListAndSizeTable) {
  const char* end;
  EXPECT_EQ(parse_signed("-12x", &end, 0), -12);
  EXPECT_EQ(*end, 'x');
  EXPECT_EQ(parse_signed("0x10", &end, 0), 16);
  EXPECT_EQ(parse_signed("-4294967295", &end, 10), 1);  // the low 32 bits, negated

  // The kinds are 0 for no integer, 1 for an integer alone, 2 when a comma follows and is
  // consumed, and 3 when a - follows, which stays in the text.
  struct IntCase {
    const char* text;
    int expected_kind;
    int32_t expected_value;
    const char* expected_rest;
  };
  const std::vector<IntCase> int_cases = {
      {"", 0, 99, ""},       {"x", 0, 0, "x"},       {"12", 1, 12, ""},  {"12,3", 2, 12, "3"},
      {"-5-7", 3, -5, "-7"}, {"0x10 x", 1, 16, " x"}, {"-", 0, 0, "-"},
  };
  for (const IntCase& c : int_cases) {
    const char* cursor = c.text;
    // 99 shows whether the value is written: empty text leaves it, while "x" stores 0, although
    // both return kind 0.
    int32_t value = 99;
    EXPECT_EQ(parse_int_option(&cursor, &value), c.expected_kind) << c.text;
    EXPECT_EQ(value, c.expected_value) << c.text;
    EXPECT_STREQ(cursor, c.expected_rest) << c.text;
  }
  const char* null_cursor = nullptr;
  EXPECT_EQ(parse_int_option(&null_cursor, nullptr), 0);

  struct ListCase {
    const char* name;
    const char* text;
    int32_t count;
    std::vector<int32_t> expected;  // element 0 first
    const char* expected_rest;
  };
  // count is the size of the array with element 0, which holds how many integers follow. With
  // count 3 and "1,2,3,4" two fit and parsing stops at "3,4". Count 0 stores only the total:
  // "1,2-5,9" is 1 + 4 + 1 = 6.
  const std::vector<ListCase> list_cases = {
      {"three integers", "1,2,3", 8, {3, 1, 2, 3}, ""},
      {"range", "1-4,9", 8, {5, 1, 2, 3, 4, 9}, ""},
      {"stops at a non-integer", "1,x", 8, {1, 1}, "x"},
      {"stops after an integer without comma", "5 6", 8, {1, 5}, " 6"},
      {"count bounds storing", "1,2,3,4", 3, {2, 1, 2}, "3,4"},
      {"descending range ends the list", "5-2,7", 8, {0}, "-2,7"},
      {"count 0 only counts", "1,2-5,9", 0, {6}, ""},
  };
  for (const ListCase& c : list_cases) {
    // Nine elements set to -1 leave at least one beyond the largest count of 8, so a write just
    // past the bound is seen.
    std::vector<int32_t> array(9, -1);
    const char* rest = parse_int_list(c.text, c.count, array.data());
    for (size_t i = 0; i < c.expected.size(); i++) EXPECT_EQ(array[i], c.expected[i]) << c.name << " [" << i << "]";
    if (c.count == 0) {
      for (size_t i = 1; i < array.size(); i++) EXPECT_EQ(array[i], -1) << c.name << " stored " << i;
    } else {
      for (size_t i = c.count; i < array.size(); i++) EXPECT_EQ(array[i], -1) << c.name << " stored " << i;
    }
    EXPECT_STREQ(rest, c.expected_rest) << c.name;
  }

  struct SizeCase {
    const char* text;
    uint64_t expected;
    size_t end;
  };
  // Each letter adds 10 to the shift, from K at 10 to E at 60. 16E is 2^4 * 2^60 = 2^64, which
  // wraps to 0; the unknown x in "12x" is left unread.
  const std::vector<SizeCase> size_cases = {
      {"4K", 4096, 2},  {"4k", 4096, 2},          {"2M", 2u << 20, 2},       {"1G", 1ull << 30, 2},
      {"1T", 1ull << 40, 2}, {"1p", 1ull << 50, 2}, {"1E", 1ull << 60, 2}, {"16E", 0, 3},
      {"0x10", 16, 4},  {"12x", 12, 2},
  };
  for (const SizeCase& c : size_cases) {
    const char* size_end;
    EXPECT_EQ(parse_size_suffix(c.text, &size_end), c.expected) << c.text;
    EXPECT_EQ(static_cast<size_t>(size_end - c.text), c.end) << c.text;
  }
  opt_efi_reset_flag = 0;
  EXPECT_EQ(efi_reset_flag_is_clear(), 1);
  opt_efi_reset_flag = 1;
  EXPECT_EQ(efi_reset_flag_is_clear(), 0);
  opt_efi_reset_flag = 0;
}

TEST(CmdlineClasses, CharClassTableRanges) {
  struct Range {
    unsigned first, last;
    uint8_t cls;
  };
  const std::vector<Range> ranges = {
      {0x00, 0x08, 0x08}, {0x09, 0x0D, 0x28}, {0x0E, 0x1F, 0x08}, {0x20, 0x20, 0xA0}, {0x21, 0x2F, 0x10},
      {0x30, 0x39, 0x04}, {0x3A, 0x40, 0x10}, {0x41, 0x46, 0x41}, {0x47, 0x5A, 0x01}, {0x5B, 0x60, 0x10},
      {0x61, 0x66, 0x42}, {0x67, 0x7A, 0x02}, {0x7B, 0x7E, 0x10}, {0x7F, 0x7F, 0x08}, {0x80, 0x9F, 0x00},
      {0xA0, 0xA0, 0xA0}, {0xA1, 0xBF, 0x10}, {0xC0, 0xD6, 0x01}, {0xD7, 0xD7, 0x10}, {0xD8, 0xDE, 0x01},
      {0xDF, 0xF6, 0x02}, {0xF7, 0xF7, 0x10}, {0xF8, 0xFF, 0x02},
  };
  unsigned covered = 0;
  for (const Range& r : ranges) {
    // b is unsigned and not a byte: with last = 0xFF a uint8_t counter would wrap to 0 and the
    // loop would not end.
    for (unsigned b = r.first; b <= r.last; b++) {
      EXPECT_EQ(char_class_table[b], r.cls) << "byte " << b;
      covered++;
    }
  }
  // A gap left in the ranges would make this count fall short of 256.
  EXPECT_EQ(covered, 256u);
}

}  // namespace
