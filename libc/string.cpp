// Freestanding memory and string routines with their standard meanings.
// Built with -fno-builtin and without loop-to-call rewriting, so that none
// of them turns into a call to itself.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

extern "C" {

// Copies upward from the lowest address. memmove relies on that direction for overlapping ranges
// with dest below src, so it must not change.
void* memcpy(void* dest, const void* src, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  // The OR has its low two bits clear only when both addresses are word-aligned: 0x1000 and 0x1002
  // give 2, and the byte loop does all the work.
  if (((reinterpret_cast<uintptr_t>(d) | reinterpret_cast<uintptr_t>(s)) & 3) == 0) {
    for (; n >= 4; n -= 4, d += 4, s += 4)
      *reinterpret_cast<uint32_t*>(d) = *reinterpret_cast<const uint32_t*>(s);
  }
  while (n--) *d++ = *s++;
  return dest;
}

void* memmove(void* dest, const void* src, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  const unsigned char* s = static_cast<const unsigned char*>(src);
  if (d == s || n == 0) return dest;
  // An upward copy is right here even with overlap below the source, because each source byte is
  // read before the copy overwrites it.
  if (d < s || d >= s + n) return memcpy(dest, src, n);
  // Overlap with the destination above the source: copy from the top.
  while (n--) d[n] = s[n];
  return dest;
}

void* memset(void* dest, int c, size_t n) {
  unsigned char* d = static_cast<unsigned char*>(dest);
  const unsigned char v = static_cast<unsigned char>(c);
  // At most three single bytes bring d to a word boundary, so the word stores below are aligned.
  while (n && (reinterpret_cast<uintptr_t>(d) & 3)) {
    *d++ = v;
    --n;
  }
  // Repeats the byte in all four lanes: 0xAB becomes 0xABABABAB.
  const uint32_t word = v * 0x01010101u;
  for (; n >= 4; n -= 4, d += 4) *reinterpret_cast<uint32_t*>(d) = word;
  while (n--) *d++ = v;
  return dest;
}

// Bytes compare as unsigned, so 0x80 ranks above 0x7F; n == 0 gives 0.
int memcmp(const void* a, const void* b, size_t n) {
  const unsigned char* x = static_cast<const unsigned char*>(a);
  const unsigned char* y = static_cast<const unsigned char*>(b);
  for (; n; --n, ++x, ++y)
    if (*x != *y) return *x < *y ? -1 : 1;
  return 0;
}

void* memchr(const void* s, int c, size_t n) {
  const unsigned char* p = static_cast<const unsigned char*>(s);
  const unsigned char v = static_cast<unsigned char>(c);
  for (; n; --n, ++p)
    if (*p == v) return const_cast<unsigned char*>(p);
  return nullptr;
}

size_t strlen(const char* s) {
  const char* p = s;
  while (*p) ++p;
  return static_cast<size_t>(p - s);
}

size_t strnlen(const char* s, size_t max) {
  size_t n = 0;
  while (n < max && s[n]) ++n;
  return n;
}

// Testing *x alone is enough to stop at either end: if b ends first, the bytes differ.
int strcmp(const char* a, const char* b) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  while (*x && *x == *y) ++x, ++y;
  return *x == *y ? 0 : (*x < *y ? -1 : 1);
}

int strncmp(const char* a, const char* b, size_t n) {
  const unsigned char* x = reinterpret_cast<const unsigned char*>(a);
  const unsigned char* y = reinterpret_cast<const unsigned char*>(b);
  for (; n; --n, ++x, ++y) {
    if (*x != *y) return *x < *y ? -1 : 1;
    // Both strings end here, so nothing behind the terminator is read.
    if (*x == 0) return 0;
  }
  return 0;
}

char* strchr(const char* s, int c) {
  const char v = static_cast<char>(c);
  for (;; ++s) {
    // The match is tested before the end, so searching for 0 returns the terminator's address;
    // strrchr keeps the same order.
    if (*s == v) return const_cast<char*>(s);
    if (*s == 0) return nullptr;
  }
}

char* strrchr(const char* s, int c) {
  const char v = static_cast<char>(c);
  const char* last = nullptr;
  for (;; ++s) {
    if (*s == v) last = s;
    if (*s == 0) return const_cast<char*>(last);
  }
}

// An empty needle matches at the start. Near the end of haystack, strncmp stops at the terminator,
// which differs from the needle's next character.
char* strstr(const char* haystack, const char* needle) {
  const size_t n = strlen(needle);
  if (n == 0) return const_cast<char*>(haystack);
  for (; *haystack; ++haystack)
    if (*haystack == *needle && strncmp(haystack, needle, n) == 0) return const_cast<char*>(haystack);
  return nullptr;
}

}  // extern "C"
