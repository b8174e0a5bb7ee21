// Checks of the display, seed and TPM event-log records that the UEFI
// loader leaves for the kernel.
//
// Appended keys (a record that is absent gives only its first key, = 0):
//   fb=0|1 fb_base=0x.. fb_hi=0x.. fb_w=N fb_h=N fb_d=N fb_line=N fb_size=N
//   fb_rgb=0x.. (red size, red position, green size, green position, a byte each)
//   fb_bx=0x.. (blue size, blue position, reserved size, reserved position)
//   fb_flags=0x.. fb_ok=0|1 ramfb=0|1 [ramfb_ok=0|1]
//   seed=0|1 [seed_size=N seed_fnv=0x..]
//   tpm=0|1 [tpm_ver=N tpm_size=N tpm_final=N tpm_walk=0|1 tpm_tag=0|1 tpm_sha256=<hex>]
// fb_ok: the record's fixed bytes hold (type 0x70, fixed word 1, flags bit 0,
// size = line length x height, every unnamed byte 0). ramfb_ok: QEMU's ramfb
// device, read back through fw_cfg, scans exactly the framebuffer the record
// names (base, width, height, stride, and the pixel layout of its format).
// The seed itself is never shown: seed_fnv is a 32-bit digest of it, enough to
// tell two boots apart. tpm_walk: the copied log parses event by event to
// exactly its size; tpm_tag: it holds the load-options event in PCR 9, whose
// SHA-256 digest follows as tpm_sha256.
#include <libfdt.h>
#include <stdint.h>
#include <string.h>

#include "include/byte_order.h"
#include "tests/probe/probe.h"
#include "tests/probe/uefi_checks.h"
#include "uefi/efi.h"

