// Opening and binding a FROM-clause table reference: the table's file
// (through the SQL catalog when an SQL-made VOC pointer names an old
// path), the privileges a view lends to the tables its query reads, the
// access mask and row estimate, the SQL association a pointer unnests;
// then the dictionary, the key description, the empty-null marker and the
// unnested item's key positions and association key.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "catalog_file.h"
#include "query_text.h"
#include "sica_layout.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/message_numbers.h"
#include "velmora/query_catalog.h"
#include "velmora/select.h"
#include "velmora/sql_views.h"
#include "velmora/sqlinfo.h"
#include "velmora/table_refs.h"
#include "velmora/tx.h"
#include "view_internal.h"

extern "C" {
// Session switch: while it is 0, BindTableRef never looks for the "@EMPTY.NULL" item and leaves
// the table's empty_null at 0.
KQ_EXPORT int SqlEmptyNull = 0;
}

namespace velmora::views {

using qcat::field;
using qcat::owned;
using qcat::release;
using qcat::text;
using qcat::view;

namespace {

constexpr int kOpenAllowView = DBO_ALLOW_T41;
// Added to the open flags of the tables a view's query reads.
constexpr int kOpenKeepUnprivileged = 8;
// For this open status OpenSqlTable fails without a warning of its own.
constexpr int kStatusViewRefused = -11;
// From this sl_state on, a select list's sl_count is taken as the row estimate.
constexpr int kListReadable = 2;
constexpr char kUsersTable[] = "sql/catalog/KQ_USERS";
constexpr int kUserPublic = -1;

// Pairs the bit of a privilege held with the bit of the right to grant it, and the access bit both
// translate to. Privileges 0x41 give SQLA_READ either way; 0x01 gives it only when held privileges
// are asked for.
struct PrivilegeBits {
  uint32_t own, grant, mask;
};
constexpr PrivilegeBits kPrivilegeBits[] = {{0x01u, 0x40u, SQLA_READ},
                                            {0x02u, 0x80u, SQLA_INSERT},
                                            {0x04u, 0x100u, SQLA_DELETE},
                                            {0x08u, 0x200u, SQLA_UPDATE}};
// These repeat the SQLA_UPDATE row of the table above and must change with it.
constexpr uint32_t kOwnUpdate = 0x08u, kGrantUpdate = 0x200u;

queryblock *top_of(queryblock *b) {
  while (b != nullptr && b->parent != nullptr)
    b = b->parent;
  return b;
}
// The statement kind sits in the outermost block's header, so a subquery answers with the kind of
// the whole statement; 0 when there is no block or header.
int kind_of(queryblock *b) {
  queryblock *top = top_of(b);
  return top != nullptr && top->header != nullptr ? top->header->kind : 0;
}
bool changes_rows(int kind) {
  return kind == STMT_INSERT_SELECT || kind == STMT_INSERT_VALUES || kind == STMT_UPDATE ||
         kind == STMT_DELETE;
}

// Takes fd_sqlinfo before fd_sqlview; null when the file has neither.
sqlfinfo *info_of(fdesc *fd) {
  if (fd == nullptr) return nullptr;
  return fd->fd_sqlinfo != nullptr ? fd->fd_sqlinfo : fd->fd_sqlview;
}
// Gives 0 without a SICA, so two files lacking one compare as having the same owner.
int32_t owner_of(const sqlfinfo *i) {
  return i != nullptr && i->si_sica != nullptr ? sqlcatalog::get32(i->si_sica, sqlcatalog::kV4Map.owner) : 0;
}

// The descriptor and the path are both heap memory. After a successful open the path stays with
// the descriptor, and the caller ends it with close_fd; after a failure both are freed here. An
// empty path returns null and leaves *status as the caller set it.
fdesc *open_path(const std::string &path, int flags, int *status) {
  if (path.empty()) return nullptr;
  auto *fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
  auto *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  *status = 0;
  if (DBopen(fd, p, status, flags) != 1) {
    KQfree(p);
    KQfree(fd);
    return nullptr;
  }
  return fd;
}
// Frees the descriptor itself as well, so it is only for those from open_path; the caller's
// pointer becomes null.
void close_fd(fdesc *&fd) {
  if (fd == nullptr) return;
  DBclose(fd);
  KQfree(fd);
  fd = nullptr;
}

// The catalog's retry of a table of another schema: the SQL-made VOC
// pointer rewritten from KQ_TABLES; true when the file reference now names
// another path.
bool rewrite_pointer(fileref *fr) {
  const std::string name = text(fr->name);
  // The name is schema, dot, table, while KQ_TABLES is keyed with TM between the two. Only the
  // first dot is replaced; later ones remain part of the table name.
  const std::size_t dot = name.find('.');
  if (dot == std::string::npos) return false;
  std::string key = name;
  key[dot] = static_cast<char>(TM);
  std::string tables_rec, voc_rec;
  if (!qcat::read_record(qcat::kq_tables(), key, &tables_rec)) return false;
  if (!VOC.fd_isopen || !qcat::read_record(&VOC, name, &voc_rec)) return false;
  if (field(voc_rec, 1) != SQL_POINTER_TEXT) return false; // a user's pointer is never rewritten
  // Force is 1 because the entry exists with another content, which would otherwise be refused as
  // a name conflict. An empty result means that no pointer could be made.
  STR made = MakeRemoteFilePointer(view(name), view(tables_rec), view(key), 1);
  const std::string rec = text(made);
  release(made);
  if (rec.empty()) return false;
  const std::string data = field(rec, 2);
  // The same path would fail again, so the caller is told not to retry.
  if (data == text(fr->data_path)) return false;
  release(fr->data_path);
  release(fr->dict_path);
  fr->data_path = owned(data);
  fr->dict_path = owned(field(rec, 3));
  return true;
}

// Turns one user's entry in the SICA into an access mask, from the privileges held (own) or from
// those the user may grant to others.
uint32_t permission_mask(const SICA *rec, int32_t user, bool own) {
  sicaperm *p = DBget_sica_permission(rec, user);
  // With any other count there is no entry to use: the user contributes nothing, and nothing is
  // freed.
  if (SICA_RC(p) != 1) return 0;
  uint32_t mask = 0;
  for (const PrivilegeBits &b : kPrivilegeBits)
    if (p->privs & (own ? b.own : b.grant)) mask |= b.mask;
  // Element 0 of the list is its column count. An empty list, or one without the update privilege,
  // sets no column limit.
  const int16_t *list = p->lists[own ? SQLP_LIST_UPDATE : SQLP_LIST_GRANT_UPDATE];
  if ((p->privs & (own ? kOwnUpdate : kGrantUpdate)) && list != nullptr && list[0] > 0) mask |= SQLA_COLUMNS;
  DBfree_kqsica(p);
  return mask;
}

// The outermost view of the chain that reaches a view statement.
sqlstmt *outermost_view(sqlstmt *s) {
  // The guard ends the climb after 64 levels, even if the chain were circular.
  for (int guard = 0; s != nullptr && s->view_block != nullptr && s->view_block->stmt != nullptr &&
                      s->view_block->stmt->view_table != nullptr && guard < 64;
       ++guard)
    s = s->view_block->stmt;
  return s;
}

// A key separator must be exactly one byte, from 0x01 to 0x7F or TM. On refusal *out is left
// alone.
bool is_whole_byte(const std::string &s, unsigned char *out) {
  if (s.size() != 1) return false;
  const auto c = static_cast<unsigned char>(s[0]);
  if (c == 0 || (c >= 0x80 && c != TM)) return false;
  *out = c;
  return true;
}

// A null dictionary counts as an item not found, and the record returned is then empty.
std::string read_item(fdesc *dict, const std::string &name, bool *found) {
  std::string rec;
  *found = dict != nullptr && qcat::read_record(dict, name, &rec);
  return rec;
}

// Position lists hold their count in element 0 and the positions from element 1: {5, 7} is stored
// as 2, 5, 7. Positions beyond TR_POSITIONS_MAX are dropped, so the array needs one element more
// than that.
void set_positions(uint16_t *list, const std::vector<int> &positions) {
  int n = 0;
  for (int p : positions)
    if (n < TR_POSITIONS_MAX) list[++n] = static_cast<uint16_t>(p);
  list[0] = static_cast<uint16_t>(n);
}

// A placeholder without members. Its ordercol tells BindTableRef to work the item out from the
// dictionary, and ResolveTableRefColumns to follow the name through views.
sicaassoc *blank_assoc() {
  auto *a = static_cast<sicaassoc *>(KQcalloc(1, sizeof(sicaassoc)));
  a->ordercol = static_cast<uint16_t>(ASSOC_BLANK_ORDER);
  return a;
}

// Takes over a and frees the association held before, so the old one must not be used afterwards.
void set_assoc(tableref *t, sicaassoc *a) {
  if (t->assoc != nullptr) DBfree_sica_assoc(t->assoc);
  t->assoc = a;
}

// At the end of the open: the SQL association a file pointer unnests.
void find_pointer_assoc(queryblock *block, tableref *t, const sqlfinfo *info) {
  const std::string name = text(t->pointer_unnest);
  const bool no_sica = info == nullptr || info->si_sica == nullptr;
  // Only the outermost block of a statement other than a SELECT uses the SICA's association. The
  // others get the placeholder and a list of two zero positions, which bind_unnested_item later
  // replaces from the dictionary.
  if (no_sica || block->parent != nullptr || kind_of(block) == STMT_SELECT) {
    set_assoc(t, blank_assoc());
    t->key_positions[0] = 2;
    t->key_positions[1] = t->key_positions[2] = 0;
    return;
  }
  sicaassoc *a = DBget_sica_assoc(info->si_sica, name.c_str());
  // The SICA has no association of this name, so the name is left to the dictionary in the same
  // way.
  if (SICA_RC(a) != 1) {
    set_assoc(t, blank_assoc());
    t->key_positions[0] = 2;
    t->key_positions[1] = t->key_positions[2] = 0;
    return;
  }
  const std::string codes = a->codes != nullptr ? a->codes : "";
  // A member code 1 or 2 empties the association key list.
  if (codes.find_first_of("12") != std::string::npos) t->assoc_key[0] = 0;
  std::vector<int> positions;
  for (const std::string &w : split_words(a->members != nullptr ? a->members : ""))
    positions.push_back(std::atoi(w.c_str()));
  set_positions(t->key_positions, positions);
  // The association is kept whole, because is_member also searches its member text, which can hold
  // more positions than the list.
  set_assoc(t, a);
}

// In the bind: the unnested item read from the dictionary.
int bind_unnested_item(tableref *t) {
  // Fills key_positions according to the kind of item: a single column, a controlling attribute or
  // a phrase. Returns 0 when done; a failure gives a warning and -1 or 1.
  const std::string name = text(t->pointer_unnest);
  bool found = false;
  const std::string item = read_item(t->dict, name, &found);
  if (!found) {
    warning(KQMSG_NO_ITEM, name.c_str());
    return -1;
  }
  const char type = item.empty() ? ' ' : item[0];
  const std::string f4 = field(item, 4);
  // A column that stands alone: its field 2 is the only position, so "5" gives the list 1, 5.
  if (type == 'D' || type == 'I' || ((type == 'A' || type == 'S') && f4.size() < 3)) {
    set_positions(t->key_positions, {std::atoi(field(item, 2).c_str())});
    return 0;
  }
  if ((type == 'A' || type == 'S') && !f4.empty() && f4[0] == 'C') {
    // A controlling attribute: its dependents follow each ";" of field 4.
    if (t->assoc != nullptr) t->assoc->ordercol = 0;
    // The original name moves to saved_unnest without a copy, so pointer_unnest must be assigned
    // anew below and not released. ResolveTableRefColumns needs the original name to find the
    // association's key item.
    release(t->saved_unnest);
    t->saved_unnest = t->pointer_unnest;
    // The unnest name becomes the controlling attribute's field 2 through
    // its field-4 correlative.
    const std::string f2 = field(item, 2);
    const ViewEngineRoutines &e = view_engine();
    t->pointer_unnest = e.apply_correlative != nullptr
                            ? e.apply_correlative(STR{0, nullptr}, STR{0, nullptr}, view(f2), view(f4))
                            : owned(f2);
    // The controlling attribute's own position comes first. Field 2 "4" with field 4 "C;5;6" gives
    // the list 3, 4, 5, 6, since each number ends at the next ";".
    std::vector<int> positions{std::atoi(field(item, 2).c_str())};
    for (std::size_t at = f4.find(';'); at != std::string::npos; at = f4.find(';', at + 1))
      positions.push_back(std::atoi(f4.c_str() + at + 1));
    set_positions(t->key_positions, positions);
    return 0;
  }
  // What remains is treated as a phrase, whose field 2 names the columns of the association.
  if (t->assoc != nullptr) t->assoc->ordercol = 0;
  const std::string phrase = field(item, 2);
  std::vector<int> positions;
  for (const std::string &w : split_words(phrase)) {
    bool ok = false;
    const std::string word = read_item(t->dict, w, &ok);
    // A word missing from the dictionary returns 1, not -1, and BindTableRef hands that value on
    // unchanged.
    if (!ok) {
      warning(KQMSG_ASSOC_COLUMN_MISSING, name.c_str());
      return 1;
    }
    const char wt = word.empty() ? ' ' : word[0];
    if ((wt == 'D' || (wt == 'I' && positions.empty())) && field(word, 7) == name)
      positions.push_back(std::atoi(field(word, 2).c_str()));
  }
  if (positions.empty()) {
    warning(KQMSG_UNNEST_NO_POSITIONS, name.c_str());
    return -1;
  }
  set_positions(t->key_positions, positions);
  return 0;
}

// Looks in the bound positions and then in the association's member text, since either may be the
// only one filled.
bool is_member(const tableref *t, int position) {
  for (int i = 1; i <= t->key_positions[0]; ++i)
    if (t->key_positions[i] == position) return true;
  if (t->assoc != nullptr && t->assoc->members != nullptr)
    for (const std::string &w : split_words(t->assoc->members))
      if (std::atoi(w.c_str()) == position) return true;
  return false;
}

} // namespace

} // namespace velmora::views

