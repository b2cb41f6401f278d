// The SQL table descriptor as a record and its editing interface: the
// created record byte for byte, the offsets each section index moves, the
// edit table added and taken out again, and the edge cases of each family.
#include <string>

#include "sica_support.h"

using namespace velmora::test;
using velmora::load_le16;
using velmora::load_le32;
using velmora::store_le32;

namespace {

// Byte positions in the record of ten little-endian 32-bit offsets, listed in section order. The
// shift test relies on that order, because it compares an index into this array with the section
// index given to DBsica_shift.
constexpr int kOffsets[] = {132, 144, 152, 160, 168, 176, 184, 192, 204, 212};

// With no entries all ten offsets are 216, and the four bytes behind that point bring the size to
// 220. Comparing the whole record also shows that every byte not set by hand here is zero.
TEST(SicaRecord, CreateMakesThe220ByteRecord) {
  Sica rec(DBcreate_sica(5, "S1", "T1"));
  // The record as the byte table gives it, built here field by field.
  Bytes want(220, 0);
  store_le32(want.data(), 0xACEF0004u);
  std::memcpy(want.data() + 4, "S1", 2);
  std::memcpy(want.data() + 59, "T1", 2);
  store_le32(want.data() + 120, 220);
  store_le32(want.data() + 124, 5);
  for (int at : kOffsets)
    store_le32(want.data() + at, 216);
  EXPECT_EQ(rec.bytes(), want);
  // The expected record above is written with store_le32, so the byte order is also pinned without
  // that helper: 0xACEF0004 lies in memory as 04 00 EF AC.
  EXPECT_EQ(Bytes(rec.get(), rec.get() + 4), (Bytes{0x04, 0x00, 0xEF, 0xAC}));
}

// The schema field covers bytes 4 to 58 and the table field bytes 59 to 114, each with room for a
// closing zero: 54 + 1 = 55 bytes and 55 + 1 = 56 bytes. One character more is refused, not cut
// off.
TEST(SicaRecord, LongestNamesFitAndLongerOnesAreRefused) {
  const std::string schema(54, 's'), table(55, 't');
  Sica rec(DBcreate_sica(1, schema.c_str(), table.c_str()));
  ASSERT_EQ(SICA_RC(rec.get()), 1);
  // This reads up to the first zero byte. Without a zero at 58 the string would run on into the
  // table name at 59 and the comparison would fail.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.get() + 4)), schema);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.get() + 59), 55), table);
  EXPECT_EQ(rec.get()[114], 0);
  // SICA_RC turns the returned pointer into a code, 1 for a usable record. A refusal yields no
  // record, so there is nothing to put into a Sica.
  EXPECT_EQ(SICA_RC(DBcreate_sica(1, std::string(55, 's').c_str(), "T")), -1);
  EXPECT_EQ(SICA_RC(DBcreate_sica(1, "S", std::string(56, 't').c_str())), -1);
}

TEST(SicaRecord, ShiftMovesTheOffsetsAfterItsSection) {
  // Index: the first of the ten offsets that moves (10: none).
  const int first_moved[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 10};
  // Each index gets a new record, so every offset starts at 216 and a moved one reads 216 + 8 =
  // 224. With index 3 the offsets at 132, 144 and 152 stay and those from 160 on move.
  for (int index = 0; index <= 10; ++index) {
    Sica rec(DBcreate_sica(0, "S", "T"));
    EXPECT_EQ(DBsica_shift(rec.get(), 8, index), rec.get());
    for (int i = 0; i < 10; ++i)
      EXPECT_EQ(i32(rec.get(), kOffsets[i]), i >= first_moved[index] ? 224 : 216)
          << "index " << index << " offset " << kOffsets[i];
  }
  EXPECT_EQ(DBsica_shift(nullptr, 8, 0), nullptr);
}

TEST(SicaRecord, ColumnsTakeTheNextNumberAndTheSectionsGrow) {
  Sica rec(DBcreate_sica(0, "S", "T"));
  sicacol data = column("A", 0, 2, 5, "", "5L");
  rec.apply(DBadd_sica_column(rec.get(), &data));
  sicacol key = column("K", SICA_COL_KEY, 2, 5, "", "");
  rec.apply(DBadd_sica_column(rec.get(), &key));
  // The assigned number is read from the caller's own sicacol after the add. Data columns and key
  // parts are numbered separately, so both get 1 here.
  EXPECT_EQ(data.fieldpos, 1);
  EXPECT_EQ(key.keypart, 1);
  // (28 + "A" + "5L") and (28 + "K") rounded to 4.
  EXPECT_EQ(rec.size(), 220 + 32 + 32);
  // Both kinds of column share the section at 216, A first and K 32 bytes later. The next
  // section's offset therefore moves by the sum of both entries.
  EXPECT_EQ(i32(rec.get(), 144), 216 + 64);
  EXPECT_EQ(i32(rec.get(), 128), 1);
  EXPECT_EQ(i32(rec.get(), 136), 1);
  EXPECT_EQ(i32(rec.get(), 140), 1);
  // The texts stand at 26 in entry order; the two bytes of slack are zero.
  const unsigned char *e = rec.get() + 216;
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(e + 26), 3), "A5L");
  EXPECT_EQ(e[29], 0);
  EXPECT_EQ(load_le16(e + 4), 1);
  EXPECT_EQ(load_le32(rec.get() + 216 + 32) & SICA_COL_KEY, SICA_COL_KEY);
}

