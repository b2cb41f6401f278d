// The key decoding tree: the key sequences of the "SYS.TERMINALS" records
// "<TYPE>.IKBIND" and "FUNDAMENTAL.IKBIND" compiled once per process into
// a tree of at most 64 states, and the reading of one key through it.
// Keys are read as line input reads them: under NLS each character comes
// decoded through the terminal's input map, and one that decodes into
// several internal bytes is an ordinary character, returned whole.
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/key_bindings.h"
#include "velmora/kqterm.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

namespace velmora {
namespace {

constexpr int kMaxStates = 64;
constexpr int kMaxSequences = 384;
constexpr int kMaxFields = 384;
constexpr size_t kSequenceMax = 8;   // bytes of one decoded sequence
constexpr size_t kValueBuffer = 190; // a field or value held while a record is read
constexpr int kCharListWords = 256;  // the character lists of all states together
constexpr char kTerminals[] = "SYS.TERMINALS";
constexpr char kFundamental[] = "FUNDAMENTAL";

struct State {
  std::vector<unsigned char> chars;
  std::vector<int16_t> next; // >= 0 a state; -n completes a sequence with code n
  bool laid_out = false;
};

std::vector<State> g_tree; // empty: no tree
bool g_keybind_loaded = false;

struct Sequence {
  std::string bytes;
  int code;
};

// The sequences of one record, field n giving code n.
bool record_sequences(const STR &rec, std::vector<Sequence> &out, bool drop_known) {
  std::vector<std::string> fields(1);
  for (int32_t i = 0; i < rec.length; ++i) {
    if (rec.data[i] == AM)
      fields.emplace_back();
    else
      fields.back() += static_cast<char>(rec.data[i]);
  }
  size_t first = 0;
  if (!fields.empty() && !fields[0].empty() && fields[0][0] == '*') first = 1; // a comment
  for (size_t f = first; f < fields.size(); ++f) {
    const int code = static_cast<int>(f - first + 1);
    if (code > kMaxFields) break;
    std::string field = fields[f];
    if (field.size() > kValueBuffer) field.resize(kValueBuffer); // the field buffer's hold
    if (size_t c = field.find("\\*"); c != std::string::npos) field.resize(c);
    while (!field.empty() && field.back() == ' ')
      field.pop_back();
    std::string value;
    for (size_t i = 0; i <= field.size(); ++i) {
      if (i < field.size() && static_cast<unsigned char>(field[i]) <= 250) {
        value += field[i];
        continue;
      }
      if (!value.empty()) {
        std::string seq = ikbind_decode(value);
        // A sequence longer than the tree takes is skipped.
        if (!seq.empty() && seq.size() <= kSequenceMax) {
          bool known = false;
          if (drop_known)
            for (const Sequence &s : out)
              if (s.bytes.compare(0, seq.size(), seq) == 0) known = true;
          if (!known) {
            if (out.size() >= kMaxSequences) return false;
            out.push_back({seq, code});
          }
        }
      }
      value.clear();
    }
  }
  return true;
}

// Builds the tree from the sequences in order; false when it needs more
// than 64 states.
bool build_tree(const std::vector<Sequence> &seqs, std::vector<State> &tree) {
  tree.assign(1, State{});
  for (const Sequence &s : seqs) {
    if (s.code == 0) continue;
    int state = 0;
    bool dropped = false;
    for (size_t i = 0; i + 1 < s.bytes.size() && !dropped; ++i) {
      auto c = static_cast<unsigned char>(s.bytes[i]);
      State &st = tree[static_cast<size_t>(state)];
      size_t k = 0;
      while (k < st.chars.size() && st.chars[k] != c)
        ++k;
      if (k < st.chars.size()) {
        if (st.next[k] < 0)
          dropped = true; // a shorter sequence already ends here
        else
          state = st.next[k];
        continue;
      }
      if (static_cast<int>(tree.size()) >= kMaxStates) return false;
      const auto fresh = static_cast<int16_t>(tree.size());
      st.chars.push_back(c);
      st.next.push_back(fresh);
      tree.emplace_back();
      state = fresh;
    }
    if (dropped) continue;
    State &st = tree[static_cast<size_t>(state)];
    auto last = static_cast<unsigned char>(s.bytes.back());
    bool present = false;
    for (unsigned char c : st.chars)
      if (c == last) present = true;
    if (present) continue;
    st.chars.push_back(last);
    st.next.push_back(static_cast<int16_t>(-s.code));
  }
  // Lay the character lists out in state order within their 256 words.
  int words = 0;
  for (State &st : tree) {
    if (st.chars.empty()) break;
    words += static_cast<int>((st.chars.size() + 3) / 2);
    if (words > kCharListWords) break;
    st.laid_out = true;
  }
  return true;
}

bool read_record(const std::string &id, STR &rec) {
  fdesc fd{};
  const std::string qualifier = std::string("D_") + kTerminals;
  if (DBopenfile(&fd, static_cast<int>(qualifier.size()), qualifier.c_str(),
                 static_cast<int>(std::strlen(kTerminals)), kTerminals) != 0)
    return false;
  int status = 0;
  STR key{static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(id.data()))};
  rec = DBread(&fd, key, &status);
  DBclose(&fd);
  if (status != 0) {
    KQfree(rec.data);
    return false;
  }
  return true;
}

// Discards what the terminal has typed ahead.
void discard_type_ahead() {
  if (isatty(0))
    tcflush(0, TCIFLUSH);
  else
    kqnt_input_flush();
}

// Reads one raw character with the editing characters and case inversion
// off: one byte, or under NLS one character decoded through the terminal's
// input map (its internal form, one to four bytes). Empty when nothing was
// read.
std::string read_key_char() {
  kq_ttyrec m = tty_modes();
  for (int slot : {TTY_B_ERASE, TTY_B_KILL, TTY_B_THIRD})
    set_tty_byte(m, slot, TTY_NO_CHAR);
  m.w[TTY_W_CASE] &= ~TTY_CASE_INVERT;
  ModeBlockChange raw(m);
  STR s = input(0, 1, INPUT_NO_ECHO | INPUT_RETURN_AT_MAX);
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                      : std::string();
}

// The byte a key sequence continues with: a character of more than one
// byte is no byte of a sequence (-2); nothing read counts as a carriage
// return.
int sequence_byte(const std::string &ch) {
  if (ch.empty()) return '\r';
  return ch.size() == 1 ? static_cast<unsigned char>(ch[0]) : -2;
}

} // namespace

