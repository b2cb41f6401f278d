// The saved-list store: where an account's saved lists live, how a list
// name becomes a file, opening a saved list for reading or writing, and
// reading any list id by id for the set verbs.
//
// A list name is a record id of the directory file "&SAVEDLISTS&"; the
// directory file's own id-to-name mapping (kq_to_unix) escapes "/", "." and
// "..", so a name can never reach a file outside that directory.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "select_internal.h"
#include "select_spill.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dirfile.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqpaths.h"
#include "velmora/file_services.h"
#include "velmora/mf.h"
#include "velmora/nlstext.h"
#include "velmora/saved_lists.h"

namespace velmora::query {
namespace {

constexpr char kSavedLists[] = "&SAVEDLISTS&";
constexpr int kIdStep = 80;               // growth of an id buffer

std::string text(STR s) {
  return s.length > 0 && s.data
             ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
             : std::string();
}

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// A path that is neither absolute nor a network path is relative.
bool is_relative(const std::string &p) {
  if (p.size() >= 2 && p[1] == ':') return false;
  if (p.size() >= 2 && (p[0] == '/' || p[0] == '\\') && (p[1] == '/' || p[1] == '\\')) return false;
  return p.empty() || (p[0] != '/' && p[0] != '\\');
}

// An account's directory from the account registry; empty when unknown.
std::string account_directory(const std::string &account) {
  char *dir = getacct(view(account));
  if (dir == nullptr) return {};
  std::string d = dir;
  KQfree(dir);
  return d;
}

// The VOC descriptor of another account, closed when the holder ends.
class AccountVoc {
public:
  explicit AccountVoc(const std::string &directory) {
    // An open descriptor owns its path; a failed open leaves it to us.
    const std::string path = directory + "/VOC";
    auto *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    int status = 0;
    open_ = DBopen(&fd_, p, &status, 0) != 0;
    if (!open_) KQfree(p);
  }
  ~AccountVoc() {
    if (open_) DBclose(&fd_);
  }
  AccountVoc(const AccountVoc &) = delete;
  AccountVoc &operator=(const AccountVoc &) = delete;
  bool open() const { return open_; }
  fdesc *fd() { return &fd_; }

private:
  fdesc fd_{};
  bool open_ = false;
};

// The path the VOC pointer "&SAVEDLISTS&" of voc names; empty when none.
std::string lookup_pointer(fdesc *voc) {
  int keyword = 0;
  char *p = DBkeyfile(voc, 0, "", static_cast<int>(std::strlen(kSavedLists)), kSavedLists, &keyword);
  if (p == nullptr || p == reinterpret_cast<char *>(-1)) return {};
  std::string path = p;
  KQfree(p);
  return path;
}

// Creates the record file for writing, emptied; a missing directory on the
// way is made once. The open descriptor, or -1 with errno set.
} // namespace

int savedlist_create_file(const std::string &path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0 && errno == ENOENT) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash > 0) {
      // The record's name may hold sub-directories of a long name: make
      // every missing directory on the way.
      for (size_t p = path.find('/', 1); p != std::string::npos && p <= slash; p = path.find('/', p + 1))
        ::mkdir(path.substr(0, p).c_str(), 0777);
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    }
  }
  return fd;
}

std::string savedlist_true_directory(const std::string &directory, bool *own_map) {
  *own_map = false;
  if (!NLSon) return directory;
  fdesc fd{};
  auto *p = static_cast<char *>(KQmalloc(directory.size() + 1));
  std::memcpy(p, directory.c_str(), directory.size() + 1);
  int status = 0;
  if (DBopen(&fd, p, &status, 0) == 0) {
    KQfree(p);
    return {};
  }
  *own_map = fd.fd_mapin != nullptr || fd.fd_mapout != nullptr;
  DBclose(&fd);
  // The descriptor holds the path in the operating system's characters;
  // the directory stays in the engine's, so that the list's whole path is
  // mapped once.
  return *own_map ? std::string() : directory;
}

std::string savedlist_directory(const std::string &account, bool quiet) {
  std::string path;
  if (account.empty()) {
    if (!VOC.fd_isopen) DBopenvoc(&VOC);
    path = VOC.fd_isopen ? lookup_pointer(&VOC) : std::string();
    if (path.empty()) {
      if (!quiet) printmsg(KQMSG_NO_SAVED_LISTS, kSavedLists);
      return {};
    }
  } else {
    const std::string dir = account_directory(account);
    if (dir.empty()) {
      if (!quiet) printmsg(KQMSG_UNKNOWN_ACCOUNT, account.c_str());
      return {};
    }
    AccountVoc voc(dir);
    if (!voc.open()) {
      if (!quiet) warning(KQMSG_ACCOUNT_VOC, account.c_str());
      return {};
    }
    path = lookup_pointer(voc.fd());
    if (path.empty()) {
      if (!quiet) printmsg(KQMSG_ACCOUNT_POINTER, kSavedLists, account.c_str());
      return {};
    }
    if (is_relative(path)) path = dir + "/" + path;
  }
  // With NLS on the directory is the file layer's: one with a name map of
  // its own is refused.
  bool own_map = false;
  std::string true_path = savedlist_true_directory(path, &own_map);
  if (true_path.empty() && !quiet) {
    if (own_map && !account.empty())
      printmsg(KQMSG_OWN_MAP_ACCOUNT, kSavedLists, account.c_str());
    else if (own_map)
      printmsg(KQMSG_OWN_MAP, kSavedLists);
    else if (!account.empty())
      printmsg(KQMSG_ACCOUNT_POINTER, kSavedLists, account.c_str());
    else
      printmsg(KQMSG_NO_SAVED_LISTS, kSavedLists);
  }
  return true_path;
}

