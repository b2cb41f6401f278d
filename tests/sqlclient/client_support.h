// Shared pieces of the SQL client tests: a reader of message texts that
// names the identifier it was asked for, the next diagnostic of a handle
// read as a caller reads it, and connections to the built-in "localkq" data
// source or to a data source of a test's configuration file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../../sqlclient/client_records.h"
#include "../../sqlclient/server_calls.h"
#include "temp_dir.h"
#include "velmora/kqstr.h"
#include "velmora/sqlclient.h"
#include "velmora/vdesc.h"

namespace sqltest {

// A BASIC array of one column of texts (element 0 is the array's zero
// element), each text stored as the run machine stores it.
struct BasicColumn {
  std::vector<vdesc> cells;
  vdesc array{};
  explicit BasicColumn(const std::vector<std::string> &values) : cells(values.size() + 1) {
    for (std::size_t i = 0; i < values.size(); ++i)
      str_store(STR{static_cast<int32_t>(values[i].size()),
                    reinterpret_cast<unsigned char *>(const_cast<char *>(values[i].data()))},
                &cells[i + 1], 0);
    array.type = VD_MATRIX;
    array.w0.rows = static_cast<int32_t>(values.size());
    array.w1.cols = 1;
    array.w2.elems = cells.data();
  }
  ~BasicColumn() {
    for (std::size_t i = 1; i < cells.size(); ++i)
      rel_var(&cells[i]);
  }
  BasicColumn(const BasicColumn &) = delete;
  BasicColumn &operator=(const BasicColumn &) = delete;
};

// The test program reads no installation's registry or home: its registry
// store is a file that does not exist, so no home and no configuration
// file of an installation is found. Tests that need a home make their own.
class NoInstallation : public ::testing::Environment {
public:
  void SetUp() override {
    dir_ = std::make_unique<velmora::test::TempDir>();
    setenv("VELMORA_REGISTRY", (dir_->str() + "/no-registry").c_str(), 1);
  }
  void TearDown() override {
    unsetenv("VELMORA_REGISTRY");
    dir_.reset();
  }

private:
  std::unique_ptr<velmora::test::TempDir> dir_;
};

// "text of ODB930011" plus the trailing character a catalogue record ends in.
inline STR named_reader(const char *id) {
  const std::string t = std::string("text of ") + id + "\n";
  STR out{static_cast<int32_t>(t.size()), static_cast<unsigned char *>(KQmalloc(t.size()))};
  std::memcpy(out.data, t.data(), t.size());
  return out;
}

struct Diag {
  int rc = 0;
  std::string state;
  int32_t native = 0;
  std::string text;
};

// The next diagnostic of a statement, else a connection, else an environment.
inline Diag next_diag(SqlEnvHandle *env, SqlConnHandle *conn, SqlStmtHandle *stmt, int flags = 0,
                      int size = 512) {
  Diag d;
  char state[6] = {};
  std::string buf(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
  int length = 0;
  d.rc = KQSQLError(env, conn, stmt, state, &d.native, buf.data(), size, &length, named_reader, flags);
  d.state = state;
  d.text.assign(buf.data(), static_cast<std::size_t>(length));
  return d;
}

inline std::string state_of(SqlEnvHandle *env, SqlConnHandle *conn, SqlStmtHandle *stmt) {
  return next_diag(env, conn, stmt).state;
}

// A connection connected to "localkq" (the engine's own local server).
inline SqlConnHandle *local_connection(SqlEnvHandle *env) {
  SqlConnHandle *c = nullptr;
  EXPECT_EQ(KQSQLAllocConnect(env, &c, nullptr, nullptr), 0);
  EXPECT_EQ(KQSQLConnect(c, "localkq", 7, "", 0, "", 0), 0);
  return c;
}

// A connection whose data source was loaded from the configuration, and
// that is marked connected as a successful logon leaves it (the logon is
// not this test's matter): session 7 on RPC connection 3.
inline SqlConnHandle *loaded_connection(SqlEnvHandle *env, const std::string &dsn) {
  SqlConnHandle *c = nullptr;
  EXPECT_EQ(KQSQLAllocConnect(env, &c, nullptr, nullptr), 0);
  EXPECT_EQ(KQSQLLoadDsn(c, dsn.c_str(), static_cast<int>(dsn.size())), 0) << state_of(nullptr, c, nullptr);
  c->dsn = dsn;
  c->state = 3;
  c->server_session = 7;
  c->server_connection = 3;
  return c;
}

// Disconnects (as the disconnect step leaves it) and frees a connection
// with its statements, then the environment.
inline void release(SqlEnvHandle *env) {
  while (SqlConnHandle *c = env->connections) {
    c->state = 2;
    const std::vector<vdesc *> holders = c->holders;
    for (vdesc *h : holders) {
      ASSERT_EQ(KQSQLFreeConnect(c, h), 0);
    }
    if (holders.empty()) {
      ASSERT_EQ(KQSQLFreeConnect(c, nullptr), 0);
    }
  }
  const std::vector<vdesc *> holders = env->holders;
  for (vdesc *h : holders) {
    ASSERT_EQ(KQSQLFreeEnv(env, h), 0);
  }
  if (holders.empty()) {
    ASSERT_EQ(KQSQLFreeEnv(env, nullptr), 0);
  }
}

} // namespace sqltest
