// Crafted streams for the container: stream header, block header, block
// data accounting, padding, checks, index and footer, and the LZMA2 chunk
// sequence rules. Each row names what it shows and the result it must give.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/host/xz/xz_test_support.h"

namespace {

// Builds small XZ streams, many with a single fault or an unusual field, and checks the result and
// byte counts the single-call decoder gives for each. The block helpers wrap plain bytes in LZMA2
// data and a block header. Then assemble_stream or with_index puts the rest of the stream around
// them, and edited changes bytes afterwards. The tests gather these streams in tables of Row,
// which run_rows decodes one after another. A block carries its plain bytes next to its coded
// data, because check values are computed from the plain bytes.
Bytes pattern(size_t n, uint32_t seed = 0) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 13 + seed) % 200);  // never 0xEB
  return b;
}

// A control byte of 0x00 ends LZMA2 data. Without it the decoder would take the next byte of the
// stream as the start of another chunk.
Bytes with_end(Bytes chunks) {
  chunks.push_back(0x00);
  return chunks;
}

// The two sizes go only into the header fields, where -1 leaves a size unstated. The data stays
// the same whatever is stated, so a wrong size shows up as a mismatch between header and data.
WrittenBlock stored_block(const Bytes& plain, bool arm = false, int64_t packed = -1, int64_t unpacked = -1) {
  WrittenBlock b;
  b.data = with_end(lzma2_stored_chunks(plain, true));
  b.plain = plain;
  b.header = block_header_from_fields(block_fields(arm, 0, packed, unpacked));
  return b;
}

// Takes the raw header fields, so a row can write filter lists and sizes that block_fields would
// not make. A size_byte other than -1 is put in the header as it is, and the header length follows
// from it as (size_byte + 1) * 4.
WrittenBlock block_with_fields(const Bytes& fields, const Bytes& plain, int size_byte = -1) {
  WrittenBlock b;
  b.data = with_end(lzma2_stored_chunks(plain, true));
  b.plain = plain;
  b.header = block_header_from_fields(fields, size_byte);
  return b;
}

// The caller supplies the LZMA2 data complete with its end byte, or without it when that is the
// fault to show. Plain must be what the data decodes to if the row is to finish.
WrittenBlock block_with_data(const Bytes& data, const Bytes& plain) {
  WrittenBlock b;
  b.data = data;
  b.plain = plain;
  b.header = block_header_from_fields(block_fields(false, 0));
  return b;
}

// A valid one-block stream, then edit(stream) changes it.
Bytes edited(uint8_t check, const WrittenBlock& block, const std::function<void(Bytes&)>& edit) {
  Bytes s = assemble_stream(check, {block});
  // The CRCs are already in place here, so an edit to a protected byte leaves its CRC wrong. A row
  // that needs a wrong field under a right CRC has to copy in a whole new header or footer.
  edit(s);
  return s;
}

// Replaces the index and footer of a one-block stream by hand-made ones.
Bytes with_index(uint8_t check, const WrittenBlock& block, const Bytes& index) {
  // The footer states the index length in units of four bytes, less one: an index of 12 bytes
  // gives 12 / 4 - 1 = 2. The index must already be padded to a multiple of four.
  const uint32_t backward = static_cast<uint32_t>(index.size() / 4 - 1);
  Bytes s = stream_header(check);
  append(s, block.header);
  append(s, block.data);
  // Counting from the block's start is enough, since the 12 bytes of stream header before it are a
  // multiple of four themselves.
  for (size_t n = block.header.size() + block.data.size(); n % 4 != 0; ++n) s.push_back(0);
  // Only kind 1 gets check bytes here. Kind 0 has none, so the index follows the padding directly.
  if (check == 1) put_le32(s, writer_crc32(block.plain));
  append(s, index);
  append(s, stream_footer(backward, check));
  return s;
}

// The record count is passed apart from the records so that the two can disagree. With a count of
// 2 and one record, a reader would take the bytes after the record for a second one.
Bytes index_of(std::vector<std::pair<uint64_t, uint64_t>> records, uint64_t count, uint8_t pad_byte = 0) {
  Bytes idx = {0x00};
  put_vli(idx, count);
  for (auto& r : records) {
    put_vli(idx, r.first);
    put_vli(idx, r.second);
  }
  while (idx.size() % 4 != 0) idx.push_back(pad_byte);
  // The CRC is computed last and covers the padding too, so a wrong count, size or pad byte still
  // sits under a right CRC and has to be caught by its own test.
  put_le32(idx, writer_crc32(idx));
  return idx;
}