namespace {

constexpr EfiGuid DISPLAY_INFO_GUID = {
    0x9F74BADB, 0xAC78, 0x4D52, {0x89, 0x4D, 0x1D, 0x15, 0xBB, 0xB4, 0x2C, 0xA7}};
constexpr EfiGuid RANDOM_SEED_GUID = {
    0x1CE1E5BC, 0x7CEB, 0x42F2, {0x81, 0xE5, 0x8A, 0xAD, 0xF1, 0x80, 0xF5, 0x7B}};
constexpr EfiGuid EVENT_LOG_GUID = {
    0xB7799CB0, 0xECA2, 0x4943, {0x96, 0x67, 0x1F, 0xAE, 0x07, 0xB7, 0x47, 0xFA}};

// ---------------------------------------------------------------------------
// QEMU fw_cfg (MMIO): the ramfb device's configuration, read back.
// ---------------------------------------------------------------------------
struct RamfbConfig {
  uint32_t address_high, address_low, fourcc, flags, width, height, stride;
};

constexpr uint16_t FW_CFG_FILE_DIR = 0x19;
constexpr uint32_t DRM_FORMAT_XRGB8888 = 0x34325258;  // 'X' 'R' '2' '4'

void fw_cfg_select(uint32_t base, uint16_t key) {
  // The selector register is big-endian.
  *reinterpret_cast<volatile uint16_t*>(base + 8) = static_cast<uint16_t>((key >> 8) | (key << 8));
}

void fw_cfg_read(uint32_t base, uint8_t* out, uint32_t size) {
  volatile const uint8_t* data = reinterpret_cast<volatile const uint8_t*>(base);
  for (uint32_t i = 0; i < size; i++) out[i] = *data;
}

// fw_cfg's MMIO base from the tree, or 0.
uint32_t fw_cfg_base(const void* tree) {
  int node = fdt_node_offset_by_compatible(tree, -1, "qemu,fw-cfg-mmio");
  if (node < 0) return 0;
  int len = 0;
  const uint8_t* reg = static_cast<const uint8_t*>(fdt_getprop(tree, node, "reg", &len));
  int cells = fdt_address_cells(tree, fdt_parent_offset(tree, node));
  if (!reg || cells < 1 || cells > 2 || len < 4 * cells) return 0;
  if (cells == 2 && read_be32(reg) != 0) return 0;
  return read_be32(reg + 4 * (cells - 1));
}

bool read_ramfb_config(uint32_t base, RamfbConfig* config) {
  uint8_t word[4];
  fw_cfg_select(base, FW_CFG_FILE_DIR);
  fw_cfg_read(base, word, 4);
  uint32_t count = read_be32(word);
  for (uint32_t i = 0; i < count && i < 512; i++) {
    uint8_t entry[64];
    fw_cfg_read(base, entry, sizeof entry);
    if (strncmp(reinterpret_cast<const char*>(entry + 8), "etc/ramfb", 56) != 0) continue;
    if (read_be32(entry) < 28) return false;
    uint8_t cfg[28];
    fw_cfg_select(base, static_cast<uint16_t>((entry[4] << 8) | entry[5]));
    fw_cfg_read(base, cfg, sizeof cfg);
    *config = {read_be32(cfg), read_be32(cfg + 4), read_be32(cfg + 8), read_be32(cfg + 12), read_be32(cfg + 16), read_be32(cfg + 20),
               read_be32(cfg + 24)};
    return true;
  }
  return false;
}

// ---------------------------------------------------------------------------
// Display record
// ---------------------------------------------------------------------------
bool check_display(const ProbeUefiContext* context, ProbeReport* report) {
  const uint8_t* r = static_cast<const uint8_t*>(probe_find_table(context, &DISPLAY_INFO_GUID));
  probe_report_decimal(report, "fb", r != nullptr);
  if (!r) return true;
  uint32_t base = read_le32(r + 0x18), base_high = read_le32(r + 0x3A);
  uint16_t width = read_le16(r + 0x12), height = read_le16(r + 0x14), depth = read_le16(r + 0x16), line = read_le16(r + 0x24);
  uint32_t size = read_le32(r + 0x1C), flags = read_le32(r + 0x36);
  uint32_t rgb = read_be32(r + 0x26), bx = read_be32(r + 0x2A);
  probe_report_hex(report, "fb_base", base);
  probe_report_hex(report, "fb_hi", base_high);
  probe_report_decimal(report, "fb_w", width);
  probe_report_decimal(report, "fb_h", height);
  probe_report_decimal(report, "fb_d", depth);
  probe_report_decimal(report, "fb_line", line);
  probe_report_decimal(report, "fb_size", size);
  probe_report_hex(report, "fb_rgb", rgb);
  probe_report_hex(report, "fb_bx", bx);
  probe_report_hex(report, "fb_flags", flags);

  bool fixed = r[0x0F] == 0x70 && read_le16(r + 0x32) == 1 && (flags & 1) && size == uint32_t(line) * height &&
               ((flags & 2) != 0) == (base_high != 0) && (flags & ~3u) == 0;
  const uint8_t unnamed[][2] = {{0x00, 15}, {0x10, 2}, {0x20, 4}, {0x2E, 4}, {0x34, 2}, {0x3E, 2}};
  for (const auto& u : unnamed) {
    for (int i = 0; i < u[1]; i++) fixed &= r[u[0] + i] == 0;
  }
  probe_report_decimal(report, "fb_ok", fixed);

  uint32_t fw_cfg = fw_cfg_base(context->tree);
  RamfbConfig cfg;
  bool ramfb = fw_cfg && read_ramfb_config(fw_cfg, &cfg) && (cfg.address_low | cfg.address_high) != 0;
  probe_report_decimal(report, "ramfb", ramfb);
  if (!ramfb) return fixed;
  bool layout = cfg.fourcc == DRM_FORMAT_XRGB8888 && depth == 32 && rgb == 0x08100808u && bx == 0x08000818u;
  bool ramfb_ok = cfg.address_low == base && cfg.address_high == base_high && cfg.width == width &&
                  cfg.height == height && cfg.stride == line && layout;
  probe_report_decimal(report, "ramfb_ok", ramfb_ok);
  return fixed && ramfb_ok;
}

// ---------------------------------------------------------------------------
// Seed record
// ---------------------------------------------------------------------------
bool check_seed(const ProbeUefiContext* context, ProbeReport* report) {
  const uint8_t* r = static_cast<const uint8_t*>(probe_find_table(context, &RANDOM_SEED_GUID));
  probe_report_decimal(report, "seed", r != nullptr);
  if (!r) return true;
  uint32_t size = read_le32(r);
  probe_report_decimal(report, "seed_size", size);
  if (size == 0 || size > 0x10000) return false;
  uint32_t fnv = 0x811C9DC5u;
  for (uint32_t i = 0; i < size; i++) fnv = (fnv ^ r[4 + i]) * 0x01000193u;
  probe_report_hex(report, "seed_fnv", fnv);
  return true;
}

// ---------------------------------------------------------------------------
// TPM event-log record (crypto-agile logs are walked)
// ---------------------------------------------------------------------------
constexpr uint16_t TPM_ALG_SHA256 = 0x000B;
constexpr uint32_t LOAD_OPTIONS_EVENT_ID = 0x8F3B22ED;

void report_hex_bytes(ProbeReport* report, const char* key, const uint8_t* bytes, uint32_t count) {
  char text[2 + 64 + 2 + 64 + 1];
  uint32_t n = 0;
  text[n++] = ' ';
  for (const char* k = key; *k && n < 24; k++) text[n++] = *k;
  text[n++] = '=';
  const char digits[] = "0123456789abcdef";
  for (uint32_t i = 0; i < count && n + 2 < sizeof text; i++) {
    text[n++] = digits[bytes[i] >> 4];
    text[n++] = digits[bytes[i] & 15];
  }
  text[n] = 0;
  probe_report_text(report, text);
}

bool check_event_log(const ProbeUefiContext* context, ProbeReport* report) {
  const uint8_t* r = static_cast<const uint8_t*>(probe_find_table(context, &EVENT_LOG_GUID));
  probe_report_decimal(report, "tpm", r != nullptr);
  if (!r) return true;
  uint32_t log_size = read_le32(r), final_size = read_le32(r + 4);
  uint8_t version = r[8];
  const uint8_t* log = r + 9;
  probe_report_decimal(report, "tpm_ver", version);
  probe_report_decimal(report, "tpm_size", log_size);
  probe_report_decimal(report, "tpm_final", final_size);
  if (version != 2) return version == 1;

  // Header event: algorithms and digest sizes.
  // Header event signature of a crypto-agile log (TCG_EfiSpecIDEventStruct).
  static const char signature[16] = {0x53, 0x70, 0x65, 0x63, 0x20, 0x49, 0x44, 0x20, 0x45, 0x76, 0x65, 0x6E, 0x74, 0x30, 0x33, 0x00};
  bool walk = log_size >= 64 && memcmp(log + 32, signature, 16) == 0;
  uint32_t algorithms = walk ? read_le32(log + 56) : 0;
  walk &= algorithms >= 1 && algorithms <= 8;
  uint32_t offset = walk ? 32 + read_le32(log + 28) : 0;
  bool tag = false;
  const uint8_t* tag_digest = nullptr;
  while (walk && offset < log_size) {
    if (log_size - offset < 16) {
      walk = false;
      break;
    }
    const uint8_t* e = log + offset;
    uint32_t pcr = read_le32(e), type = read_le32(e + 4), count = read_le32(e + 8);
    uint32_t at = 12;
    const uint8_t* sha256 = nullptr;
    walk &= count == algorithms;
    for (uint32_t d = 0; walk && d < count; d++) {
      uint16_t id = read_le16(e + at);
      uint32_t digest_size = 0;
      bool known = false;
      for (uint32_t a = 0; a < algorithms; a++) {
        if (read_le16(log + 60 + 4 * a) == id) {
          digest_size = read_le16(log + 62 + 4 * a);
          known = true;
          break;
        }
      }
      walk &= known && at + 2 + digest_size + 4 <= log_size - offset;
      if (id == TPM_ALG_SHA256 && digest_size == 32) sha256 = e + at + 2;
      at += 2 + digest_size;
    }
    if (!walk) break;
    uint32_t data_size = read_le32(e + at);
    at += 4;
    walk &= data_size <= log_size - offset - at;
    if (!walk) break;
    const uint8_t* data = e + at;
    if (pcr == 9 && type == 6 && data_size == 8 + 26 && read_le32(data) == LOAD_OPTIONS_EVENT_ID &&
        read_le32(data + 4) == 26 && memcmp(data + 8, "LOADED_IMAGE::LoadOptions", 26) == 0) {
      tag = true;
      tag_digest = sha256;
    }
    offset += at + data_size;
  }
  walk &= offset == log_size;
  probe_report_decimal(report, "tpm_walk", walk);
  probe_report_decimal(report, "tpm_tag", tag);
  if (tag_digest) report_hex_bytes(report, "tpm_sha256", tag_digest, 32);
  return walk;
}

}  // namespace

extern "C" bool probe_uefi_display_seed_tpm_checks(const ProbeUefiContext* context, ProbeReport* report) {
  bool ok = check_display(context, report);
  ok &= check_seed(context, report);
  ok &= check_event_log(context, report);
  return ok;
}
