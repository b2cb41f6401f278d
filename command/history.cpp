// The command stack: a ring of the most recent sentences, and the dot
// commands that edit it, save entries as stored sentences or paragraphs
// and load them back. Entry n (1 = newest) lives in slot top - n of the
// ring. Mode 0 serves the command level (saved items in VOC), mode 1 an
// editor's own stack (saved items in "&ED&").
#include "velmora/history.h"

#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/filecreate.h"
#include "velmora/kqconfig.h"
#include "velmora/kqmsg.h"
#include "velmora/kqusers.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace velmora::command {
namespace {

constexpr int kHistStkDefault = 99;
constexpr int kListDefault[2] = {20, 9};

// The messages of the command stack ([0]) and of the editor's stack ([1]).
constexpr int kMsgSavedMissing[2] = {KQMSG_STACK_MISSING, KQMSG_ED_STACK_MISSING};
constexpr int kMsgSavedWrongKind[2] = {KQMSG_STACK_WRONG_KIND, KQMSG_ED_STACK_WRONG_KIND};
constexpr int kMsgSavedDeleted[2] = {KQMSG_STACK_DELETED, KQMSG_ED_STACK_DELETED};
constexpr int kMsgSavedWritten[2] = {KQMSG_STACK_WRITTEN, KQMSG_ED_STACK_WRITTEN};
constexpr int kMsgSavedExists[2] = {KQMSG_NAME_EXISTS, KQMSG_ED_STACK_EXISTS};
constexpr int kMsgHelp[2] = {KQMSG_STACK_HELP, KQMSG_ED_STACK_HELP};

const char kSavedLists[] = "&SAVEDLISTS&";
const char kEditorFile[] = "&ED&";

// One stack: the ring of entries, the slot the next sentence goes into and
// the sentences stored since it was cleared or loaded.
struct Stack {
  std::vector<std::optional<std::string>> slots;
  int top = 0;
  int count = 0;
};

struct History {
  Stack stacks[2];
  bool editor_open = false;
  std::optional<std::string> msg_texts[3]; // 10239, 10240, 10241, read once
};

History &state() {
  static History h;
  return h;
}

int histstk() {
  if (!DBshmseg) return kHistStkDefault;
  const int n = static_cast<int>(ms_config_word(DBshmseg, KQC_HISTSTK));
  return n > 0 ? n : kHistStkDefault;
}

Stack &stack(int mode) {
  Stack &s = state().stacks[mode ? 1 : 0];
  if (s.slots.empty()) s.slots.resize(static_cast<size_t>(histstk()));
  return s;
}

int ring(const Stack &s) {
  return static_cast<int>(s.slots.size());
}
int wrap(const Stack &s, int slot) {
  const int h = ring(s);
  return ((slot % h) + h) % h;
}
std::optional<std::string> &entry(Stack &s, int n) {
  return s.slots[static_cast<size_t>(wrap(s, s.top - n))];
}
int clamp_entry(const Stack &s, int n) {
  return n < 1 ? 1 : (n > ring(s) ? ring(s) : n);
}

bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t';
}

void say(const std::string &text) {
  Pprint(0, static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()));
}

void show_entry(int n, const std::string &text) {
  char num[24];
  std::snprintf(num, sizeof num, "%2d ", n);
  say(num + text + "\n");
}

STR to_str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

STR dup_str(const std::string &s) {
  auto *p = static_cast<unsigned char *>(KQmalloc(s.size() + 1));
  if (!s.empty()) std::memcpy(p, s.data(), s.size());
  return STR{static_cast<int32_t>(s.size()), p};
}

std::string at_text(int index) {
  const vdesc &v = ATvar[index];
  if (v.type == VD_STRING) return std::string(reinterpret_cast<const char *>(v.w1.data), v.w0.len);
  if (v.type == VD_INTEGER) return std::to_string(v.w0.ival);
  if (v.type == VD_DOUBLE) return std::to_string(static_cast<long long>(v.w0.dval));
  return {};
}

