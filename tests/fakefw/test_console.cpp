// Console output through the fake firmware's ConOut: levels and prefix,
// UTF-16 with CR before LF and surrogate pairs, chunking, truncation, and
// output that needs no pool memory and survives a failing OutputString.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakefw/fake_test.h"
#include "uefi/console.h"

namespace {

// Text goes in through log_printf or console_write and is read back from the fake ConOut as UTF-16
// units or as UTF-8, together with the number of OutputString calls. log_level decides which
// marked messages appear, and several tests set it or clear the console between messages. Failures
// are injected before the call under test.
class ConsoleTest : public FakeFirmwareTest {};

// expected_result is what log_printf returns: the bytes of the message without a leading level
// marker, the prefix or any added carriage return. "Booting" and its line feed give 8, and a
// hidden message gives 0.
struct LevelCase {
  const char* name;
  int32_t threshold;
  const char* format;
  std::u16string expected;
  int32_t expected_result;
  int expected_output_calls;
};

TEST_F(ConsoleTest, LevelsPrefixAndUnitsTable) {
  // A shown message with a prefix needs two OutputString calls, one without needs one. The literal
  // "\x01" "9z" is split because a hex escape would otherwise take the 9 as a further digit.
  const std::vector<LevelCase> cases = {
      {"debug hidden at 7", 7, LOG_DEBUG "DEBUG: hidden\n", u"", 0, 0},
      {"info after the prefix", 7, LOG_INFO "Booting\n", u"EFI stub: Booting\r\n", 8, 2},
      {"warning hidden when quiet", 4, LOG_WARNING "WARNING: w\n", u"", 0, 0},
      {"error shown when quiet", 4, LOG_ERROR "ERROR: e\n", u"EFI stub: ERROR: e\r\n", 9, 2},
      {"debug shown with efi=debug", 10, LOG_DEBUG "DEBUG: d\n", u"EFI stub: DEBUG: d\r\n", 9, 2},
      {"unmarked text: no prefix", 4, "plain\n", u"plain\r\n", 6, 1},
      {"marker c: dropped, no prefix", 4, LOG_CONT "cont", u"cont", 4, 1},
      {"marker 9: no prefix, both bytes", 4, "\x01" "9z", u"\x01" "9z", 3, 1},
      {"CR LF gets a second CR", 7, "a\r\nb", u"a\r\r\nb", 4, 1},
      {"two-byte character", 7, "\xC3\xA9", u"\u00E9", 2, 1},
      {"four-byte character as a pair", 7, "\xF0\x9F\x98\x80", u"\xD83D\xDE00", 4, 1},
      {"invalid bytes shown one by one", 7, "\xC0\x80\xED\xA0\x80", u"\u00C0\u0080\u00ED\u00A0\u0080", 5, 1},
      {"empty message writes nothing", 7, "", u"", 0, 0},
  };
  for (const LevelCase& c : cases) {
    fake_clear_console();
    // The count is not cleared with the console, so each row compares against its value before the
    // message.
    int before = fake_call_count("OutputString");
    log_level = c.threshold;
    EXPECT_EQ(log_printf(c.format), c.expected_result) << c.name;
    EXPECT_EQ(fake_console_units(), c.expected) << c.name;
    EXPECT_EQ(fake_call_count("OutputString") - before, c.expected_output_calls) << c.name;
  }
}

TEST_F(ConsoleTest, ConversionsReachTheConsole) {
  // Here %ls takes UTF-16 units and needs the closing 0 to find the end.
  const char16_t units[] = {u'x', 0x00E9, 0};
  log_printf(LOG_INFO "%s=%d %#x %ls\n", "key", -3, 255u, units);
  EXPECT_EQ(fake_console_text(), "EFI stub: key=-3 0xff x\xC3\xA9\r\n");
}

// The limit of 255 bytes applies to the message without its prefix. 255 bytes pass whole; of 300
// the first 255 are shown, the mark follows and the result is -1.
TEST_F(ConsoleTest, LongMessageIsCutAndMarked) {
  std::string exact(255, 'e');
  EXPECT_EQ(log_printf(LOG_ERROR "%s", exact.c_str()), 255);
  EXPECT_EQ(fake_console_text(), "EFI stub: " + exact);

  fake_clear_console();
  std::string longer(300, 'l');
  EXPECT_EQ(log_printf(LOG_ERROR "%s", longer.c_str()), -1);
  EXPECT_EQ(fake_console_text(), "EFI stub: " + std::string(255, 'l') + "[Message truncated]\r\n");
}

// The text goes out in chunks of at most 126 units: 126 + 126 + 48 = 300.
TEST_F(ConsoleTest, ThreeHundredBytesInThreeCalls) {
  std::string text(300, 'q');
  console_write(text.c_str());
  EXPECT_EQ(fake_output_string_calls(), 3);
  EXPECT_EQ(fake_console_units().size(), 300u);
}

// The first chunk of 126 is lost, but the other two are still sent, so 300 - 126 = 174 units
// arrive.
TEST_F(ConsoleTest, FailingOutputStringDoesNotStopTheRest) {
  fake_fail_call("OutputString", 1, EFI_DEVICE_ERROR);
  std::string text(300, 'f');
  console_write(text.c_str());
  EXPECT_EQ(fake_call_count("OutputString"), 3);
  EXPECT_EQ(fake_console_units(), std::u16string(174, u'f'));  // the chunks of 126 and 48 after the failed one
}

// All pool allocations are set to fail, since a message about lack of memory has to be printed at
// just such a moment.
TEST_F(ConsoleTest, LoggingTakesNoPoolMemory) {
  fake_fail_calls_from("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  log_printf(LOG_ERROR "ERROR: Failed to allocate %u bytes\n", 4096u);
  EXPECT_EQ(fake_console_text(), "EFI stub: ERROR: Failed to allocate 4096 bytes\r\n");
  EXPECT_EQ(fake_call_count("AllocatePool"), 0);
  EXPECT_EQ(fake_call_count("AllocatePages"), 0);
}

}  // namespace
