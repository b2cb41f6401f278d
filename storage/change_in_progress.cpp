// A structure change in progress, published in a shared object of the
// process ("scp.<pid>" in the IPC namespace), and its take-back by the
// process that releases what a dead process held.
//
// A split or merge of a dynamic file and a B-tree split change the file in
// several writes, and a dynamic file's new shape is seen by every process
// at once: a process killed in the middle leaves a half-made structure. So
// does a take or release of overflow buffers (B-tree overflow pages): the
// free chain already changed, the record's item (slot) not yet written.
// Before the dead process's latches go to others, the releaser reads its
// published change and takes it back: it writes the before-images of the
// change's records again (the block redo of warm-start recovery, the same
// that a roll-forward does after a crash), puts a dynamic file's shape back
// when the change had not yet built its record, and moves the record locks
// the change moved back. A logged record's take-back stamps the file with
// the record's LSN, so that a later roll-forward does not take it back a
// second time over newer changes.
//
// The object (native byte order): the header below, then the records, each
// a RecordHead, the key and the record's bytes. The header's words are
// written before `active` is set, and a record before `count` counts it.
#include "change_in_progress.h"

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "block_redo_internal.h"
#include "storage_internal.h"
#include "structure_records.h"
#include "velmora/check.h"
#include "velmora/dbblock.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/dbsearch.h"
#include "velmora/errlayer.h"
#include "velmora/file_observers.h"
#include "velmora/fileheader.h"
#include "velmora/hot_path.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/kqos.h"
#include "velmora/kqutil.h"
#include "velmora/lglog.h"
#include "velmora/mf.h"
#include "velmora/object_rights.h"
#include "velmora/overflow.h"
#include "velmora/warmstart.h"

extern "C" {
extern int T30zero_is_locked;
extern int t25hdrlatch;
}