std::string ikbind_record_id(const std::string &type) {
  std::string id;
  bool digits = !type.empty();
  for (char c : type) {
    id += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c < '0' || c > '9') digits = false;
  }
  return (digits ? "TERMINAL_" : "") + id + ".IKBIND";
}

std::string ikbind_decode(const std::string &text) {
  static const char kLetters[] = "enrtbfds";
  static const unsigned char kBytes[] = {27, 10, 13, 9, 8, 12, 127, 32};
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\' && i + 1 < text.size()) {
      const char *hit = std::strchr(kLetters, std::tolower(static_cast<unsigned char>(text[i + 1])));
      if (hit != nullptr && *hit != '\0') {
        out += static_cast<char>(kBytes[hit - kLetters]);
        ++i;
        continue;
      }
      bool octal = i + 3 < text.size();
      for (size_t k = 1; octal && k <= 3; ++k)
        octal = text[i + k] >= '0' && text[i + k] <= '7';
      if (octal) {
        int v = (text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0');
        out += static_cast<char>(v % 256);
        i += 3;
        continue;
      }
    } else if (c == '^' && i + 1 < text.size()) {
      out += static_cast<char>(static_cast<unsigned char>(text[i + 1]) & 31);
      ++i;
      continue;
    }
    out += c;
  }
  return out;
}

bool ikbind_loaded() {
  return !g_tree.empty();
}

bool ikbind_build(const STR *own, const STR *fundamental) {
  g_tree.clear();
  std::vector<Sequence> seqs;
  if (own != nullptr && !record_sequences(*own, seqs, false)) return false;
  if (fundamental == nullptr) return false;
  if (!record_sequences(*fundamental, seqs, own != nullptr)) return false;
  std::vector<State> tree;
  if (!build_tree(seqs, tree)) return false;
  g_tree = std::move(tree);
  return true;
}

} // namespace velmora

extern "C" {

KQ_EXPORT void ikbind_load(const char *type) {
  using namespace velmora;
  STR own{0, nullptr}, fundamental{0, nullptr};
  const bool have_own = type != nullptr && *type != '\0' && read_record(ikbind_record_id(type), own);
  const bool have_fundamental = read_record(ikbind_record_id(kFundamental), fundamental);
  ikbind_build(have_own ? &own : nullptr, have_fundamental ? &fundamental : nullptr);
  KQfree(own.data);
  KQfree(fundamental.data);
}

KQ_EXPORT void keybind_init(void) {
  if (velmora::g_keybind_loaded) return;
  velmora::g_keybind_loaded = true;
  ikbind_load(velmora::tinfo_last_name().c_str());
}

KQ_EXPORT STR edit_getkey(uint16_t *code) {
  using namespace velmora;
  const kq_ttyrec m = tty_modes();
  std::string bytes = read_key_char();
  uint16_t result = KEYCODE_ORDINARY;
  if (bytes.empty()) {
    bytes.push_back('\r');
  } else if (bytes.size() > 1) {
    // A character the terminal's map decoded into several internal bytes
    // is an ordinary character: no key sequence begins with one.
    result = KEYCODE_ORDINARY;
  } else {
    int c = static_cast<unsigned char>(bytes[0]);
    if ((m.w[TTY_W_CASE] & TTY_CASE_INVERT) && std::isalpha(c)) c ^= 0x20;
    bytes[0] = static_cast<char>(c);
    const unsigned char erase = tty_byte(m, TTY_B_ERASE), kill = tty_byte(m, TTY_B_KILL);
    if (erase != TTY_NO_CHAR && c == erase) {
      result = KEYCODE_ERASE;
    } else if (kill != TTY_NO_CHAR && c == kill) {
      result = KEYCODE_KILL;
    } else if (c >= 32 && c < 127) {
      result = KEYCODE_ORDINARY;
    } else if (g_tree.empty()) {
      result = KEYCODE_UNKNOWN;
    } else {
      size_t state = 0;
      for (;;) {
        const State &st = g_tree[state];
        size_t k = 0;
        while (st.laid_out && k < st.chars.size() && st.chars[k] != c)
          ++k;
        if (c < 0 || !st.laid_out || k == st.chars.size()) {
          discard_type_ahead();
          result = KEYCODE_UNKNOWN;
          break;
        }
        if (st.next[k] < 0) {
          result = static_cast<uint16_t>(-st.next[k]);
          break;
        }
        state = static_cast<size_t>(st.next[k]);
        const std::string next = read_key_char();
        c = sequence_byte(next);
        bytes += next.empty() ? std::string(1, '\r') : next;
      }
    }
  }
  *code = result;
  unsigned char *b = scratch(static_cast<int32_t>(bytes.size()));
  std::memcpy(b, bytes.data(), bytes.size());
  return STR{static_cast<int32_t>(bytes.size()), b};
}

} // extern "C"
