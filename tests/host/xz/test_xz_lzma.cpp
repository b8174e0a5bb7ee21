// LZMA symbols and LZMA2 chunk ends, from streams written with the test-side
// symbol encoder: literals, matches, repeats, distance limits, lc/lp/pb,
// chunk sizes that do not fit the symbols, dictionary resets inside a block.
#include <gtest/gtest.h>

#include <string>

#include "tests/host/xz/xz_test_support.h"

namespace {

// The caller owns the encoder and must delete it. Its history is empty, so a match needs literals
// or stored bytes before it.
LzmaEncoder* new_encoder(uint32_t lc = 3, uint32_t lp = 0, uint32_t pb = 2) {
  LzmaEncoder* e = new LzmaEncoder();
  lzma_encoder_reset_state(*e, lc, lp, pb);
  return e;
}

std::vector<LzmaOp> literals(const std::string& text) {
  std::vector<LzmaOp> ops;
  for (char c : text) ops.push_back(literal(static_cast<uint8_t>(c)));
  return ops;
}

// Lets a row write text followed by symbols. The right side has to be spelled as
// std::vector<LzmaOp>{...}, since a bare braced list cannot be an operand.
std::vector<LzmaOp> operator+(std::vector<LzmaOp> a, const std::vector<LzmaOp>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Row {
  std::string name;
  Bytes data;   // the block's LZMA2 data, end byte included
  Bytes plain;  // what it decodes to
  DecodeResult expected;
  Bytes exact;  // when not empty: the output written out by hand
};

Row one_chunk_row(const std::string& name, const std::vector<LzmaOp>& ops, DecodeResult expected,
                  const Bytes& exact = {}, uint32_t lc = 3, uint32_t lp = 0, uint32_t pb = 2) {
  LzmaEncoder* e = new_encoder(lc, lp, pb);
  Row r{name, {}, {}, expected, exact};
  append_lzma_chunk(*e, r.data, r.plain, 0xE0, ops);
  r.data.push_back(0x00);
  delete e;
  return r;
}

void run_rows(const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Bytes stream = one_block_stream(1, false, row.data, row.plain);
    // The output room is exactly the expected length, so a decoder that writes too much cannot
    // finish.
    const Decoded d = decode_single(stream, row.plain.size());
    EXPECT_EQ(d.result, row.expected);
    if (row.expected == DECODE_FINISHED) {
      EXPECT_TRUE(d.output == row.plain);
      // An empty exact means that none was given, not that the output should be empty.
      if (!row.exact.empty()) EXPECT_TRUE(d.output == row.exact);
    }
  }
}

Bytes repeated(const std::string& text, size_t times) {
  Bytes b;
  for (size_t i = 0; i < times; ++i) b.insert(b.end(), text.begin(), text.end());
  return b;
}

TEST(XzLzmaSymbols, LiteralsMatchesAndRepeats) {
  // One literal and a match of 273, the longest length there is. At distance 0 each copied byte is
  // the one just written.
  Bytes x274(274, 'x');
  // In the row on reordering, the four matches leave the distances 7, 5, 3, 0, latest first.
  // rep(3, 2) takes 0 and moves it to the front: 0, 7, 5, 3. rep(2, 3) takes 5: 5, 0, 7, 3. rep(1,
  // 2) takes 0: 0, 5, 7, 3. rep(0, 4) changes nothing, and the last rep(3, 5) takes 3. A wrong
  // order would copy other bytes.
  std::vector<Row> rows = {
      one_chunk_row("distance 0, length 273", literals("x") + std::vector<LzmaOp>{match(0, 273)}, DECODE_FINISHED,
                    x274),
      one_chunk_row("distance 1, length 6 after x y", literals("xy") + std::vector<LzmaOp>{match(1, 6)},
                    DECODE_FINISHED, repeated("xy", 4)),
      one_chunk_row("matched literal after a match",
                    literals("abcabd") + std::vector<LzmaOp>{match(2, 2), literal('q'), literal('c')},
                    DECODE_FINISHED, {'a', 'b', 'c', 'a', 'b', 'd', 'a', 'b', 'q', 'c'}),
      one_chunk_row("short repeat of the previous byte", literals("ab") + std::vector<LzmaOp>{short_rep()},
                    DECODE_FINISHED, {'a', 'b', 'b'}),
      one_chunk_row("repeats of rep1, rep2 and rep3 reorder the distances",
                    literals("abcdefgh") +
                        std::vector<LzmaOp>{match(0, 2), match(3, 2), match(5, 2), match(7, 2), rep(3, 2), rep(2, 3),
                                            rep(1, 2), rep(0, 4), literal('z'), rep(3, 5)},
                    DECODE_FINISHED),
      one_chunk_row("every length range (2-9, 10-17, 18-273)",
                    literals("0123456789") + std::vector<LzmaOp>{match(9, 2), match(11, 9), match(3, 10), match(20, 17),
                                                                 match(1, 18), match(40, 200), rep(1, 273)},
                    DECODE_FINISHED),
      one_chunk_row("distances of every slot kind",
                    [] {
                      std::vector<LzmaOp> ops;
                      // Without the i / 13 term the bytes would repeat every 256, and a distance
                      // wrong by 256 would copy the same values unnoticed.
                      for (int i = 0; i < 3000; ++i) ops.push_back(literal(static_cast<uint8_t>(i * 7 + i / 13)));
                      // The order matters, since each match adds five bytes. Distance 3090 needs
                      // 3,091 bytes of output, more than the literals give, but by then 19 matches
                      // have made it 3,095.
                      for (uint32_t d : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 12u, 31u, 100u, 127u, 128u, 1000u,
                                         2047u, 2048u, 2999u, 3000u, 3090u})
                        ops.push_back(match(d, 5));
                      return ops;
                    }(),
                    DECODE_FINISHED),
      one_chunk_row("short periods repeat their pattern (block copies must not read ahead)",
                    [] {
                      std::vector<LzmaOp> ops = literals("0123456789abcdef");
                      // Distance d repeats a period of d + 1 bytes, so these are periods of 2 to
                      // 10 with lengths of 11 to 35. Each copy is longer than its period and must
                      // read bytes it has just written.
                      for (uint32_t d = 1; d <= 9; ++d) ops.push_back(match(d, 8 + 3 * d));
                      // The same periods with lengths only three above them, 5 to 13, so the
                      // overlap is short.
                      for (uint32_t d = 1; d <= 9; ++d) ops.push_back(match(d, 4 + d));
                      return ops;
                    }(),
                    DECODE_FINISHED),
      one_chunk_row("lc 0, lp 4, pb 4", literals("hello, hello, world") + std::vector<LzmaOp>{match(6, 6)},
                    DECODE_FINISHED, {}, 0, 4, 4),
      one_chunk_row("lc 4, lp 0, pb 0", literals("hello, hello, world") + std::vector<LzmaOp>{match(6, 6)},
                    DECODE_FINISHED, {}, 4, 0, 0),
      one_chunk_row("lc 1, lp 3, pb 1", literals("hello, hello, world") + std::vector<LzmaOp>{match(6, 6)},
                    DECODE_FINISHED, {}, 1, 3, 1),
      one_chunk_row("match as the first symbol", {match(0, 2)}, DECODE_CORRUPT_DATA),
      one_chunk_row("short repeat as the first symbol", {short_rep()}, DECODE_CORRUPT_DATA),
      one_chunk_row("long repeat as the first symbol", {rep(0, 3)}, DECODE_CORRUPT_DATA),
      one_chunk_row("distance equal to the bytes written", literals("abc") + std::vector<LzmaOp>{match(3, 2)},
                    DECODE_CORRUPT_DATA),
      one_chunk_row("distance one below the bytes written", literals("abc") + std::vector<LzmaOp>{match(2, 2)},
                    DECODE_FINISHED, {'a', 'b', 'c', 'a', 'b'}),
      one_chunk_row("distance slot 63, all bits set", literals("abc") + std::vector<LzmaOp>{match(0xFFFFFFFFu, 2)},
                    DECODE_CORRUPT_DATA),
      one_chunk_row("distance 2^31", literals("abc") + std::vector<LzmaOp>{match(0x80000000u, 2)},
                    DECODE_CORRUPT_DATA),
  };
  run_rows(rows);
}

