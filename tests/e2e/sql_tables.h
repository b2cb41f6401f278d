// SQL tables for whole-session tests, made as the demo set-up makes them:
// through the DDL processor (tools/sdml), run in the account folder before
// the session. make_orders_table makes the account the SQL schema DEMO and
// gives it the demo ORDERS table (scripts/demo-orders.sql: order number
// key, customer number referencing the demo CUST file, the association
// BOUGHT of product, quantity and price lines). The account must hold the
// demo files (scripts/demo-files.sh) first.
#pragma once

#include "transcript.h"

#include <filesystem>

namespace velmora::test {

// Runs one statement through sdml in the account; its output.
inline std::string run_sdml(const std::string &account, const std::string &statement, int expected_status = 0) {
  TempDir io;
  write_text_file(io.str() + "/empty", "");
  const int rc = run_program(std::string(VELMORA_BUILD_DIR) + "/tools/sdml", statement, account,
                             io.str() + "/empty", io.str() + "/out");
  const std::string out = TempDir::read(io.str() + "/out");
  EXPECT_EQ(rc, expected_status) << statement << "\n" << out;
  return out;
}

// The DDL processor and the dictionary compiler in the home's "bin", where
// the engine starts them, and the shell the DDL processor runs to have a
// view compiled.
inline void link_sql_tools(TestHome &home) {
  for (const char *tool : {"tools/sdml", "tools/cdict", "hosts/kqsh"}) {
    const std::string name = std::filesystem::path(tool).filename().string();
    const std::string link = home.home() + "/bin/" + name;
    if (!std::filesystem::exists(link))
      std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/" + tool, link);
  }
}

inline void make_orders_table(TestHome &home, const std::string &account) {
  link_sql_tools(home);
  run_sdml(account, "CREATE SCHEMA DEMO");
  run_sdml(account, TempDir::read(std::string(VELMORA_SOURCE_DIR) + "/scripts/demo-orders.sql"));
}

} // namespace velmora::test
