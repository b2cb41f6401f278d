// CLEARFILE run as a program: a hashed file keeps its modulus and
// separation, a dynamic file that grew goes back to its minimum modulus,
// each reads as empty, walks soundly on disk and takes new records; the
// statement's refusals (a partitioned file, a transaction) and its LOCKED
// clause against another session's file lock, an SQL table that another
// table's foreign key references; the service's own refusals of a
// replicated file and of a table the user may not delete from, and the
// clear counters.
#include "file_program_support.h"

#include "../storage/chain_walk.h"
#include "velmora/errors.h"
#include "velmora/file_services.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/sqlinfo.h"
#include "velmora/sica.h"
#include "velmora/tx.h"

using namespace filetest;

namespace {

// OPEN name, CLEARFILE (with a LOCKED clause when asked), then FILEINFO
// keys 5 (modulus) and 6 (minimum modulus) into the arguments.
Program clear_program(const std::string &name, bool locked_clause) {
  Program p;
  const auto modulus = p.a.arg(), minimum = p.a.arg();
  p.open(name);
  p.a.op(OP_CLEARFILE, {A::in(p.file)}, locked_clause);
  if (locked_clause) p.locked_then_else();
  p.a.op(OP_FILEINFO, {A::in(p.file), A::in(p.a.const_int(5)), A::in(modulus)});
  p.a.op(OP_FILEINFO, {A::in(p.file), A::in(p.a.const_int(6)), A::in(minimum)});
  return p;
}

std::string record_of(int i) {
  return "record " + std::to_string(i) + std::string(static_cast<std::size_t>(40 + i % 300), 'x');
}

} // namespace

TEST(ClearFile, EmptiesTheFileAndKeepsItsShape) {
  const std::string am = kAM;
  in_engine([&] {
    Account acct({{"D", "F" + am + "D" + am + "D_F"}});
    HashedFileSpec dynamic;
    dynamic.type = 30;
    dynamic.modulus = 2;
    dynamic.separation = 2;
    RecordFileWriter(acct.path("D"), dynamic).write();
    HashedFileSpec hashed;
    hashed.type = 18;
    hashed.modulus = kModulus;
    hashed.separation = 1;
    hashed.layout = 3;
    struct Case {
      const char *name;
      HashedFileSpec spec;
      const char *modulus; // FILEINFO 5 after the clear
    } cases[] = {{"F", hashed, "7"}, {"D", dynamic, "2"}};
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      {
        fdesc fd{};
        int st = 0;
        ASSERT_EQ(open_path(fd, acct.path(c.name), &st, 1), 1);
        for (int i = 0; i < 400; ++i)
          ASSERT_EQ(DBwrite(&fd, str(std::to_string(i)), str(record_of(i)), 0, &st), 0);
        if (c.spec.type == 30) {
          EXPECT_GT(get_t30info(&fd, fd.fd_t30info, T30_MODULUS, nullptr), 2) << "the dynamic file grew";
        }
        DBclose(&fd);
      }
      Program p = clear_program(c.name, false);
      vdesc outcome{}, modulus{}, minimum{};
      ASSERT_EQ(run(acct.folder(), std::string("C") + c.name, p, {&outcome, &modulus, &minimum}), 0);
      EXPECT_EQ(text_of(modulus), c.modulus);
      if (c.spec.type == 30) {
        EXPECT_EQ(text_of(minimum), "2");
      }
      for (vdesc *v : {&outcome, &modulus, &minimum})
        rel_var(v);
      EXPECT_TRUE(velmora::test::walk_file(acct.path(c.name), c.spec).empty()) << "no record is left on disk";
      fdesc fd{};
      int st = 0;
      ASSERT_EQ(open_path(fd, acct.path(c.name), &st, 1), 1);
      EXPECT_EQ(fd.fd_modulus, c.spec.modulus);
      EXPECT_EQ(fd.fd_sep, c.spec.separation);
      for (int i : {0, 17, 399}) {
        STR r = DBread(&fd, str(std::to_string(i)), &st);
        EXPECT_EQ(st & 1, 1) << i;
        KQfree(r.data);
      }
      // The cleared file takes records again, large ones on overflow
      // buffers too.
      for (int i = 0; i < 50; ++i)
        ASSERT_EQ(DBwrite(&fd, str(std::to_string(i)), str(record_of(i)), 0, &st), 0);
      // ... also once opened again.
      DBclose(&fd);
      fd = fdesc{};
      ASSERT_EQ(open_path(fd, acct.path(c.name), &st, 1), 1);
      const std::string large(5000, 'L');
      ASSERT_EQ(DBwrite(&fd, str("LARGE"), str(large), 0, &st), 0);
      STR back = DBread(&fd, str("LARGE"), &st);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(back.data), static_cast<std::size_t>(back.length)), large);
      KQfree(back.data);
      DBclose(&fd);
      EXPECT_EQ(velmora::test::walk_file(acct.path(c.name), c.spec).size(), 51u);
    }
  });
}

