// Foreign keys of an SQL table's row: the related tables a table opens once
// for its referential entries (DBopen_ri_tables), the look-up of the row a
// foreign key names (under a shared record lock, or in the referenced
// table's unique index), and the numeric form of the values other tables
// reference.
//
// Related tables are found by paths joined to the table's own directory;
// the process's working directory is never changed. A schema-qualified
// name is looked up in the session's VOC, and when missing copied there
// from the VOC of the schema's account.
#include <cstring>
#include <string>
#include <string_view>

#include <unistd.h>

#include "catalog_file.h"
#include "row_check_entries.h"
#include "row_text.h"
#include "sica_layout.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/idxdesc.h"
#include "velmora/kqlock.h"
#include "velmora/locked_read_status.h"
#include "velmora/numbers.h"
#include "velmora/row_integrity.h"
#include "velmora/sqlinfo.h"
#include "velmora/tx.h"

namespace velmora::sqlcatalog {
int probe_index(idxdesc *ix, STR expected, STR id, int nolock);
void remember_ri_lock(fdesc *fd, STR id);

namespace {

using namespace row;

constexpr int kRelatedOpenFlags = 3;
constexpr int kCatalogOpenFlags = 1;
constexpr char kSchemaCatalog[] = "sql/catalog/KQ_SCHEMA";
constexpr std::string_view kDynamicPart = "/DATA.30";
constexpr int kReadStatusIgnored = 8; // the update lock granted while watchlock is set
constexpr int kSharedLockRead = LK_READ | LK_READL;
constexpr std::uint32_t kIndexUnique = 0x10, kIndexSql = 0x40;
constexpr int kFlagBuilt = 1;
constexpr int kOpenOk = 0, kUnresolved = 1, kOpenFailed = 3;

std::string related_name(const sicarefer *ref) {
  const std::string table = ref->table != nullptr ? ref->table : "";
  return ref->schema != nullptr && *ref->schema ? std::string(ref->schema) + "." + table : table;
}

// The table's home directory: its path made absolute, a dynamic file's
// part name cut off, then everything after the last separator.
std::string table_directory(const fdesc *fd) {
  std::string path = fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "";
  if (path.empty() || path[0] != '/') {
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) != nullptr) path = std::string(cwd) + "/" + path;
  }
  if (path.size() >= kDynamicPart.size() &&
      path.compare(path.size() - kDynamicPart.size(), kDynamicPart.size(), kDynamicPart) == 0)
    path.resize(path.size() - kDynamicPart.size());
  const std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

std::string joined(const std::string &dir, const std::string &path) {
  if (!path.empty() && (path[0] == '/' || path[0] == '\\')) return path;
  return dir + "/" + path;
}

bool read_record(fdesc *fd, const std::string &id, std::string *out) {
  int status = 0;
  STR rec = DBread(fd, str_of(id), &status);
  const bool ok = (status & ~kReadStatusIgnored) == 0;
  if (ok) *out = text(view(rec));
  if (rec.data != nullptr) KQfree(rec.data);
  return ok;
}

// The VOC record of a schema-qualified name: the session's own, or the one
// of the table's schema account, copied into the session's VOC.
bool voc_record_of(const sqlfinfo *info, const std::string &name, std::string *rec) {
  if (VOC.fd_isopen && read_record(&VOC, name, rec)) return true;
  CatalogFile schemas(home_path(kSchemaCatalog), kCatalogOpenFlags);
  std::string schema_rec;
  if (!schemas.open() || !schemas.read(schema_name(info->si_sica), &schema_rec)) return false;
  const std::string account = field_of(schema_rec, 2, 0);
  if (account.empty()) return false;
  CatalogFile voc(account + "/VOC", kCatalogOpenFlags);
  if (!voc.open() || !voc.read(name, rec)) return false;
  if (!VOC.fd_isopen) return false;
  int status = 0;
  return DBwrite(&VOC, str_of(name), str_of(*rec), 0, &status) == 0;
}

// The stored name is a NUL-ended text in a fixed field: it equals name when
// its bytes do and it ends right after them.
bool same_name(const ri_table *t, const std::string &name) {
  return name.size() < sizeof t->rt_name && t->rt_name[name.size()] == '\0' &&
         std::memcmp(t->rt_name, name.data(), name.size()) == 0;
}

ri_table *find_related(sqlfinfo *info, const std::string &name, int incoming) {
  for (ri_table *t = info->si_related; t != nullptr; t = t->rt_next)
    if (t->rt_incoming == incoming && same_name(t, name)) return t;
  return nullptr;
}

idxdesc *index_named(fdesc *fd, const char *name) {
  for (idxdesc *ix = fd->fd_indexes; ix != nullptr; ix = ix->ix_next)
    if (name != nullptr && std::strcmp(ix->ix_name, name) == 0) return ix;
  return nullptr;
}

// Each piece of a built key split at value and subvalue marks, the SQL
// null alone skipped: every one must be found.
template <class Found> bool every_piece(Bytes built, Found found) {
  return every_value(built, [&](Bytes v) { return is_sql_null(v) || found(v); });
}

} // namespace