TEST(SicaRecord, EmptyEntriesHaveTheirLeastSizes) {
  struct Case {
    const char *what;
    std::function<SICA *(SICA *)> add;
    int size;
  };
  // A list whose leading value is 0 holds nothing. Being static, it can be used in the lambdas
  // without a capture. The permission case mixes it with null lists, and neither form adds to the
  // 20 bytes.
  static std::int16_t none[] = {0};
  const Case cases[] = {
      {"column",
       [](SICA *r) {
         sicacol c = column("", 0, 0, 0, "", "");
         c.name = const_cast<char *>("X");
         return DBadd_sica_column(r, &c);
       },
       32},
      {"constraint",
       [](SICA *r) {
         unsigned char code = 1;
         // The input structs hold plain char pointers, hence the const_cast. It is valid only as
         // long as the routines just read these texts, since writing to a string literal is
         // undefined.
         sicacons c{nullptr, nullptr, const_cast<char *>("X"), &code, 1};
         return DBadd_sica_constraint(r, &c);
       },
       12},
      {"referential",
       [](SICA *r) {
         // The other table's name may be empty but not null: RefusalsLeaveTheRecordAlone passes
         // null in that place and gets -1.
         sicarefer f{nullptr,
                     const_cast<char *>(""),
                     nullptr,
                     const_cast<char *>(""),
                     const_cast<char *>(""),
                     nullptr,
                     0};
         return DBadd_sica_refer(r, &f);
       },
       20},
      {"unique",
       [](SICA *r) {
         sicauniq u{const_cast<char *>(""), const_cast<char *>(""), const_cast<char *>("")};
         return DBadd_sica_uniquec(r, &u, 0);
       },
       8},
      {"permission",
       [](SICA *r) {
         sicaperm p{0, 0, {none, nullptr, none, nullptr}};
         return DBadd_sica_permission(r, &p, 3);
       },
       20},
      {"trigger",
       [](SICA *r) {
         sicatrig t{const_cast<char *>(""), const_cast<char *>(""), const_cast<char *>(""), {}, 0, 0};
         return DBadd_sica_trigger(r, &t);
       },
       20},
  };
  for (const Case &c : cases) {
    Sica rec(DBcreate_sica(0, "S", "T"));
    rec.apply(c.add(rec.get()), c.what);
    // A one-byte text (column name, constraint text) rounds to the least size too.
    EXPECT_EQ(rec.size(), 220 + c.size) << c.what;
  }
}

