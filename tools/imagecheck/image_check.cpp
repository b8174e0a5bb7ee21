// Boot image checker: every field is printed with its value and the rule it
// must meet; the rules are those of the image format.
#include "tools/imagecheck/image_check.h"

#include <stdarg.h>
#include <string.h>

#include "include/address_slots.h"
#include "include/byte_order.h"
#include "include/image_layout.h"

namespace {

struct Checker {
  const uint8_t* image;
  size_t size;
  FILE* out;
  int failures;
};

uint32_t le32(const Checker& c, size_t off) {
  if (off + 4 > c.size) return 0;
  return read_le32(c.image + off);
}

uint16_t le16(const Checker& c, size_t off) {
  if (off + 2 > c.size) return 0;
  return read_le16(c.image + off);
}

void line(Checker& c, bool ok, const char* name, uint32_t value, const char* rule, ...) {
  if (!ok) ++c.failures;
  if (c.out == nullptr) return;
  fprintf(c.out, "%-34s 0x%08x  ", name, value);
  va_list args;
  va_start(args, rule);
  if (ok) {
    fputs("ok", c.out);
  } else {
    fputs("FAIL: ", c.out);
    vfprintf(c.out, rule, args);
  }
  va_end(args);
  fputc('\n', c.out);
}

void expect_word(Checker& c, const char* name, size_t off, uint32_t want) {
  const uint32_t v = le32(c, off);
  line(c, v == want, name, v, "must be 0x%08x", want);
}

void expect_half(Checker& c, const char* name, size_t off, uint16_t want) {
  const uint16_t v = le16(c, off);
  line(c, v == want, name, v, "must be 0x%04x", want);
}

uint32_t crc32(const uint8_t* p, size_t n) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Multibyte integer of the XZ index; returns false when malformed.
bool read_varint(const uint8_t* p, size_t end, size_t* pos, uint64_t* value) {
  *value = 0;
  for (int i = 0; i < 9; ++i) {
    if (*pos >= end) return false;
    const uint8_t b = p[(*pos)++];
    *value |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
    if ((b & 0x80) == 0) return !(b == 0 && i != 0);
  }
  return false;
}

bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; ++i)
    if (p[i] != 0) return false;
  return true;
}

struct PayloadBounds {
  bool found;
  uint32_t start;  // first byte of the stream
  uint64_t uncompressed;
  uint32_t blocks;
  uint32_t check;
};

// Finds the stream that ends right before the size word, walking back from
// its footer through the index to the stream header.
PayloadBounds locate_stream(Checker& c, uint32_t stream_end, uint32_t limit_low) {
  PayloadBounds b = {false, 0, 0, 0, 0};
  const uint8_t* img = c.image;
  if (stream_end < limit_low + 24 || stream_end > c.size) {
    line(c, false, "xz footer", stream_end, "no room for a stream below the size word");
    return b;
  }
  const uint32_t footer = stream_end - 12;
  const bool footer_magic = img[footer + 10] == 'Y' && img[footer + 11] == 'Z';
  line(c, footer_magic, "xz footer magic", footer, "\"YZ\" must end the stream right before the size word");
  const bool footer_crc = crc32(img + footer + 4, 6) == le32(c, footer);
  line(c, footer_crc, "xz footer CRC32", le32(c, footer), "does not match backward size and flags");
  if (!footer_magic || !footer_crc) return b;
  const uint64_t index_size = (static_cast<uint64_t>(le32(c, footer + 4)) + 1) * 4;
  if (index_size > footer - limit_low) {
    line(c, false, "xz index size", static_cast<uint32_t>(index_size), "index larger than the payload area");
    return b;
  }
  const uint32_t index = footer - static_cast<uint32_t>(index_size);
  size_t pos = index;
  const size_t index_end = footer - 4;
  uint64_t count = 0, blocks_total = 0;
  bool ok = img[pos++] == 0 && read_varint(img, index_end, &pos, &count);
  for (uint64_t i = 0; ok && i < count; ++i) {
    uint64_t unpadded = 0, uncompressed = 0;
    ok = read_varint(img, index_end, &pos, &unpadded) && read_varint(img, index_end, &pos, &uncompressed);
    blocks_total += (unpadded + 3) & ~static_cast<uint64_t>(3);
    b.uncompressed += uncompressed;
  }
  ok = ok && pos <= index_end && all_zero(img + pos, index_end - pos) &&
       crc32(img + index, index_end - index) == le32(c, index_end);
  line(c, ok, "xz index", index, "malformed index or index CRC32");
  if (!ok) return b;
  b.blocks = static_cast<uint32_t>(count);
  if (blocks_total + 12 > index - limit_low) {
    line(c, false, "xz stream start", index, "blocks reach below the read-only data");
    return b;
  }
  b.start = index - static_cast<uint32_t>(blocks_total) - 12;
  static const uint8_t magic[6] = {0xFD, '7', 'z', 'X', 'Z', 0};
  const bool header_ok = memcmp(img + b.start, magic, 6) == 0 && crc32(img + b.start + 6, 2) == le32(c, b.start + 8);
  line(c, header_ok, "xz stream header", b.start, "no valid stream header where the index says the stream starts");
  const bool flags_ok = img[b.start + 6] == img[footer + 8] && img[b.start + 7] == img[footer + 9];
  line(c, flags_ok, "xz stream flags", img[b.start + 7], "header and footer flags differ");
  b.check = img[b.start + 7] & 0x0F;
  b.found = header_ok && flags_ok;
  return b;
}

