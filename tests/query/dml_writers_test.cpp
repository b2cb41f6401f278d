// The SQL row writers and the key generator through their exported
// routines, on the fixture's SQL table ORDERS: "&NEXT.AVAILABLE&" skips the
// keys rows already have and starts at 1 (or gives nothing when asked for no
// default); two processes taking keys at once never get the same one; a
// written row reaches the file only when its transaction commits (a
// rollback leaves nothing), a row refused by the table's checks is not
// written, and a deleted row is gone after the commit; a key change whose
// insert is refused keeps the row under its old key; FOR UPDATE is refused
// inside a transaction a resource manager has joined.
#include <cstring>
#include <set>

#include "forked_process.h"
#include "query_account.h"
#include "velmora/dbwrite.h"
#include "velmora/query_columns.h"
#include "velmora/query_dml.h"
#include "velmora/tx.h"

using namespace qtest;

namespace {

const std::string kNextAvailable = "&NEXT.AVAILABLE&";

std::string read_record(fdesc *fd, const std::string &id, int *status) {
  return take(DBread(fd, str(id), status));
}

bool present(fdesc *fd, const std::string &id) {
  int status = 0;
  read_record(fd, id, &status);
  return (status & 1) == 0;
}

void write_record(fdesc *fd, const std::string &id, const std::string &r) {
  int status = 0;
  ASSERT_EQ(DBwrite(fd, str(id), str(r), 0, &status), 0) << id;
}

// Takes n keys and sends them down the pipe.
int take_keys(const QueryFixture &f, const Pipe &out, int n) {
  CompilingStatement s(1, STMT_INSERT_VALUES);
  tableref *t = open_table_ref(f, "ORDERS");
  if (t == nullptr || t->fd == nullptr) return 3;
  for (int i = 0; i < n; ++i) {
    const std::string k = take(NextAvailableKey(t, 0));
    out.send(k.empty() ? -1 : std::stoi(k));
  }
  return 0;
}

} // namespace

TEST(DmlWriters, NextAvailableKeySkipsUsedKeysAndStartsAtOne) {
  in_account([](QueryFixture &f) {
    CompilingStatement s(1, STMT_INSERT_VALUES);
    tableref *t = open_table_ref(f, "ORDERS");
    ASSERT_NE(t, nullptr);
    fdesc *dict = TableDict(t);
    ASSERT_NE(dict, nullptr);
    // No record: nothing when asked for no default, else 1.
    EXPECT_EQ(take(NextAvailableKey(t, DML_KEY_NO_DEFAULT)), "");
    EXPECT_EQ(take(NextAvailableKey(t, 0)), "1");
    int status = 0;
    EXPECT_EQ(read_record(dict, kNextAvailable, &status), "X" + kFM + "2");
    // Rows 7 and 8 exist: 9 is given and 10 left for the next.
    write_record(dict, kNextAvailable, "X" + kFM + "7");
    write_record(t->fd, "7", "1");
    write_record(t->fd, "8", "1");
    EXPECT_EQ(take(NextAvailableKey(t, 0)), "9");
    EXPECT_EQ(read_record(dict, kNextAvailable, &status), "X" + kFM + "10");
    // A value that is no number starts again at 1.
    write_record(dict, kNextAvailable, "X" + kFM + "seven");
    EXPECT_EQ(take(NextAvailableKey(t, 0)), "1");
  });
}

TEST(DmlWriters, TwoProcessesNeverTakeTheSameKey) {
  in_account([](QueryFixture &f) {
    constexpr int kEach = 40;
    Pipe keys;
    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c)
      children.push_back(start_child([&] { return as_process([&] { return take_keys(f, keys, kEach); }); }));
    std::set<int> seen;
    for (int i = 0; i < 2 * kEach; ++i) {
      const int k = keys.recv();
      EXPECT_GT(k, 0);
      EXPECT_TRUE(seen.insert(k).second) << "key " << k << " given twice";
    }
    for (pid_t pid : children)
      EXPECT_EQ(wait_exit(pid), 0);
    EXPECT_EQ(static_cast<int>(seen.size()), 2 * kEach);
    EXPECT_EQ(*seen.rbegin(), 2 * kEach);
  });
}

