// Opening a file by its operating-system path (DBopen): the kind of file
// (XML document, remote, directory file, dynamic file, file with a header)
// is recognised, the operating-system files are opened through the
// managed-file layer, the header is read and checked under the header read
// latch, a dynamic file takes its entry in the shared dynamic-file table,
// and the shape values the record layers need are copied into the
// descriptor. Every failure undoes what was done and leaves the caller's
// path string with the caller.
#include <cerrno>
#include <cstring>
#include <string>

#include "group_cache.h"
#include "storage_internal.h"
#include "velmora/btree.h"
#include "velmora/dbblock.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/encryption.h"
#include "velmora/errors.h"
#include "velmora/file_observers.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/kqconfig.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/kqpaths.h"
#include "velmora/mainseg.h"
#include "velmora/message_numbers.h"
#include "velmora/nlstext.h"
#include "velmora/partfile.h"
#include "velmora/remote_files.h"

extern "C" {
KQ_EXPORT int RSZopen = 0;
KQ_EXPORT int RSZostat = 0;
KQ_EXPORT int PFswitch = 0;
KQ_EXPORT int DFswitch = 0;
KQ_EXPORT int U_load_old_encinfo = 0;
extern unsigned char *DBshmseg;
}

namespace velmora::storage {

namespace {

constexpr int kStatusEmpty = -2, kStatusProbe = -3, kStatusOpen = -4, kStatusHeader = -5, kStatusLatch = -6,
              kStatusForeign = -7, kStatusParts = -8, kStatusTable = -9, kStatusLogged0 = -10,
              kStatusLogged1 = -12, kStatusNotInDir = -15, kStatusSize = -16, kStatusFreeChain = -17;

char *dup_join(const char *a, const char *b) {
  const std::size_t la = std::strlen(a), lb = std::strlen(b);
  auto *p = static_cast<char *>(KQmalloc(la + lb + 1));
  if (p == nullptr) return nullptr;
  std::memcpy(p, a, la);
  std::memcpy(p + la, b, lb + 1);
  return p;
}

// Whether a marker file in a directory exists: 1 yes, 0 no (ENOENT), -1 the
// probe failed otherwise.
int probe_marker(const char *dir, const char *marker) {
  std::string p = std::string(dir) + marker;
  kq_stat_rec st{};
  if (kq_stat(p.c_str(), &st) == 0) return 1;
  return errno == ENOENT ? 0 : -1;
}

// A number field of the header image (4-byte fields sign-extended); 0 for a
// field the layout does not have.
std::int64_t header_number(const unsigned char *hdr, int layout, int n) {
  const auto f = header_field(layout, n);
  if (!f || !f->present()) return 0;
  if (f->size == 8) return static_cast<std::int64_t>(load_le64(hdr + f->offset));
  return static_cast<std::int32_t>(load_le32(hdr + f->offset));
}

// Everything one open holds so far, released in the order of a failed
// open's close.
struct OpenState {
  fdesc *fd;
  char *caller_path;      // the caller's string (never freed on failure)
  char *mapped = nullptr; // a copy mapped to the operating-system form
  bool primary_open = false;
  bool over_open = false;

