// The entropy seed on the fake firmware. Every pool block the fake frees is
// searched for seed material: no buffer may go back holding seed bytes.
#include <string.h>

#include <string>
#include <vector>

#include "tests/fakefw/fake_devices.h"
#include "tests/fakefw/fake_test.h"
#include "uefi/seed.h"

namespace {

// Byte patterns the current case must not leak, and one message for each freed block that held
// some. Both are globals because the pool hook is a plain function that receives just the block
// and its size. Patterns are registered before the call under test, and leaked must still be empty
// after it.
std::vector<std::vector<uint8_t>> secrets;
std::vector<std::string> leaked;

// Any 4 consecutive bytes of a secret found in a freed block counts.
void check_freed_block(void* block, uint32_t size) {
  const uint8_t* bytes = static_cast<const uint8_t*>(block);
  for (const std::vector<uint8_t>& secret : secrets) {
    // Written as s + 4 <= size() because size() - 4 would wrap for a secret shorter than 4 bytes;
    // such a secret gives no window and is not searched for. A 32-byte secret gives 29 windows, s
    // = 0 to 28. The inner loop skips blocks under 4 bytes the same way.
    for (size_t s = 0; s + 4 <= secret.size(); s++) {
      for (uint32_t i = 0; i + 4 <= size; i++) {
        if (memcmp(bytes + i, secret.data() + s, 4) == 0) {
          leaked.push_back("freed block of " + std::to_string(size) + " bytes holds seed bytes at " +
                           std::to_string(i));
          return;
        }
      }
    }
  }
}

class SeedTest : public FakeFirmwareTest {
 protected:
  // The two vectors outlive a test, so patterns left by a previous one would be searched for here.
  // Tests that call fake_reset() for each case and then look at leaked repeat these steps
  // themselves.
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    secrets.clear();
    leaked.clear();
    fake_set_free_pool_hook(check_freed_block);
  }
};

constexpr uint8_t RNG_BASE = 0x60;
constexpr uint8_t VARIABLE_BASE = 0x20;
constexpr uint8_t EARLIER_BASE = 0x40;

// State of the fake RNG: none installs no protocol, raw_unsupported refuses the raw algorithm, and
// fails answers with EFI_DEVICE_ERROR.
enum class Rng { none, ok, raw_unsupported, fails };
// Expected fate of the earlier table's block. A kept block is still live and is compared byte by
// byte. A freed one can't be read any more, so its zeroing is proved by check_freed_block finding
// no seed bytes at the moment of the free.
enum class Earlier { untouched, zeroed_and_freed, zeroed_and_kept, absent };
// Memory type that the memory map gives for the earlier table. With none, no range is added for
// the block, although it still comes from the pool.
enum class Region { none, acpi_reclaim, runtime_data };

struct SeedCase {
  const char* name;
  Rng rng;
  int variable_size;  // -1: no variable
  int earlier_size;   // -1: no earlier table
  Region earlier_region;
  const char* fail;   // "Name#n": n-th call of Name fails with EFI_DEVICE_ERROR
  EfiStatus status;
  uint32_t allocation;     // pool size of the new record (0: none installed)
  std::vector<std::string> seed_parts;  // "rng", "variable", "earlier" in order
  bool variable_remains;
  Earlier earlier;
  std::string console;
};

// What prepare set up, kept for the later comparison. The fake firmware holds a pointer to rng, so
// this object has to stay alive until the case is over.
struct Sources {
  FakeRng rng;
  std::vector<uint8_t> variable;
  RandomSeedRecord* earlier = nullptr;
  std::vector<uint8_t> earlier_seed;
};

