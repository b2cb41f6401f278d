// The saved-list verbs and CLEARSELECT: GET.LIST loads a saved list into a
// numbered select list, SAVE.LIST writes one out and empties it,
// DELETE.LIST removes saved lists, CLEARSELECT empties numbered lists.
// Saved lists are record files of a directory file, one id a line
// (velmora/saved_lists.h).
#include "list_verbs_internal.h"

#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/dirfile.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/saved_lists.h"
#include "velmora/select.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

extern "C" int AK_update;

namespace velmora::command {
namespace {

constexpr char kSavedLists[] = "&SAVEDLISTS&";
constexpr char kCommandStackPrefix[] = "&&S.";
constexpr int kFlavourIdeal = 1, kFlavourPick = 2, kFlavourInformation = 4, kFlavourIn2 = 16, kFlavourRx = 64;

// A file descriptor closed when the holder ends.
class FdHolder {
public:
  explicit FdHolder(int fd) : fd_(fd) {}
  ~FdHolder() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdHolder(const FdHolder &) = delete;
  FdHolder &operator=(const FdHolder &) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return ::close(fd);
  }

private:
  int fd_;
};

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The path a VOC name (with its dictionary part) points at; empty when none.
std::string voc_path(const std::string &dict, const std::string &file) {
  if (!VOC.fd_isopen) DBopenvoc(&VOC);
  int keyword = 0;
  char *p = DBkeyfile(&VOC, static_cast<int>(dict.size()), dict.c_str(), static_cast<int>(file.size()),
                      file.c_str(), &keyword);
  if (p == nullptr || p == reinterpret_cast<char *>(-1)) return {};
  std::string path = p;
  KQfree(p);
  return path;
}

// Whether path is a directory; warning 10002 when it cannot be looked at.
// 1 a directory, 0 something else, -1 not there.
int directory_state(const std::string &path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    mwarning(KQMSG_OPEN_FAILED, path.c_str());
    return -1;
  }
  return S_ISDIR(st.st_mode) ? 1 : 0;
}

void not_directory(const std::string &dict, const std::string &file) {
  if (!dict.empty())
    printmsg(KQMSG_NOT_DIR_DICT, dict.c_str(), file.c_str());
  else
    printmsg(KQMSG_NOT_DIR, file.c_str());
}

// The list number after FROM or TO: 0 to 10, or a message (1427 missing,
// 1428 anything else) and nothing.
std::optional<int> list_number_word(SentenceWords &words) {
  const std::optional<std::string> w = words.next();
  if (!w) {
    printmsg(KQMSG_LIST_NO_NUMBER);
    return std::nullopt;
  }
  const std::optional<long> n = parse_integer(*w);
  if (!n || *n < 0 || *n >= SEL_NUMBERED) {
    printmsg(KQMSG_LIST_BAD_NUMBER, w->c_str());
    return std::nullopt;
  }
  return static_cast<int>(*n);
}

// Makes the default saved-lists file of the current account: its
// directory (at the path its VOC pointer gives, when it has one) and the
// pointer itself when it is missing. False after warning 20012.
bool create_default_file(const std::string &pointed) {
  std::error_code ec;
  std::filesystem::create_directory(pointed.empty() ? std::string(kSavedLists) : pointed, ec);
  bool ok = !ec;
  if (ok && pointed.empty()) {
    const std::string id = kSavedLists;
    const std::string rec = std::string("F") + static_cast<char>(AM) + kSavedLists;
    int status = 0;
    ok = VOC.fd_isopen && DBwrite(&VOC, view(id), view(rec), 0, &status) == 0;
  }
  if (!ok) warning(KQMSG_CANNOT_CREATE, kSavedLists);
  return ok;
}

// ---- GET.LIST -------------------------------------------------------------

struct GetListArgs {
  std::string file, list, account, dict;
  int n = 0;
  bool suppress = false;
  bool file_fixed = false;   // a dictionary keyword or the flavour fixed the file
  bool default_file = false; // the file is the default saved-lists file
};

