// The entropy seed left for the kernel as a configuration table.
#pragma once
#include <stdint.h>

#include "uefi/efi_extras.h"

// Header of the seed record: the count of seed bytes that follow it. The
// allocation may be longer than 4 + seed_size; bytes past the seed are 0.
struct RandomSeedRecord {
  uint32_t seed_size;
};
static_assert(sizeof(RandomSeedRecord) == 4, "seed record header");

constexpr uint32_t SEED_RECORD_HEADER_SIZE = 4;
constexpr uint32_t SEED_RNG_BYTES = 32;
constexpr uint32_t SEED_EARLIER_MERGE_LIMIT = 512;

inline uint8_t* seed_bytes(RandomSeedRecord* record) {
  return reinterpret_cast<uint8_t*>(record) + SEED_RECORD_HEADER_SIZE;
}

// Gathers bytes from the RNG protocol, the "RandomSeed" variable (deleted
// once read) and an earlier seed table, and installs the new record under
// ORVEX_EFI_RANDOM_SEED_GUID. Every buffer that held seed bytes is zeroed
// before it is freed.
EfiStatus install_random_seed_table();

// Fills buffer with size bytes from the RNG protocol's default algorithm.
EfiStatus rng_get_bytes(uint32_t size, uint8_t* buffer);

// Writes zeros that the compiler may not drop (secrets before a free).
void zero_secret(void* buffer, uint32_t size);