void add_region(void* block, uint32_t size, uint32_t type) {
  // Memory ranges count whole pages, so the start is rounded down and the end up. A 68-byte block
  // at 0x5008 gives start 0x5000 and end 0x6000, one page; a block crossing a page boundary gets
  // both pages.
  uint64_t start = reinterpret_cast<uintptr_t>(block) & ~0xFFFull;
  uint64_t end = (reinterpret_cast<uintptr_t>(block) + size + 0xFFF) & ~0xFFFull;
  fake_add_range({type, start, (end - start) / EFI_PAGE_SIZE, EFI_MEMORY_WB, 0});
}

void prepare(const SeedCase& c, Sources* s) {
  if (c.rng != Rng::none) {
    s->rng.seed_base = RNG_BASE;
    s->rng.raw_supported = c.rng != Rng::raw_unsupported;
    s->rng.status = c.rng == Rng::fails ? EFI_DEVICE_ERROR : EFI_SUCCESS;
    fake_rng_install(&s->rng);
    // Registered even when the RNG is set to fail, so a buffer it may have written to is searched
    // as well.
    secrets.push_back(fake_seed_pattern(RNG_BASE, 32));
    secrets.push_back(fake_seed_pattern(RNG_BASE + 0x80, 16));
  }
  if (c.variable_size >= 0) {
    s->variable = fake_seed_pattern(VARIABLE_BASE, c.variable_size);
    fake_set_variable(u"RandomSeed", ORVEX_EFI_RANDOM_SEED_GUID, 7, s->variable);
    secrets.push_back(s->variable);
  }
  if (c.earlier_size >= 0) {
    void* block = nullptr;
    // The seed bytes follow a 4-byte size word, so a 512-byte seed takes a 516-byte block.
    uint32_t size = 4 + c.earlier_size;
    EXPECT_EQ(boot_services()->AllocatePool(EfiACPIReclaimMemory, size, &block), EFI_SUCCESS);
    s->earlier = static_cast<RandomSeedRecord*>(block);
    s->earlier->seed_size = c.earlier_size;
    s->earlier_seed = fake_seed_pattern(EARLIER_BASE, c.earlier_size);
    memcpy(seed_bytes(s->earlier), s->earlier_seed.data(), c.earlier_size);
    fake_install_table(ORVEX_EFI_RANDOM_SEED_GUID, block);
    secrets.push_back(s->earlier_seed);
    if (c.earlier_region == Region::acpi_reclaim) add_region(block, size, EfiACPIReclaimMemory);
    if (c.earlier_region == Region::runtime_data) add_region(block, size, EfiRuntimeServicesData);
  }
  if (c.fail) {
    // "AllocatePool#2" splits into the name and the count 2. The count includes the allocation
    // made above for the earlier table: a case with such a table needs #2 to hit the new record, a
    // case without one needs #1. The "#n" part is required, since std::stoi would otherwise be
    // given the name itself and throw.
    std::string failure = c.fail;
    size_t hash = failure.find('#');
    fake_fail_call(failure.substr(0, hash), std::stoi(failure.substr(hash + 1)), EFI_DEVICE_ERROR);
  }
}

// True for n = 0, which the check of the record's tail relies on when the seed fills the block
// exactly.
bool all_zero(const uint8_t* p, size_t n) {
  for (size_t i = 0; i < n; i++) {
    if (p[i]) return false;
  }
  return true;
}

// Compares addresses without reading the block, so it may be asked about one already freed. The
// outputs are written just when the block is found.
bool live_block(const void* block, uint32_t* size = nullptr, uint32_t* type = nullptr) {
  for (const FakePoolBlock& b : fake_live_pool()) {
    if (b.address == block) {
      if (size) *size = b.size;
      if (type) *type = b.type;
      return true;
    }
  }
  return false;
}

const char* const ALLOC_WARNING = "EFI stub: WARNING: Failed to allocate memory for RNG seed.\n";
const char* const OBTAIN_WARNING = "EFI stub: WARNING: Failed to obtain seed from EFI_RNG_PROTOCOL or EFI variable\n";
// Has no newline, unlike the two above. The console text is compared as a whole, so the output
// must end right after this sentence.
const char* const RETAIN_WARNING = "EFI stub: WARNING: Retaining bootloader-supplied seed only";

