// Payloads made with the xz command (several presets, with and without the
// ARM converter, check none and CRC32, 0 bytes to 16 MiB of ARM code): every
// decoded byte is compared with the input that was compressed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tests/host/xz/xz_test_support.h"

namespace {

const std::string fixtures = ORVEX_XZ_FIXTURES;

std::vector<std::string> fixture_names() {
  std::vector<std::string> names;
  FILE* f = std::fopen((fixtures + "/list.txt").c_str(), "r");
  if (f == nullptr) return names;
  char line[256];
  while (std::fgets(line, sizeof line, f) != nullptr) {
    std::string n(line);
    while (!n.empty() && (n.back() == '\n' || n.back() == '\r')) n.pop_back();
    if (!n.empty()) names.push_back(n);
  }
  std::fclose(f);
  return names;
}

TEST(XzCommandPayloads, SingleCallDecodesEveryByte) {
  const std::vector<std::string> names = fixture_names();
  ASSERT_GE(names.size(), 16u) << "fixtures missing in " << fixtures;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    const Bytes plain = read_binary(fixtures + "/" + name + ".bin");
    Bytes packed = read_binary(fixtures + "/" + name + ".xz");
    ASSERT_FALSE(packed.empty());
    // The boot payload is followed by its size word, which is never read.
    const size_t stream_size = packed.size();
    put_le32(packed, static_cast<uint32_t>(plain.size()));
    const Decoded d = decode_single(packed, plain.size());
    ASSERT_EQ(d.result, DECODE_FINISHED);
    EXPECT_EQ(d.input_used, stream_size);
    ASSERT_EQ(d.output_used, plain.size());
    EXPECT_TRUE(d.output == plain);
    EXPECT_EQ(heap_live_count, 0);
  }
}

TEST(XzCommandPayloads, OutputRoomOneShortStallsAndRestoresPositions) {
  for (const char* name : {"arm4095-crc32", "arm1m-arm-p9e", "random", "zeros"}) {
    SCOPED_TRACE(name);
    const Bytes plain = read_binary(fixtures + "/" + name + ".bin");
    const Bytes packed = read_binary(fixtures + "/" + name + ".xz");
    ASSERT_FALSE(plain.empty());
    // The guard page right after the output faults on any write past it.
    const Decoded d = decode_single(packed, plain.size() - 1);
    EXPECT_EQ(d.result, DECODE_STALLED);
    EXPECT_EQ(d.input_used, 0u);
    EXPECT_EQ(d.output_used, 0u);
    // The bytes written before the stop stay in the buffer.
    EXPECT_TRUE(std::equal(d.output.begin(), d.output.end(), plain.begin()));
  }
}

TEST(XzCommandPayloads, StreamCutShortIsCorruptData) {
  const Bytes packed = read_binary(fixtures + "/arm1m-arm-p9e.xz");
  ASSERT_FALSE(packed.empty());
  const size_t cuts[] = {0, 1, 11, 12, 13, 40, packed.size() / 2, packed.size() - 40, packed.size() - 13,
                         packed.size() - 12, packed.size() - 1};
  for (size_t cut : cuts) {
    SCOPED_TRACE(cut);
    const Decoded d = decode_single(Bytes(packed.begin(), packed.begin() + cut), 1 << 20);
    EXPECT_EQ(d.result, DECODE_CORRUPT_DATA);
    EXPECT_EQ(d.input_used, 0u);
    EXPECT_EQ(d.output_used, 0u);
  }
}

TEST(XzCommandPayloads, TwoRunsOnOneDecoderGiveTheSameOutput) {
  const Bytes plain = read_binary(fixtures + "/arm1m-blocks.bin");
  const Bytes packed = read_binary(fixtures + "/arm1m-blocks.xz");
  ASSERT_FALSE(packed.empty());
  use_heap(64 * 1024);
  StreamDecoder* s = create_stream_decoder(DECODER_MODE_SINGLE_CALL, 0);
  ASSERT_NE(s, nullptr);
  for (int run = 0; run < 2; ++run) {
    Bytes out(plain.size());
    DecoderBuffers b = {packed.data(), 0, static_cast<uint32_t>(packed.size()), out.data(), 0,
                        static_cast<uint32_t>(out.size())};
    EXPECT_EQ(run_stream_decoder(s, &b), DECODE_FINISHED);
    EXPECT_TRUE(out == plain);
  }
  destroy_stream_decoder(s);
  EXPECT_EQ(heap_live_count, 0);
}

