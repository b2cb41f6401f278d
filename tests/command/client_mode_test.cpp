// Commands run while an SQL client's statement runs them: menus, quit
// words, verbs not marked for clients and paragraph keyword lines are
// refused; verbs marked for clients run; a word VOC does not hold names a
// program of the account's BP file.
#include "../../command/command_internal.h"
#include "velmora/command.h"
#include "velmora/dbclose.h"
#include "velmora/errlayer.h"
#include "velmora/opcode_numbers.h"
#include "velmora/print_context.h"
#include "velmora/ppseg.h"
#include "velmora/vdesc.h"
#include "object_assembler.h"
#include "parsed_statements.h"

#include "../storage/open_read_support.h"

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

using namespace velmora::test;

namespace {

const std::string kAM = "\xFE";

std::string rec(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto &f : fields)
    out += (out.empty() && &f == fields.begin() ? "" : kAM) + f;
  return out;
}

struct Account {
  TempDir dir;
  Account() {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", rec({"F", "VOC"}));
    voc.add("LIST", rec({"V", "LIST", "Q"}));
    voc.add("GLIST", rec({"V", "LIST", "Q", "G"}));
    voc.add("CALL", rec({"V", "CALL", "Q"}));
    voc.add("Q", rec({"V", "QUIT", "I"}));
    voc.add("LOGOUT", rec({"V", "QUIT", "I"}));
    voc.add("L", rec({"K", "", "LIST"}));
    voc.add("MENU", rec({"M", "VOC", "X"}));
    voc.add("JUNK", rec({"Z"}));
    voc.add("LOOP", rec({"K", "212"}));
    voc.add("QPARA", rec({"PA", "GLIST A", "Q", "GLIST B"}));
    voc.add("MIXED", rec({"PA", "GLIST A", "LIST B", "GLIST C", "CALL X"}));
    voc.add("LOOPS", rec({"PA", "LOOP", "GLIST A"}));
    voc.write();
  }
};

// Runs a sentence through the command processor with the given process
// flags; the fatal code it unwound with, 0 when none.
int run_sentence(const std::string &text, int mode, std::uint32_t flags) {
  velmora::pp_set(PPS_PROCESS_FLAGS, flags);
  const int code = velmora::catch_fatal(LAYER_COMMAND, [&] {
    STR s{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size() + 1))};
    std::memcpy(s.data, text.data(), text.size());
    try {
      clexec(&s, mode);
    } catch (...) {
      KQfree(s.data);
      throw;
    }
    KQfree(s.data);
  });
  velmora::pp_set(PPS_PROCESS_FLAGS, 0);
  return code;
}

// Runs a sentence as a client's statement runs a command.
int run_for_client(const std::string &text, int mode) {
  return run_sentence(text, mode, velmora::command::kClientStatement);
}

// Forgets the last message number (warnings only record it here).
void clear_last_msgno() {
  warning(0);
}

std::vector<std::string> statements() {
  std::vector<std::string> out;
  for (const auto &s : parsed_statements())
    out.push_back(s.sentence);
  parsed_statements().clear();
  return out;
}

} // namespace

TEST(ClientMode, CommandsAClientMayAndMayNotRun) {
  const struct {
    const char *label;
    std::string sentence;
    int mode;
    int exe_level;
    int unwound;  // the code that unwinds out of the command, 0 none
    int warning;  // the last warning or fatal message (0: not looked at)
    std::vector<std::string> ran;
  } cases[] = {
      {"a menu is refused", "MENU", 0, 0, 0, KQMSG_CLIENT_VERB_REFUSED, {}},
      {"an unusable type is refused", "JUNK", 0, 0, 0, KQMSG_CLIENT_TYPE_REFUSED, {}},
      {"a verb not marked for clients is refused", "LIST VOC", 0, 0, 0, KQMSG_CLIENT_VERB_REFUSED, {}},
      {"a synonym reaches the same check", "L VOC", 0, 0, 0, KQMSG_CLIENT_VERB_REFUSED, {}},
      {"a verb marked for clients runs", "GLIST VOC", 0, 0, 0, 0, {"GLIST VOC"}},
      {"a quit word as the command", "Q", 0, 0, KQMSG_CLIENT_TYPE_REFUSED, KQMSG_CLIENT_TYPE_REFUSED, {}},
      {"a quit word after a verb started", "QPARA", 0, 0, KQMSG_CLIENT_QUIT_REFUSED, 0, {"GLIST A"}},
      {"absorbed by the verb at the first EXECUTE level", "QPARA", 0, 1, 0, 0, {"GLIST A", "GLIST B"}},
      {"paragraph lines: refused verbs and CALL warn, the rest run",
       "MIXED",
       0,
       0,
       0,
       KQMSG_UNUSABLE_TYPE,
       {"GLIST A", "GLIST C"}},
      {"a keyword heading a sentence list's line", "LOOP" + kAM + "GLIST A", 2, 0, KQMSG_CLIENT_TYPE_REFUSED,
       KQMSG_CLIENT_TYPE_REFUSED, {}},
      {"a paragraph has started the command: its keywords run", "LOOPS", 0, 0, 0, 0, {"GLIST A"}},
  };
  Account acc;
  in_engine([&] {
    home_messages();
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      statements();
      Warnmode = 1; // a fatal error clears it
      clear_last_msgno();
      EXElevel = c.exe_level;
      EXPECT_EQ(run_for_client(c.sentence, c.mode), c.unwound);
      EXElevel = 0;
      if (c.warning != 0) {
        EXPECT_EQ(last_msgno(), c.warning);
      }
      EXPECT_EQ(statements(), c.ran);
    }
    // Outside a client's statement the same record gets the usual warning.
    Warnmode = 1;
    clear_last_msgno();
    EXPECT_EQ(run_sentence("JUNK", 0, 0), 0);
    EXPECT_EQ(last_msgno(), KQMSG_UNUSABLE_TYPE);
  });
}

