// CRC32, multibyte integers, the ARM branch converter, creation and heap
// blocks, the multi-call rules, and the three mended faults.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "tests/host/xz/xz_test_support.h"

namespace {

// Xorshift generator with shifts 13, 17 and 5: a given seed yields the same bytes on every run, so
// a failing length can be repeated. The + 1 keeps seed 0 from producing an all-zero state, which
// xorshift could not leave.
Bytes random_bytes(size_t n, uint32_t seed) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = static_cast<uint8_t>(x);
  }
  return b;
}

TEST(XzCrc32, MatchesTheStandardCrc) {
  use_heap(64 * 1024);
  const uint8_t digits[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // 0xCBF43926 is the published check value of CRC-32 for these nine digits. The third argument is
  // the finished CRC of the bytes before, so a new calculation starts from 0 and not from an
  // inverted register.
  EXPECT_EQ(update_crc32(digits, 9, 0), 0xCBF43926u);
  EXPECT_EQ(update_crc32(digits, 0, 0x12345678u), 0x12345678u) << "zero bytes leave the value";
  // With a length of zero the pointer must not be read, so null is accepted here.
  EXPECT_EQ(update_crc32(nullptr, 0, 0xFFFFFFFFu), 0xFFFFFFFFu);
  // Short buffers, and long ones that take the four-lane path, with and
  // without a value to continue from.
  for (size_t n : {1u, 3u, 255u, 4095u, 4096u, 4097u, 4099u, 10000u, 65539u, 1000003u}) {
    SCOPED_TRACE(n);
    const Bytes b = random_bytes(n, static_cast<uint32_t>(n));
    EXPECT_EQ(update_crc32(b.data(), static_cast<uint32_t>(n), 0), writer_crc32(b));
    // Splitting at a third also moves the start address and the remaining length off multiples of
    // four. For n = 4099 the second call starts at byte 1366 and covers 2733 bytes; for n = 1 the
    // first call covers nothing and must hand on 0.
    const size_t cut = n / 3;
    const uint32_t first = update_crc32(b.data(), static_cast<uint32_t>(cut), 0);
    EXPECT_EQ(update_crc32(b.data() + cut, static_cast<uint32_t>(n - cut), first), writer_crc32(b));
  }
}

// Each byte carries seven bits, lowest group first, and bit 7 says that another byte follows: 0x80
// 0x01 is 0 + (1 << 7) = 128. Nine bytes, or 63 bits, are the limit. A final zero byte after
// others is rejected because the same number has a shorter form. The consumed column includes the
// byte that caused the rejection, and the value column counts just for rows that finish.
TEST(XzMultibyteInt, Table) {
  struct Row {
    const char* name;
    Bytes bytes;
    DecodeResult expected;
    uint64_t value;
    uint32_t consumed;
  } rows[] = {
      {"one byte 0x00 is zero", {0x00}, DECODE_FINISHED, 0, 1},
      {"one byte 0x7F", {0x7F, 0x55}, DECODE_FINISHED, 127, 1},
      {"two bytes", {0x80, 0x01}, DECODE_FINISHED, 128, 2},
      {"zero byte ending two bytes", {0x80, 0x00}, DECODE_CORRUPT_DATA, 0, 2},
      {"nine bytes, ninth 0x01", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}, DECODE_FINISHED,
       0x01FFFFFFFFFFFFFFull, 9},
      {"nine bytes, ninth 0x7F", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x7F}, DECODE_FINISHED,
       0x7Full << 56, 9},
      {"nine bytes, ninth 0x00", {0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, DECODE_CORRUPT_DATA, 0, 9},
      {"ninth byte with bit 7 set", {0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x81, 0x01},
       DECODE_CORRUPT_DATA, 0, 9},
      {"bytes run out", {0x80, 0x80}, DECODE_CONTINUE, 0, 2},
  };
  use_heap(64 * 1024);
  StreamDecoder* s = create_stream_decoder(DECODER_MODE_SINGLE_CALL, 0);
  ASSERT_NE(s, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A call resumes at the stored bit offset, and the row before may have stopped in mid-integer.
    // int_value is not cleared here, so the rows also require that a call at offset 0 starts a new
    // value.
    s->bit_offset = 0;
    uint32_t pos = 0;
    const DecodeResult r = decode_multibyte_int(s, row.bytes.data(), &pos, static_cast<uint32_t>(row.bytes.size()));
    EXPECT_EQ(r, row.expected);
    EXPECT_EQ(pos, row.consumed);
    if (r == DECODE_FINISHED) EXPECT_EQ(s->int_value, row.value);
  }
  // An integer split over two calls goes on where it stopped.
  s->bit_offset = 0;
  // 0xAC gives 0x2C = 44 with the continue bit set, and 0x02 adds 2 << 7 = 256, which makes 300.
  // pos goes back to 0 for the second array because it indexes the buffer of the current call; the
  // partial value is kept in the decoder.
  const uint8_t part1[] = {0xAC}, part2[] = {0x02};
  uint32_t pos = 0;
  EXPECT_EQ(decode_multibyte_int(s, part1, &pos, 1), DECODE_CONTINUE);
  pos = 0;
  EXPECT_EQ(decode_multibyte_int(s, part2, &pos, 1), DECODE_FINISHED);
  EXPECT_EQ(s->int_value, 300u);
  destroy_stream_decoder(s);
}