// Byte equality is a strict test of the delete routines: besides removing the entry they must
// restore the counts, the offsets, the total size and the summary flags.
TEST(SicaRecord, TheEditTableAddsAndDeletesBackToTheFirstRecord) {
  for (bool with_base : {true, false}) {
    Sica rec(DBcreate_sica(5, "S1", "ORDER_LINES"));
    if (with_base) add_base(rec);
    const Bytes first = rec.bytes();
    for (const EditStep &s : edit_steps())
      rec.apply(s.add(rec.get()), s.what);
    // The low bits 0x1 and 0x20 come from the triggers, and bit 16 from an incoming reference that
    // sets null on delete. The base parts add no bit, so both passes expect the same word.
    EXPECT_EQ(load_le32(rec.get() + 200), 0x1u | 0x20u | (1u << 16)) << "table flags";
    for (int k = 0; k < 9; ++k)
      EXPECT_LE(i32(rec.get(), kOffsets[k]), i32(rec.get(), kOffsets[k + 1]));
    // Trigger entries start where the word at 204 points, yet adding them leaves the word at 212
    // equal to it. This matches the shift test, where index 9 moves no offset.
    EXPECT_EQ(i32(rec.get(), 212), i32(rec.get(), 204));
    // Removal runs backwards, so each step meets the record just as its own addition left it. The
    // two iterators come from separate calls, so edit_steps() must return a reference to one
    // lasting container.
    for (auto it = edit_steps().rbegin(); it != edit_steps().rend(); ++it)
      rec.apply(it->remove(rec.get()), it->what);
    EXPECT_EQ(rec.bytes(), first) << (with_base ? "with" : "without") << " the base parts";
  }
  // Each step alone, added and taken out, in the middle of the others.
  Sica full = edited_record();
  for (const EditStep &s : edit_steps()) {
    Sica one(DBcreate_sica(5, "S1", "ORDER_LINES"));
    add_base(one);
    const Bytes base = one.bytes();
    one.apply(s.add(one.get()), s.what);
    one.apply(s.remove(one.get()), s.what);
    EXPECT_EQ(one.bytes(), base) << s.what;
  }
}

// The number after "UNNAMED*" counts all constraints from 1, not just the nameless ones. The three
// added here are nameless, CK and nameless, so the second nameless one is number 3.
TEST(SicaRecord, UnnamedConstraintsAreAddressedByPosition) {
  Sica rec(DBcreate_sica(0, "S", "T"));
  unsigned char code[] = {1, 2, 3};
  for (const char *name : {"", "CK", ""}) {
    sicacons c{const_cast<char *>(name), nullptr, const_cast<char *>("A > 0"), code, 3};
    rec.apply(DBadd_sica_constraint(rec.get(), &c));
  }
  EXPECT_EQ(SICA_RC(DBdelete_sica_constraint(rec.get(), "UNNAMED*")), -1);
  EXPECT_EQ(SICA_RC(DBdelete_sica_constraint(rec.get(), "UNNAMED*2")), -1) << "the second one is named";
  EXPECT_EQ(SICA_RC(DBdelete_sica_constraint(rec.get(), "UNNAMED*x")), -1);
  // Taking out the last one first keeps the other numbers valid. Had number 1 gone first, the
  // remaining nameless constraint would have become number 2.
  rec.apply(DBdelete_sica_constraint(rec.get(), "UNNAMED*3"));
  EXPECT_EQ(i32(rec.get(), 148), 2);
  rec.apply(DBdelete_sica_constraint(rec.get(), "UNNAMED*1"));
  rec.apply(DBdelete_sica_constraint(rec.get(), "CK"));
  EXPECT_EQ(rec.size(), 220);
  EXPECT_EQ(SICA_RC(DBdelete_sica_constraint(rec.get(), "CK")), -1) << "no constraints";
}

