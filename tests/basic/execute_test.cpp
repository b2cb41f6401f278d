// EXECUTE and PERFORM from assembled programs in an account of their own:
// captured output, the return code, lines given as DATA, select lists in and
// out, the list-number check, the capture file that never stays behind, the
// program's key bindings and break-key count kept from the sentence, and
// the output of a verb with option M read through the system's map.
#include "../runtime/nls_map_support.h"
#include "../storage/open_read_support.h"
#include "machine_fixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <string>

#include "velmora/atvar.h"
#include "velmora/command.h"
#include "velmora/dbclose.h"
#include "velmora/file_services.h"
#include "velmora/key_bindings.h"
#include "velmora/netconn.h"
#include "velmora/nlstext.h"
#include "velmora/print.h"
#include "velmora/ppseg.h"
#include "velmora/print_context.h"
#include "velmora/select.h"
#include "velmora/session.h"
#include "velmora/terminal_input.h"

using namespace velmora::test;
using A = ObjectAssembler;

namespace {

const std::string kAM = "\xFE";

std::string text_of(const vdesc &v) {
  return v.type == VD_STRING ? std::string(reinterpret_cast<const char *>(v.w1.data), v.w0.len)
                             : "<not text>";
}

vdesc text_value(const std::string &t) {
  vdesc d{};
  str_store(
      STR{static_cast<int32_t>(t.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(t.data()))},
      &d, 0);
  d.imark = 1;
  return d;
}

// An account whose VOC runs operating-system commands with SH.
struct ShellAccount {
  TempDir dir{"velmora-exec"};
  ShellAccount() {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", "F" + kAM + "VOC");
    voc.add("SH", "V" + kAM + "-c" + kAM + "S");
    voc.add("SHM", "V" + kAM + "-c" + kAM + "S" + kAM + "M");
    voc.add("QUIT", "V" + kAM + "QUIT" + kAM + "I");
    voc.write();
  }
};

// An account whose VOC runs programs of BP with RUN.
struct RunAccount {
  TempDir dir{"velmora-exec"};
  RunAccount() {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", "F" + kAM + "VOC");
    voc.add("RUN", "V" + kAM + "RUN" + kAM + "I");
    voc.add("BP.O", "F" + kAM + "BP.O");
    voc.write();
  }
};

// Loads and runs a program written into the account; 0 or the fatal error.
int run_in_account(const std::string &folder, const std::string &name, const A &a,
                   std::vector<vdesc *> args) {
  write_file(folder + "/" + name, a.build());
  return velmora::catch_fatal(LAYER_COMMAND, [&] {
    progdesc *p = nullptr;
    int kind = 0;
    if (loadsub(static_cast<int>(name.size()), name.c_str(), folder.c_str(), &p, &kind) == 0)
      velmora::execute(p, 0, nullptr, args.empty() ? nullptr : args.data(), 0);
  });
}

int capture_files(const std::string &dir) {
  EXPECT_FALSE(dir.empty()) << "the engine names its temporary directory";
  int n = 0;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d))
      if (std::string(e->d_name).rfind("capture", 0) == 0) ++n;
    closedir(d);
  }
  return n;
}

} // namespace