  void close() {
    if (fd->fd_t30info != nullptr) DBt30_unshare(fd);
    if (primary_open) MFclose(&fd->fd_mf);
    if (fd->fd_over != nullptr) {
      if (over_open) MFclose(fd->fd_over);
      KQfree(fd->fd_over->mf_path);
      KQfree(fd->fd_over);
      fd->fd_over = nullptr;
    }
    if (fd->fd_mf.mf_path != nullptr && fd->fd_mf.mf_path != caller_path && fd->fd_mf.mf_path != mapped)
      KQfree(fd->fd_mf.mf_path);
    fd->fd_mf.mf_path = nullptr;
    primary_open = over_open = false;
  }
  int fail(int *status, int code) {
    close();
    if (mapped != nullptr) KQfree(mapped);
    mapped = nullptr;
    fd->fd_isopen = 0;
    *status = code;
    return 0;
  }
};

// Data start (offset of group 1) by revision.
std::int64_t data_start(std::uint32_t revision, std::int64_t modulus, int sep, int group_size) {
  if (revision == 0x100) return (((modulus + 16) >> 7) + 1) * 512;
  if (revision == 0x101 || revision == 0x102) return (((modulus + 16) >> 9) + 1) * 2048;
  if (revision == 0x103 || revision == 0x104) {
    if (sep & 1) return 512;
    return (sep & 2) ? 1024 : 2048;
  }
  return (sep & 1) ? 1024 : group_size;
}

} // namespace

void release_opened(fdesc *fd) {
  if (fd == nullptr) return;
  if (fd->fd_t30info != nullptr) DBt30_unshare(fd);
  if (fd->fd_mf.mf_open != 0 && fd->fd_mf.mf_fd >= 0) MFclose(&fd->fd_mf);
  if (fd->fd_over != nullptr) {
    MFclose(fd->fd_over);
    KQfree(fd->fd_over->mf_path);
    KQfree(fd->fd_over);
  }
  KQfree(fd->fd_mf.mf_path);
  if (fd->fd_grpbuf != nullptr) {
    if (DBbuf == fd->fd_grpbuf) DBbuf = nullptr;
    KQfree(fd->fd_grpbuf);
    DBfreebuf(nullptr, fd->fd_grpsize);
  }
  KQfree(fd->fd_mapname);
  DBclear_reccache(fd);
  drop_group_cache(fd);
  openlist_remove(fd);
  std::memset(fd, 0, sizeof *fd);
}

} // namespace velmora::storage

using namespace velmora::storage;

