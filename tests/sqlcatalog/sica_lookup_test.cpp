// Look-ups in a decoded SQL table descriptor: single entries handed out as
// records, the column names, the dictionary phrases, the row width and the
// column facts of DBlookup_sica_column.
#include <string>

#include "sica_support.h"
#include "velmora/errors.h"

using namespace velmora::test;

namespace {

// Key parts K1 and K2, data columns A (10L), B (5R, NOT NULL) and C, an
// association of A, B and C, three unique constraints and two references.
Sica lookup_table() {
  // The numbers follow the order of adding, separately for each kind: A, B and C become data
  // columns 1, 2 and 3, while K1 and K2 become key parts 1 and 2. Several values are chosen to
  // test a rule: C carries flag bits above bit 7, FK has all flag bits set, and the second
  // reference has no name.
  Sica rec(DBcreate_sica(7, "S", "T"));
  sicacol cols[] = {column("A", SICA_COL_MULTI, 6, 10, "MCU", "10L", "AS"),
                    column("K1", SICA_COL_KEY, 2, 4, "", ""),
                    column("B", SICA_COL_MULTI | SICA_COL_NOTNULL, 0, 0, "", "5R", "AS"),
                    column("K2", SICA_COL_KEY, 0, 0, "", ""),
                    column("C", SICA_COL_MULTI | SICA_COL_NOTEMPTY | 0x300u, 0, 0, "", "", "AS")};
  for (sicacol &c : cols)
    rec.apply(DBadd_sica_column(rec.get(), &c));
  // All three lists contain the character 3, but only "3 12" has it as a separate word. A plain
  // substring search would wrongly accept the other two.
  for (auto [name, list] : {std::pair{"U1", "3 12"}, std::pair{"U2", "31"}, std::pair{"U3", "13"}}) {
    sicauniq u{const_cast<char *>(name), const_cast<char *>(list), const_cast<char *>("")};
    rec.apply(DBadd_sica_uniquec(rec.get(), &u, 0));
  }
  sicaassoc a{const_cast<char *>("AS"), const_cast<char *>("1 2 3"), const_cast<char *>("100"), 0, 0};
  rec.apply(DBadd_sica_assoc(rec.get(), &a));
  sicarefer named{const_cast<char *>("FK"),
                  const_cast<char *>("P"),
                  const_cast<char *>("S2"),
                  const_cast<char *>("1"),
                  const_cast<char *>("2"),
                  const_cast<char *>("UQ"),
                  0xFFFFFFFFu};
  sicarefer bare{
      nullptr, const_cast<char *>("Q"), nullptr, const_cast<char *>(""), const_cast<char *>("0 1"), nullptr,
      0};
  rec.apply(DBadd_sica_refer(rec.get(), &named));
  rec.apply(DBadd_sica_refer(rec.get(), &bare));
  return rec;
}

// The arguments are tried in a fixed order: name, then key part, then field position. So position
// 3 with key part 2 finds K2 and not C, and position 1 with the name K1 finds K1 and not A. With
// none of them given the look-up fails with -1.
TEST(SicaLookup, ColumnsAreFoundByNameKeyPartOrFieldPosition) {
  Sica rec = lookup_table();
  EXPECT_EQ(SICA_RC(DBget_sica_column(rec.get(), 0, 0, nullptr)), -1);
  EXPECT_EQ(SICA_RC(DBget_sica_column(rec.get(), 9, 0, nullptr)), -1);
  EXPECT_EQ(DBget_sica_column(nullptr, 1, 0, nullptr), nullptr);
  struct Case {
    int fieldpos, keypart;
    const char *name;
    const char *found;
  };
  for (const Case &c :
       {Case{0, 0, "B", "B"}, Case{3, 2, nullptr, "K2"}, Case{3, 0, nullptr, "C"}, Case{1, 0, "K1", "K1"}}) {
    sicacol *col = DBget_sica_column(rec.get(), c.fieldpos, c.keypart, c.name);
    ASSERT_EQ(SICA_RC(col), 1) << c.found;
    EXPECT_STREQ(col->name, c.found);
    DBfree_sica_column(col);
  }
  sicacol *a = DBget_sica_column(rec.get(), 1, 0, nullptr);
  ASSERT_EQ(SICA_RC(a), 1);
  EXPECT_STREQ(a->conv, "MCU");
  EXPECT_STREQ(a->assoc, "AS");
  EXPECT_EQ(a->deflt, nullptr);
  EXPECT_EQ(a->type, 6);
  EXPECT_EQ(a->length, 10);
  DBfree_sica_column(a);
  sicacol *c = DBget_sica_column(rec.get(), 0, 0, "C");
  ASSERT_EQ(SICA_RC(c), 1);
  EXPECT_EQ(c->conv, nullptr) << "an empty conversion comes back null";
  EXPECT_EQ(c->flags, SICA_COL_MULTI | SICA_COL_NOTEMPTY) << "flag bits 0-7 only";
  DBfree_sica_column(c);
}

TEST(SicaLookup, EntriesComeBackAsRecords) {
  Sica rec = lookup_table();
  EXPECT_EQ(SICA_RC(DBget_sica_permission(rec.get(), 3)), -1) << "no permissions";
  sicaperm p{0, 1, {}};
  rec.apply(DBadd_sica_permission(rec.get(), &p, 3));
  // A missing user gives -2 once the record has any permissions, but -1 while it has none. The
  // user number -2 gives -1 in either case.
  EXPECT_EQ(SICA_RC(DBget_sica_permission(rec.get(), 4)), -2);
  EXPECT_EQ(SICA_RC(DBget_sica_permission(rec.get(), -2)), -1);

  sicauniq *u = DBget_sica_uniquec(rec.get(), nullptr, 0, "3");
  ASSERT_EQ(SICA_RC(u), 1);
  EXPECT_STREQ(u->name, "U1") << "3 is a word of \"3 12\", not of \"31\" or \"13\"";
  EXPECT_EQ(u->text3, nullptr);
  // The record and its texts are separate allocations, so each text is freed before the struct
  // that points to it. text3 is null here and goes through KQfree as well.
  for (char *t : {u->name, u->cols, u->text3})
    KQfree(t);
  KQfree(u);
  // The digit 1 occurs in "3 12", "31" and "13", but never as a word of its own, so nothing
  // matches.
  EXPECT_EQ(SICA_RC(DBget_sica_uniquec(rec.get(), nullptr, 0, "1")), -1);
  EXPECT_EQ(SICA_RC(DBget_sica_uniquec(rec.get(), nullptr, 0, nullptr)), -1);

  // Without a name the reference is chosen by its position, counted from 1. Position 0 with no
  // name selects nothing and gives -1.
  sicarefer *r = DBget_sica_refer(rec.get(), nullptr, 2);
  ASSERT_EQ(SICA_RC(r), 1);
  EXPECT_EQ(r->name, nullptr);
  EXPECT_EQ(r->schema, nullptr);
  EXPECT_STREQ(r->other_cols, "") << "always present";
  EXPECT_STREQ(r->own_cols, "0 1");
  DBfree_sica_refer(r);
  r = DBget_sica_refer(rec.get(), "FK", 0);
  ASSERT_EQ(SICA_RC(r), 1);
  EXPECT_STREQ(r->unique, "UQ");
  // The reference was added with all 32 flag bits set, and only the low ten come back.
  EXPECT_EQ(r->flags, 0x3FFu);
  DBfree_sica_refer(r);
  EXPECT_EQ(SICA_RC(DBget_sica_refer(rec.get(), nullptr, 0)), -1);

  sicaassoc *a = DBget_sica_assoc(rec.get(), "AS");
  ASSERT_EQ(SICA_RC(a), 1);
  EXPECT_STREQ(a->codes, "100");
  DBfree_sica_assoc(a);
  EXPECT_EQ(SICA_RC(DBget_sica_assoc(rec.get(), "as")), -1);
}

TEST(SicaLookup, ColumnNamesByNumber) {
  Sica rec = lookup_table();
  char **keys = nullptr, **data = nullptr;
  // The two selectors are for key parts and data columns: 0 asks for none, -1 for all and a
  // positive number for one. The resulting lists end with a null pointer.
  ASSERT_EQ(DBget_sica_colnames(rec.get(), 0, -1, 0, &keys, &data), 0);
  EXPECT_EQ(keys, nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_STREQ(data[0], "A");
  EXPECT_STREQ(data[1], "B");
  EXPECT_STREQ(data[2], "C");
  EXPECT_EQ(data[3], nullptr);
  DBfree_sica_colnames(data);
  // A positive selector hands its one name out through its own argument.
  keys = data = nullptr;
  ASSERT_EQ(DBget_sica_colnames(rec.get(), 2, -1, 0, &keys, &data), 0);
  ASSERT_NE(keys, nullptr);
  EXPECT_STREQ(keys[0], "K2");
  EXPECT_EQ(keys[1], nullptr);
  DBfree_sica_colnames(keys);
  DBfree_sica_colnames(data);
  // Asking for one name of each kind, or for nothing at all, is refused with 1 and a message. Both
  // pointers were freed above, so they must not be read or freed again after these calls.
  for (auto [k, d] : {std::pair{1, 1}, std::pair{0, 0}}) {
    EXPECT_EQ(DBget_sica_colnames(rec.get(), k, d, 0, &keys, &data), 1);
    EXPECT_EQ(velmora::last_message_number(), KQMSG_SICA_NAME);
  }
}

TEST(SicaLookup, PhrasesAndRowWidth) {
  Sica rec = lookup_table();
  // The text is copied by its length, without relying on a closing zero, and its buffer is then
  // released. Each phrase must therefore go through this helper just once.
  auto text = [](STR s) {
    std::string t(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length));
    KQfree(s.data);
    return t;
  };
  // The literal is split because a hex escape takes in every hex digit that follows: "\xFEA" would
  // be read as one escape. The association's codes "100" match columns 1, 2 and 3 digit by digit,
  // so only A is marked.
  EXPECT_EQ(text(DBget_sica_assoc_phrase(rec.get(), "AS")), "PH\xFE"
                                                            "A")
      << "only the key member";
  EXPECT_EQ(text(DBget_sica_assoc_phrase(rec.get(), "NONE")), "");
  // The columns appear in the order they were added, with key parts and data columns mixed.
  EXPECT_EQ(text(DBget_sica_colphrase(rec.get())), "PH\xFE"
                                                   "A K1 B K2 C");
  fdesc fd{};
  fd.fd_itemhdr = 12;
  // The width is the item header plus each format's width and one byte more: 12 + (10 + 1) for A +
  // (5 + 1) for B = 29. K1, K2 and C have empty formats and add nothing.
  EXPECT_EQ(DBsica_row_width(&fd, rec.get()), 12 + 11 + 6);
}

TEST(SicaLookup, ColumnFactsBySelector) {
  Sica rec = lookup_table();
  std::int32_t a = -1, b = -1;
  // For facts given as numbers a null return means success, with the values in the two outs.
  // Failures come back as a code in the pointer, so a caller must check SICA_RC before using the
  // result as text.
  EXPECT_EQ(DBlookup_sica_column(rec.get(), 1, 0, nullptr, 1, &a, &b), nullptr);
  EXPECT_EQ(a, 6);
  EXPECT_EQ(b, 10);
  char *name = DBlookup_sica_column(rec.get(), 2, 0, nullptr, 2, nullptr, nullptr);
  ASSERT_EQ(SICA_RC(name), 1);
  EXPECT_STREQ(name, "B");
  KQfree(name);
  EXPECT_EQ(DBlookup_sica_column(rec.get(), 2, 0, nullptr, 3, &a, &b), nullptr) << "no conversion";
  EXPECT_EQ(DBlookup_sica_column(rec.get(), 0, 0, "K2", 4, &a, &b), nullptr);
  EXPECT_EQ(a, 2);
  EXPECT_EQ(b, 0);
  EXPECT_EQ(DBlookup_sica_column(rec.get(), 0, 0, "B", 5, &a, &b), nullptr);
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 0);
  struct Bad {
    int fieldpos;
    const char *name;
    int selector;
    bool outs;
  };
  // The refused calls include an unknown selector, the key part of a data column, number facts
  // without outs, an unknown name and no column at all.
  for (const Bad &c : {Bad{1, nullptr, 6, true}, Bad{1, nullptr, 4, true}, Bad{1, nullptr, 1, false},
                       Bad{0, "A", 2, true}, Bad{0, "NONE", 1, true}, Bad{0, nullptr, 1, true}}) {
    // The outs are set to -1 before each call, so a 0 afterwards can only have been written by the
    // failing call itself.
    a = b = -1;
    EXPECT_EQ(SICA_RC(DBlookup_sica_column(rec.get(), c.fieldpos, 0, c.name, c.selector,
                                           c.outs ? &a : nullptr, c.outs ? &b : nullptr)),
              -1)
        << c.selector;
    if (c.outs) {
      EXPECT_EQ(a, 0) << "the outs are cleared first";
    }
  }
}

} // namespace
