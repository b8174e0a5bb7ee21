// Event texts of the start-up side. There is no output device: a text is
// read up to its NUL and written nowhere.
#pragma once

inline void report_text(const char* text) {
  const volatile char* p = text;
  while (*p != 0) ++p;
}
