// The session-control and session verbs run as sentences: the codes with
// which QUIT, ABORT, ABORT.LOGIN and LOGOUT unwind, the switches and their
// refusals (HUSH, BREAK, AUTOLOGOUT, PAGE.MESSAGE, BELL, IAM, LIMIT,
// SET.TELNET, UMASK), the prompts KQPROMPT sets, SLEEP's wait and the
// fields of who_list.
#include "../../command/command_internal.h"
#include "../../platform/process_table.h"
#include "velmora/atvar.h"
#include "velmora/basic.h"
#include "velmora/kqterm.h"
#include "velmora/netconn.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/session_info.h"
#include "velmora/term_settings.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

#include "../storage/open_read_support.h"
#include "verb_test_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

using namespace velmora::test;
using velmora::test::verbs::kAM;
using velmora::test::verbs::rec;
using velmora::pp_int;
using velmora::pp_ptr;
using velmora::pp_set;
using velmora::pp_word;
using velmora::term;

extern "C" int KQMprompt, KQSprompt, KQCprompt;

namespace {

// Runs a sentence; the fatal code that ended it (0 when none) and the
// verb's return code.
struct Ran {
  int code;
  int rc;
};
Ran run(const std::string &text) {
  STR s{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size() + 1))};
  std::memcpy(s.data, text.data(), text.size());
  const int code = velmora::catch_fatal(LAYER_COMMAND, [&] { clexec(&s, 0); });
  if (s.data && s.length > 0) KQfree(s.data);
  const vdesc &v = ATvar[AT_SYSTEM_RETURN_CODE];
  const int rc = v.type == VD_DOUBLE ? static_cast<int>(v.w0.dval) : v.type == VD_INTEGER ? v.w0.ival : -999;
  return {code, rc};
}

std::string at_text(int index) {
  const vdesc &v = ATvar[index];
  return v.type == VD_STRING ? velmora::command::text_of(STR{v.w0.len, v.w1.data}) : std::string();
}

struct Account {
  TempDir dir;
  Account() {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", rec({"F", "VOC"}));
    for (const char *verb :
         {"QUIT", "ABORT", "ABORT.LOGIN", "LOGOUT", "AUTOLOGOUT", "BREAK", "HUSH", "PAGE.MESSAGE", "IAM",
          "BELL", "SET.TELNET", "LIMIT", "UMASK", "KQPROMPT", "SLEEP", "WHO", "TERM", "SET.REMOTE.ID"})
      voc.add(verb, rec({"V", verb, "I"}));
    voc.add("ON", rec({"K", "193"}));
    voc.add("OFF", rec({"K", "194"}));
    voc.add("COUNT", rec({"K", "378"}));
    voc.add("MEMORY", rec({"K", "256"}));
    voc.add("GROUP", rec({"K", "219"}));
    voc.add("ASK", rec({"K", "71"}));
    voc.add("M", rec({"K", "256"}));
    voc.write();
  }
};

} // namespace

TEST(SessionControl, EndingVerbsUnwindWithTheirCodes) {
  Account acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(clattach(0), 0);
    const struct {
      const char *sentence;
      int code;
    } cases[] = {
        {"QUIT", 50003}, {"ABORT", 50001}, {"ABORT.LOGIN", 50002}, {"LOGOUT 1", 0}, {"LOGOUT -1", 0}};
    for (const auto &c : cases)
      EXPECT_EQ(run(c.sentence).code, c.code) << c.sentence;
  });
}

