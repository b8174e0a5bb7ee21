// Loading the files named in the load options, on the fake firmware.
#include <string.h>

#include <string>
#include <vector>

#include "tests/fakefw/fake_files.h"
#include "tests/fakefw/fake_test.h"
#include "uefi/file_load.h"
#include "uefi/memory.h"

namespace {

// Default for both the soft and the hard limit. Equal limits give one AllocatePages attempt per
// buffer, so the allocation counts in the buffer tests count growth and not retries.
constexpr uint32_t NO_LIMIT = 0xFFFFFFFFu;
// Put into the result variables before a call. A value that is still UNSET afterwards shows that
// the loader did not write it, which differs from a result set to 0.
constexpr uint32_t UNSET = 0xDEADBEEFu;

// The step of 7 alone repeats every 256 bytes, so i >> 8 shifts each block by one more. With seed
// 1, byte 0 is 1, byte 1 is 8, byte 256 is 2 and byte 4096 is 17. Data copied from or to a wrong
// page offset therefore does not compare equal.
std::vector<uint8_t> bytes(size_t n, uint8_t seed) {
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i++) out[i] = static_cast<uint8_t>(seed + i * 7 + (i >> 8));
  return out;
}

// Tests give each file on a volume its own seed or size, so that data taken from the wrong file
// fails the comparison.
FakeFileSetup file(const std::u16string& path, size_t size, uint8_t seed) {
  FakeFileSetup f;
  f.path = path;
  f.data = bytes(size, seed);
  return f;
}

// Builds the expected buffer: contents back to back in list order, with no padding between files.
// Only pointers are held, so the setups must outlive the call.
std::vector<uint8_t> concat(const std::vector<const FakeFileSetup*>& files) {
  std::vector<uint8_t> out;
  for (const FakeFileSetup* f : files) out.insert(out.end(), f->data.begin(), f->data.end());
  return out;
}

// What one load returned. The data is a copy made only on success; for other statuses it stays
// empty, and address and size show what the loader left in them.
struct LoadResult {
  EfiStatus status;
  uint32_t address;
  uint32_t size;
  std::vector<uint8_t> data;
};

// Fixture for one load on a fresh machine. Table-driven tests call SetUp() again for each row, so
// that call counts, opened files, console text and live pages belong to that row alone.
class FileLoadTest : public FakeFirmwareTest {
 protected:
  void SetUp() override {
    FakeFirmwareTest::SetUp();
    fake_files_reset();
    // The loader keeps this pointer once it has found the protocol. Without the reset, a test with
    // no text protocol installed would go on using the one found by an earlier test.
    text_to_path_protocol = nullptr;
  }

  // The image's own volume, holding files.
  EfiHandle image_volume(const std::vector<FakeFileSetup>& files) {
    // The loader reaches its own volume through the loaded image's DeviceHandle. Calling this a
    // second time in a test adds another volume and makes that one the image's own.
    EfiHandle h = fake_add_volume(nullptr, files);
    fake_loaded_image()->DeviceHandle = h;
    return h;
  }

  // Runs one load and copies the result out. The page buffer is not freed here: it stays live for
  // expect_clean to count, and a test that loads several times gives it back itself.
  static LoadResult load(const std::u16string& options, const char16_t* prefix = u"initrd=",
                         uint32_t soft = NO_LIMIT, uint32_t hard = NO_LIMIT, bool terminator = true) {
    fake_set_load_options(options, terminator);
    // The loader takes the prefix length in bytes without a terminating 0: "initrd=" has 7 units,
    // which gives 14.
    uint32_t prefix_bytes = static_cast<uint32_t>(std::char_traits<char16_t>::length(prefix) * 2);
    LoadResult r = {0, UNSET, UNSET, {}};
    r.status = load_files_from_options(fake_loaded_image(), prefix, prefix_bytes, soft, hard, &r.address, &r.size);
    // Other statuses must not reach the copy, since the address is then UNSET or 0 and cannot be
    // read.
    if (r.status == EFI_SUCCESS) {
      const uint8_t* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(r.address));
      r.data.assign(p, p + r.size);
    }
    return r;
  }

  // Nothing of a call may stay behind but the result buffer.
  static void expect_clean(const char* shows, uint32_t buffer_pages) {
    EXPECT_EQ(fake_file_activity().open_handles, 0) << shows;
    EXPECT_EQ(fake_file_activity().bad_closes, 0) << shows;
    // Covers what a load takes from the pool on its way, such as the device path made from a name.
    EXPECT_TRUE(fake_live_pool().empty()) << shows;
    EXPECT_EQ(fake_fault_count(), 0) << shows;
    // Compares the sum of pages, not the number of blocks. A smaller buffer left over after growth
    // raises the sum and fails here; callers pass 0 when the load gives no buffer.
    uint64_t pages = 0;
    for (const FakePageBlock& b : fake_live_pages()) pages += b.pages;
    EXPECT_EQ(pages, buffer_pages) << shows;
  }
};

