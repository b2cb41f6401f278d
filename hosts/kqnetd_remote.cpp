// kqnetd's lock, scan, selection and block codes, through this host's own
// lock manager and file layer. The connection's process holds the client's
// locks and latches as its own, so they hold against every other session
// of this host; they are given back when the connection ends.
//
// Selections send the ids in the first reply when their total fits the
// client's select buffer (ids ended by field marks), else in follow-up
// packets of at most 8 KB, one id per line, as the client's spill file
// holds them. Blocks travel most significant byte first.
#include "kqnetd_remote.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "velmora/btree.h"
#include "velmora/btscan.h"
#include "velmora/dbblock.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/dirfile.h"
#include "velmora/encryption.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/file_select.h"
#include "velmora/kqlock.h"
#include "velmora/netdblocks.h"
#include "velmora/print_context.h"
#include "velmora/select.h"

namespace kqnetd {
namespace {

// The revisions at which layouts change: from the first, lock requests use the newer order and get
// a state field; from the second, code 55 may carry a key; from the third, a scan's position goes
// out as text; from the last, a selection may name the client's buffer size.
constexpr int32_t kRevLockState = 0x8131;
constexpr int32_t kRevScanKey = 0x8331;
constexpr int32_t kRevWide = 0x9521;
constexpr int32_t kRevBufferSize = 0x9611;
// Taken when the client's revision or its request gives no buffer size.
constexpr int32_t kDefaultSelectBuffer = 4 * 1024;
constexpr size_t kPacketBytes = 8192;
// The int that closes every follow-up packet of a selection.
constexpr int32_t kPacketEnd = 32;
// The error word sent when a block's byte order could not be converted.
constexpr int32_t kBlockOrderFailed = 80038;
// What code 35 answers for any failure; a -1 from bscan is turned into it.
constexpr int kBscanFailed = 10;
// The bit of DBrecordlocked's answer that is cleared when the lock belongs to an outer level.
constexpr uint32_t kOwnRecordLock = 0x1;
// The read status given when an outer level's lock stands in the way; the record is not read then.
constexpr int kRefused = 3;

// The client's scans and selections, by file number (and handle number).
std::map<std::pair<int32_t, int32_t>, std::unique_ptr<DBscanhandle>> g_scans;
// One selection for each file number, kept between requests so that a group-limited selection can
// go on where it stopped.
std::map<int32_t, std::unique_ptr<sellist>> g_lists;

// The client reads a reply by position, so the order of these calls is the layout.
void add_int(Values *out, int32_t v) {
  Value x;
  x.i = v;
  out->push_back(x);
}

void add_bytes(Values *out, std::string b) {
  Value x;
  x.bytes = true;
  x.b = std::move(b);
  out->push_back(x);
}

// Anything but an integer counts as 0, and file number 0 names no file.
int32_t int_arg(const kqrpc_arg &a) {
  return a.type == KQRPC_INTEGER ? a.value.i : 0;
}

// Returns a copy, empty for a value that is not a block or holds no bytes.
std::string bytes_arg(const kqrpc_arg &a) {
  if (a.type != KQRPC_BLOCK || a.value.block.data == nullptr || a.value.block.count <= 0) return {};
  return std::string(reinterpret_cast<const char *>(a.value.block.data), static_cast<size_t>(a.value.block.count));
}

// A 64-bit value sent as decimal text or as an int.
int64_t wide_arg(const kqrpc_arg &a) {
  // Either form is accepted whatever the revision; text is what lets a value above 32 bits, such
  // as "4294967296", arrive whole.
  if (a.type == KQRPC_BLOCK) return std::strtoll(bytes_arg(a).c_str(), nullptr, 10);
  return int_arg(a);
}

// Only points into s, which must outlive the engine call and must not change size meanwhile.
STR as_str(std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(s.data())};
}

// Copies the bytes and leaves the memory alone; for strings that are not ours to free.
std::string text_of(STR s) {
  if (s.data == nullptr || s.length <= 0) return {};
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length));
}

