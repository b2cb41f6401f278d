// The INPUT @ field editor: masks parsed into widths and templates, and
// fields edited on a pseudo-terminal with the keys of Key_control (each
// call's result, status and trap flag come back from the child session).
#include <gtest/gtest.h>
#include <pty.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "../../platform/process_table.h"
#include "attached_engine.h"
#include "terminal_child.h"
#include "velmora/errlayer.h"
#include "velmora/field_editor.h"
#include "velmora/key_bindings.h"
#include "velmora/kqsignal.h"
#include "velmora/ppseg.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"

namespace {

using namespace velmora::test;
using velmora::command::parse_field_mask;

TEST(FieldMask, WidthsTemplatesAndRefusals) {
  struct Case {
    const char *mask;
    int maximum;
    bool refused;
    int width, inputs;
    bool numeric;
    size_t template_length; // 0: no display template
  };
  const Case cases[] = {
      {"10R", 0, false, 10, 0, false, 0},
      {"5L2", 0, false, 5, 0, true, 0},
      {"8*R", 0, false, 8, 0, false, 0},   // a fill character before the justification
      {"12R$,", 0, false, 12, 0, true, 0}, // options ask for a number
      {"M10R", 0, false, 10, 0, true, 0},  // a scale
      {"(###) ###-####", 0, false, 14, 10, false, 14},
      {"(###) ###-####", 4, false, 14, 4, false, 14}, // positions past the maximum become literals
      {"10L(###-##)", 0, false, 10, 5, false, 6},
      {"#5", 0, false, 0, 5, false, 0}, // no literal: not used for display
      {"#3-#4", 0, false, 8, 7, false, 8},
      {"\\##2", 0, false, 3, 2, false, 3}, // an escaped "#" is a literal
      {"10LBC", 0, true, 0, 0, false, 0},  // two sign letters
      {"10\"R", 0, true, 0, 0, false, 0},  // an undoubled quote
      {"10\"\"R", 0, false, 10, 0, false, 0},
      {"#99999999", 0, true, 0, 0, false, 0}, // more positions than a field holds
      {"-#2049", 0, true, 0, 0, false, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.mask);
    const auto m = parse_field_mask(c.mask, c.maximum);
    EXPECT_EQ(m.refused, c.refused);
    if (c.refused) continue;
    EXPECT_EQ(m.width, c.width);
    EXPECT_EQ(m.inputs, c.inputs);
    EXPECT_EQ(m.numeric, c.numeric);
    EXPECT_EQ(m.templ.size(), c.template_length);
  }
}

struct Edit {
  const char *what;
  std::string value, mask;
  int maximum, opcode, flags;
  int start;        // editinput: the starting cursor (1-based)
  bool exit_return; // a packed table makes Return an exit with value 3
  std::string keys;
  std::string want;       // "result|status|trap"
  std::string later = ""; // keys typed after the first ones were answered
};

} // namespace

