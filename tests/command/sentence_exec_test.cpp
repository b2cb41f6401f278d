// Sentences run through clexec in an account of their own: the VOC look-up
// and its retries, the record types, verb dispatch, the statement driver's
// input and the operating-system runners' argument vectors.
#include "../../command/command_internal.h"
#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/history.h"
#include "velmora/kqlock.h"
#include "velmora/print_context.h" // Flavor
#include "parsed_statements.h"
#include "velmora/query_driver.h"
#include "velmora/select.h"
#include "velmora/service.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

#include "../storage/open_read_support.h"
#include "object_assembler.h"
#include "verb_test_support.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace velmora::test;

// The key store as the encryption commands see it: only the key GOODKEY
// with the password "pw" activates; its hash is "HASH-" and the key id.
extern "C" int ENC_activate_key_hash(const char *key_id, const char *password, char **hash_text) {
  *hash_text = nullptr;
  if (std::string(key_id) != "GOODKEY" || std::string(password) != "pw") return 1;
  const std::string h = std::string("HASH-") + key_id;
  *hash_text = static_cast<char *>(KQmalloc(h.size() + 1));
  std::memcpy(*hash_text, h.c_str(), h.size() + 1);
  return 0;
}

namespace velmora::basic {
std::string write_catalogue_entry(const std::string &home, const std::string &name,
                                  std::vector<unsigned char> object);
}

namespace {

const std::string kAM = "\xFE", kVM = "\xFD";

std::string rec(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto &f : fields)
    out += (out.empty() && &f == fields.begin() ? "" : kAM) + f;
  return out;
}

// Runs a sentence; the sentence text afterwards.
std::string run(const std::string &text) {
  STR s{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size() + 1))};
  std::memcpy(s.data, text.data(), text.size());
  clexec(&s, 0);
  std::string out = velmora::command::text_of(s);
  if (s.data && s.length > 0) KQfree(s.data);
  return out;
}

double return_code() {
  const vdesc &v = ATvar[AT_SYSTEM_RETURN_CODE];
  return v.type == VD_DOUBLE ? v.w0.dval : v.type == VD_INTEGER ? v.w0.ival : -999;
}

std::string at_text(int index) {
  const vdesc &v = ATvar[index];
  return v.type == VD_STRING ? velmora::command::text_of(STR{v.w0.len, v.w1.data}) : std::string();
}

const velmora::test::ParsedStatement &last_statement() {
  static const velmora::test::ParsedStatement none{"(none)", "", "", 0};
  const auto &l = velmora::test::parsed_statements();
  return l.empty() ? none : l.back();
}

