// Privileges and users: the merge of PUBLIC's and the user's privileges,
// the owner word and a damaged checksum; the user catalog's two answers
// (administrator by DBis_dba, the three levels of check_user); the
// authorization id, which only the administrator may set to another
// user's name; files opened under an access-control list, which admits
// only a whole user name; and the session's rights in a table's STATUS.
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "hashed_file_builder.h"
#include "sica_support.h"
#include "velmora/fileinfo.h"
#include "velmora/kqusers.h"
#include "velmora/ppseg.h"
#include "velmora/sqlinfo.h"

using namespace velmora::test;

namespace {

// Users of the machine's user database the tests name.
constexpr int kDaemon = 1, kBin = 2;

std::vector<std::int16_t> list_of(const std::int16_t *l) {
  if (l == nullptr) return {};
  return std::vector<std::int16_t>(l + 1, l + 1 + l[0]);
}

// A table owned by user 5 with the given permission entries.
Sica table_with(const std::vector<std::pair<std::int32_t, sicaperm>> &perms) {
  Sica rec(DBcreate_sica(5, "S1", "T1"));
  add_base(rec);
  for (const auto &[user, p] : perms)
    rec.apply(DBadd_sica_permission(rec.get(), &p, user), "permission");
  rec.seal();
  return rec;
}

// Writes a hashed file under the home directory with the records given.
void home_file(const AttachedEngine &eng, const std::string &relative,
               const std::vector<std::pair<std::string, std::string>> &records) {
  const std::string path = eng.home().home() + "/" + relative;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  RecordFileWriter w(path, HashedFileSpec{});
  for (const auto &[id, rec] : records)
    w.add(id, rec);
  w.write();
}

char *owned_path(const std::string &path) {
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  return p;
}

} // namespace

TEST(Privileges, PublicAndTheUsersOwnEntryMerge) {
  static std::int16_t public_update[] = {2, 1, 2};
  static std::int16_t user_update[] = {2, 2, 3};
  static std::int16_t user_refs[] = {1, 4};
  struct Case {
    const char *what;
    std::vector<std::pair<std::int32_t, sicaperm>> perms;
    std::int32_t me;
    std::uint32_t privs;
    std::vector<std::int16_t> update, refs;
    int owner;
  } cases[] = {
      {"PUBLIC and the user's UPDATE",
       {{-1, sicaperm{0, SQLP_SELECT, {public_update, nullptr, nullptr, nullptr}}},
        {kBin, sicaperm{0, SQLP_UPDATE, {user_update, user_refs, nullptr, nullptr}}}},
       kBin,
       SQLP_SELECT | SQLP_UPDATE,
       {1, 2, 3},
       {4},
       0},
      {"another user sees only PUBLIC",
       {{-1, sicaperm{0, SQLP_SELECT, {public_update, nullptr, nullptr, nullptr}}},
        {kBin, sicaperm{0, SQLP_UPDATE, {user_update, nullptr, nullptr, nullptr}}}},
       kDaemon,
       SQLP_SELECT,
       {1, 2},
       {},
       0},
      {"no entry at all, the owner", {}, 5, 0, {}, {}, 1},
      {"only the user's entry", {{kBin, sicaperm{0, SQLP_DELETE | 0x40u, {user_update, nullptr, nullptr, nullptr}}}},
       kBin, SQLP_DELETE | 0x40u, {2, 3}, {}, 0},
  };
  for (const Case &c : cases) {
    Sica rec = table_with(c.perms);
    velmora::pp_set(PPS_EUID, static_cast<std::uint32_t>(c.me));
    sicaperm *p = DBeffective_privs(rec.get());
    ASSERT_EQ(SICA_RC(p), 1) << c.what;
    EXPECT_EQ(p->privs, c.privs) << c.what;
    EXPECT_EQ(list_of(p->lists[SQLP_LIST_UPDATE]), c.update) << c.what;
    EXPECT_EQ(list_of(p->lists[SQLP_LIST_REFERENCES]), c.refs) << c.what;
    EXPECT_EQ(p->owner, c.owner) << c.what;
    DBfree_kqsica(p);
  }
  Sica damaged = table_with({});
  velmora::store_le32(damaged.get() + 116, velmora::load_le32(damaged.get() + 116) + 1);
  EXPECT_EQ(SICA_RC(DBeffective_privs(damaged.get())), -1) << "a wrong checksum";
  EXPECT_EQ(DBeffective_privs(nullptr), nullptr);
}

TEST(Privileges, TheUserCatalogNamesAdministratorsAndUsers) {
  in_engine([](AttachedEngine &eng) {
    home_file(eng, "sql/catalog/KQ_USERS",
              {{"bin", "YESSIR"}, {"daemon", "YES"}, {"second", "NO\xFEYES"}, {"plain", "NO\xFENO"}});
    struct Case {
      const char *name;
      int level;
    } cases[] = {{"daemon", 3}, {"bin", 1}, {"second", 2}, {"plain", 1}, {"nobody-here", 0}, {"", 0}};
    for (const Case &c : cases)
      EXPECT_EQ(check_user(c.name), c.level) << c.name;
    // DBis_dba reads only the first three bytes; check_user wants "YES".
    fdesc users{};
    int status = 0;
    ASSERT_EQ(DBopen(&users, owned_path(eng.home().home() + "/sql/catalog/KQ_USERS"), &status, 1), 1);
    EXPECT_EQ(DBis_dba(&users, kBin), 1);
    EXPECT_EQ(DBis_dba(&users, kDaemon), 1);
    EXPECT_EQ(DBis_dba(&users, 3), 0) << "sys has no record";
    EXPECT_EQ(DBis_dba(&users, 987654), 0) << "no such user";
    DBclose(&users);
  });
}

