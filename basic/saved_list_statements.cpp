// Saved select lists from BASIC: res_list (a list name to the path of its
// file), set_list (a saved list made a select list), GETLIST, WRITELIST,
// READLIST and DELETELIST.
//
// A saved list is a text file, one id a line, in the directory that the
// account's VOC pointer "&SAVEDLISTS&" designates (the saved-list store,
// include/velmora/saved_lists.h, which the command-level list verbs use
// too). A name is one or two words: the list, and optionally the account
// whose saved lists are meant. The directory file's own name mapping keeps
// every name inside the directory. WRITELIST writes A FM B as "A\nB\n";
// READLIST reads line feeds, and carriage return plus line feed, back as
// field marks (its older opcode keeps the carriage returns). DELETELIST
// removes the one file of a list, never a directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "select_statements.h"
#include "velmora/dbwrite.h"
#include "velmora/file_services.h"
#include "velmora/index_update.h"
#include "velmora/nlstext.h"
#include "velmora/saved_lists.h"

namespace velmora::basic {

namespace {

enum Op : unsigned {
  kReadlist54 = 289,
  kReadlist = 345,
  kReadlists = 346,
};

constexpr std::size_t kGrowth = 512;

// A path from res_list, freed when the holder ends.
struct ListPath {
  char *path = nullptr;
  int32_t dirlen = 0;
  explicit ListPath(STR name) {
    int32_t status = 1;
    path = res_list(name, &dirlen, &status);
    if (status != 0) {
      KQfree(path);
      path = nullptr;
    }
  }
  ~ListPath() { KQfree(path); }
  ListPath(const ListPath &) = delete;
  ListPath &operator=(const ListPath &) = delete;
  bool ok() const { return path != nullptr; }
  std::string directory() const { return std::string(path, static_cast<std::size_t>(dirlen > 0 ? dirlen - 1 : 0)); }
};

// Statements that change saved lists wait while an administrator has
// suspended database updates, except inside a commit or an index update.
void wait_for_updates() {
  if (AK_update == 0) DBsuspend();
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Creates (or empties) a list's file: the directories its name holds are
// made when missing, the saved-lists directory itself never. The open
// descriptor, or -1 with errno set.
int create_list_file(const ListPath &p) {
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  int fd = ::open(p.path, flags, 0666);
  if (fd >= 0 || errno != ENOENT) return fd;
  const std::string path = p.path;
  const std::size_t last = path.rfind('/');
  const std::size_t first = static_cast<std::size_t>(p.dirlen);
  if (last == std::string::npos || last < first) return -1;
  for (std::size_t at = path.find('/', first); at != std::string::npos && at <= last; at = path.find('/', at + 1))
    if (::mkdir(path.substr(0, at).c_str(), 0777) != 0 && errno != EEXIST) return -1;
  return ::open(p.path, flags, 0666);
}

bool write_all(int fd, const unsigned char *p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// The whole file of a saved list; false when it cannot be opened or
// examined, or holds nothing.
bool read_list_file(const char *path, std::string &out) {
  Fd f;
  f.fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  out.clear();
  char piece[8192];
  for (;;) {
    const ssize_t n = ::read(f.fd, piece, sizeof piece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    out.append(piece, static_cast<std::size_t>(n));
  }
  return !out.empty();
}

// The text of a saved list as a dynamic array, and the number of line ends
// in it: each line feed a field mark (with cr_too each carriage return
// plus line feed too); the field mark of the final line end is dropped.
std::string lines_to_array(const std::string &file, bool cr_too, int32_t *line_ends) {
  std::string out;
  out.reserve(file.size());
  int32_t n = 0;
  for (std::size_t i = 0; i < file.size(); ++i) {
    const char c = file[i];
    if (c == '\n') {
      out += static_cast<char>(AM);
      ++n;
    } else if (cr_too && c == '\r' && i + 1 < file.size() && file[i + 1] == '\n') {
      out += static_cast<char>(AM);
      ++n;
      ++i;
    } else {
      out += c;
    }
  }
  // A last line without its line end keeps its last byte.
  if (!out.empty() && n > 0 && file.back() == '\n') out.pop_back();
  *line_ends = n;
  return out;
}

// READLIST from an active list: every id, with its positions when it has
// them, each followed by a field mark; the list is read to its end.
std::string active_list_array(sellist *list, int32_t *count) {
  std::string out;
  *count = 0;
  unsigned char *buf = nullptr;
  int32_t cap = 0;
  struct Free {
    unsigned char *&b;
    ~Free() { KQfree(b); }
  } free_buf{buf};
  for (;;) {
    int32_t middle = 0, value = 0, subvalue = 0, status = 0;
    const STR id = readnext(list, &middle, &value, &subvalue, &status, &buf, &cap);
    if (status != 0) break;
    if (out.capacity() - out.size() < static_cast<std::size_t>(id.length) + 32)
      out.reserve(out.capacity() + kGrowth + static_cast<std::size_t>(id.length));
    out.append(reinterpret_cast<const char *>(id.data), static_cast<std::size_t>(id.length));
    if (value != 0) {
      out += static_cast<char>(VM);
      out += std::to_string(value);
      out += static_cast<char>(SVM);
      out += std::to_string(middle);
      out += static_cast<char>(VM);
      out += std::to_string(subvalue);
    }
    out += static_cast<char>(AM);
    ++*count;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

void store_string(vdesc *target, const std::string &s) {
  store_text(target, STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))},
             false);
}

} // namespace

// getlist (287): the name; the list number (plain word) or the select-list
// variable (variant word) that receives the saved list.
void op_getlist() {
  vdesc *name_v = fetch_slot();
  vdesc *list_v = fetch_slot();
  Text name;
  if (!text_operand(name_v, name)) return;
  ListPath p(name.str());
  if (!p.ok()) {
    R.cond = 0;
    return;
  }
  if (!variant()) {
    sellist *list = list_number_operand(list_v);
    if (list != nullptr) R.cond = set_list(p.path, list);
    return;
  }
  sellist &scratch = scratch_list();
  SELclose(&scratch);
  R.cond = set_list(p.path, &scratch);
  if (R.cond) store_list(list_v, &scratch);
}

// del_list (288): the name of the saved list removed.
void op_deletelist() {
  vdesc *name_v = fetch_slot();
  wait_for_updates();
  Text name;
  if (!text_operand(name_v, name)) return;
  ListPath p(name.str());
  // Only the list's own file goes: a directory of that name stays.
  if (p.ok()) ::unlink(p.path);
}

// writelist (290): the dynamic array; the name (read as an input).
void op_writelist() {
  vdesc *array_v = fetch_slot();
  vdesc *name_v = fetch_slot();
  wait_for_updates();
  Text array, name;
  if (!text_operand(array_v, array) || !text_operand(name_v, name)) return;
  ListPath p(name.str());
  if (!p.ok()) return;
  // Every field mark but a last byte becomes a line end; one more ends the
  // file.
  const STR &a = array.str();
  std::vector<unsigned char> bytes(a.data, a.data + (a.length > 0 ? a.length : 0));
  for (std::size_t i = 0; i + 1 < bytes.size(); ++i)
    if (bytes[i] == AM) bytes[i] = '\n';
  bytes.push_back('\n');
  Fd f;
  f.fd = create_list_file(p);
  if (f.fd < 0 || !write_all(f.fd, bytes.data(), bytes.size())) {
    mfatal(KQMSG_CANNOT_CREATE_RECORD, p.directory().c_str());
    return;
  }
  if (::close(f.fd) != 0) {
    f.fd = -1;
    mfatal(KQMSG_CANNOT_CREATE_RECORD, p.directory().c_str());
    return;
  }
  f.fd = -1;
}

// 54readlist (289): the saved list's name; the array (line feeds become
// field marks). readlist (345): the same with carriage return plus line
// feed read as one line end, or (variant word) a list number whose active
// list is read to its end. readlists (346) adds the count of ids.
void op_readlist() {
  const unsigned op = opcode();
  vdesc *source_v = fetch_slot();
  vdesc *array_v = fetch_slot();
  vdesc *count_v = op == kReadlists ? fetch_slot() : nullptr;
  auto deliver = [&](bool found, const std::string &array, int32_t count) {
    R.cond = found ? 1 : 0;
    if (found)
      store_string(array_v, array);
    else
      store_empty(array_v);
    if (count_v != nullptr) store_integer(count_v, found ? count : 0);
  };
  if (op != kReadlist54 && variant()) {
    sellist *list = list_number_operand(source_v);
    if (list == nullptr) return;
    int32_t count = 0;
    const std::string array = active_list_array(list, &count);
    return deliver(count > 0, array, count);
  }
  Text name;
  if (!text_operand(source_v, name)) return;
  ListPath p(name.str());
  std::string file;
  if (!p.ok() || !read_list_file(p.path, file)) return deliver(false, {}, 0);
  int32_t line_ends = 0;
  const std::string array = lines_to_array(file, op != kReadlist54, &line_ends);
  deliver(true, array, line_ends);
}

} // namespace velmora::basic

using namespace velmora;
using namespace velmora::basic;

extern "C" {

KQ_EXPORT char *res_list(STR name, int32_t *dirlen, int32_t *status) {
  *status = 1;
  // The list's name, then an account's.
  const std::string text = name.length > 0 ? std::string(reinterpret_cast<const char *>(name.data),
                                                         static_cast<std::size_t>(name.length))
                                           : std::string();
  auto word = [&](std::size_t &at) {
    const std::size_t start = text.find_first_not_of(' ', at);
    if (start == std::string::npos) {
      at = text.size();
      return std::string();
    }
    const std::size_t end = text.find(' ', start);
    at = end == std::string::npos ? text.size() : end;
    return text.substr(start, at - start);
  };
  std::size_t at = 0;
  const std::string list = word(at);
  const std::string account = word(at);
  const std::string dir = query::savedlist_directory(account, true);
  if (dir.empty()) return nullptr;
  const std::string path = query::savedlist_path(dir, list, true);
  if (path.empty()) return nullptr;
  // The directory's length in the path as the operating system sees it.
  std::size_t shown = dir.size();
  if (NLSon && NLSos_opmap != nullptr) {
    int err = 0;
    STR m = NLSSTRmap(static_cast<int>(dir.size()), reinterpret_cast<const unsigned char *>(dir.data()), NLSos_opmap,
                      &err, 0);
    shown = static_cast<std::size_t>(m.length > 0 ? m.length : 0);
    KQfree(m.data);
  }
  *dirlen = static_cast<int32_t>(shown + 1);
  auto *out = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(out, path.c_str(), path.size() + 1);
  *status = 0;
  return out;
}

KQ_EXPORT int set_list(const char *path, sellist *list) {
  Fd f;
  f.fd = ::open(path, O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  SELclose(list);
  if (SELmake(list, st.st_size + 1 <= SELBUF_MAX ? 0 : 1) != 0) return 0;
  int32_t line_ends = 0;
  SELread_lines(list, f.fd, &line_ends);
  ::close(f.fd);
  f.fd = -1;
  const int32_t count = list->sl_count;
  if (SELactivate(list, nullptr) != 0) {
    SELclose(list);
    return 0;
  }
  list->sl_count = count;
  set_selected(count);
  return 1;
}

} // extern "C"
