// Records, enumerations and inner operations of the XZ stream decoder.
// The public entry points are declared in include/decoder.h.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "include/byte_order.h"
#include "include/decoder.h"

// ---------------------------------------------------------------------------
// Stream container

enum StreamParseStep : uint32_t {
  STEP_STREAM_HEADER = 0,
  STEP_BLOCK_OR_INDEX = 1,
  STEP_BLOCK_HEADER = 2,
  STEP_BLOCK_DATA = 3,
  STEP_BLOCK_PADDING = 4,
  STEP_BLOCK_CHECK = 5,
  STEP_INDEX_RECORDS = 6,
  STEP_INDEX_PADDING = 7,
  STEP_INDEX_CHECK = 8,
  STEP_STREAM_FOOTER = 9,
};

// Sizes and values of the container.
constexpr uint32_t STREAM_HEADER_SIZE = 12;  // magic, flags, CRC32
constexpr uint32_t STREAM_FOOTER_SIZE = 12;  // CRC32, backward size, flags, magic
constexpr uint8_t STREAM_FOOTER_MAGIC[2] = {0x59, 0x5A};  // "YZ", the footer's last two bytes
constexpr uint8_t INDEX_INDICATOR = 0x00;    // first byte of the index; a block header's is its size
constexpr uint32_t CHECK_NONE = 0;
constexpr uint32_t CHECK_CRC32 = 1;
constexpr uint32_t CRC32_SIZE = 4;

// Block flags: bits 0-1 hold the filter count minus one; the converter is
// the only filter allowed before LZMA2, so only bit 0 may be set there.
constexpr uint8_t BLOCK_FLAG_TWO_FILTERS = 0x01;
constexpr uint8_t BLOCK_FLAGS_UNSUPPORTED = 0x3E;  // three or four filters, reserved bits
constexpr uint8_t BLOCK_FLAG_PACKED_SIZE = 0x40;
constexpr uint8_t BLOCK_FLAG_UNPACKED_SIZE = 0x80;

enum IndexField : uint32_t {
  INDEX_FIELD_RECORD_COUNT = 0,
  INDEX_FIELD_UNPADDED_SIZE = 1,
  INDEX_FIELD_UNCOMPRESSED_SIZE = 2,
};

// Summary of a list of blocks; its 24-byte little-endian image is what the
// chained CRC32 and the comparison run over.
struct BlockListDigest {
  uint64_t unpadded_sum;
  uint64_t uncompressed_sum;
  uint32_t crc;
  uint32_t zero;
};

struct Lzma2DecoderState;
struct BranchConverterState;

struct StreamDecoder {
  StreamParseStep step;
  uint32_t bit_offset;
  uint64_t int_value;
  uint32_t input_mark;
  uint32_t output_mark;
  uint32_t running_crc;
  uint32_t check_kind;
  DecoderMode mode;
  uint8_t stalled;
  uint64_t hdr_packed;
  uint64_t hdr_unpacked;
  uint32_t hdr_bytes;
  uint64_t blk_packed;
  uint64_t blk_unpacked;
  uint64_t blk_count;
  BlockListDigest blk_digest;
  IndexField idx_field;
  uint64_t idx_bytes;
  uint64_t idx_left;
  BlockListDigest idx_digest;
  uint32_t stage_pos;
  uint32_t stage_want;
  uint8_t stage[1024];
  Lzma2DecoderState* lzma2;
  BranchConverterState* converter;
  uint8_t converter_on;
};

// ---------------------------------------------------------------------------
// LZMA2 chunks, dictionary window, LZMA symbols

enum ChunkParseStep : uint32_t {
  CHUNK_CONTROL_BYTE = 0,
  CHUNK_UNPACKED_SIZE_HI = 1,
  CHUNK_UNPACKED_SIZE_LO = 2,
  CHUNK_PACKED_SIZE_HI = 3,
  CHUNK_PACKED_SIZE_LO = 4,
  CHUNK_PROPERTIES_BYTE = 5,
  CHUNK_RANGE_START = 6,
  CHUNK_LZMA_DATA = 7,
  CHUNK_STORED_DATA = 8,
};

struct RangeCoderState {
  uint32_t range;
  uint32_t code;
  uint32_t start_bytes_left;
  const uint8_t* input;
  uint32_t input_used;
  uint32_t input_limit;
};

struct DictionaryWindow {
  uint8_t* window_buf;
  uint32_t handed_out;
  uint32_t write_pos;
  uint32_t filled;
  uint32_t stop_at;
  uint32_t window_end;
  uint32_t window_size;
  uint32_t size_limit;
  uint32_t alloc_size;
  DecoderMode window_mode;
};

