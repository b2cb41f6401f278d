// Parameter and column data conversion (data_conversion.cpp): the routines
// the statement execution and the fetch call for each bound parameter and
// column. Each gives 0, 1 (converted with a warning) or -1 with the
// diagnostic queued on the statement's call diagnostics.
#ifndef VELMORA_SQLCLIENT_DATA_CONVERSION_H
#define VELMORA_SQLCLIENT_DATA_CONVERSION_H

#include <cstdint>
#include <string>
#include <string_view>

#include "client_records.h"

namespace velmora::sqlclient {

// A value received for a column or an output parameter.
struct ConvValue {
  std::string_view text;
  int16_t sql_type = 0;
  int16_t program_type = 0;
  bool force_char = false; // the column's flags force character data
  bool cut = false;        // the value was cut at fetch
  bool null = false;       // the driver manager's null data
};

// A bound variable's text and number, as every path reads them.
std::string variable_text(const SqlConnHandle *c, vdesc *v);
int32_t variable_number(vdesc *v);
void store_text(vdesc *v, std::string_view text);
void store_integer(vdesc *v, int32_t n);
void store_double(vdesc *v, double d);

// The current parameter row's value of a parameter (the parameter
// callback of execution).
int param_to_wire(SqlStmtHandle *s, SqlParamNode *p);
int param_to_text(SqlStmtHandle *s, SqlParamNode *p, vdesc *v);
// A received value into its variable.
int column_to_var(SqlStmtHandle *s, const ConvValue &value, vdesc *v);
int text_to_var(SqlStmtHandle *s, const ConvValue &value, vdesc *v);
// Applies a conversion code to each value of a value-mark-delimited text:
// output conversion into the target variable, else input conversion into
// out. 0, or -1 at the first value that does not convert.
int convert_each(std::string_view text, const char *code, vdesc *target, std::string *out,
                 unsigned char null_mark);
// Checks each value: that it output-converts with the code, or without a
// code that it is a number. 0 or -1.
int check_each(std::string_view text, const char *code, unsigned char null_mark);

} // namespace velmora::sqlclient

#endif
