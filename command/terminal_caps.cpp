// Reading compiled terminal entries into the session's capability block,
// with the engine's defaults for missing capabilities, and loading the
// block for TERM at session set-up.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/kqsignal.h"
#include "velmora/print_context.h"
#include "velmora/service.h"
#include "velmora/terminal_caps.h"

extern "C" {
KQ_EXPORT TINFO *Terminfo = nullptr;
}

namespace velmora {
namespace {

constexpr size_t kNameLimit = 127; // longer names are cut for the path
constexpr int kAbsent16 = 0xFFFF;

// The older numbering: 25 booleans, 9 numbers and 263 strings.
constexpr int kOldBooleans = 25, kOldNumbers = 9, kOldStrings = 263;
struct Move {
  int from, to, count;
};
constexpr Move kOldBooleanMoves[] = {{21, 26, 3}};
constexpr Move kOldNumberMoves[] = {{8, 11, 1}};
// In this order: later rows may fill a slot an earlier row emptied.
constexpr Move kOldStringMoves[] = {{145, 273, 41}, {186, 269, 1}, {187, 314, 27}, {220, 375, 6},
                                    {214, 220, 2},  {226, 341, 9}, {235, 148, 1},  {236, 428, 1},
                                    {237, 177, 1},  {238, 350, 25}};

// Strings that take the first present of other strings when absent.
struct Default {
  int target;
  int from[2];
};
constexpr Default kDefaults[] = {
    {350, {5, -1}},    {351, {12, -1}},   {352, {7, -1}},   {353, {6, -1}},   {354, {26, -1}},
    {355, {39, 311}},  {361, {39, 311}},  {363, {39, 311}}, {462, {39, 311}}, {478, {39, 311}},
    {356, {294, 33}},  {357, {295, 39}},  {358, {111, 14}}, {359, {114, 19}}, {360, {30, -1}},
    {362, {34, -1}},   {479, {34, -1}},   {364, {36, -1}},  {365, {44, 39}},  {366, {110, 53}},
    {367, {106, 22}},  {368, {108, 52}},  {369, {31, -1}},  {370, {42, -1}},  {371, {105, 21}},
    {372, {120, -1}},  {373, {119, -1}},  {431, {118, -1}}, {434, {16, -1}},  {435, {13, -1}},
    {436, {107, 11}},  {437, {112, 17}},  {438, {131, -1}}, {442, {25, -1}},  {443, {38, -1}},
    {444, {146, -1}},  {445, {334, -1}},  {446, {335, -1}}, {447, {331, -1}}, {448, {330, -1}},
    {451, {109, 129}}, {452, {113, 130}}, {459, {89, -1}},  {460, {88, -1}},  {461, {27, -1}},
    {463, {32, -1}},   {464, {311, 39}},  {465, {292, -1}}, {466, {293, -1}}, {467, {47, -1}},
    {468, {23, -1}},   {469, {135, -1}},  {473, {8, -1}},   {474, {37, -1}},
};

// Built-in texts of absent strings.
const unsigned char kDelimiterSubstitutes[] = {127, 126, 125, 124, 123};
struct Builtin {
  int target;
  std::string text;
};
const Builtin kBuiltins[] = {
    {477, "?"},
    {482, std::string(reinterpret_cast<const char *>(kDelimiterSubstitutes), sizeof kDelimiterSubstitutes)},
    {298, "10;13"},
    {299, "8"},
};

std::string g_last_name;

uint16_t le16(const unsigned char *p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// A block being built: strings as texts, turned into one allocation at the end.
struct Draft {
  std::string names;
  bool has_names = false;
  unsigned char booleans[TI_BOOLEANS] = {};
  int16_t numbers[TI_NUMBERS];
  std::vector<std::string> strings = std::vector<std::string>(TI_STRINGS);
  std::vector<bool> present = std::vector<bool>(TI_STRINGS, false);
  Draft() {
    for (auto &n : numbers)
      n = -1;
  }
};

// Reads up to the read limit of a file; false when it cannot be opened.
bool read_file(const std::string &path, std::vector<unsigned char> &out, bool &cut) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  out.assign(TI_READ_LIMIT + 1, 0);
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  cut = got > TI_READ_LIMIT;
  out.resize(cut ? TI_READ_LIMIT : got);
  return true;
}

// Decodes a compiled entry. Every section must lie within the bytes read
// and every string within the string table; a damaged entry is refused.
// A string table cut short by the read limit loses only the strings that
// lie beyond it.
bool decode(const std::vector<unsigned char> &f, bool cut, Draft &d) {
  const size_t size = f.size();
  if (size < 12 || le16(&f[0]) != TI_MAGIC) return false;
  const size_t names = le16(&f[2]), nbool = le16(&f[4]), nnum = le16(&f[6]), nstr = le16(&f[8]),
               table = le16(&f[10]);
  if (names == 0 || names == kAbsent16 || nbool == kAbsent16 || nnum == kAbsent16 || nstr == kAbsent16 ||
      table == kAbsent16)
    return false;
  size_t at = 12;
  if (at + names > size) return false;
  const unsigned char *nm = &f[at];
  const void *nul = std::memchr(nm, 0, names);
  if (nul == nullptr) return false;
  d.names.assign(reinterpret_cast<const char *>(nm), static_cast<const unsigned char *>(nul) - nm);
  d.has_names = true;
  at += names;
  if (at + nbool > size) return false;
  for (size_t i = 0; i < nbool && i < TI_BOOLEANS; ++i)
    d.booleans[i] = f[at + i] != 0 ? 1 : 0;
  at += nbool;
  if ((names + nbool) % 2 != 0) ++at; // the pad byte
  if (at + 2 * nnum > size) return false;
  for (size_t i = 0; i < nnum && i < TI_NUMBERS; ++i)
    d.numbers[i] = static_cast<int16_t>(le16(&f[at + 2 * i]));
  at += 2 * nnum;
  if (at + 2 * nstr > size) return false;
  const size_t offsets = at;
  at += 2 * nstr;
  if (at + table > size && !cut) return false;
  const size_t table_end = at + table < size ? at + table : size;
  const unsigned char *tab = f.data() + at;
  const size_t have = table_end - at;
  for (size_t i = 0; i < nstr && i < TI_STRINGS; ++i) {
    const size_t off = le16(&f[offsets + 2 * i]);
    if (off == kAbsent16) continue;
    if (off >= table) return false; // outside the entry's own string table
    const void *end = off < have ? std::memchr(tab + off, 0, have - off) : nullptr;
    if (end == nullptr) {
      if (cut) continue; // lies beyond the bytes read
      return false;      // no terminator inside the string table
    }
    d.strings[i].assign(reinterpret_cast<const char *>(tab + off),
                        static_cast<const unsigned char *>(end) - (tab + off));
    d.present[i] = true;
  }
  // The older numbering moves into the current one.
  if (nbool == kOldBooleans && nnum == kOldNumbers && nstr == kOldStrings) {
    for (const Move &m : kOldBooleanMoves)
      for (int k = 0; k < m.count; ++k) {
        d.booleans[m.to + k] = d.booleans[m.from + k];
        d.booleans[m.from + k] = 0;
      }
    for (const Move &m : kOldNumberMoves)
      for (int k = 0; k < m.count; ++k) {
        d.numbers[m.to + k] = d.numbers[m.from + k];
        d.numbers[m.from + k] = -1;
      }
    for (const Move &m : kOldStringMoves)
      for (int k = 0; k < m.count; ++k) {
        d.strings[m.to + k] = std::move(d.strings[m.from + k]);
        d.present[m.to + k] = d.present[m.from + k];
        d.strings[m.from + k].clear();
        d.present[m.from + k] = false;
      }
  }
  return true;
}

void apply_defaults(Draft &d) {
  for (const Default &def : kDefaults) {
    if (d.present[def.target]) continue;
    for (int from : def.from) {
      if (from >= 0 && d.present[from]) {
        d.strings[def.target] = d.strings[from];
        d.present[def.target] = true;
        break;
      }
    }
  }
  for (const Builtin &b : kBuiltins)
    if (!d.present[b.target]) {
      d.strings[b.target] = b.text;
      d.present[b.target] = true;
    }
}

// One allocation: the block, then the strings, then the names.
TINFO *build(const Draft &d) {
  size_t area = d.has_names ? d.names.size() + 1 : 0;
  for (int i = 0; i < TI_STRINGS; ++i)
    if (d.present[i]) area += d.strings[i].size() + 1;
  auto *mem = static_cast<unsigned char *>(KQcalloc(1, sizeof(TINFO) + area));
  if (mem == nullptr) return nullptr;
  auto *t = reinterpret_cast<TINFO *>(mem);
  char *p = reinterpret_cast<char *>(mem + sizeof(TINFO));
  std::memcpy(t->booleans, d.booleans, sizeof t->booleans);
  std::memcpy(t->numbers, d.numbers, sizeof t->numbers);
  for (int i = 0; i < TI_STRINGS; ++i) {
    if (!d.present[i]) continue;
    t->strings[i] = p;
    std::memcpy(p, d.strings[i].data(), d.strings[i].size());
    p += d.strings[i].size() + 1;
  }
  if (d.has_names) {
    t->names = p;
    std::memcpy(p, d.names.data(), d.names.size());
  }
  return t;
}

// Refreshes the print layer's terminal description from the block.
void refresh_description(const TINFO *t) {
  TermDesc *td = velmora::Terminfo;
  // Without an entry the description keeps its defaults.
  if (td == nullptr || t == nullptr || t->names == nullptr) return;
  *td = TermDesc{};
  if (t->numbers[TI_N_COLUMNS] > 0) td->columns = t->numbers[TI_N_COLUMNS];
  if (t->numbers[TI_N_LINES] > 0) td->lines = t->numbers[TI_N_LINES];
  td->auto_wrap = t->booleans[TI_B_AUTO_RIGHT_MARGIN] != 0;
  td->deferred_wrap = t->booleans[TI_B_EAT_NEWLINE_GLITCH] != 0;
  if (t->strings[TI_S_CLEAR_SCREEN]) td->clear_screen = t->strings[TI_S_CLEAR_SCREEN];
}

} // namespace

const std::string &tinfo_last_name() {
  return g_last_name;
}

// Refreshes the cursor functions' strings (terminal_cursor.cpp).
void tinfo_refresh_globals(const TINFO *t);

} // namespace velmora

