// Initrd loading from load-file-2 or the "initrd=" files, on the fake firmware.
#include <string.h>

#include <string>
#include <vector>

#include "tests/fakefw/fake_devices.h"
#include "tests/fakefw/fake_files.h"
#include "tests/fakefw/fake_test.h"
#include "uefi/file_load.h"
#include "uefi/initrd.h"

namespace {

// Runs load_initrd against a fake firmware and checks what it leaves behind: the returned status,
// the installed table record, live pages and pool, opened files and console text. The table-driven
// tests call SetUp again for each row, so a row starts with reset fakes, then arrange a
// load-file-2 service, load options or an injected error before the single call under test.
// Expected contents come from generated byte patterns, compared with the memory that the installed
// record points to. Most calls pass NO_LIMIT for both address limits; one test passes real ones.
constexpr uint32_t NO_LIMIT = 0xFFFFFFFFu;

// The i >> 9 term keeps the pattern from simply repeating: i * 5 alone returns to the same low
// byte after 256 steps. With seed 1, byte 0 is 31 and byte 512 is 32, so data copied to or from
// the wrong page shows up in a comparison.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(seed * 31 + i * 5 + (i >> 9));
  return out;
}

// These lines carry their own newline, so the tests can join them in order and compare the result
// with the whole console text.
const char* const kFromPath = "EFI stub: Loaded initrd from ORVEX_EFI_INITRD_MEDIA_GUID device path\n";
const char* const kMeasured = "EFI stub: Measured initrd data into PCR 9\n";
const char* const kFromFiles = "EFI stub: Loaded initrd from command line option\n";

std::string failed(EfiStatus status) {
  char text[64];
  snprintf(text, sizeof text, "EFI stub: ERROR: Failed to load initrd: 0x%x\n", status);
  return text;
}

class InitrdTest : public FakeFirmwareTest {
 protected:
  // Runs once through the test framework and again at the top of each table row. The file patterns
  // have to be filled before they are copied into the volume's setups, and load_initrd reaches
  // that volume through the loaded image's DeviceHandle.
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    fake_files_reset();
    text_to_path_protocol = nullptr;
    // Drops measurements and any hash_status left from the previous row.
    tcg2 = FakeTcg2();
    file_a = bytes(3000, 1);
    file_b = bytes(5000, 2);
    FakeFileSetup a, b;
    a.path = u"a.img";
    a.data = file_a;
    b.path = u"EFI\\b.img";
    b.data = file_b;
    fake_loaded_image()->DeviceHandle = fake_add_volume(nullptr, {a, b});
  }

  // The installed record, checked against the pages that hold its bytes.
  static const InitrdRecord* installed_record() {
    return static_cast<const InitrdRecord*>(fake_find_table(ORVEX_EFI_INITRD_MEDIA_GUID));
  }

  // Treats initrd_base as an address in the test's own memory and copies initrd_size bytes from
  // it, so the pages must still be allocated when this is called.
  static std::vector<uint8_t> record_bytes(const InitrdRecord* r) {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(r->initrd_base));
    return std::vector<uint8_t>(p, p + r->initrd_size);
  }

  // Adds up pages, not blocks, so the expected numbers do not depend on how an allocation is
  // split.
  static uint64_t live_page_count() {
    uint64_t n = 0;
    for (const FakePageBlock& b : fake_live_pages()) n += b.pages;
    return n;
  }

  // Installed by address, so the tests read measurements back from this same object after
  // load_initrd returns.
  FakeTcg2 tcg2;
  std::vector<uint8_t> file_a;
  std::vector<uint8_t> file_b;
};