// Which names a line of options gives, and in which order the files are read.
TEST_F(FileLoadTest, NamesTakenFromTheOptions) {
  struct Row {
    const char* shows;
    std::u16string options;
    const char16_t* prefix;
    std::vector<std::u16string> files_read;  // paths on the image volume, in order
  };
  // The prefix is searched for as plain text, with no regard to words or quotes, and the name runs
  // from its end to a space, a line feed or a 0 unit. In "initrd=/\/b.img" the three leading
  // separators are dropped, which leaves "b.img"; in a name such as "//EFI/a.img" the inner '/' is
  // turned into '\'.
  const std::vector<Row> rows = {
      {"two files joined in order", u"initrd=\\EFI\\a.img initrd=b.img", u"initrd=", {u"EFI\\a.img", u"b.img"}},
      {"prefix inside a longer word", u"xinitrd=a", u"initrd=", {u"a"}},
      {"prefix inside quotes; the quote belongs to the name", u"root=x \"initrd=q\"", u"initrd=", {u"q\""}},
      {"prefix after --", u"quiet -- initrd=b.img", u"initrd=", {u"b.img"}},
      {"'/' separators become '\\'", u"initrd=//EFI/a.img", u"initrd=", {u"EFI\\a.img"}},
      {"mixed leading separators skipped", u"initrd=/\\/b.img", u"initrd=", {u"b.img"}},
      {"a tab stays in the name", u"initrd=t\tb x", u"initrd=", {u"t\tb"}},
      {"a line feed ends the name", u"initrd=a\ninitrd=b.img", u"initrd=", {u"a", u"b.img"}},
      {"a 0 unit ends the name", std::u16string(u"initrd=a") + u'\0' + u"initrd=b.img", u"initrd=",
       {u"a", u"b.img"}},
      {"carriage return does not end the name", u"initrd=r\r", u"initrd=", {u"r\r"}},
      {"dtb= files only for the dtb prefix", u"initrd=a dtb=d.dtb", u"dtb=", {u"d.dtb"}},
      {"prefix is case-sensitive", u"INITRD=a initrd=b.img", u"initrd=", {u"b.img"}},
      {"the same file twice", u"initrd=a initrd=a", u"initrd=", {u"a", u"a"}},
  };
  for (const Row& row : rows) {
    SetUp();
    std::vector<FakeFileSetup> files = {
        file(u"EFI\\a.img", 1000, 1), file(u"b.img", 3000, 2), file(u"a", 5, 3),   file(u"q\"", 6, 4),
        file(u"t\tb", 7, 5),          file(u"r\r", 8, 6),      file(u"d.dtb", 9, 7),
    };
    image_volume(files);
    // With the protocol present the names go through the text conversion too. These names
    // designate no other volume, so the files still come from the image's volume.
    fake_install_text_to_path();
    LoadResult r = load(row.options, row.prefix);
    ASSERT_EQ(r.status, EFI_SUCCESS) << row.shows << ": " << console_lf();
    // Built by walking files_read, so a file named twice is added twice: "initrd=a initrd=a"
    // expects 5 + 5 = 10 bytes.
    std::vector<uint8_t> expected;
    for (const std::u16string& name : row.files_read) {
      for (const FakeFileSetup& f : files) {
        if (f.path == name) expected.insert(expected.end(), f.data.begin(), f.data.end());
      }
    }
    EXPECT_EQ(r.size, expected.size()) << row.shows;
    EXPECT_EQ(r.data, expected) << row.shows;
    // Checks the order of opening as well as the names, separately from the joined data.
    EXPECT_EQ(fake_file_activity().opened, row.files_read) << row.shows;
    // Rounds up to whole pages: the first row loads 1000 + 3000 = 4000 bytes, and (4000 + 4095) /
    // 4096 is 1.
    expect_clean(row.shows, (r.size + 4095) / 4096);
  }
}

// Having nothing to load is not treated as a failure: the status is EFI_NOT_READY, address and
// size are set to 0, and nothing is written to the console.
TEST_F(FileLoadTest, NothingNamed) {
  struct Row {
    const char* shows;
    std::u16string options;
    // False makes the options end at their last unit, with no 0 unit after it. In the third row
    // the prefix then ends exactly where the options end, and no name is taken.
    bool terminator;
  };
  const std::vector<Row> rows = {
      {"no prefix at all", u"quiet root=/dev/sda", true},
      {"empty options", u"", false},
      {"prefix on the last unit, nothing after it", u"x initrd=", false},
      {"prefix of another case", u"Initrd=a", true},
  };
  for (const Row& row : rows) {
    SetUp();
    image_volume({file(u"a", 10, 1)});
    fake_install_text_to_path();
    LoadResult r = load(row.options, u"initrd=", NO_LIMIT, NO_LIMIT, row.terminator);
    EXPECT_EQ(r.status, EFI_NOT_READY) << row.shows;
    // Zero, not UNSET: the loader must write both results here, unlike in the failure tests below.
    EXPECT_EQ(r.address, 0u) << row.shows;
    EXPECT_EQ(r.size, 0u) << row.shows;
    EXPECT_TRUE(fake_file_activity().opened.empty()) << row.shows;
    EXPECT_EQ(console_lf(), "") << row.shows;
    expect_clean(row.shows, 0);
  }
}