// Copies and then frees, so it may be used only on strings the caller owns. The shared data of
// nulstr is left alone.
std::string take(STR s) {
  std::string r = text_of(s);
  if (s.data != nullptr && s.data != nulstr.data) KQfree(s.data);
  return r;
}

// Keeps a fatal engine error from leaving the request. It returns false then, and variables body
// had already set keep their values, so callers preset them to failure.
template <class Body> bool guarded(Body body) {
  try {
    velmora::ErrorLayer level(LAYER_COMMAND);
    body();
    return true;
  } catch (...) {
    return false;
  }
}

// The reply's error word: 0 when guarded succeeded, else the last message number, or EIO if there
// is none. A failure therefore never gives 0.
int32_t word_of(bool ok) {
  if (!ok) return last_msgno() > 0 ? last_msgno() : EIO;
  return 0;
}

// The path after a "host!" prefix.
std::string after_host(const std::string &p) {
  // Cuts at the first "!": "h!/a/b" becomes "/a/b", and a path without one is returned unchanged.
  const size_t bang = p.find('!');
  return bang == std::string::npos ? p : p.substr(bang + 1);
}

// The chain entry of this connection's lock on a record, or null.
MFulentry *chain_entry(const fdesc *fd, STR id) {
  // Walks the engine's chain of held locks. File serial, key length and key bytes must all agree;
  // with an empty id the length alone decides, so no bytes are compared.
  for (MFulentry *e = MFulchn; e != nullptr; e = e->ul_next)
    if (e->ul_file == fd->fd_mf.mf_serial && e->ul_keylen == id.length &&
        (id.length == 0 || std::memcmp(e->ul_key, id.data, static_cast<size_t>(id.length)) == 0))
      return e;
  return nullptr;
}

// ---- Code 1: one lock request ----

void lock_request(const kqrpc_arg *a, int count, int32_t revision, std::string (*local_path)(const std::string &),
                  Values *out) {
  const int kind = int_arg(a[0]);
  int32_t result = -1, watch = 0, state = 0;
  bool ok = true;
  // Kind 8 clears locks by path and needs no open file, so it is answered before any file number
  // is looked up.
  if (kind == 8) {
    // Without a path DBclrlock gets a null path and no id, the same call end_remote makes to give
    // back every lock. With one, an empty id is passed as null.
    const bool with_path = int_arg(a[3]) != 0;
    std::string path = with_path ? local_path(after_host(bytes_arg(a[4]))) : std::string();
    std::string id = with_path ? bytes_arg(a[5]) : std::string();
    if (with_path && path.empty()) {
      result = -1;
    } else {
      ok = guarded([&] {
        result = DBclrlock(with_path ? path.c_str() : nullptr, static_cast<int>(id.size()),
                           id.empty() ? nullptr : reinterpret_cast<const unsigned char *>(id.data()));
      });
    }
    add_int(out, word_of(ok));
    add_int(out, result);
    add_int(out, 0);
    add_int(out, 0);
    return;
  }
  // The older layout is flags, file number, group, id; the newer one is file number, flags, wait,
  // group, id. An older client has no wait value, so its requests do not wait.
  const bool old = revision < kRevLockState;
  const int32_t number = old ? int_arg(a[2]) : int_arg(a[1]);
  const int32_t flags = old ? int_arg(a[1]) : int_arg(a[2]);
  const int wait = old ? 0 : int_arg(a[3]);
  // The older group is read as unsigned: an int of -1 on the wire means group 4294967295, not a
  // negative group.
  const int64_t group = old ? static_cast<uint32_t>(int_arg(a[3])) : wide_arg(a[4]);
  std::string id = bytes_arg(a[old ? 4 : 5]);
  (void)count;
  fdesc *fd = file_of_number(number);
  if (fd == nullptr) {
    add_int(out, EBADF);
    add_int(out, -1);
    add_int(out, 0);
    if (!old) add_int(out, 0);
    return;
  }
  // Cleared first and read right after the call, so the value sent belongs to this request and not
  // to an earlier one.
  watchlock = 0;
  ok = guarded([&] {
    // DBfsemv and DBwsemv give no result to pass on, so 0 is set once they return. Only kind 1
    // fills state; for the others it goes out as 0.
    switch (kind) {
    case 1:
      result = DBfsemp(fd, static_cast<uint32_t>(flags), &state, wait ? 1 : 0);
      break;
    case 2:
      DBfsemv(fd);
      result = 0;
      break;
    case 3:
      result = DBrsemp(fd, group, as_str(id), flags, wait ? LK_WAIT : 0);
      break;
    case 4:
      result = DBrsemv(fd, group, as_str(id), flags);
      break;
    case 5:
      result = DBwsemp(fd, group, as_str(id), wait);
      break;
    case 6:
      result = DBwsemu(fd, group, flags, as_str(id));
      break;
    case 7:
      DBwsemv(fd, group);
      result = 0;
      break;
    default:
      // The answer to a kind not known here, distinct from the -1 of a call that failed.
      result = -4;
    }
  });
  watch = watchlock;
  add_int(out, word_of(ok));
  add_int(out, result);
  add_int(out, watch);
  if (!old) add_int(out, state);
}