// One stream with the output room to offer and the result to expect. The rows are filled in by
// position, so a new field belongs at the end and needs a default value.
struct Row {
  std::string name;
  Bytes stream;
  // Room offered to the decoder, which may be more than the stream needs, or less, as in the row
  // that offers 99 bytes for 100.
  size_t output_len;
  DecodeResult expected;
  Bytes output;         // checked when the result is DECODE_FINISHED
  size_t trailing = 0;  // bytes after the stream, never read
};

// The row name goes into the trace, since the failing line is the same for each row.
void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Decoded d = decode_single(row.stream, row.output_len);
    EXPECT_EQ(d.result, row.expected);
    if (row.expected == DECODE_FINISHED) {
      // A finished decode must stop right after the footer. With five trailing bytes, the count
      // has to be five less than the stream's length.
      EXPECT_EQ(d.input_used, row.stream.size() - row.trailing);
      EXPECT_TRUE(d.output == row.output);
    } else {
      // After a failure both counts must be back at zero, even if the fault lies in the footer and
      // the whole block was decoded before it was found.
      EXPECT_EQ(d.input_used, 0u);
      EXPECT_EQ(d.output_used, 0u);
    }
    // Checked after failed rows as well, so an error path that leaves memory allocated is noticed
    // at the row that caused it.
    EXPECT_EQ(heap_live_count, 0);
  }
}

TEST(XzContainer, StreamHeaderAndFooter) {
  const Bytes p = pattern(100);
  const WrittenBlock blk = stored_block(p);
  const size_t n = assemble_stream(1, {blk}).size();
  // Builds a whole new footer, so its CRC matches the changed fields and the row tests the
  // comparison with the header or index instead of the CRC.
  auto footer_with = [&](uint32_t backward, uint8_t check, uint8_t flags) {
    return edited(1, blk, [&](Bytes& s) {
      const Bytes f = stream_footer(backward, check, flags);
      std::copy(f.begin(), f.end(), s.end() - 12);
    });
  };
  // The footer is 12 bytes: CRC32, backward size, two flags bytes and two letters. The backward
  // size starts at its fifth byte, which is n - 12 + 4 = n - 8.
  const uint32_t backward = read_le32(assemble_stream(1, {blk}).data() + n - 8);
  Bytes header_flags_1 = stream_header(1, 1);
  Bytes bad_crc_bad_flags = stream_header(1, 1);
  // Bytes 8 to 11 of the stream header hold its CRC32. This header now has two faults, and the row
  // shows which one is reported.
  bad_crc_bad_flags[8] ^= 1;
  // The expected results fix the order of the header tests. Five bytes are too few and count as
  // corrupt whatever they hold; then wrong magic gives DECODE_BAD_FORMAT even with a wrong CRC;
  // then a wrong CRC wins over unsupported flags. In the footer, flags that differ from the
  // header's are corrupt data, not an unsupported option.
  std::vector<Row> rows = {
      {"valid stream, CRC32", assemble_stream(1, {blk}), 100, DECODE_FINISHED, p},
      {"valid stream, check none", assemble_stream(0, {blk}), 100, DECODE_FINISHED, p},
      {"stream without blocks", assemble_stream(1, {}), 0, DECODE_FINISHED, {}},
      {"bytes after the footer are not read",
       edited(1, blk, [](Bytes& s) { append(s, {0xFF, 0xFF, 0xFF, 0xFF, 1}); }), 100, DECODE_FINISHED, p, 5},
      {"wrong magic", edited(1, blk, [](Bytes& s) { s[1] = 0x38; }), 100, DECODE_BAD_FORMAT, {}},
      {"wrong magic and wrong CRC", edited(1, blk, [](Bytes& s) { s[0] = 0; s[8] ^= 0xFF; }), 100,
       DECODE_BAD_FORMAT, {}},
      {"header CRC wrong", edited(1, blk, [](Bytes& s) { s[9] ^= 0x01; }), 100, DECODE_CORRUPT_DATA, {}},
      {"wrong CRC beats unsupported flags",
       edited(1, blk, [&](Bytes& s) { std::copy(bad_crc_bad_flags.begin(), bad_crc_bad_flags.end(), s.begin()); }),
       100, DECODE_CORRUPT_DATA, {}},
      {"first flags byte not zero",
       edited(1, blk, [&](Bytes& s) { std::copy(header_flags_1.begin(), header_flags_1.end(), s.begin()); }), 100,
       DECODE_UNSUPPORTED_OPTIONS, {}},
      {"check kind CRC64", [&] { Bytes s = assemble_stream(4, {blk}); return s; }(), 100,
       DECODE_UNSUPPORTED_OPTIONS, {}},
      {"check kind 2", assemble_stream(2, {}), 0, DECODE_UNSUPPORTED_OPTIONS, {}},
      {"empty input", {}, 100, DECODE_CORRUPT_DATA, {}},
      {"five bytes of magic", {0xFD, 0x37, 0x7A, 0x58, 0x5A}, 100, DECODE_CORRUPT_DATA, {}},
      {"five wrong bytes are still cut short", {1, 2, 3, 4, 5}, 100, DECODE_CORRUPT_DATA, {}},
      {"cut inside the footer", edited(1, blk, [](Bytes& s) { s.resize(s.size() - 1); }), 100,
       DECODE_CORRUPT_DATA, {}},
      {"footer letters wrong", edited(1, blk, [](Bytes& s) { s.back() = 'Z' + 1; }), 100, DECODE_CORRUPT_DATA, {}},
      {"footer CRC wrong", edited(1, blk, [](Bytes& s) { s[s.size() - 12] ^= 1; }), 100, DECODE_CORRUPT_DATA, {}},
      {"footer backward size wrong", footer_with(backward + 1, 1, 0), 100, DECODE_CORRUPT_DATA, {}},
      {"footer first flags byte not zero", footer_with(backward, 1, 1), 100, DECODE_CORRUPT_DATA, {}},
      {"footer check kind differs from the header's", footer_with(backward, 0, 0), 100, DECODE_CORRUPT_DATA, {}},
      {"output room too small", assemble_stream(1, {blk}), 99, DECODE_STALLED, {}},
  };
  run_rows(rows);
}

