// Column descriptors over fixture rows: found or added once per column,
// evaluated once per row, padded and exploded along their association,
// cleared for the next row (constants kept), an expression over a column
// copying its value row after row; criteria reading the fields
// of a record in place.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "../../query/exec/row_criteria.h"
#include "query_account.h"
#include "velmora/dynarray.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"

using namespace qtest;

namespace {

// A field column of a table reference, found or added.
coldesc *field_column(tableref *t, int loc, const std::string &assoc = "", int mv = 'S', int *created = nullptr,
                      int just = 'L') {
  itemdesc item{};
  item.kind = COL_FIELD;
  item.loc = loc;
  item.just = static_cast<unsigned char>(just);
  item.mv = mv;
  if (!assoc.empty()) item.assoc = owned(assoc);
  coldesc *c = FindOrAddColumn(Curqblock, t, &item, created);
  FreeItemDesc(&item);
  return c;
}

std::string value(coldesc *c) {
  return text(EvalColumn(Curqblock, c, nullptr, 0, 1));
}

// The row a reference hands out, kept alive by the test: the key is stored
// after the record, so that the two stay apart.
void set_row(tableref *t, const std::string &key, std::string &store, const std::string &record) {
  store = record + key;
  t->row_record = STR{static_cast<int32_t>(record.size()), reinterpret_cast<unsigned char *>(store.data())};
  t->row_key = STR{static_cast<int32_t>(key.size()), reinterpret_cast<unsigned char *>(store.data() + record.size())};
}

// One of 120 record shapes: 1 to 37 fields of 0 to 18 bytes, so that the
// field marks fall at every place within and across 8- and 16-byte words
// and records are shorter and longer than one. field(n) is field n's text,
// empty beyond the last.
struct RecordShape {
  std::vector<std::string> fields;
  std::string record;
  int count() const { return static_cast<int>(fields.size()); }
  std::string field(int n) const { return n <= count() ? fields[static_cast<size_t>(n - 1)] : std::string(); }
};

RecordShape record_shape(int shape) {
  RecordShape r;
  const int count = 1 + shape % 37;
  for (int n = 1; n <= count; ++n) {
    const int len = (shape * 7 + n * 5) % 19;
    r.fields.push_back(std::string(static_cast<size_t>(len), static_cast<char>('a' + (n + shape) % 26)));
    r.record += (n > 1 ? kFM : "") + r.fields.back();
  }
  return r;
}

TEST(ColumnEval, DescriptorsAreSharedOncePerColumn) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    int created = -1;
    coldesc *name = field_column(t, 1, "", 'S', &created);
    EXPECT_EQ(created, 1);
    EXPECT_EQ(field_column(t, 1, "", 'S', &created), name);
    EXPECT_EQ(created, 0);
    EXPECT_NE(field_column(t, 2, "", 'S', &created), name);
    EXPECT_NE(field_column(t, 1, "X", 'S', &created), name); // another association
    // Expressions and parameter markers always get a new descriptor; equal
    // constants share one.
    itemdesc e{};
    e.kind = COL_EXPRESSION;
    coldesc *e1 = FindOrAddColumn(Curqblock, t, &e, &created);
    coldesc *e2 = FindOrAddColumn(Curqblock, t, &e, &created);
    EXPECT_NE(e1, e2);
    EXPECT_EQ(created, 1);
    auto constant = [&](const char *v) {
      itemdesc c{};
      c.kind = COL_CONSTANT;
      c.just = 'R';
      c.constval = owned(v);
      coldesc *col = FindOrAddColumn(Curqblock, nullptr, &c, &created);
      FreeItemDesc(&c);
      return col;
    };
    coldesc *k42 = constant("42");
    EXPECT_EQ(constant("42"), k42);
    EXPECT_EQ(created, 0);
    EXPECT_NE(constant("43"), k42);

    // One evaluation per row: the cached value is handed out until cleared;
    // constants survive the clearing.
    std::string rec;
    set_row(t, "C1", rec, "ANN" + kFM + "OSLO");
    EXPECT_EQ(value(name), "ANN");
    set_row(t, "C2", rec, "BO" + kFM + "BERGEN");
    EXPECT_EQ(value(name), "ANN");
    ClearColumnValues(static_cast<coldesc *>(t->columns));
    ClearColumnValues(static_cast<coldesc *>(Curqblock->columns));
    EXPECT_EQ(value(name), "BO");
    EXPECT_EQ(value(k42), "42");
    EXPECT_EQ(k42->cached, 1);
    // A copy outlives the clearing.
    STR copy = EvalColumn(Curqblock, name, nullptr, 0, 0);
    ClearColumnValue(name);
    EXPECT_EQ(take(copy), "BO");
    EXPECT_EQ(Evaljust, 1);
  });
}

TEST(ColumnEval, KeysLengthsAndOuterJoins) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(1);
    tableref *t = open_table_ref(f, "ORDERS");
    coldesc *key = field_column(t, 0);
    coldesc *length = field_column(t, LOC_RECORD_LENGTH);
    coldesc *count = field_column(t, LOC_OUTPUT_ROWS);
    itemdesc part{};
    part.kind = COL_DEFAULTED;
    part.loc = LOC_COMPUTED;
    part.keypart = 2;
    coldesc *second = FindOrAddColumn(Curqblock, t, &part, nullptr);
    std::string rec;
    set_row(t, "A1\xFB" "B2", rec, "12345" + kFM + "7");
    Curqblock->output_rows = 17;
    EXPECT_EQ(value(key), "A1\xFB" "B2");
    EXPECT_EQ(value(second), "B2");
    EXPECT_EQ(value(length), "7");
    EXPECT_EQ(value(count), "17");
    EXPECT_EQ(Querydict, TableDict(t));
    // The null-supplying side of an outer join without a row: every column,
    // the key included, is the SQL null.
    for (coldesc *c = static_cast<coldesc *>(t->columns); c != nullptr; c = c->next)
      ClearColumnValue(c);
    t->outer = 1;
    t->row_state = TR_NO_ROW;
    EXPECT_EQ(value(key), kNull);
    EXPECT_EQ(value(length), kNull);
    EXPECT_EQ(value(second), kNull);
  });
}

