// Opening and binding table references: the SELECT privilege a query needs
// (and an UPDATE does not), the rights a view of another owner lends (only
// those held with grant option), "@KEY_SEPARATOR" accepted and refused, and
// an SQL-made VOC pointer found again through the catalog while a user's
// pointer is never rewritten.
#include "velmora/dbwrite.h"
#include "velmora/sql_views.h"
#include "view_fixture.h"

using namespace velmora::test;

namespace {

// User numbers put in force through PPS_EUID or AsUser. In the view cases the base table's grant
// list holds just kViewOwner, so whatever kReader gets there is lent by the view's owner.
constexpr int kReader = 6, kViewOwner = 7;

// The four column lists stay null, so the privilege covers the whole table and not listed columns.
// The user it belongs to is not in the entry but is paired with it in the list given to
// parts_table.
sicaperm grant(std::uint32_t privs) {
  return sicaperm{0, privs, {nullptr, nullptr, nullptr, nullptr}};
}

} // namespace

// One grant, UPDATE alone, is tried under three statement kinds. LIST and SELECT are refused for
// want of SELECT, while UPDATE opens the same table and also gets read access, since it has to
// fetch the rows it changes.
TEST(TableRefs, AQueryNeedsSelectWhileAnUpdateMayReadItsRows) {
  in_engine([](AttachedEngine &eng) {
    const Sica rec = parts_table(kPartsOwner, {{kReader, grant(SQLP_UPDATE)}});
    PartsFiles files(eng, "PARTS", &rec);
    velmora::pp_set(PPS_EUID, kReader);
    struct Case {
      int kind;
      int rc;
      int msg;
    } cases[] = {{STMT_LIST, -1, KQMSG_NOT_ADMIN}, {STMT_SELECT, -1, KQMSG_NOT_ADMIN}, {STMT_UPDATE, 0, 0}};
    for (const Case &c : cases) {
      Statement st;
      // The kind must be set before bound_ref, because the open takes from it which privilege to
      // ask for. Nothing else differs between the cases.
      Curstmt->header->kind = static_cast<int16_t>(c.kind);
      int rc = 0;
      tableref *t = bound_ref("PARTS", files.path, files.dict, &rc);
      EXPECT_EQ(rc, c.rc) << c.kind;
      if (c.rc != 0) {
        EXPECT_EQ(last_msgno(), c.msg) << c.kind;
        // A refused open still returns the reference, but without a descriptor, so the access
        // checks further down must be skipped for these cases.
        EXPECT_EQ(t->fd, nullptr);
        continue;
      }
      ASSERT_NE(t->fd->fd_sqlinfo, nullptr);
      // The rows it changes must be read; changing rows writes them.
      EXPECT_EQ(t->fd->fd_sqlinfo->si_access & (SQLA_READ | SQLA_WRITE), SQLA_READ | SQLA_WRITE);
    }
    velmora::pp_set(PPS_EUID, 0);
  });
}