// The load-file-2 source and what it leaves.
TEST_F(InitrdTest, LoadFile2Source) {
  // expect_size matters only when expect_record is set, and expect_console is compared only when
  // tcg2_hash_status is EFI_SUCCESS. That is why the failed measurement row can leave its console
  // text empty.
  struct Row {
    const char* shows;
    FakeLoadFile2Setup setup;
    bool with_tcg2;
    EfiStatus tcg2_hash_status;
    EfiStatus expect_status;
    bool expect_record;
    uint32_t expect_size;      // record size
    // 10000 bytes take three 4096-byte pages, 12288 bytes in total.
    uint64_t expect_pages;     // pages left allocated
    std::string expect_console;
  };
  std::vector<uint8_t> data = bytes(10000, 9);
  // Takes a plain function pointer, so the lambdas passed as edits cannot capture anything and
  // write sizes such as 10000 as literals.
  auto setup = [&](void (*edit)(FakeLoadFile2Setup*)) {
    FakeLoadFile2Setup s;
    s.data = data;
    if (edit) edit(&s);
    return s;
  };
  const std::vector<Row> rows = {
      {"served, measured", setup(nullptr), true, EFI_SUCCESS, EFI_SUCCESS, true, 10000, 3,
       std::string(kFromPath) + kMeasured},
      {"served without a TPM: no measurement line", setup(nullptr), false, 0, EFI_SUCCESS, true, 10000, 3, kFromPath},
      {"failed measurement changes nothing else", setup(nullptr), true, EFI_DEVICE_ERROR, EFI_SUCCESS, true, 10000, 3,
       ""},
      {"probe answering success fails the step", setup([](FakeLoadFile2Setup* s) { s->probe_status = EFI_SUCCESS; }),
       false, 0, EFI_LOAD_ERROR, false, 0, 0, failed(EFI_LOAD_ERROR)},
      {"probe answering a device error fails the step",
       setup([](FakeLoadFile2Setup* s) { s->probe_status = EFI_DEVICE_ERROR; }), false, 0, EFI_LOAD_ERROR, false, 0, 0,
       failed(EFI_LOAD_ERROR)},
      {"second LoadFile failing gives the pages back",
       setup([](FakeLoadFile2Setup* s) { s->load_status = EFI_DEVICE_ERROR; }), false, 0, EFI_LOAD_ERROR, false, 0, 0,
       failed(EFI_LOAD_ERROR)},
      {"second LoadFile reporting more than the buffer is refused",
       setup([](FakeLoadFile2Setup* s) {
         // 14096 is beyond both the 10000 bytes offered and the 12288 bytes of the three pages, so
         // accepting it would make the record cover memory outside the allocation.
         s->load_size_overridden = true;
         s->load_size = 10000 + 4096;
       }),
       false, 0, EFI_LOAD_ERROR, false, 0, 0, failed(EFI_LOAD_ERROR)},
      {"second LoadFile reporting less: the record says less, the pages stay whole",
       setup([](FakeLoadFile2Setup* s) {
         // 5000 bytes would fit in two pages, yet three stay allocated: the page count follows the
         // probed size, the record the size from the second call.
         s->load_size_overridden = true;
         s->load_size = 5000;
       }),
       false, 0, EFI_SUCCESS, true, 5000, 3, kFromPath},
      {"probe size whose page rounding would wrap is refused",
       setup([](FakeLoadFile2Setup* s) {
         // The smallest 32-bit size that wraps when rounded up: 0xFFFFF001 + 0xFFF is 0x100000000,
         // which leaves 0 in 32 bits and would ask for no pages.
         s->probe_size_overridden = true;
         s->probe_size = 0xFFFFF001u;
       }),
       false, 0, EFI_OUT_OF_RESOURCES, false, 0, 0, failed(EFI_OUT_OF_RESOURCES)},
      {"empty initrd from the probe: no initrd, no fallback",
       setup([](FakeLoadFile2Setup* s) { s->data.clear(); }), false, 0, EFI_SUCCESS, false, 0, 0, ""},
      {"empty initrd from the second call: no initrd",
       setup([](FakeLoadFile2Setup* s) {
         // The pages were already allocated for 10000 bytes here, so this row also checks that
         // they are freed although the status is success.
         s->load_size_overridden = true;
         s->load_size = 0;
       }),
       false, 0, EFI_SUCCESS, false, 0, 0, ""},
  };
  for (const Row& row : rows) {
    SetUp();
    // A readable file is named in each row, so a wrong fallback would succeed and show up as an
    // opened file.
    fake_set_load_options(u"initrd=a.img");
    fake_install_load_file2(row.setup);
    if (row.with_tcg2) {
      tcg2.hash_status = row.tcg2_hash_status;
      fake_tcg2_install(&tcg2);
    }
    InitrdRecord* out = nullptr;
    EXPECT_EQ(load_initrd(fake_loaded_image(), NO_LIMIT, NO_LIMIT, &out), row.expect_status) << row.shows;
    // The named files are never read while the service exists.
    EXPECT_TRUE(fake_file_activity().opened.empty()) << row.shows;
    const InitrdRecord* record = installed_record();
    EXPECT_EQ(record != nullptr, row.expect_record) << row.shows;
    EXPECT_EQ(out, row.expect_record ? record : nullptr) << row.shows;
    if (record) {
      EXPECT_EQ(record->initrd_size, row.expect_size) << row.shows;
      // For the short load this is the first 5000 bytes of the pattern; otherwise it is the whole
      // of it.
      std::vector<uint8_t> want(data.begin(), data.begin() + row.expect_size);
      EXPECT_EQ(record_bytes(record), want) << row.shows;
      // An assertion that stops the test, because the next lines index element 0. A count of one
      // also shows that no temporary pool buffer outlives the call.
      ASSERT_EQ(fake_live_pool().size(), 1u) << row.shows;
      EXPECT_EQ(fake_live_pool()[0].size, 8u) << row.shows;
      EXPECT_EQ(fake_live_pool()[0].type, static_cast<uint32_t>(EfiLoaderData)) << row.shows;
    } else {
      EXPECT_TRUE(fake_live_pool().empty()) << row.shows;
    }
    EXPECT_EQ(live_page_count(), row.expect_pages) << row.shows;
    if (row.tcg2_hash_status == EFI_SUCCESS) {
      EXPECT_EQ(console_lf(), row.expect_console) << row.shows;
    } else {
      // The source line must come first and the measured line must be absent; other text after the
      // source line is left open.
      EXPECT_EQ(console_lf().find(kFromPath), 0u) << row.shows;
      EXPECT_EQ(console_lf().find(kMeasured), std::string::npos) << row.shows;
    }
    EXPECT_EQ(fake_fault_count(), 0) << row.shows;
  }
}

