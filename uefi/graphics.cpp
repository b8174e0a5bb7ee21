// Graphics mode selection and the display record.
#include "uefi/graphics.h"

#include <string.h>

#include "uefi/cmdline.h"
#include "uefi/console.h"

// Turns the video option text into one request and uses it to pick a display mode. Parsing writes
// the request into the shared graphics_options, so it has to run before setup_graphics_output,
// which reads it. Setup takes one graphics output whose current mode is usable, asks the chooser
// for the request's kind for a mode number, switches only if that differs from the current one,
// and fills the record from the mode then in force. A chooser that finds nothing fitting falls
// back to the current mode, so a bad request still yields a filled record.
GraphicsOptions graphics_options;

namespace {

bool is_decimal_digit(char c) { return c >= '0' && c <= '9'; }

bool ends_item(char c) { return c == '\0' || c == ','; }

// Tries the resolution form "WxH[-rgb|-bgr|-depth]" at text. On success
// stores the request and the end of the form.
bool parse_resolution(const char* text, const char** end_out) {
  if (!is_decimal_digit(*text)) return false;
  const char* end;
  uint64_t width = parse_unsigned(text, &end, 10);
  if (end[0] != 'x' || !is_decimal_digit(end[1])) return false;
  uint64_t height = parse_unsigned(end + 1, &end, 10);
  int32_t format = -1;
  uint64_t depth = 0;
  if (*end == '-') {
    if (str_starts_with(end + 1, "rgb")) {
      format = PIXEL_RGB_RESERVED_8BIT;
      // Steps over the dash and the three letters, to the character that must end the item.
      end += 4;
    } else if (str_starts_with(end + 1, "bgr")) {
      format = PIXEL_BGR_RESERVED_8BIT;
      end += 4;
    } else if (is_decimal_digit(end[1])) {
      depth = parse_unsigned(end + 1, &end, 10);
    } else {
      return false;
    }
  }
  // Trailing text refuses the whole item: "800x600-rgbx" stops at the x and stores nothing.
  if (!ends_item(*end)) return false;
  graphics_options.req_kind = GRAPHICS_RESOLUTION;
  graphics_options.req_mode_or_width = static_cast<uint32_t>(width);
  graphics_options.req_height = static_cast<uint32_t>(height);
  graphics_options.req_pixel_format = format;
  graphics_options.req_depth = static_cast<uint8_t>(depth);
  *end_out = end;
  return true;
}

// One item at text; returns where the item's form ends, or null when the
// item fits no form.
const char* parse_video_item(const char* text) {
  const char* end;
  if (str_starts_with(text, "mode=")) {
    // Base 0 lets the number's prefix choose its base, unlike the resolution form, which is read
    // as decimal.
    uint64_t mode = parse_unsigned(text + 5, &end, 0);
    if (ends_item(*end)) {
      graphics_options.req_kind = GRAPHICS_MODE_NUMBER;
      graphics_options.req_mode_or_width = static_cast<uint32_t>(mode);
      return end;
    }
  }
  if (parse_resolution(text, &end)) return end;
  if (str_starts_with(text, "auto") && ends_item(text[4])) {
    graphics_options.req_kind = GRAPHICS_AUTO;
    return text + 4;
  }
  if (str_starts_with(text, "list") && ends_item(text[4])) {
    graphics_options.req_kind = GRAPHICS_LIST;
    return text + 4;
  }
  return nullptr;
}

PixelLayout layout_of(const EfiGraphicsOutputModeInformation& info) {
  PixelLayout layout;
  layout.width = info.HorizontalResolution;
  layout.height = info.VerticalResolution;
  layout.pixel_format = info.PixelFormat;
  layout.red_mask = info.PixelInformation.RedMask;
  layout.green_mask = info.PixelInformation.GreenMask;
  layout.blue_mask = info.PixelInformation.BlueMask;
  layout.reserved_mask = info.PixelInformation.ReservedMask;
  layout.pixels_per_scan_line = info.PixelsPerScanLine;
  return layout;
}

uint8_t bits_per_pixel_of(const EfiGraphicsOutputModeInformation& info) {
  return gop_bits_per_pixel(info.PixelFormat, info.PixelInformation.RedMask,
                            info.PixelInformation.GreenMask, info.PixelInformation.BlueMask,
                            info.PixelInformation.ReservedMask);
}

// The current mode's information, or null when the output has none.
const EfiGraphicsOutputModeInformation* current_info(const EfiGraphicsOutputProtocol* gop) {
  if (!gop->Mode) return nullptr;
  return gop->Mode->Info;
}

bool current_mode_usable(const EfiGraphicsOutputProtocol* gop) {
  const EfiGraphicsOutputModeInformation* info = current_info(gop);
  return info && gop_mode_usable(info->PixelFormat);
}

// QueryMode into a copy; the firmware's record is given back at once.
bool query_mode(EfiGraphicsOutputProtocol* gop, uint32_t mode, EfiGraphicsOutputModeInformation* copy) {
  EfiUintn size = 0;
  EfiGraphicsOutputModeInformation* info = nullptr;
  if (gop->QueryMode(gop, mode, &size, &info) != EFI_SUCCESS) return false;
  if (!info) return false;
  *copy = *info;
  boot_services()->FreePool(info);
  return true;
}

// A negative format and a depth of 0 act as wildcards; width and height must match exactly. For a
// resolution request req_mode_or_width holds the width.
bool resolution_matches(const EfiGraphicsOutputModeInformation& info) {
  const GraphicsOptions& req = graphics_options;
  if (info.HorizontalResolution != req.req_mode_or_width) return false;
  if (info.VerticalResolution != req.req_height) return false;
  if (req.req_pixel_format >= 0 && info.PixelFormat != static_cast<uint32_t>(req.req_pixel_format))
    return false;
  return req.req_depth == 0 || req.req_depth == bits_per_pixel_of(info);
}

// A refused number is logged and answered with the current mode, which the caller takes as "no
// switch needed".
uint32_t choose_by_number(EfiGraphicsOutputProtocol* gop, uint32_t current) {
  uint32_t wanted = graphics_options.req_mode_or_width;
  if (wanted == current) return current;
  // Valid mode numbers run from 0 to MaxMode - 1, so with MaxMode 5 a request for 5 is refused.
  if (wanted >= gop->Mode->MaxMode) {
    log_printf(LOG_ERROR "ERROR: Requested mode is invalid\n");
    return current;
  }
  EfiGraphicsOutputModeInformation info;
  if (!query_mode(gop, wanted, &info)) {
    log_printf(LOG_ERROR "ERROR: Couldn't get mode information\n");
    return current;
  }
  if (!gop_mode_usable(info.PixelFormat)) {
    log_printf(LOG_ERROR "ERROR: Invalid PixelFormat\n");
    return current;
  }
  return wanted;
}

// The current mode is tested first, which avoids a mode switch when it already fits. Otherwise the
// lowest numbered usable match wins. Info can be dereferenced here because choose_graphics_output
// passes over outputs without it.
uint32_t choose_by_resolution(EfiGraphicsOutputProtocol* gop, uint32_t current) {
  if (resolution_matches(*gop->Mode->Info)) return current;
  uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t mode = 0; mode < max_mode; ++mode) {
    if (mode == current) continue;
    EfiGraphicsOutputModeInformation info;
    if (!query_mode(gop, mode, &info)) continue;
    if (gop_mode_usable(info.PixelFormat) && resolution_matches(info)) return mode;
  }
  log_printf(LOG_ERROR "ERROR: Couldn't find requested mode\n");
  return current;
}

