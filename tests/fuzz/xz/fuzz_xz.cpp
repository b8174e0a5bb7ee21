// libFuzzer target: single-call decoding of arbitrary input into a bounded
// output, and the same input again in dynamic multi-call mode fed in small
// pieces. Input and output are exact-size heap buffers, so AddressSanitizer
// reports any access outside them. Both runs must give back every heap
// block, and when both finish they must have produced the same bytes.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "include/decoder.h"

extern "C" {
extern uintptr_t heap_start, heap_end, heap_next;
extern int32_t heap_live_count;
}

namespace {

constexpr uint32_t OUTPUT_ROOM = 256 * 1024;
constexpr uint32_t DICTIONARY_LIMIT = 1 << 20;
alignas(8) uint8_t heap_area[DICTIONARY_LIMIT + 128 * 1024];

void fresh_heap() {
  heap_start = reinterpret_cast<uintptr_t>(heap_area);
  heap_end = heap_start + sizeof heap_area;
  heap_next = 0;
  heap_live_count = 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 0xFFFFFFFFu) return 0;
  build_crc32_table();
  uint8_t* input = new uint8_t[size ? size : 1];
  if (size != 0) std::memcpy(input, data, size);
  uint8_t* single = new uint8_t[OUTPUT_ROOM];

  fresh_heap();
  StreamDecoder* s = create_stream_decoder(DECODER_MODE_SINGLE_CALL, 0);
  if (s == nullptr) std::abort();
  DecoderBuffers b = {input, 0, static_cast<uint32_t>(size), single, 0, OUTPUT_ROOM};
  const DecodeResult r1 = run_stream_decoder(s, &b);
  destroy_stream_decoder(s);
  if (heap_live_count != 0) std::abort();
  if (r1 == DECODE_CONTINUE || r1 == DECODE_CHECK_UNSUPPORTED || r1 == DECODE_NO_MEMORY ||
      r1 == DECODE_MEMORY_LIMIT || r1 > DECODE_STALLED)
    std::abort();  // results a single call never gives
  if (r1 != DECODE_FINISHED && (b.input_used != 0 || b.output_used != 0)) std::abort();
  if (b.input_used > size || b.output_used > OUTPUT_ROOM) std::abort();
  const uint32_t single_used = b.output_used;

  // Multi-call, pieces of 1 to 16 bytes of input and 1 to 64 of output,
  // sizes taken from the input's last byte.
  const uint8_t seed = size ? data[size - 1] : 0;
  const uint32_t in_step = 1 + (seed & 15);
  const uint32_t out_step = 1 + (seed >> 2);
  uint8_t* multi = new uint8_t[OUTPUT_ROOM];
  fresh_heap();
  s = create_stream_decoder(DECODER_MODE_DYNAMIC, DICTIONARY_LIMIT);
  if (s == nullptr) std::abort();
  DecoderBuffers m = {input, 0, 0, multi, 0, 0};
  DecodeResult r2;
  for (;;) {
    m.input_len = static_cast<uint32_t>(size - m.input_used < in_step ? size : m.input_used + in_step);
    m.output_len = OUTPUT_ROOM - m.output_used < out_step ? OUTPUT_ROOM : m.output_used + out_step;
    r2 = run_stream_decoder(s, &m);
    if (r2 != DECODE_CONTINUE) break;
  }
  destroy_stream_decoder(s);
  if (heap_live_count != 0) std::abort();
  if (r1 == DECODE_FINISHED && r2 == DECODE_FINISHED &&
      (m.output_used != single_used || m.input_used != b.input_used ||
       std::memcmp(single, multi, single_used) != 0))
    std::abort();  // the two modes disagree

  delete[] multi;
  delete[] single;
  delete[] input;
  return 0;
}
