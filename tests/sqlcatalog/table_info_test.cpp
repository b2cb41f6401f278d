// The SQL information a table's open builds: the access mask of each kind
// of user (owner, administrator by the user catalog, SELECT only, INSERT
// only, listed UPDATE columns, none), the user catalog that does not
// consult itself, a view's descriptor in the second slot, and for a user
// who may change rows the column flag words, the association keys and the
// CHECK programs loaded through the program loader's hook (and freed with
// the descriptor).
#include <filesystem>
#include <string>
#include <vector>

#include "hashed_file_builder.h"
#include "object_assembler.h"
#include "sica_support.h"
#include "velmora/basic.h"
#include "velmora/ppseg.h"
#include "velmora/sqlinfo.h"

extern "C" {
extern void (*hook_loaditype)(void);
extern void (*hook_unloadprog)(void);
}

using namespace velmora::test;

namespace {

constexpr int kOwner = 5, kDaemon = 1, kBin = 2, kSys = 3, kAdm = 4;
constexpr int kStatusSql = -12;

char *owned_path(const std::string &path) {
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  return p;
}

// An open descriptor of the table as user `me`, closed when the object ends.
struct Opened {
  fdesc fd{};
  int status = 0;
  bool ok = false;
  Opened(const std::string &path, std::int32_t me, int flags = 1) {
    velmora::pp_set(PPS_EUID, static_cast<std::uint32_t>(me));
    char *p = owned_path(path);
    ok = DBopen(&fd, p, &status, flags) == 1;
    if (!ok) KQfree(p);
  }
  ~Opened() {
    if (ok) DBclose(&fd);
    velmora::pp_set(PPS_EUID, 0);
  }
};

void users_catalog(const AttachedEngine &eng, const std::string &name) {
  const std::string dir = eng.home().home() + "/sql/catalog";
  std::filesystem::create_directories(dir);
  RecordFileWriter w(dir + "/" + name, HashedFileSpec{});
  w.add("bin", "YES");
  w.write();
}

Sica orders_table() {
  static std::int16_t update[] = {2, 2, 3};
  Sica rec(DBcreate_sica(kOwner, "S1", "ORDERS"));
  add_base(rec);
  const sicaperm perms[] = {
      {0, SQLP_SELECT, {nullptr, nullptr, nullptr, nullptr}},
      {0, SQLP_INSERT, {nullptr, nullptr, nullptr, nullptr}},
      {0, SQLP_INSERT | SQLP_UPDATE | SQLP_SELECT, {update, nullptr, nullptr, nullptr}},
  };
  rec.apply(DBadd_sica_permission(rec.get(), &perms[0], kDaemon));
  rec.apply(DBadd_sica_permission(rec.get(), &perms[1], kSys));
  rec.apply(DBadd_sica_permission(rec.get(), &perms[2], kAdm));
  return rec;
}

} // namespace

TEST(TableInfo, TheAccessMaskOfEachKindOfUser) {
  in_engine([](AttachedEngine &eng) {
    users_catalog(eng, "KQ_USERS");
    const std::string path = eng.home().root() + "/ORDERS";
    make_table(path, orders_table());
    struct Case {
      const char *what;
      std::int32_t me;
      std::uint32_t access;
      int dba;
      bool tables;
    } cases[] = {
        {"the owner", kOwner, SQLA_FULL, 0, true},
        {"an administrator by the user catalog", kBin, SQLA_FULL, 1, true},
        {"SELECT only", kDaemon, SQLA_READ, 0, false},
        {"INSERT without UPDATE", kSys, SQLA_INSERT, 0, true},
        {"UPDATE of listed columns", kAdm,
         SQLA_WRITE | SQLA_READ | SQLA_INSERT | SQLA_UPDATE | SQLA_COLUMNS, 0, true},
    };
    for (const Case &c : cases) {
      Opened f(path, c.me);
      ASSERT_TRUE(f.ok) << c.what << " status " << f.status;
      ASSERT_NE(f.fd.fd_sqlinfo, nullptr) << c.what;
      EXPECT_EQ(f.fd.fd_sqlview, nullptr) << c.what;
      const sqlfinfo &i = *f.fd.fd_sqlinfo;
      EXPECT_EQ(i.si_access, c.access) << c.what;
      EXPECT_EQ(i.si_dba, c.dba) << c.what;
      EXPECT_EQ(i.si_colflags != nullptr, c.tables) << c.what;
      EXPECT_EQ(i.si_nocheck, 0) << c.what;
      DBset_nocheck(&f.fd);
      EXPECT_EQ(i.si_nocheck, 1) << c.what;
    }
    // A user without any privilege: refused with 36010 unless the caller
    // takes the file without SQL information or keeps an empty record.
    Warnmode = 1;
    {
      Opened f(path, 6);
      EXPECT_FALSE(f.ok);
      EXPECT_EQ(f.status, kStatusSql);
      EXPECT_EQ(last_msgno(), KQMSG_NOT_ADMIN);
    }
    {
      Opened f(path, 6, DBO_KEEP_MANAGED | DBO_SQL_ANYWAY);
      ASSERT_TRUE(f.ok);
      EXPECT_EQ(f.fd.fd_sqlinfo, nullptr);
    }
    {
      Opened f(path, 6, DBO_KEEP_MANAGED | SQLI_KEEP);
      ASSERT_TRUE(f.ok);
      ASSERT_NE(f.fd.fd_sqlinfo, nullptr);
      EXPECT_EQ(f.fd.fd_sqlinfo->si_access, 0u);
    }
  });
}