TEST(ColumnEval, AssociationValuesArePaddedAndExploded) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(1);
    tableref *t = open_table_ref(f, "ORDERS");
    t->pad_assoc = 1;
    t->assoc_state = 1;
    t->assoc_depth = 4;
    coldesc *item = field_column(t, 4, "ORDERS_BOUGHT", 'M');
    coldesc *qty = field_column(t, 5, "ORDERS_BOUGHT", 'M');
    coldesc *custno = field_column(t, 1);
    std::string rec;
    set_row(t, "O1", rec, "" + kFM + kFM + kFM + "PEN" + kVM + "INK" + kFM + "" + kVM + "3");
    EXPECT_EQ(value(item), "PEN" + kVM + "INK" + kVM + kNull + kVM + kNull);
    EXPECT_EQ(value(qty), kNull + kVM + "3" + kVM + kNull + kVM + kNull);
    EXPECT_EQ(value(custno), kNull); // empty, no association
    EXPECT_EQ(take(PadAssocValue(STR{}, t)), kNull + kVM + kNull + kVM + kNull + kVM + kNull);
    EXPECT_EQ(take(PadAssocValue(str("A"), t)), "A" + kVM + kNull + kVM + kNull + kVM + kNull);
    // Whole values (state 3): empty stays empty, no padding to the depth.
    t->assoc_state = TR_ASSOC_WHOLE;
    EXPECT_EQ(take(PadAssocValue(str("A" + kVM), t)), "A" + kVM + kNull);

    // The depth of a record: the largest count among its association's
    // columns; columns below it are evaluated again (then padded).
    ClearColumnValues(static_cast<coldesc *>(t->columns));
    set_row(t, "O2", rec, "" + kFM + kFM + kFM + "A" + kVM + "B" + kVM + "C" + kFM + "1");
    assoccol n2{nullptr, qty, {}}, n1{&n2, item, {}};
    EXPECT_EQ(AssocDepth(Curqblock, &n1), 3);
    EXPECT_EQ(item->cached, 1);
    EXPECT_EQ(qty->cached, 0);
  });
}

TEST(ColumnEval, AssociationRowsExplodeIncrementally) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(1);
    tableref *t = open_table_ref(f, "ORDERS", "BOUGHT");
    t->assoc_table = owned("ORDERS_BOUGHT");
    t->assoc_state = 1;
    coldesc *item = field_column(t, 4, "ORDERS_BOUGHT", 'M');
    ASSERT_NE(item->explode, 0);
    EXPECT_EQ(item->mv, 'S');
    std::string rec;
    set_row(t, "O1", rec, "" + kFM + kFM + kFM + "A" + kVM + "B" + kVM + "C" + kVM + "D");
    t->assoc_row = 2;
    EXPECT_EQ(value(item), "B");
    EXPECT_EQ(item->mvcount, 2);
    // The next association row of the same record: one more value removed.
    ClearExplodedValues(static_cast<coldesc *>(t->columns));
    t->assoc_row = 3;
    EXPECT_EQ(value(item), "C");
    EXPECT_EQ(item->mvcount, 3);
    EXPECT_EQ(text(item->value), "A" + kVM + "B" + kVM + "C" + kVM + "D");
    // Beyond the record's values: empty.
    ClearExplodedValues(static_cast<coldesc *>(t->columns));
    t->assoc_row = 6;
    EXPECT_EQ(value(item), "");
    // A new record starts again from its first value; whole values in
    // state 3.
    ClearColumnValues(static_cast<coldesc *>(t->columns));
    set_row(t, "O2", rec, "" + kFM + kFM + kFM + "X" + kVM + "Y");
    t->assoc_row = 1;
    EXPECT_EQ(value(item), "X");
    EXPECT_EQ(item->mvcount, 1);
    t->assoc_state = TR_ASSOC_WHOLE;
    EXPECT_EQ(value(item), "X" + kVM + "Y");
  });
}

TEST(ColumnEval, SelectedAssociationRowsAreFiltered) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(1);
    tableref *t = open_table_ref(f, "ORDERS");
    coldesc *item = field_column(t, 4, "ORDERS_BOUGHT", 'M');
    assocslot &slot = Curqblock->assocs[0];
    Curqblock->assoc_count = 1;
    slot.row_flags = owned("1010");
    slot.row_count = 4;
    item->assocslot = 1;
    Curqblock->assoc_filter = 1;
    std::string rec;
    set_row(t, "O1", rec, "" + kFM + kFM + kFM + "A" + kVM + "B" + kVM + "C" + kVM + "D");
    EXPECT_EQ(value(item), "A" + kVM + "C");
    ClearExplodedValues(static_cast<coldesc *>(t->columns));
    EXPECT_EQ(item->filtready, 0);
    EXPECT_EQ(text(item->value), "A" + kVM + "B" + kVM + "C" + kVM + "D");
  });
}

} // namespace

