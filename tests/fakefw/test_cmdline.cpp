// The command line on the fake firmware: load options to UTF-8 (sizes,
// cuts, surrogates, the TPM measurement, null options), reads bounded by
// the counted units, and parse_options' pool copy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/fakefw/fake_devices.h"
#include "tests/fakefw/fake_test.h"
#include "tests/host/text/guarded_page.h"
#include "uefi/cmdline.h"
#include "uefi/console.h"

namespace {

// The tests drive convert_load_options_to_cmdline, which turns the image's UTF-16 options into a
// UTF-8 line in pool memory, and parse_options, which sets loader globals from such a line. They
// prepare the fake image, make the call and then check the line, the reported size, the live pool
// blocks, the console and the call counts. SetUp runs once per test and not once per row, so the
// loops that need a fresh state repeat its reset steps themselves.
class CmdlineTest : public FakeFirmwareTest {};

// Size of the live pool block at address (0 when none).
uint32_t pool_block_size(const void* address) {
  for (const FakePoolBlock& block : fake_live_pool()) {
    if (block.address == address) return block.size;
  }
  return 0;
}

// expected_size includes the closing NUL, so "a b" expects 4. A size_override of 0 is a real
// override; only a negative value keeps the size that goes with the units.
struct ConvertCase {
  const char* name;
  std::u16string units;
  bool terminator;
  int32_t size_override;  // LoadOptionsSize when >= 0
  std::string expected_line;
  uint32_t expected_size;  // allocation and reported size
  std::string expected_console;
};

std::u16string repeat(char16_t c, size_t n) { return std::u16string(n, c); }

// Sizes are in bytes and halved to units: 7 gives 3 units, which is "a b" without its NUL. At most
// 1023 bytes of text are kept; a longer line is cut at the last space outside quotes. So 1000 a's,
// a space and 100 b's (1101 bytes) keep 1000 bytes and take 1001 with the NUL, while a line with
// no such space keeps nothing. The reported size may exceed the text, as in the row that expects
// "a" in a buffer of 5.
TEST_F(CmdlineTest, ConversionTable) {
  const std::string too_long = "EFI stub: ERROR: Command line is too long: truncated to ";
  const std::vector<ConvertCase> cases = {
      {"size 0: empty line", u"abc", true, 0, "", 1, ""},
      {"a b with NUL, size 8", u"a b", true, 8, "a b", 4, ""},
      {"a b, size 7", u"a b", true, 7, "a b", 4, ""},
      {"line feed ends the line", u"a\nb", true, -1, "a", 2, ""},
      {"e acute", u"\u00E9", true, -1, "\xC3\xA9", 3, ""},
      {"surrogate pair", u"\xD83D\xDE00", true, -1, "\xF0\x9F\x98\x80", 5, ""},
      {"lone low surrogate", u"\xDC00", true, -1, "\xEF\xBF\xBD", 4, ""},
      {"high surrogate last within size dropped", u"a\xD800", false, -1, "a", 2, ""},
      {"a, high surrogate, NUL: buffer of 5", u"a\xD800", true, -1, "a", 5, ""},
      {"no terminator", u"root=/dev/vda quiet", false, -1, "root=/dev/vda quiet", 20, ""},
      {"odd size ignores the last byte", u"ab", false, 3, "a", 2, ""},
      {"1023 bytes fit", repeat(u'x', 1023), true, -1, std::string(1023, 'x'), 1024, ""},
      {"1023 bytes and a space", repeat(u'x', 1023) + u" ", true, -1, std::string(1023, 'x'), 1024,
       too_long + "1023 bytes\r\n"},
      {"1024 bytes without space", repeat(u'x', 1024), true, -1, "", 1, too_long + "0 bytes\r\n"},
      {"cut at the last space", repeat(u'a', 1000) + u" " + repeat(u'b', 100), true, -1, std::string(1000, 'a'),
       1001, too_long + "1000 bytes\r\n"},
      {"quoted space is no cut point", u"\"" + repeat(u'a', 1000) + u" " + repeat(u'b', 100) + u"\"", true, -1, "",
       1, too_long + "0 bytes\r\n"},
  };
  for (const ConvertCase& c : cases) {
    fake_reset();
    reset_loader_globals();
    system_table = fake_system_table();
    fake_set_load_options(c.units, c.terminator);
    // Comes after fake_set_load_options, whose own size the rows with -1 rely on.
    if (c.size_override >= 0) fake_loaded_image()->LoadOptionsSize = static_cast<uint32_t>(c.size_override);
    uint32_t size = 0;
    char* line = convert_load_options_to_cmdline(fake_loaded_image(), &size);
    // Stops the test on null, because the std::string built below needs a real pointer.
    ASSERT_NE(line, nullptr) << c.name;
    EXPECT_EQ(std::string(line), c.expected_line) << c.name;
    EXPECT_EQ(size, c.expected_size) << c.name;
    EXPECT_EQ(pool_block_size(line), c.expected_size) << c.name;
    // One live block means that the returned line is all the conversion left in the pool.
    EXPECT_EQ(fake_live_pool().size(), 1u) << c.name;
    EXPECT_EQ(fake_console_text(), c.expected_console) << c.name;
  }
}

// "quiet" without a terminator is 5 units, hence the size of 10. In the last row a null pointer
// comes with a size of 64, so the size alone must not lead to a read.
TEST_F(CmdlineTest, LoadOptionsAreMeasuredOnceWhenPresent) {
  struct Case {
    const char* name;
    bool null_options;
    uint32_t size;
    size_t expected_measurements;
  };
  const std::vector<Case> cases = {
      {"options measured with their size", false, 10, 1},
      {"size 0 not measured", false, 0, 0},
      {"null options with a size neither measured nor read", true, 64, 0},
  };
  for (const Case& c : cases) {
    fake_reset();
    reset_loader_globals();
    system_table = fake_system_table();
    // A new fake in each round starts with an empty measurement list, so the counts below belong
    // to one conversion.
    FakeTcg2 tcg2;
    fake_tcg2_install(&tcg2);
    fake_set_load_options(u"quiet", false);
    EfiLoadedImageProtocol* image = fake_loaded_image();
    if (c.null_options) image->LoadOptions = nullptr;
    image->LoadOptionsSize = c.size;
    uint32_t size = 0;
    char* line = convert_load_options_to_cmdline(image, &size);
    ASSERT_NE(line, nullptr) << c.name;
    ASSERT_EQ(tcg2.measurements.size(), c.expected_measurements) << c.name;
    if (c.expected_measurements == 1) {
      // The address is that of the options themselves: the raw UTF-16 bytes are measured, not the
      // converted line.
      EXPECT_EQ(tcg2.measurements[0].data, reinterpret_cast<uintptr_t>(image->LoadOptions)) << c.name;
      EXPECT_EQ(tcg2.measurements[0].length, c.size) << c.name;
    }
    if (c.null_options) {
      EXPECT_EQ(std::string(line), "") << c.name;
      EXPECT_EQ(size, 1u) << c.name;
    }
  }
}

// Load options flush against an inaccessible page and without a 0 unit:
// the walk and the conversion read only the LoadOptionsSize / 2 units.
TEST_F(CmdlineTest, ConversionReadsOnlyTheCountedUnits) {
  struct Case {
    const char* name;
    std::vector<uint16_t> units;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"ascii", {'a', ' ', 'b'}, "a b"},
      {"pair at the end", {'a', 0xD83D, 0xDE00}, "a\xF0\x9F\x98\x80"},
      {"high surrogate at the end", {'a', 0xD800}, "a"},
      {"lone high surrogate before the last unit", {0xD800, 'z'}, "\xEF\xBF\xBDz"},
      {"three-byte units", {0x20AC, 0x20AC}, "\xE2\x82\xAC\xE2\x82\xAC"},
  };
  for (const Case& c : cases) {
    // The block has exactly the bytes of the units, 6 for three of them, so reading one unit more
    // hits the inaccessible page and ends the test instead of giving a wrong character.
    GuardedBlock block = guarded_block_alloc(c.units.size() * 2);
    uint16_t* placed = reinterpret_cast<uint16_t*>(block.data);
    for (size_t i = 0; i < c.units.size(); i++) placed[i] = c.units[i];
    EfiLoadedImageProtocol* image = fake_loaded_image();
    image->LoadOptions = placed;
    image->LoadOptionsSize = static_cast<uint32_t>(c.units.size() * 2);
    uint32_t size = 0;
    char* line = convert_load_options_to_cmdline(image, &size);
    ASSERT_NE(line, nullptr) << c.name;
    EXPECT_EQ(std::string(line), c.expected) << c.name;
    // This loop does not reset the fake between rows, so each line is given back by hand.
    boot_services()->FreePool(line);
    guarded_block_free(block);
  }
}

