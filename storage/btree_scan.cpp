// The key-order scan of a B-tree file: the plain scan with the process's
// state, and the caller-state scan whose position and buffered leaf live in
// the caller's record. Leaves are walked through their sibling links; a
// plain scan couples latches (the next leaf's READ latch is granted before
// the held one goes), a caller-state scan latches a node only while it reads
// it and, once its buffered leaf is used up, searches the key it returned
// last to see whether the leaf changed meanwhile.

#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "btree_internal.h"
#include "storage_internal.h"
#include "velmora/btscan.h"
#include "velmora/dbblock.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/kqsignal.h"
#include "velmora/remote_files.h"

namespace velmora::storage {
namespace {

constexpr int kEndPlain = -1, kEndOnStart = -3;
constexpr int kGotoKey = -2, kEnd = -1, kNext = 0;

t25scanstate &plain_state() {
  static t25scanstate s{};
  return s;
}

// The record text of the last returned record that continues into
// overflow pages; freed at the start of the next call.
STR &t25rec() {
  static STR r{0, nullptr};
  return r;
}

std::int64_t held_of(const t25scanstate &s) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(s.ss_held[0]) |
                                   (static_cast<std::uint64_t>(s.ss_held[1]) << 32));
}
void set_held(t25scanstate &s, std::int64_t at) {
  s.ss_held[0] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(at));
  s.ss_held[1] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(at) >> 32);
}

// One call of DBscant25: the state worked on (the process's, holding the
// caller's scan while the call lasts) and what the call was asked.
struct ScanCall {
  t25scanstate &s;
  bscanent *entry = nullptr; // the caller's record in caller-state mode
  bool caller = false;
  bool installed = false; // the caller's scan was already in the state
  bool backward = false;
  bool keys_only = false;
  bool first = false;    // this call started the scan or went to a key
  bool starting = false; // this call started the scan
  int result = 0;
  t25scanstate parked{};
  int dir() const { return backward ? -1 : 1; }
};

int read_latch(fdesc *fd, std::int64_t at) {
  return DBrsemp(fd, at, nulstr, LK_READ, LK_WAIT) == 0 ? 0 : -1;
}

void release_held(fdesc *fd, t25scanstate &s) {
  const std::int64_t at = held_of(s);
  if (at != 0) DBrsemv(fd, at, nulstr, LK_READ);
  set_held(s, 0);
}

// Reads the node at into a buffer of the scan through a cursor of its own.
bool read_node(fdesc *fd, std::int64_t at, unsigned char *buffer) {
  BlockCursor b{buffer, at, 0};
  return rblok(fd, at, b) == 0;
}

// Searches key from the root into buffer (null: the shared block buffer).
// Returns the slot (the key's index, or where it would go), -1 on a latch
// or search failure. The leaf stays READ latched and is returned in *leaf
// with *found; the caller owns that latch.
int search_key(fdesc *fd, STR key, unsigned char *buffer, std::int64_t *leaf, bool *found, int *count,
               std::vector<unsigned char> *image = nullptr) {
  T25Path &p = t25path();
  p.depth = 0;
  if (DBt25latch(fd, fd->fd_datastart, LK_READ, 0, 0, 0, nullptr) != 0) return -1;
  BlockCursor b{buffer != nullptr ? buffer : DBbuffer.bf_addr, 0, 0};
  unsigned char *slot = nullptr;
  int slotlen = 0, status = 0;
  const int r =
      t25_search(fd, key.length, key.data, &slot, &slotlen, &status, LK_READ, T25_LOOKUP, 0, 0, nullptr, b);
  if (status > T25_NOTFOUND) {
    DBt25unlatch(fd);
    return -1;
  }
  // The leaf's latch passes from the descent path to the caller.
  const auto D = static_cast<std::size_t>(p.depth);
  *leaf = p.addr[D];
  const bool latched = p.kind[D] != 0;
  p.kind[D] = 0;
  DBt25unlatch(fd);
  if (!latched) *leaf = 0;
  *found = status == T25_FOUND;
  Node n(NodeFormat::of(fd), b.buf);
  *count = n.count();
  if (image != nullptr) image->assign(b.buf, b.buf + kNodeSize);
  return r;
}