TEST(Execute, CapturingGivesOneFieldPerLineAndTheReturnCode) {
  ShellAccount acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    const std::string one = "SH printf 'l1\\nl2\\n'";
    // A sentence list: each field runs as a sentence of its own, and the
    // output of all of them is captured.
    const std::string two = "SH printf 'l1\\n'" + kAM + "SH printf 'l2\\n'";
    struct Case {
      const char *what;
      bool light;
      std::string sentence, expected;
    } cases[] = {{"full worker", false, one, "l1" + kAM + "l2" + kAM},
                 {"light worker", true, one, "l1" + kAM + "l2"},
                 {"full worker, two sentences", false, two, "l1" + kAM + "l2" + kAM},
                 {"light worker, two sentences", true, two, "l1" + kAM + "l2"}};
    for (const Case &c : cases) {
      // EXECUTE sentence CAPTURING OUT RETURNING CODE
      A a;
      auto out = a.arg(), code = a.arg();
      a.op(OP_EXE_OUT, {A::in(out)});
      a.op(OP_EXE_STAT, {A::in(code)});
      a.op(OP_EXECUTE, {A::in(a.const_string(c.sentence))}, c.light);
      a.op(OP_RETURN);
      vdesc vout{}, vcode{};
      const int level = ALLlevel;
      const std::string name = "CAP" + std::to_string(&c - cases);
      EXPECT_EQ(run_in_account(acc.dir.str(), name, a, {&vout, &vcode}), 0) << c.what;
      EXPECT_EQ(text_of(vout), c.expected) << c.what;
      EXPECT_NE(vcode.type, VD_UNASSIGNED) << c.what;
      EXPECT_EQ(ALLlevel, level) << c.what;
      EXPECT_EQ(capture_files(velmora::process_settings().temp_dir), 0) << c.what;
      rel_var(&vout);
      rel_var(&vcode);
    }
  });
}

// Under NLS a verb with option M writes in the operating system's map
// (here Latin-1): its captured output is converted to the internal form.
// Other verbs' output is kept as it came, and the request ends with the
// EXECUTE that used it.
TEST(Execute, TheCapturedOutputOfAVerbWithOptionMComesThroughTheSystemsMap) {
  ShellAccount acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    nls_test::Table in, out;
    nls_test::build_latin1(in, out);
    NLSon = 1;
    NLSos_ipmap = in.m.table;
    struct Case {
      const char *what;
      std::string sentence, expected;
    } cases[] = {{"a plain verb", "SH printf '\\374'", "\xFC"},
                 {"a verb with M", "SHM printf '\\374'", "\xC3\xBC"},
                 {"a plain verb after it", "SH printf '\\374'", "\xFC"}};
    for (const Case &c : cases) {
      A a;
      auto captured = a.arg();
      a.op(OP_EXE_OUT, {A::in(captured)});
      a.op(OP_EXECUTE, {A::in(a.const_string(c.sentence))});
      a.op(OP_RETURN);
      vdesc v{};
      const std::string name = "MAP" + std::to_string(&c - cases);
      EXPECT_EQ(run_in_account(acc.dir.str(), name, a, {&v}), 0) << c.what;
      EXPECT_EQ(nls_test::hex(text_of(v)), nls_test::hex(c.expected)) << c.what;
      EXPECT_EQ(Capture_map, 0) << c.what;
      if (const Pchan *d = Pctrl[0].pchan) {
        EXPECT_EQ(d->flags & PF_UNMAPPED, 0u) << c.what;
      }
      rel_var(&v);
    }
    NLSos_ipmap = nullptr;
    NLSon = 0;
  });
}

TEST(Execute, InputLinesAndSelectListsReachTheSentence) {
  ShellAccount acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    // EXECUTE "SH head -2" with two lines as DATA (the sentence gets a DATA
    // stack of its own); list 2 is filled from ids and comes back into LIST.
    A a;
    auto lines = a.arg(), out = a.arg(), ids = a.arg(), list = a.arg();
    auto two = a.const_int(2);
    a.op(OP_EXE_IN, {A::in(lines)});
    a.op(OP_EXE_OUT, {A::in(out)});
    a.op(OP_EXE_SIN, {A::in(two), A::in(ids)});
    a.op(OP_EXE_SOUT, {A::in(two), A::in(list)});
    a.op(OP_EXECUTE, {A::in(a.const_string("SH head -2"))});
    a.op(OP_RETURN);
    vdesc vlines = text_value("first" + kAM + "second"), vout{},
          vids = text_value("A" + kAM + "B" + kAM + "C"), vlist{};
    const unsigned char keep[] = {'k', 'e', 'e', 'p'};
    DATAadd(4, keep);
    EXPECT_EQ(run_in_account(acc.dir.str(), "DATA", a, {&vlines, &vout, &vids, &vlist}), 0);
    EXPECT_EQ(vids.type, VD_UNASSIGNED) << "the input-list variable is released";
    ASSERT_EQ(vlist.type, VD_SELECT);
    auto *l = static_cast<sellist *>(vlist.w0.obj);
    EXPECT_EQ(l->sl_count, 3);
    EXPECT_EQ(Select[2].sl_state, SEL_EMPTY) << "the program's list 2 came back";
    const STR pending = get_data_pending();
    EXPECT_EQ(
        std::string(reinterpret_cast<const char *>(pending.data), pending.length > 0 ? pending.length : 0),
        "keep" + kAM)
        << "the program's DATA stack came back";
    KQfree(pending.data);
    rel_var(&vlist);
    rel_var(&vout);
    rel_var(&vlines);
  });
}

