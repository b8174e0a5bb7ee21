// Fuzzes the formatter, the console's UTF-8 decoding, the load-option walk
// with its "%.*ls" conversion, and the option parser. Buffers are sized
// exactly so that the sanitizer sees any access past them.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <cstdlib>
#include <vector>

#include "tests/host/text/doubles.h"
#include "uefi/cmdline.h"
#include "uefi/console.h"
#include "uefi/format.h"

namespace {

// Aborts by hand instead of using assert, so a broken rule still stops the fuzzer in builds that
// define NDEBUG.
void check(bool condition) {
  if (!condition) std::abort();
}

void fuzz_console(const uint8_t* data, size_t size) {
  std::vector<char> text(data, data + size);
  // The input may hold zero bytes of its own; this one makes sure that there is an end when it
  // holds none.
  text.push_back(0);
  reset_doubles();
  console_write(text.data());
  for (const std::u16string& chunk : written_chunks) check(chunk.size() <= 127);
}

// Checks the length walk and the formatter against each other: the length found by the first is
// the precision and the buffer size for the second. An odd last byte of the input is dropped.
void fuzz_load_options(const uint8_t* data, size_t size) {
  size_t count = size / 2;
  // The extra byte keeps the request above zero when count is 0. A 16-bit read past the last unit
  // still crosses the end of the block.
  uint16_t* units = static_cast<uint16_t*>(malloc(count * 2 + 1));
  memcpy(units, data, count * 2);
  CmdlineLength walked = cmdline_length_of_units(count ? units : nullptr, static_cast<uint32_t>(count));
  check(walked.length <= CMDLINE_MAX_LENGTH);
  uint32_t n = walked.length;
  char* line = static_cast<char*>(malloc(n + 1));
  if (count != 0) {
    int32_t produced = format_string(line, n + 1, "%.*ls", static_cast<int>(n), units);
    check(produced >= 0 && static_cast<uint32_t>(produced) <= n);
    // The text may end up to 3 bytes short of the walked length, but no more: with n = 10, results
    // from 7 to 10 pass.
    check(produced + 3 >= static_cast<int32_t>(n));
    check(strlen(line) == static_cast<size_t>(produced));
    std::vector<char> copy(line, line + produced + 1);
    apply_options(copy.data());
  }
  free(line);
  free(units);
}

void fuzz_options(const uint8_t* data, size_t size) {
  char* line = static_cast<char*>(malloc(size + 1));
  memcpy(line, data, size);
  line[size] = 0;
  apply_options(line);
  free(line);
  check(log_level == 4 || log_level == 7 || log_level == 10);
  // Put back to 7, so that an option in this input does not carry over into the next one.
  log_level = 7;
}

void fuzz_format(const uint8_t* data, size_t size) {
  if (size < 1) return;
  uint32_t out_size = data[0] % 48;
  std::vector<char> format(data + 1, data + size);
  format.push_back(0);
  size_t conversions = 0;
  for (char c : format) conversions += c == '%' || c == '*';
  // Each '%' or '*' can take an argument, so their number is capped below the number of pointers
  // passed in the call.
  if (conversions > 16) return;
  // Every argument is a pointer to text that is valid as bytes and as
  // UTF-16; integer conversions read the pointer's bits.
  alignas(4) static const uint16_t text[] = {'a', 0x00E9, 0xD83D, 0xDE00, 0xDC00, 0};
  const void* a = text;
  char* out = out_size ? static_cast<char*>(malloc(out_size)) : nullptr;
  int32_t produced =
      format_string(out, out_size, format.data(), a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a, a);
  if (out_size != 0) {
    check(memchr(out, 0, out_size) != nullptr);
    // A result of out_size or more is allowed and means that the text was cut; only a result that
    // fits must point at the terminator.
    if (produced >= 0 && static_cast<uint32_t>(produced) < out_size) check(out[produced] == 0);
  }
  free(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  switch (data[0] & 3) {
    case 0:
      fuzz_console(data + 1, size - 1);
      break;
    case 1:
      fuzz_load_options(data + 1, size - 1);
      break;
    case 2:
      fuzz_options(data + 1, size - 1);
      break;
    default:
      fuzz_format(data + 1, size - 1);
      break;
  }
  return 0;
}