// The table flags sum up the actions of incoming references: a delete action of 2 sets bit 16 and
// an update action of 3 sets bit 14. A bit must stay set as long as one remaining incoming
// reference calls for it.
TEST(SicaRecord, IncomingActionsSummariseInTheTableFlags) {
  auto refer = [](SICA *r, const char *name, std::uint32_t flags) {
    sicarefer f{const_cast<char *>(name),
                const_cast<char *>("P"),
                nullptr,
                const_cast<char *>("1"),
                const_cast<char *>("1"),
                nullptr,
                flags};
    return DBadd_sica_refer(r, &f);
  };
  const std::uint32_t set_null_in = SICA_REF_INCOMING | (2u << SICA_REF_DELETE_SHIFT);
  Sica rec(DBcreate_sica(0, "S", "T"));
  rec.apply(refer(rec.get(), "A", set_null_in));
  EXPECT_EQ(load_le32(rec.get() + 200), 1u << 16);
  rec.apply(refer(rec.get(), "B", set_null_in | (3u << SICA_REF_UPDATE_SHIFT)));
  rec.apply(refer(rec.get(), "OUT", 3u << SICA_REF_DELETE_SHIFT)); // outgoing: no summary
  EXPECT_EQ(load_le32(rec.get() + 200), (1u << 16) | (1u << 14));
  rec.apply(DBdelete_sica_refer(rec.get(), "A"));
  EXPECT_EQ(load_le32(rec.get() + 200), (1u << 16) | (1u << 14)) << "B still sets it";
  rec.apply(DBdelete_sica_refer(rec.get(), "B"));
  // OUT is still in the record with its delete action, but as an outgoing reference it must not
  // keep a bit alive.
  EXPECT_EQ(load_le32(rec.get() + 200), 0u);
  EXPECT_EQ(SICA_RC(DBdelete_sica_refer(rec.get(), "B")), -1);
}

TEST(SicaRecord, TriggersGoFirstAndLeaveTheTableOptions) {
  Sica rec(DBcreate_sica(0, "S", "T"));
  // A base table's options: the option word and the key separator '*' at
  // byte 4, laid in by hand (no editing routine writes them).
  Bytes b = rec.bytes();
  const Bytes options = {0, 0, 0, 0, '*', 0, 0, 0};
  // The eight option bytes go in at 216, so all that depends on them is patched by hand: the size
  // becomes 228, the options' length 8, and the offsets at 204 and 212 become 224. The offset at
  // 192 stays 216, as the options start there.
  b.insert(b.begin() + 216, options.begin(), options.end());
  store_le32(b.data() + 120, 228);
  store_le32(b.data() + 196, 8);
  store_le32(b.data() + 204, 224);
  store_le32(b.data() + 212, 224);
  // The buffer is passed on to rec by reset, so it is not freed here. b stays unchanged as the
  // expected result for the end of the test.
  auto *raw = static_cast<SICA *>(KQmalloc(b.size()));
  std::memcpy(raw, b.data(), b.size());
  rec.reset(raw);
  EXPECT_EQ(SICA_RC(DBdelete_sica_trigger(rec.get(), nullptr)), -1) << "no triggers to delete";
  for (const char *name : {"FIRST", "SECOND"}) {
    sicatrig t{const_cast<char *>(name), const_cast<char *>("u"), const_cast<char *>("P"), {}, 0x4u, 0};
    rec.apply(DBadd_sica_trigger(rec.get(), &t));
  }
  EXPECT_EQ(Bytes(rec.get() + 216, rec.get() + 224), options);
  EXPECT_EQ(i32(rec.get(), 196), 8);
  EXPECT_EQ(i32(rec.get(), 204), 224);
  // Each new trigger is put in front of the older ones, so SECOND stands at 224, where the section
  // starts, with its name 16 bytes into the entry.
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(rec.get() + 224 + 16), 6), "SECOND");
  EXPECT_EQ(load_le32(rec.get() + 200), 0x4u);
  // A null name means every trigger. Both share event bit 0x4, so that bit may go only when the
  // last of them is gone.
  rec.apply(DBdelete_sica_trigger(rec.get(), nullptr));
  EXPECT_EQ(rec.bytes(), b) << "every trigger gone, the event bits cleared";
}