// Multi-call modes: input and output handed over in pieces of every kind of
// size, which exercises the tail, split chunk headers, the converter's
// holding buffer and the window wrap (4 KiB dictionary).
TEST(XzCommandPayloads, MultiCallModesInPieces) {
  struct Row {
    const char* name;
    DecoderMode mode;
    size_t in_step, out_step;
  } rows[] = {
      {"arm4095-crc32", DECODER_MODE_DYNAMIC, 1, 1},
      {"arm4095-none", DECODER_MODE_PREALLOCATED, 3, 2},
      {"one-arm", DECODER_MODE_DYNAMIC, 1, 1},
      {"empty-crc32", DECODER_MODE_DYNAMIC, 1, 1},
      {"arm1m-arm-p9e", DECODER_MODE_DYNAMIC, 4093, 5},
      {"arm1m-arm-none-p3", DECODER_MODE_PREALLOCATED, 1, 65537},
      {"arm1m-blocks", DECODER_MODE_DYNAMIC, 20, 3},
      {"arm1m-dict4k", DECODER_MODE_DYNAMIC, 7, 4096},
      {"arm1m-dict4k", DECODER_MODE_PREALLOCATED, 100000, 1},
      {"arm1m-lc0lp2pb0", DECODER_MODE_PREALLOCATED, 21, 21},
      {"random", DECODER_MODE_DYNAMIC, 999, 1001},
      {"zeros", DECODER_MODE_PREALLOCATED, 2, 70000},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " in " + std::to_string(row.in_step) + " out " +
                 std::to_string(row.out_step));
    const Bytes plain = read_binary(fixtures + "/" + row.name + ".bin");
    const Bytes packed = read_binary(fixtures + "/" + row.name + ".xz");
    ASSERT_FALSE(packed.empty());
    const Decoded d = decode_multi(packed, row.mode, 64u << 20, row.in_step, row.out_step, plain.size());
    ASSERT_EQ(d.result, DECODE_FINISHED);
    EXPECT_EQ(d.input_used, packed.size());
    EXPECT_TRUE(d.output == plain);
    EXPECT_EQ(heap_live_count, 0);
  }
}

TEST(XzCommandPayloads, CommandLineDecoderWritesTheOriginal) {
  const std::string out = fixtures + "/cli-check.out";
  for (const char* name : {"arm1m-arm-p9e", "empty-none"}) {
    SCOPED_TRACE(name);
    const std::string cmd = std::string(ORVEX_XZDEC) + " -o " + out + " " + fixtures + "/" + name + ".xz";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_TRUE(read_binary(out) == read_binary(fixtures + "/" + name + ".bin"));
  }
  // Exit status by result.
  Bytes damaged = read_binary(fixtures + "/arm4095-crc32.xz");
  damaged[damaged.size() / 2] ^= 0x40;
  Bytes bad_magic = assemble_stream(1, {});
  bad_magic[0] = 0;
  Bytes no_footer = assemble_stream(1, {});
  no_footer.resize(no_footer.size() - 12);
  struct Row {
    const char* name;
    Bytes file;
    const char* options;
    int status;
  } rows[] = {
      {"damaged data: corrupt", damaged, "", 7},
      {"wrong magic: bad format", bad_magic, "", 5},
      {"check kind 4: unsupported options", assemble_stream(4, {}), "", 6},
      {"no footer and no size", no_footer, "", 11},
      {"no footer, size given: cut short", no_footer, "-s 100", 7},
      {"output size too small: stalled", read_binary(fixtures + "/arm4095-crc32.xz"), "-s 4000", 8},
  };
  const std::string path = fixtures + "/cli-case.xz";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(run_xzdec(row.file, path, std::string("-n ") + row.options), row.status);
  }
}

// Without -s the command takes the size from the stream it decodes, the
// first one of the file, whatever follows it; with -s that size bounds it.
TEST(XzCommandPayloads, CommandLineDecoderDecodesTheFirstStream) {
  const Bytes code = read_binary(fixtures + "/arm4095-crc32.bin");
  const Bytes packed = read_binary(fixtures + "/arm4095-crc32.xz");
  const Bytes one = read_binary(fixtures + "/one-crc32.xz");
  const Bytes empty = read_binary(fixtures + "/empty-none.xz");
  ASSERT_FALSE(packed.empty());
  const auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const Bytes size_word = {static_cast<uint8_t>(code.size()), static_cast<uint8_t>(code.size() >> 8), 0, 0};
  struct Row {
    const char* name;
    Bytes file;
    const char* options;
    int status;
    Bytes output;
  } rows[] = {
      {"two streams", join(packed, one), "", 0, code},
      {"empty stream, then another", join(empty, packed), "", 0, {}},
      {"payload layout: stream, size word", join(packed, size_word), "", 0, code},
      {"stream padding", join(packed, Bytes(8, 0)), "", 0, code},
      {"odd bytes after the stream", join(packed, {1, 2, 3}), "", 0, code},
      {"two streams, exact size", join(packed, one), "-s 4095", 0, code},
      {"two streams, size too small: stalled", join(packed, one), "-s 4000", 8, {}},
  };
  const std::string path = fixtures + "/cli-first.xz";
  const std::string out = fixtures + "/cli-first.out";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::remove(out.c_str());
    EXPECT_EQ(run_xzdec(row.file, path, "-o " + out + " " + row.options), row.status);
    if (row.status == 0) EXPECT_TRUE(read_binary(out) == row.output);
  }
}

}  // namespace