TEST_F(SeedTest, SourcesMergeAndFailures) {
  const std::string alloc = ALLOC_WARNING, obtain = OBTAIN_WARNING, retain = RETAIN_WARNING;
  // The allocation is 4 bytes plus the room for each source found: 32 for an installed RNG, the
  // variable's size, and the earlier seed's size up to 512. So rng_and_variable needs 4 + 32 + 16
  // = 52. Room is set aside before the sources are read, which is why
  // rng_fails_variable_follows_header also expects 52 for a seed of 16 bytes. An earlier seed of
  // 513 bytes adds nothing, leaving 36.
  const SeedCase cases[] = {
      {"rng_only", Rng::ok, -1, -1, Region::none, nullptr, EFI_SUCCESS, 36, {"rng"}, false, Earlier::absent, ""},
      {"raw_unsupported_uses_default_algorithm", Rng::raw_unsupported, -1, -1, Region::none, nullptr, EFI_SUCCESS, 36,
       {"rng"}, false, Earlier::absent, ""},
      {"variable_only_is_deleted", Rng::none, 64, -1, Region::none, nullptr, EFI_SUCCESS, 68, {"variable"}, false,
       Earlier::absent, ""},
      {"rng_fails_variable_follows_header", Rng::fails, 16, -1, Region::none, nullptr, EFI_SUCCESS, 52,
       {"variable"}, false, Earlier::absent, ""},
      {"rng_and_variable", Rng::ok, 16, -1, Region::none, nullptr, EFI_SUCCESS, 52, {"rng", "variable"}, false,
       Earlier::absent, ""},
      {"earlier_512_merged_zeroed_freed", Rng::ok, -1, 512, Region::acpi_reclaim, nullptr, EFI_SUCCESS, 548,
       {"rng", "earlier"}, false, Earlier::zeroed_and_freed, ""},
      {"earlier_merged_after_variable", Rng::ok, 8, 24, Region::acpi_reclaim, nullptr, EFI_SUCCESS, 68,
       {"rng", "variable", "earlier"}, false, Earlier::zeroed_and_freed, ""},
      {"earlier_513_not_merged_but_zeroed", Rng::ok, -1, 513, Region::acpi_reclaim, nullptr, EFI_SUCCESS, 36,
       {"rng"}, false, Earlier::zeroed_and_kept, ""},
      {"earlier_513_outside_known_memory_untouched", Rng::ok, -1, 513, Region::none, nullptr, EFI_SUCCESS, 36,
       {"rng"}, false, Earlier::untouched, ""},
      {"earlier_merged_in_firmware_memory_not_freed", Rng::ok, -1, 100, Region::runtime_data, nullptr, EFI_SUCCESS,
       136, {"rng", "earlier"}, false, Earlier::zeroed_and_kept, ""},
      {"earlier_merged_unknown_memory_not_freed", Rng::ok, -1, 100, Region::none, nullptr, EFI_SUCCESS, 136,
       {"rng", "earlier"}, false, Earlier::zeroed_and_kept, ""},
      {"earlier_kept_when_nothing_new", Rng::fails, -1, 64, Region::acpi_reclaim, nullptr, EFI_DEVICE_ERROR, 0, {},
       false, Earlier::untouched, obtain + retain},
      {"no_source_no_message", Rng::none, -1, 64, Region::acpi_reclaim, nullptr, EFI_NOT_FOUND, 0, {}, false,
       Earlier::untouched, ""},
      {"allocation_fails", Rng::ok, 16, 64, Region::acpi_reclaim, "AllocatePool#2", EFI_DEVICE_ERROR, 0, {}, true,
       Earlier::untouched, alloc + retain},
      {"allocation_fails_no_earlier", Rng::ok, -1, -1, Region::none, "AllocatePool#1", EFI_DEVICE_ERROR, 0, {}, false,
       Earlier::absent, alloc},
      {"variable_read_fails_share_dropped", Rng::ok, 16, -1, Region::none, "GetVariable#2", EFI_SUCCESS, 52, {"rng"},
       true, Earlier::absent, ""},
      {"variable_delete_fails_bytes_dropped", Rng::ok, 16, -1, Region::none, "SetVariable#1", EFI_SUCCESS, 52,
       {"rng"}, true, Earlier::absent, ""},
      {"install_fails_record_zeroed_freed", Rng::ok, 16, 32, Region::acpi_reclaim, "InstallConfigurationTable#1",
       EFI_DEVICE_ERROR, 0, {}, false, Earlier::untouched, obtain + retain},
  };
  for (const SeedCase& c : cases) {
    // Each case starts from an empty fake. The reset comes before prepare, whose devices, variable
    // and tables it would otherwise wipe out, and system_table is pointed at the fake's table
    // again before any service is used.
    fake_reset();
    system_table = fake_system_table();
    secrets.clear();
    leaked.clear();
    fake_set_free_pool_hook(check_freed_block);
    Sources s;
    prepare(c, &s);
    fake_clear_console();
    EXPECT_EQ(install_random_seed_table(), c.status) << c.name;
    EXPECT_EQ(without_cr(fake_console_text()), c.console) << c.name;
    EXPECT_TRUE(leaked.empty()) << c.name << ": " << (leaked.empty() ? "" : leaked[0]);
    EXPECT_EQ(fake_fault_count(), 0) << c.name;

    void* table = fake_find_table(ORVEX_EFI_RANDOM_SEED_GUID);
    if (c.allocation) {
      ASSERT_NE(table, nullptr) << c.name;
      // A merged seed must sit in a new block, not in the earlier one. With no earlier table
      // s.earlier is null and this holds trivially.
      ASSERT_NE(table, s.earlier) << c.name;
      uint32_t size = 0, type = 0;
      ASSERT_TRUE(live_block(table, &size, &type)) << c.name;
      EXPECT_EQ(size, c.allocation) << c.name;
      EXPECT_EQ(type, EfiACPIReclaimMemory) << c.name;
      std::vector<uint8_t> want;
      // The expected seed is the parts joined in listed order: earlier_merged_after_variable gives
      // 32 + 8 + 24 = 64 bytes.
      for (const std::string& part : c.seed_parts) {
        const std::vector<uint8_t>& bytes = part == "rng"        ? fake_seed_pattern(RNG_BASE, 32)
                                            : part == "variable" ? s.variable
                                                                 : s.earlier_seed;
        want.insert(want.end(), bytes.begin(), bytes.end());
      }
      RandomSeedRecord* record = static_cast<RandomSeedRecord*>(table);
      // Stops the test on a mismatch, because the two checks below read as many bytes as want
      // holds.
      ASSERT_EQ(record->seed_size, want.size()) << c.name;
      EXPECT_EQ(memcmp(seed_bytes(record), want.data(), want.size()), 0) << c.name;
      // Bytes past the seed are zero, whatever a failed share left there.
      EXPECT_TRUE(all_zero(seed_bytes(record) + want.size(), size - 4 - want.size())) << c.name;
    } else {
      EXPECT_EQ(table, s.earlier) << c.name << ": the earlier table (or none) stays the seed";
    }

    std::vector<uint8_t> now;
    EXPECT_EQ(fake_get_variable(u"RandomSeed", ORVEX_EFI_RANDOM_SEED_GUID, &now), c.variable_remains) << c.name;

    if (c.earlier != Earlier::absent) {
      // The contents are read just while the block is live; after a free the pointer is no more
      // than an address to look up.
      bool live = live_block(s.earlier);
      EXPECT_EQ(live, c.earlier != Earlier::zeroed_and_freed) << c.name;
      if (live) {
        EXPECT_EQ(s.earlier->seed_size, uint32_t(c.earlier_size)) << c.name << ": size word kept";
        if (c.earlier == Earlier::untouched) {
          EXPECT_EQ(memcmp(seed_bytes(s.earlier), s.earlier_seed.data(), c.earlier_size), 0) << c.name;
        } else {
          EXPECT_TRUE(all_zero(seed_bytes(s.earlier), c.earlier_size)) << c.name;
        }
      }
    }
    // Nothing else stays allocated.
    size_t expected_live = (c.allocation ? 1 : 0) +
                           (c.earlier != Earlier::absent && c.earlier != Earlier::zeroed_and_freed ? 1 : 0);
    EXPECT_EQ(fake_live_pool().size(), expected_live) << c.name;
  }
}