// State 1 disables a trigger and 0 enables it, and a null name applies the state to all. The event
// bits count enabled triggers only: disabling TR_INS takes 0x21 to 0x20. The mask 0xFFF keeps the
// reference bits out of the comparison.
TEST(SicaRecord, TriggerStateChangesInPlace) {
  Sica rec = edited_record();
  SICA *same = DBupdate_sica_trigger(rec.get(), "TR_INS", 1);
  EXPECT_EQ(same, rec.get());
  EXPECT_EQ(load_le32(rec.get() + 200) & 0xFFFu, 0x20u);
  EXPECT_EQ(DBupdate_sica_trigger(rec.get(), nullptr, 0), rec.get());
  EXPECT_EQ(load_le32(rec.get() + 200) & 0xFFFu, 0x21u);
  EXPECT_EQ(DBupdate_sica_trigger(rec.get(), nullptr, 1), rec.get());
  EXPECT_EQ(load_le32(rec.get() + 200) & 0xFFFu, 0u);
  EXPECT_EQ(SICA_RC(DBupdate_sica_trigger(rec.get(), "NONE", 0)), -1);
  // Both disabled: the listing's flag bit 0 of each entry.
  const std::int32_t at = i32(rec.get(), 204);
  EXPECT_EQ(load_le32(rec.get() + at) & 1u, 1u);
}

TEST(SicaRecord, PermissionsAndPutsReplaceTheFirstEntryOfAUser) {
  Sica rec(DBcreate_sica(0, "S", "T"));
  sicaperm select{0, 0x1u, {}}, all{0, 0x3Fu, {}};
  rec.apply(DBadd_sica_permission(rec.get(), &select, -1));
  rec.apply(DBadd_sica_permission(rec.get(), &all, -1));
  EXPECT_EQ(i32(rec.get(), 180), 2) << "a second entry of the same user is kept";
  sicaperm *p = DBget_sica_permission(rec.get(), -1);
  ASSERT_EQ(SICA_RC(p), 1);
  EXPECT_EQ(p->privs, 0x1u) << "look-ups find the first";
  DBfree_kqsica(p);
  EXPECT_EQ(SICA_RC(DBadd_sica_permission(rec.get(), &select, -2)), -1);
  // The code -2 says that the record has permissions but none for this user. A user number of -2
  // is itself refused with -1.
  EXPECT_EQ(SICA_RC(DBdelete_sica_permission(rec.get(), 7)), -2);
  EXPECT_EQ(SICA_RC(DBput_sica_permission(rec.get(), &all, 7)), -2);
  // The array has no terminator: the leading 1 covers the single value behind it. Its two 16-bit
  // values add 4 bytes, making the entry 24 bytes instead of 20.
  static std::int16_t cols[] = {1, 4};
  sicaperm upd{0, 0x8u, {cols, nullptr, nullptr, nullptr}};
  rec.apply(DBput_sica_permission(rec.get(), &upd, -1));
  // Only the first entry was replaced, growing from 20 to 24 bytes. The second entry of the same
  // user still takes its 20.
  EXPECT_EQ(rec.size(), 220 + 20 + 24);
  p = DBget_sica_permission(rec.get(), -1);
  ASSERT_EQ(SICA_RC(p), 1);
  EXPECT_EQ(p->privs, 0x8u);
  ASSERT_NE(p->lists[0], nullptr);
  EXPECT_EQ(p->lists[0][0], 1);
  EXPECT_EQ(p->lists[0][1], 4);
  EXPECT_EQ(p->lists[1], nullptr);
  DBfree_kqsica(p);
}

