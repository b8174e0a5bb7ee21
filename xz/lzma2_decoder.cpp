// LZMA2 chunk decoder: chunk headers, range-decoder start, stored chunks,
// the input tail and the dictionary window in its three modes.
#include "xz/xz_records.h"

namespace {

// Decodes LZMA2 chunks as a state machine that can stop at any input or output boundary and
// resume, since the current step and remaining sizes live in the decoder state. Header bytes set
// the sizes and the next step; the data then go through decode_lzma_pass or, for stored chunks, a
// plain copy. Both write into the dictionary window, which in single-call mode is the output
// buffer itself and otherwise a separate buffer copied out after decoding. A decoder is created
// once, and start_lzma2_block must precede the first run of a block.
void move_bytes(uint8_t* to, const uint8_t* from, uint32_t n) { __builtin_memmove(to, from, n); }

void reset_dictionary(Lzma2DecoderState* d, DecoderBuffers* b) {
  d->chunk.expect_window_reset = 0;
  d->chunk.expect_properties = 1;
  // The window starts at the current output position, so matches cannot reach data written before
  // this reset.
  if (d->dict.window_mode == DECODER_MODE_SINGLE_CALL) {
    d->dict.window_buf = b->output + b->output_used;
    d->dict.window_end = b->output_len - b->output_used;
  }
  d->dict.handed_out = 0;
  d->dict.write_pos = 0;
  d->dict.filled = 0;
  d->dict.stop_at = 0;
}

// Decoded bytes between handed_out and write_pos go to the output.
void flush_window(Lzma2DecoderState* d, DecoderBuffers* b) {
  DictionaryWindow& w = d->dict;
  // The count is taken before write_pos can wrap to 0. Decoding stops at window_end at the latest,
  // so the bytes to hand out are one contiguous run.
  const uint32_t n = w.write_pos - w.handed_out;
  if (w.window_mode != DECODER_MODE_SINGLE_CALL) {
    if (w.write_pos == w.window_end) w.write_pos = 0;
    move_bytes(b->output + b->output_used, w.window_buf + w.handed_out, n);
  }
  w.handed_out = w.write_pos;
  b->output_used += n;
  // unpacked_left falls here, not while symbols are decoded, so it is current only after a flush.
  d->chunk.unpacked_left -= n;
}

// One feeding-and-decoding pass of an LZMA chunk (paths A, B and C), then the
// flush. False: the chunk's data are corrupt.
bool decode_lzma_pass(Lzma2DecoderState* d, DecoderBuffers* b) {
  // packed_left falls only by what the range decoder consumes, so bytes waiting in the tail are
  // still counted in it. The tail bridges input buffers: symbols are decoded from it until the old
  // bytes are used up, then directly from the input.
  RangeCoderState& rc = d->rc;
  ChunkParserState& ch = d->chunk;
  bool in_place = false;

  // With packed_left at 0 there may still be output to produce, for instance the rest of a match
  // cut short by a full window; this path then runs on an empty, zeroed tail.
  if (d->tail_len > 0 || ch.packed_left == 0) {
    const uint32_t a = b->input_len - b->input_used;
    uint32_t take = 2 * SYMBOL_INPUT_MAX - d->tail_len;
    if (take > a) take = a;
    if (take > ch.packed_left - d->tail_len) take = ch.packed_left - d->tail_len;
    move_bytes(d->tail + d->tail_len, b->input + b->input_used, take);
    const uint32_t total = d->tail_len + take;
    if (total == ch.packed_left) {
      // The tail now ends the chunk, so symbols may start right up to total. Zeros give the
      // read-ahead defined contents, and consuming more than total is rejected below.
      for (uint32_t i = total; i < TAIL_SIZE; ++i) d->tail[i] = 0;
      rc.input_limit = total;
    } else if (total < SYMBOL_INPUT_MAX) {
      d->tail_len = total;
      b->input_used += take;
      flush_window(d, b);
      return true;
    } else {
      // Stopping SYMBOL_INPUT_MAX short of the end leaves enough bytes for a symbol that starts at
      // the limit.
      rc.input_limit = total - SYMBOL_INPUT_MAX;
    }
    rc.input = d->tail;
    rc.input_used = 0;
    if (!decode_lzma_symbols(d)) return false;
    const uint32_t used = rc.input_used;
    if (used > total) return false;
    ch.packed_left -= used;
    // Only old tail bytes were consumed. The newly copied ones are dropped from the tail, as
    // input_used has not moved past them and they will be read again.
    if (used < d->tail_len) {
      d->tail_len -= used;
      move_bytes(d->tail, d->tail + used, d->tail_len);
      flush_window(d, b);
      return true;
    }
    // Only the part beyond the old tail came from this input: with 5 old bytes and 12 used, the
    // input advances by 7.
    b->input_used += used - d->tail_len;
    d->tail_len = 0;
    in_place = b->input_len - b->input_used >= SYMBOL_INPUT_MAX;
  } else {
    in_place = b->input_len - b->input_used >= SYMBOL_INPUT_MAX;
  }

  if (in_place) {
    const uint32_t a = b->input_len - b->input_used;
    rc.input = b->input;
    rc.input_used = b->input_used;
    // With that much input beyond the chunk, the limit can be the chunk's end; otherwise it keeps
    // a full symbol's reserve before the buffer's end.
    if (a >= ch.packed_left + SYMBOL_INPUT_MAX)
      rc.input_limit = b->input_used + ch.packed_left;
    else
      rc.input_limit = b->input_len - SYMBOL_INPUT_MAX;
    if (!decode_lzma_symbols(d)) return false;
    const uint32_t consumed = rc.input_used - b->input_used;
    if (consumed > ch.packed_left) return false;
    ch.packed_left -= consumed;
    b->input_used = rc.input_used;
    // Ample input remains, so decoding stopped for another reason, such as a full window, and
    // nothing needs saving.
    if (b->input_len - b->input_used >= SYMBOL_INPUT_MAX) {
      flush_window(d, b);
      return true;
    }
  }

  // C: keep the last bytes of the input in the tail.
  uint32_t n = b->input_len - b->input_used;
  // Fewer than SYMBOL_INPUT_MAX input bytes remain here. Those belonging to this chunk count as
  // used input but stay in packed_left.
  if (n > ch.packed_left) n = ch.packed_left;
  move_bytes(d->tail, b->input + b->input_used, n);
  d->tail_len = n;
  b->input_used += n;
  flush_window(d, b);
  return true;
}

}  // namespace