TEST(DmlWriters, RowsReachTheFileWhenTheirTransactionCommits) {
  in_account([](QueryFixture &f) {
    CompilingStatement s(1, STMT_INSERT_VALUES);
    tableref *t = open_table_ref(f, "ORDERS");
    ASSERT_NE(t, nullptr);
    const STR none{0, nullptr};
    int status = 0;
    // Outside a transaction nothing is written.
    EXPECT_NE(DMLInsertRow(t->fd, Curstmt, t, none, none, str("A1"), str("5"), DML_WRITE_NEW, &status), 0);
    EXPECT_FALSE(present(t->fd, "A1"));

    ASSERT_EQ(TXbegin(1, 42), 0);
    EXPECT_EQ(DMLInsertRow(t->fd, Curstmt, t, none, none, str("A1"), str("5"), DML_WRITE_NEW, &status), 0);
    EXPECT_EQ(DMLUpdateRow(t->fd, Curstmt, t, none, none, str("A2"), str("6"), DML_WRITE_NEW, &status), 0);
    EXPECT_EQ(TXrollback(TX_active), 0);
    EXPECT_FALSE(present(t->fd, "A1"));

    ASSERT_EQ(TXbegin(1, 42), 0);
    EXPECT_EQ(DMLInsertRow(t->fd, Curstmt, t, none, none, str("A1"), str("5"), DML_WRITE_NEW, &status), 0);
    EXPECT_EQ(DMLUpdateRow(t->fd, Curstmt, t, str("A1"), str("5"), str("A1"), str("7"), DML_WRITE_REPLACE, &status),
              0);
    EXPECT_EQ(TXcommit(TX_active), 0);
    int st = 0;
    EXPECT_EQ(read_record(t->fd, "A1", &st), "7");

    // The key column may not be the SQL null: the row check refuses it.
    ASSERT_EQ(TXbegin(1, 42), 0);
    EXPECT_NE(DMLInsertRow(t->fd, Curstmt, t, none, none, str(kNull), str("5"), DML_WRITE_NEW, &status), 0);
    EXPECT_EQ(status, DML_STATUS_REFUSED);
    EXPECT_EQ(DMLDeleteRow(t->fd, Curstmt, t, str("A1"), str("7"), none, none, &status), 0);
    EXPECT_EQ(TXcommit(TX_active), 0);
    EXPECT_FALSE(present(t->fd, "A1"));
    EXPECT_FALSE(present(t->fd, kNull));
  });
}

TEST(DmlWriters, AKeyChangeWhoseInsertFailsKeepsTheRow) {
  in_account([](QueryFixture &f) {
    CompilingStatement s(1, STMT_UPDATE);
    Curstmt->header->tx_kind = 34;
    tableref *t = open_table_ref(f, "ORDERS");
    ASSERT_NE(t, nullptr);
    write_record(t->fd, "A1", "5");
    ASSERT_EQ(TXbegin(1, 42), 0);
    // A key holding a value mark is refused by the table's row check: the
    // delete of A1 goes back with the failed insert.
    const std::string bad = "A" + kVM + "2";
    std::vector<int> w = warned([&] {
      EXPECT_EQ(WriteUpdatedRow(Curstmt, t, str("A1"), str("5"), str(bad), str("5")), -1);
    });
    EXPECT_FALSE(w.empty());
    ASSERT_NE(TX_active, nullptr);
    EXPECT_EQ(TX_active->level, 1);
    EXPECT_TRUE(present(t->fd, "A1"));
    // A key change that passes moves the row.
    EXPECT_EQ(WriteUpdatedRow(Curstmt, t, str("A1"), str("5"), str("A2"), str("6")), 0);
    EXPECT_EQ(TXcommit(TX_active), 0);
    EXPECT_FALSE(present(t->fd, "A1"));
    int st = 0;
    EXPECT_EQ(read_record(t->fd, "A2", &st), "6");
    EXPECT_EQ(Curstmt->header->rows, 1);
  });
}

namespace {

int32_t xa_answer(TXxid *, int32_t, int32_t) {
  return 0;
}

} // namespace

// FOR UPDATE is refused (950253) while a resource manager has joined the
// current transaction, and allowed before it and once it has ended.
TEST(DmlWriters, ForUpdateIsRefusedInsideADistributedTransaction) {
  in_account([](const QueryFixture &) {
    CompilingStatement s(1, STMT_SELECT);
    TXxa_switch sw{};
    std::strncpy(sw.name, "RM_Q", sizeof sw.name - 1);
    sw.xa_start = sw.xa_end = sw.xa_commit = sw.xa_rollback = xa_answer;
    ASSERT_GT(TXregister_xa(&sw), 0);
    EXPECT_EQ(warned([&] { EXPECT_EQ(CheckForUpdate(s.top(), nullptr, 0), 0); }), std::vector<int>{});
    ASSERT_EQ(TXbegin(TXM_USER, 1), 0);
    EXPECT_EQ(warned([&] { EXPECT_EQ(CheckForUpdate(s.top(), nullptr, 0), 1); }),
              std::vector<int>{KQMSG_XA_FOR_UPDATE});
    ASSERT_EQ(TXcommit(TX_active), 0);
    EXPECT_EQ(warned([&] { EXPECT_EQ(CheckForUpdate(s.top(), nullptr, 0), 0); }), std::vector<int>{});
  });
}
