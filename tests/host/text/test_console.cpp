// Log levels, the prefix, truncation and the UTF-8 to UCS-2 conversion of
// the console, against a recording console end.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "tests/host/text/doubles.h"
#include "uefi/console.h"

namespace {

// One row of the log table. `expected` is the UTF-16 text that reaches the console, while
// `expected_result` counts only the formatted message: "hello\n" gives 6, without the level
// marker, the "EFI stub: " prefix or the CR added before the LF.
struct LogCase {
  const char* name;
  int32_t level_threshold;
  const char* format;
  std::u16string expected;
  int32_t expected_result;
};

TEST(Console, LogLevelsAndPrefixTable) {
  // A hidden message writes nothing and returns 0. Markers built by hand are split into two
  // literals, as in "\x01" "0zero", because a hex escape takes in every hex digit that follows it:
  // "\x010" would be one character.
  const std::vector<LogCase> cases = {
      {"debug hidden at 7", 7, LOG_DEBUG "DEBUG: x\n", u"", 0},
      {"info shown at 7 with prefix", 7, LOG_INFO "hello\n", u"EFI stub: hello\r\n", 6},
      {"error shown at 7", 7, LOG_ERROR "ERROR: bad\n", u"EFI stub: ERROR: bad\r\n", 11},
      {"warning hidden at 4", 4, LOG_WARNING "WARNING: w\n", u"", 0},
      {"info hidden at 4", 4, LOG_INFO "i\n", u"", 0},
      {"error shown at 4", 4, LOG_ERROR "ERROR: e\n", u"EFI stub: ERROR: e\r\n", 9},
      {"debug shown at 10", 10, LOG_DEBUG "DEBUG: d\n", u"EFI stub: DEBUG: d\r\n", 9},
      {"level 0 shown", 7, "\x01" "0zero", u"EFI stub: zero", 4},
      {"unmarked text has no prefix", 4, "Available graphics modes are 0-%u\n", u"Available graphics modes are 0-3\r\n",
       33},
      {"continuation marker dropped, no prefix", 4, LOG_CONT "more", u"more", 4},
      {"marker 9 is no marker: both bytes shown", 4, "\x01" "9x", u"\x01" "9x", 3},
      {"marker 8 is no marker", 7, "\x01" "8", u"\x01" "8", 2},
      {"marker then NUL is no marker", 7, "\x01", u"\x01", 1},
  };
  for (const LogCase& c : cases) {
    reset_doubles();
    log_level = c.level_threshold;
    // The 3u is passed for the one row with a %u; the other formats leave it unread.
    int32_t result = log_printf(c.format, 3u);
    EXPECT_EQ(written_text(), c.expected) << c.name;
    EXPECT_EQ(result, c.expected_result) << c.name;
  }
  // The threshold is global, so it is put back whatever level the last row used. Rows use EXPECT,
  // so a failed row still gets here.
  log_level = 7;
}

TEST(Console, MessageOf255BytesIsWholeAnd256IsCut) {
  log_level = 7;
  std::string text255(255, 'm');
  reset_doubles();
  EXPECT_EQ(log_printf("%s", text255.c_str()), 255);
  EXPECT_EQ(written_text(), std::u16string(255, u'm'));

  std::string text256(256, 'n');
  reset_doubles();
  // The limit of 255 applies to the message alone: the prefix and the truncation notice come on
  // top of the 255 kept characters, and the result turns to -1.
  EXPECT_EQ(log_printf(LOG_INFO "%s", text256.c_str()), -1);
  EXPECT_EQ(written_text(), u"EFI stub: " + std::u16string(255, u'n') + u"[Message truncated]\r\n");
}

struct WriteCase {
  const char* name;
  std::string utf8;
  std::u16string expected;
};

TEST(Console, Utf8ToUcs2Table) {
  const std::vector<WriteCase> cases = {
      {"empty text writes nothing", "", u""},
      {"CR before every LF, also after CR", "a\r\nb", u"a\r\r\nb"},
      {"LF alone", "a\nb", u"a\r\nb"},
      {"two-byte character", "\xC3\xA9", u"\u00E9"},
      {"three-byte character", "\xE2\x82\xAC", u"\u20AC"},
      {"four-byte character as pair", "\xF0\x9F\x98\x80", u"\xD83D\xDE00"},
      {"highest code point", "\xF4\x8F\xBF\xBF", u"\xDBFF\xDFFF"},
      {"broken sequence", "\xC3\x28", u"\u00C3("},
      {"overlong two-byte", "\xC0\x80", u"\u00C0\u0080"},
      {"overlong three-byte", "\xE0\x80\xAF", u"\u00E0\u0080\u00AF"},
      {"encoded surrogate", "\xED\xA0\x80", u"\u00ED\u00A0\u0080"},
      {"above U+10FFFF", "\xF4\x90\x80\x80", u"\u00F4\u0090\u0080\u0080"},
      {"stray continuation", "\x80x", u"\u0080x"},
      {"lead byte F8", "\xF8", u"\u00F8"},
      {"sequence cut by the end", "a\xE2\x82", u"a\u00E2\u0082"},
  };
  for (const WriteCase& c : cases) {
    reset_doubles();
    console_write(c.utf8.c_str());
    EXPECT_EQ(written_text(), c.expected) << c.name;
    for (const std::u16string& chunk : written_chunks) EXPECT_LE(chunk.size(), 127u) << c.name;
  }
}

TEST(Console, ChunksOf126Units) {
  reset_doubles();
  std::string text(300, 'z');
  console_write(text.c_str());
  // ASSERT, because the lines below index three chunks. 300 units split as 126 + 126 + 48.
  ASSERT_EQ(written_chunks.size(), 3u);
  EXPECT_EQ(written_chunks[0].size(), 126u);
  EXPECT_EQ(written_chunks[1].size(), 126u);
  EXPECT_EQ(written_chunks[2].size(), 48u);
}

TEST(Console, ChunkNeverExceeds127UnitsWithPairsAndLineFeeds) {
  struct Case {
    const char* name;
    std::string unit;
    size_t repeat;
    // UTF-16 units that one repeat yields, added CRs included: "a", LF and a pair give 1 + 2 + 2 =
    // 5.
    size_t units_each;
  };
  const std::vector<Case> cases = {
      {"line feeds", "\n", 200, 2},
      {"surrogate pairs", "\xF0\x9F\x98\x80", 200, 2},
      {"mixed", "a\n\xF0\x9F\x98\x80", 100, 5},
  };
  for (const Case& c : cases) {
    reset_doubles();
    std::string text;
    for (size_t i = 0; i < c.repeat; i++) text += c.unit;
    console_write(text.c_str());
    size_t total = 0;
    for (const std::u16string& chunk : written_chunks) {
      EXPECT_LE(chunk.size(), 127u) << c.name;
      // A high surrogate at the end of a chunk would mean that its low half went into the next
      // one.
      EXPECT_FALSE(chunk.back() >= 0xD800 && chunk.back() <= 0xDBFF) << c.name << ": pair split";
      total += chunk.size();
    }
    // The sum catches units lost or written twice at a chunk border, which the size limit alone
    // would miss.
    EXPECT_EQ(total, c.repeat * c.units_each) << c.name;
  }
}

}  // namespace