TEST_F(MachineTest, ListNumbersOutsideZeroToTenAreFatalBeforeTheSentenceRuns) {
  for (int32_t n : {-1, 11}) {
    A a;
    a.op(OP_EXE_PASS, {A::in(a.const_int(n))});
    a.op(OP_EXECUTE, {A::in(a.const_string("SH touch never"))});
    EXPECT_EQ(run_program("PASS", a, {}), 40002) << n;
    reset_machine();
  }
}

TEST(Execute, PerformRunsTheSentenceAndRestoresTheLevel) {
  ShellAccount acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    A a;
    a.op(OP_PERFORM, {A::in(a.const_string("SH touch performed"))});
    a.op(OP_RETURN);
    const int level = PERlevel;
    EXPECT_EQ(run_in_account(acc.dir.str(), "PERF", a, {}), 0);
    EXPECT_EQ(access((acc.dir.str() + "/performed").c_str(), F_OK), 0);
    EXPECT_EQ(PERlevel, level);
  });
}

TEST(Execute, AnAbortInTheSentenceEndsTheProgramAfterEverythingIsPutBack) {
  ShellAccount acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    // EXECUTE "QUIT" CAPTURING OUT; DONE = 1 (never reached).
    A a;
    auto out = a.arg(), done = a.arg();
    a.op(OP_EXE_OUT, {A::in(out)});
    a.op(OP_EXECUTE, {A::in(a.const_string("QUIT"))});
    a.op(OP_MOVE, {A::in(a.const_int(1)), A::in(done)});
    a.op(OP_RETURN);
    vdesc vout = text_value("old"), vdone{};
    const int all = ALLlevel, exe = EXElevel;
    EXPECT_EQ(run_in_account(acc.dir.str(), "QUITTER", a, {&vout, &vdone}), 50003);
    EXPECT_EQ(vdone.type, VD_UNASSIGNED);
    EXPECT_EQ(vout.type, VD_UNASSIGNED) << "the output variable is released on an abort";
    EXPECT_EQ(ALLlevel, all);
    EXPECT_EQ(EXElevel, exe);
    EXPECT_EQ(capture_files(velmora::process_settings().temp_dir), 0);
  });
}

// A full EXECUTE keeps the program's terminal settings from the sentence: a
// program the sentence runs changes the key bindings and switches the break
// key back on, and the program that executed it finds its own bindings and
// its break-key count as they were.
TEST(Execute, TheSentenceLeavesTheProgramsKeysAndBreakKeyAlone) {
  RunAccount acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    ASSERT_EQ(mkdir("BP.O", 0700), 0);
    A child;
    child.op(OP_KEYEDIT, {A::word(2), A::in(child.const_int(EDIT_RIGHT)), A::in(child.const_int(2))});
    child.op(OP_IN_NULL, {A::in(child.const_string("_"))});
    child.op(OP_BREAK, {A::in(child.const_int(1))});
    child.op(OP_RETURN);
    write_file(acc.dir.str() + "/BP.O/CHILD", child.build());
    A a;
    a.op(OP_KEYEDIT, {A::word(2), A::in(a.const_int(EDIT_LEFT)), A::in(a.const_int(2))});
    a.op(OP_BREAK, {A::in(a.const_int(0))});
    a.op(OP_EXECUTE, {A::in(a.const_string("RUN BP CHILD"))});
    a.op(OP_RETURN);
    Keycnt = 0;
    velmora::pp_set(PPS_BREAKOFF, 0);
    ASSERT_EQ(run_in_account(acc.dir.str(), "PARENT", a, {}), 0);
    auto binding = [](int key) -> const KeyBinding * {
      for (int i = 0; i < Keycnt; ++i)
        if (Key_control[i].key == key) return &Key_control[i];
      return nullptr;
    };
    ASSERT_NE(binding(2), nullptr);
    EXPECT_EQ(binding(2)->value, EDIT_LEFT);
    EXPECT_EQ(binding('_' + 256), nullptr);
    EXPECT_EQ(velmora::pp_int(PPS_BREAKOFF), 1);
  });
}

