// GetColumnSqlType: the SQL type (with length and scale) and the SICA
// constraints of a column of a compiled view: from the operator that
// computes it, else the table's SICA, else its dictionary item's SQL type
// text, else the class of its value; then the rules of set functions and
// date and time conversions.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "query_text.h"
#include "velmora/query_catalog.h"
#include "velmora/sica.h"

namespace {

using namespace velmora::qcat;

constexpr int kDefaultText = 254, kDefaultBits = 2032, kMaxChars = 65535, kMaxBits = 524280;
constexpr int kSmallintLength = 5, kIntLength = 10, kNumericMin = 9;

// The number a format begins with; 0 when none.
int format_width(const char *format) {
  if (format == nullptr) return 0;
  return std::atoi(std::string(format, std::strspn(format, "0123456789")).c_str());
}

void set(sqlcolumn *c, int type, int32_t length, int32_t scale) {
  c->type = static_cast<int16_t>(type);
  c->out_length = length;
  c->out_scale = scale;
}

// The type the value's class gives. Without a dictionary type an integer
// of at most 10 digits is INT whatever the format's width.
void by_class(sqlcolumn *c, int w, bool fallback) {
  switch (c->result_class) {
  case SQLC_TEXT:
    set(c, c->explicit_type != SQLT_NONE ? c->explicit_type : int{SQLT_VARCHAR}, c->length > 0 ? c->length : kDefaultText, 0);
    break;
  case SQLC_BITS:
    set(c, c->explicit_type != SQLT_NONE ? c->explicit_type : int{SQLT_VARBIT}, c->length > 0 ? c->length : kDefaultBits, 0);
    break;
  case SQLC_DATE:
    set(c, SQLT_DATE, 0, 0);
    break;
  case SQLC_TIME:
    set(c, SQLT_TIME, 0, 0);
    break;
  case SQLC_INTEGER:
    if (w <= 11 && c->length <= kIntLength) {
      if (!fallback && (w == 6 || c->length == kSmallintLength))
        set(c, SQLT_SMALLINT, kSmallintLength, 0);
      else
        set(c, SQLT_INT, c->length, 0);
    } else {
      set(c, SQLT_DECIMAL, w > c->length ? w - 1 : c->length, 0);
    }
    break;
  case SQLC_NUMBER:
    if (c->floating)
      set(c, SQLT_DOUBLE, c->length, c->scale);
    else if (fallback)
      set(c, c->scale == 0 && c->length == kIntLength ? SQLT_INT : SQLT_NUMERIC, c->length, c->scale);
    else
      set(c, SQLT_NUMERIC, w > c->length ? w - 1 : std::max<int32_t>(c->length, kNumericMin), c->scale);
    break;
  default:
    set(c, SQLT_NONE, 0, 0);
  }
}

// The column of the SICA: by name, else by key part or field position.
bool from_sica(sqlcolumn *c, const char *name) {
  sicacol *col = name != nullptr && *name ? DBget_sica_column(c->sica, 0, 0, name) : nullptr;
  if (SICA_RC(col) != 1) col = DBget_sica_column(c->sica, c->field, c->key_part, nullptr);
  if (SICA_RC(col) != 1) return false;
  c->found = 1;
  set(c, col->type, col->length, 0);
  c->not_null = (col->flags & SICA_COL_NOTNULL) != 0;
  c->unique = (col->flags & SICA_COL_UNIQUE) != 0;
  c->row_unique = (col->flags & SICA_COL_ROWUNIQUE) != 0;
  c->default_kind = static_cast<int16_t>((col->flags >> SICA_COL_DEFAULT_SHIFT) & 3u);
  if (c->default_kind == 3 && col->deflt != nullptr) c->default_text = owned(std::string_view(col->deflt));
  DBfree_sica_column(col);
  switch (c->type) {
  case SQLT_VARBIT:
    if (c->dict_item.length > 0) set(c, SQLT_NONE, 0, 0); // the dictionary decides
    break;
  case SQLT_DECIMAL:
  case SQLT_NUMERIC:
    set(c, c->type, c->length, c->out_length);
    break;
  case SQLT_INT:
  case SQLT_SMALLINT:
    set(c, c->length > kIntLength ? int{SQLT_DECIMAL} : c->type, c->length, 0);
    break;
  default:
    break;
  }
  return true;
}

int clamp(int n, int low_gives, int high) {
  return n < 1 ? low_gives : std::min(n, high);
}

// The dictionary item's SQL type text (field 8 of D and I items, field 6
// of the others).
void from_dictionary(sqlcolumn *c) {
  const std::string item = text(c->dict_item);
  const std::string type = field(item, 1);
  const char kind = type.empty() ? '\0' : upper(type[0]);
  const std::string t = field(item, kind == 'D' || kind == 'I' ? 8 : 6);
  if (t.empty()) return;
  const std::size_t comma = t.find(',');
  const int n = comma == std::string::npos ? 0 : std::atoi(t.c_str() + comma + 1);
  const char a = upper(t[0]), b = t.size() > 1 ? upper(t[1]) : '\0';
  switch (a) {
  case 'B': set(c, SQLT_BIT, clamp(n, 1, kMaxBits), 0); break;
  case 'C': set(c, SQLT_CHAR, clamp(n, 1, kMaxChars), 0); break;
  case 'D':
    if (b == 'O')
      set(c, SQLT_DOUBLE, 0, 0);
    else if (b == 'A')
      set(c, SQLT_DATE, 0, 0);
    else
      set(c, SQLT_DECIMAL, c->length, c->scale);
    break;
  case 'F': set(c, SQLT_FLOAT, c->length, 0); break;
  case 'I': set(c, SQLT_INT, kIntLength, 0); break;
  case 'R': set(c, SQLT_REAL, 0, 0); break;
  case 'S': set(c, SQLT_SMALLINT, kSmallintLength, 0); break;
  case 'T': set(c, SQLT_TIME, 0, 0); break;
  case 'N':
    if (b == 'C')
      set(c, SQLT_NCHAR, clamp(n, 1, kMaxChars), 0);
    else if (b == 'V')
      set(c, SQLT_NVARCHAR, clamp(n, kDefaultText, kMaxChars), 0);
    else
      set(c, SQLT_NUMERIC, c->length, c->scale);
    break;
  case 'V':
    if (t.size() > 3 && upper(t[3]) == 'B')
      set(c, SQLT_VARBIT, clamp(n, kDefaultBits, kMaxBits), 0);
    else
      set(c, SQLT_VARCHAR, clamp(n, kDefaultText, kMaxChars), 0);
    break;
  default:
    break;
  }
}

} // namespace

