/*
 * Records as string copies what the console writer and the video option parser receive; both lists
 * keep growing until reset_doubles empties them, so a test resets them first.
 */
#include "tests/host/text/doubles.h"

#include <stdint.h>

#include "uefi/console.h"

std::vector<std::u16string> written_chunks;
std::vector<std::string> video_option_texts;

uint32_t console_write_ucs2(const char16_t* text) {
  written_chunks.emplace_back(text);
  return 0;
}

void parse_video_options(const char* text) { video_option_texts.emplace_back(text); }

std::u16string written_text() {
  std::u16string all;
  for (const std::u16string& chunk : written_chunks) all += chunk;
  return all;
}

void reset_doubles() {
  written_chunks.clear();
  video_option_texts.clear();
}
