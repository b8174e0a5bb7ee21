// orvex-xzdec without -s: the output size comes from the first stream's own
// records, followed from its header through its blocks and index to its
// footer, in time linear in the file. Files full of fake footers, rows of
// records the walk must follow or refuse, and a seeded sweep of stream shapes,
// trailing bytes and damage checked against a model of the command.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <random>
#include <string>

#include "tests/host/xz/xz_test_support.h"

namespace {

const std::string fixtures = ORVEX_XZ_FIXTURES;

Bytes joined(Bytes a, const Bytes& b) {
  append(a, b);
  return a;
}

// The command's former search, the reference for sound streams: the first
// 4-aligned footer with the footer letters and a sound CRC32 whose index
// (indicator, records, zero padding to 4, CRC32) lies after the stream header
// and records blocks that fill the bytes between the stream header and the
// index exactly. The sum of the index's uncompressed sizes, or -1.
int64_t exhaustive_first_stream_size(const Bytes& f) {
  constexpr size_t HEADER = STREAM_HEADER_SIZE;
  for (size_t footer = HEADER + 8; footer + STREAM_FOOTER_SIZE <= f.size(); footer += 4) {
    const uint8_t* p = f.data() + footer;
    if (p[10] != STREAM_FOOTER_MAGIC[0] || p[11] != STREAM_FOOTER_MAGIC[1]) continue;
    if (writer_crc32(p + 4, 6) != read_le32(p)) continue;
    const uint64_t claimed = (uint64_t{read_le32(p + 4)} + 1) * 4;
    if (claimed > footer - HEADER) continue;
    const size_t start = footer - static_cast<size_t>(claimed), crc_at = footer - 4;
    if (f[start] != 0 || writer_crc32(f.data() + start, crc_at - start) != read_le32(f.data() + crc_at)) continue;
    size_t at = start + 1;
    bool ok = true;
    const auto number = [&]() {
      uint64_t v = 0;
      for (int shift = 0; ok && at < crc_at && shift < 63; shift += 7) {
        v |= uint64_t{f[at] & 0x7Fu} << shift;
        if ((f[at++] & 0x80) == 0) return v;
      }
      ok = false;
      return v;
    };
    const uint64_t records = number();
    const uint64_t room = start - HEADER;
    uint64_t filled = 0, total = 0;
    for (uint64_t i = 0; ok && i < records; ++i) {
      const uint64_t unpadded = number(), uncompressed = number();
      ok = ok && unpadded <= room && uncompressed <= 0xFFFFFFFFu;
      filled += (unpadded + 3) / 4 * 4;
      total += uncompressed;
      ok = ok && filled <= room;
    }
    for (; ok && at < crc_at; ++at) ok = f[at] == 0;
    if (ok && (at - start) % 4 == 0 && filled == room) return static_cast<int64_t>(total);
  }
  return -1;
}

// Runs the command on file, output to a file: the exit status, the seconds
// it took and, for status 0, what it wrote.
struct CommandRun {
  int status;
  double seconds;
  Bytes output;
};

CommandRun run_command(const Bytes& file) {
  // Files of this process: ctest may run the tests side by side.
  const std::string base = fixtures + "/size-case-" + std::to_string(getpid());
  const std::string path = base + ".xz", out = base + ".out";
  std::remove(out.c_str());
  const auto t0 = std::chrono::steady_clock::now();
  const int status = run_xzdec(file, path, "-o " + out);
  const auto t1 = std::chrono::steady_clock::now();
  const CommandRun r = {status, std::chrono::duration<double>(t1 - t0).count(),
                        status == 0 ? read_binary(out) : Bytes{}};
  std::remove(path.c_str());
  std::remove(out.c_str());
  return r;
}

// A file, the status the command must end with and, for status 0, what it
// must write.
struct CommandRow {
  const char* name;
  Bytes file;
  int status;
  Bytes output;
};

// Runs the command on each row's file; each run within `seconds` when that
// is not 0.
void expect_rows(const std::vector<CommandRow>& rows, double seconds = 0) {
  for (const CommandRow& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_FALSE(row.file.empty());
    const CommandRun r = run_command(row.file);
    EXPECT_EQ(r.status, row.status);
    EXPECT_TRUE(r.output == row.output);
    if (seconds > 0) EXPECT_LT(r.seconds, seconds);
  }
}

// ---------------------------------------------------------------------------
// Fake footers

// A footer with a sound CRC32 whose backward size claims an index of
// 1 MiB: from a footer 12-aligned in a run of these, that index begins on the
// first flags byte (0) of another, so a search that tried every footer ran a
// 1 MiB CRC32 from a third of the 4-aligned offsets.
constexpr uint32_t FAKE_INDEX_BYTES = 1u << 20;
static_assert(FAKE_INDEX_BYTES % 12 == 4, "the claimed index begins 8 bytes into a footer");
const Bytes fake_footer = stream_footer(FAKE_INDEX_BYTES / 4 - 1, CHECK_CRC32);

// At least `size` bytes of fake footers, the first at offset 0.
Bytes fake_footer_run(size_t size) {
  Bytes f;
  while (f.size() < size) append(f, fake_footer);
  return f;
}

// A sound stream (CRC32, one block of stored chunks) of about 4 MiB whose
// chunk bytes repeat the fake footer on 12-aligned file offsets.
Bytes stream_of_fake_footers(Bytes* plain) {
  // Stream header 12, block header 12, then 3 header bytes before each
  // chunk's 65536 bytes.
  for (size_t chunk = 0; chunk < 64; ++chunk)
    for (size_t i = 0; i < 65536; ++i) plain->push_back(fake_footer[(27 + chunk * 65539 + i) % 12]);
  Bytes data = lzma2_stored_chunks(*plain, true);
  data.push_back(0x00);
  return one_block_stream(CHECK_CRC32, false, data, *plain);
}

TEST(XzCommandSize, FakeFootersTakeLinearTime) {
  Bytes plain;
  const Bytes stream = stream_of_fake_footers(&plain);
  // The stream is what a search of every footer is slow on: fake footers
  // on most 12-aligned offsets, each claiming an index that begins with 0.
  size_t fakes = 0;
  for (size_t at = (FAKE_INDEX_BYTES / 12 + 2) * 12; at + 12 <= stream.size(); at += 12)
    if (std::equal(fake_footer.begin(), fake_footer.end(), stream.begin() + static_cast<long>(at)) &&
        stream[at - FAKE_INDEX_BYTES] == 0)
      ++fakes;
  ASSERT_GT(fakes, 200000u);
  // A search of every footer took some 40 s on either file; the walk and the
  // decoding take milliseconds.
  expect_rows({{"sound stream whose stored chunks repeat a fake footer", stream, 0, plain},
               {"4 MiB of fake footers", fake_footer_run(4u << 20), 11, {}}},
              5.0);
}

// ---------------------------------------------------------------------------
// Records the walk follows or refuses

// A sound stream of one block whose first stored chunk holds a sound index
// and footer of their own, 4-aligned, whose one record fills the bytes
// before that index: the former search took its 5 bytes for the stream's.
Bytes stream_with_inner_footer(Bytes* plain) {
  Bytes inner = {0x00, 0x01, 16, 5};  // indicator, one record: 16 bytes, 5 decoded
  put_le32(inner, writer_crc32(inner));
  *plain = {0xAA};  // the stored bytes begin at 27: the inner index at 28
  append(*plain, inner);
  append(*plain, stream_footer(1, CHECK_CRC32));
  for (int i = 0; i < 300; ++i) plain->push_back(static_cast<uint8_t>(i * 7));
  Bytes data = lzma2_stored_chunks(*plain, true);
  data.push_back(0x00);
  return one_block_stream(CHECK_CRC32, false, data, *plain);
}

// A stream of one block whose data is `data` (the end byte included) and
// whose index states `plain`, the block header stating the compressed size
// when `stated`.
Bytes stream_with_data(const Bytes& data, const Bytes& plain, bool stated) {
  WrittenBlock b{block_header_from_fields(block_fields(false, 20, stated ? static_cast<int64_t>(data.size()) : -1)),
                 data, plain};
  return assemble_stream(CHECK_NONE, {b});
}

// Sets the stream header's check byte, with a sound header CRC32.
Bytes with_check_byte(Bytes s, uint8_t check) {
  s[7] = check;
  write_le32(s.data() + 8, writer_crc32(s.data() + 6, 2));
  return s;
}

TEST(XzCommandSize, SizeComesFromTheStreamsOwnRecords) {
  Bytes inner_plain;
  const Bytes inner = stream_with_inner_footer(&inner_plain);
  ASSERT_EQ(exhaustive_first_stream_size(inner), 5);  // the inner footer is a sound one
  const Bytes text = {'s', 't', 'o', 'r', 'e', 'd'};
  Bytes invalid_chunk = lzma2_stored_chunks(text, true);
  // No chunk has control byte 0x03; read as a stored chunk's header, it and
  // the bytes after it would lead to the block's end byte.
  append(invalid_chunk, {0x03, 0x00, 0x00, 'x', 0x00});
  Bytes long_chunk = lzma2_stored_chunks(text, true);
  long_chunk[2] = 0xF0;  // 241 bytes: past the end of the file
  long_chunk.push_back(0x00);
  const Bytes sound = read_binary(fixtures + "/arm4095-crc32.xz");
  const Bytes code = read_binary(fixtures + "/arm4095-crc32.bin");
  ASSERT_FALSE(sound.empty());
  Bytes bad_magic = sound;
  bad_magic[1] ^= 0x01;
  // A footer with a sound CRC32 that gives the index 4 bytes more than it has.
  Bytes wrong_backward_size(sound.begin(), sound.end() - 12);
  append(wrong_backward_size, stream_footer(read_le32(sound.data() + sound.size() - 8) + 1, CHECK_CRC32));
  // An index with a sound CRC32 whose record gives the block 4 bytes less.
  WrittenBlock block{block_header_from_fields(block_fields(false, 20)), lzma2_stored_chunks(text, true), text};
  block.data.push_back(0x00);
  const Bytes one_block = assemble_stream(CHECK_CRC32, {block});
  const Bytes index = index_bytes({block}, CHECK_CRC32);
  WrittenBlock shorter = block;
  shorter.data.resize(shorter.data.size() - 4);
  const Bytes shorter_index = index_bytes({shorter}, CHECK_CRC32);
  ASSERT_EQ(shorter_index.size(), index.size());
  Bytes index_too_short(one_block.begin(), one_block.end() - 12 - static_cast<long>(index.size()));
  append(index_too_short, shorter_index);
  append(index_too_short, stream_footer(static_cast<uint32_t>(index.size() / 4 - 1), CHECK_CRC32));
  Bytes huge_header = assemble_stream(CHECK_NONE, {});
  huge_header[12] = 0xFF;  // a block header of 1024 bytes in a 24-byte file
  expect_rows({
      {"sound index and footer inside a stored chunk: the stream's own are taken", inner, 0, inner_plain},
      {"blocks with 8-byte checks (CRC64): unsupported", read_binary(fixtures + "/arm4095-crc64.xz"), 6, {}},
      {"blocks with 32-byte checks (SHA-256): unsupported", read_binary(fixtures + "/arm4095-sha256.xz"), 6, {}},
      {"check byte with reserved bits: unsupported options", with_check_byte(sound, 0x11), 6, {}},
      {"damaged header magic before blocks: bad format", bad_magic, 5, {}},
      {"invalid chunk control byte: no size", stream_with_data(invalid_chunk, text, false), 11, {}},
      {"invalid control byte under a stated size: corrupt data", stream_with_data(invalid_chunk, text, true), 7, {}},
      {"stored chunk running past the input: no size", stream_with_data(long_chunk, text, false), 11, {}},
      {"block header running past the input: no size", huge_header, 11, {}},
      {"sound stream of one block", one_block, 0, text},
      {"index records not filling the blocks: no size", index_too_short, 11, {}},
      {"footer stating another index size: no size", wrong_backward_size, 11, {}},
      {"stream cut inside its index: no size", Bytes(sound.begin(), sound.end() - 14), 11, {}},
      {"stream, then fake footers", joined(sound, fake_footer_run(4096)), 0, code},
  });
}

// ---------------------------------------------------------------------------
// Seeded sweep

// What the walk reads of a byte, as far as the model needs to know.
enum ByteRole : uint8_t {
  ROLE_UNREAD,      // data, padding, checks, other header fields, bytes after the stream
  ROLE_LENGTH,      // a length the walk steps by: header size, stated compressed size, chunk sizes
  ROLE_CONTROL,     // chunk control byte: its range says what follows
  ROLE_FLAGS,       // block flags: whether a compressed size is stated
  ROLE_CHECK_KIND,  // stream flags: the size of each block's check
  ROLE_INDEX,       // index and footer: the walk reads them and checks them
  ROLE_UNKNOWN,     // inside a stream the xz command wrote: not damaged
};

void add_roles(std::vector<ByteRole>& roles, size_t count, ByteRole role) { roles.insert(roles.end(), count, role); }

int control_range(uint8_t c) { return c == 0x00 ? 0 : c <= 0x02 ? 1 : c < 0x80 ? 2 : c < 0xC0 ? 3 : 4; }

uint32_t check_field_size(uint8_t flags) {
  static const uint8_t sizes[16] = {0, 4, 4, 4, 8, 8, 8, 16, 16, 16, 32, 32, 32, 64, 64, 64};
  return sizes[flags & 0x0F];
}

// What the command may do when the byte at a place of this role is changed
// from `before` to `after`: leave no size (11), end as the decoder does with
// the size the index states, or either, where the walk goes astray and may
// come back onto the stream's own records (an LZMA chunk read without its
// properties byte can end on its own last byte when that is 0).
enum Verdict { NO_SIZE, AS_STATED, NO_SIZE_OR_AS_STATED };

Verdict damage_verdict(ByteRole role, uint8_t before, uint8_t after, bool has_blocks) {
  switch (role) {
    case ROLE_UNREAD: return AS_STATED;
    case ROLE_INDEX: return NO_SIZE;
    case ROLE_CONTROL:
      if (control_range(after) == control_range(before)) return AS_STATED;
      return control_range(after) == control_range(0x03) ? NO_SIZE : NO_SIZE_OR_AS_STATED;
    // A size stated where there was none is read from the filter bytes;
    // without the stated size the chunks lead to the same end.
    case ROLE_FLAGS:
      return (after & ~before & BLOCK_FLAG_PACKED_SIZE) != 0 ? NO_SIZE_OR_AS_STATED : AS_STATED;
    case ROLE_CHECK_KIND:
      return has_blocks && check_field_size(before) != check_field_size(after) ? NO_SIZE_OR_AS_STATED : AS_STATED;
    default: return NO_SIZE_OR_AS_STATED;
  }
}

// A file of the sweep: a stream the test-side writer or the xz command made
// and what follows it, the role of each byte, where the stream ends and what
// it decodes to.
struct Shape {
  std::string name;
  Bytes file;
  std::vector<ByteRole> roles;
  size_t stream_end;
  Bytes plain;
  bool has_blocks;
};

Bytes random_bytes(std::mt19937& rng, size_t n) {
  Bytes b(n);
  for (uint8_t& x : b) x = static_cast<uint8_t>(rng());
  return b;
}

// LZMA operations decoding to bytes after `known` bytes of the dictionary.
std::vector<LzmaOp> random_ops(std::mt19937& rng, size_t known) {
  std::vector<LzmaOp> ops;
  for (size_t n = 1 + rng() % 400; n > 0; --n) {
    if (known > 0 && rng() % 3 == 0) {
      ops.push_back(match(static_cast<uint32_t>(rng() % std::min<size_t>(known, 5000)), 2 + rng() % 120));
    } else {
      ops.push_back(literal(static_cast<uint8_t>(rng() % 8 == 0 ? 'a' : rng())));
    }
    known += ops.back().length;
  }
  return ops;
}

// A block of 1 to 4 stored and LZMA chunks, its header stating the
// compressed size or not, and the roles of its bytes.
WrittenBlock random_block(std::mt19937& rng, std::vector<ByteRole>& roles) {
  WrittenBlock b;
  std::vector<ByteRole> data_roles;
  LzmaEncoder* e = new LzmaEncoder();
  lzma_encoder_reset_state(*e, 3, 0, 2);
  bool lzma_seen = false, stored_last = false;
  for (int chunks = 1 + static_cast<int>(rng() % 4), i = 0; i < chunks; ++i) {
    if (rng() % 2 == 0) {
      const Bytes bytes = random_bytes(rng, 1 + rng() % (rng() % 4 == 0 ? 65536 : 300));
      if (i == 0) e->plain.clear();
      append(e->plain, bytes);
      append(b.plain, bytes);
      append(b.data, lzma2_stored_chunks(bytes, i == 0));
      add_roles(data_roles, 1, ROLE_CONTROL);
      add_roles(data_roles, 2, ROLE_LENGTH);
      add_roles(data_roles, bytes.size(), ROLE_UNREAD);
      stored_last = true;
    } else {
      // The first chunk resets the dictionary, the first LZMA chunk sets
      // the properties, an LZMA chunk after a stored one resets the state.
      const uint8_t kinds[3] = {0xA0, 0xC0, 0x80};
      const uint8_t kind = i == 0 ? 0xE0 : !lzma_seen ? 0xC0 : kinds[rng() % (stored_last ? 2 : 3)];
      const size_t before = b.data.size();
      append_lzma_chunk(*e, b.data, b.plain, kind, random_ops(rng, kind >= 0xE0 ? 0 : e->plain.size()));
      add_roles(data_roles, 1, ROLE_CONTROL);
      add_roles(data_roles, 2, ROLE_UNREAD);  // decoded size
      add_roles(data_roles, 2, ROLE_LENGTH);
      add_roles(data_roles, b.data.size() - before - 5, ROLE_UNREAD);  // properties, LZMA data
      lzma_seen = true;
      stored_last = false;
    }
  }
  delete e;
  b.data.push_back(0x00);
  add_roles(data_roles, 1, ROLE_CONTROL);
  const bool stated = rng() % 2 == 0;
  const bool stated_plain = rng() % 4 == 0;
  b.header = block_header_from_fields(block_fields(false, 20, stated ? static_cast<int64_t>(b.data.size()) : -1,
                                                   stated_plain ? static_cast<int64_t>(b.plain.size()) : -1));
  Bytes stated_size;
  if (stated) put_vli(stated_size, b.data.size());
  add_roles(roles, 1, ROLE_LENGTH);
  add_roles(roles, 1, ROLE_FLAGS);
  add_roles(roles, stated_size.size(), ROLE_LENGTH);
  add_roles(roles, b.header.size() - 2 - stated_size.size(), ROLE_UNREAD);
  if (stated) {
    add_roles(roles, b.data.size(), ROLE_UNREAD);
  } else {
    roles.insert(roles.end(), data_roles.begin(), data_roles.end());
  }
  return b;
}

// What may follow the first stream.
Bytes random_trailer(std::mt19937& rng, const Bytes& plain) {
  switch (rng() % 6) {
    case 0: return {};
    case 1: {
      Bytes word;
      put_le32(word, static_cast<uint32_t>(plain.size()));
      return word;
    }
    case 2: return Bytes(4 * (1 + rng() % 4), 0);
    case 3: return read_binary(fixtures + "/one-crc32.xz");
    case 4: return random_bytes(rng, 1 + rng() % 3);
    default: return fake_footer_run(12 * (1 + rng() % 20));
  }
}

Shape written_shape(std::mt19937& rng, int number) {
  Shape s;
  const uint8_t check = static_cast<uint8_t>(rng() % 2);
  std::vector<WrittenBlock> blocks;
  add_roles(s.roles, 7, ROLE_UNREAD);
  add_roles(s.roles, 1, ROLE_CHECK_KIND);
  add_roles(s.roles, 4, ROLE_UNREAD);
  for (int n = static_cast<int>(rng() % 5), i = 0; i < n; ++i) {
    blocks.push_back(random_block(rng, s.roles));
    const size_t written = blocks.back().header.size() + blocks.back().data.size();
    add_roles(s.roles, (4 - written % 4) % 4 + (check == CHECK_CRC32 ? 4 : 0), ROLE_UNREAD);
    append(s.plain, blocks.back().plain);
  }
  s.file = assemble_stream(check, blocks);
  s.stream_end = s.file.size();
  add_roles(s.roles, s.file.size() - s.roles.size(), ROLE_INDEX);
  const Bytes trailer = random_trailer(rng, s.plain);
  append(s.file, trailer);
  add_roles(s.roles, trailer.size(), ROLE_UNREAD);
  s.has_blocks = !blocks.empty();
  s.name = "written " + std::to_string(number) + ": " + std::to_string(blocks.size()) + " blocks, check " +
           std::to_string(check) + ", " + std::to_string(trailer.size()) + " bytes after";
  return s;
}

// A stream the xz command wrote: its inside is not damaged, only its
// stream header, index and footer.
Shape xz_shape(std::mt19937& rng, const std::string& name) {
  Shape s;
  s.name = name;
  s.file = read_binary(fixtures + "/" + name + ".xz");
  s.plain = read_binary(fixtures + "/" + name + ".bin");
  s.stream_end = s.file.size();
  const size_t index = s.file.size() - 12 - (size_t{read_le32(s.file.data() + s.file.size() - 8)} + 1) * 4;
  s.has_blocks = !s.plain.empty();
  add_roles(s.roles, 7, ROLE_UNREAD);
  add_roles(s.roles, 1, ROLE_CHECK_KIND);
  add_roles(s.roles, 4, ROLE_UNREAD);
  add_roles(s.roles, index - 12, ROLE_UNKNOWN);
  add_roles(s.roles, s.file.size() - index, ROLE_INDEX);
  const Bytes trailer = random_trailer(rng, s.plain);
  append(s.file, trailer);
  add_roles(s.roles, trailer.size(), ROLE_UNREAD);
  return s;
}

// One case: the command's status and output on a file against the model's.
void expect_model(const Shape& s, const Bytes& file, int status, const Bytes& output, const std::string& what) {
  SCOPED_TRACE(s.name + ", " + what);
  const CommandRun r = run_command(file);
  EXPECT_EQ(r.status, status);
  if (status == 0) EXPECT_TRUE(r.output == output) << r.output.size() << " bytes, " << output.size() << " expected";
}

// The model: a sound stream decodes to its bytes, and the former search gives
// its size. A file cut before the stream's footer has no size (11). A byte
// changed where the walk does not read it leaves the size the index states,
// so the command ends as the decoder does with that size (run in this
// process); a changed byte of the index or footer, or an invalid chunk
// control byte, leaves no size; damage_verdict says the rest.
TEST(XzCommandSize, SeededSweepAgreesWithTheModel) {
  std::mt19937 rng(20240611);
  std::vector<Shape> shapes;
  for (int i = 0; i < 40; ++i) shapes.push_back(written_shape(rng, i));
  for (const char* name : {"empty-none", "empty-crc32", "one-arm", "arm4095-none", "arm4095-crc32", "random", "zeros",
                           "arm1m-blocks", "arm1m-mt-blocks"})
    shapes.push_back(xz_shape(rng, name));
  int no_size = 0, decoded = 0, refused = 0, astray = 0, rejoined = 0;
  for (const Shape& s : shapes) {
    ASSERT_EQ(s.roles.size(), s.file.size()) << s.name;
    ASSERT_FALSE(s.file.empty()) << s.name;
    EXPECT_EQ(exhaustive_first_stream_size(s.file), static_cast<int64_t>(s.plain.size())) << s.name;
    expect_model(s, s.file, 0, s.plain, "sound");
    for (int i = 0; i < 3; ++i) {
      const size_t cut = rng() % (s.file.size() + 1);
      expect_model(s, Bytes(s.file.begin(), s.file.begin() + static_cast<long>(cut)), cut < s.stream_end ? 11 : 0,
                   s.plain, "cut at " + std::to_string(cut));
    }
    // Damage anywhere, and damage where the walk reads.
    std::vector<size_t> anywhere, read;
    for (size_t at = 0; at < s.roles.size(); ++at) {
      if (s.roles[at] != ROLE_UNKNOWN) anywhere.push_back(at);
      if (s.roles[at] != ROLE_UNKNOWN && s.roles[at] != ROLE_UNREAD) read.push_back(at);
    }
    for (int i = 0; i < 12; ++i) {
      const std::vector<size_t>& from = i % 2 == 0 ? anywhere : read;
      const size_t at = from[rng() % from.size()];
      Bytes file = s.file;
      file[at] ^= static_cast<uint8_t>(1 + rng() % 255);
      SCOPED_TRACE(s.name + ", byte " + std::to_string(at) + " role " + std::to_string(s.roles[at]) + ": " +
                   std::to_string(s.file[at]) + " -> " + std::to_string(file[at]));
      const Verdict v = damage_verdict(s.roles[at], s.file[at], file[at], s.has_blocks);
      const Decoded d = decode_single(file, s.plain.size());
      const int stated = d.result == DECODE_FINISHED ? 0 : static_cast<int>(d.result);
      const CommandRun r = run_command(file);
      if (v == NO_SIZE) EXPECT_EQ(r.status, 11);
      if (v == AS_STATED) EXPECT_EQ(r.status, stated);
      if (v == NO_SIZE_OR_AS_STATED) EXPECT_TRUE(r.status == 11 || r.status == stated) << r.status;
      if (r.status == 0) EXPECT_TRUE(r.output == d.output);
      ++(r.status == 11 ? no_size : r.status == 0 ? decoded : refused);
      if (v == NO_SIZE_OR_AS_STATED) ++(r.status == 11 ? astray : rejoined);
    }
  }
  // The sweep reaches each kind of outcome; a walk astray seldom comes back.
  EXPECT_GT(no_size, 100);
  EXPECT_GT(decoded, 10);
  EXPECT_GT(refused, 50);
  EXPECT_GT(astray, 10 * rejoined);
}

}  // namespace
