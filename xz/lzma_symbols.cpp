// LZMA symbol decoder: range decoder, literals, matches, repeats and the
// copying of matches inside the dictionary window.
//
// The pass keeps the range decoder, the window indexes and the LZMA state in
// locals and writes them back once at its end; the bit-level steps are
// always-inlined helpers on those locals.
#include "xz/xz_records.h"

#define XZ_INLINE inline __attribute__((always_inline))

// Block copies of matches pay off where unaligned loads and stores are
// allowed; the target build forbids them, and there a call per block would
// cost more than the bytes it copies.
#if !defined(__arm__) || defined(__ARM_FEATURE_UNALIGNED)
#define XZ_BLOCK_COPY 1
#else
#define XZ_BLOCK_COPY 0
#endif

namespace {

constexpr uint32_t RANGE_TOP = 1u << 24;
constexpr uint32_t PROBABILITY_BITS = 11;
constexpr uint32_t PROBABILITY_ONE = 1u << PROBABILITY_BITS;
constexpr uint32_t ADAPT_SHIFT = 5;

struct RangeLocals {
  uint32_t range;
  uint32_t code;
  const uint8_t* in;
};

XZ_INLINE void rc_normalise(RangeLocals& rc) {
  if (rc.range < RANGE_TOP) {
    rc.range <<= 8;
    rc.code = (rc.code << 8) | *rc.in++;
  }
}

XZ_INLINE uint32_t rc_bit(RangeLocals& rc, uint16_t* p) {
  rc_normalise(rc);
  const uint32_t prob = *p;
  const uint32_t bound = (rc.range >> PROBABILITY_BITS) * prob;
  if (rc.code < bound) {
    rc.range = bound;
    *p = static_cast<uint16_t>(prob + ((PROBABILITY_ONE - prob) >> ADAPT_SHIFT));
    return 0;
  }
  rc.range -= bound;
  rc.code -= bound;
  *p = static_cast<uint16_t>(prob - (prob >> ADAPT_SHIFT));
  return 1;
}

// The same bit without a branch on its value, for the bits of trees, where
// the value only feeds the next index: no mispredicted jumps. prob is *p,
// read by the caller ahead of time.
XZ_INLINE uint32_t rc_tree_bit_of(RangeLocals& rc, uint16_t* p, uint32_t prob) {
  rc_normalise(rc);
  const uint32_t bound = (rc.range >> PROBABILITY_BITS) * prob;
  const uint32_t bit = rc.code >= bound ? 1u : 0u;
  const uint32_t one_mask = 0u - bit;
  rc.range = (bound & ~one_mask) | ((rc.range - bound) & one_mask);
  rc.code -= bound & one_mask;
  const uint32_t up = prob + ((PROBABILITY_ONE - prob) >> ADAPT_SHIFT);
  const uint32_t down = prob - (prob >> ADAPT_SHIFT);
  *p = static_cast<uint16_t>((up & ~one_mask) | (down & one_mask));
  return bit;
}

// Bit tree: the first bit decoded is the most significant. Both children's
// probabilities are read while a node's bit is decoded, so that the next bit
// need not wait for its read.
XZ_INLINE uint32_t rc_tree(RangeLocals& rc, uint16_t* probs, uint32_t levels) {
  uint32_t symbol = 1;
  uint32_t prob = probs[1];
  for (uint32_t i = 1; i < levels; ++i) {
    const uint32_t p0 = probs[2 * symbol];
    const uint32_t p1 = probs[2 * symbol + 1];
    const uint32_t b = rc_tree_bit_of(rc, probs + symbol, prob);
    symbol = (symbol << 1) + b;
    prob = b ? p1 : p0;
  }
  symbol = (symbol << 1) + rc_tree_bit_of(rc, probs + symbol, prob);
  return symbol - (1u << levels);
}

// Reverse bit tree: node k uses probs[base + k]; the first bit decoded is the
// least significant.
XZ_INLINE uint32_t rc_reverse_tree(RangeLocals& rc, uint16_t* probs, uint32_t base, uint32_t levels) {
  uint32_t symbol = 1;
  uint32_t value = 0;
  uint32_t prob = probs[base + 1];
  uint32_t i = 0;
  for (; i + 1 < levels; ++i) {
    const uint32_t p0 = probs[base + 2 * symbol];
    const uint32_t p1 = probs[base + 2 * symbol + 1];
    const uint32_t b = rc_tree_bit_of(rc, probs + (base + symbol), prob);
    symbol = (symbol << 1) + b;
    value |= b << i;
    prob = b ? p1 : p0;
  }
  return value | (rc_tree_bit_of(rc, probs + (base + symbol), prob) << i);
}

XZ_INLINE uint32_t rc_direct_bits(RangeLocals& rc, uint32_t value, uint32_t count) {
  do {
    rc_normalise(rc);
    rc.range >>= 1;
    const uint32_t t = rc.code - rc.range;
    const uint32_t zero_mask = 0u - (t >> 31);  // all ones when the bit is 0
    rc.code = t + (rc.range & zero_mask);
    value = (value << 1) + 1 + zero_mask;
  } while (--count != 0);
  return value;
}

XZ_INLINE uint32_t decode_length_value(RangeLocals& rc, LengthCoderProbs* probs, uint32_t pos_state) {
  if (!rc_bit(rc, &probs->first_choice)) return 2 + rc_tree(rc, probs->low[pos_state], 3);
  if (!rc_bit(rc, &probs->second_choice)) return 10 + rc_tree(rc, probs->mid[pos_state], 3);
  return 18 + rc_tree(rc, probs->high, 8);
}

// Copies up to *length bytes of a match at distance inside the window, at
// most up to stop_at; *length keeps what is left.
XZ_INLINE void copy_match(uint8_t* buf, uint32_t& pos, uint32_t stop_at, uint32_t window_end, uint32_t* length,
                          uint32_t distance) {
  uint32_t n = stop_at - pos;
  if (n > *length) n = *length;
  *length -= n;
  if (distance < pos) {
    uint8_t* to = buf + pos;
    const uint8_t* from = to - distance - 1;
    pos += n;
    if (distance == 0) {
      __builtin_memset(to, *from, n);
      return;
    }
    // With a period (distance + 1) of at least the block size, a block
    // reads only bytes written before it, so block copies equal the byte-by-
    // byte copy; a last block may overlap the one before it, never going
    // past the match's end.
    if (XZ_BLOCK_COPY && distance >= 7 && n >= 8) {
      uint8_t* const end = to + n;
      do {
        __builtin_memcpy(to, from, 8);
        to += 8;
        from += 8;
      } while (end - to >= 8);
      if (to != end) __builtin_memcpy(end - 8, end - 8 - distance - 1, 8);
      return;
    }
    if (XZ_BLOCK_COPY && distance >= 3 && n >= 4) {
      uint8_t* const end = to + n;
      do {
        __builtin_memcpy(to, from, 4);
        to += 4;
        from += 4;
      } while (end - to >= 4);
      if (to != end) __builtin_memcpy(end - 4, end - 4 - distance - 1, 4);
      return;
    }
    // Four bytes a round, each read before the next is written, so that any
    // overlap repeats as in the byte-by-byte copy.
    for (; n >= 4; n -= 4, to += 4, from += 4) {
      to[0] = from[0];
      to[1] = from[1];
      to[2] = from[2];
      to[3] = from[3];
    }
    while (n != 0) {
      *to++ = *from++;
      --n;
    }
    return;
  }
  // The source lies before the last wrap of write_pos (multi-call windows).
  uint32_t src = pos - distance - 1 + window_end;
  do {
    buf[pos++] = buf[src++];
    if (src == window_end) src = 0;
  } while (--n != 0);
}

}  // namespace