// The first allocation fails, so the caller gets null and nothing may stay in the pool.
TEST_F(CmdlineTest, ConversionFailsCleanlyWithoutPool) {
  fake_set_load_options(u"quiet");
  fake_fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  uint32_t size = 0;
  EXPECT_EQ(convert_load_options_to_cmdline(fake_loaded_image(), &size), nullptr);
  EXPECT_TRUE(fake_live_pool().empty());
  EXPECT_EQ(fake_fault_count(), 0);
}

// "quiet" alone would leave the level at 4; the later efi=debug raises it to 10, so the options
// take effect in order. The comma separates two efi settings, and both must be seen. One
// allocation matched by one free shows that the working copy is gone afterwards.
TEST_F(CmdlineTest, ParseOptionsWorksOnAFreedCopy) {
  char line[] = "quiet efi=novamap,debug noinitrd \"video=efifb:list\"";
  const std::string before = line;
  EXPECT_EQ(parse_options(line), EFI_SUCCESS);
  EXPECT_EQ(std::string(line), before);  // the line itself is not split
  EXPECT_EQ(log_level, 10);
  EXPECT_EQ(opt_novamap, 1);
  EXPECT_EQ(opt_noinitrd, 1);
  EXPECT_EQ(fake_call_count("AllocatePool"), 1);
  EXPECT_EQ(fake_call_count("FreePool"), 1);
  EXPECT_TRUE(fake_live_pool().empty());
  EXPECT_EQ(fake_fault_count(), 0);
}

