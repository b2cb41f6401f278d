// The row loop over real files: rows dispatched in scan order by kind, the
// retry of a group whose latch the no-wait scan could not have (inside a
// transaction: the group read again in a nested transaction, each row once,
// in order; a row limit inside the group; a cursor's fetches; outside a
// transaction: 950251), record lists in memory and spilled, the dispatcher's
// small actions.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "../runtime/engine_account.h"
#include "list_and_scan_ids.h"
#include "velmora/dbscan.h"
#include "velmora/errlayer.h"
#include "velmora/kqlock.h"
#include "velmora/message_numbers.h"
#include "velmora/query_engine.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/select.h"
#include "velmora/tx.h"

using namespace velmora::test;
using rt_engine::str;

namespace {

constexpr int kRecords = 60;

std::string text(STR s) {
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length > 0 ? s.length : 0));
}

// An account whose file BIG (a hashed file of 7 groups) holds kRecords
// records.
void make_big(const TempDir &acct) {
  rt_engine::make_account(acct, {"BIG"});
  const std::string path = acct.str() + "/BIG";
  std::filesystem::remove(path);
  ASSERT_EQ(do_mkdb(path.c_str(), 2, 7, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, 0), 0);
  fdesc fd{};
  ASSERT_EQ(DBopenfile(&fd, 0, "", 3, "BIG"), 0);
  for (int i = 0; i < kRecords; ++i) {
    int st = 0;
    const std::string id = "K" + std::to_string(i);
    const std::string rec = "value " + std::to_string(i);
    ASSERT_EQ(DBwrite(&fd, str(id), str(rec), 0, &st), 0);
  }
  DBclose(&fd);
}

// A SELECT of BIG's ids into the output list, as the driver sets it up.
struct BigSelect {
  fdesc fd{};
  tableref table{};
  sellist out{};
  queryblock *q;
  explicit BigSelect(int kind = STMT_SELECT) {
    q = NewQueryBlock(nullptr);
    Curstmt = Curqblock = q;
    q->header->kind = static_cast<int16_t>(kind);
    EXPECT_EQ(DBopenfile(&fd, 0, "", 3, "BIG"), 0);
    table.fd = &fd;
    q->tables = &table;
    q->table_count = 1;
    SELinit(&out);
    SELmake(&out, 0);
    Outselptr = &out;
    StmtRecordCount = 0;
  }
  ~BigSelect() {
    velmora::query::release_row_state(q);
    q->tables = nullptr;
    FreeStmtContext(q);
    Curstmt = Curqblock = nullptr;
    Outselptr = nullptr;
    SELclose(&out);
    DBclose(&fd);
  }
  std::vector<std::string> ids() {
    return qtest::ids_of(&out);
  }
};

// The group offsets of BIG in scan order, and the ids a plain run gives.
std::vector<std::string> plain_run() {
  BigSelect s;
  EXPECT_EQ(qengine(s.q), 0);
  EXPECT_EQ(StmtRecordCount, kRecords);
  return s.ids();
}

// The seam: the nth distinct group the no-wait scan latches is refused
// once.
int g_refuse_at = 0;
int g_refused = 0;
std::vector<int64_t> g_groups;
bool refuse_once(const fdesc *, int64_t group) {
  if (std::find(g_groups.begin(), g_groups.end(), group) == g_groups.end()) g_groups.push_back(group);
  const int n = static_cast<int>(std::find(g_groups.begin(), g_groups.end(), group) - g_groups.begin()) + 1;
  if (n == g_refuse_at && g_refused == 0) {
    ++g_refused;
    return true;
  }
  return false;
}
struct Refusal {
  explicit Refusal(int nth) {
    g_refuse_at = nth;
    g_refused = 0;
    g_groups.clear();
    velmora::storage::latch_refusal_seam() = refuse_once;
  }
  ~Refusal() { velmora::storage::latch_refusal_seam() = nullptr; }
};

