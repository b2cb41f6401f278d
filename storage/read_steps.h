// Steps the record reads and updates share (not
// an interface of the engine): whether a file is served by a remote
// server, the part a partitioning algorithm gives a record ID, a dynamic
// file's hash routine, the record ID in a file's stored form, and the bound
// on following resized files.
#pragma once

#include <cstdint>
#include <cstring>

#include "velmora/dbblock.h"
#include "velmora/dbhash.h"
#include "velmora/fdesc.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/read_latch.h"

struct fdesc;

namespace velmora::storage {

// The connection to a remote file's server: true when one is open, its
// number kept in the descriptor.
bool remote_connected(fdesc *fd);

// True when the file is remote and a connection to its server is open; the
// connection number is kept in the descriptor. A local file's descriptor
// answers without a call.
inline bool remote_file(fdesc *fd) {
  return fd->fd_mf.mf_remote != 0 && remote_connected(fd);
}

// DBhash of a key's hash value, its usual case (no resize under way)
// worked out inline.
inline std::int64_t hashed_offset(fdesc *fd, std::uint64_t hash) {
  if (doing_resize) return DBhash(fd, hash);
  return hashed_group_offset(hash, fd->fd_modulus, fd->fd_grpsize, fd->fd_datastart);
}

// Evaluates a partitioning algorithm on a record ID (and the record an
// update writes, if any): true, with the part
// number, when it gives a whole number; false when it gives none or no
// evaluator is linked in.
bool part_number(void *algorithm, STR id, std::int32_t *part, STR rec = STR{0, nullptr});

// The descriptor of a partitioned file's part with that number, or null.
fdesc *part_descriptor(fdesc *fd, std::int32_t part);

// The hash routine a dynamic file's shared entry names; null when the file
// has no entry or names no known routine.
DBhashfn t30_hash_routine(fdesc *fd);

// The hash of id under that routine for a read; false, with status 7 and
// no operation current, when the file names none.
inline bool t30_read_hash(fdesc *fd, STR id, int *status, std::uint64_t *h) {
  const DBhashfn fn = t30_hash_routine(fd);
  if (fn == nullptr) {
    *status = 7;
    DBcurop = 0;
    return false;
  }
  *h = fn(id.length, id.data);
  return true;
}

// Maps a record ID out to the file's stored form with the file's NLS map.
// True with the new string in *stored (the caller frees it); false with
// status 65 when the ID cannot be mapped.
bool stored_id(fdesc *fd, STR id, STR *stored, int *status);

// Whether a record ID is one a record can have (not empty, no byte 0xFF,
// which ends the ID inside a stored item), tested a word at a time.
namespace detail {
template <class Word> inline Word load_word(const unsigned char *p) {
  Word w;
  std::memcpy(&w, p, sizeof w);
  return w;
}
// The high bit of each byte of the word that is 0xFF, or of none (a
// borrow may mark bytes after a first 0xFF too: the word is 0 exactly when
// no byte is 0xFF).
template <class Word> inline Word end_bytes(Word w) {
  constexpr Word kOnes = static_cast<Word>(~Word{0}) / 0xFF;
  const Word x = static_cast<Word>(~w);
  return (x - kOnes) & ~x & static_cast<Word>(kOnes << 7);
}
// Whether no byte of the word is 0xFF.
template <class Word> inline bool no_end_byte(Word w) {
  return end_bytes(w) == 0;
}
} // namespace detail
inline bool plain_record_id(STR id) {
  constexpr int kWord = sizeof(std::uint64_t);
  const int n = id.length;
  const unsigned char *p = id.data;
  if (n >= kWord) {
    // The first and the last word cover an ID of up to two words, tested
    // together; the words between them come after.
    std::uint64_t ends = detail::end_bytes(detail::load_word<std::uint64_t>(p)) |
                         detail::end_bytes(detail::load_word<std::uint64_t>(p + n - kWord));
    for (int k = kWord; k + kWord < n; k += kWord)
      ends |= detail::end_bytes(detail::load_word<std::uint64_t>(p + k));
    return ends == 0;
  }
  if (n >= 4)
    return detail::no_end_byte(detail::load_word<std::uint32_t>(p)) &&
           detail::no_end_byte(detail::load_word<std::uint32_t>(p + n - 4));
  for (int k = 0; k < n; ++k)
    if (p[k] == 0xFF) return false;
  return n > 0;
}

// Where a record read's search of a group stopped: the block it stands on,
// where it reads the group's further blocks (null: into the block's own
// buffer) and the backward link of the item it stopped at. A read needs no
// free-space notes, so its search keeps none. A search told to stay in
// the primary block (primary_only) stops where the group goes on into an
// overflow block, answering null with went_on set.
struct FoundItem {
  BlockCursor block;
  unsigned char *further = nullptr;
  std::int64_t blink = 0;
  bool primary_only = false;
  bool went_on = false;
};

// search_group for a record read: the item of the record ID, null when the
// group holds none, DB_GROUP_BROKEN when the group is damaged (reported
// as search_group reports it).
unsigned char *find_item(fdesc *fd, STR id, int *notfound, FoundItem &c);
// copy_record of the item find_item found.
int copy_found(fdesc *fd, unsigned char *item, const FoundItem &c, STR *out, int id_length);

// Gives warning 30008 for a refused record ID; true.
bool refuse_record_id();
// Refuses a record ID that no record can have (plain_record_id): true,
// with warning 30008, when refused.
inline bool bad_record_id(STR id) {
  return !plain_record_id(id) && refuse_record_id();
}

// How many leading bytes of a record the NLS map applies to: the whole
// record, except for a compiled I-descriptor (a record beginning "I" or "i"
// whose field 19 holds the 0xACE2 stamp), where the object code after the
// 19th field mark is kept byte for byte.
int nls_mapped_length(STR rec);

// A read follows a resized file to its new form at most this many times in
// a row: a file whose new form still carries the resize flag would otherwise
// be reopened for ever.
constexpr int kMaxResizeFollows = 8;

// Counts the follows of the read in progress on this thread while it lives;
// allowed() is false once the limit is reached.
class ResizeFollow {
public:
  static bool allowed() { return depth_ < kMaxResizeFollows; }
  ResizeFollow() { ++depth_; }
  ~ResizeFollow() { --depth_; }
  ResizeFollow(const ResizeFollow &) = delete;
  ResizeFollow &operator=(const ResizeFollow &) = delete;

private:
  static inline thread_local int depth_ = 0;
};

// A group's read latch, or the latch and the record lock a locked read
// asked for with it, held from its grant and given back when the guard
// ends, also while a fatal error unwinds. hold() takes charge of a latch
// just granted (or names the one held with another key for its release);
// take_read() asks for a READ latch through take_read_latch, given back
// from what its take found. release() gives back all that was asked for;
// release_latch() only the latch, keeping the record lock. Both answer as
// DBrsemv, 0 when nothing was left to give back.
class ReadLatch {
public:
  ReadLatch() = default;
  ReadLatch(fdesc *fd, std::int64_t group, STR key, int mode) { hold(fd, group, key, mode); }
  ~ReadLatch() { release(); }
  void hold(fdesc *fd, std::int64_t group, STR key, int mode) {
    fd_ = fd;
    group_ = group;
    key_ = key;
    mode_ = mode;
    taken_ = lock::ReadLatchTaken{};
  }
  // Asks for the group's READ latch through take_read_latch and answers
  // as it does; a granted latch is held from then on.
  int take_read(fdesc *fd, std::int64_t group, STR key) {
    const int rc = lock::take_read_latch(fd, group, key, &taken_);
    if (rc == 0) {
      fd_ = fd;
      group_ = group;
      key_ = STR{0, nullptr};
      mode_ = LK_READ;
    }
    return rc;
  }
  bool held() const { return fd_ != nullptr; }
  ReadLatch(const ReadLatch &) = delete;
  ReadLatch &operator=(const ReadLatch &) = delete;
  int release() { return give_back(mode_); }
  int release_latch() { return give_back(mode_ & LK_LATCH_MASK); }

private:
  int give_back(int mode) {
    if (fd_ == nullptr) return 0;
    fdesc *fd = fd_;
    fd_ = nullptr;
    if (taken_.file != nullptr) return lock::give_read_latch(&taken_, key_);
    return DBrsemv(fd, group_, key_, mode);
  }
  fdesc *fd_ = nullptr;
  std::int64_t group_ = 0;
  STR key_{0, nullptr};
  int mode_ = 0;
  lock::ReadLatchTaken taken_{};
};

// Latches the group that holds a dynamic file's key now. request(group)
// asks for the group's latch and answers true when it was granted; the
// latch is then held by latch under held_key and held_mode. A split or a
// merge may have moved the key while the request waited: the key's hash h
// is placed again, and when its group changed the latch is given back, the
// critical section left and entered again (so held signals are delivered)
// and the new current group is requested in its turn. A request may hold
// the latch itself (ReadLatch::take_read). True with *group the
// latched group; false, nothing held, when a request was refused.
template <class Request>
bool latch_current_group(fdesc *fd, std::uint64_t h, CriticalSection &cs, ReadLatch &latch, STR held_key,
                         int held_mode, std::int64_t *group, Request &&request) {
  auto current = [fd, h] {
    return T30hash(fd, static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h >> 32));
  };
  std::int64_t g = current();
  for (;;) {
    if (!request(g)) return false;
    if (!latch.held()) latch.hold(fd, g, held_key, held_mode);
    const std::int64_t now = current();
    if (now == g) break;
    latch.release();
    cs.leave();
    cs.enter();
    g = now;
  }
  *group = g;
  return true;
}

// A B-tree record's lock, found under its leaf's READ latch (the descent
// given back afterwards): t25_release_lock gives this process's lock on
// the record back with the latch (0, or -1 when the handle or the leaf
// cannot be had); t25_probe_lock answers the record-lock probe of the leaf
// (found false, answer 0, when the leaf cannot be found). mapped is the ID
// in the file's stored form, id as the caller gave it.
int t25_release_lock(fdesc *fd, STR mapped, STR id);
int t25_probe_lock(fdesc *fd, STR mapped, STR id, std::int32_t *owner, bool *found);

} // namespace velmora::storage
