// The stream decoder: creation, reset, destruction, and the parsing steps of
// the XZ container (stream header, blocks, index, stream footer).
#include "xz/xz_records.h"

namespace {

// Decodes an XZ container as a resumable state machine: run_parsing_steps dispatches on s->step,
// and a step either completes and names its successor or returns to the caller, who may deliver
// input in pieces. Everything a half-done step needs therefore lives in StreamDecoder, not in
// locals. Steps share stage, bit_offset and running_crc, so each must leave them ready for the
// next. Finished blocks are folded into blk_digest and index records into idx_digest; comparing
// the two checks the index without storing a list of blocks.
const uint8_t stream_header_magic[6] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
// Decoded sizes have at most 63 bits, so this value cannot collide with a real one, and a "greater
// than" test against it is never true.
constexpr uint64_t SIZE_ABSENT = ~static_cast<uint64_t>(0);

void clear_digest(BlockListDigest* digest) {
  digest->unpadded_sum = 0;
  digest->uncompressed_sum = 0;
  digest->crc = 0;
  digest->zero = 0;
}

// The bytes are written out little-endian, so the CRC over them depends neither on the host's byte
// order nor on struct padding.
void digest_image(const BlockListDigest* digest, uint8_t image[24]) {
  for (int i = 0; i < 8; ++i) image[i] = static_cast<uint8_t>(digest->unpadded_sum >> (8 * i));
  for (int i = 0; i < 8; ++i) image[8 + i] = static_cast<uint8_t>(digest->uncompressed_sum >> (8 * i));
  for (int i = 0; i < 4; ++i) image[16 + i] = static_cast<uint8_t>(digest->crc >> (8 * i));
  for (int i = 0; i < 4; ++i) image[20 + i] = static_cast<uint8_t>(digest->zero >> (8 * i));
}

// crc = CRC32 continued from crc over the image holding the updated sums.
void chain_digest_crc(BlockListDigest* digest) {
  uint8_t image[24];
  digest_image(digest, image);
  // The old crc is both inside the image and the starting value, which makes the result depend on
  // the order of the records and not just on their sums.
  digest->crc = update_crc32(image, 24, digest->crc);
}

bool digests_equal(const BlockListDigest* a, const BlockListDigest* b) {
  uint8_t ia[24], ib[24];
  digest_image(a, ia);
  digest_image(b, ib);
  for (int i = 0; i < 24; ++i)
    if (ia[i] != ib[i]) return false;
  return true;
}

// Compares the next stored CRC32 bytes with running_crc, one at a time.
// FINISHED once all four matched, CONTINUE when input ran out, CORRUPT_DATA
// on a mismatch.
DecodeResult compare_stored_crc(StreamDecoder* s, DecoderBuffers* b) {
  // bit_offset counts the bits already matched and survives between calls. The low byte comes
  // first: for 0x11223344 the input must hold 44, 33, 22, 11.
  while (s->bit_offset < 32) {
    if (b->input_used == b->input_len) return DECODE_CONTINUE;
    const uint8_t expected = static_cast<uint8_t>(s->running_crc >> s->bit_offset);
    if (b->input[b->input_used] != expected) return DECODE_CORRUPT_DATA;
    ++b->input_used;
    s->bit_offset += 8;
  }
  // The next checksum must start from zero, and decode_multibyte_int takes a zero bit_offset as
  // the start of a new integer.
  s->running_crc = 0;
  s->bit_offset = 0;
  return DECODE_FINISHED;
}

// Index bytes consumed since input_mark go into idx_bytes and the index CRC.
void account_index_bytes(StreamDecoder* s, DecoderBuffers* b) {
  // input_mark must lie in the current buffer. Moving it up at the end keeps a second call from
  // counting the same bytes twice.
  const uint32_t n = b->input_used - s->input_mark;
  s->idx_bytes += n;
  s->running_crc = update_crc32(b->input + s->input_mark, n, s->running_crc);
  s->input_mark = b->input_used;
}

// Block header in stage[0, stage_want): flags, optional sizes, the filter
// chain (optionally the ARM converter, then LZMA2), padding and CRC32.
DecodeResult parse_block_header(StreamDecoder* s) {
  // The stored CRC32 does not cover itself. A size byte of 2 gives a 12-byte header, of which the
  // first 8 are checksummed and parsed.
  s->stage_want -= CRC32_SIZE;
  const uint32_t end = s->stage_want;
  if (update_crc32(s->stage, end, 0) != read_le32(s->stage + end)) return DECODE_CORRUPT_DATA;
  const uint8_t flags = s->stage[1];
  s->stage_pos = 2;
  if ((flags & BLOCK_FLAGS_UNSUPPORTED) != 0) return DECODE_UNSUPPORTED_OPTIONS;
  s->hdr_packed = SIZE_ABSENT;
  s->hdr_unpacked = SIZE_ABSENT;
  if (flags & BLOCK_FLAG_PACKED_SIZE) {
    // The whole header is already in stage, so CONTINUE here means that the integer runs past the
    // header's end, which no further input can mend.
    if (decode_multibyte_int(s, s->stage, &s->stage_pos, end) != DECODE_FINISHED) return DECODE_CORRUPT_DATA;
    s->hdr_packed = s->int_value;
  }
  if (flags & BLOCK_FLAG_UNPACKED_SIZE) {
    if (decode_multibyte_int(s, s->stage, &s->stage_pos, end) != DECODE_FINISHED) return DECODE_CORRUPT_DATA;
    s->hdr_unpacked = s->int_value;
  }
  s->converter_on = flags & BLOCK_FLAG_TWO_FILTERS;
  if (s->converter_on) {
    // stage_pos never exceeds end at this point, so the unsigned subtraction cannot wrap. Two
    // bytes are needed: the filter's ID and its property size, which must be 0.
    if (end - s->stage_pos < 2) return DECODE_UNSUPPORTED_OPTIONS;
    const DecodeResult r = start_branch_converter(s->converter, s->stage[s->stage_pos++]);
    // For both start functions CONTINUE is the success value; anything else ends the parse.
    if (r != DECODE_CONTINUE) return r;
    if (s->stage[s->stage_pos++] != 0) return DECODE_UNSUPPORTED_OPTIONS;
  }
  if (end - s->stage_pos < 2) return DECODE_CORRUPT_DATA;
  if (s->stage[s->stage_pos++] != FILTER_ID_LZMA2) return DECODE_UNSUPPORTED_OPTIONS;
  // LZMA2 has exactly one property byte, the encoded dictionary size passed to start_lzma2_block
  // below.
  if (s->stage[s->stage_pos++] != 1) return DECODE_UNSUPPORTED_OPTIONS;
  if (s->stage_pos >= end) return DECODE_CORRUPT_DATA;
  const DecodeResult r = start_lzma2_block(s->lzma2, s->stage[s->stage_pos++]);
  if (r != DECODE_CONTINUE) return r;
  while (s->stage_pos < end)
    if (s->stage[s->stage_pos++] != 0) return DECODE_UNSUPPORTED_OPTIONS;
  // The next fill_staging_buffer writes from stage_pos on, so it must not keep the parser's
  // position.
  s->stage_pos = 0;
  s->blk_packed = 0;
  s->blk_unpacked = 0;
  s->step = STEP_BLOCK_DATA;
  return DECODE_FINISHED;
}

DecodeResult run_block_data(StreamDecoder* s, DecoderBuffers* b) {
  // Both marks are taken anew on every call, because the counters and the CRC advance by what this
  // call alone consumed and produced.
  s->input_mark = b->input_used;
  s->output_mark = b->output_used;
  const DecodeResult r = s->converter_on ? run_branch_converter(s->converter, s->lzma2, b)
                                         : run_lzma2_decoder(s->lzma2, b);
  s->blk_packed += b->input_used - s->input_mark;
  s->blk_unpacked += b->output_used - s->output_mark;
  // Testing after each call stops a block that outgrows its declared sizes at once; a block that
  // is too short shows only at its end, in the equality tests below.
  if (s->blk_packed > s->hdr_packed || s->blk_unpacked > s->hdr_unpacked) return DECODE_CORRUPT_DATA;
  if (s->check_kind == CHECK_CRC32)
    s->running_crc = update_crc32(b->output + s->output_mark, b->output_used - s->output_mark, s->running_crc);
  if (r == DECODE_FINISHED) {
    if (s->hdr_packed != SIZE_ABSENT && s->hdr_packed != s->blk_packed) return DECODE_CORRUPT_DATA;
    if (s->hdr_unpacked != SIZE_ABSENT && s->hdr_unpacked != s->blk_unpacked) return DECODE_CORRUPT_DATA;
    // The unpadded size leaves out the block padding, so it is summed before STEP_BLOCK_PADDING
    // raises blk_packed. With a 12-byte header, 101 packed bytes and a CRC32 it is 117.
    s->blk_digest.unpadded_sum += s->hdr_bytes + s->blk_packed + (s->check_kind == CHECK_CRC32 ? CRC32_SIZE : 0);
    s->blk_digest.uncompressed_sum += s->blk_unpacked;
    chain_digest_crc(&s->blk_digest);
    s->blk_count += 1;
    s->step = STEP_BLOCK_PADDING;
    return DECODE_FINISHED;
  }
  return r;
}

// The parsing steps. Each returns DECODE_FINISHED when its step is done and
// s->step names the next one, DECODE_CONTINUE when it stopped for want of
// input (or the data decoder wants more), any other value when a test failed.

DecodeResult run_header_step(StreamDecoder* s, DecoderBuffers* b) {
  if (!fill_staging_buffer(s, b)) return DECODE_CONTINUE;
  s->step = STEP_BLOCK_OR_INDEX;
  // The magic is tested before the CRC, so input of another kind gives BAD_FORMAT and not
  // CORRUPT_DATA.
  for (uint32_t i = 0; i < sizeof(stream_header_magic); ++i)
    if (s->stage[i] != stream_header_magic[i]) return DECODE_BAD_FORMAT;
  if (update_crc32(s->stage + 6, 2, 0) != read_le32(s->stage + 8)) return DECODE_CORRUPT_DATA;
  if (s->stage[6] != 0) return DECODE_UNSUPPORTED_OPTIONS;
  if (s->stage[7] > CHECK_CRC32) return DECODE_UNSUPPORTED_OPTIONS;
  s->check_kind = s->stage[7];
  return DECODE_FINISHED;
}

// The steps of a block: its header, data, padding and check.
DecodeResult run_block_step(StreamDecoder* s, DecoderBuffers* b) {
  switch (s->step) {
    case STEP_BLOCK_HEADER:
      if (!fill_staging_buffer(s, b)) return DECODE_CONTINUE;
      return parse_block_header(s);
    case STEP_BLOCK_DATA:
      return run_block_data(s, b);
    case STEP_BLOCK_PADDING:
      // Counting the padding in blk_packed lets the loop resume after a lack of input. From 101 it
      // takes three zero bytes and stops at 104.
      while ((s->blk_packed & 3) != 0) {
        if (b->input_used == b->input_len) return DECODE_CONTINUE;
        if (b->input[b->input_used] != 0) return DECODE_CORRUPT_DATA;
        ++b->input_used;
        s->blk_packed += 1;
      }
      s->step = STEP_BLOCK_CHECK;
      return DECODE_FINISHED;
    default: {  // STEP_BLOCK_CHECK
      if (s->check_kind == CHECK_CRC32) {
        const DecodeResult r = compare_stored_crc(s, b);
        if (r != DECODE_FINISHED) return r;
      }
      s->step = STEP_BLOCK_OR_INDEX;
      return DECODE_FINISHED;
    }
  }
}

// The steps of the index: its records, padding and CRC32.
DecodeResult run_index_step(StreamDecoder* s, DecoderBuffers* b) {
  switch (s->step) {
    case STEP_INDEX_RECORDS:
      for (;;) {
        // Integers are read straight from the caller's input; one split between two buffers
        // continues through int_value and bit_offset.
        const DecodeResult r = decode_multibyte_int(s, b->input, &b->input_used, b->input_len);
        if (r != DECODE_FINISHED) {
          // The bytes must be accounted before returning, since the next call sets input_mark
          // afresh.
          account_index_bytes(s, b);
          return r == DECODE_CONTINUE ? DECODE_CONTINUE : DECODE_CORRUPT_DATA;
        }
        if (s->idx_field == INDEX_FIELD_RECORD_COUNT) {
          s->idx_left = s->int_value;
          // Testing the count first bounds the loop by the number of blocks decoded. A count of 0
          // leaves idx_left at 0, and the loop ends without reading a record.
          if (s->int_value != s->blk_count) return DECODE_CORRUPT_DATA;
          s->idx_field = INDEX_FIELD_UNPADDED_SIZE;
        } else if (s->idx_field == INDEX_FIELD_UNPADDED_SIZE) {
          s->idx_digest.unpadded_sum += s->int_value;
          s->idx_field = INDEX_FIELD_UNCOMPRESSED_SIZE;
        } else {
          s->idx_digest.uncompressed_sum += s->int_value;
          // Both sums must be updated before chaining, in the same order as in run_block_data, or
          // equal lists would give different digests.
          chain_digest_crc(&s->idx_digest);
          s->idx_left -= 1;
          s->idx_field = INDEX_FIELD_UNPADDED_SIZE;
        }
        if (s->idx_left == 0) break;
      }
      s->step = STEP_INDEX_PADDING;
      return DECODE_FINISHED;
    case STEP_INDEX_PADDING:
      for (;;) {
        // idx_bytes reaches only up to input_mark, so the bytes taken since are added. An index of
        // 7 bytes, indicator included, needs one zero byte to reach 8.
        const uint64_t n = s->idx_bytes + (b->input_used - s->input_mark);
        if ((n & 3) == 0) {
          account_index_bytes(s, b);
          if (!digests_equal(&s->blk_digest, &s->idx_digest)) return DECODE_CORRUPT_DATA;
          s->step = STEP_INDEX_CHECK;
          return DECODE_FINISHED;
        }
        if (b->input_used == b->input_len) {
          account_index_bytes(s, b);
          return DECODE_CONTINUE;
        }
        if (b->input[b->input_used] != 0) return DECODE_CORRUPT_DATA;
        ++b->input_used;
      }
    default: {  // STEP_INDEX_CHECK
      const DecodeResult r = compare_stored_crc(s, b);
      if (r != DECODE_FINISHED) return r;
      s->stage_want = STREAM_FOOTER_SIZE;
      s->step = STEP_STREAM_FOOTER;
      return DECODE_FINISHED;
    }
  }
}

// In stage, bytes 0-3 hold the CRC32 of bytes 4-9, then come the index size (4-7), the stream
// flags (8-9) and the magic (10-11). Success leaves step unchanged, so another stream needs
// reset_stream_decoder first.
DecodeResult run_footer_step(StreamDecoder* s, DecoderBuffers* b) {
  if (!fill_staging_buffer(s, b)) return DECODE_CONTINUE;
  if (s->stage[10] != STREAM_FOOTER_MAGIC[0] || s->stage[11] != STREAM_FOOTER_MAGIC[1]) return DECODE_CORRUPT_DATA;
  if (update_crc32(s->stage + 4, 6, 0) != read_le32(s->stage)) return DECODE_CORRUPT_DATA;
  // The footer stores the index size in units of four bytes, less one. idx_bytes excludes the
  // index's own 4-byte CRC32, which accounts for the one: 8 bytes plus CRC make 12, stored as 2.
  if ((s->idx_bytes >> 2) != read_le32(s->stage + 4)) return DECODE_CORRUPT_DATA;
  if (s->stage[8] != 0) return DECODE_CORRUPT_DATA;
  if (s->stage[9] != s->check_kind) return DECODE_CORRUPT_DATA;
  return DECODE_FINISHED;
}

// Runs the steps from s->step on. FINISHED: the footer passed its tests;
// otherwise the first result of a step other than FINISHED.
DecodeResult run_parsing_steps(StreamDecoder* s, DecoderBuffers* b) {
  for (;;) {
    DecodeResult r;
    switch (s->step) {
      case STEP_STREAM_HEADER:
        r = run_header_step(s, b);
        break;
      case STEP_BLOCK_OR_INDEX: {
        if (b->input_used == b->input_len) return DECODE_CONTINUE;
        const uint8_t byte = b->input[b->input_used];
        if (byte == INDEX_INDICATOR) {
          // The mark is set before the indicator is consumed, so that this byte counts towards
          // idx_bytes and the index CRC.
          s->input_mark = b->input_used;
          ++b->input_used;
          s->step = STEP_INDEX_RECORDS;
        } else {
          // The byte is only peeked at here: it is also the header's first byte, covered by its
          // CRC, and must still reach stage.
          s->hdr_bytes = s->stage_want = (static_cast<uint32_t>(byte) + 1) * 4;
          s->stage_pos = 0;
          s->step = STEP_BLOCK_HEADER;
        }
        r = DECODE_FINISHED;
        break;
      }
      case STEP_BLOCK_HEADER:
      case STEP_BLOCK_DATA:
      case STEP_BLOCK_PADDING:
      case STEP_BLOCK_CHECK:
        r = run_block_step(s, b);
        break;
      case STEP_INDEX_RECORDS:
      case STEP_INDEX_PADDING:
      case STEP_INDEX_CHECK:
        r = run_index_step(s, b);
        break;
      case STEP_STREAM_FOOTER:
        return run_footer_step(s, b);
      default:
        // A step value no step sets: the record was damaged.
        return DECODE_CORRUPT_DATA;
    }
    if (r != DECODE_FINISHED) return r;
  }
}

}  // namespace

