// The short roads that answer a statement without the row loop: COUNT of a
// whole file or of the ids of an active select list (CountRecords, which
// also records the file's record-count statistic in its header), and a
// SELECT or SSELECT of every id of one file straight into the output list
// or the sort (SelectToList). The statement driver chooses them
// (run_short_cut) when a sentence qualifies.
#include <cstring>
#include <ctime>
#include <string>

#include "query_internal.h"
#include "row_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dbscan.h"
#include "velmora/dirfile.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/kqstr.h"
#include "velmora/le_coding.h"
#include "velmora/message_numbers.h"
#include "velmora/query_columns.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"

namespace velmora::query {
namespace {

// Header areas of the record-count statistic.
constexpr int kAreaTime = 81;
constexpr int kAreaFlags = 82;
constexpr int kAreaCount = 83;
// Bits of the flag area: the file's "changed since" bit kept, "counted" set.
constexpr uint32_t kKeptFlag = 0x08;
constexpr uint32_t kCountedFlag = 0x20;

bool directory_file(const fdesc *fd) {
  return fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS;
}

// Whether a whole-file count may be kept as the file's statistic.
bool keeps_statistic(CompileContext &cx, const fdesc *fd) {
  if (directory_file(fd) || fd->fd_type == FT_PARTITIONED || fd->fd_type == FT_TYPE41) return false;
  if (fd->fd_mf.mf_remote != 0) return false;
  if (cx.sql_mode && fd->fd_filelock == 0) return false;
  return true;
}

// Scans a file's keys only, counting them.
int64_t count_keys(tableref *t) {
  fdesc *fd = t->fd;
  DBscanhandle h{};
  STR id{0, nullptr}, rec{0, nullptr};
  int64_t n = 0;
  // The scan keeps what it hands out (a directory file's names and
  // records too) until its next call.
  for (int r = DBscan(fd, 1, &id, &rec, 0, 1, nullptr, &h); r == 0; r = DBscan(fd, 0, &id, &rec, 0, 1, nullptr, &h))
    ++n;
  DBscan(fd, -1, &id, &rec, 0, 1, nullptr, &h);
  return n;
}

// Counts the ids of an active list that name a record; each missing one is
// reported with its id.
int count_list(tableref *t) {
  int count = 0;
  for (;;) {
    int32_t status = 0;
    STR id = readnext(t->list, nullptr, nullptr, nullptr, &status, nullptr, nullptr);
    if (status != 0) {
      KQfree(id.data);
      break;
    }
    int probe = 0;
    STR got = DBprobe(t->fd, id, &probe);
    if (got.data != nullptr && got.length > 0) KQfree(got.data);
    if (probe & 1) {
      warning(KQMSG_RECORD_NOT_FOUND, &id);
    } else {
      ++count;
    }
    KQfree(id.data);
  }
  return count;
}

bool sorts_on_key_only(const queryblock *b) {
  for (const outcol *k = b->sortkeys; k != nullptr; k = k->next) {
    const colref *r = k->ref;
    if (r == nullptr || r->name.length != 3 || std::memcmp(r->name.data, "@ID", 3) != 0) return false;
  }
  return true;
}

// The conditions both short cuts share: one engine-scanned table of an
// unpartitioned file, no criteria, no exploding, no sampling or limit.
bool plain_scan(const queryblock *b, bool allow_list) {
  const tableref *t = b->tables;
  if (t == nullptr || t->next != nullptr || t->fd == nullptr) return false;
  if (b->where != nullptr || b->source != nullptr || t->unnest.length > 0) return false;
  if (t->fd->fd_type == FT_PARTITIONED) return false;
  const int path = access_path(t);
  if (path != 'F' && !(allow_list && path == 'S')) return false;
  if (b->row_limit != 0 || b->sample_interval > 1) return false;
  return true;
}

} // namespace

int access_path(const tableref *t) {
  if (t->access != 0) return t->access;
  if (t->list != nullptr && t->list->sl_state >= SEL_READABLE) return 'S';
  if (t->keys != nullptr) return 'E';
  return 'F';
}

bool run_short_cut(queryblock *stmt) {
  const stmthdr *h = stmt->header;
  if (h == nullptr) return false;
  if (h->kind == STMT_COUNT && plain_scan(stmt, true)) {
    StmtRecordCount = CountRecords();
    return true;
  }
  if ((h->kind == STMT_SELECT || h->kind == STMT_SSELECT) && plain_scan(stmt, false) && stmt->outcols == nullptr &&
      !(h->search_flags) && sorts_on_key_only(stmt)) {
    StmtRecordCount = SelectToList(stmt, stmt->tables);
    return true;
  }
  return false;
}

} // namespace velmora::query