TEST_F(SeedTest, DefaultAlgorithmOnlyAfterRawIsRefused) {
  struct Case {
    const char* name;
    bool raw_supported;
    EfiStatus raw_failure;  // injected into the first GetRNG, or success
    uint32_t calls, default_calls;
    // The RNG's share alone; the check adds the 4 bytes of the variable.
    uint32_t seed_size;
  };
  const Case cases[] = {
      {"raw_works", true, EFI_SUCCESS, 1, 0, 32},
      {"raw_unsupported_then_default", false, EFI_SUCCESS, 2, 1, 32},
      {"raw_device_error_no_second_try", true, EFI_DEVICE_ERROR, 1, 0, 0},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    FakeRng rng;
    rng.raw_supported = c.raw_supported;
    fake_rng_install(&rng);
    // Gives every case a second source, so a record is installed even when the RNG yields nothing
    // and its share can be read from the seed size.
    fake_set_variable(u"RandomSeed", ORVEX_EFI_RANDOM_SEED_GUID, 7, {1, 2, 3, 4});
    // Just the first call is made to fail. A wrong second try would therefore succeed and show up
    // as 2 calls and a larger seed.
    if (c.raw_failure != EFI_SUCCESS) fake_fail_call("GetRNG", 1, c.raw_failure);
    EXPECT_EQ(install_random_seed_table(), EFI_SUCCESS) << c.name;
    EXPECT_EQ(rng.calls, c.calls) << c.name;
    EXPECT_EQ(rng.default_calls, c.default_calls) << c.name;
    auto* record = static_cast<RandomSeedRecord*>(fake_find_table(ORVEX_EFI_RANDOM_SEED_GUID));
    ASSERT_NE(record, nullptr) << c.name;
    EXPECT_EQ(record->seed_size, c.seed_size + 4) << c.name;
  }
}