void reset_lzma_state(Lzma2DecoderState* d) {
  LzmaCoderState& z = d->lzma;
  z.state = 0;
  z.rep0 = z.rep1 = z.rep2 = z.rep3 = 0;
  z.pending_len = 0;
  // The probability tables are filled as one flat array, so they must stay contiguous 16-bit
  // values, PROBABILITY_COUNT in number.
  uint16_t* p = reinterpret_cast<uint16_t*>(&z.probs);
  for (uint32_t i = 0; i < PROBABILITY_COUNT; ++i) p[i] = PROBABILITY_HALF;
  d->rc.range = 0xFFFFFFFFu;
  d->rc.code = 0;
  d->rc.start_bytes_left = RANGE_START_BYTES;
}

Lzma2DecoderState* create_lzma2_decoder(DecoderMode mode, uint32_t dictionary_limit) {
  Lzma2DecoderState* d = static_cast<Lzma2DecoderState*>(take_heap_block(sizeof(Lzma2DecoderState)));
  if (d == nullptr) return nullptr;
  d->dict.window_mode = mode;
  d->dict.size_limit = dictionary_limit;
  if (mode == DECODER_MODE_PREALLOCATED) {
    d->dict.window_buf = static_cast<uint8_t*>(take_heap_block(dictionary_limit));
    if (d->dict.window_buf == nullptr) {
      release_heap_block(d);
      return nullptr;
    }
  } else if (mode == DECODER_MODE_DYNAMIC) {
    d->dict.window_buf = nullptr;
    d->dict.alloc_size = 0;
  }
  return d;
}

