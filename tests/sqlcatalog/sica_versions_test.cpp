// The stored form and the versions of the SQL table descriptor: the
// checksum, encoding and decoding, upgrades of hand-made version 0, 2 and 3
// records to the current version (compared with the same table made by the
// editing routines), the steps down, and the catalog-driven conversion.
#include <filesystem>
#include <string>

#include "sica_support.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/filecreate.h"

using namespace velmora::test;
using velmora::load_le16;
using velmora::load_le32;
using velmora::store_le16;
using velmora::store_le32;

namespace {

// Sets Convertsica for a scope.
struct Converting {
  explicit Converting(int on = 1) { Convertsica = on; }
  ~Converting() { Convertsica = 0; }
};

// The checksum as the byte table defines it, computed here independently.
std::int32_t byte_sum(const Bytes &b, std::size_t field) {
  std::int32_t sum = 0;
  for (std::size_t i = 0; i < b.size(); ++i)
    if (i < field || i >= field + 4) sum += static_cast<signed char>(b[i]);
  return sum;
}
void seal_at(Bytes &b, std::size_t field) {
  store_le32(b.data() + field, static_cast<std::uint32_t>(byte_sum(b, field)));
}

SICA *block_of(const Bytes &b) {
  auto *p = static_cast<SICA *>(KQmalloc(b.size()));
  std::memcpy(p, b.data(), b.size());
  return p;
}

// Encodes a copy of the bytes as a writer of its version stored it (with
// Convertsica clear), then decodes it under the caller's setting.
SICA *through_storage(const Bytes &record) {
  const int converting = Convertsica;
  Convertsica = 0;
  unsigned char *stored = DBencodeSICA(block_of(record), static_cast<int32_t>(record.size()));
  Convertsica = converting;
  EXPECT_EQ(SICA_RC(stored), 1);
  if (SICA_RC(stored) != 1) return stored;
  return DBdecodeSICA(stored, static_cast<int32_t>(record.size()));
}

// One entry in a shape: fixed bytes, length fields at given offsets, the
// texts at texts_at, the size (base + texts) rounded to 4.
Bytes entry(std::size_t texts_at, std::size_t base, std::vector<std::pair<int, std::string>> texts,
            std::vector<std::pair<int, std::uint16_t>> words = {}, std::uint32_t flags = 0,
            bool flags_word = true) {
  std::size_t sum = 0;
  for (auto &t : texts)
    sum += t.second.size();
  Bytes e((base + sum + 3) & ~std::size_t{3}, 0);
  if (flags_word) store_le32(e.data(), flags);
  std::size_t at = texts_at;
  for (auto &[len_at, text] : texts) {
    store_le16(e.data() + len_at, static_cast<std::uint16_t>(text.size()));
    std::memcpy(e.data() + at, text.data(), text.size());
    at += text.size();
  }
  for (auto &[off, v] : words)
    store_le16(e.data() + off, v);
  return e;
}

// The key part ID (CHARACTER 10, format 10L) as a current column entry.
Bytes key_column_entry() {
  return entry(26, 28, {{8, "ID"}, {10, ""}, {12, "10L"}, {14, ""}, {16, ""}, {18, ""}, {20, ""}},
               {{4, 0}, {6, 1}, {22, 2}, {24, 10}}, SICA_COL_KEY | SICA_COL_NOTNULL);
}

// The same table made by the editing routines: key part ID, sealed.
Sica current_key_table() {
  Sica rec(DBcreate_sica(5, "S1", "T1"));
  sicacol id = column("ID", SICA_COL_KEY | SICA_COL_NOTNULL, 2, 10, "", "10L");
  rec.apply(DBadd_sica_column(rec.get(), &id));
  return rec;
}

void put_name(Bytes &b, std::size_t at, const std::string &s) {
  std::memcpy(b.data() + at, s.data(), s.size());
}

TEST(SicaVersions, EncodingScramblesAndDecodingGivesTheRecordBack) {
  Sica small(DBcreate_sica(5, "S1", "T1"));
  Sica full = edited_record();
  for (Sica *rec : {&small, &full}) {
    rec->seal();
    const Bytes plain = rec->bytes();
    unsigned char *stored = DBencodeSICA(rec->copy(), rec->size());
    ASSERT_EQ(SICA_RC(stored), 1);
    const Bytes scrambled(stored, stored + plain.size());
    EXPECT_NE(scrambled, plain);
    // Only the length chooses the transformation: the same record encodes the same way.
    unsigned char *again = DBencodeSICA(rec->copy(), rec->size());
    EXPECT_EQ(Bytes(again, again + plain.size()), scrambled);
    KQfree(again);
    SICA *back = DBdecodeSICA(stored, rec->size());
    EXPECT_EQ(Bytes(back, back + plain.size()), plain);
    KQfree(back);
  }
  EXPECT_EQ(DBencodeSICA(nullptr, 10), nullptr);
  EXPECT_EQ(DBdecodeSICA(nullptr, 10), nullptr);
}

TEST(SicaVersions, TheChecksumIgnoresItsFieldAndAWrongOneIsRefused) {
  Sica rec = edited_record();
  rec.seal();
  const Bytes b = rec.bytes();
  EXPECT_EQ(DBcsumSICA(rec.get(), rec.size()), byte_sum(b, 116));
  store_le32(rec.get() + 116, 0x12345678u);
  EXPECT_EQ(DBcsumSICA(rec.get(), rec.size()), byte_sum(b, 116)) << "the field itself does not count";
  store_le32(rec.get() + 116, static_cast<std::uint32_t>(byte_sum(b, 116) + 1));
  EXPECT_EQ(SICA_RC(DBencodeSICA(rec.copy(), rec.size())), -1) << "off by one";
  EXPECT_EQ(DBcsumSICA(nullptr, 10), -1);
  EXPECT_EQ(DBcsumSICA(SICA_FAIL(SICA, -1), 10), -1);
}

TEST(SicaVersions, AVersion3RecordDecodesAsVersion4) {
  // Version 3 by hand: a 144-byte header, the key column, the trailer.
  const Bytes col = key_column_entry();
  Bytes v3(144, 0);
  v3.insert(v3.end(), col.begin(), col.end());
  v3.insert(v3.end(), 4, 0);
  const auto size = static_cast<std::int32_t>(v3.size());
  store_le32(v3.data(), 0xACEF0003u);
  put_name(v3, 4, "S1");
  put_name(v3, 23, "T1");
  store_le32(v3.data() + 48, static_cast<std::uint32_t>(size));
  store_le32(v3.data() + 52, 5);
  store_le32(v3.data() + 60, 144);
  store_le32(v3.data() + 68, 1);
  for (int at : {72, 80, 88, 96, 104, 112, 120, 132, 140})
    store_le32(v3.data() + at, static_cast<std::uint32_t>(144 + col.size()));
  seal_at(v3, 44);

  SICA *plain = through_storage(v3);
  ASSERT_EQ(SICA_RC(plain), 1);
  EXPECT_EQ(Bytes(plain, plain + v3.size()), v3) << "without Convertsica a record decodes as it is";
  KQfree(plain);

  Converting on;
  SICA *v4 = through_storage(v3);
  ASSERT_EQ(SICA_RC(v4), 1);
  Sica got(v4);
  EXPECT_EQ(got.size(), size + 72);
  for (int at : {132, 144, 152, 160, 168, 176, 184, 192, 204, 212})
    EXPECT_EQ(i32(got.get(), at), i32(v3.data(), at - 72) + 72) << at;
  EXPECT_EQ(i32(got.get(), 116), DBcsumSICA(got.get(), got.size()));
  Sica want = current_key_table();
  want.seal();
  EXPECT_EQ(got.bytes(), want.bytes());
  EXPECT_EQ(SICA_RC(DBencodeSICA(block_of(v3), size)), -1)
      << "with Convertsica a version 3 record is not stored";
}

TEST(SicaVersions, AVersion2RecordGainsAnEmptyTriggerSection) {
  // The table: key part ID, data column N (INTEGER), two incoming
  // references, and a base table's options (separator '*').
  Sica want = current_key_table();
  sicacol n = column("N", 0, 0, 0, "MD0", "5R");
  want.apply(DBadd_sica_column(want.get(), &n));
  for (auto [name, own] : {std::pair{"R1", "0 1"}, std::pair{"R2", "1"}}) {
    sicarefer f{const_cast<char *>(name), const_cast<char *>("P"), nullptr,
                const_cast<char *>("1"),  const_cast<char *>(own), nullptr,
                SICA_REF_INCOMING};
    want.apply(DBadd_sica_refer(want.get(), &f));
  }
  const Bytes current = want.bytes();
  const std::int32_t cols = i32(current.data(), 132), refs = i32(current.data(), 152),
                     refs_end = i32(current.data(), 160);
  Bytes sections(current.begin() + cols, current.begin() + refs_end);
  // In the old record the referenced-numbers bit is stale on R1 and unset
  // on R2, and bit 10 is set: the upgrade computes bit 9 and keeps 0-9.
  const std::size_t r1 = static_cast<std::size_t>(refs - cols);
  // R1: 20 + "R1" "P" "1" "0 1", rounded to 4.
  const std::size_t r2 = r1 + 28;
  store_le32(sections.data() + r1, SICA_REF_INCOMING | SICA_REF_NUMERIC | 0x400u);
  ASSERT_EQ(load_le32(sections.data() + r2), SICA_REF_INCOMING);
  const Bytes options = {0, 0, 0, 0, '*', 0, 0, 0};

  Bytes v2(124, 0);
  v2.insert(v2.end(), sections.begin(), sections.end());
  v2.insert(v2.end(), options.begin(), options.end());
  v2.insert(v2.end(), {'T', 'R', 'L', 'R'});
  store_le32(v2.data(), 0xACEF0002u);
  put_name(v2, 4, "S1");
  put_name(v2, 23, "T1");
  store_le32(v2.data() + 48, static_cast<std::uint32_t>(v2.size()));
  store_le32(v2.data() + 52, 5);
  store_le32(v2.data() + 56, 1);
  store_le32(v2.data() + 60, 124);
  store_le32(v2.data() + 64, 1);
  store_le32(v2.data() + 68, 1);
  const auto at_refs = static_cast<std::uint32_t>(124 + refs - cols);
  const auto at_end = static_cast<std::uint32_t>(124 + sections.size());
  store_le32(v2.data() + 72, at_refs);
  store_le32(v2.data() + 80, at_refs);
  store_le32(v2.data() + 84, 2);
  for (int at : {88, 96, 104, 112, 120})
    store_le32(v2.data() + at, at_end);
  seal_at(v2, 44);

  Converting on;
  SICA *v4 = through_storage(v2);
  ASSERT_EQ(SICA_RC(v4), 1);
  Sica got(v4);
  // What the editing routines make, with the options and trailer laid in.
  Bytes expect = current;
  expect.insert(expect.end() - 4, options.begin(), options.end());
  std::memcpy(expect.data() + expect.size() - 4, "TRLR", 4);
  store_le32(expect.data() + 120, static_cast<std::uint32_t>(expect.size()));
  store_le32(expect.data() + 196, 8);
  store_le32(expect.data() + 204, static_cast<std::uint32_t>(expect.size() - 4));
  store_le32(expect.data() + 212, static_cast<std::uint32_t>(expect.size() - 4));
  const std::size_t r2_now = static_cast<std::size_t>(refs) + r2 - r1;
  store_le32(expect.data() + r2_now, SICA_REF_INCOMING | SICA_REF_NUMERIC);
  seal_at(expect, 116);
  EXPECT_EQ(got.bytes(), expect);
  EXPECT_EQ(i32(got.get(), 208), 0) << "no triggers";
}

TEST(SicaVersions, StepsDownAndBackUpKeepTheTable) {
  // Every section (triggers included) survives 4 -> 3 -> 4.
  Sica full = edited_record();
  full.seal();
  SICA *v3 = mkv3f4(full.copy());
  ASSERT_EQ(SICA_RC(v3), 1);
  EXPECT_EQ(load_le32(v3), 0xACEF0003u);
  EXPECT_EQ(i32(v3, 48), full.size() - 72);
  const Bytes v3b(v3, v3 + i32(v3, 48));
  EXPECT_EQ(i32(v3, 44), byte_sum(v3b, 44));
  KQfree(v3);
  {
    Converting on;
    SICA *back = through_storage(v3b);
    ASSERT_EQ(SICA_RC(back), 1);
    EXPECT_EQ(Bytes(back, back + full.size()), full.bytes());
    KQfree(back);
  }
  // Without triggers, referential actions or table options the table also
  // survives 4 -> 3 -> 2 -> 4.
  Sica plain(DBcreate_sica(5, "S1", "ORDER_LINES"));
  add_base(plain);
  for (const EditStep &s : edit_steps())
    if (std::string(s.what).find("trigger") == std::string::npos &&
        std::string(s.what).find("reference") == std::string::npos)
      plain.apply(s.add(plain.get()), s.what);
  plain.seal();
  SICA *v2 = mkv2(mkv3f4(plain.copy()));
  ASSERT_EQ(SICA_RC(v2), 1);
  EXPECT_EQ(load_le32(v2), 0xACEF0002u);
  EXPECT_EQ(i32(v2, 48), plain.size() - 92);
  const Bytes v2b(v2, v2 + i32(v2, 48));
  KQfree(v2);
  Converting on;
  SICA *back = through_storage(v2b);
  ASSERT_EQ(SICA_RC(back), 1);
  EXPECT_EQ(Bytes(back, back + plain.size()), plain.bytes());
  KQfree(back);
  // Each step refuses a record of another version and leaves it alone.
  EXPECT_EQ(SICA_RC(mkv2(plain.get())), -1);
  EXPECT_EQ(SICA_RC(mkv0(plain.get())), -1);
  EXPECT_EQ(SICA_RC(mkv3f4(const_cast<SICA *>(v2b.data()))), -1);
}

// Version 0 by hand: key part ID, data column QTY in association LINES,
// one CHECK constraint, no permissions or grants.
Bytes version0_record(bool unique_qty = false) {
  const Bytes id = entry(22, 24, {{8, "ID"}, {10, ""}, {12, "10L"}, {14, ""}, {16, ""}},
                         {{4, 0}, {6, 1}, {18, 2}, {20, 10}}, SICA_COL_KEY | SICA_COL_NOTNULL);
  const Bytes qty = entry(22, 24, {{8, "QTY"}, {10, "MD0"}, {12, "5R"}, {14, ""}, {16, "LINES"}},
                          {{4, 1}, {6, 0}, {18, 0}}, SICA_COL_MULTI | (unique_qty ? SICA_COL_UNIQUE : 0u));
  const Bytes ck = entry(6, 8, {{0, "CK"}, {2, "QTY > 0"}, {4, "\x01\x02\x03"}}, {}, 0, false);
  Bytes v0(76, 0);
  for (const Bytes *e : {&id, &qty, &ck})
    v0.insert(v0.end(), e->begin(), e->end());
  v0.insert(v0.end(), 4, 0);
  put_name(v0, 0, "S1");
  put_name(v0, 19, "T1");
  store_le32(v0.data() + 44, static_cast<std::uint32_t>(v0.size()));
  store_le32(v0.data() + 48, 5);
  store_le32(v0.data() + 52, 1);
  store_le32(v0.data() + 56, 1);
  store_le32(v0.data() + 60, 1);
  store_le32(v0.data() + 64, 1);
  seal_at(v0, 40);
  return v0;
}

// The same table made by the editing routines (current layout).
Sica version0_table() {
  Sica rec = current_key_table();
  sicacol qty = column("QTY", SICA_COL_MULTI, 0, 0, "MD0", "5R", "LINES");
  rec.apply(DBadd_sica_column(rec.get(), &qty));
  static unsigned char code[] = {1, 2, 3};
  sicacons c{const_cast<char *>("CK"), nullptr, const_cast<char *>("QTY > 0"), code, 3};
  rec.apply(DBadd_sica_constraint(rec.get(), &c));
  return rec;
}

TEST(SicaVersions, Version0WidensToVersion1AndBack) {
  const Bytes v0 = version0_record();
  SICA *v1 = mkv1(block_of(v0));
  ASSERT_EQ(SICA_RC(v1), 1);
  Sica got(v1);
  Sica want = version0_table();
  store_le32(want.get(), 0xACEF0001u);
  want.seal();
  EXPECT_EQ(got.bytes(), want.bytes());
  EXPECT_EQ(got.get()[23], 0) << "the wide layout";

  // 4 -> 3 -> 2 -> 0 gives the hand-made record back.
  Sica current = version0_table();
  current.seal();
  SICA *down = mkv0(mkv2(mkv3f4(current.copy())));
  ASSERT_EQ(SICA_RC(down), 1);
  EXPECT_EQ(Bytes(down, down + v0.size()), v0);
  KQfree(down);

  // A damaged version 0 record is refused.
  Bytes bad = v0;
  bad[80] ^= 1;
  EXPECT_EQ(SICA_RC(mkv1(block_of(bad))), -1);
  Converting on;
  EXPECT_EQ(SICA_RC(DBdecodeSICA(block_of(Bytes(10, 0)), 10)), -1) << "shorter than any header";
}

TEST(SicaVersions, TheCatalogFillsTheAssociationsOfAVersion1Record) {
  in_engine([](AttachedEngine &eng) {
    SICA *v1 = mkv1(block_of(version0_record(true)));
    ASSERT_EQ(SICA_RC(v1), 1);
    EXPECT_EQ(SICA_RC(mkv1to2(v1)), -2) << "no catalog";
    // A version 0 record is widened first; given back untouched on failure.
    const Bytes v0 = version0_record(true);
    SICA *old = block_of(v0);
    EXPECT_EQ(SICA_RC(mkv1to2(old)), -2);
    EXPECT_EQ(Bytes(old, old + v0.size()), v0);
    KQfree(old);
    const std::string dir = eng.home().home() + "/sql/catalog";
    std::filesystem::create_directories(dir);
    for (const char *t : {"KQ_COLUMNS", "KQ_ASSOC"})
      ASSERT_EQ(do_mkdb((dir + "/" + t).c_str(), 18, 3, 0, 1, 20, 50, 80, 800, 0, "1", 0, 0644, 3), 0);
    auto write = [&](const char *table, const std::string &key, const std::string &rec) {
      fdesc fd{};
      const std::string path = dir + "/" + table;
      char *p = static_cast<char *>(KQmalloc(path.size() + 1));
      std::memcpy(p, path.c_str(), path.size() + 1);
      int status = 0;
      ASSERT_EQ(DBopen(&fd, p, &status, 0), 1);
      STR k{static_cast<int32_t>(key.size()),
            reinterpret_cast<unsigned char *>(const_cast<char *>(key.data()))};
      STR r{static_cast<int32_t>(rec.size()),
            reinterpret_cast<unsigned char *>(const_cast<char *>(rec.data()))};
      EXPECT_EQ(DBwrite(&fd, k, r, 0, &status), 0);
      DBclose(&fd);
    };
    // QTY is the association's key member (key position 2, after the one
    // key part); the association is ordered by QTY, descending right.
    write("KQ_COLUMNS", "S1\xFBT1\xFBQTY",
          "QTY\xFE"
          "1\xFE\xFD"
          "2");
    ASSERT_FALSE(::testing::Test::HasFailure());
    SICA *v2 = mkv1to2(v1);
    ASSERT_EQ(SICA_RC(v2), -3) << "no association entry yet";
    write("KQ_ASSOC", "S1\xFBT1_LINES",
          "EXPLICIT\xFEQTY\xFE"
          "DR\xFEYES");
    v2 = mkv1to2(v1);
    ASSERT_EQ(SICA_RC(v2), 1);
    EXPECT_EQ(load_le32(v2), 0xACEF0002u);
    EXPECT_EQ(i32(v2, 44), DBcsumSICA(v2, i32(v2, 48)));
    const Bytes v2b(v2, v2 + i32(v2, 48));
    KQfree(v2);
    Converting on;
    SICA *v4 = through_storage(v2b);
    ASSERT_EQ(SICA_RC(v4), 1);
    Sica got(v4);
    sicaassoc *a = DBget_sica_assoc(got.get(), "LINES");
    ASSERT_EQ(SICA_RC(a), 1);
    EXPECT_STREQ(a->members, "1");
    EXPECT_STREQ(a->codes, "1");
    EXPECT_EQ(a->flags, 2u | (3u << 2) | 0x10u | 0x40u);
    EXPECT_EQ(a->ordercol, 1);
    DBfree_sica_assoc(a);
    sicauniq *u = DBget_sica_uniquec(got.get(), nullptr, 1, nullptr);
    ASSERT_EQ(SICA_RC(u), 1);
    EXPECT_EQ(u->name, nullptr);
    EXPECT_STREQ(u->cols, "1") << "the column-level UNIQUE of QTY";
    KQfree(u->cols);
    KQfree(u);
    const std::int32_t cons = i32(got.get(), 144);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(got.get() + cons + 8 + 2), 3), "0 1")
        << "the constraint reads every column";
  });
}

} // namespace
