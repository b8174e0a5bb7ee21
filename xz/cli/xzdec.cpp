// orvex-xzdec: decodes one XZ stream with the project's decoder in a single
// call, the way the boot road does.
//
//   orvex-xzdec [-s SIZE] [-o OUT] [-t] [-r N] IN
//
// The output is bounded by SIZE when given, else by the uncompressed size
// that the index of the first stream in IN states (the stream the decoder
// decodes; anything after it is left alone). That index and the footer after
// it are found by following the stream's own records from its header: each
// block's header size, its stated compressed size or else its LZMA2 chunk
// headers, padding and check, then the index's records; the time is linear
// in the file's size. -o writes the decoded bytes to OUT ("-" or no -o:
// standard output; -n: nowhere). -t prints the decoding time and speed on
// standard error; -r N decodes N times (for timing).
//
// Exit status: 0 when the stream decoded; otherwise the DecodeResult value
// (3 no memory, 5 bad format, 6 unsupported options, 7 corrupt data,
// 8 stalled, 0/2/4 decoder fault); 10 for usage or file errors; 11 when no
// -s was given and the first stream's records do not lead to a sound index
// and footer (the input ends first, an invalid chunk control byte, a CRC32,
// size or footer letters that do not match).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "include/byte_order.h"
#include "include/decoder.h"
#include "xz/xz_records.h"

extern "C" {
extern uintptr_t heap_start, heap_end, heap_next;
extern int32_t heap_live_count;
}

namespace {

constexpr int EXIT_USAGE = 10;
constexpr int EXIT_NO_SIZE = 11;

const char* result_message(DecodeResult r) {
  switch (r) {
    case DECODE_FINISHED: return "ok";
    case DECODE_NO_MEMORY: return "XZ decompressor ran out of memory";
    case DECODE_BAD_FORMAT: return "Input is not in the XZ format (wrong magic bytes)";
    case DECODE_UNSUPPORTED_OPTIONS:
      return "Input was encoded with settings that are not supported by this XZ decoder";
    case DECODE_CORRUPT_DATA:
    case DECODE_STALLED: return "XZ-compressed data is corrupt";
    default: return "Bug in the XZ decompressor";
  }
}

// A file's bytes: mapped when it is a named regular file, else read whole.
struct InputFile {
  const uint8_t* data;
  size_t size;
  void* map;
  std::vector<uint8_t> copy;
};

bool open_input(const char* path, InputFile* in) {
  const bool from_stdin = std::strcmp(path, "-") == 0;
  const int fd = from_stdin ? 0 : open(path, O_RDONLY);
  if (fd < 0) return false;
  in->map = nullptr;
  struct stat st;
  // Standard input is read from where it stands, never mapped from offset 0.
  if (!from_stdin && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    void* m = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (m != MAP_FAILED) {
      in->map = m;
      in->data = static_cast<const uint8_t*>(m);
      in->size = static_cast<size_t>(st.st_size);
    }
  }
  bool ok = true;
  if (in->map == nullptr) {
    uint8_t chunk[1 << 16];
    for (;;) {
      const ssize_t n = read(fd, chunk, sizeof chunk);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        ok = false;
        break;
      }
      in->copy.insert(in->copy.end(), chunk, chunk + n);
    }
    in->data = in->copy.data();
    in->size = in->copy.size();
  }
  if (!from_stdin) close(fd);
  return ok;
}

// Output room of size bytes, in large pages where the system has them (far
// fewer page faults). Pages come as the decoder writes them: the size may be
// a bound given with -s, or what a damaged index claims, far above the
// output.
uint8_t* map_output(size_t size) {
  constexpr size_t LARGE_PAGE = 2u << 20;
  const size_t length = size + LARGE_PAGE;
  void* m = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) return nullptr;
  uint8_t* p = reinterpret_cast<uint8_t*>((reinterpret_cast<uintptr_t>(m) + LARGE_PAGE - 1) & ~(LARGE_PAGE - 1));
#ifdef MADV_HUGEPAGE
  madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

