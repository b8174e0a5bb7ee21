// The freestanding string and memory routines (libc/string.cpp, built for
// the host with an orvex_ prefix) against their standard meanings.
#include <gtest/gtest.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

extern "C" {
void* orvex_memcpy(void* dest, const void* src, size_t n);
void* orvex_memmove(void* dest, const void* src, size_t n);
void* orvex_memset(void* dest, int c, size_t n);
int orvex_memcmp(const void* a, const void* b, size_t n);
void* orvex_memchr(const void* s, int c, size_t n);
size_t orvex_strlen(const char* s);
size_t orvex_strnlen(const char* s, size_t max);
int orvex_strcmp(const char* a, const char* b);
int orvex_strncmp(const char* a, const char* b, size_t n);
char* orvex_strchr(const char* s, int c);
char* orvex_strrchr(const char* s, int c);
char* orvex_strstr(const char* haystack, const char* needle);
}

namespace {

// The standard fixes only the sign of a comparison result, not its size, so results are reduced to
// -1, 0 or 1 before two implementations are compared.
int sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Fills v[i] with i * 7 + 3 modulo 256: 3, 10, 17 and so on, with v[36] = 255 and v[37] = 6. As 7
// is odd, no value repeats within 256 bytes, so a copy from a wrong offset shows up as a
// difference.
std::vector<uint8_t> pattern(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(i * 7 + 3);
  return v;
}

TEST(Libc, CopiesAndMovesTable) {
  struct Case {
    const char* name;
    size_t dest, src, n;  // offsets into one 128-byte buffer
    bool move_only;       // overlapping: only memmove is defined
  } cases[] = {
      {"aligned, whole words", 64, 0, 32, false},
      {"aligned, with a tail", 64, 0, 31, false},
      {"unaligned source", 64, 1, 40, false},
      {"unaligned destination", 65, 0, 40, false},
      {"zero bytes", 64, 0, 0, false},
      {"overlap, destination above", 8, 0, 60, true},
      {"overlap, destination below", 0, 8, 60, true},
      {"overlap by one byte, unaligned", 5, 4, 50, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int move = 0; move < 2; ++move) {
      if (c.move_only && !move) continue;
      // Both buffers start equal and are compared over all 128 bytes, so a write before or after
      // the destination fails the case as much as a wrong copy does.
      std::vector<uint8_t> ours = pattern(128), want = pattern(128);
      void* r = move ? orvex_memmove(&ours[c.dest], &ours[c.src], c.n) : orvex_memcpy(&ours[c.dest], &ours[c.src], c.n);
      memmove(&want[c.dest], &want[c.src], c.n);
      EXPECT_EQ(r, &ours[c.dest]);
      EXPECT_EQ(ours, want) << (move ? "memmove" : "memcpy");
    }
  }
}

TEST(Libc, SetTable) {
  struct Case {
    const char* name;
    size_t offset, n;
    int c;
  } cases[] = {
      {"aligned words", 8, 32, 0xAB},
      {"unaligned head and tail", 3, 29, 0x5A},
      {"value above a byte keeps its low byte", 1, 10, 0x1FF},
      {"zero bytes", 5, 0, 1},
      {"one byte", 6, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> ours = pattern(64), want = pattern(64);
    EXPECT_EQ(orvex_memset(&ours[c.offset], c.c, c.n), &ours[c.offset]);
    memset(&want[c.offset], c.c, c.n);
    // The filler pattern around the range must survive, and 0x1FF must store 0xFF, as memset
    // converts the value to unsigned char.
    EXPECT_EQ(ours, want);
  }
}

TEST(Libc, CompareTable) {
  struct Case {
    const char* name;
    const char* a;
    const char* b;
    size_t n;
  } cases[] = {
      {"equal", "device_type", "device_type", 12},
      {"first differs", "memory", "nemory", 6},
      {"bytes above 0x7F compare unsigned", "\x80", "\x01", 1},
      {"shorter is smaller", "mem", "memory", 7},
      {"difference past n", "abcX", "abcY", 3},
      {"n = 0", "a", "b", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign(orvex_strncmp(c.a, c.b, c.n)), sign(strncmp(c.a, c.b, c.n)));
    EXPECT_EQ(sign(orvex_strcmp(c.a, c.b)), sign(strcmp(c.a, c.b)));
    // memcmp does not stop at a NUL, so n is used only when it is below the size of both strings,
    // else 0. For "mem" and "memory" with n = 7 the sizes are 4 and 7, so m = 0; for "memory" and
    // "nemory" with n = 6 both are 7, so m = 6.
    const size_t m = c.n < strlen(c.a) + 1 && c.n < strlen(c.b) + 1 ? c.n : 0;
    EXPECT_EQ(sign(orvex_memcmp(c.a, c.b, m)), sign(memcmp(c.a, c.b, m)));
  }
}

TEST(Libc, SearchTable) {
  // The terminator after "bootargs" is at index 16, "tail" fills 17 to 20 and the literal's own
  // NUL is at 21: 22 bytes, which is why memchr below may be given 22.
  const char* text = "/chosen/bootargs\0tail";
  struct Case {
    const char* name;
    const char* s;
    int c;
  } cases[] = {
      {"found", text, 'o'},
      {"not found", text, 'z'},
      {"the terminator", text, 0},
      {"first character", text, '/'},
      {"value above a byte", text, 0x100 + 'b'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(orvex_strchr(c.s, c.c), strchr(c.s, c.c));
    EXPECT_EQ(orvex_strrchr(c.s, c.c), strrchr(c.s, c.c));
    EXPECT_EQ(orvex_memchr(c.s, c.c, 22), memchr(c.s, c.c, 22));
  }
  EXPECT_EQ(orvex_memchr(text, 'l', 17), nullptr) << "memchr stops at n";
  EXPECT_EQ(orvex_memchr(text, 'l', 21), text + 20) << "memchr looks past a NUL";
  EXPECT_EQ(orvex_strlen(text), 16u);
  EXPECT_EQ(orvex_strnlen(text, 5), 5u);
  EXPECT_EQ(orvex_strnlen(text, 100), 16u);
  EXPECT_EQ(orvex_strnlen("", 0), 0u);
  struct Find {
    const char* name;
    const char* haystack;
    const char* needle;
  } finds[] = {
      {"empty needle", "initrd=", ""},
      {"at the start", "initrd=a dtb=b", "initrd="},
      {"later", "x initrd=a dtb=b", "dtb="},
      {"overlapping candidate", "aaab", "aab"},
      {"missing", "initrd", "initrd="},
      {"empty haystack", "", "a"},
  };
  for (const Find& f : finds) {
    SCOPED_TRACE(f.name);
    // Both calls get the same haystack pointer, so equal results mean the same position. In "aaab"
    // the try at index 0 fails at its third character and the match starts at 1, inside the failed
    // candidate.
    EXPECT_EQ(orvex_strstr(f.haystack, f.needle), strstr(f.haystack, f.needle));
  }
}

}  // namespace
