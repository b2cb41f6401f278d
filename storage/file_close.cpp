// Closing a file descriptor (DBclose), releasing the record and file locks
// held through it (relufil) and reopening a descriptor in place (DBreopen).
//
// A descriptor may be shared by several holders: only the close that brings
// its open count to 0 releases anything. That close ends what other layers
// hung on the descriptor, brings the checkpoint word of a logged file and
// the statistics block in the header up to date, releases the process's
// latches on the file (outside a transaction), its record and file locks,
// the buffers, the shared dynamic-file entry, the managed handles and the
// owned strings, and takes the descriptor off DBopenlist. Everything runs
// with signals held.
//
// What the layers above hung on the descriptor (the transaction's cached
// records, SQL trigger state and table information, an XML document) is
// released through their observers (include/velmora/file_observers.h); the
// state is never created without them. A remote file closes through the
// network services' remote-file operations (include/velmora/remote_files.h).
#include <cstring>
#include <string>

#include "group_cache.h"
#include "storage_internal.h"
#include "velmora/btscan.h"
#include "velmora/dbblock.h"
#include "velmora/dbclose.h"
#include "velmora/dbhash.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"
#include "velmora/encryption.h"
#include "velmora/errors.h"
#include "velmora/file_observers.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/idxdesc.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/nlstext.h"
#include "velmora/overflow.h"
#include "velmora/remote_files.h"

extern "C" {
KQ_EXPORT RUfile *RUflchn = nullptr;
KQ_EXPORT int DBkeep_locks = 0;

extern int AK_update;
void DBsuspend(void);
extern void (*DFunload)(void);
}