// Each byte carries seven bits, lowest group first, and its top bit says that more follow: AC 02
// gives 44 + (2 << 7) = 300. On CONTINUE the partial value stays in s, and the next call goes on
// from bit_offset.
DecodeResult decode_multibyte_int(StreamDecoder* s, const uint8_t* bytes, uint32_t* position, uint32_t end) {
  if (s->bit_offset == 0) s->int_value = 0;
  while (*position < end) {
    const uint8_t byte = bytes[*position];
    *position += 1;
    s->int_value |= static_cast<uint64_t>(byte & 0x7F) << s->bit_offset;
    if ((byte & 0x80) == 0) {
      // A final zero byte after others adds nothing, so the encoding is longer than needed and is
      // refused; a lone zero byte is the valid value 0.
      if (byte == 0 && s->bit_offset != 0) return DECODE_CORRUPT_DATA;
      s->bit_offset = 0;
      return DECODE_FINISHED;
    }
    s->bit_offset += 7;
    // The ninth byte fills bits 56 to 62; if it still announces another, the integer is too long.
    if (s->bit_offset == 63) return DECODE_CORRUPT_DATA;
  }
  return DECODE_CONTINUE;
}

// Collects stage_want bytes over as many calls as it takes. With 12 wanted and 5 available it
// returns false with stage_pos at 5; once 7 more arrive it returns true and rewinds stage_pos for
// the parser.
bool fill_staging_buffer(StreamDecoder* s, DecoderBuffers* b) {
  uint32_t n = b->input_len - b->input_used;
  if (n > s->stage_want - s->stage_pos) n = s->stage_want - s->stage_pos;
  const uint8_t* from = b->input + b->input_used;
  for (uint32_t i = 0; i < n; ++i) s->stage[s->stage_pos + i] = from[i];
  b->input_used += n;
  s->stage_pos += n;
  if (s->stage_pos < s->stage_want) return false;
  s->stage_pos = 0;
  return true;
}