// The user's own rights and the lent ones are told apart by who asks. Plain SELECT held by
// kViewOwner serves kViewOwner itself but not kReader; adding the 0x40 bit lets kReader read. That
// bit on SELECT does not help an INSERT, so the last case is refused.
TEST(TableRefs, AViewOfAnotherOwnerLendsOnlyRightsHeldWithGrantOption) {
  in_engine([](AttachedEngine &eng) {
    struct Case {
      const char *what;
      std::uint32_t privs;
      int me;
      int kind;
      int rc;
    } cases[] = {
        {"SELECT without grant option, read by another user", SQLP_SELECT, kReader, STMT_LIST, -1},
        {"SELECT with grant option", SQLP_SELECT | 0x40u, kReader, STMT_LIST, 0},
        {"the view's owner uses its own SELECT", SQLP_SELECT, kViewOwner, STMT_LIST, 0},
        {"INSERT through the view needs INSERT with grant option", SQLP_SELECT | 0x40u, kReader,
         STMT_INSERT_VALUES, -1},
    };
    // Numbers the files, PARTS1 with V1 up to PARTS4 with V4, so that each case opens a table
    // carrying its own grants and not one left by the case before.
    int n = 0;
    for (const Case &c : cases) {
      const Sica base = parts_table(kPartsOwner, {{kViewOwner, grant(c.privs)}});
      const std::string suffix = std::to_string(++n);
      PartsFiles files(eng, "PARTS" + suffix, &base);
      const Sica view = view_sica({}, VIEWOPT_UPDATABLE, "", kViewOwner);
      make_table(files.root + "/V" + suffix, view);
      velmora::pp_set(PPS_EUID, static_cast<std::uint32_t>(c.me));
      // The case's kind goes to the outer statement, the one that names the view. The inner
      // Statement made below is given no kind here, so the INSERT case depends on the outer kind
      // being consulted.
      OuterStatement outer(c.kind);
      OpenView v(files.root + "/V" + suffix, "V", outer.block, nullptr);
      ASSERT_TRUE(v.file->ok);
      Statement st;
      // Ties the inner statement to the opened view. Without this link the base table would be an
      // ordinary reference of user c.me, and kReader has no entry of its own there.
      Curstmt->stmt = &v.ctx;
      int rc = 0;
      tableref *t = bound_ref("PARTS" + suffix, files.path, files.dict, &rc);
      EXPECT_EQ(rc, c.rc) << c.what;
      if (rc != 0) {
        EXPECT_EQ(last_msgno(), KQMSG_NOT_ADMIN) << c.what;
      } else {
        EXPECT_NE(t->fd->fd_sqlinfo->si_access & SQLA_READ, 0u) << c.what;
      }
      // The context is a member of v, not of st, so the link is cut before st is torn down at the
      // end of the pass.
      Curstmt->stmt = nullptr;
      // Reset inside the loop, because the next pass builds its tables before it switches to its
      // own user.
      velmora::pp_set(PPS_EUID, 0);
    }
  });
}

// The separator is field 2 of the dictionary's @KEY_SEPARATOR item and must come down to one
// usable byte. Empty text, the byte 0x80 and the two characters "ab" are refused. Of a multivalued
// field the first value counts, so 0xFB, a value mark and "x" give 0xFB.
TEST(TableRefs, KeySeparatorsOfTablesWithoutSica) {
  in_engine([](AttachedEngine &eng) {
    const std::string root = eng.home().root();
    records_file(root + "/PLAIN", {});
    struct Case {
      std::string separator;
      int rc;
      unsigned char expect;
    } cases[] = {{"\x80", -1, 0},
                 {"ab", -1, 0},
                 {"", -1, 0},
                 {"\xFB", 0, 0xFB},
                 {"-", 0, '-'},
                 {"\xFB\xFD"
                  "x",
                  0, 0xFB}};
    for (const Case &c : cases) {
      // The dictionary is rewritten before each bind. The literal is split after \xFE because the
      // A that follows is a hex digit and would otherwise be read as part of the escape.
      records_file(root + "/D_PLAIN", {{"@KEY", "PH\xFE"
                                                "A B"},
                                       {"@KEY_SEPARATOR", "X\xFE" + c.separator}});
      Statement st;
      // Both codes start as failures, so a step that sets nothing cannot pass for success. They
      // are kept apart because a bad separator must let the open succeed and fail the bind.
      int open_rc = -1, bind_rc = -1;
      tableref *t = bound_ref("PLAIN", root + "/PLAIN", root + "/D_PLAIN", &open_rc, &bind_rc);
      ASSERT_EQ(open_rc, 0);
      EXPECT_EQ(bind_rc, c.rc) << c.separator;
      if (c.rc != 0) {
        EXPECT_EQ(last_msgno(), KQMSG_KEY_SEPARATOR_INVALID) << c.separator;
        continue;
      }
      EXPECT_EQ(t->key_separator, c.expect) << c.separator;
      // The two words of the @KEY phrase "A B" give two key parts, and the phrase itself is kept
      // in the reference.
      EXPECT_EQ(t->key_parts, 2);
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(t->key_phrase.data), t->key_phrase.length), "A B");
    }
  });
}