// The text of a message without its line ends.
std::string message_text(int msgno) {
  STR m = readmsg(msgno);
  std::string t(reinterpret_cast<const char *>(m.data), static_cast<size_t>(m.length > 0 ? m.length : 0));
  KQfree(m.data);
  while (!t.empty() && (t.back() == '\n' || static_cast<unsigned char>(t.back()) == AM))
    t.pop_back();
  return t;
}

// Puts a text into slot top (an empty text leaves the slot empty) and
// advances top.
void put_newest(Stack &s, std::string text) {
  auto &slot = s.slots[static_cast<size_t>(s.top)];
  if (text.empty())
    slot.reset();
  else
    slot = std::move(text);
  s.top = wrap(s, s.top + 1);
}

// The words of an encryption sentence that hold passwords (by position),
// and for ENCRYPT.FILE and DECRYPT.FILE the commas after which a key
// argument's password starts.
std::vector<size_t> password_words(const std::vector<std::string> &w, int *commas) {
  *commas = 0;
  if (w.empty()) return {};
  const std::string &v = w[0];
  const bool force = w.size() > 1 && w[1] == "FORCE";
  if (v == "CREATE.ENCRYPTION.KEY" || v == "ACTIVATE.ENCRYPTION.KEY" || v == "DEACTIVATE.ENCRYPTION.KEY" ||
      v == "CREATE.ENCRYPTION.WALLET")
    return {2};
  if (v == "DELETE.ENCRYPTION.KEY" || v == "DELETE.ENCRYPTION.WALLET") return {force ? 3u : 2u};
  if (v == "GRANT.ENCRYPTION.KEY" || v == "REVOKE.ENCRYPTION.KEY") return w.size() == 4 ? std::vector<size_t>{2} : std::vector<size_t>{};
  if (v == "WALLET.ADD.KEY") return {2, 4};
  if (v == "WALLET.REMOVE.KEY") return force ? std::vector<size_t>{3, 5} : std::vector<size_t>{2, 4};
  if (v == "ENCRYPT.FILE" || v == "DECRYPT.FILE") *commas = v[0] == 'E' ? 3 : 2;
  return {};
}

// A sentence with its password words masked, so that the command stack
// never keeps a password.
std::string mask_passwords(const std::string &text) {
  std::vector<std::string> w;
  size_t at = 0;
  while (at < text.size()) {
    const size_t start = text.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    const size_t end = text.find(' ', start);
    w.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    at = end == std::string::npos ? text.size() : end;
  }
  int commas = 0;
  const std::vector<size_t> masked = password_words(w, &commas);
  bool changed = false;
  for (size_t i : masked)
    if (i < w.size()) {
      w[i] = "****";
      changed = true;
    }
  for (size_t i = 2; commas > 0 && i < w.size(); ++i) {
    size_t c = std::string::npos;
    for (int n = 0; n < commas; ++n) {
      c = w[i].find(',', c == std::string::npos ? 0 : c + 1);
      if (c == std::string::npos) break;
    }
    if (c != std::string::npos) {
      w[i] = w[i].substr(0, c + 1) + "****";
      changed = true;
    }
  }
  if (!changed) return text;
  std::string out;
  for (const std::string &x : w)
    out += (out.empty() ? "" : " ") + x;
  return out;
}

// True for a sentence that is a "?" alone (blanks around it aside): the
// help request that lists the help program's topics.
bool lone_question(const std::string &text) {
  const size_t b = text.find_first_not_of(" \t");
  return b != std::string::npos && text[b] == '?' && text.find_first_not_of(" \t", b + 1) == std::string::npos;
}

// Stores a sentence as the newest entry; the stored copy loses a closing
// "?" (in the editor mode only when longer than one character), and then
// there is nothing to run. A "?" alone at the command level is no such
// sentence but the help request, stored and run as it stands.
bool store_sentence(Stack &s, int mode, std::string text) {
  if (mode == 0) text = mask_passwords(text);
  bool run = true;
  if (!text.empty() && text.back() == '?' && (mode == 0 || text.size() > 1) && !(mode == 0 && lone_question(text))) {
    text.pop_back();
    run = false;
  }
  put_newest(s, std::move(text));
  ++s.count;
  return run;
}

