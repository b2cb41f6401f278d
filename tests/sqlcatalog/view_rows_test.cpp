// Views at work: the column map read from a view's SICA, defaults through
// two nested views, the base row a probe and an insert through a view
// build (SICA defaults, the view's values, the constant its condition
// fixes), WITH CHECK OPTION cascaded and local, an UPDATE that reaches no
// base column, the saved images, a view row built for the outer statement,
// the stored table's indexes a symmetric view lends its columns.
// The base table's row writers, key probe, column values and condition are
// test doubles installed in the query layer's place.
#include <map>

#include "view_fixture.h"

using namespace velmora::test;
using velmora::views::ViewEngineRoutines;

namespace {

std::string str(STR s) {
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), s.length) : std::string();
}

// What the doubles saw.
struct Seen {
  int writes = 0;
  std::string key, record;
  int probes = 0;
} g_seen;

// The base rows of the tests' tables: a condition "column = constant"
// compared on the row of the column's table.
int eval_condition(queryblock *, prednode *p) {
  const coldesc *c = p->operand1->column;
  const std::string value = field_n(str(c->tref->record_buf), c->loc);
  return value == str(p->operand2->value) ? 1 : 0;
}
int write_row(fdesc *fd, queryblock *block, tableref *, STR, STR, STR key, STR record, int flags,
              int *status) {
  if (ViewContextOf(fd) != nullptr) return ViewUpdateRow(fd, block, key, record, flags, status);
  ++g_seen.writes;
  g_seen.key = str(key);
  g_seen.record = str(record);
  return 0;
}
int probe_row(queryblock *, tableref *, STR key) {
  ++g_seen.probes;
  g_seen.key = str(key);
  return 0;
}
int delete_row(fdesc *, queryblock *, tableref *, STR key, STR record, STR, STR, int, int *) {
  ++g_seen.writes;
  g_seen.key = str(key);
  g_seen.record = str(record);
  return 0;
}
// The view statement's next row: key and record of its current row.
int fetch(sqlstmt *s) {
  s->view_key = velmora::strtext::owned(std::string("K1"));
  s->row = velmora::strtext::owned(std::string("R1"));
  return 0;
}
STR eval_column(queryblock *, coldesc *c, exprnode *) {
  return velmora::strtext::owned("v" + std::to_string(c->keypart) + "." + std::to_string(c->loc));
}

// Installs the doubles over the query layer's routines for the scope.
struct Doubles {
  ViewEngineRoutines saved = velmora::views::view_engine();
  Doubles() {
    ViewEngineRoutines r = saved;
    r.eval_condition = eval_condition;
    r.insert_row = write_row;
    r.update_row = write_row;
    r.probe_row = probe_row;
    r.eval_column = eval_column;
    r.delete_row = delete_row;
    r.fetch = fetch;
    velmora::views::install_view_engine(r);
    g_seen = Seen{};
  }
  ~Doubles() { velmora::views::install_view_engine(saved); }
};

// The view columns of a view showing the whole of PARTS.
std::vector<sicacol> all_columns() {
  return {column("ORD", SICA_COL_KEY, SQLT_CHAR, 10, nullptr, "10L"),
          column("LINE", SICA_COL_KEY, SQLT_INT, 0, nullptr, "5R"),
          column("NAME", 0, SQLT_VARCHAR, 254, nullptr, "20T"), column("QTY", 0, SQLT_INT, 0, nullptr, "5R")};
}
const char kAllMap[] = "30001-1-30001 30002-1-30002 1-1-1 2-1-2";

// PARTS bound in a statement, and a plain query reading the views.
struct Base {
  AsUser owner{kPartsOwner};
  PartsFiles files;
  Statement st;
  tableref *parts;
  OuterStatement outer{STMT_LIST};
  explicit Base(AttachedEngine &eng, const std::string &name = "PARTS") : files(eng, name) {
    parts = bound_ref(name, files.path, files.dict);
  }
  // The base row the views built goes before the statement frees PARTS.
  ~Base() {
    velmora::strtext::release(parts->key_buf);
    velmora::strtext::release(parts->record_buf);
  }
  std::unique_ptr<OpenView> view(const std::string &name, const Sica &rec, tableref *base,
                                 queryblock *outer_block) {
    make_table(files.root + "/" + name, rec);
    return std::make_unique<OpenView>(files.root + "/" + name, name, outer_block, base);
  }
};