bool write_all(int fd, const uint8_t* data, size_t size) {
  while (size > 0) {
    const ssize_t n = write(fd, data, size < (1u << 30) ? size : (1u << 30));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool read_vli(const uint8_t* d, size_t end, size_t* pos, uint64_t* value) {
  *value = 0;
  for (int shift = 0; shift < 63; shift += 7) {
    if (*pos >= end) return false;
    const uint8_t byte = d[(*pos)++];
    *value |= static_cast<uint64_t>(byte & 0x7F) << shift;
    if ((byte & 0x80) == 0) return true;
  }
  return false;
}

// Size of each block's check field by the check kind, the low four bits of
// the stream flags' second byte.
constexpr uint8_t CHECK_FIELD_SIZE[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};

// The value of a 2-byte big-endian chunk size field (size - 1).
size_t chunk_size(const uint8_t* p) { return ((static_cast<size_t>(p[0]) << 8) | p[1]) + 1; }

// Steps over the LZMA2 chunks of a block from *pos through its end byte.
// False when a control byte is invalid or the input ends first.
bool skip_lzma2_chunks(const uint8_t* d, size_t len, size_t* pos) {
  for (;;) {
    if (*pos >= len) return false;
    const uint8_t control = d[(*pos)++];
    if (control == LZMA2_CONTROL_END) return true;
    size_t fields, packed;
    if (control >= LZMA2_CONTROL_LZMA) {
      // Unpacked size (its high bits are in the control byte), packed size,
      // and a properties byte from 0xC0 on.
      fields = control >= LZMA2_CONTROL_NEW_PROPERTIES ? 5 : 4;
      if (len - *pos < fields) return false;
      packed = chunk_size(d + *pos + 2);
    } else if (control <= LZMA2_CONTROL_STORED) {
      fields = 2;
      if (len - *pos < fields) return false;
      packed = chunk_size(d + *pos);
    } else {
      return false;
    }
    if (len - *pos - fields < packed) return false;
    *pos += fields + packed;
  }
}

// Offset of the index of the stream that begins the file, found by stepping
// over its blocks: each block's header (by its size byte), its data (by the
// compressed size the header states, else chunk by chunk), padding to 4 and
// the check field. False when the input ends first or a chunk cannot be
// followed. The stream header's magic and CRC32 are left to the decoder.
bool find_index(const uint8_t* d, size_t len, size_t* index) {
  if (len < STREAM_HEADER_SIZE) return false;
  const size_t check = CHECK_FIELD_SIZE[d[7] & 0x0F];
  size_t pos = STREAM_HEADER_SIZE;
  for (;;) {
    if (pos >= len) return false;
    if (d[pos] == INDEX_INDICATOR) break;
    const size_t header = (static_cast<size_t>(d[pos]) + 1) * 4;
    if (len - pos < header) return false;
    size_t data_end = pos + header;
    if (d[pos + 1] & BLOCK_FLAG_PACKED_SIZE) {
      size_t field = pos + 2;
      uint64_t packed;
      if (!read_vli(d, data_end - CRC32_SIZE, &field, &packed) || packed > len - data_end) return false;
      data_end += static_cast<size_t>(packed);
    } else if (!skip_lzma2_chunks(d, len, &data_end)) {
      return false;
    }
    const size_t skip = (4 - data_end % 4) % 4 + check;
    if (len - data_end < skip) return false;
    pos = data_end + skip;
  }
  *index = pos;
  return true;
}

// The index at d[start] (indicator, records, zero padding, CRC32), the input
// ending at len: true when it is sound and its blocks fill blocks_bytes
// exactly; *size is then the sum of their uncompressed sizes and *end the
// offset after its CRC32.
bool read_index(const uint8_t* d, size_t start, size_t len, uint64_t blocks_bytes, uint64_t* size, size_t* end) {
  if (start >= len || d[start] != INDEX_INDICATOR) return false;
  size_t pos = start + 1;
  uint64_t count, unpadded, uncompressed, blocks = 0, sum = 0;
  if (!read_vli(d, len, &pos, &count)) return false;
  for (uint64_t i = 0; i < count; ++i) {
    if (!read_vli(d, len, &pos, &unpadded) || !read_vli(d, len, &pos, &uncompressed)) return false;
    if (unpadded > blocks_bytes || uncompressed > 0xFFFFFFFFu) return false;
    blocks += (unpadded + 3) & ~static_cast<uint64_t>(3);
    sum += uncompressed;
    if (blocks > blocks_bytes) return false;
  }
  for (; ((pos - start) & 3) != 0; ++pos)
    if (pos >= len || d[pos] != 0) return false;
  if (blocks != blocks_bytes || len - pos < CRC32_SIZE) return false;
  if (update_crc32(d + start, static_cast<uint32_t>(pos - start), 0) != read_le32(d + pos)) return false;
  *size = sum;
  *end = pos + CRC32_SIZE;
  return true;
}

// Uncompressed size of the stream that begins the file, the one the decoder
// decodes, from that stream's own records: its blocks lead to its index, the
// index to its footer. True when the index is sound and its blocks fill the
// bytes from the stream header to it, and the footer right after it has the
// footer letters, a sound CRC32 and the index's size. Whatever follows the
// stream (another stream, a size word, padding) is never read; the time is
// linear in the stream's size.
bool size_of_first_stream(const uint8_t* d, size_t len, uint64_t* size) {
  size_t index, footer;
  if (!find_index(d, len, &index)) return false;
  if (!read_index(d, index, len, index - STREAM_HEADER_SIZE, size, &footer)) return false;
  if (len - footer < STREAM_FOOTER_SIZE) return false;
  const uint8_t* f = d + footer;
  if (f[10] != STREAM_FOOTER_MAGIC[0] || f[11] != STREAM_FOOTER_MAGIC[1]) return false;
  if (update_crc32(f + 4, 6, 0) != read_le32(f)) return false;
  return (static_cast<uint64_t>(read_le32(f + 4)) + 1) * 4 == footer - index;
}

int usage() {
  std::fprintf(stderr, "usage: orvex-xzdec [-s SIZE] [-o OUT | -n] [-t] [-r N] IN\n");
  return EXIT_USAGE;
}

}  // namespace

int main(int argc, char** argv) {
  const char* in_path = nullptr;
  const char* out_path = "-";
  bool timing = false;
  bool have_size = false;
  uint64_t size = 0;
  long repeat = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-s") == 0 && i + 1 < argc) {
      char* end = nullptr;
      size = std::strtoull(argv[++i], &end, 0);
      if (end == nullptr || *end != 0) return usage();
      have_size = true;
    } else if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc) {
      out_path = argv[++i];
    } else if (std::strcmp(argv[i], "-n") == 0) {
      out_path = nullptr;
    } else if (std::strcmp(argv[i], "-t") == 0) {
      timing = true;
    } else if (std::strcmp(argv[i], "-r") == 0 && i + 1 < argc) {
      repeat = std::strtol(argv[++i], nullptr, 0);
      if (repeat < 1) return usage();
    } else if (in_path == nullptr && (argv[i][0] != '-' || argv[i][1] == 0)) {
      in_path = argv[i];
    } else {
      return usage();
    }
  }
  if (in_path == nullptr) return usage();

  InputFile input;
  if (!open_input(in_path, &input)) {
    std::fprintf(stderr, "orvex-xzdec: cannot read %s\n", in_path);
    return EXIT_USAGE;
  }
  if (input.size > 0xFFFFFFFFu) {
    std::fprintf(stderr, "orvex-xzdec: input larger than 4 GiB\n");
    return EXIT_USAGE;
  }
  build_crc32_table();
  if (!have_size && !size_of_first_stream(input.data, input.size, &size)) {
    std::fprintf(stderr, "orvex-xzdec: no uncompressed size in the index; give -s SIZE\n");
    return EXIT_NO_SIZE;
  }
  if (size > 0xFFFFFFFFu) {
    std::fprintf(stderr, "orvex-xzdec: output larger than 4 GiB\n");
    return EXIT_USAGE;
  }

  // The decoder's working memory comes from a 64 KiB heap, as on the target.
  static uint8_t heap[64 * 1024] __attribute__((aligned(8)));
  heap_start = reinterpret_cast<uintptr_t>(heap);
  heap_end = heap_start + sizeof heap;
  heap_next = 0;
  heap_live_count = 0;

  uint8_t* const output = map_output(static_cast<size_t>(size));
  if (output == nullptr) {
    std::fprintf(stderr, "orvex-xzdec: no memory for %llu output bytes\n", static_cast<unsigned long long>(size));
    return EXIT_USAGE;
  }
  DecoderBuffers b = {input.data, 0, static_cast<uint32_t>(input.size), output, 0,
                      static_cast<uint32_t>(size)};
  DecodeResult r = DECODE_FINISHED;
  double best = 1e30;
  for (long i = 0; i < repeat; ++i) {
    StreamDecoder* s = create_stream_decoder(DECODER_MODE_SINGLE_CALL, 0);
    if (s == nullptr) {
      r = DECODE_NO_MEMORY;
      break;
    }
    b.input_used = 0;
    b.output_used = 0;
    const auto t0 = std::chrono::steady_clock::now();
    r = run_stream_decoder(s, &b);
    const auto t1 = std::chrono::steady_clock::now();
    destroy_stream_decoder(s);
    const double seconds = std::chrono::duration<double>(t1 - t0).count();
    if (seconds < best) best = seconds;
    if (r != DECODE_FINISHED) break;
  }
  if (r != DECODE_FINISHED) {
    std::fprintf(stderr, "orvex-xzdec: %s (result %u)\n", result_message(r), static_cast<unsigned>(r));
    return static_cast<int>(r);
  }
  if (timing)
    std::fprintf(stderr, "orvex-xzdec: %u bytes in %.3f ms, %.1f MB/s\n", b.output_used, best * 1e3,
                 b.output_used / best / 1e6);
  if (out_path != nullptr) {
    const bool to_stdout = std::strcmp(out_path, "-") == 0;
    const int fd = to_stdout ? 1 : open(out_path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (fd < 0 || !write_all(fd, output, b.output_used) || (!to_stdout && close(fd) != 0)) {
      std::fprintf(stderr, "orvex-xzdec: cannot write %s\n", out_path);
      return EXIT_USAGE;
    }
  }
  return 0;
}