TEST(SessionControl, SwitchesAndTheirRefusals) {
  Account acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(clattach(0), 0);
    Pinit();
    // HUSH toggles and answers the setting before it.
    pp_set(PPS_HUSH, 0);
    EXPECT_EQ(run("HUSH").rc, 0);
    EXPECT_EQ(run("HUSH").rc, 1);
    EXPECT_EQ(pp_int(PPS_HUSH), 0);
    EXPECT_EQ(run("HUSH ON").rc, 0);
    EXPECT_EQ(run("HUSH OFF").rc, 1);
    EXPECT_EQ(run("HUSH MAYBE").rc, -1);
    EXPECT_EQ(last_msgno(), 20065);
    // BREAK counts the disables and never goes below 0.
    pp_set(PPS_BREAKOFF, 0);
    run("BREAK ON");
    EXPECT_EQ(pp_int(PPS_BREAKOFF), 0);
    run("BREAK OFF");
    run("BREAK OFF");
    run("BREAK ON");
    EXPECT_EQ(run("BREAK COUNT").rc, 1);
    EXPECT_EQ(run("BREAK").rc, -1);
    // AUTOLOGOUT keeps seconds; a negative time is 0 and refused.
    EXPECT_EQ(run("AUTOLOGOUT 10").rc, 0);
    EXPECT_EQ(pp_int(PPS_INPUT_TIMEOUT), 600);
    EXPECT_EQ(run("AUTOLOGOUT -5").rc, -1);
    EXPECT_EQ(pp_int(PPS_INPUT_TIMEOUT), 0);
    // PAGE.MESSAGE answers its setting; a wrong word is refused.
    EXPECT_EQ(run("PAGE.MESSAGE ON").rc, 1);
    EXPECT_EQ(run("PAGE.MESSAGE").rc, 1);
    EXPECT_EQ(run("PAGE.MESSAGE OFF").rc, 0);
    EXPECT_EQ(run("PAGE.MESSAGE SOMETIMES").rc, -1);
    EXPECT_EQ(last_msgno(), 10052);
    // BELL and IAM set the session variables.
    run("BELL ON");
    EXPECT_EQ(at_text(AT_SYS_BELL), "\a");
    run("BELL OFF");
    EXPECT_EQ(at_text(AT_SYS_BELL), "");
    velmora::command::set_at_text(AT_LOGNAME, "me");
    run("IAM  somebody else ");
    EXPECT_EQ(at_text(AT_WHO), "somebody else");
    EXPECT_EQ(run("WHO").rc, 1);
    run("IAM");
    EXPECT_EQ(at_text(AT_WHO), "me");
    EXPECT_EQ(run("WHO").rc, 0);
  });
}

TEST(SessionControl, LimitAndTelnetWords) {
  Account acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(clattach(0), 0);
    const struct {
      const char *sentence;
      int rc;
      int msgno;     // the last warning, 0 when not checked (LIMIT and
                     // SET.TELNET print messages, not warnings)
      int32_t limit; // the cache limit afterwards, -1 when not checked
    } cases[] = {
        {"LIMIT MEMORY 100", 0, 0, 102400},
        {"LIMIT MEMORY 1048577", -1, 0, 102400},
        {"LIMIT MEMORY X", -1, 0, 102400},
        {"LIMIT ON 5", -1, 0, 102400},
        {"LIMIT M 5", -1, 0, 102400}, // the keyword must be longer than one character
        {"LIMIT MEMORY 0", 0, 0, 0},
        {"SET.TELNET nodelay on", 1, 0, -1}, // accepted, but this session has no sockets
        {"SET.TELNET NODELAY YES", 1, 0, -1},
        {"SET.TELNET FAST ON", 1, 0, -1},
        {"SET.TELNET", 1, 1321, -1},
        {"SET.TELNET NODELAY", 1, 1321, -1},
        {"UMASK 9", -1, 20163, -1},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(run(c.sentence).rc, c.rc) << c.sentence;
      if (c.msgno) {
        EXPECT_EQ(last_msgno(), c.msgno) << c.sentence;
      }
      if (c.limit >= 0) {
        EXPECT_EQ(progcache_limit, c.limit) << c.sentence;
      }
    }
    const mode_t before = umask(0);
    umask(before);
    run("UMASK 27");
    const mode_t now = umask(0);
    umask(before);
    EXPECT_EQ(now, 027u);
  });
}

TEST(SessionControl, KqpromptSetsThePromptCharacters) {
  Account acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(clattach(0), 0);
    const struct {
      const char *sentence;
      int main, second, cont;
    } cases[] = {
        {"KQPROMPT", '>', '>', '+'},       {"KQPROMPT OFF", 0, 0, '+'},
        {"KQPROMPT \"\" :", 0, ':', '+'},  {"KQPROMPT ]", ']', ']', '+'},
        {"KQPROMPT # % &", '#', '%', '&'}, {"KQPROMPT 'OFF'", 'O', 'O', '+'}, // quoted, it is the letter
        {"KQPROMPT > > OFF", '>', '>', 0},
    };
    for (const auto &c : cases) {
      run(c.sentence);
      EXPECT_EQ(KQMprompt, c.main) << c.sentence;
      EXPECT_EQ(KQSprompt, c.second) << c.sentence;
      EXPECT_EQ(KQCprompt, c.cont) << c.sentence;
    }
  });
}

TEST(TerminalSettings, DelayCodesReadBackThroughTheTable) {
  const int shown[9] = {0, 1, 2, 3, 4, 5, 6, 7, 7};
  for (int code = 0; code <= 8; ++code)
    EXPECT_EQ(velmora::command::line_feed_delay(velmora::command::with_line_feed_delay(0x8, code)),
              shown[code])
        << code;
  EXPECT_EQ(velmora::command::with_line_feed_delay(0x8, 8) & 0x8, 0x8u) << "the form-feed bit stays";
}

