// The terminal, keyboard, print and session statements, driven by
// assembled programs in an engine of their own: what the terminal channel
// shows (standard output into a file), the warnings given with their
// numbers, the session words the statements leave; keys typed on a real
// pseudo-terminal for KEYIN, INPUT @ and EDITINPUT.
#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

#include "../../platform/process_table.h"
#include "../command/terminal_child.h"
#include "file_program_support.h"
#include "velmora/atvar.h"
#include "velmora/key_bindings.h"
#include "velmora/kqsignal.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/terminal_input.h"

using namespace filetest;

namespace {

// A message with its first argument when it has a number.
struct Heard {
  int msgno;
  int arg;
  bool operator==(const Heard &) const = default;
};
std::vector<Heard> *g_heard = nullptr;

int hear(int, int msgno, va_list *ap) {
  int arg = 0;
  va_list a;
  va_copy(a, *ap);
  if (msgno == 40003 || msgno == 40004 || msgno == 40032) arg = va_arg(a, int);
  va_end(a);
  if (g_heard) g_heard->push_back(Heard{msgno, arg});
  return 0;
}

// What a program did: the fatal error that ended it (0 none), the
// messages, and what the terminal channel showed (line ends as "\n").
struct Outcome {
  int fatal = 0;
  std::vector<Heard> heard;
  std::string shown;
};

// Runs a program written into folder with the arguments, standard output
// going into a file meanwhile.
Outcome run_program(const std::string &folder, const std::string &name, const A &a, std::vector<vdesc *> args = {}) {
  write_file(folder + "/" + name, a.build());
  Outcome o;
  const std::string out = folder + "/" + name + ".out";
  std::fflush(stdout);
  const int saved = dup(1);
  const int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 1);
  g_heard = &o.heard;
  const int warnmode = Warnmode;
  Warnmode = 0;
  try {
    velmora::ErrorLayer layer(LAYER_COMMAND, nullptr, hear, hear);
    progdesc *p = nullptr;
    int kind = 0;
    if (loadsub(static_cast<int>(name.size()), name.c_str(), folder.c_str(), &p, &kind) == 0)
      velmora::execute(p, 0, nullptr, args.empty() ? nullptr : args.data(), 0);
  } catch (const velmora::FatalError &e) {
    o.fatal = e.msgno();
  }
  g_heard = nullptr;
  Warnmode = warnmode;
  Pflush(0);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  close(fd);
  // What places a message in the program (its name and where it stood)
  // comes out as uncatalogued "Message[...]" texts and is left out: the
  // messages themselves are heard.
  std::string text;
  for (char c : TempDir::read(out))
    if (c != '\r') text += c;
  for (size_t at = text.find("Message["); at != std::string::npos; at = text.find("Message[", at)) {
    const size_t end = text.find(']', at);
    text.erase(at, end == std::string::npos ? std::string::npos : end + 1 - at);
  }
  o.shown = text;
  return o;
}

// A statement with a count of values.
void values(A &a, uint16_t op, std::initializer_list<A::Slot> slots, bool variant = false) {
  std::vector<A::Operand> ops{A::word(static_cast<uint16_t>(slots.size()))};
  for (const A::Slot &s : slots)
    ops.push_back(A::in(s));
  // The assembler takes an initializer list: pass up to three values.
  switch (ops.size()) {
  case 1:
    a.op(op, {ops[0]}, variant);
    break;
  case 2:
    a.op(op, {ops[0], ops[1]}, variant);
    break;
  case 3:
    a.op(op, {ops[0], ops[1], ops[2]}, variant);
    break;
  default:
    a.op(op, {ops[0], ops[1], ops[2], ops[3]}, variant);
    break;
  }
}

} // namespace

