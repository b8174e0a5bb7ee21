// Checks of what the loader's file steps leave for the kernel: the initrd
// record and its bytes, a node of a "dtb=" tree, and the bus-master bit of
// the PCI-to-PCI bridges on bus 0 (read from the ECAM window of the tree's
// PCI host bridge).
//
// Appended keys:
//   initrd=0|1 [initrd_base=0x.. initrd_size=N initrd_crc=0x.. initrd_mem=0|1]
//   dtbtest=0|1 [dtb_marker=0x..]
//   pcibr=N [pcibr_cmd=0x.. pcibr_master=0|1]
// initrd_mem: the initrd lies wholly in one EfiLoaderData range of the final
// memory map (the check fails otherwise). dtb_marker: the u32 property
// "orvex,marker" of the node /orvex-test. pcibr: bridges (class 0x0604) found
// on bus 0; the first one's command register and its bus-master bit follow.
#include <libfdt.h>
#include <stdint.h>
#include <string.h>

#include "include/byte_order.h"
#include "tests/probe/crc32.h"
#include "tests/probe/probe.h"
#include "tests/probe/uefi_checks.h"
#include "uefi/efi.h"

namespace {

constexpr EfiGuid INITRD_MEDIA_GUID = {
    0x5568E427, 0x68FC, 0x4F3D, {0xAC, 0x74, 0xCA, 0x55, 0x52, 0x31, 0xCC, 0x68}};

// True when [base, base + size) lies in one EfiLoaderData range of the map.
bool in_loader_data(const ProbeUefiContext* context, uint32_t base, uint32_t size) {
  if (!context->map) return false;
  for (uint32_t off = 0; off + context->desc_size <= context->map_size; off += context->desc_size) {
    const uint8_t* d = context->map + off;
    uint64_t start = read_le64(d + 8);
    uint64_t end = start + read_le64(d + 24) * EFI_PAGE_SIZE;
    if (read_le32(d) == EfiLoaderData && base >= start && static_cast<uint64_t>(base) + size <= end) return true;
  }
  return false;
}

bool check_initrd(const ProbeUefiContext* context, ProbeReport* report) {
  const uint8_t* record = static_cast<const uint8_t*>(probe_find_table(context, &INITRD_MEDIA_GUID));
  probe_report_decimal(report, "initrd", record != nullptr);
  if (!record) return true;
  uint32_t base = read_le32(record);
  uint32_t size = read_le32(record + 4);
  bool mem = in_loader_data(context, base, size);
  probe_report_hex(report, "initrd_base", base);
  probe_report_decimal(report, "initrd_size", size);
  probe_report_hex(report, "initrd_crc", mem ? probe_crc32(reinterpret_cast<const uint8_t*>(base), size) : 0);
  probe_report_decimal(report, "initrd_mem", mem);
  return mem;
}

void check_dtb_node(const ProbeUefiContext* context, ProbeReport* report) {
  int node = fdt_path_offset(context->tree, "/orvex-test");
  int len = 0;
  const uint8_t* marker =
      node >= 0 ? static_cast<const uint8_t*>(fdt_getprop(context->tree, node, "orvex,marker", &len)) : nullptr;
  bool found = marker && len == 4;
  probe_report_decimal(report, "dtbtest", found);
  if (found) probe_report_hex(report, "dtb_marker", read_be32(marker));
}

uint16_t ecam_read16(uint32_t ecam, uint32_t bus, uint32_t device, uint32_t offset) {
  return *reinterpret_cast<volatile const uint16_t*>(ecam + (bus << 20) + (device << 15) + offset);
}

void check_pci_bridges(const ProbeUefiContext* context, ProbeReport* report) {
  const void* tree = context->tree;
  int node = fdt_node_offset_by_compatible(tree, -1, "pci-host-ecam-generic");
  int len = 0;
  const uint8_t* reg = node >= 0 ? static_cast<const uint8_t*>(fdt_getprop(tree, node, "reg", &len)) : nullptr;
  // Two address cells and two size cells; the window must lie below 4 GiB.
  uint32_t ecam = 0;
  if (reg && len >= 16 && read_be32(reg) == 0) ecam = read_be32(reg + 4);
  uint32_t first_bus = 0;
  const uint8_t* range = node >= 0 ? static_cast<const uint8_t*>(fdt_getprop(tree, node, "bus-range", &len)) : nullptr;
  if (range && len == 8) first_bus = read_be32(range);

  uint32_t bridges = 0;
  uint16_t first_command = 0;
  for (uint32_t device = 0; ecam && first_bus == 0 && device < 32; device++) {
    if (ecam_read16(ecam, 0, device, 0) == 0xFFFF) continue;
    if (ecam_read16(ecam, 0, device, 0x0A) != 0x0604) continue;
    if (bridges++ == 0) first_command = ecam_read16(ecam, 0, device, 0x04);
  }
  probe_report_decimal(report, "pcibr", bridges);
  if (bridges) {
    probe_report_hex(report, "pcibr_cmd", first_command);
    probe_report_decimal(report, "pcibr_master", (first_command & 0x0004) != 0);
  }
}

}  // namespace

extern "C" bool probe_uefi_files_checks(const ProbeUefiContext* context, ProbeReport* report) {
  bool ok = check_initrd(context, report);
  check_dtb_node(context, report);
  check_pci_bridges(context, report);
  return ok;
}