using namespace velmora::views;

// Settles the access a table gets when a view's query reads it, and stores it in the table's
// si_access. Returns 0 when the statement may go on, also when no view is involved, and -1 after a
// refusal. OpenSqlTable must call it before it tests si_access.
extern "C" KQ_EXPORT int CheckViewTablePrivileges(queryblock *block, tableref *t, fdesc *fd) {
  queryblock *top = top_of(block);
  sqlstmt *view_stmt = top != nullptr ? top->stmt : nullptr;
  if (view_stmt == nullptr || (view_stmt->flags & SQLSTMT_VIEW) == 0 || view_stmt->view_table == nullptr)
    return 0;
  sqlfinfo *V = info_of(view_stmt->view_table->fd);
  sqlfinfo *T = info_of(fd);
  if (V == nullptr || T == nullptr) return 0;
  const int32_t view_owner = owner_of(V);
  // With one owner for both, the view's access is added to the user's own. An administrator on
  // either side leaves the mask as the open made it.
  if (view_owner == owner_of(T)) {
    if (!T->si_dba && !V->si_dba) T->si_access |= V->si_access;
    return 0;
  }
  if (T->si_dba || V->si_dba) return 0;
  {
    velmora::sqlcatalog::CatalogFile users(velmora::sqlcatalog::home_path(kUsersTable), DBO_KEEP_MANAGED);
    // A view owned by an administrator lends its access as it is. If the user catalog does not
    // open, the ordinary privileges below decide.
    if (users.open() && DBis_dba(users.fd(), view_owner) == 1) {
      T->si_access |= V->si_access;
      return 0;
    }
  }
  // The view's owner uses the privileges held; other users get only what the owner, or the public
  // entry, may pass on. With public 0x01 and owner 0x48, the owner may read and update, while
  // others may only read.
  const bool own = DBget_auth_id() == view_owner;
  uint32_t mask =
      permission_mask(T->si_sica, kUserPublic, own) | permission_mask(T->si_sica, view_owner, own);
  // Climbs out of nested views to the block that uses the outermost one. Its statement kind
  // decides which privilege is needed; without a header that is reading.
  queryblock *outermost = view_stmt->view_block;
  for (int guard = 0; outermost != nullptr && outermost->stmt != nullptr &&
                      outermost->stmt->view_table != nullptr && guard < 64;
       ++guard)
    outermost = outermost->stmt->view_block;
  const int kind = outermost != nullptr && outermost->header != nullptr ? outermost->header->kind : 0;
  const std::string name = text(t->name);
  struct Need {
    uint32_t bit;
    int msg;
  } need{SQLA_READ, KQMSG_NOT_ADMIN};
  if (kind == STMT_INSERT_SELECT || kind == STMT_INSERT_VALUES)
    need = {SQLA_INSERT, KQMSG_INSERT_VIEW_REFUSED};
  else if (kind == STMT_DELETE)
    need = {SQLA_DELETE, KQMSG_DELETE_VIEW_REFUSED};
  else if (kind == STMT_UPDATE)
    need = {SQLA_UPDATE, KQMSG_UPDATE_VIEW_REFUSED};
  if ((mask & need.bit) == 0) {
    warning(need.msg, name.c_str());
    return -1;
  }
  // Changing rows also means reading and writing the file. These bits are added after the test, so
  // they cannot stand in for the privilege itself.
  if (changes_rows(kind)) mask |= SQLA_WRITE | SQLA_READ;
  // The column limit is also set on the outermost view, the one the statement works through.
  if (kind == STMT_UPDATE && (mask & SQLA_COLUMNS)) {
    sqlstmt *ov = outermost_view(view_stmt);
    sqlfinfo *oi = ov != nullptr && ov->view_table != nullptr ? info_of(ov->view_table->fd) : nullptr;
    if (oi != nullptr) oi->si_access |= SQLA_COLUMNS;
  }
  // The mask replaces the user's own access to the table, unlike the branches above, which add to
  // it.
  T->si_access = mask;
  return 0;
}