// Same text as the third row of NothingNamed, but with the terminating 0 counted in the options.
// That one extra unit turns EFI_NOT_READY into an attempt to open an empty name.
TEST_F(FileLoadTest, PrefixOnTheLastUnitIsFoundOnceAUnitFollows) {
  image_volume({file(u"a", 10, 1)});
  fake_install_text_to_path();
  // "initrd=" followed only by its terminating 0: an empty name is taken
  // and opens the root directory, which is refused.
  LoadResult r = load(u"x initrd=", u"initrd=", NO_LIMIT, NO_LIMIT, true);
  EXPECT_EQ(r.status, EFI_ACCESS_DENIED);
  // The open itself works and is logged; the refusal comes afterwards, so the handle has to be
  // closed again, which expect_clean checks.
  ASSERT_EQ(fake_file_activity().opened.size(), 1u);
  EXPECT_EQ(fake_file_activity().opened[0], u"");
  expect_clean("empty name", 0);
}

// The running total stays 0, so its rounded size never grows and no buffer is requested, although
// both files are opened. The result is the same as when no file is named.
TEST_F(FileLoadTest, OnlyEmptyFilesGiveNotReadyWithoutPages) {
  image_volume({file(u"e1", 0, 1), file(u"e2", 0, 2)});
  fake_install_text_to_path();
  LoadResult r = load(u"initrd=e1 initrd=e2");
  EXPECT_EQ(r.status, EFI_NOT_READY);
  EXPECT_EQ(r.address, 0u);
  EXPECT_EQ(r.size, 0u);
  EXPECT_EQ(fake_call_count("AllocatePages"), 0);
  EXPECT_EQ(fake_file_activity().opened.size(), 2u);
  expect_clean("only empty files", 0);
}

// No text protocol is installed in this test, so the names go straight to the image's volume.
TEST_F(FileLoadTest, EmptyFileBetweenOthersAddsNothing) {
  FakeFileSetup a = file(u"a", 100, 1), e = file(u"e", 0, 2), b = file(u"b", 200, 3);
  image_volume({a, e, b});
  LoadResult r = load(u"initrd=a initrd=e initrd=b");
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.data, concat({&a, &b}));
  // 100 + 0 + 200 bytes fit in one page, so the buffer made for the first file serves to the end.
  expect_clean("empty file in between", 1);
}

// A name holds at most 255 units. Scanning goes on right behind the cut, not at the next space, so
// a prefix inside the rest counts as a new one.
TEST_F(FileLoadTest, LongNameIsCutAndItsRestScannedAgain) {
  std::u16string long_name(255, u'n');
  FakeFileSetup cut = file(long_name, 50, 1);
  FakeFileSetup c = file(u"c", 60, 2);
  image_volume({cut, c});
  // 300 units: 255 taken as the name, the 45 after them hold "initrd=c" again.
  std::u16string name300 = long_name + u"initrd=c" + std::u16string(37, u'z');
  ASSERT_EQ(name300.size(), 300u);
  // The second name is what follows the inner prefix: "c" and the 37 'z', 38 units in all. The
  // file "c" is on the volume as well, so that a name ending too early would open it and be
  // noticed.
  FakeFileSetup cz = file(u"c" + std::u16string(37, u'z'), 70, 3);
  // Replaces the volume set above as the image's own, this time with the file that has the 38-unit
  // name.
  image_volume({cut, c, cz});
  LoadResult r = load(u"initrd=" + name300);
  ASSERT_EQ(r.status, EFI_SUCCESS) << console_lf();
  ASSERT_EQ(fake_file_activity().opened.size(), 2u);
  EXPECT_EQ(fake_file_activity().opened[0], long_name);
  EXPECT_EQ(fake_file_activity().opened[1], cz.path);
  EXPECT_EQ(r.data, concat({&cut, &cz}));
}