// Pins the two-step protocol: a first call without a buffer to learn the size, then a second with
// a buffer of that size.
TEST_F(InitrdTest, LoadFileCallsAndMeasurement) {
  std::vector<uint8_t> data = bytes(6000, 4);
  FakeLoadFile2Setup s;
  s.data = data;
  fake_install_load_file2(s);
  fake_tcg2_install(&tcg2);
  ASSERT_EQ(load_initrd(fake_loaded_image(), NO_LIMIT, NO_LIMIT, nullptr), EFI_SUCCESS);
  const std::vector<FakeLoadFileCall>& calls = fake_load_file_calls();
  ASSERT_EQ(calls.size(), 2u);
  // Both calls get the rest of the path after the matched vendor node.
  EXPECT_EQ(calls[0].file_path, end_node());
  EXPECT_EQ(calls[1].file_path, end_node());
  EXPECT_EQ(calls[0].boot_policy, 0);
  EXPECT_EQ(calls[1].boot_policy, 0);
  EXPECT_EQ(calls[0].size_in, 0u);
  EXPECT_FALSE(calls[0].with_buffer);
  // The exact size, not the 8192 bytes of the two pages behind the buffer. The measured length
  // below follows the same rule.
  EXPECT_EQ(calls[1].size_in, 6000u);
  EXPECT_TRUE(calls[1].with_buffer);
  const InitrdRecord* record = installed_record();
  ASSERT_NE(record, nullptr);
  ASSERT_EQ(tcg2.measurements.size(), 1u);
  EXPECT_EQ(tcg2.measurements[0].data, record->initrd_base);
  EXPECT_EQ(tcg2.measurements[0].length, 6000u);
}

// 9000 bytes need three pages, so the last byte is base + 12287. With page-aligned addresses the
// highest base that passes is 0x807FD000, and the lower bound proves that the soft limit did not
// pull the pages down.
TEST_F(InitrdTest, PagesLieBelowTheHardLimitAndIgnoreTheSoftOne) {
  FakeLoadFile2Setup s;
  s.data = bytes(9000, 5);
  fake_install_load_file2(s);
  ASSERT_EQ(load_initrd(fake_loaded_image(), 0x80100000u, 0x80800000u, nullptr), EFI_SUCCESS);
  const InitrdRecord* record = installed_record();
  ASSERT_NE(record, nullptr);
  EXPECT_LE(record->initrd_base + 3u * 4096 - 1, 0x80800000u);
  EXPECT_GT(record->initrd_base, 0x80100000u);
}

