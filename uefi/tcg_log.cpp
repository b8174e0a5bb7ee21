#include "uefi/tcg_log.h"

#include <string.h>

#include "include/byte_order.h"

namespace {

// Offsets in a TCG_PCR_EVENT and in the data of a crypto-agile log's
// header event (its first event, which lists the digest algorithms).
constexpr uint32_t PCR_EVENT_PCR_INDEX = 0;
constexpr uint32_t PCR_EVENT_TYPE = 4;
constexpr uint32_t PCR_EVENT_DIGEST = 8;
constexpr uint32_t PCR_EVENT_DIGEST_SIZE = 20;
constexpr uint32_t PCR_EVENT_EVENT_SIZE = 28;
constexpr uint32_t HEADER_EVENT_SIGNATURE = 32;
constexpr uint32_t HEADER_EVENT_ALGORITHM_COUNT = 56;
constexpr uint32_t HEADER_EVENT_ALGORITHMS = 60;
constexpr uint32_t HEADER_EVENT_ALGORITHM_ENTRY = 4;  // u16 id, u16 digest size
// Offsets in a TCG_PCR_EVENT2.
constexpr uint32_t PCR_EVENT2_DIGEST_COUNT = 8;
constexpr uint32_t PCR_EVENT2_DIGESTS = 12;
constexpr uint32_t PCR_EVENT2_ALGORITHM_ID = 2;


// Tagged event as handed to HashLogExtendEvent.
constexpr uint32_t TCG2_EVENT_HEADER_SIZE = 14;  // HeaderSize .. EventType
constexpr uint16_t TCG2_EVENT_HEADER_VERSION = 1;
constexpr uint32_t TAGGED_EVENT_DATA = 26;

constexpr TaggedEventTemplate TAGGED_EVENT_TEMPLATES[] = {
    {9, 0x8F3B22EC, 13, "Orvex initrd"},
    {9, 0x8F3B22ED, 26, "LOADED_IMAGE::LoadOptions"},
};
static_assert(sizeof("Orvex initrd") == 13, "initrd text with its NUL");
static_assert(sizeof("LOADED_IMAGE::LoadOptions") == 26, "load-options text with its NUL");

bool add_checked(uint32_t a, uint32_t b, uint32_t* sum) {
  if (a > 0xFFFFFFFFu - b) return false;
  *sum = a + b;
  return true;
}

// Digest size of an algorithm listed by the header event; false if absent.
bool header_event_digest_size(const uint8_t* first, uint32_t count, uint16_t algorithm,
                         uint16_t* size) {
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* entry = first + HEADER_EVENT_ALGORITHMS + i * HEADER_EVENT_ALGORITHM_ENTRY;
    if (read_le16(entry) == algorithm) {
      *size = read_le16(entry + 2);
      return true;
    }
  }
  return false;
}

// Number of algorithms of a valid header event, else 0.
uint32_t header_event_algorithm_count(const uint8_t* first) {
  if (read_le32(first + PCR_EVENT_PCR_INDEX) != 0) return 0;
  if (read_le32(first + PCR_EVENT_TYPE) != EV_NO_ACTION) return 0;
  for (uint32_t i = 0; i < PCR_EVENT_DIGEST_SIZE; ++i) {
    if (first[PCR_EVENT_DIGEST + i] != 0) return 0;
  }
  uint32_t event_size = read_le32(first + PCR_EVENT_EVENT_SIZE);
  // The event data must hold the fields up to the count before it is read.
  uint32_t fixed = HEADER_EVENT_ALGORITHMS - TCG_PCR_EVENT_HEADER_SIZE;
  if (event_size < fixed) return 0;
  if (memcmp(first + HEADER_EVENT_SIGNATURE, TCG_LOG_HEADER_SIGNATURE, sizeof TCG_LOG_HEADER_SIGNATURE))
    return 0;
  uint32_t count = read_le32(first + HEADER_EVENT_ALGORITHM_COUNT);
  // The algorithm list must lie inside the event's own data.
  if (count > (event_size - fixed) / HEADER_EVENT_ALGORITHM_ENTRY) return 0;
  return count;
}

}  // namespace

