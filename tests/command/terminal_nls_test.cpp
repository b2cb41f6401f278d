// The terminal under NLS: keys decoded through the terminal's input map,
// echo and printed text through its output map, whole characters erased
// (double-width ones column by column), a map with shift sequences, the
// field editor, the edit-key reader and the line editor. Each
// case runs in a child on a pseudo-terminal or a pipe, as the terminal
// tests do; the maps are loaded below 4 GiB, where a 32-bit handle holds
// their address as it holds one of the NLS segment.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../runtime/nls_map_support.h"
#include "attached_engine.h"
#include "terminal_child.h"
#include "test_home.h"
#include "velmora/errlayer.h"
#include "velmora/field_editor.h"
#include "velmora/key_bindings.h"
#include "velmora/line_editor.h"
#include "velmora/mirror.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/term_settings.h"
#include "velmora/terminal_input.h"

namespace {

using namespace velmora::test;
using nls_test::hex;
using nls_test::Table;
using nls_test::utf8;

constexpr unsigned char kErase = 0x7F;

void engine_modes() {
  ttysetup();
  kq_ttyrec m = velmora::tty_modes();
  m.w[TTY_W_ECHO] = (m.w[TTY_W_ECHO] & ~(3u << TTY_ECHO_ERASE_SHIFT)) |
                    (static_cast<uint32_t>(ERASE_RUBOUT) << TTY_ECHO_ERASE_SHIFT);
  m.w[TTY_W_CASE] &= ~TTY_CASE_INVERT;
  velmora::set_tty_byte(m, TTY_B_ERASE, kErase);
  velmora::set_tty_modes(m);
  termset();
}

// Map files written from tables, read back and placed in the arena as the
// loaded maps.
struct ArenaMaps {
  std::string dir;
  std::vector<unsigned char> image;
  std::vector<uint32_t> entries;
  explicit ArenaMaps(std::string d) : dir(std::move(d)) {}
  bool add(const std::string &name, const void *in, const void *out) {
    const std::string path = dir + "/" + name;
    if (NLSwritemap(in, out, static_cast<int>(path.size()), path.c_str(), static_cast<int>(name.size()),
                    name.c_str()) != 0)
      return false;
    std::vector<unsigned char> entry;
    std::string err;
    if (!velmora::nls_read_map_file(path, entry, err)) return false;
    entries.push_back(static_cast<uint32_t>(image.size()));
    image.insert(image.end(), entry.begin(), entry.end());
    return true;
  }
  bool attach() {
    // Below 4 GiB, as the NLS segment lies.
    void *base = mmap(nullptr, image.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
    if (base == MAP_FAILED) return false;
    std::memcpy(base, image.data(), image.size());
    velmora::nls_attach_map_area(static_cast<unsigned char *>(base), entries);
    return true;
  }
};

// "LATN" is ASCII; "GRK" reads 0x21-0x39 as Greek capitals. 0E shifts to
// GRK, 0F back to LATN.
void build_shift_maps(Table &lin, Table &lout, Table &gin, Table &gout) {
  for (Table *t : {&lin, &gin})
    ASSERT_EQ(t->add("", "EFBFBD", 0), 0);
  for (Table *t : {&lout, &gout})
    ASSERT_EQ(t->add("", "3F", 1), 0);
  for (unsigned c = 0x08; c < 0x80; ++c) {
    if (c == 0x0E || c == 0x0F) continue;
    const std::string b(1, static_cast<char>(c));
    ASSERT_EQ(lin.add(hex(b), hex(b), 0), 0);
    ASSERT_EQ(lout.add(hex(b), hex(b), 1), 0);
    if (c < 0x21 || c > 0x39) {
      ASSERT_EQ(gin.add(hex(b), hex(b), 0), 0);
    }
  }
  for (unsigned c = 0x21; c <= 0x39; ++c) {
    const std::string b(1, static_cast<char>(c));
    ASSERT_EQ(gin.add(hex(b), hex(utf8(0x0391 + c - 0x21)), 0), 0);
    ASSERT_EQ(gout.add(hex(utf8(0x0391 + c - 0x21)), hex(b), 1), 0);
  }
  ASSERT_EQ(lin.add("0E", "GRK", 0, NLS_ENTRY_SHIFT), 0);
  ASSERT_EQ(gin.add("0F", "LATN", 0, NLS_ENTRY_SHIFT), 0);
}

// Loads UTF8, LATN and GRK into the arena and switches NLS on; false
// (with the reason reported) when that fails.
bool nls_terminal(int rep, const std::string &dir) {
  NLSon = 1;
  if (!velmora::print_set_up()) Pinit();
  void *uin = nullptr, *uout = nullptr;
  if (NLSfindmap(4, "UTF8", &uin, &uout, nullptr) != 0) return report(rep, "no UTF8"), false;
  Table lin, lout, gin, gout, l1in, l1out;
  build_shift_maps(lin, lout, gin, gout);
  nls_test::build_latin1(l1in, l1out);
  ArenaMaps maps(dir);
  if (!maps.add("UTF8", uin, uout) || !maps.add("LATN", lin.m.table, lout.m.table) ||
      !maps.add("GRK", gin.m.table, gout.m.table) || !maps.add("LATIN1", l1in.m.table, l1out.m.table))
    return report(rep, "maps not written"), false;
  if (!maps.attach()) return report(rep, "maps not loaded"), false;
  engine_modes();
  return true;
}

std::string printed_back(const std::string &line) {
  Pprint(0, static_cast<int>(line.size()), reinterpret_cast<const unsigned char *>(line.data()));
  Pcrlf(0);
  Pflush(0);
  std::fflush(stdout);
  return line;
}

// A session on a pseudo-terminal with NLS on and the terminal map `map`:
// it reports "ready", then runs body. The test types on master.
struct NlsPty {
  TempDir dir{"velmora-term-nls"};
  int master = -1;
  std::unique_ptr<Session> s;
  NlsPty(const std::string &map, const std::function<void(int)> &body) {
    int slave = -1;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string d = dir.str();
    s = std::make_unique<Session>(slave, slave, [&](int rep) {
      AttachedEngine eng;
      if (!eng.ok() || !nls_terminal(rep, d)) return;
      report(rep, velmora::command::use_terminal_map(map.c_str()) == 0 ? "ready" : "map refused");
      body(rep);
    });
    close(slave);
  }
  ~NlsPty() { close(master); }
  NlsPty(const NlsPty &) = delete;
  NlsPty &operator=(const NlsPty &) = delete;
};

TEST(TerminalNls, Utf8KeysEchoAndWholeCharactersErased) {
  NlsPty pty("UTF8", [](int rep) {
    for (int i = 0; i < 2; ++i)
      report(rep, text(velmora::input('>', 0, 0)));
    // Counted in screen columns: a double-width character takes two.
    report(rep, text(velmora::input(0x2192, 3, INPUT_KEEP_ALIVE)));
  });
  const int master = pty.master;
  Session &s = *pty.s;
  ASSERT_EQ(s.next(), "ready");
  const std::string gruesse = "Gr\xC3\xBC\xC3\x9F"
                              "e";
  put(master, "Gr\xC3\xBC\xC3\x9Fx\x7f"
              "e\r");
  EXPECT_EQ(hex(s.next()), hex(gruesse));
  const std::string ri = utf8(0x65E5), ben = utf8(0x672C); // two double-width characters
  put(master, "a" + ri + "\x7f" + ben + "\r");
  EXPECT_EQ(hex(s.next()), hex("a" + ben));
  put(master, ri + ben + "x\r");
  EXPECT_EQ(hex(s.next()), hex(ri + "x"));
  EXPECT_EQ(hex(drain(master)), hex(">" + gruesse.substr(0, 6) + "x\b \be\r\n" // one column erased
                                    ">a" + ri + "\b \b\b \b" + ben + "\r\n"  // two columns erased
                                    + utf8(0x2192) + ri + "\ax\r\n"));        // the prompt's code point
  EXPECT_EQ(s.finish(), 0);
}

TEST(TerminalNls, AShiftedMapRoundTripsATypedLine) {
  NlsPty pty("LATN", [](int rep) {
    const std::string line = text(velmora::input('>', 0, 0));
    report(rep, line);
    report(rep, text(velmora::input('>', 0, 0)));
    char go = 0;
    if (read(0, &go, 1) != 1) return;
    printed_back(line);
    report(rep, "printed");
  });
  const int master = pty.master;
  Session &s = *pty.s;
  ASSERT_EQ(s.next(), "ready");
  put(master, "a\x0E!\"\x0F"
              "b\r");
  EXPECT_EQ(hex(s.next()), hex("a" + utf8(0x0391) + utf8(0x0392) + "b"));
  // Erasing a shifted character keeps the shift it was typed in.
  put(master, "\x0E!\"\x7f#\x0F\r");
  EXPECT_EQ(hex(s.next()), hex(utf8(0x0391) + utf8(0x0393)));
  drain(master);
  put(master, "g"); // the echo is read: now the line is printed back
  ASSERT_EQ(s.next(), "printed");
  EXPECT_EQ(hex(drain(master)), hex("a\x0E!\"\x0F"
                                    "b\r\n"));
  EXPECT_EQ(s.finish(), 0);
}

// On a multibyte terminal the field is edited by line input counting
// screen columns: a field of ten columns takes five double-width
// characters and rings for the rest, and erasing takes one back whole.
TEST(TerminalNls, AFieldOfDoubleWidthCharactersStaysInItsColumns) {
  NlsPty pty("UTF8", [](int rep) {
    const std::string value = utf8(0x65E5);
    for (const int columns : {1, 0}) {
      int status = 0, trap = 9;
      const STR r = atinput_edit(5, 2, static_cast<int>(value.size()),
                                 reinterpret_cast<const unsigned char *>(value.data()), 10, 2,
                                 reinterpret_cast<const unsigned char *>("8L"), &status, &trap, columns,
                                 FE_OP_ATINPUT, 0, 0, nullptr);
      report(rep, text(r) + "|" + std::to_string(status) + "|" + std::to_string(last_msgno()));
    }
    // A single-byte map: the field is edited in the terminal's bytes.
    velmora::command::use_terminal_map("LATIN1");
    Keycnt = 0;
    keybind_set(13, KEY_EDIT, EDIT_ACCEPT, nullptr, nullptr);
    int status = 0, trap = 9;
    const std::string cafe = "caf\xC3\xA9";
    report(rep, "latin");
    const STR r = atinput_edit(5, 2, static_cast<int>(cafe.size()), reinterpret_cast<const unsigned char *>(cafe.data()),
                               10, 0, nullptr, &status, &trap, 0, FE_OP_ATINPUT, 0, 0, nullptr);
    report(rep, text(r));
  });
  const int master = pty.master;
  Session &s = *pty.s;
  ASSERT_EQ(s.next(), "ready");
  const std::string ri = utf8(0x65E5), ben = utf8(0x672C), go = utf8(0x8A9E);
  drain(master, 100);
  put(master, ri + ben + go + "\x7f" + go + ri + ben + ben + "x\r");
  // The mask's width of eight columns holds four of them.
  EXPECT_EQ(hex(s.next()), hex(ri + ben + go + ri + "|0|47060"));
  const std::string shown = drain(master, 200);
  EXPECT_NE(shown.find('\a'), std::string::npos) << "the fifth character rings";
  EXPECT_NE(shown.find(go + "\b \b\b \b"), std::string::npos) << "erased by its two columns";
  // Return at once keeps the value.
  put(master, "\r");
  EXPECT_EQ(hex(s.next()), hex(ri + "|0|47060"));
  ASSERT_EQ(s.next(), "latin");
  EXPECT_NE(drain(master, 200).find("caf\xE9"), std::string::npos) << "the value in the terminal's bytes";
  put(master, "\xE9t\xE9\r");
  EXPECT_EQ(hex(s.next()), hex(utf8(0xE9) + "t" + utf8(0xE9)));
  EXPECT_EQ(s.finish(), 0);
}

// The edit-key reader takes a key as line input decodes it: a character
// of several internal bytes is an ordinary key returned whole, on a UTF-8
// terminal as on a single-byte one, while bound sequences still decode.
TEST(TerminalNls, EditKeysAreReadAsWholeCharactersThroughTheMap) {
  NlsPty pty("UTF8", [](int rep) {
    // FUNDAMENTAL: ESC [ A is function code 6.
    const std::string fundamental = std::string(5, '\xFE') + "\\e[A";
    const STR f{static_cast<int32_t>(fundamental.size()),
                reinterpret_cast<unsigned char *>(const_cast<char *>(fundamental.data()))};
    if (!velmora::ikbind_build(nullptr, &f)) return report(rep, "no tree");
    auto key = [rep] {
      uint16_t code = 0;
      const STR k = edit_getkey(&code);
      report(rep, hex(text(k)) + "|" + std::to_string(code));
    };
    for (int i = 0; i < 3; ++i)
      key();
    velmora::command::use_terminal_map("LATIN1");
    report(rep, "latin");
    key();
  });
  const int master = pty.master;
  Session &s = *pty.s;
  ASSERT_EQ(s.next(), "ready");
  put(master, "\xC3\xBC");
  EXPECT_EQ(s.next(), hex("\xC3\xBC") + "|0");
  put(master, "\x1B[A");
  EXPECT_EQ(s.next(), hex("\x1B[A") + "|6");
  put(master, "x");
  EXPECT_EQ(s.next(), hex("x") + "|0");
  ASSERT_EQ(s.next(), "latin");
  put(master, "\xFC"); // u with diaeresis in Latin-1
  EXPECT_EQ(s.next(), hex(utf8(0xFC)) + "|0");
  EXPECT_EQ(s.finish(), 0);
}

// While an EXECUTE captures the output, the terminal channel is marked
// unmapped and prints the internal form as it stands.
TEST(TerminalNls, AnUnmappedTerminalChannelPrintsTheInternalForm) {
  NlsPty pty("LATIN1", [](int rep) {
    const std::string e = utf8(0xE9);
    printed_back(e);
    Pctrl[0].pchan->flags |= PF_UNMAPPED;
    printed_back(e);
    Pctrl[0].pchan->flags &= ~PF_UNMAPPED;
    report(rep, "printed");
  });
  const int master = pty.master;
  Session &s = *pty.s;
  ASSERT_EQ(s.next(), "ready");
  ASSERT_EQ(s.next(), "printed");
  EXPECT_EQ(hex(drain(master)), hex("\xE9\r\n" + utf8(0xE9) + "\r\n"));
  EXPECT_EQ(s.finish(), 0);
}

// The line editor under a UTF-8 map edits whole characters: a typed
// character of several bytes is stored whole, the cursor moves over it and
// erasing takes it back; a double-width character takes two columns as the
// cursor moves and the line is redrawn; erasing an accent that combines
// with its letter draws the letter again alone.
TEST(TerminalNls, TheLineEditorEditsWholeCharacters) {
  const std::string ue = utf8(0xFC), oe = utf8(0xF6), sz = utf8(0xDF), ri = utf8(0x65E5), ben = utf8(0x672C),
                    acute = utf8(0x0301);
  const std::string left = "\x1b[D";
  const struct {
    const char *what;
    std::string keys, want_line;
    int want_cursor;
    std::string want_shown; // a text the screen must show
  } cases[] = {
      {"typed whole", "Gr" + ue + sz + "e\r", "Gr" + ue + sz + "e", 6, "Gr" + ue + sz + "e"},
      {"moved over and erased whole", "Gr" + ue + sz + "e" + left + left + "\x7f" + oe + "\r", "Gr" + oe + sz + "e", 4,
       "\b\b"},
      {"double width", "a" + ri + ben + left + "x\r", "a" + ri + "x" + ben, 4, "\b\bx" + ben + "\b\b"},
      {"a combining accent", "e" + acute + "\x7f\r", "e", 2, "e" + acute + "\be"},
  };
  NlsPty pty("UTF8", [&](int rep) {
    // FUNDAMENTAL: ESC [ D is function code 4 (cursor left).
    const std::string fundamental = std::string(3, '\xFE') + "\\e[D";
    const STR f{static_cast<int32_t>(fundamental.size()),
                reinterpret_cast<unsigned char *>(const_cast<char *>(fundamental.data()))};
    if (!velmora::ikbind_build(nullptr, &f)) return report(rep, "no tree");
    for (size_t i = 0; i < std::size(cases); ++i) {
      STR line{0, nullptr};
      int16_t cursor = 1;
      uint16_t code = 99;
      const unsigned char exits[16] = {};
      report(rep, "edit");
      line_edit(LE_START_INSERT, -1, 0, 0, &line, &cursor, 0, exits, &code);
      report(rep, hex(text(line)) + "|" + std::to_string(cursor));
      KQfree(line.data);
    }
  });
  const int master = pty.master;
  Session &s = *pty.s;
  ASSERT_EQ(s.next(), "ready");
  for (const auto &c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(s.next(), "edit");
    drain(master, 50);
    put(master, c.keys);
    EXPECT_EQ(s.next(), hex(c.want_line) + "|" + std::to_string(c.want_cursor));
    const std::string shown = drain(master, 100);
    EXPECT_NE(shown.find(c.want_shown), std::string::npos) << hex(shown);
  }
  EXPECT_EQ(s.finish(), 0);
}

} // namespace