namespace {

// A query-language leaf: a field column against a value, as the sentence's
// compiler makes it.
prednode *field_equals(coldesc *c, const std::string &v) {
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  p->compare = CMP_EQ;
  p->column = c;
  p->value_count = 'S';
  p->single_pair = 1;
  p->value = v.empty() ? STR{0, nullptr} : owned(v); // the empty text has no bytes
  return p;
}
prednode *both(prednode *l, prednode *r) {
  auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
  p->op = PRED_AND;
  p->left = l;
  p->right = r;
  return p;
}

} // namespace

TEST(ColumnEval, CriteriaReadEachFieldOfTheRecordWhereverItStands) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    // Forty fields, "v1" to "v40", field 35 empty and field 3 multivalued.
    auto field_text = [](int n) {
      if (n == 35 || n > 40) return std::string();
      return n == 3 ? "a" + kVM + "b" : "v" + std::to_string(n);
    };
    std::string record;
    for (int n = 1; n <= 40; ++n)
      record += (n > 1 ? kFM : "") + field_text(n);
    std::string store;
    set_row(t, "K1", store, record);
    // The leaves of one tree, out of field order, past the first 32 fields
    // and beyond the record's last.
    const int fields[] = {40, 2, 33, 1, 3, 32, 31, 35, 34, 41, 50, 39};
    prednode *tree = nullptr;
    for (int n : fields) {
      prednode *leaf = field_equals(field_column(t, n), field_text(n));
      tree = tree == nullptr ? leaf : both(tree, leaf);
    }
    int unknown = 0;
    EXPECT_EQ(EvalCriteria(Curqblock, tree, 1, 0, 0, &unknown, 0, 0), 1);
    // Each leaf against another value fails on its own field.
    for (int n : fields) {
      prednode *leaf = field_equals(field_column(t, n), field_text(n) + "x");
      prednode *one = both(field_equals(field_column(t, 1), "v1"), leaf);
      EXPECT_EQ(EvalCriteria(Curqblock, one, 1, 0, 0, &unknown, 0, 0), 0) << "field " << n;
      FreePredTree(one);
    }
    // The same buffer holding the next record, of the same length.
    std::string next = record;
    next[0] = 'w';
    store.replace(0, next.size(), next);
    EXPECT_EQ(EvalCriteria(Curqblock, tree, 1, 0, 0, &unknown, 0, 0), 0);
    prednode *w = field_equals(field_column(t, 1), "w1");
    EXPECT_EQ(EvalCriteria(Curqblock, w, 1, 0, 0, &unknown, 0, 0), 1);
    // A value the row already cached is the one compared.
    EXPECT_EQ(value(field_column(t, 2)), "v2");
    prednode *cached = field_equals(field_column(t, 2), "v2");
    EXPECT_EQ(EvalCriteria(Curqblock, cached, 1, 0, 0, &unknown, 0, 0), 1);
    FreePredTree(cached);
    FreePredTree(w);
    FreePredTree(tree);
  });
}

TEST(ColumnEval, CriteriaFindEachFieldOfRecordsOfEveryShape) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    // Records of 1 to 37 fields of 0 to 18 bytes: marks at every place
    // within and across the walk's 8- and 16-byte steps, records shorter
    // and longer than one step, more fields than the walk keeps.
    for (int shape = 0; shape < 120; ++shape) {
      const RecordShape r = record_shape(shape);
      const int count = r.count();
      auto field_text = [&r](int n) { return r.field(n); };
      std::string store;
      set_row(t, "K", store, r.record);
      const std::string at = "shape " + std::to_string(shape) + " (" + std::to_string(r.record.size()) + " bytes)";
      // Every field and two beyond the last, asked out of order in one walk.
      prednode *tree = nullptr;
      for (int k = 0; k < count + 2; ++k) {
        const int n = 1 + (k * 17) % (count + 2);
        prednode *leaf = field_equals(field_column(t, n), field_text(n));
        tree = tree == nullptr ? leaf : both(tree, leaf);
      }
      int unknown = 0;
      EXPECT_EQ(EvalCriteria(Curqblock, tree, 1, 0, 0, &unknown, 0, 0), 1) << at;
      FreePredTree(tree);
      // Each field after the first, against another value, fails alone.
      for (int n = 2; n <= count + 2; ++n) {
        prednode *one =
            both(field_equals(field_column(t, 1), field_text(1)), field_equals(field_column(t, n), field_text(n) + "x"));
        EXPECT_EQ(EvalCriteria(Curqblock, one, 1, 0, 0, &unknown, 0, 0), 0) << at << " field " << n;
        FreePredTree(one);
      }
    }
  });
}

