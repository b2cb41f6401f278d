// Porting an installation as an installer does: an old installation's
// account register and template vocabularies rewritten to the new prefix,
// and the SQL catalog given to the installing user, read back record by
// record and descriptor by descriptor.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "../storage/open_read_support.h"
#include "record_fields.h"
#include "sica_table.h"
#include "velmora/admin_utilities.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/kqpaths.h"
#include "velmora/le_coding.h"
#include "velmora/service.h"
#include "velmora/sica.h"

using namespace velmora::test;

namespace {

const std::string kFM = "\xFE", kVM = "\xFD", kTM = "\xFB";

// Opens and closes the file for each record. EXPECT is used because ASSERT needs a function
// returning void; a failed open is therefore reported and the read still goes on.
std::string read(const std::string &path, const std::string &id, int *status = nullptr) {
  fdesc fd{};
  int st = 0;
  EXPECT_EQ(open_path(fd, path, &st, DBO_SQL_ANYWAY), 1) << path;
  std::string r = read_record(fd, id, &st);
  DBclose(&fd);
  if (status != nullptr) *status = st;
  return r;
}

// A counted view of t's bytes without a copy. Temporaries may be passed, as they live until the
// end of the full call expression, but the result must not be kept beyond it.
STR s(const std::string &t) {
  return STR{static_cast<int32_t>(t.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(t.data()))};
}

// Gives the owner number stored in a table's descriptor, or -1 when none could be read, which
// differs from the owners 5 and 77 used below.
int32_t sica_owner(const std::string &path) {
  fdesc fd{};
  int st = 0;
  EXPECT_EQ(open_path(fd, path, &st, DBO_SQL_ANYWAY), 1) << path;
  int32_t length = 0;
  unsigned char *stored = DBreadSICA(&fd, &length);
  int32_t owner = -1;
  // DBreadSICA has two results that are not a descriptor, null and the all-ones pointer; neither
  // may be decoded.
  if (stored != nullptr && stored != reinterpret_cast<unsigned char *>(-1)) {
    SICA *r = DBdecodeSICA(stored, length);
    // The owner is taken as a 32-bit little-endian number at r + 124 of the decoded descriptor.
    owner = static_cast<int32_t>(velmora::load_le32(r + 124));
    KQfree(r);
  }
  DBclose(&fd);
  return owner;
}

const char *const kCatalogTables[] = {"KQ_ASSOC", "KQ_COLUMNS", "KQ_VIEWS", "KQ_SCHEMA", "KQ_USERS", "KQ_TABLES"};
// Two of these eight, the KQ_USERS_ lists, have no table file of their own; the port is expected
// to point them at KQ_USERS.
const char *const kTableRecords[] = {"KQ_TABLES", "KQ_COLUMNS",          "KQ_SCHEMA",         "KQ_VIEWS",
                                     "KQ_ASSOC",  "KQ_USERS_TABLE_LIST", "KQ_USERS_PERM_LIST", "KQ_USERS"};

// The catalog of an installation made by user 5 ("zazer" owns it).
std::string make_catalog() {
  // The folder hangs off the engine's home, so this has to run inside in_engine.
  const std::string dir = std::string(getkqhome(1)) + "/sql/catalog";
  std::filesystem::create_directories(dir);
  for (const char *t : kCatalogTables) {
    // Owner 5 goes into each descriptor, which lets sica_owner tell later whether a port has
    // touched it.
    SICA *r = DBcreate_sica(5, "CATALOG", t);
    make_sica_table(dir + "/" + t, r);
    KQfree(r);
  }
  fdesc fd{};
  int st = 0;
  EXPECT_EQ(open_path(fd, dir + "/KQ_SCHEMA", &st, DBO_SQL_ANYWAY), 1);
  DBwrite(&fd, s("CATALOG"), s(fields_record({"5", "/old/sql/catalog"})), 0, &st);
  DBclose(&fd);
  EXPECT_EQ(open_path(fd, dir + "/KQ_USERS", &st, DBO_SQL_ANYWAY), 1);
  // Fields 4 and 5 are parallel lists of schemas and tables: CATALOG with KQ_TABLES, SALES with
  // ORDERS, CATALOG with KQ_USERS. The pair that is not the catalog's sits in the middle, so a
  // port that merely cut one end of the lists would be noticed.
  DBwrite(&fd, s("zazer"),
          s(fields_record({"YES", "YES", "zazer", "CATALOG" + kVM + "SALES" + kVM + "CATALOG", "KQ_TABLES" + kVM + "ORDERS" + kVM + "KQ_USERS"})),
          0, &st);
  DBwrite(&fd, s("kqsql"), s(fields_record({"YES", "NO", "kqsql", "", ""})), 0, &st);
  DBclose(&fd);
  EXPECT_EQ(open_path(fd, dir + "/KQ_TABLES", &st, DBO_SQL_ANYWAY), 1);
  for (const char *t : kTableRecords)
    DBwrite(&fd, s(std::string("CATALOG") + kTM + t), s(fields_record({"5", "", "", "", "", "/old/x", "/old/D_x"})), 0, &st);
  // A table outside the CATALOG schema, also owned by 5, which shows that the port picks its
  // records by schema and not by owner.
  DBwrite(&fd, s(std::string("SALES") + kTM + "ORDERS"), s(fields_record({"5", "", "", "", "", "/old/o", "/old/D_o"})), 0,
          &st);
  DBclose(&fd);
  return dir;
}

} // namespace

