// Decompression driver and the single-call adapter around the XZ decoder.
#include "boot/driver.h"

#include "boot/report.h"
#include "include/address_slots.h"
#include "include/byte_order.h"
#include "include/decoder.h"

extern "C" {
// Driver globals, in bss; reached through the address slots.
uint32_t output_base;
uint32_t machine_type;
}

// Maps a decoder result to its text without touching any global. Only DECODE_FINISHED with
// matching sizes gives null; 0x1000 bytes decoded against 0x2000 expected counts as corrupt data.
extern "C" const char* decode_result_message(uint32_t result, uint32_t decoded, uint32_t expected) {
  switch (result) {
    case DECODE_FINISHED:
      // The stream ended, but not at the size the image records: damaged.
      return decoded == expected ? nullptr : "XZ-compressed data is corrupt";
    case DECODE_NO_MEMORY:
      return "XZ decompressor ran out of memory";
    case DECODE_BAD_FORMAT:
      return "Input is not in the XZ format (wrong magic bytes)";
    case DECODE_UNSUPPORTED_OPTIONS:
      return "Input was encoded with settings that are not supported by this XZ decoder";
    case DECODE_CORRUPT_DATA:
    case DECODE_STALLED:
      return "XZ-compressed data is corrupt";
    // Also catches a result that leaves the stream unfinished, since the single call has no
    // follow-up.
    default:
      return "Bug in the XZ decompressor";
  }
}

extern "C" int unpack_payload_xz(const uint8_t* input, uint32_t length, uint8_t* output, uint32_t output_length,
                                 DecodeErrorCallback error) {
  // The lookup table lives in bss, so it has to be filled at run time before the decoder runs.
  build_crc32_table();
  StreamDecoder* decoder = create_stream_decoder(DECODER_MODE_SINGLE_CALL, 0);
  if (decoder == nullptr) {
    error("XZ decompressor ran out of memory");
    return -1;
  }
  DecoderBuffers buffers;
  buffers.input = input;
  buffers.input_used = 0;
  buffers.input_len = length;
  buffers.output = output;
  buffers.output_used = 0;
  buffers.output_len = output_length;  // never write past the recorded size
  const DecodeResult result = run_stream_decoder(decoder, &buffers);
  // Released before any error is reported, because the callback may not return; the result and the
  // byte counts are on this stack frame and stay readable.
  destroy_stream_decoder(decoder);
  const char* message = decode_result_message(result, buffers.output_used, output_length);
  if (message == nullptr) return 0;
  error(message);
  return -1;
}

// The heap bounds must be stored before decoding starts: heap_alloc reads both through the same
// slots.
extern "C" void decompress_payload(uint32_t output, uint32_t heap_start, uint32_t heap_end,
                                   uint32_t machine) {
  *slot_pointer<uint32_t>(SLOT_OUTPUT_BASE) = output;
  *slot_pointer<uintptr_t>(SLOT_HEAP_START) = heap_start;
  *slot_pointer<uintptr_t>(SLOT_HEAP_END) = heap_end;
  *slot_pointer<uint32_t>(SLOT_MACHINE_TYPE) = machine;
  report_text("Uncompressing Orvex...");
  const uint8_t* start = slot_pointer<const uint8_t>(SLOT_PAYLOAD_START);
  const uint8_t* end = slot_pointer<const uint8_t>(SLOT_PAYLOAD_END);
  // The payload's last four bytes hold the unpacked size, read bytewise so they need no alignment:
  // 00 00 80 00 gives 0x00800000, 8 MiB.
  const uint32_t kernel_size = read_le32(end - 4);
  const DecodeErrorCallback halt = reinterpret_cast<DecodeErrorCallback>(slot_address(SLOT_HALT));
  // The result can be dropped because the halt routine never returns. The length passed still
  // includes the four size bytes.
  unpack_payload_xz(start, static_cast<uint32_t>(end - start), reinterpret_cast<uint8_t*>(output), kernel_size,
                    halt);
  report_text(" done, booting the kernel.\n");
}
