// The graphics, TPM and seed steps inside a whole boot on the fake firmware.
#include <string.h>

#include <string>
#include <vector>

#include "include/byte_order.h"
#include "tests/fakefw/fake_devices.h"
#include "tests/fakefw/fake_files.h"
#include "tests/fakefw/fake_test.h"
#include "uefi/graphics.h"
#include "uefi/seed.h"
#include "uefi/tcg_log.h"
#include "uefi/tpm.h"

namespace {

// Bytes the seed of the current boot is made of, in record order: the 32 random bytes, then the 24
// from the RandomSeed variable. A test fills it before the run and check_freed_block searches
// freed pool blocks for it during the run. Both live at file scope because the hook gets a block
// and a size but no context argument. While this is empty the hook finds nothing, so tests without
// a seed need no special case.
std::vector<uint8_t> seed_material;
// Counts freed blocks, not matches: a block holding the whole seed adds one.
int blocks_with_seed = 0;

// Slides a four-byte window over the expected seed and compares it with each offset of the block,
// so a leftover fragment is found wherever it lies. With 56 seed bytes there are 53 windows.
// Fragments shorter than four bytes go unnoticed, and a block of under four bytes cannot match.
void check_freed_block(void* block, uint32_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(block);
  // Adding 4 on the left keeps the unsigned test right for short input; size() - 4 would wrap
  // around for an empty seed.
  for (size_t s = 0; s + 4 <= seed_material.size(); s++) {
    for (uint32_t i = 0; i + 4 <= size; i++) {
      if (memcmp(bytes + i, seed_material.data() + s, 4) == 0) {
        blocks_with_seed++;
        return;
      }
    }
  }
}

class DisplaySeedTpmBootTest : public FakeFirmwareTest {
 protected:
  // The parsed graphics options and the two seed variables are globals outside the fake, so they
  // are cleared here to keep one test's values out of the next. The fault sweep runs many boots
  // inside one test and has to repeat these resets itself.
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    graphics_options = GraphicsOptions{};
    seed_material.clear();
    blocks_with_seed = 0;
  }
};

// A crypto-agile log: the header event (SHA-256 only), then one event at
// LAST_EVENT.
constexpr size_t LAST_EVENT = 65;
std::vector<uint8_t> crypto_agile_log() {
  // Header event: 32 fixed bytes and 33 bytes of data, which ends at LAST_EVENT (65). Final event:
  // 12 bytes up to the digest count, a 2-byte algorithm id, a 32-byte digest, a 4-byte size and 4
  // data bytes, 54 in all. The log is therefore 119 bytes. The fields are little-endian and
  // zero-filled, so setting the low byte is enough.
  std::vector<uint8_t> log(32 + 33 + 12 + 2 + 32 + 4 + 4, 0);
  log[4] = EV_NO_ACTION;
  // Data size of the header event. It must agree with LAST_EVENT, since 32 + 33 = 65 is where a
  // parser looks for the next event.
  log[28] = 33;
  memcpy(log.data() + 32, TCG_LOG_HEADER_SIGNATURE, 16);
  // One algorithm is declared, with its id and digest size in the next two lines. A parser needs
  // that size to step over the digest in the final event.
  log[56] = 1;
  log[60] = 0x0B;
  log[62] = 32;
  uint8_t* last = log.data() + LAST_EVENT;
  last[4] = 8;      // EventType
  last[8] = 1;      // one digest
  last[12] = 0x0B;  // SHA-256, 32 digest bytes follow
  // The size field sits at 65 + 46 = 111; its 4 bytes and the 4 data bytes it announces end
  // exactly at 119.
  last[12 + 2 + 32] = 4;
  return log;
}

// Installs TCG2 whose GetEventLog hands out `log` (kept alive by the caller).
void install_log(FakeTcg2* tcg2, std::vector<uint8_t>* log) {
  // The second address is the start of the last event, not the end of the log. The loader has to
  // parse that event to learn the total size, which the log_size check in the whole-boot test
  // relies on.
  tcg2->log_tcg2 = {EFI_SUCCESS, reinterpret_cast<uintptr_t>(log->data()),
                    reinterpret_cast<uintptr_t>(log->data() + LAST_EVENT), 0};
  fake_tcg2_install(tcg2);
}