// Reads the number written at text[pos] (digits only); nothing when none.
std::optional<int> read_number(const std::string &text, size_t &pos) {
  size_t p = pos;
  int n = 0;
  while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])) && n < 100000000)
    n = n * 10 + (text[p++] - '0');
  while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p])))
    ++p;
  if (p == pos) return std::nullopt;
  pos = p;
  return n;
}

std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

std::vector<std::string> fields_of(const std::string &record) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t e = record.find(static_cast<char>(AM), start);
    out.push_back(record.substr(start, e == std::string::npos ? std::string::npos : e - start));
    if (e == std::string::npos) return out;
    start = e + 1;
  }
}

// The file a saved item lives in: VOC, or "&ED&" opened on first need.
struct SavedFile {
  fdesc *fd = nullptr;
  int mode = 0;
  const char *name() const { return mode ? kEditorFile : "VOC"; }
};

std::optional<std::string> read_record(fdesc *fd, const std::string &id) {
  int status = 0;
  STR r = DBread(fd, to_str(id), &status);
  // An empty record still comes in an allocated buffer.
  if (status != 0) {
    KQfree(r.data);
    return std::nullopt;
  }
  std::string text(reinterpret_cast<const char *>(r.data), static_cast<size_t>(r.length > 0 ? r.length : 0));
  KQfree(r.data);
  return text;
}

bool is_saved_item(const std::string &record, int mode) {
  if (record.empty()) return false;
  const std::string f1 = upper(fields_of(record)[0]);
  if (mode) return f1.rfind("E", 0) == 0;
  return f1.rfind("S", 0) == 0 || f1.rfind("PA", 0) == 0;
}

// Reads a saved item by its name, then by the name upper-cased; the name
// found is left in name.
std::optional<std::string> find_saved(const SavedFile &f, std::string &name) {
  if (auto r = read_record(f.fd, name)) return r;
  const std::string up = upper(name);
  if (up != name) {
    if (auto r = read_record(f.fd, up)) {
      name = up;
      return r;
    }
  }
  return std::nullopt;
}

bool ensure_editor_open(const SavedFile &f) {
  if (f.mode == 0 || state().editor_open) return true;
  return history_open(f.fd, 1) == 0;
}

// Opens "&ED&" for a save, making the file in the account first when it is
// not there; false (after a warning) when it can be neither made nor opened.
bool ensure_editor_file(const SavedFile &f) {
  if (f.mode == 0 || state().editor_open) return true;
  if (history_open(f.fd, 0) == 0) return true;
  std::string name(kEditorFile);
  if (mkfile(STR{static_cast<int32_t>(name.size()), reinterpret_cast<unsigned char *>(name.data())}) != 0) {
    warning(KQMSG_CANNOT_OPEN_FILE, kEditorFile);
    return false;
  }
  return history_open(f.fd, 1) == 0;
}

std::string one_key(int prompt, int maximum) {
  const STR a = kq_input(prompt, maximum, 0);
  return std::string(reinterpret_cast<const char *>(a.data),
                     static_cast<size_t>(a.length > 0 ? a.length : 0));
}

std::string now_text() {
  char buf[64];
  const std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  std::strftime(buf, sizeof buf, "%H:%M:%S %d %b %Y", &tm);
  return upper(buf);
}

const std::string &cached_message(int which, int msgno) {
  auto &slot = state().msg_texts[which];
  if (!slot) slot = message_text(msgno);
  return *slot;
}