// The sentence of a full EXECUTE starts with the flagged @-variables reset
// to 0 and leaves the program's values as it found them; PERFORM sets aside
// only those flagged always, so a program it runs changes @USER0 for good.
TEST(Execute, FlaggedAtVariablesComeBackAsTheProgramLeftThem) {
  RunAccount acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    ASSERT_EQ(mkdir("BP.O", 0700), 0);
    // CHILD: @USER1 = @USER0; @USER0 = "child"
    A child;
    child.op(OP_MOVE, {A::in(child.atvar(AT_USER0)), A::in(child.atvar(AT_USER1))});
    child.op(OP_MOVE, {A::in(child.const_string("child")), A::in(child.atvar(AT_USER0))});
    child.op(OP_RETURN);
    write_file(acc.dir.str() + "/BP.O/CHILD", child.build());
    for (bool perform : {false, true}) {
      // @USER0 = "parent"; EXECUTE (or PERFORM) "RUN BP CHILD"; SEEN = @USER1
      A a;
      auto seen = a.arg();
      a.op(OP_MOVE, {A::in(a.const_string("parent")), A::in(a.atvar(AT_USER0))});
      a.op(OP_MOVE, {A::in(a.const_string("before")), A::in(a.atvar(AT_USER1))});
      a.op(perform ? OP_PERFORM : OP_EXECUTE, {A::in(a.const_string("RUN BP CHILD"))});
      a.op(OP_MOVE, {A::in(a.atvar(AT_USER1)), A::in(seen)});
      a.op(OP_RETURN);
      vdesc vseen{};
      ASSERT_EQ(run_in_account(acc.dir.str(), perform ? "PERFORMER" : "EXECUTER", a, {&vseen}), 0);
      if (perform) {
        EXPECT_EQ(text_of(ATvar[AT_USER0]), "child");
        EXPECT_EQ(text_of(vseen), "parent");
      } else {
        EXPECT_EQ(text_of(ATvar[AT_USER0]), "parent");
        EXPECT_EQ(text_of(vseen), "before") << "@USER1 came back too";
      }
      rel_var(&vseen);
    }
    rel_var(&ATvar[AT_USER0]);
    rel_var(&ATvar[AT_USER1]);
  });
}

// A remote connection's time-out set inside an EXECUTEd sentence ends with
// the sentence: the program finds its own again.
TEST(Execute, RemoteTimeOutsSetInsideEndWithTheSentence) {
  RunAccount acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    ASSERT_EQ(mkdir("BP.O", 0700), 0);
    netconn &e = netconns[1];
    char host[] = "remote";
    e = netconn{};
    e.in_use = 1;
    e.host = host;
    e.handle = -1;
    e.timeout = 4;
    // CHILD: TIMEOUT 1, 9
    A child;
    child.op(OP_TIMEOUT, {A::in(child.const_int(1)), A::in(child.const_int(9))});
    child.op(OP_RETURN);
    write_file(acc.dir.str() + "/BP.O/CHILD", child.build());
    A a;
    a.op(OP_EXECUTE, {A::in(a.const_string("RUN BP CHILD"))});
    a.op(OP_RETURN);
    ASSERT_EQ(run_in_account(acc.dir.str(), "PARENT", a, {}), 0);
    EXPECT_EQ(e.timeout, 4);
    // Run directly, the same program's time-out stays.
    ASSERT_EQ(run_in_account(acc.dir.str(), "CHILD", child, {}), 0);
    EXPECT_EQ(e.timeout, 9);
    e = netconn{};
  });
}
