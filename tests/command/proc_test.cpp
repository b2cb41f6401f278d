// PROCs run through clexec from the VOC of an account of their own: the
// sentences they hand to the statement driver, what they show on the
// terminal (captured from standard output), their errors, the DATA stack
// they fill, and a file-buffer read that waits for another process's lock.
#include "../../command/command_internal.h"
#include "velmora/dbclose.h"
#include "velmora/errlayer.h"
#include "velmora/le_coding.h"
#include "object_assembler.h"
#include "velmora/print.h"
#include "parsed_statements.h"
#include "velmora/query_driver.h"
#include "velmora/service.h"
#include "velmora/tape.h"
#include "velmora/terminal_input.h"

#include "../storage/open_read_support.h"

#include <fcntl.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

using namespace velmora::test;

extern "C" char Prompt[64];

namespace {

const std::string kAM = "\xFE", kVM = "\xFD";

std::string rec(std::initializer_list<std::string> fields) {
  std::string out;
  bool first = true;
  for (const auto &f : fields) {
    out += (first ? "" : kAM) + f;
    first = false;
  }
  return out;
}

// A PROC record made of its lines.
std::string proc(const std::vector<std::string> &lines, const std::string &type = "PQ") {
  std::string out = type;
  for (const auto &l : lines)
    out += kAM + l;
  return out;
}

// Runs a sentence under a command layer: the unwind code that ended it
// (0 when it ended normally).
int run(const std::string &text) {
  return velmora::catch_fatal(LAYER_COMMAND, [&] {
    STR s{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size() + 1))};
    std::memcpy(s.data, text.data(), text.size());
    struct Free {
      STR &s;
      ~Free() {
        if (s.data && s.length > 0) KQfree(s.data);
      }
    } f{s};
    clexec(&s, 0);
  });
}

std::vector<std::string> statements() {
  std::vector<std::string> out;
  for (const auto &s : velmora::test::parsed_statements())
    out.push_back(s.sentence);
  velmora::test::parsed_statements().clear();
  return out;
}

// Runs a sentence with standard output taken into a file: the unwind code
// through code, what the session showed as the result.
std::string shown_by(const std::string &sentence, int *code) {
  const std::string path = "screen.out";
  std::fflush(stdout);
  const int saved = dup(1);
  const int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  dup2(fd, 1);
  close(fd);
  *code = run(sentence);
  Pflush(0);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return TempDir::read(path);
}

// The name of a sentence's PROC in place of each "@".
std::string named(std::string text, const std::string &sentence) {
  const std::string name = sentence.substr(0, sentence.find(' '));
  for (size_t p = text.find('@'); p != std::string::npos; p = text.find('@', p + name.size()))
    text.replace(p, 1, name);
  return text;
}