// ---- Locking reads, releases and lock queries ----

void locking_read(const kqrpc_arg *a, int32_t code, Values *out) {
  // Serves four codes that differ in what they send after the id: 36 nothing, 68 a wait value, 70
  // wait and lock kinds, 74 level, wait and kinds. What is not sent keeps the presets below.
  fdesc *fd = file_of_number(int_arg(a[0]));
  std::string id = bytes_arg(a[1]);
  // A level of -1 means that the client sent none; then the chain is not searched and EXElevel
  // stays as it is.
  int kinds = LK_READ | LK_READU, wait = 0, level = -1;
  switch (code) {
  case 68:
    kinds = LK_READ | LK_READL;
    wait = int_arg(a[2]);
    break;
  case 70:
    wait = int_arg(a[2]);
    kinds = int_arg(a[3]);
    break;
  case 74:
    level = int_arg(a[2]);
    wait = int_arg(a[3]);
    kinds = int_arg(a[4]);
    break;
  default:
    break;
  }
  int status = 1;
  std::string record;
  bool ok = true;
  if (fd != nullptr) {
    // A lock the client took at an outer EXECUTE level is another user's
    // to the level that asks now.
    const MFulentry *e = level >= 0 ? chain_entry(fd, as_str(id)) : nullptr;
    // Refused when the entry is from a lower level and either side is LK_READU. With a lock held
    // at level 1 and a request from level 2, LK_READL against LK_READL goes ahead, while LK_READU
    // on either side is refused.
    const bool outer = e != nullptr && e->ul_level < level &&
                       ((kinds & LK_KIND_MASK) == LK_READU || e->ul_kind == LK_READU);
    if (outer) {
      status = kRefused;
    } else {
      // The read runs under the client's level, not the server's. guarded comes back after errors
      // too, so the old level is restored in each case.
      const int saved = EXElevel;
      if (level >= 0) EXElevel = level;
      ok = guarded([&] { record = take(DBReadLock(fd, as_str(id), &status, kinds, wait)); });
      EXElevel = saved;
    }
  }
  add_int(out, status);
  add_int(out, fd == nullptr ? EBADF : word_of(ok));
  add_bytes(out, record);
}

// Gives back a record lock. Code 45 releases without looking at levels; code 76 adds the client's
// level and spares locks from outer ones.
void release(const kqrpc_arg *a, int32_t code, Values *out) {
  fdesc *fd = file_of_number(int_arg(a[0]));
  std::string id = bytes_arg(a[1]);
  int result = -1;
  bool ok = true;
  if (fd != nullptr) {
    const MFulentry *e = code == 76 ? chain_entry(fd, as_str(id)) : nullptr;
    // A lock taken at level 1 survives a release asked for from level 2, and the client is told 0
    // as if it had been released.
    if (e != nullptr && e->ul_level < int_arg(a[2]))
      result = 0; // an outer level's lock stays
    else
      ok = guarded([&] { result = DBrelease(fd, as_str(id)); });
  }
  add_int(out, result);
  add_int(out, fd == nullptr ? EBADF : word_of(ok));
}