// .S: writes entries from..to (from the larger number) as the saved item
// name, asking before it replaces one.
void save_entries(Stack &s, const SavedFile &f, std::string name, int from, int to) {
  if (from < to) std::swap(from, to);
  from = clamp_entry(s, from);
  to = clamp_entry(s, to);
  if (!entry(s, from)) {
    printmsg(KQMSG_STACK_ENTRY_EMPTY, from);
    return;
  }
  std::string record;
  if (f.mode) {
    record = "E" + cached_message(0, KQMSG_EDITOR_ITEM) + now_text();
  } else {
    char *login = velmora::getlogin();
    record = std::string(from == to ? "S" : "PA") + cached_message(1, KQMSG_SAVED_AT) + now_text() +
             cached_message(2, KQMSG_SAVED_BY) + (login ? login : "");
  }
  for (int n = from; n >= to; --n)
    if (const auto &e = entry(s, n)) record += static_cast<char>(AM) + *e;

  if (f.mode && !ensure_editor_file(f)) return;
  for (;;) {
    const std::optional<std::string> old = read_record(f.fd, name);
    bool write = !old;
    if (old && !is_saved_item(*old, f.mode)) {
      printmsg(kMsgSavedWrongKind[f.mode], name.c_str());
      if (f.mode) return;
    } else if (old) {
      printmsg(kMsgSavedExists[f.mode], name.c_str());
      if (f.mode) {
        const std::string a = one_key(' ', 1);
        if (a.empty() || std::toupper(static_cast<unsigned char>(a[0])) != 'Y') {
          printmsg(KQMSG_NOT_OVERWRITTEN, name.c_str());
          return;
        }
        write = true;
      } else {
        for (;;) {
          const std::string a = upper(one_key(' ', 1));
          if (a == "A") return;
          if (a == "O") {
            write = true;
            break;
          }
          if (a == "N") break;
        }
      }
    }
    if (write) {
      int status = 0;
      if (DBwrite(f.fd, to_str(name), to_str(record), 0, &status) == 0)
        printmsg(kMsgSavedWritten[f.mode], name.c_str());
      else
        printmsg(KQMSG_HISTORY_WRITE_FAILED, f.name());
      return;
    }
    printmsg(KQMSG_STACK_NEW_NAME);
    name = one_key('?', 256);
    if (name.empty()) return;
  }
}