// The register's paths (a prefix spelled in another case included) and
// the V and F records of the templates are rewritten; Q and K records and
// paths under another prefix are left alone.
TEST(PortInstall, RegisterAndTemplatesGetTheNewPrefix) {
  in_engine([] {
    TempDir inst;
    // The register and the templates are named by relative paths here and in the port, so the
    // current folder must be the installation.
    ASSERT_EQ(chdir(inst.str().c_str()), 0);
    HashedFileSpec spec;
    RecordFileWriter accounts("KQ.ACCOUNT", spec);
    // Ten empty fields; the mark added after them makes the path field 11, the one read back
    // below.
    const std::string pad = fields_record({"", "", "", "", "", "", "", "", "", ""});
    accounts.add("A", pad + kFM + "/old/inst/accounts/A");
    // Only the prefix is spelled differently. The slashes and case of the rest are kept as they
    // are, hence "/accounts/B" in the result.
    accounts.add("B", pad + kFM + "\\OLD\\Inst/accounts/B");
    accounts.add("C", pad + kFM + "/elsewhere/C");
    accounts.write();
    std::filesystem::create_directory("NEWACC");
    for (const char *name : {"NEWACC", "INFORMATION", "PICK", "REALITY", "IN2", "RXOPEN"}) {
      RecordFileWriter voc(std::string("NEWACC/") + name, spec);
      // Field 3 also begins with the old prefix but must stay: in a V record just field 2 is
      // rewritten, while the F record below has both fields 2 and 3 changed.
      voc.add("LIST", fields_record({"V", "/old/inst/bin/list", "/old/inst/keep"}));
      voc.add("FP", fields_record({"F", "/old/inst/D", "/old/inst/D_D"}));
      voc.add("QP", fields_record({"Q", "/old/inst/x", "/old/inst/y"}));
      voc.add("KW", fields_record({"K", "/old/inst/k"}));
      voc.write();
    }
    const std::string old_prefix = "/old/inst", new_prefix = "/new/place";
    EXPECT_EQ(portkqbe(s(old_prefix), s(new_prefix), 0), PORT_DONE);
    EXPECT_EQ(nth_field(read("KQ.ACCOUNT", "A"), 11), "/new/place/accounts/A");
    EXPECT_EQ(nth_field(read("KQ.ACCOUNT", "B"), 11), "/new/place/accounts/B") << "the case differs";
    EXPECT_EQ(nth_field(read("KQ.ACCOUNT", "C"), 11), "/elsewhere/C");
    for (const char *name : {"NEWACC/NEWACC", "NEWACC/RXOPEN"}) {
      SCOPED_TRACE(name);
      EXPECT_EQ(read(name, "LIST"), fields_record({"V", "/new/place/bin/list", "/old/inst/keep"}));
      EXPECT_EQ(read(name, "FP"), fields_record({"F", "/new/place/D", "/new/place/D_D"}));
      EXPECT_EQ(read(name, "QP"), fields_record({"Q", "/old/inst/x", "/old/inst/y"}));
      EXPECT_EQ(read(name, "KW"), fields_record({"K", "/old/inst/k"}));
    }
    EXPECT_EQ(portkqbe(s(old_prefix), s(new_prefix), 0), PORT_DONE) << "a second run finds nothing to do";
    EXPECT_EQ(nth_field(read("KQ.ACCOUNT", "A"), 11), "/new/place/accounts/A");

    // LOGTO by account name finds the ported path through the register.
    std::filesystem::rename("KQ.ACCOUNT", std::string(getkqhome(1)) + "/KQ.ACCOUNT");
    char *dir = getacct(s("A"));
    ASSERT_NE(dir, nullptr);
    EXPECT_STREQ(dir, "/new/place/accounts/A");
    // The path returned by getacct belongs to the caller.
    KQfree(dir);

    // One missing template is enough to make the whole port report a failed open, even with
    // nothing left to rewrite in the others.
    std::filesystem::remove_all("NEWACC/PICK");
    EXPECT_EQ(portkqbe(s(old_prefix), s(new_prefix), 0), PORT_OPEN_FAILED);
  });
}

