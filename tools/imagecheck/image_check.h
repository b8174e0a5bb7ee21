// Reads a boot image and checks every header field and region: the
// ImageHeader words, the PE32 headers and sections, the ExtensionTable, the
// payload's XZ stream bounds, uncompressed_size_word and the address slots.
#pragma once
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

// Prints one line per field ("name value ok" / "... FAIL: why") to `out`
// (may be null) and returns the number of failed checks. Without
// check_payload the XZ stream itself is not looked at.
int check_image(const uint8_t* image, size_t size, bool check_payload, FILE* out);
