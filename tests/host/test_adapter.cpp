// The single-call adapter: the result-to-text mapping, and real runs of the
// decoder over streams made by the xz command, bounded by the output size.
#include <gtest/gtest.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "boot/driver.h"
#include "include/byte_order.h"

extern "C" {
// The heap behind the decoder is set up through these globals; the stream test rewrites all four
// before each run.
extern uintptr_t heap_start, heap_end, heap_next;
extern int32_t heap_live_count;
}

namespace {

// A finished run counts as success only when the decoded size equals the expected one: 100 of 100
// gives null, while 99 or 101 gives the corrupt-data text. Results outside the known set must give
// the bug text.
TEST(Adapter, ResultMapping) {
  const char* corrupt = "XZ-compressed data is corrupt";
  const char* bug = "Bug in the XZ decompressor";
  struct Case {
    const char* name;
    // Plain integers rather than the enum, so that the table can also pass values such as 9 that
    // no enumerator has.
    uint32_t result, decoded, expected;
    const char* text;  // null: success
  } cases[] = {
      {"finished at the recorded size", DECODE_FINISHED, 100, 100, nullptr},
      {"finished short of the recorded size", DECODE_FINISHED, 99, 100, corrupt},
      {"finished past the recorded size (cannot happen when bounded)", DECODE_FINISHED, 101, 100, corrupt},
      {"no memory", DECODE_NO_MEMORY, 0, 100, "XZ decompressor ran out of memory"},
      {"bad format", DECODE_BAD_FORMAT, 0, 100, "Input is not in the XZ format (wrong magic bytes)"},
      {"unsupported options", DECODE_UNSUPPORTED_OPTIONS, 0, 100,
       "Input was encoded with settings that are not supported by this XZ decoder"},
      {"corrupt data", DECODE_CORRUPT_DATA, 0, 100, corrupt},
      {"stalled", DECODE_STALLED, 0, 100, corrupt},
      {"continue (never in single-call mode)", DECODE_CONTINUE, 0, 100, bug},
      {"unsupported check result (never in single-call mode)", DECODE_CHECK_UNSUPPORTED, 0, 100, bug},
      {"memory limit (never in single-call mode)", DECODE_MEMORY_LIMIT, 0, 100, bug},
      {"value above 8", 9, 0, 100, bug},
      {"large value", 0xFFFFFFFFu, 0, 100, bug},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const char* text = decode_result_message(c.result, c.decoded, c.expected);
    if (c.text == nullptr)
      EXPECT_EQ(text, nullptr);
    else
      EXPECT_STREQ(text, c.text);
  }
}

// The word starts at an odd offset between two other bytes, so a read at the wrong place picks up
// 0xAA or 0xBB. In order, 78 56 34 12 must give 0x12345678.
TEST(Adapter, ReadsTheSizeWordByteByByte) {
  const uint8_t bytes[] = {0xAA, 0x78, 0x56, 0x34, 0x12, 0xBB};
  EXPECT_EQ(read_le32(bytes + 1), 0x12345678u);
}

// Gives the same bytes on every run, because the generator starts from a fixed number. Bytes 0, 7,
// 14 and so on are noise; the rest follow a 13-character phrase, so byte 8 is 'r'.
std::vector<uint8_t> kernel_bytes(size_t n) {
  std::vector<uint8_t> k(n);
  uint32_t s = 12345;
  for (size_t i = 0; i < n; ++i) {
    s = s * 1103515245u + 12345u;
    // Mostly repetitive with some noise, as code is.
    k[i] = (i % 7 == 0) ? static_cast<uint8_t>(s >> 24) : static_cast<uint8_t>("orvex kernel "[i % 13]);
  }
  return k;
}

// Runs the host's xz command on a temporary file and collects its standard output, so xz must be
// on the path. The check argument goes straight into the command line.
std::vector<uint8_t> xz_compress(const std::vector<uint8_t>& data, const char* check) {
  // An array and not a pointer to a literal, since mkstemp writes the chosen name over the X
  // characters.
  char in_path[] = "/tmp/orvex-adapter-XXXXXX";
  const int fd = mkstemp(in_path);
  EXPECT_GE(fd, 0);
  FILE* f = fdopen(fd, "wb");
  fwrite(data.data(), 1, data.size(), f);
  fclose(f);
  const std::string cmd = std::string("xz --format=xz --check=") + check +
                          " --arm --lzma2=preset=6 -T1 --stdout " + in_path;
  FILE* p = popen(cmd.c_str(), "r");
  std::vector<uint8_t> out;
  uint8_t buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.insert(out.end(), buf, buf + n);
  // pclose gives the exit status of the command, so a missing or failing xz shows up here.
  EXPECT_EQ(pclose(p), 0);
  unlink(in_path);
  return out;
}

std::string last_error;
// Copies the message, so the test can compare it after the adapter has returned.
void record_error(const char* text) { last_error = text; }

TEST(Adapter, RealStreamsBoundedByTheSizeWord) {
  // 64-bit elements give the heap an 8-byte aligned start. The 8 MiB dictionary of xz preset 6
  // would not fit in it, so the success cases pass only if the decoder allocates no such block.
  std::vector<uint64_t> heap(65536 / 8);
  // 50001 leaves one byte after the last whole 4-byte ARM instruction, which the ARM converter has
  // to pass through unchanged.
  const std::vector<uint8_t> kernel = kernel_bytes(50001);  // not a multiple of 4
  const std::vector<uint8_t> good = xz_compress(kernel, "crc32");
  std::vector<uint8_t> bad_magic = good;
  bad_magic[0] ^= 0xFF;
  std::vector<uint8_t> flipped = good;
  flipped[flipped.size() / 2] ^= 0x10;
  // Half of the stream loses the index and footer that stand at its end.
  const std::vector<uint8_t> cut(good.begin(), good.begin() + good.size() / 2);
  const std::vector<uint8_t> crc64 = xz_compress(kernel, "crc64");
  const std::vector<uint8_t> none = xz_compress(kernel, "none");
  const char* corrupt = "XZ-compressed data is corrupt";
  struct Case {
    const char* name;
    const std::vector<uint8_t>* stream;
    uint32_t size_word;
    const char* text;  // null: success
  } cases[] = {
      {"CRC32 stream at its size", &good, 50001, nullptr},
      {"no-check stream at its size", &none, 50001, nullptr},
      {"size word smaller: stops at the bound", &good, 40000, corrupt},
      {"size word larger", &good, 50002, corrupt},
      {"wrong magic", &bad_magic, 50001, "Input is not in the XZ format (wrong magic bytes)"},
      {"flipped bits", &flipped, 50001, corrupt},
      {"cut short", &cut, 50001, corrupt},
      {"CRC64 check", &crc64, 50001,
       "Input was encoded with settings that are not supported by this XZ decoder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with an unused heap and a count of 0, so a block left by one case cannot
    // affect the next.
    heap_start = reinterpret_cast<uintptr_t>(heap.data());
    heap_end = heap_start + 65536;
    heap_next = 0;
    heap_live_count = 0;
    // The stream plus its 4-byte size word, as in the image.
    std::vector<uint8_t> input = *c.stream;
    // Lowest byte first: 50001 is 0xC351 and is appended as 51 C3 00 00. The input length passed
    // below includes these four bytes.
    for (int i = 0; i < 4; ++i) input.push_back(static_cast<uint8_t>(c.size_word >> (8 * i)));
    // A guard area above the bound must stay untouched.
    std::vector<uint8_t> out(c.size_word + 4096, 0xC3);
    last_error.clear();
    const int r = unpack_payload_xz(input.data(), static_cast<uint32_t>(input.size()), out.data(), c.size_word,
                                    record_error);
    if (c.text == nullptr) {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(last_error, "");
      EXPECT_EQ(0, memcmp(out.data(), kernel.data(), kernel.size()));
    } else {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(last_error, c.text);
    }
    // Checked for failed runs too, as the decoder may have written output before it stopped.
    // ASSERT ends the test at the first bad byte instead of reporting up to 4096 of them.
    for (size_t i = c.size_word; i < out.size(); ++i) ASSERT_EQ(out[i], 0xC3) << "byte written past the bound at " << i;
    EXPECT_EQ(heap_live_count, 0) << "decoder destroyed before the result is reported";
  }
}

}  // namespace
