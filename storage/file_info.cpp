// Information kept with a file rather than in its groups, attached by the
// open after the header was read and checked (open_attach_info): the NLS
// map of the records, the collation locale of a B-tree file, a partitioned
// file's part count, the creation stamp, the SQL words and the secure flag,
// the type-41 guard, SQL table information, scan defaults, the secondary
// indexes listed in "INDEX.MAP", the statistics block and the replication
// words. A failing step releases what the earlier steps attached and gives
// the open's negative status; the open then closes the file.
//
// Services of other layers (NLS map and locale tables, the
// part list, SQL table information, I-descriptor compilation) are declared
// weak and used only when linked in.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "partitioned_internal.h"
#include "storage_internal.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/file_observers.h"
#include "velmora/fileheader.h"
#include "velmora/idxdesc.h"
#include "velmora/kqmsg.h"
#include "velmora/mainseg.h"
#include "velmora/nlslocale.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/sqlinfo.h"

extern "C" {
extern unsigned char *DBshmseg;
extern char *NLSdeffilemap __attribute__((weak));
}

namespace velmora::storage {
namespace {

constexpr int kStatusNoMap = -10, kStatusType41 = -11, kStatusSql = -12, kStatusIndex = -13;
constexpr int kFieldIndexDir = 85, kFieldT25Low = 90, kFieldT25High = 91, kFieldReplFlags = 92,
              kFieldReplId = 93, kFieldSqlWord1 = 80, kFieldSqlTime = 81, kFieldSqlFlags = 82,
              kFieldSqlValue = 83;

std::int64_t number(const unsigned char *hdr, int layout, int n) {
  const auto f = header_field(layout, n);
  if (!f || !f->present()) return 0;
  if (f->size == 8) return static_cast<std::int64_t>(load_le64(hdr + f->offset));
  if (f->size == 2) return hdr[f->offset] | hdr[f->offset + 1] << 8;
  return static_cast<std::int32_t>(load_le32(hdr + f->offset));
}

// A text field of the header, up to its first NUL.
std::string text(const unsigned char *hdr, int layout, int n) {
  const auto f = header_field(layout, n);
  if (!f || !f->present()) return "";
  const auto *p = reinterpret_cast<const char *>(hdr + f->offset);
  return std::string(p, strnlen(p, static_cast<std::size_t>(f->size)));
}

char *dup(const std::string &s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Whether a path names a folder besides a bare name: a drive form, a
// leading separator, a leading "..", or a separator followed by more.
bool qualified(const char *p) {
  if (p == nullptr || p[0] == '\0') return false;
  if (p[1] == ':' && (p[2] == '\\' || p[2] == '/')) return true;
  if (p[0] == '\\' || p[0] == '/') return true;
  if (p[0] == '.' && p[1] == '.') return true;
  for (const char *q = p; *q != '\0'; ++q)
    if ((*q == '/' || *q == '\\') && q[1] != '\0') return true;
  return false;
}

std::string reldir(const char *p) {
  const std::string s = p;
  const std::size_t cut = s.find_last_of("/\\");
  return cut == std::string::npos ? "" : s.substr(0, cut);
}

void free_index(idxdesc *ix) {
  if (ix->ix_code != nullptr && AKunload != nullptr) AKunload(ix->ix_code);
  KQfree(ix->ix_dict);
  if (ix->ix_fd.fd_isopen) DBclose(&ix->ix_fd);
  KQfree(ix);
}

// Reads "INDEX.MAP" and opens each index: 0, or kStatusIndex after the
// warning and with nothing of the indexes left.
int attach_indexes(fdesc *fd, const unsigned char *hdr, const char *given) {
  std::string dir = text(hdr, fd->fd_layout, kFieldIndexDir);
  if (dir.empty()) return 0;
  if (dir[0] == '.' && qualified(given)) dir = reldir(given) + dir.substr(1);
  const std::string map = dir + "/INDEX.MAP";
  const int h = Mopen(map.c_str(), MFO_RDONLY | MFO_BINARY, 0);
  if (h < 0) {
    if (errno == ENOENT) return 0;
    warning(KQMSG_INDEX_MAP, map.c_str());
    return kStatusIndex;
  }
  std::vector<unsigned char> bytes;
  unsigned char buf[8192];
  for (;;) {
    const ssize_t n = ::read(h, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
  }
  ::close(h);
  auto fail = [&](idxdesc *ix, const std::string &path) {
    warning(KQMSG_INDEX_INFO, path.c_str());
    if (ix != nullptr) free_index(ix);
    while (fd->fd_indexes != nullptr) {
      idxdesc *done = fd->fd_indexes;
      fd->fd_indexes = done->ix_next;
      free_index(done);
    }
    return kStatusIndex;
  };
  std::size_t at = 0;
  while (bytes.size() - at >= 10) {
    auto *ix = static_cast<idxdesc *>(KQmalloc(sizeof(idxdesc)));
    std::memset(ix, 0, sizeof *ix);
    std::memcpy(ix->ix_file, &bytes[at], 10);
    ix->ix_file[9] = '\0';
    const std::string path = dir + "/" + ix->ix_file;
    at += 10;
    if (at + 1 > bytes.size()) return fail(ix, path);
    const int n = bytes[at++];
    if (n < 1 || at + static_cast<std::size_t>(n) + 7 > bytes.size() || n > 256) return fail(ix, path);
    std::memcpy(ix->ix_name, &bytes[at], static_cast<std::size_t>(n));
    ix->ix_name[n - 1] = '\0';
    ix->ix_namelen = n - 1;
    at += static_cast<std::size_t>(n);
    ix->ix_kind = bytes[at++];
    std::memcpy(ix->ix_flags, &bytes[at], 4);
    at += 4;
    const int m = bytes[at] | bytes[at + 1] << 8;
    at += 2;
    if (m < 1 || at + static_cast<std::size_t>(m) > bytes.size()) return fail(ix, path);
    ix->ix_dictlen = m - 1;
    ix->ix_dict = static_cast<unsigned char *>(KQmalloc(static_cast<std::size_t>(m)));
    std::memcpy(ix->ix_dict, &bytes[at], static_cast<std::size_t>(m));
    at += static_cast<std::size_t>(m);
    if (ix->ix_kind == 'I' && AKload != nullptr) {
      int st = 0;
      ix->ix_code = AKload(ix->ix_dictlen, reinterpret_cast<const char *>(ix->ix_dict), &st);
      if (ix->ix_code == nullptr) return fail(ix, path);
    }
    int st = 0;
    char *p = dup(path);
    if (DBopen(&ix->ix_fd, p, &st, DBO_KEEP_MANAGED) == 0) {
      KQfree(p);
      return fail(ix, path);
    }
    if ((fd->fd_mf.mf_mode & MF_WRITE) && !(ix->ix_fd.fd_mf.mf_mode & MF_WRITE)) return fail(ix, path);
    ix->ix_next = fd->fd_indexes;
    fd->fd_indexes = ix;
  }
  fd->fd_idxflags = static_cast<std::uint32_t>(number(hdr, fd->fd_layout, FH_FLAGS));
  return 0;
}

} // namespace

int open_attach_info(fdesc *fd, int flags, const unsigned char *hdr, const char *given_path) {
  const int lay = fd->fd_layout;
  const std::uint32_t revision = fd->fd_magic & 0xFFFFu;
  // The NLS map of the records.
  if (NLSon) {
    fd->fd_mapid = static_cast<std::uint32_t>(number(hdr, lay, FH_MAPID));
    std::string name = text(hdr, lay, FH_MAPNAME);
    if (!name.empty()) {
      fd->fd_mapname = dup(name);
    } else if (&NLSdeffilemap != nullptr && NLSdeffilemap != nullptr) {
      name = NLSdeffilemap;
    }
    std::uint32_t found_id = 0;
    const bool found = NLSfindmap(static_cast<int>(name.size()), name.c_str(), &fd->fd_mapin, &fd->fd_mapout,
                                  &found_id) == 0;
    STR shown{static_cast<int32_t>(name.size()), reinterpret_cast<unsigned char *>(name.data())};
    if (found) {
      if (NLSopenelse && fd->fd_mapid != 0 && fd->fd_mapid != found_id) warning(KQMSG_MAP_CHANGED, &shown);
    } else if (NLSopenelse) {
      warning(KQMSG_NO_MAP, &shown);
      KQfree(fd->fd_mapname);
      fd->fd_mapname = nullptr;
      return kStatusNoMap;
    }
  }
  // The collation locale of a B-tree file.
  fd->fd_coll = 0;
  fd->fd_collname = nullptr;
  if (fd->fd_type == 25 && revision >= 0x10B) {
    fd->fd_coll = static_cast<std::uint32_t>(number(hdr, lay, FH_SORTMAP_FLAG));
    const std::string coll = text(hdr, lay, FH_SORTMAP);
    if (!coll.empty())
      fd->fd_collname = dup(coll);
    else
      fd->fd_coll = 0;
    if (fd->fd_coll != 0 && fd->fd_collname != nullptr && coll != "NONE") {
      if (NLSon && NLSlcmode) {
        if (NLSLCFindLocale(static_cast<std::int32_t>(coll.size()), coll.c_str(), nullptr) == 0) {
          fd->fd_coll = 1;
        } else {
          warning(KQMSG_NO_LOCALE, coll.c_str());
          fd->fd_coll = 0;
        }
      } else {
        warning(KQMSG_COLLATION, fd->fd_mf.mf_path, coll.c_str());
        fd->fd_coll = 0;
      }
    }
  }
  auto undo = [&](int status) {
    if (fd->fd_type == 27) close_parts(fd);
    KQfree(fd->fd_mapname);
    fd->fd_mapname = nullptr;
    KQfree(fd->fd_collname);
    fd->fd_collname = nullptr;
    return status;
  };
  // The statistics switch of a writable open.
  const std::int64_t stats_switch = (fd->fd_mf.mf_mode & MF_WRITE) ? number(hdr, lay, FH_STATS_SWITCH) : 0;
  // A partitioned file's part list, and its parts when the program
  // loader is present.
  if (fd->fd_type == 27) {
    if (const int r = open_parts(fd); r < 0) return undo(r);
  }
  // The creation stamp the managed-file layer checks on reopen.
  if (revision >= 0x106) {
    const auto ctime = static_cast<std::uint32_t>(number(hdr, lay, FH_CTIME));
    if (ctime != 0) fd->fd_mf.mf_ctime = ctime;
  }
  // SQL words; a secure file opens read-only.
  fd->fd_sqlword1 = static_cast<std::uint32_t>(number(hdr, lay, kFieldSqlWord1));
  fd->fd_sqltime = static_cast<std::uint32_t>(number(hdr, lay, kFieldSqlTime));
  fd->fd_sqlvalue = number(hdr, lay, kFieldSqlValue);
  fd->fd_sqlflags = static_cast<std::uint32_t>(number(hdr, lay, kFieldSqlFlags));
  const bool secure = number(hdr, lay, FH_SECURE) != 0;
  if (secure) fd->fd_mf.mf_mode &= static_cast<std::uint8_t>(~MF_WRITE);
  // A file of type 41 opens only when the caller allows it.
  if (fd->fd_type == 41 && !(flags & DBO_ALLOW_T41)) {
    STR shown{static_cast<int32_t>(std::strlen(fd->fd_mf.mf_path)),
              reinterpret_cast<unsigned char *>(fd->fd_mf.mf_path)};
    warning(KQMSG_TYPE41_INFO, &shown);
    return undo(kStatusType41);
  }
  // SQL table information.
  if (number(hdr, lay, FH_SICA) != 0 && revision >= 0x105) {
    int special = 0;
    struct sqlfinfo *info = nullptr;
    if (const auto open_info = velmora::observers::row_integrity().open_info; open_info != nullptr)
      open_info(fd, flags & 10, &special, &info);
    if (info != nullptr) {
      if (special) {
        fd->fd_sqlview = info;
      } else {
        fd->fd_sqlinfo = info;
        if (secure) info->si_access &= ~(SQLA_WRITE | SQLA_DELETE);
      }
    } else if (!(flags & DBO_SQL_ANYWAY)) {
      return undo(kStatusSql);
    }
  }
  // Scan defaults.
  fd->fd_scanlatch = 0x10000;
  fd->fd_notx = 0;
  fd->fd_scanpos = 0;
  // Secondary indexes.
  if (!(flags & DBO_NO_INDEXES) && !text(hdr, lay, kFieldIndexDir).empty()) {
    if (const int r = attach_indexes(fd, hdr, given_path); r < 0) return undo(r);
  } else if (fd->fd_type == 25) {
    fd->fd_idxflags = static_cast<std::uint32_t>(number(hdr, lay, FH_FLAGS));
    if (fd->fd_idxflags & 0x40)
      fd->fd_t25extra =
          static_cast<std::int64_t>(static_cast<std::uint32_t>(number(hdr, lay, kFieldT25Low))) |
          static_cast<std::int64_t>(static_cast<std::uint32_t>(number(hdr, lay, kFieldT25High))) << 32;
  }
  // The statistics block.
  if (stats_switch != 0) {
    fd->fd_stats = static_cast<DBfilestats *>(KQmalloc(sizeof(DBfilestats)));
    std::memset(fd->fd_stats, 0, sizeof(DBfilestats));
    fd->fd_stats->fs_count[17] = 1;
    if (DBshmseg != nullptr) ms_add_word(DBshmseg, MS_OPENS_WITH_STATS, 1);
  }
  // Replication words.
  if (revision >= 0x10B) {
    fd->fd_replid = static_cast<std::uint32_t>(number(hdr, lay, kFieldReplId));
    fd->fd_replflags = (fd->fd_replflags & ~(7u << 28)) |
                       ((static_cast<std::uint32_t>(number(hdr, lay, kFieldReplFlags)) & 7u) << 28);
  } else {
    fd->fd_replflags &= ~(7u << 28);
    fd->fd_replid = 0;
  }
  fd->fd_reopen = 0;
  return 0;
}

} // namespace velmora::storage