coldesc field_of(tableref *t, int loc) {
  coldesc c{};
  c.tref = t;
  c.kind = COL_FIELD;
  c.loc = loc;
  return c;
}

} // namespace

TEST(ViewState, TheColumnMapHiddenConstantsAndChainedColumns) {
  in_engine([](AttachedEngine &eng) {
    Base b(eng);
    // One key column: item 30001-1-30000 goes to the first entry as 30000.
    auto one = b.view("V1",
                      view_sica({column("ORD", SICA_COL_KEY, SQLT_CHAR, 10, nullptr, "10L"),
                                 column("NAME", 0, SQLT_VARCHAR, 254, nullptr, "20T")},
                                VIEWOPT_UPDATABLE, "30001-1-30000 1-1-1"),
                      b.parts, b.outer.block);
    ASSERT_EQ(one->read(), 0);
    viewstate *s = one->state();
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->map[0].view_column, VIEW_KEY_BASE);
    EXPECT_EQ(s->map[0].base_column, VIEW_KEY_BASE);
    EXPECT_EQ(FindViewColumn(s, VIEW_KEY_BASE + 1), 0);
    EXPECT_EQ(FindViewColumn(s, 1), 1);
    EXPECT_EQ(FindViewColumn(s, 2), -1);
    EXPECT_TRUE(s->outermost);
    EXPECT_TRUE(s->outer_query);
    // WHERE QTY = 7 AND NAME = QTY: QTY is not shown, so it becomes a hidden
    // constant; the entry of view column 2 is absent, so nothing is chained.
    coldesc qty = field_of(b.parts, 2), name = field_of(b.parts, 1), qty2 = field_of(b.parts, 2);
    auto *cond = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
    cond->op = PRED_AND;
    cond->left = equals(column_node(&qty), constant_node("7"));
    cond->right = equals(column_node(&name), column_node(&qty2));
    auto all = b.view("V2", view_sica(all_columns(), VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC, kAllMap), b.parts,
                      b.outer.block);
    all->query->where = cond;
    ASSERT_EQ(all->read(), 0);
    // In the view that shows QTY, NAME = QTY chains NAME to QTY's entry.
    viewstate *a = all->state();
    ASSERT_NE(a->map[3].chain, nullptr);
    EXPECT_EQ(a->map[3].chain->base_column, 1);
    EXPECT_EQ(a->hidden, nullptr);
    // A row through it: QTY's value reaches NAME too; a two-part key is
    // split at the reference's separator and joined with the base's.
    ViewPrepareRow(a, view_of("A-2"),
                   view_of("Nm\xFE"
                           "9"),
                   '-', 1);
    EXPECT_EQ(str(b.parts->key_buf), "A\xFB"
                                     "2");
    EXPECT_EQ(str(b.parts->record_buf), "9\xFE"
                                        "9");
    EXPECT_EQ(a->row_valid[0], 1);
    all->query->where = nullptr;
    // The first view with the same condition: QTY hidden with its constant.
    one->query->where = cond;
    ASSERT_EQ(one->read(), 0);
    ASSERT_NE(one->state()->hidden, nullptr);
    EXPECT_EQ(one->state()->hidden->base_column, 2);
    EXPECT_EQ(str(one->state()->hidden->stored), "7");
    // A view whose column 1 shows QTY: NAME = 'X' names base field 1, which
    // the view does not show, so it is hidden although the view has a
    // column 1; an equality naming QTY chains to the entry showing QTY.
    coldesc name3 = field_of(b.parts, 1), qty3 = field_of(b.parts, 2), line3 = field_of(b.parts, 0);
    line3.keypart = 2;
    auto shows_qty = b.view("V3",
                            view_sica({column("ORD", SICA_COL_KEY, SQLT_CHAR, 10, nullptr, "10L"),
                                       column("QTY", 0, SQLT_INT, 0, nullptr, "5R")},
                                      VIEWOPT_UPDATABLE, "30001-1-30000 1-1-2"),
                            b.parts, b.outer.block);
    auto *both = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
    both->op = PRED_AND;
    both->left = equals(column_node(&name3), constant_node("X"));
    both->right = equals(column_node(&line3), column_node(&qty3));
    shows_qty->query->where = both;
    ASSERT_EQ(shows_qty->read(), 0);
    viewstate *q = shows_qty->state();
    ASSERT_NE(q->hidden, nullptr);
    EXPECT_EQ(q->hidden->base_column, 1);
    EXPECT_EQ(str(q->hidden->stored), "X");
    EXPECT_EQ(q->hidden->chain, nullptr);
    ASSERT_NE(q->map[1].chain, nullptr);
    EXPECT_EQ(q->map[1].chain->base_column, VIEW_KEY_BASE + 2);
  });
}

