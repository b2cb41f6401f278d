// The sequential record scan (DBscan) over every kind of file, and the
// transaction's view of a scanned record (DBscan_txread).
//
// Hashed and dynamic files are walked by the group scan, B-tree files by
// the B-tree scan, directory files by the directory scan; remote files,
// XML data and statement results go to their services. Inside a
// transaction the records the transaction wrote come first (TXselect),
// then the file's own, each looked up in the transaction (a record it
// deleted is skipped, one it rewrote comes with its data).
//
// Strings handed back stay valid until the next call: the mapped ID and
// record live in the handle's two pairs, a directory file's record there
// too, the transaction's copy in fd_scanbuf, and a decrypted record in one
// process-wide buffer; each is freed by the next call.
#include <cstring>
#include <string>

#include "group_scan.h"
#include "read_steps.h"
#include "storage_internal.h"
#include "velmora/btree.h"
#include "velmora/btscan.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/dirfile.h"
#include "velmora/encryption.h"
#include "velmora/errors.h"
#include "velmora/file_observers.h"
#include "velmora/file_services.h"
#include "velmora/kqlock.h"
#include "velmora/message_numbers.h"
#include "velmora/mf.h"
#include "velmora/nlstext.h"
#include "velmora/remote_files.h"

extern "C" {
KQ_EXPORT DBscan_rewind_fn DBscan_rewind_hook = nullptr;
KQ_EXPORT DBscan_row_fn DBscan_row_hook = nullptr;

// Services of other layers, present only when those layers are linked.
}

