// Data definition typed at kqsh after the demo set-up (the schema DEMO and
// its table ORDERS): ALTER TABLE adds a column (seen by SQL and by the
// query language), adds and drops a CHECK constraint, drops a foreign key,
// refuses a column named twice, a constraint on a table holding rows and
// an unknown constraint; GRANT and REVOKE on PUBLIC with a
// column list, an unknown user and column, a grantee holding nothing.
// Then SELECT ... TO SLIST n (also DISTINCT) and TO SLIST "name" read back
// by GET.LIST, a list number out of range, a table named with its schema,
// and DATA references to the parts of a multilevel file (also unnested).
#include "sql_tables.h"
#include "stored_descriptor.h"

#include <cstring>
#include <regex>

#include "attached_engine.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/le_coding.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"

using namespace velmora::test;
using velmora::load_le32;
using velmora::store_le32;

namespace {

// The multilevel file HIST: parts Y2025 and Y2026 in HIST.DIR (directory
// files), its dictionary D_HIST.
void make_history(const std::string &account) {
  for (const char *d : {"/HIST.DIR/Y2025", "/HIST.DIR/Y2026", "/D_HIST"})
    std::filesystem::create_directories(account + d);
  write_text_file(account + "/D_HIST/@ID", "D\n0\n\nDay\n5R\nS");
  write_text_file(account + "/D_HIST/ITEM", "D\n1\n\nItem\n8L\nM\nLINES");
  write_text_file(account + "/D_HIST/QTY", "D\n2\n\nQty\n4R\nM\nLINES");
  write_text_file(account + "/D_HIST/LINES", "PH\nITEM QTY");
  write_text_file(account + "/HIST.DIR/Y2025/1", "nail\xFDscrew\n5\xFD" "1");
  write_text_file(account + "/HIST.DIR/Y2025/2", "glue\n2");
  write_text_file(account + "/HIST.DIR/Y2026/1", "tape\n1");
  write_text_file(account + "/HIST.DIR/Y2026/3", "rope\n4");
}

} // namespace