TEST(ViewState, DefaultsReachTheBaseTableThroughTwoViews) {
  in_engine([](AttachedEngine &eng) {
    Base b(eng);
    auto inner = b.view("V1", view_sica(all_columns(), VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC, kAllMap),
                        b.parts, nullptr);
    auto outer = b.view("V2",
                        view_sica({column("ORD", SICA_COL_KEY, SQLT_CHAR, 10, nullptr, "10L"),
                                   column("LINE", SICA_COL_KEY, SQLT_INT, 0, nullptr, "5R"),
                                   column("QTY", 0, SQLT_INT, 0, nullptr, "5R")},
                                  VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC, "30001-1-30001 30002-1-30002 1-1-2"),
                        &inner->ref, b.outer.block);
    inner->ctx.view_block = outer->query;
    ASSERT_EQ(outer->read(), 0);
    ASSERT_EQ(inner->read(), 0);
    EXPECT_FALSE(inner->state()->outermost);
    STR v{0, nullptr};
    EXPECT_EQ(GetColumnDefault(1, 0, view_of("QTY"), &outer->ref, &v, STMT_INSERT_VALUES), 0);
    EXPECT_EQ(take(v), "1");
    EXPECT_EQ(GetColumnDefault(0, 1, view_of("ORD"), &outer->ref, &v, STMT_INSERT_VALUES), 0);
    EXPECT_EQ(take(v), std::string(1, '\x80'));
    // A column the view does not map: no default, and an UPDATE is told.
    Warnmode = 1;
    EXPECT_EQ(GetColumnDefault(2, 0, view_of("X"), &outer->ref, &v, STMT_INSERT_VALUES), -1);
    EXPECT_EQ(GetColumnDefault(2, 0, view_of("X"), &outer->ref, &v, STMT_UPDATE), -1);
    EXPECT_EQ(last_msgno(), KQMSG_VIEW_COLUMN_UNMAPPED);
  });
}