TEST(ColumnEval, FieldsAroundTheFirst64BytesAreFoundAsASplitFindsThem) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    // Records of 0 to 100 bytes with a mark every `every` bytes: marks at
    // each place before, on and after the 16-byte steps and byte 64.
    for (int every : {1, 2, 3, 7, 16, 17, 63, 64, 65}) {
      for (int length = 0; length <= 100; ++length) {
        std::string record;
        for (int i = 0; i < length; ++i)
          record += i % every == every - 1 ? kFM : std::string(1, static_cast<char>('a' + i % 26));
        std::vector<std::string> fields(1);
        for (char ch : record) {
          if (ch == kFM[0]) fields.emplace_back();
          else fields.back() += ch;
        }
        std::string store;
        set_row(t, "K", store, record);
        const std::string at = "every " + std::to_string(every) + ", " + std::to_string(length) + " bytes";
        const int count = static_cast<int>(fields.size());
        // Last field first, so that the walk's order differs from the fields'.
        for (int n = count + 1; n >= 1; --n) {
          const std::string want = n <= count ? fields[static_cast<size_t>(n - 1)] : std::string();
          int unknown = 0;
          prednode *same = field_equals(field_column(t, n), want);
          EXPECT_EQ(EvalCriteria(Curqblock, same, 1, 0, 0, &unknown, 0, 0), 1) << at << " field " << n;
          prednode *other = field_equals(field_column(t, n), want + "x");
          EXPECT_EQ(EvalCriteria(Curqblock, other, 1, 0, 0, &unknown, 0, 0), 0) << at << " field " << n;
          FreePredTree(same);
          FreePredTree(other);
        }
      }
    }
  });
}

TEST(ColumnEval, CriteriaTreesOfEveryShapeAnswerInThreeValuedLogic) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    // Field 1 "T", field 2 "F", field 3 the SQL null.
    std::string store;
    set_row(t, "K", store, "T" + kFM + "F" + kFM + kNull);
    enum { F = 0, T = 1, U = 2 };
    // A leaf of a wanted truth: a field against "T" (answered in the walk),
    // or against "T" or "Q" (two values: answered by the general leaf).
    auto leaf = [&](int truth, bool general) {
      prednode *p = field_equals(field_column(t, truth == T ? 1 : truth == F ? 2 : 3), general ? "T" + kVM + "Q" : "T");
      if (general) {
        p->value_count = 'M';
        p->single_pair = 0;
      }
      return p;
    };
    auto node = [](int op, prednode *l, prednode *r) {
      auto *p = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
      p->op = static_cast<int16_t>(op);
      p->left = l;
      p->right = r;
      return p;
    };
    // Kleene's tables.
    auto kleene_and = [](int a, int b) { return a == F || b == F ? F : a == U || b == U ? U : T; };
    auto kleene_or = [](int a, int b) { return a == T || b == T ? T : a == U || b == U ? U : F; };
    // Random trees: small ones of every connective, and chains deeper
    // than the walk keeps pending, leaning left, right and both ways.
    uint32_t seed = 12345;
    auto next = [&](uint32_t n) {
      seed = seed * 1103515245u + 12345u;
      return (seed >> 16) % n;
    };
    std::function<prednode *(int, int *)> grow = [&](int depth, int *truth) -> prednode * {
      if (depth == 0 || next(4) == 0) {
        *truth = static_cast<int>(next(3));
        return leaf(*truth, next(3) == 0);
      }
      const uint32_t kind = next(5);
      int a = 0, b = 0;
      if (kind == 0) {
        prednode *l = grow(depth - 1, &a);
        *truth = a == U ? U : a == T ? F : T;
        return node(PRED_NOT, l, nullptr);
      }
      prednode *l = grow(depth - 1, &a);
      prednode *r = grow(depth - 1, &b);
      const bool is_and = kind % 2 == 1;
      *truth = is_and ? kleene_and(a, b) : kleene_or(a, b);
      return node(is_and ? PRED_AND : PRED_OR, l, r);
    };
    auto check = [&](prednode *tree, int want, const std::string &at) {
      int unknown = -1;
      const int r = EvalCriteria(Curqblock, tree, 1, 0, 0, &unknown, 0, 0);
      EXPECT_EQ(r ? T : unknown ? U : F, want) << at;
      FreePredTree(tree);
    };
    for (int i = 0; i < 400; ++i) {
      int want = 0;
      prednode *tree = grow(1 + i % 6, &want);
      check(tree, want, "tree " + std::to_string(i));
    }
    for (int lean = 0; lean < 3; ++lean) {
      for (int chain = 0; chain < 30; ++chain) {
        int want = 0;
        prednode *tree = nullptr;
        const int length = 40 + chain * 3;
        const bool is_and = chain % 2 == 0;
        for (int k = 0; k < length; ++k) {
          // Mostly the truth that lets the chain go on, now and then another.
          const int truth = next(length) == 0 ? static_cast<int>(next(3)) : is_and ? T : F;
          prednode *l = leaf(truth, k % 5 == 0);
          if (tree == nullptr) {
            tree = l;
            want = truth;
            continue;
          }
          const bool left_side = lean == 0 || (lean == 2 && k % 2 == 0);
          tree = left_side ? node(is_and ? PRED_AND : PRED_OR, tree, l) : node(is_and ? PRED_AND : PRED_OR, l, tree);
          want = is_and ? kleene_and(want, truth) : kleene_or(want, truth);
          if (k % 7 == 3) {
            tree = node(PRED_NOT, node(PRED_NOT, tree, nullptr), nullptr);
          }
        }
        check(tree, want, "chain " + std::to_string(chain) + " lean " + std::to_string(lean));
      }
    }
  });
}

