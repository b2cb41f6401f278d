// Registering a file and its secondary indexes for transaction logging
// (log_act) and taking them out again (log_deact).
//
// A registration is a record of "KQ.TRANS" in the home directory, keyed by
// its number (1 to 999999): {1 account, 2 file name as shown, 3 state "1"
// active or "0" inactive, 4 full path}. The same number stands in header
// field 60 of the file, which the file layer loads into fd_logid at open
// and by which the log layer treats the file as logged; both places are
// kept in step here. "CURR.COUNT" of "D_KQ.TRANS" (field 2) records the
// last number issued: a new number is taken while this process holds the
// update lock on that record, so that two registrations at once never get
// the same number.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "record_text.h"
#include "velmora/admin_utilities.h"
#include "velmora/btree.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/file_select.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/fileinfo.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/kqpaths.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/mf.h"
#include "velmora/nlsmap.h"
#include "velmora/select.h"
#include "velmora/service.h"
#include "velmora/sqlinfo.h"
#include "velmora/terminal_input.h"

namespace velmora::admin {
namespace {

constexpr char kAccessName[] = "LOG_ACT";
constexpr char kAccountFile[] = "KQ.ACCOUNT";
constexpr char kTransFile[] = "KQ.TRANS";
constexpr char kTransDict[] = "D_KQ.TRANS";
constexpr char kCounterId[] = "CURR.COUNT";
constexpr int kAccountDirField = 11;
constexpr int kCounterField = 2;
// The fields of a registration record.
constexpr int kAccountField = 1, kShownField = 2, kStateField = 3, kPathField = 4;
constexpr char kActive[] = "1", kInactive[] = "0";
// Numbers run from 1 to 999999; the search for a free one stops here.
constexpr int kNumberLimit = 1000000;
constexpr int kHeaderWriteAttempts = 10;
constexpr int kCounterLock = LK_READU | LK_READ;

enum class Op { Activate, Deactivate };
// What a step leaves for the rest of the call: go on with the next file,
// or end the whole operation.
enum class Next { Go, End };
enum class Stamp { Done, SeekFailed, WriteFailed };

int field_count(std::string_view s) {
  int n = 1;
  for (char c : s)
    if (c == static_cast<char>(AM)) ++n;
  return n;
}

// The home directory with its trailing "/".
std::string home_prefix() {
  std::string home = DBshmseg != nullptr ? ms_home(DBshmseg) : nt_kqrptr();
  if (!home.empty() && home.back() != '/') home += '/';
  return home;
}

// Writes the number into header field 60 through the descriptor's handle:
// the seek repeated while it is interrupted, the write retried from the
// same position at most ten times in all.
Stamp stamp_header(fdesc *fd, int32_t number) {
  MFcheck(&fd->fd_mf);
  const auto place = velmora::storage::header_field(fd->fd_layout, FH_LOGID);
  const off_t at = place && place->present() ? place->offset : 276;
  const int h = fd->fd_mf.mf_fd;
  off_t pos;
  do {
    pos = ::lseek(h, at, SEEK_SET);
  } while (pos < 0 && errno == EINTR);
  if (pos != at) return Stamp::SeekFailed;
  unsigned char bytes[4];
  store_le32(bytes, static_cast<uint32_t>(number));
  ssize_t n = -1;
  for (int attempt = 0; attempt < kHeaderWriteAttempts; ++attempt) {
    n = ::write(h, bytes, sizeof bytes);
    if (n >= 0 || errno != EINTR) break;
    while (::lseek(h, at, SEEK_SET) < 0 && errno == EINTR) {
    }
  }
  if (n > 0) fd->fd_logid = number;
  return n > 0 ? Stamp::Done : Stamp::WriteFailed;
}

// A "No" to a question: its first letter, upper-cased.
bool declined() {
  STR reply = velmora::input(0, 0, 0);
  return reply.length > 0 && (reply.data[0] & ~0x20) == 'N';
}

class Registration {
public:
  Registration(Op op, const char *account, const char *name, int kind, bool interactive)
      : op_(op), account_(account != nullptr ? account : ""), name_(name != nullptr ? name : ""),
        kind_(kind), interactive_(interactive) {}
  ~Registration() {
    if (locked_) DBfsemv(file_.fd());
  }
  Registration(const Registration &) = delete;
  Registration &operator=(const Registration &) = delete;