DecodeResult start_lzma2_block(Lzma2DecoderState* d, uint32_t property) {
  if (property > LZMA2_DICT_PROPERTY_MAX) return DECODE_UNSUPPORTED_OPTIONS;
  DictionaryWindow& w = d->dict;
  // Even properties give 2^n and odd ones 3 * 2^(n-1): 0 gives 2 << 11 = 4096, 1 gives 3 << 11 =
  // 6144, 2 gives 2 << 12 = 8192.
  w.window_size = (2u + (property & 1u)) << (property / 2 + 11);
  if (w.window_mode != DECODER_MODE_SINGLE_CALL) {
    if (w.window_size > w.size_limit) return DECODE_MEMORY_LIMIT;
    w.window_end = w.window_size;
    if (w.window_mode == DECODER_MODE_DYNAMIC && w.alloc_size < w.window_size) {
      w.alloc_size = w.window_size;
      // The old window is released before the larger one is taken, so the heap need not hold both.
      // Its contents may go, since a new block must begin with a dictionary reset.
      if (w.window_buf != nullptr) release_heap_block(w.window_buf);
      w.window_buf = static_cast<uint8_t*>(take_heap_block(w.window_size));
      if (w.window_buf == nullptr) {
        // A zero size makes the next block try the allocation again.
        w.alloc_size = 0;
        return DECODE_NO_MEMORY;
      }
    }
  }
  d->chunk.step = CHUNK_CONTROL_BYTE;
  d->chunk.expect_window_reset = 1;
  d->tail_len = 0;
  return DECODE_CONTINUE;
}