// Tab fill pads each item to the next multiple of the tab width (7, 8 and
// 9 blanks after items of 3, 12 and 1 characters); PRINT ON 258 is past
// the channel table: warning 40003 and the default channel, and so is 257,
// whose channel 258 the table does not have; PRINT ON -1 is
// the terminal; TABSTOP 0 warns 40032 and keeps 10; CHANGEPAGE 5 on a
// channel with no page yet makes the next page 5.
TEST(PrintStatements, TabFillChannelsAndPageNumbers) {
  TempDir dir{"velmora-print-statements"};
  in_engine([&] {
    A a;
    for (const char *item : {"abc", "abcdefghijkl", "x"})
      values(a, OP_PRINTTAB, {a.const_string(item)});
    values(a, OP_PRINTCRLF, {a.const_string("|")});
    a.op(OP_PRINTON, {A::in(a.const_int(258))});
    values(a, OP_PRINTCRLF, {a.const_string("on the default")});
    a.op(OP_PRINTON, {A::in(a.const_int(257))});
    values(a, OP_PRINTCRLF, {a.const_string("257 on the default")});
    a.op(OP_PRINTON, {A::in(a.const_int(-1))});
    values(a, OP_PRINTCRLF, {a.const_string("on the terminal")});
    a.op(OP_TABSTOP, {A::in(a.const_int(0))});
    values(a, OP_PRINTTAB, {a.const_string("ab")});
    values(a, OP_PRINTCRLF, {a.const_string("|")});
    a.op(OP_TABSTOP, {A::in(a.const_int(4))});
    values(a, OP_PRINTTAB, {a.const_string("ab"), a.const_string("cd")});
    values(a, OP_PRINTCRLF, {});
    a.op(OP_CHANGEPAGE, {A::in(a.const_int(5))});
    a.op(OP_RETURN);
    const Outcome o = run_program(dir.str(), "TABS", a);
    EXPECT_EQ(o.fatal, 0);
    EXPECT_EQ(o.shown, "abc       abcdefghijkl        x         |\n"
                       "on the default\n"
                       "257 on the default\n"
                       "on the terminal\n"
                       "ab        |\n"
                       "abcd    \n");
    EXPECT_EQ(o.heard, (std::vector<Heard>{{40003, 258}, {40003, 257}, {40032, 0}}));
    ASSERT_NE(Pctrl[0].pchan, nullptr);
    EXPECT_EQ(Pctrl[0].pchan->page, 4);
    // Once a page number is set, CHANGEPAGE 0 sets it as it stands.
    A b;
    b.op(OP_CHANGEPAGE, {A::in(b.const_int(0))});
    b.op(OP_RETURN);
    EXPECT_EQ(run_program(dir.str(), "PAGE0", b).fatal, 0);
    EXPECT_EQ(Pctrl[0].pchan->page, 0);
  });
}

// PRECISION outside 0 to 14 warns 40004 and takes 4; BREAK OFF twice then
// ON leaves the break-key counter at 1, and ON at 0 keeps 0; HUSH answers
// in STATUS whether it was on, and output is suppressed while it is.
TEST(SessionStatements, PrecisionBreakAndHush) {
  TempDir dir{"velmora-session-statements"};
  in_engine([&] {
    A a;
    for (int digits : {15, 0, -1}) {
      a.op(OP_PRECISION, {A::in(a.const_int(digits))});
      values(a, OP_PRINTCRLF, {a.const_double(1.23456)});
    }
    a.op(OP_RETURN);
    const Outcome o = run_program(dir.str(), "PREC", a);
    EXPECT_EQ(o.shown, "1.2346\n1\n1.2346\n");
    EXPECT_EQ(o.heard, (std::vector<Heard>{{40004, 15}, {40004, -1}}));

    velmora::pp_set(PPS_BREAKOFF, 0);
    A b;
    for (int on : {0, 0, 1})
      b.op(OP_BREAK, {A::in(b.const_int(on))});
    b.op(OP_RETURN);
    EXPECT_EQ(run_program(dir.str(), "BRK", b).fatal, 0);
    EXPECT_EQ(velmora::pp_int(PPS_BREAKOFF), 1);
    A c;
    for (int i = 0; i < 2; ++i)
      c.op(OP_BREAK, {A::in(c.const_string("1"))});
    c.op(OP_RETURN);
    EXPECT_EQ(run_program(dir.str(), "BRKON", c).fatal, 0);
    EXPECT_EQ(velmora::pp_int(PPS_BREAKOFF), 0);

    velmora::pp_set(PPS_HUSH, 0);
    A h;
    h.op(OP_HUSH, {A::in(h.const_int(1))});
    values(h, OP_PRINTCRLF, {h.const_string("hidden")});
    h.op(OP_RETURN);
    Outcome first = run_program(dir.str(), "HUSH1", h);
    EXPECT_EQ(STATUS, 0);
    EXPECT_EQ(first.shown, "");
    run_program(dir.str(), "HUSH1", h);
    EXPECT_EQ(STATUS, 1);
    A u;
    u.op(OP_HUSH, {A::in(u.const_double(0.4))});
    values(u, OP_PRINTCRLF, {u.const_string("shown")});
    u.op(OP_RETURN);
    EXPECT_EQ(run_program(dir.str(), "HUSH0", u).shown, "shown\n");
    EXPECT_EQ(STATUS, 1);
    EXPECT_EQ(velmora::pp_int(PPS_HUSH), 0);
  });
}

