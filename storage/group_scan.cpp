// The group scan of hashed and dynamic files (DBgrpscan): a walk over the
// groups in a fixed visiting order that returns each record once, holding
// one group's read latch at a time.
//
// A hashed file's groups are visited by number. A dynamic file's groups
// are visited in the order they had when the scan started (group 0 to the
// modulus at the start minus 1); after each such group G the scan visits
// the groups that splits made out of G during the scan, which exist as
// groups above the starting modulus at G plus multiples of the base
// modulus the scan started with:
//  - a group G that had not yet been split in its round at the start (G
//    below the base and G + base beyond the starting groups) gave every
//    such group: G + base, G + 2 base, G + 3 base, ...;
//  - any other group G gave G + 2 base, G + 4 base, ... (G + base, when it
//    existed at the start, is a group of its own with its own followers).
// Splits only move records to higher group numbers and merges wait while
// a scan is in progress, so a record that existed when the scan started
// lies in its group or in one of these followers when the scan gets there.
// The IDs returned from a group and its followers are kept in the ID list;
// a record found again in a follower (moved there after its group was
// returned) is skipped.
//
// Block transfers go through the handle's own buffers: DBbuf and ovf30 are
// pointed at them for each read or write and put back afterwards.
#include "velmora/dbscan.h"

#include <cstring>
#include <string>

#include "group_cache.h"
#include "group_scan.h"
#include "storage_internal.h"
#include "velmora/dbblock.h"
#include "velmora/dbitem.h"
#include "velmora/dbread.h"
#include "velmora/dbsearch.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/le_coding.h"
#include "velmora/message_numbers.h"
#include "velmora/word_bytes.h"
#include "velmora/remote_files.h"

extern "C" {
KQ_EXPORT DBscanhandle SHd_global = {};

// The select-list buffer size (0 until the query layer takes it from the
// configuration or an SQL option sets it), which a group scan's ID list
// follows; kept here, below the query layer that sets it.
KQ_EXPORT int32_t SELBUF_MAX = 0;
}

