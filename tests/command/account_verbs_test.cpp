// Moving between accounts and folders: which paths count as absolute, a
// file the session holds keeps working after CHDIR to a relative folder
// (its path made absolute against the old folder, as are a print unit's
// and DIVERT.OUT's files), the refusals that leave
// the session where it was, the login sentence by account flavour,
// LOGTO.ABORT's order of work, and the account's XML options after LOGTO.
#include "../../command/command_internal.h"
#include "velmora/account.h"
#include "velmora/atvar.h"
#include "velmora/command.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/divert_out.h"
#include "velmora/print.h"
#include "velmora/vdesc.h"
#include "velmora/xmloptions.h"

#include "../storage/open_read_support.h"
#include "verb_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

using namespace velmora::test;
using velmora::test::verbs::kAM;
using velmora::test::verbs::rec;

namespace {

// Runs a sentence at the command level; the fatal code that ended it, or 0.
int run(const std::string &text) {
  STR s{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size() + 1))};
  std::memcpy(s.data, text.data(), text.size());
  const int code = velmora::catch_fatal(LAYER_COMMAND, [&] { clexec(&s, 0); });
  if (s.data && s.length > 0) KQfree(s.data);
  return code;
}

std::string at_text(int index) {
  const vdesc &v = ATvar[index];
  return v.type == VD_STRING ? velmora::command::text_of(STR{v.w0.len, v.w1.data}) : std::string();
}

std::string cwd() {
  char b[4096];
  return getcwd(b, sizeof b) ? b : "";
}

void make_account(const std::string &dir, std::initializer_list<std::pair<std::string, std::string>> extra) {
  RecordFileWriter voc(dir + "/VOC", HashedFileSpec{});
  voc.add("VOC", rec({"F", "VOC"}));
  for (const char *verb : {"LOGTO", "CHDIR", "LOGTO.ABORT", "IAM"})
    voc.add(verb, rec({"V", verb, "I"}));
  for (const auto &[id, r] : extra)
    voc.add(id, r);
  voc.write();
}

char *kq_text(const std::string &s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

} // namespace

TEST(AccountChange, WhichPathsAreAbsolute) {
  const struct {
    const char *path;
    const char *expected;
  } cases[] = {
      {"/data/x", "/data/x"},           // a leading slash is absolute here
      {"//host/share", "//host/share"}, // two slashes
      {"\\\\host\\share", "\\\\host\\share"},
      {"\\/mixed", "\\/mixed"},
      {"host!C:/x", "host!C:/x"}, // a remote path with a drive
      {"host!/x", "host!/x"},
      {"host!//x", "host!//x"},
      {"plain", "/old/plain"},
      {"sub/file", "/old/sub/file"},
      {"C:x", "/old/C:x"},           // no drive letters on this system
      {"!/x", "/old/!/x"},           // "!" first is not the remote form
      {"host!rel", "/old/host!rel"}, // a relative remote part
  };
  for (const auto &c : cases) {
    char *out = make_absolute_path("/old", kq_text(c.path));
    EXPECT_STREQ(out, c.expected) << c.path;
    KQfree(out);
  }
}

TEST(AccountChange, DivertPathIsMadeAbsoluteOnlyWhenRelative) {
  in_engine([&] {
    Pinit(); // the per-process arena the path lives in
    for (const auto &[in, expected] :
         {std::pair{"out.txt", "/acct/out.txt"}, std::pair{"/tmp/o", "/tmp/o"}}) {
      char *p = static_cast<char *>(Pmalloc(std::strlen(in) + 1));
      std::strcpy(p, in);
      absolutise_divert_path(&p, "/acct");
      EXPECT_STREQ(p, expected);
      Pfree(p);
    }
  });
}