// Parses the words of GET.LIST; false after a message.
bool parse_get_list(SentenceWords &words, GetListArgs &a) {
  const bool pick_like = Flavor == kFlavourIdeal || Flavor == kFlavourPick || Flavor == kFlavourIn2;
  auto to_clause = [&]() {
    const std::optional<int> n = list_number_word(words);
    if (!n) return false;
    a.n = *n;
    return true;
  };
  auto keyword_of = [](const std::optional<std::string> &w, bool quoted) {
    return w && !quoted ? voc_keyword(*w) : 0;
  };
  bool quoted = false;
  std::optional<std::string> w1 = pick_like ? words.next_token(&quoted) : words.next_token(&quoted);
  const int k1 = keyword_of(w1, quoted);
  if (pick_like) {
    if (w1) {
      if (k1 == kw::kTo) return to_clause();
      if (const auto d = dict_part(k1)) {
        a.dict = *d;
        bool q = false;
        const auto f = words.next_token(&q);
        if (!f) {
          printmsg(KQMSG_LIST_NO_FILE_NAME);
          return false;
        }
        a.file = *f;
        a.file_fixed = true;
      } else if (k1 == kw::kSuppress) {
        a.suppress = true;
        bool q = false;
        a.file = words.next_token(&q).value_or("");
      } else {
        a.file = *w1;
      }
      bool q = false;
      const auto l = words.next_token(&q);
      if (l) {
        if (!q && voc_keyword(*l) == kw::kTo) return to_clause();
        a.list = *l;
      }
    }
  } else {
    if (!w1) return true;
    if (k1 == kw::kTo) return to_clause();
    const auto w2 = words.next();
    if (Flavor == kFlavourInformation) {
      a.list = *w1;
      if (w2) {
        if (voc_keyword(*w2) == kw::kTo) return to_clause();
        a.account = *w1;
        a.list = *w2;
      }
    } else {
      a.file = kSavedLists;
      a.file_fixed = true;
      a.default_file = true;
      a.list = *w1;
      if (w2) {
        if (voc_keyword(*w2) == kw::kTo) return to_clause();
        a.account = *w2;
      }
    }
    if (k1 == kw::kSuppress) {
      a.suppress = true;
      a.file = w2.value_or("");
      a.account.clear();
      a.list.clear();
      a.default_file = false;
      a.file_fixed = false;
    }
  }
  // A TO clause may follow the list name; other words are ignored.
  while (const auto w = words.next())
    if (voc_keyword(*w) == kw::kTo) return to_clause();
  return true;
}

// With NLS on, a saved-lists directory must open as a file without a
// record-name map of its own; false after the message.
bool nls_directory(const std::string &dir, const std::string &dict, const std::string &file) {
  bool own_map = false;
  if (!query::savedlist_true_directory(dir, &own_map).empty()) return true;
  if (!own_map)
    printmsg(KQMSG_NO_SAVED_LISTS, file.c_str());
  else if (!dict.empty())
    printmsg(KQMSG_OWN_MAP_DICT, dict.c_str(), file.c_str());
  else
    printmsg(KQMSG_OWN_MAP, file.c_str());
  return false;
}

int get_list_failed(int n) {
  SELclose(&Select[n]);
  set_at_number(AT_SELECTED, -1);
  Select[n].sl_count = 0;
  return -1;
}

} // namespace

// GET.LIST [[DICT|PDICT|DATA] file] [name] [TO n] (the word order follows
// the account flavour).
int get_list_cmd(SentenceWords &words) {
  GetListArgs a;
  if (!parse_get_list(words, a)) return get_list_failed(a.n);
  if (a.list.empty()) {
    if (a.file_fixed) {
      a.list = default_list_name();
    } else {
      a.list = a.file.empty() ? default_list_name() : a.file;
      a.file = kSavedLists;
      a.default_file = true;
    }
  }
  if (a.file == kSavedLists && a.dict.empty()) a.default_file = true;
  std::string dir;
  if (!a.account.empty()) {
    dir = query::savedlist_directory(a.account);
    if (dir.empty()) return get_list_failed(a.n);
  } else {
    dir = voc_path(a.dict, a.file);
    if (dir.empty()) {
      printmsg(KQMSG_NO_SAVED_LISTS, a.file.c_str());
      return get_list_failed(a.n);
    }
  }
  const int state = directory_state(dir);
  if (state < 0) return get_list_failed(a.n);
  if (state == 0) {
    not_directory(a.dict, a.file);
    return get_list_failed(a.n);
  }
  if (!nls_directory(dir, a.dict, a.file)) return get_list_failed(a.n);
  const std::string path = query::savedlist_path(dir, a.list);
  if (path.empty()) return get_list_failed(a.n);
  FdHolder fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno != ENOENT) {
      mwarning(KQMSG_OPEN_FAILED, path.c_str());
    } else if (a.default_file) {
      printmsg(KQMSG_NO_SAVED_LIST, a.list.c_str());
    } else if (!a.dict.empty()) {
      printmsg(KQMSG_LIST_NO_RECORD_DICT, a.list.c_str(), a.dict.c_str(), a.file.c_str());
    } else {
      printmsg(KQMSG_LIST_NO_RECORD, a.list.c_str(), a.file.c_str());
    }
    return get_list_failed(a.n);
  }
  sellist &list = Select[a.n];
  SELclose(&list);
  if (SELmake(&list, 0) != 0) return get_list_failed(a.n);
  int32_t lines = 0;
  SELread_lines(&list, fd.get(), &lines);
  fd.release();
  // Every id counts, also a last line without its line end.
  const int32_t count = list.sl_count;
  if (count == 0) {
    SELclose(&list);
    printmsg(KQMSG_LIST_NO_IDS);
    printmsg(KQMSG_LIST_CLEARED, a.n);
    set_at_number(AT_SELECTED, 0);
    return 0;
  }
  if (SELactivate(&list, nullptr) != 0) return get_list_failed(a.n);
  if (!a.suppress) printmsg(KQMSG_LIST_COUNT, count, a.n);
  set_at_number(AT_SELECTED, count);
  list.sl_count = count;
  return count;
}