struct Account {
  TempDir dir;
  std::string recorder, calls, listrec;
  Account() {
    // A program that writes its arguments, one a line, to a file.
    recorder = dir.str() + "/recorder";
    calls = dir.str() + "/calls";
    std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done >> " << calls
                            << "\necho >> " << calls
                            << "\nif [ ! -t 0 ]; then while read -r l; do echo \"stdin:$l\" >> " << calls
                            << "; done; fi\nexit 3\n";
    chmod(recorder.c_str(), 0755);
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", rec({"F", "VOC"}));
    voc.add("LIST", rec({"V", "LIST", "Q"}));
    voc.add("CLEAR.FILE", rec({"V", "CLEAR.FILE", "Q"}));
    voc.add("PLIST", rec({"V", "LIST", "Q", "P", "", "", "P" + kVM + "N", "LPTR" + kVM + "NOPAGE"}));
    voc.add("PCOUNT", rec({"V", "COUNT", "I", "P", "", "", "P" + kVM + "N", "LPTR" + kVM + "NOPAGE"}));
    voc.add("L", rec({"K", "", "LIST"}));
    voc.add("DELETE", rec({"V", "PROG", "B"}));
    voc.add("DELETE.SQL", rec({"V", "DELETE", "Q"}));
    voc.add("SAMPLE", rec({"V", "SAMPLE", "Q"}));
    voc.add("STORED", rec({"S", "LIST VOC"}));
    voc.add("EMPTYS", rec({"S"}));
    voc.add("LONGS", rec({"S", "LIST_", "VOC"}));
    voc.add("REMOTE", rec({"R", "VOC", "LIST"}));
    voc.add("REMOTE.BAD", rec({"R", "VOC", "NOSUCH"}));
    voc.add("REMOTE.OK", rec({"R", "VOC", "LIST", "$ALLOW"}));
    voc.add("REMOTE.NO", rec({"R", "VOC", "LIST", "$DENY"}));
    voc.add("REMOTE.GONE", rec({"R", "VOC", "LIST", "$NOSUCH"}));
    voc.add("REMOTE.HAND", rec({"R", "VOC", "LIST", "$HAND"}));
    voc.add("BADI", rec({"V", "quit", "I"}));
    voc.add("CVERB", rec({"V", "X", "C"}));
    voc.add("CVERBN", rec({"V", "X", "C", "N"}));
    voc.add("CLEARPROMPTS", rec({"V", "CLEARPROMPTS", "I"}));
    voc.add("CASE", rec({"V", "CASE", "I"}));
    voc.add("PREPARE.XML", rec({"V", "PREPARE.XML", "I"}));
    voc.add("MENU", rec({"M", "VOC", "X"}));
    voc.add("JUNK", rec({"Z"}));
    voc.add("SH", rec({"V", "-c", "S"}));
    voc.add("RUNPROG", rec({"V", recorder + " -v", "P"}));
    voc.add("EXT", rec({"V", recorder, "U", "V", "OPTS", "", "EXTRA"}));
    voc.add("ENCRYPT.FILE", rec({"V", recorder, "U"}));
    voc.add("DECRYPT.FILE", rec({"V", recorder, "U"}));
    voc.add("PICKSH", rec({"V", "-c", "S", "F", "", "PICK"}));
    voc.add("CREATE", rec({"V", recorder, "U", "Q"}));
    voc.add("INFOPROG", rec({"V", "BP.O/NOP", "B", "", "", "INFORMATION"}));
    voc.add("CHAINPROG", rec({"V", "BP.O/CHAINER", "B"}));
    voc.add("MISSING", rec({"V", "BP.O/NONE", "B"}));
    // Verbs of the end-of-verb cases: K keeps list 0, S hands it to the
    // program (with K too), X runs the next stacked line when the return
    // code is above 0 (C is no dispatch: return code 1).
    listrec = dir.str() + "/listrec";
    std::ofstream(listrec) << "#!/bin/sh\nfor a in \"$@\"; do printf '<%s>' \"$a\"; done >> " << calls
                           << "\n[ \"$1\" = -S ] && tr '\\n' ',' < \"$2\" >> " << calls << "\necho >> " << calls
                           << "\nexit 0\n";
    chmod(listrec.c_str(), 0755);
    voc.add("KCASE", rec({"V", "CASE", "I", "K"}));
    voc.add("SPROG", rec({"V", listrec, "U", "S"}));
    voc.add("SKPROG", rec({"V", listrec, "U", "SK"}));
    voc.add("XC", rec({"V", "X", "C", "X"}));
    voc.add("XCASE", rec({"V", "CASE", "I", "X"}));
    voc.add("XPARA", rec({"PA", "XC", "DATA LIST VOC"}));
    voc.write();
  }
  std::string take_calls() {
    std::string s = TempDir::read(calls);
    std::ofstream(calls, std::ios::trunc);
    return s;
  }
};