// Largest area, then largest depth; ties keep the earlier best, so the
// current mode wins them. Modes the record cannot describe (fields wider
// than 16 bits) are never taken, the current one included.
uint32_t choose_automatically(EfiGraphicsOutputProtocol* gop, uint32_t current) {
  const EfiGraphicsOutputModeInformation& now = *gop->Mode->Info;
  // When the current mode does not fit the record, have_best starts false and the first mode that
  // fits is taken whatever its area. Its number stays in best as the answer if no mode fits.
  bool have_best = display_mode_fits_record(layout_of(now));
  uint32_t best = current;
  uint32_t best_area = now.HorizontalResolution * now.VerticalResolution;
  uint8_t best_depth = bits_per_pixel_of(now);
  uint32_t max_mode = gop->Mode->MaxMode;
  for (uint32_t mode = 0; mode < max_mode; ++mode) {
    if (mode == current) continue;
    EfiGraphicsOutputModeInformation info;
    if (!query_mode(gop, mode, &info)) continue;
    if (!gop_mode_usable(info.PixelFormat) || !display_mode_fits_record(layout_of(info))) continue;
    uint32_t area = info.HorizontalResolution * info.VerticalResolution;
    uint8_t depth = bits_per_pixel_of(info);
    // With a best of 1920x1080 (area 2073600), a 1280x1024 mode (1310720) loses, and another
    // 1920x1080 mode wins only with a greater depth.
    if (!have_best || area > best_area || (area == best_area && depth > best_depth)) {
      have_best = true;
      best = mode;
      best_area = area;
      best_depth = depth;
    }
  }
  return best;
}