// Reports who holds a record's lock. For code 78 the engine's word is corrected by level, since
// the engine sees all locks of this process as its own.
void record_locked(const kqrpc_arg *a, int32_t code, Values *out) {
  fdesc *fd = file_of_number(int_arg(a[0]));
  std::string id = bytes_arg(a[1]);
  int owner = 0, status = 0;
  int32_t word = 0;
  if (fd != nullptr) guarded([&] { word = DBrecordlocked(fd, as_str(id), &owner, &status); });
  if (fd != nullptr && code == 78) {
    const MFulentry *e = chain_entry(fd, as_str(id));
    // A lock from an outer level is not the asking level's own, so that bit is cleared and the
    // rest of the word kept: 0x3 becomes 0x2.
    if (e != nullptr && e->ul_level < int_arg(a[2])) word &= ~static_cast<int32_t>(kOwnRecordLock);
  }
  add_int(out, fd == nullptr ? EBADF : 0);
  add_int(out, word);
  add_int(out, owner);
  add_int(out, status);
}

// Takes the lock with DB1lock when the first value is nonzero and gives it back with DB1unlock
// when it is 0. A refused path or an empty name reaches neither and is answered with -1.
void single_user(const kqrpc_arg *a, std::string (*local_path)(const std::string &), Values *out) {
  const std::string path = local_path(bytes_arg(a[2]));
  const std::string name = bytes_arg(a[3]);
  int result = -1;
  // Cleared after local_path, which can leave errno set even for a path it accepts.
  errno = 0;
  if (!path.empty() && !name.empty()) {
    guarded([&] {
      if (int_arg(a[0]) != 0) {
        result = DB1lock(path.c_str(), name.c_str(), STR{0, nullptr}, int_arg(a[1]));
      } else {
        DB1unlock(path.c_str(), name.c_str(), STR{0, nullptr});
        result = 0;
      }
    });
  }
  // A result other than 0 always comes with a nonzero word, EACCES if errno says nothing.
  add_int(out, result == 0 ? 0 : (errno != 0 ? errno : EACCES));
  add_int(out, result);
}

// ---- Scans ----

void record_scan(const kqrpc_arg *a, int32_t revision, Values *out) {
  // One step of a scan. The handle lives in g_scans between requests, under the file number and
  // the client's handle number, so one file can have several scans under way. The client sends key
  // and counter with each step and gets them back updated.
  const int32_t number = int_arg(a[0]);
  fdesc *fd = file_of_number(number);
  const int op = int_arg(a[1]);
  const int flags = int_arg(a[2]);
  const int keys_only = int_arg(a[3]);
  std::string key = bytes_arg(a[4]);
  int counter = int_arg(a[5]);
  const std::pair<int32_t, int32_t> slot{number, int_arg(a[6])};
  // The lookup itself adds an empty slot; the handle is made at the first step. h refers into the
  // map and must not be used once the slot is erased.
  auto &h = g_scans[slot];
  if (!h) h = std::make_unique<DBscanhandle>();
  int result = -1;
  std::string id_out, record_out;
  bool ok = true;
  if (fd != nullptr) {
    ok = guarded([&] {
      // id goes in as the client's key and comes out as the id found. It may still point into key,
      // so both strings are copied with text_of and not freed.
      STR id = as_str(key);
      STR record{0, nullptr};
      result = DBscan(fd, op, &id, &record, flags, keys_only, &counter, h.get());
      id_out = text_of(id);
      record_out = text_of(record);
    });
  }
  // Read before the erase below, which destroys the handle.
  const int64_t position = h->sh_counter;
  // Operation -1 ends the scan, so its handle goes; for an unknown file number the slot just made
  // is removed again.
  if (op == -1 || fd == nullptr) g_scans.erase(slot);
  add_int(out, fd == nullptr ? EBADF : word_of(ok));
  add_int(out, result);
  add_bytes(out, id_out);
  add_bytes(out, record_out);
  add_int(out, counter);
  if (revision >= kRevWide)
    add_bytes(out, std::to_string(position));
  else
    add_int(out, static_cast<int32_t>(position));
}