// Finds a whole name in the space-separated call list; the padding keeps it from matching inside a
// longer name. The result is also the name's offset in the unpadded list. A missing name gives
// names.size() + 1, beyond any real match, so it compares as later than every call that was made.
size_t position(const std::string& names, const std::string& name) {
  size_t at = (" " + names + " ").find(" " + name + " ");
  return at == std::string::npos ? names.size() + 1 : at;
}

TEST_F(DisplaySeedTpmBootTest, WholeBootLeavesDisplaySeedAndEventLog) {
  const std::u16string options = u"video=efifb:mode=1 root=/dev/vda";
  fake_set_load_options(options);
  FakeGop gop;
  // The two modes differ in size and in pixel order, so a width of 1024 and red at bit 0 prove
  // that the record describes mode 1, chosen by the option, and not mode 0.
  fake_gop_init(&gop, {fake_mode(800, 600, PIXEL_BGR_RESERVED_8BIT), fake_mode(1024, 768, PIXEL_RGB_RESERVED_8BIT)},
                0, 0x88000000);
  fake_gop_install(&gop, true);
  FakeRng rng;
  rng.seed_base = 0x70;
  fake_rng_install(&rng);
  std::vector<uint8_t> variable = fake_seed_pattern(0x21, 24);
  fake_set_variable(u"RandomSeed", ORVEX_EFI_RANDOM_SEED_GUID, 7, variable);
  // Must be complete before the boot starts: the free hook compares against it, and the final
  // check expects the record to hold these 56 bytes in this order.
  seed_material = fake_seed_pattern(0x70, 32);
  seed_material.insert(seed_material.end(), variable.begin(), variable.end());
  fake_set_free_pool_hook(check_freed_block);
  std::vector<uint8_t> log = crypto_agile_log();
  FakeTcg2 tcg2;
  install_log(&tcg2, &log);

  FakeBootResult r = fake_run_entry();
  ASSERT_TRUE(r.handed_over) << fake_console_text();
  EXPECT_EQ(fake_fault_count(), 0);
  EXPECT_EQ(blocks_with_seed, 0) << "a freed buffer still held seed bytes";

  // The load options were measured, raw and whole, before the log was copied.
  ASSERT_EQ(tcg2.measurements.size(), 1u);
  const FakeMeasurement& m = tcg2.measurements[0];
  // Same address, not just same content: the firmware's own UTF-16 buffer is measured, not a
  // converted copy. The length includes the terminator, here (32 + 1) * 2 = 66 bytes.
  EXPECT_EQ(m.data, reinterpret_cast<uintptr_t>(fake_loaded_image()->LoadOptions));
  EXPECT_EQ(m.length, fake_loaded_image()->LoadOptionsSize);
  EXPECT_EQ(m.length, (options.size() + 1) * 2);
  // Guards the next read, which takes four bytes at offset 18 and so needs 22.
  ASSERT_GE(m.event.size(), 22u);
  EXPECT_EQ(read_le32(m.event.data() + 18), 0x8F3B22EDu);
  std::string names = fake_call_names();
  EXPECT_LT(position(names, "HashLogExtendEvent"), position(names, "GetEventLog"));

  auto* event_log = static_cast<const TpmEventLogRecord*>(fake_find_table(ORVEX_EFI_EVENT_LOG_GUID));
  ASSERT_NE(event_log, nullptr);
  EXPECT_EQ(event_log->log_version, 2);
  EXPECT_EQ(event_log->log_size, log.size());

  auto* display = static_cast<const DisplayInfoRecord*>(fake_find_table(ORVEX_EFI_DISPLAY_INFO_GUID));
  ASSERT_NE(display, nullptr);
  EXPECT_EQ(gop.set_mode_calls, std::vector<uint32_t>{1});
  EXPECT_EQ(display->fb_width, 1024);
  EXPECT_EQ(display->fb_base, 0x88000000u);
  EXPECT_EQ(display->red_position, 0);

  auto* seed = static_cast<RandomSeedRecord*>(fake_find_table(ORVEX_EFI_RANDOM_SEED_GUID));
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(seed->seed_size, 32u + 24u);
  EXPECT_EQ(memcmp(seed_bytes(seed), seed_material.data(), seed_material.size()), 0);
  std::vector<uint8_t> left;
  // The variable must be gone once its bytes are in the record, or the next boot would start from
  // the same seed.
  EXPECT_FALSE(fake_get_variable(u"RandomSeed", ORVEX_EFI_RANDOM_SEED_GUID, &left));
  EXPECT_EQ(fake_console_text().find("WARNING"), std::string::npos) << fake_console_text();
}

