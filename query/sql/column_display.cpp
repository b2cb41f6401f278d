// GetColumnDisplayInfo: the SQL type, length and scale that describe an
// output column to a client. A column of a table with an SQL definition
// takes them from the column's entry there; an expression, or a column of
// a file without a definition, takes its type from its value's class and
// its length from the output format.
#include <cstdlib>
#include <string>

#include "velmora/fdesc.h"
#include "velmora/kqstr_text.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_exprs.h"
#include "velmora/sica.h"
#include "velmora/sql_describe.h"
#include "velmora/sqlinfo.h"

namespace {

// A column without a format is as wide as a character column may be.
constexpr int32_t kDefaultLength = 254;

// The decoded SQL definition of the table the column was found in, or null.
const SICA *definition_of(const tableref *t) {
  if (t == nullptr || t->fd == nullptr) return nullptr;
  const sqlfinfo *info = t->fd->fd_sqlinfo != nullptr ? t->fd->fd_sqlinfo : t->fd->fd_sqlview;
  return info != nullptr ? info->si_sica : nullptr;
}

// The catalog's declared type of a stored column (a field or a key part, not
// computed by an operator or a set function): its entry by name, failing
// that by key part or field position. DECIMAL and NUMERIC entries keep their
// scale in the length word; their precision is the column's typed length.
bool from_definition(const outcol *c, int32_t *type_code, int32_t *length, int32_t *scale) {
  const exprnode *e = c->expression;
  if (e != nullptr && (e->node_class == EXPR_CLASS_OPERATOR || e->set_function != 0)) return false;
  const coldesc *col = c->column != nullptr ? c->column : (e != nullptr ? e->column : nullptr);
  const colref *ref = c->ref != nullptr ? c->ref : (e != nullptr ? e->ref : nullptr);
  if (col == nullptr || col->kind != COL_FIELD) return false;
  const bool key_part = col->keypart > 0;
  if ((col->loc < 0 || col->loc >= LOC_OUTPUT_ROWS) && !key_part) return false;
  const SICA *sica = definition_of(col->tref != nullptr ? col->tref : (ref != nullptr ? ref->table : nullptr));
  if (sica == nullptr) return false;
  const std::string name = ref != nullptr ? velmora::strtext::text(ref->name) : std::string();
  sicacol *entry = name.empty() ? nullptr : DBget_sica_column(sica, 0, 0, name.c_str());
  if (SICA_RC(entry) != 1) {
    // The record key of a one-part key is key part 1.
    const int32_t part = key_part ? col->keypart : (col->loc == 0 ? 1 : 0);
    entry = DBget_sica_column(sica, part != 0 ? 0 : col->loc, part, nullptr);
  }
  if (SICA_RC(entry) != 1) return false;
  *type_code = entry->type;
  if (entry->type == SQLT_DECIMAL || entry->type == SQLT_NUMERIC) {
    *scale = entry->length;
    *length = e != nullptr ? e->length : 0;
  } else {
    *scale = 0;
    *length = entry->length;
  }
  DBfree_sica_column(entry);
  return true;
}

} // namespace

extern "C" KQ_EXPORT void GetColumnDisplayInfo(outcol *column, int32_t *type_code, int32_t *length, int32_t *scale) {
  if (from_definition(column, type_code, length, scale)) return;
  const std::string format = velmora::strtext::text(column->format);
  const int32_t width = format.size() > 1 ? std::atoi(format.substr(0, format.size() - 1).c_str()) : 0;
  int cls = 0;
  if (column->expression != nullptr) cls = column->expression->sqltype;
  else if (column->column != nullptr) cls = column->column->typeclass;
  *scale = column->expression != nullptr ? column->expression->scale : 0;
  *length = width != 0 ? width : kDefaultLength;
  switch (cls) {
  case 'I':
    *type_code = SQLT_INT;
    break;
  case 'N':
    *type_code = SQLT_NUMERIC;
    break;
  case 'D':
    *type_code = SQLT_DATE;
    break;
  case 'T':
    *type_code = SQLT_TIME;
    break;
  case 'B':
    *type_code = SQLT_BIT;
    if (column->expression != nullptr && column->expression->length > 0) *length = column->expression->length;
    break;
  default:
    *type_code = SQLT_VARCHAR;
    break;
  }
}