TEST(SentenceExec, LookUpAndRecordTypes) {
  Account acc;
  in_engine([&] {
    velmora::test::home_messages();
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    // The first word is upper-cased in place when only its upper-case form
    // is in VOC; the rest of the sentence stays as typed.
    EXPECT_EQ(run("list voc"), "LIST voc");
    EXPECT_EQ(last_statement().verb, "LIST");
    EXPECT_EQ(last_statement().sentence, "LIST voc");
    EXPECT_EQ(at_text(AT_SENTENCE), "LIST voc");
    EXPECT_EQ(run("CLEAR-FILE X"), "CLEAR.FILE X");
    EXPECT_EQ(last_statement().sentence, "CLEAR.FILE X");
    // Option letters: the statement gets the converted sentence and the
    // sentence as typed.
    run("PLIST VOC (PN)");
    EXPECT_EQ(last_statement().sentence, "PLIST VOC  LPTR NOPAGE");
    EXPECT_EQ(last_statement().typed, "PLIST VOC (PN)");
    // A keyword synonym: a statement verb gets the sentence as typed.
    const std::string after = run("L VOC");
    EXPECT_EQ(last_statement().sentence, "L VOC");
    EXPECT_EQ(after, "L VOC");
    // DELETE FROM runs the SQL delete verb instead of the BASIC program;
    // SAMPLE reaches the driver as a SELECT.
    run("delete from T");
    EXPECT_EQ(last_statement().verb, "DELETE");
    EXPECT_EQ(last_statement().sentence, "DELETE from T");
    run("SAMPLE 5 CUSTOMERS");
    EXPECT_EQ(last_statement().sentence, "SELECT SAMPLE 5 CUSTOMERS");
    // Stored sentences, also continued over fields; one without a sentence
    // runs nothing.
    velmora::test::parsed_statements().clear();
    run("STORED X");
    EXPECT_EQ(last_statement().sentence, "LIST VOC X");
    run("LONGS");
    EXPECT_EQ(last_statement().sentence, "LIST VOC");
    velmora::test::parsed_statements().clear();
    run("EMPTYS");
    EXPECT_TRUE(velmora::test::parsed_statements().empty());
    // A remote command runs the record it points to.
    run("REMOTE A");
    EXPECT_EQ(last_statement().sentence, "REMOTE A");
    run("REMOTE.BAD");
    EXPECT_EQ(last_msgno(), KQMSG_REMOTE_MISSING);
    // Unknown words, comments, unusable types.
    // Typed at the command level, an unknown word is explained. Without a
    // help program in the home it is just not in VOC, and no answer is
    // read (the stacked line stays for what comes next).
    DATAadd(1, reinterpret_cast<const unsigned char *>("N"));
    run("NOSUCH X");
    EXPECT_EQ(last_msgno(), KQMSG_UNKNOWN_WORD);
    EXPECT_EQ(return_code(), -1);
    {
      STR pending = get_data_pending();
      EXPECT_EQ(velmora::command::text_of(pending), "N\xFE");
      KQfree(pending.data);
    }
    // With one, the word is looked for (this account has no NEWACC) and
    // help is offered; the answer N declines.
    const std::string help = velmora::test::verbs::install_help_program();
    run("NOSUCH X");
    EXPECT_EQ(last_msgno(), 20142);
    EXPECT_EQ(return_code(), -1);
    {
      STR pending = get_data_pending();
      EXPECT_EQ(pending.length, 0); // the answer was read
      if (pending.length > 0) KQfree(pending.data);
    }
    std::filesystem::remove(help);
    Warnmode = 1;
    run("JUNK");
    EXPECT_EQ(last_msgno(), KQMSG_UNUSABLE_TYPE);
    run("MENU"); // its menu record is not in the file
    EXPECT_EQ(last_msgno(), KQMSG_MENU_MISSING);
  });
}