// The related table of a name and direction, opening the list when empty:
// null after the warning given.
ri_table *related_table(fdesc *fd, const std::string &name, int incoming, bool warn_open_code) {
  sqlfinfo *info = fd->fd_sqlinfo;
  if (info->si_related == nullptr) {
    const int rc = DBopen_ri_tables(fd);
    if (rc != 0) {
      if (warn_open_code)
        warning(KQMSG_RI_TABLES_OPEN_FAILED, rc);
      else
        warning(KQMSG_RI_TABLES_NOT_OPEN);
      return nullptr;
    }
  }
  return find_related(info, name, incoming);
}

} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;
using namespace velmora::sqlcatalog::row;

extern "C" {

KQ_EXPORT int DBopen_ri_tables(fdesc *fd) {
  sqlfinfo *info = fd->fd_sqlinfo;
  if (info == nullptr) return kUnresolved;
  const std::string dir = table_directory(fd);
  for (int n = 1; n <= info->si_nrefer; ++n) {
    sicarefer *ref = DBget_sica_refer(info->si_sica, nullptr, n);
    if (SICA_RC(ref) != 1) break;
    const std::string name = related_name(ref);
    const int incoming = (ref->flags & SICA_REF_INCOMING) ? 1 : 0;
    const bool qualified = ref->schema != nullptr && *ref->schema;
    std::string path = ref->table != nullptr ? ref->table : "";
    DBfree_sica_refer(ref);
    if (qualified) {
      std::string voc;
      if (!voc_record_of(info, name, &voc)) return kUnresolved;
      path = field_of(voc, 2, 0);
    }
    if (path.empty() || name.size() >= sizeof(ri_table{}.rt_name)) return kOpenFailed;
    auto *t = static_cast<ri_table *>(KQcalloc(1, sizeof(ri_table)));
    t->rt_fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
    const std::string full = joined(dir, path);
    char *owned = static_cast<char *>(KQmalloc(full.size() + 1));
    std::memcpy(owned, full.c_str(), full.size() + 1);
    int status = 0;
    if (DBopen(t->rt_fd, owned, &status, kRelatedOpenFlags) != 1) {
      KQfree(owned);
      KQfree(t->rt_fd);
      KQfree(t);
      return kOpenFailed;
    }
    std::memcpy(t->rt_name, name.c_str(), name.size() + 1);
    t->rt_incoming = incoming;
    t->rt_next = info->si_related;
    info->si_related = t;
  }
  return kOpenOk;
}

KQ_EXPORT void DBclose_ri_tables(ri_table *list) {
  while (list != nullptr) {
    ri_table *next = list->rt_next;
    DBclose(list->rt_fd);
    KQfree(list->rt_fd);
    KQfree(list);
    list = next;
  }
}

KQ_EXPORT int DBcheck_foreign_key(fdesc *fd, STR key, STR record, int nolock, const sicarefer *ref,
                                  unsigned char sep) {
  return check_foreign_key(fd, key, record, nolock, ref, related_name(ref),
                           column_list(ref->own_cols != nullptr ? ref->own_cols : ""), sep);
}

} // extern "C"