// When the device path leads nowhere, the named files are the source.
TEST_F(InitrdTest, FallbackRules) {
  // The rows separate two outcomes. EFI_NOT_FOUND while locating the service, opening its protocol
  // or allocating its pages leads to the named files, while the other injected errors on that
  // route end the step with their own status.
  struct Row {
    const char* shows;
    bool service;                 // a load-file-2 service on the initrd path
    bool service_elsewhere;       // one on another path
    const char* fail_name;
    int nth;
    EfiStatus injected;
    std::u16string options;
    bool null_image;
    EfiStatus expect_status;
    bool expect_record;
    // Counts attempts to open as well: the rows where Open fails still expect true.
    bool expect_files_read;
    std::string expect_console;
  };
  std::string not_found_open = "EFI stub: ERROR: Failed to open file: missing\n";
  const std::vector<Row> rows = {
      {"no service, no files: nothing", false, false, nullptr, 0, 0, u"quiet", false, EFI_SUCCESS, false, false, ""},
      {"no service, two files", false, false, nullptr, 0, 0, u"initrd=a.img initrd=/EFI/b.img", false, EFI_SUCCESS,
       true, true, kFromFiles},
      {"service on another path does not count", false, true, nullptr, 0, 0, u"initrd=a.img initrd=/EFI/b.img",
       false, EFI_SUCCESS, true, true, kFromFiles},
      {"null loaded image: nothing", false, false, nullptr, 0, 0, u"initrd=a.img", true, EFI_SUCCESS, false, false,
       ""},
      {"LocateDevicePath device error: failure, no fallback", true, false, "LocateDevicePath", 1, EFI_DEVICE_ERROR,
       u"initrd=a.img", false, EFI_DEVICE_ERROR, false, false, failed(EFI_DEVICE_ERROR)},
      {"HandleProtocol not found: fallback", true, false, "HandleProtocol", 1, EFI_NOT_FOUND,
       u"initrd=a.img initrd=/EFI/b.img", false, EFI_SUCCESS, true, true, kFromFiles},
      {"HandleProtocol unsupported: failure", true, false, "HandleProtocol", 1, EFI_UNSUPPORTED, u"initrd=a.img",
       false, EFI_UNSUPPORTED, false, false, failed(EFI_UNSUPPORTED)},
      {"pages not found below the limit: fallback to the files", true, false, "AllocatePages", 1, EFI_NOT_FOUND,
       u"initrd=a.img initrd=/EFI/b.img", false, EFI_SUCCESS, true, true, kFromFiles},
      {"pages out of resources: failure", true, false, "AllocatePages", 1, EFI_OUT_OF_RESOURCES, u"initrd=a.img",
       false, EFI_OUT_OF_RESOURCES, false, false, failed(EFI_OUT_OF_RESOURCES)},
      {"named file missing: its error, then the step's", false, false, nullptr, 0, 0, u"initrd=a.img initrd=missing",
       false, EFI_NOT_FOUND, false, true, not_found_open + failed(EFI_NOT_FOUND)},
      {"file loading unsupported: no initrd, no line of the step", false, false, "Open", 1, EFI_UNSUPPORTED,
       u"initrd=a.img", false, EFI_SUCCESS, false, true, "EFI stub: ERROR: Failed to open file: a.img\n"},
  };
  for (const Row& row : rows) {
    SetUp();
    fake_set_load_options(row.options);
    // Present in each row, so the check for no measurements below is not satisfied merely by a
    // missing TPM.
    fake_tcg2_install(&tcg2);
    FakeLoadFile2Setup s;
    s.data = bytes(7000, 7);
    if (row.service) fake_install_load_file2(s);
    if (row.service_elsewhere) {
      std::vector<uint8_t> path = initrd_media_path_bytes();
      // A device path node starts with a 4-byte header, so index 10 lies inside the 16-byte GUID
      // that follows. The node keeps its type and length and differs only in identity.
      path[10] ^= 0xFF;  // another vendor GUID
      fake_install_load_file2(s, &path);
    }
    if (row.fail_name) fake_fail_call(row.fail_name, row.nth, row.injected);
    EfiStatus status = load_initrd(row.null_image ? nullptr : fake_loaded_image(), NO_LIMIT, NO_LIMIT, nullptr);
    EXPECT_EQ(status, row.expect_status) << row.shows;
    EXPECT_EQ(console_lf(), row.expect_console) << row.shows;
    EXPECT_EQ(!fake_file_activity().opened.empty(), row.expect_files_read) << row.shows;
    const InitrdRecord* record = installed_record();
    EXPECT_EQ(record != nullptr, row.expect_record) << row.shows;
    if (record) {
      // Each row that expects a record names both files, and they must lie back to back in option
      // order, with b.img starting at offset 3000.
      std::vector<uint8_t> want = file_a;
      want.insert(want.end(), file_b.begin(), file_b.end());
      EXPECT_EQ(record_bytes(record), want) << row.shows;
      // 3000 + 5000 bytes fit in two pages as one block; loaded separately they would take three.
      // The service's 7000 bytes would also take two, so it is the byte comparison that tells the
      // sources apart.
      EXPECT_EQ(live_page_count(), 2u) << row.shows;
      // Named files are not measured.
      EXPECT_TRUE(tcg2.measurements.empty()) << row.shows;
    } else {
      EXPECT_EQ(live_page_count(), 0u) << row.shows;
      EXPECT_TRUE(fake_live_pool().empty()) << row.shows;
    }
    EXPECT_EQ(fake_fault_count(), 0) << row.shows;
  }
}