// CHDIR to a folder named relative to the account: a file the session held
// open keeps naming the same file (its path is absolute now) and reads on.
TEST(AccountChange, ChdirKeepsHeldFilesWorking) {
  TempDir top;
  const std::string sub = top.str() + "/SUB";
  mkdir(sub.c_str(), 0777);
  make_account(top.str(), {{"DATA1", rec({"F", "DATA1"})}});
  make_account(sub, {});
  {
    RecordFileWriter data(top.str() + "/DATA1", HashedFileSpec{});
    data.add("K1", "hello");
    data.write();
  }
  in_engine([&] {
    ASSERT_EQ(chdir(top.str().c_str()), 0);
    ASSERT_EQ(clattach(0), 0);
    Pinit();
    // A print unit writing to a file named relative to the account.
    Pchan *unit = Pctrl[0].pchan;
    ASSERT_NE(unit, nullptr);
    auto *out = static_cast<char *>(Pmalloc(10));
    std::strcpy(out, "PRINT.OUT");
    unit->path = velmora::pp_addr(out);
    auto *fd = static_cast<fdesc *>(KQmalloc(sizeof(fdesc)));
    std::memset(fd, 0, sizeof *fd);
    int status = 0;
    ASSERT_EQ(open_path(*fd, "DATA1", &status), 1);
    vdesc &held = ATvar[AT_ID];
    rel_var(&held);
    held.type = VD_FILE;
    held.w0.obj = fd;
    // A DIVERT.OUT file named relative to the account.
    ASSERT_EQ(velmora::divert_out_open("DIVERT.TXT", true, true, false), 0);

    EXPECT_EQ(run("CHDIR SUB"), 0);
    EXPECT_EQ(velmora::divert_out_state().path, top.str() + "/DIVERT.TXT");
    const std::string copied = "still here\n";
    velmora::divert_out_write(reinterpret_cast<const unsigned char *>(copied.data()), copied.size());
    velmora::divert_out_close();
    EXPECT_EQ(TempDir::read(top.str() + "/DIVERT.TXT"), copied);
    EXPECT_FALSE(std::filesystem::exists(sub + "/DIVERT.TXT"));
    EXPECT_EQ(cwd(), std::filesystem::canonical(sub).string());
    EXPECT_EQ(std::string(fd->fd_mf.mf_path), top.str() + "/DATA1");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(velmora::pp_ptr(unit->path))),
              top.str() + "/PRINT.OUT");
    Pfree(velmora::pp_ptr(unit->path));
    unit->path = 0;
    MFclose(&fd->fd_mf); // the handle is opened again from the path
    int st = 0;
    STR r = DBread(fd, STR{2, reinterpret_cast<unsigned char *>(const_cast<char *>("K1"))}, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(velmora::command::text_of(r), "hello");
    if (r.data && r.length > 0) KQfree(r.data);
    EXPECT_EQ(at_text(AT_SCHEMA), "") << "a VOC without a schema name";
    DBclose(fd);
    KQfree(fd);
    held.type = VD_UNASSIGNED;
  });
}

TEST(AccountChange, RefusalsLeaveTheSessionWhereItWas) {
  TempDir top;
  mkdir((top.str() + "/NOVOC").c_str(), 0777);
  mkdir((top.str() + "/BADVOC").c_str(), 0777);
  mkdir((top.str() + "/BADVOC/VOC").c_str(), 0777); // a folder, not a hashed file
  make_account(top.str(), {});
  in_engine([&] {
    ASSERT_EQ(chdir(top.str().c_str()), 0);
    ASSERT_EQ(clattach(0), 0);
    const std::string here = cwd();
    const struct {
      const char *sentence;
      int msgno;
    } cases[] = {
        {"LOGTO NOSUCH.ACCOUNT", 20059}, {"LOGTO NOVOC", 20060},        {"CHDIR NOVOC", 20174},
        {"CHDIR BADVOC", 20174},         {"CHDIR /no/such/dir", 20334}, {"CHDIR", 20334},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(run(c.sentence), 0) << c.sentence;
      EXPECT_EQ(last_msgno(), c.msgno) << c.sentence;
      EXPECT_EQ(cwd(), here) << c.sentence;
      EXPECT_TRUE(VOC.fd_isopen) << c.sentence;
    }
  });
}