// Returns null if any part cannot be created, after releasing the parts made before it. The caller
// owns the result and ends it with destroy_stream_decoder.
extern "C" StreamDecoder* create_stream_decoder(DecoderMode mode, uint32_t dictionary_limit) {
  StreamDecoder* s = static_cast<StreamDecoder*>(take_heap_block(sizeof(StreamDecoder)));
  if (s == nullptr) return nullptr;
  s->mode = mode;
  s->converter = create_branch_converter(mode == DECODER_MODE_SINGLE_CALL);
  if (s->converter == nullptr) {
    release_heap_block(s);
    return nullptr;
  }
  s->lzma2 = create_lzma2_decoder(mode, dictionary_limit);
  if (s->lzma2 == nullptr) {
    release_heap_block(s->converter);
    release_heap_block(s);
    return nullptr;
  }
  reset_stream_decoder(s);
  return s;
}

// Restarts parsing but keeps the converter and the LZMA2 decoder, which parse_block_header starts
// anew for each block. Fields such as check_kind and hdr_packed are not cleared, because the
// headers set them before they are read.
extern "C" void reset_stream_decoder(StreamDecoder* s) {
  s->step = STEP_STREAM_HEADER;
  s->bit_offset = 0;
  s->running_crc = 0;
  s->stalled = 0;
  s->blk_packed = 0;
  s->blk_unpacked = 0;
  s->blk_count = 0;
  clear_digest(&s->blk_digest);
  s->idx_field = INDEX_FIELD_RECORD_COUNT;
  s->idx_bytes = 0;
  s->idx_left = 0;
  clear_digest(&s->idx_digest);
  s->stage_pos = 0;
  s->stage_want = STREAM_HEADER_SIZE;
}

