// The display record handed to the kernel and the pixel-layout arithmetic
// behind it. Pure functions: no firmware calls.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Pixel formats of a graphics-output mode.
enum : uint32_t {
  PIXEL_RGB_RESERVED_8BIT = 0,
  PIXEL_BGR_RESERVED_8BIT = 1,
  PIXEL_BIT_MASK = 2,
  PIXEL_BLT_ONLY = 3,
};

constexpr uint8_t DISPLAY_TYPE_EFI_FRAMEBUFFER = 0x70;
constexpr uint32_t DISPLAY_FLAG_ALWAYS = 1u << 0;
constexpr uint32_t DISPLAY_FLAG_BASE_ABOVE_4G = 1u << 1;

// 64 bytes, packed, little-endian; every byte not named is 0.
struct __attribute__((packed)) DisplayInfoRecord {
  uint8_t zero_00[15];
  uint8_t display_type;
  uint8_t zero_10[2];
  uint16_t fb_width;
  uint16_t fb_height;
  uint16_t fb_depth;
  uint32_t fb_base;
  uint32_t fb_size;
  uint8_t zero_20[4];
  uint16_t fb_line_length;
  uint8_t red_size;
  uint8_t red_position;
  uint8_t green_size;
  uint8_t green_position;
  uint8_t blue_size;
  uint8_t blue_position;
  uint8_t reserved_size;
  uint8_t reserved_position;
  uint8_t zero_2e[4];
  uint16_t fixed_one;
  uint8_t zero_34[2];
  uint32_t display_flags;
  uint32_t fb_base_high;
  uint8_t zero_3e[2];
};
static_assert(sizeof(DisplayInfoRecord) == 64, "display record is 64 bytes");
static_assert(offsetof(DisplayInfoRecord, display_type) == 0x0F, "layout");
static_assert(offsetof(DisplayInfoRecord, fb_width) == 0x12, "layout");
static_assert(offsetof(DisplayInfoRecord, fb_height) == 0x14, "layout");
static_assert(offsetof(DisplayInfoRecord, fb_depth) == 0x16, "layout");
static_assert(offsetof(DisplayInfoRecord, fb_base) == 0x18, "layout");
static_assert(offsetof(DisplayInfoRecord, fb_size) == 0x1C, "layout");
static_assert(offsetof(DisplayInfoRecord, fb_line_length) == 0x24, "layout");
static_assert(offsetof(DisplayInfoRecord, red_size) == 0x26, "layout");
static_assert(offsetof(DisplayInfoRecord, reserved_position) == 0x2D, "layout");
static_assert(offsetof(DisplayInfoRecord, fixed_one) == 0x32, "layout");
static_assert(offsetof(DisplayInfoRecord, display_flags) == 0x36, "layout");
static_assert(offsetof(DisplayInfoRecord, fb_base_high) == 0x3A, "layout");

// What a mode looks like, as far as the record cares.
struct PixelLayout {
  uint32_t width;
  uint32_t height;
  uint32_t pixel_format;
  uint32_t red_mask;
  uint32_t green_mask;
  uint32_t blue_mask;
  uint32_t reserved_mask;
  uint32_t pixels_per_scan_line;
};

// Bits per pixel of a mode: 32 unless bit-mask format, else the span from
// the lowest to the highest bit set in any of the four masks.
uint8_t gop_bits_per_pixel(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                           uint32_t blue_mask, uint32_t reserved_mask);

// Lowest set bit and span of a mask; 0/0 for an empty mask.
void mask_position_and_size(uint32_t mask, uint8_t* position, uint8_t* size);

// Bytes per scan line and bits per pixel as the record stores them, before
// cutting to 16 bits. Zero for a format the record cannot describe.
uint32_t display_line_length(const PixelLayout& mode);
uint32_t display_depth(const PixelLayout& mode);

// True when the mode's width, height and line length fit the record's
// 16-bit fields, so the record describes the mode exactly.
bool display_mode_fits_record(const PixelLayout& mode);

// Fills every field of the record from the mode and the framebuffer base;
// bytes the layout does not name are left as they are (zero after alloc).
void fill_display_info(DisplayInfoRecord* record, const PixelLayout& mode, uint64_t fb_base);
