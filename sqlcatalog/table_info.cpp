// The SQL information of an open table (sqlfinfo): built by the file
// layer's open from the table's SICA and the current user's privileges,
// switched to no-check by the BASIC OPEN statement, freed by the close.
//
// The access mask comes from the effective privileges: INSERT and UPDATE
// together allow writes, SELECT reads, DELETE deletes, INSERT inserts,
// UPDATE updates, and an update-column list limits UPDATE to those
// columns. The table's owner and every database administrator (by the
// user catalog "sql/catalog/KQ_USERS") get the full mask. Only a mask that
// allows changes gets the column flag tables and the CHECK programs.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "catalog_file.h"
#include "row_check_entries.h"
#include "sica_layout.h"
#include "velmora/basic.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/row_integrity.h"
#include "velmora/sqlinfo.h"

extern "C" {
// The program loader's hooks, installed by the host before a session runs
// (null before): compiled code to a loaded program, and its unloading.
extern void (*hook_loaditype)(void);
extern void (*hook_unloadprog)(void);
}

namespace velmora::sqlcatalog {
namespace {

using LoadFn = progdesc *(*)(int length, unsigned char *record, int *out_value);
using UnloadFn = void (*)(progdesc *p);

constexpr char kUsersTable[] = "sql/catalog/KQ_USERS";
constexpr std::string_view kUsersName = "KQ_USERS";
constexpr char kKeyColumnCode = '2';
// Column entry fields.
constexpr int kColFieldPos = 4, kColKeyPart = 6, kColType = 22;
// SQL types that are character or bit types.
constexpr int kCharacterTypes[] = {2, 6, 11, 12, 13, 14};
// Texts of a CHECK entry and of an association entry.
constexpr int kCheckCode = 3;
constexpr int kAssocName = 0, kAssocMembers = 1, kAssocCodes = 2;

template <class T> T *new_zeroed(std::size_t n) {
  return static_cast<T *>(KQcalloc(n > 0 ? n : 1, sizeof(T)));
}

// Whether a component of the path (its start, a leading separator passed
// over, and every place after a separator) begins with "KQ_USERS".
bool is_user_catalog(const char *path) {
  if (path == nullptr) return false;
  const std::string_view p(path);
  std::size_t at = !p.empty() && (p[0] == '/' || p[0] == '\\') ? 1 : 0;
  for (;;) {
    if (p.compare(at, kUsersName.size(), kUsersName) == 0) return true;
    const std::size_t sep = p.find_first_of("/\\", at);
    if (sep == std::string_view::npos) return false;
    at = sep + 1;
  }
}

// Whether the current user is a database administrator by the user
// catalog; a catalog that does not open says no.
bool current_user_is_dba() {
  CatalogFile users(home_path(kUsersTable), DBO_KEEP_MANAGED);
  return users.open() && DBis_dba(users.fd(), DBget_auth_id()) == 1;
}

std::uint32_t mask_from(const sicaperm *p) {
  std::uint32_t m = 0;
  if ((p->privs & SQLP_INSERT) && (p->privs & SQLP_UPDATE)) m |= SQLA_WRITE;
  if (p->privs & SQLP_SELECT) m |= SQLA_READ;
  if (p->privs & SQLP_DELETE) m |= SQLA_DELETE;
  if (p->privs & SQLP_INSERT) m |= SQLA_INSERT;
  if (p->privs & SQLP_UPDATE) m |= SQLA_UPDATE;
  if (p->lists[SQLP_LIST_UPDATE] != nullptr) m |= SQLA_COLUMNS;
  return m;
}

std::uint32_t column_flags(std::uint32_t entry_flags, int type) {
  std::uint32_t w = (entry_flags & SICA_COL_MULTI) ? 0 : SQLC_SINGLE;
  w |= entry_flags & (SQLC_NOTNULL | SQLC_NOTEMPTY | SQLC_UNIQUE | SQLC_ROWUNIQUE);
  bool text = false;
  for (int t : kCharacterTypes)
    text = text || t == type;
  if (!text) w |= SQLC_NOTCHAR;
  return w;
}

void build_column_flags(sqlfinfo *info) {
  const SICA *rec = info->si_sica;
  // One word per data column by field position: as many as the SICA
  // counts, or as the highest position an entry gives.
  std::int32_t ncols = std::max(get32(rec, kV4Map.count[kColumns]), get32(rec, kV4Map.lastfield));
  std::int32_t nkeys = get32(rec, kV4Map.keycount);
  walk(rec, kColumns, [&](const EntryRef &e) {
    if (load_le32(e.p) & SICA_COL_KEY)
      nkeys = std::max<std::int32_t>(nkeys, get16(e.p, kColKeyPart));
    else
      ncols = std::max<std::int32_t>(ncols, get16(e.p, kColFieldPos));
    return true;
  });
  info->si_ncols = std::max(ncols, 0);
  info->si_nkeys = std::max(nkeys, 0);
  info->si_colflags = new_zeroed<std::uint32_t>(static_cast<std::size_t>(info->si_ncols));
  info->si_keyflags = new_zeroed<std::uint32_t>(static_cast<std::size_t>(info->si_nkeys));
  walk(rec, kColumns, [&](const EntryRef &e) {
    const std::uint32_t f = load_le32(e.p);
    const std::uint32_t w = column_flags(f, get16(e.p, kColType));
    const int key = get16(e.p, kColKeyPart), pos = get16(e.p, kColFieldPos);
    if (f & SICA_COL_KEY) {
      if (key >= 1 && key <= info->si_nkeys) info->si_keyflags[key - 1] = w;
    } else if (pos >= 1 && pos <= info->si_ncols) {
      info->si_colflags[pos - 1] = w;
    }
    return true;
  });
}

// The first entry of a section inside the SICA, or null when it has none.
const unsigned char *first_entry(const SICA *rec, int section, std::int32_t *count) {
  const Span s = section_span(rec, kV4Map, section);
  *count = s.count;
  return s.count > 0 ? rec + s.start : nullptr;
}

// Loads each CHECK entry's compiled code through the loader hook; each
// program is taken off the session's program list and belongs to the
// table's information alone.
void load_check_programs(sqlfinfo *info) {
  const auto load = reinterpret_cast<LoadFn>(hook_loaditype);
  if (load == nullptr || info->si_ncheck <= 0) return;
  info->si_checkprogs = new_zeroed<void *>(static_cast<std::size_t>(info->si_ncheck));
  const EntryShape &shape = entry_shape(kConstraints);
  walk(info->si_sica, kConstraints, [&](const EntryRef &e) {
    if (e.number > info->si_ncheck) return false;
    const std::string_view code = entry_text(shape, e.p, kCheckCode);
    if (code.empty()) return true;
    std::string copy(code);
    int handed_back = 0;
    progdesc *p = load(static_cast<int>(copy.size()), reinterpret_cast<unsigned char *>(copy.data()),
                       &handed_back);
    if (p == nullptr) return true;
    if (Proghead == p) {
      Proghead = p->next;
      if (Proghead != nullptr) Proghead->prev = nullptr;
    }
    p->next = p->prev = nullptr;
    info->si_checkprogs[e.number - 1] = p;
    return true;
  });
}

// One node per association whose member codes hold a key member ('2'),
// pushed at the front.
void build_association_keys(sqlfinfo *info) {
  const EntryShape &shape = entry_shape(kAssociations);
  walk(info->si_sica, kAssociations, [&](const EntryRef &e) {
    const std::string_view codes = entry_text(shape, e.p, kAssocCodes);
    if (codes.find(kKeyColumnCode) == std::string_view::npos) return true;
    const std::vector<std::string_view> members = words(entry_text(shape, e.p, kAssocMembers));
    std::vector<std::uint16_t> cols;
    for (std::size_t i = 0; i < members.size() && i < codes.size(); ++i)
      if (codes[i] == kKeyColumnCode) cols.push_back(static_cast<std::uint16_t>(std::atoi(std::string(members[i]).c_str())));
    auto *node = new_zeroed<sqlfinfo_assockey>(1);
    node->ak_cols = new_zeroed<std::uint16_t>(cols.size() + 1);
    node->ak_cols[0] = static_cast<std::uint16_t>(cols.size());
    for (std::size_t i = 0; i < cols.size(); ++i)
      node->ak_cols[i + 1] = cols[i];
    const std::string_view name = entry_text(shape, e.p, kAssocName);
    node->ak_namelen = static_cast<std::int32_t>(name.size());
    node->ak_name = static_cast<char *>(KQmalloc(name.size()));
    if (!name.empty()) std::memcpy(node->ak_name, name.data(), name.size());
    node->ak_next = info->si_assockeys;
    info->si_assockeys = node;
    return true;
  });
}

void free_record(sqlfinfo *info) {
  KQfree(info->si_sica);
  if (SICA_RC(info->si_privs) == 1) DBfree_kqsica(info->si_privs);
  KQfree(info);
}

} // namespace
} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;