// Decrypts a record the client already holds. The bytes come back as sent when the file has no
// fd_encdesc or U_dec_rec answers with a negative number.
void decrypt(const kqrpc_arg *a, Values *out) {
  fdesc *fd = file_of_number(int_arg(a[0]));
  const std::string given = bytes_arg(a[1]);
  std::string record = given;
  bool ok = true;
  if (fd != nullptr && fd->fd_encdesc != nullptr) {
    ok = guarded([&] {
      // U_dec_rec gets the string by address and may change it, so it works on a heap copy, and
      // whatever r holds afterwards is freed. The extra byte keeps the allocation from being empty
      // for an empty record.
      auto *p = static_cast<unsigned char *>(KQmalloc(given.size() + 1));
      std::memcpy(p, given.data(), given.size());
      STR r{static_cast<int32_t>(given.size()), p};
      if (U_dec_rec(fd, &r, 1) >= 0) record = text_of(r);
      if (r.data != nulstr.data) KQfree(r.data);
    });
  }
  add_int(out, fd == nullptr ? EBADF : word_of(ok));
  add_bytes(out, record);
}

void btree_scan(const kqrpc_arg *a, int count, int32_t revision, Values *out) {
  fdesc *fd = file_of_number(int_arg(a[0]));
  const int code = int_arg(a[1]);
  const int mode = int_arg(a[2]);
  const int keys_only = int_arg(a[3]);
  // The code is always the last value: with six values the fifth is the key, with five it is the
  // code itself and must not be read as one.
  std::string key = revision >= kRevScanKey && count > 5 ? bytes_arg(a[4]) : std::string();
  int result = -1;
  std::string key_out, record_out;
  bool ok = true;
  if (fd != nullptr) {
    ok = guarded([&] {
      STR k = as_str(key);
      STR r{0, nullptr};
      fdesc *request = code == -3 ? fd : reinterpret_cast<fdesc *>(static_cast<intptr_t>(code));
      result = DBscant25(request, &k, &r, mode, keys_only, nullptr, nullptr);
      // Code -1 has nothing to return, so key and record stay empty. The strings are copied, not
      // freed.
      if (code != -1) {
        key_out = text_of(k);
        record_out = text_of(r);
      }
    });
  }
  add_int(out, fd == nullptr ? EBADF : word_of(ok));
  add_int(out, result);
  add_bytes(out, key_out);
  add_bytes(out, record_out);
}

// One step through an index. The three sent texts stay in locals while bscan runs; the key and
// record it returns are ours and are freed by take.
void bscan_step(const kqrpc_arg *a, Values *out) {
  fdesc *fd = file_of_number(int_arg(a[0]));
  std::string index = bytes_arg(a[1]), start = bytes_arg(a[2]), direction = bytes_arg(a[3]);
  int result = kBscanFailed;
  std::string key_out, record_out;
  if (fd != nullptr) {
    guarded([&] {
      STR k{0, nullptr}, r{0, nullptr};
      result = bscan(fd, as_str(index), as_str(start), &k, &r, as_str(direction), int_arg(a[4]));
      key_out = take(k);
      record_out = take(r);
    });
  }
  // A fatal error leaves the preset and a plain failure gives -1; the client sees the same number
  // for both.
  add_int(out, result == -1 ? kBscanFailed : result);
  add_bytes(out, key_out);
  add_bytes(out, record_out);
}

void directory_scan(const kqrpc_arg *a, std::string (*local_path)(const std::string &), Values *out) {
  const int code = int_arg(a[0]);
  const int kind = int_arg(a[1]);
  std::string name;
  errno = 0;
  bool ok = true;
  // Code -2 starts a directory scan and is the only one that carries a path. For the others the
  // first argument of DBscandir is a signal: the pointer value -1 for code -1, null for anything
  // else.
  if (code == -2) {
    const std::string path = local_path(bytes_arg(a[2]));
    if (!path.empty()) {
      ok = guarded([&] {
        char *n = DBscandir(path.c_str(), kind);
        // The name is copied before the engine's string is freed.
        if (n != nullptr) name = n;
        KQfree(n);
      });
    }
  } else {
    ok = guarded([&] {
      char *n = DBscandir(code == -1 ? reinterpret_cast<const char *>(static_cast<intptr_t>(-1)) : nullptr, kind);
      if (n != nullptr) name = n;
      KQfree(n);
    });
  }
  add_int(out, ok ? 0 : word_of(false));
  add_bytes(out, name);
}