// Opens the reference's file, settles its access and estimates its rows. A failure returns -1 with
// t->fd unset, but success does not promise a descriptor: with access 'K' an unopenable file still
// returns 0.
extern "C" KQ_EXPORT int OpenSqlTable(queryblock *block, tableref *t, int flags) {
  if (t == nullptr || t->file == nullptr) return -1;
  fileref *fr = t->file;
  queryblock *top = top_of(block);
  sqlstmt *owner = top != nullptr ? top->stmt : nullptr;
  int open_flags = flags | DBO_KEEP_MANAGED;
  if (owner != nullptr && (owner->flags & VIEWCTX_NO_SQLINFO)) open_flags |= DBO_SQL_ANYWAY;
  if (owner != nullptr && (owner->flags & SQLSTMT_VIEW)) open_flags |= kOpenKeepUnprivileged;
  int status = 0;
  fdesc *fd = open_path(text(fr->data_path), open_flags, &status);
  bool retried = false;
  // Runs at most twice, because the pointer is rewritten only once.
  while (fd == nullptr) {
    // For 'K' the keys or the select list suffice, so a failed open only sets the estimate; with
    // neither, the estimate stays as it was.
    if (t->access == 'K') {
      if (t->keys != nullptr) {
        int n = 0;
        for (exprnode *k = t->keys; k != nullptr; k = k->next_item)
          ++n;
        t->row_estimate = n;
      } else if (t->list != nullptr && t->list->sl_state >= kListReadable) {
        t->row_estimate = t->list->sl_count;
      }
      return 0;
    }
    // Only a reference with dict_flag 0 is retried. rewrite_pointer has by then put the new paths
    // into fr, so the dictionary opened later follows them.
    if (fr->dict_flag == 0 && !retried && rewrite_pointer(fr)) {
      retried = true;
      fd = open_path(text(fr->data_path), open_flags, &status);
      continue;
    }
    if (status != kStatusViewRefused) {
      const std::string shown = fr->data_path.length > 0 ? text(fr->data_path) : text(fr->name);
      warning(KQMSG_CANNOT_OPEN_FILE, shown.c_str());
    }
    return -1;
  }
  if (CheckViewTablePrivileges(block, t, fd) != 0) {
    warning(KQMSG_NOT_ADMIN, text(t->name).c_str());
    close_fd(fd);
    return -1;
  }
  const int kind = kind_of(block);
  sqlfinfo *info = fd->fd_sqlinfo;
  if (info != nullptr) {
    // A statement that changes rows may lack the read privilege, and reading is then added. Any
    // other statement is refused.
    if ((info->si_access & SQLA_READ) == 0) {
      if (!changes_rows(kind)) {
        warning(KQMSG_NOT_ADMIN, text(t->name).c_str());
        close_fd(fd);
        return -1;
      }
      info->si_access |= SQLA_READ; // the rows it changes must be read
    }
    // The mask built at open has SQLA_WRITE only when INSERT and UPDATE are both held; either one
    // alone needs it here to reach the file.
    if ((info->si_access & SQLA_WRITE) == 0 && (info->si_access & (SQLA_INSERT | SQLA_UPDATE)))
      info->si_access |= SQLA_WRITE;
  }
  t->fd = fd;
  // The estimate comes from the best source at hand: explicit keys, then a readable select list,
  // then the file's size. Three keys with inquire set give 4.
  if (t->keys != nullptr) {
    int n = 0;
    for (exprnode *k = t->keys; k != nullptr; k = k->next_item)
      ++n;
    t->row_estimate = n + (t->inquire ? 1 : 0);
  } else if (t->list != nullptr && t->list->sl_state >= kListReadable) {
    t->row_estimate = t->list->sl_count;
  } else if (fd->fd_type == FT_TYPE41) {
    // A view has no size of its own to measure; -1 marks the estimate as unknown.
    t->row_estimate = -1;
  } else {
    const ViewEngineRoutines &e = view_engine();
    // Kept in the file reference, so a nonzero estimate is not worked out again.
    if (fr->row_estimate == 0 && e.estimate_size != nullptr)
      fr->row_estimate = e.estimate_size(fd);
    t->row_estimate = fr->row_estimate;
  }
  if (TX_active != nullptr) fd->fd_txtouched = static_cast<int16_t>(TXFileUpdated(fd) != 0);
  // Must come before BindTableRef, which checks the association set here to decide whether the
  // dictionary is needed.
  if (t->pointer_unnest.length > 0) find_pointer_assoc(block, t, info);
  if (info != nullptr && view_engine().list_indexes != nullptr) view_engine().list_indexes(t);
  return 0;
}