extern "C" {

KQ_EXPORT int DBopen_sqlinfo(fdesc *fd, int flags, int *special, sqlfinfo **out) {
  *out = nullptr;
  std::int32_t length = 0;
  unsigned char *bytes = DBreadSICA(fd, &length);
  if (SICA_RC(bytes) < 1) return -1;
  SICA *rec = DBdecodeSICA(bytes, length);
  if (rec == nullptr) KQfree(bytes);
  if (SICA_RC(rec) < 1) return -1;
  if (rec == bytes) {
    // An older version is read in the current layout, as the look-ups
    // expect; a current one whose size field claims more than was read is
    // damaged.
    if (length < 4 || record_version(rec) != 4) {
      rec = upgrade(rec, length);
      if (SICA_RC(rec) < 1) return -1;
    } else if (length < kV4Map.header || record_size(rec) > length) {
      KQfree(rec);
      return -1;
    }
  }
  auto *info = new_zeroed<sqlfinfo>(1);
  info->si_sica = rec;
  info->si_sicasize = length;
  info->si_privs = DBeffective_privs(rec);
  if (SICA_RC(info->si_privs) < 1) {
    free_record(info);
    return -1;
  }
  if (get32(rec, kV4Map.owner) != SICA_OWNER_VIEW) {
    // The table's trigger and referential-action flags, which decide
    // whether a write or delete runs as a protected unit.
    fd->fd_trigflags = static_cast<std::uint32_t>(get32(rec, kV4Map.tflags));
  } else {
    info->si_access = SQLA_FULL;
    *special = 1;
    *out = info;
    return 0;
  }
  if (info->si_privs->owner) {
    info->si_access = SQLA_FULL;
  } else {
    info->si_access = mask_from(info->si_privs);
    if (!is_user_catalog(fd->fd_mf.mf_path) && current_user_is_dba()) {
      info->si_access = SQLA_FULL;
      info->si_dba = 1;
    }
    if (info->si_access == 0) {
      if (flags & SQLI_KEEP) {
        *out = info;
        return 0;
      }
      free_record(info);
      if (flags == 0) warning(KQMSG_NOT_ADMIN);
      return -1;
    }
  }
  if (info->si_access & (SQLA_DELETE | SQLA_INSERT | SQLA_UPDATE)) DBbuild_sqlinfo_tables(info);
  *out = info;
  return 0;
}

KQ_EXPORT void DBbuild_sqlinfo_tables(sqlfinfo *info) {
  if (info == nullptr || info->si_sica == nullptr) return;
  const SICA *rec = info->si_sica;
  build_column_flags(info);
  info->si_checks = first_entry(rec, kConstraints, &info->si_ncheck);
  load_check_programs(info);
  info->si_uniques = first_entry(rec, kUnique, &info->si_nunique);
  info->si_refers = first_entry(rec, kReferential, &info->si_nrefer);
  build_association_keys(info);
}

KQ_EXPORT void DBset_nocheck(fdesc *fd) {
  if (fd != nullptr && fd->fd_sqlinfo != nullptr) fd->fd_sqlinfo->si_nocheck = 1;
}

KQ_EXPORT void DBfree_sqlinfo_indexes(sqlfinfo *info) {
  for (sqlfinfo_index *n = info->si_indexes, *next; n != nullptr; n = next) {
    next = n->ix_next;
    KQfree(n);
  }
  info->si_indexes = nullptr;
}

KQ_EXPORT void DBfree_sqlinfo(sqlfinfo *info) {
  if (info == nullptr) return;
  KQfree(info->si_colflags);
  KQfree(info->si_keyflags);
  if (info->si_checkprogs != nullptr) {
    const auto unload = reinterpret_cast<UnloadFn>(hook_unloadprog);
    for (std::int32_t i = 0; i < info->si_ncheck; ++i) {
      auto *p = static_cast<progdesc *>(info->si_checkprogs[i]);
      if (p == nullptr || unload == nullptr) continue;
      p->next = Proghead;
      p->prev = nullptr;
      if (Proghead != nullptr) Proghead->prev = p;
      Proghead = p;
      unload(p);
    }
    KQfree(info->si_checkprogs);
  }
  DBfree_sqlinfo_indexes(info);
  DBclose_ri_tables(info->si_related);
  info->si_related = nullptr;
  velmora::sqlcatalog::free_check_entries(info->si_checkcache);
  info->si_checkcache = nullptr;
  for (sqlfinfo_assockey *n = info->si_assockeys, *next; n != nullptr; n = next) {
    next = n->ak_next;
    KQfree(n->ak_cols);
    KQfree(n->ak_name);
    KQfree(n);
  }
  free_record(info);
}

} // extern "C"
