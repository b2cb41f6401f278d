// Association rows changed through ApplyAssocRowChange on the fixture's
// SQL table ORDERS, whose association BOUGHT holds ITEM (field 4, the
// association's key) and QTY (field 5), by the kind of the association:
// a plain one deletes rows 2 and 3 of one record in two steps (the second
// step finds its row although the first moved it) and appends an insert;
// a positional one empties a deleted row in place, trims the empty rows
// left at the end, and refuses an insert at an occupied row number
// (950176); an ordered one puts an inserted row at its sorted place; a row
// whose key the record already holds is refused (950175). The changed
// record is written once, when the statement ends (FlushUpdateRow), and
// read back after its transaction commits. A change a rollback took back
// leaves no shift for the next run of the statement.
#include "query_account.h"
#include "query_fixture.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/query_dml.h"
#include "velmora/sica.h"
#include "velmora/tx.h"

using namespace qtest;

namespace {

constexpr uint32_t kPositional = 1u | (2u << 2); // kind 1, PRESERVING
constexpr uint32_t kOrderedAL = 2u;              // kind 2, ascending
constexpr int kItem = 4, kQty = 5;

std::string rec(const std::string &items, const std::string &qtys) {
  return "1" + kFM + kFM + kFM + items + kFM + qtys;
}

// ORDERS opened as the association table of a (its rows keyed by the
// item, holding item and quantity); null when the table cannot be opened.
tableref *open_assoc_orders(QueryFixture &f, sicaassoc &a) {
  tableref *t = open_table_ref(f, "ORDERS");
  if (t == nullptr || t->fd == nullptr) return nullptr;
  t->assoc = &a;
  t->key_positions[0] = 2;
  t->key_positions[1] = kItem;
  t->key_positions[2] = kQty;
  return t;
}

// One step: an operation on a row (its number for D and U, the row's
// values for I and U).
struct Step {
  int op;
  int row;
  std::string items, qtys;
  int result;
};

struct Case {
  const char *what;
  uint32_t flags;
  std::string before;
  std::vector<Step> steps;
  std::string after;
  int warning;
};

} // namespace

TEST(AssocRows, EachKindOfAssociationChangesExactlyItsRows) {
  in_account([](QueryFixture &f) {
    const std::vector<Case> cases = {
        {"plain: rows 2 and 3 deleted, one appended", 0, rec("A\xFD" "B\xFD" "C\xFD" "D", "1\xFD" "2\xFD" "3\xFD" "4"),
         {{'D', 2, "", "", 0}, {'D', 3, "", "", 0}, {'I', 0, "E", "5", 0}},
         rec("A\xFD" "D\xFD" "E", "1\xFD" "4\xFD" "5"), 0},
        {"plain: a key the record holds", 0, rec("A\xFD" "B", "1\xFD" "2"), {{'I', 0, "B", "9", 1}},
         rec("A\xFD" "B", "1\xFD" "2"), KQMSG_ASSOC_KEY_DUPLICATE},
        {"positional: emptied in place, the end trimmed", kPositional,
         rec("A\xFD" "B\xFD" "C", "1\xFD" "2\xFD" "3"), {{'D', 2, "", "", 0}, {'D', 3, "", "", 0}},
         rec("A", "1"), 0},
        {"positional: an occupied row number", kPositional, rec("A\xFD" "B", "1\xFD" "2"),
         {{'N', 2, "", "", 0}, {'I', 0, "X", "9", 1}}, rec("A\xFD" "B", "1\xFD" "2"), KQMSG_ASSOC_ROW_OCCUPIED},
        {"positional: a free row number", kPositional, rec("A\xFD\xFD" "C", "1\xFD\xFD" "3"),
         {{'N', 2, "", "", 0}, {'I', 0, "X", "9", 0}}, rec("A\xFD" "X\xFD" "C", "1\xFD" "9\xFD" "3"), 0},
        {"ordered: the sorted place", kOrderedAL, rec("A\xFD" "C", "1\xFD" "3"), {{'I', 0, "B", "2", 0}},
         rec("A\xFD" "B\xFD" "C", "1\xFD" "2\xFD" "3"), 0},
    };
    for (const Case &c : cases) {
      CompilingStatement s(1, STMT_UPDATE);
      sicaassoc a{};
      a.flags = c.flags;
      a.ordercol = kItem;
      tableref *t = open_assoc_orders(f, a);
      ASSERT_NE(t, nullptr);
      t->assoc_key[0] = 1;
      t->assoc_key[1] = kItem;
      int status = 0;
      ASSERT_EQ(DBwrite(t->fd, str("K"), str(c.before), 0, &status), 0) << c.what;
      ASSERT_EQ(TXbegin(1, 42), 0);
      const std::vector<int> w = warned([&] {
        // The base record as read becomes the pending one.
        EXPECT_EQ(ApplyAssocRowChange(Curstmt, t, str("K"), str(c.before), DML_ASSOC_PENDING), 0);
        for (const Step &st : c.steps) {
          if (st.op == 'N') {
            SetAssocRowNumber(st.row);
            continue;
          }
          t->assoc_row = st.row;
          const std::string row = kFM + kFM + kFM + st.items + kFM + st.qtys;
          EXPECT_EQ(ApplyAssocRowChange(Curstmt, t, str("K"), st.op == 'D' ? str(c.before) : str(row), st.op),
                    st.result)
              << c.what;
        }
      });
      EXPECT_EQ(FlushUpdateRow(Curstmt, t, str("")), 0) << c.what;
      EXPECT_EQ(TXcommit(TX_active), 0);
      EXPECT_EQ(take(DBread(t->fd, str("K"), &status)), c.after) << c.what;
      if (c.warning != 0) {
        EXPECT_EQ(w, std::vector<int>{c.warning}) << c.what;
      } else {
        EXPECT_TRUE(w.empty()) << c.what;
      }
      t->assoc = nullptr;
      ResetAssocRows();
    }
  });
}