// The initrd from load-file-2 is measured after the log was copied: the
// copy holds the load options' event only.
TEST_F(DisplaySeedTpmBootTest, InitrdMeasuredAfterTheLogCopy) {
  fake_files_reset();
  fake_set_load_options(u"root=/dev/ram0");
  FakeLoadFile2Setup initrd;
  initrd.data = std::vector<uint8_t>(5000, 0x3C);
  fake_install_load_file2(initrd);
  std::vector<uint8_t> log = crypto_agile_log();
  FakeTcg2 tcg2;
  install_log(&tcg2, &log);

  FakeBootResult r = fake_run_entry();
  ASSERT_TRUE(r.handed_over) << fake_console_text();
  ASSERT_EQ(tcg2.measurements.size(), 2u);
  EXPECT_EQ(read_le32(tcg2.measurements[0].event.data() + 18), 0x8F3B22EDu);  // load options
  const FakeMeasurement& m = tcg2.measurements[1];
  EXPECT_EQ(read_le32(m.event.data() + 18), 0x8F3B22ECu);  // initrd
  EXPECT_EQ(m.event.size(), 39u);
  EXPECT_EQ(m.length, 5000u);
  // Reads the buffer after the run, so it also needs the initrd memory to outlive the hand-over.
  EXPECT_EQ(*reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(m.data)), 0x3C);
  std::string names = fake_call_names();
  size_t copy = position(names, "GetEventLog");
  // Searching from one past the first match finds the second call; both searches use the same
  // padded string, so the offsets can be compared.
  size_t second_hash = (" " + names + " ").find(" HashLogExtendEvent ", position(names, "HashLogExtendEvent") + 1);
  EXPECT_LT(copy, second_hash);
  EXPECT_NE(fake_console_text().find("Measured initrd data into PCR 9"), std::string::npos) << fake_console_text();
}

// Missing graphics, random-number and TPM protocols are a normal machine, not a failure: the boot
// completes with no record and no message.
TEST_F(DisplaySeedTpmBootTest, WithoutDevicesNothingIsLeftOrSaid) {
  fake_set_load_options(u"quiet=0");
  FakeBootResult r = fake_run_entry();
  ASSERT_TRUE(r.handed_over) << fake_console_text();
  EXPECT_EQ(fake_find_table(ORVEX_EFI_DISPLAY_INFO_GUID), nullptr);
  EXPECT_EQ(fake_find_table(ORVEX_EFI_RANDOM_SEED_GUID), nullptr);
  EXPECT_EQ(fake_find_table(ORVEX_EFI_EVENT_LOG_GUID), nullptr);
  EXPECT_EQ(fake_console_text().find("WARNING"), std::string::npos) << fake_console_text();
  EXPECT_EQ(fake_console_text().find("ERROR"), std::string::npos) << fake_console_text();
  EXPECT_EQ(fake_call_count("HashLogExtendEvent"), 0);
}

}  // namespace

