// Reading TCG event logs and building tagged events. Pure functions over
// memory: no firmware calls, every size they derive is checked for wrap.
#pragma once
#include <stdint.h>

enum : uint32_t {
  TCG_LOG_VERSION_1_2 = 1,  // every event a TCG_PCR_EVENT
  TCG_LOG_VERSION_2 = 2,    // crypto-agile: TCG_PCR_EVENT2 after a header event
};

constexpr uint32_t TCG_PCR_EVENT_HEADER_SIZE = 32;  // up to the event data
constexpr uint32_t TCG_FINAL_EVENTS_HEADER_SIZE = 16;
constexpr uint32_t TCG_LOG_RECORD_OVERHEAD = 12;  // TpmEventLogRecord bytes besides the log
constexpr uint32_t EV_NO_ACTION = 3;
// Signature at the start of the header event's data (TCG_EfiSpecIDEventStruct).
// The 16 bytes of that signature, as the TCG log format fixes them.
constexpr char TCG_LOG_HEADER_SIGNATURE[16] = {0x53, 0x70, 0x65, 0x63, 0x20, 0x49, 0x44, 0x20, 0x45, 0x76, 0x65, 0x6E, 0x74, 0x30, 0x33, 0x00};
constexpr uint32_t EV_EVENT_TAG = 6;

// Byte size of the crypto-agile event at `event`, measured with the digest
// sizes listed by the log's first event `first` (the header event that
// names the algorithms). 0 when `first` is no such header event, when its
// algorithm list does not fit its own data, when `event` names an algorithm not listed or holds a
// different digest count, when the event is empty (type 0 and size 0), or
// when the size would not fit in 32 bits.
uint32_t crypto_agile_event_size(const uint8_t* event, const uint8_t* first);

// Bytes of the log from `location` to the end of the event at `last_entry`
// (0 when `last_entry` is 0). When the last event's size cannot be worked
// out the log ends where that event begins. Returns false for a log that
// cannot be copied: an address above 4 GiB, a last entry below the start,
// or a size that would wrap the address space or the record's size.
bool tcg_log_size(uint32_t version, uint64_t location, uint64_t last_entry, uint32_t* size);

// Bytes held by the events of a final-events table, measured against the
// main log's first event; the walk stops at the first event whose size is
// 0 and at a sum that would wrap.
uint32_t tcg_final_events_size(const uint8_t* table, const uint8_t* first);

// A tagged-event template: where it is measured and what it says.
struct TaggedEventTemplate {
  uint32_t pcr;
  uint32_t event_id;
  uint32_t data_size;
  char text[26];
};

// Template of an event index, or null for an index without one.
const TaggedEventTemplate* tagged_event_template(uint32_t event_index);

// Size of the event that build_tagged_event writes for a template.
uint32_t tagged_event_size(const TaggedEventTemplate& tmpl);

// Writes the EFI_TCG2_EVENT (same bytes for the confidential-computing
// protocol) with the tagged event of `tmpl` and the given PCR/MR index.
void build_tagged_event(uint8_t* event, const TaggedEventTemplate& tmpl, uint32_t pcr_index);