// Rows of BIG in groups before the nth one of the scan.
int rows_before_group(int nth) {
  fdesc fd{};
  EXPECT_EQ(DBopenfile(&fd, 0, "", 3, "BIG"), 0);
  DBscanhandle h{};
  STR id{}, rec{};
  int rows = 0;
  std::vector<int64_t> seen;
  for (int r = DBscan(&fd, 1, &id, &rec, 0, 1, nullptr, &h); r == 0; r = DBscan(&fd, 0, &id, &rec, 0, 1, nullptr, &h)) {
    if (std::find(seen.begin(), seen.end(), h.sh_group) == seen.end()) seen.push_back(h.sh_group);
    if (static_cast<int>(seen.size()) < nth) ++rows;
  }
  DBscan(&fd, -1, &id, &rec, 0, 1, nullptr, &h);
  DBclose(&fd);
  return rows;
}

} // namespace

TEST(RowLoop, ALatchRefusedInsideATransactionIsRetriedGroupByGroup) {
  rt_engine::in_engine([] {
    TempDir acct;
    make_big(acct);
    const std::vector<std::string> expected = plain_run();
    ASSERT_EQ(expected.size(), static_cast<size_t>(kRecords));
    const int before = rows_before_group(3);
    ASSERT_GT(before, 0);
    ASSERT_LT(before + 2, kRecords);

    // Inside a transaction: the refused group is read again in a nested
    // transaction and every row comes once, in scan order.
    {
      ASSERT_EQ(TXbegin(TXM_USER, TX_ISOLATION_DEFAULT), 0);
      transaction_record *outer = TX_active;
      BigSelect s;
      s.fd.fd_replflags |= FDR_ISOLATION;
      Refusal seam(3);
      EXPECT_EQ(qengine(s.q), 0);
      EXPECT_EQ(g_refused, 1);
      EXPECT_EQ(s.q->header->pass_depth, 0) << "the pass committed";
      EXPECT_EQ(TX_active, outer) << "the nested transaction ended";
      EXPECT_EQ(StmtRecordCount, kRecords);
      EXPECT_EQ(s.ids(), expected);
      EXPECT_EQ(TXcommit(TX_active), 0);
    }

    // A row limit reached inside the retried group stops after the replay.
    {
      ASSERT_EQ(TXbegin(TXM_USER, TX_ISOLATION_DEFAULT), 0);
      BigSelect s;
      s.fd.fd_replflags |= FDR_ISOLATION;
      s.q->row_limit = before + 2;
      Refusal seam(3);
      EXPECT_EQ(qengine(s.q), 0);
      EXPECT_EQ(g_refused, 1);
      EXPECT_EQ(s.ids(), std::vector<std::string>(expected.begin(), expected.begin() + before + 2));
      EXPECT_EQ(TXcommit(TX_active), 0);
    }

    // A cursor: the fetch that meets the refusal gets the first replayed
    // row, each later fetch one more; every row once, in order.
    {
      ASSERT_EQ(TXbegin(TXM_USER, TX_ISOLATION_DEFAULT), 0);
      BigSelect s;
      s.fd.fd_replflags |= FDR_ISOLATION;
      sqlstmt stmt{};
      stmt.flags = SQLSTMT_LAYER | 0x4000;
      s.q->stmt = &stmt;
      Refusal seam(3);
      int fetches = 0;
      int r;
      while ((r = cursor_qengine(s.q, 0)) == 0) {
        ++fetches;
        ASSERT_EQ(StmtRecordCount, fetches) << "one row per fetch";
        ASSERT_LE(fetches, kRecords);
      }
      EXPECT_EQ(r, -1);
      EXPECT_EQ(fetches, kRecords);
      EXPECT_EQ(g_refused, 1);
      EXPECT_EQ(GroupReplayPending, 0);
      EXPECT_EQ(s.ids(), expected);
      s.q->stmt = nullptr;
      EXPECT_EQ(TXcommit(TX_active), 0);
    }

    // Outside a transaction there is no retry: a session that does not
    // wait for locks meets the refusal and the run ends with 950251 after
    // the rows before the group (the driver then fails the statement).
    {
      BigSelect s;
      s.fd.fd_replflags |= FDR_ISOLATION | FDR_NOLATCHWAIT;
      Refusal seam(3);
      EXPECT_EQ(qengine(s.q), KQMSG_ENGINE_FAILURE_FIRST);
      EXPECT_EQ(last_msgno(), KQMSG_LATCH_BUSY);
      EXPECT_EQ(StmtRecordCount, before);
    }
  });
}