TEST(XzContainer, BlockHeader) {
  // As a single stored chunk these make 3 + 300 + 1 = 304 bytes of data. The rows that state 300
  // and 306 as the compressed size lie on either side of that.
  const Bytes p = pattern(300);
  auto stream_of = [&](const WrittenBlock& b) { return assemble_stream(1, {b}); };
  // Fields with a bad CRC: the CRC is recomputed after the edit except here.
  WrittenBlock bad_crc = stored_block(p);
  // The CRC32 fills the last four bytes of the block header, so this spoils the CRC and leaves the
  // fields alone.
  bad_crc.header[bad_crc.header.size() - 1] ^= 0x80;
  Bytes long_header_fields = block_fields(false, 0);
  // The size byte 0xFF stands for (255 + 1) * 4 = 1024 bytes, the longest header there is. The
  // fields are the ordinary ones, and the rest is padding.
  WrittenBlock max_header = block_with_fields(long_header_fields, p, 0xFF);
  // A size byte of 1 means an 8-byte header: the size byte, three bytes of fields and the CRC.
  // With fields 0x41 0x10 (two filters, compressed size 16) one byte is left for the filters. A
  // cut converter entry is expected to give DECODE_UNSUPPORTED_OPTIONS, but a cut LZMA2 entry
  // DECODE_CORRUPT_DATA.
  std::vector<Row> rows = {
      {"block header of 1024 bytes", stream_of(max_header), 300, DECODE_FINISHED, p},
      {"both sizes stated and right", stream_of(stored_block(p, false, 3 + 300 + 1, 300)), 300,
       DECODE_FINISHED, p},
      {"converter and LZMA2 (no 0xEB words: output unchanged)", stream_of(stored_block(p, true)), 300,
       DECODE_FINISHED, p},
      {"dictionary property 39 takes no memory in single call",
       stream_of(block_with_fields({0x00, 0x21, 0x01, 39}, p)), 300, DECODE_FINISHED, p},
      {"header CRC wrong", stream_of(bad_crc), 300, DECODE_CORRUPT_DATA, {}},
      {"flag bit 1 (three or four filters)", stream_of(block_with_fields({0x02, 0x21, 0x01, 0x00}, p)), 300,
       DECODE_UNSUPPORTED_OPTIONS, {}},
      {"flag bit 5", stream_of(block_with_fields({0x20, 0x21, 0x01, 0x00}, p)), 300,
       DECODE_UNSUPPORTED_OPTIONS, {}},
      {"first of two filters is not the ARM converter",
       stream_of(block_with_fields({0x01, 0x04, 0x00, 0x21, 0x01, 0x00}, p)), 300, DECODE_UNSUPPORTED_OPTIONS, {}},
      {"converter with properties", stream_of(block_with_fields({0x01, 0x07, 0x01, 0x00, 0x21, 0x01, 0x00}, p)),
       300, DECODE_UNSUPPORTED_OPTIONS, {}},
      {"last filter is not LZMA2", stream_of(block_with_fields({0x00, 0x22, 0x01, 0x00}, p)), 300,
       DECODE_UNSUPPORTED_OPTIONS, {}},
      {"LZMA2 with two property bytes", stream_of(block_with_fields({0x00, 0x21, 0x02, 0x00, 0x00}, p)), 300,
       DECODE_UNSUPPORTED_OPTIONS, {}},
      {"dictionary property 40", stream_of(block_with_fields({0x00, 0x21, 0x01, 40}, p)), 300,
       DECODE_UNSUPPORTED_OPTIONS, {}},
      {"header padding not zero", stream_of(block_with_fields({0x00, 0x21, 0x01, 0x00, 0x00, 0x01}, p)), 300,
       DECODE_UNSUPPORTED_OPTIONS, {}},
      {"one byte left for the converter's flags", stream_of(block_with_fields({0x41, 0x10}, p, 1)), 300,
       DECODE_UNSUPPORTED_OPTIONS, {}},
      {"one byte left for the LZMA2 flags", stream_of(block_with_fields({0x40, 0x10}, p, 1)), 300,
       DECODE_CORRUPT_DATA, {}},
      {"no byte left for the LZMA2 property", stream_of(block_with_fields({0x00, 0x21, 0x01}, p, 1)), 300,
       DECODE_CORRUPT_DATA, {}},
      {"size integer runs past the header fields",
       stream_of(block_with_fields({0x40, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80}, p, 1)), 300, DECODE_CORRUPT_DATA, {}},
      {"size integer ending in a zero byte", stream_of(block_with_fields({0x40, 0x85, 0x00, 0x21, 0x01, 0x00}, p)),
       300, DECODE_CORRUPT_DATA, {}},
      {"stated compressed size too small", stream_of(stored_block(p, false, 300, -1)), 300, DECODE_CORRUPT_DATA, {}},
      {"stated compressed size too large", stream_of(stored_block(p, false, 306, -1)), 300, DECODE_CORRUPT_DATA, {}},
      {"stated uncompressed size too small", stream_of(stored_block(p, false, -1, 299)), 300, DECODE_CORRUPT_DATA,
       {}},
      {"stated uncompressed size too large", stream_of(stored_block(p, false, -1, 301)), 300, DECODE_CORRUPT_DATA,
       {}},
  };
  run_rows(rows);
}

