// Decompression driver: has the payload decoded into the kernel address.
#pragma once
#include <stdint.h>

#include "include/decoder.h"

extern "C" {
typedef void (*DecodeErrorCallback)(const char* text);

// Records the heap bounds and the output, then decodes the payload into
// `output`; returns only on success (every failure halts).
void decompress_payload(uint32_t output, uint32_t heap_start, uint32_t heap_end, uint32_t machine_type);

// Decodes one XZ stream of `length` bytes at `input` into `output`, writing
// at most `output_length` bytes. The stream must decode to exactly
// `output_length` bytes. Returns 0, or calls `error` with the matching text
// and returns -1.
int unpack_payload_xz(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t output_length,
                      DecodeErrorCallback error);

// The text for a decoder result, or null when the run succeeded: FINISHED
// with `decoded` equal to `expected`.
const char* decode_result_message(uint32_t result, uint32_t decoded, uint32_t expected);
}