extern "C" KQ_EXPORT int GetColumnSqlType(sqlcolumn *c, const char *name) {
  set(c, SQLT_NONE, 0, 0);
  c->found = c->not_null = c->unique = c->row_unique = c->default_kind = 0;
  release(c->default_text);
  const int w = format_width(c->format);
  if (c->computed) {
    if (c->operator_cast)
      set(c, c->cast_type, c->cast_length,
          c->cast_type == SQLT_DECIMAL || c->cast_type == SQLT_NUMERIC ? c->cast_scale : 0);
    else
      by_class(c, w, false);
  }
  if (!c->computed || c->key_part != 0) {
    if (c->sica != nullptr) from_sica(c, name);
    if (c->type == SQLT_NONE && c->dict_item.length > 0) from_dictionary(c);
  }
  if (c->type == SQLT_NONE) by_class(c, w, true);
  if (c->set_function) set(c, SQLT_INT, c->out_length, 0);
  if ((c->type == SQLT_INT || c->type == SQLT_SMALLINT) && c->conv != nullptr) {
    if (c->conv[0] == 'D')
      set(c, SQLT_DATE, 0, 0);
    else if (std::strncmp(c->conv, "MT", 2) == 0)
      set(c, SQLT_TIME, 0, 0);
  }
  return c->type;
}