TEST(ColumnEval, ALeafFollowsTheColumnAndConstantItHoldsNow) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    std::string store;
    set_row(t, "K1", store, "ANN" + kFM + "25" + kFM + "OSLO");
    prednode *leaf = field_equals(field_column(t, 3), "OSLO");
    // A new constant is put in before the old one goes, so that the two
    // never share an address.
    auto put = [&](const std::string &v) {
      const STR old = leaf->value;
      leaf->value = owned(v);
      KQfree(old.data);
    };
    auto check = [&](bool right_just, int op, coldesc *c, const std::string &constant, int want) {
      put(constant);
      leaf->column = c;
      leaf->compare = static_cast<int16_t>(op);
      leaf->right_just = right_just ? 1 : 0;
      int unknown = 0;
      EXPECT_EQ(EvalCriteria(Curqblock, leaf, 1, 0, 0, &unknown, 0, 0), want)
          << constant << " against field " << c->loc;
    };
    struct Step {
      int loc;
      bool right_just;
      int op;
      const char *constant;
      int want;
    } steps[] = {
        {3, false, CMP_EQ, "OSLO", 1}, {3, false, CMP_EQ, "BERGEN", 0}, // the constant changes
        {0, false, CMP_EQ, "OSLO", 0},  {0, false, CMP_EQ, "K1", 1},    // the key in place of the field
        {2, true, CMP_GT, "3", 1},      {2, true, CMP_GT, "30", 0},     // a number, then a larger one
        {2, true, CMP_GT, "24", 1},     {3, false, CMP_EQ, "OSLO", 1},
    };
    for (const Step &s : steps) {
      check(s.right_just, s.op, field_column(t, s.loc), s.constant, s.want);
    }
    leaf->column = field_column(t, 3);
    FreePredTree(leaf);
  });
}

TEST(ColumnEval, AFieldsValueIsRightRowAfterRowOfEveryLength) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    coldesc *name = field_column(t, 1);
    coldesc *city = field_column(t, 2);
    std::string store;
    const char *names[] = {"ANN", "BARTHOLOMEW", "BO", "", "CHRISTOPHER OF THE LONGEST NAME", "", "D"};
    for (const char *n : names) {
      ClearColumnValues(static_cast<coldesc *>(t->columns));
      set_row(t, "K", store, std::string(n) + kFM + "OSLO");
      EXPECT_EQ(value(name), n);
      EXPECT_EQ(value(city), "OSLO");
      // A copy taken for the caller keeps the row's value after the next.
      STR copy = EvalColumn(Curqblock, name, nullptr, 0, 0);
      ClearColumnValue(name);
      set_row(t, "K", store, "Z" + kFM + "OSLO");
      EXPECT_EQ(value(name), "Z");
      EXPECT_EQ(take(copy), n);
    }
  });
}

TEST(ColumnEval, AFieldAgainstOneConstantAnswersAsTheGeneralComparison) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    // Field 2 of the record holds `field`; field 9 stands beyond its end.
    struct Case {
      std::string field, constant;
      int op;
      bool right_just, multivalued, every;
      const char *want;
      int loc = 2;
    } cases[] = {
        // Right-justified against a number: its value decides.
        {"25", "20", CMP_GT, true, false, false, "T"},
        {"20", "20", CMP_GT, true, false, false, "F"},
        {"9", "20", CMP_GT, true, false, false, "F"},
        {"100", "20", CMP_GE, true, false, false, "T"},
        {"020", "20", CMP_EQ, true, false, false, "T"},
        {"19", "20", CMP_LE, true, false, false, "T"},
        {"21", "20", CMP_NE, true, false, false, "T"},
        {"1234567890", "20", CMP_GT, true, false, false, "T"},
        {"25.5", "20", CMP_GT, true, false, false, "T"},
        {"-5", "20", CMP_LT, true, false, false, "T"},
        {"abc", "20", CMP_GT, true, false, false, "T"},
        {"", "20", CMP_LT, true, false, false, "T"},
        {"", "20", CMP_LT, true, false, false, "T", 9},
        {"", "0", CMP_EQ, true, false, false, "F", 9},
        {kNull, "20", CMP_GT, true, false, false, "U"},
        {"B10", "B2", CMP_GT, true, false, false, "T"},
        // Left-justified: text order, numbers too.
        {"X", "X", CMP_EQ, false, false, false, "T"},
        {"x", "X", CMP_NE, false, false, false, "T"},
        {"Xa", "X", CMP_GT, false, false, false, "T"},
        {"W", "X", CMP_LT, false, false, false, "T"},
        {"\xE9t\xE9", "z", CMP_GT, false, false, false, "T"},
        {"Wz", "X", CMP_LT, false, false, false, "T"},
        {"", "X", CMP_EQ, false, false, false, "F", 9},
        {"", "", CMP_EQ, false, false, false, "T", 9},
        {"9", "20", CMP_GT, false, false, false, "T"},
        // A single-valued field holding marks is compared whole.
        {"X" + kVM + "Y", "X", CMP_EQ, false, false, false, "F"},
        {"25" + kVM + "30", "20", CMP_GT, true, false, false, "T"},
        // A multivalued field: any value, or every value with EVERY.
        {"5" + kVM + "25", "20", CMP_GT, true, true, false, "T"},
        {"5" + kVM + "25", "20", CMP_GT, true, true, true, "F"},
        {"25" + kVM + "30", "20", CMP_GT, true, true, true, "T"},
        {kNull + kVM + "25", "20", CMP_GT, true, true, false, "T"},
        {kNull + kVM + "25", "20", CMP_GT, true, true, true, "U"},
        {kNull + kVM + "5", "20", CMP_GT, true, true, true, "F"},
        {kNull + kVM + "5", "20", CMP_GT, true, true, false, "U"},
        {"A\xFC" "X", "X", CMP_EQ, false, true, false, "T"},
        {"", "X", CMP_NE, false, true, true, "T", 9},
        // Several constants: the general comparison.
        {"Y", "X" + kVM + "Y", CMP_EQ, false, true, false, "T"},
    };
    for (const Case &c : cases) {
      std::string store;
      set_row(t, "K1", store, "K" + kFM + c.field);
      auto *leaf = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
      leaf->compare = static_cast<int16_t>(c.op);
      leaf->column = field_column(t, c.loc, "", c.multivalued ? 'M' : 'S');
      leaf->value_count = c.multivalued ? 'M' : 'S';
      leaf->single_pair = c.multivalued ? 0 : 1;
      leaf->every = c.every ? 1 : 0;
      leaf->right_just = c.right_just ? 1 : 0;
      leaf->value = c.constant.empty() ? STR{0, nullptr} : owned(c.constant);
      const std::string at = c.field + " op " + std::to_string(c.op) + " " + c.constant;
      // Twice: as the leaf is prepared, and as prepared; alone and as the
      // criteria walk meets it.
      for (int round = 0; round < 2; ++round) {
        int unknown = 0;
        const int r = EvalPredicate(Curqblock, leaf, 1, 0, 0, &unknown, 0);
        EXPECT_EQ(r ? "T" : unknown ? "U" : "F", std::string(c.want)) << at;
        unknown = 0;
        const int w = EvalCriteria(Curqblock, leaf, 1, 0, 0, &unknown, 0, 0);
        EXPECT_EQ(w ? "T" : unknown ? "U" : "F", std::string(c.want)) << at << " (criteria)";
      }
      const std::string field = c.loc == 2 ? c.field : std::string();
      const STR v = str(field);
      int unknown = 0;
      const int j = leaf->right_just;
      const int general = c.multivalued ? CompareCriterion(comp, v, leaf->value, STR{}, leaf, &unknown, j, 0)
                                        : CompareSingleCriterion(comp, v, leaf->value, STR{}, leaf, &unknown, j);
      EXPECT_EQ(general ? "T" : unknown ? "U" : "F", std::string(c.want)) << at;
      FreePredTree(leaf);
    }
  });
}