TEST(TerminalSettings, TermSetsPagesChannelsAndType) {
  Account acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(clattach(0), 0);
    Pinit();
    Pchan *c0 = Pctrl[0].pchan;
    ASSERT_NE(c0, nullptr);
    c0->foot_lines = 1;
    c0->head_lines = 2;
    c0->flags |= PF_PAUSE;
    EXPECT_EQ(run("TERM 80,24").rc, 0);
    EXPECT_EQ(term()->width, 80);
    EXPECT_EQ(term()->depth, 24);
    EXPECT_EQ(c0->width, 80);
    EXPECT_EQ(c0->body, 24 - 1 - 2 - 1) << "less the reserved lines and the pause line";
    c0->flags &= ~PF_PAUSE;
    EXPECT_EQ(run("TERM ,30").rc, 0);
    EXPECT_EQ(c0->body, 30 - 1 - 2);
    // Out of range: refused; what earlier fields set stays.
    EXPECT_EQ(run("TERM 11").rc, -1);
    EXPECT_EQ(run("TERM 100,32768").rc, -1);
    EXPECT_EQ(term()->width, 100);
    EXPECT_EQ(term()->depth, 30);
    // The delay code 9 is stored as 8 and shows as 7.
    EXPECT_EQ(run("TERM ,,,9").rc, 0);
    EXPECT_EQ(velmora::command::line_feed_delay(pp_word(PPS_TERM_DELAYS)), 7);
    // Form feed 3: the mode bit, the clear-screen string on channel 0;
    // form feed 0: CR LF on channel 0.
    EXPECT_EQ(run("TERM ,,,,3").rc, 0);
    EXPECT_EQ(pp_word(PPS_TERM_DELAYS) & 0x8, 0x8u);
    EXPECT_EQ(run("TERM ,,,,0").rc, 0);
    EXPECT_EQ(pp_word(PPS_TERM_DELAYS) & 0x8, 0u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(pp_ptr(c0->newpage)), c0->newpage_len), "\r\n");
    EXPECT_EQ(run("TERM ,,,,,8").rc, 0);
    EXPECT_EQ(velmora::ppseg_base()[PPS_BACKSPACE], 8);
    // A word that is not a number is a terminal type, in field 1 or 9.
    EXPECT_EQ(run("TERM vt100").rc, 0);
    EXPECT_EQ(at_text(AT_TERM_TYPE), "vt100");
    EXPECT_STREQ(std::getenv("TERM"), "vt100");
    EXPECT_EQ(run("TERM ,,,,,,,,xterm").rc, 0);
    EXPECT_EQ(at_text(AT_TERM_TYPE), "xterm");
    // Maps need NLS.
    EXPECT_EQ(run("TERM ,,,,,,,,MAP1,MAP2").rc, -1);
    EXPECT_EQ(last_msgno(), 47009);
    EXPECT_EQ(run("TERM").rc, 0);
    // With NLS on field 9 is the terminal's map and field 10 the
    // auxiliary printer's; an unknown map is refused with its name.
    NLSon = 1;
    EXPECT_EQ(run("TERM ,,,,,,,,UTF8,UNICODE").rc, 0);
    EXPECT_EQ(velmora::terminal_map_name(), "UTF8");
    EXPECT_EQ(velmora::aux_map_name(), "UNICODE");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(velmora::pp_ptr(c0->map_name)), c0->map_len), "UTF8");
    EXPECT_NE(run("TERM ,,,,,,,,NOSUCH,UTF8").rc, 0);
    EXPECT_EQ(last_msgno(), 47000);
    EXPECT_EQ(velmora::terminal_map_name(), "UTF8");
    NLSon = 0;
  });
}