// The caller-state scan's record gets its position back, and the plain
// scan that was parked for the call is installed again.
void put_back(ScanCall &c) {
  if (!c.caller) return;
  if (c.entry != nullptr) c.entry->bs_pos = c.s.ss_pos;
  if (c.installed) return;
  if (c.entry != nullptr) {
    c.entry->bs_nodebuf = c.s.ss_nodebuf;
    c.entry->bs_ovbuf = c.s.ss_ovbuf;
  }
  c.s = c.parked;
}

// Ends the plain scan: its latch, its buffers and its words go.
void clear_plain(t25scanstate &s) {
  if (s.ss_fd != nullptr) release_held(s.ss_fd, s);
  KQfree(s.ss_nodebuf);
  KQfree(s.ss_ovbuf);
  s = t25scanstate{};
}

int end_of_scan(ScanCall &c, STR *key, STR *record) {
  if (!c.caller) {
    clear_plain(c.s);
    return c.starting ? kEndOnStart : kEndPlain;
  }
  release_held(c.s.ss_fd, c.s);
  *key = STR{0, nullptr};
  *record = STR{0, nullptr};
  put_back(c);
  return 0;
}

// Takes a slot of the current leaf: 1 a record is out, 0 the slot was
// damaged and skipped, -1 an overflow page could not be read.
int take_slot(ScanCall &c, STR *key, STR *record) {
  fdesc *fd = c.s.ss_fd;
  const NodeFormat f = NodeFormat::of(fd);
  Node leaf(f, c.s.ss_nodebuf);
  const int i = c.s.ss_pos;
  unsigned char *slot = leaf.slot(i);
  const int slotlen = leaf.len(i);
  const unsigned hdr = load_le16(slot);
  const bool chained = (hdr & T25_SLOT_OVERFLOW) != 0;
  const int addrw = chained ? f.w : 0;
  int rest = slotlen - 2 - addrw;
  if (rest <= 1) {
    errlog_printf("DBscant25: Skipping bad leaf slot in file %n.\n", fd->fd_mf.mf_path);
    errlog_printf("DBscant25: Slot %i in leaf 0x%b has invalid length of %i.\n", i,
                  static_cast<unsigned>(held_of(c.s)), slotlen);
    c.s.ss_pos += c.dir();
    return 0;
  }
  unsigned char *p = slot + 2 + addrw;
  int klen = 0;
  while (klen < rest && p[klen] != kKeyEnd)
    ++klen;
  *key = STR{klen, p};
  rest -= klen;
  p += klen;
  const int maxkey = static_cast<int>(config_word(KQC_MAXKEYSIZE));
  if (maxkey > 0 && klen > maxkey) {
    if (!c.caller) {
      clear_plain(c.s);
      fatal(KQMSG_ID_TOO_LONG, klen, maxkey);
    }
    c.result = BSCAN_LONG_KEY;
  }
  c.s.ss_pos += c.dir();
  *record = STR{0, nullptr};
  if (!c.keys_only) {
    if (rest != 0) {
      ++p;
      --rest;
    }
    int rlen = 0;
    if (hdr & T25_SLOT_COUNTED) {
      rlen = rest;
      if ((hdr & T25_SLOT_PADDED) && rest > 0) rlen -= slot[slotlen - 1];
      if (rlen < 0) rlen = 0;
    } else {
      while (rlen < rest && p[rlen] != kKeyEnd)
        ++rlen;
    }
    *record = STR{rlen, p};
    if (chained) {
      std::int64_t page = load_le_word(slot + 2, f.w);
      STR &whole = t25rec();
      bool first_page = true;
      while (page != 0) {
        if (!read_node(fd, page, c.s.ss_ovbuf)) return -1;
        c.s.ss_ovpage = c.s.ss_ovbuf;
        const std::int64_t next = get_t25info(fd, c.s.ss_ovbuf, T25_NEXT, 0, nullptr);
        int dlen = static_cast<int>(get_t25info(fd, c.s.ss_ovbuf, T25_DATALEN, 0, nullptr));
        if (dlen < 0 || dlen > f.o_cap) dlen = 0;
        if (first_page) {
          whole.data = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(rlen + dlen) + 1));
          std::memcpy(whole.data, record->data, static_cast<std::size_t>(rlen));
          whole.length = rlen;
          first_page = false;
        } else {
          whole.data = static_cast<unsigned char *>(
              KQrealloc(whole.data, static_cast<std::size_t>(whole.length + dlen) + 1));
        }
        std::memcpy(whole.data + whole.length, c.s.ss_ovbuf + f.o_data, static_cast<std::size_t>(dlen));
        whole.length += dlen;
        page = next;
      }
      *record = whole;
    }
  }
  if (c.caller) {
    release_held(fd, c.s); // a caller-state scan holds no latch between calls
    put_back(c);
  }
  return 1;
}