// A word whose fourth byte is 0xEB holds a 24-bit field from which the converter subtracts
// (position + offset + 8) / 4. Field 2 becomes 2 - 2 = 0 at offset 0 and 2 - 3 = -1, stored as FF
// FF FF, at offset 4. With position 0x1000000 it is 2 - 0x400002, which modulo 2^24 is 0xC00000,
// stored as 00 00 C0. The return value counts whole words in bytes, so ten bytes give 8 and the
// last two stay for a later call.
TEST(XzBranchConverter, ConvertsBlWords) {
  struct Row {
    const char* name;
    uint32_t position;
    Bytes in;
    Bytes out;
    uint32_t returned;
  } rows[] = {
      {"02 00 00 EB at offset 0", 0, {0x02, 0, 0, 0xEB}, {0, 0, 0, 0xEB}, 4},
      {"02 00 00 EB at offset 4", 0, {1, 2, 3, 4, 0x02, 0, 0, 0xEB}, {1, 2, 3, 4, 0xFF, 0xFF, 0xFF, 0xEB}, 8},
      {"12 34 56 EB at offset 8", 0, {0, 0, 0, 0, 0, 0, 0, 0, 0x12, 0x34, 0x56, 0xEB},
       {0, 0, 0, 0, 0, 0, 0, 0, 0x0E, 0x34, 0x56, 0xEB}, 12},
      {"00 00 00 EB at offset 0", 0, {0, 0, 0, 0xEB}, {0xFE, 0xFF, 0xFF, 0xEB}, 4},
      {"other fourth bytes stay", 0, {0x02, 0, 0, 0xEA, 0x02, 0, 0, 0x0B, 0xEB, 0xEB, 0xEB, 0x00},
       {0x02, 0, 0, 0xEA, 0x02, 0, 0, 0x0B, 0xEB, 0xEB, 0xEB, 0x00}, 12},
      {"ten bytes: two words, two bytes left", 0, {0x02, 0, 0, 0xEB, 0x02, 0, 0, 0xEB, 0x02, 0},
       {0, 0, 0, 0xEB, 0xFF, 0xFF, 0xFF, 0xEB, 0x02, 0}, 8},
      {"fewer than four bytes", 0, {0x02, 0, 0}, {0x02, 0, 0}, 0},
      {"offsets count on from position", 0x100, {0x42, 0, 0, 0xEB}, {0, 0, 0, 0xEB}, 4},
      {"branch field wraps at 24 bits", 0x1000000, {0x02, 0, 0, 0xEB}, {0, 0, 0xC0, 0xEB}, 4},
  };
  use_heap(64 * 1024);
  BranchConverterState* c = create_branch_converter(true);
  ASSERT_NE(c, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_EQ(start_branch_converter(c, 7), DECODE_CONTINUE);
    // Set after the start call, so that the row's position is the one in force during the
    // conversion.
    c->position = row.position;
    Bytes b = row.in;
    EXPECT_EQ(convert_arm_branches(c, b.data(), static_cast<uint32_t>(b.size())), row.returned);
    EXPECT_TRUE(b == row.out);
    EXPECT_EQ(c->position, row.position) << "the caller moves the position";
  }
  // 7 is the xz filter ID for ARM code; another ID must be refused at the start and not be run as
  // ARM.
  EXPECT_EQ(start_branch_converter(c, 3), DECODE_UNSUPPORTED_OPTIONS);
  release_heap_block(c);
}