// Records only: the CATALOG schema record and the eight KQ_TABLES records
// change, nothing else; the full port gives every descriptor and the owner
// record to the installing user, built from zazer's for another login.
TEST(PortInstall, SqlCatalogGoesToTheInstallingUser) {
  in_engine([] {
    const std::string dir = make_catalog();
    const std::string home = getkqhome(1);
    // Kept to prove twice that zazer's record comes through unchanged, after the records-only run
    // and after the full one.
    const std::string users_before = read(dir + "/KQ_USERS", "zazer");
    // A first argument of 1 limits the port to the records; 0, used further down, also does the
    // descriptors and the owner record.
    EXPECT_EQ(port_sqlbe(1, "alice", 77), 0);
    EXPECT_EQ(read(dir + "/KQ_SCHEMA", "CATALOG"), fields_record({"77", home + "/sql/catalog"}));
    for (const char *t : kTableRecords) {
      SCOPED_TRACE(t);
      const std::string r = read(dir + "/KQ_TABLES", std::string("CATALOG") + kTM + t);
      EXPECT_EQ(nth_field(r, 1), "77");
      // rfind with position 0 tests for a prefix. KQ_USERS_TABLE_LIST, for example, is expected at
      // "/sql/catalog/KQ_USERS" with the dictionary "D_KQ_USERS", while KQ_VIEWS keeps its own
      // name.
      const std::string data = std::string(t).rfind("KQ_USERS", 0) == 0 ? "KQ_USERS" : t;
      EXPECT_EQ(nth_field(r, 6), home + "/sql/catalog/" + data);
      EXPECT_EQ(nth_field(r, 7), home + "/sql/catalog/D_" + data);
    }
    EXPECT_EQ(nth_field(read(dir + "/KQ_TABLES", std::string("SALES") + kTM + "ORDERS"), 1), "5");
    EXPECT_EQ(read(dir + "/KQ_USERS", "zazer"), users_before);
    // The descriptors still carry the old owner although the KQ_TABLES records already say 77.
    for (const char *t : kCatalogTables)
      EXPECT_EQ(sica_owner(dir + "/" + t), 5) << t;

    EXPECT_EQ(port_sqlbe(0, "alice", 77), 0);
    for (const char *t : kCatalogTables)
      EXPECT_EQ(sica_owner(dir + "/" + t), 77) << t;
    const std::string owner = read(dir + "/KQ_USERS", "alice");
    EXPECT_EQ(nth_field(owner, 1), "YES");
    EXPECT_EQ(nth_field(owner, 2), "YES");
    EXPECT_EQ(nth_field(owner, 3), "alice");
    // Of zazer's three pairs the two CATALOG ones are dropped and SALES with ORDERS is kept; then
    // one CATALOG pair follows for each of the six tables. That gives seven values here and seven
    // in field 5, and they must match position by position.
    EXPECT_EQ(nth_field(owner, 4), "SALES" + kVM + "CATALOG" + kVM + "CATALOG" + kVM + "CATALOG" + kVM + "CATALOG" +
                                   kVM + "CATALOG" + kVM + "CATALOG");
    EXPECT_EQ(nth_field(owner, 5), "ORDERS" + kVM + "KQ_TABLES" + kVM + "KQ_COLUMNS" + kVM + "KQ_SCHEMA" + kVM +
                                   "KQ_VIEWS" + kVM + "KQ_ASSOC" + kVM + "KQ_USERS");
    EXPECT_EQ(read(dir + "/KQ_USERS", "zazer"), users_before) << "the model record is not rewritten";
    // Field 1 goes from YES to NO and field 3 from kqsql to the installing login.
    EXPECT_EQ(read(dir + "/KQ_USERS", "kqsql"), fields_record({"NO", "NO", "alice", "", ""}));

    // A catalog table that cannot be opened stops the port with its code.
    std::filesystem::remove_all(dir + "/KQ_VIEWS");
    EXPECT_EQ(port_sqlbe(0, "alice", 77), 7) << "KQ_VIEWS cannot be opened";
  });
}