// Key bindings: the pairs of KEYEDIT enter edit functions; a trap list
// binds each character from "!" on with minus its position (a blank is
// passed over but counted) and replaces the list before it; INPUTNULL
// binds one null-input key, and an empty one only removes it. PACKFNKEYS
// outside the line-editor mode gives a count word and 28 bytes a binding,
// and the empty string for a number outside 1 to 82, a letter or an empty
// definition.
TEST(KeyStatements, BindingsTrapListsAndPackedTables) {
  TempDir dir{"velmora-key-statements"};
  in_engine([&] {
    Keycnt = 0;
    auto binding = [](int key) -> const KeyBinding * {
      for (int i = 0; i < Keycnt; ++i)
        if (Key_control[i].key == key) return &Key_control[i];
      return nullptr;
    };
    A a;
    const uint32_t past1 = a.label(), past2 = a.label();
    a.op(OP_KEYEDIT, {A::word(2), A::in(a.const_int(EDIT_LEFT)), A::in(a.const_int(2))});
    a.op(OP_TRAP_CHARS, {A::in(a.const_string("x")), A::target(past1)});
    a.op(OP_RETURN);
    a.place(past1);
    a.op(OP_TRAP_CHARS, {A::in(a.const_string("a b")), A::target(past2)});
    a.op(OP_RETURN);
    a.place(past2);
    a.op(OP_IN_NULL, {A::in(a.const_string("_"))});
    a.op(OP_RETURN);
    ASSERT_EQ(run_program(dir.str(), "KEYS", a).fatal, 0);
    ASSERT_NE(binding(2), nullptr);
    EXPECT_EQ(binding(2)->kind, KEY_EDIT);
    EXPECT_EQ(binding(2)->value, EDIT_LEFT);
    EXPECT_EQ(binding('x' + 256), nullptr);
    ASSERT_NE(binding('a' + 256), nullptr);
    EXPECT_EQ(binding('a' + 256)->kind, KEY_TRAP);
    EXPECT_EQ(binding('a' + 256)->value, -1);
    EXPECT_EQ(binding(' ' + 256), nullptr);
    ASSERT_NE(binding('b' + 256), nullptr);
    EXPECT_EQ(binding('b' + 256)->value, -3);
    ASSERT_NE(binding('_' + 256), nullptr);
    EXPECT_EQ(binding('_' + 256)->kind, KEY_IN_NULL);
    A n;
    n.op(OP_IN_NULL, {A::in(n.const_string(""))});
    n.op(OP_RETURN);
    ASSERT_EQ(run_program(dir.str(), "NONULL", n).fatal, 0);
    EXPECT_EQ(binding('_' + 256), nullptr);

    struct Case {
      std::string definitions;
      bool good;
    } cases[] = {{"1", true},         {"1\xFE" "4", true}, {"3\xFE" "83", false},
                 {"1a", false},       {"1\xFE\xFE" "2", false}, {"", false}};
    // Each program has a name of its own: a loaded program is kept by name.
    size_t made = 0;
    for (const Case &c : cases) {
      const std::string name = "PACK" + std::to_string(++made);
      A p;
      auto out = p.arg();
      p.op(OP_PACKFNKEYS, {A::in(p.const_string(c.definitions)), A::in(out)});
      p.op(OP_RETURN);
      vdesc result{};
      ASSERT_EQ(run_program(dir.str(), name, p, {&result}).fatal, 0);
      const std::string table = text_of(result);
      rel_var(&result);
      if (!c.good) {
        EXPECT_EQ(table, "") << c.definitions;
        continue;
      }
      ASSERT_GE(table.size(), 4u + 28u) << c.definitions;
      int32_t count = 0;
      std::memcpy(&count, table.data(), 4);
      EXPECT_EQ(table.size(), 4u + 28u * static_cast<size_t>(count)) << c.definitions;
    }
  });
}