// The level stays at 7, its value after the reset; had "quiet" been read, it would be 4.
TEST_F(CmdlineTest, ParseOptionsPassesOnTheAllocationStatus) {
  fake_fail_call("AllocatePool", 1, EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(parse_options("quiet"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(log_level, 7);
  EXPECT_TRUE(fake_live_pool().empty());
}

TEST_F(CmdlineTest, ParseOptionsOfNullDoesNothing) {
  EXPECT_EQ(parse_options(nullptr), EFI_SUCCESS);
  EXPECT_EQ(fake_call_count("AllocatePool"), 0);
}

// 1018 spaces and the 5 letters end at byte 1023, so the word is whole. With 1019 spaces it ends
// at byte 1024, the last letter is lost and "quie" is no option.
TEST_F(CmdlineTest, ParseOptionsReadsAtMost1023Bytes) {
  struct Case {
    const char* name;
    size_t offset;  // where "quiet" starts
    int32_t expected_level;
  };
  const std::vector<Case> cases = {
      {"quiet ending at byte 1023 is read", 1018, 4},
      {"quiet cut by the limit is not", 1019, 7},
  };
  for (const Case& c : cases) {
    // Set back by hand because the rows share one fixture, and the first row leaves the level at
    // 4.
    log_level = 7;
    std::string line = std::string(c.offset, ' ') + "quiet";
    EXPECT_EQ(parse_options(line.c_str()), EFI_SUCCESS) << c.name;
    EXPECT_EQ(log_level, c.expected_level) << c.name;
    EXPECT_EQ(fake_live_pool().size(), 0u) << c.name;
  }
}

}  // namespace