TEST(Privileges, OnlyTheAdministratorTakesOnAnotherUsersName) {
  ASSERT_EQ(velmora::getuid(), 0) << "the tests run as the administrator";
  EXPECT_EQ(DBset_auth_id("bin"), 1);
  EXPECT_EQ(DBget_auth_id(), kBin);
  char *name = DBget_auth_name();
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "bin");
  KQfree(name);
  EXPECT_EQ(DBset_auth_id("no-such-user-here"), 0);
  EXPECT_EQ(DBset_auth_id(""), 0);
  EXPECT_EQ(DBget_auth_id(), kBin) << "unchanged";
  // A session of another user may take on its own name only.
  const int rc = run_in_child([] {
    if (setgid(kDaemon) != 0 || setuid(kDaemon) != 0) return 2;
    velmora::forget_user_id();
    velmora::pp_set(PPS_EUID, kDaemon);
    if (DBset_auth_id("bin") != 0 || DBget_auth_id() != kDaemon) return 3;
    if (DBset_auth_id("root") != 0 || DBget_auth_id() != kDaemon) return 4;
    if (DBset_auth_id("daemon") != 1 || DBget_auth_id() != kDaemon) return 5;
    return 0;
  });
  EXPECT_EQ(rc, 0);
  velmora::pp_set(PPS_EUID, 0);
  vdesc v{};
  DBset_sqlnull(&v);
  EXPECT_EQ(v.type, VD_SQLNULL);
}

TEST(Privileges, AnAccessListAdmitsOnlyTheWholeName) {
  in_engine([](AttachedEngine &eng) {
    home_file(eng, "KQ.ACCESS",
              {{"PREFIX", "binary\xFD"
                          "bi\xFE"
                          "READ"},
               {"EXACT", "daemon\xFD"
                         "bin\xFE"
                         "READ\xFDWRITE"}});
    const std::string table = eng.home().root() + "/T";
    Sica rec = table_with({{-1, sicaperm{0, SQLP_SELECT, {nullptr, nullptr, nullptr, nullptr}}}});
    make_table(table, rec);
    ASSERT_EQ(DBset_auth_id("bin"), 1);
    struct Case {
      const char *list;
      int admitted;
      std::uint32_t access;
    } cases[] = {{"PREFIX", 0, 0}, {"EXACT", 1, SQLA_READ | SQLA_WRITE | SQLA_DELETE}, {"MISSING", 0, 0}};
    for (const Case &c : cases) {
      fdesc fd{};
      int status = 0;
      Warnmode = 1;
      EXPECT_EQ(DBopen_acl(&fd, owned_path(table), &status, 1, c.list), c.admitted) << c.list;
      EXPECT_EQ(fd.fd_isopen != 0, c.admitted == 1) << c.list;
      if (!c.admitted) {
        EXPECT_EQ(last_msgno(), KQMSG_ACL_REFUSED) << c.list;
        continue;
      }
      ASSERT_NE(fd.fd_sqlinfo, nullptr);
      EXPECT_EQ(fd.fd_sqlinfo->si_access, c.access) << c.list;
      DBclose(&fd);
    }
    // The administrator is admitted without a list; a file that does not
    // open is refused without a message.
    velmora::pp_set(PPS_EUID, 0);
    fdesc fd{};
    int status = 0;
    EXPECT_EQ(DBopen_acl(&fd, owned_path(table), &status, 1, "MISSING"), 1);
    DBclose(&fd);
    EXPECT_EQ(DBopen_acl(&fd, owned_path(table + ".none"), &status, 1, "EXACT"), 0);
  });
}

// STATUS of an open SQL table shows the session's rights on it in field
// 28 (1 write, 2 read, 4 delete) and 1 in field 29: a user PUBLIC may only
// read has 2, the table's owner every right.
TEST(Privileges, StatusShowsTheSessionsRightsOnTheTable) {
  in_engine([](AttachedEngine &eng) {
    const std::string table = eng.home().root() + "/T";
    Sica rec = table_with({{-1, sicaperm{0, SQLP_SELECT, {nullptr, nullptr, nullptr, nullptr}}}});
    make_table(table, rec);
    auto field = [](const std::string &record, int n) {
      size_t start = 0;
      for (int i = 1; i < n; ++i)
        start = record.find('\xFE', start) + 1;
      return record.substr(start, record.find('\xFE', start) - start);
    };
    struct Case {
      const char *user;
      const char *rights;
    } cases[] = {{"bin", "2"}, {"games", "7"}};
    for (const Case &c : cases) {
      ASSERT_EQ(DBset_auth_id(c.user), 1) << c.user;
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(DBopen(&fd, owned_path(table), &status, 1), 1) << c.user;
      int error = 1;
      STR st = DBstatus(&fd, &error);
      ASSERT_EQ(error, 0);
      const std::string record(reinterpret_cast<const char *>(st.data), static_cast<size_t>(st.length));
      KQfree(st.data);
      EXPECT_EQ(field(record, 28), c.rights) << c.user;
      EXPECT_EQ(field(record, 29), "1") << c.user;
      DBclose(&fd);
    }
  });
}