struct Account {
  TempDir dir;
  RecordFileWriter voc{dir.str() + "/VOC", HashedFileSpec{}};
  Account() {
    voc.add("VOC", rec({"F", "VOC"}));
    voc.add("DATAF", rec({"F", "DATAF"}));
    voc.add("LIST", rec({"V", "LIST", "Q"}));
    voc.add("SORT", rec({"V", "SORT", "Q"}));
    voc.add("STORED", rec({"S", "SORT STORED"}));
    RecordFileWriter data(dir.str() + "/DATAF", HashedFileSpec{});
    data.add("K1", rec({"one", "two"}));
    data.write();
  }
  void add(const std::string &id, const std::string &record) { voc.add(id, record); }
  // Writes the VOC and enters the account.
  void enter() {
    voc.write();
    ASSERT_EQ(chdir(dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
  }
};

} // namespace

TEST(Proc, BuildsSentencesAndHandsThemToTheCommandProcessor) {
  Account acc;
  acc.add("P1", proc({"HLIST", "A2", "P"}));
  acc.add("RUNOUT", proc({"HLIST", "A2", "A3"}));
  acc.add("EMPTY", "PQ");
  acc.add("TWICE", proc({"HSORT", "P", "HLIST", "A2", "P"}));
  acc.add("QUIET", proc({"HSTORED", "P", "HLIST", "P"}));
  acc.add("TOPA", proc({"(VOC STORED)"}));
  acc.add("PQNMODE", proc({"H%2", "A3", "P"}, "PQN"));
  acc.add("SVM", proc({"HLI\xFCHST", "P"}, "pqn"));

  in_engine([&] {
    velmora::test::home_messages();
    acc.enter();
    // "PQ" FM "HLIST" FM "A2" FM "P" run as "P1 VOC".
    EXPECT_EQ(run("P1 VOC"), 0);
    EXPECT_EQ(statements(), std::vector<std::string>{"LIST VOC"});
    // Lines left in the primary output buffer run at the end.
    EXPECT_EQ(run("RUNOUT VOC X"), 0);
    EXPECT_EQ(statements(), std::vector<std::string>{"LIST VOC X"});
    // A PROC of only its type line runs nothing.
    EXPECT_EQ(run("EMPTY"), 0);
    EXPECT_TRUE(statements().empty());
    // After P both output buffers start empty again.
    EXPECT_EQ(run("TWICE F"), 0);
    EXPECT_EQ(statements(), (std::vector<std::string>{"SORT", "LIST F"}));
    // A stored sentence run by P goes round clexec's loop.
    EXPECT_EQ(run("QUIET"), 0);
    EXPECT_EQ(statements(), (std::vector<std::string>{"SORT STORED", "LIST"}));
    // A transfer to a record that is not a PROC hands it to clexec with
    // the item id as the sentence.
    EXPECT_EQ(run("TOPA"), 0);
    EXPECT_EQ(statements(), std::vector<std::string>{"SORT STORED"});
    // In PQN mode H resolves references.
    EXPECT_EQ(run("PQNMODE LIST VOC"), 0);
    EXPECT_EQ(statements(), std::vector<std::string>{"LIST VOC"});
    // In PQN mode (any case of N) a subvalue mark ends a line too.
    EXPECT_EQ(run("SVM"), 0);
    EXPECT_EQ(statements(), std::vector<std::string>{"LIST"});
  });
}

TEST(Proc, StackedLinesReachTheDataStackOfTheSentence) {
  Account acc;
  // The outer PROC stacks two lines for the inner one, which reads them
  // with IN and IS and builds its sentence from the answers.
  acc.add("OUTER", proc({"HINNER", "STON", "HFIRST WORD<", "HSEC<<", "HOND", "P", "HLIST", "P"}));
  acc.add("INNER", proc({"HLIST", "IN", "A", "A", "IS", "A", "P"}));
  in_engine([&] {
    velmora::test::home_messages();
    acc.enter();
    EXPECT_EQ(run("OUTER"), 0);
    // The stack is emptied after the sentence it was meant for.
    EXPECT_EQ(statements(), (std::vector<std::string>{"LIST FIRST WORD SECOND", "LIST"}));
    EXPECT_EQ(get_data_pending().length, 0);
  });
}

TEST(Proc, BufferCommands) {
  // Each PROC shows its buffers: D0 the active input buffer, D the current
  // parameter, PP the sentence and the stack (field marks as blanks).
  struct Case {
    std::string sentence;
    std::vector<std::string> lines;
    std::string shown;
    const char *data = nullptr; // lines stacked before the PROC runs
  } cases[] = {
      {"C 007", {"S2", "+1", "D2"}, "008\n"},
      {"C -010", {"S2", "+5", "D2"}, "-005\n"},
      {"C -010", {"S2", "--5", "D2"}, "-005\n"},
      {"C 5", {"S2", "-10", "D2"}, "-5\n"},
      {"C A B C D", {"RI3", "D0"}, "@" + kAM + "A\n"},
      {"C A B C D", {"RI(1)", "D0"}, "\n"},
      {"C A B",
       {"S9", "IH X", "D0"},
       "@" + kAM + "A" + kAM + "B" + kAM + kAM + kAM + kAM + kAM + kAM + "X\n"},
      {"C X Y Z", {"MV %2 \"A\",\"B\"", "D0", "D"}, "@" + kAM + "A" + kAM + "B" + kAM + "Z\nA\n"},
      {"C X Y Z", {"MV #2 %3,,\"E\"", "PP"}, " Y  E\n\n"},
      {"C A B C D", {"MV %2 %3,*", "D0"}, "@" + kAM + "B" + kAM + "C" + kAM + "D\n"},
      {"C A B C D", {"MV %2 %3,*1", "D0"}, "@" + kAM + "B" + kAM + "C" + kAM + "C" + kAM + "D\n"},
      {"C A B", {"MV %2 \"X\"*%3", "D0"}, "@" + kAM + "XB" + kAM + "B\n"},
      {"C X", {"HLIST", "A2", "BO", "PP"}, "LIST X\n\n"},
      {"C X", {"HLIST", "H FILE", "BO", "PP"}, "LIST\n\n"},
      {"C X;Y", {"A'2", "PP"}, "'X''Y'\n\n"},
      {"C A B C", {"HLIST", "A", "A", "A", "PP", "D"}, "LIST @ A B \n\n@\n"},
      {"C A B C", {"S3", "B", "D", "F", "F", "B", "B", "D"}, "A\nA\n"},
      {"C ABCDEF", {"S(6)", "B", "D", "S(4)", "B", "D"}, "ABCDEF\n@\n"},
      {"C A PARAM3", {"D3,2+", "O|"}, "PA|\n"},
      {"C B" + kVM + "D",
       {"MVA %2 C", "D2", "MVA %2 B", "D2", "MVD %2 B", "D2"},
       "B" + kVM + "C" + kVM + "D\nB" + kVM + "C" + kVM + "D\nC" + kVM + "D\n"},
      {"C X", {"STON", "HONE<", "HTWO", "STOFF", "HLIST", "PP"}, "LIST\nONE\nTWO\n"},
      {"C A B", {"F;7;2;-;?P", "D", "F;7;2;/;?%3", "D3", "F;7;2;R;C3;*;?P", "D"}, "5\n3\n3\n"},
      {"C A", {"IH  ", "D0"}, "A\n"},
      {"C ONE TWO", {"A(4,3)", "A(5,9)", "PP"}, "ON ONE \n\n"},
      {"C X", {"IT 1", "D0", "IT 1", "D2"}, "FIRST" + kAM + "RECORD\nTWO\n"},
      {"C X Y", {"H(", "A\\2", "H)", "A\"3", "PP"}, "(X)\"Y\"\n\n"},
      {"C X", {"IH AB\"C D\"E", "D0"}, "AB" + kAM + "\"C D\"" + kAM + "E" + kAM + "X\n"},
      {"C X", {"IBH  A  ", "D0"}, "  A  " + kAM + "X\n"},
      {"C X", {"H \"A", "H B\"", "PP"}, " \"A B\"\n\n"},
      {"C X 4 Z", {"S%3", "D"}, "Z\n"},
      {"C X",
       {"S2", "IP?%3", "D0", "D"},
       "@" + kAM + "X" + kAM + "ANSWER" + kAM + "ONE\nANSWER\n",
       "ANSWER ONE"},
      {"C X", {"IBP", "D0"}, "A B" + kAM + "X\n", "A B"},
      {"C X", {"IP", "D0"}, "@" + kAM + "X\n", ""},
      {"C X", {"IN", "D0", "SP", "D0"}, "P" + kAM + "Q\n@" + kAM + "X\n", "P Q"},
  };
  Account acc;
  int n = 0;
  for (const Case &c : cases)
    acc.add("C" + std::to_string(n++), proc(c.lines));
  // Tape unit 1: a disk-emulated tape of two 12-byte records.
  const std::string tape_path = acc.dir.str() + "/&TAPE1&";
  {
    std::string tape;
    for (const std::string &r : {"FIRST" + kAM + "RECORD", "ONE" + kAM + "TWO" + kAM + "FOUR"})
      tape += "    " + std::string(8, '\xF6') + r;
    std::ofstream(tape_path, std::ios::binary) << tape;
  }
  in_engine([&] {
    velmora::test::home_messages();
    acc.enter();
    static MTdevice tape_device{};
    std::strncpy(tape_device.path, tape_path.c_str(), MT_PATH_MAX - 1);
    MTfile[1] = MTunit{};
    MTfile[1].definition = &tape_device;
    MTfile[1].handle = -1;
    MTfile[1].kind = 'F';
    MTfile[1].block_size = 12;
    MTfile[1].volume = 1;
    n = 0;
    for (const Case &c : cases) {
      std::string sentence = c.sentence;
      sentence.replace(0, 1, "C" + std::to_string(n++));
      SCOPED_TRACE(sentence);
      if (c.data)
        DATAadd(static_cast<int>(std::strlen(c.data)), reinterpret_cast<const unsigned char *>(c.data));
      int code = -99;
      EXPECT_EQ(shown_by(sentence, &code), named(c.shown, sentence));
      EXPECT_EQ(code, 0);
    }
    statements();
  });
}

TEST(Proc, ControlCommands) {
  Account acc;
  const std::string v3 = "A" + kVM + "B" + kVM + "C";
  const std::vector<std::string> targets = {"X", "10 Oten", "X", "20 Otwenty", "X", "30 Othirty"};
  auto with_targets = [&](std::vector<std::string> lines) {
    lines.insert(lines.end(), targets.begin(), targets.end());
    return proc(lines);
  };
  acc.add("IFGO", with_targets({"IF %2 = " + v3 + " GO 10" + kVM + "20" + kVM + "30", "Onone"}));
  acc.add("IFONE", with_targets({"IF %2 = B GO 10" + kVM + "20" + kVM + "30", "Onone"}));
  acc.add("IFN", with_targets({"IFN %2 [ 10 GO 10", "GO 30"}));
  acc.add("IFS", with_targets({"IF %2 [ 10 GO 10", "GO 30"}));
  acc.add("IFPAT", with_targets({"IF %2 = (2N) GO 10", "IF # %3 GO 20", "GO 30"}));
  acc.add("PQNIF", proc({"IF %2 = X" + kVM + "Y HA" + kVM + "HB", "Onext", "PP"}, "PQN"));
  acc.add("SUB", proc({"GOSUB 100", "Oskipped", "Oafter", "X", "100 Oin sub", "RSUB 2"}));
  acc.add("XSUB", proc({"[] 100", "Oback", "HLIST", "Xdone", "100 Xin sub"}));
  acc.add("CALLER", proc({"[VOC CALLEE]", "Oone", "Otwo", "Othree", "Ofour"}));
  acc.add("CALLEE", proc({"Oin callee", "RTN 3"}));
  acc.add("GOMARK", proc({"GO F", "Oskipped", "M", "Oat mark", "IF %2 = 1 X", "S2", "+1", "GO B"}));
  acc.add("XFER", proc({"(VOC XFERTO) 5", "Onot reached"}));
  acc.add("XFERTO", proc({"Onot from the top", "5 Ofrom label", "HLIST", "A2"}));
  acc.add("TRACE", proc({"TRON", "10 HLIST", "TROFF", "H VOC"}));
  acc.add("QUIT", proc({"HLIST", "Qbye", "Onot reached"}));
  acc.add("IFE", with_targets({"HNOSUCH", "P", "IF E = -1 GO 10", "GO 30"}));
  acc.add("GOA", with_targets({"GO A2"}));
  acc.add("PX", proc({"HSORT", "PX", "Onot reached"}));
  acc.add("PL", proc({"HSORT", "PL 0", "Oafter"}));
  in_engine([&] {
    velmora::test::home_messages();
    acc.enter();
    const struct {
      const char *sentence;
      std::string shown;
    } cases[] = {
        {"IFGO B", "twenty\n"},
        {"IFGO D", "none\n"},
        {"IFONE B", "thirty\n"},
        {"IFN 9.5", "ten\n"},
        {"IFN 10", "ten\n"},
        {"IFN 10.5", "thirty\n"},
        {"IFS 9", "thirty\n"}, // the string 9 is greater than 10
        {"IFS 1", "ten\n"},
        {"IFPAT 42", "ten\n"},
        {"IFPAT 4", "twenty\n"},
        {"IFPAT 4 Z", "thirty\n"},
        {"PQNIF Y", "next\nB\n\n"},
        {"SUB", "in sub\nafter\n"},
        {"XSUB", "in sub\nback\ndone\n"},
        {"CALLER", "in callee\nthree\nfour\n"},
        {"GOMARK 0", "at mark\nat mark\n"},
        {"XFER Q", "from label\n"},
        {"TRACE", "HLIST\nTROFF\n"},
        {"QUIT", "bye\n"},
        {"IFE", "ten\n"},
        {"GOA 20", "twenty\n"},
        {"PX", ""},
        {"PL", "after\n"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.sentence);
      int code = -99;
      EXPECT_EQ(shown_by(c.sentence, &code), c.shown);
      const std::string name = c.sentence;
      EXPECT_EQ(code, name == "QUIT" || name == "PX" ? 50004 : 0);
    }
    // X and RTN end a PROC without running its primary output buffer; so
    // does Q. The run-out runs it: XFER hands "LIST Q" on, TRACE "LIST
    // VOC". PX abandons the PROC after its sentence ran.
    EXPECT_EQ(statements(), (std::vector<std::string>{"LIST Q", "LIST VOC", "SORT", "SORT"}));
  });
}

TEST(Proc, ErrorsEndTheProcWithoutRunningItsSentence) {
  std::string deep = "F";
  for (int i = 0; i < 65; ++i)
    deep += ";1";
  // Each PROC builds a sentence and then fails on its second line.
  const struct {
    std::string line;
    int code;
  } cases[] = {
      {"GO 99", 20262},
      {"Z what", -1},
      {"F-OPEN 0 VOC", 20271},
      {"F-READ 10 X", 20271},
      {"F-WRITE 2", 20274},
      {"D!11", 20272},
      {"D&10.1", 20271},
      {"(NOSUCH X)", 20263},
      {"[VOC NOSUCH]", 20264},
      {"GO B", 20276},
      {"GO F", 20277},
      {"F;+", -1},
      {"F;1;0;/", -1},
      {"F;1;+", -1},
      {deep, -1},
      {"T L", -1},
      {"T T,L,T,L", -1},
      {"T \"A\",", -1},
      {"T", -1},
      {"L \"A\",", -1},
      {"U" + std::string(256, 'N'), -1},
      {"UEXIT", 40009},
      {"B X", -1},
      {"ST ONX", 0},
      {"ITX 0", -1},
      {"RIX", -1},
      {"MV %2", -1},
      {"MV %2 \"A\",", -1},
      {"MV X \"A\"", 20278},
      {"IFX %2 X", -1},
      {"IF S11 X", -1},
      {"PL999", -1},
      {"P X", -1},
      {"M X", -1},
      {"F-OPEN 1 X VOC", -1},
  };
  Account acc;
  int n = 0;
  for (const auto &c : cases)
    acc.add("E" + std::to_string(n++), proc({"HLIST", c.line}));
  in_engine([&] {
    velmora::test::home_messages();
    acc.enter();
    n = 0;
    for (const auto &c : cases) {
      const std::string name = "E" + std::to_string(n++);
      SCOPED_TRACE(c.line);
      int code = -99;
      const std::string shown = shown_by(name, &code);
      EXPECT_EQ(code, c.code);
      // An illegal command shows its line; a fatal error leaves its number.
      if (c.code == -1) {
        EXPECT_EQ(shown, c.line + "\n");
      } else if (c.code != 0) {
        EXPECT_EQ(last_msgno(), c.code);
      }
    }
    // Only the PROC that did not fail ran its sentence.
    EXPECT_EQ(statements(), std::vector<std::string>{"LIST"});
  });
}

TEST(Proc, OutputCommands) {
  Account acc;
  acc.add("OUT", proc({"O+", "O", "Oline", "T T,\"-\",L", "T \"a\",S3,\"b\",+", "T I65,X42", "L N",
                       "L (10),\"X\"", "L \"ABCDEF\",(3),\"X\"", "L 2,\"Y\"", "L %2", "L %3"}));
  in_engine([&] {
    velmora::test::home_messages();
    acc.enter();
    int code = -99;
    EXPECT_EQ(shown_by("OUT 2 ABC", &code), "\nline\n---a   bAB         X\nABX\n\n\nY\n\n\nABC\n");
    EXPECT_EQ(code, 0);
  });
}

TEST(Proc, FileBuffers) {
  Account acc;
  acc.add("FILES", proc({"F-OPEN 1 NOSUCH",
                         "Ono file",
                         "F-OPEN 1 DATAF",
                         "Onot shown",
                         "F-READ 1 K9",
                         "OK9 missing",
                         "F-READ 1 K1",
                         "Onot shown",
                         "MV &1.3 &1.2",
                         "F-WRITE 1",
                         "F-CLEAR 1",
                         "F-READ 1 K1",
                         "X",
                         "T &1.3",
                         "O",
                         "FB (DATAF K2)",
                         "OK2 missing",
                         "FB (DATAF %2)",
                         "X",
                         "T &2",
                         "O",
                         "F-OPEN 3 DATAF",
                         "Xno file",
                         "MV &3.0 \"K3\",\"new\"",
                         "F-WRITE 3",
                         "F-READ 3 K3",
                         "X",
                         "T &3.1",
                         "O",
                         "F-DELETE 3",
                         "F-READ 3 K3",
                         "OK3 gone",
                         "F-FREE 0"}));
  in_engine([&] {
    velmora::test::home_messages();
    acc.enter();
    int code = -99;
    EXPECT_EQ(shown_by("FILES K1", &code), "no file\nK9 missing\ntwo\nK2 missing\ntwo\nnew\nK3 gone\n");
    EXPECT_EQ(code, 0);
  });
}

TEST(Proc, UpdateLockedReadWaitsForAnotherProcess) {
  Account acc;
  acc.add("LOCKED", proc({"FBU (DATAF K1)", "Xmissing", "MV %2 &1", "HLIST", "A2", "P", "F-FREE 0"}));
  in_engine([&] {
    velmora::test::home_messages();
    acc.enter();
    // This process holds the update lock on K1 of DATAF.
    fdesc fd{};
    ASSERT_EQ(DBopenfile(&fd, 0, "", 5, "DATAF"), 0);
    int st = -1;
    const char *k1 = "K1";
    STR r = DBReadLock(&fd, STR{2, reinterpret_cast<unsigned char *>(const_cast<char *>(k1))}, &st,
                       LK_READU | LK_READ, 0);
    KQfree(r.data);
    ASSERT_EQ(st, 0);
    Pipe started, result;
    const pid_t child = start_child([&] {
      return as_process([&] {
        started.send(1);
        const auto t0 = std::chrono::steady_clock::now();
        const int code = run("LOCKED");
        const auto waited = std::chrono::steady_clock::now() - t0;
        const auto s = statements();
        result.send(code);
        result.send(static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));
        result.send(s == std::vector<std::string>{"LIST one"} ? 1 : 0);
        return 0;
      });
    });
    ASSERT_EQ(started.recv(), 1);
    sleep(2);
    DBclose(&fd); // releases the lock
    EXPECT_EQ(result.recv(), 0);
    EXPECT_GE(result.recv(), 1500);
    EXPECT_EQ(result.recv(), 1);
    EXPECT_EQ(wait_exit(child), 0);
  });
}