// Checks the buffered leaf of a caller-state scan against the file once it
// is used up: the key returned last is searched again and the leaf that
// holds it now (or would hold it) replaces the buffered copy, the position
// set after that key. The leaf stays READ latched (held) so that the move
// to its sibling couples latches: the sibling link cannot change before
// the sibling is latched. Taking the fresh leaf every time, not only when
// its key count changed, matters: a split of the next leaf rewrites this
// leaf's sibling link without changing its keys, and the buffered link
// would then pass over the split-off half. False when the search failed.
bool revalidate(ScanCall &c) {
  fdesc *fd = c.s.ss_fd;
  const NodeFormat f = NodeFormat::of(fd);
  Node buffered(f, c.s.ss_nodebuf);
  const int c0 = buffered.count();
  const int last = c.s.ss_pos - c.dir();
  if (last < 0 || last >= c0) return true;
  const STR k = leaf_key(f, buffered.slot(last), buffered.len(last));
  // The key is copied: the search reads into the shared block buffer.
  std::string key(reinterpret_cast<const char *>(k.data), static_cast<std::size_t>(k.length));
  release_held(fd, c.s);
  std::int64_t leaf = 0;
  bool found = false;
  int count = 0;
  std::vector<unsigned char> fresh;
  const int pos = search_key(fd, STR{k.length, reinterpret_cast<unsigned char *>(key.data())}, nullptr, &leaf,
                             &found, &count, &fresh);
  if (pos < 0) return false;
  set_held(c.s, leaf);
  std::memcpy(c.s.ss_nodebuf, fresh.data(), kNodeSize);
  // Next after the key returned last; when that key is gone, the slot that
  // took its place is the next one in the scan direction.
  c.s.ss_pos = found ? pos + c.dir() : (c.backward ? pos - 1 : pos);
  return true;
}

// The step: returns the next slot in the scan direction, walking leaves.
int step(ScanCall &c, STR *key, STR *record) {
  fdesc *fd = c.s.ss_fd;
  if (fd == nullptr) {
    put_back(c);
    return -1;
  }
  const NodeFormat f = NodeFormat::of(fd);
  Node leaf(f, c.s.ss_nodebuf);
  if (c.s.ss_pos == T25SCAN_UNSTARTED) c.s.ss_pos = c.backward ? leaf.count() - 1 : 0;
  // A leaf read in this call is current; one buffered by an earlier call is
  // checked against the file before the scan leaves it.
  bool current = c.first;
  for (;;) {
    if (c.s.ss_pos >= 0 && c.s.ss_pos < leaf.count()) {
      const int r = take_slot(c, key, record);
      if (r == 0) continue;
      if (r < 0) {
        put_back(c);
        return -1;
      }
      return c.caller ? c.result : 0;
    }
    if (c.caller && !current && leaf.count() > 0) {
      current = true;
      if (!revalidate(c)) {
        put_back(c);
        return -1;
      }
      continue;
    }
    // Move on to the sibling.
    const std::int64_t next = c.backward ? leaf.left() : leaf.right();
    if (next == 0) return end_of_scan(c, key, record);
    if (read_latch(fd, next) != 0) {
      release_held(fd, c.s);
      put_back(c);
      return -1;
    }
    release_held(fd, c.s);
    set_held(c.s, next);
    if (!read_node(fd, next, c.s.ss_nodebuf)) {
      release_held(fd, c.s);
      put_back(c);
      return -1;
    }
    if (c.caller) release_held(fd, c.s);
    if (!leaf.leaf()) {
      release_held(fd, c.s);
      put_back(c);
      fatal(KQMSG_BLOCK_UNREADABLE);
    }
    c.s.ss_pos = c.backward ? leaf.count() - 1 : 0;
    current = true;
    if (c.caller) c.result = 1;
  }
}

