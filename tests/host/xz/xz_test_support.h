// Shared helpers of the decoder's tests: guard-paged buffers, a decoder heap,
// single-call and multi-call decoding.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "include/decoder.h"
#include "tests/host/xz/xz_writer.h"

extern "C" {
extern uintptr_t heap_start, heap_end, heap_next;
extern int32_t heap_live_count;
}

// Bytes that end exactly where an inaccessible page begins, so any read or
// write past the end faults.
struct GuardedBuffer {
  uint8_t* map;
  size_t map_len;
  uint8_t* data;
  size_t size;
};
GuardedBuffer guarded_alloc(size_t size);
GuardedBuffer guarded_copy(const Bytes& bytes);
void guarded_free(GuardedBuffer& buffer);

// Points the decoder heap at a fresh region of the given size (64 KiB is the
// boot road's heap) and builds the CRC table.
void use_heap(size_t size);

struct Decoded {
  DecodeResult result;
  uint32_t input_used;
  uint32_t output_used;
  Bytes output;  // output_used bytes (single call: the whole buffer when asked)
};
// Single call over input (guarded) into a guarded output of output_len bytes.
Decoded decode_single(const Bytes& input, size_t output_len);
// Multi-call: feeds at most in_step input bytes and out_step output room a
// call until a result other than DECODE_CONTINUE.
Decoded decode_multi(const Bytes& input, DecoderMode mode, uint32_t dictionary_limit, size_t in_step,
                     size_t out_step, size_t output_capacity);

// Writes `file` to `path` and runs orvex-xzdec on it with `options`; its exit
// status, or -1 when the file could not be written or the command did not
// exit.
int run_xzdec(const Bytes& file, const std::string& path, const std::string& options);

Bytes read_binary(const std::string& path);
bool file_exists(const std::string& path);
