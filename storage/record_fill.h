// How a record is laid into an item of a hashed file's group (not an
// interface of the engine): shared by the one-record writer
// (record_write.cpp) and the group writer (record_write_group.cpp), so
// that both lay records down the same way.
#ifndef VELMORA_STORAGE_RECORD_FILL_H
#define VELMORA_STORAGE_RECORD_FILL_H

#include <cstdint>
#include <cstring>

#include "velmora/dbitem.h"
#include "velmora/dbwrite.h"
#include "velmora/fdesc.h"
#include "velmora/fileheader.h"
#include "velmora/sqlinfo.h"

extern "C" {
extern int DBBFLG;
}

namespace velmora::storage {

// Revision from which pads carry their length (flag 4).
inline constexpr int kCountedPads = 0x107;

// Flags an item keeps when a record is laid into it: where its links leave
// the block, and the group's delete mark.
inline constexpr std::uint32_t kKeptItemFlags =
    flag_bit(DBF_BACKOUT) | flag_bit(DBF_FWDOUT) | flag_bit(DBF_DELETED);

// A length from 0 up rounded up to a multiple of the item word width u
// (4 or 8: a power of two, so a mask, not a division).
inline std::int64_t round_up(std::int64_t v, int u) {
  return (v + u - 1) & -static_cast<std::int64_t>(u);
}

// The scan mark a written item carries in its top two flag bits.
inline std::uint32_t scan_mark(const fdesc *fd) {
  if (fd->fd_sqlflags & FHS_SCANMARK) {
    if (fd->fd_sqlflags & FHS_SCAN0) return 0;
    if (fd->fd_sqlflags & FHS_SCAN1) return 1;
    return 2;
  }
  return static_cast<std::uint32_t>(DBBFLG) & 3u;
}

// The flags of an item a record is laid into (before any large-record
// flag), from the flags it had.
inline std::uint32_t laid_item_flags(const fdesc *fd, std::uint32_t had, int revision) {
  std::uint32_t fl = (had & kKeptItemFlags) | (scan_mark(fd) << 30);
  if (revision >= kCountedPads) fl |= flag_bit(DBF_PADCOUNTED);
  return fl;
}

// Fills the pad bytes after a record's last byte at p in the item (or
// overflow buffer) last, and sets or clears its pad flag.
inline void pad_item_tail(unsigned char *last, const ItemLayout &l, unsigned char *p, std::int64_t pad,
                          int revision) {
  if (pad == 0) {
    set_item_flags(last, l, item_flags(last, l) & ~flag_bit(DBF_PADLEN));
    return;
  }
  set_item_flags(last, l, item_flags(last, l) | flag_bit(DBF_PADLEN));
  if (revision < kCountedPads)
    std::memset(p, 0xFF, static_cast<std::size_t>(pad));
  else
    DBwrite_pads(p, static_cast<int>(pad), revision);
}

// The managed handles' counter words (mf_word9) noted when the group is
// latched and brought back down to those values on every way out.
class HandleWords {
public:
  HandleWords(MF *data, MF *over)
      : data_(data), over_(over), data9_(data->mf_word9), over9_(over != nullptr ? over->mf_word9 : 0) {}
  ~HandleWords() {
    if (data_->mf_word9 > data9_) data_->mf_word9 = data9_;
    if (over_ != nullptr && over_->mf_word9 > over9_) over_->mf_word9 = over9_;
  }
  HandleWords(const HandleWords &) = delete;
  HandleWords &operator=(const HandleWords &) = delete;

private:
  MF *data_, *over_;
  std::uint32_t data9_, over9_;
};

} // namespace velmora::storage

#endif
