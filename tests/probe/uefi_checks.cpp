// Checks of the UEFI road: what the loader promises the kernel in /chosen,
// in the system table and in the configuration tables it leaves.
//
// Appended keys (a tree without "orvex,uefi-system-table" is no UEFI tree:
// only uefi=0 is appended):
//   uefi=1 st=ok|bad mmap=ok|bad desc_size=N desc_ver=N mmap_count=N
//   vamap=0|1 window=0|1 (the kernel window is loader data in the final map) cpustate=0|1 memreserve=0|1 finalmap=0|1 cpu_entry=0x.. cpu_exit=0x..
//   sctlr_entry=0x.. sctlr_exit=0x.. bootargs_len=N bootargs_crc=0x..
#include <libfdt.h>
#include <stdint.h>
#include <string.h>

#include "include/byte_order.h"
#include "tests/probe/crc32.h"
#include "tests/probe/probe.h"
#include "tests/probe/uefi_checks.h"
#include "uefi/efi.h"

namespace {

// A /chosen property of the expected length as a big-endian cell value (the
// low word of a 64-bit one); false when absent or of another length.
bool chosen_cell(const void* tree, int node, const char* name, int length, uint32_t* value) {
  int len = 0;
  const uint8_t* p = static_cast<const uint8_t*>(fdt_getprop(tree, node, name, &len));
  if (!p || len != length) return false;
  if (length == 8 && read_be32(p) != 0) return false;
  *value = read_be32(p + length - 4);
  return true;
}

struct FinalMap {
  const uint8_t* descriptors;
  uint32_t map_size;
  uint32_t desc_size;
};

// A virtual address of the firmware's runtime regions back to physical,
// through the final map; unchanged when no runtime region holds it.
uint32_t to_physical(const FinalMap& map, uint32_t address) {
  for (uint32_t off = 0; off + map.desc_size <= map.map_size; off += map.desc_size) {
    const uint8_t* d = map.descriptors + off;
    uint64_t attribute = read_le64(d + 32);
    uint64_t physical = read_le64(d + 8);
    uint64_t virt = read_le64(d + 16);
    uint64_t bytes = read_le64(d + 24) * EFI_PAGE_SIZE;
    if (!(attribute & EFI_MEMORY_RUNTIME) || virt == physical) continue;
    if (address >= virt && address - virt < bytes) return static_cast<uint32_t>(address - virt + physical);
  }
  return address;
}

}  // namespace