// The buffer grows only when the rounded total grows, keeping what it holds.
TEST_F(FileLoadTest, BufferGrowthAtThePageBoundary) {
  struct Row {
    const char* shows;
    std::vector<size_t> sizes;
    int expect_allocations;
    uint32_t expect_pages;
  };
  // A new buffer is needed only when the page count of the total changes. The last row runs
  // through totals of 4096, 8192 and 12289 bytes, which take 1, 2 and 4 pages: three allocations.
  // In the row 1 + 1 + 1 the total stays within the first page, so one allocation serves three
  // files.
  const std::vector<Row> rows = {
      {"4000 + 96 fills one page exactly", {4000, 96}, 1, 1},
      {"4000 + 97 takes a two-page buffer", {4000, 97}, 2, 2},
      {"4096 + 1 grows to two pages", {4096, 1}, 2, 2},
      {"1 + 1 + 1 share one page", {1, 1, 1}, 1, 1},
      {"three files growing each time", {4096, 4096, 4097}, 3, 4},
  };
  for (const Row& row : rows) {
    SetUp();
    std::vector<FakeFileSetup> files;
    std::u16string options;
    for (size_t i = 0; i < row.sizes.size(); i++) {
      // One character per index gives f0, f1 and so on, which works for up to ten files in a row.
      std::u16string name = u"f" + std::u16string(1, static_cast<char16_t>(u'0' + i));
      files.push_back(file(name, row.sizes[i], static_cast<uint8_t>(17 * i + 1)));
      // The trailing space ends the name; without it the next prefix would become part of it.
      options += u"initrd=" + name + u" ";
    }
    image_volume(files);
    LoadResult r = load(options);
    ASSERT_EQ(r.status, EFI_SUCCESS) << row.shows;
    std::vector<const FakeFileSetup*> all;
    for (const FakeFileSetup& f : files) all.push_back(&f);
    EXPECT_EQ(r.data, concat(all)) << row.shows;
    EXPECT_EQ(fake_call_count("AllocatePages"), row.expect_allocations) << row.shows;
    // Each growth gives back the buffer it replaces, so there is one FreePages fewer than there
    // are allocations, and the last buffer remains.
    EXPECT_EQ(fake_call_count("FreePages"), row.expect_allocations - 1) << row.shows;
    ASSERT_EQ(fake_live_pages().size(), 1u) << row.shows;
    EXPECT_EQ(fake_live_pages()[0].address, r.address) << row.shows;
    EXPECT_EQ(fake_live_pages()[0].pages, row.expect_pages) << row.shows;
    EXPECT_EQ(fake_live_pages()[0].type, static_cast<uint32_t>(EfiLoaderData)) << row.shows;
    expect_clean(row.shows, row.expect_pages);
  }
}

TEST_F(FileLoadTest, SoftAndHardLimits) {
  struct Row {
    const char* shows;
    uint32_t soft;
    uint32_t hard;
    // Applies to the first attempt only; a second one, where the loader makes it, meets the normal
    // fake allocator.
    EfiStatus first_failure;  // injected into the first AllocatePages (0: none)
    EfiStatus expect_status;
    int expect_allocations;
    // Read only in rows that expect success; the failing rows carry 0.
    uint32_t expect_below;    // the buffer's end lies at or below this
  };
  // The soft limit is a preference. When it lies below the hard limit and the first attempt finds
  // no memory under it, a second attempt is made under the hard limit. An error of another kind,
  // or limits that leave nothing wider to try, end the load after one attempt.
  const std::vector<Row> rows = {
      {"soft limit bounds the first attempt", 0x80100000u, NO_LIMIT, 0, EFI_SUCCESS, 1, 0x80100000u},
      {"out of resources below soft: second attempt below hard", 0x80100000u, 0x80400000u, EFI_OUT_OF_RESOURCES,
       EFI_SUCCESS, 2, 0x80400000u},
      {"soft limit below all RAM: the hard limit serves", 0x70000000u, NO_LIMIT, 0, EFI_SUCCESS, 2, NO_LIMIT},
      {"another failure of the first attempt is final", 0x80100000u, NO_LIMIT, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
       1, 0},
      {"soft equal to hard: one attempt", 0x80400000u, 0x80400000u, EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, 1,
       0},
      {"soft above hard: one attempt bounded by hard", NO_LIMIT, 0x80400000u, 0, EFI_SUCCESS, 1, 0x80400000u},
  };
  for (const Row& row : rows) {
    SetUp();
    // 5000 bytes need two pages, which is where the 2 * 4096 and the page count below come from.
    image_volume({file(u"a", 5000, 1)});
    if (row.first_failure) fake_fail_call("AllocatePages", 1, row.first_failure);
    LoadResult r = load(u"initrd=a", u"initrd=", row.soft, row.hard);
    EXPECT_EQ(r.status, row.expect_status) << row.shows;
    EXPECT_EQ(fake_call_count("AllocatePages"), row.expect_allocations) << row.shows;
    if (row.expect_status == EFI_SUCCESS) {
      // Tests the buffer's last byte. Under the limit 0x80100000 a buffer at 0x800FE000 ends at
      // 0x800FFFFF and passes. The sum is taken in 64 bits so that it cannot wrap near the top of
      // the 32-bit range.
      EXPECT_LE(static_cast<uint64_t>(r.address) + 2 * 4096 - 1, row.expect_below) << row.shows;
      expect_clean(row.shows, 2);
    } else {
      EXPECT_EQ(console_lf(), "EFI stub: ERROR: Failed to allocate memory for files\n") << row.shows;
      EXPECT_EQ(r.address, UNSET) << row.shows;
      expect_clean(row.shows, 0);
    }
  }
}