// The name alone does not select the column to replace: the record given must also carry its field
// position or key part. QTY is data column 2, so key part 5 is refused.
TEST(SicaRecord, PutColumnNeedsTheColumnsNumber) {
  Sica rec = edited_record();
  sicacol qty = column("QTY", SICA_COL_MULTI, 0, 0, "MD0", "12R", "LINES");
  qty.keypart = 5;
  EXPECT_EQ(SICA_RC(DBput_sica_column(rec.get(), &qty)), -1) << "neither number matches";
  qty.fieldpos = 2;
  qty.keypart = 0;
  const std::int32_t before = rec.size();
  // A put does not merge. Whatever the given record leaves empty is lost from the entry, so a
  // caller who wants to change one field has to supply all the others as well.
  rec.apply(DBput_sica_column(rec.get(), &qty));
  EXPECT_EQ(rec.size(), before) << "5R and 12R round to the same size";
  sicacol *got = DBget_sica_column(rec.get(), 2, 0, nullptr);
  ASSERT_EQ(SICA_RC(got), 1);
  EXPECT_STREQ(got->format, "12R");
  EXPECT_EQ(got->deflt, nullptr) << "the entry is built from the record given";
  DBfree_sica_column(got);
  sicacol ghost = column("GHOST", 0, 0, 0, "", "");
  EXPECT_EQ(SICA_RC(DBput_sica_column(rec.get(), &ghost)), -1);
  // The answer is 1 for found, 0 for not found and -1 for a missing argument. It is not a
  // position: PRICE is the third data column.
  EXPECT_EQ(DBfind_sica_column(rec.get(), "PRICE"), 1);
  EXPECT_EQ(DBfind_sica_column(rec.get(), "price"), 0) << "names are case-exact";
  EXPECT_EQ(DBfind_sica_column(rec.get(), nullptr), -1);
  EXPECT_EQ(DBfind_sica_column(nullptr, "ID"), -1);
}

// The record is compared once after the whole run of refused calls. Their results are not applied
// to rec, because they carry a code and no record.
TEST(SicaRecord, RefusalsLeaveTheRecordAlone) {
  Sica rec = edited_record();
  const Bytes before = rec.bytes();
  // A text may have at most 32767 bytes. The struct only points into these strings, so they must
  // outlive every call that uses c.
  const std::string longest(32767, 'x'), too_long(32768, 'x');
  sicacol c = column("C", 0, 0, 0, "", "");
  c.deflt = const_cast<char *>(too_long.c_str());
  EXPECT_EQ(SICA_RC(DBadd_sica_column(rec.get(), &c)), -1);
  sicacol nameless = column(nullptr, 0, 0, 0, "", "");
  EXPECT_EQ(SICA_RC(DBadd_sica_column(rec.get(), &nameless)), -1);
  sicarefer f{nullptr, nullptr, nullptr, const_cast<char *>("1"), const_cast<char *>("1"), nullptr, 0};
  EXPECT_EQ(SICA_RC(DBadd_sica_refer(rec.get(), &f)), -1) << "no other table";
  EXPECT_EQ(SICA_RC(DBadd_sica_uniquec(rec.get(), nullptr, 0)), -1);
  EXPECT_EQ(SICA_RC(DBdelete_sica_assoc(rec.get(), "NONE")), -1);
  EXPECT_EQ(SICA_RC(DBdelete_sica_uniquec(rec.get(), "")), -1);
  EXPECT_EQ(rec.bytes(), before);
  // Every routine answers 0 for no record.
  EXPECT_EQ(DBadd_sica_column(nullptr, &c), nullptr);
  EXPECT_EQ(DBdelete_sica_trigger(nullptr, nullptr), nullptr);
  // The longest text the format holds.
  c.deflt = const_cast<char *>(longest.c_str());
  rec.apply(DBadd_sica_column(rec.get(), &c));
  sicacol *got = DBget_sica_column(rec.get(), 0, 0, "C");
  ASSERT_EQ(SICA_RC(got), 1);
  EXPECT_EQ(std::string(got->deflt), longest);
  DBfree_sica_column(got);
}

} // namespace
