// Interface between the decompression driver and the XZ stream decoder.
#pragma once
#include <stdint.h>

// The caller's buffer descriptor: two pointers and four u32 counts.
struct DecoderBuffers {
  const uint8_t* input;
  // Counts are 32 bits wide, so one descriptor spans less than 4 GiB.
  uint32_t input_used;
  uint32_t input_len;
  uint8_t* output;
  uint32_t output_used;
  uint32_t output_len;
};

enum DecodeResult : uint32_t {
  DECODE_CONTINUE = 0,
  DECODE_FINISHED = 1,
  DECODE_CHECK_UNSUPPORTED = 2,
  DECODE_NO_MEMORY = 3,
  DECODE_MEMORY_LIMIT = 4,
  DECODE_BAD_FORMAT = 5,
  DECODE_UNSUPPORTED_OPTIONS = 6,
  DECODE_CORRUPT_DATA = 7,
  DECODE_STALLED = 8,
};

enum DecoderMode : uint32_t {
  DECODER_MODE_SINGLE_CALL = 0,
  DECODER_MODE_PREALLOCATED = 1,
  DECODER_MODE_DYNAMIC = 2,
};

// Only declared here, so code that includes this header can hold a pointer but cannot know the
// size, build one itself or reach its fields. A decoder therefore has to come from
// create_stream_decoder and go back through destroy_stream_decoder, and its layout can change
// without touching the callers.
struct StreamDecoder;

extern "C" {
void build_crc32_table();
uint32_t update_crc32(const uint8_t* data, uint32_t size, uint32_t crc);
StreamDecoder* create_stream_decoder(DecoderMode mode, uint32_t dictionary_limit);
void reset_stream_decoder(StreamDecoder* decoder);
DecodeResult run_stream_decoder(StreamDecoder* decoder, DecoderBuffers* buffers);
void destroy_stream_decoder(StreamDecoder* decoder);
}
