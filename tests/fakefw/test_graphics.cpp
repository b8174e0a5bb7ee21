// Graphics mode selection and the display record on the fake firmware.
#include <string.h>

#include <string>
#include <vector>

#include "include/byte_order.h"
#include "tests/fakefw/fake_devices.h"
#include "tests/fakefw/fake_test.h"
#include "uefi/console.h"
#include "uefi/graphics.h"

namespace {

constexpr uint32_t RGB = PIXEL_RGB_RESERVED_8BIT;
constexpr uint32_t BGR = PIXEL_BGR_RESERVED_8BIT;
constexpr uint32_t MASK = PIXEL_BIT_MASK;
constexpr uint32_t BLT = PIXEL_BLT_ONLY;

class GraphicsTest : public FakeFirmwareTest {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    // Parsing writes to this global, so options from an earlier test would otherwise steer the
    // next one.
    graphics_options = GraphicsOptions{};
  }
};

// A record, its table and a GOP, run through setup_graphics_output.
struct SetupRun {
  EfiStatus status;
  // A copy of the record as it stood when the setup returned.
  DisplayInfoRecord record;
  // The carriage returns are taken out, so expected texts can use plain line feeds.
  std::string console;
};

// Callers set the firmware state and parse their options first, because the GOP is installed and
// used at once. The checks in here are EXPECT and not ASSERT, since ASSERT needs a function that
// returns void.
SetupRun run_setup(FakeGop* gop) {
  fake_gop_install(gop, true);
  DisplayInfoRecord* record = alloc_display_info_table();
  EXPECT_NE(record, nullptr);
  // With no buffer and size 0, LocateHandle fails on purpose and stores the number of bytes
  // needed, which the setup takes as its argument.
  EfiUintn size = 0;
  EXPECT_EQ(boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr),
            EFI_BUFFER_TOO_SMALL);
  SetupRun run;
  // Clearing just before the call leaves only the setup's own output in run.console.
  fake_clear_console();
  run.status = setup_graphics_output(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
  memcpy(&run.record, record, sizeof run.record);
  run.console = without_cr(fake_console_text());
  return run;
}

// ---------------------------------------------------------------------------
// "efifb:" items
// ---------------------------------------------------------------------------
TEST_F(GraphicsTest, VideoOptionFormsAndPrecedence) {
  struct Case {
    const char* name;
    const char* text;
    // The values are kind, mode number or width, height, pixel format and depth. Kind 0 means
    // nothing asked, 1 a mode number, 2 a resolution, 3 auto and 4 list. Format -1 leaves the
    // format open, 0 is rgb and 1 is bgr.
    GraphicsOptions want;
  };
  // The last item that fits a form decides the kind, but it overwrites just the fields it sets:
  // "800x600-bgr,auto" ends as kind 3 with 800, 600 and bgr still in place. Numbers are cut to
  // their field: depth 256 keeps its low 8 bits and becomes 0, and width 4294967297 is 2^32 + 1
  // and becomes 1.
  const Case cases[] = {
      {"resolution_any_format", "1024x768", {2, 1024, 768, -1, 0}},
      {"resolution_bgr", "1024x768-bgr", {2, 1024, 768, 1, 0}},
      {"resolution_rgb", "1024x768-rgb", {2, 1024, 768, 0, 0}},
      {"resolution_depth", "1024x768-24", {2, 1024, 768, -1, 24}},
      {"depth_keeps_low_8_bits", "1024x768-256", {2, 1024, 768, -1, 0}},
      {"capital_x_fits_no_form", "1024X768", {0, 0, 0, 0, 0}},
      {"bare_hyphen_fits_no_form", "1024x768-", {0, 0, 0, 0, 0}},
      {"rgbx_fits_no_form", "1024x768-rgbx", {0, 0, 0, 0, 0}},
      {"x_without_height_fits_no_form", "1024x", {0, 0, 0, 0, 0}},
      {"auto_then_mode", "auto,mode=2", {1, 2, 0, 0, 0}},
      {"mode_then_resolution_overwrites_number", "mode=2,1024x768", {2, 1024, 768, -1, 0}},
      {"resolution_then_auto_keeps_fields", "800x600-bgr,auto", {3, 800, 600, 1, 0}},
      {"empty_mode_is_mode_0", "mode=", {1, 0, 0, 0, 0}},
      {"hex_mode", "mode=0x10", {1, 16, 0, 0, 0}},
      {"octal_mode", "mode=010", {1, 8, 0, 0, 0}},
      {"mode_with_trailing_text_fits_no_form", "mode=2x", {0, 0, 0, 0, 0}},
      {"auto", "auto", {3, 0, 0, 0, 0}},
      {"list", "list", {4, 0, 0, 0, 0}},
      {"longer_word_is_not_list", "lists", {0, 0, 0, 0, 0}},
      {"unknown_item_skipped", "bogus,list", {4, 0, 0, 0, 0}},
      {"unknown_item_after_is_skipped", "list,bogus", {4, 0, 0, 0, 0}},
      {"empty_items_skipped", ",,auto,", {3, 0, 0, 0, 0}},
      {"empty_text", "", {0, 0, 0, 0, 0}},
      {"width_keeps_low_32_bits", "4294967297x2", {2, 1, 2, -1, 0}},
  };
  for (const Case& c : cases) {
    // Fields that an item does not set keep their old values, so each case has to start from the
    // defaults.
    graphics_options = GraphicsOptions{};
    parse_video_options(c.text);
    const GraphicsOptions& got = graphics_options;
    EXPECT_EQ(got.req_kind, c.want.req_kind) << c.name;
    EXPECT_EQ(got.req_mode_or_width, c.want.req_mode_or_width) << c.name;
    EXPECT_EQ(got.req_height, c.want.req_height) << c.name;
    EXPECT_EQ(got.req_pixel_format, c.want.req_pixel_format) << c.name;
    EXPECT_EQ(got.req_depth, c.want.req_depth) << c.name;
  }
}