// Completes a reference after OpenSqlTable: dictionary, key description and unnested item. Returns
// 0, or nonzero on failure, which can be 1 as well as -1.
extern "C" KQ_EXPORT int BindTableRef(tableref *t) {
  if (t == nullptr || t->file == nullptr) return -1;
  fileref *fr = t->file;
  int status = 0;
  // A dictionary named for this reference is kept in the reference itself; the table's usual one
  // is kept in the file reference. Either is opened only if it is not open yet.
  if (t->dict_path.length > 0) {
    if (t->using_dict == nullptr) t->using_dict = open_path(text(t->dict_path), DBO_KEEP_MANAGED, &status);
    if (t->using_dict == nullptr) {
      warning(KQMSG_CANNOT_OPEN_FILE, text(t->dict_path).c_str());
      return -1;
    }
    t->dict = t->using_dict;
  } else {
    if (fr->dict_fd == nullptr) fr->dict_fd = open_path(text(fr->dict_path), DBO_KEEP_MANAGED, &status);
    if (fr->dict_fd == nullptr) {
      warning(KQMSG_CANNOT_OPEN_FILE, text(fr->dict_path).c_str());
      return -1;
    }
    t->dict = fr->dict_fd;
  }
  bool found = false;
  const std::string key_item = read_item(t->dict, "@KEY", &found);
  release(t->key_phrase);
  if (found) {
    std::string phrase = field(key_item, 2);
    // Outer blanks are trimmed. A phrase of blanks only becomes empty and leaves the key with one
    // part.
    const std::size_t a = phrase.find_first_not_of(' ');
    const std::size_t b = phrase.find_last_not_of(' ');
    t->key_phrase = owned(a == std::string::npos ? std::string() : phrase.substr(a, b - a + 1));
  }
  const bool is_view = t->fd != nullptr && t->fd->fd_type == FT_TYPE41;
  t->empty_null = 0;
  if (SqlEmptyNull && !is_view) {
    bool marked = false;
    // Only the item's presence counts; its content is ignored.
    read_item(t->dict, "@EMPTY.NULL", &marked);
    if (marked) t->empty_null = 1;
  }
  const sqlfinfo *info = t->fd != nullptr ? info_of(t->fd) : nullptr;
  if (info == nullptr || info->si_sica == nullptr) {
    // Without a SICA the dictionary describes the key: one part and TM unless "@KEY" says
    // otherwise. A phrase of two words makes two parts.
    t->key_parts = 1;
    t->key_separator = TM;
    if (t->key_phrase.length > 0) {
      t->key_parts = static_cast<uint16_t>(split_words(text(t->key_phrase)).size());
      bool has_sep = false;
      const std::string sep_item = read_item(t->dict, "@KEY_SEPARATOR", &has_sep);
      if (has_sep) {
        const std::string f2 = field(sep_item, 2);
        // Only the first value of field 2 is the separator. Anything but one acceptable byte fails
        // the bind, since keys could not be split reliably.
        const std::string v1 = f2.substr(0, f2.find(static_cast<char>(VM)));
        unsigned char sep = 0;
        if (!is_whole_byte(v1, &sep)) {
          warning(KQMSG_KEY_SEPARATOR_INVALID, text(fr->name).c_str());
          return -1;
        }
        t->key_separator = sep;
      }
    }
  } else {
    t->key_parts = static_cast<uint16_t>(sica_key_count(info->si_sica));
    // A view's key parts are joined by TM, whatever separator its SICA gives.
    t->key_separator = is_view ? static_cast<unsigned char>(TM) : sica_key_separator(info->si_sica);
  }
  if (!SQLmode || (t->unnest.length == 0 && t->pointer_unnest.length == 0)) return 0;
  // An association taken from the SICA already has its positions; only the placeholder or none
  // sends the item to the dictionary.
  if (t->pointer_unnest.length > 0 && (t->assoc == nullptr || t->assoc->ordercol == ASSOC_BLANK_ORDER)) {
    const int r = bind_unnested_item(t);
    if (r != 0) return r;
  }
  // The unnested reference's columns are made by the query layer's column
  // builder once the reference is bound (BindAssocReference).
  t->unnest_state = 1;
  return ResolveTableRefColumns(t) != 0 ? -1 : 0;
}

