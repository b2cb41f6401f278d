// SYMload on object files written by hand: native objects read part by
// part, a big-endian object converted in memory, and damaged objects
// refused.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "object_builder.h"
#include "temp_dir.h"
#include "velmora/kqstr.h"
#include "velmora/object_code.h"

using objtest::Bytes;
using velmora::test::TempDir;

namespace {

// Builds small object files in memory, writes them to disk behind a fixed prefix and checks the
// symbol entries, texts and line table that SYMload makes of them. The caller of SYMload already
// holds the header, so header_of or converted_header supplies it while load runs the call, copies
// the results into a Loaded and frees the blocks. A big-endian file keeps its own order on disk
// although the header passed in is converted, which leaves the rest for SYMload to convert. The
// damage tests alter one value in the header or the data and expect -1 with EINVAL.
constexpr int64_t kPrefix = 40; // the object stands after a catalogue prefix

// The starting rc of -2 is a value that no test expects from SYMload. When the load gives anything
// but 0, the vectors stay empty.
struct Loaded {
  int rc = -2;
  int error = 0;
  std::vector<std::string> texts;
  std::vector<std::vector<int>> fields; // slot, kind, dim1, dim2
  std::vector<uint16_t> lines;
};

// Writes the object after a 40-byte prefix and loads its symbols with the
// given header (the engine-order header the loader holds).
Loaded load(const TempDir &dir, const Bytes &object, const Bytes &header) {
  std::string path = (dir.path() / "OBJ").string();
  FILE *f = std::fopen(path.c_str(), "wb");
  std::string prefix(kPrefix, 'P');
  std::fwrite(prefix.data(), 1, prefix.size(), f);
  std::fwrite(object.data(), 1, object.size(), f);
  std::fclose(f);
  f = std::fopen(path.c_str(), "rb");
  Loaded out;
  // The address 0x1 is a marker that no allocation returns, so even a null stored by a failing
  // SYMload would show in the check below.
  auto *const untouched = reinterpret_cast<SYMentry *>(0x1);
  SYMentry *syms = untouched;
  uint16_t *lines = reinterpret_cast<uint16_t *>(0x1);
  // Cleared so that the value read after the call stems from SYMload; it is copied before fclose,
  // which may set errno itself.
  errno = 0;
  out.rc = SYMload(f, kPrefix, header.data(), &syms, &lines);
  out.error = errno;
  std::fclose(f);
  if (out.rc != 0) {
    EXPECT_EQ(syms, untouched) << "nothing stored on failure";
    return out;
  }
  uint16_t n = static_cast<uint16_t>(header[OBJHDR_NSYMSLOTS] | header[OBJHDR_NSYMSLOTS + 1] << 8);
  // The texts begin directly behind the n entries, so n must be the slot count, which covers
  // constants as well as named symbols.
  const char *texts_start = reinterpret_cast<const char *>(syms + n);
  for (uint16_t i = 0; i < n; ++i) {
    out.texts.push_back(syms[i].name);
    out.fields.push_back({syms[i].slot, syms[i].kind, syms[i].dim1, syms[i].dim2});
    // Every text lives in the table's own block, after the entries.
    EXPECT_GE(syms[i].name, texts_start);
  }
  uint32_t nlines = header[OBJHDR_NLINES] | header[OBJHDR_NLINES + 1] << 8;
  out.lines.assign(lines, lines + nlines);
  // This releases the names too, which is why they were copied into std::string above. The line
  // table is a block of its own.
  KQfree(syms);
  KQfree(lines);
  return out;
}

Bytes header_of(const Bytes &object) {
  return Bytes(object.begin(), object.begin() + OBJHDR_SIZE);
}

// The header a loader holds for an object of the other byte order: the
// converted header with the converted-object flag.
Bytes converted_header(Bytes object) {
  // The parameter is a copy, so the conversion leaves the caller's bytes big-endian, ready to be
  // written to the file.
  EXPECT_EQ(Convertobject(object.size(), object.data(), 1, 2, 16, KQ_FLOAT_NATIVE), 0);
  Bytes h = header_of(object);
  // Without the flag the converted header would look like that of a native object.
  h[OBJHDR_FLAGS] |= OBJF_CONVERTED;
  return h;
}

// Entry i here belongs to entry i of kFields: three variables first, then the constants.
const std::vector<std::string> kTexts = {"TOTAL", "ITEMS",     "NAME",      "\"HELLO\"", "2.5",
                                         "42",    "\"WORLD\"", "$R1234567", "@USERNO"};
// ITEMS starts at slot 2 and has 3 * 4 elements, so it fills slots 2 to 13 and NAME stands at 14.
// The constants go on from there, 15 to 20.
const std::vector<std::vector<int>> kFields = {{1, 0, 0, 0},
                                               {2, SYMK_ARRAY, 3, 4},
                                               {14, 0, 0, 0},
                                               {15, SYMK_STRING, 0, 0},
                                               {16, SYMK_DOUBLE, 0, 0},
                                               {17, SYMK_INTEGER, 0, 0},
                                               {18, SYMK_STRING2, 0, 0},
                                               {19, SYMK_RESERVED, 0, 0},
                                               {20, SYMK_ATVAR, 0, 0}};
// The value 0x0102 has two different bytes, so a missed swap would show as 0x0201; 0xFFFF is the
// largest value an entry can hold.
const std::vector<uint16_t> kLines = {0, 4, 20, 0x0102, 0xFFFF};

} // namespace