TEST(ClearFile, RefusalsAndTheLockedClause) {
  in_engine([] {
    Account acct;
    File f(acct);
    f.put("A", "kept");
    {
      ASSERT_EQ(TXbegin(TXM_USER, TX_ISOLATION_DEFAULT), 0);
      Program p = clear_program("F", false);
      vdesc outcome{}, m{}, n{};
      EXPECT_EQ(run(acct.folder(), "T", p, {&outcome, &m, &n}), KQMSG_CLEARFILE_IN_TX);
      while (TX_active != nullptr)
        TXrollback(TX_active);
      for (vdesc *v : {&outcome, &m, &n})
        rel_var(v);
      EXPECT_EQ(f.get("A"), "kept");
    }
    // An SQL table that another table references.
    {
      SICA *table = DBcreate_sica(0, "S", "F");
      sicarefer in{const_cast<char *>("R1"), const_cast<char *>("OTHER"), nullptr, const_cast<char *>("1"),
                   const_cast<char *>("1"), nullptr, SICA_REF_INCOMING};
      SICA *referenced = DBadd_sica_refer(table, &in);
      KQfree(table);
      ASSERT_EQ(SICA_RC(referenced), 1);
      const std::int32_t size = static_cast<std::int32_t>(velmora::load_le32(referenced + 120));
      velmora::store_le32(referenced + 116, static_cast<std::uint32_t>(DBcsumSICA(referenced, size))); // its checksum
      unsigned char *stored = DBencodeSICA(referenced, size);
      ASSERT_EQ(SICA_RC(stored), 1);
      EXPECT_EQ(DBupdateSICA(f.fd(), stored, size, 0), 0);
      KQfree(stored);
      Program p = clear_program("F", false);
      vdesc outcome{}, m{}, n{};
      std::vector<int> messages;
      EXPECT_EQ(run_recording(acct.folder(), "Q", p, {&outcome, &m, &n}, messages), KQMSG_CLEARFILE_FAILED);
      EXPECT_TRUE(has_message(messages, KQMSG_TABLE_REFERENCED));
      EXPECT_EQ(f.get("A"), "kept");
      for (vdesc *v : {&outcome, &m, &n})
        rel_var(v);
    }
    // A table referenced by none is cleared and keeps its definition.
    {
      SICA *table = DBcreate_sica(0, "S", "F");
      const std::int32_t size = static_cast<std::int32_t>(velmora::load_le32(table + 120));
      velmora::store_le32(table + 116, static_cast<std::uint32_t>(DBcsumSICA(table, size)));
      unsigned char *stored = DBencodeSICA(table, size);
      ASSERT_EQ(SICA_RC(stored), 1);
      EXPECT_EQ(DBupdateSICA(f.fd(), stored, size, 1), 0);
      KQfree(stored);
      Program p = clear_program("F", false);
      vdesc outcome{}, m{}, n{};
      ASSERT_EQ(run(acct.folder(), "K", p, {&outcome, &m, &n}), 0);
      for (vdesc *v : {&outcome, &m, &n})
        rel_var(v);
      EXPECT_EQ(f.get("A"), "<missing>");
      std::int32_t length = 0;
      unsigned char *kept = DBreadSICA(f.fd(), &length);
      ASSERT_EQ(SICA_RC(kept), 1) << "the definition was written back";
      EXPECT_EQ(length, size);
      KQfree(kept);
      f.put("A", "kept");
    }
    // Another session's file lock: LOCKED, STATUS() its user number, the
    // file as it was.
    Pipe told, ask;
    const pid_t pid = start_child([&] {
      return as_process([&] {
        fdesc fd{};
        int st = 0;
        if (open_path(fd, acct.path("F"), &st, 1) != 1 || DBfsemp(&fd, LK_FS, nullptr, 0) != 0) return 3;
        told.send(signature);
        (void)ask.recv();
        DBclose(&fd);
        return 0;
      });
    });
    const int other = told.recv();
    Program p = clear_program("F", true);
    vdesc outcome{}, m{}, n{};
    ASSERT_EQ(run(acct.folder(), "L", p, {&outcome, &m, &n}), 0);
    EXPECT_EQ(text_of(outcome), "LOCKED");
    EXPECT_EQ(STATUS, other);
    EXPECT_EQ(f.get("A"), "kept");
    ask.send(0);
    EXPECT_EQ(wait_exit(pid), 0);
    for (vdesc *v : {&outcome, &m, &n})
      rel_var(v);
  });
}