extern "C" {

const void* probe_find_table(const ProbeUefiContext* context, const EfiGuid* guid) {
  const uint8_t* entry = context->tables;
  for (uint32_t i = 0; entry && i < context->table_count && i < 256; i++, entry += sizeof(EfiConfigurationTable)) {
    if (memcmp(entry, guid, 16) == 0) return reinterpret_cast<const void*>(read_le32(entry + 16));
  }
  return nullptr;
}

bool probe_uefi_checks(const ProbeState* state, ProbeReport* report) {
  const void* tree = reinterpret_cast<const void*>(state->r2);
  if (state->r2 == 0 || (state->r2 & 3) || fdt_check_header(tree) != 0) {
    probe_report_text(report, " uefi=0");
    return true;
  }
  int chosen = fdt_path_offset(tree, "/chosen");
  uint32_t st_address = 0;
  if (chosen < 0 || !chosen_cell(tree, chosen, "orvex,uefi-system-table", 8, &st_address)) {
    probe_report_text(report, " uefi=0");
    return true;
  }
  probe_report_text(report, " uefi=1");
  bool ok = true;

  const uint8_t* st = reinterpret_cast<const uint8_t*>(st_address);
  bool st_ok = st_address != 0 && read_le64(st) == EFI_SYSTEM_TABLE_SIGNATURE;
  probe_report_text(report, st_ok ? " st=ok" : " st=bad");
  ok &= st_ok;

  // The final memory map: /chosen coordinates against the record itself.
  uint32_t start = 0, size = 0, desc_size = 0, desc_ver = 0;
  bool mmap_ok = chosen_cell(tree, chosen, "orvex,uefi-mmap-start", 8, &start) &&
                 chosen_cell(tree, chosen, "orvex,uefi-mmap-size", 4, &size) &&
                 chosen_cell(tree, chosen, "orvex,uefi-mmap-desc-size", 4, &desc_size) &&
                 chosen_cell(tree, chosen, "orvex,uefi-mmap-desc-ver", 4, &desc_ver);
  FinalMap map{nullptr, 0, 0};
  uint32_t record_address = start - 24;
  if (mmap_ok) {
    const uint8_t* record = reinterpret_cast<const uint8_t*>(record_address);
    mmap_ok = desc_size >= sizeof(EfiMemoryDescriptor) && desc_size <= 0x1000 && desc_ver == 1 && size != 0 &&
              size % desc_size == 0 && read_le32(record) == size && read_le32(record + 4) == desc_size &&
              read_le32(record + 8) == desc_ver && size <= read_le32(record + 16) && read_le32(record + 20) == 0;
    if (mmap_ok) map = {record + 24, size, desc_size};
  }
  probe_report_text(report, mmap_ok ? " mmap=ok" : " mmap=bad");
  probe_report_decimal(report, "desc_size", desc_size);
  probe_report_decimal(report, "desc_ver", desc_ver);
  probe_report_decimal(report, "mmap_count", mmap_ok ? size / desc_size : 0);
  ok &= mmap_ok;

  // Runtime regions given virtual addresses (SetVirtualAddressMap called).
  bool vamap = false;
  for (uint32_t off = 0; mmap_ok && off < size; off += desc_size) {
    const uint8_t* d = map.descriptors + off;
    if ((read_le64(d + 32) & EFI_MEMORY_RUNTIME) && read_le64(d + 16) != read_le64(d + 8)) vamap = true;
  }
  probe_report_decimal(report, "vamap", vamap);

  // The kernel window (32 MiB from K - 0x5000) is loader data in the map.
  uint64_t window_start = static_cast<uint64_t>(state->base) - 0x5000;
  uint64_t window_end = window_start + 0x2000000;
  bool window = false;
  for (uint32_t off = 0; mmap_ok && off < size; off += desc_size) {
    const uint8_t* d = map.descriptors + off;
    uint64_t start_addr = read_le64(d + 8);
    uint64_t end_addr = start_addr + read_le64(d + 24) * EFI_PAGE_SIZE;
    if (read_le32(d) == EfiLoaderData && start_addr <= window_start && end_addr >= window_end) window = true;
  }
  probe_report_decimal(report, "window", window);
  ok &= window;

  // Configuration tables left for the kernel.
  ProbeUefiContext context{tree, chosen, st, nullptr, 0, map.descriptors, map.map_size, map.desc_size};
  if (st_ok) {
    context.table_count = read_le32(st + offsetof(EfiSystemTable, NumberOfTableEntries));
    context.tables = reinterpret_cast<const uint8_t*>(
        to_physical(map, read_le32(st + offsetof(EfiSystemTable, ConfigurationTable))));
  }
  const uint8_t* cpu = static_cast<const uint8_t*>(probe_find_table(&context, &ORVEX_EFI_CPU_STATE_GUID));
  bool cpustate = cpu != nullptr;
  bool memreserve = probe_find_table(&context, &ORVEX_EFI_MEMRESERVE_GUID) != nullptr;
  bool finalmap = mmap_ok && reinterpret_cast<uint32_t>(probe_find_table(&context, &ORVEX_EFI_FINAL_MEMORY_MAP_GUID)) ==
                                 record_address;
  uint32_t cpu_words[4] = {0, 0, 0, 0};
  for (int w = 0; cpu && w < 4; w++) cpu_words[w] = read_le32(cpu + 4 * w);
  probe_report_decimal(report, "cpustate", cpustate);
  probe_report_decimal(report, "memreserve", memreserve);
  probe_report_decimal(report, "finalmap", finalmap);
  probe_report_hex(report, "cpu_entry", cpu_words[0]);
  probe_report_hex(report, "sctlr_entry", cpu_words[1]);
  probe_report_hex(report, "cpu_exit", cpu_words[2]);
  probe_report_hex(report, "sctlr_exit", cpu_words[3]);
  ok &= cpustate && memreserve && finalmap;

  // bootargs as length and CRC-32 of its text (without the NUL).
  int len = 0;
  const uint8_t* args = static_cast<const uint8_t*>(fdt_getprop(tree, chosen, "bootargs", &len));
  uint32_t text_len = args && len > 0 ? static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(args), len)) : 0;
  probe_report_decimal(report, "bootargs_len", text_len);
  probe_report_hex(report, "bootargs_crc", args ? probe_crc32(args, text_len) : 0);

  ok &= probe_uefi_files_checks(&context, report);
  ok &= probe_uefi_display_seed_tpm_checks(&context, report);
  return ok;
}

}  // extern "C"