TEST(TableInfo, TheUserCatalogDoesNotConsultItselfAndAViewGoesToTheSecondSlot) {
  in_engine([](AttachedEngine &eng) {
    users_catalog(eng, "KQ_USERS");
    // A table named KQ_USERS: bin is an administrator by the catalog, but
    // opening the catalog's own name takes only the privilege entries.
    const std::string dir = eng.home().root() + "/cat";
    std::filesystem::create_directories(dir);
    make_table(dir + "/KQ_USERS", orders_table());
    {
      Opened f(dir + "/KQ_USERS", kBin, DBO_KEEP_MANAGED | DBO_SQL_ANYWAY);
      ASSERT_TRUE(f.ok);
      EXPECT_EQ(f.fd.fd_sqlinfo, nullptr) << "bin has no privilege entry";
    }
    Sica view(DBcreate_sica(SICA_OWNER_VIEW, "S1", "V1"));
    add_base(view);
    make_table(eng.home().root() + "/V1", view);
    Opened f(eng.home().root() + "/V1", kDaemon);
    ASSERT_TRUE(f.ok) << f.status;
    EXPECT_EQ(f.fd.fd_sqlinfo, nullptr);
    ASSERT_NE(f.fd.fd_sqlview, nullptr);
    EXPECT_EQ(f.fd.fd_sqlview->si_access, SQLA_FULL);
    EXPECT_EQ(f.fd.fd_sqlview->si_colflags, nullptr);
    DBset_nocheck(&f.fd);
    EXPECT_EQ(f.fd.fd_sqlview->si_nocheck, 0) << "only the table slot is switched";
  });
}

TEST(TableInfo, ColumnFlagsAssociationKeysAndCheckPrograms) {
  in_engine([](AttachedEngine &eng) {
    Sica rec(DBcreate_sica(kOwner, "S1", "LINES"));
    add_base(rec);
    // An expression program, compiled as the dictionary compiler writes it.
    ObjectAssembler a;
    a.op(174);
    const std::string code = a.build_itype();
    sicacons check{const_cast<char *>("CK_QTY"), const_cast<char *>("3"), const_cast<char *>("QTY >= 0"),
                   reinterpret_cast<unsigned char *>(const_cast<char *>(code.data())),
                   static_cast<std::int32_t>(code.size())};
    rec.apply(DBadd_sica_constraint(rec.get(), &check));
    sicaassoc lines{const_cast<char *>("LINES"), const_cast<char *>("2 3 4"), const_cast<char *>("202"), 0, 0};
    rec.apply(DBadd_sica_assoc(rec.get(), &lines));
    sicaassoc plain{const_cast<char *>("PLAIN"), const_cast<char *>("3"), const_cast<char *>("0"), 0, 0};
    rec.apply(DBadd_sica_assoc(rec.get(), &plain));
    const std::string path = eng.home().root() + "/LINES";
    make_table(path, rec);

    hook_loaditype = reinterpret_cast<void (*)()>(loaditype);
    hook_unloadprog = reinterpret_cast<void (*)()>(unloadprog);
    {
      Opened f(path, kOwner);
      ASSERT_TRUE(f.ok) << f.status;
      const sqlfinfo &i = *f.fd.fd_sqlinfo;
      // ID: key part 1, NOT NULL, type 2; NAME: field 1, NOT NULL, type 6;
      // QTY and PRICE: multivalued numbers at fields 2 and 3.
      ASSERT_EQ(i.si_nkeys, 1);
      EXPECT_EQ(i.si_keyflags[0], SQLC_SINGLE | SQLC_NOTNULL);
      ASSERT_GE(i.si_ncols, 3);
      EXPECT_EQ(i.si_colflags[0], SQLC_SINGLE | SQLC_NOTNULL);
      EXPECT_EQ(i.si_colflags[1], SQLC_NOTCHAR);
      EXPECT_EQ(i.si_colflags[2], SQLC_NOTCHAR);
      EXPECT_EQ(i.si_nunique, 1);
      EXPECT_NE(i.si_uniques, nullptr);
      EXPECT_EQ(i.si_nrefer, 0);
      ASSERT_EQ(i.si_ncheck, 1);
      ASSERT_NE(i.si_checkprogs, nullptr);
      auto *prog = static_cast<progdesc *>(i.si_checkprogs[0]);
      ASSERT_NE(prog, nullptr);
      for (progdesc *p = Proghead; p != nullptr; p = p->next)
        EXPECT_NE(p, prog) << "the program belongs to the table alone";
      ASSERT_NE(i.si_assockeys, nullptr);
      EXPECT_EQ(i.si_assockeys->ak_next, nullptr) << "only LINES has key members";
      EXPECT_EQ(std::string(i.si_assockeys->ak_name, i.si_assockeys->ak_namelen), "LINES");
      EXPECT_EQ(std::vector<std::uint16_t>(i.si_assockeys->ak_cols, i.si_assockeys->ak_cols + 3),
                (std::vector<std::uint16_t>{2, 2, 4}));
    }
    EXPECT_EQ(Proghead, nullptr) << "the close unloads the program";
    hook_loaditype = nullptr;
    hook_unloadprog = nullptr;
  });
}
