// SQL INSERT, UPDATE and DELETE typed at kqsh over an SQL table ORDERS
// (key ID, CUSTNO NOT NULL, AMOUNT with a scaled conversion) and plain
// files SRC of three rows and BADSRC of one whose amount is no number: one row inserted (950114), three inserted from a
// SELECT (950068), an existing key refused, a missing key refused (950135),
// a NOT NULL column left empty refused by the table's constraint with
// nothing written, a value its column's conversion rejects refused, an
// UPDATE of a column, an UPDATE of the key to a free key moving the row and
// to a used key refused (950086) with nothing changed, a DELETE; an
// INSERT, UPDATE and DELETE on the plain file SRC refused with the reason
// after the file's own refusal. The listings between them show what the
// file holds. The screen must match
// sql_dml_session.expected.
#include "transcript.h"

#include <unistd.h>

#include <filesystem>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "sica_table.h"
#include "velmora/query_catalog.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"

using namespace velmora::test;

namespace {

const std::string FM = "\xFE";

std::string rec(std::initializer_list<std::string> fields) {
  std::string out;
  for (const std::string &f : fields) {
    if (!out.empty() || &f != fields.begin()) out += FM;
    out += f;
  }
  return out;
}

std::string d_item(int pos, const std::string &heading, const std::string &fmt, const std::string &conv = "") {
  return rec({"D", std::to_string(pos), conv, heading, fmt, "S"});
}

SICA *added(SICA *rec, const sicacol &c) {
  SICA *next = DBadd_sica_column(rec, const_cast<sicacol *>(&c));
  EXPECT_EQ(SICA_RC(next), 1) << c.name;
  if (SICA_RC(next) != 1) return rec;
  KQfree(rec);
  return next;
}

// ORDERS (an SQL table with its dictionary) and SRC (a plain file of three
// rows) in folder.
int make_files(const std::string &folder) {
  AttachedEngine eng;
  if (!eng.ok()) return 2;
  SICA *r = DBcreate_sica(static_cast<int>(geteuid()), "S1", "ORDERS");
  if (SICA_RC(r) != 1) return 3;
  r = added(r, column("ID", SICA_COL_KEY | SICA_COL_NOTNULL, SQLT_CHAR, 10, "", "10L"));
  r = added(r, column("CUSTNO", SICA_COL_NOTNULL, SQLT_INT, 0, "", "6R"));
  r = added(r, column("AMOUNT", 0, SQLT_DECIMAL, 8, "MD2", "10R"));
  make_sica_table(folder + "/ORDERS", r);
  KQfree(r);
  {
    RecordFileWriter w(folder + "/D_ORDERS", HashedFileSpec{});
    w.add("@ID", d_item(0, "Order", "10L"));
    w.add("ID", d_item(0, "Order", "10L"));
    w.add("CUSTNO", d_item(1, "Customer", "6R"));
    w.add("AMOUNT", d_item(2, "Amount", "10R", "MD2"));
    w.write();
  }
  {
    RecordFileWriter w(folder + "/SRC", HashedFileSpec{});
    w.add("21", rec({"7", "1250"}));
    w.add("22", rec({"8", "99"}));
    w.add("23", rec({"9", "100000"}));
    w.write();
  }
  {
    RecordFileWriter w(folder + "/BADSRC", HashedFileSpec{});
    w.add("31", rec({"10", "12x"}));
    w.write();
  }
  {
    RecordFileWriter w(folder + "/D_SRC", HashedFileSpec{});
    w.add("@ID", d_item(0, "Src", "5L"));
    w.add("NUM", d_item(0, "Num", "5L"));
    w.add("CUST", d_item(1, "Cust", "5R"));
    w.add("AMT", d_item(2, "Amt", "10R", "MD2"));
    w.write();
  }
  return ::testing::Test::HasFailure() ? 1 : 0;
}

} // namespace

TEST(SqlDmlSession, TranscriptMatches) {
  TempDir files;
  ASSERT_EQ(run_in_child([&] { return make_files(files.str()); }), 0);
  expect_transcript("sql_dml_session", [&](TestHome &, const std::string &account) {
    for (const char *name : {"ORDERS", "D_ORDERS", "SRC", "BADSRC", "D_SRC"})
      std::filesystem::copy(files.str() + "/" + name, account + "/" + name,
                            std::filesystem::copy_options::recursive);
  });
}
