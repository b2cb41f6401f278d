// SQL tables typed at kqsh through the DDL processor (tools/sdml): CREATE
// TABLE needs the account to be a schema; a table with a foreign key to
// the demo CUST file and an association; a name taken; a table with a
// two-part key, UNIQUE, CHECK and a foreign key to the first table; a
// foreign key to nothing and a CHECK that does not compile refused; the
// new table selected from; DROP TABLE refused while another table refers
// to it and for a file that is no SQL table, then done. Then the SELECT
// options: an association reference over an association of the demo
// CUST file (one row per order line; a single-valued column refused), the
// same through UNNEST ... ON (a single-valued column and an unknown name
// refused), the association of the SQL table ORDERS, FOR UPDATE, LPTR 256 refused, SAMPLE
// and USING DICT. Last, a parent and a child table: a child row naming no
// parent refused, a referenced parent neither deleted nor given another
// key, and SELECT * listing each table's key columns first; a DECIMAL column
// updated from its own value and an INT column set from it keep their
// scales. The catalog
// entries and files are checked afterwards.
#include "sql_tables.h"

#include <filesystem>
#include <regex>

using namespace velmora::test;

TEST(SqlTablesSession, TranscriptMatches) {
  std::string screen;
  run_transcript("sql_tables_session", screen, [](TestHome &home, const std::string &account) {
    make_demo_files(account);
    link_sql_tools(home);
    // The association LINES of CUST's order numbers and amounts, under
    // names SQL reads without quoting.
    write_text_file(account + "/D_CUST/ORDNO", "D\n4\n\nOrder\n6R\nM\nLINES");
    write_text_file(account + "/D_CUST/ORDAMT", "D\n5\nMD2\nAmount\n9R\nM\nLINES");
    write_text_file(account + "/D_CUST/LINES", "PH\nORDNO ORDAMT");
  });
  // The compiler's work file has a name of its own each time.
  screen = std::regex_replace(screen, std::regex("[^ \\n]*/compcon[A-Za-z0-9]{6}"), "<WORK>");
  EXPECT_EQ(screen, TempDir::read(std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/sql_tables_session.expected"));
}

// The helper other tests call: ORDERS as the demo set-up makes it, with
// its association table known to the catalog and the dictionary phrase of
// its association.
TEST(SqlTablesSession, TheOrdersHelperMakesTheDemoTable) {
  TestHome home;
  TempDir account, io;
  make_demo_account(account.str(), "sql_tables_session");
  write_text_file(io.str() + "/empty", "");
  ASSERT_EQ(run_program("/bin/sh", std::string(VELMORA_SOURCE_DIR) + "/scripts/demo-files.sh", account.str(),
                        io.str() + "/empty", io.str() + "/out"),
            0);
  make_orders_table(home, account.str());
  EXPECT_TRUE(std::filesystem::exists(account.str() + "/ORDERS"));
  EXPECT_EQ(TempDir::read(account.str() + "/D_ORDERS/BOUGHT"), "PH\r\nPRODUCT QTY PRICE\r\n");
  EXPECT_EQ(TempDir::read(account.str() + "/D_ORDERS/QTY"), "D\r\n4\r\n\r\nQTY\r\n10R\r\nM\r\nBOUGHT\r\n");
  // A second table of the same name is refused and changes nothing.
  EXPECT_EQ(run_sdml(account.str(), "CREATE TABLE ORDERS (A INT PRIMARY KEY)", 1),
            "sdml: the name ORDERS is already in the VOC\n");
  EXPECT_TRUE(home.shm_objects().empty());
}