TEST(SqlDdlSession, TranscriptMatches) {
  std::string screen;
  run_transcript("sql_ddl_session", screen, [](TestHome &home, const std::string &account) {
    make_demo_files(account);
    make_orders_table(home, account);
    make_history(account);
  });
  screen = std::regex_replace(screen, std::regex("[^ \\n]*/compcon[A-Za-z0-9]{6}"), "<WORK>");
  EXPECT_EQ(screen, TempDir::read(std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/sql_ddl_session.expected"));
}

namespace {

constexpr std::int32_t kPublic = -1, kDaemon = 1, kBin = 2;
constexpr int kKeyPart1 = 30001;
constexpr std::uint32_t kGrant = 6; // a privilege's grant option: its bit shifted by this

} // namespace

// GRANT and REVOKE as stored in the table's descriptor: PUBLIC and a user
// given SELECT and column-limited UPDATE with grant option; the grant
// option taken back alone; one column of the UPDATE revoked; a column of
// an UPDATE held on every column refused, the whole UPDATE revoked and the
// empty entry taken out. Then, with
// the table given to another owner, the session grants only what PUBLIC
// lets it grant on (SELECT, UPDATE of the grant option's columns) and may
// not alter the table.
TEST(SqlDdlSession, GrantsAndRevokesFollowTheGrantorsRights) {
  AttachedEngine eng;
  ASSERT_TRUE(eng.ok());
  TempDir account, io;
  make_demo_account(account.str(), "sql_ddl_session");
  write_text_file(io.str() + "/empty", "");
  ASSERT_EQ(run_program("/bin/sh", std::string(VELMORA_SOURCE_DIR) + "/scripts/demo-files.sh", account.str(),
                        io.str() + "/empty", io.str() + "/out"),
            0);
  for (const char *tool : {"sdml", "cdict"})
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/" + tool,
                                    eng.home().home() + "/bin/" + tool);
  run_sdml(account.str(), "CREATE SCHEMA DEMO");
  run_sdml(account.str(), TempDir::read(std::string(VELMORA_SOURCE_DIR) + "/scripts/demo-orders.sql"));
  const std::string table = account.str() + "/ORDERS";
  const std::int16_t qty = 4; // QTY's field position
  const std::uint32_t sel_upd = SQLP_SELECT | SQLP_UPDATE;

  run_sdml(account.str(), "GRANT SELECT, UPDATE (QTY, ORDNO) ON ORDERS TO PUBLIC, bin WITH GRANT OPTION");
  {
    StoredDescriptor d(table);
    ASSERT_TRUE(d.ok());
    for (std::int32_t user : {kPublic, kBin}) {
      const auto e = d.entry(user);
      EXPECT_EQ(e.bits, sel_upd | sel_upd << kGrant) << user;
      EXPECT_EQ(e.update, (std::vector<std::int16_t>{qty, kKeyPart1})) << user;
      EXPECT_EQ(e.grantable_update, (std::vector<std::int16_t>{qty, kKeyPart1})) << user;
    }
    EXPECT_EQ(d.entry(kDaemon).bits, -1);
  }
  run_sdml(account.str(), "REVOKE GRANT OPTION FOR UPDATE ON ORDERS FROM bin");
  run_sdml(account.str(), "REVOKE UPDATE (QTY) ON ORDERS FROM PUBLIC");
  run_sdml(account.str(), "GRANT UPDATE ON ORDERS TO daemon");
  EXPECT_EQ(run_sdml(account.str(), "REVOKE UPDATE (QTY) ON ORDERS FROM daemon", 1),
            "sdml: UPDATE on ORDERS is held on every column: revoke it whole\n");
  run_sdml(account.str(), "REVOKE UPDATE ON ORDERS FROM daemon");
  {
    StoredDescriptor d(table);
    const auto bin = d.entry(kBin), pub = d.entry(kPublic);
    EXPECT_EQ(bin.bits, sel_upd | SQLP_SELECT << kGrant);
    EXPECT_TRUE(bin.grantable_update.empty());
    EXPECT_EQ(pub.bits, sel_upd | sel_upd << kGrant);
    EXPECT_EQ(pub.update, std::vector<std::int16_t>{kKeyPart1});
    EXPECT_EQ(pub.grantable_update, std::vector<std::int16_t>{kKeyPart1});
    EXPECT_EQ(d.entry(kDaemon).bits, -1) << "an entry that grants nothing is taken out";
  }
  {
    StoredDescriptor d(table);
    d.set_owner(kDaemon);
  }
  const struct {
    const char *statement, *refusal;
  } cases[] = {
      {"GRANT INSERT ON ORDERS TO daemon", "sdml: you may not grant INSERT on ORDERS\n"},
      {"GRANT UPDATE ON ORDERS TO daemon",
       "sdml: you may grant UPDATE and REFERENCES on ORDERS only on the columns of your grant option\n"},
      {"GRANT UPDATE (PRICE) ON ORDERS TO daemon",
       "sdml: you may grant UPDATE and REFERENCES on ORDERS only on the columns of your grant option\n"},
      {"ALTER TABLE ORDERS ADD COLUMN X INT", "sdml: you may not alter the table ORDERS\n"},
      {"GRANT SELECT, UPDATE (ORDNO) ON ORDERS TO daemon", nullptr},
  };
  for (const auto &c : cases)
    EXPECT_EQ(run_sdml(account.str(), c.statement, c.refusal != nullptr ? 1 : 0),
              c.refusal != nullptr ? c.refusal : "Privileges on ORDERS granted.\n")
        << c.statement;
  StoredDescriptor d(table);
  const auto daemon = d.entry(kDaemon);
  EXPECT_EQ(daemon.bits, sel_upd);
  EXPECT_EQ(daemon.update, std::vector<std::int16_t>{kKeyPart1});
}
