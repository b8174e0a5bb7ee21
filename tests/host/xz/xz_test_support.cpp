#include "tests/host/xz/xz_test_support.h"

#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

// The data is pushed against the guard page: with 4096-byte pages, size 5000 gives a body of 8192
// and data at offset 3192. So data has no particular alignment, and for size 0 it points at the
// guard page itself.
GuardedBuffer guarded_alloc(size_t size) {
  const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  const size_t body = (size + page - 1) / page * page;
  GuardedBuffer g;
  g.map_len = body + page;
  void* m = mmap(nullptr, g.map_len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) std::abort();
  g.map = static_cast<uint8_t*>(m);
  mprotect(g.map + body, page, PROT_NONE);
  g.data = g.map + body - size;
  g.size = size;
  return g;
}

GuardedBuffer guarded_copy(const Bytes& bytes) {
  GuardedBuffer g = guarded_alloc(bytes.size());
  if (!bytes.empty()) std::memcpy(g.data, bytes.data(), bytes.size());
  return g;
}

void guarded_free(GuardedBuffer& g) {
  munmap(g.map, g.map_len);
  g.map = nullptr;
}

void use_heap(size_t size) {
  static uint8_t* region = nullptr;
  static size_t region_size = 0;
  if (region_size < size) {
    if (region != nullptr) munmap(region, region_size);
    // MAP_NORESERVE lets tests ask for 200 MiB cheaply, as pages get memory when touched.
    void* m = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) std::abort();
    region = static_cast<uint8_t*>(m);
    region_size = size;
  }
  heap_start = reinterpret_cast<uintptr_t>(region);
  heap_end = heap_start + size;
  // Zero means that no block has been taken yet; the first one must still land at heap_start.
  heap_next = 0;
  heap_live_count = 0;
  build_crc32_table();
}

Decoded decode_single(const Bytes& input, size_t output_len) {
  use_heap(64 * 1024);
  GuardedBuffer in = guarded_copy(input);
  GuardedBuffer out = guarded_alloc(output_len);
  StreamDecoder* s = create_stream_decoder(DECODER_MODE_SINGLE_CALL, 0);
  Decoded d{DECODE_NO_MEMORY, 0, 0, {}};
  if (s != nullptr) {
    DecoderBuffers b = {in.data, 0, static_cast<uint32_t>(input.size()), out.data, 0,
                        static_cast<uint32_t>(output_len)};
    d.result = run_stream_decoder(s, &b);
    d.input_used = b.input_used;
    d.output_used = b.output_used;
    // On failure the whole buffer is copied, because output_used is then set back and would hide
    // bytes already written.
    d.output.assign(out.data, out.data + (d.result == DECODE_FINISHED ? b.output_used : output_len));
    destroy_stream_decoder(s);
  }
  guarded_free(in);
  guarded_free(out);
  return d;
}

Decoded decode_multi(const Bytes& input, DecoderMode mode, uint32_t dictionary_limit, size_t in_step,
                     size_t out_step, size_t output_capacity) {
  use_heap(size_t{200} << 20);
  Decoded d{DECODE_NO_MEMORY, 0, 0, {}};
  StreamDecoder* s = create_stream_decoder(mode, dictionary_limit);
  if (s == nullptr) return d;
  Bytes output(output_capacity + 1);
  DecoderBuffers b = {input.data(), 0, 0, output.data(), 0, 0};
  for (;;) {
    // The limit moves with what was consumed, not with what was offered. Once both limits are at
    // their ends, two idle calls yield a stall, which ends the loop.
    b.input_len = static_cast<uint32_t>(std::min(input.size(), b.input_used + in_step));
    b.output_len = static_cast<uint32_t>(std::min(output_capacity, b.output_used + out_step));
    d.result = run_stream_decoder(s, &b);
    if (d.result != DECODE_CONTINUE) break;
  }
  destroy_stream_decoder(s);
  d.input_used = b.input_used;
  d.output_used = b.output_used;
  output.resize(b.output_used);
  d.output = output;
  return d;
}

int run_xzdec(const Bytes& file, const std::string& path, const std::string& options) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (f == nullptr) return -1;
  const bool written = std::fwrite(file.data(), 1, file.size(), f) == file.size();
  if (std::fclose(f) != 0 || !written) return -1;
  const int status = std::system((std::string(ORVEX_XZDEC) + " " + options + " " + path + " 2>/dev/null").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives the same empty result as an empty file, so callers that need
// contents must check.
Bytes read_binary(const std::string& path) {
  Bytes data;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return data;
  uint8_t chunk[65536];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) data.insert(data.end(), chunk, chunk + n);
  std::fclose(f);
  return data;
}

bool file_exists(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}