struct ChunkParserState {
  ChunkParseStep step;
  ChunkParseStep next_step;
  uint32_t unpacked_left;
  uint32_t packed_left;
  uint8_t expect_window_reset;
  uint8_t expect_properties;
};

// LZMA2 control bytes, by range.
constexpr uint8_t LZMA2_CONTROL_END = 0x00;
constexpr uint8_t LZMA2_CONTROL_STORED_RESET = 0x01;  // stored chunk, dictionary reset
constexpr uint8_t LZMA2_CONTROL_STORED = 0x02;        // stored chunk
constexpr uint8_t LZMA2_CONTROL_LZMA = 0x80;          // 0x80-0x9F: LZMA chunk, state kept
constexpr uint8_t LZMA2_CONTROL_STATE_RESET = 0xA0;   // 0xA0-0xBF: state reset
constexpr uint8_t LZMA2_CONTROL_NEW_PROPERTIES = 0xC0;  // 0xC0-0xDF: state reset, properties byte
constexpr uint8_t LZMA2_CONTROL_DICT_RESET = 0xE0;    // 0xE0-0xFF: all of that and dictionary reset
constexpr uint8_t LZMA2_UNPACKED_SIZE_HIGH_MASK = 0x1F;  // bits 16-20 of the unpacked size - 1
constexpr uint32_t LZMA2_DICT_PROPERTY_MAX = 39;
constexpr uint32_t LZMA_PROPERTIES_MAX = 224;  // (pb * 5 + lp) * 9 + lc, pb at most 4
constexpr uint32_t LZMA_LC_LP_MAX = 4;
constexpr uint32_t RANGE_START_BYTES = 5;

// LZMA states: 0-6 follow a literal, 7-11 a match or a repeat. The name says
// which symbols the state remembers, the earlier one first.
enum LzmaState : uint32_t {
  STATE_LIT_LIT = 0,
  STATE_MATCH_LIT_LIT = 1,
  STATE_REP_LIT_LIT = 2,
  STATE_SHORTREP_LIT_LIT = 3,
  STATE_MATCH_LIT = 4,
  STATE_REP_LIT = 5,
  STATE_SHORTREP_LIT = 6,
  STATE_LIT_MATCH = 7,
  STATE_LIT_LONGREP = 8,
  STATE_LIT_SHORTREP = 9,
  STATE_NONLIT_MATCH = 10,
  STATE_NONLIT_REP = 11,
};

constexpr uint32_t LZMA_STATE_COUNT = 12;
constexpr uint32_t LZMA_POS_STATES_MAX = 16;
constexpr uint32_t LZMA_LITERAL_STATES = 7;  // states below this follow a literal
constexpr uint32_t PROBABILITY_COUNT = 14134;
constexpr uint16_t PROBABILITY_HALF = 1024;

struct LengthCoderProbs {
  uint16_t first_choice;
  uint16_t second_choice;
  uint16_t low[LZMA_POS_STATES_MAX][8];
  uint16_t mid[LZMA_POS_STATES_MAX][8];
  uint16_t high[256];
};

// The probability arrays, back to back so that one pass sets them all.
struct LzmaProbabilities {
  uint16_t match_vs_literal[LZMA_STATE_COUNT][LZMA_POS_STATES_MAX];
  uint16_t rep_vs_match[LZMA_STATE_COUNT];
  uint16_t rep0_vs_other[LZMA_STATE_COUNT];
  uint16_t rep1_vs_other[LZMA_STATE_COUNT];
  uint16_t rep2_vs_rep3[LZMA_STATE_COUNT];
  uint16_t short_vs_long_rep0[LZMA_STATE_COUNT][LZMA_POS_STATES_MAX];
  uint16_t distance_slot[4][64];
  uint16_t distance_middle[114];
  uint16_t distance_low4[16];
  LengthCoderProbs match_length_probs;
  LengthCoderProbs rep_length_probs;
  uint16_t literal[16][768];
};
static_assert(sizeof(LzmaProbabilities) == PROBABILITY_COUNT * 2, "probabilities are one array");

struct LzmaCoderState {
  uint32_t rep0;
  uint32_t rep1;
  uint32_t rep2;
  uint32_t rep3;
  uint32_t state;
  uint32_t pending_len;
  uint32_t lc;
  uint32_t lp_mask;
  uint32_t pb_mask;
  LzmaProbabilities probs;
};

constexpr uint32_t TAIL_SIZE = 63;
// Most input a pass may read beyond the position at which it began its last
// symbol, the closing normalisation included.
constexpr uint32_t SYMBOL_INPUT_MAX = 21;

struct Lzma2DecoderState {
  RangeCoderState rc;
  DictionaryWindow dict;
  ChunkParserState chunk;
  LzmaCoderState lzma;
  uint32_t tail_len;
  uint8_t tail[TAIL_SIZE];
};

