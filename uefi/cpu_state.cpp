// CPU state record and LPAE check.
#include "uefi/cpu_state.h"

#include "uefi/console.h"
#include "uefi/platform.h"

// Points to the pool record once it is allocated. It is null at load and again after a failure has
// freed the record, which tells record_cpu_state_after_exit that there is nothing to fill.
CpuStateRecord* cpu_state_record;

namespace {

bool is_hyp(uint32_t cpsr) { return (cpsr & CPSR_MODE_MASK) == CPSR_MODE_HYP; }

// HYP mode has its own control register, so the mode bits in cpsr choose which one is read.
uint32_t read_control_register(uint32_t cpsr) { return is_hyp(cpsr) ? read_hsctlr() : read_sctlr(); }

// VMSAv7 with LPAE or a later VMSA form.
bool vmsa_supports_lpae(uint32_t id_mmfr0) {
  uint32_t vmsa = id_mmfr0 & ID_MMFR0_VMSA_MASK;
  return vmsa >= ID_MMFR0_VMSA_V7_LPAE && vmsa <= ID_MMFR0_VMSA_LAST;
}

}  // namespace

EfiStatus check_cpu_and_record_entry_state() {
  uint32_t cpsr = read_cpsr();
  uint32_t control = read_control_register(cpsr);
  log_printf(LOG_INFO "Entering in %s mode with MMU %sabled\n", is_hyp(cpsr) ? "HYP" : "SVC",
             (control & SCTLR_M_BIT) ? "en" : "dis");

  void* buffer = nullptr;
  EfiStatus status = boot_services()->AllocatePool(EfiLoaderData, sizeof(CpuStateRecord), &buffer);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: allocate_pool() failed\n");
    return status;
  }
  cpu_state_record = static_cast<CpuStateRecord*>(buffer);
  cpu_state_record->cpsr_at_entry = cpsr;
  cpu_state_record->sctlr_at_entry = control;

  EfiGuid guid = ORVEX_EFI_CPU_STATE_GUID;
  // The firmware keeps this pointer and makes no copy, so the record must stay allocated, and
  // fields written later are visible through the table.
  status = boot_services()->InstallConfigurationTable(&guid, cpu_state_record);
  if (status != EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: install_configuration_table() failed\n");
    boot_services()->FreePool(cpu_state_record);
    cpu_state_record = nullptr;
    return status;
  }

  if (vmsa_supports_lpae(read_id_mmfr0())) return EFI_SUCCESS;
  log_printf(LOG_ERROR "ERROR: This LPAE kernel is not supported by your CPU\n");
  // Installing null under the same GUID removes the entry. This comes before FreePool so that the
  // table does not point at freed memory.
  boot_services()->InstallConfigurationTable(&guid, nullptr);
  boot_services()->FreePool(cpu_state_record);
  cpu_state_record = nullptr;
  return EFI_UNSUPPORTED;
}

void record_cpu_state_after_exit() {
  if (!cpu_state_record) return;
  uint32_t cpsr = read_cpsr();
  cpu_state_record->cpsr_after_exit = cpsr;
  cpu_state_record->sctlr_after_exit = read_control_register(cpsr);
}