// The login sentence by flavour: in the PICK flavour an entry named after
// the login name runs instead of LOGIN, and one that is not runnable
// suppresses LOGIN as well; the INFORMATION flavour only looks for LOGIN.
TEST(AccountChange, LoginSentenceByFlavour) {
  TempDir top;
  make_account(top.str(), {{"LOGIN", rec({"S", "IAM from LOGIN"})},
                           {"pickuser", rec({"S", "IAM from pickuser"})},
                           {"quietuser", rec({"X", "not runnable"})}});
  in_engine([&] {
    ASSERT_EQ(chdir(top.str().c_str()), 0);
    ASSERT_EQ(clattach(0), 0);
    const struct {
      int flavour;
      const char *logname;
      const char *who_after;
    } cases[] = {
        {2, "pickuser", "from pickuser"},
        {2, "quietuser", "unchanged"},
        {2, "nobody", "from LOGIN"},
        {4, "pickuser", "from LOGIN"},
    };
    for (const auto &c : cases) {
      VFlavor = c.flavour;
      velmora::command::set_at_text(AT_LOGNAME, c.logname);
      velmora::command::set_at_text(AT_WHO, "unchanged");
      RunLOGIN(0);
      EXPECT_EQ(at_text(AT_WHO), c.who_after) << c.flavour << " " << c.logname;
    }
    KQnologin = 1;
    velmora::command::set_at_text(AT_WHO, "unchanged");
    RunLOGIN(0);
    EXPECT_EQ(at_text(AT_WHO), "unchanged") << "the no-login switch";
    KQnologin = 0;
  });
}

// LOGTO runs the new account's LOGIN; LOGTO.ABORT runs the old account's
// ON.ABORT first, moves, runs no LOGIN and unwinds with 50006.
TEST(AccountChange, LogtoAndLogtoAbort) {
  TempDir top;
  const std::string other = top.str() + "/OTHER";
  mkdir(other.c_str(), 0777);
  make_account(top.str(), {{"ON.ABORT", rec({"S", "SH touch on.abort.ran"})}, {"SH", rec({"V", "-c", "S"})}});
  make_account(other, {{"LOGIN", rec({"S", "IAM logged in to OTHER"})}});
  // The account's own XML options come into force with LOGTO.
  { std::ofstream(other + "/xmlconfig") << "standalone=no\n"; }
  in_engine([&] {
    ASSERT_EQ(chdir(top.str().c_str()), 0);
    ASSERT_EQ(clattach(0), 0);
    VFlavor = 4;
    EXPECT_EQ(run("LOGTO.ABORT OTHER"), 50006);
    EXPECT_EQ(cwd(), std::filesystem::canonical(other).string());
    EXPECT_TRUE(std::filesystem::exists(top.str() + "/on.abort.ran")) << "ON.ABORT ran before the move";
    EXPECT_EQ(at_text(AT_WHO), "OTHER") << "no LOGIN after the move";
    ASSERT_EQ(chdir(top.str().c_str()), 0);
    ASSERT_EQ(clattach(0), 0);
    VFlavor = 4;
    EXPECT_EQ(run("LOGTO OTHER"), 0);
    EXPECT_EQ(at_text(AT_WHO), "logged in to OTHER");
    const std::string key = "standalone";
    const STR k{static_cast<int32_t>(key.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(key.data()))};
    STR standalone{0, nullptr};
    EXPECT_EQ(U_xml_getoptionvalue(&k, &standalone), 0);
    EXPECT_EQ(velmora::command::text_of(standalone), "no");
    EXPECT_EQ(at_text(AT_COMMAND), "LOGIN");
  });
}
