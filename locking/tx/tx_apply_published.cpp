// The apply of an outermost commit, published while it runs, and its
// take-back by the process that releases what a dead process held.
//
// A commit hands its cached records to the files one by one under the
// update locks it keeps; a process killed in the middle would leave its
// transaction half applied once its locks are swept, until the next
// roll-forward. So, before each record is handed to the file layer, the
// record is published in a shared object of the process ("txa.<pid>" in
// the IPC namespace): the file's path, the key, whether the record existed
// and its before-image. The publication ends before the commit record is
// logged: a transaction whose commit record is in the log is whole in the
// files. The releaser of a dead process that left an apply published puts
// each published record's before-image back (newest first), as the undo
// of a failed commit does, while the dead process's update locks still
// keep everyone else off the records: it acts under the dead process's
// lock signature, outside any transaction of its own, and only when it
// holds no latch itself (a releaser that holds one leaves the dead process
// to the next).
//
// The object (native byte order): a header {magic, active, process id,
// records, bytes of the records}, then each record: a head {path length,
// key length, existed (1) or missing (2), before-image length}, the path,
// the key and the before-image. The header's words are written before
// `active` is set, a record before `count` counts it.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tx_internal.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/kqos.h"
#include "velmora/kqutil.h"
#include "velmora/object_rights.h"
#include "velmora/tx.h"

extern "C" {
extern STR DBcurkey;
extern STR DBdelkey;
}