// A menu entry shows its menu record and runs the chosen action as a
// sentence, then asks again: an exit word ends the menu, a stop word leaves
// every menu and paragraph back to the command level (50001). A statement
// completed by continuation lines at the command level replaces the line
// stored on the command stack.
TEST(SentenceExec, MenusAndCompletedStatements) {
  Account acc;
  {
    RecordFileWriter voc(acc.dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", rec({"F", "VOC"}));
    voc.add("LIST", rec({"V", "LIST", "Q"}));
    voc.add("CREATE", rec({"V", acc.recorder, "U", "Q"})); // continued like a statement
    voc.add("MAIN", rec({"M", "VOC", "MAIN.MENU"}));
    voc.add("MAIN.MENU",
            rec({"Main", "Lists" + kVM + "List VOC" + kVM + "List it again",
                 "" + kVM + "LIST VOC" + kVM + "LIST VOC AGAIN", "", "Choose", "X,EXIT", "STOP"}));
    voc.write();
  }
  in_engine([&] {
    velmora::test::home_messages();
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    auto stack_data = [](std::initializer_list<std::string> lines) {
      for (const std::string &l : lines)
        DATAadd(static_cast<int>(l.size()), reinterpret_cast<const unsigned char *>(l.data()));
    };
    // The heading "Lists" has no action: option 2 is the third value.
    velmora::test::parsed_statements().clear();
    stack_data({"2", " ", "1", " ", "X"});
    run("MAIN");
    const auto &got = velmora::test::parsed_statements();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].sentence, "LIST VOC AGAIN");
    EXPECT_EQ(got[1].sentence, "LIST VOC");
    // A stop word unwinds to the caller's layer with 50001.
    velmora::test::parsed_statements().clear();
    stack_data({"STOP"});
    const int code = velmora::catch_fatal(LAYER_COMMAND, [] {
      STR s{4, static_cast<unsigned char *>(KQmalloc(4))};
      std::memcpy(s.data, "MAIN", 4);
      try {
        clexec(&s, 0);
      } catch (...) {
        KQfree(s.data); // the sentence is the caller's however the call ends
        throw;
      }
      KQfree(s.data);
    });
    EXPECT_EQ(code, KQMSG_ABORT_SENTENCE);
    EXPECT_TRUE(velmora::test::parsed_statements().empty());

    // The command stack holds the first line typed; after the statement is
    // completed it holds the whole statement.
    histinit();
    const std::string typed = "CREATE TABLE T";
    auto *line = static_cast<unsigned char *>(KQmalloc(typed.size()));
    std::memcpy(line, typed.data(), typed.size());
    STR sentence = kq_history(&VOC, static_cast<int32_t>(typed.size()), line, 0);
    stack_data({"(A INT);"});
    clexec(&sentence, 0);
    KQfree(sentence.data);
    STR newest = kq_history_list();
    EXPECT_EQ(velmora::command::text_of(newest), "CREATE TABLE T (A INT);");
    KQfree(newest.data);
  });
}

TEST(SentenceExec, VerbDispatch) {
  Account acc;
  in_engine([&] {
    velmora::test::home_messages();
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    // Field 2 names the internal verb exactly.
    run("BADI");
    EXPECT_EQ(last_msgno(), KQMSG_NO_INTERNAL_VERB);
    EXPECT_EQ(return_code(), -1);
    // An unknown dispatch: return code 1, or -1 with N.
    run("CVERB");
    EXPECT_EQ(last_msgno(), KQMSG_UNKNOWN_DISPATCH);
    EXPECT_EQ(return_code(), 1);
    run("CVERBN");
    EXPECT_EQ(return_code(), -1);
    // Internal verbs: CASE OFF upper-cases the verb word of later sentences
    // at the command level, CASE ON matches verbs as typed.
    run("CASE OFF");
    EXPECT_EQ(return_code(), 0);
    EXPECT_EQ(run("list 'voc'"), "LIST 'voc'");
    run("case on");
    EXPECT_EQ(run("list voc"), "LIST voc");
    run("CASE 'ON");
    EXPECT_EQ(last_msgno(), 20079);
    EXPECT_EQ(return_code(), -1);
    // An internal verb of the argument-list dispatch: PREPARE.XML without
    // its arguments gives its usage warning.
    run("PREPARE.XML");
    EXPECT_EQ(last_msgno(), KQMSG_PREPARE_XML_USAGE);
    // Option letters for a verb of another dispatch rewrite its sentence.
    EXPECT_EQ(run("PCOUNT VOC (P)"), "PCOUNT VOC  LPTR");
  });
}

