// Map files: bytes written, read back (older versions converted), loaded
// as the segment's maps and applied; listing, description, round trip,
// stateful maps and the map record of directory files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <string>
#include <vector>

#include "nls_map_support.h"
#include "temp_dir.h"
#include "velmora/errors.h"

namespace {

using namespace nls_test;
using velmora::test::TempDir;

// Adds the bytes as unsigned values, wrapping modulo 2^32, so the result can be compared directly
// with the 32-bit sum that a map file keeps at offset 52.
uint32_t byte_sum(const unsigned char *p, size_t n) {
  uint32_t s = 0;
  for (size_t i = 0; i < n; ++i)
    s += p[i];
  return s;
}

// Path and name go over as a length and a pointer, so neither depends on a terminating NUL. An
// empty name makes the writer take the last part of the path; the result is 0, or -1 when the file
// cannot be created.
int write_map(const Table &in, const Table &out, const std::string &path, const std::string &name) {
  return NLSwritemap(in.m.table, out.m.table, static_cast<int>(path.size()), path.data(),
                     static_cast<int>(name.size()), name.data());
}

// Maps loaded from files and attached as the segment's map entries for the
// life of the object.
struct LoadedMaps {
  // All loaded entries back to back; entries holds the byte offset at which each one starts, so
  // the first is 0 and the second is the size of the first.
  std::vector<unsigned char> image;
  std::vector<uint32_t> entries;
  // A failed ASSERT_TRUE leaves only this function, not the calling test, and then neither vector
  // has been changed.
  void load(const std::string &path) {
    std::vector<unsigned char> entry;
    std::string err;
    ASSERT_TRUE(velmora::nls_read_map_file(path, entry, err)) << err;
    // The offset is taken before the insert, while the size of image still equals the start of the
    // new entry.
    entries.push_back(static_cast<uint32_t>(image.size()));
    image.insert(image.end(), entry.begin(), entry.end());
  }
  // Call this after the last load: a later insert may reallocate image and move the bytes whose
  // address is handed over here.
  void attach() { velmora::nls_attach_map_area(image.data(), entries); }
  // Detaches the area while image is still alive, since the destructor body runs before the
  // members are destroyed. Without it the next test would look up names in freed memory.
  ~LoadedMaps() { velmora::nls_attach_map_area(nullptr, {}); }
};

struct Found {
  void *in = nullptr, *out = nullptr;
  uint32_t sum = 0;
  int rc = -1;
  // Keeps the return code instead of asserting it, so that tests can also check names that must
  // not be found. The name has to outlive only the call.
  explicit Found(const std::string &name) {
    rc = NLSfindmap(static_cast<int>(name.size()), name.data(), &in, &out, &sum);
  }
};

// Checks the file layout field by field: a 56-byte header, then the input table, then the output
// table. The same file is then loaded and used for mapping, listing and description.
TEST(NlsMapFiles, WrittenBytesLoadBackAndApply) {
  TempDir dir;
  Table in, out;
  build_latin1(in, out);
  const std::string path = dir.str() + "/LATIN1";
  ASSERT_EQ(write_map(in, out, path, ""), 0); // the name comes from the path
  std::string file = TempDir::read(path);
  const auto *b = reinterpret_cast<const unsigned char *>(file.data());
  // Each table is padded to a multiple of four: a size of 626 becomes (626 + 3) & ~3 = 628. The
  // header stores the padded sizes, not the table sizes.
  const uint32_t insize = (in.m.size + 3) & ~3u, outsize = (out.m.size + 3) & ~3u;
  ASSERT_EQ(file.size(), 56 + insize + outsize);
  EXPECT_EQ(std::string(file, 0, 4), "\x01\x02\x03\x04");
  EXPECT_EQ(velmora::load_le32(b + 4), 4u);
  EXPECT_EQ(velmora::load_le32(b + 8), 6u);
  // The name field is always 32 bytes, here six letters and 26 NULs; its length stands separately
  // at offset 8.
  EXPECT_EQ(std::string(file, 12, 32), std::string("LATIN1") + std::string(26, '\0'));
  EXPECT_EQ(velmora::load_le32(b + 44), insize);
  EXPECT_EQ(velmora::load_le32(b + 48), outsize);
  // The sum covers the bytes of both tables and leaves the header out.
  EXPECT_EQ(velmora::load_le32(b + 52), byte_sum(in.m.table, in.m.size) + byte_sum(out.m.table, out.m.size));
  EXPECT_EQ(std::memcmp(b + 56, in.m.table, in.m.size), 0);
  // The output table starts after the padded input table, so the offset uses insize and not
  // in.m.size.
  EXPECT_EQ(std::memcmp(b + 56 + insize, out.m.table, out.m.size), 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0007, 0u); // never open to other users

  // A name given explicitly; a path that cannot be created.
  ASSERT_EQ(write_map(in, out, dir.str() + "/other.map", "ISO8859-1"), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(write_map(in, out, dir.str() + "/missing/x", "X"), -1);
  // 2 is ENOENT: the folder "missing" does not exist, and the writer does not create it.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error opening map file(errno = 2).\n");

  LoadedMaps maps;
  maps.load(path);
  maps.load(dir.str() + "/other.map");
  maps.attach();
  Found f("LATIN1");
  ASSERT_EQ(f.rc, 0);
  EXPECT_EQ(f.sum, velmora::load_le32(b + 52));
  std::string all;
  for (unsigned c = 0; c < 256; ++c)
    all += static_cast<char>(c);
  int status = 1;
  std::string internal = map(all, f.in, NLS_MAP_ALL, &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(map(internal, f.out, NLS_MAP_ALL, &status), all);
  EXPECT_EQ(Found("ISO8859-1").rc, 0);
  // A leading part of a loaded name is no match; the whole name must agree.
  EXPECT_EQ(Found("LATIN").rc, -1);

  STR list{};
  ASSERT_EQ(NLSlistmaps(&list), 0);
  const std::string vm = "\xFD";
  // One record per loaded map, joined by FE with none at the end, its fields separated by FD: the
  // name, the two padded sizes and two zeros. ISO8859-1 comes first although it was loaded second,
  // and the built-in maps are not listed.
  EXPECT_EQ(std::string(reinterpret_cast<char *>(list.data), static_cast<size_t>(list.length)),
            "ISO8859-1" + vm + std::to_string(insize) + vm + std::to_string(outsize) + vm + "0" + vm + "0" +
                "\xFE" + "LATIN1" + vm + std::to_string(insize) + vm + std::to_string(outsize) + vm + "0" +
                vm + "0");
  KQfree(list.data);

  STR info{};
  // The third argument 1 asks for the output side, which is why the first record holds out.words()
  // and ends in the substitute 3F.
  ASSERT_EQ(NLSmapinfo(6, "LATIN1", 1, &info), 0);
  std::string text(reinterpret_cast<char *>(info.data), static_cast<size_t>(info.length));
  KQfree(info.data);
  EXPECT_EQ(text.substr(0, text.find('\xFE')), std::to_string(out.words()) + vm + "0" + vm + "0,0,0,0" + vm +
                                                   "0" + vm + vm + "0" + vm + "0,0,0,0" + vm + "0" + vm + vm +
                                                   "0" + vm + "3F");
  // The literal is split because a hexadecimal escape takes in every hex digit that follows:
  // unsplit, C3A9 would become part of \xFE. The record reads input C3A9, output E9, width 1, kind
  // 0.
  EXPECT_NE(text.find("\xFE"
                      "C3A9" +
                      vm + "E9" + vm + "1" + vm + "0"),
            std::string::npos);
  EXPECT_NE(text.back(), '\xFE');
  EXPECT_EQ(NLSmapinfo(4, "NOPE", 0, &info), -1);
}

TEST(NlsMapFiles, OlderVersionsAreConvertedAndForeignOrderRefused) {
  TempDir dir;
  Table in, out;
  build_latin1(in, out);
  const std::string path = dir.str() + "/L";
  ASSERT_EQ(write_map(in, out, path, "L"), 0);
  std::string v4 = TempDir::read(path);

  // The same map as a version 2 file: no GB18030 word and no shift slots.
  auto old_table = [](const Table &t) {
    // Keeps bytes 0-7, 12-23 and everything from 112 on, where the trie begins. That drops the
    // word at 8 and the slots at 24-111, 4 + 88 = 92 bytes.
    std::string s(reinterpret_cast<char *>(t.m.table), 8);
    s += std::string(reinterpret_cast<char *>(t.m.table) + 12, 12);
    s += std::string(reinterpret_cast<char *>(t.m.table) + 112, t.m.size - 112);
    s.resize((s.size() + 3) & ~size_t{3}, '\0');
    return s;
  };
  std::string oi = old_table(in), oo = old_table(out);
  // The header is copied from the version 4 file and only the version and the two sizes are
  // patched. The name and the sum stay, and the converted entry is expected to carry them
  // unchanged.
  std::string v2 = v4.substr(0, 56);
  auto put32 = [&](size_t at, uint32_t v) {
    velmora::store_le32(reinterpret_cast<unsigned char *>(v2.data()) + at, v);
  };
  put32(4, 2);
  put32(44, static_cast<uint32_t>(oi.size()));
  put32(48, static_cast<uint32_t>(oo.size()));
  v2 += oi + oo;
  dir.write("L2", v2);
  std::vector<unsigned char> entry;
  std::string err;
  ASSERT_TRUE(velmora::nls_read_map_file(dir.str() + "/L2", entry, err)) << err;
  // Conversion puts back 92 bytes in each of the two tables, 184 in all. As 92 is a multiple of
  // four, the padding of each table stays the same.
  EXPECT_EQ(entry.size(), v2.size() + 184);
  EXPECT_EQ(std::string(entry.begin(), entry.end()), v4);

  std::string swapped = v4;
  // Only the order mark is reversed and all other bytes stay valid, so the refusal must come from
  // the mark.
  swapped.replace(0, 4, "\x04\x03\x02\x01");
  dir.write("BE", swapped);
  EXPECT_FALSE(velmora::nls_read_map_file(dir.str() + "/BE", entry, err));
  // Padding is at most three bytes per table, so cutting eight removes real table data and the
  // sizes in the header exceed what is left.
  std::string cut = v4.substr(0, v4.size() - 8);
  dir.write("CUT", cut);
  EXPECT_FALSE(velmora::nls_read_map_file(dir.str() + "/CUT", entry, err));
}

TEST(NlsMapFiles, Gb18030MapsUseTheRangeTable) {
  TempDir dir;
  Table in, out;
  ASSERT_EQ(in.add("", "EFBFBD", 0), 0);
  ASSERT_EQ(out.add("", "3F", 1), 0);
  for (unsigned c = 0; c < 0x80; ++c) {
    std::string b(1, static_cast<char>(c));
    ASSERT_EQ(in.add(hex(b), hex(b), 0), 0);
    ASSERT_EQ(out.add(hex(b), hex(b), 1), 0);
  }
  ASSERT_EQ(in.add("A1A4", hex(utf8(0x00B7)), 0), 0); // a two-byte character from the trie
  ASSERT_EQ(out.add(hex(utf8(0x00B7)), "A1A4", 2), 0);
  // The same two tables are written three times under different names. The name alone decides
  // whether the range table is switched on: GB18030 and GB18 get it, GBK does not.
  ASSERT_EQ(write_map(in, out, dir.str() + "/GB18030", ""), 0);
  ASSERT_EQ(write_map(in, out, dir.str() + "/gb", "GB18"), 0);
  ASSERT_EQ(write_map(in, out, dir.str() + "/plain", "GBK"), 0);
  LoadedMaps maps;
  maps.load(dir.str() + "/GB18030");
  maps.load(dir.str() + "/gb");
  maps.load(dir.str() + "/plain");
  maps.attach();
  for (const char *name : {"GB18030", "GB18"}) {
    Found f(name);
    ASSERT_EQ(f.rc, 0);
    // The word at offset 8 of a loaded table is the range-table switch, 1 for on.
    EXPECT_EQ(velmora::load_le32(static_cast<unsigned char *>(f.in) + 8), 1u) << name;
    EXPECT_EQ(velmora::load_le32(static_cast<unsigned char *>(f.out) + 8), 1u) << name;
  }
  Found gb("GB18030"), gbk("GBK");
  EXPECT_EQ(velmora::load_le32(static_cast<unsigned char *>(gbk.in) + 8), 0u);
  int st = 0;
  const std::string text = "a" + utf8(0x0452) + utf8(0x00B7) + utf8(0x10000);
  // Piece by piece: 61 for "a", 81 30 D3 30 for U+0452 from the ranges, A1 A4 for U+00B7 from the
  // trie, and 90 30 81 30 for U+10000 from the ranges.
  const std::string ext = std::string("a\x81\x30\xD3\x30\xA1\xA4\x90\x30\x81\x30");
  EXPECT_EQ(hex(map(text, gb.out, NLS_MAP_KEEP_MARKS, &st)), hex(ext));
  EXPECT_EQ(st, 0);
  EXPECT_EQ(hex(map(ext, gb.in, NLS_MAP_ALL, &st)), hex(text));
  EXPECT_EQ(st, 0);
  // U+00E9 is in no range and not in this trie; a four-byte code outside
  // every range is unmappable too.
  EXPECT_EQ(map(utf8(0x00E9), gb.out, NLS_MAP_KEEP_MARKS, &st), "?");
  EXPECT_EQ(st, -2);
  // This code directly follows 84 31 A4 39, which is U+FFFF. All four bytes are consumed together
  // and give one substitute, not four.
  EXPECT_EQ(map("\x84\x31\xA5\x30", gb.in, NLS_MAP_ALL, &st), "\xEF\xBF\xBD");
  EXPECT_EQ(st, -2);
  EXPECT_EQ(map(utf8(0x0452), gbk.out, NLS_MAP_KEEP_MARKS, &st), "?");
  // The width is 1 for "a" and 2 for U+00B7, as given to add, which leaves 4 columns for the two
  // characters from the ranges.
  EXPECT_EQ(
      NLSDISlen(static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()), gb.out),
      7);
}

TEST(NlsMapFiles, StatefulMapsShiftAndShiftBack) {
  // "LATN" is ASCII; "GRK" maps 0x21-0x39 to Greek capitals. 0E shifts to
  // GRK, 0F back to LATN.
  TempDir dir;
  Table lin, lout, gin, gout;
  for (Table *t : {&lin, &gin})
    ASSERT_EQ(t->add("", "EFBFBD", 0), 0);
  for (Table *t : {&lout, &gout})
    ASSERT_EQ(t->add("", "3F", 1), 0);
  for (unsigned c = 0x20; c < 0x7F; ++c) {
    std::string b(1, static_cast<char>(c));
    ASSERT_EQ(lin.add(hex(b), hex(b), 0), 0);
    ASSERT_EQ(lout.add(hex(b), hex(b), 1), 0);
  }
  // The offset from 0x21 is added to U+0391, so "!" gives U+0391, "#" gives U+0393 and 0x39 gives
  // U+03A9.
  for (unsigned c = 0x21; c <= 0x39; ++c) {
    std::string b(1, static_cast<char>(c));
    ASSERT_EQ(gin.add(hex(b), hex(utf8(0x0391 + c - 0x21)), 0), 0);
    ASSERT_EQ(gout.add(hex(utf8(0x0391 + c - 0x21)), hex(b), 1), 0);
  }
  // A shift entry takes the name of the target map as plain text, not as hexadecimal. The entries
  // are put only in the input tables, yet mapping outwards below has to emit 0E and 0F as well.
  ASSERT_EQ(lin.add("0E", "GRK", 0, NLS_ENTRY_SHIFT), 0);
  ASSERT_EQ(gin.add("0F", "LATN", 0, NLS_ENTRY_SHIFT), 0);
  // The map name comes from the file name, so the files must be called exactly what the shift
  // entries name.
  ASSERT_EQ(write_map(lin, lout, dir.str() + "/LATN", ""), 0);
  ASSERT_EQ(write_map(gin, gout, dir.str() + "/GRK", ""), 0);
  LoadedMaps maps;
  maps.load(dir.str() + "/LATN");
  maps.load(dir.str() + "/GRK");
  maps.attach();
  Found latn("LATN");
  ASSERT_EQ(latn.rc, 0);
  int st = 0;
  const std::string internal = "a" + utf8(0x0391) + utf8(0x0392) + "b" + utf8(0x0393);
  // The text ends in 0F because output returns to the starting map once the last Greek letter is
  // out. The literal is split since "b" is a hex digit and would join the escape before it.
  const std::string ext = "a\x0E!\"\x0F"
                          "b\x0E#\x0F";
  EXPECT_EQ(hex(map(internal, latn.out, NLS_MAP_KEEP_MARKS, &st)), hex(ext));
  EXPECT_EQ(st, 0);
  EXPECT_EQ(hex(map(ext, latn.in, NLS_MAP_KEEP_MARKS, &st)), hex(internal));
  EXPECT_EQ(st, 0);
  // Without shifting the Greek letters are unmappable.
  EXPECT_EQ(map(internal, latn.out, NLS_MAP_KEEP_MARKS | NLS_MAP_NO_SHIFT, &st), "a??b?");
  EXPECT_EQ(st, -2);
  // The width of a character only the shift target maps is measured there.
  EXPECT_EQ(NLSDISlen(static_cast<int>(internal.size()),
                      reinterpret_cast<const unsigned char *>(internal.data()), latn.out),
            5);
}

// A byte source over a string that counts the bytes fetched.
struct Source {
  std::string bytes;
  size_t at = 0;
  // The decoder's callback, with the Source passed as an untyped pointer. The cast to unsigned
  // char keeps a byte FF at 255; as a signed char it would read as -1, the end of the source.
  static int fetch(void *self) {
    auto *s = static_cast<Source *>(self);
    return s->at < s->bytes.size() ? static_cast<unsigned char>(s->bytes[s->at++]) : -1;
  }
};

// Decodes the whole source; each character as "<status>:<hex>".
std::vector<std::string> decode_all(const std::string &bytes, const void *map) {
  // The decoder may replace the map pointer at a shift; here that changes only this function's own
  // copy.
  Source src{bytes};
  velmora::NlsCharDecoder d;
  std::vector<std::string> out;
  for (;;) {
    std::string_view text;
    // Status 0 is a mapped character, -2 a substitute for bad input, and -1 the end of the source,
    // which yields no character.
    int st = d.next(map, &Source::fetch, &src, text);
    if (st == -1) break;
    out.push_back(std::to_string(st) + ":" + hex(std::string(text)));
  }
  return out;
}

TEST(NlsMapFiles, CharacterDecoderReadsOnlyWhatItNeeds) {
  Table in, out;
  build_latin1(in, out);
  Found u8("UTF8"), ucs("UNICODE");
  using V = std::vector<std::string>;
  EXPECT_EQ(decode_all("a\xE9", in.m.table), (V{"0:61", "0:C3A9"}));
  // 28 cannot continue C3, so C3 gives a substitute and the byte already fetched is kept and
  // delivered as the next character.
  EXPECT_EQ(decode_all("\xC3\x28\xE4\xB8\x80", u8.in), (V{"-2:EFBFBD", "0:28", "0:E4B880"}));
  // EF A3 BE is U+F8FE, which comes in as the single mark byte FE.
  EXPECT_EQ(decode_all("\xEF\xA3\xBE", u8.in), (V{"0:FE"}));
  // The explicit length keeps the leading NUL. The last byte, 41, is half of a two-byte unit and
  // becomes a substitute.
  EXPECT_EQ(decode_all(std::string("\x00\xE9\x41", 3), ucs.in), (V{"0:C3A9", "-2:EFBFBD"}));
  // With no map the bytes are read as UTF-8. The stray FF and the cut-off E4 B8 give one
  // substitute each.
  EXPECT_EQ(decode_all("\xC3\xA9\xFF\xE4\xB8", nullptr), (V{"0:C3A9", "-2:EFBFBD", "-2:EFBFBD"}));

  // An escape prefix composes four hexadecimal digits, or stands for itself.
  Table esc;
  ASSERT_EQ(esc.add("", "3F", 0), 0);
  ASSERT_EQ(esc.add("5C", "5C", 0, NLS_ENTRY_PREFIX), 0);
  for (unsigned c = 0x20; c < 0x7F; ++c) {
    std::string b(1, static_cast<char>(c));
    if (c != 0x5C) {
      ASSERT_EQ(esc.add(hex(b), hex(b), 0), 0);
    }
  }
  EXPECT_EQ(decode_all("x\\00E9y", esc.m.table), (V{"0:78", "0:C3A9", "0:79"}));
  // "z" is no hexadecimal digit, so the escape fails: the backslash stands for itself, and the "0"
  // and "z" read ahead follow as separate characters.
  EXPECT_EQ(decode_all("\\0z", esc.m.table), (V{"0:5C", "0:30", "0:7A"}));

  // One byte fetched for a one-byte character of a code-page map.
  Source src{"ab"};
  velmora::NlsCharDecoder d;
  const void *map = in.m.table;
  std::string_view text;
  EXPECT_EQ(d.next(map, &Source::fetch, &src, text), 0);
  EXPECT_EQ(src.at, 1u);

  // Shift sequences switch the map in force for the characters after them.
  TempDir dir;
  Table lin, lout, gin, gout;
  ASSERT_EQ(lin.add("", "EFBFBD", 0), 0);
  ASSERT_EQ(gin.add("", "EFBFBD", 0), 0);
  ASSERT_EQ(lout.add("", "3F", 1), 0);
  ASSERT_EQ(gout.add("", "3F", 1), 0);
  ASSERT_EQ(lin.add("61", "61", 0), 0);
  ASSERT_EQ(lout.add("61", "61", 1), 0);
  ASSERT_EQ(gin.add("21", hex(utf8(0x0391)), 0), 0);
  ASSERT_EQ(gout.add(hex(utf8(0x0391)), "21", 1), 0);
  ASSERT_EQ(lin.add("0E", "GRK", 0, NLS_ENTRY_SHIFT), 0);
  ASSERT_EQ(gin.add("0F", "LATN", 0, NLS_ENTRY_SHIFT), 0);
  ASSERT_EQ(write_map(lin, lout, dir.str() + "/LATN", ""), 0);
  ASSERT_EQ(write_map(gin, gout, dir.str() + "/GRK", ""), 0);
  LoadedMaps maps;
  maps.load(dir.str() + "/LATN");
  maps.load(dir.str() + "/GRK");
  maps.attach();
  Found latn("LATN"), grk("GRK");
  Source shifted{"a\x0E!!\x0F"
                 "a"};
  velmora::NlsCharDecoder sd;
  // Passed to next as a variable that it updates at each shift, so the caller must keep it between
  // calls.
  const void *cur = latn.in;
  V seen;
  // The map is compared after each call. Six bytes give four characters, because 0E and 0F yield
  // none; the second "!" still reports GRK, so 0F is taken only by the call after it.
  for (std::string_view t; sd.next(cur, &Source::fetch, &shifted, t) != -1;)
    seen.push_back(hex(std::string(t)) + (cur == grk.in ? "/GRK" : "/LATN"));
  EXPECT_EQ(seen, (V{"61/LATN", "CE91/GRK", "CE91/GRK", "61/LATN"}));
}

TEST(NlsMapFiles, RoundTripsAndDirectoryMapRecords) {
  TempDir dir;
  Table in, out, lossy;
  build_latin1(in, out);
  ASSERT_EQ(lossy.add("", "3F", 1), 0);
  // Stopping at 0xFE makes U+00FF go out as "?", which is enough for the round trip below to
  // report 0.
  for (unsigned c = 0; c < 0xFF; ++c) // the output side lacks U+00FF
    ASSERT_EQ(lossy.add(hex(utf8(c)), hex(std::string(1, static_cast<char>(c))), 1), 0);
  EXPECT_EQ(NLSmaproundtrip(in.m.table, out.m.table, 0), 1);
  EXPECT_EQ(NLSmaproundtrip(in.m.table, lossy.m.table, 0), 0);
  Found utf8map("UTF8"), ucs("UNICODE");
  EXPECT_EQ(NLSmaproundtrip(utf8map.in, utf8map.out, 0), 1);
  EXPECT_EQ(NLSmaproundtrip(ucs.in, ucs.out, 0), 1);
  // With marks kept, U+F8F8-U+F8FF would come in as marks: no round trip.
  EXPECT_EQ(NLSmaproundtrip(utf8map.in, utf8map.out, 1), 0);

  ASSERT_EQ(write_map(in, out, dir.str() + "/LATIN1", ""), 0);
  LoadedMaps maps;
  maps.load(dir.str() + "/LATIN1");
  maps.attach();
  const Found latin("LATIN1");
  // NLSopenelse is global, so it is put back at the end. The checks in between are EXPECTs, which
  // do not leave the test early.
  const int saved = NLSopenelse;
  NLSopenelse = 1;
  struct Case {
    const char *record; // null: no ".kqnlsmap"
    int rc;
    bool named, tables;
    // The message number expected after the call; 0 means that the last number must not change.
    int message;
  } cases[] = {
      {nullptr, 0, false, false, 0},           {"LATIN1\n0", 0, true, true, 0},
      {"LATIN1\r\n0", 0, true, true, 0},       {"LATIN1\n1", 0, true, true, 47029},
      {"UNKNOWN\n0", -1, false, false, 47000},
  };
  int n = 0;
  for (const Case &c : cases) {
    // n is raised here, so the writes below use n - 1 to reach the same folder: the first pass
    // makes D0 and leaves n at 1.
    const std::string sub = dir.str() + "/D" + std::to_string(n++);
    dir.write("D" + std::to_string(n - 1) + "/X", "");
    if (c.record != nullptr) dir.write("D" + std::to_string(n - 1) + "/.kqnlsmap", c.record);
    char *name = nullptr;
    void *mi = nullptr, *mo = nullptr;
    uint32_t id = 0;
    // Taken before the call, so that a case without a message can show that none was set.
    const int before = velmora::last_message_number();
    // The output is captured and dropped to keep messages out of the test log; they are checked by
    // number instead.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int rc = NLSgetdirmap(sub.c_str(), &name, &mi, &mo, &id);
    testing::internal::GetCapturedStdout();
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, c.rc) << sub;
    EXPECT_EQ(name != nullptr, c.named) << sub;
    if (name != nullptr) {
      EXPECT_STREQ(name, "LATIN1");
    }
    // The name belongs to the caller and is released with KQfree.
    KQfree(name);
    // Compares addresses, not contents: the call must hand out the very tables that a look-up by
    // name returns.
    EXPECT_EQ(mi, c.tables ? latin.in : nullptr) << sub;
    EXPECT_EQ(mo, c.tables ? latin.out : nullptr) << sub;
    if (c.message != 0) {
      EXPECT_EQ(velmora::last_message_number(), c.message) << sub;
    } else {
      EXPECT_EQ(velmora::last_message_number(), before) << sub;
    }
  }
  NLSopenelse = saved;
}

} // namespace
