// File selection into select lists: sselect (the entry every caller uses),
// DBselect (the scan of one file, part by part), DBselsort (an id fed to
// the sort) and the select lists of the index selections, which this file
// installs for the file layer (DBindex_lists).
//
// A hashed or dynamic file is walked by the group scan on the default
// handle SHd_global: whole, or (DBselgrplim 1) its first group with the
// position kept in the list and (2) the next group from that position. A
// B-tree file is walked in key order and a directory file entry by entry,
// both whole on the first call. Inside a transaction the records it wrote
// come first and those it deleted are left out. sselect keeps the caller's
// SHd_global: it is put back on every way out.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "select_statements.h"
#include "velmora/atvar.h"
#include "velmora/btree.h"
#include "velmora/btscan.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/dirfile.h"
#include "velmora/file_select.h"
#include "velmora/file_services.h"
#include "velmora/kqlock.h"
#include "velmora/kqsignal.h"
#include "velmora/nlstext.h"
#include "velmora/sqlinfo.h"
#include "velmora/tx.h"

extern "C" {
KQ_EXPORT int32_t DBselgrplim = -1;
KQ_EXPORT DBsrtins_fn DBsrtins = nullptr;
}

namespace velmora::basic {
namespace {

// DBscant25: start, next and end of the plain scan; its first result for
// an empty file.
constexpr std::intptr_t kT25Next = 0, kT25End = -1;
constexpr int kT25Empty = -3;
// The directory file's latch: the file-level read latch (no key).
constexpr std::int64_t kDirectoryLatchGroup = 1;
// A selection that failed (DBselect's results).
constexpr int kFailed = -1, kNothingLeft = 1;

void *const kTxFailed = reinterpret_cast<void *>(static_cast<std::intptr_t>(-1));

// The sort-insertion routine DBselsort feeds while DBselect runs.
DBsrtins_fn g_feed = nullptr;

// Where the ids of a selection go: the sort, or the list.
struct Sink {
  sellist *list;
  bool sort;
  int32_t count = 0;
  std::vector<unsigned char> copy;

  void add(STR id) {
    ++count;
    if (sort) return DBselsort(id.length, id.data);
    // SELadd may rewrite line feeds inside the id it is given: the scan's
    // own buffers are never handed to it.
    if (id.length > 0 && std::memchr(id.data, '\n', static_cast<std::size_t>(id.length)) != nullptr) {
      copy.assign(id.data, id.data + id.length);
      SELadd(list, id.length, copy.data());
      return;
    }
    SELadd(list, id.length, id.data);
  }
};

// The transaction's view of one part: its own records come first; while
// it holds updates for the file, ids it deleted are left out of the scan.
struct TxView {
  fdesc *fd;
  bool pending = false;