int verb_get_list(SentenceWords &words) {
  return get_list_cmd(words);
}

// SAVE.LIST [[DICT|PDICT|DATA] file] [name] [FROM n]
int save_list_cmd(SentenceWords &words) {
  std::string dict, file, name;
  std::optional<std::string> w1;
  bool dict_file = false; // the file was named after a dictionary keyword
  int n = 0;
  bool ok = true;
  auto from_clause = [&]() {
    const std::optional<int> v = list_number_word(words);
    if (!v) return false;
    n = *v;
    return true;
  };
  bool quoted = false;
  const std::optional<std::string> first = words.next_token(&quoted);
  const int k1 = first && !quoted ? voc_keyword(*first) : 0;
  bool read_name = first.has_value();
  if (first && dict_part(k1)) {
    dict = *dict_part(k1);
    const auto f = words.next_token(&quoted);
    if (!f) {
      printmsg(KQMSG_LIST_NO_FILE_NAME);
      ok = false;
      read_name = false;
    } else {
      file = *f;
      dict_file = true;
    }
  } else if (first && k1 == kw::kFrom) {
    ok = from_clause();
    read_name = false;
  } else if (first) {
    w1 = first;
  }
  if (ok && read_name) {
    const auto w2 = words.next_token(&quoted);
    if (w2 && !quoted && voc_keyword(*w2) == kw::kFrom) {
      ok = from_clause();
    } else if (w2) {
      name = *w2;
      // A further FROM starts the number; other words are ignored.
      while (const auto w = words.next())
        if (voc_keyword(*w) == kw::kFrom) {
          ok = from_clause();
          break;
        }
    }
  }
  if (!ok) {
    SELclose(&Select[n]);
    return -1;
  }
  bool default_file = false;
  if (name.empty() && dict_file) {
    name = default_list_name();
  } else if (name.empty()) {
    name = w1.value_or(default_list_name());
    file = kSavedLists;
    default_file = true;
  } else if (!dict_file) {
    file = *w1;
  }
  sellist &list = Select[n];
  auto failed = [&]() {
    SELclose(&list);
    return -1;
  };
  // Saving waits while database updates are suspended, except inside an
  // index update.
  if (AK_update == 0) DBsuspend();
  std::string dir = voc_path(dict, file);
  if (dir.empty() && !default_file) {
    printmsg(KQMSG_NO_SAVED_LISTS, file.c_str());
    return failed();
  }
  // The default saved-lists file is made when it is missing: its VOC
  // pointer, its directory, or both.
  struct stat st;
  if (default_file && (dir.empty() || (::stat(dir.c_str(), &st) != 0 && errno == ENOENT))) {
    if (!create_default_file(dir)) return failed();
    dir = voc_path(dict, file);
    if (dir.empty()) {
      printmsg(KQMSG_NO_SAVED_LISTS, file.c_str());
      return failed();
    }
  }
  const int state = directory_state(dir);
  if (state < 0) return failed();
  if (state == 0) {
    not_directory(dict, file);
    return failed();
  }
  if (!nls_directory(dir, dict, file)) return failed();
  const std::string path = query::savedlist_path(dir, name);
  if (path.empty()) return failed();
  if (list.sl_state == SEL_EMPTY &&
      (Flavor == kFlavourInformation || Flavor == kFlavourRx || Flavor == kFlavourIdeal)) {
    struct stat st;
    const bool exists = ::stat(path.c_str(), &st) == 0 || errno != ENOENT;
    if (exists) {
      printmsg(KQMSG_LIST_EMPTY, n);
      if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        warning(KQMSG_DELETE_FAILED, std::strerror(errno), path.c_str());
    } else if (Flavor == kFlavourIdeal) {
      return failed();
    }
  }
  FdHolder fd(query::savedlist_create_file(path));
  if (fd.get() < 0) {
    mwarning(KQMSG_OPEN_FAILED, path.c_str());
    return failed();
  }
  int32_t count = 0;
  if (list.sl_state != SEL_EMPTY) {
    if (list.sl_state == SEL_BUILDING && SELactivate(&list, nullptr) != 0) return failed();
    if (SELwrite_lines(&list, fd.get(), &count) != 0) {
      warning(KQMSG_HANDLE_NOT_READY, std::strerror(errno));
      return failed();
    }
  }
  SELclose(&list);
  if (fd.release() != 0) {
    warning(KQMSG_HANDLE_NOT_READY, std::strerror(errno));
    return -1;
  }
  if (default_file)
    printmsg(KQMSG_LIST_SAVED, count, name.c_str());
  else if (dict.empty())
    printmsg(KQMSG_LIST_SAVED_FILE, count, name.c_str(), file.c_str());
  else
    printmsg(KQMSG_LIST_SAVED_DICT, count, name.c_str(), dict.c_str(), file.c_str());
  return count;
}

