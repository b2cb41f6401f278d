// The session's own SQL connection as a host program opens it: after the
// session's start-up in an account, @HENV, @HDBC and @HSTMT hold the live
// handles of the local connection, the statement hooks of the session
// exports name the client core, and the session's BASIC transactions reach
// the local connection through the registered resource manager.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "client_support.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/atvar.h"
#include "velmora/kqlock.h"
#include "velmora/session.h"
#include "velmora/tx.h"
#include "velmora/vdesc.h"

using namespace velmora::sqlclient;

extern "C" {
extern void (*hook_alloc_stmt)(void);
extern void (*hook_free_stmt)(void);
extern void (*hook_report_diags)(void);
}

namespace {

int32_t refuse(TXxid *, int32_t, int32_t) {
  return -1;
}

} // namespace

TEST(SessionConnection, TheSessionsSqlVariablesHoldLiveLocalHandlesThatJoinItsTransactions) {
  // The home lives in a process of its own around the session's, which ends
  // through fin.
  const int rc = velmora::test::run_in_child([]() -> int {
    velmora::test::TestHome home;
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                          home.home() + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
    velmora::test::TempDir account;
    velmora::test::RecordFileWriter(account.str() + "/VOC", velmora::test::HashedFileSpec{}).write();
    return velmora::test::run_in_child([&]() -> int {
      const int null = open("/dev/null", O_RDONLY);
      dup2(null, 0);
      close(null);
      if (chdir(account.str().c_str()) != 0) return 2;
      init(0);
      kq_init_global_function_pointers();
      kq_init_runtime_environment();
      if (clattach(0) != 0) fin(3);
      kq_init_SQL_environment();
      if (kq_init_local_connect() != 0) fin(4);

      EXPECT_EQ(ATvar[AT_HENV].type, VD_SQLHANDLE);
      EXPECT_EQ(ATvar[AT_HSTMT].type, VD_SQLHANDLE);
      auto *env = valid_env(static_cast<SqlEnvHandle *>(ATvar[AT_HENV].w0.obj));
      auto *conn = valid_conn(static_cast<SqlConnHandle *>(ATvar[AT_HDBC].w0.obj));
      auto *stmt = valid_stmt(static_cast<SqlStmtHandle *>(ATvar[AT_HSTMT].w0.obj));
      EXPECT_NE(env, nullptr);
      EXPECT_NE(conn, nullptr);
      EXPECT_NE(stmt, nullptr);
      if (conn != nullptr && stmt != nullptr) {
        EXPECT_EQ(conn->state, 3);
        EXPECT_TRUE(conn->flags & kConnLocal);
        EXPECT_EQ(stmt->conn, conn);
        EXPECT_TRUE(stmt->stmt_flags & kLocalStmt);
        EXPECT_EQ(stmt->holders, std::vector<vdesc *>{&ATvar[AT_HSTMT]});
      }
      EXPECT_EQ(hook_alloc_stmt, reinterpret_cast<void (*)(void)>(KQSQLAllocStmt));
      EXPECT_EQ(hook_free_stmt, reinterpret_cast<void (*)(void)>(KQSQLFreeStmt));
      EXPECT_EQ(hook_report_diags, reinterpret_cast<void (*)(void)>(KQSQLReportDiags));

      // The resource manager is registered under its name.
      TXxa_switch same{};
      std::strncpy(same.name, "ODBC_server", sizeof same.name - 1);
      same.xa_start = same.xa_end = same.xa_commit = same.xa_rollback = refuse;
      EXPECT_GT(TXregister_xa(&same), 0);

      EXPECT_EQ(TXbegin(TXM_USER, 1), 0);
      if (conn != nullptr) {
        EXPECT_EQ(conn->tx_depth, 1);
        EXPECT_FALSE(conn->flags_b & kAutoCommit);
      }
      EXPECT_FALSE(velmora::tx_external_in_use())
          << "the local connection shares the engine's own transaction";
      EXPECT_EQ(TXcommit(TX_active), 0);
      if (conn != nullptr) {
        EXPECT_EQ(conn->tx_depth, 0);
        EXPECT_TRUE(conn->flags_b & kAutoCommit);
      }
      kq_cleanup_runtime_environment();
      fin(::testing::Test::HasFailure() ? 1 : 0);
    });
  });
  EXPECT_EQ(rc, 0);
}