DecodeResult run_lzma2_decoder(Lzma2DecoderState* d, DecoderBuffers* b) {
  ChunkParserState& ch = d->chunk;
  for (;;) {
    const bool input_left = b->input_used < b->input_len;
    // LZMA data can go on without input, because the tail or an unfinished match may still yield
    // output.
    if (!input_left && ch.step != CHUNK_LZMA_DATA) return DECODE_CONTINUE;
    switch (ch.step) {
      case CHUNK_CONTROL_BYTE: {
        const uint8_t k = b->input[b->input_used++];
        if (k == LZMA2_CONTROL_END) return DECODE_FINISHED;
        if (k == LZMA2_CONTROL_STORED_RESET || k >= LZMA2_CONTROL_DICT_RESET) {
          reset_dictionary(d, b);
        } else if (ch.expect_window_reset) {
          return DECODE_CORRUPT_DATA;
        }
        if (k >= LZMA2_CONTROL_LZMA) {
          // The size is built from three parts plus one: high bits 1, then bytes 0x23 and 0x45,
          // give 0x12345 + 1 = 0x12346.
          ch.unpacked_left = static_cast<uint32_t>(k & LZMA2_UNPACKED_SIZE_HIGH_MASK) << 16;
          ch.step = CHUNK_UNPACKED_SIZE_HI;
          if (k >= LZMA2_CONTROL_NEW_PROPERTIES) {
            ch.expect_properties = 0;
            ch.next_step = CHUNK_PROPERTIES_BYTE;
          } else if (ch.expect_properties) {
            // A dictionary reset, even one made by a stored chunk, obliges the next LZMA chunk to
            // bring new properties.
            return DECODE_CORRUPT_DATA;
          } else {
            ch.next_step = CHUNK_RANGE_START;
            if (k >= LZMA2_CONTROL_STATE_RESET) reset_lzma_state(d);
          }
        } else {
          if (k > LZMA2_CONTROL_STORED) return DECODE_CORRUPT_DATA;
          ch.step = CHUNK_PACKED_SIZE_HI;
          // Stored chunks have one size field, so the unpacked-size steps are skipped and
          // packed_left is the data length.
          ch.next_step = CHUNK_STORED_DATA;
        }
        break;
      }
      case CHUNK_UNPACKED_SIZE_HI:
        ch.unpacked_left += static_cast<uint32_t>(b->input[b->input_used++]) << 8;
        ch.step = CHUNK_UNPACKED_SIZE_LO;
        break;
      case CHUNK_UNPACKED_SIZE_LO:
        ch.unpacked_left += static_cast<uint32_t>(b->input[b->input_used++]) + 1;
        ch.step = CHUNK_PACKED_SIZE_HI;
        break;
      case CHUNK_PACKED_SIZE_HI:
        ch.packed_left = static_cast<uint32_t>(b->input[b->input_used++]) << 8;
        ch.step = CHUNK_PACKED_SIZE_LO;
        break;
      case CHUNK_PACKED_SIZE_LO:
        ch.packed_left += static_cast<uint32_t>(b->input[b->input_used++]) + 1;
        ch.step = ch.next_step;
        break;
      case CHUNK_PROPERTIES_BYTE: {
        const uint32_t p = b->input[b->input_used++];
        if (p > LZMA_PROPERTIES_MAX) return DECODE_CORRUPT_DATA;
        // The byte is (pb * 5 + lp) * 9 + lc: 93 gives pb 2, lp 0 and lc 3, hence pb_mask 3 and
        // lp_mask 0.
        const uint32_t pb = p / 45;
        const uint32_t lp = (p % 45) / 9;
        const uint32_t lc = p % 9;
        if (lc + lp > LZMA_LC_LP_MAX) return DECODE_CORRUPT_DATA;
        d->lzma.pb_mask = (1u << pb) - 1;
        d->lzma.lp_mask = (1u << lp) - 1;
        d->lzma.lc = lc;
        reset_lzma_state(d);
        ch.step = CHUNK_RANGE_START;
        if (ch.packed_left < RANGE_START_BYTES) return DECODE_CORRUPT_DATA;
        break;
      }
      case CHUNK_RANGE_START: {
        // packed_left is reduced only after the loop, so this test still holds when the step
        // resumes midway through the start bytes.
        if (ch.packed_left < RANGE_START_BYTES) return DECODE_CORRUPT_DATA;
        while (d->rc.start_bytes_left > 0) {
          if (b->input_used == b->input_len) return DECODE_CONTINUE;
          d->rc.code = (d->rc.code << 8) + b->input[b->input_used++];
          d->rc.start_bytes_left -= 1;
        }
        ch.packed_left -= RANGE_START_BYTES;
        ch.step = CHUNK_LZMA_DATA;
        continue;  // the data step runs at once, input left or not
      }
      case CHUNK_LZMA_DATA: {
        DictionaryWindow& w = d->dict;
        uint32_t room = b->output_len - b->output_used;
        if (room > ch.unpacked_left) room = ch.unpacked_left;
        // Decoding stops at the nearest of output room, chunk end and window end. With write_pos
        // 4000 and window_end 4096, room 50 gives 4050 and room 200 gives 4096.
        w.stop_at = room < w.window_end - w.write_pos ? w.write_pos + room : w.window_end;
        if (!decode_lzma_pass(d, b)) return DECODE_CORRUPT_DATA;
        if (ch.unpacked_left == 0) {
          // A sound chunk ends with its input used up, no match unfinished and the range coder's
          // code at zero.
          if (ch.packed_left != 0 || d->lzma.pending_len != 0 || d->rc.code != 0) return DECODE_CORRUPT_DATA;
          ch.step = CHUNK_CONTROL_BYTE;
          // The next chunk may keep the probabilities, but the range coder starts afresh in every
          // LZMA chunk.
          d->rc.range = 0xFFFFFFFFu;
          d->rc.start_bytes_left = RANGE_START_BYTES;
          break;
        }
        if (b->output_used == b->output_len) return DECODE_CONTINUE;
        if (b->input_used < b->input_len) break;
        // More input is needed only if the tail lacks part of the chunk; otherwise another pass
        // can finish from the tail alone.
        if (d->tail_len < ch.packed_left) return DECODE_CONTINUE;
        break;
      }
      case CHUNK_STORED_DATA: {
        DictionaryWindow& w = d->dict;
        while (ch.packed_left > 0) {
          if (b->output_used >= b->output_len) return DECODE_CONTINUE;
          uint32_t n = w.window_end - w.write_pos;
          if (n > b->output_len - b->output_used) n = b->output_len - b->output_used;
          if (n > ch.packed_left) n = ch.packed_left;
          if (n > b->input_len - b->input_used) n = b->input_len - b->input_used;
          ch.packed_left -= n;
          const uint8_t* from = b->input + b->input_used;
          move_bytes(w.window_buf + w.write_pos, from, n);
          w.write_pos += n;
          if (w.filled < w.write_pos) w.filled = w.write_pos;
          if (w.window_mode != DECODER_MODE_SINGLE_CALL) {
            if (w.write_pos == w.window_end) w.write_pos = 0;
            // Copied from the input rather than the window, because write_pos may just have
            // wrapped.
            move_bytes(b->output + b->output_used, from, n);
          }
          w.handed_out = w.write_pos;
          b->output_used += n;
          b->input_used += n;
          if (ch.packed_left > 0 && b->input_used == b->input_len) return DECODE_CONTINUE;
        }
        ch.step = CHUNK_CONTROL_BYTE;
        break;
      }
      default:
        return DECODE_CORRUPT_DATA;
    }
  }
}

void destroy_lzma2_decoder(Lzma2DecoderState* d) {
  // In single-call mode the window is the caller's output and must not be released. The other
  // modes own theirs, and it goes first because d holds the pointer.
  if (d->dict.window_mode != DECODER_MODE_SINGLE_CALL && d->dict.window_buf != nullptr)
    release_heap_block(d->dict.window_buf);
  release_heap_block(d);
}