namespace velmora::storage {
namespace {

// Size of the ID list (and first size of the record buffer).
int id_list_size() {
  const int configured = SELBUF_MAX;
  return configured < 2048 ? 4096 : configured;
}

// A 64-bit offset as the two 32-bit message arguments, low first.
std::uint32_t low_word(std::int64_t v) {
  return static_cast<std::uint32_t>(v);
}
std::uint32_t high_word(std::int64_t v) {
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(v) >> 32);
}

bool dynamic(const fdesc *fd) {
  return fd->fd_type == 30;
}

bool remote(const fdesc *fd) {
  return fd->fd_mf.mf_remote != 0;
}

std::int64_t t30_item(fdesc *fd, int item) {
  return get_t30info(fd, fd->fd_t30info, item, nullptr);
}

// One transfer of the scan's own buffer, in the part over names. A read
// that does not keep the descriptor's block position leaves it at the block
// read, as the scan's next steps expect.
int read_block(fdesc *fd, unsigned char *buffer, std::int64_t offset, int over, bool keep_position) {
  BlockCursor b{buffer, fd->fd_lastblk, over};
  const int rc = rblok(fd, offset, b);
  if (!keep_position) fd->fd_lastblk = b.lastblk;
  return rc;
}

// A group's first block, read for a scan that only reads: through the
// descriptor's kept blocks, the groups that follow it read with it in one
// transfer (a hashed file's groups lie in order of their numbers).
int read_group_block(fdesc *fd, unsigned char *buffer, std::int64_t offset, bool reading_only) {
  if (!reading_only) return read_block(fd, buffer, offset, 0, false);
  BlockCursor b{buffer, fd->fd_lastblk, 0};
  const int rc = dynamic(fd) ? rblok_kept(fd, offset, b)
                             : rblok_ahead(fd, offset, fd->fd_datastart + fd->fd_modulus * fd->fd_grpsize, b);
  fd->fd_lastblk = b.lastblk;
  return rc;
}

int write_block(fdesc *fd, unsigned char *buffer, std::int64_t offset, int over) {
  BlockCursor b{buffer, fd->fd_lastblk, over};
  return wblok(fd, offset, b);
}

// The descriptor and the latch mode of group reads.
int latch_mode(const fdesc *fd) {
  return fd->fd_scanlatch != 0 ? static_cast<int>(fd->fd_scanlatch) : LK_READ;
}

void release_group(DBscanhandle *h) {
  if (h->sh_group != 0) {
    DBrsemv(h->sh_fd, h->sh_group, nulstr, latch_mode(h->sh_fd));
    h->sh_group = 0;
  }
}

// Mark mode: writes the buffered block back when the walk changed it.
// DBGS_M_WRITEFAIL when the write failed, else 0.
int flush_marks(DBscanhandle *h) {
  if (!h->sh_dirty) return 0;
  h->sh_dirty = 0;
  return write_block(h->sh_fd, h->sh_blockbuf, h->sh_block, h->sh_ovfblock) == 0 ? 0 : DBGS_M_WRITEFAIL;
}

// Changes a dynamic file's count of scans in progress under its header
// latch. False when the latch was refused (the count is then unchanged).
bool change_scan_count(fdesc *fd, int change, bool must_lock) {
  const bool locked = DBwsemp(fd, 0, nulstr, 1) == 0;
  if (!locked && must_lock) return false;
  if (remote(fd) && velmora::remote::ops().netgetinfo30 != nullptr) {
    velmora::remote::ops().netgetinfo30(fd, change);
  } else if (fd->fd_t30info != nullptr) {
    std::int64_t n = t30_item(fd, T30_SCANS) + change;
    if (n < 0) n = 0;
    set_t30info(fd, fd->fd_t30info, T30_SCANS, static_cast<std::uint32_t>(n),
                static_cast<std::uint32_t>(static_cast<std::uint64_t>(n) >> 32));
  }
  if (locked) DBwsemv(fd, 0);
  return true;
}

// Ends the scan on the handle: the latch, the scan count, the descriptor's
// flags and the buffers; the handle is zeroed.
void end_scan(DBscanhandle *h) {
  CriticalSection cs;
  fdesc *fd = h->sh_fd;
  if (fd != nullptr) {
    // Marks changed in the block in hand are kept.
    if (h->sh_group != 0) flush_marks(h);
    release_group(h);
    // A count raised by this scan is lowered even when the header latch
    // cannot be had: a count left raised would keep merges away for ever.
    if (h->sh_counted) change_scan_count(fd, -1, false);
    fd->fd_replflags &= ~(FDR_GROUPSCAN | FDR_GROUPSTOP);
  }
  KQfree(h->sh_idlist);
  KQfree(h->sh_blockbuf);
  KQfree(h->sh_ovbuf);
  KQfree(h->sh_recbuf);
  KQfree(h->sh_mapid.data);
  KQfree(h->sh_maprec.data);
  *h = DBscanhandle{};
}

// The offset of the group the handle is on.
std::int64_t current_group_offset(const DBscanhandle *h) {
  const fdesc *fd = h->sh_fd;
  const std::int64_t n = dynamic(fd) ? h->sh_visited : h->sh_counter;
  return fd->fd_datastart + n * fd->fd_grpsize;
}

// Positions the handle at the first item of the block just read as the
// group's first block.
void at_group_start(DBscanhandle *h, std::int64_t offset) {
  h->sh_block = offset;
  h->sh_next = offset;
  h->sh_prev = 0;
  h->sh_ovfblock = 0;
  h->sh_leftblock = 0;
  h->sh_firstitem = 1;
  h->sh_dirty = 0;
  h->sh_item = h->sh_blockbuf;
  h->sh_loopfile = 0;
  h->sh_loopblock = offset;
  h->sh_loopsteps = 0;
  h->sh_looplimit = 2;
}

// Brent's loop finder over the blocks of a group's chain: false when the
// block (file, offset) is the remembered one, i.e. the chain runs in a
// circle. ("DATA.30" and "OVER.30" offsets can repeat each other's
// numbers, so two blocks could otherwise link back and forth with every
// backward link right.)
bool loop_step(DBscanhandle *h, int file, std::int64_t offset) {
  if (file == h->sh_loopfile && offset == h->sh_loopblock) return false;
  if (++h->sh_loopsteps == h->sh_looplimit) {
    h->sh_loopfile = file;
    h->sh_loopblock = offset;
    h->sh_loopsteps = 0;
    h->sh_looplimit *= 2;
  }
  return true;
}

// The item layout of the file, made once for each layout rather than for
// every item.
const ItemLayout kWideItems = ItemLayout::of(5);
const ItemLayout kNarrowItems = ItemLayout::of(1);
const ItemLayout &layout_of(const fdesc *fd) {
  return fd->fd_layout == 5 ? kWideItems : kNarrowItems;
}

// The item words the walk reads for every item, decoded in place.
std::int64_t link_of(const unsigned char *item, const ItemLayout &l) {
  return load_le_word(item, l.word);
}
std::int64_t word2_of(const unsigned char *item, const ItemLayout &l) {
  return load_le_word(item + l.word, l.word);
}
std::uint32_t flags_of(const unsigned char *item, const ItemLayout &l) {
  return load_le32(item + l.flags);
}

// The 0xFF that ends a key of at most limit bytes, or null. The first
// bytes are looked at a word at a time (most IDs end there), the rest by
// memchr.
const unsigned char *key_end(const unsigned char *key, std::int64_t limit) {
  constexpr std::int64_t kWordBytes = 8;
  constexpr std::int64_t kWordsFirst = 4;
  std::int64_t i = 0;
  for (; i + kWordBytes <= limit && i < kWordsFirst * kWordBytes; i += kWordBytes) {
    const std::uint64_t end = bytes_equal(load_le64(key + i), 0xFF);
    if (end != 0) return key + i + (__builtin_ctzll(end) >> 3);
  }
  if (i >= limit) return nullptr;
  return static_cast<const unsigned char *>(std::memchr(key + i, 0xFF, static_cast<std::size_t>(limit - i)));
}

// The shortest longest-ID setting there can be: an ID no longer than this
// is within every setting, so the setting is not looked up for it.
constexpr int kLeastMaxKey = 64;

bool id_listed(const DBscanhandle *h, const unsigned char *id, int len) {
  if (h->sh_idlen < 0 || h->sh_idlist == nullptr) return false;
  const unsigned char *p = h->sh_idlist;
  const unsigned char *end = p + h->sh_idlen;
  while (p <= end) {
    const void *sep = std::memchr(p, 0xFF, static_cast<std::size_t>(end - p));
    const unsigned char *stop = sep != nullptr ? static_cast<const unsigned char *>(sep) : end;
    if (stop - p == len && (len == 0 || std::memcmp(p, id, static_cast<std::size_t>(len)) == 0)) return true;
    p = stop + 1;
  }
  return false;
}

void add_to_id_list(DBscanhandle *h, const unsigned char *id, int len) {
  const int need = (h->sh_idlen < 0 ? 0 : h->sh_idlen + 1) + len;
  if (need > h->sh_idcap) {
    const int cap = h->sh_idcap + h->sh_idstep + len;
    h->sh_idlist = static_cast<unsigned char *>(KQrealloc(h->sh_idlist, static_cast<std::size_t>(cap)));
    h->sh_idcap = cap;
  }
  int at = 0;
  if (h->sh_idlen >= 0) {
    h->sh_idlist[h->sh_idlen] = 0xFF;
    at = h->sh_idlen + 1;
  }
  unsigned char *to = h->sh_idlist + at;
  if (len >= 8 && len <= 16) {
    // Two words that overlap in the middle.
    std::memcpy(to, id, 8);
    std::memcpy(to + len - 8, id + len - 8, 8);
  } else if (len < 8) {
    for (int i = 0; i < len; ++i)
      to[i] = id[i];
  } else {
    std::memcpy(to, id, static_cast<std::size_t>(len));
  }
  h->sh_idlen = at + len;
}

void ensure_record_room(DBscanhandle *h, std::int64_t size) {
  if (size <= h->sh_reccap && h->sh_recbuf != nullptr) return;
  const std::int64_t cap = size + 512;
  h->sh_recbuf = static_cast<unsigned char *>(KQrealloc(h->sh_recbuf, static_cast<std::size_t>(cap)));
  h->sh_reccap = static_cast<std::int32_t>(cap);
}

// The pad length recorded at the end of len bytes of data, or -1 when the
// data is too short to hold the count it claims.
std::int64_t recorded_pad(const unsigned char *data, std::int64_t len) {
  if (len < 1) return -1;
  const unsigned char last = data[len - 1];
  if ((last & 0x80) && len < 2) return -1;
  if (!(last & 0x80) && last == 0 && len < 8) return -1;
  return DBread_pads(data + len);
}

// What one call does besides returning a record.
struct Call {
  std::intptr_t op; // the operation, or 1 for the starting call
  bool mark;        // mark mode
  int flags;        // the caller's flags
  int *counter;     // mark mode's count of records met
  int notes = 0;    // mark mode's notes
  bool starting() const { return op == 1; }
  bool stop_at_boundary() const { return op == DBGS_RESUME || op == DBGS_STOPNEXT; }
};

// Ends the scan and raises a fatal error (outside mark mode), or ends it
// and gives the mark-mode result.
int fail_scan(DBscanhandle *h, Call &c, int mark_result, int msgno) {
  end_scan(h);
  if (c.mark) return mark_result;
  fatal(msgno);
  return DBGS_EOF; // only while fatal errors are deferred
}

// Re-reads the current group from its first block under its latch
// (DBGS_REREAD, DBGS_RESUME). 0, or the result that ended the scan.
int reread_group(DBscanhandle *h, Call &c, bool revisit) {
  fdesc *fd = h->sh_fd;
  CriticalSection cs;
  release_group(h);
  const std::int64_t offset = current_group_offset(h);
  const int rc = DBrsemp(fd, offset, nulstr, latch_mode(fd), LK_WAIT);
  if (rc != 0) {
    DBlockerr(rc, 0);
    return fail_scan(h, c, DBGS_M_LATCH, KQMSG_LOCK_REFUSED);
  }
  h->sh_group = offset;
  if (read_block(fd, h->sh_blockbuf, offset, 0, false) != 0)
    return fail_scan(h, c, DBGS_M_BLOCK, KQMSG_BLOCK_UNREADABLE);
  at_group_start(h, offset);
  h->sh_revisit = revisit ? 1 : 0;
  return 0;
}

// Moves to the next group in the visiting order and reads its first
// block. 0 when the handle is at the new group's first item; otherwise
// the call's result (the end, a stop, a busy latch, a failure).
int next_group(DBscanhandle *h, Call &c) {
  fdesc *fd = h->sh_fd;
  CriticalSection cs;
  // Let the finished group go.
  if (h->sh_group != 0) {
    if (c.mark) {
      fd->fd_replflags &= ~FDR_MARKCLEARED;
      c.notes |= flush_marks(h);
    }
    release_group(h);
    if ((fd->fd_replflags & FDR_GROUPSTOP) && !c.starting()) {
      h->sh_next = 0;
      return DBGS_GROUPEND;
    }
  }
  const int end_result = (c.starting() || c.op == DBGS_RESUME) ? DBGS_EMPTY : DBGS_EOF;
  h->sh_savedcounter = h->sh_counter;
  h->sh_savedgroup = h->sh_visited;
  bool revisit = false;
  if (!dynamic(fd)) {
    if (++h->sh_counter >= fd->fd_modulus) {
      end_scan(h);
      return end_result;
    }
  } else {
    if (remote(fd) && velmora::remote::ops().netgetinfo30 != nullptr) velmora::remote::ops().netgetinfo30(fd, 0);
    const std::int64_t modulus = t30_item(fd, T30_MODULUS);
    std::int64_t follower = modulus; // none
    if (h->sh_counter >= 0) {
      const std::int64_t c0 = h->sh_counter;
      const bool unsplit = c0 < h->sh_base && c0 + h->sh_base > h->sh_last;
      follower = h->sh_visited + (unsplit ? h->sh_base : h->sh_twice);
    }
    if (follower < modulus) {
      h->sh_visited = follower;
      revisit = true;
    } else {
      if (++h->sh_counter > h->sh_last) {
        end_scan(h);
        return end_result;
      }
      h->sh_visited = h->sh_counter;
    }
  }
  const std::int64_t offset = current_group_offset(h);

  // Its latch.
  const bool wait = !(fd->fd_replflags & FDR_NOLATCHWAIT);
  const bool refused = !wait && latch_refusal_seam() != nullptr && latch_refusal_seam()(fd, offset);
  const int rc = refused ? 1 : DBrsemp(fd, offset, nulstr, latch_mode(fd), wait ? LK_WAIT : 0);
  if (rc != 0) {
    if (!wait && rc > 0) {
      if (!(fd->fd_replflags & FDR_QUIETLATCH)) warning(KQMSG_LATCH_BUSY, rc);
      // Stay on the previous group: the next call chooses this one again.
      h->sh_counter = h->sh_savedcounter;
      h->sh_visited = h->sh_savedgroup;
      h->sh_next = 0;
      return DBGS_BUSY;
    }
    DBlockerr(rc, 0);
    return fail_scan(h, c, DBGS_M_LATCH, KQMSG_TERM_DELAY);
  }
  h->sh_group = offset;
  h->sh_revisit = revisit ? 1 : 0;
  if (!revisit) h->sh_idlen = -1;

  // A stop at the group boundary.
  if (c.stop_at_boundary()) {
    release_group(h);
    fd->fd_lastblk = offset;
    h->sh_next = offset;
    return DBGS_BOUNDARY;
  }
  if (read_group_block(fd, h->sh_blockbuf, offset, !c.mark && latch_mode(fd) == LK_READ) != 0)
    return fail_scan(h, c, DBGS_M_BLOCK, KQMSG_BLOCK_UNREADABLE);
  at_group_start(h, offset);
  return 0;
}

// The path a report names for the buffered block.
const char *block_path(const DBscanhandle *h) {
  const fdesc *fd = h->sh_fd;
  if (h->sh_ovfblock && fd->fd_over != nullptr) return fd->fd_over->mf_path;
  return fd->fd_mf.mf_path;
}

// The ID and data of a record item in the record buffer. 0, or the call's
// result when the item is damaged (after the scan was ended, outside mark
// mode) or a mark-mode note for a damaged item that is skipped (*skip).
int assemble(DBscanhandle *h, Call &c, unsigned char *item, std::int64_t item_len, STR *id, STR *rec,
             bool *skip) {
  fdesc *fd = h->sh_fd;
  const ItemLayout &l = layout_of(fd);
  const std::int64_t G = fd->fd_grpsize;
  const std::uint32_t flags = flags_of(item, l);
  const bool large = (flags & flag_bit(DBF_LARGE)) != 0 && load_le32(item + l.word4) != 0;
  const std::int64_t key_at = large ? l.large_key : l.small_key;
  const std::int64_t in_block = (item - h->sh_blockbuf) + key_at;
  *skip = false;

  // The ID: the key bytes up to the 0xFF, inside the block and no longer
  // than the file's longest ID.
  const std::int64_t room = G - in_block;
  std::int64_t limit = room;
  if (fd->fd_maxkey > 0 && fd->fd_maxkey + 1 < limit) limit = fd->fd_maxkey + 1;
  const unsigned char *key = h->sh_blockbuf + in_block;
  const unsigned char *ff = limit > 0 ? key_end(key, limit) : nullptr;
  if (ff == nullptr) {
    if (c.mark) {
      *skip = true;
      return DBGS_M_IDPAST;
    }
    // The ID is reported cut to 58 bytes; the buffers go with the scan.
    std::string cut(reinterpret_cast<const char *>(key), static_cast<std::size_t>(limit < 58 ? limit : 58));
    STR shown{static_cast<std::int32_t>(cut.size()), reinterpret_cast<unsigned char *>(cut.data())};
    const std::int64_t group = h->sh_group;
    end_scan(h);
    warning(KQMSG_ID_PAST_BLOCK, fd->fd_mf.mf_path, low_word(group), high_word(group), &shown);
    fatal(KQMSG_DAMAGED_GROUP);
    return DBGS_EOF;
  }
  const int idlen = static_cast<int>(ff - key);
  const int max_key = idlen > kLeastMaxKey ? static_cast<int>(config_word(KQC_MAXKEYSIZE)) : 0;
  if (!c.mark && max_key > 0 && idlen > max_key) {
    end_scan(h);
    fatal(KQMSG_ID_TOO_LONG, idlen, max_key);
    return DBGS_EOF;
  }

  // The data in the item, then in each overflow buffer.
  std::int64_t part_len = item_len - key_at - idlen - 1;
  if (part_len < 0 || (large && (flags & flag_bit(DBF_ALLOVER)))) part_len = 0;
  const std::int64_t nbuf = large ? load_le32(item + l.word4) : 0;
  const std::int64_t per_buffer = G - l.header;
  const std::int64_t total = idlen + part_len + nbuf * per_buffer;
  if (total > 0x7FFFFFFF) {
    if (c.mark) {
      *skip = true;
      return DBGS_M_OVERFLOW;
    }
    end_scan(h);
    fatal(KQMSG_BLOCK_UNREADABLE);
    return DBGS_EOF;
  }
  // A record held whole in its item is returned where it lies in the
  // block (the block stays until the next call); one with overflow
  // buffers, or met in mark mode (whose block may be written back), is
  // copied into the record buffer.
  unsigned char *out = const_cast<unsigned char *>(key);
  unsigned char *data = out + idlen + 1;
  if (nbuf > 0 || c.mark) {
    ensure_record_room(h, total);
    out = h->sh_recbuf;
    std::memcpy(out, key, static_cast<std::size_t>(idlen));
    data = out + idlen;
    if (part_len > 0) std::memcpy(data, key + idlen + 1, static_cast<std::size_t>(part_len));
  }
  std::int64_t length = part_len;
  bool pad_recorded = (flags & flag_bit(DBF_PADLEN)) != 0;
  if (nbuf > 0) {
    // The first buffer of a dynamic file's record is not checked against
    // the item's block (that block may lie in the other file).
    std::int64_t link = item_link(item + l.small_key, l);
    std::int64_t prev = h->sh_block;
    bool check = !dynamic(fd);
    const int over = dynamic(fd) ? 1 : 0;
    for (std::int64_t i = 0; i < nbuf; ++i) {
      if (read_block(fd, h->sh_ovbuf, link, over, true) != 0) {
        if (c.mark) {
          *skip = true;
          return DBGS_M_OVERFLOW;
        }
        end_scan(h);
        fatal(KQMSG_BLOCK_UNREADABLE);
        return DBGS_EOF;
      }
      if (check) {
        const std::int64_t fwd = item_link(h->sh_ovbuf, l);
        const std::int64_t blen = (fwd > link && fwd < link + G) ? fwd - link : G;
        const std::int64_t computed = item_word2(h->sh_ovbuf, l) ^ blen;
        if (computed != prev) {
          if (c.mark) {
            c.notes |= DBGS_M_BADLINK;
          } else {
            displayBadBlink(over && fd->fd_over != nullptr ? fd->fd_over->mf_path : fd->fd_mf.mf_path,
                            computed, prev, h->sh_group);
            end_scan(h);
            fatal(KQMSG_BAD_STRUCTURE);
            return DBGS_EOF;
          }
        }
      }
      check = true;
      pad_recorded = (item_flags(h->sh_ovbuf, l) & flag_bit(DBF_PADLEN)) != 0;
      std::memcpy(data + length, h->sh_ovbuf + l.small_key, static_cast<std::size_t>(per_buffer));
      length += per_buffer;
      prev = link;
      link = item_link(h->sh_ovbuf, l);
    }
  }

  // Padding.
  if (flags & flag_bit(DBF_PADCOUNTED)) {
    if (pad_recorded) {
      const std::int64_t pad = recorded_pad(data, length);
      if (pad < 0 || pad > length || pad > G) {
        if (c.mark) {
          *skip = true;
          return DBGS_M_PADDING;
        }
        std::string kept(reinterpret_cast<const char *>(out), static_cast<std::size_t>(idlen));
        STR shown{idlen, reinterpret_cast<unsigned char *>(kept.data())};
        const std::int64_t group = h->sh_group;
        end_scan(h);
        warning(KQMSG_BAD_PADDING, fd->fd_mf.mf_path, low_word(group), high_word(group), &shown);
        fatal(KQMSG_DAMAGED_GROUP);
        return DBGS_EOF;
      }
      length -= pad;
    }
  } else {
    while (length > 0 && data[length - 1] == 0xFF)
      --length;
  }
  *id = STR{idlen, out};
  *rec = STR{static_cast<std::int32_t>(length), data};
  return 0;
}

// The core loop: the next record of the walk, from the pending item on.
int next_record(DBscanhandle *h, Call &c, STR *id, STR *rec) {
  for (;;) {
    fdesc *fd = h->sh_fd;
    if (fd == nullptr) return DBGS_EOF;
    const ItemLayout &l = layout_of(fd);
    const std::int64_t G = fd->fd_grpsize;

    // A group that was stopped at (or dropped) is latched and read again.
    if (h->sh_next != 0 && h->sh_group == 0) {
      const int r = reread_group(h, c, dynamic(fd) || h->sh_revisit);
      if (r != 0) return r;
    }
    if (h->sh_next == 0) {
      const int r = next_group(h, c);
      if (r != 0) return r;
      continue;
    }

    // Locate the pending item.
    const std::int64_t off = h->sh_next;
    if (h->sh_leftblock || off < h->sh_block || off >= h->sh_block + G) {
      if (c.mark) c.notes |= flush_marks(h);
      const int over = dynamic(fd) ? 1 : 0;
      if (!loop_step(h, over, off)) {
        if (!c.mark) {
          displayBadBlink(block_path(h), off, h->sh_block, h->sh_group);
          end_scan(h);
          fatal(KQMSG_BAD_STRUCTURE);
          return DBGS_EOF;
        }
        c.notes |= DBGS_M_BADLINK;
        h->sh_next = 0;
        continue;
      }
      if (read_block(fd, h->sh_blockbuf, off, over, false) != 0)
        return fail_scan(h, c, DBGS_M_BLOCK, KQMSG_BLOCK_UNREADABLE);
      h->sh_prev = h->sh_block; // a block's first item links back to the block before
      h->sh_block = off;
      h->sh_ovfblock = over;
    }
    unsigned char *item = h->sh_blockbuf + (off - h->sh_block);
    h->sh_item = item;

    // Its length and backward link.
    const std::int64_t f = link_of(item, l);
    std::uint32_t flags = flags_of(item, l);
    const bool leaves = (flags & flag_bit(DBF_FWDOUT)) || !(f > h->sh_block && f < h->sh_block + G);
    const std::int64_t len = leaves ? h->sh_block + G - off : f - off;
    const std::int64_t computed = word2_of(item, l) ^ len;
    const bool first = h->sh_firstitem != 0;
    h->sh_firstitem = 0;
    if (len < l.header || off - h->sh_block + l.header > G || (!first && computed != h->sh_prev)) {
      if (!c.mark) {
        displayBadBlink(block_path(h), computed, h->sh_prev, h->sh_group);
        end_scan(h);
        fatal(KQMSG_BAD_STRUCTURE);
        return DBGS_EOF;
      }
      c.notes |= DBGS_M_BADLINK;
      if (len < l.header || off - h->sh_block + l.header > G) {
        // The rest of the group cannot be walked.
        h->sh_next = 0;
        continue;
      }
    }
    h->sh_next = f;
    h->sh_prev = off;
    h->sh_leftblock = leaves ? 1 : 0;

    // Mark mode: deletion marks are cleared.
    if (c.mark && (flags & flag_bit(DBF_DELETED))) {
      flags &= ~flag_bit(DBF_DELETED);
      set_item_flags(item, l, flags);
      h->sh_dirty = 1;
      if (!(c.flags & DBGS_MARK_KEEPDEL)) {
        c.notes |= DBGS_M_CLEARED;
        fd->fd_replflags |= FDR_MARKCLEARED;
      }
    }
    if (flags & flag_bit(DBF_FREE)) continue;
    if (c.mark) {
      const std::uint32_t mark = flags >> 30;
      bool skip = false;
      if (!(fd->fd_replflags & FDR_MARKCLEARED)) {
        if ((c.flags & DBGS_MARK_TWO) && mark != 3) skip = true;
        if ((c.flags & DBGS_MARK_ONE) && mark != 2 && mark != 3) skip = true;
      }
      if (c.counter != nullptr) ++*c.counter;
      if (skip) continue;
      if (!(c.flags & DBGS_MARK_NOSET)) {
        const std::uint32_t to = (c.flags & DBGS_MARK_TWO) ? 2u : (c.flags & DBGS_MARK_ONE) ? 1u : 0u;
        set_item_flags(item, l, (flags & ~flag_bit(DBF_STATE)) | (to << 30));
        h->sh_dirty = 1;
      }
    }

    bool skip = false;
    const int r = assemble(h, c, item, len, id, rec, &skip);
    if (h->sh_fd == nullptr) return r; // the scan was ended
    if (skip) {
      *id = STR{0, h->sh_recbuf};
      *rec = STR{0, h->sh_recbuf};
      return r | c.notes;
    }
    if (h->sh_revisit && id_listed(h, id->data, id->length)) continue;
    if (!c.mark && !((c.flags & DBGS_NOIDLIST) && !dynamic(fd))) add_to_id_list(h, id->data, id->length);
    return c.mark ? c.notes : DBGS_RECORD;
  }
}

// Starts a scan of fd on the handle. The first record's result.
int start_scan(DBscanhandle *h, fdesc *fd, Call &c, STR *id, STR *rec) {
  {
    CriticalSection cs;
    end_scan(h);
    h->sh_fd = fd;
    fd->fd_replflags |= FDR_GROUPSCAN;
    h->sh_idlen = -1;
    const bool list = !c.mark && !((c.flags & DBGS_NOIDLIST) && !dynamic(fd));
    const int size = id_list_size();
    if (list) {
      h->sh_idlist = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(size)));
      h->sh_idcap = size;
      h->sh_idstep = size;
    }
    const std::size_t G = static_cast<std::size_t>(fd->fd_grpsize > 0 ? fd->fd_grpsize : 512);
    h->sh_blockbuf = static_cast<unsigned char *>(KQmalloc(G));
    h->sh_ovbuf = static_cast<unsigned char *>(KQmalloc(G));
    h->sh_reccap = list ? size : 0;
    h->sh_recbuf = list ? static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(size))) : nullptr;

    if (dynamic(fd)) {
      if (!change_scan_count(fd, +1, true)) {
        fd->fd_replflags &= ~FDR_GROUPSCAN;
        h->sh_fd = nullptr;
        end_scan(h);
        if (c.mark) return DBGS_M_LATCH;
        fatal(KQMSG_LATCH_REFUSED);
        return DBGS_EOF;
      }
      h->sh_counted = 1;
      h->sh_last = t30_item(fd, T30_MODULUS) - 1;
      h->sh_base = t30_item(fd, T30_BASE);
      h->sh_twice = h->sh_base * 2;
    }
    h->sh_counter = -1;
    h->sh_visited = -1;
  }
  return next_record(h, c, id, rec);
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int DBgrpscan(fdesc *op, STR *id, STR *record, int flags, int unused, int *counter,
                        DBscanhandle *handle) {
  (void)unused;
  DBscanhandle *h = handle != nullptr ? handle : &SHd_global;
  STR id_dummy, rec_dummy;
  if (id == nullptr) id = &id_dummy;
  if (record == nullptr) record = &rec_dummy;
  *id = STR{0, nullptr};
  *record = STR{0, nullptr};
  const auto code = reinterpret_cast<std::intptr_t>(op);
  Call c{code, (flags & DBGS_MARK) != 0, flags, counter};
  if (code > 0 || code < DBGS_DROP) {
    c.op = 1;
    return start_scan(h, op, c, id, record);
  }
  switch (code) {
  case DBGS_END:
    end_scan(h);
    return 1;
  case DBGS_DROP:
    if (h->sh_fd != nullptr && h->sh_group != 0) {
      CriticalSection cs;
      release_group(h);
      h->sh_next = 0;
    }
    return 0;
  case DBGS_REREAD:
    if (h->sh_fd == nullptr) return DBGS_EOF;
    return reread_group(h, c, true);
  case DBGS_RESUME: {
    if (h->sh_fd == nullptr) return DBGS_EOF;
    const int r = reread_group(h, c, dynamic(h->sh_fd));
    if (r != 0) return r;
    return next_record(h, c, id, record);
  }
  case DBGS_CONTINUE:
    if (h->sh_fd == nullptr) return DBGS_EOF;
    if (h->sh_fd->fd_replflags & FDR_SCANRESTART) {
      h->sh_counter = h->sh_savedcounter;
      h->sh_visited = h->sh_savedgroup;
      h->sh_next = 0;
      h->sh_fd->fd_replflags &= ~FDR_SCANRESTART;
    }
    return next_record(h, c, id, record);
  default: // DBGS_NEXT, DBGS_STOPNEXT
    if (h->sh_fd == nullptr) return DBGS_EOF;
    return next_record(h, c, id, record);
  }
}
}