  void run() {
    work();
    printmsg(op_ == Op::Activate ? KQMSG_LOGREG_ACT_END : KQMSG_LOGREG_DEACT_END);
  }

private:
  void work() {
    if (!open_system_files() || !enter_account() || !open_file()) return;
    fdesc *fd = file_.fd();
    if (fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS) {
      printmsg(KQMSG_LOGREG_DIRECTORY_FILE, name_.c_str());
      return;
    }
    if (!qualifier_.empty()) {
      char *path = DBkeyfile(&VOC, static_cast<int>(qualifier_.size()), qualifier_.c_str(),
                             static_cast<int>(name_.size()), name_.c_str(), nullptr);
      if (path == nullptr || path == reinterpret_cast<char *>(-1)) {
        printmsg(KQMSG_NO_SAVED_LISTS, name_.c_str());
        return;
      }
      shown_ = path;
      KQfree(path);
    } else {
      shown_ = name_;
    }
    int held = 0;
    if (DBfsemp(fd, LK_FX, &held, 0) != 0) {
      printmsg(KQMSG_LOGREG_FILE_LOCK, shown_.c_str());
      return;
    }
    locked_ = true;

    STR names{0, nullptr};
    const int32_t count = DBindex_info(fd, &names, STR{0, nullptr}, nullptr, 0);
    const std::string index_names = take(names);
    announce_file();
    if (handle(fd, shown_, full_path(fd)) == Next::End) return;
    for (int32_t k = 1; k <= count && k <= field_count(index_names); ++k) {
      const std::string index = field(index_names, k);
      STR info{0, nullptr};
      DBindex_info(fd, &info, view(index), nullptr, 1);
      std::string path = value(take(info), 1, 5);
      for (char &c : path)
        if (c == '\\') c = '/';
      const std::string shown = last_two_components(path);
      // An index opened through a relative path is registered by its full
      // path, as its file is.
      const std::string full = take(make_fullpath(path.c_str(), view(account_dir_)));
      index_.close();
      int status = 0;
      char *p = dup_cstr(path);
      if (DBopen_acl(index_.fd(), p, &status, DBO_KEEP_MANAGED, kAccessName) != 1) {
        printmsg(KQMSG_OPERATION_FAILED);
        printmsg(KQMSG_NO_DICT, shown.c_str());
        return;
      }
      index_.adopt();
      printmsg(op_ == Op::Activate ? KQMSG_LOGREG_ACT_INDEX : KQMSG_LOGREG_DEACT_INDEX, shown.c_str(),
               account_.c_str());
      if (handle(index_.fd(), shown, full) == Next::End) return;
    }
  }

  bool open_system_files() {
    const std::string home = home_prefix();
    const auto open = [&](OpenedFile &f, const char *name) {
      if (f.open(home + name)) return true;
      printmsg(KQMSG_OPERATION_FAILED);
      printmsg(KQMSG_CANNOT_CREATE_RECORD, (home + name).c_str());
      return false;
    };
    return open(accounts_, kAccountFile) && open(trans_, kTransFile) &&
           (op_ != Op::Activate || open(counter_, kTransDict));
  }

  bool enter_account() {
    int status = 0;
    const std::string rec = accounts_.read(account_, &status);
    if (status != 0) {
      printmsg(KQMSG_LOGREG_NO_ACCOUNT, account_.c_str());
      return false;
    }
    account_dir_ = field(rec, kAccountDirField);
    if (account_dir_.empty()) {
      printmsg(KQMSG_LOGREG_NO_ACCOUNT_DIR, account_.c_str());
      return false;
    }
    if (::chdir(account_dir_.c_str()) != 0) {
      const int e = errno;
      printmsg(KQMSG_OPERATION_FAILED);
      warning(KQMSG_CANNOT_MOVE, std::strerror(e), account_dir_.c_str());
      return false;
    }
    qualifier_ = kind_ == LOGREG_DICT ? "DICT" : kind_ == LOGREG_PDICT ? "PDICT" : "";
    return true;
  }

  // The file through the account's VOC, else the name as a path.
  bool open_file() {
    if (VOC.fd_isopen) DBclose(&VOC);
    int status = 0;
    const int r = DBopenfile_acl(file_.fd(), static_cast<int>(qualifier_.size()),
                                 qualifier_.empty() ? nullptr : qualifier_.c_str(), static_cast<int>(name_.size()),
                                 name_.c_str(), &status, kAccessName);
    bool opened = r == 0;
    if (r == 2) opened = DBopen_acl(file_.fd(), dup_cstr(name_), &status, DBO_KEEP_MANAGED, kAccessName) == 1;
    if (!opened) {
      printmsg(KQMSG_OPERATION_FAILED);
      printmsg(qualifier_.empty() ? KQMSG_NO_DICT : KQMSG_NO_DICTIONARY, name_.c_str());
      return false;
    }
    file_.adopt();
    return true;
  }

