// TPM measurement and the event-log copy on the fake firmware.
#include <string.h>

#include <string>
#include <vector>

#include "tests/fakefw/fake_devices.h"
#include "tests/fakefw/fake_test.h"
#include "uefi/tcg_log.h"
#include "uefi/tpm.h"

namespace {

class TpmTest : public FakeFirmwareTest {};

// ---------------------------------------------------------------------------
// Building logs
// ---------------------------------------------------------------------------
void put32(std::vector<uint8_t>* out, uint32_t v) {
  // Low byte first and one byte at a time, so fields land packed at any offset whatever the
  // alignment: 0x8F3B22EC becomes EC 22 3B 8F.
  for (int i = 0; i < 4; i++) out->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void put16(std::vector<uint8_t>* out, uint16_t v) {
  out->push_back(static_cast<uint8_t>(v));
  out->push_back(static_cast<uint8_t>(v >> 8));
}
void put64(std::vector<uint8_t>* out, uint64_t v) {
  // The low half goes first, which keeps the whole value little-endian.
  put32(out, static_cast<uint32_t>(v));
  put32(out, static_cast<uint32_t>(v >> 32));
}

// One entry of the algorithm list in a log header. Digests in later events carry an id but no
// length, so a reader can step over them just by looking the id up in that list.
struct Algorithm {
  uint16_t id;
  uint16_t digest_size;
};
const std::vector<Algorithm> SHA1_SHA256 = {{0x0004, 20}, {0x000B, 32}};

// TCG_PCR_EVENT: the events of a TCG 1.2 log.
std::vector<uint8_t> pcr_event(uint32_t pcr, uint32_t type, uint32_t data_size, uint32_t stated_size) {
  std::vector<uint8_t> e;
  put32(&e, pcr);
  put32(&e, type);
  for (int i = 0; i < 20; i++) e.push_back(static_cast<uint8_t>(0x30 + i));
  // The stated size is separate from the data really written, so a log can lie about it. The fixed
  // part takes 4 + 4 + 20 + 4 = 32 bytes; with 10 bytes of data the event is 42 long, the figure
  // the TCG 1.2 cases add to the last offset.
  put32(&e, stated_size);
  for (uint32_t i = 0; i < data_size; i++) e.push_back(static_cast<uint8_t>(i));
  return e;
}

// The first event of a crypto-agile log, naming the algorithms. count may
// differ from algorithms.size() to state a list longer than the data holds.
std::vector<uint8_t> header_event(const std::vector<Algorithm>& algorithms, uint32_t pcr = 0,
                                  const char* signature = TCG_LOG_HEADER_SIGNATURE, uint32_t count = ~0u) {
  // The zero fill ends and pads the signature. The signature must not be longer than 16
  // characters, or the copy would run past the vector.
  std::vector<uint8_t> data(16, 0);
  memcpy(data.data(), signature, strlen(signature));
  put32(&data, 0);  // platform class
  data.insert(data.end(), {0, 2, 0, 1});  // version minor, major, errata, uintn size
  // ~0u stands for the true length of the list. With two algorithms the data is 16 + 4 + 4 + 4 + 8
  // + 1 = 37 bytes and the whole event 32 + 37 = 69.
  put32(&data, count == ~0u ? static_cast<uint32_t>(algorithms.size()) : count);
  for (const Algorithm& a : algorithms) {
    put16(&data, a.id);
    put16(&data, a.digest_size);
  }
  data.push_back(0);  // vendor info size
  std::vector<uint8_t> e;
  put32(&e, pcr);
  put32(&e, EV_NO_ACTION);
  e.insert(e.end(), 20, 0);
  put32(&e, static_cast<uint32_t>(data.size()));
  e.insert(e.end(), data.begin(), data.end());
  return e;
}

// TCG_PCR_EVENT2 with one digest per algorithm.
std::vector<uint8_t> pcr_event2(uint32_t pcr, uint32_t type, const std::vector<Algorithm>& digests,
                                uint32_t data_size, uint32_t stated_count = ~0u, uint32_t stated_size = ~0u) {
  std::vector<uint8_t> e;
  put32(&e, pcr);
  put32(&e, type);
  // As in header_event, ~0u means the true value, here and for the data size below. Any other
  // value makes the event contradict its own contents.
  put32(&e, stated_count == ~0u ? static_cast<uint32_t>(digests.size()) : stated_count);
  for (const Algorithm& a : digests) {
    put16(&e, a.id);
    for (int i = 0; i < a.digest_size; i++) e.push_back(static_cast<uint8_t>(0xD0 + i));
  }
  // With SHA-1 and SHA-256 digests, the bytes up to and including this field number 12 + 22 + 34 +
  // 4 = 72, so an event with 10 bytes of data is 82 long.
  put32(&e, stated_size == ~0u ? data_size : stated_size);
  for (uint32_t i = 0; i < data_size; i++) e.push_back(static_cast<uint8_t>(0x61 + i % 26));
  return e;
}

// A log laid out in one buffer, with the offset of each event.
struct Log {
  // address() and last() point into this vector, so they hold until the next add(), which may move
  // the bytes. Take them once the log is complete, and from the object that stays alive, not from
  // one it was copied from.
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> offsets;
  void add(const std::vector<uint8_t>& event) {
    offsets.push_back(static_cast<uint32_t>(bytes.size()));
    bytes.insert(bytes.end(), event.begin(), event.end());
  }
  uint64_t address() const { return reinterpret_cast<uintptr_t>(bytes.data()); }
  // Start of the last event, not the end of the log; the code under test has to work out that
  // event's size itself. Needs at least one event.
  uint64_t last() const { return address() + offsets.back(); }
};

std::vector<uint8_t> final_table(uint64_t count, const std::vector<std::vector<uint8_t>>& events) {
  std::vector<uint8_t> t;
  put64(&t, 1);
  // Written as given, independent of how many events follow, so that a case can state too many,
  // too few or a negative number.
  put64(&t, count);
  for (const auto& e : events) t.insert(t.end(), e.begin(), e.end());
  t.insert(t.end(), 64, 0);  // room after the events reads as empty events
  return t;
}

Log agile_log() {
  // The events are 69, 82 and 105 bytes long, so they start at 0, 69 and 151 and the log is 256
  // bytes.
  Log log;
  log.add(header_event(SHA1_SHA256));
  log.add(pcr_event2(0, 8, SHA1_SHA256, 10));
  log.add(pcr_event2(7, 0x80000001, SHA1_SHA256, 33));
  return log;
}

Log tcg12_log(uint32_t last_stated_size = 10) {
  // The events are 37, 49 and 42 bytes long, 128 in all. The parameter changes just the size
  // stated in the last one, not its data.
  Log log;
  log.add(pcr_event(0, 8, 5, 5));
  log.add(pcr_event(4, 0x80000003, 17, 17));
  log.add(pcr_event(5, 6, 10, last_stated_size));
  return log;
}

// Looks the installed table up among the live pool blocks. If it is not one of them the pointer is
// still returned, but the outputs keep the caller's zeros and the size and type checks fail.
const TpmEventLogRecord* installed_record(uint32_t* pool_size = nullptr, uint32_t* pool_type = nullptr) {
  void* table = fake_find_table(ORVEX_EFI_EVENT_LOG_GUID);
  for (const FakePoolBlock& b : fake_live_pool()) {
    if (b.address == table) {
      if (pool_size) *pool_size = b.size;
      if (pool_type) *pool_type = b.type;
    }
  }
  return static_cast<const TpmEventLogRecord*>(table);
}

// ---------------------------------------------------------------------------
// The event-log copy
// ---------------------------------------------------------------------------
TEST_F(TpmTest, EventLogCopy) {
  // The copied log runs to the end of its last event. Where that event can't be sized, the copy
  // ends where it starts, which is why the broken logs below expect offsets.back(): each has a
  // 69-byte header first, so 69.
  const Log agile = agile_log();
  const uint32_t agile_size = static_cast<uint32_t>(agile.bytes.size());
  const Log v12 = tcg12_log();
  const auto f1 = pcr_event2(9, 6, SHA1_SHA256, 5);
  const auto f2 = pcr_event2(9, 6, SHA1_SHA256, 77);
  const uint32_t finals = static_cast<uint32_t>(f1.size() + f2.size());

  Log not_header;
  // A first event on PCR 1 is not accepted as the header, so no algorithm list is known and the
  // second event can't be sized.
  not_header.add(header_event(SHA1_SHA256, 1));
  not_header.add(pcr_event2(0, 8, SHA1_SHA256, 10));
  Log bad_signature;
  std::string wrong_signature(TCG_LOG_HEADER_SIGNATURE);
  wrong_signature.back() = '2';  // version 02
  bad_signature.add(header_event(SHA1_SHA256, 0, wrong_signature.c_str()));
  bad_signature.add(pcr_event2(0, 8, SHA1_SHA256, 10));
  Log unknown_algorithm;
  unknown_algorithm.add(header_event(SHA1_SHA256));
  // 0x000C is missing from the header's list, so the length of its digest is unknown and the walk
  // can't get past it.
  unknown_algorithm.add(pcr_event2(0, 8, {{0x0004, 20}, {0x000C, 48}}, 10));
  Log count_differs;
  count_differs.add(header_event(SHA1_SHA256));
  // Two digests present but one stated: the walk must not read on.
  count_differs.add(pcr_event2(0, 8, SHA1_SHA256, 10, 1));
  Log list_beyond_data;
  // Three algorithms stated, two listed: the third entry would be read
  // from beyond the header's data.
  list_beyond_data.add(header_event(SHA1_SHA256, 0, TCG_LOG_HEADER_SIGNATURE, 3));
  // The event really has three digests, matching the stated three, so just the header's list is at
  // fault. Its third entry would start at byte 36 of 37 and needs 4 bytes.
  list_beyond_data.add(pcr_event2(0, 8, {{0x0004, 20}, {0x000B, 32}, {0x0004, 20}}, 10));
  Log size_wraps;
  size_wraps.add(header_event(SHA1_SHA256));
  // 72 + 0xFFFFFFF0 wraps to 56 in 32 bits, which would pass for a plausible event size.
  size_wraps.add(pcr_event2(0, 8, SHA1_SHA256, 4, ~0u, 0xFFFFFFF0u));
  Log empty_last;
  empty_last.add(header_event(SHA1_SHA256));
  // Type 0 with no data counts as an empty event even though its digests are present, so it is
  // left out of the copy.
  empty_last.add(pcr_event2(0, 0, SHA1_SHA256, 0));
  // Same wrap in the older format: 32 + 0xFFFFFFF0 gives 16.
  const Log v12_wraps = tcg12_log(0xFFFFFFF0u);

  std::vector<uint8_t> final_two = final_table(2, {f1, f2});
  std::vector<uint8_t> final_none = final_table(0, {f1});
  // The count promises far more events than there are; the walk has to end at the zero bytes after
  // the second one and still report 77 + 149 = 226 bytes.
  std::vector<uint8_t> final_stops = final_table(0x7FFFFFFF, {f1, f2});
  // As a signed 32-bit number this count is negative, so no event is counted although one is
  // there.
  std::vector<uint8_t> final_negative = final_table(0x80000000u, {f1});
  // Just the low 32 bits count: 0x100000002 is read as 2.
  std::vector<uint8_t> final_high_word = final_table(0x100000002ull, {f1, f2});

  struct Case {
    const char* name;
    FakeEventLog tcg2_log;
    FakeEventLog tcg12_log;
    const std::vector<uint8_t>* final_events;
    // Log formats expected to be asked for, in order. Format 1 is tried after format 2 fails or
    // reports location zero.
    std::vector<uint32_t> formats;
    bool record;
    uint8_t version;
    uint32_t log_size;
    uint32_t final_size;
    // Where the copied bytes are expected to come from; null when no record is made.
    const uint8_t* log_start;
  };
  auto ok = [](const Log& log) { return FakeEventLog{EFI_SUCCESS, log.address(), log.last(), 0}; };
  const FakeEventLog failing{EFI_DEVICE_ERROR, 0, 0, 0};
  // A successful answer with location zero means there is no log, so it must be handled like a
  // failure.
  const FakeEventLog at_zero{EFI_SUCCESS, 0, 0, 0};
  // The final events size stays 0 for a format 1 log even if a final events table is installed, as
  // location_zero_falls_back_to_tcg12 shows. A last entry of zero still gives a record, with an
  // empty log. A last entry below the start, or a log above 4 GiB, gives no record and no try with
  // format 1.
  const Case cases[] = {
      {"agile_with_final_events", ok(agile), failing, &final_two, {2}, true, 2, agile_size, finals,
       agile.bytes.data()},
      {"agile_without_final_table", ok(agile), failing, nullptr, {2}, true, 2, agile_size, 0, agile.bytes.data()},
      {"final_table_of_no_events", ok(agile), failing, &final_none, {2}, true, 2, agile_size, 0, agile.bytes.data()},
      {"final_walk_stops_at_empty_event", ok(agile), failing, &final_stops, {2}, true, 2, agile_size, finals,
       agile.bytes.data()},
      {"final_count_negative", ok(agile), failing, &final_negative, {2}, true, 2, agile_size, 0, agile.bytes.data()},
      {"final_count_low_32_bits", ok(agile), failing, &final_high_word, {2}, true, 2, agile_size, finals,
       agile.bytes.data()},
      {"location_zero_falls_back_to_tcg12", at_zero, ok(v12), &final_two, {2, 1}, true, 1,
       v12.offsets.back() + 42, 0, v12.bytes.data()},
      {"format_2_fails_falls_back", failing, ok(v12), nullptr, {2, 1}, true, 1, v12.offsets.back() + 42, 0,
       v12.bytes.data()},
      {"both_formats_fail", failing, failing, nullptr, {2, 1}, false, 0, 0, 0, nullptr},
      {"tcg12_location_zero", failing, at_zero, nullptr, {2, 1}, false, 0, 0, 0, nullptr},
      {"last_entry_zero_empty_record", {EFI_SUCCESS, agile.address(), 0, 0}, failing, nullptr, {2}, true, 2, 0, 0,
       agile.bytes.data()},
      {"first_event_pcr_1", ok(not_header), failing, nullptr, {2}, true, 2, not_header.offsets.back(), 0,
       not_header.bytes.data()},
      {"first_event_bad_signature", ok(bad_signature), failing, nullptr, {2}, true, 2,
       bad_signature.offsets.back(), 0, bad_signature.bytes.data()},
      {"last_event_unknown_algorithm", ok(unknown_algorithm), failing, nullptr, {2}, true, 2,
       unknown_algorithm.offsets.back(), 0, unknown_algorithm.bytes.data()},
      {"last_event_digest_count_differs", ok(count_differs), failing, nullptr, {2}, true, 2,
       count_differs.offsets.back(), 0, count_differs.bytes.data()},
      {"algorithm_list_beyond_header_data", ok(list_beyond_data), failing, nullptr, {2}, true, 2,
       list_beyond_data.offsets.back(), 0, list_beyond_data.bytes.data()},
      {"last_event_size_would_wrap", ok(size_wraps), failing, nullptr, {2}, true, 2, size_wraps.offsets.back(), 0,
       size_wraps.bytes.data()},
      {"last_event_empty", ok(empty_last), failing, nullptr, {2}, true, 2, empty_last.offsets.back(), 0,
       empty_last.bytes.data()},
      {"tcg12_last_size_would_wrap", failing, ok(v12_wraps), nullptr, {2, 1}, true, 1, v12_wraps.offsets.back(), 0,
       v12_wraps.bytes.data()},
      {"last_entry_below_start", {EFI_SUCCESS, agile.address() + 8, agile.address(), 0}, failing, nullptr, {2},
       false, 0, 0, 0, nullptr},
      {"location_above_4_gib", {EFI_SUCCESS, 0x100000000ull + 0x1000, 0x100000000ull + 0x1010, 0}, failing, nullptr,
       {2}, false, 0, 0, 0, nullptr},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    // The fake firmware keeps using this object through the pointer it is given, so it is declared
    // outside any inner block and lives until the end of the case.
    FakeTcg2 tcg2;
    tcg2.log_tcg2 = c.tcg2_log;
    tcg2.log_tcg12 = c.tcg12_log;
    fake_tcg2_install(&tcg2);
    if (c.final_events) fake_install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, const_cast<uint8_t*>(c.final_events->data()));
    retrieve_tpm_event_log();
    EXPECT_EQ(tcg2.formats_asked, c.formats) << c.name;
    uint32_t pool_size = 0, pool_type = 0;
    const TpmEventLogRecord* record = installed_record(&pool_size, &pool_type);
    EXPECT_EQ(record != nullptr, c.record) << c.name;
    // Either the record alone or nothing: no working buffer may stay allocated.
    EXPECT_EQ(fake_live_pool().size(), c.record ? 1u : 0u) << c.name;
    EXPECT_EQ(fake_console_text(), "") << c.name;
    if (!record) continue;
    EXPECT_EQ(pool_type, EfiACPIReclaimMemory) << c.name;
    // The log bytes start at offset 9 while the block has 12 bytes beyond the log, which leaves 3
    // at the end. For the 256-byte log the block is 268 long, the log fills bytes 9 to 264, and
    // 265 to 267 are left over.
    EXPECT_EQ(pool_size, c.log_size + 12) << c.name;
    EXPECT_EQ(record->log_size, c.log_size) << c.name;
    EXPECT_EQ(record->final_events_size, c.final_size) << c.name;
    EXPECT_EQ(record->log_version, c.version) << c.name;
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(record);
    EXPECT_EQ(memcmp(bytes + 9, c.log_start, c.log_size), 0) << c.name;
    // Pool memory comes with arbitrary contents, so the 3 leftover bytes must have been cleared.
    EXPECT_EQ(bytes[9 + c.log_size] | bytes[10 + c.log_size] | bytes[11 + c.log_size], 0) << c.name;
  }
}

TEST_F(TpmTest, EventLogThroughConfidentialComputing) {
  const Log agile = agile_log();
  const auto f1 = pcr_event2(9, 6, SHA1_SHA256, 5);
  // Both final events tables are installed, with different numbers of events, so the size shows
  // which was read: 77 bytes for this one, 154 for the one that belongs to the confidential
  // computing log.
  std::vector<uint8_t> tcg2_final = final_table(1, {f1});
  std::vector<uint8_t> cc_final = final_table(2, {f1, f1});
  struct Case {
    const char* name;
    EfiStatus log_status;
    bool record;
    uint32_t final_size;
  };
  const Case cases[] = {
      {"cc_log_with_its_final_table", EFI_SUCCESS, true, static_cast<uint32_t>(2 * f1.size())},
      {"cc_log_fails", EFI_DEVICE_ERROR, false, 0},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    FakeCc cc;
    cc.log = {c.log_status, agile.address(), agile.last(), 0};
    fake_cc_install(&cc);
    fake_install_table(EFI_TCG2_FINAL_EVENTS_TABLE_GUID, tcg2_final.data());
    fake_install_table(EFI_CC_FINAL_EVENTS_TABLE_GUID, cc_final.data());
    retrieve_tpm_event_log();
    // Just format 2 is asked for, even when that fails; the step back to format 1 belongs to TCG2.
    EXPECT_EQ(cc.formats_asked, std::vector<uint32_t>{2}) << c.name;
    const TpmEventLogRecord* record = installed_record();
    ASSERT_EQ(record != nullptr, c.record) << c.name;
    if (!record) continue;
    EXPECT_EQ(record->log_version, 2) << c.name;
    EXPECT_EQ(record->log_size, agile.bytes.size()) << c.name;
    EXPECT_EQ(record->final_events_size, c.final_size) << c.name;
  }
}

TEST_F(TpmTest, EventLogRecordFailures) {
  const Log agile = agile_log();
  struct Case {
    const char* name;
    const char* fail;
    const char* console;
  };
  const Case cases[] = {
      {"allocation_fails", "AllocatePool", "EFI stub: ERROR: Unable to allocate memory for event log\n"},
      {"install_fails_record_freed", "InstallConfigurationTable", ""},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    FakeTcg2 tcg2;
    tcg2.log_tcg2 = {EFI_SUCCESS, agile.address(), agile.last(), 0};
    fake_tcg2_install(&tcg2);
    // retrieve_tpm_event_log returns nothing, so each failure is judged by its traces: the console
    // text, the missing table and the empty pool.
    fake_fail_call(c.fail, 1, EFI_OUT_OF_RESOURCES);
    retrieve_tpm_event_log();
    EXPECT_EQ(without_cr(fake_console_text()), c.console) << c.name;
    EXPECT_EQ(fake_find_table(ORVEX_EFI_EVENT_LOG_GUID), nullptr) << c.name;
    EXPECT_TRUE(fake_live_pool().empty()) << c.name;
    EXPECT_EQ(fake_fault_count(), 0) << c.name;
  }
  // Without any measurement protocol nothing else is asked.
  fake_reset();
  system_table = fake_system_table();
  retrieve_tpm_event_log();
  // One lookup for each of the two measurement protocols, then nothing more: no allocation and no
  // table.
  EXPECT_EQ(fake_call_names(), "LocateProtocol LocateProtocol");
  EXPECT_EQ(fake_table_count(), 0u);
}

// ---------------------------------------------------------------------------
// Measurements
// ---------------------------------------------------------------------------
std::vector<uint8_t> tagged_event_bytes(uint32_t pcr, uint32_t id, const char* text, uint32_t data_size) {
  std::vector<uint8_t> e;
  // The total is 4 bytes for this field, 14 for the header and 8 for the tag's id and data size,
  // then the data. The 14 counts itself, the version, the PCR and the type: 4 + 2 + 4 + 4.
  put32(&e, 26 + data_size);
  put32(&e, 14);
  put16(&e, 1);
  put32(&e, pcr);
  put32(&e, 6);
  put32(&e, id);
  put32(&e, data_size);
  // Data past the text is zero. "Orvex initrd" has 12 characters and a data size of 13, so its
  // terminator is part of the event.
  for (uint32_t i = 0; i < data_size; i++) e.push_back(i < strlen(text) ? static_cast<uint8_t>(text[i]) : 0);
  return e;
}

TEST_F(TpmTest, TaggedEventBytes) {
  struct Case {
    const char* name;
    uint32_t index;
    bool cc;
    std::vector<uint8_t> event;
  };
  const Case cases[] = {
      {"initrd_tcg2", TAGGED_EVENT_INITRD, false, tagged_event_bytes(9, 0x8F3B22EC, "Orvex initrd", 13)},
      {"load_options_tcg2", TAGGED_EVENT_LOAD_OPTIONS, false,
       tagged_event_bytes(9, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions", 26)},
      {"initrd_cc_mr_index", TAGGED_EVENT_INITRD, true, tagged_event_bytes(10, 0x8F3B22EC, "Orvex initrd", 13)},
      {"load_options_cc_mr_index", TAGGED_EVENT_LOAD_OPTIONS, true,
       tagged_event_bytes(10, 0x8F3B22ED, "LOADED_IMAGE::LoadOptions", 26)},
  };
  // Checks the expected bytes themselves before they are used: 26 + 13 = 39 and 26 + 26 = 52.
  EXPECT_EQ(cases[0].event.size(), 39u);
  EXPECT_EQ(cases[1].event.size(), 52u);
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    FakeTcg2 tcg2;
    FakeCc cc;
    if (c.cc)
      fake_cc_install(&cc);
    else
      fake_tcg2_install(&tcg2);
    EXPECT_EQ(measure_data_for_event(0x80001000, 0x1234, c.index), EFI_SUCCESS) << c.name;
    const std::vector<FakeMeasurement>& m = c.cc ? cc.measurements : tcg2.measurements;
    ASSERT_EQ(m.size(), 1u) << c.name;
    EXPECT_EQ(m[0].flags, 0u) << c.name;
    // The measured range is handed over as address and length, while the event carries just the
    // description.
    EXPECT_EQ(m[0].data, 0x80001000u) << c.name;
    EXPECT_EQ(m[0].length, 0x1234u) << c.name;
    EXPECT_EQ(m[0].event, c.event) << c.name;
    if (c.cc) {
      // PCR 9 goes into the mapping and the index that comes back, 10, is what the expected event
      // carries in the PCR's place.
      EXPECT_EQ(cc.mapped_pcrs, std::vector<uint32_t>{9}) << c.name;
    }
    EXPECT_TRUE(fake_live_pool().empty()) << c.name << ": the event is freed";
    EXPECT_EQ(fake_console_text(), "") << c.name;
  }
}

TEST_F(TpmTest, MeasurementFailures) {
  struct Case {
    const char* name;
    bool tcg2, cc;
    const char* fail;
    uint32_t index;
    EfiStatus status;
    const char* console;
  };
  // Silence depends on the missing protocol, not on the status: no_protocol_silent and
  // map_pcr_unsupported_still_warns both return EFI_UNSUPPORTED, but just the second warns. The
  // number printed is the 32-bit status, with the top bit marking an error, so EFI_DEVICE_ERROR
  // shows as 0x80000007.
  const Case cases[] = {
      {"no_protocol_silent", false, false, nullptr, 1, EFI_UNSUPPORTED, ""},
      {"tcg2_preferred_over_cc", true, true, nullptr, 1, EFI_SUCCESS, ""},
      {"map_pcr_fails", false, true, "MapPcrToMrIndex", 0, EFI_DEVICE_ERROR,
       "EFI stub: WARNING: Failed to measure data for event 0: 0x80000007\n"},
      {"map_pcr_unsupported_still_warns", false, true, "MapPcrToMrIndex#unsupported", 0, EFI_UNSUPPORTED,
       "EFI stub: WARNING: Failed to measure data for event 0: 0x80000003\n"},
      {"event_allocation_fails", true, false, "AllocatePool", 1, EFI_DEVICE_ERROR,
       "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\n"},
      {"hash_fails_event_freed", true, false, "HashLogExtendEvent", 1, EFI_DEVICE_ERROR,
       "EFI stub: WARNING: Failed to measure data for event 1: 0x80000007\n"},
      {"event_index_without_template", true, false, nullptr, 2, EFI_INVALID_PARAMETER,
       "EFI stub: WARNING: Failed to measure data for event 2: 0x80000002\n"},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    FakeTcg2 tcg2;
    FakeCc cc;
    if (c.tcg2) fake_tcg2_install(&tcg2);
    if (c.cc) fake_cc_install(&cc);
    if (c.fail) {
      std::string name = c.fail;
      // The suffix picks the injected status and is cut off before the name is used:
      // "MapPcrToMrIndex#unsupported" fails that call with EFI_UNSUPPORTED, a plain name with
      // EFI_DEVICE_ERROR.
      bool unsupported = name.find("#unsupported") != std::string::npos;
      if (unsupported) name = name.substr(0, name.find('#'));
      fake_fail_call(name, 1, unsupported ? EFI_UNSUPPORTED : EFI_DEVICE_ERROR);
    }
    EXPECT_EQ(measure_data_for_event(0x80002000, 16, c.index), c.status) << c.name;
    EXPECT_EQ(without_cr(fake_console_text()), c.console) << c.name;
    // Holds for every case, so an event allocated before the failing step must have been freed.
    EXPECT_TRUE(fake_live_pool().empty()) << c.name;
    EXPECT_EQ(fake_fault_count(), 0) << c.name;
    // With both protocols present the data must be measured once, through TCG2; a second
    // measurement through the other would show here.
    if (c.tcg2 && c.cc && c.status == EFI_SUCCESS) {
      EXPECT_EQ(tcg2.measurements.size(), 1u) << c.name;
      EXPECT_TRUE(cc.measurements.empty()) << c.name;
    }
  }
}

}  // namespace