TEST(ColumnEval, AnSqlColumnAgainstOneConstantAnswersAsTheGeneralComparison) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    const int saved_mode = SQLmode;
    SQLmode = 1;
    // N compares as numbers, L as left-justified text, R in the
    // right-justified order; field 2 of the record holds `field`.
    struct Case {
      std::string field, constant;
      int op;
      char kind;
      bool multivalued, every;
      const char *want;
    } cases[] = {
        {"7", "7", CMP_EQ, 'N', false, false, "T"},
        {"007", "7", CMP_EQ, 'N', false, false, "T"},
        {"7.0", "7", CMP_EQ, 'N', false, false, "T"},
        {"-7", "7", CMP_LT, 'N', false, false, "T"},
        {"1234567890", "7", CMP_GT, 'N', false, false, "T"},
        {"70", "7", CMP_GT, 'N', false, false, "T"},
        {"", "0", CMP_EQ, 'N', false, false, "T"},
        {"", "1", CMP_LT, 'N', false, false, "T"},
        {"abc", "7", CMP_NE, 'N', false, false, "T"},
        {kNull, "7", CMP_EQ, 'N', false, false, "U"},
        {kNull, "7", CMP_NE, 'N', false, false, "U"},
        {"8", "7.5", CMP_GT, 'N', false, false, "T"},
        {"-3", "-2", CMP_LT, 'N', false, false, "T"},
        {"5" + kVM + "9", "7", CMP_GT, 'N', true, false, "T"},
        {"5" + kVM + "9", "7", CMP_GT, 'N', true, true, "F"},
        {kNull + kVM + "9", "7", CMP_GT, 'N', true, true, "U"},
        {"" + kVM + "9", "7", CMP_LT, 'N', true, false, "T"},
        {"OSLO", "OSLO", CMP_EQ, 'L', false, false, "T"},
        {"OSLO", "oslo", CMP_EQ, 'L', false, false, "F"},
        {"9", "10", CMP_GT, 'L', false, false, "T"},
        {"", "", CMP_EQ, 'L', false, false, "T"},
        {"OSLOX", "OSLO", CMP_GE, 'L', false, false, "T"},
        {kNull, "A", CMP_LE, 'L', false, false, "U"},
        {"9", "10", CMP_GT, 'R', false, false, "F"},
        {"010", "10", CMP_EQ, 'R', false, false, "T"},
        {"B10", "B9", CMP_GT, 'R', false, false, "T"},
        {"", "10", CMP_LT, 'R', false, false, "T"},
        {"10.5", "10", CMP_GT, 'R', false, false, "T"},
        {"0", "0", CMP_EQ, 'N', false, false, "T"},
        {"999999999", "7", CMP_NE, 'R', false, false, "T"},
        {"7", "07", CMP_LE, 'R', false, false, "T"},
        // Two constants, or a null one: the general comparison.
        {"7", "7" + kVM + "8", CMP_EQ, 'N', false, false, "F"},
        {"7", kNull, CMP_EQ, 'N', false, false, "U"},
    };
    for (const Case &c : cases) {
      std::string store;
      set_row(t, "K1", store, "K" + kFM + c.field);
      const bool numbers = c.kind == 'N';
      auto *column = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
      column->node_class = EXPR_CLASS_LEAF;
      column->kind = LEAF_COLUMN;
      column->column = field_column(t, 2, "", c.multivalued ? 'M' : 'S', nullptr, c.kind == 'R' ? 'R' : 'L');
      column->numeric = numbers;
      column->sqltype = numbers ? TYPE_INTEGER : TYPE_CHAR;
      column->single_valued = c.multivalued ? 0 : 1;
      auto *constant = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
      constant->node_class = EXPR_CLASS_LEAF;
      constant->kind = LEAF_LITERAL;
      constant->value = c.constant.empty() ? STR{0, nullptr} : owned(c.constant); // the empty text has no bytes
      constant->numeric = numbers;
      constant->sqltype = numbers ? TYPE_INTEGER : TYPE_CHAR;
      constant->single_valued = 1;
      constant->needs_conv = 1;
      auto *leaf = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
      leaf->compare = static_cast<int16_t>(c.op);
      leaf->operand1 = column;
      leaf->operand2 = constant;
      leaf->value_count = c.multivalued ? 'M' : 'S';
      leaf->single_pair = c.multivalued ? 0 : 1;
      leaf->every = c.every ? 1 : 0;
      const std::string at = c.field + " op " + std::to_string(c.op) + " " + c.constant + " " + c.kind;
      // Twice: as the leaf is prepared, and as prepared.
      for (int round = 0; round < 2; ++round) {
        ClearColumnValues(static_cast<coldesc *>(t->columns));
        int unknown = 0;
        const int r = EvalPredicate(Curqblock, leaf, 1, 0, 0, &unknown, 0);
        EXPECT_EQ(r ? "T" : unknown ? "U" : "F", std::string(c.want)) << at;
      }
      // The prepared leaf in a criteria walk, alone and under NOT, the field
      // read in place; then with the row's value already cached, which the
      // walk compares through the column.
      auto *negated = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
      negated->op = PRED_NOT;
      negated->left = leaf;
      const std::string opposite = c.want[0] == 'T' ? "F" : c.want[0] == 'F' ? "T" : "U";
      for (int cached = 0; cached < 2; ++cached) {
        ClearColumnValues(static_cast<coldesc *>(t->columns));
        if (cached != 0) value(column->column);
        int unknown = 0;
        int r = EvalCriteria(Curqblock, leaf, 1, 0, 0, &unknown, 0, 1);
        EXPECT_EQ(r ? "T" : unknown ? "U" : "F", std::string(c.want)) << at << " walk, cached " << cached;
        r = EvalCriteria(Curqblock, negated, 1, 0, 0, &unknown, 0, 1);
        EXPECT_EQ(r ? "T" : unknown ? "U" : "F", opposite) << at << " NOT, cached " << cached;
      }
      KQfree(negated);
      const mvcompare_fn cmp = numbers ? compare : comp;
      const int j = c.kind == 'R' ? 1 : 0;
      const STR v = str(c.field);
      const STR k = str(c.constant);
      int unknown = 0;
      const int general = c.multivalued ? CompareCriterion(cmp, v, k, STR{}, leaf, &unknown, j, 0)
                                        : CompareSingleCriterion(cmp, v, k, STR{}, leaf, &unknown, j);
      EXPECT_EQ(general ? "T" : unknown ? "U" : "F", std::string(c.want)) << at;
      FreePredTree(leaf);
    }
    SQLmode = saved_mode;
  });
}

