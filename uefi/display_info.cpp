/*
 * Turns a graphics mode's pixel format and colour masks into bit positions, depth and line length,
 * and writes them into the kernel's display record. Everything rests on finding the lowest and
 * highest set bits of a mask; depth feeds line length, and line length feeds the framebuffer size.
 * The record's fields are narrower than the mode's, so display_mode_fits_record has to be asked
 * before fill_display_info, which cuts values without reporting it.
 */
#include "uefi/display_info.h"

namespace {

// Index of the highest set bit; the mask must not be 0.
uint32_t highest_bit(uint32_t mask) {
  uint32_t index = 31;
  while (!(mask & (1u << index))) --index;
  return index;
}

// Index of the lowest set bit; the mask must not be 0.
uint32_t lowest_bit(uint32_t mask) {
  uint32_t index = 0;
  while (!(mask & (1u << index))) ++index;
  return index;
}

}  // namespace

uint8_t gop_bits_per_pixel(uint32_t pixel_format, uint32_t red_mask, uint32_t green_mask,
                           uint32_t blue_mask, uint32_t reserved_mask) {
  if (pixel_format != PIXEL_BIT_MASK) return 32;
  // Bits between the masks count too. Masks 0xF800, 0x07E0 and 0x001F join to 0xFFFF, giving 15 +
  // 1 - 0 = 16.
  uint32_t all = red_mask | green_mask | blue_mask | reserved_mask;
  if (all == 0) return 0;
  return static_cast<uint8_t>(highest_bit(all) + 1 - lowest_bit(all));
}

void mask_position_and_size(uint32_t mask, uint8_t* position, uint8_t* size) {
  if (mask == 0) {
    *position = 0;
    *size = 0;
    return;
  }
  uint32_t low = lowest_bit(mask);
  *position = static_cast<uint8_t>(low);
  *size = static_cast<uint8_t>(highest_bit(mask) + 1 - low);
}

uint32_t display_depth(const PixelLayout& mode) {
  switch (mode.pixel_format) {
    case PIXEL_RGB_RESERVED_8BIT:
    case PIXEL_BGR_RESERVED_8BIT:
      return 32;
    case PIXEL_BIT_MASK: {
      uint8_t position, size;
      // Adds the four spans, so unlike gop_bits_per_pixel it leaves out gaps between masks:
      // 0xFF000000, 0xFF00 and 0xFF give 24 here and 32 there.
      uint32_t sum = 0;
      mask_position_and_size(mode.red_mask, &position, &size);
      sum += size;
      mask_position_and_size(mode.green_mask, &position, &size);
      sum += size;
      mask_position_and_size(mode.blue_mask, &position, &size);
      sum += size;
      mask_position_and_size(mode.reserved_mask, &position, &size);
      sum += size;
      return sum;
    }
    default:
      return 0;
  }
}

uint32_t display_line_length(const PixelLayout& mode) {
  // The product needs 64 bits: 0x10000000 pixels of 32 bits already exceed 32.
  uint64_t bits = static_cast<uint64_t>(mode.pixels_per_scan_line) * display_depth(mode);
  uint64_t bytes = bits / 8;
  // Clamping instead of wrapping keeps an oversized line above 0xFFFF, so display_mode_fits_record
  // still rejects it.
  return bytes > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<uint32_t>(bytes);
}

bool display_mode_fits_record(const PixelLayout& mode) {
  // At 32 bits per pixel, 16383 pixels per line give 65532 bytes and fit; 16384 give 65536 and do
  // not.
  return mode.width <= 0xFFFF && mode.height <= 0xFFFF && display_line_length(mode) <= 0xFFFF;
}

void fill_display_info(DisplayInfoRecord* record, const PixelLayout& mode, uint64_t fb_base) {
  record->display_type = DISPLAY_TYPE_EFI_FRAMEBUFFER;
  record->fb_width = static_cast<uint16_t>(mode.width);
  record->fb_height = static_cast<uint16_t>(mode.height);
  record->fb_base = static_cast<uint32_t>(fb_base);
  record->fb_base_high = static_cast<uint32_t>(fb_base >> 32);
  // A base of 0x480000000 is stored as 0x80000000 with high part 4, which sets this flag.
  uint32_t flags = record->fb_base_high != 0 ? DISPLAY_FLAG_BASE_ABOVE_4G : 0;
  record->fixed_one = 1;
  switch (mode.pixel_format) {
    case PIXEL_RGB_RESERVED_8BIT:
    case PIXEL_BGR_RESERVED_8BIT: {
      bool rgb = mode.pixel_format == PIXEL_RGB_RESERVED_8BIT;
      record->red_size = 8;
      record->red_position = rgb ? 0 : 16;
      record->green_size = 8;
      record->green_position = 8;
      record->blue_size = 8;
      record->blue_position = rgb ? 16 : 0;
      record->reserved_size = 8;
      record->reserved_position = 24;
      break;
    }
    case PIXEL_BIT_MASK:
      mask_position_and_size(mode.red_mask, &record->red_position, &record->red_size);
      mask_position_and_size(mode.green_mask, &record->green_position, &record->green_size);
      mask_position_and_size(mode.blue_mask, &record->blue_position, &record->blue_size);
      mask_position_and_size(mode.reserved_mask, &record->reserved_position,
                             &record->reserved_size);
      break;
    default:
      // Other formats leave the colour fields untouched, and depth, line length and size become 0.
      break;
  }
  record->fb_depth = static_cast<uint16_t>(display_depth(mode));
  record->fb_line_length = static_cast<uint16_t>(display_line_length(mode));
  // Uses the stored 16-bit fields, so both must be set by now; their largest product, 65535 *
  // 65535, still fits 32 bits.
  record->fb_size = static_cast<uint32_t>(record->fb_line_length) * record->fb_height;
  record->display_flags = flags | DISPLAY_FLAG_ALWAYS;
}
