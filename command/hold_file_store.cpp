// The hold file through the file layer: "&HOLD&" is the account's
// directory file named by its VOC entry (made with create.file when
// missing), its records' file names come from the directory-file name
// mapping (NLS names included), and the counter "NEXT.HOLD" is a record
// of its dictionary, read with an update lock and written back. The
// counter's update stays out of the caller's transaction unless the
// tunable TXNEXTHOLD is set. The print layer reaches this store through
// the hook installed at the session's set-up.
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "../platform/print_hold_store.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/dirfile.h"
#include "velmora/filecreate.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"

namespace velmora::command {

namespace {

constexpr char kHold[] = "&HOLD&";
constexpr char kDict[] = "DICT";
constexpr char kCounterId[] = "NEXT.HOLD";
constexpr char kTemplate[] = "X Next Available HOLD File ";
constexpr char kCreateWords[] = "&HOLD& 19"; // a directory file of type 19
constexpr int kMaxNumber = 9999;
constexpr uint32_t kUpdateLock = 0x2000, kReadLatch = 0x10000;
constexpr int kWaitForLock = 1;

STR view(const char *s) {
  return STR{static_cast<int32_t>(std::strlen(s)), reinterpret_cast<unsigned char *>(const_cast<char *>(s))};
}

// The path VOC gives "&HOLD&"; empty when it has no entry.
std::string voc_path() {
  if (!VOC.fd_isopen && !DBopenvoc(&VOC)) return std::string();
  int keyword = 0;
  char *p = DBkeyfile(&VOC, 0, "", static_cast<int>(sizeof kHold - 1), kHold, &keyword);
  if (p == nullptr || p == reinterpret_cast<char *>(-1)) return std::string();
  std::string path = p;
  KQfree(p);
  return path;
}

bool store_directory(std::string *path, bool create) {
  std::string dir = voc_path();
  if (dir.empty()) {
    if (!create) return false;
    std::string words = kCreateWords;
    if (mkfile(STR{static_cast<int32_t>(words.size()), reinterpret_cast<unsigned char *>(words.data())}) != 0)
      return false;
    dir = voc_path();
    if (dir.empty()) return false;
  }
  struct stat sb {};
  if (stat(dir.c_str(), &sb) != 0) {
    if (!create || (mkdir(dir.c_str(), 0770) != 0 && errno != EEXIST)) return false;
  } else if (!S_ISDIR(sb.st_mode)) {
    return false;
  }
  if (path != nullptr) *path = dir;
  return true;
}

// Takes the active transaction out of the way for its lifetime, under the
// critical-section counter, and puts it back.
class TransactionAside {
public:
  explicit TransactionAside(bool aside) : hold_(aside) {
    if (!aside) return;
    saved_ = TX_active;
    TX_active = nullptr;
  }
  ~TransactionAside() {
    if (hold_.active()) TX_active = saved_;
  }
  TransactionAside(const TransactionAside &) = delete;
  TransactionAside &operator=(const TransactionAside &) = delete;

private:
  struct Hold {
    explicit Hold(bool on) : on_(on) {
      if (on_) ++Icritical;
    }
    ~Hold() {
      if (on_) --Icritical;
    }
    bool active() const { return on_; }
    bool on_;
  } hold_;
  transaction_record *saved_ = nullptr;
};

struct OpenFile {
  fdesc fd{};
  bool open = false;
  ~OpenFile() {
    if (open) DBclose(&fd);
  }
};

// Field 2 of the counter record as a number; 1 when absent or out of range.
int counter_value(const std::string &rec) {
  const size_t am = rec.find(static_cast<char>(AM));
  if (am == std::string::npos) return 1;
  const size_t end = rec.find(static_cast<char>(AM), am + 1);
  const int n = std::atoi(rec.substr(am + 1, end == std::string::npos ? std::string::npos : end - am - 1).c_str());
  return n >= 1 && n <= kMaxNumber ? n : 1;
}

int store_counter_next() {
  OpenFile dict;
  if (DBopenfile(&dict.fd, static_cast<int>(sizeof kDict - 1), kDict, static_cast<int>(sizeof kHold - 1), kHold) !=
      0)
    return -1;
  dict.open = true;
  TransactionAside aside(TX_active != nullptr && velmora::config_word(KQC_TXNEXTHOLD) == 0);
  int status = 0;
  STR old = DBReadLock(&dict.fd, view(kCounterId), &status, static_cast<int>(kUpdateLock | kReadLatch),
                       kWaitForLock);
  std::string rec = old.length > 0 ? std::string(reinterpret_cast<const char *>(old.data), old.length) : "";
  KQfree(old.data);
  if (status != 0 && status != 1) return -1;
  if (status == 1) rec = kTemplate;
  const int number = status == 0 ? counter_value(rec) : 1;
  const int next = number + 1 > kMaxNumber ? 1 : number + 1;
  const size_t am = rec.find(static_cast<char>(AM));
  std::string updated = rec.substr(0, am) + static_cast<char>(AM) + std::to_string(next);
  if (am != std::string::npos) {
    const size_t end = rec.find(static_cast<char>(AM), am + 1);
    if (end != std::string::npos) updated += rec.substr(end);
  }
  STR r{static_cast<int32_t>(updated.size()), reinterpret_cast<unsigned char *>(updated.data())};
  if (DBwrite(&dict.fd, view(kCounterId), r, 0, &status) != 0) return -1;
  return number;
}

std::string store_os_name(const std::string &directory, std::string_view id) {
  const std::string text(id);
  char *name = kq_to_unix(directory.c_str(), text.c_str());
  if (name == nullptr) return text;
  std::string out = name;
  KQfree(name);
  return out;
}

const HoldStore kFileStore{store_directory, store_counter_next, store_os_name};

} // namespace

void install_hold_file_store() {
  set_hold_store(&kFileStore);
}

} // namespace velmora::command