// Both pointers name the same outdated paths and differ in field 1 alone, which decides whether
// the catalog may replace them. The SQL-made one ends with T2's path in acct2; the other fails to
// open and keeps /old/T2.
TEST(TableRefs, AnSqlPointerToAMovedTableIsRewrittenAndAUsersIsNot) {
  in_engine([](AttachedEngine &eng) {
    const Catalog c = make_catalog(eng, eng.home().root());
    const std::string sql_made = std::string(SQL_POINTER_TEXT) + "\xFE"
                                                                 "/old/T2\xFE"
                                                                 "/old/D_T2";
    const std::string users = "F\xFE"
                              "/old/T2\xFE"
                              "/old/D_T2";
    struct Case {
      const char *what;
      std::string pointer;
      int rc;
      std::string voc_path;
    } cases[] = {{"made by SQL", sql_made, 0, c.path(c.acct2, "T2")},
                 {"made by a user", users, -1, "/old/T2"}};
    for (const Case &k : cases) {
      int status = 0;
      // Writes the pointer afresh for each case, so the second does not start from the record the
      // first one had rewritten.
      ASSERT_EQ(DBwrite(&VOC, view_of("S2.T2"), view_of(k.pointer), 0, &status), 0);
      Statement st;
      int rc = 0;
      bound_ref("S2.T2", "/old/T2", "/old/D_T2", &rc);
      EXPECT_EQ(rc, k.rc) << k.what;
      // Reads the pointer back from the VOC file, which shows that the new path was stored and not
      // just used for this one open.
      STR rec = DBread(&VOC, view_of("S2.T2"), &status);
      EXPECT_EQ(field_n(take(rec), 2), k.voc_path) << k.what;
    }
  });
}

// "KEY" names must be in the dictionary and also among the reference's unnested columns. NOPE
// fails the first condition; NAME exists at field 1 but fails the second, since the columns are
// fields 2 and 3. STABLE and UNSTABLE give no key columns, just flags, and "ORDER QTY" is passed
// over without an error.
TEST(TableRefs, TheAssociationKeyOfAnUnnestedReference) {
  in_engine([](AttachedEngine &eng) {
    AsUser owner(kPartsOwner);
    const std::string root = eng.home().root();
    records_file(root + "/PLAIN", {});
    struct Case {
      std::string assoc_key;
      int rc;
      std::vector<int> key; // the association key array, count first
      std::uint32_t flags;  // the association record's kind and order code
    } cases[] = {
        {"KEY QTY", 0, {1, 2}, 0},
        {"KEY QTY\xFD"
         "PRICE",
         0,
         {2, 2, 3},
         0},
        {"STABLE", 0, {0}, 1u | (2u << 2)},
        {"UNSTABLE", 0, {0}, 1u},
        {"KEY NOPE", -1, {0}, 0},
        {"KEY NAME", -1, {0}, 0},
        {"ORDER QTY", 0, {0}, 0},
    };
    for (const Case &c : cases) {
      records_file(root + "/D_PLAIN", {{"@ASSOC_KEY.LINES", "X\xFE" + c.assoc_key},
                                       {"NAME", "D\xFE"
                                                "1"},
                                       {"QTY", "D\xFE"
                                               "2"},
                                       {"PRICE", "D\xFE"
                                                 "3"}});
      Statement st;
      tableref *t = bound_ref("PLAIN", root + "/PLAIN", root + "/D_PLAIN");
      ASSERT_NE(t->dict, nullptr);
      // Set after bound_ref, so the bind does not see an unnested name. ResolveTableRefColumns
      // then looks up "@ASSOC_KEY." followed by this name.
      t->pointer_unnest = velmora::strtext::owned(std::string("LINES"));
      // Filled by hand in the form a bind leaves: the count first, then that many field numbers,
      // here QTY at 2 and PRICE at 3.
      t->key_positions[0] = 2;
      t->key_positions[1] = 2;
      t->key_positions[2] = 3;
      Warnmode = 1;
      EXPECT_EQ(ResolveTableRefColumns(t), c.rc) << c.assoc_key;
      if (c.rc != 0) {
        EXPECT_EQ(last_msgno(), KQMSG_ASSOC_KEY_ITEM) << c.assoc_key;
        continue;
      }
      // Slot 0 holds the count, so count + 1 numbers are compared: QTY and PRICE as keys give {2,
      // 2, 3}, two columns at fields 2 and 3.
      EXPECT_EQ(std::vector<int>(t->assoc_key, t->assoc_key + 1 + t->assoc_key[0]), c.key) << c.assoc_key;
      // A reference without an association record counts as flags 0. For STABLE the low four bits
      // are 1 | (2 << 2) = 9, for UNSTABLE 1.
      EXPECT_EQ(t->assoc != nullptr ? t->assoc->flags & 0xFu : 0u, c.flags) << c.assoc_key;
    }
  });
}