extern "C" DecodeResult run_stream_decoder(StreamDecoder* s, DecoderBuffers* b) {
  if (s->mode == DECODER_MODE_SINGLE_CALL) reset_stream_decoder(s);
  const uint32_t input_entry = b->input_used;
  const uint32_t output_entry = b->output_used;
  // The caller may pass a different buffer each time, so a mark from an earlier call means
  // nothing.
  s->input_mark = b->input_used;
  const DecodeResult r = run_parsing_steps(s, b);

  if (s->mode == DECODER_MODE_SINGLE_CALL) {
    if (r == DECODE_FINISHED) return DECODE_FINISHED;
    DecodeResult result = r;
    // A single call gets no more input: wanting more after using it all means a truncated stream,
    // while input left over means that decoding could not go on.
    if (r == DECODE_CONTINUE) result = b->input_used == b->input_len ? DECODE_CORRUPT_DATA : DECODE_STALLED;
    b->input_used = input_entry;
    b->output_used = output_entry;
    return result;
  }

  if (r != DECODE_CONTINUE) {
    s->stalled = 0;
    return r;
  }
  if (b->input_used != input_entry || b->output_used != output_entry) {
    s->stalled = 0;
    return DECODE_CONTINUE;
  }
  // One call without progress is tolerated and remembered; a second in a row returns STALLED, so a
  // caller looping on CONTINUE does not spin forever. Any progress clears the flag.
  if (!s->stalled) {
    s->stalled = 1;
    return DECODE_CONTINUE;
  }
  return DECODE_STALLED;
}

extern "C" void destroy_stream_decoder(StreamDecoder* s) {
  if (s == nullptr) return;
  // The parts go first, since their pointers are read from s.
  destroy_lzma2_decoder(s->lzma2);
  release_heap_block(s->converter);
  release_heap_block(s);
}