namespace velmora::storage {

namespace {

// Keeps a released entry's key on the retained-lock chain under the file's
// path; the entry's key is taken over or freed.
void retain_key(const fdesc *fd, MFulentry *e) {
  const char *path = fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
  RUfile *f = RUflchn;
  while (f != nullptr && std::strcmp(f->rf_path, path) != 0)
    f = f->rf_next;
  if (f == nullptr) {
    f = static_cast<RUfile *>(KQmalloc(sizeof(RUfile)));
    const std::size_t n = std::strlen(path);
    f->rf_path = static_cast<char *>(KQmalloc(n + 1));
    std::memcpy(f->rf_path, path, n + 1);
    f->rf_keys = nullptr;
    f->rf_next = RUflchn;
    RUflchn = f;
  }
  for (RUkey *k = f->rf_keys; k != nullptr; k = k->rk_next)
    if (k->rk_len == e->ul_keylen &&
        (e->ul_keylen == 0 || std::memcmp(k->rk_key, e->ul_key, e->ul_keylen) == 0)) {
      KQfree(e->ul_key);
      return;
    }
  auto *k = static_cast<RUkey *>(KQmalloc(sizeof(RUkey)));
  k->rk_len = e->ul_keylen;
  k->rk_key = e->ul_key;
  k->rk_next = f->rf_keys;
  f->rf_keys = k;
}

void relufil_one(fdesc *fd) {
  if (fd == nullptr) return;
  if (fd->fd_isopen && !DBresize_follow) {
    MFulentry **link = &MFulchn;
    while (*link != nullptr) {
      MFulentry *e = *link;
      if (e->ul_file != fd->fd_mf.mf_serial) {
        link = &e->ul_next;
        continue;
      }
      *link = e->ul_next;
      if (DBkeep_locks) {
        retain_key(fd, e);
      } else {
        release_record_lock(fd, e->ul_keylen, e->ul_key);
        KQfree(e->ul_key);
      }
      KQfree(e);
    }
  }
  if (fd->fd_filelock) {
    CriticalSection cs;
    DBfsemv(fd);
    fd->fd_filelock = 0;
  }
}

// Reads header field n (a block of words) into out; false on failure.
bool header_words(fdesc *fd, int n, unsigned char *out, int size, int *offset) {
  const auto f = header_field(fd->fd_layout, n);
  if (!f || !f->present()) return false;
  *offset = static_cast<int>(f->offset);
  return mf_pread(&fd->fd_mf, f->offset, out, size) == size;
}

// Step of a logged file: the header's checkpoint word names the active log.
void write_checkpoint(fdesc *fd) {
  if (fd->fd_logid == 0) return;
  const int active = velmora::observers::update_log().active_log();
  if (active == 0) return;
  if (MFcheck(&fd->fd_mf) != 0) {
    if (!fd->fd_reopen) warning(KQMSG_HANDLE_NOT_READY);
    return;
  }
  unsigned char word[4] = {};
  int offset = 0;
  if (!header_words(fd, FH_CHECKPOINT, word, 4, &offset)) return;
  if (static_cast<int>(load_le32(word)) == active) return;
  CriticalSection cs;
  if (DBwsemp(fd, 0, nulstr, LK_WAIT) != 0) return;
  store_le32(word, static_cast<std::uint32_t>(active));
  mf_pwrite(&fd->fd_mf, offset, word, 4);
  DBwsemv(fd, 0);
}

// Adds the descriptor's statistics to the header's block (word 14, the
// statistics switch, stays as stored) and frees the descriptor's block.
void write_statistics(fdesc *fd) {
  CriticalSection cs;
  if (MFcheck(&fd->fd_mf) != 0) {
    if (!fd->fd_reopen) warning(KQMSG_HANDLE_NOT_READY);
  } else if (DBwsemp(fd, 0, nulstr, LK_WAIT) == 0) {
    unsigned char block[4 * FD_NSTATS] = {};
    int offset = 0;
    if (header_words(fd, FH_STATS, block, sizeof block, &offset)) {
      for (int i = 0; i < FD_NSTATS; ++i) {
        if (i == 14) continue;
        store_le32(block + 4 * i, load_le32(block + 4 * i) + fd->fd_stats->fs_count[i]);
      }
      mf_pwrite(&fd->fd_mf, offset, block, sizeof block);
    }
    DBwsemv(fd, 0);
  }
  KQfree(fd->fd_stats);
  fd->fd_stats = nullptr;
}

// Releases every latch of the process's latch table on this descriptor.
void release_latches(fdesc *fd) {
  for (int i = 0; i < DBlatchcnt;) {
    const DBlatch l = DBlatchtab[i];
    if (l.file != fd) {
      ++i;
      continue;
    }
    if (l.group == 0 && fd->fd_type == 30) T30zero_is_locked = 0;
    if (l.group == 0 && fd->fd_type == 25) t25hdrlatch = 0;
    const int before = DBlatchcnt;
    DBrsemv(fd, l.group, nulstr, l.mode);
    // A release that left the table as it was would loop for ever.
    if (DBlatchcnt == before) ++i;
  }
}

void free_string(char *&s) {
  KQfree(s);
  s = nullptr;
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT void DBclose(fdesc *fd) {
  if (fd == nullptr) return;
  DBcurop = 7;
  struct CuropReset {
    ~CuropReset() { DBcurop = 0; }
  } curop_reset;
  // Updates that change header words wait while updates are suspended.
  if ((fd->fd_logid != 0 || fd->fd_stats != nullptr || fd->fd_type == 30) && !AK_update) DBsuspend();
  CriticalSection cs;

  // Only the last holder of the descriptor releases what it holds.
  if (fd->fd_isopen) {
    if (--fd->fd_opencount != 0) {
      if (fd->fd_opencount < 0) openlist_remove(fd);
      return;
    }
    // SQL constraint state.
    if (fd->fd_cstr != nullptr && velmora::observers::row_integrity().release_triggers != nullptr)
      velmora::observers::row_integrity().release_triggers(fd, 0);
    // Transactions.
    if (TX_active != nullptr) {
      // The transaction scans still open on the descriptor end with it.
      velmora::observers::transaction_cache().select(fd, nullptr, nullptr, -1, nullptr);
      fd->fd_scanpos = nullptr;
      const bool had_refs = fd->fd_txrefs != nullptr;
      while (fd->fd_txrefs != nullptr) {
        fdtxref *r = fd->fd_txrefs;
        fd->fd_txrefs = r->tr_next;
        velmora::observers::transaction_cache().forget_file(r->tr_tx, fd);
        KQfree(r);
      }
      if (!had_refs && fd->fd_filelock) velmora::observers::transaction_cache().handover_file(fd);
    }
    // An XML document: its handle is closed and the descriptor left
    // closed, with nothing of the document kept.
    if (fd->fd_xml == 1) {
      if (fd->fd_xmlhandle != nullptr) velmora::observers::xml_documents().close(fd->fd_xmlhandle);
      fd->fd_xmlhandle = nullptr;
      fd->fd_xmldict = nullptr;
      free_string(fd->fd_mf.mf_path);
      fd->fd_isopen = 0;
      fd->fd_opencount = 0;
      openlist_remove(fd);
      return;
    }
    // The default group scan of this descriptor ends.
    if (SHd_global.sh_fd == fd) DBgrpscan(DBGS_OP(DBGS_END), nullptr, nullptr, 0, 0, nullptr, &SHd_global);
    // Remote files.
    if (velmora::remote::on() && fd->fd_mf.mf_remote) {
      const int conn = velmora::remote::ops().netfile(fd->fd_mf.mf_path);
      fd->fd_mf.mf_conn = static_cast<std::uint16_t>(conn);
      if (conn > 0 && velmora::remote::ops().netDBclose != nullptr) {
        velmora::remote::ops().netDBclose(fd);
        return;
      }
    }
    // Partitioned files.
    if (fd->fd_type == 27 && DFunload != nullptr) {
      if (fd->fd_partsopen == 1 && fd->fd_parts != nullptr) {
        for (int i = 0; i < fd->fd_nparts; ++i) {
          fdpart &p = fd->fd_parts[i];
          if (p.fp_fd != nullptr) {
            DBclose(p.fp_fd);
            if (p.fp_fd->fd_opencount <= 0) KQfree(p.fp_fd);
            p.fp_fd = nullptr;
          }
          free_string(p.fp_name);
        }
      }
      KQfree(fd->fd_parts);
      fd->fd_parts = nullptr;
      if (fd->fd_partsopen != 0 && fd->fd_dfalg != nullptr)
        reinterpret_cast<void (*)(void *)>(DFunload)(fd->fd_dfalg);
      fd->fd_dfalg = nullptr;
    }
    // The descriptor a resized file was followed to.
    if (fd->fd_resized != nullptr) {
      fdesc *r = fd->fd_resized;
      fd->fd_resized = nullptr;
      DBclose(r);
      if (r->fd_opencount <= 0) KQfree(r);
    }
    // Secondary indexes.
    while (fd->fd_indexes != nullptr) {
      idxdesc *ix = fd->fd_indexes;
      fd->fd_indexes = ix->ix_next;
      DBclose(&ix->ix_fd);
      if (ix->ix_code != nullptr && AKunload != nullptr) AKunload(ix->ix_code);
      KQfree(ix->ix_dict);
      if (ix->ix_fd.fd_opencount <= 0) KQfree(ix);
    }
    // Attached descriptors.
    while (fd->fd_attached != nullptr) {
      fdesc *a = fd->fd_attached;
      fd->fd_attached = a->fd_attnext;
      DBclose(a);
      if (a->fd_opencount <= 0) KQfree(a);
    }
    // The saved B-tree scans of the file end with it.
    if (fd->fd_t25scan != 0) velmora::storage::end_saved_scans(fd);
    fd->fd_t25scan = 0;
    // The checkpoint word of a logged file.
    write_checkpoint(fd);
    // Latches still held, outside a transaction.
    if (TX_active == nullptr) release_latches(fd);
    // Record and file locks.
    if (fd->fd_type != 27) relufil(fd);
    // The group buffer.
    if (fd->fd_grpbuf != nullptr) {
      if (DBbuf == fd->fd_grpbuf) DBbuf = nullptr;
      KQfree(fd->fd_grpbuf);
      fd->fd_grpbuf = nullptr;
      DBfreebuf(nullptr, fd->fd_grpsize);
    }
    // The kept group blocks.
    velmora::storage::drop_group_cache(fd);
    // The statistics block.
    if (fd->fd_stats != nullptr) write_statistics(fd);
    // A part file's algorithm and its name (set by reading the part
    // information, whether or not the algorithm was loaded).
    if (DFunload != nullptr && fd->fd_partalg != nullptr) {
      reinterpret_cast<void (*)(void *)>(DFunload)(fd->fd_partalg);
      fd->fd_partalg = nullptr;
    }
    free_string(fd->fd_partalgname);
    // A dynamic file's shared entry and overflow file.
    if (fd->fd_t30info != nullptr) DBt30_unshare(fd);
    if (fd->fd_over != nullptr) {
      MFclose(fd->fd_over);
      KQfree(fd->fd_over->mf_path);
      KQfree(fd->fd_over);
      fd->fd_over = nullptr;
    }
    // SQL information.
    if (const auto free_info = velmora::observers::row_integrity().free_info; free_info != nullptr) {
      if (fd->fd_sqlinfo != nullptr) free_info(fd->fd_sqlinfo);
      if (fd->fd_sqlview != nullptr) free_info(fd->fd_sqlview);
    }
    fd->fd_sqlinfo = nullptr;
    fd->fd_sqlview = nullptr;
    // The managed handle (directory files hold none).
    if (fd->fd_type != 1 && fd->fd_type != 19 && fd->fd_mf.mf_open) MFclose(&fd->fd_mf);
    // Owned strings.
    free_string(fd->fd_mf.mf_path);
    free_string(fd->fd_vocname);
    free_string(fd->fd_mapname);
    free_string(fd->fd_collname);
    KQfree(fd->fd_scanbuf);
    fd->fd_scanbuf = nullptr;
    fd->fd_scanbufsize = 0;
    // Cached records and encryption descriptors.
    if (fd->fd_reccache != nullptr) DBclear_reccache(fd);
    while (fd->fd_encdesc != nullptr) {
      EncDesc *e = fd->fd_encdesc;
      fd->fd_encdesc = e->ed_next;
      KQfree(e);
    }
    fd->fd_isopen = 0;
  }
  // The descriptor leaves the open list.
  if (fd->fd_opencount <= 0) openlist_remove(fd);
}

KQ_EXPORT void relufil(fdesc *fd) {
  if (fd == nullptr) return;
  if (fd->fd_type == 27 && fd->fd_partsopen == 1 && fd->fd_parts != nullptr) {
    for (int i = 0; i < fd->fd_nparts; ++i)
      relufil_one(fd->fd_parts[i].fp_fd);
    return;
  }
  relufil_one(fd);
}

KQ_EXPORT int DBreopen(fdesc *fd, int *status, int flags) {
  int scratch = 0;
  if (status == nullptr) status = &scratch;
  if (fd == nullptr || !fd->fd_isopen) {
    warning(KQMSG_FILE_NOT_OPEN);
    *status = -1;
    return 0;
  }
  std::string path = fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
  if (fd->fd_type == 30 && path.size() >= 8) path.resize(path.size() - 8);
  std::string vocname = fd->fd_vocname != nullptr ? fd->fd_vocname : "";
  const bool had_vocname = fd->fd_vocname != nullptr;
  const std::int16_t count = fd->fd_opencount;
  // The descriptor is closed completely whatever its count (the count is
  // given back after the open), so that the open never refills a
  // descriptor that is still registered.
  fd->fd_reopen = 1;
  fd->fd_opencount = 1;
  DBclose(fd);
  if (NLSon && NLSos_ipmap != nullptr) {
    int err = 0;
    STR m = NLSSTRmap(static_cast<int>(path.size()), reinterpret_cast<unsigned char *>(path.data()),
                      NLSos_ipmap, &err, 0);
    if (err == 0 && m.length > 0) path.assign(reinterpret_cast<const char *>(m.data), m.length);
    KQfree(m.data);
  }
  auto *copy = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(copy, path.c_str(), path.size() + 1);
  if (DBopen(fd, copy, status, flags) == 0) {
    STR shown{static_cast<int32_t>(path.size()), reinterpret_cast<unsigned char *>(copy)};
    warning(KQMSG_CANNOT_OPEN_FILE, &shown);
    KQfree(copy);
    return 0;
  }
  fd->fd_opencount = count;
  if (had_vocname) {
    fd->fd_vocname = static_cast<char *>(KQmalloc(vocname.size() + 1));
    std::memcpy(fd->fd_vocname, vocname.c_str(), vocname.size() + 1);
  }
  return 1;
}
}

namespace velmora {
// A BASIC file value closes its descriptor while the descriptor is open,
// and frees it unless another holder still has it open.
bool fdesc_open_flag(const fdesc *fd) {
  return fd != nullptr && fd->fd_isopen != 0;
}
bool fdesc_hand_over(fdesc *fd) {
  if (fd == nullptr || fd->fd_isopen == 0 || fd->fd_opencount <= 0) return false;
  fd->fd_abandoned = 1;
  return true;
}
bool fdesc_free_if_abandoned(fdesc *fd) {
  if (fd == nullptr || fd->fd_abandoned == 0 || fd->fd_isopen != 0 || fd->fd_opencount > 0 || fd->fd_txrefs != nullptr)
    return false;
  KQfree(fd);
  return true;
}
} // namespace velmora