TEST(ColumnEval, AnSqlLeafAloneFindsItsFieldInRecordsOfEveryShape) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    const int saved_mode = SQLmode;
    SQLmode = 1;
    // A text column against a literal, the leaf the whole criteria.
    auto leaf_of = [&](int loc, const std::string &constant) {
      auto *column = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
      column->node_class = EXPR_CLASS_LEAF;
      column->kind = LEAF_COLUMN;
      column->column = field_column(t, loc);
      column->sqltype = TYPE_CHAR;
      column->single_valued = 1;
      auto *literal = static_cast<exprnode *>(KQcalloc(1, sizeof(exprnode)));
      literal->node_class = EXPR_CLASS_LEAF;
      literal->kind = LEAF_LITERAL;
      literal->value = constant.empty() ? STR{0, nullptr} : owned(constant);
      literal->sqltype = TYPE_CHAR;
      literal->single_valued = 1;
      literal->needs_conv = 1;
      auto *leaf = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
      leaf->compare = CMP_EQ;
      leaf->operand1 = column;
      leaf->operand2 = literal;
      leaf->value_count = 'S';
      leaf->single_pair = 1;
      return leaf;
    };
    // Records of 1 to 37 fields of 0 to 18 bytes: marks at every place
    // within and across 8-byte words, records shorter and longer than one.
    for (int shape = 0; shape < 120; ++shape) {
      const RecordShape r = record_shape(shape);
      const int count = r.count();
      std::string store;
      set_row(t, "K", store, r.record);
      const std::string at = "shape " + std::to_string(shape) + " (" + std::to_string(r.record.size()) + " bytes)";
      // Every field and two beyond the last, equal to its text and not to
      // another; each leaf asked twice (prepared, then as prepared).
      for (int n = 1; n <= count + 2; ++n) {
        const std::string want = r.field(n);
        for (const auto &[constant, answer] : {std::pair{want, 1}, std::pair{want + "x", 0}}) {
          prednode *leaf = leaf_of(n, constant);
          for (int round = 0; round < 2; ++round) {
            ClearColumnValues(static_cast<coldesc *>(t->columns));
            int unknown = 0;
            EXPECT_EQ(EvalCriteria(Curqblock, leaf, 1, 0, 0, &unknown, 0, 1), answer)
                << at << " field " << n << " against " << constant;
          }
          FreePredTree(leaf);
        }
      }
    }
    SQLmode = saved_mode;
  });
}