namespace velmora::storage {

int group_scan_next(DBscanhandle *h, int flags, int *counter, STR *id, STR *record) {
  if (h->sh_fd == nullptr) return DBGS_EOF;
  Call c{DBGS_NEXT, false, flags, counter};
  return next_record(h, c, id, record);
}

LatchRefusalSeam &latch_refusal_seam() {
  static LatchRefusalSeam seam = nullptr;
  return seam;
}

void copy_scan_handle(DBscanhandle *to, const DBscanhandle *from) {
  *to = DBscanhandle{};
  if (from->sh_fd == nullptr) return;
  CriticalSection cs;
  *to = *from;
  auto dup = [](const unsigned char *p, std::size_t n) -> unsigned char * {
    if (p == nullptr) return nullptr;
    auto *q = static_cast<unsigned char *>(KQmalloc(n > 0 ? n : 1));
    if (n > 0) std::memcpy(q, p, n);
    return q;
  };
  const fdesc *fd = from->sh_fd;
  const std::size_t G = static_cast<std::size_t>(fd->fd_grpsize > 0 ? fd->fd_grpsize : 512);
  to->sh_blockbuf = dup(from->sh_blockbuf, G);
  to->sh_ovbuf = dup(from->sh_ovbuf, G);
  to->sh_recbuf = dup(from->sh_recbuf, static_cast<std::size_t>(from->sh_reccap > 0 ? from->sh_reccap : 0));
  to->sh_idlist = dup(from->sh_idlist, static_cast<std::size_t>(from->sh_idcap > 0 ? from->sh_idcap : 0));
  to->sh_mapid = STR{from->sh_mapid.length, dup(from->sh_mapid.data, static_cast<std::size_t>(from->sh_mapid.length))};
  to->sh_maprec =
      STR{from->sh_maprec.length, dup(from->sh_maprec.data, static_cast<std::size_t>(from->sh_maprec.length))};
  if (from->sh_item != nullptr && from->sh_blockbuf != nullptr)
    to->sh_item = to->sh_blockbuf + (from->sh_item - from->sh_blockbuf);
  // The latch stays with the original; the copy re-reads its group.
  to->sh_group = 0;
  to->sh_dirty = 0;
  if (from->sh_counted && !change_scan_count(to->sh_fd, +1, false)) to->sh_counted = 0;
}

} // namespace velmora::storage