uint32_t crypto_agile_event_size(const uint8_t* event, const uint8_t* first) {
  uint32_t count = header_event_algorithm_count(first);
  if (count == 0) return 0;
  if (read_le32(event + PCR_EVENT2_DIGEST_COUNT) != count) return 0;
  uint32_t offset = PCR_EVENT2_DIGESTS;
  for (uint32_t i = 0; i < count; ++i) {
    uint16_t digest_size;
    if (!header_event_digest_size(first, count, read_le16(event + offset), &digest_size)) return 0;
    if (!add_checked(offset, PCR_EVENT2_ALGORITHM_ID + digest_size, &offset)) return 0;
  }
  uint32_t event_type = read_le32(event + PCR_EVENT_TYPE);
  uint32_t event_size = read_le32(event + offset);
  if (event_type == 0 && event_size == 0) return 0;
  uint32_t end;
  if (!add_checked(offset, 4, &end) || !add_checked(end, event_size, &end)) return 0;
  return end;
}

bool tcg_log_size(uint32_t version, uint64_t location, uint64_t last_entry, uint32_t* size) {
  if (location >> 32) return false;
  if (last_entry == 0) {
    *size = 0;
    return true;
  }
  if (last_entry >> 32 || last_entry < location) return false;
  uint32_t start = static_cast<uint32_t>(location);
  uint32_t last = static_cast<uint32_t>(last_entry);
  const uint8_t* last_event = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(last));
  uint32_t last_size = 0;
  if (version == TCG_LOG_VERSION_1_2) {
    if (!add_checked(read_le32(last_event + PCR_EVENT_EVENT_SIZE), TCG_PCR_EVENT_HEADER_SIZE,
                     &last_size))
      last_size = 0;
  } else {
    last_size =
        crypto_agile_event_size(last_event, reinterpret_cast<const uint8_t*>(
                                                static_cast<uintptr_t>(start)));
  }
  uint32_t total, sum;
  // A last event that would run past the address space (or make the
  // record's size wrap) is not counted: the log ends where it begins.
  if (!add_checked(last - start, last_size, &total) || !add_checked(start, total, &sum) ||
      !add_checked(total, TCG_LOG_RECORD_OVERHEAD, &sum))
    total = last - start;
  if (!add_checked(total, TCG_LOG_RECORD_OVERHEAD, &sum)) return false;
  *size = total;
  return true;
}

uint32_t tcg_final_events_size(const uint8_t* table, const uint8_t* first) {
  uint64_t number = read_le64(table + 8);
  if (number == 0) return 0;
  int32_t count = static_cast<int32_t>(static_cast<uint32_t>(number));
  uint32_t total = 0;
  for (int32_t i = 0; i < count; ++i) {
    uint32_t size = crypto_agile_event_size(table + TCG_FINAL_EVENTS_HEADER_SIZE + total, first);
    if (size == 0) break;
    if (!add_checked(total, size, &total)) break;
  }
  return total;
}

const TaggedEventTemplate* tagged_event_template(uint32_t event_index) {
  if (event_index >= sizeof TAGGED_EVENT_TEMPLATES / sizeof TAGGED_EVENT_TEMPLATES[0])
    return nullptr;
  return &TAGGED_EVENT_TEMPLATES[event_index];
}

uint32_t tagged_event_size(const TaggedEventTemplate& tmpl) {
  return TAGGED_EVENT_DATA + tmpl.data_size;
}

void build_tagged_event(uint8_t* event, const TaggedEventTemplate& tmpl, uint32_t pcr_index) {
  write_le32(event + 0, tagged_event_size(tmpl));
  write_le32(event + 4, TCG2_EVENT_HEADER_SIZE);
  write_le16(event + 8, TCG2_EVENT_HEADER_VERSION);
  write_le32(event + 10, pcr_index);
  write_le32(event + 14, EV_EVENT_TAG);
  write_le32(event + 18, tmpl.event_id);
  write_le32(event + 22, tmpl.data_size);
  memcpy(event + TAGGED_EVENT_DATA, tmpl.text, tmpl.data_size);
}