TEST(FieldEditor, EditsOnATerminal) {
  const std::string phone = "(###) ###-####";
  const std::vector<Edit> edits = {
      {"the phone template takes ten digits", "", phone, 0, FE_OP_ATINPUT, 0, 0, false, "12345678901\r",
       "1234567890|0|0"},
      {"moving left skips literals", "", phone, 0, FE_OP_ATINPUT, 0, 0, false, "1234\x1b[D9\r", "1239|0|0"},
      {"Return at once gives the value back", "abc", "", 10, FE_OP_ATINPUT, 0, 0, false, "\r", "abc|0|0"},
      {"Return at once with inputret gives nothing", "abc", "", 10, FE_OP_INPUTRET, 0, 0, false, "\r",
       "|0|0"},
      {"the first key clears from the cursor", "abc", "", 10, FE_OP_ATINPUT, 0, 0, false, "x\r", "x|0|0"},
      {"moving first keeps the value", "abc", "", 10, FE_OP_ATINPUT, 0, 0, false, "\x1b[Cx\r", "axc|0|0"},
      {"insert mode", "abc", "", 10, FE_OP_ATINPUT, FE_START_INSERT, 0, false, "\x1b[Cx\r", "axbc|0|0"},
      {"a trap restores the value", "abc", "", 10, FE_OP_ATINPUT, 0, 0, false, "xy\x02", "abc|7|1"},
      {"the input-null character", "abc", "", 10, FE_OP_ATINPUT, 0, 0, false, "_\r", "|0|0"},
      {"typing past the maximum rings", "", "", 3, FE_OP_ATINPUT, 0, 0, false, "abcd\r", "abc|0|0"},
      {"accept at the last position", "", "", 3, FE_OP_ATINPUT, FE_ACCEPT_AT_END, 0, false, "abc", "abc|0|0"},
      // A number is asked for: "ab" is refused and editing goes on.
      {"a numeric mask refuses letters", "", "5L2", 0, FE_OP_ATINPUT, 0, 0, false, "ab\r", "12|0|0",
       "\x7f\x7f"
       "12\r"},
      // The program's table makes Return an exit; the session's binding
      // of Return keeps that kind afterwards.
      {"an exit key from a program's table", "abc", "", 10, FE_OP_ATINPUT, 0, 0, true, "\r", "abc|3|0"},
      {"editinput adds the cursor", "abc", "", 10, FE_OP_EDITINPUT, 0, 2, false, "\r", "abc|259|0"},
      // Single-key mode: a character, a bound key with its function code,
      // a trap key's value, an unbound control key.
      {"one key: a character", "", "", 10, FE_OP_ATINPUT, FE_SINGLE_KEY, 0, false, "a", "a|0|0"},
      {"one key: left arrow", "", "", 10, FE_OP_ATINPUT, FE_SINGLE_KEY, 0, false, "\x1b[D", "\x1b[D|4|0"},
      {"one key: a trap key", "", "", 10, FE_OP_ATINPUT, FE_SINGLE_KEY, 0, false, "\x02", "\x02|7|0"},
      {"one key: unbound", "", "", 10, FE_OP_ATINPUT, FE_SINGLE_KEY, 0, false, "\x01", "\x01|-1|0"},
      {"a refused mask gives nothing at once", "abc", "10LBC", 10, FE_OP_ATINPUT, 0, 0, false, "", "|0|0"},
  };
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Session s(slave, slave, [&](int rep) {
    AttachedEngine eng;
    if (!eng.ok()) _exit(93);
    ttysetup();
    kq_ttyrec m = velmora::tty_modes();
    velmora::set_tty_byte(m, TTY_B_ERASE, TTY_NO_CHAR);
    velmora::set_tty_byte(m, TTY_B_KILL, TTY_NO_CHAR);
    m.w[TTY_W_CASE] &= ~TTY_CASE_INVERT;
    velmora::set_tty_modes(m);
    Keycnt = 0;
    keybind_set(13, KEY_EDIT, EDIT_ACCEPT, nullptr, nullptr);
    keybind_set(127, KEY_EDIT, EDIT_BACKSPACE, nullptr, nullptr);
    keybind_set(2, KEY_TRAP, 7, nullptr, nullptr);
    keybind_set('_' + 256, KEY_IN_NULL, 1, nullptr, nullptr);
    keybind_seq("\x1b[D", EDIT_LEFT, KEY_EDIT, nullptr);
    keybind_seq("\x1b[C", EDIT_RIGHT, KEY_EDIT, nullptr);
    int32_t table[1 + 7 * KEYCONTROL_SIZE] = {};
    keybind_set(13, KEY_EXIT, 3, reinterpret_cast<KeyBinding *>(table + 1), table);
    for (const Edit &e : edits) {
      int status = e.start, trap = 9;
      report(rep, "ready");
      const STR r = atinput_edit(
          0, 0, static_cast<int>(e.value.size()), reinterpret_cast<const unsigned char *>(e.value.data()),
          e.maximum, static_cast<int>(e.mask.size()), reinterpret_cast<const unsigned char *>(e.mask.data()),
          &status, &trap, 0, e.opcode, 0, e.flags, e.exit_return ? table : nullptr);
      report(rep, text(r) + "|" + std::to_string(status) + "|" + std::to_string(trap));
    }
  });
  close(slave);
  for (const Edit &e : edits) {
    SCOPED_TRACE(e.what);
    ASSERT_EQ(s.next(), "ready");
    drain(master, 50);
    if (!e.keys.empty()) put(master, e.keys);
    std::string shown;
    if (!e.later.empty()) {
      shown = drain(master, 300);
      put(master, e.later);
    }
    EXPECT_EQ(s.next(), e.want);
    shown += drain(master, 100);
    if (std::string(e.what) == "the phone template takes ten digits") {
      EXPECT_NE(shown.find("(123) 456-7890"), std::string::npos) << shown; // the literals stay
      EXPECT_NE(shown.find("\a"), std::string::npos);                      // the eleventh digit
    }
    if (!e.later.empty()) {
      EXPECT_NE(shown.find("Message[036013]"), std::string::npos) << shown;
    }
  }
  EXPECT_EQ(s.finish(), 0);
  close(master);
}