TEST(XzContainer, PaddingChecksAndIndex) {
  const Bytes p = pattern(101);  // 3 + 101 + 1 = 105 bytes of data: 3 bytes of padding
  const WrittenBlock blk = stored_block(p);
  // The index records header, data and check bytes, but leaves out the block padding. The 4 is the
  // CRC32.
  const uint64_t unpadded = blk.header.size() + blk.data.size() + 4;
  // Offset of the first padding byte, after 12 bytes of stream header. The three padding bytes are
  // followed by the CRC32, which therefore starts at block_end + 3.
  const size_t block_end = 12 + blk.header.size() + blk.data.size();
  // Uses the converter while the first block does not, so the filter choice has to be made anew
  // for each block. Its 7 bytes bring the output to 101 + 7 = 108.
  const WrittenBlock second = stored_block(pattern(7, 3), true);
  // 200 bytes need a two-byte integer: the index then has padding.
  const WrittenBlock blk200 = stored_block(pattern(200));
  const uint64_t unpadded200 = blk200.header.size() + blk200.data.size() + 4;
  Bytes two_blocks_plain = p;
  append(two_blocks_plain, pattern(7, 3));
  // The row with the right index made by hand is the control for the other with_index rows: it
  // shows that the helper's streams are accepted, so they are refused for the one value they
  // change. The index CRC32 ends just before the 12-byte footer, at s.size() - 13.
  std::vector<Row> rows = {
      {"two blocks, the converter only in the second", assemble_stream(1, {blk, second}), 108, DECODE_FINISHED,
       two_blocks_plain},
      {"block padding not zero", edited(1, blk, [&](Bytes& s) { s[block_end + 1] = 1; }), 101,
       DECODE_CORRUPT_DATA, {}},
      {"block CRC32 wrong", edited(1, blk, [&](Bytes& s) { s[block_end + 3 + 2] ^= 4; }), 101,
       DECODE_CORRUPT_DATA, {}},
      {"index right by hand", with_index(1, blk, index_of({{unpadded, 101}}, 1)), 101, DECODE_FINISHED, p},
      {"index counts four check bytes that kind 0 lacks", with_index(0, blk, index_of({{unpadded, 101}}, 1)),
       101, DECODE_CORRUPT_DATA, {}},
      {"index record count too large", with_index(1, blk, index_of({{unpadded, 101}}, 2)), 101,
       DECODE_CORRUPT_DATA, {}},
      {"index without records for a block", with_index(1, blk, index_of({}, 0)), 101, DECODE_CORRUPT_DATA, {}},
      {"index uncompressed size wrong", with_index(1, blk, index_of({{unpadded, 100}}, 1)), 101,
       DECODE_CORRUPT_DATA, {}},
      {"index unpadded size wrong", with_index(1, blk, index_of({{unpadded + 4, 101}}, 1)), 101,
       DECODE_CORRUPT_DATA, {}},
      {"index padding not zero", with_index(1, blk200, index_of({{unpadded200, 200}}, 1, 7)), 200,
       DECODE_CORRUPT_DATA, {}},
      {"index CRC32 wrong", edited(1, blk, [](Bytes& s) { s[s.size() - 13] ^= 1; }), 101, DECODE_CORRUPT_DATA, {}},
      {"index record integer ending in a zero byte",
       with_index(1, blk, [&] {
         // Writes the unpadded size in two bytes, the second being zero. For a value below 128
         // this gives the same number as the one-byte form, so only the rule against needless zero
         // bytes refuses it. Three zeros pad the five bytes to eight.
         Bytes idx = {0x00, 0x01, static_cast<uint8_t>(0x80 | (unpadded & 0x7F)), 0x00, 101, 0, 0, 0};
         put_le32(idx, writer_crc32(idx));
         return idx;
       }()),
       101, DECODE_CORRUPT_DATA, {}},
  };
  run_rows(rows);
}