namespace velmora::tx {
namespace {

constexpr std::uint32_t kMagic = 0x41505854u; // "TXPA"
constexpr std::size_t kInitialSize = 64 * 1024;
constexpr const char *kDynamicData = "/DATA.30";

struct Header {
  std::uint32_t magic;
  std::uint32_t active;
  std::int32_t pid;
  std::uint32_t count;
  std::uint64_t used;
};
struct RecordHead {
  std::uint32_t pathlen, keylen, flags, beforelen;
};
static_assert(sizeof(Header) == 24 && sizeof(RecordHead) == 16, "the layout docs/decisions.md gives");

constexpr const char *kObjectPrefix = "txa";

// A made object's rights: the engine's security attributes, else the
// os layer's defaults.
os::SecurityAttributes object_rights() { return engine_object_rights().value_or(os::SecurityAttributes{}); }

// This process's object, mapped for its life.
os::OwnObject g_own{kObjectPrefix, kInitialSize};

// This process's header, null when it has no object.
Header *own_head() {
  return reinterpret_cast<Header *>(g_own.current());
}

// This process's object, made on first use (null when it cannot be made:
// the apply then goes unpublished).
Header *own() {
  bool made = false;
  unsigned char *base = g_own.mapping(&object_rights, &made);
  if (base == nullptr) return nullptr;
  Header *h = reinterpret_cast<Header *>(base);
  if (made) {
    h->magic = kMagic;
    h->pid = os::self_pid();
  }
  return h;
}

// The path the file is opened by, absolute: a dynamic file by its folder.
std::string open_path(const fdesc *fd) {
  std::string path = fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
  const std::size_t n = std::strlen(kDynamicData);
  if (fd->fd_type == 30 && path.size() > n && path.compare(path.size() - n, n, kDynamicData) == 0)
    path.resize(path.size() - n);
  std::error_code ec;
  const std::string full = std::filesystem::absolute(path, ec).string();
  return ec ? path : full;
}

STR view(const unsigned char *p, std::uint32_t n) {
  return STR{static_cast<std::int32_t>(n), const_cast<unsigned char *>(p)};
}

// The releaser's own session state, set aside while it acts for the dead
// process: its transaction, its lock signature and the keys its updates
// latch by.
class ActingForTheDead {
public:
  explicit ActingForTheDead(std::int32_t sig)
      : tx_(TX_active), sig_(NET_signature), cur_(DBcurkey), del_(DBdelkey) {
    TX_active = nullptr;
    NET_signature = sig;
  }
  ~ActingForTheDead() {
    TX_active = tx_;
    NET_signature = sig_;
    DBcurkey = cur_;
    DBdelkey = del_;
  }
  ActingForTheDead(const ActingForTheDead &) = delete;
  ActingForTheDead &operator=(const ActingForTheDead &) = delete;

private:
  transaction_record *tx_;
  std::int32_t sig_;
  STR cur_, del_;
};

// Puts one published record's before-image back: 0, or -1 when it could
// not be.
int restore(const RecordHead &rh, const unsigned char *at) {
  const std::string path(reinterpret_cast<const char *>(at), rh.pathlen);
  const unsigned char *key = at + rh.pathlen;
  const unsigned char *before = key + rh.keylen;
  fdesc fd{};
  char *owned = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(owned, path.c_str(), path.size() + 1);
  int status = 0;
  if (DBopen(&fd, owned, &status, 0) != 1) {
    KQfree(owned);
    return -1;
  }
  const STR id = view(key, rh.keylen);
  int rc = -1;
  if (rh.flags & TXE_EXISTED) {
    DBcurkey = id;
    rc = DBwrite_type(&fd, id, view(before, rh.beforelen), STR{0, nullptr}, DBU_NOWAIT, &status);
  } else if (rh.flags & TXE_MISSING) {
    DBdelkey = id;
    status = 0;
    STR now = DBread_type(&fd, id, &status);
    KQfree(now.data);
    rc = (status & 1) ? 0 : DBdelete_type(&fd, id, STR{0, nullptr}, DBU_NOWAIT);
  }
  DBclose(&fd);
  return rc;
}

// A dead process's object, mapped while this lives.
struct Mapped {
  explicit Mapped(std::int32_t pid) : object(kObjectPrefix, pid, sizeof(Header)), base(object.base()) {}
  Header *head() const { return reinterpret_cast<Header *>(base); }
  bool due(std::int32_t pid) const {
    return base != nullptr && head()->magic == kMagic && head()->pid == pid &&
           __atomic_load_n(&head()->active, __ATOMIC_ACQUIRE) != 0 && sizeof(Header) + head()->used <= object.size();
  }
  const os::PublishedObject object;
  unsigned char *const base;
};

// The lock manager's hooks.
bool apply_cut_off(std::int32_t pid) {
  return Mapped(pid).due(pid);
}

void take_back_apply(std::int32_t pid, std::int32_t sig) {
  Mapped m(pid);
  if (m.base == nullptr) return;
  if (m.due(pid)) {
    // The records in the order they were applied; put back newest first.
    std::vector<const unsigned char *> records;
    std::uint64_t at = 0;
    for (std::uint32_t i = 0; i < m.head()->count; ++i) {
      records.push_back(m.base + sizeof(Header) + at);
      RecordHead rh;
      std::memcpy(&rh, records.back(), sizeof rh);
      at += sizeof rh + rh.pathlen + rh.keylen + rh.beforelen;
    }
    int failed = 0;
    {
      ActingForTheDead acting(sig);
      for (auto it = records.rbegin(); it != records.rend(); ++it) {
        RecordHead rh;
        std::memcpy(&rh, *it, sizeof rh);
        int rc = -1;
        try {
          ErrorLayer layer(LAYER_VERB); // a fatal error of one restore ends here
          rc = restore(rh, *it + sizeof rh);
        } catch (const FatalError &) {
          rc = -1;
        }
        if (rc != 0) ++failed;
      }
    }
    if (failed != 0)
      errlog_printf("%i records of a commit cut off by the end of process %i could not be put back.\n", failed,
                    static_cast<int>(pid));
    __atomic_store_n(&m.head()->active, 0u, __ATOMIC_RELEASE);
  }
  m.object.remove();
}

[[maybe_unused]] const bool g_installed =
    (velmora::lk::install_cut_off_commit_undo(&apply_cut_off, &take_back_apply), true);

} // namespace

ApplyPublication::ApplyPublication() {
  Header *h = own();
  if (h == nullptr) return;
  h->active = 0;
  h->count = 0;
  h->used = 0;
  __atomic_store_n(&h->active, 1u, __ATOMIC_RELEASE);
  open_ = true;
}

void ApplyPublication::add(fdesc *fd, const std::string &key, const CacheEntry &e) {
  const Header *before = own_head();
  if (!open_ || before == nullptr) return;
  if (fd != path_fd_ || fd->fd_mf.mf_path != path_of_) {
    path_ = open_path(fd);
    path_fd_ = fd;
    path_of_ = fd->fd_mf.mf_path;
  }
  const std::string &path = path_;
  const RecordHead rh{static_cast<std::uint32_t>(path.size()), static_cast<std::uint32_t>(key.size()),
                      e.flags & (TXE_EXISTED | TXE_MISSING), static_cast<std::uint32_t>(e.preimage.size())};
  const std::size_t n = sizeof rh + path.size() + key.size() + e.preimage.size();
  if (!g_own.reserve(sizeof(Header) + before->used + n)) return;
  Header *h = own_head();
  unsigned char *at = reinterpret_cast<unsigned char *>(h) + sizeof(Header) + h->used;
  std::memcpy(at, &rh, sizeof rh);
  at += sizeof rh;
  std::memcpy(at, path.data(), path.size());
  std::memcpy(at + path.size(), key.data(), key.size());
  std::memcpy(at + path.size() + key.size(), e.preimage.data(), e.preimage.size());
  h->used += n;
  __atomic_store_n(&h->count, h->count + 1, __ATOMIC_RELEASE);
}

void ApplyPublication::end() {
  if (!open_) return;
  open_ = false;
  if (Header *h = own_head()) __atomic_store_n(&h->active, 0u, __ATOMIC_RELEASE);
}

} // namespace velmora::tx