  explicit TxView(fdesc *f) : fd(f) {
    if (TX_active != nullptr) pending = TXFileUpdated(fd) != 0;
  }
  void own_records(Sink &sink) {
    if (TX_active == nullptr) return;
    STR key{0, nullptr}, rec{0, nullptr};
    for (void *ctx = TXselect(fd, &key, &rec, 1, nullptr); ctx != nullptr;
         ctx = TXselect(fd, &key, &rec, 0, ctx)) {
      if (ctx == kTxFailed) {
        warning(KQMSG_TX_SCAN_FAILED, fd->fd_mf.mf_path);
        fatal(KQMSG_LOCK_REFUSED);
        return;
      }
      sink.add(key);
    }
  }
  // False for an id the transaction deleted.
  bool shows(STR id) {
    if (!pending) return true;
    STR rec{0, nullptr};
    return DBscan_txread(fd, id, &rec, 0, 0) != 1;
  }
};

// A scanned id: through the file's map for record ids when NLS is on
// (warning 47007 when a character has no mapping; the id is still used),
// then added unless the transaction deleted it.
void add_scanned(Sink &sink, TxView &tx, void *map, STR id) {
  STR mapped{0, nullptr};
  if (NLSon && map != nullptr) {
    int err = 0;
    mapped = NLSSTRmap(id.length, id.data, map, &err, 1);
    if (err != 0) warning(KQMSG_ID_UNMAPPABLE, &id);
    id = mapped;
  }
  if (tx.shows(id)) sink.add(id);
  KQfree(mapped.data);
}

// While the scan of a part unwinds (a fatal error), the list is closed
// unless a sort is being fed.
struct CloseOnUnwind {
  sellist *list;
  bool sort;
  int pending = std::uncaught_exceptions();
  ~CloseOnUnwind() {
    if (std::uncaught_exceptions() > pending && !sort && list != nullptr) SELclose(list);
  }
};

// A B-tree file, whole, in key order.
int select_btree(fdesc *fd, Sink &sink) {
  if (DBselgrplim == 2) return kNothingLeft;
  DBselgrplim = -1;
  storage::count_selection_scan(fd);
  TxView tx(fd);
  tx.own_records(sink);
  // The process's plain B-tree scan is set aside and put back afterwards.
  struct PlainScan {
    t25scanstate saved{};
    PlainScan() { DBscant25_getstate(&saved); }
    ~PlainScan() {
      STR k{0, nullptr}, r{0, nullptr};
      DBscant25(reinterpret_cast<fdesc *>(kT25End), &k, &r, 0, 1, nullptr, nullptr);
      DBscant25_setstate(&saved);
    }
  } plain;
  CloseOnUnwind unwind{sink.list, sink.sort};
  STR key{0, nullptr}, rec{0, nullptr};
  int rc = DBscant25(fd, &key, &rec, 0, 1, fd, nullptr);
  if (rc == kT25Empty) return 0;
  if (rc != 0) return kNothingLeft;
  do {
    add_scanned(sink, tx, fd->fd_mapin, key);
    rc = DBscant25(reinterpret_cast<fdesc *>(kT25Next), &key, &rec, 0, 1, fd, nullptr);
  } while (rc == 0);
  return 0;
}

// A directory file, whole, under its file-level read latch.
int select_directory(fdesc *fd, Sink &sink) {
  if (DBselgrplim == 2) return kNothingLeft;
  DBselgrplim = -1;
  const char *path = fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
  if (::access(path, R_OK | X_OK) != 0) return kNothingLeft;
  {
    CriticalSection cs;
    if (DBrsemp(fd, kDirectoryLatchGroup, nulstr, LK_READ, LK_WAIT) != 0) fatal(KQMSG_LATCH_REFUSED);
  }
  struct Latch {
    fdesc *fd;
    ~Latch() { DBrsemv(fd, kDirectoryLatchGroup, nulstr, LK_READ); }
  } latch{fd};
  storage::count_selection_scan(fd);
  TxView tx(fd);
  tx.own_records(sink);
  // The process's directory scan is set aside and put back afterwards.
  struct DirScan {
    intptr_t saved[7];
    DirScan() { DBscandir_getstate(saved); }
    ~DirScan() {
      storage::dir_scan_next(reinterpret_cast<const char *>(static_cast<std::intptr_t>(-1)), 0, nullptr);
      DBscandir_setstate(saved);
    }
  } scan;
  CloseOnUnwind unwind{sink.list, sink.sort};
  std::string name;
  bool more = storage::dir_scan_next(path, fd->fd_type, &name);
  if (!more && errno != 0) return kNothingLeft;
  for (; more; more = storage::dir_scan_next(nullptr, fd->fd_type, &name)) {
    add_scanned(sink, tx, NLSos_ipmap, STR{static_cast<int32_t>(name.size()), reinterpret_cast<unsigned char *>(name.data())});
  }
  return 0;
}

// A hashed or dynamic file: whole, its first group, or its next group.
int select_groups(fdesc *fd, Sink &sink) {
  const int32_t limit = DBselgrplim;
  DBselgrplim = -1;
  struct EndOnUnwind {
    CloseOnUnwind list;
    ~EndOnUnwind() {
      if (std::uncaught_exceptions() > list.pending)
        DBgrpscan(DBGS_OP(DBGS_END), nullptr, nullptr, 0, 0, nullptr, &SHd_global);
    }
  } unwind{{sink.list, sink.sort}};
  TxView tx(fd);
  STR id{0, nullptr}, rec{0, nullptr};
  int rc;
  if (limit == 2) {
    if (SHd_global.sh_fd == nullptr) return kNothingLeft;
    rc = DBgrpscan(DBGS_OP(DBGS_RESUME), &id, &rec, DBGS_NOIDLIST, 0, nullptr, &SHd_global);
    if (rc == DBGS_EOF || rc == DBGS_EMPTY) return kNothingLeft;
  } else {
    storage::count_selection_scan(fd);
    tx.own_records(sink);
    rc = DBgrpscan(fd, &id, &rec, DBGS_NOIDLIST, 0, nullptr, &SHd_global);
    if (rc == DBGS_EMPTY) return 0;
    if (rc != DBGS_RECORD) return kNothingLeft;
  }
  fdesc *const next = DBGS_OP(limit == -1 ? DBGS_NEXT : DBGS_STOPNEXT);
  while (rc == DBGS_RECORD) {
    add_scanned(sink, tx, fd->fd_mapin, id);
    rc = DBgrpscan(next, &id, &rec, DBGS_NOIDLIST, 0, nullptr, &SHd_global);
  }
  return 0;
}

// One part (or the file itself): its checks, then its scan.
int select_part(fdesc *part, Sink &sink) {
  if (part == nullptr || !part->fd_isopen) {
    warning(KQMSG_FILE_NOT_OPEN);
    return kFailed;
  }
  if (MFcheck_keep(&part->fd_mf) != 0 ||
      (part->fd_type == FT_DYNAMIC && part->fd_over != nullptr && MFcheck_keep(part->fd_over) != 0)) {
    mwarning(KQMSG_HANDLE_NOT_READY, part->fd_mf.mf_path);
    return kFailed;
  }
  if (part->fd_sqlinfo != nullptr && !(part->fd_sqlinfo->si_access & SQLA_READ)) {
    warning(KQMSG_NOT_ADMIN);
    return kFailed;
  }
  int rc;
  if (part->fd_type == FT_BTREE)
    rc = select_btree(part, sink);
  else if (part->fd_type == FT_DIRECTORY || part->fd_type == FT_DIRECTORY_OS)
    rc = select_directory(part, sink);
  else
    rc = select_groups(part, sink);
  // The transaction's copy of the last record read goes with the part.
  KQfree(part->fd_scanbuf);
  part->fd_scanbuf = nullptr;
  part->fd_scanbufsize = 0;
  return rc;
}

// The select lists of the index selections.
int32_t index_select_files(fdesc *const *files, int n, sellist *list, DBindex_order_fn order) {
  auto whole = [](fdesc *f, sellist *l) {
    DBselgrplim = -1;
    return sselect(f, l, 0);
  };
  if (n < 1 || whole(files[0], list) != 0) return -1;
  for (int i = 1; i < n; ++i) {
    struct Lists {
      sellist part{}, merged{};
      ~Lists() {
        SELclose(&part);
        SELclose(&merged);
      }
    } l;
    if (whole(files[i], &l.part) != 0) {
      SELclose(list);
      return -1;
    }
    const int32_t c = query::index_select(&l.merged, list, &l.part, files[0], order);
    SELcpy(list, &l.merged);
    if (c < 0) {
      SELclose(list);
      return -1;
    }
  }
  set_selected(list->sl_count);
  return list->sl_count;
}

int index_list_start(sellist *list) {
  return SELmake(list, 0);
}

int index_list_finish(sellist *list, int32_t count) {
  if (SELactivate(list, nullptr) != 0) return -1;
  list->sl_count = count;
  set_selected(count);
  return 0;
}

const DBindex_list_ops kIndexLists = {index_select_files, index_list_start, SELadd, index_list_finish};

const bool g_index_lists_installed = [] {
  DBindex_lists = &kIndexLists;
  return true;
}();

// A sorted selection: every id through the sort into a list of its own,
// which then becomes the caller's.
int sorted_select(fdesc *fd, sellist *list) {
  sortinit();
  struct Sort {
    sellist out{};
    sellist *level_out = Outselptr;
    bool open = true;
    Sort() {
      srtkey = 1;
      Qjust[0] = 'L';
      Qdir[0] = 1;
      sortunique = 1;
      Outselptr = &out;
    }
    void finish() {
      if (!open) return;
      open = false;
      DBsrtins = nullptr;
      Outselptr = level_out;
      SELclose(&out);
      srtkey = 0;
      sortunique = 0;
      sortfin();
    }
    ~Sort() { finish(); }
  } sort;
  DBsrtins = qinsert;
  if (DBselect(fd, nullptr) != 0) {
    sort.finish();
    SELclose(list);
    return -1;
  }
  DBsrtins = nullptr;
  qinsert(0, nullptr);
  SELcpy(list, &sort.out);
  sort.finish();
  set_selected(list->sl_count);
  return 0;
}

} // namespace

void set_selected(int32_t n) {
  rel_var(&ATvar[AT_SELECTED]);
  num_store(n, &ATvar[AT_SELECTED]);
}

} // namespace velmora::basic