int verb_save_list(SentenceWords &words) {
  return save_list_cmd(words);
}

// DELETE.LIST [name ... | *]
int verb_delete_list(SentenceWords &words) {
  OpenFile file;
  if (!file.open("", kSavedLists)) {
    printmsg(KQMSG_NO_SAVED_LISTS, kSavedLists);
    return -1;
  }
  bool all_done = true;
  auto delete_one = [&](const std::string &name) {
    int status = 1;
    STR probe = DBprobe(file.fd(), view(name), &status);
    if (probe.data && probe.length > 0) KQfree(probe.data);
    if (status != 0) {
      printmsg(KQMSG_NO_SAVED_LIST, name.c_str());
      all_done = false;
    } else if (DBdelete(file.fd(), view(name), 0) != 0) {
      printmsg(KQMSG_LIST_CANNOT_DELETE, name.c_str());
      all_done = false;
    } else {
      printmsg(KQMSG_LIST_DELETED, name.c_str());
    }
  };
  std::vector<std::string> names;
  bool quoted = false;
  std::optional<std::string> w = words.next_token(&quoted);
  if (!w) {
    delete_one(default_list_name());
    return all_done ? 0 : -1;
  }
  const bool first_star = !quoted && *w == "*";
  while (w) {
    names.push_back(*w);
    w = words.next_token(&quoted);
  }
  if (first_star && names.size() == 1) {
    // Every saved list, but never the saved command stacks.
    bool failed = false;
    const std::vector<std::string> ids = file_ids(file.fd(), &failed);
    if (failed) {
      printmsg(KQMSG_LIST_SCAN_FAILED, kSavedLists);
      return -1;
    }
    for (const std::string &id : ids)
      if (id.rfind(kCommandStackPrefix, 0) != 0) delete_one(id);
    return all_done ? 0 : -1;
  }
  for (const std::string &name : names)
    delete_one(name);
  return all_done ? 0 : -1;
}

// CLEARSELECT [n | ALL]
int verb_clearselect(SentenceWords &words) {
  const std::optional<std::string> w = words.next();
  if (w && voc_keyword(*w) == kw::kAll) {
    for (int n = 0; n < SEL_NUMBERED; ++n)
      if (Select[n].sl_state != SEL_EMPTY) {
        SELclose(&Select[n]);
        printmsg(KQMSG_LIST_CLEARED, n);
      }
    return 0;
  }
  int n = 0;
  if (w) {
    const std::optional<long> v = parse_integer(*w);
    if (!v || *v < 0 || *v >= SEL_NUMBERED) {
      warning(KQMSG_LIST_RANGE, w->c_str());
      return -1;
    }
    n = static_cast<int>(*v);
  }
  if (Select[n].sl_state != SEL_EMPTY) {
    SELclose(&Select[n]);
    printmsg(KQMSG_LIST_CLEARED, n);
  } else if (w) {
    warning(KQMSG_LIST_EMPTY, n);
  }
  return 0;
}

} // namespace velmora::command