// ERRMSG and PRINTERR build lines from the format codes of a record: a
// table of records, each printed from an open file with its arguments; a
// missing record warns 20270 and prints the arguments one a line. The
// plain ERRMSG reads the account's "ERRMSG" file and sets
// @SYSTEM.RETURN.CODE to the message number.
TEST(ErrmsgStatement, FormatCodesBuildTheLines) {
  in_engine([&] {
    Account acct({{"ERRMSG", "F" + kAM + "F" + kAM + "D_F"}});
    File f(acct);
    struct Case {
      const char *id;
      std::string record;
      std::vector<std::string> args;
      std::string shown;
    } cases[] = {
        {"V", "HValue \xFE" "A(5)\xFEH!", {"ab"}, "Value ab   !\n"},
        {"R", "R(6)\xFEH|", {"ab"}, "    ab|\n"},
        {"CUT", "A(2)\xFE" "R(3)\xFEH|", {"abcdef", "xyzw"}, "abxyz|\n"},
        {"E1", "EOops", {}, "[E1]Oops\n"},
        {"L", "HOne\xFEL(2)\xFEHTwo", {}, "One\n\nTwo\n"},
        {"S", "HAB\xFES(4)\xFEHx", {}, "AB  x\n"},
        {"X", "X\xFE" "A", {"skipped", "taken"}, "taken\n"},
        {"PLUS", "HNo line end +", {}, "No line end "},
        {"NONE", "", {"x", "y"}, "x\ny\n"},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.id);
      const std::string name = std::string("PERR") + c.id;
      if (!c.record.empty()) f.put(c.id, c.record);
      std::string array = c.id;
      for (const std::string &arg : c.args)
        array += kAM + arg;
      Program p;
      p.open();
      p.a.op(OP_PRINTERR, {A::word(2), A::in(p.a.const_string(array)), A::in(p.file)});
      p.finish();
      vdesc outcome{};
      const Outcome o = run_program(acct.folder(), name, p.a, {&outcome});
      rel_var(&outcome);
      EXPECT_EQ(o.fatal, 0);
      EXPECT_EQ(o.shown, c.shown);
      const bool missing = c.record.empty();
      const std::vector<Heard> want = missing ? std::vector<Heard>{{20270, 0}} : std::vector<Heard>{};
      EXPECT_EQ(o.heard, want);
    }
    // The plain ERRMSG: message 42 of "ERRMSG" with two argument operands.
    f.put("42", "HAnswer \xFE" "A\xFEH \xFE" "A");
    A a;
    a.op(OP_ERRMSG, {A::word(3), A::in(a.const_int(42)), A::in(a.const_string("forty")),
                   A::in(a.const_string("two"))});
    a.op(OP_RETURN);
    const Outcome o = run_program(acct.folder(), "EMSG", a);
    EXPECT_EQ(o.shown, "Answer forty two\n");
    EXPECT_EQ(ATvar[AT_SYSTEM_RETURN_CODE].type, VD_INTEGER);
    EXPECT_EQ(ATvar[AT_SYSTEM_RETURN_CODE].w0.ival, 42);
  });
}

namespace {

// Loads the program name of folder and runs it with the arguments; 0 or
// the fatal error that ended it.
int run_loaded(const std::string &folder, const std::string &name, std::vector<vdesc *> args) {
  return velmora::catch_fatal(LAYER_COMMAND, [&] {
    progdesc *p = nullptr;
    int kind = 0;
    if (loadsub(static_cast<int>(name.size()), name.c_str(), folder.c_str(), &p, &kind) == 0)
      velmora::execute(p, 0, nullptr, args.data(), 0);
  });
}

// A child attached to an engine of its own on the terminal, in the
// engine's modes with letters taken as typed, with its alarm reaching the
// session and the terminal's key bindings.
void terminal_session_setup() {
  ttysetup();
  kq_ttyrec m = velmora::tty_modes();
  m.w[TTY_W_CASE] &= ~TTY_CASE_INVERT;
  velmora::set_tty_modes(m);
  if (nt_signal_init() != 1 || attach_process_table() != 1) _exit(94);
}

} // namespace

// KEYIN: with a one-second input time-out and no key, fatal 50005 after
// about a second (raised by KEYIN itself once its read is interrupted);
// under NLS a three-byte UTF-8 key is one KEYIN.
TEST(KeyStatements, KeyinTimesOutAndReadsWholeCharacters) {
  TempDir dir{"velmora-keyin"};
  A a;
  auto key = a.arg();
  a.op(OP_KEYIN, {A::in(key)});
  a.op(OP_RETURN);
  write_file(dir.str() + "/KEYIN", a.build());
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Session s(slave, slave, [&](int rep) {
    AttachedEngine eng;
    if (!eng.ok()) _exit(93);
    terminal_session_setup();
    const auto run_keyin = [&](vdesc *v) { return run_loaded(dir.str(), "KEYIN", {v}); };
    velmora::pp_set(PPS_INPUT_TIMEOUT, 1);
    vdesc v{};
    const auto start = std::chrono::steady_clock::now();
    const int code = run_keyin(&v);
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    report(rep, std::to_string(code) + (ms >= 900 && ms < 5000 ? " in about a second" : " after " + std::to_string(ms)));
    velmora::pp_set(PPS_INPUT_TIMEOUT, 0);
    NLSon = 1;
    report(rep, "ready");
    const int nls_code = run_keyin(&v);
    report(rep, std::to_string(nls_code) + " " + text_of(v));
    NLSon = 0;
    rel_var(&v);
  });
  close(slave);
  EXPECT_EQ(s.next(), "50005 in about a second");
  ASSERT_EQ(s.next(), "ready");
  put(master, "\xE2\x82\xAC");
  EXPECT_EQ(s.next(), "0 \xE2\x82\xAC");
  EXPECT_EQ(s.finish(), 0);
  drain(master, 50);
  close(master);
}

