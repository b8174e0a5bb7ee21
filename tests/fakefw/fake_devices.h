// Fake graphics output, random-number generator, TCG2 and
// confidential-computing protocols for the loader's graphics, seed and TPM
// tests. Each fake lives in the test's own storage; install it with its
// install function after fake_reset(). Calls take part in the fake's call
// log and fault injection under the names QueryMode, SetMode, GetRNG,
// GetEventLog, HashLogExtendEvent and MapPcrToMrIndex.
#pragma once
#include <stdint.h>

#include <set>
#include <vector>

#include "tests/fakefw/fake_firmware.h"
#include "uefi/efi_extras.h"

// ---------------------------------------------------------------------------
// Graphics output
// ---------------------------------------------------------------------------
struct FakeGop {
  EfiGraphicsOutputProtocol protocol;
  EfiGraphicsOutputProtocolMode mode;
  EfiGraphicsOutputModeInformation current;
  std::vector<EfiGraphicsOutputModeInformation> modes;
  std::set<uint32_t> query_fails;  // mode numbers whose QueryMode fails
  std::vector<uint32_t> set_mode_calls;
  int query_calls = 0;
};

// A mode record: PixelsPerScanLine defaults to the width.
EfiGraphicsOutputModeInformation fake_mode(uint32_t width, uint32_t height, uint32_t pixel_format,
                                           uint32_t red = 0, uint32_t green = 0, uint32_t blue = 0,
                                           uint32_t reserved = 0, uint32_t pixels_per_line = 0);
// Prepares gop with these modes, the current one and the framebuffer base.
void fake_gop_init(FakeGop* gop, const std::vector<EfiGraphicsOutputModeInformation>& modes, uint32_t current,
                   uint64_t frame_buffer_base);
// Installs the GOP on a new handle (or the given one); console_out also
// puts EFI_CONSOLE_OUT_DEVICE_GUID on that handle. Returns the handle.
EfiHandle fake_gop_install(FakeGop* gop, bool console_out, EfiHandle handle = nullptr);

// ---------------------------------------------------------------------------
// Random-number generator
// ---------------------------------------------------------------------------
struct FakeRng {
  EfiRngProtocol protocol;
  bool raw_supported = true;  // else GetRNG(RAW) answers EFI_UNSUPPORTED
  EfiStatus status = EFI_SUCCESS;  // what a GetRNG that would deliver answers instead
  uint32_t calls = 0;
  uint32_t default_calls = 0;  // calls with no algorithm
  uint8_t seed_base = 0;       // first byte of what it hands out
  std::vector<uint8_t> delivered;  // every byte handed out, in order
};

void fake_rng_install(FakeRng* rng);
// The distinctive bytes a fake seed source hands out from `base` on.
std::vector<uint8_t> fake_seed_pattern(uint8_t base, uint32_t count);

// ---------------------------------------------------------------------------
// TCG2 and confidential-computing measurement
// ---------------------------------------------------------------------------
struct FakeMeasurement {
  uint64_t flags;
  uint64_t data;
  uint64_t length;
  std::vector<uint8_t> event;  // the event's bytes, as long as its Size field says
};

struct FakeEventLog {
  EfiStatus status = EFI_SUCCESS;
  uint64_t location = 0;
  uint64_t last_entry = 0;
  EfiBoolean truncated = 0;
};

struct FakeTcg2 {
  EfiTcg2Protocol protocol;
  FakeEventLog log_tcg2;   // format 2
  FakeEventLog log_tcg12;  // format 1
  std::vector<uint32_t> formats_asked;
  std::vector<FakeMeasurement> measurements;
  EfiStatus hash_status = EFI_SUCCESS;
};

struct FakeCc {
  EfiCcMeasurementProtocol protocol;
  FakeEventLog log;
  std::vector<uint32_t> formats_asked;
  std::vector<FakeMeasurement> measurements;
  std::vector<uint32_t> mapped_pcrs;
  uint32_t mr_offset = 1;  // MapPcrToMrIndex answers pcr + mr_offset
};

void fake_tcg2_install(FakeTcg2* tcg2);
void fake_cc_install(FakeCc* cc);