// ---------------------------------------------------------------------------
// ARM branch converter

struct BranchConverterState {
  uint32_t filter_id;
  DecodeResult last_result;
  uint8_t one_shot;
  uint32_t position;
  uint8_t* saved_output;
  uint32_t saved_output_used;
  uint32_t saved_output_len;
  uint32_t hold_converted;
  uint32_t hold_len;
  uint8_t hold[16];
};

constexpr uint32_t FILTER_ID_ARM = 7;
constexpr uint32_t FILTER_ID_LZMA2 = 0x21;

// ---------------------------------------------------------------------------
// Record layouts as the heap hands them out on the target.
#if defined(__arm__)
static_assert(sizeof(void*) == 4, "ARM32 layout");
static_assert(offsetof(StreamDecoder, int_value) == 8, "StreamDecoder layout");
static_assert(offsetof(StreamDecoder, stalled) == 36, "StreamDecoder layout");
static_assert(offsetof(StreamDecoder, hdr_packed) == 40, "StreamDecoder layout");
static_assert(offsetof(StreamDecoder, blk_digest) == 88, "StreamDecoder layout");
static_assert(offsetof(StreamDecoder, idx_digest) == 136, "StreamDecoder layout");
static_assert(offsetof(StreamDecoder, stage) == 168, "StreamDecoder layout");
static_assert(offsetof(StreamDecoder, lzma2) == 1192, "StreamDecoder layout");
static_assert(offsetof(StreamDecoder, converter_on) == 1200, "StreamDecoder layout");
static_assert(sizeof(StreamDecoder) == 1208, "StreamDecoder size");
static_assert(sizeof(RangeCoderState) == 24, "RangeCoderState size");
static_assert(sizeof(DictionaryWindow) == 40, "DictionaryWindow size");
static_assert(offsetof(Lzma2DecoderState, lzma) == 84, "Lzma2DecoderState layout");
static_assert(offsetof(Lzma2DecoderState, tail_len) == 28388, "Lzma2DecoderState layout");
static_assert(sizeof(Lzma2DecoderState) == 28456, "Lzma2DecoderState size");
static_assert(offsetof(BranchConverterState, position) == 12, "BranchConverterState layout");
static_assert(offsetof(BranchConverterState, hold) == 36, "BranchConverterState layout");
static_assert(sizeof(BranchConverterState) == 52, "BranchConverterState size");  // 56 on the heap (8-byte blocks)
#endif
static_assert(sizeof(BlockListDigest) == 24, "BlockListDigest size");

// ---------------------------------------------------------------------------
// Inner operations (all sit behind the entry points of include/decoder.h and
// are exposed here for the unit tests).
extern "C" {
// The byte table (256 entries) and the seven tables of the eight-byte step.
constexpr uint32_t CRC32_TABLE_ENTRIES = 8 * 256;
extern uint32_t crc32_lookup_table[CRC32_TABLE_ENTRIES];
}

// Heap blocks of the decoder; a size above the heap's signed 32-bit request
// range is refused instead of being passed on wrapped.
void* take_heap_block(uint32_t size);
void release_heap_block(void* block);

DecodeResult decode_multibyte_int(StreamDecoder* decoder, const uint8_t* bytes, uint32_t* position,
                                  uint32_t end);
bool fill_staging_buffer(StreamDecoder* decoder, DecoderBuffers* buffers);

Lzma2DecoderState* create_lzma2_decoder(DecoderMode mode, uint32_t dictionary_limit);
DecodeResult start_lzma2_block(Lzma2DecoderState* decoder, uint32_t d);
DecodeResult run_lzma2_decoder(Lzma2DecoderState* decoder, DecoderBuffers* buffers);
void destroy_lzma2_decoder(Lzma2DecoderState* decoder);
void reset_lzma_state(Lzma2DecoderState* decoder);

bool decode_lzma_symbols(Lzma2DecoderState* decoder);
void decode_match_length(Lzma2DecoderState* decoder, LengthCoderProbs* probs, uint32_t pos_state);
bool repeat_match_in_dictionary(DictionaryWindow* window, uint32_t* length, uint32_t distance);

BranchConverterState* create_branch_converter(bool one_shot);
DecodeResult start_branch_converter(BranchConverterState* converter, uint32_t filter_id);
DecodeResult run_branch_converter(BranchConverterState* converter, Lzma2DecoderState* lzma2,
                                  DecoderBuffers* buffers);
uint32_t convert_arm_branches(BranchConverterState* converter, uint8_t* buffer, uint32_t length);
void flush_branch_converter(BranchConverterState* converter, DecoderBuffers* buffers);
