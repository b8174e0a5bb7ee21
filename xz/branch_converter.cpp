// ARM branch converter (decoding direction): BL targets counted from the
// block's first byte become branch offsets again, after LZMA2.
#include "xz/xz_records.h"

namespace {

// Runs the LZMA2 decoder and rewrites ARM BL words in what it produced, either once over the
// finished output or piece by piece. Piecewise, hold keeps bytes that cannot be handed out yet:
// first hold_converted converted bytes waiting for room, then unconverted ones up to hold_len.
// position counts the bytes converted since start_branch_converter, which must run before decoding
// because branch offsets depend on it.
void move_bytes(uint8_t* to, const uint8_t* from, uint32_t n) { __builtin_memmove(to, from, n); }

DecodeResult run_single_call(BranchConverterState* c, Lzma2DecoderState* lzma2, DecoderBuffers* b) {
  const uint32_t s = b->output_used;
  const DecodeResult r = run_lzma2_decoder(lzma2, b);
  c->last_result = r;
  // Conversion waits for the end because in single-call mode the output is also the LZMA2
  // dictionary; changing it earlier would alter the source of later matches.
  if (r == DECODE_FINISHED) c->position += convert_arm_branches(c, b->output + s, b->output_used - s);
  return r;
}

DecodeResult run_multi_call(BranchConverterState* c, Lzma2DecoderState* lzma2, DecoderBuffers* b) {
  if (c->hold_converted > 0) {
    flush_branch_converter(c, b);
    if (c->hold_converted > 0) return DECODE_CONTINUE;
    if (c->last_result == DECODE_FINISHED) return DECODE_FINISHED;
  }

  // Held unconverted bytes go out first and new data is decoded right behind them, so a word split
  // between calls is converted whole.
  if (c->hold_len == 0 || c->hold_len < b->output_len - b->output_used) {
    move_bytes(b->output + b->output_used, c->hold, c->hold_len);
    const uint32_t s = b->output_used;
    b->output_used += c->hold_len;
    c->hold_len = 0;
    c->last_result = run_lzma2_decoder(lzma2, b);
    if (c->last_result > DECODE_FINISHED) return c->last_result;
    const uint32_t n = convert_arm_branches(c, b->output + s, b->output_used - s);
    c->position += n;
    if (c->last_result == DECODE_FINISHED) return DECODE_FINISHED;
    // The 0 to 3 bytes of an incomplete word are taken back from the output until the rest
    // arrives.
    c->hold_len = b->output_used - s - n;
    move_bytes(c->hold, b->output + s + n, c->hold_len);
    b->output_used -= c->hold_len;
    // Room was left, so the decoder stopped for lack of input. With 10 bytes of room all filled, 8
    // are converted and 2 held, and the code below fills the last 2 places.
    if (b->output_used + c->hold_len < b->output_len) return DECODE_CONTINUE;
  }

  if (b->output_used == b->output_len) return c->last_result;

  // The output has no more room than the held bytes: decode into hold.
  c->saved_output = b->output;
  // The decoder writes behind the bytes already in hold; the caller's buffer fields are put back
  // before any return.
  c->saved_output_used = b->output_used;
  c->saved_output_len = b->output_len;
  b->output = c->hold;
  b->output_used = c->hold_len;
  b->output_len = sizeof(c->hold);
  c->last_result = run_lzma2_decoder(lzma2, b);
  c->hold_len = b->output_used;
  b->output = c->saved_output;
  b->output_used = c->saved_output_used;
  b->output_len = c->saved_output_len;
  if (c->last_result > DECODE_FINISHED) return c->last_result;
  const uint32_t n = convert_arm_branches(c, c->hold + c->hold_converted, c->hold_len - c->hold_converted);
  c->hold_converted += n;
  c->position += n;
  // No more bytes will complete the last word, so it is released unconverted.
  if (c->last_result == DECODE_FINISHED) c->hold_converted = c->hold_len;
  flush_branch_converter(c, b);
  // A finished stream is reported only once hold has been emptied; until then last_result
  // remembers it.
  return c->hold_converted > 0 ? DECODE_CONTINUE : c->last_result;
}

}  // namespace

BranchConverterState* create_branch_converter(bool one_shot) {
  BranchConverterState* c = static_cast<BranchConverterState*>(take_heap_block(sizeof(BranchConverterState)));
  if (c == nullptr) return nullptr;
  c->one_shot = one_shot ? 1 : 0;
  return c;
}

DecodeResult start_branch_converter(BranchConverterState* c, uint32_t filter_id) {
  if (filter_id != FILTER_ID_ARM) return DECODE_UNSUPPORTED_OPTIONS;
  c->filter_id = filter_id;
  c->last_result = DECODE_CONTINUE;
  c->position = 0;
  c->hold_converted = 0;
  c->hold_len = 0;
  return DECODE_CONTINUE;
}

uint32_t convert_arm_branches(BranchConverterState* c, uint8_t* buffer, uint32_t length) {
  const uint32_t n = length & ~3u;
  // An ARM branch offset counts from the instruction's address plus 8.
  const uint32_t base = c->position + 8;
  for (uint32_t i = 0; i < n; i += 4) {
    // In little-endian order the fourth byte holds condition and opcode; 0xEB is an unconditional
    // BL.
    if (buffer[i + 3] != 0xEB) continue;
    const uint32_t field = static_cast<uint32_t>(buffer[i]) | (static_cast<uint32_t>(buffer[i + 1]) << 8) |
                           (static_cast<uint32_t>(buffer[i + 2]) << 16);
    // At address 0x100 a field of 0x50 means target 0x140, so v = (0x140 - 0x108) >> 2 = 0x0E.
    // Backward branches wrap, and the low 24 bits stored are still right.
    const uint32_t v = ((field << 2) - (base + i)) >> 2;
    buffer[i] = static_cast<uint8_t>(v);
    buffer[i + 1] = static_cast<uint8_t>(v >> 8);
    buffer[i + 2] = static_cast<uint8_t>(v >> 16);
  }
  return n;
}

void flush_branch_converter(BranchConverterState* c, DecoderBuffers* b) {
  uint32_t k = b->output_len - b->output_used;
  if (k > c->hold_converted) k = c->hold_converted;
  move_bytes(b->output + b->output_used, c->hold, k);
  b->output_used += k;
  c->hold_converted -= k;
  c->hold_len -= k;
  move_bytes(c->hold, c->hold + k, c->hold_len);
}

DecodeResult run_branch_converter(BranchConverterState* c, Lzma2DecoderState* lzma2, DecoderBuffers* b) {
  return c->one_shot ? run_single_call(c, lzma2, b) : run_multi_call(c, lzma2, b);
}