int velmora::sqlcatalog::check_foreign_key(fdesc *fd, STR key, STR record, int nolock, const sicarefer *ref,
                                           const std::string &name, const std::vector<ListColumn> &own,
                                           unsigned char sep) {
  ri_table *other = related_table(fd, name, 0, false);
  if (other == nullptr) {
    if (fd->fd_sqlinfo->si_related != nullptr) warning(KQMSG_RI_REFERENCED_NOT_LISTED, name.c_str());
    return 1;
  }
  fdesc *ofd = other->rt_fd;
  const unsigned char osep = ofd->fd_sqlinfo != nullptr ? check_entries(ofd->fd_sqlinfo).sep : key_separator(nullptr);
  // The referenced key: a lone column's value as it stands in the row,
  // several columns' values joined with the other table's separator.
  std::string joined;
  Bytes built;
  bool first = true;
  for (const ListColumn &c : own) {
    Bytes v;
    if (c.key) {
      v = piece(view(key), sep, c.number);
    } else {
      v = field(view(record), c.number);
      // A null column value references nothing.
      if (is_sql_null(v)) return 0;
    }
    if (own.size() == 1) {
      built = v;
      continue;
    }
    if (!first) joined += static_cast<char>(osep);
    first = false;
    joined.append(reinterpret_cast<const char *>(v.data()), v.size());
  }
  if (own.size() != 1) built = view(joined);
  if (built.empty() && (ref->flags & SICA_REF_EMPTY_OK)) return 0;
  if (ofd->fd_ino == fd->fd_ino && ofd->fd_dev == fd->fd_dev && built == view(key)) return 1;
  const std::uint32_t keykind = (ref->flags >> SICA_REF_KEYKIND_SHIFT) & 3u;
  if (keykind == 0)
    return every_piece(built, [&](Bytes v) { return DBri_lock_row(ofd, str_of(v)) == 1; }) ? 0 : 1;
  idxdesc *ix = index_named(ofd, ref->unique);
  if (ix == nullptr) {
    warning(KQMSG_RI_NO_INDEX, ref->unique != nullptr ? ref->unique : "");
    return 1;
  }
  if ((ofd->fd_idxflags & FHF_INDEX_OFF) || ix->ix_flags[kFlagBuilt] != 'Y') {
    warning(KQMSG_RI_INDEX_UNUSABLE, ix->ix_name);
    return 1;
  }
  if (!(ix->ix_fd.fd_idxflags & kIndexUnique)) {
    warning(KQMSG_RI_INDEX_NOT_UNIQUE, ix->ix_name);
    return 1;
  }
  // The index of a table without SQL keys holds the null byte where the
  // key has a text mark: the looked-up key is rewritten in a copy.
  std::string rewritten;
  if (!(ix->ix_fd.fd_idxflags & kIndexSql)) {
    rewritten = text(built);
    for (char &ch : rewritten)
      if (static_cast<unsigned char>(ch) == TM) ch = static_cast<char>(SQLNULL_BYTE);
    built = view(rewritten);
  }
  const STR nothing{-1, nullptr};
  return every_piece(built, [&](Bytes v) { return probe_index(ix, nothing, str_of(v), nolock) == 1; }) ? 0
                                                                                                              : 1;
}

extern "C" {

KQ_EXPORT int DBri_lock_row(fdesc *fd, STR id) {
  // Only whether the row is there counts: its record is not copied.
  const int status = DBReadLock_status(fd, id, kSharedLockRead, LK_WAIT);
  // The lock is held whether or not the row exists: remembered either way,
  // so that it is given back with the others when the write ends.
  remember_ri_lock(fd, id);
  return (status & ~kReadStatusIgnored) == 0 ? 1 : 0;
}

KQ_EXPORT int DBcheck_referenced_numbers(fdesc *fd, STR key, STR record, const sicarefer *ref, unsigned char sep) {
  const sqlfinfo *info = fd->fd_sqlinfo;
  const std::vector<ListColumn> cols = column_list(ref->own_cols != nullptr ? ref->own_cols : "");
  for (const ListColumn &c : cols) {
    if ((c.key && c.number > info->si_nkeys) || (!c.key && c.number > info->si_ncols)) {
      warning(KQMSG_RI_NO_COLUMN, std::to_string(c.number).c_str());
      return 0;
    }
    const Bytes value = c.key ? piece(view(key), sep, c.number) : field(view(record), c.number);
    if (cols.size() > 1) {
      const std::uint32_t w = c.key ? info->si_keyflags[c.number - 1] : info->si_colflags[c.number - 1];
      if (!(w & SQLC_NOTCHAR)) continue;
    }
    for (Bytes v : values(value))
      if (!v.empty() && !numform(str_of(v))) return c.key ? 0 : c.number;
  }
  return -1;
}

} // extern "C"
