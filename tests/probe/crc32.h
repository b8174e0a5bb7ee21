// CRC-32 (IEEE, reflected, as in the XZ check) of the probe's reports, bit
// by bit: the probe runs once and has no room to spare for a table.
#pragma once
#include <stdint.h>

static inline uint32_t probe_crc32(const uint8_t* data, uint32_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (uint32_t i = 0; i < size; i++) {
    crc ^= data[i];
    for (int bit = 0; bit < 8; bit++) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}