// The query-language walk over records of every shape: two leaves of an
// AND find their fields of one record, a field near its front and one
// anywhere (before it, after it, beyond the first 64 bytes or beyond the
// last field), each equal to its text and not to another.
TEST(ColumnEval, AWalkOfTwoLeavesFindsItsFieldsInRecordsOfEveryShape) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    for (int shape = 0; shape < 120; ++shape) {
      const RecordShape r = record_shape(shape);
      const int count = r.count();
      std::string store;
      set_row(t, "K", store, r.record);
      auto want = [&r](int n) { return r.field(n); };
      const int near = 1 + shape % 3;
      for (int n = 1; n <= count + 2; ++n) {
        for (const auto &[suffix, answer] : {std::pair{"", 1}, std::pair{"x", 0}}) {
          prednode *tree = both(field_equals(field_column(t, near), want(near)),
                                field_equals(field_column(t, n), want(n) + suffix));
          ClearColumnValues(static_cast<coldesc *>(t->columns));
          EXPECT_EQ(velmora::query::row_criteria(Curqblock, tree), answer)
              << "shape " << shape << " (" << r.record.size() << " bytes) fields " << near << " and " << n << suffix;
          FreePredTree(tree);
        }
      }
    }
  });
}

TEST(ColumnEval, AnExpressionOverAColumnIsRightRowAfterRowOfEveryLength) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    coldesc *name = field_column(t, 1);
    itemdesc item{};
    item.kind = COL_EXPRESSION;
    item.loc = LOC_COMPUTED;
    item.just = 'L';
    item.mv = 'S';
    coldesc *out = FindOrAddColumn(Curqblock, nullptr, &item, nullptr);
    FreeItemDesc(&item);
    exprnode leaf{};
    leaf.node_class = EXPR_CLASS_LEAF;
    leaf.kind = LEAF_COLUMN;
    leaf.column = name;
    std::string store;
    const char *names[] = {"ANN", "BARTHOLOMEW", "BO", "", "CHRISTOPHER OF THE LONGEST NAME", "", "D"};
    for (const char *n : names) {
      ClearColumnValues(static_cast<coldesc *>(t->columns));
      ClearColumnValue(out);
      set_row(t, "K", store, std::string(n) + kFM + "OSLO");
      EXPECT_EQ(text(EvalColumn(Curqblock, out, &leaf, 0, 1)), n);
      // A copy taken for the caller keeps the row's value after the next.
      STR copy = EvalColumn(Curqblock, out, &leaf, 0, 0);
      ClearColumnValues(static_cast<coldesc *>(t->columns));
      ClearColumnValue(out);
      set_row(t, "K", store, "Z" + kFM + "OSLO");
      EXPECT_EQ(text(EvalColumn(Curqblock, out, &leaf, 0, 1)), "Z");
      EXPECT_EQ(take(copy), n);
    }
    // Evaluated without its expression after a clear, the column holds no
    // value: the bytes of the last row are not handed out again.
    ClearColumnValue(out);
    EXPECT_EQ(text(EvalColumn(Curqblock, out, nullptr, 0, 1)), "");
  });
}

// Each relational operator, for a text, a number and a right-justified
// constant, over field values below, equal to and above it (and empty or
// null): the row loop's test and the criteria walk answer as the general
// comparison does.
TEST(ColumnEval, EveryRelationAnswersAsTheGeneralComparisonInTheRowLoop) {
  in_account([](const QueryFixture &f) {
    CompilingStatement stmt(0);
    tableref *t = open_table_ref(f, "CUST");
    struct Kind {
      const char *constant;
      bool right_just;
      std::vector<std::string> fields;
    } kinds[] = {
        {"M", false, {"L", "M", "N", "MM", "", kNull}},
        {"20", true, {"19", "20", "21", "020", "1234567890", "abc", "", kNull}},
        {"B2", true, {"B1", "B2", "B10", "A", "", kNull}},
    };
    const int ops[] = {CMP_GT, CMP_EQ, CMP_GE, CMP_LT, CMP_NE, CMP_LE};
    for (const Kind &k : kinds) {
      for (const std::string &field : k.fields) {
        for (const int op : ops) {
          std::string store;
          set_row(t, "K1", store, "K" + kFM + field);
          auto *leaf = static_cast<prednode *>(KQcalloc(1, sizeof(prednode)));
          leaf->compare = static_cast<int16_t>(op);
          leaf->column = field_column(t, 2, "", 'S', nullptr, k.right_just ? 'R' : 'L');
          leaf->value_count = 'S';
          leaf->single_pair = 1;
          leaf->right_just = k.right_just ? 1 : 0;
          leaf->value = owned(k.constant);
          const std::string at = field + " op " + std::to_string(op) + " " + k.constant;
          int unknown = 0;
          const int general =
              CompareSingleCriterion(comp, str(field), leaf->value, STR{}, leaf, &unknown, leaf->right_just);
          const std::string want = general ? "T" : unknown ? "U" : "F";
          for (int round = 0; round < 2; ++round) {
            unknown = 0;
            const int w = EvalCriteria(Curqblock, leaf, 1, 0, 0, &unknown, 0, 0);
            EXPECT_EQ(w ? "T" : unknown ? "U" : "F", want) << at << " (criteria)";
            EXPECT_EQ(velmora::query::row_criteria(Curqblock, leaf), general) << at << " (row loop)";
          }
          FreePredTree(leaf);
        }
      }
    }
  });
}
