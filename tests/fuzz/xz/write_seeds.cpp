// Writes a few crafted streams (stored and LZMA chunks, matches, repeats,
// the ARM converter, several blocks) into a directory as fuzzing seeds.
#include <cstdio>
#include <string>

#include "tests/host/xz/xz_writer.h"

namespace {

// The directory must already exist, since fopen does not create it. A path that cannot be opened
// is skipped, and main still returns 0.
void write_file(const std::string& path, const Bytes& b) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return;
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string dir = argv[1];
  Bytes text;
  for (const char* p = "Seeds for the XZ decoder: literals, matches and repeats. "; *p; ++p) text.push_back(*p);
  Bytes plain;
  // The same symbols yield both the compressed chunk and, through plain, the bytes they stand for.
  // 273 is the longest match LZMA can encode.
  const Bytes lzma = lzma2_single_chunk(
      {literal('a'), literal('b'), literal('c'), match(2, 20), rep(0, 5), short_rep(), literal('z'), match(5, 273)},
      &plain);
  write_file(dir + "/lzma-crc32.xz", one_block_stream(1, false, lzma, plain));
  write_file(dir + "/lzma-arm-none.xz", one_block_stream(0, true, lzma, plain));
  Bytes stored = lzma2_stored_chunks(text, true);
  // A zero control byte ends LZMA2 data. It has to be added before block a is built, because that
  // header takes stored.size().
  stored.push_back(0);
  write_file(dir + "/stored.xz", one_block_stream(1, false, stored, text));
  WrittenBlock a{block_header_from_fields(block_fields(true, 0, stored.size(), text.size())), stored, text};
  WrittenBlock b{block_header_from_fields(block_fields(false, 1)), lzma, plain};
  write_file(dir + "/two-blocks.xz", assemble_stream(1, {a, b}));
  write_file(dir + "/empty.xz", assemble_stream(0, {}));
  return 0;
}