TEST(Proc, OlderMannerTunables) {
  Account acc;
  acc.add("CO", proc({"A(3,5)", "PP"}));
  acc.add("RESET", proc({"RI3", "D0"}));
  acc.add("PROMPT", proc({"S2", "IP:", "D0"}));
  in_engine([&] {
    velmora::test::home_messages();
    acc.enter();
    const char *answer = "ANSWER";
    const struct {
      const char *sentence;
      std::string off, on;
    } cases[] = {
        // The column form stops at a field mark unless PROCACMD is on.
        {"CO AB CD", "AB \n\n", " AB C \n\n"},
        // RIn leaves a field mark opening parameter n with PROCRCMD on.
        {"RESET A B C", "RESET" + kAM + "A\n", "RESET" + kAM + "A" + kAM + "\n"},
        // With PROCPRMT on, the prompt character is the PROC's own.
        {"PROMPT X", "PROMPT" + kAM + "ANSWER\n", "PROMPT" + kAM + "ANSWER\n"},
    };
    for (const uint32_t value : {0u, 1u}) {
      for (const kqconfig_word word : {KQC_PROCACMD, KQC_PROCRCMD, KQC_PROCPRMT})
        velmora::ms_set_config_word(DBshmseg, word, value);
      for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.sentence) + (value ? " on" : " off"));
        DATAadd(static_cast<int>(std::strlen(answer)), reinterpret_cast<const unsigned char *>(answer));
        int code = -99;
        std::string shown = shown_by(c.sentence, &code);
        EXPECT_EQ(code, 0);
        if (std::string(c.sentence) == "PROMPT X") {
          // The session prompt takes the character only with PROCPRMT off.
          EXPECT_EQ(Prompt[0], value ? '?' : ':');
          Prompt[0] = '?';
        } else {
          DATAclear();
        }
        EXPECT_EQ(shown, value ? c.on : c.off);
      }
    }
  });
}

namespace velmora::basic {
std::string write_catalogue_entry(const std::string &home, const std::string &name,
                                  std::vector<unsigned char> object);
}

TEST(Proc, AUserExitRunsACataloguedSubroutineOnTheBuffers) {
  // $PW(TEXT, AIN, IN0, IN1, IP, AOUT, OUT0, OUT1): IN0 = PW, hello as
  // two parameters.
  ObjectAssembler a;
  std::vector<ObjectAssembler::Slot> args;
  for (int i = 0; i < 8; ++i)
    args.push_back(a.arg());
  a.op(OP_MOVE, {ObjectAssembler::in(a.const_string("PW" + kAM + "hello")), ObjectAssembler::in(args[2])});
  a.op(OP_RETURN);
  Account acc;
  acc.add("USEPW", proc({"UPW", "IF %2 = hello GO 10", "Ono", "X", "10 Oyes"}));
  in_engine([&] {
    acc.enter();
    ASSERT_EQ(velmora::basic::write_catalogue_entry(getkqhome(1), "$PW", a.build()), "");
    int code = -99;
    EXPECT_EQ(shown_by("USEPW", &code), "yes\n");
    EXPECT_EQ(code, 0);
  });
}