// INPUT @ with the trap list "ab": typing b ends the field with STATUS -2,
// which the statement turns into 2 before it continues in the trap block.
// EDITINPUT: a key bound as exit 3 in the program's key table ends the
// edit with the cursor after the text: cursor 5 and exit code 3.
TEST(InputStatements, TrapListsAndEditinputOnATerminal) {
  TempDir dir{"velmora-input-at"};
  {
    A a;
    auto outcome = a.arg();
    auto field = a.temp();
    const uint32_t past = a.label();
    a.op(OP_TRAP_CHARS, {A::in(a.const_string("ab")), A::target(past)});
    a.op(OP_MOVE, {A::in(a.const_string("trapped")), A::in(outcome)});
    a.op(OP_RETURN);
    a.place(past);
    a.op(OP_ATINPUT, {A::in(a.const_int(0)), A::in(a.const_int(0)), A::in(field), A::in(a.const_int(5)),
                    A::in(a.const_string(""))});
    a.op(OP_MOVE, {A::in(a.const_string("not trapped")), A::in(outcome)});
    a.op(OP_RETURN);
    write_file(dir.str() + "/TRAP", a.build());
  }
  {
    A a;
    auto keys = a.arg(), text = a.arg(), cursor = a.arg(), exit_code = a.arg();
    a.op(OP_EDITINPUT, {A::in(a.const_int(0)), A::in(a.const_int(0)), A::in(a.const_int(0)), A::in(a.const_int(10)),
                      A::in(a.const_int(10)), A::in(keys), A::in(text), A::in(cursor), A::in(exit_code)});
    a.op(OP_RETURN);
    write_file(dir.str() + "/EDIT", a.build());
  }
  int master, slave;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  Session s(slave, slave, [&](int rep) {
    AttachedEngine eng;
    if (!eng.ok()) _exit(93);
    terminal_session_setup();
    Keycnt = 0;
    keybind_set(13, KEY_EDIT, EDIT_ACCEPT, nullptr, nullptr);
    const auto run = [&](const char *name, std::vector<vdesc *> args) { return run_loaded(dir.str(), name, args); };
    vdesc outcome{};
    report(rep, "ready");
    const int code = run("TRAP", {&outcome});
    report(rep, std::to_string(code) + " " + text_of(outcome) + " " + std::to_string(STATUS));
    rel_var(&outcome);
    // The program's table: Return ends the edit as exit 3.
    int32_t table[1 + 7 * KEYCONTROL_SIZE] = {};
    keybind_set(13, KEY_EXIT, 3, reinterpret_cast<KeyBinding *>(table + 1), table);
    vdesc keys = text_value(std::string(reinterpret_cast<const char *>(table), 4 + 28 * table[0]));
    vdesc text = text_value("abcd"), cursor{}, exit_code{};
    cursor.type = VD_INTEGER;
    cursor.w0.ival = 5;
    report(rep, "ready");
    const int rc = run("EDIT", {&keys, &text, &cursor, &exit_code});
    report(rep, std::to_string(rc) + " " + text_of(text) + " " + text_of(cursor) + " " + text_of(exit_code));
    for (vdesc *v : {&keys, &text, &cursor, &exit_code})
      rel_var(v);
  });
  close(slave);
  ASSERT_EQ(s.next(), "ready");
  drain(master, 100);
  put(master, "b\r");
  EXPECT_EQ(s.next(), "0 trapped 2");
  ASSERT_EQ(s.next(), "ready");
  drain(master, 100);
  put(master, "\r");
  EXPECT_EQ(s.next(), "0 abcd <integer 5> <integer 3>");
  EXPECT_EQ(s.finish(), 0);
  drain(master, 50);
  close(master);
}