// Three blocks of ten bytes, with the converter on, off and on again. If the position ran on from
// block to block, the third would start at 20 and its first field would become 2 - 7 = -5 instead
// of 0. The last two bytes of each block are no whole word and must still come out, unchanged.
TEST(XzBranchConverter, EachBlockCountsFromItsOwnFirstByte) {
  const Bytes stored = {0x02, 0, 0, 0xEB, 0x02, 0, 0, 0xEB, 0x33, 0x44};
  const Bytes converted = {0, 0, 0, 0xEB, 0xFF, 0xFF, 0xFF, 0xEB, 0x33, 0x44};
  auto block = [&](bool arm) {
    WrittenBlock b;
    b.header = block_header_from_fields(block_fields(arm, 0));
    b.data = lzma2_stored_chunks(stored, true);
    // A zero control byte ends the LZMA2 data of a block.
    b.data.push_back(0x00);
    // plain is what the block decodes to, so for an ARM block it is the converted bytes and not
    // the stored ones.
    b.plain = arm ? converted : stored;
    return b;
  };
  Bytes expected = converted;
  append(expected, stored);
  append(expected, converted);
  const Bytes stream = assemble_stream(1, {block(true), block(false), block(true)});
  const Decoded d = decode_single(stream, expected.size());
  EXPECT_EQ(d.result, DECODE_FINISHED);
  EXPECT_TRUE(d.output == expected);
  for (DecoderMode mode : {DECODER_MODE_PREALLOCATED, DECODER_MODE_DYNAMIC}) {
    // Steps of 1 to 3 are smaller than a four-byte word, so a converted word has to be handed out
    // over several calls. Steps of 16 and 17 leave room for more than one ten-byte block.
    for (size_t out_step : {1u, 2u, 3u, 5u, 16u, 17u}) {
      SCOPED_TRACE(out_step);
      const Decoded m = decode_multi(stream, mode, 1 << 20, 1, out_step, expected.size());
      EXPECT_EQ(m.result, DECODE_FINISHED);
      EXPECT_TRUE(m.output == expected);
    }
  }
}