// A variable service that lies about sizes.
uint32_t reported_probe_size;
// Set by each case before the call; they are globals because the service below is installed as a
// bare function pointer.
uint32_t reported_read_size;
EfiStatus lying_get_variable(const EfiChar16*, const EfiGuid*, uint32_t*, EfiUintn* size, void* data) {
  if (!data) {
    *size = reported_probe_size;
    return EFI_BUFFER_TOO_SMALL;
  }
  // Fills exactly the size the caller passed in, so the write stays within the offered buffer. The
  // lie comes afterwards, in the size reported back.
  std::vector<uint8_t> bytes = fake_seed_pattern(VARIABLE_BASE, *size);
  memcpy(data, bytes.data(), *size);
  *size = reported_read_size;
  return EFI_SUCCESS;
}

TEST_F(SeedTest, SizesFromOutsideAreChecked) {
  struct Case {
    const char* name;
    uint32_t probe, read;
    int allocations;
    EfiStatus status;
    uint32_t seed_size;
  };
  // The first probe wraps as soon as the RNG's 32 bytes are added: 0xFFFFFFF0 + 32 gives 0x10. The
  // second survives that, 0xFFFFFFDE + 32 = 0xFFFFFFFE, and wraps to 2 with the 4-byte size word.
  // A read claiming 4096 of 16 bytes loses its share, leaving 32; a read of 8 counts as 8, giving
  // 40.
  const Case cases[] = {
      {"probe_size_wraps_total", 0xFFFFFFF0u, 0, 0, EFI_OUT_OF_RESOURCES, 0},
      {"probe_size_wraps_with_header", 0xFFFFFFDEu, 0, 0, EFI_OUT_OF_RESOURCES, 0},
      {"read_claims_more_than_given", 16, 4096, 1, EFI_SUCCESS, 32},
      {"read_shorter_than_probe", 16, 8, 1, EFI_SUCCESS, 40},
  };
  for (const Case& c : cases) {
    fake_reset();
    system_table = fake_system_table();
    secrets = {fake_seed_pattern(VARIABLE_BASE, 16), fake_seed_pattern(RNG_BASE, 32)};
    leaked.clear();
    fake_set_free_pool_hook(check_freed_block);
    FakeRng rng;
    rng.seed_base = RNG_BASE;
    fake_rng_install(&rng);
    fake_set_variable(u"RandomSeed", ORVEX_EFI_RANDOM_SEED_GUID, 7, {9});
    reported_probe_size = c.probe;
    reported_read_size = c.read;
    fake_system_table()->RuntimeServices->GetVariable = lying_get_variable;
    EXPECT_EQ(install_random_seed_table(), c.status) << c.name;
    // Zero for the wrapping sizes: they have to be refused before a block of the small wrapped
    // size is requested.
    EXPECT_EQ(fake_call_count("AllocatePool"), c.allocations) << c.name;
    EXPECT_TRUE(leaked.empty()) << c.name;
    auto* record = static_cast<RandomSeedRecord*>(fake_find_table(ORVEX_EFI_RANDOM_SEED_GUID));
    if (c.seed_size) {
      ASSERT_NE(record, nullptr) << c.name;
      EXPECT_EQ(record->seed_size, c.seed_size) << c.name;
      uint32_t size = 0;
      ASSERT_TRUE(live_block(record, &size)) << c.name;
      // In read_shorter_than_probe the service wrote 16 bytes but reported 8, so the other 8 must
      // have been cleared.
      EXPECT_TRUE(all_zero(seed_bytes(record) + c.seed_size, size - 4 - c.seed_size)) << c.name;
    } else {
      EXPECT_EQ(record, nullptr) << c.name;
    }
  }
}

