// CRC-32 (reflected, polynomial 0xEDB88320), eight bytes a step through
// eight 256-entry tables ("slicing by eight"): table k holds the CRC of a byte
// followed by k zero bytes, so the eight lookups of a step are independent.
//
// Long buffers are cut into four lanes whose CRCs run interleaved (the
// lookups of one lane hide the latency of the others) and are joined
// afterwards: CRC(A || B) = CRC(A) * x^(8 |B|) + CRC(B) over GF(2) modulo the
// polynomial, the multiplication done bit by bit without further tables.
#include "include/address_slots.h"
#include "xz/xz_records.h"

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the eight-byte step reads little-endian words");

extern "C" {
// Zero until build_crc32_table runs; reached through its address slot. The
// first 256 entries are the byte table.
uint32_t crc32_lookup_table[CRC32_TABLE_ENTRIES];
}

namespace {

constexpr uint32_t CRC32_POLYNOMIAL = 0xEDB88320u;
constexpr uint32_t LANES = 4;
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

// Eight bytes at p, which is 4-byte aligned.
inline uint32_t crc_step8(const uint32_t* table, uint32_t value, const uint8_t* p) {
  const uint8_t* aligned = static_cast<const uint8_t*>(__builtin_assume_aligned(p, 4));
  uint32_t lo, hi;
  __builtin_memcpy(&lo, aligned, 4);
  __builtin_memcpy(&hi, aligned + 4, 4);
  lo ^= value;
  return table[7 * 256 + (lo & 0xFF)] ^ table[6 * 256 + ((lo >> 8) & 0xFF)] ^
         table[5 * 256 + ((lo >> 16) & 0xFF)] ^ table[4 * 256 + (lo >> 24)] ^ table[3 * 256 + (hi & 0xFF)] ^
         table[2 * 256 + ((hi >> 8) & 0xFF)] ^ table[1 * 256 + ((hi >> 16) & 0xFF)] ^ table[hi >> 24];
}

}  // namespace

extern "C" void build_crc32_table() {
  uint32_t* table = slot_pointer<uint32_t>(SLOT_CRC32_TABLE);
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t value = n;
    for (int bit = 0; bit < 8; ++bit) value = (value >> 1) ^ (CRC32_POLYNOMIAL & (0u - (value & 1u)));
    table[n] = value;
  }
  for (uint32_t n = 256; n < CRC32_TABLE_ENTRIES; ++n) table[n] = crc_step(table, table[n - 256], 0);
}

extern "C" uint32_t update_crc32(const uint8_t* data, uint32_t size, uint32_t crc) {
  const uint32_t* table = slot_pointer<uint32_t>(SLOT_CRC32_TABLE);
  uint32_t value = ~crc;
  while (size != 0 && (reinterpret_cast<uintptr_t>(data) & 3) != 0) {
    value = crc_step(table, value, *data++);
    --size;
  }
  if (size >= LANES * LANE_MINIMUM) {
    const uint32_t lane = (size / LANES) & ~7u;
    uint32_t v0 = value, v1 = ~0u, v2 = ~0u, v3 = ~0u;
    for (const uint8_t *p = data, *end = data + lane; p != end; p += 8) {
      v0 = crc_step8(table, v0, p);
      v1 = crc_step8(table, v1, p + lane);
      v2 = crc_step8(table, v2, p + 2 * lane);
      v3 = crc_step8(table, v3, p + 3 * lane);
    }
    const uint32_t shift = zero_bytes_operator(lane);
    uint32_t joined = multiply_mod_polynomial(~v0, shift) ^ ~v1;
    joined = multiply_mod_polynomial(joined, shift) ^ ~v2;
    value = ~(multiply_mod_polynomial(joined, shift) ^ ~v3);
    data += LANES * lane;
    size -= LANES * lane;
  }
  for (; size >= 8; size -= 8, data += 8) value = crc_step8(table, value, data);
  for (; size != 0; --size) value = crc_step(table, value, *data++);
  return ~value;
}