namespace {

// Everything the three steps can use, for the sweep below.
struct DisplaySeedTpmWorld {
  FakeGop gop;
  FakeRng rng;
  FakeTcg2 tcg2;
  // The fake TCG2 holds raw addresses into this buffer, so it must not be resized or destroyed
  // before the boot has ended.
  std::vector<uint8_t> log;
};

// Fills the caller's object in place, because the fakes are handed addresses of its members; a
// copy returned by value could leave them pointing at a dead object.
void set_up_world(DisplaySeedTpmWorld* w) {
  fake_set_load_options(u"video=efifb:list efi=debug");
  fake_gop_init(&w->gop, {fake_mode(800, 600, PIXEL_BGR_RESERVED_8BIT), fake_mode(1024, 768, PIXEL_RGB_RESERVED_8BIT)},
                0, 0x88000000);
  fake_gop_install(&w->gop, true);
  w->rng.seed_base = 0x70;
  fake_rng_install(&w->rng);
  std::vector<uint8_t> variable = fake_seed_pattern(0x21, 24);
  fake_set_variable(u"RandomSeed", ORVEX_EFI_RANDOM_SEED_GUID, 7, variable);
  seed_material = fake_seed_pattern(0x70, 32);
  seed_material.insert(seed_material.end(), variable.begin(), variable.end());
  fake_set_free_pool_hook(check_freed_block);
  w->log = crypto_agile_log();
  install_log(&w->tcg2, &w->log);
  fake_push_key(0, u' ');
}

// Live ACPI-reclaim pool blocks (the records left for the kernel) that no
// installed configuration table points at.
int unlisted_records() {
  int count = 0;
  EfiSystemTable* st = fake_system_table();
  for (const FakePoolBlock& b : fake_live_pool()) {
    if (b.type != EfiACPIReclaimMemory) continue;
    bool listed = false;
    // A record counts as listed only if an entry holds the exact start address of its block.
    for (uint32_t i = 0; i < st->NumberOfTableEntries; i++) listed |= st->ConfigurationTable[i].VendorTable == b.address;
    count += !listed;
  }
  return count;
}

// A clean boot first shows how many firmware calls there are; then one boot is run per call, with
// call n failing. A failed call may end the boot or not, so the hand-over is counted but not
// required. What must hold each time is no fault, no seed bytes in freed memory and no unlisted
// record.
TEST_F(DisplaySeedTpmBootTest, FaultSweepWithEveryDevice) {
  DisplaySeedTpmWorld clean;
  set_up_world(&clean);
  FakeBootResult first = fake_run_entry();
  ASSERT_TRUE(first.handed_over) << fake_console_text();
  // Taken before the first fake_reset of the loop, while the clean run's calls are still recorded.
  const int calls = static_cast<int>(fake_calls().size());
  int handed_over = 0, faults = 0, seed_leaks = 0, unlisted = 0;
  for (int n = 1; n <= calls; n++) {
    // SetUp runs once per test, so each round rebuilds the fake and the loader's globals by hand.
    // The system table is fetched after the reset, since the fake may have a new one.
    fake_reset();
    reset_loader_globals();
    system_table = fake_system_table();
    graphics_options = GraphicsOptions{};
    blocks_with_seed = 0;
    DisplaySeedTpmWorld w;
    set_up_world(&w);
    // Armed as the last step before the boot, once every device is in place.
    fake_fail_nth_call(n, EFI_DEVICE_ERROR);
    FakeBootResult r = fake_run_entry();
    handed_over += r.handed_over;
    faults += fake_fault_count();
    seed_leaks += blocks_with_seed;
    unlisted += unlisted_records();
    EXPECT_EQ(fake_fault_count(), 0) << "call " << n << ": " << (fake_faults().empty() ? "" : fake_faults()[0]);
    // Calls are numbered from 1 and the list from 0. Up to call n the boot repeats the clean run,
    // so entry n - 1 is the call that was made to fail.
    EXPECT_EQ(blocks_with_seed, 0) << "call " << n << " (" << fake_calls()[n - 1].name << ")";
    EXPECT_EQ(unlisted_records(), 0) << "call " << n << " (" << fake_calls()[n - 1].name << ")";
  }
  printf("display, seed and TPM fault sweep: %d calls failed in turn, %d boots handed over, %d faults, "
         "%d freed buffers with seed bytes, %d records left allocated but not listed\n",
         calls, handed_over, faults, seed_leaks, unlisted);
}

}  // namespace