  void announce_file() {
    if (qualifier_.empty())
      printmsg(op_ == Op::Activate ? KQMSG_LOGREG_ACT_FILE : KQMSG_LOGREG_DEACT_FILE, shown_.c_str(),
               account_.c_str());
    else
      printmsg(op_ == Op::Activate ? KQMSG_LOGREG_ACT_DICT : KQMSG_LOGREG_DEACT_DICT, qualifier_.c_str(),
               name_.c_str(), account_.c_str());
  }

  // A data file's or dictionary's path through the operating system's input
  // map, made absolute against the account directory.
  std::string full_path(fdesc *fd) const {
    const char *p = fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
    std::string path = p;
    if (NLSos_ipmap != nullptr) {
      int err = 0;
      path = take(NLSSTRmap(static_cast<int>(path.size()), reinterpret_cast<const unsigned char *>(path.data()),
                            NLSos_ipmap, &err, 0));
      if (const size_t nul = path.find('\0'); nul != std::string::npos) path.resize(nul);
    }
    return take(make_fullpath(path.c_str(), view(account_dir_)));
  }

  static std::string last_two_components(const std::string &path) {
    const size_t last = path.rfind('/');
    if (last == std::string::npos || last == 0) return path;
    const size_t before = path.rfind('/', last - 1);
    return before == std::string::npos ? path : path.substr(before + 1);
  }

  // The registration record that belongs to the file: its field 4 is the
  // file's full path (one trailing NUL ignored) and the file carries no
  // number or this record's. False when a record could not be read.
  bool find_record(const std::string &full, int32_t logid, std::string &key, std::string &rec) {
    key.clear();
    sellist list;
    SELinit(&list);
    struct ListGuard {
      sellist &l;
      ~ListGuard() { SELclose(&l); }
    } guard{list};
    if (sselect(trans_.fd(), &list, 0) != 0) return true;
    for (;;) {
      int32_t end = 0;
      STR id = readnext(&list, nullptr, nullptr, nullptr, &end, nullptr, nullptr);
      if (end != 0) {
        KQfree(id.data);
        return true;
      }
      const std::string k = take(id);
      int status = 0;
      std::string r = trans_.read(k, &status);
      if (status == 1) continue;
      if (status != 0) {
        printmsg(KQMSG_OPERATION_FAILED);
        mwarning(KQMSG_RECORD_UNREADABLE, k.c_str());
        return false;
      }
      std::string path = field(r, kPathField);
      if (!path.empty() && path.back() == '\0') path.pop_back();
      if (path == full && (logid == 0 || std::to_string(logid) == k)) {
        key = k;
        rec = std::move(r);
        return true;
      }
    }
  }

  Next handle(fdesc *fd, const std::string &shown, const std::string &full) {
    std::string key, rec;
    if (!find_record(full, fd->fd_logid, key, rec)) return Next::End;
    return op_ == Op::Activate ? activate(fd, shown, full, key, rec) : deactivate(fd, shown, key, rec);
  }

  bool rewrite(const std::string &key, const std::string &rec) {
    if (trans_.write(key, rec)) return true;
    printmsg(KQMSG_OPERATION_FAILED);
    printmsg(KQMSG_RECORD_UNWRITABLE, key.c_str());
    return false;
  }

  Next activate(fdesc *fd, const std::string &shown, const std::string &full, const std::string &key,
                std::string &rec) {
    if (key.empty()) return register_new(fd, shown, full);
    const std::string state = field(rec, kStateField);
    const bool numbered = fd->fd_logid != 0;
    if (state != kActive && state != kInactive) {
      printmsg(KQMSG_LOGREG_BAD_STATE, shown.c_str());
      return Next::End;
    }
    if (numbered && state == kActive) {
      printmsg(KQMSG_LOGREG_ACTIVE, shown.c_str());
      return Next::Go;
    }
    if (numbered) { // inactive, yet the header carries the number
      printmsg(KQMSG_OPERATION_FAILED);
      printmsg(KQMSG_LOGREG_REACTIVATED, shown.c_str());
      set_field(rec, kStateField, kActive);
      rewrite(key, rec);
      return Next::Go;
    }
    const bool active = state == kActive;
    if (interactive_) {
      printmsg(active ? KQMSG_LOGREG_ASK_ACTIVE : KQMSG_LOGREG_ASK_INACTIVE, shown.c_str());
      if (declined()) return Next::End;
    } else {
      printmsg(active ? KQMSG_LOGREG_REUSE_ACTIVE : KQMSG_LOGREG_REUSE_INACTIVE, shown.c_str());
    }
    set_field(rec, kStateField, kActive);
    if (!rewrite(key, rec)) return Next::End;
    return stamp_registered(fd, shown, key, rec);
  }