using namespace velmora;
using namespace velmora::query;

extern "C" {

KQ_EXPORT int CountRecords(void) {
  auto &cx = velmora::query::compile_context();
  tableref *t = cx.stmt != nullptr ? cx.stmt->tables : nullptr;
  if (t == nullptr || t->fd == nullptr) return 0;
  if (t->list != nullptr && t->list->sl_state >= SEL_READABLE) return count_list(t);
  const int64_t n = count_keys(t);
  if (keeps_statistic(cx, t->fd)) StoreRecordCount(t->fd, n);
  return n > INT32_MAX ? INT32_MAX : static_cast<int>(n);
}

KQ_EXPORT void StoreRecordCount(fdesc *fd, int64_t count) {
  int offs[3], sizes[3];
  const int areas[3] = {kAreaTime, kAreaFlags, kAreaCount};
  for (int i = 0; i < 3; ++i)
    if (filehdr_get_offsize(fd, areas[i], &offs[i], &sizes[i], nullptr) != 0 || sizes[i] <= 0)
      fatal(KQMSG_HEADER_FIELD, areas[i]);
  if (DBwsemp(fd, 0, nulstr, 1) != 0) return;
  struct Latch {
    fdesc *fd;
    ~Latch() { DBwsemv(fd, 0); }
  } latch{fd};
  unsigned char b[8];
  auto put = [&](int i, uint64_t v) {
    if (sizes[i] >= 8)
      store_le64(b, v);
    else
      store_le32(b, static_cast<uint32_t>(v));
    const int n = sizes[i] >= 8 ? 8 : 4;
    if (storage::write_header_bytes(fd, offs[i], b, n)) return true;
    warning(KQMSG_WRITE_FAILED);
    return false;
  };
  const uint32_t now = static_cast<uint32_t>(std::time(nullptr));
  const uint32_t flags = (fd->fd_sqlflags & kKeptFlag) | kCountedFlag;
  if (!put(0, now) || !put(1, flags) || !put(2, static_cast<uint64_t>(count))) return;
  fd->fd_sqltime = now;
  fd->fd_sqlflags = flags;
  fd->fd_sqlvalue = count;
}

KQ_EXPORT int SelectToList(queryblock *block, tableref *table) {
  fdesc *fd = table->fd;
  prednode *restriction = table->restriction;
  const bool sorted = block->sortkeys != nullptr;
  if (Outselptr == nullptr) {
    Outselptr = static_cast<sellist *>(KQmalloc(sizeof(sellist)));
    std::memset(Outselptr, 0, sizeof(sellist));
    SELinit(Outselptr);
  }
  if (!sorted && Outselptr->sl_state == SEL_EMPTY) SELmake(Outselptr, 0);
  DBscanhandle h{};
  STR id{0, nullptr}, rec{0, nullptr};
  const int keys_only = restriction == nullptr ? 1 : 0;
  int count = 0;
  std::string item;
  for (int r = DBscan(fd, 1, &id, &rec, 0, keys_only, nullptr, &h); r == 0;
       r = DBscan(fd, 0, &id, &rec, 0, keys_only, nullptr, &h)) {
    bool take = true;
    if (restriction != nullptr) {
      table->row_key = id;
      table->row_record = rec;
      ClearColumnValues(static_cast<coldesc *>(table->columns));
      int unknown = 0;
      take = EvalCriteria(block, restriction, 1, 0, 0, &unknown, 0, 0) != 0;
    }
    if (take) {
      if (sorted) {
        // The id as its own key: id, 0xFE 0xFF 0xFF, id, newline.
        item.assign(reinterpret_cast<const char *>(id.data), static_cast<size_t>(id.length));
        item += "\xFE\xFF\xFF";
        item.append(reinterpret_cast<const char *>(id.data), static_cast<size_t>(id.length));
        item += '\n';
        // The sort takes the item over and frees it.
        auto *copy = static_cast<unsigned char *>(KQmalloc(item.size()));
        if (copy == nullptr) fatal(KQMSG_NO_MEMORY);
        std::memcpy(copy, item.data(), item.size());
        qinsert(static_cast<int32_t>(item.size()), copy);
      } else {
        SELadd(Outselptr, id.length, id.data);
      }
      ++count;
    }
  }
  DBscan(fd, -1, &id, &rec, 0, keys_only, nullptr, &h);
  if (restriction != nullptr) {
    table->row_key = STR{0, nullptr};
    table->row_record = STR{0, nullptr};
  }
  if (sorted) qinsert(0, nullptr);
  return count;
}

} // extern "C"