void decode_match_length(Lzma2DecoderState* d, LengthCoderProbs* probs, uint32_t pos_state) {
  RangeLocals rc = {d->rc.range, d->rc.code, d->rc.input + d->rc.input_used};
  d->lzma.pending_len = decode_length_value(rc, probs, pos_state);
  d->rc.range = rc.range;
  d->rc.code = rc.code;
  d->rc.input_used = static_cast<uint32_t>(rc.in - d->rc.input);
}

bool repeat_match_in_dictionary(DictionaryWindow* w, uint32_t* length, uint32_t distance) {
  copy_match(w->window_buf, w->write_pos, w->stop_at, w->window_end, length, distance);
  if (w->filled < w->write_pos) w->filled = w->write_pos;
  return true;
}

bool decode_lzma_symbols(Lzma2DecoderState* d) {
  DictionaryWindow& w = d->dict;
  LzmaCoderState& z = d->lzma;

  if (w.write_pos < w.stop_at && z.pending_len > 0) {
    // A match of an earlier pass goes on first. Its distance passed the test
    // when it was decoded; one that no longer fits the window is corrupt
    // rather than left pending under new symbols.
    if (z.rep0 >= w.filled || z.rep0 >= w.window_size) return false;
    repeat_match_in_dictionary(&w, &z.pending_len, z.rep0);
  }

  RangeLocals rc = {d->rc.range, d->rc.code, d->rc.input + d->rc.input_used};
  uint8_t* const buf = w.window_buf;
  const uint8_t* const limit = d->rc.input + d->rc.input_limit;
  const uint32_t stop_at = w.stop_at;
  const uint32_t window_end = w.window_end;
  const uint32_t window_size = w.window_size;
  const uint32_t lc = z.lc;
  const uint32_t lp_mask = z.lp_mask;
  const uint32_t pb_mask = z.pb_mask;
  LzmaProbabilities* const pr = &z.probs;
  uint32_t pos = w.write_pos;
  // The window holds max(filled, pos) bytes: pos only grows in a pass, so
  // filled keeps its value of the pass's start and the maximum is taken
  // where it is needed.
  const uint32_t filled = w.filled;
  uint32_t state = z.state;
  uint32_t rep0 = z.rep0, rep1 = z.rep1, rep2 = z.rep2, rep3 = z.rep3;
  uint32_t len = z.pending_len;
  bool ok = true;

  while (pos < stop_at && rc.in <= limit) {
    const uint32_t pos_state = pos & pb_mask;
    if (!rc_bit(rc, &pr->match_vs_literal[state][pos_state])) {
      uint32_t prev = 0;
      if (pos > 0)
        prev = buf[pos - 1];
      else if (filled > 0)
        prev = buf[window_end - 1];
      uint16_t* probs = pr->literal[((pos & lp_mask) << lc) + (prev >> (8 - lc))];
      uint32_t symbol = 1;
      if (state < LZMA_LITERAL_STATES) {
        symbol = rc_tree(rc, probs, 8) + 0x100;
      } else {
        uint32_t m = 0;
        if ((filled | pos) != 0) m = buf[rep0 < pos ? pos - rep0 - 1 : pos - rep0 - 1 + window_end];
        // The tree of the literal after a match: while the decoded bits
        // equal the match byte's, each node also depends on the match byte's
        // next bit. Both children are read ahead, as in rc_tree.
        m <<= 1;
        uint32_t offset = 0x100;
        uint32_t match_bit = m & offset;
        uint32_t prob = probs[offset + match_bit + symbol];
        for (int i = 0; i < 7; ++i) {
          m <<= 1;
          const uint32_t offset0 = offset & ~match_bit;
          const uint32_t offset1 = offset & match_bit;
          const uint32_t match_bit0 = m & offset0;
          const uint32_t match_bit1 = m & offset1;
          const uint32_t p0 = probs[offset0 + match_bit0 + 2 * symbol];
          const uint32_t p1 = probs[offset1 + match_bit1 + 2 * symbol + 1];
          const uint32_t b = rc_tree_bit_of(rc, probs + offset + match_bit + symbol, prob);
          symbol = (symbol << 1) + b;
          offset = b ? offset1 : offset0;
          match_bit = b ? match_bit1 : match_bit0;
          prob = b ? p1 : p0;
        }
        symbol = (symbol << 1) + rc_tree_bit_of(rc, probs + offset + match_bit + symbol, prob);
      }
      buf[pos++] = static_cast<uint8_t>(symbol);
      // After a literal: states 0-3 become 0, 4-9 go back three, 10-11 six.
      state = state < STATE_MATCH_LIT ? STATE_LIT_LIT : (state < STATE_NONLIT_MATCH ? state - 3 : state - 6);
      continue;
    }

    if (!rc_bit(rc, &pr->rep_vs_match[state])) {
      // A match with a new distance.
      state = state < LZMA_LITERAL_STATES ? STATE_LIT_MATCH : STATE_NONLIT_MATCH;
      rep3 = rep2;
      rep2 = rep1;
      rep1 = rep0;
      len = decode_length_value(rc, &pr->match_length_probs, pos_state);
      const uint32_t slot = rc_tree(rc, pr->distance_slot[len < 5 ? len - 2 : 3], 6);
      if (slot < 4) {
        rep0 = slot;
      } else {
        const uint32_t n = slot / 2 - 1;
        rep0 = (2 + (slot & 1)) << n;
        if (slot < 14) {
          rep0 += rc_reverse_tree(rc, pr->distance_middle, rep0 - slot - 1, n);
        } else {
          rep0 = rc_direct_bits(rc, 2 + (slot & 1), n - 4) << 4;
          rep0 += rc_reverse_tree(rc, pr->distance_low4, 0, 4);
        }
      }
    } else if (!rc_bit(rc, &pr->rep0_vs_other[state])) {
      if (!rc_bit(rc, &pr->short_vs_long_rep0[state][pos_state])) {
        state = state < LZMA_LITERAL_STATES ? STATE_LIT_SHORTREP : STATE_NONLIT_REP;
        len = 1;
      } else {
        state = state < LZMA_LITERAL_STATES ? STATE_LIT_LONGREP : STATE_NONLIT_REP;
        len = decode_length_value(rc, &pr->rep_length_probs, pos_state);
      }
    } else {
      uint32_t distance;
      if (!rc_bit(rc, &pr->rep1_vs_other[state])) {
        distance = rep1;
      } else {
        if (!rc_bit(rc, &pr->rep2_vs_rep3[state])) {
          distance = rep2;
        } else {
          distance = rep3;
          rep3 = rep2;
        }
        rep2 = rep1;
      }
      rep1 = rep0;
      rep0 = distance;
      state = state < LZMA_LITERAL_STATES ? STATE_LIT_LONGREP : STATE_NONLIT_REP;
      len = decode_length_value(rc, &pr->rep_length_probs, pos_state);
    }

    if ((rep0 >= filled && rep0 >= pos) || rep0 >= window_size) {
      ok = false;
      break;
    }
    copy_match(buf, pos, stop_at, window_end, &len, rep0);
  }

  if (ok) rc_normalise(rc);
  d->rc.range = rc.range;
  d->rc.code = rc.code;
  d->rc.input_used = static_cast<uint32_t>(rc.in - d->rc.input);
  w.write_pos = pos;
  if (w.filled < pos) w.filled = pos;
  z.state = state;
  z.rep0 = rep0;
  z.rep1 = rep1;
  z.rep2 = rep2;
  z.rep3 = rep3;
  z.pending_len = len;
  return ok;
}
