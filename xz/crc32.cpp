// CRC-32 (reflected, polynomial 0xEDB88320) through one 256-entry table.
//
// Long buffers are cut into eight lanes whose CRCs run interleaved (the
// table lookups of one lane hide the latency of the others) and are joined
// afterwards: CRC(A || B) = CRC(A) * x^(8 |B|) + CRC(B) over GF(2) modulo the
// polynomial, the multiplication done bit by bit without further tables.
#include "include/address_slots.h"
#include "xz/xz_records.h"

extern "C" {
// Zero until build_crc32_table runs; reached through its address slot.
uint32_t crc32_lookup_table[256];
}

namespace {

constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320u;
constexpr uint32_t LANES = 8;
constexpr uint32_t LANE_MINIMUM = 512;  // bytes a lane needs to pay for the join

// Product of two polynomials modulo the CRC polynomial, in the reflected
// representation (bit 31 is x^0).
uint32_t multiply_mod_polynomial(uint32_t a, uint32_t b) {
  uint32_t product = 0;
  for (uint32_t m = 1u << 31; m != 0; m >>= 1) {
    if (a & m) product ^= b;
    b = (b >> 1) ^ (CRC32_POLYNOMIAL & (0u - (b & 1u)));
  }
  return product;
}

// x^(8 n) modulo the polynomial: the operator that appends n zero bytes.
uint32_t zero_bytes_operator(uint32_t n) {
  uint32_t result = 1u << 31;  // x^0
  uint32_t power = 1u << 23;   // x^8
  while (n != 0) {
    if (n & 1) result = multiply_mod_polynomial(result, power);
    power = multiply_mod_polynomial(power, power);
    n >>= 1;
  }
  return result;
}

inline uint32_t crc_step(const uint32_t* table, uint32_t value, uint8_t byte) {
  return table[(value ^ byte) & 0xFF] ^ (value >> 8);
}

}  // namespace

extern "C" void build_crc32_table() {
  uint32_t* table = slot_pointer<uint32_t>(SLOT_CRC32_TABLE);
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t value = n;
    for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ (CRC32_POLYNOMIAL & (0u - (value & 1u)));
    table[n] = value;
  }
}

extern "C" uint32_t update_crc32(const uint8_t* data, uint32_t size, uint32_t crc) {
  if (size == 0) return crc;
  const uint32_t* table = slot_pointer<uint32_t>(SLOT_CRC32_TABLE);
  if (size >= LANES * LANE_MINIMUM) {
    const uint32_t lane = size / LANES;
    uint32_t v[LANES];
    v[0] = ~crc;
    for (uint32_t k = 1; k < LANES; ++k) v[k] = ~0u;
    for (uint32_t i = 0; i < lane; ++i)
      for (uint32_t k = 0; k < LANES; ++k) v[k] = crc_step(table, v[k], data[k * lane + i]);
    const uint32_t last = size - (LANES - 1) * lane;
    const uint8_t* tail = data + (LANES - 1) * lane;
    for (uint32_t i = lane; i < last; ++i) v[LANES - 1] = crc_step(table, v[LANES - 1], tail[i]);
    const uint32_t shift = zero_bytes_operator(lane);
    uint32_t joined = ~v[0];
    for (uint32_t k = 1; k < LANES - 1; ++k) joined = multiply_mod_polynomial(joined, shift) ^ ~v[k];
    return multiply_mod_polynomial(joined, zero_bytes_operator(last)) ^ ~v[LANES - 1];
  }
  uint32_t value = ~crc;
  for (uint32_t i = 0; i < size; ++i) value = crc_step(table, value, data[i]);
  return ~value;
}