// SET.REMOTE.ID records a host's remote user id and group in the
// connection table and in KQNETRID; a password is asked for (never taken
// from the sentence) and stays in the table, out of the environment.
TEST(SessionInfo, SetRemoteId) {
  Account acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(clattach(0), 0);
    Pinit();
    unsetenv("KQNETRID");
    const std::string S = "\xFC", V = "\xFD";
    auto entry = [](const std::string &host) -> netconn * {
      for (netconn &e : netconns)
        if (e.in_use && e.host && host == e.host) return &e;
      return nullptr;
    };
    EXPECT_EQ(run("SET.REMOTE.ID bob ASK ON hostA").rc, 0);
    netconn *a = entry("hostA");
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a - netconns, 1) << "the lowest free entry; 0 is never used";
    EXPECT_STREQ(a->user, "bob");
    EXPECT_EQ(a->prompt, 1);
    EXPECT_EQ(a->password, nullptr);
    EXPECT_EQ(std::string(std::getenv("KQNETRID")), "hostA" + S + "bob" + S + S);
    // The same host again: its entry and value are replaced.
    EXPECT_EQ(run("SET.REMOTE.ID bob ASK ON hostA GROUP staff").rc, 0);
    EXPECT_STREQ(a->second, "staff");
    DATAadd(6, reinterpret_cast<const unsigned char *>("secret"));
    EXPECT_EQ(run("SET.REMOTE.ID ann typed ON hostB staff").rc, 0);
    netconn *b = entry("hostB");
    ASSERT_NE(b, nullptr);
    EXPECT_STREQ(b->password, "secret") << "the answer to the prompt, not the sentence's word";
    EXPECT_EQ(b->prompt, 0);
    EXPECT_EQ(std::string(std::getenv("KQNETRID")),
              "hostA" + S + "bob" + S + "staff" + S + V + "hostB" + S + "ann" + S + "staff" + S);
    // Refusals change nothing.
    const struct {
      const char *sentence;
      int msgno;
    } refused[] = {
        {"SET.REMOTE.ID carl ASK hostA", 80024},
        {"SET.REMOTE.ID carl ASK OFF hostA", 80024},
        {"SET.REMOTE.ID carl ASK ON hostA GROUP", 80024},
        {"SET.REMOTE.ID carl", 80024},
    };
    for (const auto &c : refused) {
      EXPECT_EQ(run(c.sentence).rc, -1) << c.sentence;
      EXPECT_EQ(last_msgno(), c.msgno) << c.sentence;
    }
    a->handle = 7; // connected
    EXPECT_EQ(run("SET.REMOTE.ID carl ASK ON hostA").rc, -1);
    EXPECT_EQ(last_msgno(), 80035);
    EXPECT_STREQ(a->user, "bob");
  });
}

TEST(SessionInfo, SleepWaits) {
  in_engine([&] {
    const struct {
      const char *spec;
      int now;
      int wait; // -1: refused
    } cases[] = {
        {"", 0, 1}, {"5", 0, 5}, {"10:30", 11 * 3600, 84600}, {"11:30", 11 * 3600, 1800}, {"bad", 0, -1},
    };
    for (const auto &c : cases) {
      const std::optional<int> w = velmora::command::sleep_wait(c.spec, c.now);
      EXPECT_EQ(w.value_or(-1), c.wait) << c.spec;
    }
  });
}

TEST(SessionInfo, WhoListFields) {
  using velmora::command::WhoEntry;
  const std::string two =
      velmora::command::format_who_list({WhoEntry{12, "bob", 4711, false}, WhoEntry{13, "ann", 4800, true}});
  EXPECT_EQ(two, "12\xFD"
                 "bob\xFD"
                 "4711\xFDTerminal\xFE"
                 "13\xFD"
                 "ann\xFD"
                 "4800\xFDPhantom\xFE");
  EXPECT_EQ(velmora::command::format_who_list({}), "");
  in_engine([&] {
    ASSERT_EQ(setpgid(0, 0), 0); // this engine process leads its own group
    char *list = who_list();
    ASSERT_NE(list, nullptr);
    EXPECT_NE(std::string(list).find("\xFD" + std::to_string(getpid()) + "\xFDTerminal\xFE"),
              std::string::npos)
        << list;
    KQfree(list);
    // In the process table, a background process (the flag a phantom's
    // entry carries) is listed as a phantom.
    ASSERT_EQ(attach_process_table(), 1);
    lock_process_table();
    unsigned char *own = find_process_entry(getpid());
    if (own != nullptr) pte_set_word(own, PTE_TTYTYPE, pte_word(own, PTE_TTYTYPE) | TTY_BACKGROUND);
    release_process_table();
    ASSERT_NE(own, nullptr);
    list = who_list();
    EXPECT_NE(std::string(list).find("\xFD" + std::to_string(getpid()) + "\xFDPhantom\xFE"),
              std::string::npos)
        << list;
    KQfree(list);
    detach_process_table();
  });
}

TEST(SessionInfo, TimeText) {
  std::tm tm{};
  tm.tm_year = 2026 - 1900;
  tm.tm_mon = 11;
  tm.tm_mday = 4;
  tm.tm_hour = 9;
  tm.tm_min = 5;
  tm.tm_sec = 7;
  tm.tm_isdst = -1;
  EXPECT_EQ(velmora::command::time_date_text(std::mktime(&tm)), "09:05:07 04 DEC 2026");
}