// What the field shows on a terminal whose display strings are known: the
// prompt character left of the field, the underline switched on for the
// field and off at its end, a scrolling window blank until edited unless
// the caller asks for its value, and a motion along the row made with the
// cheapest string (here cursor_left strings; the terminal has no address),
// the underline left around it as the terminal cannot move in it.
TEST(FieldEditor, ShowsTheFieldWithTheTerminalsStrings) {
  struct Show {
    const char *what;
    std::string value;
    int maximum, opcode, start, scroll, flags;
    std::string keys;
    std::vector<std::string> first_has, first_lacks, later_has;
  };
  const std::vector<Show> shows = {
      {"the prompt and the underline", "ab", 3, FE_OP_ATINPUT, 0, 0, 0, "\r", {"?", "<U>ab"}, {}, {"</U>"}},
      {"a scrolling window starts blank",
       "hello world",
       5,
       FE_OP_EDITINPUT,
       0,
       20,
       0,
       "\r",
       {"<U>     "},
       {"hello"},
       {}},
      {"flag 8 shows the scrolled value",
       "hello world",
       5,
       FE_OP_EDITINPUT,
       0,
       20,
       FE_SHOW_SCROLLED,
       "\r",
       {"<U>hello"},
       {},
       {}},
      {"a short move left takes cursor_left",
       "abc",
       3,
       FE_OP_EDITINPUT,
       3,
       0,
       0,
       "\x02",
       {"abc</U><L><U>"},
       {},
       {"abc</U><L><L><U>"}},
  };
  int master, slave, go[2];
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_EQ(pipe(go), 0); // each field starts when the test is ready to read it
  Session s(slave, slave, [&](int rep) {
    AttachedEngine eng;
    if (!eng.ok()) _exit(93);
    ttysetup();
    kq_ttyrec m = velmora::tty_modes();
    velmora::set_tty_byte(m, TTY_B_ERASE, TTY_NO_CHAR);
    velmora::set_tty_byte(m, TTY_B_KILL, TTY_NO_CHAR);
    velmora::set_tty_modes(m);
    // Display strings the test can see; no column_address, so that a move
    // along the row weighs cursor_left against the full address.
    static char under[] = "<U>", no_under[] = "</U>", left[] = "<L>";
    if (::Terminfo == nullptr) tinfo_init();
    if (::Terminfo == nullptr) _exit(94);
    ::Terminfo->strings[36] = under;
    ::Terminfo->strings[44] = no_under;
    ::Terminfo->strings[14] = left;
    ::Terminfo->strings[8] = nullptr;
    Keycnt = 0;
    keybind_set(13, KEY_EDIT, EDIT_ACCEPT, nullptr, nullptr);
    keybind_set(2, KEY_EDIT, EDIT_LEFT, nullptr, nullptr);
    for (const Show &e : shows) {
      int status = e.start, trap = 0;
      char c;
      if (read(go[0], &c, 1) != 1) _exit(95);
      report(rep, "ready");
      const STR r = atinput_edit(5, 2, static_cast<int>(e.value.size()),
                                 reinterpret_cast<const unsigned char *>(e.value.data()), e.maximum, 0,
                                 nullptr, &status, &trap, 0, e.opcode, e.scroll, e.flags, nullptr);
      // This session has no interactive terminal, so its standard output is
      // written in blocks: what the field wrote last shows at the next read
      // of input; the test looks at it now.
      std::fflush(stdout);
      report(rep, text(r));
    }
  });
  close(slave);
  for (const Show &e : shows) {
    SCOPED_TRACE(e.what);
    put(go[1], "g");
    ASSERT_EQ(s.next(), "ready");
    const std::string first = drain(master, 300);

    put(master, e.keys);
    const std::string later = drain(master, 300);
    if (e.keys != "\r") put(master, "\r");
    s.next();
    for (const std::string &t : e.first_has)
      EXPECT_NE(first.find(t), std::string::npos) << t << " in " << first;
    for (const std::string &t : e.first_lacks)
      EXPECT_EQ(first.find(t), std::string::npos) << t << " in " << first;
    for (const std::string &t : e.later_has)
      EXPECT_NE(later.find(t), std::string::npos) << t << " in " << later;
  }
  EXPECT_EQ(s.finish(), 0);
  close(master);
  close(go[0]);
  close(go[1]);
}

// A field asked for while a client's command runs is refused (50012); a
// field left without a key for the session's input time-out ends as the
// end of the input does (50020), the alarm handler given back.
TEST(FieldEditor, RefusedInAClientsCommandAndEndedByTheTimeOut) {
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Session s(slave, slave, [&](int rep) {
    AttachedEngine eng;
    if (!eng.ok()) _exit(93);
    ttysetup();
    Keycnt = 0;
    keybind_set(13, KEY_EDIT, EDIT_ACCEPT, nullptr, nullptr);
    auto edit = [] {
      int status = 0, trap = 0;
      atinput_edit(0, 0, 0, nullptr, 5, 0, nullptr, &status, &trap, 0, FE_OP_ATINPUT, 0, 0, nullptr);
    };
    const uint32_t flags = velmora::pp_word(PPS_PROCESS_FLAGS);
    velmora::pp_set(PPS_PROCESS_FLAGS, flags | 0x100);
    report(rep, std::to_string(velmora::catch_fatal(LAYER_COMMAND, edit)));
    velmora::pp_set(PPS_PROCESS_FLAGS, flags);
    velmora::pp_set(PPS_INPUT_TIMEOUT, 1);
    if (nt_signal_init() != 1 || attach_process_table() != 1) _exit(94); // the alarm reaches the session
    const kq_sighandler before = kq_signal(KQSIG_ALARM, KQ_SIG_DFL);
    kq_signal(KQSIG_ALARM, before);
    report(rep, std::to_string(velmora::catch_fatal(LAYER_COMMAND, edit)));
    report(rep, kq_signal(KQSIG_ALARM, before) == before ? "handler back" : "handler lost");
  });
  close(slave);
  EXPECT_EQ(s.next(), "50012");
  EXPECT_EQ(s.next(), std::to_string(KQMSG_INPUT_ENDED));
  EXPECT_EQ(s.next(), "handler back");
  EXPECT_EQ(s.finish(), 0);
  drain(master, 50);
  close(master);
}