// Volume choice from the name's device-path text.
TEST_F(FileLoadTest, FileOnAnotherVolume) {
  FakeFileSetup own = file(u"dir\\f.img", 10, 1);
  // The path in a device-path node keeps its leading '\', while a plain name loses it. That is why
  // the two volumes spell the same path differently.
  FakeFileSetup other = file(u"\\dir\\f.img", 3000, 2);
  EfiHandle mine = image_volume({own});
  // The second volume added is the one that the text "VOL2:" designates.
  EfiHandle second = fake_add_volume(nullptr, {other});
  fake_install_text_to_path();
  LoadResult r = load(u"initrd=VOL2:\\dir\\f.img");
  ASSERT_EQ(r.status, EFI_SUCCESS) << console_lf();
  EXPECT_EQ(r.data, other.data);
  ASSERT_EQ(fake_file_activity().volumes_opened.size(), 1u);
  EXPECT_EQ(fake_file_activity().volumes_opened[0], second);
  EXPECT_NE(fake_file_activity().volumes_opened[0], mine);
  // The device path made from the name was freed.
  expect_clean("other volume", 1);
}

// Shows which errors on the way to a designated volume lead back to the image's volume. Without a
// usable path or file system the fallback is silent. OpenVolume answering EFI_NOT_FOUND or
// EFI_UNSUPPORTED falls back after a message, and a device error ends the load.
TEST_F(FileLoadTest, VolumeChoiceOutcomes) {
  struct Row {
    const char* shows;
    std::u16string options;
    bool text_protocol;
    const char* fail_name;
    // Counts calls of that service from the start of the row. For "VOL2:a" the first
    // HandleProtocol or OpenVolume concerns the designated volume, for plain "a" the image's own.
    // As only this call fails, a fallback's second call succeeds.
    int nth;
    EfiStatus injected;
    EfiStatus expect_status;
    int expect_volume;  // 1 image volume, 2 the second volume, 0 none opened
    const char* message;
  };
  const std::vector<Row> rows = {
      {"no text protocol: own volume, silently", u"initrd=a", false, nullptr, 0, 0, EFI_SUCCESS, 1, ""},
      {"plain name: own volume, silently", u"initrd=a", true, nullptr, 0, 0, EFI_SUCCESS, 1, ""},
      {"conversion gives no path: own volume", u"initrd=VOL2:a", true, "ConvertTextToDevicePath", 1,
       EFI_OUT_OF_RESOURCES, EFI_SUCCESS, 1, ""},
      {"file system lookup on the designated handle fails: own volume", u"initrd=VOL2:a", true, "HandleProtocol",
       1, EFI_UNSUPPORTED, EFI_SUCCESS, 1, ""},
      {"designated OpenVolume not found: own volume after the error", u"initrd=VOL2:a", true, "OpenVolume", 1,
       EFI_NOT_FOUND, EFI_SUCCESS, 1, "EFI stub: ERROR: Failed to open volume\n"},
      {"designated OpenVolume unsupported: own volume after the error", u"initrd=VOL2:a", true, "OpenVolume", 1,
       EFI_UNSUPPORTED, EFI_SUCCESS, 1, "EFI stub: ERROR: Failed to open volume\n"},
      {"designated OpenVolume device error is final", u"initrd=VOL2:a", true, "OpenVolume", 1, EFI_DEVICE_ERROR,
       EFI_DEVICE_ERROR, 0, "EFI stub: ERROR: Failed to open volume\n"},
      {"own volume's file system missing", u"initrd=a", true, "HandleProtocol", 1, EFI_UNSUPPORTED,
       EFI_UNSUPPORTED, 0, "EFI stub: ERROR: Failed to handle fs_proto\n"},
      {"own OpenVolume failing", u"initrd=a", true, "OpenVolume", 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR, 0,
       "EFI stub: ERROR: Failed to open volume\n"},
  };
  for (const Row& row : rows) {
    SetUp();
    // "a" on both volumes; the designated path's node name is "a" too. A
    // fallback before the node was read keeps the whole text as the name.
    FakeFileSetup own = file(u"a", 100, 1);
    // Same bytes as "a", so the data check accepts either name on the image's volume; only the
    // volume matters to these rows.
    FakeFileSetup own_text = own;
    own_text.path = u"VOL2:a";
    FakeFileSetup other = file(u"a", 200, 2);
    EfiHandle mine = image_volume({own, own_text});
    EfiHandle second = fake_add_volume(nullptr, {other});
    if (row.text_protocol) fake_install_text_to_path();
    if (row.fail_name) fake_fail_call(row.fail_name, row.nth, row.injected);
    LoadResult r = load(row.options);
    EXPECT_EQ(r.status, row.expect_status) << row.shows;
    EXPECT_EQ(console_lf(), row.message) << row.shows;
    const std::vector<EfiHandle>& opened = fake_file_activity().volumes_opened;
    if (row.expect_volume == 0) {
      EXPECT_EQ(r.address, UNSET) << row.shows;
      expect_clean(row.shows, 0);
    } else {
      ASSERT_FALSE(opened.empty()) << row.shows;
      // The last entry is the volume that served the file, also when an attempt on another volume
      // came before it.
      EXPECT_EQ(opened.back(), row.expect_volume == 1 ? mine : second) << row.shows;
      EXPECT_EQ(r.data, row.expect_volume == 1 ? own.data : other.data) << row.shows;
      expect_clean(row.shows, 1);
    }
  }
}