TEST(SymbolTable, NativeAndBigEndianObjectsGiveTheSameTables) {
  TempDir dir;
  // Both layouts are tried in both byte orders, and all four loads must match the same expected
  // tables.
  for (uint32_t flags : {0u, unsigned{OBJF_COMPACT}}) {
    Bytes native = objtest::build(objtest::ongoto_object(2, flags), 2);
    Bytes big = objtest::build(objtest::ongoto_object(1, flags), 1);
    for (const auto &[what, object, header] : {std::tuple{"native", native, header_of(native)},
                                               std::tuple{"big-endian", big, converted_header(big)}}) {
      Loaded l = load(dir, object, header);
      ASSERT_EQ(l.rc, 0) << what << " flags " << flags << " errno " << l.error;
      EXPECT_EQ(l.texts, kTexts) << what;
      EXPECT_EQ(l.fields, kFields) << what;
      EXPECT_EQ(l.lines, kLines) << what;
    }
  }
}

TEST(SymbolTable, ConstantSlotsFollowADimensionedLastVariable) {
  TempDir dir;
  objtest::Parts p = objtest::ongoto_object(2, 0);
  p.symbols = {{"A", 1, 0, 0, 0}, {"GRID", 5, SYMK_ARRAY, 4, 6}};
  // The integer is stored as its unsigned 32-bit pattern and must come back with its sign, as
  // "-7".
  p.records = {{OBJREC_INTEGER, static_cast<uint32_t>(-7)}, {OBJREC_DOUBLE, 0, 0, 0.000125}};
  // Two named symbols plus two constants; the count has to cover both kinds.
  p.nsymslots = 4;
  Bytes obj = objtest::build(p, 2);
  Loaded l = load(dir, obj, header_of(obj));
  ASSERT_EQ(l.rc, 0);
  EXPECT_EQ(l.texts, (std::vector<std::string>{"A", "GRID", "-7", "0.000125"}));
  // GRID starts at slot 5 and holds 4 * 6 = 24 elements, filling 5 to 28, so the constants get 29
  // and 30.
  EXPECT_EQ(l.fields[2], (std::vector<int>{29, SYMK_INTEGER, 0, 0}));
  EXPECT_EQ(l.fields[3][0], 30);
}

TEST(SymbolTable, ObjectWithoutSymbolsAnswersOne) {
  TempDir dir;
  objtest::Parts p = objtest::ongoto_object(2, 0);
  p.symbols.clear();
  Bytes obj = objtest::build(p, 2);
  // Having no symbols is answered with 1, distinct from the -1 of a damaged object, and load
  // checks that nothing was stored here either.
  EXPECT_EQ(load(dir, obj, header_of(obj)).rc, 1);
}

