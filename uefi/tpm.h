// TPM measurement of loader inputs and the copy of the firmware's event log.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Index of a tagged-event template for measure_data_for_event.
enum TaggedEventIndex : uint32_t {
  TAGGED_EVENT_INITRD = 0,        // an initrd taken through load-file-2
  TAGGED_EVENT_LOAD_OPTIONS = 1,  // the raw UTF-16 load options
  TAGGED_EVENT_COUNT = 2,
};

// Hashes [data, data + size) into PCR 9 and logs it as a tagged event,
// through TCG2 or, without it, the confidential-computing protocol.
// Returns 0, EFI_UNSUPPORTED when neither protocol exists (no message),
// or the failing call's status (after a warning).
uint32_t measure_data_for_event(uint32_t data, uint32_t size, uint32_t event_index);

// Copies the firmware's TPM event log into a TpmEventLogRecord installed
// for the kernel. Never ends the boot; failures leave no record.
void retrieve_tpm_event_log();

// The copy of the event log left for the kernel: log_size bytes of the log
// from offset 9, three zero bytes after it.
struct __attribute__((packed)) TpmEventLogRecord {
  uint32_t log_size;
  uint32_t final_events_size;  // bytes of the final-events table's events
  uint8_t log_version;         // 1 TCG 1.2, 2 crypto-agile
};
static_assert(offsetof(TpmEventLogRecord, final_events_size) == 4, "event log record layout");
static_assert(offsetof(TpmEventLogRecord, log_version) == 8, "event log record layout");
static_assert(sizeof(TpmEventLogRecord) == 9, "event log record header");

// Installs a copy of the log at location whose last event starts at
// last_entry, with the size of the final-events table's events (table may
// be null). The truncation flag is not used. A log whose extent cannot be
// worked out safely (above 4 GiB, last entry below the start, sizes that
// would wrap) gives no record.
void copy_tpm_event_log(uint32_t version, uint64_t location, uint64_t last_entry, uint8_t truncated,
                        const void* final_events_table);