// In client mode a word VOC does not hold names a program of the account's
// BP file (its object file BP.O), run as a main program; for an SQL CALL
// (arguments given) it is called as a subroutine with them. A program that
// cannot be had ends the command: 909019 naming the word, or, when a
// refusal is already queued for the client, 909015 with no message of its
// own. Without a BP file the object file cannot be had (909016). Outside
// a client's statement the word is unknown (20047).
TEST(ClientMode, AnUnknownWordRunsTheAccountsBPProgram) {
  using A = velmora::test::ObjectAssembler;
  TempDir acc, bare;
  {
    RecordFileWriter voc(acc.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", rec({"F", "VOC"}));
    voc.add("GLIST", rec({"V", "LIST", "Q", "G"}));
    voc.add("BP", rec({"F", "BP"}));
    voc.add("BP.O", rec({"F", "BP.O"}));
    voc.write();
    RecordFileWriter none(bare.str() + "/VOC", HashedFileSpec{});
    none.add("VOC", rec({"F", "VOC"}));
    none.write();
  }
  for (const char *d : {"/BP", "/BP.O"})
    std::filesystem::create_directories(acc.str() + d);
  {
    // SHOWIT runs the sentence "GLIST FROMBP".
    A a;
    a.op(OP_EXECUTE, {A::in(a.const_string("GLIST FROMBP"))});
    a.op(OP_RETURN);
    velmora::test::write_file(acc.str() + "/BP.O/SHOWIT", a.build());
  }
  {
    // SUBR(X): sets X to 7.
    A a;
    const A::Slot x = a.arg();
    a.op(OP_MOVE, {A::in(a.const_int(7)), A::in(x)});
    a.op(OP_RETURN);
    velmora::test::write_file(acc.str() + "/BP.O/SUBR", a.build());
  }
  const struct {
    const char *label;
    std::string sentence;
    uint16_t queued; // messages already queued for the client
    int unwound;
    int warning;
    std::vector<std::string> ran;
  } cases[] = {
      {"the program runs", "SHOWIT", 0, 0, 0, {"GLIST FROMBP"}},
      {"no such program", "NOSUCH", 0, KQMSG_CLIENT_PROGRAM_LOAD, KQMSG_CLIENT_PROGRAM_LOAD, {}},
      {"a subroutine is no main program", "SUBR", 0, KQMSG_CLIENT_PROGRAM_LOAD, KQMSG_CLIENT_PROGRAM_LOAD, {}},
      {"the queued refusal is the client's", "SUBR", 1, KQMSG_NOT_MAIN_SQL, KQMSG_NOT_MAIN_SQL, {}},
  };
  in_engine([&] {
    home_messages();
    ASSERT_EQ(chdir(acc.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    for (const auto &c : cases) {
      SCOPED_TRACE(c.label);
      statements();
      Warnmode = 1;
      clear_last_msgno();
      velmora::pp_set_half(PPS_CAPTURE_COUNT, c.queued);
      EXPECT_EQ(run_for_client(c.sentence, 0), c.unwound);
      velmora::pp_set_half(PPS_CAPTURE_COUNT, 0);
      if (c.warning != 0) {
        EXPECT_EQ(last_msgno(), c.warning);
      }
      EXPECT_EQ(statements(), c.ran);
    }
    // An SQL CALL: the subroutine gets the statement's arguments, and their
    // number must be its own.
    vdesc arg{};
    vdesc *args[] = {&arg};
    Sqlcall_args = args;
    Sqlcall_argc = 1;
    EXPECT_EQ(run_for_client("SUBR", 0), 0);
    EXPECT_EQ(arg.type, VD_INTEGER);
    EXPECT_EQ(arg.w0.ival, 7);
    Sqlcall_argc = 2;
    EXPECT_EQ(run_for_client("SUBR", 0), KQMSG_ARG_COUNT);
    EXPECT_EQ(run_for_client("NOSUCH", 0), KQMSG_CLIENT_PROGRAM_LOAD);
    Sqlcall_args = nullptr;
    Sqlcall_argc = 0;
    rel_var(&arg);
    // Outside a client's statement the word is unknown.
    Warnmode = 1;
    clear_last_msgno();
    EXPECT_EQ(run_sentence("NOSUCH", 0, 0), 0);
    EXPECT_EQ(last_msgno(), KQMSG_UNKNOWN_WORD);
    // An account without a BP file has no object file for it.
    DBclose(&VOC);
    ASSERT_EQ(chdir(bare.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    EXPECT_EQ(run_for_client("SHOWIT", 0), KQMSG_TX_PREIMAGE_CHECK);
  });
}
