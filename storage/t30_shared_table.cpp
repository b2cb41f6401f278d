// The shared dynamic-file table in the main segment: one 72-byte entry per
// dynamic file that any process has open (device and inode of the file,
// references, header layout, then a copy of the header's dynamic-file
// information block), so that every process hashes with the file's current
// shape. DBt30_share takes an entry at open, DBt30_unshare gives it back
// (writing the block back into the header first), DBupdinfo30 writes the
// block back whenever it differs from the stored one. The table is guarded
// by one engine semaphore; the header write latch is taken before it.
#include <cstring>

#include "storage_internal.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/kqsem.h"
#include "velmora/mainseg.h"
#include "velmora/message_numbers.h"

extern "C" {
extern unsigned char *T30base; // set when the lock tables are mapped
KQ_EXPORT int T30zero_is_locked = 0;
extern unsigned char *DBshmseg;
}

namespace velmora::storage {
namespace {

// The table of the mapped main segment and its number of entries.
unsigned char *table(std::uint32_t *entries) {
  if (DBshmseg == nullptr) {
    *entries = 0;
    return nullptr;
  }
  T30base = velmora::ms_located(DBshmseg, MSW_DYNFILES);
  *entries = ms_config_word(DBshmseg, KQC_T30FILE);
  return T30base;
}

int table_semaphore() {
  return _PSEMNUM + _USEMNUM + _FSEMNUM + 2;
}

void add_counter(mainseg_offset counter, int delta) {
  ms_add_word(DBshmseg, counter, static_cast<std::uint32_t>(delta));
}

std::uint32_t word(const unsigned char *e, int at) {
  return load_le32(e + at);
}

// The information block's place and size in a layout (field 6).
HeaderField info_field(int layout) {
  const auto f = header_field(layout, FH_T30INFO);
  return f ? *f : HeaderField{};
}

// Item of the block as a 64-bit value: the header field (7 to 15) that
// holds it, read from a block that starts where field 6 does.
std::int64_t block_item(const unsigned char *block, int layout, int field) {
  const auto f = header_field(layout, field);
  const HeaderField b = info_field(layout);
  if (!f || !f->present() || !b.present()) return 0;
  const unsigned char *p = block + (f->offset - b.offset);
  return f->size == 8 ? static_cast<std::int64_t>(load_le64(p)) : static_cast<std::int32_t>(load_le32(p));
}

// Clears item 8 (field 14) of a block copy.
void clear_item8(unsigned char *block, int layout) {
  const auto f = header_field(layout, 14);
  const HeaderField b = info_field(layout);
  if (f && f->present() && b.present())
    std::memset(block + (f->offset - b.offset), 0, static_cast<std::size_t>(f->size));
}

// Holds the table semaphore for its lifetime.
class TableLock {
public:
  TableLock() : held_(semset(table_semaphore()) == 0) {}
  ~TableLock() {
    if (held_) semclr(table_semaphore());
  }
  bool held() const { return held_; }
  TableLock(const TableLock &) = delete;
  TableLock &operator=(const TableLock &) = delete;

private:
  bool held_;
};

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT unsigned char *DBt30_share(fdesc *fd, const unsigned char *header, int) {
  unsigned char *result = nullptr;
  const HeaderField info = info_field(fd->fd_layout);
  {
    CriticalSection cs;
    std::uint32_t entries = 0;
    unsigned char *base = table(&entries);
    TableLock lock;
    if (base != nullptr && info.present() && lock.held()) {
      const unsigned char *hblock = header + info.offset;
      unsigned char *free_entry = nullptr;
      for (std::uint32_t i = 0; i < entries; ++i) {
        unsigned char *e = base + std::size_t{i} * T30_ENTRY_SIZE;
        const std::uint32_t dev = word(e, T30_ENTRY_DEV), ino = word(e, T30_ENTRY_INO);
        if (dev == fd->fd_dev && ino == fd->fd_ino) {
          unsigned char *eblock = e + T30_ENTRY_INFO;
          for (int field : {7, 10, 11, 15}) {
            if (block_item(eblock, fd->fd_layout, field) != block_item(hblock, fd->fd_layout, field)) {
              std::memcpy(eblock, hblock, static_cast<std::size_t>(info.size));
              store_le32(e + T30_ENTRY_LAYOUT, static_cast<std::uint32_t>(fd->fd_layout));
              break;
            }
          }
          store_le32(e + T30_ENTRY_REFS, word(e, T30_ENTRY_REFS) + 1);
          add_counter(MS_T30_REFERENCES, 1);
          result = eblock;
          break;
        }
        if (free_entry == nullptr && dev == 0 && ino == 0) free_entry = e;
      }
      if (result == nullptr && free_entry != nullptr) {
        unsigned char *e = free_entry;
        std::memset(e, 0, T30_ENTRY_SIZE);
        std::memcpy(e + T30_ENTRY_INFO, hblock, static_cast<std::size_t>(info.size));
        clear_item8(e + T30_ENTRY_INFO, fd->fd_layout);
        store_le32(e + T30_ENTRY_DEV, fd->fd_dev);
        store_le32(e + T30_ENTRY_INO, fd->fd_ino);
        store_le32(e + T30_ENTRY_REFS, 1);
        store_le32(e + T30_ENTRY_LAYOUT, static_cast<std::uint32_t>(fd->fd_layout));
        add_counter(MS_T30_ENTRIES_IN_USE, 1);
        add_counter(MS_T30_REFERENCES, 1);
        result = e + T30_ENTRY_INFO;
      }
    }
  }
  if (result == nullptr) warning(KQMSG_USER_TABLE_FULL);
  return result;
}

KQ_EXPORT void DBt30_unshare(fdesc *fd) {
  if (fd->fd_t30info == nullptr) return;
  const bool ready = MFcheck(&fd->fd_mf) == 0;
  CriticalSection cs;
  const bool had_latch = T30zero_is_locked != 0;
  if (!had_latch && DBwsemp(fd, 0, nulstr, LK_WAIT) != 0) return;
  T30zero_is_locked = 1;
  {
    TableLock lock;
    unsigned char *e = fd->fd_t30info - T30_ENTRY_INFO;
    if (lock.held() && word(e, T30_ENTRY_DEV) == fd->fd_dev && word(e, T30_ENTRY_INO) == fd->fd_ino) {
      if (ready) DBupdinfo30(fd);
      const std::uint32_t refs = word(e, T30_ENTRY_REFS) - 1;
      store_le32(e + T30_ENTRY_REFS, refs);
      add_counter(MS_T30_REFERENCES, -1);
      if (refs == 0) {
        store_le32(e + T30_ENTRY_DEV, 0);
        store_le32(e + T30_ENTRY_INO, 0);
        add_counter(MS_T30_ENTRIES_IN_USE, -1);
      }
    }
    fd->fd_t30info = nullptr;
  }
  T30zero_is_locked = had_latch ? 1 : 0;
  if (!had_latch) DBwsemv(fd, 0);
}

KQ_EXPORT void DBupdinfo30(fdesc *fd) {
  if (!(fd->fd_mf.mf_mode & MF_WRITE) || fd->fd_reopen != 0 || fd->fd_t30info == nullptr) return;
  const HeaderField info = info_field(fd->fd_layout);
  if (!info.present()) return;
  unsigned char copy[T30_ENTRY_SIZE - T30_ENTRY_INFO];
  std::memcpy(copy, fd->fd_t30info, static_cast<std::size_t>(info.size));
  clear_item8(copy, fd->fd_layout);
  CriticalSection cs;
  if (MFcheck(&fd->fd_mf) != 0) {
    warning(KQMSG_HANDLE_NOT_READY);
    warning(KQMSG_INFO_DUMP, fd->fd_mf.mf_path);
    warning(KQMSG_TRACE_TEXT, "DBupdinfo30 call to MFcheck failed!\nDynamic File info not dumped to file!\n");
    return;
  }
  const bool had_latch = T30zero_is_locked != 0;
  if (!had_latch && DBwsemp(fd, 0, nulstr, LK_WAIT) != 0) return;
  unsigned char stored[T30_ENTRY_SIZE - T30_ENTRY_INFO];
  const int got = mf_pread(&fd->fd_mf, info.offset, stored, info.size);
  if (got != info.size || std::memcmp(stored, copy, static_cast<std::size_t>(info.size)) != 0)
    mf_pwrite(&fd->fd_mf, info.offset, copy, info.size);
  if (!had_latch) DBwsemv(fd, 0);
}
}