enum class SlotKind { PAYLOAD_END, PAYLOAD_START, CODE, BSS, DRIVER_BSS };

struct SlotRow {
  uint32_t index;
  const char* symbol;
  SlotKind kind;
};

#define SLOT_ROW(name, symbol, kind) {name, #symbol, SlotKind::kind},
const SlotRow slot_rows[] = {ADDRESS_SLOTS(SLOT_ROW)};
#undef SLOT_ROW

}  // namespace

int check_image(const uint8_t* image, size_t size, bool check_payload, FILE* out) {
  Checker c = {image, size, out, 0};
  line(c, size >= 0x1000 + 0x200, "file size", static_cast<uint32_t>(size), "too small for the headers");
  if (size < 0x1200) return c.failures;

  // ImageHeader
  expect_word(c, "header[0x00] eor r5 (\"MZ\")", 0x00, 0xE2255A4D);
  expect_word(c, "header[0x04] eor r5", 0x04, 0xE2255A4D);
  for (uint32_t off = 0x08; off < 0x20; off += 4) expect_word(c, "header nop", off, 0xE1A00000);
  const uint32_t branch = le32(c, 0x20);
  const uint32_t target = 0x20 + 8 + (static_cast<uint32_t>(static_cast<int32_t>(branch << 8) >> 6));
  line(c, (branch >> 24) == 0xEA && target == 0x1000, "header[0x20] branch", branch,
       "must branch to 0x1000 (goes to 0x%x)", target);
  expect_word(c, "image magic", 0x24, 0x016F2818);
  expect_word(c, "load address", 0x28, 0);
  const uint32_t image_end = le32(c, 0x2C);
  line(c, image_end == size, "end of image", image_end, "must equal the file size 0x%zx", size);
  expect_word(c, "endianness marker", 0x30, 0x04030201);
  expect_word(c, "extension marker", 0x34, 0x45454545);
  const uint32_t ext = le32(c, 0x38);
  expect_word(c, "PE offset (e_lfanew)", 0x3C, 0x40);

  // PE signature and COFF header
  line(c, memcmp(image + 0x40, "PE\0\0", 4) == 0, "PE signature", le32(c, 0x40), "must be \"PE\\0\\0\"");
  expect_half(c, "Machine", 0x44, 0x01C2);
  expect_half(c, "NumberOfSections", 0x46, 2);
  expect_word(c, "TimeDateStamp", 0x48, 0);
  expect_word(c, "PointerToSymbolTable", 0x4C, 0);
  expect_word(c, "NumberOfSymbols", 0x50, 0);
  expect_half(c, "SizeOfOptionalHeader", 0x54, 0x90);
  expect_half(c, "Characteristics", 0x56, 0x0306);

  // Optional header
  expect_half(c, "Magic (PE32)", 0x58, 0x010B);
  line(c, image[0x5A] == 2 && image[0x5B] == 20, "linker version", le16(c, 0x5A), "must be 2.20");
  const uint32_t data_start = le32(c, 0x70);
  const uint32_t code_size = le32(c, 0x5C);
  const uint32_t data_vsize = le32(c, 0x60);
  line(c, code_size == data_start - 0x1000, "SizeOfCode", code_size, "must be BaseOfData - 0x1000");
  line(c, data_vsize == le32(c, 0xE8 + 40 + 8), "SizeOfInitializedData", data_vsize,
       "must equal .data VirtualSize");
  expect_word(c, "SizeOfUninitializedData", 0x64, 0);
  const uint32_t entry = le32(c, 0x68);
  line(c, entry >= 0x1000 && entry < ext && (entry & 3) == 0, "AddressOfEntryPoint", entry,
       "must be ARM code inside .text");
  expect_word(c, "BaseOfCode", 0x6C, 0x1000);
  line(c, data_start >= 0x2000 && (data_start & 0xFFF) == 0 && data_start < size, "BaseOfData", data_start,
       "must be a 4 KiB boundary inside the file");
  expect_word(c, "ImageBase", 0x74, 0);
  expect_word(c, "SectionAlignment", 0x78, 0x1000);
  expect_word(c, "FileAlignment", 0x7C, 0x200);
  expect_word(c, "OperatingSystemVersion", 0x80, 0);
  expect_word(c, "ImageVersion", 0x84, 3);
  expect_word(c, "SubsystemVersion", 0x88, 0);
  expect_word(c, "Win32VersionValue", 0x8C, 0);
  const uint32_t size_of_image = le32(c, 0x90);
  line(c, size_of_image == data_start + data_vsize && (size_of_image & 0xFFF) == 0, "SizeOfImage", size_of_image,
       "must be BaseOfData + .data VirtualSize, a multiple of 0x1000");
  expect_word(c, "SizeOfHeaders", 0x94, 0x1000);
  expect_word(c, "CheckSum", 0x98, 0);
  expect_half(c, "Subsystem (EFI application)", 0x9C, 10);
  expect_half(c, "DllCharacteristics", 0x9E, 0);
  line(c, all_zero(image + 0xA0, 0x14), "stack/heap sizes, LoaderFlags", 0, "must be 0");
  expect_word(c, "NumberOfRvaAndSizes", 0xB4, 6);
  line(c, all_zero(image + 0xB8, 0x30), "data directories", 0, "must be empty (no imports, no relocations)");

  // Section table
  line(c, memcmp(image + 0xE8, ".text\0\0\0", 8) == 0, ".text name", 0, "must be \".text\"");
  expect_word(c, ".text VirtualSize", 0xF0, code_size);
  expect_word(c, ".text VirtualAddress", 0xF4, 0x1000);
  expect_word(c, ".text SizeOfRawData", 0xF8, code_size);
  expect_word(c, ".text PointerToRawData", 0xFC, 0x1000);
  line(c, all_zero(image + 0x100, 12), ".text relocations, line numbers", 0, "must be 0");
  expect_word(c, ".text Characteristics", 0x10C, 0x60000020);
  line(c, memcmp(image + 0x110, ".data\0\0\0", 8) == 0, ".data name", 0, "must be \".data\"");
  const uint32_t data_raw = le32(c, 0x120);
  line(c, data_vsize >= data_raw + STARTUP_STACK_SIZE + DECOMPRESSOR_HEAP_SIZE, ".data VirtualSize", data_vsize,
       "must cover bss, the 4 KiB stack and the whole 64 KiB heap");
  expect_word(c, ".data VirtualAddress", 0x11C, data_start);
  line(c, data_raw % 0x200 == 0 && data_raw != 0 && data_start + data_raw == size, ".data SizeOfRawData", data_raw,
       "must be a multiple of 0x200 ending at the end of the file");
  expect_word(c, ".data PointerToRawData", 0x124, data_start);
  line(c, all_zero(image + 0x128, 12), ".data relocations, line numbers", 0, "must be 0");
  expect_word(c, ".data Characteristics", 0x134, 0xC0000040);
  expect_word(c, "filler nop", 0x138, 0xE320F000);
  expect_word(c, "filler nop", 0x13C, 0xE320F000);
  line(c, all_zero(image + 0x140, 0x1000 - 0x140), "zeros up to 0x1000", 0, "must be zero");
  if (data_start < 0x2000 || data_start >= size) return c.failures;

  // ExtensionTable
  const uint32_t ext_end = ext + 4 * EXT_WORD_COUNT;
  line(c, ext >= 0x1000 && ext_end <= data_start && (ext & 3) == 0, "ExtensionTable offset", ext,
       "must be word-aligned inside .text");
  if (ext < 0x1000 || ext_end > data_start) return c.failures;
  expect_word(c, "ext[0] entry length", ext + 4 * EXT_ENTRY_LENGTH, EXT_ENTRY_WORDS);
  expect_word(c, "ext[1] tag", ext + 4 * EXT_TAG, EXTENSION_TAG);
  const uint32_t size_word_off = le32(c, ext + 4 * EXT_SIZE_WORD_OFFSET);
  line(c, size_word_off > ext_end && size_word_off + 4 <= data_start, "ext[2] size word offset", size_word_off,
       "must lie after the table, inside .text");
  line(c, true, "ext[3] kernel bss bytes", le32(c, ext + 4 * EXT_KERNEL_BSS), "");
  expect_word(c, "ext[4] kernel offset", ext + 4 * EXT_KERNEL_OFFSET, KERNEL_OFFSET);
  expect_word(c, "ext[5] heap size", ext + 4 * EXT_HEAP_SIZE, DECOMPRESSOR_HEAP_SIZE);
  expect_word(c, "ext[6] end of table", ext + 4 * EXT_END, 0);
  if (size_word_off <= ext_end || size_word_off + 4 > data_start) return c.failures;

  // Payload and size word
  const uint32_t kernel_size = le32(c, size_word_off);
  line(c, true, "uncompressed_size_word", kernel_size, "");
  const PayloadBounds p =
      check_payload ? locate_stream(c, size_word_off, ext_end) : PayloadBounds{false, 0, 0, 0, 0};
  if (p.found) {
    line(c, true, "payload start", p.start, "");
    line(c, true, "payload end (after the size word)", size_word_off + 4, "");
    line(c, true, "stream length", size_word_off - p.start, "");
    line(c, p.blocks == 1, "xz blocks", p.blocks, "must be exactly one block");
    line(c, p.check == 1 || p.check == 0, "xz check", p.check, "must be CRC32 (1) or none (0)");
    line(c, p.uncompressed == kernel_size, "xz uncompressed size", static_cast<uint32_t>(p.uncompressed),
         "the index's size differs from uncompressed_size_word 0x%x", kernel_size);
  }
  line(c, all_zero(image + size_word_off + 4, data_start - size_word_off - 4), "zero fill to .data", 0,
       "bytes between the size word and .data must be zero");

  // address_slot_table
  const uint32_t payload_end = size_word_off + 4;
  for (const SlotRow& slot : slot_rows) {
    char name[40];
    snprintf(name, sizeof name, "slot %u %s", slot.index, slot.symbol);
    const uint32_t v = le32(c, data_start + 4 * slot.index);
    switch (slot.kind) {
      case SlotKind::PAYLOAD_END:
        expect_word(c, name, data_start + 4 * slot.index, payload_end);
        break;
      case SlotKind::PAYLOAD_START:
        if (p.found) expect_word(c, name, data_start + 4 * slot.index, p.start);
        break;
      case SlotKind::CODE:
        line(c, v >= 0x1000 && v < ext && (v & 3) == 0, name, v, "must be ARM code inside .text");
        break;
      case SlotKind::BSS:
      case SlotKind::DRIVER_BSS: {
        bool distinct = true;
        for (const SlotRow& other : slot_rows)
          if ((other.kind == SlotKind::BSS || other.kind == SlotKind::DRIVER_BSS) && other.index != slot.index &&
              le32(c, data_start + 4 * other.index) == v)
            distinct = false;
        line(c, v >= size && v < size_of_image && distinct, name, v, "must be a distinct address in bss");
        break;
      }
    }
  }
  return c.failures;
}