// ---- Selections ----

std::string whole_file(const char *path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void selection(const kqrpc_arg *a, int count, int32_t code, int32_t revision, Values *out,
               std::vector<Values> *packets) {
  const int32_t number = int_arg(a[0]);
  fdesc *fd = file_of_number(number);
  const int32_t limit = int_arg(a[1]);
  // The place of the next optional value. Code 39 has its sort value at place 2, which moves the
  // buffer size to 3; for code 38 the buffer size is at 2.
  int n = 2;
  const int sorted = code == 39 ? int_arg(a[n++]) : 0;
  // The test against count - 1 keeps the trailing code from being taken for a buffer size.
  const int32_t client_buffer =
      revision >= kRevBufferSize && n < count - 1 ? int_arg(a[n]) : kDefaultSelectBuffer;
  auto &list = g_lists[number];
  if (!list) {
    list = std::make_unique<sellist>();
    SELinit(list.get());
  }
  int result = -1;
  bool ok = true;
  std::string ids;
  if (fd != nullptr) {
    ok = guarded([&] {
      DBselgrplim = limit;
      if (code == 39) {
        result = sselect(fd, list.get(), sorted);
      } else {
        // Code 38 makes the list and selects in two steps. A list still being built after that is
        // activated before its ids are read, and a failed activation fails the whole selection.
        result = SELmake(list.get(), 0) == 0 ? DBselect(fd, list.get()) : -1;
        if (result == 0 && list->sl_state == SEL_BUILDING && SELactivate(list.get(), nullptr) != 0) result = -1;
      }
      DBselgrplim = -1;
      if (result != 0) return;
      // A large selection lies in the list's file, one id per line, a small one in its buffer.
      // Line ends are turned into AM so that both give the same form from here on.
      if (list->sl_mf != nullptr && list->sl_path != nullptr) {
        ids = whole_file(list->sl_path);
        for (char &c : ids)
          if (c == '\n') c = static_cast<char>(AM);
      } else if (list->sl_buf != nullptr && list->sl_used > 0) {
        ids.assign(reinterpret_cast<const char *>(list->sl_buf), static_cast<size_t>(list->sl_used));
      }
    });
  }
  // Read before SELclose below.
  const int32_t selected = result == 0 ? list->sl_count : 0;
  // A group-limited selection keeps its position for the next group.
  if (limit <= 0 || result != 0) SELclose(list.get());
  const int32_t word = fd == nullptr ? EBADF : word_of(ok);
  if (result != 0 || word != 0) {
    // A failed selection has five ints and no bytes. If the engine failed after result was already
    // 0, -1 is sent so that the client does not take it for a success.
    for (int32_t v : {0, word, result == 0 ? -1 : result, 0, 0})
      add_int(out, v);
    return;
  }
  const auto total = static_cast<int32_t>(ids.size());
  add_int(out, total);
  add_int(out, 0);
  add_int(out, 0);
  // With the default buffer, 4096 bytes still go in this reply and 4097 are sent as a follow-up
  // packet. The 0 here is the packet count.
  if (total <= client_buffer) {
    add_int(out, 0);
    add_int(out, selected);
    add_bytes(out, ids);
    return;
  }
  // Packets carry the line form, so the field marks are turned into line ends.
  for (char &c : ids)
    if (static_cast<unsigned char>(c) == AM) c = '\n';
  // Rounds up: 20000 bytes make 3 packets, of 8192, 8192 and 3616 bytes. The count is announced
  // before the packets, so the two must agree.
  const size_t pieces = (ids.size() + kPacketBytes - 1) / kPacketBytes;
  add_int(out, static_cast<int32_t>(pieces));
  add_int(out, selected);
  for (size_t i = 0; i < pieces; ++i) {
    Values p;
    add_int(&p, 0);
    add_int(&p, 0);
    // Cuts by bytes, so an id may begin in one packet and end in the next.
    add_bytes(&p, ids.substr(i * kPacketBytes, kPacketBytes));
    add_int(&p, kPacketEnd);
    packets->push_back(std::move(p));
  }
}

// ---- Blocks ----

// DBbuf on a block of the file's group size for one transfer.
class BlockBuffer {
public:
  // A group size that is not positive gives an empty block instead of a huge one from the
  // conversion to size_t.
  explicit BlockBuffer(const fdesc *fd) : block_(static_cast<size_t>(fd->fd_grpsize > 0 ? fd->fd_grpsize : 0)) {
    DBbuf = block_.data();
  }
  // Puts the engine's own buffer back, also when an error leaves the scope, so DBbuf does not
  // point at freed memory.
  ~BlockBuffer() { DBbuf = saved_; }
  BlockBuffer(const BlockBuffer &) = delete;
  BlockBuffer &operator=(const BlockBuffer &) = delete;

private:
  // Initialised before the constructor's body changes DBbuf, which is why it holds the old
  // pointer.
  unsigned char *saved_ = DBbuf;
  std::vector<unsigned char> block_;
};

// Gives back the latches of the held-latch table, newest first.
void release_latches() {
  // Relies on the release calls to shorten the table and checks that they did, so that the loop
  // comes to an end.
  while (DBlatchcnt > 0) {
    const int before = DBlatchcnt;
    // A copy, since the release calls below may change the table while the entry is still in use.
    const DBlatch l = DBlatchtab[before - 1];
    if (l.file != nullptr) {
      if (l.mode == LK_WRITE)
        DBwsemv(l.file, l.group);
      else
        DBrsemv(l.file, l.group, STR{0, nullptr}, l.mode);
    }
    // Drops the entry by hand when the call did not remove it, or when it had no file and no call
    // was made.
    if (DBlatchcnt == before) --DBlatchcnt;
  }
}

// Converts a block in place between the wire's order, 1, and this host's, 2. The offset is passed
// as two halves: 0x100002000 gives low 0x2000 and high 1. Any answer but 0 is a failure.
int flip(fdesc *fd, unsigned char *block, int64_t offset, int from, int to) {
  return NETflipbuf(block, static_cast<uint32_t>(offset), static_cast<uint32_t>(static_cast<uint64_t>(offset) >> 32),
                    from, to, 0, 0, 0, fd->fd_type, fd->fd_grpsize, 0, 0, static_cast<int>(fd->fd_magic));
}

// Reads one block into a temporary DBbuf, copies it and converts the copy for the wire. An
// unsuccessful read sends no bytes, and its word tells an engine error, an errno value and a
// failed conversion apart.
void read_block(const kqrpc_arg *a, Values *out) {
  fdesc *fd = file_of_number(int_arg(a[0]));
  const int64_t offset = wide_arg(a[2]);
  int result = -1;
  int32_t word = fd == nullptr ? EBADF : 0;
  std::string block;
  if (fd != nullptr) {
    const bool ok = guarded([&] {
      BlockBuffer buffer(fd);
      ovf30 = int_arg(a[1]);
      result = DBrblok(fd, offset);
      ovf30 = 0;
      if (result != 0) return;
      // Copied out because the buffer is gone once this body ends.
      block.assign(reinterpret_cast<const char *>(DBbuf), static_cast<size_t>(fd->fd_grpsize));
      if (flip(fd, reinterpret_cast<unsigned char *>(block.data()), offset, 2, 1) != 0) {
        result = -1;
        word = kBlockOrderFailed;
        block.clear();
      }
    });
    if (!ok) word = word_of(false);
    // errno was cleared before the request was dispatched, so a value here comes from this
    // request. A failed conversion has set its own word and is not overwritten.
    if (word == 0 && result != 0) word = errno != 0 ? errno : EIO;
  }
  add_int(out, result);
  add_int(out, word);
  add_bytes(out, block);
}

// Checks and converts the client's block before the engine sees it, so a block of the wrong size
// or one that cannot be converted is not written.
void write_block(const kqrpc_arg *a, Values *out) {
  fdesc *fd = file_of_number(int_arg(a[0]));
  const int64_t offset = wide_arg(a[2]);
  std::string block = bytes_arg(a[3]);
  int result = -1;
  int32_t word = fd == nullptr ? EBADF : 0;
  if (fd != nullptr) {
    // The size must match exactly. The copy into DBbuf below depends on it, since that buffer is
    // just one group long.
    if (static_cast<int32_t>(block.size()) != fd->fd_grpsize) {
      word = EINVAL;
    } else if (flip(fd, reinterpret_cast<unsigned char *>(block.data()), offset, 1, 2) != 0) {
      word = kBlockOrderFailed;
    } else {
      const bool ok = guarded([&] {
        BlockBuffer buffer(fd);
        std::memcpy(DBbuf, block.data(), block.size());
        ovf30 = int_arg(a[1]);
        result = DBwblok(fd, offset);
        ovf30 = 0;
      });
      if (!ok) word = word_of(false);
    }
  }
  add_int(out, result);
  add_int(out, word);
}

} // namespace