// A change taken back by a rollback leaves no shift behind: the next
// reading of the record (a statement run again) deletes its own row 3.
TEST(AssocRows, ARolledBackChangeLeavesNoShiftBehind) {
  in_account([](QueryFixture &f) {
    CompilingStatement s(1, STMT_DELETE);
    sicaassoc a{};
    tableref *t = open_assoc_orders(f, a);
    ASSERT_NE(t, nullptr);
    const std::string before = rec("A\xFD" "B\xFD" "C\xFD" "D", "1\xFD" "2\xFD" "3\xFD" "4");
    int status = 0;
    ASSERT_EQ(DBwrite(t->fd, str("K"), str(before), 0, &status), 0);
    ASSERT_EQ(TXbegin(1, 42), 0);
    t->assoc_row = 2;
    EXPECT_EQ(ApplyAssocRowChange(Curstmt, t, str("K"), str(before), DML_ASSOC_DELETE), 0);
    EXPECT_EQ(TXrollback(TX_active), 0);
    // The failed run's end drops what it left pending.
    ResetAssocRows();
    ASSERT_EQ(TXbegin(1, 42), 0);
    t->assoc_row = 3;
    EXPECT_EQ(ApplyAssocRowChange(Curstmt, t, str("K"), str(before), DML_ASSOC_DELETE), 0);
    EXPECT_EQ(FlushUpdateRow(Curstmt, t, str("")), 0);
    EXPECT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(take(DBread(t->fd, str("K"), &status)), rec("A\xFD" "B\xFD" "D", "1\xFD" "2\xFD" "4"));
    t->assoc = nullptr;
    ResetAssocRows();
  });
}