TEST(XzCreation, TakesThreeHeapBlocksAndGivesThemBack) {
  // Rounds up to a multiple of eight: 13 becomes 16, and 16 stays 16.
  auto round8 = [](size_t n) { return (n + 7) & ~size_t{7}; };
  const size_t sizes[3] = {sizeof(StreamDecoder), sizeof(BranchConverterState), sizeof(Lzma2DecoderState)};
  use_heap(64 * 1024);
  StreamDecoder* s = create_stream_decoder(DECODER_MODE_SINGLE_CALL, 0);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(heap_live_count, 3);
  // The last size is not rounded, because padding is expected in front of a following block and
  // not behind the last one. A change in the order or number of the records changes this sum.
  EXPECT_EQ(heap_next - heap_start, round8(sizes[0]) + round8(sizes[1]) + sizes[2]);
  // The decoder record is the first block taken and starts right at the heap's first byte, with no
  // header before it.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(s), heap_start);
  destroy_stream_decoder(s);
  EXPECT_EQ(heap_live_count, 0);
  // Giving back all three blocks has to rewind the heap completely, so that the next decoder finds
  // the full space again.
  EXPECT_EQ(heap_next, heap_start);
  destroy_stream_decoder(nullptr);
  EXPECT_EQ(heap_live_count, 0);

  // The heap hands out at most its size minus one byte.
  struct Row {
    // Each failing row gives exactly the sum of the sizes up to one record, which is one byte too
    // few for that record. Adding 1 to the full sum is the smallest heap that works.
    const char* name;
    size_t heap;
    bool created;
  } rows[] = {
      {"no room for the converter", round8(sizes[0]) + sizes[1], false},
      {"no room for the LZMA2 state", round8(sizes[0]) + round8(sizes[1]) + sizes[2], false},
      {"just enough", round8(sizes[0]) + round8(sizes[1]) + sizes[2] + 1, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    use_heap(64 * 1024);
    // Shrinks the heap by moving its end; the start and the mapped region stay as use_heap left
    // them.
    heap_end = heap_start + row.heap;
    StreamDecoder* t = create_stream_decoder(DECODER_MODE_SINGLE_CALL, 0);
    EXPECT_EQ(t != nullptr, row.created);
    if (t != nullptr) {
      EXPECT_EQ(heap_live_count, 3);
      destroy_stream_decoder(t);
    }
    // This also holds when creation failed: the records taken before the failing one must have
    // been given back.
    EXPECT_EQ(heap_live_count, 0);
  }
}

#if defined(__arm__)
// Structure sizes depend on the target's pointer width and alignment, so the figure is checked
// just in 32-bit ARM builds. A new field in either structure makes this fail and calls for a fresh
// look at the heap budget.
TEST(XzCreation, Arm32PeakIs29720Bytes) {
  EXPECT_EQ(sizeof(StreamDecoder) + 56 + sizeof(Lzma2DecoderState), 29720u);
}
#endif

// Mended fault: dictionary sizes near the 32-bit limit never reach the heap
// as a wrapped (small) request.
TEST(XzFaults, DictionaryNearTheLimitDoesNotWrapAllocations) {
  use_heap(size_t{200} << 20);
  // Preallocated mode takes the window during creation, so a limit the heap cannot serve makes
  // creation itself return null, with the records given back.
  struct Row {
    const char* name;
    uint32_t limit;
  } prealloc[] = {{"limit 0xFFFFFFFF", 0xFFFFFFFFu}, {"limit 2 GiB", 0x80000000u}, {"limit 3 GiB", 0xC0000000u}};
  for (const Row& row : prealloc) {
    SCOPED_TRACE(row.name);
    use_heap(size_t{200} << 20);
    EXPECT_EQ(create_stream_decoder(DECODER_MODE_PREALLOCATED, row.limit), nullptr);
    EXPECT_EQ(heap_live_count, 0);
  }
  // The heap function is also asked directly. Rounding 0xFFFFFFFF up to eight in 32 bits would
  // give 0, a request that would seem to fit, so the size has to be refused before such arithmetic
  // can wrap.
  EXPECT_EQ(take_heap_block(0x80000000u), nullptr);
  EXPECT_EQ(take_heap_block(0xFFFFFFFFu), nullptr);

  // Dynamic mode: a block whose dictionary is 2 or 3 GiB gets NO_MEMORY, and
  // a later block with a small dictionary takes its window again.
  const Bytes p(50, 'q');
  // The property byte encodes the dictionary size as (2 | (p & 1)) << (p / 2 + 11): 39 is 3 << 30,
  // 38 is 2 << 30 and 0 is 4096. The third case shows that the limit is tested before the heap is
  // asked, since it reports the limit and not missing memory.
  struct Case {
    const char* name;
    uint8_t property;
    uint32_t limit;
    DecodeResult expected;
  } cases[] = {
      {"3 GiB window, no limit", 39, 0xFFFFFFFFu, DECODE_NO_MEMORY},
      {"2 GiB window, no limit", 38, 0xFFFFFFFFu, DECODE_NO_MEMORY},
      {"3 GiB window over a 2 GiB limit", 39, 0x80000000u, DECODE_MEMORY_LIMIT},
      {"4 KiB window", 0, 0xFFFFFFFFu, DECODE_FINISHED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WrittenBlock b;
    b.header = block_header_from_fields(block_fields(false, c.property));
    b.data = lzma2_stored_chunks(p, true);
    b.data.push_back(0);
    b.plain = p;
    const Decoded d = decode_multi(assemble_stream(1, {b}), DECODER_MODE_DYNAMIC, c.limit, 1000, 1000, p.size());
    EXPECT_EQ(d.result, c.expected);
    EXPECT_EQ(heap_live_count, 0);
  }

  use_heap(size_t{200} << 20);
  Lzma2DecoderState* z = create_lzma2_decoder(DECODER_MODE_DYNAMIC, 0xFFFFFFFFu);
  ASSERT_NE(z, nullptr);
  // After a failed start the size must read 0 and the pointer null. A size left at 3 GiB would
  // make the 4 KiB block that follows believe it already had a large enough window.
  EXPECT_EQ(start_lzma2_block(z, 39), DECODE_NO_MEMORY);
  EXPECT_EQ(z->dict.alloc_size, 0u);
  EXPECT_EQ(z->dict.window_buf, nullptr);
  EXPECT_EQ(start_lzma2_block(z, 0), DECODE_CONTINUE);
  EXPECT_NE(z->dict.window_buf, nullptr);
  EXPECT_EQ(z->dict.alloc_size, 4096u);
  destroy_lzma2_decoder(z);
  EXPECT_EQ(heap_live_count, 0);
}

// Mended fault: a pending match whose distance does not fit the window is
// corrupt data; no new symbol is decoded in the middle of it.
TEST(XzFaults, PendingMatchOutsideTheWindowIsCorrupt) {
  struct Row {
    const char* name;
    uint32_t rep0, window_size;
    bool ok;
    uint32_t write_pos_after;
  } rows[] = {
      {"distance inside: the match goes on", 3, 4096, true, 15},
      {"distance at the bytes written", 10, 4096, false, 10},
      {"distance at the window size", 8, 8, false, 10},
  };
  use_heap(64 * 1024);
  Lzma2DecoderState* d = create_lzma2_decoder(DECODER_MODE_SINGLE_CALL, 0);
  ASSERT_NE(d, nullptr);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    uint8_t window[100];
    // Each byte holds its own index, so positions 10 to 14 differ beforehand from what the match
    // copies there, and a copy that did not happen is noticed.
    for (int i = 0; i < 100; ++i) window[i] = static_cast<uint8_t>(i);
    uint8_t zeros[64] = {};
    reset_lzma_state(d);
    d->lzma.lc = 3;
    d->lzma.lp_mask = 0;
    d->lzma.pb_mask = 3;
    d->dict = DictionaryWindow{window, 10, 10, 10, 50, 100, row.window_size, 0, 0, DECODER_MODE_SINGLE_CALL};
    d->lzma.pending_len = 5;
    d->lzma.rep0 = row.rep0;
    d->rc.start_bytes_left = 0;
    d->rc.input = zeros;
    d->rc.input_used = 1;
    d->rc.input_limit = 0;  // no new symbol may begin
    EXPECT_EQ(decode_lzma_symbols(d), row.ok);
    EXPECT_EQ(d->dict.write_pos, row.write_pos_after);
    if (row.ok) {
      EXPECT_EQ(d->lzma.pending_len, 0u);
      // The source overlaps the output: index 14 takes its value from index 10, which this same
      // match wrote, so the copy must go forward byte by byte.
      for (uint32_t i = 10; i < 15; ++i) EXPECT_EQ(window[i], window[i - row.rep0 - 1]);
    }
  }
  destroy_lzma2_decoder(d);
}

// A single-call stored chunk may be decoded into the very buffer that holds
// the stream: each byte is read before the output reaches it.
TEST(XzSingleCall, StoredChunkIntoTheInputBuffer) {
  Bytes plain(3000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i / 7);
  WrittenBlock b;
  b.header = block_header_from_fields(block_fields(false, 0));
  b.data = lzma2_stored_chunks(plain, true);
  b.data.push_back(0);
  b.plain = plain;
  Bytes stream = assemble_stream(1, {b});
  use_heap(64 * 1024);
  StreamDecoder* s = create_stream_decoder(DECODER_MODE_SINGLE_CALL, 0);
  ASSERT_NE(s, nullptr);
  DecoderBuffers buf = {stream.data(), 0, static_cast<uint32_t>(stream.size()), stream.data(), 0,
                        static_cast<uint32_t>(plain.size())};
  EXPECT_EQ(run_stream_decoder(s, &buf), DECODE_FINISHED);
  // Compared with the separate copy, because the start of the stream has been overwritten by the
  // output.
  EXPECT_TRUE(Bytes(stream.begin(), stream.begin() + plain.size()) == plain);
  destroy_stream_decoder(s);
}

// A single call without progress is tolerated, since a caller may have had nothing new to offer;
// the second in a row reports a stall. Progress in between starts the count again.
TEST(XzMultiCall, NoProgressTwiceIsStalled) {
  WrittenBlock b;
  const Bytes p(10, 'a');
  b.header = block_header_from_fields(block_fields(false, 0));
  b.data = lzma2_stored_chunks(p, true);
  b.data.push_back(0);
  b.plain = p;
  const Bytes stream = assemble_stream(1, {b});
  use_heap(size_t{1} << 20);
  StreamDecoder* s = create_stream_decoder(DECODER_MODE_DYNAMIC, 1 << 20);
  ASSERT_NE(s, nullptr);
  Bytes out(p.size());
  // Twenty input bytes are the 12-byte stream header and eight more, and there is no output room,
  // so a repeated call with the same limits can do nothing.
  DecoderBuffers buf = {stream.data(), 0, 20, out.data(), 0, 0};
  EXPECT_EQ(run_stream_decoder(s, &buf), DECODE_CONTINUE) << "stream header and part of the block header";
  EXPECT_EQ(run_stream_decoder(s, &buf), DECODE_CONTINUE) << "first call without progress";
  // Both limits are raised: the input now reaches stored data, and the two bytes of room are used
  // up by this call, which makes the next one idle again.
  buf.input_len = 30;
  buf.output_len = 2;
  EXPECT_EQ(run_stream_decoder(s, &buf), DECODE_CONTINUE) << "progress clears the flag";
  EXPECT_EQ(buf.output_used, 2u);
  EXPECT_EQ(run_stream_decoder(s, &buf), DECODE_CONTINUE) << "first call without progress again";
  EXPECT_EQ(run_stream_decoder(s, &buf), DECODE_STALLED) << "second call in a row without progress";
  destroy_stream_decoder(s);

  s = create_stream_decoder(DECODER_MODE_DYNAMIC, 1 << 20);
  ASSERT_NE(s, nullptr);
  // Multi-call mode must also finish in one call when it gets the whole stream and all the room at
  // once.
  buf = {stream.data(), 0, static_cast<uint32_t>(stream.size()), out.data(), 0, static_cast<uint32_t>(out.size())};
  EXPECT_EQ(run_stream_decoder(s, &buf), DECODE_FINISHED);
  EXPECT_TRUE(out == p);
  destroy_stream_decoder(s);
  EXPECT_EQ(heap_live_count, 0);
}

// Dynamic mode takes a window at a block start that needs more than it
// holds (the old one given back first), keeps it for smaller blocks, and a
// reset decoder decodes the next stream.
TEST(XzMultiCall, DynamicWindowGrowsAndTheDecoderIsReused) {
  auto block = [](uint8_t property, uint32_t seed) {
    Bytes p(3000);
    for (size_t i = 0; i < p.size(); ++i) p[i] = static_cast<uint8_t>((i * seed) >> 3);
    WrittenBlock b;
    b.header = block_header_from_fields(block_fields(false, property));
    b.data = lzma2_stored_chunks(p, true);
    b.data.push_back(0);
    b.plain = p;
    return b;
  };
  const std::vector<WrittenBlock> blocks = {block(0, 3), block(4, 5), block(1, 7)};
  Bytes expected;
  for (const WrittenBlock& b : blocks) append(expected, b.plain);
  const Bytes stream = assemble_stream(1, blocks);
  use_heap(size_t{1} << 20);
  StreamDecoder* s = create_stream_decoder(DECODER_MODE_DYNAMIC, 1 << 20);
  ASSERT_NE(s, nullptr);
  // No window yet: in dynamic mode it is taken when a block starts, not at creation.
  EXPECT_EQ(heap_live_count, 3);
  for (int run = 0; run < 2; ++run) {
    SCOPED_TRACE(run);
    Bytes out(expected.size());
    DecoderBuffers b = {stream.data(), 0, static_cast<uint32_t>(stream.size()), out.data(), 0,
                        static_cast<uint32_t>(out.size())};
    EXPECT_EQ(run_stream_decoder(s, &b), DECODE_FINISHED);
    EXPECT_TRUE(out == expected);
    EXPECT_EQ(s->lzma2->dict.alloc_size, 16384u) << "property 4: 16 KiB, kept for the smaller block after it";
    // A count of five would mean that the 4 KiB window was not given back on growth. The second
    // run must end at four as well, so reuse after a reset may not add a window.
    EXPECT_EQ(heap_live_count, 4) << "three records and one window";
    reset_stream_decoder(s);
  }
  destroy_stream_decoder(s);
  EXPECT_EQ(heap_live_count, 0);
}

}  // namespace