TEST(SymbolTable, DamagedObjectsAreRefused) {
  TempDir dir;
  struct Row {
    const char *what;
    uint32_t flags;
    size_t at; // header field (0: a byte of the object, below)
    int width;
    uint32_t value;
    bool big_endian;
  };
  // The layout comes from a compact build because the row that uses it is compact. There the line
  // table offset bounds the name pool, and symoff + 4 puts that end before the pool's start.
  objtest::Layout lay;
  objtest::build(objtest::ongoto_object(2, OBJF_COMPACT), 2, &lay);
  const Row rows[] = {
      {"symbol table past the end", 0, OBJHDR_SYMOFF, 4, 0xFFFF0000, false},
      {"more symbols than the file holds", 0, OBJHDR_NSYMS, 2, 0x2000, false},
      {"fewer slots than symbols", 0, OBJHDR_NSYMSLOTS, 2, 1, false},
      {"more constants than the file holds", 0, OBJHDR_NSYMSLOTS, 2, 0x4000, false},
      {"pool past the end", 0, OBJHDR_POOLSIZE, 4, 0x7FFFFFFF, false},
      {"line table past the end", 0, OBJHDR_NLINES, 4, 0x10000000, false},
      {"name pool ending before it starts", OBJF_COMPACT, OBJHDR_LINEOFF, 4, lay.symoff + 4, false},
      {"symbol offset past the end of a converted object", 0, OBJHDR_SYMOFF, 4, 0xFFFF0000, true},
      {"opcode beyond the table in a converted object", 0, OBJHDR_SIZE, 2, 0xFFFF, true},
  };
  for (const Row &r : rows) {
    int order = r.big_endian ? 1 : 2;
    Bytes obj = objtest::build(objtest::ongoto_object(order, r.flags), order);
    // A big-endian header is converted before the damage is done, as Convertobject would otherwise
    // be handed the damaged bytes. The bad value is then only in the file.
    Bytes header = r.big_endian ? converted_header(obj) : header_of(obj);
    objtest::set(obj, r.at, r.value, r.width, order);
    // A native header is taken again after the damage, so the bad field reaches SYMload through
    // the header argument too.
    if (!r.big_endian) header = header_of(obj);
    Loaded l = load(dir, obj, header);
    EXPECT_EQ(l.rc, -1) << r.what;
    EXPECT_EQ(l.error, EINVAL) << r.what;
  }

  // Offsets inside the data: a compact name offset and a string offset
  // outside their pools, an unknown constant kind, a bad magic.
  struct ByteRow {
    const char *what;
    uint32_t flags;
    size_t at;
    int width;
    uint32_t value;
    bool big_endian;
  };
  objtest::Layout L;
  objtest::build(objtest::ongoto_object(2, OBJF_COMPACT), 2, &L);
  const ByteRow bytes_rows[] = {
      {"name offset outside the name pool", OBJF_COMPACT, L.symoff + 12, 4, 500, false},
      {"string offset outside the pool", OBJF_COMPACT, L.records + 5, 4, 300, false},
      {"unknown constant kind", OBJF_COMPACT, L.records, 1, 7, false},
      {"not an object", OBJF_COMPACT, OBJHDR_MAGIC, 2, 0x1234, true},
  };
  for (const ByteRow &r : bytes_rows) {
    int order = r.big_endian ? 1 : 2;
    Bytes obj = objtest::build(objtest::ongoto_object(order, r.flags), order);
    // This header stays good in every row: the damage lies behind it or, for the magic, only in
    // the file. The refusal must therefore come from the data that SYMload reads.
    Bytes header = r.big_endian ? converted_header(obj) : header_of(obj);
    objtest::set(obj, r.at, r.value, r.width, order);
    Loaded l = load(dir, obj, header);
    EXPECT_EQ(l.rc, -1) << r.what;
    EXPECT_EQ(l.error, EINVAL) << r.what;
  }
}