// Purely informative: it prints each mode that can be queried, then pauses so that the list can be
// read. The mode in use is not changed.
void list_modes(EfiGraphicsOutputProtocol* gop, uint32_t current) {
  uint32_t max_mode = gop->Mode->MaxMode;
  log_printf("Available graphics modes are 0-%u\n", max_mode - 1);
  console_write("  * = current mode\n  - = unusable mode\n");
  for (uint32_t mode = 0; mode < max_mode; ++mode) {
    EfiGraphicsOutputModeInformation info;
    if (!query_mode(gop, mode, &info)) continue;
    const char* format_text;
    // Only bit mask modes get a depth, since their format text is empty. For the others it stays
    // 0, which the zero precision in "%.0hhu" turns into no digits under the standard printf
    // rules.
    uint8_t depth = 0;
    switch (info.PixelFormat) {
      case PIXEL_RGB_RESERVED_8BIT:
        format_text = "rgb";
        break;
      case PIXEL_BGR_RESERVED_8BIT:
        format_text = "bgr";
        break;
      case PIXEL_BIT_MASK:
        format_text = "";
        depth = bits_per_pixel_of(info);
        break;
      case PIXEL_BLT_ONLY:
        format_text = "blt";
        break;
      default:
        format_text = "xxx";
        break;
    }
    log_printf("Mode %3u %c%c: Resolution %ux%u-%s%.0hhu\n", mode, mode == current ? '*' : ' ',
               gop_mode_usable(info.PixelFormat) ? ' ' : '-', info.HorizontalResolution,
               info.VerticalResolution, format_text, depth);
  }
  console_write("\nPress any key to continue (or wait 10 seconds)\n");
  EfiInputKey key;
  // A timeout is a normal end of the pause. Other failures may return at once, so the stall below
  // keeps the list on screen for the same time.
  EfiStatus status = wait_for_key(MODE_LIST_KEY_WAIT_US, &key);
  if (status != EFI_SUCCESS && status != EFI_TIMEOUT) {
    log_printf(LOG_ERROR "ERROR: Unable to read key, continuing in 10 seconds\n");
    boot_services()->Stall(MODE_LIST_KEY_WAIT_US);
  }
}

// Each path returns a mode number, and returning the current one means that SetMode is not called.
// GRAPHICS_KEEP and unknown kinds take the default branch.
uint32_t choose_target_mode(EfiGraphicsOutputProtocol* gop) {
  uint32_t current = gop->Mode->Mode;
  switch (graphics_options.req_kind) {
    case GRAPHICS_MODE_NUMBER:
      return choose_by_number(gop, current);
    case GRAPHICS_RESOLUTION:
      return choose_by_resolution(gop, current);
    case GRAPHICS_AUTO:
      return choose_automatically(gop, current);
    case GRAPHICS_LIST:
      list_modes(gop, current);
      return current;
    default:
      return current;
  }
}

// The graphics output of the console-out device, else the first usable one.
EfiGraphicsOutputProtocol* choose_graphics_output(const EfiGuid* protocol, EfiHandle* handles,
                                                  uint32_t count) {
  EfiGraphicsOutputProtocol* first = nullptr;
  for (uint32_t i = 0; i < count; ++i) {
    void* interface = nullptr;
    if (boot_services()->HandleProtocol(handles[i], protocol, &interface) != EFI_SUCCESS) continue;
    EfiGraphicsOutputProtocol* gop = static_cast<EfiGraphicsOutputProtocol*>(interface);
    if (!gop || !current_mode_usable(gop)) continue;
    void* console = nullptr;
    if (boot_services()->HandleProtocol(handles[i], &EFI_CONSOLE_OUT_DEVICE_GUID, &console) ==
        EFI_SUCCESS)
      return gop;
    if (!first) first = gop;
  }
  return first;
}

}  // namespace

// UEFI numbers the formats rgb 0, bgr 1, bit mask 2 and blt only 3, so a single upper bound shuts
// out blt only, which has no linear frame buffer, and any later value.
bool gop_mode_usable(uint32_t pixel_format) { return pixel_format <= PIXEL_BIT_MASK; }

bool str_starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// Later valid items override earlier ones: "auto,1024x768" ends as a resolution request. An item
// that fits no form is skipped up to its comma, so "foo,auto" still selects auto.
void parse_video_options(const char* text) {
  const char* p = text;
  while (*p) {
    const char* end = parse_video_item(p);
    if (!end) {
      end = p;
      while (!ends_item(*end)) ++end;
    }
    // Stepping over the comma guarantees progress even for an empty item; at the end of the text p
    // rests on the terminator and the loop stops.
    p = *end == ',' ? end + 1 : end;
  }
}