// Positions the active scan at key (a start at a key, or a move to one).
int go_to_key(ScanCall &c, STR key, bool start) {
  fdesc *fd = c.s.ss_fd;
  release_held(fd, c.s);
  std::int64_t leaf = 0;
  bool found = false;
  int count = 0;
  const int pos = search_key(fd, key, c.s.ss_nodebuf, &leaf, &found, &count);
  if (pos < 0) return -1;
  set_held(c.s, leaf);
  if (!start) {
    c.s.ss_pos = found ? pos + c.dir() : (c.backward ? pos - 1 : pos);
    return 0;
  }
  // A start: the key itself when present, else the next key in the scan
  // direction (the greatest key below it, backward).
  c.s.ss_pos = (found || !c.backward) ? pos : pos - 1;
  if (c.caller) c.result = found ? 1 : 2;
  return 0;
}

// A start: from the first (last) key, or at the key given.
int start(ScanCall &c, fdesc *fd, STR *key, STR *record, bool at_key) {
  if (!c.caller) {
    if (c.s.ss_fd != nullptr) release_held(c.s.ss_fd, c.s);
    c.s.ss_fd = fd;
  }
  if (c.s.ss_nodebuf == nullptr) c.s.ss_nodebuf = static_cast<unsigned char *>(KQcalloc(1, kNodeSize));
  if (c.s.ss_ovbuf == nullptr) c.s.ss_ovbuf = static_cast<unsigned char *>(KQcalloc(1, kNodeSize));
  c.s.ss_node = c.s.ss_leaf = c.s.ss_nodebuf;
  c.first = c.starting = true;
  if (at_key) {
    if (go_to_key(c, *key, true) != 0) {
      put_back(c);
      return -1;
    }
    return step(c, key, record);
  }
  // Descend to the first (last) leaf, latches coupled.
  const NodeFormat f = NodeFormat::of(fd);
  if (read_latch(fd, fd->fd_datastart) != 0) {
    put_back(c);
    return -1;
  }
  set_held(c.s, fd->fd_datastart);
  if (!read_node(fd, fd->fd_datastart, c.s.ss_nodebuf)) {
    release_held(fd, c.s);
    put_back(c);
    return -1;
  }
  Node n(f, c.s.ss_nodebuf);
  while (n.internal()) {
    const std::int64_t child = n.child(c.backward ? n.count() : 0);
    if (read_latch(fd, child) != 0) {
      release_held(fd, c.s);
      put_back(c);
      return -1;
    }
    release_held(fd, c.s);
    set_held(c.s, child);
    if (!read_node(fd, child, c.s.ss_nodebuf)) {
      release_held(fd, c.s);
      put_back(c);
      return -1;
    }
  }
  if (!n.leaf()) {
    release_held(fd, c.s);
    put_back(c);
    fatal(KQMSG_BLOCK_UNREADABLE);
  }
  if (c.caller) {
    release_held(fd, c.s);
    c.result = 1;
  }
  c.s.ss_pos = c.backward ? n.count() - 1 : 0;
  if (n.count() == 0 && n.left() == 0 && n.right() == 0) return end_of_scan(c, key, record);
  return step(c, key, record);
}

} // namespace

