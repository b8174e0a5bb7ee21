// CRC-32 (reflected, polynomial 0xEDB88320) through one 256-entry table.
//
// Long buffers are cut into four lanes whose CRCs run interleaved (the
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
constexpr uint32_t LANE_MINIMUM = 1024;  // bytes a lane needs to pay for the join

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
  if (size >= 4 * LANE_MINIMUM) {
    const uint32_t lane = size / 4;
    const uint8_t* p0 = data;
    const uint8_t* p1 = data + lane;
    const uint8_t* p2 = data + 2 * lane;
    const uint8_t* p3 = data + 3 * lane;
    uint32_t v0 = ~crc, v1 = ~0u, v2 = ~0u, v3 = ~0u;
    for (uint32_t i = 0; i < lane; ++i) {
      v0 = crc_step(table, v0, p0[i]);
      v1 = crc_step(table, v1, p1[i]);
      v2 = crc_step(table, v2, p2[i]);
      v3 = crc_step(table, v3, p3[i]);
    }
    const uint32_t last = size - 3 * lane;
    for (uint32_t i = lane; i < last; ++i) v3 = crc_step(table, v3, p3[i]);
    const uint32_t shift = zero_bytes_operator(lane);
    uint32_t joined = multiply_mod_polynomial(~v0, shift) ^ ~v1;
    joined = multiply_mod_polynomial(joined, shift) ^ ~v2;
    return multiply_mod_polynomial(joined, zero_bytes_operator(last)) ^ ~v3;
  }
  uint32_t value = ~crc;
  for (uint32_t i = 0; i < size; ++i) value = crc_step(table, value, data[i]);
  return ~value;
}