TEST_F(GraphicsTest, PixelArithmetic) {
  struct Case {
    const char* name;
    uint32_t format, red, green, blue, reserved;
    uint8_t bits_per_pixel;
  };
  // The fixed formats count as 32 bits and ignore the masks, which the stray red mask in the bgr
  // row shows. For the mask format the bits in use count: 5 + 6 + 5 = 16 for 565, while the unused
  // low byte of the 888 row adds nothing, giving 24.
  const Case cases[] = {
      {"rgb_is_32", RGB, 0, 0, 0, 0, 32},
      {"bgr_is_32", BGR, 0xFF, 0, 0, 0, 32},
      {"blt_is_32", BLT, 0, 0, 0, 0, 32},
      {"mask_565", MASK, 0xF800, 0x07E0, 0x001F, 0, 16},
      {"mask_888_with_gap_below", MASK, 0xFF000000, 0x00FF0000, 0x0000FF00, 0, 24},
      {"mask_all_zero", MASK, 0, 0, 0, 0, 0},
      {"mask_x888", MASK, 0x00FF0000, 0x0000FF00, 0x000000FF, 0xFF000000, 32},
  };
  for (const Case& c : cases)
    EXPECT_EQ(gop_bits_per_pixel(c.format, c.red, c.green, c.blue, c.reserved), c.bits_per_pixel) << c.name;

  struct MaskCase {
    uint32_t mask;
    uint8_t position, size;
  };
  // Position is the lowest set bit, and size is the span from there to the highest set bit. A mask
  // with a hole therefore counts the hole: 0x0101 has two bits set but gives size 9. An empty mask
  // gives 0 and 0.
  const MaskCase masks[] = {{0, 0, 0}, {0xF800, 11, 5}, {0x07E0, 5, 6}, {0x1F, 0, 5}, {0x80000000, 31, 1},
                            {0xFFFFFFFF, 0, 32}, {0x0101, 0, 9}};
  for (const MaskCase& m : masks) {
    // The outputs start from a value that no case expects, so an output left unwritten is noticed,
    // also for the zero mask.
    uint8_t position = 0xEE, size = 0xEE;
    mask_position_and_size(m.mask, &position, &size);
    EXPECT_EQ(position, m.position) << std::hex << m.mask;
    EXPECT_EQ(size, m.size) << std::hex << m.mask;
  }
}

// ---------------------------------------------------------------------------
// The record's bytes
// ---------------------------------------------------------------------------