TEST(TableRefs, AnUpdateOfListedColumnsMaySetOnlyThose) {
  in_engine([](AttachedEngine &eng) {
    const Sica rec = parts_updatable_name_only(kReader);
    PartsFiles files(eng, "PARTS", &rec);
    AsUser reader(kReader);
    Statement st;
    Curstmt->header->kind = STMT_UPDATE;
    int rc = -1;
    tableref *t = bound_ref("PARTS", files.path, files.dict, &rc);
    ASSERT_EQ(rc, 0);
    // Without this bit the table would not be limited by column, and the calls below would prove
    // nothing about the list.
    ASSERT_NE(t->fd->fd_sqlinfo->si_access & SQLA_COLUMNS, 0u);
    STR v{0, nullptr};
    EXPECT_EQ(GetColumnDefault(1, 0, view_of("NAME"), t, &v, STMT_UPDATE), 0);
    Warnmode = 1;
    // The same column and reference are used again below with an INSERT kind and accepted, so the
    // refusal comes from the UPDATE kind together with the column list.
    EXPECT_EQ(GetColumnDefault(2, 0, view_of("QTY"), t, &v, STMT_UPDATE), -1);
    EXPECT_EQ(last_msgno(), KQMSG_UPDATE_COLUMN_DENIED);
    // An INSERT of a table takes the SICA's default.
    EXPECT_EQ(GetColumnDefault(2, 0, view_of("QTY"), t, &v, STMT_INSERT_VALUES), 0);
    EXPECT_EQ(take(v), "1");
  });
}

namespace {

// The query layer's correlative stood in for: "code(value)".
STR shown_correlative(STR, STR, STR value, STR correl) {
  const auto t = [](STR v) {
    return v.length > 0 ? std::string(reinterpret_cast<const char *>(v.data), static_cast<size_t>(v.length))
                        : std::string();
  };
  return velmora::strtext::owned(t(correl) + "(" + t(value) + ")");
}

} // namespace