// A verb with option Z sees VOC as it is, also where the account's record
// cache holds an older copy of a record (a write through VOC leaves the
// cache as it was): the cache is emptied before the verb and after it. A
// verb without Z goes on reading the cached copy.
TEST(SentenceExec, OptionZReadsVocAfterTheCache) {
  Account acc;
  in_engine([&] {
    velmora::test::home_messages();
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    std::filesystem::create_directory(acc.dir.str() + "/OLD");
    std::filesystem::create_directory(acc.dir.str() + "/NEW");
    std::ofstream(acc.dir.str() + "/NEW/L1") << "X\nY\n";
    const auto put = [](const std::string &id, const std::string &r) {
      int status = 0;
      return DBwrite(&VOC, key(id), key(r), 0, &status);
    };
    ASSERT_EQ(put("GET.LIST", rec({"V", "GET.LIST", "I"})), 0);
    ASSERT_EQ(put("GETZ", rec({"V", "GET.LIST", "I", "Z"})), 0);
    ASSERT_EQ(put("TO", rec({"K", "61"})), 0);
    ASSERT_EQ(put("LISTS", rec({"F", "OLD"})), 0);
    VOC.fd_replflags |= FDR_RECCACHE;
    VOC.fd_cachelimit = 1u << 20;
    // The list goes to list 1, which outlives the verb.
    struct Case {
      const char *sentence;
      bool found; // the list of NEW was read
    } cases[] = {
        {"GET.LIST LISTS L1 TO 1", false}, // caches LISTS pointing at OLD
        {"GET.LIST LISTS L1 TO 1", false}, // the record changed, the cache did not
        {"GETZ LISTS L1 TO 1", true},
        {"GET.LIST LISTS L1 TO 1", true}, // emptied after the Z verb too
    };
    int n = 0;
    for (const Case &c : cases) {
      SCOPED_TRACE(std::to_string(n) + ": " + c.sentence);
      if (n++ == 1) {
        ASSERT_EQ(put("LISTS", rec({"F", "NEW"})), 0);
      }
      SELclose(&Select[1]);
      run(c.sentence);
      EXPECT_EQ(Select[1].sl_state >= SEL_READABLE, c.found);
    }
    SELclose(&Select[1]);
    DBclear_reccache(&VOC);
  });
}

