// Host doubles for the firmware ends of the text code: the console chunks
// written and the texts handed to the graphics option parser.
#pragma once
#include <string>
#include <vector>

extern std::vector<std::u16string> written_chunks;
extern std::vector<std::string> video_option_texts;

// All chunks joined.
std::u16string written_text();
void reset_doubles();