// There is no SetUp() between the loads, so the LocateProtocol count runs on: two failed lookups
// for two files give 2, one successful lookup makes it 3, and the last load adds none.
TEST_F(FileLoadTest, TextProtocolIsLookedUpOnceFoundAndAgainAfterAFailure) {
  image_volume({file(u"a", 10, 1), file(u"b", 10, 2)});
  LoadResult r = load(u"initrd=a initrd=b");
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(fake_call_count("LocateProtocol"), 2) << "a failed lookup is tried again for the next file";
  EXPECT_EQ(text_to_path_protocol, nullptr);
  // Takes the byte size first and the address second.
  free_pages(r.size, r.address);

  fake_install_text_to_path();
  r = load(u"initrd=a initrd=b");
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(fake_call_count("LocateProtocol"), 3) << "found once, then kept";
  EXPECT_NE(text_to_path_protocol, nullptr);
  free_pages(r.size, r.address);
  r = load(u"initrd=a");
  EXPECT_EQ(fake_call_count("LocateProtocol"), 3) << "kept for later calls";
}

// A designated path whose rest after the file system is not a usable
// file-path node.
TEST_F(FileLoadTest, DesignatedPathRestNodes) {
  struct Row {
    const char* shows;
    std::vector<uint8_t> rest;  // bytes after the volume's nodes
    EfiStatus expect_status;
    std::u16string expect_opened;  // on the second volume (when the status is success)
    const char* message;
  };
  // The length field says 2, less than the 4 bytes of the node header itself. A walk that trusted
  // it would step into the middle of the node.
  std::vector<uint8_t> short_node = {EFI_DEVICE_PATH_TYPE_MEDIA, EFI_DEVICE_PATH_SUBTYPE_MEDIA_FILE_PATH, 2, 0};
  std::u16string n255(255, u'p');
  std::u16string n256(256, u'p');
  // The length 10 is the 4-byte header plus three units of 2 bytes, with no room for a 0. The
  // loader has to add the terminator itself.
  std::vector<uint8_t> unterminated = {EFI_DEVICE_PATH_TYPE_MEDIA, EFI_DEVICE_PATH_SUBTYPE_MEDIA_FILE_PATH, 10, 0,
                                       'a', 0, 'b', 0, 'c', 0};
  std::vector<uint8_t> full_no_zero = file_path_node(n256);
  // With its 0 the node has 4 + 257 * 2 = 518 bytes; cutting one unit leaves 516, or 0x204. The
  // length field is little-endian, so the two lines below store 0x04 and 0x02.
  full_no_zero.resize(full_no_zero.size() - 2);  // 256 units, no 0
  full_no_zero[2] = static_cast<uint8_t>(full_no_zero.size());
  full_no_zero[3] = static_cast<uint8_t>(full_no_zero.size() >> 8);
  std::vector<uint8_t> too_long = file_path_node(std::u16string(300, u'p'));
  // 4 header bytes and a 16-byte GUID: a well-formed media node that is not a file path, so it is
  // refused for its subtype.
  std::vector<uint8_t> vendor_media = {EFI_DEVICE_PATH_TYPE_MEDIA, EFI_DEVICE_PATH_SUBTYPE_MEDIA_VENDOR, 20, 0};
  vendor_media.resize(20, 0x42);

  // The name buffer has room for 256 units including the 0. 255 units fit; 256 units do not, even
  // when the node carries no 0, because the terminator still has to be added.
  const std::vector<Row> rows = {
      {"end node right after the file system", {}, EFI_LOAD_ERROR, u"",
       "EFI stub: WARNING: Unexpected device path node type: (7f, ff)\n"},
      {"vendor media node", vendor_media, EFI_LOAD_ERROR, u"",
       "EFI stub: WARNING: Unexpected device path node type: (4, 3)\n"},
      {"node shorter than its header", short_node, EFI_LOAD_ERROR, u"",
       "EFI stub: ERROR: Invalid device path node length: 2\n"},
      {"path name of 300 units does not fit", too_long, EFI_LOAD_ERROR, u"",
       "EFI stub: ERROR: File path too long\n"},
      {"256 units without a 0 do not fit", full_no_zero, EFI_LOAD_ERROR, u"",
       "EFI stub: ERROR: File path too long\n"},
      {"255 units and the 0 fit exactly", file_path_node(n255), EFI_SUCCESS, n255, ""},
      {"a path name without its 0 is terminated", unterminated, EFI_SUCCESS, u"abc", ""},
  };
  for (const Row& row : rows) {
    SetUp();
    // The image's volume has a file "x" as well, so a wrong fallback would load it and show up as
    // success.
    image_volume({file(u"x", 10, 1)});
    EfiHandle second = fake_add_volume(nullptr, {file(n255, 20, 2), file(u"abc", 30, 3)});
    fake_install_text_to_path();
    std::vector<uint8_t> path = fake_volume_device_path(second);
    // Drops the 4-byte end node of the volume's own path, so that the row's bytes follow the
    // file-system nodes directly. A new end node is appended after them; with an empty rest it is
    // the node the loader finds there.
    path.resize(path.size() - 4);
    path.insert(path.end(), row.rest.begin(), row.rest.end());
    std::vector<uint8_t> end = end_node();
    path.insert(path.end(), end.begin(), end.end());
    // Makes the plain text "x" convert to the path built here, which lets the option stay simple
    // whatever bytes the node holds.
    fake_map_text_to_path(u"x", path);
    LoadResult r = load(u"initrd=x");
    EXPECT_EQ(r.status, row.expect_status) << row.shows;
    EXPECT_EQ(console_lf(), row.message) << row.shows;
    if (row.expect_status == EFI_SUCCESS) {
      ASSERT_EQ(fake_file_activity().opened.size(), 1u) << row.shows;
      EXPECT_EQ(fake_file_activity().opened[0], row.expect_opened) << row.shows;
      ASSERT_EQ(fake_file_activity().volumes_opened.size(), 1u) << row.shows;
      EXPECT_EQ(fake_file_activity().volumes_opened[0], second) << row.shows;
      expect_clean(row.shows, 1);
    } else {
      // No fallback to the image's volume.
      EXPECT_EQ(fake_file_activity().open_volumes, 0) << row.shows;
      EXPECT_EQ(r.address, UNSET) << row.shows;
      expect_clean(row.shows, 0);
    }
  }
}