TEST_F(GraphicsTest, RecordFieldsForEachPixelLayout) {
  struct Case {
    const char* name;
    EfiGraphicsOutputModeInformation mode;
    uint64_t base;
    // The line length is in bytes: pixels per scan line times depth, divided by 8. The rgb row has
    // 832 pixels per line for a width of 800, so it gives 832 * 32 / 8 = 3328. The 28-bit row
    // gives 100 * 28 / 8 = 350.
    uint16_t depth, line_length;
    uint8_t channels[8];  // red size/pos, green, blue, reserved
    // A frame buffer address above 4 GiB is split in two: 0x180000000 becomes low part 0x80000000
    // and high part 1, and the flags go from 1 to 3 to show that the high part counts.
    uint32_t flags, base_low, base_high;
  };
  const Case cases[] = {
      {"rgb", fake_mode(800, 600, RGB, 0, 0, 0, 0, 832), 0x40000000, 32, 3328,
       {8, 0, 8, 8, 8, 16, 8, 24}, 1, 0x40000000, 0},
      {"bgr", fake_mode(1024, 768, BGR), 0x10000000, 32, 4096, {8, 16, 8, 8, 8, 0, 8, 24}, 1, 0x10000000, 0},
      {"mask_565", fake_mode(800, 600, MASK, 0xF800, 0x07E0, 0x001F, 0), 0x20000000, 16, 1600,
       {5, 11, 6, 5, 5, 0, 0, 0}, 1, 0x20000000, 0},
      {"mask_depth_is_sum_of_sizes", fake_mode(100, 10, MASK, 0xFF0000, 0xFF00, 0xFF, 0x0F000000), 0x1000, 28, 350,
       {8, 16, 8, 8, 8, 0, 4, 24}, 1, 0x1000, 0},
      {"frame_buffer_at_6_gib", fake_mode(640, 480, BGR), 0x180000000ull, 32, 2560, {8, 16, 8, 8, 8, 0, 8, 24}, 3,
       0x80000000, 1},
  };
  for (const Case& c : cases) {
    // The reset gives each row a fresh firmware. The global system_table has to be pointed at the
    // new table before any service is called.
    fake_reset();
    system_table = fake_system_table();
    FakeGop gop;
    fake_gop_init(&gop, {c.mode}, 0, c.base);
    SetupRun run = run_setup(&gop);
    ASSERT_EQ(run.status, EFI_SUCCESS) << c.name;
    // The record is checked by byte offset and not through its fields, because the layout itself
    // is under test. The little-endian readers also cope with offsets such as 0x36 and 0x3A, which
    // are not aligned for 32 bits.
    const uint8_t* b = reinterpret_cast<const uint8_t*>(&run.record);
    EXPECT_EQ(b[0x0F], 0x70) << c.name;
    EXPECT_EQ(read_le16(b + 0x12), c.mode.HorizontalResolution) << c.name;
    EXPECT_EQ(read_le16(b + 0x14), c.mode.VerticalResolution) << c.name;
    EXPECT_EQ(read_le16(b + 0x16), c.depth) << c.name;
    EXPECT_EQ(read_le32(b + 0x18), c.base_low) << c.name;
    // The image size is line length times height. The product is taken in 32 bits because it
    // exceeds 16 bits: 3328 * 600 = 1996800 in the rgb row.
    EXPECT_EQ(read_le32(b + 0x1C), uint32_t(c.line_length) * c.mode.VerticalResolution) << c.name;
    EXPECT_EQ(read_le16(b + 0x24), c.line_length) << c.name;
    for (int i = 0; i < 8; i++) EXPECT_EQ(b[0x26 + i], c.channels[i]) << c.name << " channel byte " << i;
    EXPECT_EQ(read_le16(b + 0x32), 1) << c.name;
    EXPECT_EQ(read_le32(b + 0x36), c.flags) << c.name;
    EXPECT_EQ(read_le32(b + 0x3A), c.base_high) << c.name;
    // Every byte the layout does not name is zero.
    const int named[][2] = {{0x0F, 1}, {0x12, 12}, {0x1C, 4}, {0x24, 10}, {0x32, 2}, {0x36, 8}};
    for (int i = 0; i < 64; i++) {
      bool is_named = false;
      // Each pair is a start offset and a length, and pairs may overlap: {0x12, 12} runs to 0x1D
      // and {0x1C, 4} carries on to 0x1F.
      for (const auto& n : named) is_named = is_named || (i >= n[0] && i < n[0] + n[1]);
      if (!is_named) {
        EXPECT_EQ(b[i], 0) << c.name << " byte 0x" << std::hex << i;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Mode choice
// ---------------------------------------------------------------------------
TEST_F(GraphicsTest, ModeChoice) {
  const auto m1024 = fake_mode(1024, 768, BGR);
  const auto m800 = fake_mode(800, 600, BGR);
  const auto m1280 = fake_mode(1280, 1024, BGR);
  const auto m1280_blt = fake_mode(1280, 1024, BLT);
  const auto m1280_rgb = fake_mode(1280, 1024, RGB);
  const auto m1024_565 = fake_mode(1024, 768, MASK, 0xF800, 0x07E0, 0x001F, 0);
  const auto m1024_24 = fake_mode(1024, 768, MASK, 0xFF0000, 0xFF00, 0xFF, 0);
  const auto wide = fake_mode(70000, 1000, BGR);             // width beyond 16 bits
  const auto long_lines = fake_mode(16384, 1000, BGR);       // line length 65536 bytes
  // Read as a signed number this format is -1, so a signed check with just an upper bound would
  // let it pass.
  const auto negative_format = fake_mode(4000, 4000, 0xFFFFFFFFu);
  struct Case {
    const char* name;
    const char* video;  // text after "efifb:", or null for nothing asked
    std::vector<EfiGraphicsOutputModeInformation> modes;
    // Index into modes of the mode that is set when the run starts.
    uint32_t current;
    // Numbers of the modes whose information cannot be read.
    std::set<uint32_t> query_fails;
    // The mode numbers expected to be passed to SetMode, in order. An empty list means that the
    // mode is not switched.
    std::vector<uint32_t> set_mode_calls;
    const char* message;  // expected console text ("" for none)
    uint16_t final_width;
  };
  // A request that cannot be met prints a message and keeps the current mode. A resolution is
  // compared with the current mode first, then the lowest matching number is taken. Auto prefers
  // the larger area, then the greater depth, then the current mode, then the lower number: with
  // 1024x768 in 16 and in 32 bits, mode 1 wins on depth. If the current mode is itself unusable,
  // auto moves to the best usable one.
  const Case cases[] = {
      {"nothing_asked_keeps_mode", nullptr, {m800, m1024}, 0, {}, {}, "", 800},
      {"number_is_current", "mode=1", {m800, m1024}, 1, {}, {}, "", 1024},
      {"number_too_large", "mode=2", {m800, m1024}, 0, {}, {}, "EFI stub: ERROR: Requested mode is invalid\n", 800},
      {"number_query_fails", "mode=1", {m800, m1024}, 0, {1}, {},
       "EFI stub: ERROR: Couldn't get mode information\n", 800},
      {"number_unusable", "mode=1", {m800, m1280_blt}, 0, {}, {}, "EFI stub: ERROR: Invalid PixelFormat\n", 800},
      {"number_negative_format_unusable", "mode=1", {m800, negative_format}, 0, {}, {},
       "EFI stub: ERROR: Invalid PixelFormat\n", 800},
      {"number_taken", "mode=1", {m800, m1024}, 0, {}, {1}, "", 1024},
      {"resolution_current_matches_no_search", "1024x768", {m1024, m800, m1024}, 2, {}, {}, "", 1024},
      {"resolution_first_match", "1024x768", {m800, m1280, m1024, m1024}, 0, {}, {2}, "", 1024},
      {"resolution_format_must_match", "1280x1024-rgb", {m800, m1280, m1280_rgb}, 0, {}, {2}, "", 1280},
      {"resolution_depth_must_match", "1024x768-24", {m800, m1024_565, m1024_24}, 0, {}, {2}, "", 1024},
      {"resolution_skips_failed_query", "1024x768", {m800, m1024, m1024}, 0, {1}, {2}, "", 1024},
      {"resolution_skips_unusable", "1280x1024", {m800, m1280_blt, m1280}, 0, {}, {2}, "", 1280},
      {"resolution_none", "640x480", {m800, m1024}, 0, {}, {}, "EFI stub: ERROR: Couldn't find requested mode\n",
       800},
      {"auto_largest_usable", "auto", {m1024, m1280_blt, m1280}, 0, {}, {2}, "", 1280},
      {"auto_tie_keeps_current", "auto", {m1024, m1024, m800}, 1, {}, {}, "", 1024},
      {"auto_tie_takes_lower_number", "auto", {m800, m1024, m1024}, 0, {}, {1}, "", 1024},
      {"auto_equal_area_deeper_wins", "auto", {m1024_565, m1024}, 0, {}, {1}, "", 1024},
      {"auto_skips_width_beyond_16_bits", "auto", {m800, wide}, 0, {}, {}, "", 800},
      {"auto_skips_line_length_beyond_16_bits", "auto", {m800, long_lines}, 0, {}, {}, "", 800},
      {"auto_skips_negative_format", "auto", {m800, negative_format}, 0, {}, {}, "", 800},
      {"auto_leaves_current_too_wide", "auto", {wide, m800, m1024}, 0, {}, {2}, "", 1024},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    // Rows without a video text skip the parser, so options from the row before must be cleared
    // here.
    graphics_options = GraphicsOptions{};
    if (c.video) parse_video_options(c.video);
    FakeGop gop;
    fake_gop_init(&gop, c.modes, c.current, 0x40000000);
    // This is set after fake_gop_init, just before the run that has to meet the failures.
    gop.query_fails = c.query_fails;
    SetupRun run = run_setup(&gop);
    // Success is expected in the error rows too, because a bad mode request must not cost the user
    // the display.
    EXPECT_EQ(run.status, EFI_SUCCESS) << c.name;
    EXPECT_EQ(gop.set_mode_calls, c.set_mode_calls) << c.name;
    EXPECT_EQ(run.console, c.message) << c.name;
    EXPECT_EQ(run.record.fb_width, c.final_width) << c.name;
    // Only the record itself stays allocated: every mode record went back.
    EXPECT_EQ(fake_live_pool().size(), 1u) << c.name;
    EXPECT_EQ(fake_fault_count(), 0) << c.name;
  }
}

TEST_F(GraphicsTest, CurrentModeNumberNeedsNoQuery) {
  parse_video_options("mode=1");
  FakeGop gop;
  fake_gop_init(&gop, {fake_mode(800, 600, BGR), fake_mode(1024, 768, BGR)}, 1, 0x40000000);
  SetupRun run = run_setup(&gop);
  EXPECT_EQ(run.status, EFI_SUCCESS);
  // The protocol already holds the information of the current mode, so asking for that mode needs
  // neither a query nor a switch.
  EXPECT_EQ(gop.query_calls, 0);
}

TEST_F(GraphicsTest, FailedSetModeDescribesModeStillCurrent) {
  parse_video_options("mode=1");
  FakeGop gop;
  fake_gop_init(&gop, {fake_mode(800, 600, BGR), fake_mode(1024, 768, RGB)}, 0, 0x40000000);
  // The failing switch leaves mode 0 set. The record must then describe 800x600 bgr and not the
  // mode that was asked for, or the kernel would draw with the wrong layout.
  fake_fail_call("SetMode", 1, EFI_DEVICE_ERROR);
  SetupRun run = run_setup(&gop);
  EXPECT_EQ(run.status, EFI_SUCCESS);
  EXPECT_EQ(run.console, "EFI stub: ERROR: Failed to set requested mode\n");
  EXPECT_EQ(run.record.fb_width, 800);
  EXPECT_EQ(run.record.red_position, 16);  // still bgr
}

// ---------------------------------------------------------------------------
// Choice of the graphics output
// ---------------------------------------------------------------------------
TEST_F(GraphicsTest, GraphicsOutputChoice) {
  struct Case {
    const char* name;
    // An output is made unusable by giving it a BLT-only mode, which offers no linear frame
    // buffer.
    bool first_usable, first_console, second_usable, second_console;
    bool fail_first_handle_protocol;
    EfiStatus status;
    uint16_t width;  // 640: first output, 320: second
  };
  // The first usable output that is also a console output wins, even when it stands later in the
  // list. Without one, the first usable output is taken. An output that cannot be opened is passed
  // over, and the result is EFI_NOT_FOUND with the width still 0 when none is left.
  const Case cases[] = {
      {"console_out_later_in_list_wins", true, false, true, true, false, EFI_SUCCESS, 320},
      {"console_out_first_wins", true, true, true, false, false, EFI_SUCCESS, 640},
      {"no_console_out_first_usable", true, false, true, false, false, EFI_SUCCESS, 640},
      {"unusable_console_out_passed_over", true, false, false, true, false, EFI_SUCCESS, 640},
      {"unusable_first_skipped", false, false, true, false, false, EFI_SUCCESS, 320},
      {"failed_handle_protocol_skipped", true, true, true, false, true, EFI_SUCCESS, 320},
      {"none_usable", false, true, false, false, false, EFI_NOT_FOUND, 0},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    graphics_options = GraphicsOptions{};
    FakeGop first, second;
    // The two outputs have different widths, so the width in the record tells which one was
    // chosen.
    fake_gop_init(&first, {fake_mode(640, 480, c.first_usable ? BGR : BLT)}, 0, 0x40000000);
    fake_gop_init(&second, {fake_mode(320, 200, c.second_usable ? BGR : BLT)}, 0, 0x50000000);
    fake_gop_install(&first, c.first_console);
    fake_gop_install(&second, c.second_console);
    DisplayInfoRecord* record = alloc_display_info_table();
    ASSERT_NE(record, nullptr);
    EfiUintn size = 0;
    boot_services()->LocateHandle(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &size, nullptr);
    // The first HandleProtocol call is the one for the first output. Losing it hands the choice to
    // the second output, although that is not a console output.
    if (c.fail_first_handle_protocol) fake_fail_call("HandleProtocol", 1, EFI_DEVICE_ERROR);
    EfiStatus status = setup_graphics_output(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, size);
    EXPECT_EQ(status, c.status) << c.name;
    EXPECT_EQ(record->fb_width, c.width) << c.name;
    EXPECT_EQ(fake_live_pool().size(), 1u) << c.name << ": the handle list is freed";
  }
}

TEST_F(GraphicsTest, HandleListFailures) {
  struct Case {
    const char* name;
    const char* fail;
    EfiStatus status;
  };
  const Case cases[] = {
      {"list_allocation_fails", "AllocatePool", EFI_OUT_OF_RESOURCES},
      {"locate_handle_fails", "LocateHandle", EFI_DEVICE_ERROR},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    FakeGop gop;
    fake_gop_init(&gop, {fake_mode(640, 480, BGR)}, 0, 0x40000000);
    fake_gop_install(&gop, true);
    DisplayInfoRecord* record = alloc_display_info_table();
    ASSERT_NE(record, nullptr);
    // Calls are counted from the reset, and allocating the record has already used AllocatePool
    // once. Adding one to the count so far aims the failure at the next call, inside the setup.
    fake_fail_call(c.fail, fake_call_count(c.fail) + 1, c.status);
    // The size is passed directly with no sizing call before it, so the first LocateHandle call is
    // the setup's own.
    EXPECT_EQ(setup_graphics_output(record, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, 4), c.status) << c.name;
    // The record alone remains, so the handle list is also freed when filling it fails.
    EXPECT_EQ(fake_live_pool().size(), 1u) << c.name;
    EXPECT_EQ(record->display_type, 0) << c.name << ": record left untouched";
  }
}

// ---------------------------------------------------------------------------
// The mode list and the key wait
// ---------------------------------------------------------------------------
TEST_F(GraphicsTest, ModeListText) {
  parse_video_options("list");
  log_level = 4;  // the list prints whatever the level
  FakeGop gop;
  // The modes cover the ways a line can end: bgr, rgb, the depth for a mask format, blt, and xxx
  // for a format number that is not known.
  fake_gop_init(&gop,
                {fake_mode(800, 600, BGR), fake_mode(1024, 768, RGB), fake_mode(640, 480, MASK, 0xF800, 0x07E0, 0x1F, 0),
                 fake_mode(640, 480, BLT), fake_mode(2, 2, BGR), fake_mode(1, 1, 7)},
                0, 0x40000000);
  // A mode whose query fails gets no line, so the expected list goes from 3 straight to 5. The
  // range in the heading still counts it.
  gop.query_fails = {4};
  // The key is queued before the run, since nothing could press one while the setup is waiting.
  fake_push_key(0, u'x');
  SetupRun run = run_setup(&gop);
  EXPECT_EQ(run.status, EFI_SUCCESS);
  EXPECT_EQ(run.console,
            "Available graphics modes are 0-5\n"
            "  * = current mode\n"
            "  - = unusable mode\n"
            "Mode   0 * : Resolution 800x600-bgr\n"
            "Mode   1   : Resolution 1024x768-rgb\n"
            "Mode   2   : Resolution 640x480-16\n"
            "Mode   3  -: Resolution 640x480-blt\n"
            "Mode   5  -: Resolution 1x1-xxx\n"
            "\n"
            "Press any key to continue (or wait 10 seconds)\n");
  // Listing does not choose a mode. The boot goes on with the current one.
  EXPECT_TRUE(gop.set_mode_calls.empty());
  EXPECT_EQ(fake_call_count("Stall"), 0);
  EXPECT_EQ(fake_time_100ns(), 0u) << "a queued key ends the wait at once";
  EXPECT_EQ(run.record.fb_width, 800);
  // Carriage returns go before every line feed on the console itself.
  EXPECT_NE(fake_console_text().find("800x600-bgr\r\n"), std::string::npos);
}

TEST_F(GraphicsTest, ModeListWaits) {
  struct Case {
    const char* name;
    bool key;
    bool con_in;
    const char* fail;  // service failing once, or null
    bool error_line;
    int stalls;
  };
  // The normal wait ends with a key or with the timer and prints no error. If it cannot be set up,
  // because there is no console input, no event or no timer, an error line is printed and a single
  // Stall takes its place.
  const Case cases[] = {
      {"key_goes_on_at_once", true, true, nullptr, false, 0},
      {"timeout_goes_on", false, true, nullptr, false, 0},
      {"no_console_input_stalls", false, false, nullptr, true, 1},
      {"timer_not_armed_stalls", false, true, "SetTimer", true, 1},
      {"no_event_stalls", false, true, "CreateEvent", true, 1},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    graphics_options = GraphicsOptions{};
    parse_video_options("list");
    // Both the system table and the failure are prepared after the reset, which would otherwise
    // undo them.
    if (!c.con_in) fake_system_table()->ConIn = nullptr;
    if (c.key) fake_push_key(0, u'\r');
    if (c.fail) fake_fail_call(c.fail, 1, EFI_DEVICE_ERROR);
    FakeGop gop;
    fake_gop_init(&gop, {fake_mode(800, 600, BGR)}, 0, 0x40000000);
    SetupRun run = run_setup(&gop);
    // Neither a timeout nor a failed wait may stop the display setup.
    EXPECT_EQ(run.status, EFI_SUCCESS) << c.name;
    bool has_error =
        run.console.find("EFI stub: ERROR: Unable to read key, continuing in 10 seconds\n") != std::string::npos;
    EXPECT_EQ(has_error, c.error_line) << c.name;
    EXPECT_EQ(fake_call_count("Stall"), c.stalls) << c.name;
    // The timer and the Stall fallback last equally long, so a user has the same time to read the
    // list either way.
    EXPECT_EQ(fake_time_100ns(), c.key ? 0u : 100000000u) << c.name << ": ten seconds on the firmware clock";
    EXPECT_EQ(fake_fault_count(), 0) << c.name;
  }
}

TEST_F(GraphicsTest, WaitForKey) {
  struct Case {
    const char* name;
    bool key;
    bool con_in;
    const char* fail;
    EfiStatus status;
    // The timer event must be closed on each path that created it, including failed ones. Where it
    // was never created the count is 0.
    int close_events;
  };
  const Case cases[] = {
      {"key_read", true, true, nullptr, EFI_SUCCESS, 1},
      {"timer_first", false, true, nullptr, EFI_TIMEOUT, 1},
      {"no_console_input", false, false, nullptr, EFI_UNSUPPORTED, 0},
      {"create_event_fails", true, true, "CreateEvent", EFI_OUT_OF_RESOURCES, 0},
      {"set_timer_fails_closes_event", true, true, "SetTimer", EFI_OUT_OF_RESOURCES, 1},
      {"wait_fails_closes_event", true, true, "WaitForEvent", EFI_OUT_OF_RESOURCES, 1},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    if (!c.con_in) fake_system_table()->ConIn = nullptr;
    // Both parts of the key are nonzero, so the checks below notice when either one is not passed
    // on.
    if (c.key) fake_push_key(0x17, u'q');
    // The service's own error is expected back as the result, unlike the timeout, which has its
    // own status.
    if (c.fail) fake_fail_call(c.fail, 1, EFI_OUT_OF_RESOURCES);
    EfiInputKey key{0, 0};
    // The wait is given in microseconds, while the fake clock counts units of 100 ns: 2500000
    // becomes 25000000, which is 2.5 seconds.
    EXPECT_EQ(wait_for_key(2500000, &key), c.status) << c.name;
    EXPECT_EQ(fake_call_count("CloseEvent"), c.close_events) << c.name;
    if (c.status == EFI_SUCCESS) {
      EXPECT_EQ(key.ScanCode, 0x17) << c.name;
      EXPECT_EQ(key.UnicodeChar, u'q') << c.name;
    }
    if (c.status == EFI_TIMEOUT) {
      EXPECT_EQ(fake_time_100ns(), 25000000u) << c.name;
    }
    if (!c.con_in) {
      // Missing console input is noticed before any firmware service is called, so there is no
      // event to clean up.
      EXPECT_EQ(fake_calls().size(), 0u) << c.name;
    }
    EXPECT_EQ(fake_fault_count(), 0) << c.name;
  }
}

// ---------------------------------------------------------------------------
// The record's table
// ---------------------------------------------------------------------------
TEST_F(GraphicsTest, DisplayTableLifecycle) {
  struct Case {
    const char* name;
    const char* fail_alloc_step;  // service failing during alloc_display_info_table
    const char* fail_free_step;   // service failing during free_display_info_table
    bool allocated;
    bool freed;
  };
  // The record and its table entry live and die together. If installing fails, the record is
  // freed. If withdrawing fails, the record is kept, since the table would otherwise point at
  // freed memory.
  const Case cases[] = {
      {"allocated_installed_then_withdrawn_and_freed", nullptr, nullptr, true, true},
      {"allocation_fails", "AllocatePool", nullptr, false, false},
      {"install_fails_record_freed", "InstallConfigurationTable", nullptr, false, false},
      {"withdrawal_fails_record_kept", nullptr, "InstallConfigurationTable", true, false},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    if (c.fail_alloc_step) fake_fail_call(c.fail_alloc_step, 1, EFI_OUT_OF_RESOURCES);
    DisplayInfoRecord* record = alloc_display_info_table();
    EXPECT_EQ(record != nullptr, c.allocated) << c.name;
    // After a failed allocation neither pool memory nor a table entry may be left, and there is no
    // record for the remaining checks.
    if (!record) {
      EXPECT_TRUE(fake_live_pool().empty()) << c.name;
      EXPECT_EQ(fake_find_table(ORVEX_EFI_DISPLAY_INFO_GUID), nullptr) << c.name;
      continue;
    }
    EXPECT_EQ(fake_find_table(ORVEX_EFI_DISPLAY_INFO_GUID), record) << c.name;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
    // AllocatePool does not promise cleared memory, so the allocator has to zero the record
    // itself.
    for (int i = 0; i < 64; i++) EXPECT_EQ(bytes[i], 0) << c.name << " byte " << i;
    // Memory of this type is not handed back as free memory when boot services end, so the kernel
    // can still read the record.
    EXPECT_EQ(fake_live_pool()[0].type, EfiACPIReclaimMemory) << c.name;
    // The table was already installed once during the allocation. The failure is therefore aimed
    // at the following call, which withdraws it.
    if (c.fail_free_step) fake_fail_call(c.fail_free_step, fake_call_count(c.fail_free_step) + 1, EFI_DEVICE_ERROR);
    free_display_info_table(record);
    if (c.freed) {
      EXPECT_TRUE(fake_live_pool().empty()) << c.name;
      EXPECT_EQ(fake_find_table(ORVEX_EFI_DISPLAY_INFO_GUID), nullptr) << c.name;
    } else {
      // The table still points at the record, which must stay valid.
      EXPECT_EQ(fake_find_table(ORVEX_EFI_DISPLAY_INFO_GUID), record) << c.name;
      EXPECT_EQ(fake_live_pool().size(), 1u) << c.name;
    }
    EXPECT_EQ(fake_fault_count(), 0) << c.name;
  }
  // Freeing a null record does nothing and makes no firmware call, so a caller may pass on the
  // result of a failed allocation.
  fake_reset();
  system_table = fake_system_table();
  free_display_info_table(nullptr);
  EXPECT_TRUE(fake_calls().empty());
}

}  // namespace