using namespace velmora;
using namespace velmora::basic;

extern "C" {

KQ_EXPORT int sselect(fdesc *fd, sellist *list, int sorted) {
  if (remote_descriptor(fd)) return netsselect(fd, list, sorted);
  // The caller's default scan handle is put back however the selection
  // ends; a scan the selection left on it ends first.
  struct KeepDefaultScan {
    DBscanhandle saved = SHd_global;
    KeepDefaultScan() { SHd_global = DBscanhandle{}; }
    ~KeepDefaultScan() {
      if (SHd_global.sh_fd != nullptr) DBgrpscan(DBGS_OP(DBGS_END), nullptr, nullptr, 0, 0, nullptr, &SHd_global);
      SHd_global = saved;
    }
  } keep;
  if (sorted) return sorted_select(fd, list);
  const bool by_group = DBselgrplim > 0;
  if (DBselgrplim > 1) {
    CriticalSection cs;
    SHd_global = list->sl_scan;
    list->sl_scan = DBscanhandle{};
  }
  if (SELmake(list, 0) != 0) return -1;
  fdesc *target = fd;
  if (by_group && fd->fd_type == FT_PARTITIONED && fd->fd_nparts > 0 && fd->fd_parts != nullptr)
    target = fd->fd_parts[0].fp_fd;
  if (DBselect(target, list) != 0) {
    CriticalSection cs;
    SELclose(list);
    return -1;
  }
  if (list->sl_state == SEL_BUILDING && SELactivate(list, nullptr) != 0) return -1;
  if (by_group) {
    CriticalSection cs;
    list->sl_scan = SHd_global;
    SHd_global = DBscanhandle{};
  }
  return 0;
}

KQ_EXPORT int DBselect(fdesc *fd, sellist *list) {
  if (remote_descriptor(fd)) return netDBselect(fd, list);
  struct FeedAside {
    DBsrtins_fn saved = DBsrtins, outer = g_feed;
    FeedAside() {
      g_feed = DBsrtins;
      DBsrtins = nullptr;
    }
    ~FeedAside() {
      DBsrtins = saved;
      g_feed = outer;
    }
  } feed;
  Sink sink{list, g_feed != nullptr, 0, {}};
  if (!sink.sort && list == nullptr) return kFailed;
  if (fd->fd_type == FT_PARTITIONED) {
    for (int i = 0; i < fd->fd_nparts; ++i) {
      const int rc = select_part(fd->fd_parts != nullptr ? fd->fd_parts[i].fp_fd : nullptr, sink);
      if (rc != 0) return rc;
    }
  } else if (const int rc = select_part(fd, sink); rc != 0) {
    return rc;
  }
  if (!sink.sort) {
    list->sl_count = sink.count;
    if (SELactivate(list, nullptr) != 0) mfatal(KQMSG_LIST_FAILED);
  }
  set_selected(sink.count);
  return 0;
}

KQ_EXPORT void DBselsort(int32_t length, unsigned char *id) {
  if (g_feed == nullptr) return;
  // One sort record per piece between field marks: the piece (the key), a
  // field mark, two segment marks, the piece again, a line feed.
  const unsigned char *p = id;
  const unsigned char *const end = id + (length > 0 ? length : 0);
  for (;;) {
    const auto *fm =
        p < end ? static_cast<const unsigned char *>(std::memchr(p, AM, static_cast<std::size_t>(end - p))) : nullptr;
    const unsigned char *stop = fm != nullptr ? fm : end;
    const auto n = static_cast<std::size_t>(stop - p);
    auto *rec = static_cast<unsigned char *>(KQmalloc(2 * n + 4));
    if (n > 0) std::memcpy(rec, p, n);
    rec[n] = AM;
    rec[n + 1] = SM;
    rec[n + 2] = SM;
    if (n > 0) std::memcpy(rec + n + 3, p, n);
    rec[2 * n + 3] = '\n';
    g_feed(static_cast<int32_t>(2 * n + 4), rec);
    if (fm == nullptr) break;
    p = fm + 1;
  }
}

} // extern "C"
