// The public XZ test files (../shared/conformance/xz): each must end in the
// result that our decoder's rules give for it, with no access outside the
// input or the output (both guard-paged); decoded files are checked by size
// and CRC32 of the output.
#include <dirent.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/host/xz/xz_test_support.h"

namespace {

struct Expectation {
  const char* file;
  DecodeResult result;
  uint32_t size;  // for DECODE_FINISHED
  uint32_t crc;   // of the output, for DECODE_FINISHED
};

constexpr uint32_t HELLO = 0x15a2a343;  // "Hello\nWorld!\n"
constexpr uint32_t LOREM = 0xdb4847fb;  // the 457-byte Lorem ipsum text
constexpr DecodeResult OK = DECODE_FINISHED;
constexpr DecodeResult FORMAT = DECODE_BAD_FORMAT;
constexpr DecodeResult UNSUP = DECODE_UNSUPPORTED_OPTIONS;
constexpr DecodeResult CORRUPT = DECODE_CORRUPT_DATA;

const Expectation expectations[] = {
    // Empty streams; what follows the first footer is never read, so damage
    // there does not matter.
    {"good-0-empty.xz", OK, 0, 0},
    {"good-0cat-empty.xz", OK, 0, 0},
    {"good-0catpad-empty.xz", OK, 0, 0},
    {"good-0pad-empty.xz", OK, 0, 0},
    {"bad-0cat-alone.xz", OK, 0, 0},
    {"bad-0cat-header_magic.xz", OK, 0, 0},
    {"bad-0catpad-empty.xz", OK, 0, 0},
    {"bad-0pad-empty.xz", OK, 0, 0},
    {"bad-0-backward_size.xz", CORRUPT, 0, 0},       // footer backward size
    {"bad-0-empty-truncated.xz", CORRUPT, 0, 0},     // cut inside the footer
    {"bad-0-footer_magic.xz", CORRUPT, 0, 0},        // footer letters
    {"bad-0-header_magic.xz", FORMAT, 0, 0},         // header magic
    {"bad-0-index-1.xz", CORRUPT, 0, 0},             // index
    {"bad-0-nonempty_index.xz", CORRUPT, 0, 0},      // index count without blocks
    // One block of "Hello\nWorld!\n" or Lorem ipsum.
    {"good-1-block_header-1.xz", OK, 13, HELLO},
    {"good-1-block_header-2.xz", OK, 13, HELLO},
    {"good-1-block_header-3.xz", OK, 13, HELLO},
    {"good-1-check-crc32.xz", OK, 13, HELLO},
    {"good-1-check-none.xz", OK, 13, HELLO},
    {"good-1-lzma2-1.xz", OK, 457, LOREM},
    {"good-1-lzma2-2.xz", OK, 457, LOREM},
    {"good-1-lzma2-3.xz", OK, 457, LOREM},
    {"good-1-lzma2-5.xz", OK, 0, 0},
    {"good-2-lzma2.xz", OK, 13, HELLO},
    // Check kinds other than none and CRC32.
    {"good-1-check-crc64.xz", UNSUP, 0, 0},
    {"good-1-check-sha256.xz", UNSUP, 0, 0},
    {"good-1-lzma2-4.xz", UNSUP, 0, 0},   // CRC64
    {"bad-1-check-crc64.xz", UNSUP, 0, 0},
    {"bad-1-check-sha256.xz", UNSUP, 0, 0},
    {"bad-1-lzma2-7.xz", UNSUP, 0, 0},    // CRC64, tested before the data
    {"bad-1-lzma2-8.xz", UNSUP, 0, 0},    // CRC64
    {"unsupported-check.xz", UNSUP, 0, 0},
    // Filters other than ARM + LZMA2, three filters, header padding.
    {"good-1-3delta-lzma2.xz", UNSUP, 0, 0},
    {"good-1-arm64-lzma2-1.xz", UNSUP, 0, 0},
    {"good-1-arm64-lzma2-2.xz", UNSUP, 0, 0},
    {"good-1-delta-lzma2.tiff.xz", UNSUP, 0, 0},
    {"good-1-empty-bcj-lzma2.xz", UNSUP, 0, 0},
    {"unsupported-block_header.xz", UNSUP, 0, 0},     // nonzero header padding
    {"unsupported-filter_flags-1.xz", UNSUP, 0, 0},   // filter 0x7F
    {"unsupported-filter_flags-2.xz", UNSUP, 0, 0},   // delta as the only filter
    {"unsupported-filter_flags-3.xz", UNSUP, 0, 0},   // LZMA2 as the first of two
    // Block headers.
    {"bad-1-block_header-1.xz", CORRUPT, 0, 0},  // no byte for the LZMA2 property
    {"bad-1-block_header-2.xz", CORRUPT, 0, 0},  // no room for the LZMA2 filter flags
    {"bad-1-block_header-3.xz", CORRUPT, 0, 0},  // header CRC32
    {"bad-1-block_header-4.xz", CORRUPT, 0, 0},  // stated compressed size differs at the end
    {"bad-1-block_header-5.xz", CORRUPT, 0, 0},  // stated compressed size 0 exceeded
    {"bad-1-block_header-6.xz", CORRUPT, 0, 0},  // size byte 0 reads as an index
    {"bad-1-vli-1.xz", CORRUPT, 0, 0},           // size integer ending in a zero byte
    {"bad-1-vli-2.xz", CORRUPT, 0, 0},           // ten-byte size integer
    // Data, checks, stream flags, index.
    {"bad-1-check-crc32.xz", CORRUPT, 0, 0},
    {"bad-1-check-crc32-2.xz", CORRUPT, 0, 0},
    {"bad-1-lzma2-1.xz", CORRUPT, 0, 0},
    {"bad-1-lzma2-2.xz", CORRUPT, 0, 0},
    {"bad-1-lzma2-3.xz", CORRUPT, 0, 0},
    {"bad-1-lzma2-4.xz", CORRUPT, 0, 0},
    {"bad-1-lzma2-5.xz", CORRUPT, 0, 0},
    {"bad-1-lzma2-6.xz", CORRUPT, 0, 0},
    {"bad-1-lzma2-9.xz", CORRUPT, 0, 0},
    {"bad-1-lzma2-10.xz", CORRUPT, 0, 0},
    {"bad-1-lzma2-11.xz", CORRUPT, 0, 0},
    {"bad-1-stream_flags-1.xz", CORRUPT, 0, 0},  // footer check kind differs
    {"bad-1-stream_flags-2.xz", CORRUPT, 0, 0},  // header CRC32
    {"bad-1-stream_flags-3.xz", CORRUPT, 0, 0},  // footer CRC32
    {"bad-1-index-huge-uncomp.xz", CORRUPT, 0, 0},
    {"bad-2-compressed_data_padding.xz", CORRUPT, 0, 0},
    {"bad-2-index-1.xz", CORRUPT, 0, 0},
    {"bad-2-index-2.xz", CORRUPT, 0, 0},
    {"bad-2-index-3.xz", CORRUPT, 0, 0},
    {"bad-2-index-4.xz", CORRUPT, 0, 0},
    {"bad-2-index-5.xz", CORRUPT, 0, 0},
    {"bad-3-index-uncomp-overflow.xz", CORRUPT, 0, 0},
    // Not XZ at all (.lz and .lzma files).
    {"bad-1-v0-uncomp-size.lz", FORMAT, 0, 0},
    {"bad-1-v1-crc32.lz", FORMAT, 0, 0},
    {"bad-1-v1-dict-1.lz", FORMAT, 0, 0},
    {"bad-1-v1-dict-2.lz", FORMAT, 0, 0},
    {"bad-1-v1-magic-1.lz", FORMAT, 0, 0},
    {"bad-1-v1-magic-2.lz", FORMAT, 0, 0},
    {"bad-1-v1-member-size.lz", FORMAT, 0, 0},
    {"bad-1-v1-trailing-magic.lz", FORMAT, 0, 0},
    {"bad-1-v1-uncomp-size.lz", FORMAT, 0, 0},
    {"good-1-v0-trailing-1.lz", FORMAT, 0, 0},
    {"good-1-v0.lz", FORMAT, 0, 0},
    {"good-1-v1-trailing-1.lz", FORMAT, 0, 0},
    {"good-1-v1-trailing-2.lz", FORMAT, 0, 0},
    {"good-1-v1.lz", FORMAT, 0, 0},
    {"good-2-v0-v1.lz", FORMAT, 0, 0},
    {"good-2-v1-v0.lz", FORMAT, 0, 0},
    {"good-2-v1-v1.lz", FORMAT, 0, 0},
    {"unsupported-1-v234.lz", FORMAT, 0, 0},
    {"bad-too_big_size-with_eopm.lzma", FORMAT, 0, 0},
    {"bad-too_small_size-without_eopm-1.lzma", FORMAT, 0, 0},
    {"bad-too_small_size-without_eopm-2.lzma", FORMAT, 0, 0},
    {"bad-too_small_size-without_eopm-3.lzma", FORMAT, 0, 0},
    {"bad-unknown_size-without_eopm.lzma", FORMAT, 0, 0},
    {"good-known_size-with_eopm.lzma", FORMAT, 0, 0},
    {"good-known_size-without_eopm.lzma", FORMAT, 0, 0},
    {"good-unknown_size-with_eopm.lzma", FORMAT, 0, 0},
};

const std::string folder = ORVEX_XZ_CONFORMANCE;

TEST(XzConformance, EveryFileEndsInItsResult) {
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) GTEST_SKIP() << "conformance files not found in " << folder;
  std::set<std::string> present;
  while (dirent* e = readdir(dir)) {
    const std::string n = e->d_name;
    if (n.size() > 3 && (n.rfind(".xz") == n.size() - 3 || n.rfind(".lz") == n.size() - 3 ||
                         n.rfind(".lzma") == n.size() - 5))
      present.insert(n);
  }
  closedir(dir);
  std::set<std::string> listed;
  for (const Expectation& x : expectations) {
    SCOPED_TRACE(x.file);
    listed.insert(x.file);
    ASSERT_TRUE(present.count(x.file)) << "file missing";
    const Bytes input = read_binary(folder + "/" + x.file);
    // Room for far more than any of these files decodes to.
    const Decoded d = decode_single(input, 1 << 16);
    EXPECT_EQ(d.result, x.result);
    if (x.result == DECODE_FINISHED) {
      EXPECT_EQ(d.output_used, x.size);
      EXPECT_EQ(writer_crc32(d.output), x.crc);
    } else {
      EXPECT_EQ(d.input_used, 0u);
      EXPECT_EQ(d.output_used, 0u);
    }
    EXPECT_EQ(heap_live_count, 0);
  }
  for (const std::string& n : present) EXPECT_TRUE(listed.count(n)) << n << " has no expected result";
}

}  // namespace