// Failures: the call loads all named files or none.
TEST_F(FileLoadTest, FailuresLeaveNothingBehind) {
  struct Row {
    const char* shows;
    std::u16string options;
    std::vector<FakeFileSetup> extra;  // files besides "a" (100 bytes) and "b" (5000 bytes)
    const char* fail_name;
    int nth;
    EfiStatus injected;
    EfiStatus expect_status;
    const char* message;
  };
  // This setup and the copies below report sizes that differ from their contents, to test the size
  // arithmetic before any data is read.
  FakeFileSetup huge;
  huge.path = u"huge";
  huge.size_overridden = true;
  huge.reported_size = 0x100000000ull;  // 4 GiB: low word 0
  FakeFileSetup huge_odd = huge;
  huge_odd.path = u"huge_odd";
  // The low 32 bits are 0x10, so a truncated size would look like a small file of 16 bytes.
  huge_odd.reported_size = 0x100000010ull;
  FakeFileSetup wraps;
  wraps.path = u"wraps";
  wraps.size_overridden = true;
  wraps.reported_size = 0xFFFFFF9Cull;  // with a's 100 bytes: exactly 4 GiB
  FakeFileSetup near_top = wraps;
  near_top.path = u"near_top";
  // 0xFFFFEF9D plus 100 is 0xFFFFF001, which still fits in 32 bits. Rounding it up to whole pages
  // adds 0xFFF and gives 0x100000000, so the check has to cover the rounded total too.
  near_top.reported_size = 0xFFFFF000ull - 99;  // with a's 100 bytes: one byte over the last whole page
  // The first read delivers the 50 bytes there are and the next one none, while 50 are still
  // expected. The loader must stop there instead of reading forever.
  FakeFileSetup shorter = file(u"shorter", 50, 9);
  shorter.size_overridden = true;
  shorter.reported_size = 100;
  FakeFileSetup zero_read = file(u"zero_read", 50, 9);
  zero_read.read_reports_zero = true;
  FakeFileSetup over_read = file(u"over_read", 50, 9);
  over_read.read_reports_more = true;
  FakeFileSetup dir;
  dir.path = u"dir";
  dir.directory = true;

  // Rows that name a good file first check that the buffer already filled is given back: "b" with
  // its 5000 bytes leaves two pages to free when the next file is missing.
  const std::vector<Row> rows = {
      {"missing file, name shown with '\\'", u"initrd=sub/missing", {}, nullptr, 0, 0, EFI_NOT_FOUND,
       "EFI stub: ERROR: Failed to open file: sub\\missing\n"},
      {"second file fails to open: first one's pages given back", u"initrd=b initrd=missing", {}, nullptr, 0, 0,
       EFI_NOT_FOUND, "EFI stub: ERROR: Failed to open file: missing\n"},
      {"GetInfo failing", u"initrd=a", {}, "GetInfo", 1, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to get file info\n"},
      {"Read failing on the second file", u"initrd=a initrd=b", {}, "Read", 2, EFI_DEVICE_ERROR, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to read file\n"},
      {"buffer for the second file not available", u"initrd=a initrd=b", {}, "AllocatePages", 2,
       EFI_OUT_OF_RESOURCES, EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Failed to allocate memory for files\n"},
      {"a file of 4 GiB is refused, not taken as empty", u"initrd=a initrd=huge", {huge}, nullptr, 0, 0,
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Files too large to load\n"},
      {"a file above 4 GiB is refused, not truncated", u"initrd=huge_odd", {huge_odd}, nullptr, 0, 0,
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Files too large to load\n"},
      {"a total that wraps 32 bits is refused", u"initrd=a initrd=wraps", {wraps}, nullptr, 0, 0,
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Files too large to load\n"},
      {"a total whose page rounding wraps is refused", u"initrd=a initrd=near_top", {near_top}, nullptr, 0, 0,
       EFI_OUT_OF_RESOURCES, "EFI stub: ERROR: Files too large to load\n"},
      {"file shorter than its reported size: reads stop making progress", u"initrd=shorter", {shorter}, nullptr, 0,
       0, EFI_DEVICE_ERROR, "EFI stub: ERROR: Failed to read file\n"},
      {"Read reporting 0 bytes", u"initrd=zero_read", {zero_read}, nullptr, 0, 0, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to read file\n"},
      {"Read reporting more than asked", u"initrd=over_read", {over_read}, nullptr, 0, 0, EFI_DEVICE_ERROR,
       "EFI stub: ERROR: Failed to read file\n"},
      {"a directory named as a file", u"initrd=a initrd=dir", {dir}, nullptr, 0, 0, EFI_ACCESS_DENIED,
       "EFI stub: ERROR: Not a file: dir\n"},
      {"an empty name opens the root directory: refused", u"initrd=/ x", {}, nullptr, 0, 0, EFI_ACCESS_DENIED,
       "EFI stub: ERROR: Not a file: \n"},
  };
  for (const Row& row : rows) {
    SetUp();
    std::vector<FakeFileSetup> files = {file(u"a", 100, 1), file(u"b", 5000, 2)};
    files.insert(files.end(), row.extra.begin(), row.extra.end());
    image_volume(files);
    fake_install_text_to_path();
    if (row.fail_name) fake_fail_call(row.fail_name, row.nth, row.injected);
    LoadResult r = load(row.options);
    EXPECT_EQ(r.status, row.expect_status) << row.shows;
    // On failure neither result is written, so a caller finds its variables as they were. The
    // whole console text is compared below, which also rules out a second message.
    EXPECT_EQ(r.address, UNSET) << row.shows;
    EXPECT_EQ(r.size, UNSET) << row.shows;
    EXPECT_EQ(console_lf(), row.message) << row.shows;
    expect_clean(row.shows, 0);
  }
}

TEST_F(FileLoadTest, ReadInPiecesFillsTheWholeFile) {
  FakeFileSetup a = file(u"a", 10000, 3);
  // 12 reads of 777 bytes give 9324, and the 13th brings the remaining 676. Reading ends once the
  // reported size is reached, so no further call is made to see the end of the file.
  a.max_read = 777;
  image_volume({a});
  LoadResult r = load(u"initrd=a");
  ASSERT_EQ(r.status, EFI_SUCCESS);
  EXPECT_EQ(r.data, a.data);
  EXPECT_EQ(fake_call_count("Read"), 13);
}

TEST_F(FileLoadTest, NullResultPointers) {
  image_volume({file(u"a", 10, 1)});
  fake_set_load_options(u"initrd=a");
  uint32_t value = UNSET;
  // 14 is the byte length of the 7-unit prefix. These calls bypass load(), which passes valid
  // pointers for both results.
  EXPECT_EQ(load_files_from_options(fake_loaded_image(), u"initrd=", 14, NO_LIMIT, NO_LIMIT, nullptr, &value),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(load_files_from_options(fake_loaded_image(), u"initrd=", 14, NO_LIMIT, NO_LIMIT, &value, nullptr),
            EFI_INVALID_PARAMETER);
  EXPECT_EQ(value, UNSET);
  // The pointers are checked before any firmware call, and the one valid pointer is not written to
  // either.
  EXPECT_TRUE(fake_calls().empty());
}

TEST_F(FileLoadTest, OddOptionsByteSizeIgnoresTheHalfUnit) {
  FakeFileSetup ab = file(u"ab", 10, 1);
  FakeFileSetup a = file(u"a", 20, 2);
  image_volume({ab, a});
  fake_set_load_options(u"initrd=ab", false);
  // Overrides the size set by the call above. The half unit must be dropped, which leaves the name
  // "a" and its 20 bytes; rounding up would read "ab" and give 10.
  fake_loaded_image()->LoadOptionsSize = 17;  // 8 units and half of the 'b'
  uint32_t address = UNSET, size = UNSET;
  ASSERT_EQ(load_files_from_options(fake_loaded_image(), u"initrd=", 14, NO_LIMIT, NO_LIMIT, &address, &size),
            EFI_SUCCESS);
  EXPECT_EQ(size, 20u);
}

}  // namespace