extern "C" {

KQ_EXPORT TINFO *tinfo_alloc(void) {
  velmora::Draft d;
  d.present.assign(TI_STRINGS, false);
  return velmora::build(d);
}

KQ_EXPORT TINFO *read_tinfo(const char *name) {
  using namespace velmora;
  if (name == nullptr || *name == '\0') return nullptr;
  std::string n(name);
  if (n.size() > kNameLimit) n.resize(kNameLimit);
  // An entry name never holds a slash: refuse one that would leave the
  // entry folders.
  if (n.find('/') != std::string::npos || n == "." || n == "..") return nullptr;
  const std::string tail = std::string("/") + n[0] + "/" + n;
  std::vector<unsigned char> bytes;
  bool cut = false;
  bool found = false;
  if (const char *dir = std::getenv("TERMINFO"); dir != nullptr && *dir != '\0')
    found = read_file(dir + tail, bytes, cut);
  if (!found) {
    const char *home = getkqhome(0);
    if (home != nullptr && home != reinterpret_cast<char *>(-1))
      found = read_file(std::string(home) + "/terminfo" + tail, bytes, cut);
  }
  if (!found) return nullptr;
  Draft d;
  if (!decode(bytes, cut, d)) return nullptr;
  apply_defaults(d);
  return build(d);
}

KQ_EXPORT void tinfo_init(void) {
  using namespace velmora;
  TINFO *t = nullptr;
  {
    // A signal handler never sees a half-built block.
    CriticalSection hold;
    KQfree(::Terminfo);
    ::Terminfo = nullptr;
    const char *term = std::getenv("TERM");
    if (term != nullptr && *term != '\0') {
      g_last_name = term;
      t = read_tinfo(term);
    }
    if (t == nullptr) {
      g_last_name = "console";
      t = read_tinfo("console");
    }
    if (t == nullptr) t = tinfo_alloc();
    ::Terminfo = t;
  }
  tinfo_refresh_globals(t);
  refresh_description(t);
}

} // extern "C"