// .S name [from [to]] and .Sn name.
void save_command(Stack &s, const SavedFile &f, const std::string &arg) {
  size_t p = 0;
  if (auto n = read_number(arg, p)) {
    while (p < arg.size() && is_blank(static_cast<unsigned char>(arg[p])))
      ++p;
    const std::string name = arg.substr(p, arg.find_first_of(" \t", p) - p);
    if (name.empty()) {
      warning(KQMSG_NO_RECORD_NAME);
      return;
    }
    save_entries(s, f, name, *n, 1);
    return;
  }
  std::vector<std::string> words;
  std::string w;
  for (char c : arg) {
    if (c == ' ' || c == '\t' || c == ',') {
      if (!w.empty()) words.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) words.push_back(w);
  if (words.empty()) {
    warning(KQMSG_NO_RECORD_NAME);
    return;
  }
  int nums[2] = {1, 1};
  for (size_t i = 1; i < words.size() && i < 3; ++i) {
    size_t q = 0;
    const auto n = read_number(words[i], q);
    if (!n || q != words[i].size()) {
      warning(KQMSG_NOT_INTEGER, words[i].c_str());
      return;
    }
    nums[i - 1] = *n;
  }
  if (words.size() == 2) nums[1] = nums[0];
  save_entries(s, f, words[0], nums[0], nums[1]);
}

// .D, .L and .R with a name.
void named_command(Stack &s, const SavedFile &f, char cmd, std::string name) {
  if (f.mode && !ensure_editor_open(f)) return;
  const std::optional<std::string> rec = find_saved(f, name);
  if (!rec) {
    printmsg(kMsgSavedMissing[f.mode], name.c_str());
    return;
  }
  const std::vector<std::string> fields = fields_of(*rec);
  if (cmd == 'L') {
    say("\n     " + name + "\n");
    char num[24];
    for (size_t i = 0; i < fields.size(); ++i) {
      std::snprintf(num, sizeof num, "%3d ", static_cast<int>(i + 1));
      say(num + fields[i] + "\n");
    }
    return;
  }
  if (!is_saved_item(*rec, f.mode)) {
    printmsg(kMsgSavedWrongKind[f.mode], name.c_str());
    return;
  }
  if (cmd == 'D') {
    DBdelete(f.fd, to_str(name), 0);
    printmsg(kMsgSavedDeleted[f.mode], name.c_str());
    return;
  }
  // .R: fields 2 on become new entries; a field ending in "_" goes on in
  // the next, the "_" becoming a blank.
  std::string joined;
  bool pending = false;
  for (size_t i = 1; i < fields.size(); ++i) {
    joined += fields[i];
    pending = true;
    if (!joined.empty() && joined.back() == '_') {
      joined.back() = ' ';
      continue;
    }
    put_newest(s, joined);
    ++s.count;
    joined.clear();
    pending = false;
  }
  if (pending) {
    put_newest(s, joined);
    ++s.count;
  }
}

// .C[n]/old/new/[G] on entry n; the argument starts after the number.
void change_entry(Stack &s, int n, const std::string &arg) {
  size_t p = 0;
  while (p < arg.size() && is_blank(static_cast<unsigned char>(arg[p])))
    ++p;
  const unsigned char d = p < arg.size() ? static_cast<unsigned char>(arg[p]) : 0;
  const bool punct =
      (d >= 33 && d <= 47) || (d >= 58 && d <= 64) || (d >= 91 && d <= 96) || (d >= 123 && d <= 126);
  if (!punct) {
    warning(KQMSG_BAD_DELIMITER, arg.substr(p).c_str());
    return;
  }
  std::optional<std::string> &e = entry(s, n);
  if (!e) {
    printmsg(KQMSG_STACK_ENTRY_EMPTY, n);
    return;
  }
  const size_t o1 = p + 1;
  size_t o2 = arg.find(static_cast<char>(d), o1);
  std::string old_text, new_text;
  bool global = false;
  if (o2 == std::string::npos) {
    old_text = arg.substr(o1);
  } else {
    old_text = arg.substr(o1, o2 - o1);
    const size_t o3 = arg.find(static_cast<char>(d), o2 + 1);
    new_text = arg.substr(o2 + 1, o3 == std::string::npos ? std::string::npos : o3 - o2 - 1);
    if (o3 != std::string::npos && o3 + 1 < arg.size())
      global = std::toupper(static_cast<unsigned char>(arg[o3 + 1])) == 'G';
  }
  std::string &t = *e;
  if (old_text.empty()) {
    t.insert(0, new_text);
  } else {
    for (size_t at = t.find(old_text); at != std::string::npos; at = t.find(old_text, at + new_text.size())) {
      t.replace(at, old_text.size(), new_text);
      if (!global) break;
    }
  }
  show_entry(n, t);
}

void delete_entry(Stack &s, int n) {
  if (!entry(s, n)) {
    printmsg(KQMSG_STACK_ENTRY_EMPTY, n);
    return;
  }
  for (int k = s.top - n; k < s.top - 1; ++k)
    s.slots[static_cast<size_t>(wrap(s, k))] = s.slots[static_cast<size_t>(wrap(s, k + 1))];
  s.top = wrap(s, s.top - 1);
  s.slots[static_cast<size_t>(s.top)].reset();
  if (s.count > 0) --s.count;
  printmsg(KQMSG_STACK_ENTRY_DELETED, n);
}

void insert_entry(Stack &s, int n, const std::string &text) {
  ++s.count;
  if (n > s.count) {
    printmsg(KQMSG_STACK_ENTRY_EMPTY, n);
    --s.count;
    return;
  }
  // The oldest slot (at top) is given up; the entries from there to entry n
  // move one slot towards it, freeing the slot of entry n.
  for (int k = s.top; k < s.top + ring(s) - n; ++k)
    s.slots[static_cast<size_t>(wrap(s, k))] = s.slots[static_cast<size_t>(wrap(s, k + 1))];
  entry(s, n) = text;
  show_entry(n, text);
}

void list_entries(Stack &s, int n) {
  for (int k = clamp_entry(s, n); k >= 1; --k)
    if (const auto &e = entry(s, k)) show_entry(k, *e);
}

// The text after the first blank or tab of arg (that one blank skipped).
std::optional<std::string> after_blank(const std::string &arg) {
  const size_t b = arg.find_first_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  return arg.substr(b + 1);
}

// A dot command; the sentence to run, if any.
std::optional<std::string> dot_command(Stack &s, fdesc *file, int mode, const std::string &line, size_t dot) {
  const SavedFile f{file, mode};
  const std::string rest = line.substr(dot + 1);
  if (rest.empty()) {
    if (const auto &e = entry(s, 1)) show_entry(1, *e);
    return std::nullopt;
  }
  const char cmd = static_cast<char>(std::toupper(static_cast<unsigned char>(rest[0])));
  const std::string arg = rest.substr(1);
  const bool named = !arg.empty() && is_blank(static_cast<unsigned char>(arg[0]));
  std::string name;
  if (named) {
    const size_t b = arg.find_first_not_of(" \t");
    if (b != std::string::npos) name = arg.substr(b, arg.find_first_of(" \t", b) - b);
  }
  size_t p = 0;
  const std::optional<int> number = read_number(arg, p);
  const int n = clamp_entry(s, number.value_or(1));
  const std::string after_number = arg.substr(p);

  switch (cmd) {
  case '?':
    printmsg(kMsgHelp[mode ? 1 : 0]);
    return std::nullopt;
  case 'A': {
    std::optional<std::string> &e = entry(s, n);
    if (!e) {
      printmsg(KQMSG_STACK_ENTRY_EMPTY, n);
      return std::nullopt;
    }
    if (auto t = after_blank(after_number)) *e += *t;
    show_entry(n, *e);
    return std::nullopt;
  }
  case 'C':
    change_entry(s, n, after_number);
    return std::nullopt;
  case 'D':
    if (named && !name.empty()) {
      named_command(s, f, 'D', name);
      return std::nullopt;
    }
    delete_entry(s, n);
    return std::nullopt;
  case 'I': {
    const auto t = after_blank(after_number);
    if (!t || t->empty()) return std::nullopt;
    insert_entry(s, n, *t);
    return std::nullopt;
  }
  case 'L':
    if (named && !name.empty()) {
      named_command(s, f, 'L', name);
      return std::nullopt;
    }
    list_entries(s, number.value_or(0) > 0 ? *number : kListDefault[mode ? 1 : 0]);
    return std::nullopt;
  case 'R': {
    if (named && !name.empty()) {
      named_command(s, f, 'R', name);
      return std::nullopt;
    }
    const std::optional<std::string> e = entry(s, n);
    if (!e) {
      printmsg(KQMSG_STACK_ENTRY_EMPTY, n);
      return std::nullopt;
    }
    show_entry(n, *e);
    if (n != 1) {
      put_newest(s, *e);
      ++s.count;
    }
    return std::nullopt;
  }
  case 'S':
    save_command(s, f, arg);
    return std::nullopt;
  case 'U': {
    std::optional<std::string> &e = entry(s, n);
    if (!e) {
      printmsg(KQMSG_STACK_ENTRY_EMPTY, n);
      return std::nullopt;
    }
    *e = upper(*e);
    show_entry(n, *e);
    return std::nullopt;
  }
  case 'X': {
    if (mode == 1 && !number && !arg.empty()) {
      if (!named) return line; // handed back as it stands
      if (!ensure_editor_open(f)) return std::nullopt;
      if (store_sentence(s, mode, line)) return line;
      return std::nullopt;
    }
    const std::optional<std::string> e = entry(s, n);
    if (!e) {
      printmsg(KQMSG_STACK_ENTRY_EMPTY, n);
      return std::nullopt;
    }
    show_entry(n, *e);
    if (n != 1 && !store_sentence(s, mode, *e)) return std::nullopt;
    return *e;
  }
  default:
    warning(KQMSG_BAD_COMMAND, rest.c_str());
    return std::nullopt;
  }
}

void load_record(Stack &s, const std::string &record) {
  int loaded = 0;
  for (const std::string &line : fields_of(record)) {
    put_newest(s, line);
    ++loaded;
  }
  // Counted from what was there: a record longer than the ring, or one
  // loaded onto entries already stored, leaves a count that still covers
  // every entry.
  s.count += loaded;
}

std::string saved_stack_name(const char *name) {
  if (name && *name) return name;
  char *n = histname();
  std::string out(n);
  KQfree(n);
  return out;
}

struct OpenFile {
  fdesc fd{};
  bool ok = false;
  explicit OpenFile(const char *name) {
    ok = DBopenfile(&fd, 0, nullptr, static_cast<int>(std::strlen(name)), name) == 0;
  }
  ~OpenFile() {
    if (ok) DBclose(&fd);
  }
  OpenFile(const OpenFile &) = delete;
  OpenFile &operator=(const OpenFile &) = delete;
};

} // namespace