TEST(SentenceExec, OperatingSystemCommandsGetTheirArguments) {
  Account acc;
  in_engine([&] {
    velmora::test::home_messages();
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr); // the programs' input, unless keys are sent
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    // The shell gets the command as typed: "-l" is not lost.
    run("SH " + acc.recorder + " ls -l 'a  b'");
    EXPECT_EQ(acc.take_calls(), "<ls><-l><a  b>\n");
    EXPECT_EQ(return_code(), 3);
    // A program run directly: the words of field 2, then the sentence's.
    run("RUNPROG a \"b c\"");
    EXPECT_EQ(acc.take_calls(), "<-v><a><b c>\n");
    // Field 6 chooses the flavour the verb runs under (PICK is 2); F puts it
    // in the environment; the account's flavour is back afterwards.
    const int account_flavour = Flavor;
    run("PICKSH " + acc.recorder + " $FLAVOR");
    EXPECT_EQ(acc.take_calls(), "<2>\n");
    EXPECT_EQ(Flavor, account_flavour);
    // An external program with the options text in place of the verb word
    // and the extra argument first.
    run("EXT x");
    EXPECT_EQ(acc.take_calls(), "<EXTRA><x>\n");
    // A key argument's password never reaches the program: without a key
    // store the command is refused before the program runs.
    run("ENCRYPT.FILE F,FIELD,KEY1,secret");
    EXPECT_EQ(acc.take_calls(), "");
    EXPECT_EQ(return_code(), -1);
    run("ENCRYPT.FILE F,KEY1,secret");
    EXPECT_EQ(acc.take_calls(), "<F,KEY1,secret>\n");
    // With an activated key the program gets the key id on its command line
    // and the hash on its standard input.
    run("ENCRYPT.FILE F,FIELD,GOODKEY,pw");
    EXPECT_EQ(acc.take_calls(), "<F,FIELD,GOODKEY>\nstdin:GOODKEY,HASH-GOODKEY\n");
    run("DECRYPT.FILE F,GOODKEY,pw G");
    EXPECT_EQ(acc.take_calls(), "<F,GOODKEY><G>\nstdin:GOODKEY,HASH-GOODKEY\n");
    // A statement continues over lines until one ends in ";" and is split
    // at blanks only; a line ending in "?" cancels it.
    const std::string lines = acc.dir.str() + "/lines";
    std::ofstream(lines) << "(A 'x y')\n;\nmore\nabandon?\n";
    ASSERT_NE(std::freopen(lines.c_str(), "r", stdin), nullptr);
    run("CREATE TABLE T");
    EXPECT_EQ(acc.take_calls(), "<TABLE><T><(A><'x><y')><;>\n");
    run("CREATE TABLE U");
    EXPECT_EQ(acc.take_calls(), "");
    EXPECT_EQ(return_code(), -1);
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    // An unmatched quote runs nothing.
    run("SH echo 'x");
    EXPECT_EQ(last_msgno(), 20079);
    EXPECT_EQ(return_code(), -1);
  });
}

// Makes select list 0 readable with the ids A and B.
void make_list_zero() {
  ASSERT_EQ(SELmake(&Select[0], 0), 0);
  for (const char *id : {"A", "B"})
    SELadd(&Select[0], 1, reinterpret_cast<unsigned char *>(const_cast<char *>(id)));
  ASSERT_EQ(SELactivate(&Select[0], nullptr), 0);
}

// The end of every verb, case by case: select list 0 is closed after a
// verb without K at the command level (below it, it stays while LAYERSEL
// is off); a verb with S hands the list to its program as "-S" and the
// list's file (or "-N" when there is none) and closes it unless it has K
// too; a verb with X whose return code is above 0 runs the next stacked
// line as its sentence, but not with a return code of 0 and not inside a
// paragraph.
TEST(SentenceExec, EndOfVerb) {
  Account acc;
  in_engine([&] {
    velmora::test::home_messages();
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    struct Case {
      const char *sentence;
      bool with_list;
      int level;           // ALLlevel while the verb runs
      const char *stacked; // a DATA line stacked before ("": marked pending only), or null
      bool list_after;     // list 0 still readable afterwards
      const char *calls;   // what the list program was given
      const char *statement; // the statement that reached the driver, or null
      bool stacked_after;  // the stacked line is still there
    } cases[] = {
        {"CASE ON", true, 0, nullptr, false, "", nullptr, false},
        {"KCASE ON", true, 0, nullptr, true, "", nullptr, false},
        {"CASE ON", true, 1, nullptr, true, "", nullptr, false},
        {"SPROG", true, 0, nullptr, false, "<-S><*>A,B,\n", nullptr, false},
        {"SKPROG", true, 0, nullptr, true, "<-S><*>A,B,\n", nullptr, false},
        {"SPROG", false, 0, nullptr, false, "<-N>\n", nullptr, false},
        {"XC", false, 0, "LIST VOC", false, "", "LIST VOC", false},
        {"XC", false, 0, "", false, "", nullptr, false}, // marked pending, no line: nothing is read
        {"XCASE ON", false, 0, "LIST VOC", false, "", nullptr, true},
        {"XPARA", false, 0, nullptr, false, "", nullptr, false},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.sentence) + (c.with_list ? " with list 0" : "") +
                   (c.level ? " below the command level" : ""));
      velmora::test::parsed_statements().clear();
      if (c.with_list) make_list_zero();
      if (c.stacked && *c.stacked)
        DATAadd(static_cast<int32_t>(std::strlen(c.stacked)), reinterpret_cast<const unsigned char *>(c.stacked));
      else if (c.stacked)
        DATAadd(-1, nullptr); // only the DATA-pending word
      ALLlevel = c.level;
      run(c.sentence);
      ALLlevel = 0;
      EXPECT_EQ(Select[0].sl_state >= SEL_READABLE, c.list_after);
      std::string calls = acc.take_calls();
      // The list's file name differs from run to run.
      if (const size_t p = calls.find("<-S><"); p != std::string::npos) {
        const size_t e = calls.find('>', p + 5);
        EXPECT_TRUE(c.list_after || !std::filesystem::exists(calls.substr(p + 5, e - p - 5)))
            << "the list's file goes with the list";
        calls.replace(p + 5, e - p - 5, "*");
      }
      EXPECT_EQ(calls, c.calls);
      if (c.statement)
        EXPECT_EQ(last_statement().sentence, c.statement);
      else
        EXPECT_TRUE(velmora::test::parsed_statements().empty());
      STR pending = get_data_pending();
      EXPECT_EQ(pending.length > 0, c.stacked_after);
      if (pending.length > 0) KQfree(pending.data);
      DATAclear();
      SELclose(&Select[0]);
    }
  });
}

