// TPM measurement (tagged events into PCR 9) and the event-log copy.
#include "uefi/tpm.h"

#include <string.h>

#include "uefi/console.h"
#include "uefi/efi_extras.h"
#include "uefi/memory.h"
#include "uefi/tcg_log.h"

namespace {

// Records loader data in the platform's measurement registers and passes the firmware's event log
// on as a configuration table. Both jobs look up TCG2 first and turn to the confidential-computing
// protocol only when it is absent. Measuring picks a template by index, builds the event in a pool
// block and lets the firmware hash, extend and log. Copying asks the firmware where its log lies,
// then sizes it and duplicates it into a zeroed block. Both rely on boot services, so they must
// run before those end.
void* locate(const EfiGuid& guid) {
  void* interface = nullptr;
  if (boot_services()->LocateProtocol(&guid, nullptr, &interface) != EFI_SUCCESS) return nullptr;
  return interface;
}

// Measures through TCG2, else the confidential-computing protocol; sets
// *no_protocol when neither exists.
EfiStatus hash_tagged_event(const TaggedEventTemplate& tmpl, uint32_t data, uint32_t size,
                            bool* no_protocol) {
  EfiTcg2Protocol* tcg2 = static_cast<EfiTcg2Protocol*>(locate(EFI_TCG2_PROTOCOL_GUID));
  EfiCcMeasurementProtocol* cc = nullptr;
  // TCG2 takes the template's PCR number unchanged; on the other path MapPcrToMrIndex replaces it
  // with the measurement register that stands for that PCR.
  uint32_t pcr_index = tmpl.pcr;
  if (!tcg2) {
    cc = static_cast<EfiCcMeasurementProtocol*>(locate(EFI_CC_MEASUREMENT_PROTOCOL_GUID));
    if (!cc) {
      *no_protocol = true;
      return EFI_UNSUPPORTED;
    }
    EfiStatus status = cc->MapPcrToMrIndex(cc, tmpl.pcr, &pcr_index);
    if (status != EFI_SUCCESS) return status;
  }
  uint32_t event_size = tagged_event_size(tmpl);
  void* event = nullptr;
  EfiStatus status = boot_services()->AllocatePool(EfiLoaderData, event_size, &event);
  if (status != EFI_SUCCESS) return status;
  build_tagged_event(static_cast<uint8_t*>(event), tmpl, pcr_index);
  if (tcg2)
    status = tcg2->HashLogExtendEvent(tcg2, 0, data, size, event);
  else
    status = cc->HashLogExtendEvent(cc, 0, data, size, event);
  // The event is freed on success and failure alike, and status keeps the result of the
  // measurement.
  boot_services()->FreePool(event);
  return status;
}

}  // namespace

EfiStatus measure_data_for_event(uint32_t data, uint32_t size, uint32_t event_index) {
  const TaggedEventTemplate* tmpl = tagged_event_template(event_index);
  bool no_protocol = false;
  // An index without a template gives EFI_INVALID_PARAMETER and leaves no_protocol false, so the
  // warning below reports it.
  EfiStatus status = tmpl ? hash_tagged_event(*tmpl, data, size, &no_protocol) : EFI_INVALID_PARAMETER;
  if (no_protocol) return status;
  if (status != EFI_SUCCESS)
    log_printf(LOG_WARNING "WARNING: Failed to measure data for event %d: 0x%lx\n", event_index, status);
  return status;
}

void copy_tpm_event_log(uint32_t version, uint64_t location, uint64_t last_entry, uint8_t truncated,
                        const void* final_events_table) {
  (void)truncated;
  uint32_t log_size;
  if (!tcg_log_size(version, location, last_entry, &log_size)) return;
  void* block = nullptr;
  // ACPI reclaim memory outlives boot services, so the kernel can still read the record.
  if (boot_services()->AllocatePool(EfiACPIReclaimMemory, log_size + TCG_LOG_RECORD_OVERHEAD, &block) !=
      EFI_SUCCESS) {
    log_printf(LOG_ERROR "ERROR: Unable to allocate memory for event log\n");
    return;
  }
  const uint8_t* log = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(location));
  uint32_t final_events_size = 0;
  if (final_events_table)
    final_events_size = tcg_final_events_size(static_cast<const uint8_t*>(final_events_table), log);
  // Clearing the whole block supplies the zero bytes after the log, which the copy below does not
  // reach.
  memset(block, 0, log_size + TCG_LOG_RECORD_OVERHEAD);
  TpmEventLogRecord* record = static_cast<TpmEventLogRecord*>(block);
  record->log_size = log_size;
  record->final_events_size = final_events_size;
  record->log_version = static_cast<uint8_t>(version);
  memcpy(static_cast<uint8_t*>(block) + sizeof(TpmEventLogRecord), log, log_size);
  // Once installed, the table points at block itself, so it is freed only when installing fails.
  if (boot_services()->InstallConfigurationTable(&ORVEX_EFI_EVENT_LOG_GUID, block) != EFI_SUCCESS)
    boot_services()->FreePool(block);
}

void retrieve_tpm_event_log() {
  EfiPhysicalAddress location = 0;
  EfiPhysicalAddress last_entry = 0;
  EfiBoolean truncated = 0;
  const void* final_events = nullptr;
  uint32_t version;
  EfiTcg2Protocol* tcg2 = static_cast<EfiTcg2Protocol*>(locate(EFI_TCG2_PROTOCOL_GUID));
  if (tcg2) {
    EfiStatus status =
        tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
    // Success with address 0 means there is no log in this format, so that case falls back to TCG
    // 1.2 as well.
    if (status == EFI_SUCCESS && location != 0) {
      version = TCG_LOG_VERSION_2;
      final_events = find_config_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID);
    } else {
      // Clears whatever the first call wrote before asking again. final_events stays null on this
      // path, which makes final_events_size 0 in the record.
      location = 0;
      last_entry = 0;
      truncated = 0;
      status = tcg2->GetEventLog(tcg2, EFI_TCG2_EVENT_LOG_FORMAT_TCG_1_2, &location, &last_entry,
                                 &truncated);
      if (status != EFI_SUCCESS) return;
      version = TCG_LOG_VERSION_1_2;
    }
  } else {
    EfiCcMeasurementProtocol* cc =
        static_cast<EfiCcMeasurementProtocol*>(locate(EFI_CC_MEASUREMENT_PROTOCOL_GUID));
    if (!cc) return;
    EfiStatus status =
        cc->GetEventLog(cc, EFI_CC_EVENT_LOG_FORMAT_TCG_2, &location, &last_entry, &truncated);
    final_events = find_config_table(EFI_CC_FINAL_EVENTS_TABLE_GUID);
    if (status != EFI_SUCCESS) return;
    version = TCG_LOG_VERSION_2;
  }
  if (location == 0) return;
  copy_tpm_event_log(version, location, last_entry, truncated, final_events);
}