// The installer's call: an embedded session in the installation's folder
// takes the old prefix from the template record of VOC "NEWACC" (its field
// 3 less the last 9 characters) and ports the register to the folder.
TEST(PortInstall, AnEmbeddedSessionPortsTheInstallationItRunsIn) {
  TestHome home;
  std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  TempDir inst;
  // The session runs in a child because it changes the current folder and standard input, which
  // the test process has to keep.
  const pid_t child = start_child([&]() -> int {
    // With input from /dev/null a prompt would meet end of file instead of waiting at a terminal.
    const int null = open("/dev/null", O_RDONLY);
    dup2(null, 0);
    close(null);
    if (chdir(inst.str().c_str()) != 0) return 10;
    HashedFileSpec spec;
    RecordFileWriter voc("VOC", spec);
    // The last 9 characters are "/NEWACC/V", which leaves "/old/inst" as the old prefix.
    voc.add("NEWACC", fields_record({"F", "NEWACC", "/old/inst/NEWACC/V"}));
    voc.write();
    RecordFileWriter accounts("KQ.ACCOUNT", spec);
    accounts.add("A", fields_record({"", "", "", "", "", "", "", "", "", "", "/old/inst/accounts/A"}));
    accounts.write();
    std::filesystem::create_directory("NEWACC");
    // Templates without records are enough, but each has to exist, since the port fails when one
    // cannot be opened.
    for (const char *name : {"NEWACC", "INFORMATION", "PICK", "REALITY", "IN2", "RXOPEN"})
      RecordFileWriter(std::string("NEWACC/") + name, spec).write();
    const int result = kqinst_portkq(nullptr, 0);
    // The register is searched as raw bytes, so the check does not depend on the session's state
    // after the port.
    const std::string bytes = TempDir::read(inst.path() / "KQ.ACCOUNT");
    const bool ported = bytes.find(inst.str() + "/accounts/A") != std::string::npos;
    // Exit code 10 means the folder could not be entered, 20 that the call succeeded but the new
    // path is not in the register, and other values carry the call's own result.
    return result == 0 && ported ? 0 : 20 + result;
  });
  EXPECT_EQ(wait_exit(child), 0);
}
