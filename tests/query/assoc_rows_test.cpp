// Association rows changed through ApplyAssocRowChange on the fixture's
// SQL table ORDERS, whose association BOUGHT holds ITEM (field 4, the
// association's key) and QTY (field 5), by the kind of the association:
// a plain one deletes rows 2 and 3 of one record in two steps (the second
// step finds its row although the first moved it) and appends an insert;
// a positional one empties a deleted row in place, trims the empty rows
// left at the end, and refuses an insert at an occupied row number
// (950176); an ordered one puts an inserted row at its sorted place; a row
// whose key the record already holds is refused (950175). Each case's
// record is read back after its transaction commits. A change a rollback
// took back leaves no shift for the next reading of the record.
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
      tableref *t = open_table_ref(f, "ORDERS");
      ASSERT_NE(t, nullptr);
      ASSERT_NE(t->fd, nullptr);
      sicaassoc a{};
      a.flags = c.flags;
      a.ordercol = kItem;
      t->assoc = &a;
      t->key_positions[0] = 2;
      t->key_positions[1] = kItem;
      t->key_positions[2] = kQty;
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
    tableref *t = open_table_ref(f, "ORDERS");
    ASSERT_NE(t, nullptr);
    ASSERT_NE(t->fd, nullptr);
    sicaassoc a{};
    t->assoc = &a;
    t->key_positions[0] = 2;
    t->key_positions[1] = kItem;
    t->key_positions[2] = kQty;
    const std::string before = rec("A\xFD" "B\xFD" "C\xFD" "D", "1\xFD" "2\xFD" "3\xFD" "4");
    int status = 0;
    ASSERT_EQ(DBwrite(t->fd, str("K"), str(before), 0, &status), 0);
    ASSERT_EQ(TXbegin(1, 42), 0);
    t->assoc_row = 2;
    EXPECT_EQ(ApplyAssocRowChange(Curstmt, t, str("K"), str(before), DML_ASSOC_DELETE), 0);
    EXPECT_EQ(TXrollback(TX_active), 0);
    ASSERT_EQ(TXbegin(1, 42), 0);
    t->assoc_row = 3;
    EXPECT_EQ(ApplyAssocRowChange(Curstmt, t, str("K"), str(before), DML_ASSOC_DELETE), 0);
    EXPECT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(take(DBread(t->fd, str("K"), &status)), rec("A\xFD" "B\xFD" "D", "1\xFD" "2\xFD" "4"));
    t->assoc = nullptr;
    ResetAssocRows();
  });
}