// Answers one request, or returns false with out and marker untouched for a code not served here.
// Each handler adds its own layout to out; only selections fill packets, which belong after the
// reply. The marker is the code plus 1, except 61 for code 35 and 40 for codes 38 and 39.
bool answer_remote(const kqrpc_arg *a, int count, int32_t revision, std::string (*local_path)(const std::string &),
                   Values *out, int32_t *marker, std::vector<Values> *packets) {
  const int32_t code = int_arg(a[count - 1]);
  switch (code) {
  case 1: case 35: case 36: case 38: case 39: case 41: case 43: case 45: case 47: case 55:
  case 57: case 66: case 68: case 70: case 72: case 74: case 76: case 78: case 92:
    break;
  default:
    return false;
  }
  *marker = code == 35 ? 61 : (code == 38 || code == 39) ? 40 : code + 1;
  if (!engine_joined()) {
    add_int(out, ENOSYS);
    add_int(out, -1);
    return true;
  }
  // Joining the engine may have left errno set, and block replies send it as the reason of a
  // failure.
  errno = 0;
  switch (code) {
  case 1:
    lock_request(a, count, revision, local_path, out);
    break;
  case 36: case 68: case 70: case 74:
    locking_read(a, code, out);
    break;
  case 45: case 76:
    release(a, code, out);
    break;
  case 66: case 78:
    record_locked(a, code, out);
    break;
  case 57:
    single_user(a, local_path, out);
    break;
  case 72:
    record_scan(a, revision, out);
    break;
  case 92:
    decrypt(a, out);
    break;
  case 55:
    btree_scan(a, count, revision, out);
    break;
  case 35:
    bscan_step(a, out);
    break;
  case 47:
    directory_scan(a, local_path, out);
    break;
  case 38: case 39:
    selection(a, count, code, revision, out, packets);
    break;
  case 41:
    read_block(a, out);
    break;
  default: // 43
    write_block(a, out);
  }
  return true;
}

// Gives back what the client left behind. It must run while the files are still open, as
// end_dbfiles arranges, because scan handles and latch entries refer to their descriptors. Each
// scan is ended in a level of its own, so one that fails does not keep the others from being
// ended.
void end_remote() {
  for (auto &[slot, h] : g_scans)
    if (h && h->sh_fd != nullptr) guarded([&] { DBscan(h->sh_fd, -1, nullptr, nullptr, 0, 0, nullptr, h.get()); });
  g_scans.clear();
  // Closes group-limited selections the client did not finish; the others were closed as they were
  // answered.
  for (auto &[number, list] : g_lists)
    if (list) SELclose(list.get());
  g_lists.clear();
  // Every lock and latch the client held goes with its connection.
  guarded([] {
    release_latches();
    DBclrlock(nullptr, 0, nullptr);
  });
}

} // namespace kqnetd
