// discover_ram_base, read_cells_value and root_cell_count over trees that dtc
// builds at test time from the small sources in the tables below.
#include <gtest/gtest.h>
#include <libfdt.h>
#include <stdio.h>
#include <string.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "boot/ram_base.h"

namespace {

// A blob in 8-byte aligned storage.
struct Blob {
  std::vector<uint64_t> words;
  const void* data() const { return words.data(); }
};

// The tree format keeps values on 4-byte boundaries: a tree at an address
// that is 4 mod 8 must read as it does at an 8-byte aligned one. Every tree
// case runs at both places.
constexpr size_t PLACEMENTS[] = {0, 4};

// The blob's bytes copied to `offset` bytes past an 8-byte boundary.
struct PlacedBlob {
  std::vector<uint64_t> words;
  size_t offset;
  // The address is worked out from words on each call and not stored, so it stays right when the
  // struct is copied or moved.
  void* data() { return reinterpret_cast<uint8_t*>(words.data()) + offset; }
};

PlacedBlob place(const Blob& blob, size_t offset) {
  // The extra word takes the bytes pushed over the end: with offset 4 the last 4 bytes of the blob
  // land in it. Offsets above 8 would overrun the storage.
  PlacedBlob placed{std::vector<uint64_t>(blob.words.size() + 1, 0), offset};
  memcpy(placed.data(), blob.data(), blob.words.size() * 8);
  return placed;
}

// Compiles "/dts-v1/; / { <root_body> };" with dtc.
Blob compile_tree(const std::string& root_body) {
  std::string source = "/dts-v1/;\n/ {\n" + root_body + "\n};\n";
  // mkstemp replaces the six X characters in place, so the path has to be a writable array, and
  // each call gets a file of its own.
  char path[] = "/tmp/orvex_ram_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  FILE* in = fdopen(fd, "w");
  fputs(source.c_str(), in);
  // Closing flushes the buffered source to the file, so it has to come before dtc opens the path.
  fclose(in);
  std::string command = std::string("dtc -q -I dts -O dtb -o - ") + path;
  FILE* pipe = popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::vector<uint8_t> bytes;
  uint8_t chunk[4096];
  size_t got;
  while ((got = fread(chunk, 1, sizeof(chunk), pipe)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
  int status = pclose(pipe);
  unlink(path);
  EXPECT_EQ(status, 0) << source;
  Blob blob;
  // Rounds the byte count up to whole words and adds one zero word: 100 bytes give 13 + 1 = 14
  // words. The extra word also keeps the storage non-empty when dtc produced nothing, so the
  // header check below has a magic field to read.
  blob.words.resize((bytes.size() + 7) / 8 + 1, 0);
  memcpy(blob.words.data(), bytes.data(), bytes.size());
  EXPECT_EQ(fdt_check_header(blob.data()), 0) << source;
  return blob;
}

// The two numbers in these names are the address cells and then the size cells, which set how many
// 32-bit values a reg entry takes: 2 + 1 = 3 for CELLS_2_1.
const char* const CELLS_1_1 = "#address-cells = <1>; #size-cells = <1>;\n";
const char* const CELLS_2_1 = "#address-cells = <2>; #size-cells = <1>;\n";
const char* const CELLS_1_2 = "#address-cells = <1>; #size-cells = <2>;\n";
const char* const CELLS_2_2 = "#address-cells = <2>; #size-cells = <2>;\n";

// reg is passed as dts text with its angle brackets. Nodes under one parent need different names,
// so cases with two memory nodes pass a name with a unit address.
std::string memory(const std::string& reg, const std::string& name = "memory") {
  return name + " { device_type = \"memory\"; reg = " + reg + "; };\n";
}

struct TreeCase {
  const char* name;
  std::string root_body;
  uint32_t guess;
  uint32_t want;
};

// The table pins down the order of decisions. A guess inside a usable memory entry is returned
// unchanged, even when lower memory exists elsewhere. Otherwise the lowest entry start is rounded
// up to 2 MiB, so 0x80100000 gives 0x80200000. When no entry can be used, or the rounded start
// does not fit in 32 bits, the guess comes back. A range in /chosen clips the entries first:
// memory from 0x80000000 with a range from 0x90000000 starts at 0x90000000, and the guess
// 0x88000000 is then outside.
TEST(DiscoverRamBase, Trees) {
  // Entries are half open: one at 0x80000000 of size 0x08000000 ends before 0x88000000, so a guess
  // of 0x88000000 lies outside. Starts are compared across nodes and within one reg: of 0x46000000
  // and 0x44100000 the second is lower and rounds up to 0x44200000. reg is read with the root's
  // cell counts even in a node nested below one that sets others.
  const TreeCase cases[] = {
      {"guess inside listed memory is confirmed",
       CELLS_1_1 + memory("<0x80000000 0x20000000>"), 0x88000000, 0x88000000},
      {"guess outside gives the lowest start",
       CELLS_1_1 + memory("<0x80000000 0x20000000>"), 0x08000000, 0x80000000},
      {"lowest start rounded up to 2 MiB",
       CELLS_1_1 + memory("<0x80100000 0x1ff00000>"), 0x08000000, 0x80200000},
      {"lowest start already 2 MiB aligned stays",
       CELLS_1_1 + memory("<0x80200000 0x1000>"), 0x08000000, 0x80200000},
      {"guess at the end of memory is outside it",
       CELLS_1_1 + memory("<0x80000000 0x08000000>"), 0x88000000, 0x80000000},
      {"two memory nodes, higher first",
       CELLS_1_1 + memory("<0x90000000 0x1000000>", "memory@90000000") +
           memory("<0x80000000 0x1000000>", "memory@80000000"),
       0x08000000, 0x80000000},
      {"two memory nodes, lower first",
       CELLS_1_1 + memory("<0x80000000 0x1000000>", "memory@80000000") +
           memory("<0x90000000 0x1000000>", "memory@90000000"),
       0x08000000, 0x80000000},
      {"node holding the guess wins over lower memory elsewhere",
       CELLS_1_1 + memory("<0x40000000 0x1000000>", "memory@40000000") +
           memory("<0x80000000 0x10000000>", "memory@80000000"),
       0x88000000, 0x88000000},
      {"two 16 MiB nodes from 0x46000000 and 0x44100000",
       CELLS_2_2 + memory("<0x0 0x46000000 0x0 0x1000000>", "memory@46000000") +
           memory("<0x0 0x44100000 0x0 0x1000000>", "memory@44100000"),
       0x48000000, 0x44200000},
      {"several entries in one reg",
       CELLS_1_1 + memory("<0x90000000 0x1000000 0x70000000 0x1000000>"), 0x08000000, 0x70000000},
      {"nested memory node counts, read with the root's cells",
       CELLS_2_1 +
           std::string("soc { #address-cells = <1>; #size-cells = <1>;\n"
                       "  bus { mem@0 { device_type = \"memory\"; reg = <0 0x60000000 0x1000000>; }; };\n"
                       "};\n"),
       0x08000000, 0x60000000},
      {"nested memory node holding the guess",
       CELLS_1_1 + std::string("soc { bus { m { device_type = \"memory\";"
                               " reg = <0x40000000 0x10000000>; }; }; };\n"),
       0x48000000, 0x48000000},
      {"usable-memory preferred over reg",
       CELLS_1_1 + std::string("memory { device_type = \"memory\"; reg = <0x80000000 0x40000000>;"
                               " orvex,usable-memory = <0x90000000 0x1000000>; };\n"),
       0x88000000, 0x90000000},
      {"usable-memory shorter than one entry skips the node, reg unread",
       CELLS_1_1 + std::string("memory { device_type = \"memory\"; reg = <0x80000000 0x40000000>;"
                               " orvex,usable-memory = <0x90000000>; };\n"),
       0x88000000, 0x88000000},
      {"two address cells: high word set is skipped",
       CELLS_2_1 + memory("<0x1 0x0 0x10000000 0x0 0x80000000 0x10000000>"), 0x08000000, 0x80000000},
      {"two address cells: high word set holding the guess is not confirmed",
       CELLS_2_1 + memory("<0x1 0x08000000 0x10000000 0x0 0x80000000 0x1000>"), 0x08000000,
       0x80000000},
      {"two size cells of 4 GiB hold a guess above 4 GiB - base",
       CELLS_1_2 + memory("<0x40000000 0x1 0x0>"), 0xF8000000, 0xF8000000},
      {"two size cells, more than 4 GiB",
       CELLS_2_2 + memory("<0x0 0x40000000 0x2 0x0>"), 0xF8000000, 0xF8000000},
      {"two size cells with a guess below the base",
       CELLS_1_2 + memory("<0x40000000 0x1 0x0>"), 0x08000000, 0x40000000},
      {"two size cells: the low word alone would not hold the guess",
       CELLS_1_2 + memory("<0x40000000 0x1 0x1000>"), 0x48000000, 0x48000000},
      {"entries of size 0 are ignored",
       CELLS_1_1 + memory("<0x20000000 0x0 0x80000000 0x1000>"), 0x08000000, 0x80000000},
      {"missing cell counts read one cell each",
       memory("<0x80000000 0x10000000>"), 0x08000000, 0x80000000},
      {"cell counts shorter than 4 bytes read as 1",
       "#address-cells = [02]; #size-cells = [02];\n" + memory("<0x80000000 0x10000000>"),
       0x08000000, 0x80000000},
      {"address cells 3 gives the guess",
       "#address-cells = <3>; #size-cells = <1>;\n" + memory("<0 0 0x80000000 0x1000>"), 0x08000000,
       0x08000000},
      {"size cells 3 gives the guess",
       "#address-cells = <1>; #size-cells = <3>;\n" + memory("<0x80000000 0 0 0x1000>"), 0x08000000,
       0x08000000},
      {"size cells 0 gives the guess",
       "#address-cells = <1>; #size-cells = <0>;\n" + memory("<0x80000000>"), 0x08000000, 0x08000000},
      {"address cells 0 gives the guess",
       "#address-cells = <0>; #size-cells = <1>;\n" + memory("<0x10000000>"), 0x08000000, 0x08000000},
      {"both cell counts 0 give the guess",
       "#address-cells = <0>; #size-cells = <0>;\n" + memory("<0x80000000 0x1000>"), 0x08000000,
       0x08000000},
      {"usable range in /chosen restricts the search",
       CELLS_1_1 + memory("<0x80000000 0x40000000>") +
           "chosen { orvex,usable-memory-range = <0x90000000 0x10000000>; };\n",
       0x88000000, 0x90000000},
      {"usable range starting below memory gives the memory start",
       CELLS_1_1 + memory("<0x80100000 0x40000000>") +
           "chosen { orvex,usable-memory-range = <0x70000000 0x20000000>; };\n",
       0x08000000, 0x80200000},
      {"usable range overlapping no memory gives the guess",
       CELLS_1_1 + memory("<0x80000000 0x10000000>") +
           "chosen { orvex,usable-memory-range = <0xA0000000 0x10000000>; };\n",
       0x88000000, 0x88000000},
      {"usable range ending at a memory start does not overlap it",
       CELLS_1_1 + memory("<0x80000000 0x10000000>") +
           "chosen { orvex,usable-memory-range = <0x70000000 0x10000000>; };\n",
       0x48000000, 0x48000000},
      {"usable range of size 0 gives the guess",
       CELLS_1_1 + memory("<0x80000000 0x10000000>") +
           "chosen { orvex,usable-memory-range = <0x80000000 0x0>; };\n",
       0x48000000, 0x48000000},
      {"usable range with a high address word gives the guess",
       CELLS_2_1 + memory("<0x0 0x80000000 0x10000000>") +
           "chosen { orvex,usable-memory-range = <0x1 0x80000000 0x10000000>; };\n",
       0x48000000, 0x48000000},
      {"usable range shorter than one entry is no range",
       CELLS_1_1 + memory("<0x80000000 0x10000000>") +
           "chosen { orvex,usable-memory-range = <0x90000000>; };\n",
       0x88000000, 0x88000000},
      {"only the first usable range entry counts",
       CELLS_1_1 + memory("<0x80000000 0x40000000>") +
           "chosen { orvex,usable-memory-range = <0xA0000000 0x1000000 0x80000000 0x1000000>; };\n",
       0x08000000, 0xA0000000},
      {"lowest start of 0 returns 0",
       CELLS_1_1 + memory("<0x0 0x1000000>"), 0x48000000, 0x0},
      {"lowest start 0xFFE00000 is returned as is",
       CELLS_1_1 + memory("<0xFFE00000 0x100000>"), 0x08000000, 0xFFE00000},
      {"lowest start above 0xFFE00000 gives the guess",
       CELLS_1_1 + memory("<0xFFE00001 0x1000>"), 0x08000000, 0x08000000},
      {"lowest start 0xFFF00000 gives the guess",
       CELLS_1_1 + memory("<0xFFF00000 0x100000>"), 0x08000000, 0x08000000},
      {"no memory node gives the guess",
       CELLS_1_1 + std::string("chosen { bootargs = \"x\"; };\n"), 0x48000000, 0x48000000},
      {"memory node without reg is skipped",
       CELLS_1_1 + std::string("memory { device_type = \"memory\"; };\n"), 0x48000000, 0x48000000},
      {"node without device_type is not memory",
       CELLS_1_1 + std::string("memory { reg = <0x80000000 0x1000>; };\n"), 0x48000000, 0x48000000},
      {"device_type other than memory",
       CELLS_1_1 + std::string("memory { device_type = \"memoryx\"; reg = <0x80000000 0x1000>; };\n"),
       0x48000000, 0x48000000},
      {"device_type \"memory\" without its NUL is not memory",
       CELLS_1_1 + std::string("memory { device_type = [6d 65 6d 6f 72 79];"
                               " reg = <0x80000000 0x1000>; };\n"),
       0x48000000, 0x48000000},
      {"device_type with text after the NUL is memory",
       CELLS_1_1 + std::string("memory { device_type = \"memory\", \"x\";"
                               " reg = <0x80000000 0x1000>; };\n"),
       0x48000000, 0x80000000},
      {"trailing bytes of reg that make no entry are ignored",
       CELLS_1_1 + std::string("memory { device_type = \"memory\";"
                               " reg = [80 00 00 00 10 00 00 00 90 00]; };\n"),
       0x08000000, 0x80000000},
      {"reg shorter than one entry is skipped",
       CELLS_1_1 + std::string("memory { device_type = \"memory\"; reg = <0x80000000>; };\n"),
       0x08000000, 0x08000000},
      {"memory as the root's own device_type",
       CELLS_1_1 + std::string("device_type = \"memory\"; reg = <0x30000000 0x1000>;\n"), 0x08000000,
       0x30000000},
  };
  // Sizes with two cells need 64-bit arithmetic: <0x1 0x1000> is 0x100001000 bytes, while its low
  // word alone would end the entry at 0x40001000 and leave the guess 0x48000000 outside. The top
  // limit follows from the rounding: 0xFFE00000 is the last 2 MiB boundary below 4 GiB, and
  // 0xFFE00001 would round up to 0x100000000.
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    // dtc runs once per case; the result is then copied to each placement, and both copies must
    // give the same answer.
    Blob tree = compile_tree(c.root_body);
    for (size_t offset : PLACEMENTS) {
      SCOPED_TRACE(offset == 0 ? "tree 8-byte aligned" : "tree at 4 mod 8");
      PlacedBlob placed = place(tree, offset);
      EXPECT_EQ(discover_ram_base(c.guess, placed.data()), c.want) << std::hex << "0x" << c.want;
    }
  }
}

TEST(DiscoverRamBase, BlocksThatAreNoTree) {
  // The list contains the word 0x80000000, yet the result must stay 0x48000000: only a device tree
  // is searched for memory.
  alignas(8) uint32_t tag_list[] = {5, 0x54410001, 0, 0x1000, 0, 4, 0x54410002, 0x10000000, 0x80000000, 0, 0};
  alignas(8) uint8_t magic_then_garbage[256];
  // Fills the whole array first and then writes the magic over the front, so each header field
  // after it, such as the total size, reads as 0xFFFFFFFF.
  memset(magic_then_garbage, 0xFF, sizeof(magic_then_garbage));
  const uint8_t magic[4] = {0xD0, 0x0D, 0xFE, 0xED};
  memcpy(magic_then_garbage, magic, 4);
  // The initialiser names four bytes and the language sets the other 252 to zero, so the magic is
  // right but the total size reads as 0.
  alignas(8) uint8_t magic_then_zeros[256] = {0xD0, 0x0D, 0xFE, 0xED};
  alignas(8) uint8_t little_endian_magic[64] = {0xED, 0xFE, 0x0D, 0xD0};
  struct Case {
    const char* name;
    const void* block;
  } cases[] = {
      {"null pointer", nullptr},
      {"ATAG list", tag_list},
      {"magic followed by 0xFF bytes", magic_then_garbage},
      {"magic followed by zeros", magic_then_zeros},
      {"magic stored little-endian", little_endian_magic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(discover_ram_base(0x48000000, c.block), 0x48000000u);
  }
}

TEST(DiscoverRamBase, DeviceTypeWithoutNulAtTheEndOfTheBlob) {
  // Root node whose only property, device_type, holds the six bytes "memory"
  // with no NUL and ends the blob: reading it as a C string would run past
  // the blob. The blob sits in a buffer of exactly its size.
  static const uint8_t bytes[] = {0xD0, 0x0D, 0xFE, 0xED, 0x00, 0x00, 0x00, 0x5E, 0x00, 0x00, 0x00, 0x44, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x00, 0x00, 0x00, 0x1A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64, 0x65, 0x76, 0x69, 0x63, 0x65, 0x5F, 0x74, 0x79, 0x70, 0x65, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x06, 0x00, 0x00, 0x00, 0x00, 0x6D, 0x65, 0x6D, 0x6F, 0x72, 0x79};
  std::vector<uint8_t> exact(bytes, bytes + sizeof(bytes));
  ASSERT_EQ(reinterpret_cast<uintptr_t>(exact.data()) % 8, 0u);
  // The total size in the header equals the array length, so the last letter of the property is
  // also the last byte of the allocation.
  ASSERT_EQ(fdt_totalsize(exact.data()), sizeof(bytes));
  // The value is six bytes and a match needs a seventh, the NUL, so the root is not memory and the
  // guess stands.
  EXPECT_EQ(discover_ram_base(0x48000000, exact.data()), 0x48000000u);
}

// A property takes 12 bytes for its tag, length and name offset, then its value. With a length of
// -12 the next offset is start + 12 - 12 = start, so a walk that goes by the length stands still.
// The function must notice this and return the guess.
TEST(DiscoverRamBase, PropertyLengthThatStepsBack) {
  // Root node with one property of length 0xFFFFFFF4 (-12): libfdt's next
  // tag after it is the property itself, so every lookup would loop. Run in
  // a thread so that a regression shows as a failure, not a hung test.
  static const uint8_t bytes[] = {0xD0, 0x0D, 0xFE, 0xED, 0x00, 0x00, 0x00, 0x64, 0x00, 0x00, 0x00, 0x38, 0x00, 0x00, 0x00, 0x54, 0x00, 0x00, 0x00, 0x28, 0x00, 0x00, 0x00, 0x11, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x1C, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xFF, 0xFF, 0xFF, 0xF4, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00, 0x09, 0x23, 0x61, 0x64, 0x64, 0x72, 0x65, 0x73, 0x73, 0x2D, 0x63, 0x65, 0x6C, 0x6C, 0x73, 0x00, 0x00};
  // Shared with the thread, which outlives this test when it loops.
  auto words = std::make_shared<std::vector<uint64_t>>(sizeof(bytes) / 8 + 1);
  memcpy(words->data(), bytes, sizeof(bytes));
  // A promise is used because its future does not wait when destroyed; the future from std::async
  // would, and would hang the test when the call loops.
  auto result = std::make_shared<std::promise<uint32_t>>();
  std::future<uint32_t> done = result->get_future();
  // The capture is by value: each shared pointer adds an owner, where a reference would dangle
  // once the test returns.
  std::thread([words, result] { result->set_value(discover_ram_base(0x48000000, words->data())); }).detach();
  // ASSERT leaves the test on a timeout, so done.get(), which would block for good, is not
  // reached.
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "discover_ram_base loops";
  EXPECT_EQ(done.get(), 0x48000000u);
}

TEST(DiscoverRamBase, TreeWhoseHeaderLibfdtRefuses) {
  Blob tree = compile_tree(CELLS_1_1 + memory("<0x80000000 0x1000>"));
  for (size_t offset : PLACEMENTS) {
    SCOPED_TRACE(offset);
    PlacedBlob placed = place(tree, offset);
    EXPECT_EQ(discover_ram_base(0x48000000, placed.data()), 0x80000000u) << "the tree as it is";
    // A version libfdt does not know: every lookup fails, the walk finds no node.
    fdt_set_version(placed.data(), 0x100);
    // libfdt refuses a tree when the last compatible version is newer than it knows. A high
    // version alone is still readable by the format's rules, so both fields are raised.
    fdt_set_last_comp_version(placed.data(), 0x100);
    EXPECT_EQ(discover_ram_base(0x48000000, placed.data()), 0x48000000u);
  }
}

TEST(ReadCellsValue, Counts) {
  // The cells are big-endian and the values come out in host order. Three cells are present so
  // that a count of 3 has real data behind it, though only the first is used.
  alignas(4) const uint8_t cells[] = {0x12, 0x34, 0x56, 0x78, 0x9A, 0xBC, 0xDE, 0xF0, 0x11, 0x22, 0x33, 0x44};
  struct Case {
    const char* name;
    uint32_t count;
    uint64_t want;
  } cases[] = {
      {"one cell", 1, 0x12345678},
      {"two cells: first is the high word", 2, 0x123456789ABCDEF0ull},
      {"zero cells read the first", 0, 0x12345678},
      {"three cells read the first", 3, 0x12345678},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only a count of 2 joins cells: (0x12345678 << 32) | 0x9ABCDEF0. Any other count tried here,
    // 0 included, gives the first cell.
    EXPECT_EQ(read_cells_value(cells, c.count), c.want);
  }
}

// A property that is missing or under 4 bytes gives 1: [00 00 02] has three bytes and the /bits/
// 16 value two. Otherwise the first cell is returned unchecked, so <0 1> gives 0 and 0x80000000
// comes back as it is; a caller has to test the range before it sizes an entry with the count.
TEST(RootCellCount, Values) {
  struct Case {
    const char* name;
    std::string root_body;
    uint32_t want_address, want_size;
  } cases[] = {
      {"both given", CELLS_2_1, 2, 1},
      {"missing", "", 1, 1},
      {"shorter than 4 bytes", "#address-cells = [00 00 02]; #size-cells = /bits/ 16 <2>;", 1, 1},
      {"longer than one cell: the first counts", "#address-cells = <2 7>; #size-cells = <0 1>;", 2, 0},
      {"large values are returned as they are", "#address-cells = <0x80000000>; #size-cells = <9>;",
       0x80000000, 9},
      {"a child's counts do not matter",
       "c { #address-cells = <2>; #size-cells = <2>; };", 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Blob tree = compile_tree(c.root_body);
    for (size_t offset : PLACEMENTS) {
      SCOPED_TRACE(offset);
      PlacedBlob placed = place(tree, offset);
      EXPECT_EQ(root_cell_count(placed.data(), "#address-cells"), c.want_address);
      EXPECT_EQ(root_cell_count(placed.data(), "#size-cells"), c.want_size);
    }
  }
  alignas(8) uint8_t zeros[64] = {};
  // A block of zeros has no tree magic, and the answer is the same 1 as for a missing property, so
  // a caller cannot tell the two apart.
  EXPECT_EQ(root_cell_count(zeros, "#address-cells"), 1u) << "no tree at all";
}

}  // namespace