// The pending record of one base record is written once, when a row of
// another base record comes: inside the transaction K1 holds its change as
// soon as K2's first row is applied, K2 only when the statement ends. An
// UPDATE that moves a row into another base record sets the pending state
// aside (SwapParserState): the other record is changed and written, and the
// state taken back still knows the shift, so K1's row 3 is the one deleted
// next; the table's current row number comes back with it.
TEST(AssocRows, APendingRecordIsWrittenWhenAnotherRecordsRowComes) {
  in_account([](QueryFixture &f) {
    CompilingStatement s(1, STMT_UPDATE);
    sicaassoc a{};
    tableref *t = open_assoc_orders(f, a);
    ASSERT_NE(t, nullptr);
    const std::string k1 = rec("A\xFD" "B\xFD" "C", "1\xFD" "2\xFD" "3");
    const std::string k2 = rec("X", "7");
    int status = 0;
    ASSERT_EQ(DBwrite(t->fd, str("K1"), str(k1), 0, &status), 0);
    ASSERT_EQ(DBwrite(t->fd, str("K2"), str(k2), 0, &status), 0);
    auto now = [&](const char *key) { return take(DBread(t->fd, str(key), &status)); };
    ASSERT_EQ(TXbegin(1, 42), 0);

    t->assoc_row = 1;
    EXPECT_EQ(ApplyAssocRowChange(Curstmt, t, str("K1"), str(k1), DML_ASSOC_DELETE), 0);
    EXPECT_EQ(now("K1"), k1) << "a pending change is not written yet";
    // The row moves into K2 with the state of K1 set aside.
    stmthdr *h = Curstmt->header;
    t->assoc_row = 2;
    SwapParserState(h, t, 0);
    EXPECT_EQ(t->assoc_row, 0);
    EXPECT_EQ(ApplyAssocRowChange(Curstmt, t, str("K2"), str(k2), DML_ASSOC_PENDING), 0);
    const std::string moved = kFM + kFM + kFM + "B" + kFM + "2";
    EXPECT_EQ(ApplyAssocRowChange(Curstmt, t, str("K2"), str(moved), DML_ASSOC_INSERT), 0);
    static unsigned char none = 0;
    EXPECT_EQ(FlushUpdateRow(Curstmt, t, STR{0, &none}), 0);
    EXPECT_EQ(now("K2"), rec("X\xFD" "B", "7\xFD" "2"));
    SwapParserState(h, t, 0);
    EXPECT_EQ(t->assoc_row, 2);
    EXPECT_EQ(now("K1"), k1) << "the state set aside was not written";
    // Row 3 of K1 as read is C: the shift of row 1's deletion is kept.
    t->assoc_row = 3;
    EXPECT_EQ(ApplyAssocRowChange(Curstmt, t, str("K1"), str(k1), DML_ASSOC_DELETE), 0);
    // A row of K2 writes K1.
    t->assoc_row = 1;
    const std::string k2now = rec("X\xFD" "B", "7\xFD" "2");
    EXPECT_EQ(ApplyAssocRowChange(Curstmt, t, str("K2"), str(k2now), DML_ASSOC_DELETE), 0);
    EXPECT_EQ(now("K1"), rec("B", "2"));
    EXPECT_EQ(now("K2"), k2now);
    EXPECT_EQ(FlushUpdateRow(Curstmt, t, str("")), 0);
    EXPECT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(now("K1"), rec("B", "2"));
    EXPECT_EQ(now("K2"), rec("B", "2"));
    t->assoc = nullptr;
    ResetAssocRows();
  });
}

// An UPDATE of an association table keeps the association's key fields it
// does not set: each is assigned to itself, once.
TEST(AssocRows, AnUpdateKeepsTheAssociationKeyFieldsItDoesNotSet) {
  in_account([](QueryFixture &f) {
    CompilingStatement s(1, STMT_UPDATE);
    tableref *t = open_table_ref(f, "ORDERS", "BOUGHT");
    ASSERT_NE(t, nullptr);
    sicaassoc *was = t->assoc;
    sicaassoc a{};
    a.members = const_cast<char *>("4 5");
    a.codes = const_cast<char *>("10");
    t->assoc = &a;
    t->key_positions[0] = 0;
    t->assoc_key[0] = 0;
    ASSERT_EQ(CheckUpdateTarget(Curstmt), 0);
    const dmlassign *set = Curstmt->set_list;
    ASSERT_NE(set, nullptr);
    EXPECT_EQ(set->kind, DML_SET_SELF);
    ASSERT_NE(set->target->column, nullptr);
    EXPECT_EQ(set->target->column->loc, kItem);
    EXPECT_EQ(set->next, nullptr);
    // ITEM is assigned now: nothing more is added.
    ASSERT_EQ(CheckUpdateTarget(Curstmt), 0);
    EXPECT_EQ(Curstmt->set_list->next, nullptr);
    t->assoc = was;
    DMLReleaseStatement(Curstmt); // the assignments go with the statement
  });
}