// A record list read back from memory and, with a tiny buffer, from its
// spill file: the same rows, keys holding newlines, marks and lengths whose
// bytes are marks included.
TEST(RowLoop, RecordListsReadBackTheSameRowsInMemoryAndSpilled) {
  rt_engine::in_engine([] {
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < 40; ++i)
      rows.push_back({"A\n" + std::to_string(i) + "\xFE" "x", std::string(static_cast<size_t>(200 + i), static_cast<char>('a' + i % 26))});
    rows.push_back({std::string(254, '\n'), ""});
    rows.push_back({"", std::string(3000, 'z')});
    for (const int32_t buffer : {1 << 20, 64}) {
      SCOPED_TRACE(buffer);
      const int32_t saved = SELBUF_MAX;
      SELBUF_MAX = buffer;
      queryblock *q = NewQueryBlock(nullptr);
      Curstmt = Curqblock = q;
      tableref a{}, b{};
      const std::string na = "A", nb = "B";
      a.name = str(na);
      b.name = str(nb);
      a.access = b.access = 'K';
      a.next = &b;
      q->tables = &a;
      q->table_count = 2;
      sellist list{};
      SELinit(&list);
      const std::string header = velmora::query::record_list_header(q);
      list.sl_hdr = static_cast<unsigned char *>(KQmalloc(header.size()));
      std::memcpy(list.sl_hdr, header.data(), header.size());
      list.sl_hdrlen = static_cast<int32_t>(header.size());
      ASSERT_EQ(SELmake(&list, 0), 0);
      list.sl_flags |= SEL_FLAG_RECORDS;
      for (auto &[ka, kb] : rows) {
        a.row_key = str(ka);
        b.row_key = str(kb);
        std::string row;
        ASSERT_TRUE(velmora::query::record_list_row(q, row));
        SELadd(&list, static_cast<int32_t>(row.size()), reinterpret_cast<unsigned char *>(row.data()));
      }
      EXPECT_EQ(list.sl_mf != nullptr, buffer == 64);
      ASSERT_EQ(SELactivate(&list, nullptr), 0);
      RewindSelect(&list);
      std::vector<std::pair<std::string, std::string>> got;
      while ((list.sl_rflags & 0x2) == 0) {
        ReadListRow(q, 0, &list, nullptr);
        if (list.sl_rflags & 0x10) break;
        got.push_back({text(a.row_key), text(b.row_key)});
        // A key path's record is the key raised three levels.
        EXPECT_EQ(a.row_record.length, a.row_key.length);
      }
      EXPECT_EQ(got, rows);
      SELclose(&list);
      velmora::query::release_row_state(q);
      q->tables = nullptr;
      FreeStmtContext(q);
      Curstmt = Curqblock = nullptr;
      SELBUF_MAX = saved;
    }
  });
}

// CHECK.SUM's checksum of a one-letter id and an empty record is that of
// "0008", the id and a field mark (each text counts one more field mark).
TEST(RowLoop, ChecksumOfARecord) {
  int32_t bits = 0;
  EXPECT_EQ(ChecksumString(0, nullptr, &bits), 254);
  EXPECT_EQ(bits, 7);
  const std::string expect = std::string("0008K\xFE");
  int32_t expect_bits = 0;
  const int32_t sum = ChecksumString(6, reinterpret_cast<const unsigned char *>(expect.data()), &expect_bits);
  queryblock q{};
  tableref t{};
  const std::string id = "K";
  t.row_key = str(id);
  q.tables = &t;
  EXPECT_EQ(RecordChecksum(&q), expect_bits);
  EXPECT_EQ(q.checksum[0], 7);
  EXPECT_EQ(q.checksum[1], sum);
}
