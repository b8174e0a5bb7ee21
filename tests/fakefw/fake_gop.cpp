// Fake graphics output protocol (see fake_devices.h).
#include <string.h>

#include "tests/fakefw/fake_devices.h"

namespace {

// The list holds plain pointers and owns nothing; entries are added by fake_gop_init and stay for
// the rest of the run. Being a function-local static, it is built on first use, so it doesn't
// depend on the order in which files are initialised.
std::vector<FakeGop*>& registry() {
  static std::vector<FakeGop*> gops;
  return gops;
}

// Firmware calls receive just the protocol pointer, so the fake is found by comparing it with the
// address of each registered protocol member. A pointer that was never registered gives null,
// which callers must handle.
FakeGop* owner(EfiGraphicsOutputProtocol* self) {
  std::vector<FakeGop*>& gops = registry();
  for (size_t i = gops.size(); i-- > 0;) {
    if (&gops[i]->protocol == self) return gops[i];
  }
  return nullptr;
}

EfiStatus gop_query_mode(EfiGraphicsOutputProtocol* self, uint32_t mode_number, EfiUintn* size_of_info,
                         EfiGraphicsOutputModeInformation** info) {
  EfiStatus injected;
  int call = fake_call_begin("QueryMode", FAKE_BOOT_SERVICE, &injected);
  if (injected != EFI_SUCCESS) return fake_call_end(call, injected);
  FakeGop* gop = owner(self);
  if (!gop || !size_of_info || !info) return fake_call_end(call, EFI_INVALID_PARAMETER);
  // Counted after the injection and argument checks but before the mode check, so a query for a
  // mode number out of range still counts and an injected failure does not.
  gop->query_calls++;
  if (mode_number >= gop->modes.size()) return fake_call_end(call, EFI_INVALID_PARAMETER);
  if (gop->query_fails.count(mode_number)) return fake_call_end(call, EFI_DEVICE_ERROR);
  // The record is pool memory that the caller gives back with FreePool.
  void* block = nullptr;
  // Going through the system table makes this a logged, tracked allocation: a test can make it
  // fail, and a record the caller forgets to free shows up in fake_live_pool.
  EfiStatus status = fake_system_table()->BootServices->AllocatePool(
      EfiBootServicesData, sizeof(EfiGraphicsOutputModeInformation), &block);
  if (status != EFI_SUCCESS) return fake_call_end(call, status);
  memcpy(block, &gop->modes[mode_number], sizeof(EfiGraphicsOutputModeInformation));
  *info = static_cast<EfiGraphicsOutputModeInformation*>(block);
  *size_of_info = sizeof(EfiGraphicsOutputModeInformation);
  return fake_call_end(call, EFI_SUCCESS);
}

EfiStatus gop_set_mode(EfiGraphicsOutputProtocol* self, uint32_t mode_number) {
  EfiStatus injected;
  int call = fake_call_begin("SetMode", FAKE_BOOT_SERVICE, &injected);
  FakeGop* gop = owner(self);
  // Recorded before any failure is returned, so tests also see attempts that were injected to fail
  // or named a mode that doesn't exist.
  if (gop) gop->set_mode_calls.push_back(mode_number);
  if (injected != EFI_SUCCESS) return fake_call_end(call, injected);
  if (!gop || mode_number >= gop->modes.size()) return fake_call_end(call, EFI_UNSUPPORTED);
  gop->mode.Mode = mode_number;
  // mode.Info points at current, so this assignment is also what changes the mode details the
  // caller reads through the protocol.
  gop->current = gop->modes[mode_number];
  // The size follows the line pitch, not the visible width, at 4 bytes a pixel: 1376 pixels per
  // line by 768 lines gives 4227072 bytes, even if just 1366 are shown.
  gop->mode.FrameBufferSize =
      gop->current.PixelsPerScanLine * gop->current.VerticalResolution * 4;
  return fake_call_end(call, EFI_SUCCESS);
}

EfiStatus gop_blt(EfiGraphicsOutputProtocol*, void*, uint32_t, EfiUintn, EfiUintn, EfiUintn, EfiUintn, EfiUintn,
                  EfiUintn, EfiUintn) {
  EfiStatus injected;
  int call = fake_call_begin("Blt", FAKE_BOOT_SERVICE, &injected);
  return fake_call_end(call, injected != EFI_SUCCESS ? injected : EFI_SUCCESS);
}

}  // namespace

EfiGraphicsOutputModeInformation fake_mode(uint32_t width, uint32_t height, uint32_t pixel_format, uint32_t red,
                                           uint32_t green, uint32_t blue, uint32_t reserved,
                                           uint32_t pixels_per_line) {
  EfiGraphicsOutputModeInformation info{};
  info.HorizontalResolution = width;
  info.VerticalResolution = height;
  info.PixelFormat = pixel_format;
  info.PixelInformation = {red, green, blue, reserved};
  info.PixelsPerScanLine = pixels_per_line ? pixels_per_line : width;
  return info;
}

void fake_gop_init(FakeGop* gop, const std::vector<EfiGraphicsOutputModeInformation>& modes, uint32_t current,
                   uint64_t frame_buffer_base) {
  gop->protocol.QueryMode = gop_query_mode;
  gop->protocol.SetMode = gop_set_mode;
  gop->protocol.Blt = gop_blt;
  // Mode, and mode.Info below, point into the same FakeGop, so the object must not be copied or
  // moved once set up.
  gop->protocol.Mode = &gop->mode;
  gop->modes = modes;
  // An index past the list is allowed: the details are then blank and the frame buffer size 0,
  // while mode.Mode still reports the number given.
  gop->current = current < modes.size() ? modes[current] : EfiGraphicsOutputModeInformation{};
  gop->mode.MaxMode = static_cast<uint32_t>(modes.size());
  gop->mode.Mode = current;
  gop->mode.Info = &gop->current;
  gop->mode.SizeOfInfo = sizeof(EfiGraphicsOutputModeInformation);
  gop->mode.FrameBufferBase = frame_buffer_base;
  gop->mode.FrameBufferSize = gop->current.PixelsPerScanLine * gop->current.VerticalResolution * 4;
  registry().push_back(gop);
}

EfiHandle fake_gop_install(FakeGop* gop, bool console_out, EfiHandle handle) {
  // The returned handle replaces the argument because null asks for a new one, and the console
  // marker must land on that same handle.
  handle = fake_install_protocol(handle, EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, &gop->protocol);
  if (console_out) {
    static uint8_t console_marker;
    fake_install_protocol(handle, EFI_CONSOLE_OUT_DEVICE_GUID, &console_marker);
  }
  return handle;
}