DisplayInfoRecord* alloc_display_info_table() {
  void* record = nullptr;
  if (boot_services()->AllocatePool(EfiACPIReclaimMemory, sizeof(DisplayInfoRecord), &record) !=
      EFI_SUCCESS)
    return nullptr;
  // Pool memory comes with undefined contents, so the record is cleared before the table makes it
  // visible to others.
  memset(record, 0, sizeof(DisplayInfoRecord));
  if (boot_services()->InstallConfigurationTable(&ORVEX_EFI_DISPLAY_INFO_GUID, record) != EFI_SUCCESS) {
    boot_services()->FreePool(record);
    return nullptr;
  }
  return static_cast<DisplayInfoRecord*>(record);
}

void free_display_info_table(DisplayInfoRecord* record) {
  if (!record) return;
  // Installing a null table removes the entry for that GUID. EFI_NOT_FOUND means nothing was
  // listed, so the record can be freed just the same.
  EfiStatus status = boot_services()->InstallConfigurationTable(&ORVEX_EFI_DISPLAY_INFO_GUID, nullptr);
  // A table still listed must not point at freed memory.
  if (status != EFI_SUCCESS && status != EFI_NOT_FOUND) return;
  boot_services()->FreePool(record);
}

// The handles_size argument is in bytes, not handles. The handle list is temporary and is freed on
// each path after its allocation; the record remains the caller's, and it is filled only on
// success.
EfiStatus setup_graphics_output(DisplayInfoRecord* record, const EfiGuid* protocol, uint32_t handles_size) {
  void* list = nullptr;
  EfiStatus status = boot_services()->AllocatePool(EfiLoaderData, handles_size, &list);
  if (status != EFI_SUCCESS) return status;
  EfiHandle* handles = static_cast<EfiHandle*>(list);
  EfiUintn size = handles_size;
  status = boot_services()->LocateHandle(ByProtocol, protocol, nullptr, &size, handles);
  if (status != EFI_SUCCESS) {
    boot_services()->FreePool(list);
    return status;
  }
  // Never walk past the list that was allocated.
  if (size > handles_size) size = handles_size;
  EfiGraphicsOutputProtocol* gop = choose_graphics_output(protocol, handles, size / sizeof(EfiHandle));
  if (!gop) {
    boot_services()->FreePool(list);
    return EFI_NOT_FOUND;
  }
  uint32_t current = gop->Mode->Mode;
  uint32_t target = choose_target_mode(gop);
  // A failed switch is logged but is not an error for the caller, as a display mode is still in
  // force.
  if (target != current && gop->SetMode(gop, target) != EFI_SUCCESS)
    log_printf(LOG_ERROR "ERROR: Failed to set requested mode\n");
  // Mode and Info are read again here because SetMode updates them; values taken before the switch
  // would describe the old mode.
  fill_display_info(record, layout_of(*gop->Mode->Info), gop->Mode->FrameBufferBase);
  boot_services()->FreePool(list);
  return EFI_SUCCESS;
}

EfiStatus wait_for_key(uint32_t microseconds, EfiInputKey* key) {
  EfiSimpleTextInputProtocol* input = system_table->ConIn;
  if (!input) return EFI_UNSUPPORTED;
  EfiEvent timer = nullptr;
  EfiStatus status = boot_services()->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &timer);
  if (status != EFI_SUCCESS) return status;
  // SetTimer counts in units of 100 ns, hence the factor 10: 10000000 microseconds become
  // 100000000 units, or 10 seconds. Widening first keeps large waits from wrapping in 32 bits.
  status = boot_services()->SetTimer(timer, TimerRelative, static_cast<uint64_t>(microseconds) * 10);
  if (status != EFI_SUCCESS) {
    boot_services()->CloseEvent(timer);
    return status;
  }
  // The order fixes the meaning of index below: 0 is the key, 1 the timer.
  EfiEvent events[2] = {input->WaitForKey, timer};
  EfiUintn index = 0;
  status = boot_services()->WaitForEvent(2, events, &index);
  if (status != EFI_SUCCESS) {
    boot_services()->CloseEvent(timer);
    return status;
  }
  if (index != 0) {
    boot_services()->CloseEvent(timer);
    return EFI_TIMEOUT;
  }
  // WaitForEvent only reports that a key is ready; the keystroke itself is fetched here, and its
  // status becomes the result.
  status = input->ReadKeyStroke(input, key);
  boot_services()->CloseEvent(timer);
  return status;
}