int history_depth() {
  return ring(stack(0));
}

std::string history_sentence(int i) {
  Stack &s = stack(0);
  if (i < 1 || i > ring(s)) return {};
  const auto &e = entry(s, i);
  return e ? *e : std::string();
}

bool history_load(const char *name) {
  OpenFile f(kSavedLists);
  if (!f.ok) return false;
  const std::optional<std::string> rec = read_record(&f.fd, saved_stack_name(name));
  if (!rec) return false;
  load_record(stack(0), *rec);
  return true;
}

} // namespace velmora::command

using namespace velmora::command;

extern "C" {

KQ_EXPORT STR kq_history(fdesc *file, int32_t length, unsigned char *text, int mode) {
  mode = mode ? 1 : 0;
  const std::string line(reinterpret_cast<const char *>(text), static_cast<size_t>(length > 0 ? length : 0));
  const size_t first = line.find_first_not_of(" \t");
  Stack &s = stack(mode);
  if (first == std::string::npos) {
    KQfree(text);
    return STR{0, nullptr};
  }
  if (line[first] != '.') {
    if (store_sentence(s, mode, line)) return STR{length, text};
    KQfree(text);
    return STR{0, nullptr};
  }
  KQfree(text);
  const std::optional<std::string> run = dot_command(s, file, mode, line, first);
  return run ? dup_str(*run) : STR{0, nullptr};
}

KQ_EXPORT void histinit(void) {
  Stack &s = stack(0);
  for (auto &slot : s.slots)
    slot.reset();
  s.top = 0;
  s.count = 0;
}

KQ_EXPORT char *histname(void) {
  const std::string n = "&&S." + at_text(AT_LOGNAME) + "." + at_text(AT_USERNO);
  auto *p = static_cast<char *>(KQmalloc(n.size() + 1));
  std::memcpy(p, n.c_str(), n.size() + 1);
  return p;
}

KQ_EXPORT void histload(const char *name) {
  velmora::command::history_load(name);
}

KQ_EXPORT void histsave(const char *name) {
  OpenFile f(kSavedLists);
  if (!f.ok) return;
  Stack &s = stack(0);
  std::string rec;
  bool first = true;
  for (int k = 0; k < ring(s); ++k) {
    const auto &e = s.slots[static_cast<size_t>(wrap(s, s.top + k))];
    if (!e || e->empty()) continue;
    if (!first) rec += static_cast<char>(AM);
    rec += *e;
    first = false;
  }
  int status = 0;
  DBwrite(&f.fd, to_str(saved_stack_name(name)), to_str(rec), 0, &status);
}

KQ_EXPORT int history_pop(int32_t length, const unsigned char *text) {
  Stack &s = stack(0);
  std::optional<std::string> &e = entry(s, 1);
  if (!e) return -1;
  e = std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(length > 0 ? length : 0));
  return 0;
}

KQ_EXPORT int history_open(fdesc *file, int report) {
  if (DBopenfile(file, 0, nullptr, static_cast<int>(std::strlen(kEditorFile)), kEditorFile) == 0) {
    state().editor_open = true;
    return 0;
  }
  if (report) warning(KQMSG_CANNOT_OPEN_FILE, kEditorFile);
  return 1;
}

KQ_EXPORT STR kq_history_list(void) {
  Stack &s = stack(0);
  std::string out;
  bool first = true;
  for (int n = 1; n <= ring(s); ++n) {
    const auto &e = entry(s, n);
    if (!e || e->empty()) continue;
    if (!first) out += static_cast<char>(AM);
    out += *e;
    first = false;
  }
  return dup_str(out);
}
}