std::int64_t t25scan_held() {
  return held_of(plain_state());
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT t25scanstate *DBscant25_getstate(t25scanstate *out) {
  t25scanstate &s = plain_state();
  if (out != nullptr) *out = s;
  s = t25scanstate{};
  return &s;
}

KQ_EXPORT void DBscant25_setstate(const t25scanstate *in) {
  if (in != nullptr) plain_state() = *in;
}

KQ_EXPORT int32_t DBscant25(fdesc *request, STR *key, STR *record, int mode, int keys_only, fdesc *fd,
                            void *scan) {
  ovf30 = 0;
  if (t25rec().data != nullptr) {
    KQfree(t25rec().data);
    t25rec() = STR{0, nullptr};
  }
  CriticalSection hold;
  ScanCall c{plain_state()};
  c.caller = (mode & T25SCAN_CALLER) != 0;
  c.installed = c.caller && (mode & T25SCAN_INSTALLED) != 0;
  c.backward = (mode & T25SCAN_BACKWARD) != 0;
  c.keys_only = keys_only != 0;
  c.entry = static_cast<bscanent *>(scan);
  const auto req = reinterpret_cast<std::intptr_t>(request);
  if (c.caller) {
    c.result = c.installed ? 0 : 1;
    if (!c.installed) {
      // Park the plain scan and load the caller's: nothing is latched
      // between calls of a caller-state scan.
      DBscant25_getstate(&c.parked);
      if (c.entry != nullptr) {
        c.s.ss_pos = c.entry->bs_pos;
        c.s.ss_nodebuf = c.entry->bs_nodebuf;
        c.s.ss_ovbuf = c.entry->bs_ovbuf;
      }
      c.s.ss_fd = (c.entry != nullptr && c.entry->bs_pos != T25SCAN_ENDED) ? fd : nullptr;
      c.s.ss_node = c.s.ss_leaf = c.s.ss_nodebuf;
      c.s.ss_remote = 0;
      set_held(c.s, 0);
    }
  }
  // A scan of a file on another host runs on that host.
  auto remote_step = [&](fdesc *request) {
    const int r = velmora::remote::ops().netDBscnat25(request, key, record, mode, keys_only);
    c.s.ss_remote = r == 0 ? 1 : 0;
    put_back(c);
    return r == 0 ? 0 : -1;
  };
  if (req == kEnd) {
    if (c.s.ss_remote) {
      c.s.ss_remote = 0;
      put_back(c);
      return velmora::remote::ops().netDBscnat25(request, nullptr, nullptr, 0, 0);
    }
    if (c.s.ss_fd != nullptr || c.caller) {
      if (!c.caller) {
        clear_plain(c.s);
      } else {
        KQfree(c.s.ss_nodebuf);
        KQfree(c.s.ss_ovbuf);
        c.s.ss_nodebuf = c.s.ss_ovbuf = nullptr;
        c.s.ss_pos = T25SCAN_ENDED;
        put_back(c);
      }
    }
    return 0;
  }
  if (req == kGotoKey && c.s.ss_remote) return remote_step(request);
  if (req == kNext && c.s.ss_remote) return remote_step(request);
  if (req == kGotoKey) {
    if (c.s.ss_fd == nullptr || key == nullptr || key->length <= 0) {
      put_back(c);
      return -1;
    }
    c.first = true;
    if (go_to_key(c, *key, false) != 0) {
      put_back(c);
      return -1;
    }
    return step(c, key, record);
  }
  if (req == kNext) return step(c, key, record);
  fdesc *file = c.caller ? fd : request;
  if (file == nullptr || (c.caller && c.entry == nullptr)) {
    put_back(c);
    return -1;
  }
  if (!c.caller && c.s.ss_remote) {
    c.s.ss_remote = 0;
    velmora::remote::ops().netDBscnat25(reinterpret_cast<fdesc *>(static_cast<std::intptr_t>(kEnd)), nullptr, nullptr, 0, 0);
  }
  if (velmora::remote::on() && file->fd_mf.mf_remote) {
    const int connection = velmora::remote::ops().netfile(file->fd_mf.mf_path);
    file->fd_mf.mf_conn = static_cast<std::uint16_t>(connection > 0 ? connection : 0);
    if (connection > 0) return remote_step(file);
  }
  if (c.caller) c.s.ss_fd = file;
  const bool at_key = (mode & T25SCAN_ATKEY) != 0 && key != nullptr && key->length > 0;
  return start(c, file, key, record, at_key);
}
}
