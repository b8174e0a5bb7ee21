// Graphics mode selection ("video=efifb:...") and the display record left
// for the kernel.
#pragma once
#include <stdint.h>

#include "uefi/display_info.h"
#include "uefi/efi_extras.h"

// What "efifb:" asked for.
enum GraphicsRequest : uint32_t {
  GRAPHICS_KEEP = 0,
  GRAPHICS_MODE_NUMBER = 1,
  GRAPHICS_RESOLUTION = 2,
  GRAPHICS_AUTO = 3,
  GRAPHICS_LIST = 4,
};

struct GraphicsOptions {
  uint32_t req_kind;
  uint32_t req_mode_or_width;
  uint32_t req_height;
  int32_t req_pixel_format;  // 0 rgb, 1 bgr, -1 any
  uint8_t req_depth;         // 0 any
};
static_assert(offsetof(GraphicsOptions, req_pixel_format) == 12, "layout");
static_assert(offsetof(GraphicsOptions, req_depth) == 16, "layout");

extern GraphicsOptions graphics_options;

// The key wait of the mode list and the stall after a failed key read.
constexpr uint32_t MODE_LIST_KEY_WAIT_US = 10000000;

// Reads the comma list after "efifb:" into graphics_options.
void parse_video_options(const char* text);

// True when text begins with prefix.
bool str_starts_with(const char* text, const char* prefix);

// Allocates a zeroed DisplayInfoRecord (EfiACPIReclaimMemory) and installs
// it under ORVEX_EFI_DISPLAY_INFO_GUID; null on failure.
DisplayInfoRecord* alloc_display_info_table();

// Withdraws the table and frees the record (null does nothing). When the
// withdrawal fails the record stays allocated, so the table the firmware
// still lists never points at freed memory.
void free_display_info_table(DisplayInfoRecord* record);

// Picks the graphics output (console-out device first, else the first
// usable one), sets the mode graphics_options asks for and fills the
// record from the mode then current.
EfiStatus setup_graphics_output(DisplayInfoRecord* record, const EfiGuid* protocol, uint32_t handles_size);

// Waits for a key on ConIn for at most microseconds. 0 with the key read,
// EFI_TIMEOUT, EFI_UNSUPPORTED without console input, or a failed call's
// status.
EfiStatus wait_for_key(uint32_t microseconds, EfiInputKey* key);

// A mode is usable when its pixel format is one the record can describe
// (rgb, bgr or bit mask); compared unsigned.
bool gop_mode_usable(uint32_t pixel_format);