  // A new number: the counter read under its update lock, the first free
  // number from counter + 1 (1 after 999999) taken.
  Next register_new(fdesc *fd, const std::string &shown, const std::string &full) {
    int status = 0;
    std::string counter = take(DBReadLock(counter_.fd(), view(kCounterId), &status, kCounterLock, LK_WAIT));
    struct LockGuard {
      fdesc *fd;
      ~LockGuard() { DBrelease(fd, view(kCounterId)); }
    } lock{counter_.fd()};
    if (status != 0) {
      printmsg(KQMSG_OPERATION_FAILED);
      mwarning(KQMSG_RECORD_UNREADABLE, kCounterId);
      return Next::End;
    }
    int number = std::atoi(field(counter, kCounterField).c_str()) + 1;
    if (number >= kNumberLimit || number < 1) number = 1;
    for (; number < kNumberLimit; ++number) {
      int st = 0;
      if (trans_.read(std::to_string(number), &st).empty()) break;
    }
    if (number >= kNumberLimit) {
      printmsg(KQMSG_OPERATION_FAILED);
      printmsg(KQMSG_CANNOT_CREATE_RECORD, kTransFile);
      return Next::End;
    }
    const std::string key = std::to_string(number);
    std::string rec;
    set_field(rec, kAccountField, account_);
    set_field(rec, kShownField, shown);
    set_field(rec, kStateField, kActive);
    set_field(rec, kPathField, full);
    if (!rewrite(key, rec)) return Next::End;
    set_field(counter, kCounterField, key);
    if (!counter_.write(kCounterId, counter)) {
      printmsg(KQMSG_OPERATION_FAILED);
      printmsg(KQMSG_RECORD_UNWRITABLE, kCounterId);
      return Next::End;
    }
    return stamp_registered(fd, shown, key, rec);
  }

  // Stamps a registration's number; a header that cannot take it turns
  // the registration back to inactive.
  Next stamp_registered(fdesc *fd, const std::string &shown, const std::string &key, std::string &rec) {
    const Stamp s = stamp_header(fd, std::atoi(key.c_str()));
    if (s == Stamp::Done) return Next::Go;
    if (s == Stamp::SeekFailed)
      printmsg(KQMSG_LOGREG_HEADER_SEEK, shown.c_str());
    else
      printmsg(KQMSG_LOGREG_HEADER_WRITE);
    set_field(rec, kStateField, kInactive);
    rewrite(key, rec);
    return Next::End;
  }

  Next deactivate(fdesc *fd, const std::string &shown, const std::string &key, std::string &rec) {
    if (key.empty()) {
      printmsg(KQMSG_LOGREG_NOT_REGISTERED, account_.c_str(), shown.c_str());
      return Next::End;
    }
    const std::string state = field(rec, kStateField);
    const bool numbered = fd->fd_logid != 0;
    if (state == kInactive) {
      if (!numbered) {
        printmsg(KQMSG_LOGREG_INACTIVE, shown.c_str());
      } else if (interactive_) {
        printmsg(KQMSG_LOGREG_ASK_INACTIVE_HEADER, shown.c_str());
        if (declined()) return Next::End;
      } else {
        printmsg(KQMSG_LOGREG_LEFT_INACTIVE, shown.c_str());
      }
      return Next::Go;
    }
    if (state != kActive) {
      printmsg(KQMSG_LOGREG_BAD_STATE, shown.c_str());
      return Next::End;
    }
    if (!numbered) {
      printmsg(KQMSG_OPERATION_FAILED);
      printmsg(KQMSG_LOGREG_NO_HEADER_NUMBER, shown.c_str());
    }
    set_field(rec, kStateField, kInactive);
    if (!rewrite(key, rec)) return Next::End;
    const Stamp s = stamp_header(fd, 0);
    if (s != Stamp::Done) {
      printmsg(KQMSG_OPERATION_FAILED);
      if (s == Stamp::SeekFailed)
        printmsg(KQMSG_LOGREG_HEADER_SEEK, shown.c_str());
      else
        printmsg(KQMSG_LOGREG_HEADER_WRITE);
    }
    return Next::Go;
  }

  Op op_;
  std::string account_, name_;
  int kind_;
  bool interactive_;
  std::string account_dir_, qualifier_, shown_;
  // Closed in the reverse order: the index, the file, the system files.
  OpenedFile accounts_, trans_, counter_, file_, index_;
  bool locked_ = false;
};

} // namespace
} // namespace velmora::admin

extern "C" {

KQ_EXPORT void log_act(const char *account, const char *file, int kind, int interactive) {
  velmora::admin::Registration(velmora::admin::Op::Activate, account, file, kind, interactive != 0).run();
}

KQ_EXPORT void log_deact(const char *account, const char *file, int kind, int interactive) {
  velmora::admin::Registration(velmora::admin::Op::Deactivate, account, file, kind, interactive != 0).run();
}

} // extern "C"