namespace velmora::storage {
namespace {

constexpr std::uint32_t kMagic = 0x50435353u; // "SSCP"
constexpr std::size_t kInitialSize = 256 * 1024;
constexpr std::size_t kPathBytes = 1024;
constexpr int kInfoBytes = 64;
constexpr int kMaxMoves = 4;

struct RecordHead {
  std::uint32_t length;
  std::uint32_t keylen;
  std::uint32_t lsn[2]; // the record's LSN once logged, 0 0 before
};

struct Header {
  std::uint32_t magic;
  std::uint32_t active;
  std::int32_t pid;
  std::uint32_t count; // records published
  std::uint64_t used;  // bytes of the published records
  std::int32_t type, layout, grpsize;
  std::uint32_t filemagic;
  std::int64_t datastart;
  std::uint32_t ino, dev;
  std::int32_t logid;
  std::uint32_t has_info;
  std::uint64_t t30info; // the shared information block's address (dynamic files)
  unsigned char info[kInfoBytes];
  std::uint32_t moves;
  std::uint32_t modulus; // a hashed file's modulus
  std::int64_t move[kMaxMoves][2];
  char path[kPathBytes];
  char over[kPathBytes];
};

static_assert(offsetof(Header, used) == 16 && offsetof(Header, datastart) == 40 &&
                  offsetof(Header, t30info) == 64 && offsetof(Header, info) == 72 &&
                  offsetof(Header, move) == 144 && offsetof(Header, path) == 208 &&
                  offsetof(Header, over) == 1232 && sizeof(Header) == 2256,
              "the layout docs/decisions.md gives");
static_assert(sizeof(RecordHead) == 16, "a record's head");

constexpr const char *kObjectPrefix = "scp";

// A made object's rights: the engine's security attributes, else the
// os layer's defaults.
os::SecurityAttributes object_rights() { return engine_object_rights().value_or(os::SecurityAttributes{}); }

// This process's object, mapped for its life, and how many changes are
// open in it (a change may open inside another).
os::OwnObject g_own{kObjectPrefix, kInitialSize};
int g_depth = 0;

// The change that keeps its one image in the process, unpublished; null
// when none does. There is at most one, and only while nothing is
// published.
UnpublishedChange *g_unpublished = nullptr;

// Publishes the unpublished change, if there is one, before anything else
// joins or asks for the change in progress.
VELMORA_HOT inline void publish_unpublished() {
  if (g_unpublished == nullptr) [[likely]]
    return;
  UnpublishedChange *change = g_unpublished;
  g_unpublished = nullptr;
  change->publish_kept();
}

// The file whose paths the header holds: a change of the same file (the
// same path strings and identity) leaves them as they are, so that a
// record write makes no call to learn the working directory.
struct PathsHeld {
  const char *path = nullptr, *over = nullptr;
  std::uint32_t ino = 0, dev = 0;
} g_paths;

// This process's header, null when it has no object.
Header *own_head() {
  return reinterpret_cast<Header *>(g_own.current());
}

// This process's object, made on first use (null when it cannot be made:
// the change then goes unpublished, as before).
Header *own() {
  if (Header *h = own_head()) return h;
  bool made = false;
  unsigned char *base = g_own.mapping(&object_rights, &made);
  if (base == nullptr) return nullptr;
  Header *h = reinterpret_cast<Header *>(base);
  if (made) {
    // A new object (a process made by fork gets one of its own) holds no
    // paths yet.
    g_depth = 0;
    g_paths = PathsHeld{};
    h->magic = kMagic;
    h->pid = os::self_pid();
  }
  return h;
}

// The path as the releaser (whose working directory may differ) can open it.
VELMORA_HOT void copy_path(char *to, const char *from) {
  std::memset(to, 0, kPathBytes);
  if (from == nullptr || *from == '\0') return;
  std::error_code ec;
  const std::string full = std::filesystem::absolute(from, ec).string();
  std::strncpy(to, ec ? from : full.c_str(), kPathBytes - 1);
}

// The take-back of a dead process's change, on a descriptor of its own.
class RepairFile {
public:
  explicit RepairFile(const Header &h) {
    fd_.fd_type = h.type;
    fd_.fd_layout = h.layout;
    fd_.fd_grpsize = h.grpsize;
    fd_.fd_magic = h.filemagic;
    fd_.fd_datastart = h.datastart;
    fd_.fd_ino = h.ino;
    fd_.fd_dev = h.dev;
    fd_.fd_logid = h.logid;
    fd_.fd_modulus = h.modulus;
    fd_.fd_isopen = 1;
    // A group buffer of its own: the block redo reads and writes groups.
    block_.assign(h.grpsize > 0 ? static_cast<std::size_t>(h.grpsize) : 0u, 0);
    fd_.fd_grpbuf = block_.empty() ? nullptr : block_.data();
    path_.assign(h.path);
    over_path_.assign(h.over);
    ok_ = open(&fd_.fd_mf, path_);
    if (ok_ && !over_path_.empty()) {
      fd_.fd_over = &over_;
      ok_ = open(&over_, over_path_);
    }
    if (ok_ && h.t30info != 0) {
      // The shared information block, while its entry still names the file;
      // else a copy of the block as the change found it.
      auto *info = reinterpret_cast<unsigned char *>(static_cast<std::uintptr_t>(h.t30info));
      const unsigned char *entry = info - T30_ENTRY_INFO;
      if (load_le32(entry + T30_ENTRY_INO) == h.ino && load_le32(entry + T30_ENTRY_DEV) == h.dev) {
        fd_.fd_t30info = info;
      } else {
        std::memcpy(info_copy_, h.info, kInfoBytes);
        fd_.fd_t30info = info_copy_;
      }
    }
  }
  ~RepairFile() {
    if (fd_.fd_over != nullptr && over_.mf_fd > 0) MFclose(&over_);
    if (fd_.fd_mf.mf_fd > 0) MFclose(&fd_.fd_mf);
    fd_.fd_grpbuf = nullptr;
  }
  RepairFile(const RepairFile &) = delete;
  RepairFile &operator=(const RepairFile &) = delete;
  bool ok() const { return ok_; }
  fdesc *fd() { return &fd_; }

private:
  static bool open(MF *mf, std::string &path) {
    if (MFopen(mf, path.data(), MF_RDWR, 1) != 0) return false;
    mf->mf_nocheck = 1;
    return MFcheck(mf) == 0;
  }
  fdesc fd_{};
  MF over_{};
  std::string path_, over_path_;
  std::vector<unsigned char> block_;
  unsigned char info_copy_[kInfoBytes] = {};
  bool ok_ = false;
};

// The latches of the dead process still keep everyone else off the file:
// its header latch and the B-tree header latch are taken as held here.
class ActingForTheDead {
public:
  ActingForTheDead() : t30_(T30zero_is_locked), t25_(t25hdrlatch) {
    T30zero_is_locked = 1;
    t25hdrlatch = 1;
  }
  ~ActingForTheDead() {
    T30zero_is_locked = t30_;
    t25hdrlatch = t25_;
  }
  ActingForTheDead(const ActingForTheDead &) = delete;
  ActingForTheDead &operator=(const ActingForTheDead &) = delete;

private:
  int t30_, t25_;
};

// The releaser may be in the middle of an update of its own (waiting for a
// latch): the block buffer it points at, the group search's state and the
// load count it gathers are its own again after the take-back.
class ReleaserBlockState {
public:
  ReleaserBlockState()
      : buf_(DBbuf), ovf30_(ovf30), load_(DBload_delta), cursor_(GroupCursor::from_globals()) {}
  ~ReleaserBlockState() {
    DBbuf = buf_;
    ovf30 = ovf30_;
    DBload_delta = load_;
    cursor_.publish();
  }
  ReleaserBlockState(const ReleaserBlockState &) = delete;
  ReleaserBlockState &operator=(const ReleaserBlockState &) = delete;

private:
  unsigned char *buf_;
  int ovf30_;
  std::int64_t load_;
  GroupCursor cursor_;
};

// One published record: its head, key and bytes.
struct Published {
  RecordHead head;
  unsigned char *key;
  unsigned char *data;
  std::uint32_t kind() const { return head.length >= 4 ? load_le32(data) : 0; }
  bool logged() const { return head.lsn[0] != 0 || head.lsn[1] != 0; }
};

// The records in the order the change published them.
std::vector<Published> published_records(const Header &h, const unsigned char *records) {
  std::vector<Published> out;
  std::uint64_t at = 0;
  for (std::uint32_t i = 0; i < h.count; ++i) {
    Published p{};
    std::memcpy(&p.head, records + at, sizeof p.head);
    p.key = const_cast<unsigned char *>(records + at + sizeof p.head);
    p.data = p.key + p.head.keylen;
    out.push_back(p);
    at += sizeof p.head + p.head.keylen + p.head.length;
  }
  return out;
}

// The take-back of a record write or delete: the images written back, the
// latest first, so that the place's first image is what stays; the blocks
// taken past the end of the overflow part given to the free chain; the
// file stamped with the change's logged records, which are not replayed.
bool write_images_back(fdesc *fd, const std::vector<Published> &recs) {
  namespace image = structure_record::image;
  bool ok = true;
  for (auto r = recs.rbegin(); r != recs.rend(); ++r) {
    if (r->kind() != image::kKind || r->head.length < static_cast<std::uint32_t>(image::kBytes)) continue;
    MF *mf = load_le32(r->data + image::kPart) != 0 ? block_file(fd) : &fd->fd_mf;
    const auto offset = static_cast<std::int64_t>(load_le64(r->data + image::kOffset));
    ok = pwrite_all(mf, offset, r->data + image::kBytes, static_cast<int>(r->head.length) - image::kBytes) && ok;
  }
  MF *over = block_file(fd);
  const std::int64_t head_off = field5_offset(fd);
  const int w = link_width(fd);
  for (auto r = recs.rbegin(); r != recs.rend() && ok; ++r) {
    if (r->kind() != image::kAppendedKind) continue;
    unsigned char word[8] = {};
    ok = pread_all(over, head_off, word, w) &&
         write_free_block(fd, over, static_cast<std::int64_t>(load_le64(r->data + image::kOffset)),
                          load_le_word(word, w)) &&
         write_word(over, head_off, w, static_cast<std::int64_t>(load_le64(r->data + image::kOffset)));
  }
  for (const Published &r : recs)
    if (r.logged()) stamp_if_newer(fd, r.head.lsn);
  return ok;
}

bool take_back_change(const Header &h, const unsigned char *records) {
  namespace image = structure_record::image;
  RepairFile file(h);
  if (!file.ok()) return false;
  fdesc *fd = file.fd();
  ReleaserBlockState kept;
  ActingForTheDead acting;
  const std::vector<Published> recs = published_records(h, records);
  const bool record_change = std::any_of(recs.begin(), recs.end(), [](const Published &r) {
    return r.kind() == image::kKind || r.kind() == image::kAppendedKind;
  });
  bool ok = true;
  if (record_change) {
    ok = write_images_back(fd, recs);
  } else if (h.count == 0) {
    // Cut off before its record was built: only the shape had changed.
    if (h.has_info != 0 && fd->fd_t30info != nullptr) {
      const int scans = 4 * (fd->fd_layout == 1 ? 7 : 13);
      unsigned char kept[4];
      std::memcpy(kept, fd->fd_t30info + scans, sizeof kept);
      std::memcpy(fd->fd_t30info, h.info, fd->fd_layout == 1 ? 36 : 56);
      std::memcpy(fd->fd_t30info + scans, kept, sizeof kept);
      DBupdinfo30(fd);
    }
  } else {
    // The records in the order the change made them, as a roll-forward
    // replays them.
    for (const Published &r : recs) {
      ok = TXwarm_repair(fd, static_cast<int>(r.head.keylen), r.key, static_cast<int>(r.head.length), r.data,
                         r.logged() ? r.head.lsn : nullptr) == 0;
      if (!ok) break;
    }
  }
  // The record locks the change moved go back to their records' groups.
  for (std::uint32_t i = h.moves; i-- > 0;)
    (void)DBmovelock(fd, static_cast<std::uint64_t>(h.move[i][1]), static_cast<std::uint64_t>(h.move[i][0]),
                     0);
  return ok;
}

// Takes the change back, a fatal error of the take-back ending here; a
// take-back that failed is written to the error log (live: the change of
// this process, which failed). Ends the change.
bool take_back_guarded(Header *h, std::int32_t pid, bool live) {
  bool ok = false;
  try {
    ErrorLayer layer(LAYER_VERB);
    ok = take_back_change(*h, reinterpret_cast<const unsigned char *>(h) + sizeof(Header));
  } catch (const FatalError &) {
    ok = false;
  }
  if (!ok && live)
    errlog_printf("A structure change of file %n that failed in process %i could not be taken back.\n", h->path,
                  static_cast<int>(pid));
  else if (!ok)
    errlog_printf("A structure change of file %n cut off by the end of process %i could not be taken back.\n",
                  h->path, static_cast<int>(pid));
  __atomic_store_n(&h->active, 0u, __ATOMIC_RELEASE);
  return ok;
}

// The lock manager's hook: the dead process's change, if it left one.
void repair_cut_off_change(std::int32_t pid) {
  const os::PublishedObject object(kObjectPrefix, pid, sizeof(Header));
  if (object.base() == nullptr) return;
  auto *h = reinterpret_cast<Header *>(object.base());
  const std::size_t size = object.size();
  const bool due = h->magic == kMagic && h->pid == pid &&
                   __atomic_load_n(&h->active, __ATOMIC_ACQUIRE) != 0 && sizeof(Header) + h->used <= size;
  if (due) (void)take_back_guarded(h, pid, false);
  object.remove();
}

bool installed() {
  static const bool done = (velmora::lk::install_cut_off_change_repair(&repair_cut_off_change), true);
  return done;
}
const bool g_installed = installed();

} // namespace

VELMORA_HOT ChangeInProgress::ChangeInProgress(fdesc *fd, bool keep_info) {
  (void)g_installed;
  // A change kept unpublished is the outer one: published first, it covers
  // this one.
  publish_unpublished();
  Header *h = own();
  if (h == nullptr) return;
  open_ = true;
  if (g_depth++ > 0) return;
  h->active = 0;
  h->count = 0;
  h->used = 0;
  h->type = fd->fd_type;
  h->layout = fd->fd_layout;
  h->grpsize = fd->fd_grpsize;
  h->filemagic = fd->fd_magic;
  h->datastart = fd->fd_datastart;
  h->ino = fd->fd_ino;
  h->dev = fd->fd_dev;
  h->logid = fd->fd_logid;
  h->modulus = static_cast<std::uint32_t>(fd->fd_modulus);
  h->moves = 0;
  h->t30info = reinterpret_cast<std::uintptr_t>(fd->fd_t30info);
  h->has_info = keep_info && fd->fd_t30info != nullptr ? 1 : 0;
  if (h->has_info != 0) {
    std::memset(h->info, 0, kInfoBytes);
    std::memcpy(h->info, fd->fd_t30info, fd->fd_layout == 1 ? 36 : 56);
  }
  const char *over = fd->fd_over != nullptr ? fd->fd_over->mf_path : nullptr;
  if (g_paths.path != fd->fd_mf.mf_path || g_paths.over != over || g_paths.ino != fd->fd_ino ||
      g_paths.dev != fd->fd_dev || fd->fd_mf.mf_path == nullptr) {
    copy_path(h->path, fd->fd_mf.mf_path);
    copy_path(h->over, over);
    g_paths = PathsHeld{fd->fd_mf.mf_path, over, fd->fd_ino, fd->fd_dev};
  }
  __atomic_store_n(&h->active, 1u, __ATOMIC_RELEASE);
}

namespace {

void close_one() {
  Header *h = own_head();
  if (h == nullptr || g_depth == 0) return;
  if (--g_depth == 0) __atomic_store_n(&h->active, 0u, __ATOMIC_RELEASE);
}

} // namespace

void ChangeInProgress::end() {
  if (!open_) return;
  open_ = false;
  close_one();
}

bool ChangeInProgress::take_back() {
  if (!open_) return true;
  open_ = false;
  Header *h = own_head();
  if (h == nullptr || g_depth == 0) return true;
  bool ok = true;
  if (--g_depth == 0) ok = take_back_guarded(h, h->pid, true);
  return ok;
}

void ChangeInProgress::leave_published() {
  if (!open_) return;
  open_ = false;
  if (own_head() != nullptr && g_depth > 0) --g_depth;
}

void end_kept_change() {
  close_one();
}

bool change_in_progress() {
  // A change kept unpublished is in progress: it publishes now, so that
  // what asks finds it published.
  publish_unpublished();
  // The depth first: no change is open on nearly every call, and the
  // object's own test asks for the process id.
  return g_depth > 0 && own_head() != nullptr;
}

VELMORA_HOT bool keep_unpublished(UnpublishedChange *change) {
  VELMORA_ASSERT(g_unpublished == nullptr, "one change at most is kept unpublished in the process");
  if (g_unpublished != nullptr || g_depth > 0) return false;
  g_unpublished = change;
  return true;
}

VELMORA_HOT void let_go_unpublished(UnpublishedChange *change) {
  if (g_unpublished == change) g_unpublished = nullptr;
}

bool write_image_back(fdesc *fd, int part, std::int64_t offset, const unsigned char *bytes, int size) {
  bool ok = false;
  try {
    ErrorLayer layer(LAYER_VERB);
    ok = pwrite_all(part != 0 ? block_file(fd) : &fd->fd_mf, offset, bytes, size);
  } catch (const FatalError &) {
    ok = false;
  }
  if (!ok)
    errlog_printf("A structure change of file %n that failed in process %i could not be taken back.\n",
                  fd->fd_mf.mf_path, static_cast<int>(os::self_pid()));
  return ok;
}

void change_locks_moved(std::int64_t from, std::int64_t to) {
  Header *h = own_head();
  if (h == nullptr || g_depth == 0) return;
  if (h->moves >= kMaxMoves) return;
  h->move[h->moves][0] = from;
  h->move[h->moves][1] = to;
  __atomic_store_n(&h->moves, h->moves + 1, __ATOMIC_RELEASE);
}

VELMORA_HOT std::uint32_t *change_record(const unsigned char *record, std::size_t length, STR key,
                                         unsigned char **published) {
  const Header *before = own_head();
  if (before == nullptr || g_depth == 0) return nullptr;
  const std::size_t keylen = key.length > 0 ? static_cast<std::size_t>(key.length) : 0;
  const std::size_t n = sizeof(RecordHead) + keylen + length;
  if (!g_own.reserve(sizeof(Header) + before->used + n)) return nullptr;
  Header *h = own_head();
  unsigned char *at = reinterpret_cast<unsigned char *>(h) + sizeof(Header) + h->used;
  RecordHead rh{static_cast<std::uint32_t>(length), static_cast<std::uint32_t>(keylen), {0, 0}};
  std::memcpy(at, &rh, sizeof rh);
  if (keylen > 0) std::memcpy(at + sizeof rh, key.data, keylen);
  std::memcpy(at + sizeof rh + keylen, record, length);
  h->used += n;
  __atomic_store_n(&h->count, h->count + 1, __ATOMIC_RELEASE);
  if (published != nullptr) *published = at + sizeof rh + keylen;
  return reinterpret_cast<RecordHead *>(at)->lsn;
}

namespace {

// Appends a record the change publishes and never logs: its words, then
// the bytes.
bool publish_own(std::uint32_t kind, int part, std::int64_t offset, const unsigned char *bytes, int size) {
  namespace image = structure_record::image;
  if (g_depth == 0 || size < 0) return false;
  const Header *before = own_head();
  if (before == nullptr) return false;
  const std::size_t length = static_cast<std::size_t>(image::kBytes + size);
  const std::size_t n = sizeof(RecordHead) + length;
  if (!g_own.reserve(sizeof(Header) + before->used + n)) return false;
  // Growing may have mapped the object elsewhere.
  Header *h = own_head();
  unsigned char *at = reinterpret_cast<unsigned char *>(h) + sizeof(Header) + h->used;
  const RecordHead rh{static_cast<std::uint32_t>(length), 0, {0, 0}};
  std::memcpy(at, &rh, sizeof rh);
  unsigned char *data = at + sizeof rh;
  store_le32(data, kind);
  store_le32(data + image::kPart, static_cast<std::uint32_t>(part));
  store_le64(data + image::kOffset, static_cast<std::uint64_t>(offset));
  if (size > 0) std::memcpy(data + image::kBytes, bytes, static_cast<std::size_t>(size));
  h->used += n;
  __atomic_store_n(&h->count, h->count + 1, __ATOMIC_RELEASE);
  return true;
}

} // namespace

VELMORA_HOT bool change_image(int part, std::int64_t offset, const unsigned char *bytes, int size) {
  return size > 0 && publish_own(structure_record::image::kKind, part, offset, bytes, size);
}

bool change_appended(std::int64_t offset) {
  return publish_own(structure_record::image::kAppendedKind, 1, offset, nullptr, 0);
}

int log_change_record(fdesc *fd, STR key, const unsigned char *record, std::size_t length,
                      std::uint32_t *lsn_sink) {
  STR data{static_cast<std::int32_t>(length), const_cast<unsigned char *>(record)};
  const auto &log = velmora::observers::update_log();
  log.set_appended_lsn_sink(lsn_sink);
  const int rc = log.log_data(key, data, fd->fd_logid, LG_OP_STRUCTURE);
  log.set_appended_lsn_sink(nullptr);
  return rc;
}

} // namespace velmora::storage
