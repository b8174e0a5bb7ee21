// Test-side writer of XZ streams: container pieces with every field under
// the test's control, LZMA2 chunks, and an LZMA symbol encoder that writes
// chosen literals, matches and repeats (valid or not) with the decoder's
// probability model. It has its own bitwise CRC32 so that it does not share
// the decoder's code.
#pragma once
#include <cstdint>
#include <vector>

#include "xz/xz_records.h"

using Bytes = std::vector<uint8_t>;

uint32_t writer_crc32(const uint8_t* data, size_t size);
inline uint32_t writer_crc32(const Bytes& b) { return writer_crc32(b.data(), b.size()); }
void put_le32(Bytes& out, uint32_t value);
void put_vli(Bytes& out, uint64_t value);
void append(Bytes& out, const Bytes& more);

// Stream header / footer with a correct CRC32 over the given flag bytes.
Bytes stream_header(uint8_t check_kind, uint8_t first_flags = 0);
Bytes stream_footer(uint32_t backward_size, uint8_t check_kind, uint8_t first_flags = 0);

// Block header from its field bytes (flags and everything after them up to
// the padding): the size byte is chosen to fit unless size_byte is given,
// zero padding fills up, and the CRC32 follows.
Bytes block_header_from_fields(const Bytes& fields, int size_byte = -1);
// Fields of an ordinary header: optional ARM converter, LZMA2 with the given
// dictionary property, optional stated sizes (negative: absent).
Bytes block_fields(bool arm, uint8_t dict_property, int64_t packed = -1, int64_t unpacked = -1);

// LZMA2 stored chunks for data (0x01 first when reset, then 0x02), without
// the end byte.
Bytes lzma2_stored_chunks(const Bytes& data, bool reset_dictionary);
// Header of an LZMA chunk: control kind 0x80/0xA0/0xC0/0xE0, sizes, and the
// properties byte for kinds 0xC0 and 0xE0.
Bytes lzma2_chunk_header(uint8_t kind, uint32_t unpacked, uint32_t packed, uint8_t properties);

// One block of a stream: header bytes, LZMA2 data (end byte included) and
// the decoded bytes (for the check and the index).
struct WrittenBlock {
  Bytes header;
  Bytes data;
  Bytes plain;
};
Bytes index_bytes(const std::vector<WrittenBlock>& blocks, uint8_t check_kind);
// A whole consistent stream around the blocks.
Bytes assemble_stream(uint8_t check_kind, const std::vector<WrittenBlock>& blocks);
// A stream of one block: ordinary header, LZMA2 data, decoded bytes.
Bytes one_block_stream(uint8_t check_kind, bool arm, const Bytes& lzma2_data, const Bytes& plain);

// LZMA symbol encoder.
enum LzmaOpKind { OP_LITERAL, OP_MATCH, OP_REP, OP_SHORT_REP };
struct LzmaOp {
  LzmaOpKind kind;
  uint32_t value;  // literal byte, match distance (0 = previous byte) or repeat index 0-3
  uint32_t length;
};
inline LzmaOp literal(uint8_t byte) { return {OP_LITERAL, byte, 1}; }
inline LzmaOp match(uint32_t distance, uint32_t length) { return {OP_MATCH, distance, length}; }
inline LzmaOp rep(uint32_t index, uint32_t length) { return {OP_REP, index, length}; }
inline LzmaOp short_rep() { return {OP_SHORT_REP, 0, 1}; }

struct LzmaEncoder {
  // range encoder
  uint64_t low;
  uint32_t range;
  uint8_t cache;
  uint64_t cache_size;
  Bytes out;
  // model
  uint32_t lc, lp, pb;
  uint32_t state;
  uint32_t reps[4];
  LzmaProbabilities probs;      // same layout as the decoder's
  Bytes plain;                  // decoded bytes since the dictionary reset
  uint32_t chunk_start;         // plain.size() at the start of the chunk
};
void lzma_encoder_reset_state(LzmaEncoder& e, uint32_t lc, uint32_t lp, uint32_t pb);
void lzma_encode(LzmaEncoder& e, const LzmaOp& op);
void lzma_encode_all(LzmaEncoder& e, const std::vector<LzmaOp>& ops);
// Flushes the range encoder: the chunk's compressed bytes (start bytes
// included); unpacked gets the chunk's decoded size.
Bytes lzma_finish_chunk(LzmaEncoder& e, uint32_t* unpacked);
// The properties byte of lc, lp and pb.
uint8_t lzma_properties_byte(uint32_t lc, uint32_t lp, uint32_t pb);
// Appends one LZMA chunk of the given kind for ops to data and its decoded
// bytes to plain. Kinds 0xE0 (dictionary reset), 0xC0 and 0xA0 reset the
// state first; 0x80 goes on with it. The deltas shift the sizes the header
// states (packed_delta also adds zero bytes or cuts the chunk's end).
void append_lzma_chunk(LzmaEncoder& e, Bytes& data, Bytes& plain, uint8_t kind, const std::vector<LzmaOp>& ops,
                       int unpacked_delta = 0, int packed_delta = 0);
// One 0xE0 chunk with fresh state for ops, followed by the end byte.
Bytes lzma2_single_chunk(const std::vector<LzmaOp>& ops, Bytes* plain, uint32_t lc = 3, uint32_t lp = 0,
                         uint32_t pb = 2);
