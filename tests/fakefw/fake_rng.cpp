// Fake random-number generator protocol (see fake_devices.h).
#include <string.h>

#include "tests/fakefw/fake_devices.h"

namespace {

// Provides random-number protocols whose output is fully predictable, so a test can tell which
// bytes reached the loader. fake_rng_install fills in a FakeRng's protocol and registers it; a
// GetRNG call finds that FakeRng again by the protocol's address, counts the call and appends what
// it hands out to delivered. The registry keeps bare pointers, so a FakeRng must stay alive while
// its protocol is in use.
std::vector<FakeRng*>& registry() {
  static std::vector<FakeRng*> rngs;
  return rngs;
}

FakeRng* owner(EfiRngProtocol* self) {
  std::vector<FakeRng*>& rngs = registry();
  // Runs from the newest entry to the oldest; the decrement inside the test lets an unsigned index
  // stop after 0.
  for (size_t i = rngs.size(); i-- > 0;) {
    if (&rngs[i]->protocol == self) return rngs[i];
  }
  return nullptr;
}

EfiStatus rng_get_info(EfiRngProtocol*, EfiUintn* size, EfiRngAlgorithm* list) {
  EfiStatus injected;
  int call = fake_call_begin("GetInfo", FAKE_BOOT_SERVICE, &injected);
  if (injected != EFI_SUCCESS) return fake_call_end(call, injected);
  if (!size) return fake_call_end(call, EFI_INVALID_PARAMETER);
  if (*size < sizeof(EfiRngAlgorithm)) {
    *size = sizeof(EfiRngAlgorithm);
    return fake_call_end(call, EFI_BUFFER_TOO_SMALL);
  }
  *list = EFI_RNG_ALGORITHM_RAW;
  *size = sizeof(EfiRngAlgorithm);
  return fake_call_end(call, EFI_SUCCESS);
}

EfiStatus rng_get_rng(EfiRngProtocol* self, const EfiRngAlgorithm* algorithm, EfiUintn length, uint8_t* value) {
  EfiStatus injected;
  int call = fake_call_begin("GetRNG", FAKE_BOOT_SERVICE, &injected);
  FakeRng* rng = owner(self);
  // Counted before the injected status is looked at, so calls that fail by injection show up as
  // well.
  if (rng) {
    rng->calls++;
    if (!algorithm) rng->default_calls++;
  }
  if (injected != EFI_SUCCESS) return fake_call_end(call, injected);
  if (!rng || !value || length == 0) return fake_call_end(call, EFI_INVALID_PARAMETER);
  if (algorithm && !efi_guid_equal(*algorithm, EFI_RNG_ALGORITHM_RAW)) return fake_call_end(call, EFI_UNSUPPORTED);
  // Asking for the raw algorithm by name can be refused, while a null algorithm, the generator's
  // default, still works.
  if (algorithm && !rng->raw_supported) return fake_call_end(call, EFI_UNSUPPORTED);
  if (rng->status != EFI_SUCCESS) {
    // A failing generator may still have written part of the buffer.
    std::vector<uint8_t> partial = fake_seed_pattern(static_cast<uint8_t>(rng->seed_base + 0x80), length / 2);
    memcpy(value, partial.data(), partial.size());
    // The partial bytes are logged too: a failing request for 32 bytes writes and records 16.
    rng->delivered.insert(rng->delivered.end(), partial.begin(), partial.end());
    return fake_call_end(call, rng->status);
  }
  std::vector<uint8_t> bytes =
      fake_seed_pattern(static_cast<uint8_t>(rng->seed_base + rng->delivered.size()), length);
  // The base moves on with the bytes delivered, so successive requests start from different seeds:
  // with seed_base 1, two requests of 32 bytes use bases 1 and 33. The cast wraps it at 256.
  memcpy(value, bytes.data(), length);
  rng->delivered.insert(rng->delivered.end(), bytes.begin(), bytes.end());
  return fake_call_end(call, EFI_SUCCESS);
}

}  // namespace

std::vector<uint8_t> fake_seed_pattern(uint8_t base, uint32_t count) {
  // Never 0 and never a run of equal bytes, so zeroed memory or a fill
  // pattern cannot look like seed material.
  std::vector<uint8_t> out(count);
  // The shifts below would keep a zero state at zero for good; no 8-bit base makes this start
  // value zero.
  uint32_t x = 0x9E3779B9u ^ (base * 0x01000193u);
  for (uint32_t i = 0; i < count; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    uint8_t b = static_cast<uint8_t>(x >> 24);
    // The substitute depends on the position: a zero byte at index 3 becomes 0x14.
    if (b == 0 || b == 0xA5 || b == 0x5A || (i > 0 && b == out[i - 1])) b = static_cast<uint8_t>(0x11 + i);
    out[i] = b;
  }
  return out;
}

void fake_rng_install(FakeRng* rng) {
  rng->protocol.GetInfo = rng_get_info;
  rng->protocol.GetRNG = rng_get_rng;
  registry().push_back(rng);
  fake_install_protocol(nullptr, EFI_RNG_PROTOCOL_GUID, &rng->protocol);
}