TEST(XzLzmaSymbols, DistanceLimitOfTheDictionary) {
  // Dictionary property 0: 4,096 bytes. 5,000 stored bytes first, so more
  // than a dictionary's worth is present in the output.
  Bytes stored_plain(5000);
  for (size_t i = 0; i < stored_plain.size(); ++i) stored_plain[i] = static_cast<uint8_t>(i * 31 + i / 256);
  for (uint32_t distance : {4095u, 4096u}) {
    SCOPED_TRACE(distance);
    LzmaEncoder* e = new_encoder();
    Bytes data = lzma2_stored_chunks(stored_plain, true);
    Bytes plain = stored_plain;
    e->plain = stored_plain;
    append_lzma_chunk(*e, data, plain, 0xC0, {match(distance, 10)});
    data.push_back(0x00);
    delete e;
    const Decoded d = decode_single(one_block_stream(1, false, data, plain), plain.size());
    if (distance < 4096) {
      EXPECT_EQ(d.result, DECODE_FINISHED);
      EXPECT_TRUE(d.output == plain);
    } else {
      EXPECT_EQ(d.result, DECODE_CORRUPT_DATA);
    }
  }
}

TEST(XzLzmaSymbols, ChunkSizesThatDoNotFitTheSymbols) {
  const std::vector<LzmaOp> ops = literals("the quick brown fox ") + std::vector<LzmaOp>{match(3, 30)};
  struct Case {
    const char* name;
    int unpacked_delta, packed_delta;
    DecodeResult expected;
  } cases[] = {
      {"sizes as written", 0, 0, DECODE_FINISHED},
      {"chunk ends inside a match (pending bytes left)", -5, 0, DECODE_CORRUPT_DATA},
      {"compressed bytes left at the chunk's end", 0, 3, DECODE_CORRUPT_DATA},
      {"symbols need bytes beyond the packed size", 0, -2, DECODE_CORRUPT_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LzmaEncoder* e = new_encoder();
    Bytes data, plain;
    append_lzma_chunk(*e, data, plain, 0xE0, ops, c.unpacked_delta, c.packed_delta);
    data.push_back(0x00);
    delete e;
    plain.resize(plain.size() + c.unpacked_delta);
    const Decoded d = decode_single(one_block_stream(1, false, data, plain), plain.size());
    EXPECT_EQ(d.result, c.expected);
    if (c.expected == DECODE_FINISHED) EXPECT_TRUE(d.output == plain);
  }
}

TEST(XzLzmaSymbols, RangeStartBytesAndFinalCode) {
  LzmaEncoder* e = new_encoder();
  Bytes data, plain;
  append_lzma_chunk(*e, data, plain, 0xE0, literals("range coder start and end") + std::vector<LzmaOp>{match(5, 9)});
  data.push_back(0x00);
  delete e;
  const size_t first_start_byte = 6;  // control, 2 unpacked, 2 packed, properties
  struct Case {
    const char* name;
    size_t offset;
    uint8_t value;
    DecodeResult expected;
  } cases[] = {
      {"first start byte changed: ignored", first_start_byte, 0xA5, DECODE_FINISHED},
      {"last compressed byte changed: code not 0 at the end", data.size() - 2, 0x5A, DECODE_CORRUPT_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes changed = data;
    changed[c.offset] ^= c.value;
    const Decoded d = decode_single(one_block_stream(1, false, changed, plain), plain.size());
    EXPECT_EQ(d.result, c.expected);
    if (c.expected == DECODE_FINISHED) EXPECT_TRUE(d.output == plain);
  }
}

TEST(XzLzmaSymbols, ChunkKindsAndDictionaryResets) {
  // Chunks 0xE0, 0x80 (state carried), 0xA0 (state reset), 0xC0 (new
  // properties), then 0xE0 again at an odd output position: the second reset
  // re-bases the window, so positions (pb 2) and distances count from it.
  LzmaEncoder* e = new_encoder(3, 0, 2);
  Bytes data, plain;
  append_lzma_chunk(*e, data, plain, 0xE0, literals("abcdefg") + std::vector<LzmaOp>{match(6, 4)});
  append_lzma_chunk(*e, data, plain, 0x80, std::vector<LzmaOp>{rep(0, 3), literal('!')});
  append_lzma_chunk(*e, data, plain, 0xA0, literals("xyz") + std::vector<LzmaOp>{match(10, 5)});
  e->lc = 0;
  e->lp = 2;
  e->pb = 1;
  append_lzma_chunk(*e, data, plain, 0xC0, literals("12") + std::vector<LzmaOp>{match(3, 7)});
  e->lc = 3;
  e->lp = 0;
  e->pb = 2;
  append_lzma_chunk(*e, data, plain, 0xE0, literals("PQ") + std::vector<LzmaOp>{match(1, 9), literal('R')});
  Bytes good = data;
  good.push_back(0x00);
  Decoded d = decode_single(one_block_stream(1, false, good, plain), plain.size());
  EXPECT_EQ(d.result, DECODE_FINISHED);
  EXPECT_TRUE(d.output == plain);

  // After the last reset, a match reaching back before it is refused even
  // though the bytes lie in the output buffer.
  append_lzma_chunk(*e, data, plain, 0x80, std::vector<LzmaOp>{match(20, 2)});
  data.push_back(0x00);
  d = decode_single(one_block_stream(1, false, data, plain), plain.size());
  EXPECT_EQ(d.result, DECODE_CORRUPT_DATA);
  delete e;
}

// The chunk decoder alone, with input that ends right after the chunk: its
// last bytes are decoded from the tail with zeros behind them.
TEST(XzLzmaSymbols, ChunkAtTheEndOfTheInputDecodesFromTheTail) {
  struct Case {
    const char* name;
    int packed_delta;
    DecodeResult expected;
  } cases[] = {
      {"whole chunk", 0, DECODE_FINISHED},
      {"packed size one short: reads into the zeros", -1, DECODE_CORRUPT_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LzmaEncoder* e = new_encoder();
    Bytes data, plain;
    append_lzma_chunk(*e, data, plain, 0xE0, literals("tail tail tail, a tail of a chunk") +
                                         std::vector<LzmaOp>{match(4, 40), literal('.')},
              0, c.packed_delta);
    data.push_back(0x00);
    delete e;
    use_heap(64 * 1024);
    Lzma2DecoderState* d = create_lzma2_decoder(DECODER_MODE_SINGLE_CALL, 0);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(start_lzma2_block(d, 0), DECODE_CONTINUE);
    GuardedBuffer in = guarded_copy(data);
    GuardedBuffer out = guarded_alloc(plain.size());
    DecoderBuffers b = {in.data, 0, static_cast<uint32_t>(data.size()), out.data, 0,
                        static_cast<uint32_t>(plain.size())};
    EXPECT_EQ(run_lzma2_decoder(d, &b), c.expected);
    if (c.expected == DECODE_FINISHED) {
      EXPECT_EQ(b.input_used, data.size());
      EXPECT_TRUE(Bytes(out.data, out.data + b.output_used) == plain);
    }
    guarded_free(in);
    guarded_free(out);
    destroy_lzma2_decoder(d);
  }
}

// Input that ends inside a chunk: the chunk decoder asks for more, having
// counted everything as consumed; at most 20 bytes wait in the tail, and a
// cut inside the range-decoder start remembers the bytes still missing.
TEST(XzLzmaSymbols, InputEndingInsideAChunk) {
  LzmaEncoder* e = new_encoder();
  Bytes data, plain;
  std::vector<LzmaOp> ops;
  for (int i = 0; i < 400; ++i) ops.push_back(literal(static_cast<uint8_t>(i * 37 + (i >> 3))));
  append_lzma_chunk(*e, data, plain, 0xE0, ops);
  data.push_back(0x00);
  delete e;
  const size_t header = 6;
  struct Case {
    const char* name;
    size_t cut;
    uint32_t start_bytes_left;
  } cases[] = {
      {"after three of the five start bytes", header + 3, 2},
      {"inside the compressed data", header + 5 + 100, 0},
      {"twenty bytes before the chunk's end", data.size() - 21, 0},
      {"one byte before the chunk's end", data.size() - 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    use_heap(size_t{1} << 20);
    Lzma2DecoderState* d = create_lzma2_decoder(DECODER_MODE_DYNAMIC, 1 << 20);
    ASSERT_NE(d, nullptr);
    ASSERT_EQ(start_lzma2_block(d, 0), DECODE_CONTINUE);
    Bytes out(plain.size());
    DecoderBuffers b = {data.data(), 0, static_cast<uint32_t>(c.cut), out.data(), 0,
                        static_cast<uint32_t>(out.size())};
    EXPECT_EQ(run_lzma2_decoder(d, &b), DECODE_CONTINUE);
    EXPECT_EQ(b.input_used, c.cut);
    EXPECT_LE(d->tail_len, 20u);
    EXPECT_EQ(d->rc.start_bytes_left, c.start_bytes_left);
    b.input_len = static_cast<uint32_t>(data.size());
    EXPECT_EQ(run_lzma2_decoder(d, &b), DECODE_FINISHED);
    EXPECT_EQ(b.input_used, data.size());
    EXPECT_TRUE(out == plain);
    destroy_lzma2_decoder(d);
  }
}

}  // namespace