TEST(TableRefs, AnUnnestedDictionaryItemGivesItsKeyPositions) {
  in_engine([](AttachedEngine &eng) {
    // Starts from a copy of the installed routines and swaps one, so the others keep working when
    // the set is installed again.
    velmora::views::ViewEngineRoutines routines = velmora::views::view_engine();
    routines.apply_correlative = shown_correlative;
    velmora::views::install_view_engine(routines);
    AsUser owner(kPartsOwner);
    const std::string root = eng.home().root();
    records_file(root + "/PLAIN", {});
    // Field 2 is the item's position, field 4 its correlative and field 7 its association. CTRL
    // has no association of its own but names fields 3 and 4 in its correlative "C;3;4".
    records_file(root + "/D_PLAIN", {{"QTY", "D\xFE"
                                             "2\xFE\xFEQ\xFE"
                                             "5R\xFEM\xFELINES"},
                                     {"PRICE", "D\xFE"
                                               "3\xFE\xFEP\xFE"
                                               "5R\xFEM\xFELINES"},
                                     {"CTRL", "A\xFE"
                                              "2\xFE\xFE"
                                              "C;3;4"},
                                     {"LINES", "PH\xFEQTY PRICE"},
                                     {"BROKEN", "PH\xFEQTY NOPE"},
                                     {"LONELY", "PH\xFEPRICE"}});
    // pointer: the unnest name after the bind; a controlling attribute's
    // is its field 2 through its field-4 correlative.
    struct Case {
      std::string unnest;
      int rc;
      std::vector<int> positions;
      std::string saved, pointer;
    } cases[] = {
        {"QTY", 0, {1, 2}, "", "QTY"},       {"CTRL", 0, {3, 2, 3, 4}, "CTRL", "C;3;4(2)"},
        {"LINES", 0, {2, 2, 3}, "", "LINES"}, {"BROKEN", 1, {}, "", ""},
        {"LONELY", -1, {}, "", ""},           {"MISSING", -1, {}, "", ""},
    };
    // CTRL traced: its own field 2, then 3 and 4 from the correlative, give {3, 2, 3, 4}. The
    // phrase LINES gives QTY and PRICE, {2, 2, 3}. A phrase with an unknown word returns 1, while
    // a missing item returns -1.
    for (const Case &c : cases) {
      Statement st;
      const std::string rec = "F\xFE" + root + "/PLAIN\xFE" + root + "/D_PLAIN";
      fileref *f = FindOrAddFileRef(Curstmt, view_of("PLAIN"), 0, view_of(rec));
      STR none{0, nullptr};
      tableref *t = NewTableRef(f, nullptr, 0, nullptr, 0, -1, none, nullptr, none);
      ASSERT_EQ(OpenSqlTable(Curqblock, t, DBO_ALLOW_T41), 0);
      // The name has to go in between the open and the bind, which is why the reference is built
      // step by step here instead of through bound_ref.
      t->pointer_unnest = velmora::strtext::owned(c.unnest);
      Warnmode = 1;
      EXPECT_EQ(BindTableRef(t), c.rc) << c.unnest;
      if (c.rc != 0) continue;
      EXPECT_EQ(std::vector<int>(t->key_positions, t->key_positions + 1 + t->key_positions[0]), c.positions)
          << c.unnest;
      // A controlling attribute has its name replaced by the correlative's result, so the original
      // is kept in saved_unnest. The other forms leave that field empty.
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(t->saved_unnest.data), t->saved_unnest.length),
                c.saved)
          << c.unnest;
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(t->pointer_unnest.data),
                            t->pointer_unnest.length > 0 ? static_cast<size_t>(t->pointer_unnest.length) : 0),
                c.pointer)
          << c.unnest;
      EXPECT_EQ(t->unnest_state, 1) << c.unnest;
    }
  });
}

// Here the association comes from the table's SICA at the open, with no bind. "2 1" becomes {2, 2,
// 1}, in the entry's order. A name the SICA lacks still gets an association record, with the blank
// order and both positions 0.
TEST(TableRefs, AFilePointersUnnestedAssociationIsFoundInTheSica) {
  in_engine([](AttachedEngine &eng) {
    AsUser owner(kPartsOwner);
    Sica rec = parts_table();
    sicaassoc lines{const_cast<char *>("LINES"), const_cast<char *>("2 1"), const_cast<char *>("10"), 1u, 0};
    rec.apply(DBadd_sica_assoc(rec.get(), &lines), "LINES");
    rec.seal();
    PartsFiles files(eng, "PARTS", &rec);
    struct Case {
      std::string unnest;
      std::vector<int> positions;
      bool blank;
    } cases[] = {{"LINES", {2, 2, 1}, false}, {"OTHER", {2, 0, 0}, true}};
    for (const Case &c : cases) {
      Statement st;
      const std::string ptr = "F\xFE" + files.path + "\xFE" + files.dict;
      fileref *f = FindOrAddFileRef(Curstmt, view_of("PARTS"), 0, view_of(ptr));
      STR none{0, nullptr};
      tableref *t = NewTableRef(f, nullptr, 0, nullptr, 0, -1, none, nullptr, none);
      // Unlike the dictionary case, the name must be set before OpenSqlTable, since that call does
      // the lookup.
      t->pointer_unnest = velmora::strtext::owned(c.unnest);
      ASSERT_EQ(OpenSqlTable(Curqblock, t, DBO_ALLOW_T41), 0) << c.unnest;
      ASSERT_NE(t->assoc, nullptr) << c.unnest;
      EXPECT_EQ(t->assoc->ordercol == ASSOC_BLANK_ORDER, c.blank) << c.unnest;
      EXPECT_EQ(std::vector<int>(t->key_positions, t->key_positions + 1 + t->key_positions[0]), c.positions)
          << c.unnest;
    }
  });
}
