// The configuration file's search and reading, the look-up of a data
// source, SQLUseCfgFile, SQLDataSources and the catalog queries' SQL.
#include "config_file.h"
#include "qci_fixture.h"

namespace velmora::qci::test {
namespace {

using QciConfiguration = QciPlace;
namespace fs = std::filesystem;

// A null pointer stays null through the cast, so the catalog cases can pass absent arguments
// straight on.
const unsigned char *u(const char *s) { return reinterpret_cast<const unsigned char *>(s); }

// The result of one enumeration call. The name and description each carry their reported length
// after a slash, so "fir/5" means that three characters were stored and five were reported.
struct Source {
  int rc;
  std::string name, description;
  int16_t kind;
};

// The sizes are what the call is told, not what the arrays hold, so neither may exceed 512. The
// lengths and kind start at -1, which makes an output the call left unset visible in the
// comparison. Direction 0 asks for the first entry and 1 for the one after the last returned.
Source next_source(SqlEnvHandle *env, int16_t direction, int32_t name_size = 64, int32_t desc_size = 512) {
  unsigned char name[512] = {}, desc[512] = {};
  int16_t name_len = -1, desc_len = -1, kind = -1;
  int rc = SQLDataSources(env, direction, name, name_size, &name_len, desc, desc_size, &desc_len, &kind);
  return {rc, std::string(reinterpret_cast<char *>(name)) + "/" + std::to_string(name_len),
          std::string(reinterpret_cast<char *>(desc)) + "/" + std::to_string(desc_len), kind};
}

// Besides two plain entries this holds a comment line, a blank line, a tab after "=", extra blanks
// around a key, a ";" inside a value and blanks inside the angle brackets. The tests below expect
// none of these to show in the names or descriptions except the ";", which is doubled.
constexpr const char *kTwoSources = "[ODBC DATA SOURCES]\n"
                                    "# a comment\n"
                                    "<first>\n"
                                    "DBMSTYPE = VELMORA\n"
                                    "NETWORK =\tTCP/IP\n"
                                    "  HOST   = db.example;x\n"
                                    "WALLETPASS = secret\n"
                                    "\n"
                                    "< second >\n"
                                    "DBMSTYPE = TARNIS\n"
                                    "NETWORK = LAN\n";

// The stated length 81 is the sum of the four parts with their closing semicolons: 19 + 17 + 21 +
// 24. A change in how a pair is written, or in the text that stands for a password, changes this
// number too.
TEST_F(QciConfiguration, DataSourcesInFileOrderThenNoData) {
  write(cwd() / "kqodbc.config", kTwoSources);
  Handles h;
  Source s = next_source(h.env.get(), 0);
  EXPECT_EQ(s.rc, 0);
  EXPECT_EQ(s.name, "first/5");
  // Passwords are described without their value; ";" inside a value doubles.
  EXPECT_EQ(s.description,
            "DBMSTYPE = VELMORA;NETWORK = TCP/IP;HOST = db.example;;x;WALLETPASS = <notshown>;/81");
  // The kind follows DBMSTYPE: 1 for VELMORA here, 2 for the TARNIS entry that comes next.
  EXPECT_EQ(s.kind, 1);
  s = next_source(h.env.get(), 1);
  EXPECT_EQ(s.name, "second/6");
  EXPECT_EQ(s.kind, 2);
  // The file has two entries, so the third request finds the end. That is 100, ODBC's "no data",
  // and not an error.
  EXPECT_EQ(next_source(h.env.get(), 1).rc, 100);
  EXPECT_EQ(next_source(h.env.get(), 0).name, "first/5");  // direction 0 starts again

  // A name too long for its buffer is cut, the description withheld, and
  // the next call starts again.
  s = next_source(h.env.get(), 0, 4);
  // A size of 4 leaves room for three characters and the closing NUL. The call still succeeds with
  // a warning (1), and the length tells the caller how large a buffer the whole name needs.
  EXPECT_EQ(s.rc, 1);
  EXPECT_EQ(s.name, "fir/5");
  EXPECT_EQ(s.description, "/0");
  EXPECT_EQ(first_diag(h.env->diags), "01004/ODB930012");
  EXPECT_EQ(next_source(h.env.get(), 1).name, "first/5");

  // Directions other than 0 and 1 are refused; this numbering is not that of ODBC's own fetch
  // constants.
  EXPECT_EQ(next_source(h.env.get(), 2).rc, -1);
  EXPECT_EQ(first_diag(h.env->diags), "IA003/ODB930088");
  // Without an environment there is nowhere to record a diagnostic, so the return code -2 (invalid
  // handle) is all the caller gets.
  EXPECT_EQ(SQLDataSources(nullptr, 0, nullptr, 0, nullptr, nullptr, 0, nullptr, nullptr), -2);
}

// A missing file and a malformed one give the same diagnostic, so a caller can't tell them apart
// by the code alone.
TEST_F(QciConfiguration, EnumerationRefusals) {
  Handles h;
  EXPECT_EQ(next_source(h.env.get(), 0).rc, -1);
  EXPECT_EQ(first_diag(h.env->diags), "IM998/ODB930019");  // no file at all

  // The extra section follows the two good entries. Both are still returned, and the refusal comes
  // on the third call, where the plain file would have given 100.
  write(cwd() / "kqodbc.config", std::string(kTwoSources) + "[VELMORA]\nMAXCHAR = 100\n");
  EXPECT_EQ(next_source(h.env.get(), 0).rc, 0);
  EXPECT_EQ(next_source(h.env.get(), 1).rc, 0);
  EXPECT_EQ(next_source(h.env.get(), 1).rc, -1);  // a section where an entry should be
  EXPECT_EQ(first_diag(h.env->diags), "IM998/ODB930019");

  // This entry writes its pair without blanks around "=" and has no NETWORK line. It is refused on
  // the first call, before a name is handed out.
  write(cwd() / "kqodbc.config", "[ODBC DATA SOURCES]\n<a>\nDBMSTYPE=VELMORA\n");
  EXPECT_EQ(next_source(h.env.get(), 0).rc, -1);
  EXPECT_EQ(first_diag(h.env->diags), "IM998/ODB930019");
}

// Each lookup uses direction 0, so the file is searched for again and a change made between two
// calls on the same environment takes effect at once. The entry's name tells which file was read.
TEST_F(QciConfiguration, SearchOrderAndFilesOthersMayWrite) {
  // Files of the same name lie in the home and in the search path; the home's wins as long as the
  // registry names a home.
  write(home() / "kqodbc.config", "[ODBC DATA SOURCES]\n<home>\nDBMSTYPE = VELMORA\nNETWORK = LAN\n");
  write(search() / "kqodbc.config", "[ODBC DATA SOURCES]\n<path>\nDBMSTYPE = VELMORA\nNETWORK = LAN\n");
  Handles h;
  EXPECT_EQ(next_source(h.env.get(), 0).name, "home/4");
  // The current directory's second name comes before the home's first.
  fs::path here = write(cwd() / "kq.odbc.config", "[ODBC DATA SOURCES]\n<here>\nDBMSTYPE = VELMORA\nNETWORK = LAN\n");
  EXPECT_EQ(next_source(h.env.get(), 0).name, "here/4");
  // A file that group or others may write is passed over.
  fs::permissions(here, fs::perms(0664));
  // Mode 0664 adds write permission for the group. The file is skipped without an error and the
  // search goes on to the next place, which is the home's file.
  EXPECT_EQ(next_source(h.env.get(), 0).name, "home/4");
  // Without KqHome the search path is searched.
  set_registry("", false);
  // The file in the current directory still has mode 0664 and stays out of play, so with the home
  // gone too the search path is the next to answer.
  EXPECT_EQ(next_source(h.env.get(), 0).name, "path/4");

  // A chosen file comes first; a null location forgets it.
  fs::path chosen = write(search() / "chosen.config",
                          "[ODBC DATA SOURCES]\n<chosen>\nDBMSTYPE = VELMORA\nNETWORK = LAN\n");
  // Option 1 takes the file given as location. Its name is neither of the two the search found
  // above, so it can be reached only by being chosen.
  EXPECT_EQ(SQLUseCfgFile(h.env.get(), 1, chosen.c_str()), 0);
  EXPECT_EQ(next_source(h.env.get(), 0).name, "chosen/6");
  EXPECT_EQ(SQLUseCfgFile(h.env.get(), 1, nullptr), 0);
  EXPECT_EQ(next_source(h.env.get(), 0).name, "path/4");
}

TEST_F(QciConfiguration, UseCfgFileRefusals) {
  Handles h;
  struct Case {
    int16_t option;
    std::string location;
    const char *diag;
  };
  fs::path writable = write(cwd() / "open.config", "x\n", fs::perms(0666));
  // An unknown option is refused first, then option 0 while no file is registered, then option 1
  // for a file that doesn't exist and for one with mode 0666. The last two share a code: a file
  // others may write counts as unusable when chosen by hand, just as it is passed over in the
  // search.
  const Case cases[] = {
      {2, "", "S1009/ODB930036"},
      {0, "", "IA001/ODB930086"},
      {1, (cwd() / "missing.config").string(), "IA002/ODB930087"},
      {1, writable.string(), "IA002/ODB930087"},
  };
  // One environment serves all the cases, so the first diagnostic must belong to the latest call
  // and not be left over from the case before.
  for (const auto &c : cases) {
    EXPECT_EQ(SQLUseCfgFile(h.env.get(), c.option, c.location.c_str()), -1) << c.diag;
    EXPECT_EQ(first_diag(h.env->diags), c.diag);
    // A refused call must leave no chosen file behind, or later lookups would read it instead of
    // searching.
    EXPECT_FALSE(h.env->chosen_config);
  }
  fs::path registered = write(home() / "registered.config", "x\n");
  // Option 0 takes the path from the registry's QciCfgFile value, so the location may be null. The
  // same option was refused above, before this value was set.
  set_registry("[SOFTWARE\\Orvik\\DuvIrodar\\QCI]\nQciCfgFile=" + registered.string() + "\n");
  EXPECT_EQ(SQLUseCfgFile(h.env.get(), 0, nullptr), 0);
  EXPECT_EQ(h.env->chosen_config.value_or(""), registered.string());
  EXPECT_EQ(SQLUseCfgFile(nullptr, 0, nullptr), -2);
}

TEST_F(QciConfiguration, LookingUpADataSource) {
  // Each entry but "good" differs from a usable one in a single point, so its diagnostic can be
  // traced to that point. "good" also carries a key the lookup doesn't need, C-NOTE, which must
  // not make it fail, and two mappings for one error number.
  write(cwd() / "kqodbc.config", "[ODBC DATA SOURCES]\n"
                                 "<good>\nDBMSTYPE = VELMORA\nNETWORK = TCP/IP\nHOST = 127.0.0.1\n"
                                 "C-NOTE = anything\nMAPERROR = S0002 = 950311\nMAPERROR = 42S02 = 950311\n"
                                 "<squashed>\nDBMSTYPE = VELMORA\nNETWORK = TCP/IP\nHOST=abc\n"
                                 "<hostfirst>\nDBMSTYPE = VELMORA\nHOST = abc\n"
                                 "<generic>\nDBMSTYPE = GENERIC\nNETWORK = TCP/IP\n"
                                 "<sectioned>\nDBMSTYPE = SPECIAL\nNETWORK = TCP/IP\n"
                                 "<unknown>\nDBMSTYPE = NOSUCH\nNETWORK = TCP/IP\n"
                                 "<badnet>\nDBMSTYPE = VELMORA\nNETWORK = IPX\n"
                                 "<badmap>\nDBMSTYPE = VELMORA\nNETWORK = LAN\nMAPERROR = 123 = 1\n"
                                 "[SPECIAL]\nMAXCHAR = 10\n");
  struct Case {
    const char *name;
    int load_rc;
    const char *diag;
  };
  // Loading checks the form of an entry, not whether it can be used. "sectioned" passes because
  // its type SPECIAL has a section of that name, while NOSUCH has none. HOST is refused when it
  // comes before NETWORK. A name without an entry still loads with 0; it is refused only at
  // connect.
  const Case cases[] = {
      {"good", 0, ""},
      {"squashed", -1, "IM997/ODB930020"},  // HOST=abc reads as the key HOS
      {"hostfirst", -1, "IM997/ODB930020"},
      {"generic", 0, ""},
      {"sectioned", 0, ""},
      {"unknown", -1, "IM003/ODB930035"},
      {"badnet", -1, "IM999/ODB930018"},
      {"badmap", -1, "IM987/ODB930057"},
      {"no entry", 0, ""},
  };
  for (const auto &c : cases) {
    // The kind starts as Unknown, so whatever kind is found afterwards was set by the lookup and
    // not by the fixture.
    Handles h(ConnKind::Unknown);
    EXPECT_EQ(load_dsn(*h.conn, c.name), c.load_rc) << c.name;
    EXPECT_EQ(first_diag(h.conn->diags), c.diag) << c.name;
  }

  Handles good(ConnKind::Unknown);
  ASSERT_EQ(load_dsn(*good.conn, "good"), 0);
  EXPECT_EQ(good.conn->kind, ConnKind::Velmora);
  EXPECT_EQ(good.conn->settings.host, "127.0.0.1");
  ASSERT_FALSE(good.conn->settings.map_errors.empty());
  // The later MAPERROR for a number replaces the earlier one.
  int found = 0;
  // The loop counts matches instead of stopping at the first, so a mapping that was added beside
  // the old one rather than in its place would show as 2.
  for (const auto &[number, state] : good.conn->settings.map_errors)
    if (number == 950311) {
      EXPECT_EQ(state, "42S02");
      ++found;
    }
  EXPECT_EQ(found, 1);

  // Refusals at connect: the kind, then the credentials, which a loopback
  // host needs as much as any other.
  struct Refusal {
    const char *name;
    const char *account, *user, *password;
    int rc;
    const char *diag;
  };
  // The first three rows have full credentials, so their refusal comes from the kind of source.
  // The next three leave out one credential each, and the diagnostic says which one. The last row
  // shows that the same source passes when all are given.
  const Refusal refusals[] = {
      {"generic", "ACC", "u", "p", -1, "IM984/ODB930060"},
      {"sectioned", "ACC", "u", "p", -1, "IM984/ODB930060"},
      {"no entry", "ACC", "u", "p", -1, "IM976/ODB930071"},
      {"good", "", "u", "p", -1, "S1090/ODB930004"},
      {"good", "ACC", "", "p", -1, "IM982/ODB930063"},
      {"good", "ACC", "u", "", -1, "IM980/ODB930064"},
      {"good", "ACC", "u", "p", 0, ""},
  };
  for (const auto &r : refusals) {
    Handles h(ConnKind::Unknown);
    // User and password are set before the lookup, which must leave them alone: the last row
    // passes only if they survive it. The account goes straight to the check.
    h.conn->user = r.user;
    h.conn->password = r.password;
    ASSERT_EQ(load_dsn(*h.conn, r.name), 0) << r.name;
    EXPECT_EQ(check_connect(*h.conn, r.account), r.rc) << r.name;
    EXPECT_EQ(first_diag(h.conn->diags), r.diag) << r.name;
  }
}

TEST_F(QciConfiguration, LookupWithoutAFileOrSection) {
  Handles h(ConnKind::Unknown);
  EXPECT_EQ(load_dsn(*h.conn, "any"), -1);
  EXPECT_EQ(first_diag(h.conn->diags), "IM998/ODB930019");
  // An entry that stands before any [ODBC DATA SOURCES] line counts as no configuration at all.
  // Compare "no entry" above, where the section exists and only the name is absent, and loading
  // succeeds.
  write(cwd() / "kqodbc.config", "<any>\nDBMSTYPE = VELMORA\nNETWORK = LAN\n");
  Handles h2(ConnKind::Unknown);
  EXPECT_EQ(load_dsn(*h2.conn, "any"), -1);
  EXPECT_EQ(first_diag(h2.conn->diags), "IM998/ODB930019");
}

// One catalog call and the SQL it must produce. A null argument sets no restriction. `last` is the
// list of table types for SQLTables and the column name for SQLColumns.
struct CatalogCase {
  ConnKind kind;
  bool first_normal_form;
  const char *qualifier, *owner, *table, *last;
  const char *sql;  // nullptr: refused with `diag`
  const char *diag;
};

// Both catalog calls take the same eight arguments, so one helper serves them. The return code is
// -1 whether the query was refused or merely could not be sent; callers tell the two apart by the
// statement's text and its diagnostic.
std::string run_catalog(bool tables, const CatalogCase &c, Handles &h) {
  h.conn->kind = c.kind;
  h.conn->first_normal_form = c.first_normal_form;
  // A null text goes with length 0. Lengths are always given in full, so these tests do not cover
  // a length that means "up to the NUL".
  auto len = [](const char *s) -> int16_t { return s ? static_cast<int16_t>(std::strlen(s)) : 0; };
  int rc = tables ? SQLTables(h.stmt.get(), u(c.qualifier), len(c.qualifier), u(c.owner), len(c.owner),
                              u(c.table), len(c.table), u(c.last), len(c.last))
                  : SQLColumns(h.stmt.get(), u(c.qualifier), len(c.qualifier), u(c.owner), len(c.owner),
                               u(c.table), len(c.table), u(c.last), len(c.last));
  EXPECT_EQ(rc, -1);  // no server to run it on yet
  return h.stmt->text;
}

TEST(QciCatalogQueries, TablesQueries) {
  // A lone "%" with the other arguments null lists the distinct values of that one column.
  // Otherwise each argument becomes a condition, with quotes inside it doubled: o'k turns into
  // 'o''k'. For Velmora the owner is a number and goes in without quotes, so "1 OR 1=1" is refused
  // rather than copied in; for Tarnis it is quoted text. In first normal form ASSOCIATION is
  // reported as TABLE.
  const CatalogCase cases[] = {
      {ConnKind::Velmora, false, "%", nullptr, nullptr, nullptr,
       "SELECT DISTINCT TABLE_SCHEMA, NULL, NULL, NULL, NULL FROM KQ_TABLES ORDER BY TABLE_SCHEMA;", ""},
      {ConnKind::Velmora, false, nullptr, "%", nullptr, nullptr,
       "SELECT DISTINCT NULL, OWNER, NULL, NULL, NULL FROM KQ_TABLES ORDER BY OWNER;", ""},
      {ConnKind::Velmora, true, nullptr, nullptr, nullptr, "%",
       "SELECT DISTINCT NULL, NULL, NULL, EVAL \"IF TABLE_TYPE = 'ASSOCIATION' THEN 'TABLE' ELSE TABLE_TYPE\" "
       "COL.HDG \"TABLE_TYPE\", NULL FROM KQ_TABLES ORDER BY TABLE_TYPE;",
       ""},
      {ConnKind::Velmora, false, nullptr, nullptr, nullptr, "TABLE,'VIEW'",
       "SELECT TABLE_SCHEMA, OWNER, TABLE_NAME, TABLE_TYPE, REMARKS FROM KQ_TABLES WHERE TABLE_TYPE LIKE 'TABLE' "
       "AND TABLE_TYPE LIKE 'VIEW' ORDER BY 4, 1, 2, 3;",
       ""},
      {ConnKind::Velmora, false, "S%", "12", "x' OR '1'='1", nullptr,
       "SELECT TABLE_SCHEMA, OWNER, TABLE_NAME, TABLE_TYPE, REMARKS FROM KQ_TABLES WHERE TABLE_SCHEMA LIKE 'S%' "
       "AND OWNER = 12 AND TABLE_NAME LIKE 'x'' OR ''1''=''1' ORDER BY 4, 1, 2, 3;",
       ""},
      {ConnKind::Velmora, false, nullptr, nullptr, nullptr, "'V'' OR 1=1 --",
       "SELECT TABLE_SCHEMA, OWNER, TABLE_NAME, TABLE_TYPE, REMARKS FROM KQ_TABLES WHERE TABLE_TYPE LIKE "
       "'V'' OR 1=1 --' ORDER BY 4, 1, 2, 3;",
       ""},
      {ConnKind::Velmora, true, "S", nullptr, nullptr, nullptr,
       "SELECT TABLE_SCHEMA, OWNER, TABLE_NAME, EVAL \"IF TABLE_TYPE = 'ASSOCIATION' THEN 'TABLE' ELSE "
       "TABLE_TYPE\" COL.HDG \"Table_Type\" AS TABLE_TYPE_1NF, REMARKS FROM KQ_TABLES WHERE TABLE_SCHEMA LIKE 'S' "
       "ORDER BY 4, 1, 2, 3;",
       ""},
      {ConnKind::Velmora, false, nullptr, "1 OR 1=1", nullptr, nullptr, nullptr, "S1C00/ODB930016"},
      {ConnKind::Tarnis, false, "%", nullptr, nullptr, nullptr,
       "SELECT DISTINCT TABLE_QUALIFIER \"TABLE_SCHEMA\", NULL, NULL, NULL, NULL FROM SQLTables ORDER BY "
       "TABLE_QUALIFIER;",
       ""},
      {ConnKind::Tarnis, false, nullptr, "o'k", nullptr, nullptr,
       "SELECT TABLE_QUALIFIER \"TABLE_SCHEMA\", TABLE_OWNER, TABLE_NAME, TABLE_TYPE, REMARKS FROM SQLTables WHERE "
       "TABLE_OWNER LIKE 'o''k' ORDER BY 4, 1, 2, 3;",
       ""},
  };
  for (const auto &c : cases) {
    Handles h;
    // The list is copied before the call, since comparing the pointer with itself afterwards would
    // prove nothing.
    std::string types_before = c.last ? c.last : "";
    std::string sql = run_catalog(true, c, h);
    if (c.sql) {
      EXPECT_EQ(sql, c.sql);
      // The SQL is complete and "not connected" is the first diagnostic, so building the text
      // raised no complaint of its own.
      EXPECT_EQ(first_diag(h.stmt->diags), "08003/ODB930003");
    } else {
      // A refusal must leave no partial query in the statement.
      EXPECT_EQ(sql, "");
      EXPECT_EQ(first_diag(h.stmt->diags), c.diag);
    }
    EXPECT_EQ(c.last ? std::string(c.last) : "", types_before);  // the caller's list is not changed
  }
}

TEST(QciCatalogQueries, ColumnsQueries) {
  // The base already has a WHERE, so each restriction is added with AND. Here OWNER is a constant
  // NULL, which is why this form sorts by columns 1 and 3 and can't take an owner.
  const char *kFnfBase =
      "SELECT TABLE_SCHEMA, NULL COL.HDG 'Owner' AS OWNER, TABLE_NAME, COLUMN_NAME, NULL COL.HDG 'Data Type' AS "
      "DATA_TYPE_NULL, DATA_TYPE COL.HDG 'Type Name' AS TYPE_NAME, NUMERIC_PRECISION, CHAR_MAX_LENGTH, "
      "NUMERIC_SCALE, NUMERIC_PREC_RADIX, EVAL 'IF NULLABLE=\"NO\" THEN 0 ELSE 1' COL.HDG 'Nullable' AS NULLABLE_KQ, "
      "REMARKS, 'S' COL.HDG 'Single/Multivalued' AS MULTI_VALUE_S FROM KQ_COLUMNS WHERE MULTI_VALUE = 'S' ";
  // This form joins the tables with their columns. TABLE_SCHEMA and TABLE_NAME exist on both
  // sides, so the restrictions on them need the prefix A.; OWNER goes without one.
  const char *kBase =
      "SELECT A.TABLE_SCHEMA, OWNER, A.TABLE_NAME, COLUMN_NAME, NULL COL.HDG 'Data Type' AS DATA_TYPE_NULL, "
      "DATA_TYPE COL.HDG 'Type Name' AS TYPE_NAME, NUMERIC_PRECISION, CHAR_MAX_LENGTH, NUMERIC_SCALE, "
      "NUMERIC_PREC_RADIX, EVAL B.'IF NULLABLE=\"NO\" THEN 0 ELSE 1' COL.HDG 'Nullable' AS NULLABLE_KQ, B.REMARKS, "
      "MULTI_VALUE FROM UNNEST KQ_TABLES ON COLUMNS A, KQ_COLUMNS B WHERE A.TABLE_SCHEMA = B.TABLE_SCHEMA AND "
      "A.TABLE_NAME = B.TABLE_NAME AND A.COLUMNS = B.COLUMN_NAME ";
  // The base ends in a blank and the restriction begins with one. The comparison is exact, so both
  // blanks must stay. This string and the next are named variables because the cases keep only
  // pointers into them.
  const std::string fnf_table = std::string(kFnfBase) + " AND TABLE_NAME LIKE 'T' AND COLUMN_NAME LIKE 'C%' ORDER BY 1, 3;";
  const std::string plain = std::string(kBase) + " AND A.TABLE_SCHEMA LIKE 'S' AND OWNER = 7 AND A.TABLE_NAME LIKE "
                                                 "'it''s' ORDER BY 1, 2, 3;";
  // An owner is refused for two different reasons: "abc" is no number, and in first normal form
  // even the valid 7 has no column to be compared with. The diagnostics differ accordingly.
  const CatalogCase cases[] = {
      {ConnKind::Velmora, true, nullptr, nullptr, "T", "C%", fnf_table.c_str(), ""},
      {ConnKind::Velmora, false, "S", "7", "it's", nullptr, plain.c_str(), ""},
      {ConnKind::Velmora, false, nullptr, "abc", nullptr, nullptr, nullptr, "S1C00/ODB930016"},
      {ConnKind::Velmora, true, nullptr, "7", nullptr, nullptr, nullptr, "S1C00/ODB930072"},
      {ConnKind::Tarnis, false, nullptr, nullptr, "T", nullptr,
       "SELECT TABLE_QUALIFIER \"TABLE_SCHEMA\", TABLE_OWNER \"OWNER\", TABLE_NAME, COLUMN_NAME, '' "
       "\"DATE_TYPE_NULL\", TYPE_NAME, PRECISION \"NUMERIC_PRECISION\", LENGTH \"CHAR_MAX_LENGTH\", SCALE "
       "\"NUMERIC_SCALE\", RADIX \"NUMERIC_PREC_RADIX\", NULLABLE, REMARKS, 'S' \"MULTI_VALUE\" FROM SQLColumns "
       "WHERE TABLE_NAME LIKE 'T' ORDER BY 1, 2, 3;",
       ""},
  };
  for (const auto &c : cases) {
    Handles h;
    std::string sql = run_catalog(false, c, h);
    EXPECT_EQ(sql, c.sql ? c.sql : "");
    EXPECT_EQ(first_diag(h.stmt->diags), c.sql ? "08003/ODB930003" : c.diag);
  }
  EXPECT_EQ(SQLColumns(nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), -2);
}

}  // namespace
}  // namespace velmora::qci::test