TEST(ViewRows, AProbeAndInsertCarryDefaultsValuesAndTheViewsConstant) {
  in_engine([](AttachedEngine &eng) {
    Base b(eng);
    Doubles d;
    auto v = b.view("V3",
                    view_sica({column("ORD", SICA_COL_KEY, SQLT_CHAR, 10, nullptr, "10L"),
                               column("LINE", SICA_COL_KEY, SQLT_INT, 0, nullptr, "5R"),
                               column("NAME", 0, SQLT_VARCHAR, 254, nullptr, "20T")},
                              VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC, "30001-1-30001 30002-1-30002 1-1-1"),
                    b.parts, b.outer.block);
    coldesc qty = field_of(b.parts, 2);
    v->query->where = equals(column_node(&qty), constant_node("7"));
    ASSERT_EQ(v->read(), 0);
    // The probe fills the base row with the SICA defaults, then the view's
    // values and the hidden constant.
    EXPECT_EQ(ViewProbeRow(&v->ref,
                           view_of("A\xFB"
                                   "2"),
                           view_of("Nm")),
              0);
    EXPECT_EQ(g_seen.probes, 1);
    EXPECT_EQ(g_seen.key, "A\xFB"
                          "2");
    int status = 0;
    EXPECT_EQ(ViewInsertRow(&v->file->fd, Curstmt, STR{0, nullptr}, STR{0, nullptr}, 0, &status), 0);
    EXPECT_EQ(g_seen.writes, 1);
    EXPECT_EQ(g_seen.key, "A\xFB"
                          "2");
    EXPECT_EQ(g_seen.record, "Nm\xFE"
                             "7");
    // Without the constant's column the view's default for QTY (1) goes in.
    FreePredTree(v->query->where);
    v->query->where = nullptr;
    ASSERT_EQ(v->read(), 0);
    EXPECT_EQ(ViewProbeRow(&v->ref,
                           view_of("B\xFB"
                                   "1"),
                           view_of("Two")),
              0);
    EXPECT_EQ(ViewInsertRow(&v->file->fd, Curstmt, STR{0, nullptr}, STR{0, nullptr}, 0, &status), 0);
    EXPECT_EQ(g_seen.record, "Two\xFE"
                             "1");
    // A view that is not updatable refuses.
    auto ro = b.view("V4", view_sica(all_columns(), 0, ""), b.parts, b.outer.block);
    ASSERT_EQ(ro->read(), 0);
    Warnmode = 1;
    EXPECT_EQ(ViewInsertRow(&ro->file->fd, Curstmt, STR{0, nullptr}, STR{0, nullptr}, 0, &status), -1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(last_msgno(), KQMSG_TYPE41);
  });
}

TEST(ViewRows, ACascadedCheckTestsTheViewsBeneathAndALocalOneOnlyItsOwn) {
  in_engine([](AttachedEngine &eng) {
    struct Case {
      const char *what;
      std::uint32_t option;
      const char *record;
      int rc;
      int writes;
    } cases[] = {
        {"cascaded, the inner condition fails", VIEWOPT_CHECK,
         "X\xFE"
         "5",
         -1, 0},
        {"local, only the outer condition is tested", VIEWOPT_CHECK | VIEWOPT_LOCAL,
         "X\xFE"
         "5",
         0, 1},
        {"cascaded, both hold", VIEWOPT_CHECK,
         "X\xFE"
         "7",
         0, 1},
        {"the outer condition fails", VIEWOPT_CHECK | VIEWOPT_LOCAL,
         "Y\xFE"
         "7",
         -1, 0},
        {"no check option", 0,
         "Y\xFE"
         "5",
         0, 1},
    };
    int n = 0;
    for (const Case &c : cases) {
      const std::string s = std::to_string(++n);
      Base b(eng, "PARTS" + s);
      Doubles d;
      auto inner = b.view("VIN" + s, view_sica(all_columns(), VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC, kAllMap),
                          b.parts, nullptr);
      auto outer = b.view("VOUT" + s,
                          view_sica(all_columns(), VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC | c.option, kAllMap),
                          &inner->ref, b.outer.block);
      inner->ctx.view_block = outer->query;
      coldesc qty = field_of(b.parts, 2), name = field_of(&inner->ref, 1);
      inner->query->where = equals(column_node(&qty), constant_node("7"));
      outer->query->where = equals(column_node(&name), constant_node("X"));
      ASSERT_EQ(outer->read(), 0);
      ASSERT_EQ(inner->read(), 0);
      Warnmode = 1;
      int status = 0;
      const int rc = ViewUpdateRow(&outer->file->fd, Curstmt,
                                   view_of("A\xFB"
                                           "2"),
                                   view_of(c.record), 0, &status);
      EXPECT_EQ(rc, c.rc) << c.what;
      EXPECT_EQ(g_seen.writes, c.writes) << c.what;
      if (c.rc != 0) {
        EXPECT_EQ(last_msgno(), KQMSG_VIEW_CHECK_FAILED) << c.what;
      }
      if (c.writes == 1) {
        EXPECT_EQ(g_seen.key, "A\xFB"
                              "2")
            << c.what;
        EXPECT_EQ(g_seen.record, c.record) << c.what;
      }
      // The base rows are left as they were.
      EXPECT_EQ(str(b.parts->key_buf), "") << c.what;
      EXPECT_EQ(str(inner->ref.key_buf), "") << c.what;
    }
  });
}

TEST(ViewRows, AnUpdateReachingNoBaseColumnWritesNothing) {
  in_engine([](AttachedEngine &eng) {
    Base b(eng);
    Doubles d;
    auto v = b.view(
        "V5", view_sica({column("NAME", 0, SQLT_VARCHAR, 254, nullptr, "20T")}, VIEWOPT_UPDATABLE, "1-1-1"),
        b.parts, b.outer.block);
    ASSERT_EQ(v->read(), 0);
    int status = 0;
    EXPECT_EQ(ViewUpdateRow(&v->file->fd, Curstmt, STR{0, nullptr}, STR{0, nullptr}, 0, &status), 0);
    EXPECT_EQ(g_seen.writes, 0);
    EXPECT_EQ(v->state()->row_valid[0], 0);
    EXPECT_EQ(ViewUpdateRow(&v->file->fd, Curstmt, STR{0, nullptr}, view_of("New"), 0, &status), 0);
    EXPECT_EQ(g_seen.writes, 1);
    EXPECT_EQ(g_seen.record, "New");
  });
}

TEST(ViewRows, TheSavedImagesMoveCopyAndSwap) {
  in_engine([](AttachedEngine &eng) {
    Base b(eng);
    auto v = b.view("V6", view_sica(all_columns(), VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC, kAllMap), b.parts,
                    b.outer.block);
    ASSERT_EQ(v->read(), 0);
    viewstate *s = v->state();
    auto set_current = [&](const std::string &k) {
      velmora::strtext::release(b.parts->key_buf);
      b.parts->key_buf = velmora::strtext::owned(k);
    };
    auto now = [&] { return str(b.parts->key_buf); };
    set_current("cur");
    ViewResetState(s, 0, VIEW_COPY_FIRST);
    EXPECT_EQ(str(s->first[0].key), "cur");
    EXPECT_EQ(now(), "cur");
    ViewResetState(s, 0, VIEW_SAVE_SECOND);
    EXPECT_EQ(str(s->second[0].key), "cur");
    EXPECT_EQ(now(), "");
    set_current("other");
    ViewResetState(s, 0, VIEW_SWAP_SECOND);
    EXPECT_EQ(now(), "cur");
    EXPECT_EQ(str(s->second[0].key), "other");
    ViewResetState(s, 0, VIEW_SAVE_THIRD);
    ViewResetState(s, 0, VIEW_SWAP_THIRD);
    EXPECT_EQ(now(), "cur");
    EXPECT_EQ(str(s->third[0].key), "");
    ViewResetState(s, 0, VIEW_SAVE_FIRST);
    EXPECT_EQ(str(s->first[0].key), "cur");
    ViewResetState(s, 0, VIEW_RESTORE_FIRST);
    EXPECT_EQ(now(), "cur");
    EXPECT_EQ(str(s->first[0].key), "");
    ViewResetState(s, 0, 8); // outside 1 to 7: nothing
    EXPECT_EQ(now(), "cur");
  });
}

TEST(ViewRows, TheViewRowIsBuiltWhenTheOuterQueryNeedsItsKey) {
  in_engine([](AttachedEngine &eng) {
    Base b(eng);
    Doubles d;
    auto v = b.view("V7", view_sica(all_columns(), VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC, kAllMap), b.parts,
                    b.outer.block);
    OutputColumns cols;
    cols.add(v->query, b.parts, "ORD", 0, 1);
    cols.add(v->query, b.parts, "LINE", 0, 2);
    cols.add(v->query, b.parts, "NAME", 1, 0);
    cols.add(v->query, b.parts, "QTY", 2, 0);
    ASSERT_EQ(v->read(), 0);
    // The outer statement is a query: building is put off ...
    EXPECT_EQ(BuildViewRow(&v->ctx, 0), 0);
    EXPECT_EQ(v->state()->row_state, 0);
    EXPECT_NE(v->ctx.flags & VIEWCTX_ROW_BUILT, 0u);
    // ... until the outer statement asks for the row's key.
    SetViewRowKey(&v->ref);
    EXPECT_EQ(v->state()->row_state, 1);
    EXPECT_EQ(str(v->ref.key_buf), "v1.0\xFBv2.0");
    EXPECT_EQ(str(v->ref.record_buf), "v0.1\xFEv0.2");
  });
}

TEST(ViewRows, AProbeFailingTheCheckDeletesAndTheScanThroughAView) {
  in_engine([](AttachedEngine &eng) {
    Base b(eng);
    Doubles d;
    auto v =
        b.view("V8", view_sica(all_columns(), VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC | VIEWOPT_CHECK, kAllMap),
               b.parts, b.outer.block);
    coldesc qty = field_of(b.parts, 2);
    v->query->where = equals(column_node(&qty), constant_node("7"));
    ASSERT_EQ(v->read(), 0);
    Warnmode = 1;
    // A probe whose row fails the view's condition answers 950192.
    EXPECT_EQ(ViewProbeRow(&v->ref,
                           view_of("A\xFB"
                                   "2"),
                           view_of("Nm\xFE"
                                   "5")),
              KQMSG_VIEW_CHECK_FAILED);
    EXPECT_EQ(last_msgno(), KQMSG_VIEW_CHECK_FAILED);
    EXPECT_EQ(g_seen.probes, 0);
    EXPECT_EQ(ViewProbeRow(&v->ref,
                           view_of("A\xFB"
                                   "2"),
                           view_of("Nm\xFE"
                                   "7")),
              0);
    EXPECT_EQ(g_seen.probes, 1);
    // A delete takes the base table's current row, or the first image.
    int status = 0;
    EXPECT_EQ(ViewDeleteRow(&v->file->fd, Curstmt, 0, 0, &status), 0);
    EXPECT_EQ(g_seen.key, "A\xFB"
                          "2");
    ViewResetState(v->state(), 0, VIEW_COPY_FIRST);
    EXPECT_EQ(ViewDeleteRow(&v->file->fd, Curstmt, 1, 0, &status), 0);
    EXPECT_EQ(g_seen.writes, 2);
    EXPECT_EQ(g_seen.record, "Nm\xFE"
                             "7");
    // The scan hands out the view statement's row, which the caller owns.
    STR key{0, nullptr}, record{0, nullptr};
    EXPECT_EQ(ViewScanRow(&v->ctx, &key, &record), 0);
    EXPECT_EQ(take(key), "K1");
    EXPECT_EQ(take(record), "R1");
    EXPECT_EQ(v->ctx.view_key.length, 0);
  });
}

TEST(ViewRows, AnUpdateThroughAnUnnestingViewWritesTheParentRowItRead) {
  in_engine([](AttachedEngine &eng) {
    Base b(eng);
    Doubles d;
    auto v = b.view("V9", view_sica(all_columns(), VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC, kAllMap), b.parts,
                    b.outer.block);
    ASSERT_EQ(v->read(), 0);
    v->ctx.flags |= VIEWCTX_UNNEST_PARENT;
    viewstate *s = v->state();
    auto set = [](STR &to, const std::string &text) {
      velmora::strtext::release(to);
      to = velmora::strtext::owned(text);
    };
    // The scan kept the parent row in the second image; another row is current.
    set(s->second[0].key, "P\xFB"
                          "1");
    set(s->second[0].record, "Old\xFE"
                             "3");
    set(b.parts->key_buf, "C\xFB"
                          "9");
    int status = 0;
    EXPECT_EQ(ViewUpdateRow(&v->file->fd, Curstmt,
                            view_of("P\xFB"
                                    "1"),
                            view_of("New\xFE"
                                    "4"),
                            0, &status),
              0);
    EXPECT_EQ(g_seen.writes, 1);
    EXPECT_EQ(g_seen.key, "P\xFB"
                          "1");
    EXPECT_EQ(g_seen.record, "New\xFE"
                             "4");
    // The swap is undone once: the current row and the image are as before.
    EXPECT_EQ(str(b.parts->key_buf), "C\xFB"
                                     "9");
    EXPECT_EQ(str(s->second[0].key), "P\xFB"
                                     "1");
    // A row that is neither the image's nor the current one is refused.
    Warnmode = 1;
    EXPECT_EQ(ViewUpdateRow(&v->file->fd, Curstmt,
                            view_of("Q\xFB"
                                    "1"),
                            view_of("New"), 0, &status),
              -1);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(last_msgno(), KQMSG_LIST_NAME_UNQUOTABLE);
    EXPECT_EQ(g_seen.writes, 1);
  });
}

TEST(ViewState, UsedMarksAndOutputColumnsOnTheirEntries) {
  in_engine([](AttachedEngine &eng) {
    Base b(eng);
    // A view that is not symmetric, read by a SORT: only the data entries of
    // the view columns the outer statement's output columns read are used.
    OuterStatement sort(STMT_SORT);
    auto v = b.view("VA", view_sica(all_columns(), VIEWOPT_UPDATABLE, kAllMap), b.parts, sort.block);
    OutputColumns outer_cols;
    outer_cols.add(sort.block, &v->ref, "QTY", 2, 0);
    ASSERT_EQ(v->read(), 0);
    const viewstate *s = v->state();
    EXPECT_EQ(s->map[0].used + s->map[1].used + s->map[2].used, 0);
    EXPECT_EQ(s->map[3].used, 1);
    // A symmetric view showing the key part twice: the first takes the key
    // entry, the second the next data entry.
    auto w = b.view("VB",
                    view_sica({column("ORD", SICA_COL_KEY, SQLT_CHAR, 10, nullptr, "10L"),
                               column("LINE", SICA_COL_KEY, SQLT_INT, 0, nullptr, "5R"),
                               column("ORD2", 0, SQLT_CHAR, 10, nullptr, "10L")},
                              VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC, "30001-1-30001 30002-1-30002 1-1-30001"),
                    b.parts, b.outer.block);
    OutputColumns cols;
    outcol *first = cols.add(w->query, b.parts, "ORD", 0, 1);
    outcol *line = cols.add(w->query, b.parts, "LINE", 0, 2);
    outcol *again = cols.add(w->query, b.parts, "ORD", 0, 1);
    ASSERT_EQ(w->read(), 0);
    EXPECT_EQ(w->state()->map[0].output, first);
    EXPECT_EQ(w->state()->map[1].output, line);
    EXPECT_EQ(w->state()->map[2].output, again);
  });
}

// Under an outer condition a symmetric view whose key is its table's lends
// the column it shows the index of the stored column (its map entry is then
// used), and the condition's comparison takes it; a view over that view
// lends it too. A view keyed otherwise (its key parts in another order), a
// view that is not symmetric, and one read without an outer condition lend
// none.
TEST(ViewState, ASymmetricViewLendsItsTablesIndexes) {
  in_engine([](AttachedEngine &eng) {
    Base b(eng);
    int name_index = 0; // stands for the index that serves NAME
    const char kSwappedKeys[] = "30001-1-30002 30002-1-30001 1-1-1 2-1-2";
    const struct {
      const char *name;
      std::uint32_t options;
      const char *map;
      bool condition, lent;
    } cases[] = {
        {"VI1", VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC, kAllMap, true, true},
        {"VI2", VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC, kSwappedKeys, true, false},
        {"VI3", VIEWOPT_UPDATABLE, kAllMap, true, false},
        {"VI4", VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC, kAllMap, false, false},
    };
    // The view's query shows the stored columns (a view that is not
    // symmetric has no entries for the key parts); NAME's has an index.
    auto show_parts = [&](queryblock *query, OutputColumns &cols, bool keys) {
      if (keys) {
        cols.add(query, b.parts, "ORD", 0, 1);
        cols.add(query, b.parts, "LINE", 0, 2);
      }
      cols.add(query, b.parts, "NAME", 1, 0);
      cols.last()->index = &name_index;
      cols.add(query, b.parts, "QTY", 2, 0);
    };
    for (const auto &c : cases) {
      OuterStatement outer(STMT_SSELECT);
      auto v = b.view(c.name, view_sica(all_columns(), c.options, c.map), b.parts, outer.block);
      OutputColumns cols;
      show_parts(v->query, cols, (c.options & VIEWOPT_SYMMETRIC) != 0);
      coldesc name = field_of(&v->ref, 1);
      v->ref.columns = &name;
      if (c.condition) outer.block->where = equals(column_node(&name), constant_node("bolt"));
      ASSERT_EQ(v->read(), 0);
      void *expected = c.lent ? &name_index : nullptr;
      EXPECT_EQ(name.index, expected) << c.name;
      EXPECT_EQ(v->state()->map[2].used, c.lent ? 1 : 0) << c.name;
      if (c.condition) {
        EXPECT_EQ(outer.block->where->index_info[0], expected) << c.name;
        EXPECT_EQ(outer.block->where->operand1->index_info[0], expected) << c.name;
      }
      v->ref.columns = nullptr;
      FreePredTree(outer.block->where);
      outer.block->where = nullptr;
    }
    // Through a view over the view: the outer view's NAME shows the inner
    // view's, which shows the stored column.
    OuterStatement outer(STMT_SSELECT);
    auto inner = b.view("VI5", view_sica(all_columns(), VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC, kAllMap), b.parts,
                        nullptr);
    OutputColumns cols;
    show_parts(inner->query, cols, true);
    auto over = b.view("VI6", view_sica(all_columns(), VIEWOPT_UPDATABLE | VIEWOPT_SYMMETRIC, kAllMap),
                       &inner->ref, outer.block);
    inner->ctx.view_block = over->query;
    inner->ref.key_parts = 2; // as binding the reference counts the view's key parts
    OutputColumns inner_cols;
    inner_cols.add(over->query, &inner->ref, "ORD", 0, 1);
    inner_cols.add(over->query, &inner->ref, "LINE", 0, 2);
    inner_cols.add(over->query, &inner->ref, "NAME", 1, 0);
    inner_cols.add(over->query, &inner->ref, "QTY", 2, 0);
    ASSERT_EQ(inner->read(), 0);
    coldesc name = field_of(&over->ref, 1);
    over->ref.columns = &name;
    outer.block->where = equals(constant_node("bolt"), column_node(&name));
    ASSERT_EQ(over->read(), 0);
    EXPECT_EQ(name.index, &name_index);
    EXPECT_EQ(outer.block->where->index_info[0], &name_index);
    over->ref.columns = nullptr;
    FreePredTree(outer.block->where);
    outer.block->where = nullptr;
  });
}

// The query text a view's statement is prepared from: field 1 of the text
// its SICA's view part stores, with ";" added only when it has none.
TEST(ViewState, TheQueryTextEndsInOneSemicolon) {
  in_engine([](AttachedEngine &eng) {
    Base b(eng);
    const struct {
      const char *stored, *prepared;
    } cases[] = {
        {"SELECT ORD FROM PARTS", "SELECT ORD FROM PARTS;"},
        {"SELECT ORD FROM PARTS;", "SELECT ORD FROM PARTS;"},
        {"SELECT ORD FROM PARTS\xFE"
         "NOTE",
         "SELECT ORD FROM PARTS;"},
        {"", ""},
    };
    int n = 0;
    for (const auto &c : cases) {
      Sica rec = view_sica(all_columns(), VIEWOPT_UPDATABLE, kAllMap);
      set_view_part(rec, VIEWOPT_UPDATABLE, c.stored, kAllMap);
      const std::string name = "Q" + std::to_string(++n);
      auto v = b.view(name, rec, b.parts, b.outer.block);
      STR text = ViewQueryText(&v->file->fd);
      EXPECT_EQ(str(text), c.prepared) << c.stored;
      velmora::strtext::release(text);
    }
  });
}
