// Test-side XZ writer and LZMA symbol encoder.
#include "tests/host/xz/xz_writer.h"

#include <cstring>

// Builds XZ streams piece by piece and encodes chosen LZMA symbols for tests. Symbols passed to
// lzma_encode become range-coded bytes in the encoder's out, while plain collects the bytes they
// decode to, which later symbols use as context and match source. lzma_finish_chunk flushes those
// bytes, a chunk header goes in front, and the result serves as a block's data, which
// assemble_stream wraps in headers, checks, index and footer. lzma_encoder_reset_state must run
// before the first symbol, because normalise would loop forever on a range of zero.
uint32_t writer_crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  }
  return ~crc;
}

void put_le32(Bytes& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Writes seven bits per byte, lowest group first, with the top bit set while more follow: 300
// becomes 0xAC 0x02. Zero still takes one byte.
void put_vli(Bytes& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

Bytes stream_header(uint8_t check_kind, uint8_t first_flags) {
  Bytes h = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00, first_flags, check_kind};
  // The CRC covers just the two flag bytes, which start after the six magic bytes.
  put_le32(h, writer_crc32(h.data() + 6, 2));
  return h;
}

Bytes stream_footer(uint32_t backward_size, uint8_t check_kind, uint8_t first_flags) {
  Bytes body;
  put_le32(body, backward_size);
  body.push_back(first_flags);
  body.push_back(check_kind);
  Bytes f;
  // The CRC is stored ahead of the bytes it covers, so body has to be complete first.
  put_le32(f, writer_crc32(body));
  append(f, body);
  f.push_back(0x59);
  f.push_back(0x5A);
  return f;
}

Bytes block_header_from_fields(const Bytes& fields, int size_byte) {
  const size_t need = 1 + fields.size() + 4;
  // The size byte b stands for (b + 1) * 4 bytes, CRC included. Four field bytes need 1 + 4 + 4 =
  // 9, so b is 2 and the header takes 12 bytes, three of them padding.
  const uint32_t b = size_byte >= 0 ? static_cast<uint32_t>(size_byte) : static_cast<uint32_t>((need + 3) / 4 - 1);
  const size_t total = (b + 1) * 4;
  Bytes h;
  h.push_back(static_cast<uint8_t>(b));
  append(h, fields);
  while (h.size() < total - 4) h.push_back(0);
  // A given size_byte too small for the fields cuts them here, so the length still agrees with
  // that byte and the CRC covers what remains.
  h.resize(total - 4);
  put_le32(h, writer_crc32(h));
  return h;
}

Bytes block_fields(bool arm, uint8_t dict_property, int64_t packed, int64_t unpacked) {
  // The low flag bits hold the number of filters minus one, so the ARM converter in front of LZMA2
  // makes this 1.
  uint8_t flags = arm ? 0x01 : 0x00;
  if (packed >= 0) flags |= 0x40;
  if (unpacked >= 0) flags |= 0x80;
  Bytes f = {flags};
  if (packed >= 0) put_vli(f, static_cast<uint64_t>(packed));
  if (unpacked >= 0) put_vli(f, static_cast<uint64_t>(unpacked));
  // Filters are listed in encoding order and LZMA2 must come last. Each entry is an id, a property
  // size and the properties; the ARM converter has none.
  if (arm) {
    f.push_back(0x07);
    f.push_back(0x00);
  }
  f.push_back(0x21);
  f.push_back(0x01);
  f.push_back(dict_property);
  return f;
}

Bytes lzma2_stored_chunks(const Bytes& data, bool reset_dictionary) {
  Bytes out;
  size_t pos = 0;
  bool first = true;
  while (pos < data.size()) {
    // The chunk header stores the size minus one in 16 bits, so a chunk holds at most 65536 bytes.
    // 100000 bytes split into 65536 and 34464, the latter stored as 0x86 0x9F. Empty data yields
    // no chunk.
    const size_t n = data.size() - pos < 65536 ? data.size() - pos : 65536;
    out.push_back(first && reset_dictionary ? 0x01 : 0x02);
    out.push_back(static_cast<uint8_t>((n - 1) >> 8));
    out.push_back(static_cast<uint8_t>(n - 1));
    out.insert(out.end(), data.begin() + pos, data.begin() + pos + n);
    pos += n;
    first = false;
  }
  return out;
}

Bytes lzma2_chunk_header(uint8_t kind, uint32_t unpacked, uint32_t packed, uint8_t properties) {
  Bytes h;
  // The top five bits of the unpacked size minus one share this byte with the kind: 65537 bytes
  // under kind 0xE0 give 0xE1. Both sizes must be at least 1, with at most 2 MiB unpacked and 64
  // KiB packed, to fit their fields.
  h.push_back(static_cast<uint8_t>(kind | ((unpacked - 1) >> 16)));
  h.push_back(static_cast<uint8_t>((unpacked - 1) >> 8));
  h.push_back(static_cast<uint8_t>(unpacked - 1));
  h.push_back(static_cast<uint8_t>((packed - 1) >> 8));
  h.push_back(static_cast<uint8_t>(packed - 1));
  if (kind >= 0xC0) h.push_back(properties);
  return h;
}

Bytes index_bytes(const std::vector<WrittenBlock>& blocks, uint8_t check_kind) {
  Bytes idx = {0x00};
  put_vli(idx, blocks.size());
  for (const WrittenBlock& b : blocks) {
    // This size counts the header, data and check but not the block padding, which assemble_stream
    // adds separately. Check bytes are counted for kind 1 alone.
    put_vli(idx, b.header.size() + b.data.size() + (check_kind == 1 ? 4 : 0));
    put_vli(idx, b.plain.size());
  }
  while (idx.size() % 4 != 0) idx.push_back(0);
  put_le32(idx, writer_crc32(idx));
  return idx;
}

Bytes assemble_stream(uint8_t check_kind, const std::vector<WrittenBlock>& blocks) {
  Bytes s = stream_header(check_kind);
  for (const WrittenBlock& b : blocks) {
    append(s, b.header);
    append(s, b.data);
    // Padding is worked out from the block's own length, and it comes before the check.
    for (size_t n = b.header.size() + b.data.size(); n % 4 != 0; ++n) s.push_back(0);
    if (check_kind == 1) put_le32(s, writer_crc32(b.plain));
  }
  const Bytes idx = index_bytes(blocks, check_kind);
  append(s, idx);
  // The footer states the index length in four-byte units minus one, so a 12-byte index gives 2.
  append(s, stream_footer(static_cast<uint32_t>(idx.size() / 4 - 1), check_kind));
  return s;
}

Bytes one_block_stream(uint8_t check_kind, bool arm, const Bytes& lzma2_data, const Bytes& plain) {
  WrittenBlock b{block_header_from_fields(block_fields(arm, 0)), lzma2_data, plain};
  return assemble_stream(check_kind, {b});
}

// ---------------------------------------------------------------------------
// LZMA symbol encoder

namespace {

// Holds back the last byte, since a later carry may still change it. cache_size counts that byte
// plus the 0xFF bytes waiting behind it. With 0x12 cached and two 0xFF pending, a carry releases
// 0x13 0x00 0x00. When low's top byte is 0xFF and there is no carry, the outcome is open and just
// the count grows.
void shift_low(LzmaEncoder& e) {
  if (static_cast<uint32_t>(e.low) < 0xFF000000u || (e.low >> 32) != 0) {
    const uint8_t carry = static_cast<uint8_t>(e.low >> 32);
    uint8_t temp = e.cache;
    do {
      e.out.push_back(static_cast<uint8_t>(temp + carry));
      temp = 0xFF;
    } while (--e.cache_size != 0);
    e.cache = static_cast<uint8_t>(e.low >> 24);
  }
  e.cache_size++;
  e.low = (e.low & 0x00FFFFFFu) << 8;
}

// Keeps range at 2^24 or more between symbols, so that the scaled split in encode_bit never
// becomes zero.
void normalise(LzmaEncoder& e) {
  while (e.range < (1u << 24)) {
    e.range <<= 8;
    shift_low(e);
  }
}

void encode_bit(LzmaEncoder& e, uint16_t& p, uint32_t bit) {
  // p is the chance of a 0 bit in units of 1/2048. Each bit moves it by 1/32 of the remaining gap:
  // from 1024, a 0 gives 1056 and a 1 gives 992. The shifts stop it at 31 and 2017, so neither
  // side of the split becomes empty.
  const uint32_t bound = (e.range >> 11) * p;
  if (bit == 0) {
    e.range = bound;
    p = static_cast<uint16_t>(p + ((2048 - p) >> 5));
  } else {
    e.low += bound;
    e.range -= bound;
    p = static_cast<uint16_t>(p - (p >> 5));
  }
  normalise(e);
}

void encode_direct(LzmaEncoder& e, uint32_t value, uint32_t count) {
  while (count-- > 0) {
    e.range >>= 1;
    if ((value >> count) & 1) e.low += e.range;
    normalise(e);
  }
}

// Sends the highest bit first, and the bits already sent, behind a leading 1, choose the next
// probability. Value 5 over three levels uses entries 1, 3 and 6; entry 0 stays unused.
void encode_tree(LzmaEncoder& e, uint16_t* probs, uint32_t levels, uint32_t value) {
  uint32_t symbol = 1;
  for (uint32_t i = levels; i-- > 0;) {
    const uint32_t bit = (value >> i) & 1;
    encode_bit(e, probs[symbol], bit);
    symbol = (symbol << 1) | bit;
  }
}

void encode_reverse_tree(LzmaEncoder& e, uint16_t* probs, uint32_t levels, uint32_t value) {
  uint32_t symbol = 1;
  for (uint32_t i = 0; i < levels; ++i) {
    const uint32_t bit = (value >> i) & 1;
    encode_bit(e, probs[symbol], bit);
    symbol = (symbol << 1) | bit;
  }
}

// Length must be 2 to 273: 2-9 use the low tree, 10-17 the mid tree and the rest the high tree,
// which ignores pos_state. Length 12 is sent as 2 in the mid tree.
void encode_length(LzmaEncoder& e, LengthCoderProbs& p, uint32_t length, uint32_t pos_state) {
  if (length < 10) {
    encode_bit(e, p.first_choice, 0);
    encode_tree(e, p.low[pos_state], 3, length - 2);
  } else if (length < 18) {
    encode_bit(e, p.first_choice, 1);
    encode_bit(e, p.second_choice, 0);
    encode_tree(e, p.mid[pos_state], 3, length - 10);
  } else {
    encode_bit(e, p.first_choice, 1);
    encode_bit(e, p.second_choice, 1);
    encode_tree(e, p.high, 8, length - 18);
  }
}

// Goes byte by byte so that a match can read its own output: after "ab", distance 1 and length 4
// add "abab".
void copy_plain(LzmaEncoder& e, uint32_t distance, uint32_t length) {
  for (uint32_t i = 0; i < length; ++i) {
    // An invalid distance (the decoder refuses it) still counts its bytes.
    e.plain.push_back(distance < e.plain.size() ? e.plain[e.plain.size() - distance - 1] : 0);
  }
}

}  // namespace

void lzma_encoder_reset_state(LzmaEncoder& e, uint32_t lc, uint32_t lp, uint32_t pb) {
  e.lc = lc;
  e.lp = lp;
  e.pb = pb;
  e.state = 0;
  for (uint32_t& r : e.reps) r = 0;
  uint16_t* p = reinterpret_cast<uint16_t*>(&e.probs);
  for (size_t i = 0; i < sizeof(e.probs) / 2; ++i) p[i] = 1024;
  e.low = 0;
  e.range = 0xFFFFFFFFu;
  e.cache = 0;
  // The initial zero cache counts as one held byte, which makes the first byte of the chunk 0.
  e.cache_size = 1;
  e.out.clear();
  e.chunk_start = static_cast<uint32_t>(e.plain.size());
}

void lzma_encode(LzmaEncoder& e, const LzmaOp& op) {
  const uint32_t pos = static_cast<uint32_t>(e.plain.size());
  const uint32_t pos_state = pos & ((1u << e.pb) - 1);
  LzmaProbabilities& pr = e.probs;
  const uint32_t st = e.state;
  if (op.kind == OP_LITERAL) {
    encode_bit(e, pr.match_vs_literal[st][pos_state], 0);
    const uint32_t prev = pos > 0 ? e.plain[pos - 1] : 0;
    // The literal context joins the low lp position bits with the top lc bits of the previous
    // byte. With lc 3 and lp 0, a previous 0x61 selects table 3.
    uint16_t* probs = pr.literal[((pos & ((1u << e.lp) - 1)) << e.lc) + (prev >> (8 - e.lc))];
    const uint32_t byte = op.value & 0xFF;
    if (st < 7) {
      encode_tree(e, probs, 8, byte);
    } else {
      const uint32_t d = e.reps[0];
      uint32_t m = (d < pos ? e.plain[pos - d - 1] : 0) << 1;
      uint32_t offset = 0x100, symbol = 1;
      for (int i = 7; i >= 0; --i) {
        const uint32_t bit = (byte >> i) & 1;
        const uint32_t match_bit = m & offset;
        m <<= 1;
        encode_bit(e, probs[offset + match_bit + symbol], bit);
        symbol = (symbol << 1) | bit;
        // After a match or repeat, the byte at the latest distance steers the literal's
        // probabilities. At the first bit that differs from it, offset drops to 0 and the
        // remaining bits use the plain tree.
        offset &= bit ? match_bit : ~match_bit;
      }
    }
    e.plain.push_back(static_cast<uint8_t>(byte));
    // Literals step the state back towards 0: after a match from state 0 it goes 7, 4, 1, 0.
    e.state = st < 4 ? 0 : (st < 10 ? st - 3 : st - 6);
    return;
  }
  encode_bit(e, pr.match_vs_literal[st][pos_state], 1);
  if (op.kind == OP_MATCH) {
    encode_bit(e, pr.rep_vs_match[st], 0);
    encode_length(e, pr.match_length_probs, op.length, pos_state);
    const uint32_t dist = op.value;
    uint32_t slot;
    if (dist < 4) {
      slot = dist;
    } else {
      uint32_t top = 31;
      while (((dist >> top) & 1) == 0) --top;
      // The slot holds the top bit's position and the bit below it. Distance 20 (binary 10100) has
      // top 4 and slot 8, which leaves n = 3, base 16 and reduced 4.
      slot = 2 * top + ((dist >> (top - 1)) & 1);
    }
    const uint32_t len_state = op.length < 5 ? op.length - 2 : 3;
    encode_tree(e, pr.distance_slot[len_state], 6, slot);
    if (slot >= 4) {
      const uint32_t n = slot / 2 - 1;
      const uint32_t base = (2 | (slot & 1)) << n;
      const uint32_t reduced = dist - base;
      if (slot < 14) {
        // Tree entries start at 1, hence the pointer one entry earlier.
        encode_reverse_tree(e, &pr.distance_middle[base - slot] - 1, n, reduced);
      } else {
        // From slot 14 on, the upper bits go out without a model and just the low four use
        // probabilities. Distance 200 has slot 15 and reduced 8: two direct zero bits, then 8.
        encode_direct(e, reduced >> 4, n - 4);
        encode_reverse_tree(e, pr.distance_low4, 4, reduced & 15);
      }
    }
    e.reps[3] = e.reps[2];
    e.reps[2] = e.reps[1];
    e.reps[1] = e.reps[0];
    e.reps[0] = dist;
    e.state = st < 7 ? 7 : 10;
    copy_plain(e, dist, op.length);
    return;
  }
  encode_bit(e, pr.rep_vs_match[st], 1);
  if (op.kind == OP_SHORT_REP || op.value == 0) {
    encode_bit(e, pr.rep0_vs_other[st], 0);
    if (op.kind == OP_SHORT_REP) {
      encode_bit(e, pr.short_vs_long_rep0[st][pos_state], 0);
      e.state = st < 7 ? 9 : 11;
      copy_plain(e, e.reps[0], 1);
      return;
    }
    encode_bit(e, pr.short_vs_long_rep0[st][pos_state], 1);
  } else {
    encode_bit(e, pr.rep0_vs_other[st], 1);
    uint32_t d;
    if (op.value == 1) {
      encode_bit(e, pr.rep1_vs_other[st], 0);
      d = e.reps[1];
    } else {
      encode_bit(e, pr.rep1_vs_other[st], 1);
      encode_bit(e, pr.rep2_vs_rep3[st], op.value == 3 ? 1 : 0);
      // Only distances newer than the chosen one move down. Index 2 on {10, 20, 30, 40} gives {30,
      // 10, 20, 40}.
      if (op.value == 3) {
        d = e.reps[3];
        e.reps[3] = e.reps[2];
      } else {
        d = e.reps[2];
      }
      e.reps[2] = e.reps[1];
    }
    e.reps[1] = e.reps[0];
    e.reps[0] = d;
  }
  encode_length(e, pr.rep_length_probs, op.length, pos_state);
  e.state = st < 7 ? 8 : 11;
  copy_plain(e, e.reps[0], op.length);
}

void lzma_encode_all(LzmaEncoder& e, const std::vector<LzmaOp>& ops) {
  for (const LzmaOp& op : ops) lzma_encode(e, op);
}

Bytes lzma_finish_chunk(LzmaEncoder& e, uint32_t* unpacked) {
  // Five shifts push out the held byte and all four bytes of low.
  for (int i = 0; i < 5; ++i) shift_low(e);
  Bytes out = e.out;
  *unpacked = static_cast<uint32_t>(e.plain.size() - e.chunk_start);
  // Only the range coder starts afresh; probabilities, state and repeat distances stay, so a
  // following chunk can continue without a state reset.
  e.out.clear();
  e.low = 0;
  e.range = 0xFFFFFFFFu;
  e.cache = 0;
  e.cache_size = 1;
  e.chunk_start = static_cast<uint32_t>(e.plain.size());
  return out;
}

uint8_t lzma_properties_byte(uint32_t lc, uint32_t lp, uint32_t pb) {
  return static_cast<uint8_t>((pb * 5 + lp) * 9 + lc);
}

void append_lzma_chunk(LzmaEncoder& e, Bytes& data, Bytes& plain, uint8_t kind, const std::vector<LzmaOp>& ops,
                       int unpacked_delta, int packed_delta) {
  if (kind >= 0xE0) e.plain.clear();
  if (kind >= 0xA0) lzma_encoder_reset_state(e, e.lc, e.lp, e.pb);
  lzma_encode_all(e, ops);
  uint32_t unpacked = 0;
  Bytes packed = lzma_finish_chunk(e, &unpacked);
  plain.insert(plain.end(), e.plain.end() - static_cast<long>(unpacked), e.plain.end());
  if (packed_delta > 0) packed.insert(packed.end(), static_cast<size_t>(packed_delta), 0);
  if (packed_delta < 0) packed.resize(packed.size() - static_cast<size_t>(-packed_delta));
  append(data, lzma2_chunk_header(kind, static_cast<uint32_t>(static_cast<int>(unpacked) + unpacked_delta),
                                  static_cast<uint32_t>(packed.size()), lzma_properties_byte(e.lc, e.lp, e.pb)));
  append(data, packed);
}

Bytes lzma2_single_chunk(const std::vector<LzmaOp>& ops, Bytes* plain, uint32_t lc, uint32_t lp, uint32_t pb) {
  LzmaEncoder* e = new LzmaEncoder();
  lzma_encoder_reset_state(*e, lc, lp, pb);
  lzma_encode_all(*e, ops);
  uint32_t unpacked = 0;
  const Bytes packed = lzma_finish_chunk(*e, &unpacked);
  Bytes out =
      lzma2_chunk_header(0xE0, unpacked, static_cast<uint32_t>(packed.size()), lzma_properties_byte(lc, lp, pb));
  append(out, packed);
  out.push_back(0x00);
  if (plain != nullptr) *plain = e->plain;
  delete e;
  return out;
}