TEST(XzContainer, Lzma2ChunkSequence) {
  const Bytes p = pattern(40);
  auto stored = [&](uint8_t control) {
    // A stored chunk states its length less one in two bytes, high byte first: 40 bytes are
    // written as 0x00 0x27.
    Bytes d = {control, 0x00, static_cast<uint8_t>(p.size() - 1)};
    append(d, p);
    return d;
  };
  Bytes reset_then_02 = stored(0x01);
  append(reset_then_02, stored(0x02));
  Bytes two_p = p;
  append(two_p, p);
  // A stored chunk, then an LZMA chunk (with properties, no dictionary
  // reset) whose match copies the stored bytes.
  LzmaEncoder* e = new LzmaEncoder();
  // The encoder must know the stored bytes as history, or the match below would have nothing to
  // refer to.
  e->plain = p;
  lzma_encoder_reset_state(*e, 3, 0, 2);
  // Distances count from zero, so 39 means 40 bytes back. The match copies the whole stored chunk
  // and the output is p twice.
  lzma_encode(*e, match(p.size() - 1, 40));
  uint32_t unpacked = 0;
  const Bytes packed = lzma_finish_chunk(*e, &unpacked);
  Bytes stored_then_c0 = stored(0x01);
  // The byte 93 is (2 * 5 + 0) * 9 + 3, the lc 3, lp 0, pb 2 set above. Kind 0xC0 brings
  // properties but keeps the dictionary, which the match needs.
  append(stored_then_c0, lzma2_chunk_header(0xC0, unpacked, static_cast<uint32_t>(packed.size()), 93));
  append(stored_then_c0, packed);
  Bytes stored_then_a0 = stored(0x01);
  // The same compressed bytes under a kind that brings no properties. None were given since the
  // dictionary reset, so the chunk must be refused at its control byte.
  append(stored_then_a0, lzma2_chunk_header(0xA0, unpacked, static_cast<uint32_t>(packed.size()), 0));
  append(stored_then_a0, packed);
  delete e;
  // The range decoder's start alone takes five bytes, so packed sizes 4 and 1 can never be valid.
  // The row for 0xC0 uses 5 to keep the size out of question and test the missing dictionary
  // reset.
  auto lzma_chunk_with = [&](uint8_t properties, uint32_t packed_size, uint8_t kind = 0xE0) {
    Bytes d = lzma2_chunk_header(kind, 1, packed_size, properties);
    for (uint32_t i = 0; i < packed_size; ++i) d.push_back(0);
    return d;
  };
  Bytes plain_lit;
  const Bytes one_literal = lzma2_single_chunk({literal('A')}, &plain_lit);
  // A literal at position 0 coded with lc 0 and with lc 4 (previous byte 0):
  // it decodes alike under properties that differ only in lp or pb, so a
  // refused properties byte shows that the test on it ran.
  auto with_properties = [](uint32_t lc, uint8_t properties) {
    Bytes plain;
    Bytes d = lzma2_single_chunk({literal('A')}, &plain, lc, 0, 0);
    // The properties byte follows the control byte and two sizes of two bytes each. 225 is (5 * 5
    // + 0) * 9 + 0, with pb above its limit of 4, and 13 is (0 * 5 + 1) * 9 + 4, where lc + lp is
    // 5 and may be at most 4.
    d[5] = properties;
    return d;
  };
  // 110 is (2 * 5 + 2) * 9 + 2, with lc + lp exactly at the limit of 4. Two literals and a match
  // of five give 7 bytes.
  Bytes props110 = lzma2_single_chunk({literal('A'), literal('B'), match(1, 5)}, &plain_lit, 2, 2, 2);
  const Bytes plain110 = plain_lit;

  // In the row with the missing end byte the data is 3 + 40 = 43 bytes, so one zero byte of
  // padding follows and can be read as the end byte. The block then seems one byte longer than the
  // index says, and the stream is still refused.
  std::vector<Row> rows = {
      {"end byte as the first control byte", assemble_stream(1, {block_with_data({0x00}, {})}), 10,
       DECODE_FINISHED, {}},
      {"stored 0x01 then 0x02", assemble_stream(1, {block_with_data(with_end(reset_then_02), two_p)}), 80,
       DECODE_FINISHED, two_p},
      {"0x01 then 0xC0 copying the stored bytes",
       assemble_stream(1, {block_with_data(with_end(stored_then_c0), two_p)}), 80, DECODE_FINISHED, two_p},
      {"properties 110 (lc 2, lp 2, pb 2)", assemble_stream(1, {block_with_data(props110, plain110)}), 7,
       DECODE_FINISHED, plain110},
      {"first chunk 0x02 (no dictionary reset)", assemble_stream(1, {block_with_data(with_end(stored(0x02)), p)}),
       40, DECODE_CORRUPT_DATA, {}},
      {"first chunk 0xC0 (no dictionary reset)",
       assemble_stream(1, {block_with_data(with_end(lzma_chunk_with(93, 5, 0xC0)), {0})}), 40, DECODE_CORRUPT_DATA, {}},
      {"0x01 then 0xA0 (no properties after the reset)",
       assemble_stream(1, {block_with_data(with_end(stored_then_a0), two_p)}), 80, DECODE_CORRUPT_DATA, {}},
      {"control byte 0x03", assemble_stream(1, {block_with_data({0x03, 0x00}, {})}), 10, DECODE_CORRUPT_DATA, {}},
      {"control byte 0x7F", assemble_stream(1, {block_with_data({0x7F, 0x00}, {})}), 10, DECODE_CORRUPT_DATA, {}},
      {"properties byte 0 (lc 0) as coded", assemble_stream(1, {block_with_data(with_properties(0, 0), {'A'})}), 1,
       DECODE_FINISHED, {'A'}},
      {"properties byte 225 (pb 5)", assemble_stream(1, {block_with_data(with_properties(0, 225), {'A'})}), 1,
       DECODE_CORRUPT_DATA, {}},
      {"properties byte 4 (lc 4) as coded", assemble_stream(1, {block_with_data(with_properties(4, 4), {'A'})}), 1,
       DECODE_FINISHED, {'A'}},
      {"properties byte 13 (lc 4 + lp 1)", assemble_stream(1, {block_with_data(with_properties(4, 13), {'A'})}), 1,
       DECODE_CORRUPT_DATA, {}},
      {"packed size 4", assemble_stream(1, {block_with_data(with_end(lzma_chunk_with(93, 4)), {0})}), 1,
       DECODE_CORRUPT_DATA, {}},
      {"packed size 1", assemble_stream(1, {block_with_data(with_end(lzma_chunk_with(93, 1)), {0})}), 1,
       DECODE_CORRUPT_DATA, {}},
      {"one literal", assemble_stream(1, {block_with_data(one_literal, {'A'})}), 1, DECODE_FINISHED, {'A'}},
      {"missing end byte", assemble_stream(1, {block_with_data(stored(0x01), p)}), 40, DECODE_CORRUPT_DATA, {}},
  };
  run_rows(rows);
}

}  // namespace
