// EXECUTE and PERFORM from assembled programs in an account of their own:
// captured output, the return code, lines given as DATA, select lists in and
// out, the list-number check, the capture file that never stays behind, the
// program's key bindings and break-key count kept from the sentence, the
// output of a verb with option M read through the system's map, the
// program's unnamed and named COMMON kept from the sentence, and a table of
// what else the sentence runs apart from.
#include "../runtime/nls_map_support.h"
#include "../storage/open_read_support.h"
#include "folder_hold_store.h"
#include "machine_fixture.h"

#include <dirent.h>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "velmora/atvar.h"
#include "velmora/command.h"
#include "velmora/dbclose.h"
#include "velmora/file_services.h"
#include "velmora/key_bindings.h"
#include "velmora/kqlock.h"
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

// An account whose VOC runs programs of BP with RUN, and operating-system
// commands with SH.
struct RunAccount {
  TempDir dir{"velmora-exec"};
  RunAccount() {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", "F" + kAM + "VOC");
    voc.add("RUN", "V" + kAM + "RUN" + kAM + "I");
    voc.add("BP.O", "F" + kAM + "BP.O");
    voc.add("SH", "V" + kAM + "-c" + kAM + "S");
    voc.add("QUIT", "V" + kAM + "QUIT" + kAM + "I");
    voc.add("NO.PAGE", "K" + kAM + "30");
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

namespace {

// Enters the account as a session does: its folder, its VOC and the print
// channels (set up before any level is raised).
void enter_account(const std::string &folder) {
  ASSERT_EQ(chdir(folder.c_str()), 0);
  ASSERT_EQ(DBopenvoc(&VOC), 1);
  if (Pctrl[0].pchan == nullptr) Pinit();
}

bool in_common_list(const common_block *b) {
  for (const common_block *c = Commonhead; c; c = c->next)
    if (c == b) return true;
  return false;
}

const common_block *named_block(const std::string &name) {
  for (const common_block *c = Commonhead; c; c = c->next)
    if (c->named && c->name == name) return c;
  return nullptr;
}

} // namespace

// The program's unnamed COMMON outlives the sentences it EXECUTEs, by the
// full worker and then the light one: the block stays the current one, a
// subroutine sharing it sees the program's value, and the program runs
// again on the same block.
TEST(Execute, TheProgramsUnnamedCommonOutlivesTheSentence) {
  RunAccount acc;
  in_engine([&] {
    ASSERT_NO_FATAL_FAILURE(enter_account(acc.dir.str()));
    // SUB(SEEN): COMMON U; SEEN = U
    A sub;
    sub.unnamed_common(1);
    auto seen = sub.arg();
    sub.op(OP_MOVE, {A::in(sub.unnamed(0)), A::in(seen)});
    sub.op(OP_RETURN);
    write_file(acc.dir.str() + "/SUB", sub.build());
    // MAIN(AFTER, BY.SUB): COMMON U; U += 5; EXECUTE "SH true"; EXECUTE
    // (light) "SH true"; AFTER = U; CALL SUB(BY.SUB)
    A a;
    a.unnamed_common(1);
    auto after = a.arg(), by_sub = a.arg();
    a.op(OP_ADD, {A::in(a.unnamed(0)), A::in(a.const_int(5)), A::in(a.unnamed(0))});
    a.op(OP_EXECUTE, {A::in(a.const_string("SH true"))});
    a.op(OP_EXECUTE, {A::in(a.const_string("SH true"))}, true);
    a.op(OP_MOVE, {A::in(a.unnamed(0)), A::in(after)});
    a.op(OP_CALL, {A::in(a.const_string("SUB")), A::word(1), A::in(by_sub)});
    a.op(OP_RETURN);
    for (int round = 1; round <= 2; ++round) {
      vdesc vafter{}, vsub{};
      ASSERT_EQ(run_in_account(acc.dir.str(), "MAIN", a, {&vafter, &vsub}), 0) << round;
      ASSERT_NE(Unnamed, nullptr) << round;
      EXPECT_TRUE(in_common_list(Unnamed)) << "round " << round << ": the current block is a live one";
      EXPECT_EQ(vafter.type, VD_INTEGER);
      EXPECT_EQ(vafter.w0.ival, 5 * round) << round;
      EXPECT_EQ(vsub.w0.ival, 5 * round) << round;
      rel_var(&vafter);
      rel_var(&vsub);
    }
  });
}

// RUN inside an EXECUTEd or PERFORMed sentence frees only the named COMMON
// of the sentence's own level, in each flavour that frees named COMMON
// before RUN: the program's block stays, while a block a first program of
// a full EXECUTE's sentence made is gone when its second program runs
// (PERFORM and the light worker free nothing while the program is loaded).
TEST(Execute, RunInsideTheSentenceKeepsTheProgramsNamedCommon) {
  RunAccount acc;
  in_engine([&] {
    ASSERT_NO_FATAL_FAILURE(enter_account(acc.dir.str()));
    ASSERT_EQ(mkdir("BP.O", 0700), 0);
    // MAKER: COMMON /INNER/ M; M = 9. READER: COMMON /INNER/ M; PRINT M.
    A maker;
    const uint32_t inner = maker.named_common("INNER", 1);
    maker.op(OP_MOVE, {A::in(maker.const_int(9)), A::in(maker.named(inner, 0))});
    maker.op(OP_RETURN);
    write_file(acc.dir.str() + "/BP.O/MAKER", maker.build());
    A reader;
    const uint32_t again = reader.named_common("INNER", 1);
    reader.op(OP_PRINTCRLF, {A::word(1), A::in(reader.named(again, 0))});
    reader.op(OP_RETURN);
    write_file(acc.dir.str() + "/BP.O/READER", reader.build());
    const std::string both = "RUN BP MAKER" + kAM + "RUN BP READER";
    struct Case {
      const char *what;
      uint16_t op;
      bool light;
    } ways[] = {{"EXECUTE", OP_EXECUTE, false}, {"EXECUTE, light worker", OP_EXECUTE, true},
                {"PERFORM", OP_PERFORM, false}};
    for (int flavour : {FLAVOR_PICK, FLAVOR_REALITY, FLAVOR_IN2}) {
      for (const Case &w : ways) {
        // The flavour the account gives its verbs.
        Flavor = VFlavor = flavour;
        // OUTER(AFTER, SHOWN): COMMON /OUTER/ X; X = 7; <way> "RUN BP MAKER"
        // ^ "RUN BP READER" (CAPTURING SHOWN); AFTER = X
        A a;
        const uint32_t outer = a.named_common("OUTER", 1);
        auto after = a.arg(), shown = a.arg();
        a.op(OP_MOVE, {A::in(a.const_int(7)), A::in(a.named(outer, 0))});
        if (w.op == OP_EXECUTE) a.op(OP_EXE_OUT, {A::in(shown)});
        a.op(w.op, {A::in(a.const_string(both))}, w.light);
        a.op(OP_MOVE, {A::in(a.named(outer, 0)), A::in(after)});
        a.op(OP_RETURN);
        vdesc vafter{}, vshown{};
        const std::string label = std::string(w.what) + ", flavour " + std::to_string(flavour);
        testing::internal::CaptureStdout(); // what PERFORM's sentence prints
        const int code = run_in_account(acc.dir.str(), "OUTER", a, {&vafter, &vshown});
        testing::internal::GetCapturedStdout();
        ASSERT_EQ(code, 0) << label;
        const common_block *b = named_block("OUTER");
        ASSERT_NE(b, nullptr) << label << ": the program's block stays";
        EXPECT_EQ(b->vars[0].w0.ival, 7) << label;
        EXPECT_EQ(vafter.w0.ival, 7) << label;
        if (w.op == OP_EXECUTE && !w.light) {
          EXPECT_EQ(text_of(vshown).find('9'), std::string::npos)
              << label << ": the sentence's own block went before READER ran";
        }
        rel_var(&vafter);
        rel_var(&vshown);
        reset_machine();
      }
    }
    Flavor = VFlavor = FLAVOR_INFORMATION;
  });
}

namespace {

// A remembered in-line prompt answer, as the session keeps it.
void remember_answer(const std::string &prompt, const std::string &answer) {
  auto copy = [](const std::string &t) {
    STR s{static_cast<int32_t>(t.size()), static_cast<unsigned char *>(KQmalloc(t.size() + 1))};
    std::memcpy(s.data, t.data(), t.size());
    return s;
  };
  auto *n = static_cast<ilprompt_answer *>(KQcalloc(1, sizeof(ilprompt_answer)));
  n->prompt = copy(prompt);
  n->answer = copy(answer);
  n->next = Ilprompt_head;
  Ilprompt_head = n;
}

std::string remembered(const std::string &prompt) {
  for (const ilprompt_answer *n = Ilprompt_head; n; n = n->next)
    if (std::string(reinterpret_cast<const char *>(n->prompt.data), n->prompt.length) == prompt)
      return std::string(reinterpret_cast<const char *>(n->answer.data), n->answer.length);
  return "<none>";
}

// One update lock kept on the read-update chain for a file.
void keep_update_lock(const char *path) {
  auto *f = static_cast<RUfile *>(KQcalloc(1, sizeof(RUfile)));
  f->rf_path = static_cast<char *>(KQmalloc(std::strlen(path) + 1));
  std::strcpy(f->rf_path, path);
  f->rf_next = RUflchn;
  RUflchn = f;
}

void set_process_flags(uint32_t bits) {
  velmora::pp_set(PPS_PROCESS_FLAGS, bits);
}

double number(const vdesc &v) {
  return v.type == VD_INTEGER ? v.w0.ival : v.type == VD_DOUBLE ? v.w0.dval : -1;
}

void set_text(vdesc *v, const std::string &t) {
  rel_var(v);
  *v = text_value(t);
}

} // namespace

// What a sentence run by EXECUTE or PERFORM finds of the program's state and
// leaves of its own: each case sets the session up, runs a program around
// the sentence (its arguments OUT1 and OUT2) and looks at what is left.
TEST(Execute, TheSentenceIsIsolatedFromTheProgram) {
  RunAccount acc;
  in_engine([&] {
    ASSERT_NO_FATAL_FAILURE(enter_account(acc.dir.str()));
    ASSERT_EQ(mkdir("BP.O", 0700), 0);
    {
      // RELEASER: RELEASE (every lock of the process).
      A r;
      r.op(OP_REL_ALL);
      r.op(OP_RETURN);
      write_file(acc.dir.str() + "/BP.O/RELEASER", r.build());
      // PRINTS: PRINTER ON; PRINT "held"; CHAIN "SH true" (the channel
      // stays open when the program ends).
      A p;
      p.op(OP_PRINTER, {A::in(p.const_int(1))});
      p.op(OP_PRINTCRLF, {A::word(1), A::in(p.const_string("held"))});
      p.op(OP_CHAIN, {A::in(p.const_string("SH true"))});
      write_file(acc.dir.str() + "/BP.O/PRINTS", p.build());
      A e;
      e.op(OP_RETURN);
      write_file(acc.dir.str() + "/BP.O/EMPTY", e.build());
    }
    using Program = std::function<void(A &, A::Slot out1, A::Slot out2)>;
    using Check = std::function<void(int code, vdesc &out1, vdesc &out2)>;
    struct Case {
      const char *what;
      std::function<void()> before;
      Program program;
      Check check;
      std::function<void()> after;
    };
    auto sentence = [](A &a, uint16_t op, const std::string &s, bool light = false) {
      a.op(op, {A::in(a.const_string(s))}, light);
    };
    const std::function<void()> nothing = [] {};
    const Case cases[] = {
        {"an input list given as text is counted in @SELECTED",
         [] { num_store(99, &ATvar[AT_SELECTED]); },
         [&](A &a, A::Slot out1, A::Slot) {
           a.op(OP_EXE_SIN, {A::in(a.const_int(0)), A::in(a.const_string("A" + kAM + "B"))});
           sentence(a, OP_EXECUTE, "SH true");
           a.op(OP_MOVE, {A::in(a.atvar(AT_SELECTED)), A::in(out1)});
         },
         [](int code, vdesc &out1, vdesc &) {
           EXPECT_EQ(code, 0);
           EXPECT_EQ(number(out1), 2);
         },
         nothing},
        {"an empty input list counts 0",
         [] { num_store(99, &ATvar[AT_SELECTED]); },
         [&](A &a, A::Slot out1, A::Slot) {
           a.op(OP_EXE_SIN, {A::in(a.const_int(0)), A::in(a.const_string(""))});
           sentence(a, OP_EXECUTE, "SH true");
           a.op(OP_MOVE, {A::in(a.atvar(AT_SELECTED)), A::in(out1)});
         },
         [](int, vdesc &out1, vdesc &) { EXPECT_EQ(number(out1), 0); },
         nothing},
        {"PASSLIST with RTNLIST hands the passed list back",
         [] {
           const std::string ids = "X" + kAM + "Y" + kAM + "Z";
           SELstring(&Select[0],
                     STR{static_cast<int32_t>(ids.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(ids.data()))});
         },
         [&](A &a, A::Slot out1, A::Slot) {
           a.op(OP_EXE_PASS, {A::in(a.const_int(0))});
           a.op(OP_EXE_SOUT, {A::in(a.const_int(0)), A::in(out1)});
           sentence(a, OP_EXECUTE, "SH true");
         },
         [](int code, vdesc &out1, vdesc &) {
           EXPECT_EQ(code, 0);
           ASSERT_EQ(out1.type, VD_SELECT);
           EXPECT_EQ(static_cast<sellist *>(out1.w0.obj)->sl_count, 3);
           EXPECT_LT(Select[0].sl_state, SEL_READABLE);
         },
         [] { SELclose(&Select[0]); }},
        {"the program's in-line prompt answers are set aside",
         [] { remember_answer("Name", "zed"); },
         [&](A &a, A::Slot out1, A::Slot) {
           a.op(OP_EXE_IN, {A::in(a.const_string("one"))});
           a.op(OP_EXE_OUT, {A::in(out1)});
           sentence(a, OP_EXECUTE, "SH echo got <<Name>>");
         },
         [](int code, vdesc &out1, vdesc &) {
           EXPECT_EQ(code, 0);
           EXPECT_NE(text_of(out1).find("got one"), std::string::npos) << text_of(out1);
           EXPECT_EQ(remembered("Name"), "zed");
         },
         [] { clearilprompt(); }},
        {"EXECUTE sets the program's read-update chain aside",
         [] { keep_update_lock("/kept"); },
         [&](A &a, A::Slot, A::Slot) { sentence(a, OP_EXECUTE, "SH true"); },
         [](int code, vdesc &, vdesc &) {
           EXPECT_EQ(code, 0);
           ASSERT_NE(RUflchn, nullptr);
           EXPECT_STREQ(RUflchn->rf_path, "/kept");
         },
         [] { clrRUflchn(); }},
        {"PERFORM sets the program's read-update chain aside",
         [] { keep_update_lock("/kept"); },
         [&](A &a, A::Slot, A::Slot) { sentence(a, OP_PERFORM, "SH true"); },
         [](int, vdesc &, vdesc &) {
           ASSERT_NE(RUflchn, nullptr);
           EXPECT_STREQ(RUflchn->rf_path, "/kept");
         },
         [] { clrRUflchn(); }},
        {"a sentence that releases every lock drops the chain and not the program's flag",
         [] {
           keep_update_lock("/kept");
           RLS_ALL = 0;
         },
         [&](A &a, A::Slot, A::Slot) { sentence(a, OP_EXECUTE, "RUN BP RELEASER"); },
         [](int code, vdesc &, vdesc &) {
           EXPECT_EQ(code, 0);
           EXPECT_EQ(RUflchn, nullptr);
           EXPECT_EQ(RLS_ALL, 0);
         },
         [] { clrRUflchn(); }},
        {"print channels the sentence left open close with its level",
         [] {
           // Unit 0 writes hold files in the account's "&HOLD&" folder.
           velmora::set_hold_store(FolderHoldStore::store());
           job_leader = 1;
           int status = -1;
           vdesc hold{};
           num_store(3, &hold);
           ASSERT_EQ(Psetpu(1, 0, &hold, &status), 0);
         },
         [&](A &a, A::Slot, A::Slot) { sentence(a, OP_EXECUTE, "RUN BP PRINTS"); },
         [](int code, vdesc &, vdesc &) {
           EXPECT_EQ(code, 0);
           ASSERT_NE(Pctrl[1].pchan, nullptr);
           EXPECT_EQ(Pctrl[1].pchan->flags & PF_OPEN, 0u);
         },
         nothing},
        {"an abort leaves the DATA-pending word as the sentence left it",
         [] {
           const unsigned char keep[] = {'k', 'e', 'e', 'p'};
           DATAadd(4, keep);
         },
         [&](A &a, A::Slot, A::Slot) {
           a.op(OP_EXE_IN, {A::in(a.const_string("line"))});
           sentence(a, OP_EXECUTE, "QUIT");
         },
         [](int code, vdesc &, vdesc &) {
           EXPECT_EQ(code, KQMSG_END_SESSION);
           EXPECT_EQ(velmora::pp_int(PPS_DATA_PENDING), 0);
         },
         [] { DATAclear(); }},
        {"a quit refused for an SQL client's command lets the program go on at the top",
         [] { set_process_flags(0x180); },
         [&](A &a, A::Slot out1, A::Slot) {
           sentence(a, OP_EXECUTE, "QUIT");
           a.op(OP_MOVE, {A::in(a.const_int(1)), A::in(out1)});
         },
         [](int code, vdesc &out1, vdesc &) {
           EXPECT_EQ(code, 0);
           EXPECT_EQ(out1.w0.ival, 1);
         },
         [] { set_process_flags(0); }},
        {"... and ends it below the top",
         [] {
           set_process_flags(0x180);
           EXElevel = 1;
         },
         [&](A &a, A::Slot out1, A::Slot) {
           sentence(a, OP_EXECUTE, "QUIT");
           a.op(OP_MOVE, {A::in(a.const_int(1)), A::in(out1)});
         },
         [](int code, vdesc &out1, vdesc &) {
           EXPECT_EQ(code, KQMSG_CLIENT_QUIT_REFUSED);
           EXPECT_EQ(out1.type, VD_UNASSIGNED);
         },
         [] {
           set_process_flags(0);
           EXElevel = 0;
         }},
        {"PERFORM's abort leaves @PARASENTENCE as the sentence left it",
         [] { set_text(&ATvar[AT_PARASENTENCE], "outer"); },
         [&](A &a, A::Slot, A::Slot) { sentence(a, OP_PERFORM, "QUIT"); },
         [](int code, vdesc &, vdesc &) {
           EXPECT_EQ(code, KQMSG_END_SESSION);
           EXPECT_NE(text_of(ATvar[AT_PARASENTENCE]), "outer");
         },
         [] { rel_var(&ATvar[AT_PARASENTENCE]); }},
        {"... and so does the light worker's",
         [] { set_text(&ATvar[AT_PARASENTENCE], "outer"); },
         [&](A &a, A::Slot, A::Slot) { sentence(a, OP_EXECUTE, "QUIT", true); },
         [](int code, vdesc &, vdesc &) {
           EXPECT_EQ(code, KQMSG_END_SESSION);
           EXPECT_NE(text_of(ATvar[AT_PARASENTENCE]), "outer");
         },
         [] { rel_var(&ATvar[AT_PARASENTENCE]); }},
        {"PERFORM gives back a normal end's @PARASENTENCE and channel 0's paging",
         [] {
           set_text(&ATvar[AT_PARASENTENCE], "outer");
           Popen(0);
           Pctrl[0].pchan->flags |= PF_PAUSE;
         },
         [&](A &a, A::Slot, A::Slot) { sentence(a, OP_PERFORM, "RUN BP EMPTY NO.PAGE"); },
         [](int code, vdesc &, vdesc &) {
           EXPECT_EQ(code, 0);
           EXPECT_EQ(text_of(ATvar[AT_PARASENTENCE]), "outer");
           EXPECT_NE(Pctrl[0].pchan->flags & PF_PAUSE, 0u);
         },
         [] { rel_var(&ATvar[AT_PARASENTENCE]); }},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.what);
      c.before();
      A a;
      auto out1 = a.arg(), out2 = a.arg();
      c.program(a, out1, out2);
      a.op(OP_RETURN);
      vdesc v1{}, v2{};
      const int all = ALLlevel;
      const int code = run_in_account(acc.dir.str(), "ISOLATED", a, {&v1, &v2});
      c.check(code, v1, v2);
      EXPECT_EQ(ALLlevel, all);
      c.after();
      rel_var(&v1);
      rel_var(&v2);
      reset_machine();
    }
  });
}
