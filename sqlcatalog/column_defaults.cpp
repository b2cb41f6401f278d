// GetColumnDefault: the default a column of a table, or of an updatable
// view through its column map and the views beneath it, takes when an SQL
// statement gives none; and whether an UPDATE may set the column when the
// user's UPDATE privilege is limited to listed columns.
#include <string>

#include "query_text.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/sql_views.h"
#include "velmora/sqlinfo.h"
#include "velmora/table_refs.h"

namespace velmora::views {
namespace {

// Bounds the walk through nested views, so a chain that leads back to itself ends in -1.
constexpr int kMaxViewDepth = 64;

// Element 0 of the list is its length and the columns follow from 1. Missing privileges or a
// missing list refuse the update.
bool may_update(const sqlfinfo *info, int column) {
  if (info->si_privs == nullptr) return false;
  const int16_t *list = info->si_privs->lists[SQLP_LIST_UPDATE];
  if (list == nullptr) return false;
  for (int i = 1; i <= list[0]; ++i)
    if (list[i] == column) return true;
  return false;
}

} // namespace
} // namespace velmora::views

using namespace velmora::views;

// Each pass either answers at a table that is no view or rewrites position and key_part to the
// column beneath and goes round again. The result is 0 with *value set, left empty when there is
// no default, or -1 when the column is refused or cannot be traced.
extern "C" KQ_EXPORT int GetColumnDefault(int position, int key_part, STR name, tableref *t, STR *value,
                                          int kind) {
  *value = STR{0, nullptr};
  for (int depth = 0; t != nullptr && depth < kMaxViewDepth; ++depth) {
    const sqlfinfo *info =
        t->fd != nullptr ? (t->fd->fd_sqlinfo != nullptr ? t->fd->fd_sqlinfo : t->fd->fd_sqlview) : nullptr;
    if (kind == STMT_UPDATE && info != nullptr && (info->si_access & SQLA_COLUMNS)) {
      // Key columns are listed as VIEW_KEY_BASE plus their part, with part 0 taken as 1. The test
      // runs again at each level, so a limited privilege on an underlying table also counts.
      const int column = position > 0 ? position : VIEW_KEY_BASE + (key_part > 0 ? key_part : 1);
      if (!may_update(info, column)) {
        warning(KQMSG_UPDATE_COLUMN_DENIED, velmora::qcat::text(name).c_str());
        return -1;
      }
    }
    viewctx *ctx = t->fd != nullptr && t->fd->fd_type == FT_TYPE41 ? ViewContextOf(t->fd) : nullptr;
    if (ctx == nullptr || ctx->view == nullptr) {
      // Defaults are looked up just for the two kinds of insert; other statements succeed here
      // with an empty value.
      if (kind != STMT_INSERT_SELECT && kind != STMT_INSERT_VALUES) return 0;
      const SICA *rec = info != nullptr ? info->si_sica : nullptr;
      sicacol *c = rec != nullptr ? DBget_sica_column(rec, position, key_part, nullptr) : nullptr;
      // Without a column description, a data column keeps the empty value while a key column
      // (position 0) gets the SQL null byte.
      if (SICA_RC(c) == 1) {
        const ViewEngineRoutines &e = view_engine();
        if (e.column_default != nullptr) *value = e.column_default(c, t);
        DBfree_sica_column(c);
      } else if (position == 0) {
        *value = velmora::qcat::owned(std::string(1, static_cast<char>(SQLNULL_BYTE)));
      }
      return 0;
    }
    const viewstate *s = ctx->view;
    const int i = FindViewColumn(s, position >= 1 ? position : VIEW_KEY_BASE + key_part);
    if (i < 0) {
      if (kind == STMT_UPDATE) warning(KQMSG_VIEW_COLUMN_UNMAPPED, velmora::qcat::text(name).c_str());
      return -1;
    }
    const viewmapentry &e = s->map[i];
    // A table number outside the array gives null, which ends the loop with -1.
    tableref *base = e.base_table >= 0 && e.base_table < VIEW_BASE_MAX ? s->base[e.base_table] : nullptr;
    // Turns the map's single number back into the pair: 3 becomes position 3, VIEW_KEY_BASE + 2
    // becomes key part 2, and VIEW_KEY_BASE alone becomes key part 1.
    if (e.base_column < VIEW_KEY_BASE) {
      position = e.base_column;
      key_part = 0;
    } else {
      position = 0;
      key_part = e.base_column == VIEW_KEY_BASE ? 1 : e.base_column - VIEW_KEY_BASE;
    }
    t = base;
  }
  return -1;
}