namespace velmora::storage {
namespace {

constexpr int kStatScans = 13;
constexpr int kXmlEnd = 100;
constexpr unsigned char kFieldMark = 0xFE;

void *const kTxFailed = reinterpret_cast<void *>(static_cast<std::intptr_t>(-1));

// The decrypted copy of the last record returned.
unsigned char *g_decrypted = nullptr;

struct CuropReset {
  ~CuropReset() { DBcurop = 0; }
};

void free_pair(STR &s) {
  if (s.data != nullptr) KQfree(s.data);
  s = STR{0, nullptr};
}

void free_mapped(DBscanhandle *h) {
  free_pair(h->sh_mapid);
  free_pair(h->sh_maprec);
}

// A counted copy of bytes (a new allocation).
STR copy_of(const unsigned char *p, std::size_t n) {
  STR s{static_cast<std::int32_t>(n), static_cast<unsigned char *>(KQmalloc(n == 0 ? 1 : n))};
  if (n > 0) std::memcpy(s.data, p, n);
  return s;
}

// The transaction scan's state after a call: a failure is fatal.
void check_tx_state(fdesc *fd) {
  if (fd->fd_scanpos == kTxFailed) {
    fd->fd_scanpos = nullptr;
    warning(KQMSG_TX_SCAN_FAILED, fd->fd_mf.mf_path);
    fatal(KQMSG_LOCK_REFUSED);
  }
}

// Starts (op 1) or continues the transaction's own records of the file. True
// with a record in *id and *record; false when it holds none (any more).
bool tx_record(fdesc *fd, bool start, STR *id, STR *record) {
  if (start) {
    if (TX_active == nullptr) return false;
    fd->fd_scanpos = velmora::observers::transaction_cache().select(fd, id, record, 1, fd->fd_scanpos);
  } else if (fd->fd_scanpos != nullptr) {
    fd->fd_scanpos = velmora::observers::transaction_cache().select(fd, id, record, 0, fd->fd_scanpos);
  } else {
    return false;
  }
  check_tx_state(fd);
  return fd->fd_scanpos != nullptr;
}

// Maps an ID to internal form into the handle's ID pair; warning 47007
// when a character has no mapping (the substitutes are returned).
void map_id(DBscanhandle *h, void *map, STR *id) {
  int err = 0;
  STR mapped = NLSSTRmap(id->length, id->data, map, &err, 1);
  if (err != 0) warning(KQMSG_ID_UNMAPPABLE, id);
  free_pair(h->sh_mapid);
  h->sh_mapid = mapped;
  *id = mapped;
}

// Maps a record to internal form into the handle's record pair, keeping a
// compiled I-descriptor's object code as it is; warning 47006 (with the
// ID) when a character has no mapping.
void map_record(fdesc *fd, DBscanhandle *h, const STR &id, STR *record) {
  const int head = nls_mapped_length(*record);
  int err = 0;
  STR mapped = NLSSTRmap(head, record->data, fd->fd_mapin, &err, 1);
  if (err != 0) warning(KQMSG_RECORD_UNMAPPABLE, &id);
  if (head < record->length) {
    const int tail = record->length - head;
    STR joined = copy_of(mapped.data, static_cast<std::size_t>(mapped.length));
    joined.data =
        static_cast<unsigned char *>(KQrealloc(joined.data, static_cast<std::size_t>(mapped.length + tail)));
    std::memcpy(joined.data + mapped.length, record->data + head, static_cast<std::size_t>(tail));
    joined.length = mapped.length + tail;
    KQfree(mapped.data);
    mapped = joined;
  }
  free_pair(h->sh_maprec);
  h->sh_maprec = mapped;
  *record = mapped;
}

// Decrypts a returned record. Decryption replaces the string it is given
// and frees the old one, so it works on a copy, which becomes the buffer
// freed at the next call.
void decrypt(fdesc *fd, STR *record) {
  if (fd->fd_encdesc == nullptr) return;
  STR copy = copy_of(record->data, static_cast<std::size_t>(record->length));
  int rc = 0;
  if (remote_file(fd) && velmora::remote::ops().netDBscanread2 != nullptr)
    rc = velmora::remote::ops().netDBscanread2(fd, &copy);
  else
    rc = velmora::observers::encryption().decrypt(fd, &copy, 1);
  if (rc == -2) {
    KQfree(copy.data);
    fatal(KQMSG_ENC_SYSTEM, "query");
    return;
  }
  g_decrypted = copy.data;
  *record = copy;
}

// The mapping and decryption every hashed, dynamic and B-tree record gets.
// A record from the transaction's cache is in internal form already: it is
// decrypted but not mapped again.
int finish(fdesc *fd, DBscanhandle *h, int result, int keys_only, const STR &id, STR *record, bool from_tx) {
  if (result < 0 || keys_only) return result;
  const bool whole_encrypted = fd->fd_encdesc != nullptr && fd->fd_encdesc->ed_field == -1;
  if (NLSon && fd->fd_mapin != nullptr && !whole_encrypted && !from_tx) map_record(fd, h, id, record);
  decrypt(fd, record);
  return result;
}

// A record of the file itself: the transaction's view decides whether it
// is returned (false: skip it).
bool visible(fdesc *fd, STR id, STR *record) {
  if (!fd->fd_txtouched) return true;
  return DBscan_txread(fd, id, record, 0, 0) != 1;
}

// Hashed and dynamic files over the group scan; B-tree files over the
// B-tree scan.
int scan_keyed(fdesc *fd, int op, STR *id, STR *record, int flags, int keys_only, int *counter,
               DBscanhandle *h) {
  const bool btree = fd->fd_type == FT_BTREE;
  switch (op) {
  case 1:
  case 0:
  case DBGS_CONTINUE: {
    bool start = op == 1;
    if (start) {
      free_mapped(h);
      count_file_stat(fd, kStatScans);
      if (tx_record(fd, true, id, record)) return finish(fd, h, 0, keys_only, *id, record, true);
    } else if (fd->fd_scanpos != nullptr) {
      if (tx_record(fd, false, id, record)) return finish(fd, h, 0, keys_only, *id, record, true);
      start = true; // the transaction's records are done: the file's own begin
    }
    int step = op;
    for (;;) {
      free_mapped(h);
      int r;
      if (btree)
        r = DBscant25(start ? fd : DBGS_OP(step == DBGS_CONTINUE ? 0 : step), id, record, 0, keys_only, fd,
                      nullptr);
      if (btree) h->sh_group = velmora::storage::t25scan_held(); // the leaf the scan holds latched
      else
        r = DBgrpscan(start ? fd : DBGS_OP(step), id, record, flags & DBGS_NOIDLIST, 0, counter, h);
      if (r != 0) return r;
      if (NLSon && fd->fd_mapin != nullptr) map_id(h, fd->fd_mapin, id);
      if (visible(fd, *id, record)) {
        const bool from_tx = fd->fd_scanbuf != nullptr && record->data == fd->fd_scanbuf;
        return finish(fd, h, 0, keys_only, *id, record, from_tx);
      }
      start = false;
      step = 0;
    }
  }
  case DBGS_END:
    free_mapped(h);
    if (fd->fd_scanpos != nullptr) {
      fd->fd_scanpos =
          velmora::observers::transaction_cache().select(fd, nullptr, nullptr, -1, fd->fd_scanpos);
      return 0;
    }
    if (btree) {
      const int r = DBscant25(DBGS_OP(-1), id, record, 0, keys_only, fd, nullptr);
      h->sh_group = 0;
      KQfree(fd->fd_scanbuf);
      fd->fd_scanbuf = nullptr;
      fd->fd_scanbufsize = 0;
      return r;
    }
    return DBgrpscan(DBGS_OP(DBGS_END), id, record, 0, 0, counter, h);
  case DBGS_REREAD:
    free_mapped(h);
    if (fd->fd_scanpos != nullptr) return 0;
    if (btree) return DBscant25(DBGS_OP(-2), id, record, 0, keys_only, fd, nullptr);
    return DBgrpscan(DBGS_OP(DBGS_REREAD), id, record, 0, 0, counter, h);
  case DBGS_DROP:
    return DBgrpscan(DBGS_OP(DBGS_DROP), id, record, 0, 0, counter, h);
  default:
    return DBGS_EOF;
  }
}

// Directory files: IDs from the directory scan, records read whole.
int scan_directory(fdesc *fd, int op, STR *id, STR *record, int keys_only, DBscanhandle *h) {
  bool start = false;
  switch (op) {
  case 1:
    free_mapped(h);
    count_file_stat(fd, kStatScans);
    if (tx_record(fd, true, id, record)) return 0;
    start = true;
    break;
  case 0:
  case DBGS_CONTINUE:
    if (fd->fd_scanpos != nullptr) {
      if (tx_record(fd, false, id, record)) return 0;
      start = true;
    }
    break;
  case DBGS_END:
    free_mapped(h);
    if (fd->fd_scanpos != nullptr)
      fd->fd_scanpos =
          velmora::observers::transaction_cache().select(fd, nullptr, nullptr, -1, fd->fd_scanpos);
    else
      DBscandir(reinterpret_cast<const char *>(static_cast<std::intptr_t>(-1)), fd->fd_type);
    return 0;
  default:
    return DBGS_EOF;
  }
  for (;;) {
    free_mapped(h);
    std::string name;
    if (!dir_scan_next(start ? fd->fd_mf.mf_path : nullptr, fd->fd_type, &name)) return DBGS_EOF;
    start = false;
    h->sh_mapid = copy_of(reinterpret_cast<const unsigned char *>(name.data()), name.size());
    *id = h->sh_mapid;
    if (NLSon && NLSos_ipmap != nullptr) map_id(h, NLSos_ipmap, id);
    if (fd->fd_txtouched) {
      if (DBscan_txread(fd, *id, record, 0, 0) == 1) continue;
      if (fd->fd_scanbuf != nullptr && record->data == fd->fd_scanbuf) return 0;
    }
    if (keys_only) {
      *record = STR{0, nullptr};
      return 0;
    }
    int status = 0;
    STR rec = DBread(fd, *id, &status);
    if (status & 1) {
      KQfree(rec.data);
      continue;
    }
    h->sh_maprec = rec;
    *record = rec;
    return 0;
  }
}

// A descriptor over a statement's result.
int scan_statement(fdesc *fd, int op, STR *id, STR *record) {
  switch (op) {
  case 1:
    count_file_stat(fd, kStatScans);
    if (DBscan_rewind_hook == nullptr || DBscan_row_hook == nullptr) return DBGS_EOF;
    DBscan_rewind_hook(fd->fd_stmt);
    return DBscan_row_hook(fd->fd_stmt, id, record);
  case 0:
  case DBGS_CONTINUE:
    if (DBscan_row_hook == nullptr) return DBGS_EOF;
    return DBscan_row_hook(fd->fd_stmt, id, record);
  case DBGS_REREAD:
    if (DBscan_rewind_hook == nullptr) return DBGS_EOF;
    return DBscan_rewind_hook(fd->fd_stmt);
  case DBGS_END:
  case DBGS_DROP:
    return 0;
  default:
    return DBGS_EOF;
  }
}

// XML data seen as a file: each mapped row's first field is the ID, the
// rest the record. As for a directory, the handle keeps the row's ID and
// record until the next call or the end of the scan.
int scan_xml(fdesc *fd, int op, STR *id, STR *record, DBscanhandle *h) {
  free_mapped(h);
  if (op == DBGS_END) return 0;
  STR row{0, nullptr};
  const int rc = velmora::observers::xml_documents().read_next(fd->fd_xmlhandle, nullptr, &row);
  if (rc == kXmlEnd) return DBGS_EOF;
  if (rc != 0) {
    fatal(KQMSG_FILE_NOT_OPEN);
    return DBGS_EOF;
  }
  const unsigned char *p = row.data != nullptr ? row.data : reinterpret_cast<const unsigned char *>("");
  const std::size_t n = row.length > 0 ? static_cast<std::size_t>(row.length) : 0;
  const void *fm = std::memchr(p, kFieldMark, n);
  const std::size_t idlen =
      fm != nullptr ? static_cast<std::size_t>(static_cast<const unsigned char *>(fm) - p) : n;
  h->sh_mapid = copy_of(p, idlen);
  h->sh_maprec = fm != nullptr ? copy_of(p + idlen + 1, n - idlen - 1) : copy_of(p, 0);
  KQfree(row.data);
  *id = h->sh_mapid;
  *record = h->sh_maprec;
  return 0;
}

// The next record of a hashed or dynamic file's group scan under way on
// the handle, while the file's handles are open: the scan's block reads
// check their handle themselves, so the file is only marked as in use
// (the clock sweep passes it by) instead of checked again for every record.
bool handles_in_hand(fdesc *fd, int op, DBscanhandle *h) {
  if (op != 0 || h->sh_fd != fd || fd->fd_type == FT_BTREE) return false;
  if (fd->fd_mf.mf_open != 1) return false;
  if (fd->fd_type == FT_DYNAMIC && fd->fd_over != nullptr && fd->fd_over->mf_open != 1) return false;
  fd->fd_mf.mf_clock = 2;
  if (fd->fd_type == FT_DYNAMIC && fd->fd_over != nullptr) fd->fd_over->mf_clock = 1;
  return true;
}

// The next record of a local hashed or dynamic file's group scan under
// way on the handle, when nothing but the group scan has a part in it: no
// transaction records or view of the file, no mapping, no decryption, no
// trace, nothing of the last call's to free. The file is then only marked
// as in use, as handles_in_hand does.
inline bool plain_next(fdesc *fd, DBscanhandle *h) {
  if (fd == nullptr || h->sh_fd != fd || TRACElock || g_decrypted != nullptr) return false;
  if (!fd->fd_isopen || fd->fd_xml == 1 || fd->fd_mf.mf_remote != 0 || fd->fd_mf.mf_open != 1) return false;
  const int type = fd->fd_type;
  if (type == FT_DYNAMIC) {
    if (fd->fd_over != nullptr && fd->fd_over->mf_open != 1) return false;
  } else if (type < FT_HASHED_FIRST || type > FT_HASHED_LAST) {
    return false;
  }
  if (fd->fd_scanpos != nullptr || fd->fd_txtouched || fd->fd_encdesc != nullptr) return false;
  if (NLSon && fd->fd_mapin != nullptr) return false;
  if (h->sh_mapid.data != nullptr || h->sh_maprec.data != nullptr) return false;
  fd->fd_mf.mf_clock = 2;
  if (type == FT_DYNAMIC && fd->fd_over != nullptr) fd->fd_over->mf_clock = 1;
  return true;
}

int scan_any(fdesc *fd, int op, STR *id, STR *record, int flags, int keys_only, int *counter,
             DBscanhandle *handle) __attribute__((noinline));

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT int DBscan(fdesc *fd, int op, STR *id, STR *record, int flags, int keys_only, int *counter,
                     DBscanhandle *handle) {
  if (op == 0 && handle != nullptr && id != nullptr && record != nullptr && plain_next(fd, handle)) {
    *id = STR{0, nullptr};
    *record = STR{0, nullptr};
    DBcurop = 0;
    return group_scan_next(handle, flags & DBGS_NOIDLIST, counter, id, record);
  }
  return scan_any(fd, op, id, record, flags, keys_only, counter, handle);
}

} // extern "C"

namespace velmora::storage {
namespace {

int scan_any(fdesc *fd, int op, STR *id, STR *record, int flags, int keys_only, int *counter,
             DBscanhandle *handle) {
  if (TRACElock) DBcurop = 9;
  CuropReset curop_reset;
  if (fd == nullptr || !fd->fd_isopen) {
    DBcurop = 0;
    fatal(KQMSG_FILE_NOT_OPEN);
    return DBGS_EOF;
  }
  if (g_decrypted != nullptr) {
    KQfree(g_decrypted);
    g_decrypted = nullptr;
  }
  DBscanhandle *h = handle != nullptr ? handle : &SHd_global;
  STR id_dummy, rec_dummy;
  if (id == nullptr) id = &id_dummy;
  if (record == nullptr) record = &rec_dummy;
  if (op != DBGS_REREAD || fd->fd_type != FT_BTREE) *id = STR{0, nullptr};
  *record = STR{0, nullptr};

  if (fd->fd_xml == 1) return scan_xml(fd, op, id, record, h);
  if ((NLSon || fd->fd_type == FT_BTREE) && remote_file(fd)) {
    if (op == 1) {
      // A fresh handle: a group scan still active on it ends first.
      if (h->sh_fd != nullptr) DBgrpscan(DBGS_OP(DBGS_END), nullptr, nullptr, 0, 0, nullptr, h);
      KQfree(h->sh_mapid.data);
      KQfree(h->sh_maprec.data);
      *h = DBscanhandle{};
    }
    if (velmora::remote::ops().netDBscanread == nullptr) return DBGS_EOF;
    return velmora::remote::ops().netDBscanread(fd, op, id, record, flags, keys_only, counter, h);
  }
  const bool directory = fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS;
  if (!directory && !handles_in_hand(fd, op, h)) {
    if (MFcheck_keep(&fd->fd_mf) != 0 ||
        (fd->fd_type == FT_DYNAMIC && fd->fd_over != nullptr && MFcheck(fd->fd_over) != 0)) {
      DBcurop = 0;
      mfatal(KQMSG_HANDLE_NOT_READY);
      return DBGS_EOF;
    }
  }
  const int type = fd->fd_type;
  if ((type >= FT_HASHED_FIRST && type <= FT_HASHED_LAST) || type == FT_DYNAMIC || type == FT_BTREE)
    return scan_keyed(fd, op, id, record, flags, keys_only, counter, h);
  if (directory) return scan_directory(fd, op, id, record, keys_only, h);
  if (type == FT_TYPE41) return scan_statement(fd, op, id, record);
  return DBGS_EOF;
}

} // namespace
} // namespace velmora::storage

extern "C" {

KQ_EXPORT int DBscan_txread(fdesc *fd, STR id, STR *record, int mode, int flag) {
  if (TX_active == nullptr) return 0;
  KQfree(fd->fd_scanbuf);
  fd->fd_scanbuf = nullptr;
  fd->fd_scanbufsize = 0;
  int status = 0;
  int found = 0;
  STR copy =
      velmora::observers::transaction_cache().read(fd, id.length, id.data, &status, mode, &found, flag);
  if (!found) {
    KQfree(copy.data);
    return 0;
  }
  if (status & 1) {
    KQfree(copy.data);
    return 1;
  }
  fd->fd_scanbuf = copy.data;
  fd->fd_scanbufsize = static_cast<std::uint32_t>(copy.length);
  *record = copy;
  return 0;
}
}

namespace velmora::storage {
void count_selection_scan(fdesc *fd) {
  count_file_stat(fd, kStatScans);
}
} // namespace velmora::storage