std::vector<int> &seen_warnings() {
  static std::vector<int> seen;
  return seen;
}
int record_warning(int, int msgno, va_list *) {
  seen_warnings().push_back(msgno);
  return 0;
}

// A read-update lock of the key, its status in *status.
void read_locked(fdesc &fd, const std::string &id, int *status) {
  STR r = DBReadLock(&fd, key(id), status, LK_READU | LK_READ, 0);
  KQfree(r.data);
}

// Keeps a lock on key for path on the chain of locks kept after their
// files closed, as the close of a returning subroutine's file does.
void keep_lock_of_closed_file(const std::string &path, const std::string &id) {
  fdesc fd{};
  int st = 0;
  ASSERT_TRUE(open_path(fd, path, &st));
  read_locked(fd, id, &st);
  ASSERT_EQ(st, 0);
  DBkeep_locks = 1;
  relufil(&fd);
  DBkeep_locks = 0;
  DBclose(&fd);
}

// Each sentence gives back, key by key, the locks kept for files closed
// while it ran: the process's next locked read of the key takes a new
// lock (status 0, where a lock still held gives 8), and a kept key whose
// file is gone gives 10087; the chain is empty afterwards either way.
TEST(SentenceExec, TheSentenceEndReleasesTheLocksKeptForClosedFiles) {
  Account acc;
  in_engine([&] {
    velmora::test::home_messages();
    ASSERT_NE(std::freopen("/dev/null", "r", stdin), nullptr);
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    const std::string kept = acc.dir.str() + "/KEPT", gone = acc.dir.str() + "/GONE";
    for (const std::string &p : {kept, gone}) {
      RecordFileWriter w(p, HashedFileSpec{});
      w.add(p == kept ? "K" : "G", "x");
      w.write();
    }
    keep_lock_of_closed_file(kept, "K");
    keep_lock_of_closed_file(gone, "G");
    ASSERT_NE(RUflchn, nullptr);
    std::filesystem::remove_all(gone);
    seen_warnings().clear();
    {
      const int saved_mode = Warnmode;
      Warnmode = 0; // warnings reach the layer's printer
      velmora::ErrorLayer layer(LAYER_VERB, nullptr, record_warning, record_warning);
      run("CASE ON");
      Warnmode = saved_mode;
    }
    EXPECT_EQ(RUflchn, nullptr);
    EXPECT_EQ(seen_warnings(), std::vector<int>{KQMSG_RU_LOCK_NOT_RELEASED});
    fdesc fd{};
    int st = 0;
    ASSERT_TRUE(open_path(fd, kept, &st));
    read_locked(fd, "K", &st);
    EXPECT_EQ(st, 0) << "the kept lock was given back";
    DBclose(&fd);
  });
}

} // namespace