// A failing RNG with no other source is an error that normally prints a warning. At this log level
// the status stays the same, the console stays empty and the unused record is still freed.
TEST_F(SeedTest, QuietSilencesWarnings) {
  log_level = 4;
  FakeRng rng;
  rng.status = EFI_DEVICE_ERROR;
  fake_rng_install(&rng);
  EXPECT_EQ(install_random_seed_table(), EFI_DEVICE_ERROR);
  EXPECT_EQ(fake_console_text(), "");
  EXPECT_TRUE(fake_live_pool().empty());
}

TEST_F(SeedTest, RngGetBytes) {
  // Without an RNG protocol the call has to report that before it touches the buffer, which is
  // null here.
  EfiStatus none = rng_get_bytes(8, nullptr);
  EXPECT_EQ(none, EFI_NOT_FOUND);
  FakeRng rng;
  rng.seed_base = 3;
  fake_rng_install(&rng);
  uint8_t buffer[24] = {};
  EXPECT_EQ(rng_get_bytes(sizeof buffer, buffer), EFI_SUCCESS);
  // Plain random bytes come from the default algorithm straight away, unlike the seed, which asks
  // for the raw one first.
  EXPECT_EQ(rng.default_calls, 1u);
  std::vector<uint8_t> want = fake_seed_pattern(3, sizeof buffer);
  EXPECT_EQ(memcmp(buffer, want.data(), sizeof buffer), 0);
}

}  // namespace