// Finds the key of the unnested association in the "@ASSOC_KEY." item of the dictionary and fills
// assoc_key. A missing item is no error and changes nothing.
extern "C" KQ_EXPORT int ResolveTableRefColumns(tableref *t) {
  if (t == nullptr) return -1;
  tableref *reached = t;
  // For a controlling attribute pointer_unnest has been replaced, so the saved name goes first.
  std::string assoc = text(t->saved_unnest.length > 0 ? t->saved_unnest : t->pointer_unnest);
  bool through_view = false;
  int mapped_base = -1;
  if (t->fd != nullptr && t->fd->fd_type == FT_TYPE41) {
    viewctx *ctx = ViewContextOf(t->fd);
    if (ctx == nullptr) return 0;
    if (t->assoc == nullptr || t->assoc->ordercol == ASSOC_BLANK_ORDER) {
      // Follow the unnested name through the views' column maps.
      for (int guard = 0; ctx != nullptr && ctx->view != nullptr && guard < 64; ++guard) {
        const viewstate *s = ctx->view;
        int found = -1;
        for (int i = 0; i < s->key_count + s->data_count; ++i) {
          const outcol *c = s->map[i].output;
          // The search does not stop at a match, so the last matching column is the one used.
          if (c != nullptr && c->ref != nullptr && text(c->ref->name) == assoc) found = i;
        }
        if (found < 0 || s->base[0] == nullptr) break;
        through_view = true;
        // Each level moves to the view's first base table. The name sought there is the
        // association field of the matched column's item, and the loop ends at a table that is not
        // a view.
        mapped_base = s->map[found].base_column;
        reached = s->base[0];
        const outcol *c = s->map[found].output;
        assoc = c->ref != nullptr ? field(text(c->ref->item), kDictAssocField) : assoc;
        ctx = reached->fd != nullptr ? ViewContextOf(reached->fd) : nullptr;
      }
    }
  }
  fdesc *dict = reached->dict != nullptr ? reached->dict
                                         : (reached->file != nullptr ? reached->file->dict_fd : nullptr);
  bool found = false;
  const std::string rec = read_item(dict, "@ASSOC_KEY." + assoc, &found);
  if (!found) return 0;
  std::string f2 = field(rec, 2);
  // Value marks become blanks, so a multivalued field splits into words like a phrase.
  for (char &c : f2)
    if (static_cast<unsigned char>(c) == VM) c = ' ';
  if (f2 == "STABLE" || f2 == "UNSTABLE") {
    if (t->assoc == nullptr) t->assoc = blank_assoc();
    // Only the low four bits are replaced: flags 0x25 become 0x29 for STABLE and 0x21 for
    // UNSTABLE.
    t->assoc->flags = (t->assoc->flags & ~0xFu) | 1u | (f2 == "STABLE" ? (2u << 2) : 0u);
    return 0;
  }
  if (f2.empty()) return 0;
  const std::vector<std::string> words = split_words(f2);
  // Text that does not start with KEY leaves the association without key positions.
  if (words.empty() || words[0] != "KEY") {
    t->assoc_key[0] = 0;
    return 0;
  }
  std::vector<int> positions;
  for (std::size_t i = 1; i < words.size(); ++i) {
    bool ok = false;
    const std::string item = read_item(dict, words[i], &ok);
    if (!ok) {
      warning(KQMSG_ASSOC_KEY_ITEM, assoc.c_str());
      return -1;
    }
    const char type = item.empty() ? ' ' : item[0];
    // Items of other types add no position, though they must exist. "KEY" and a column at position
    // 3 give the list 1, 3.
    if (type != 'D' && type != 'A' && type != 'S') continue;
    const int pos = std::atoi(field(item, 2).c_str());
    // A key column must belong to the association. Reached through a view, a key of a single item
    // must also be the very column the view maps; words then has size 2, as it includes KEY.
    if (!is_member(reached, pos) ||
        (through_view && mapped_base >= 0 && pos != mapped_base && words.size() == 2)) {
      warning(KQMSG_ASSOC_KEY_ITEM, assoc.c_str());
      return -1;
    }
    positions.push_back(pos);
  }
  set_positions(t->assoc_key, positions);
  return 0;
}