std::string savedlist_path(const std::string &directory, const std::string &name, bool quiet) {
  char *file = kq_to_unix(directory.c_str(), name.c_str());
  std::string path = directory + "/" + (file ? file : "");
  KQfree(file);
  if (!NLSon || NLSos_opmap == nullptr) return path;
  // The path in the operating system's characters; one the map cannot
  // carry is refused.
  int err = 0;
  STR m = NLSSTRmap(static_cast<int>(path.size()), reinterpret_cast<const unsigned char *>(path.data()),
                    NLSos_opmap, &err, 0);
  std::string mapped = m.data != nullptr ? std::string(reinterpret_cast<const char *>(m.data),
                                                       static_cast<std::size_t>(m.length))
                                         : std::string();
  KQfree(m.data);
  if (err != 0 || mapped.empty()) {
    if (!quiet) warning(KQMSG_UNMAPPED_PATH, path.c_str());
    return {};
  }
  return mapped;
}

} // namespace velmora::query

namespace velmora::query {
namespace {

// The next id of a list into id: from its spill file up to a line feed (a
// carriage return before it dropped), or from its buffer up to a field
// mark. False when the list holds no more.
bool next_line(sellist *list, std::string &id) {
  bool got = false;
  if (list->sl_mf != nullptr) {
    spill_check(list);
    FILE *f = list->sl_mf->mf_stream;
    for (int c; (c = std::getc(f)) != EOF;) {
      got = true;
      if (c == '\n') {
        if (!id.empty() && id.back() == '\r') id.pop_back();
        break;
      }
      id.push_back(static_cast<char>(c));
    }
    if (got && std::feof(f) && !id.empty() && id.back() == '\r') id.pop_back();
  } else if (list->sl_buf != nullptr) {
    if (list->sl_pos == nullptr) list->sl_pos = list->sl_buf;
    const unsigned char *stop = list->sl_buf + list->sl_used;
    while (list->sl_pos < stop) {
      const unsigned char c = *list->sl_pos++;
      got = true;
      if (c == AM) break;
      id.push_back(static_cast<char>(c));
    }
  }
  return got;
}

} // namespace
} // namespace velmora::query

using namespace velmora;
using namespace velmora::query;

extern "C" {

KQ_EXPORT int savedlist_open(sellist *list, const STR *account, STR name, int mode) {
  const std::string acct = account ? text(*account) : std::string();
  const std::string dir = savedlist_directory(acct);
  if (dir.empty()) return -1;
  const std::string path = savedlist_path(dir, text(name));
  if (path.empty()) return -1;
  // An empty name would name the directory itself, which is no list.
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    mwarning(KQMSG_OPEN_FAILED, path.c_str());
    return -1;
  }
  if (mode == 1) {
    const int fd = savedlist_create_file(path);
    if (fd < 0) {
      mwarning(KQMSG_OPEN_FAILED, path.c_str());
      return -1;
    }
    ::close(fd);
  }
  // The file becomes the list's source; it belongs to the user and stays
  // when the list is closed.
  if (SELactivate(list, path.c_str()) != 0) return -1;
  list->sl_flags |= SEL_FLAG_USERFILE;
  list->sl_keep = 1;
  return 0;
}

KQ_EXPORT int savedlist_exists(const STR *account, STR name) {
  std::string dir = kSavedLists;
  const std::string acct = account ? text(*account) : std::string();
  if (!acct.empty()) {
    const std::string a = account_directory(acct);
    if (a.empty()) return -1;
    dir = a + "/" + kSavedLists;
  }
  const std::string path = savedlist_path(dir, text(name));
  if (path.empty()) return -1;
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) return 1;
  return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
}

KQ_EXPORT STR listset_next_id(sellist *list, int *end) {
  *end = 0;
  if (list->sl_state == SEL_EMPTY) {
    *end = 1;
    return STR{0, nullptr};
  }
  if (list->sl_state == SEL_BUILDING && SELactivate(list, nullptr) != 0) {
    *end = 1;
    return STR{0, nullptr};
  }
  std::string id;
  id.reserve(kIdStep);
  bool got = false;
  for (;;) {
    list->sl_state = SEL_READING;
    got = next_line(list, id);
    // A file-scan list takes its next group.
    if (got || list->sl_scanfile == nullptr || !refill_scan(list)) break;
  }
  if (!got) {
    SELclose(list);
    *end = 1;
    return STR{0, nullptr};
  }
  auto *data = static_cast<unsigned char *>(KQmalloc(id.size() + 1));
  if (!id.empty()) std::memcpy(data, id.data(), id.size());
  return STR{static_cast<int32_t>(id.size()), data};
}

} // extern "C"