// A verb of dispatch B runs its program from the object path of field 2
// under the verb's flavour; a sentence the program hands back (CHAIN) runs
// next; a missing object ends the verb with return code -1.
TEST(SentenceExec, BasicVerbsRunTheirProgram) {
  using A = velmora::test::ObjectAssembler;
  Account acc;
  std::filesystem::create_directories(acc.dir.str() + "/BP.O");
  {
    A a;
    a.line();
    a.op(OP_RETURN);
    velmora::test::write_file(acc.dir.str() + "/BP.O/NOP", a.build());
  }
  {
    A a;
    a.op(OP_CHAIN, {A::in(a.const_string("LIST VOC"))});
    velmora::test::write_file(acc.dir.str() + "/BP.O/CHAINER", a.build());
  }
  in_engine([&] {
    velmora::test::home_messages();
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    const int account_flavour = Flavor;
    run("INFOPROG X NOPAGE");
    EXPECT_EQ(return_code(), 0);
    EXPECT_EQ(at_text(AT_SENTENCE), "INFOPROG X NOPAGE");
    EXPECT_EQ(Flavor, account_flavour);
    run("CHAINPROG");
    EXPECT_EQ(last_statement().verb, "LIST");
    EXPECT_EQ(last_statement().sentence, "LIST VOC");
    run("MISSING");
    EXPECT_EQ(return_code(), -1);
  });
}

// A remote command's security subroutine gets the record, the sentence and
// the session's names; an answer of 0, or a subroutine that cannot be
// loaded, stops the command; a sentence it hands back runs instead.
TEST(SentenceExec, RemoteCommandsAskTheirSecuritySubroutine) {
  using A = velmora::test::ObjectAssembler;
  // $NAME(RECORD, SENTENCE, LEVEL, USERNO, WHO, LOGNAME, RESULT)
  auto security = [](const char *answer, const char *chain) {
    A a;
    std::vector<A::Slot> args;
    for (int i = 0; i < 7; ++i)
      args.push_back(a.arg());
    if (chain) a.op(OP_CHAIN, {A::in(a.const_string(chain))});
    a.op(OP_MOVE, {A::in(a.const_string(answer)), A::in(args[6])});
    a.op(OP_RETURN);
    return a.build();
  };
  Account acc;
  in_engine([&] {
    velmora::test::home_messages();
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    ASSERT_EQ(velmora::basic::write_catalogue_entry(getkqhome(1), "$ALLOW", security("1", nullptr)), "");
    ASSERT_EQ(velmora::basic::write_catalogue_entry(getkqhome(1), "$DENY", security("0", nullptr)), "");
    ASSERT_EQ(velmora::basic::write_catalogue_entry(getkqhome(1), "$HAND", security("1", "LIST VOC HANDED")), "");
    velmora::test::parsed_statements().clear();
    run("REMOTE.OK A");
    EXPECT_EQ(last_statement().sentence, "REMOTE.OK A");
    velmora::test::parsed_statements().clear();
    run("REMOTE.NO A");
    EXPECT_TRUE(velmora::test::parsed_statements().empty()) << "an answer of 0 refuses the command";
    run("REMOTE.GONE A");
    EXPECT_TRUE(velmora::test::parsed_statements().empty());
    EXPECT_EQ(last_msgno(), KQMSG_NOT_FOUND);
    run("REMOTE.HAND A");
    EXPECT_EQ(last_statement().sentence, "LIST VOC HANDED") << "the handed-back sentence runs in the command's place";
  });
}
