// Stand-in for the SQL catalog's type of an output column until the catalog
// keeps each column's declared type: the type follows the column's type
// class and its width the output format.
#include <cstdlib>
#include <string>

#include "velmora/kqstr_text.h"
#include "velmora/query_columns.h"
#include "velmora/sql_describe.h"

namespace {
// Catalog type codes the stand-in gives.
constexpr int32_t kInteger = 0, kVarchar = 6, kNumeric = 8, kDate = 9, kTime = 10, kBit = 13;
// A column without a format is as wide as a character column may be.
constexpr int32_t kDefaultLength = 254;
} // namespace

extern "C" KQ_EXPORT void GetColumnDisplayInfo(outcol *column, int32_t *type_code, int32_t *length, int32_t *scale) {
  const std::string format = velmora::strtext::text(column->format);
  const int32_t width = format.size() > 1 ? std::atoi(format.substr(0, format.size() - 1).c_str()) : 0;
  int cls = 0;
  if (column->expression != nullptr) cls = column->expression->sqltype;
  else if (column->column != nullptr) cls = column->column->typeclass;
  *scale = column->expression != nullptr ? column->expression->scale : 0;
  *length = width != 0 ? width : kDefaultLength;
  switch (cls) {
  case 'I':
    *type_code = kInteger;
    break;
  case 'N':
    *type_code = kNumeric;
    break;
  case 'D':
    *type_code = kDate;
    break;
  case 'T':
    *type_code = kTime;
    break;
  case 'B':
    *type_code = kBit;
    if (column->expression != nullptr && column->expression->length > 0) *length = column->expression->length;
    break;
  default:
    *type_code = kVarchar;
    break;
  }
}