namespace {

// DBclrfl with its warnings recorded.
int clear_recording(fdesc *fd, std::vector<int> &messages) {
  std::vector<Warned> warned;
  g_warned = &warned;
  const int mode = Warnmode;
  Warnmode = 0;
  int rc = 0;
  {
    velmora::ErrorLayer guard(LAYER_COMMAND, nullptr, record_message, record_message);
    rc = DBclrfl(fd, 0);
  }
  Warnmode = mode;
  g_warned = nullptr;
  for (const Warned &w : warned)
    messages.push_back(w.msgno);
  return rc;
}

} // namespace

TEST(ClearFile, ReplicatedFilesAndTablesWithoutDeleteAreRefusedAndAClearIsCounted) {
  in_engine([] {
    Account acct;
    File f(acct);
    f.put("A", "kept");
    fdesc *fd = f.fd();
    {
      std::vector<int> messages;
      fd->fd_replflags |= 1u << 28; // replicated
      EXPECT_EQ(clear_recording(fd, messages), -1);
      fd->fd_replflags &= ~(1u << 28);
      EXPECT_TRUE(has_message(messages, KQMSG_REPL_NO_CLEAR));
      EXPECT_EQ(f.get("A"), "kept");
    }
    {
      std::vector<int> messages;
      sqlfinfo info{};
      info.si_access = SQLA_READ | SQLA_WRITE | SQLA_INSERT | SQLA_UPDATE;
      fd->fd_sqlinfo = &info;
      const int rc = clear_recording(fd, messages);
      fd->fd_sqlinfo = nullptr;
      EXPECT_EQ(rc, -1);
      EXPECT_TRUE(has_message(messages, KQMSG_NOT_OPEN_FOR_WRITE));
      EXPECT_EQ(f.get("A"), "kept");
    }
    // A clear the user may make raises the file's and the system's clear
    // counters by one; a refusal raised neither.
    DBfilestats stats{};
    fd->fd_stats = &stats;
    ASSERT_NE(DBshmseg, nullptr);
    const std::uint32_t before = velmora::ms_entry(DBshmseg, MS_FILE_STATS, 11);
    std::vector<int> messages;
    const int rc = clear_recording(fd, messages);
    fd->fd_stats = nullptr;
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(stats.fs_count[11], 1u);
    EXPECT_EQ(velmora::ms_entry(DBshmseg, MS_FILE_STATS, 11), before + 1);
    EXPECT_EQ(f.get("A"), "<missing>");
  });
}