extern "C" KQ_EXPORT int DBopen(fdesc *fd, char *path, int *status, int flags) {
  int scratch_status = 0;
  if (status == nullptr) status = &scratch_status;
  if (TRACElock) DBcurop = 10;
  struct CuropReset {
    ~CuropReset() { DBcurop = 0; }
  } curop_reset;

  // The path, without trailing separators.
  if (fd == nullptr || path == nullptr || path[0] == '\0') {
    *status = kStatusEmpty;
    return 0;
  }
  for (std::size_t n = std::strlen(path); n > 1 && (path[n - 1] == '/' || path[n - 1] == '\\'); --n)
    path[n - 1] = '\0';

  // A process whose file layer was not started yet starts it now.
  if (NET_signature == 0) DBinit();

  // A clean descriptor, with no blocks kept for what it held before.
  drop_group_cache(fd);
  std::memset(fd, 0, sizeof *fd);
  OpenState os{fd, path};

  // An XML document through a prepared map: "XMLDATA:map,document".
  if (std::strncmp(path, "XMLDATA:", 8) == 0) {
    const char *comma = std::strchr(path + 8, ',');
    if (comma == nullptr) {
      *status = kStatusEmpty;
      return 0;
    }
    fd->fd_xml = 1;
    const std::string map(static_cast<const char *>(path + 8), comma);
    void *h = velmora::observers::xml_documents().open(map.c_str(), comma + 1, &fd->fd_xmldict);
    if (h == nullptr) {
      fd->fd_xml = 0;
      *status = kStatusEmpty;
      return 0;
    }
    fd->fd_xmlhandle = h;
    fd->fd_mf.mf_path = path;
    fd->fd_isopen = 1;
    fd->fd_opencount = 1;
    return 1;
  }

  // A file on another host ("host!path").
  if (velmora::remote::on()) {
    const int conn = velmora::remote::ops().netfile(path);
    fd->fd_mf.mf_conn = static_cast<std::uint16_t>(conn);
    if (conn > 0) {
      const int r = velmora::remote::ops().netDBopen(fd, path, status, flags);
      fd->fd_mf.mf_remote = 1;
      return r;
    }
  }

  // The operating-system form of the path.
  char *use = path;
  if (NLSon && NLSos_opmap != nullptr) {
    int err = 0;
    STR m = NLSSTRmap(static_cast<int>(std::strlen(path)), reinterpret_cast<unsigned char *>(path),
                      NLSos_opmap, &err, 0);
    if (m.length > 0) {
      os.mapped = static_cast<char *>(KQmalloc(static_cast<std::size_t>(m.length) + 1));
      std::memcpy(os.mapped, m.data, static_cast<std::size_t>(m.length));
      os.mapped[m.length] = '\0';
      use = os.mapped;
    }
    KQfree(m.data);
  }

  // The descriptor takes the path; the file is examined.
  fd->fd_mf.mf_path = use;
  fd->fd_opencount = 1;
  kq_stat_rec st{};
  if (kq_stat(use, &st) != 0) return os.fail(status, kStatusEmpty);

  // Paths are local: a file on another host is named explicitly
  // ("host!path", handed to the remote open), never found through a mounted share.

  // The file's size and identity.
  fd->fd_size = st.st_size;
  fd->fd_ino = st.st_ino;
  fd->fd_dev = st.st_dev;
  int mode = nt_access(use, 2) == 0 ? MF_RDWR : MF_READ;

  // A directory is a directory file or a dynamic file.
  const bool is_dir = (st.st_mode & 0xF000) == 0x4000;
  bool dynamic = false;
  if (is_dir) {
    RSZostat = 0;
    int type = 0;
    const int t1 = probe_marker(use, "/.Type1");
    if (t1 < 0) return os.fail(status, kStatusProbe);
    if (t1 == 1) {
      type = 1;
    } else {
      const int t30 = probe_marker(use, "/.Type30");
      if (t30 < 0) return os.fail(status, kStatusProbe);
      if (t30 == 1)
        dynamic = true;
      else
        type = 19;
    }
    // Directory files have no header.
    if (!dynamic) {
      if (NLSon) {
        const int r = NLSgetdirmap(use, &fd->fd_mapname, &fd->fd_mapin, &fd->fd_mapout, &fd->fd_mapid);
        if (r < 0 && NLSopenelse) {
          KQfree(fd->fd_mapname);
          fd->fd_mapname = nullptr;
          return os.fail(status, kStatusLogged0);
        }
      }
      // The records are separate files; the descriptor holds no handle of
      // its own, so a close never closes somebody else's handle.
      fd->fd_mf.mf_fd = -1;
      fd->fd_mf.mf_serial = MFnextserial();
      fd->fd_mf.mf_open = 1;
      fd->fd_mf.mf_mode = static_cast<std::uint8_t>(mode);
      fd->fd_type = type;
      fd->fd_isopen = 1;
      fd->fd_maxkey = 255;
      *status = type;
      if (os.mapped != nullptr) KQfree(path);
      return 1;
    }
  }

  // A dynamic file: "DATA.30" and "OVER.30" of the directory.
  if (dynamic) {
    char *data = dup_join(use, "/DATA.30");
    char *over = dup_join(use, "/OVER.30");
    auto *omf = static_cast<MF *>(KQmalloc(sizeof(MF)));
    if (data == nullptr || over == nullptr || omf == nullptr) {
      KQfree(data);
      KQfree(over);
      KQfree(omf);
      return os.fail(status, kStatusOpen);
    }
    std::memset(omf, 0, sizeof *omf);
    omf->mf_path = over;
    fd->fd_over = omf;
    fd->fd_mf.mf_path = data;
    if (nt_access(data, 2) != 0) mode &= ~MF_WRITE;
    kq_stat_rec ds{}, ovs{};
    if (kq_stat(data, &ds) != 0 || kq_stat(over, &ovs) != 0) return os.fail(status, kStatusEmpty);
    fd->fd_size = ds.st_size;
    fd->fd_oversize = ovs.st_size;
  }

  // The operating-system files.
  if (MFopen(&fd->fd_mf, fd->fd_mf.mf_path, mode, 1) != 0) return os.fail(status, kStatusOpen);
  os.primary_open = true;
  if (dynamic) {
    if (MFopen(fd->fd_over, fd->fd_over->mf_path, mode, 1) != 0) return os.fail(status, kStatusOpen);
    os.over_open = true;
    fd->fd_over->mf_nocheck = 1;
  }
  if (!(flags & DBO_KEEP_MANAGED)) {
    MFforget(&fd->fd_mf);
    if (dynamic) MFforget(fd->fd_over);
  }
  if (MFcheck(&fd->fd_mf) != 0) return os.fail(status, kStatusOpen);

  // The header, under the header read latch.
  unsigned char hdr[FH_SIZE] = {};
  {
    CriticalSection cs;
    fd->fd_maxkey = 255;
    if (DBrsemp(fd, 0, nulstr, LK_READ, LK_WAIT) != 0) {
      cs.leave();
      warning(KQMSG_LATCH_REFUSED);
      return os.fail(status, kStatusLatch);
    }
    auto release = [&] {
      DBrsemv(fd, 0, nulstr, LK_READ);
      cs.leave();
    };
    const int got = mf_pread(&fd->fd_mf, 0, hdr, FH_SIZE);
    if (got <= 0) {
      release();
      if (got < 0) mwarning(KQMSG_BLOCK_READ);
      return os.fail(status, kStatusHeader);
    }
    // The magic word and the layout it gives.
    fd->fd_magic = load_le32(hdr);
    fd->fd_layout = header_layout(fd->fd_magic & 0xFFFFu);
    const bool ours = (fd->fd_magic >> 16) == FH_MAGIC_HIGH;

    // The encryption word.
    const auto enc = static_cast<std::uint32_t>(header_number(hdr, fd->fd_layout, FH_ENCINFO));
    if (U_load_old_encinfo == 1) {
      fd->fd_encid = enc & 0x7FFFFFFFu;
      fd->fd_encver = 0;
    } else {
      fd->fd_encid = enc & 0x0FFFFFFFu;
      fd->fd_encver = static_cast<std::int16_t>((enc >> 28) & 7u);
    }
    if (enc & 0x80000000u) fd->fd_encsys = 1;
    if (ours && fd->fd_encid != 0 && U_load_old_encinfo == 0 && fd->fd_encver != 1) {
      printmsg(KQMSG_ENC_FORMAT, fd->fd_mf.mf_path);
      release();
      return os.fail(status, kStatusHeader);
    }
    U_load_old_encinfo = 0;
    if (velmora::observers::encryption().load(fd) == -1) fd->fd_encid = 0;

    // The item header size of the layout.
    fd->fd_itemhdr = item_header_size(fd->fd_layout);

    // A dynamic file's shared entry and the overflow file's free chain.
    if (dynamic && ours) {
      fd->fd_t30info = DBt30_share(fd, hdr, 0);
      if (fd->fd_t30info == nullptr) {
        release();
        return os.fail(status, kStatusTable);
      }
      const auto f5 = header_field(fd->fd_layout, FH_FREECHAIN);
      unsigned char word[8] = {};
      std::int64_t head = 0;
      if (f5 && f5->present() && mf_pread(fd->fd_over, f5->offset, word, f5->size) == f5->size)
        head = f5->size == 8 ? static_cast<std::int64_t>(load_le64(word))
                             : static_cast<std::int32_t>(load_le32(word));
      if (head % 512 != 0) {
        warning(KQMSG_HEAD_NOT_ALIGNED, fd->fd_mf.mf_path);
        release();
        return os.fail(status, kStatusFreeChain);
      }
    }
    release();
  }

  // 27 first: a header that is not one of this system's is not read further.
  if ((fd->fd_magic >> 16) != FH_MAGIC_HIGH) {
    if ((hdr[0] == 0xAC && hdr[1] == 0xEF) || (hdr[0] == 0xEF && hdr[1] == 0xAC))
      warning(KQMSG_BYTE_ORDER, fd->fd_mf.mf_path, fd->fd_mf.mf_path);
    return os.fail(status, kStatusForeign);
  }

  // The shape values.
  fd->fd_modulus = header_number(hdr, fd->fd_layout, FH_MODULUS);
  const std::int64_t sep = header_number(hdr, fd->fd_layout, FH_SEPARATION);
  fd->fd_type = static_cast<std::int32_t>(header_number(hdr, fd->fd_layout, FH_TYPE));
  fd->fd_freechain = header_number(hdr, fd->fd_layout, FH_FREECHAIN);
  // A separation outside what any file of this system uses would give no
  // usable group size: such a header is refused as not one of ours.
  if (sep < 1 || sep > 32767) return os.fail(status, kStatusForeign);
  // Directory files (types 1 and 19) have no header: a header that names
  // one of them is not a file of ours.
  if (fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS) return os.fail(status, kStatusForeign);
  fd->fd_sep = static_cast<std::int32_t>(sep);
  fd->fd_grpsize = fd->fd_sep * 512;
  // A B-tree file's nodes are read whole into its group buffer: a header
  // whose groups are smaller than a node is not one of ours.
  if (fd->fd_type == FT_BTREE && fd->fd_grpsize < T25_NODESIZE) return os.fail(status, kStatusForeign);
  fd->fd_maxkey = static_cast<std::int16_t>(
      max_key_for(static_cast<int>(velmora::config_word(KQC_MAXKEYSIZE)), fd->fd_grpsize));

  // A dynamic file needs its overflow file.
  if (fd->fd_type == 30 && fd->fd_over == nullptr) return os.fail(status, kStatusNotInDir);

  // The revision.
  const std::uint32_t revision = fd->fd_magic & 0xFFFFu;
  RSZostat = 0;
  if ((((revision & 0xFFu) | 0x100u) > 0x10Cu) || revision < 0x100u) {
    warning(KQMSG_REVISION_TOO_NEW, fd->fd_mf.mf_path);
    return os.fail(status, kStatusForeign);
  }
  if ((revision < 0x102 && fd->fd_type == 7) || (revision < 0x106 && fd->fd_type == 30)) {
    if (!RSZopen) {
      warning(KQMSG_NEEDS_RESIZE, fd->fd_mf.mf_path);
      return os.fail(status, kStatusForeign);
    }
    RSZostat = 1;
  }

  // Where the groups start; where a part list lies.
  fd->fd_datastart = data_start(revision, fd->fd_modulus, fd->fd_sep, fd->fd_grpsize);
  if (revision >= 0x106) fd->fd_partinfo = header_number(hdr, fd->fd_layout, FH_PARTLIST);

  // Whole groups only.
  if (fd->fd_type != 27 && fd->fd_grpsize != 0) {
    auto whole = [&](std::int64_t size) { return (size - fd->fd_datastart) % fd->fd_grpsize == 0; };
    auto report = [&](std::int64_t size) {
      warning(KQMSG_FILE_SIZE, static_cast<std::uint32_t>(fd->fd_datastart),
              static_cast<std::uint32_t>(static_cast<std::uint64_t>(fd->fd_datastart) >> 32), fd->fd_grpsize,
              static_cast<std::uint32_t>(size),
              static_cast<std::uint32_t>(static_cast<std::uint64_t>(size) >> 32));
    };
    if (!whole(fd->fd_size)) {
      report(fd->fd_size);
      return os.fail(status, kStatusSize);
    }
    if (fd->fd_over != nullptr && !whole(fd->fd_oversize)) {
      report(fd->fd_oversize);
      return os.fail(status, kStatusSize);
    }
  }

  // A part file's partitioning algorithm.
  if (!PFswitch && DFload != nullptr && fd->fd_partinfo != 0) {
    STR code{0, nullptr};
    if (DBget_part_info(fd, &code) != 0) {
      KQfree(code.data);
      printmsg(KQMSG_PART_ALGORITHM_LOAD, fd->fd_mf.mf_path);
      return os.fail(status, kStatusParts);
    }
    int load_status = 0;
    fd->fd_partalg = DFload(code.length, reinterpret_cast<const char *>(code.data), &load_status);
    KQfree(code.data);
  }
  PFswitch = 0;

  // Transaction-logging flags.
  fd->fd_logid = static_cast<std::int32_t>(header_number(hdr, fd->fd_layout, FH_LOGID));
  const auto tl = static_cast<std::uint32_t>(header_number(hdr, fd->fd_layout, FH_TLFLAGS));
  if ((tl & 1u) && !(flags & DBO_LOGGED0)) {
    warning(KQMSG_NOT_LOGGED_FILE, fd->fd_mf.mf_path);
    return os.fail(status, kStatusLogged0);
  }
  if ((tl & 2u) && !(flags & DBO_LOGGED1)) {
    warning(KQMSG_LOGGED_FILE, fd->fd_mf.mf_path);
    return os.fail(status, kStatusLogged1);
  }

  // The information kept with the file.
  if (const int r = open_attach_info(fd, flags, hdr, path); r < 0) return os.fail(status, r);

  // Buffers; the caller's string is no longer referenced by a dynamic
  // file's descriptor.
  if (DBgetbuf(fd->fd_grpsize) != 0) {
    DBfreebuf(nullptr, fd->fd_grpsize);
    return os.fail(status, kStatusHeader);
  }
  fd->fd_grpbuf =
      static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(std::max(fd->fd_grpsize, 1024))));
  if (fd->fd_grpbuf == nullptr) {
    DBfreebuf(nullptr, fd->fd_grpsize);
    return os.fail(status, kStatusHeader);
  }

  // Open: the descriptor goes on the open list.
  fd->fd_isopen = 1;
  *status = fd->fd_type;
  openlist_add(fd);
  if (dynamic) {
    if (os.mapped != nullptr) KQfree(os.mapped);
    KQfree(path);
  } else if (os.mapped != nullptr) {
    KQfree(path);
  }
  return 1;
}
