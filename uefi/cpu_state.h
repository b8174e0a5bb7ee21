// The CPU-state record left for the kernel, and the LPAE check.
#pragma once
#include <stddef.h>
#include <stdint.h>

#include "uefi/efi.h"

struct CpuStateRecord {
  uint32_t cpsr_at_entry;
  uint32_t sctlr_at_entry;   // HSCTLR in HYP mode
  uint32_t cpsr_after_exit;
  uint32_t sctlr_after_exit;  // HSCTLR in HYP mode
};
static_assert(offsetof(CpuStateRecord, cpsr_after_exit) == 8, "CpuStateRecord layout");
static_assert(sizeof(CpuStateRecord) == 16, "CpuStateRecord size");

extern CpuStateRecord* cpu_state_record;

EfiStatus check_cpu_and_record_entry_state();
void record_cpu_state_after_exit();
