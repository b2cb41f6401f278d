// Table size estimates: a file's number of rows guessed from its size on
// disk and a row width, without reading a record. The join planner compares
// tables by them and EXPLAIN prints them.
#include <cstring>
#include <ctime>

#include "velmora/fdesc.h"
#include "velmora/fileheader.h"
#include "velmora/mf.h"
#include "velmora/query_optimizer.h"
#include "velmora/select.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"

namespace {

// The width of a row when the file has no SQL table definition.
constexpr int kDefaultRowWidth = 100;
// A directory file: bytes per record.
constexpr int64_t kDirectoryRowBytes = 14;
// A B-tree file: its block size, and the keys a block holds.
constexpr int64_t kBtreeBlock = 8192;
constexpr int64_t kBtreeKeysPerBlock = 256;
constexpr int64_t kBtreeFill = 3;
// A part's cached estimate stays good this long (28 days).
constexpr int64_t kPartEstimateLife = 2419200;
// A file on another host is taken as this much larger.
constexpr int32_t kRemoteFactor = 10;

int32_t narrow(int64_t v) {
  return static_cast<int32_t>(v);
}

// A row width that is never zero: a definition whose columns give no width
// would otherwise divide by zero.
int64_t row_width(fdesc *fd) {
  const int w = TableRowWidth(fd);
  return w > 0 ? w : kDefaultRowWidth;
}

// The estimate by the file's own type; a partitioned file is summed by the
// caller.
int32_t by_type(fdesc *fd) {
  switch (fd->fd_type) {
  case FT_DIRECTORY:
  case FT_DIRECTORY_OS:
    return narrow(fd->fd_size / kDirectoryRowBytes);
  case FT_BTREE: {
    const int64_t blocks = fd->fd_size / kBtreeBlock;
    return narrow((blocks * kBtreeKeysPerBlock - kBtreeKeysPerBlock) / kBtreeFill);
  }
  case FT_DYNAMIC:
    return narrow(get_t30info(fd, fd->fd_t30info, T30_LOADBYTES, nullptr) / row_width(fd));
  default:
    return narrow((fd->fd_size - fd->fd_datastart) / row_width(fd));
  }
}

// A part's estimate: the one cached on its descriptor while it is younger
// than 28 days, else computed again and cached.
int32_t part_estimate(fdesc *part) {
  const int64_t now = static_cast<int64_t>(std::time(nullptr));
  if (part->fd_estimatetime != 0 && now - static_cast<int64_t>(part->fd_estimatetime) < kPartEstimateLife)
    return part->fd_rowestimate;
  const int32_t e = by_type(part);
  part->fd_rowestimate = e;
  part->fd_estimatetime = static_cast<uint32_t>(now);
  return e;
}

bool remote(const fdesc *fd) {
  const char *path = fd->fd_mf.mf_path;
  return path != nullptr && std::strchr(path, '!') != nullptr;
}

} // namespace

extern "C" {

KQ_EXPORT int TableRowWidth(fdesc *fd) {
  if (fd != nullptr && fd->fd_sqlinfo != nullptr && fd->fd_sqlinfo->si_sica != nullptr)
    return DBsica_row_width(fd, fd->fd_sqlinfo->si_sica);
  return kDefaultRowWidth;
}

KQ_EXPORT int EstimateTableSize(fdesc *fd) {
  if (fd == nullptr || fd->fd_xml != 0 || fd->fd_type == FT_TYPE41) return -1;
  int32_t estimate = 0;
  if (fd->fd_type == FT_PARTITIONED) {
    for (int i = 0; i < fd->fd_nparts && fd->fd_parts != nullptr; ++i)
      if (fd->fd_parts[i].fp_fd != nullptr) estimate += part_estimate(fd->fd_parts[i].fp_fd);
  } else {
    estimate = by_type(fd);
  }
  if (remote(fd)) estimate *= kRemoteFactor;
  return estimate;
}

KQ_EXPORT void SetTableEstimate(tableref *t) {
  int32_t ids = 0;
  for (const exprnode *e = t->keys; e != nullptr; e = e->next_item)
    ++ids;
  if (ids > 0) {
    t->row_estimate = ids + (t->inquire ? 1 : 0);
  } else if (t->list != nullptr && t->list->sl_state >= SEL_READABLE) {
    t->row_estimate = t->list->sl_count;
  } else if (t->fd == nullptr || t->fd->fd_type == FT_TYPE41 || t->view_tables.length > 0) {
    t->row_estimate = -1;
  } else if (t->file != nullptr) {
    // The statement's file reference keeps the file's estimate for every
    // reference to it, as the table's opening does; 0 is computed again.
    if (t->file->row_estimate == 0) t->file->row_estimate = EstimateTableSize(t->fd);
    t->row_estimate = t->file->row_estimate;
  } else {
    t->row_estimate = EstimateTableSize(t->fd);
  }
}

} // extern "C"