// Both sources are available, so only the option can explain the result. The empty call list means
// load_initrd returns success before it makes any recorded firmware call.
TEST_F(InitrdTest, NoinitrdDoesNothing) {
  opt_noinitrd = 1;
  fake_set_load_options(u"initrd=a.img");
  FakeLoadFile2Setup s;
  s.data = bytes(100, 1);
  fake_install_load_file2(s);
  EXPECT_EQ(load_initrd(fake_loaded_image(), NO_LIMIT, NO_LIMIT, nullptr), EFI_SUCCESS);
  EXPECT_TRUE(fake_calls().empty());
  EXPECT_EQ(console_lf(), "");
  EXPECT_EQ(installed_record(), nullptr);
}

// Fails the steps that come after the data is in memory. The injected status must come back
// unchanged, with the data pages and the record both released and the caller's pointer still null.
TEST_F(InitrdTest, RecordFailuresGiveEverythingBack) {
  struct Row {
    const char* shows;
    bool service;
    const char* fail_name;
    EfiStatus injected;
    // The source line is printed once the data is loaded, so it precedes the error even though the
    // step fails afterwards.
    std::string info;
  };
  const std::vector<Row> rows = {
      {"record allocation after load-file-2", true, "AllocatePool", EFI_OUT_OF_RESOURCES, kFromPath},
      {"record allocation after the files", false, "AllocatePool", EFI_OUT_OF_RESOURCES, kFromFiles},
      {"table installation after load-file-2", true, "InstallConfigurationTable", EFI_OUT_OF_RESOURCES, kFromPath},
      {"table installation after the files", false, "InstallConfigurationTable", EFI_INVALID_PARAMETER, kFromFiles},
  };
  for (const Row& row : rows) {
    SetUp();
    fake_set_load_options(u"initrd=a.img");
    FakeLoadFile2Setup s;
    s.data = bytes(5000, 3);
    if (row.service) fake_install_load_file2(s);
    // Only the first call fails. An extra pool allocation made before the data is loaded would
    // take the error instead, and the expected source line would be missing.
    fake_fail_call(row.fail_name, 1, row.injected);
    InitrdRecord* out = nullptr;
    EXPECT_EQ(load_initrd(fake_loaded_image(), NO_LIMIT, NO_LIMIT, &out), row.injected) << row.shows;
    EXPECT_EQ(out, nullptr) << row.shows;
    EXPECT_EQ(console_lf(), row.info + failed(row.injected)) << row.shows;
    EXPECT_EQ(installed_record(), nullptr) << row.shows;
    EXPECT_TRUE(fake_live_pool().empty()) << row.shows;
    EXPECT_EQ(live_page_count(), 0u) << row.shows;
    EXPECT_EQ(fake_fault_count(), 0) << row.shows;
  }
}

// The first half would normally print both the source and the measured line and must print
// nothing; the second half makes the probe fail and must still print the error.
TEST_F(InitrdTest, QuietHidesTheInfoLinesOnly) {
  log_level = 4;
  fake_set_load_options(u"initrd=a.img");
  FakeLoadFile2Setup s;
  s.data = bytes(100, 1);
  fake_install_load_file2(s);
  fake_tcg2_install(&tcg2);
  EXPECT_EQ(load_initrd(fake_loaded_image(), NO_LIMIT, NO_LIMIT, nullptr), EFI_SUCCESS);
  EXPECT_EQ(console_lf(), "");

  SetUp();
  // Set after SetUp, so that nothing done there can replace the level for this second half.
  log_level = 4;
  s.probe_status = EFI_SUCCESS;
  fake_install_load_file2(s);
  EXPECT_EQ(load_initrd(fake_loaded_image(), NO_LIMIT, NO_LIMIT, nullptr), EFI_LOAD_ERROR);
  // Written out rather than built with failed(), which fixes the printed form of the status:
  // EFI_LOAD_ERROR is code 1 with the error bit at the top of 32 bits.
  EXPECT_EQ(console_lf(), "EFI stub: ERROR: Failed to load initrd: 0x80000001\n");
}

}  // namespace
