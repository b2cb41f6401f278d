// The grammar's actions of SET SQL (sql_set_options.cpp) and of the SQL
// SELECT options and file references (sql_select_options.cpp). Each
// returns 0, or non-zero to end the parse after its own warning; a
// value-making action returns the value, 0 after a failure.
#pragma once

#include <cstdint>
#include <string>

#include "velmora/compile_context.h"

namespace velmora::query {

// SET SQL. The verb starts a fresh set of settings; each option is checked
// and collected (value: 0 OFF, 1 ON, or kSetSqlNumber for the number just
// read); the end of the statement applies them and always ends the parse
// with 1 (at_end: the statement was read to its end; words left over are
// a syntax error and nothing is applied).
enum class SetSql {
  Isolation, ExtendedNum, OneNF, EmptyNull, LockWait, SelBuf, JoinBuf, OptimScan, TraceArray, TraceLog,
  Locks, LockValues, Server, VocCache, Squawk
};
inline constexpr int kSetSqlNumber = -2;
void set_sql_verb(CompileContext &cx);
int set_sql_option(CompileContext &cx, SetSql option, int value);
int set_sql_apply(CompileContext &cx, bool at_end);

// FOR UPDATE: of every table (sql_for_update), or of each listed column's
// table (sql_for_update_column, given the column reference).
int sql_for_update(CompileContext &cx);
int sql_for_update_column(CompileContext &cx, intptr_t field);
// The SQL SELECT options; has_number: the option's number (or EXPLAIN's
// answer) was given.
enum class SqlOpt { Sample, First, Explain, NoOptimize, Printer, GrandTotal, ToXml };
int sql_select_option(CompileContext &cx, SqlOpt option, bool has_number);
// USING DICT name (SQL): the dictionary's path is kept for the table
// reference; 1, or 0 after the warning. The table reference takes the path
// (a KQmalloc'd copy, null when none) and reads the name as written.
intptr_t sql_using_dict(CompileContext &cx);
char *take_using_dict_path();
const std::string &using_dict_name();
// UNNEST name ON association: the file reference (0 after 950166); the
// association name waits for the table reference, which takes it
// (take_unnest_name, empty when none).
intptr_t sql_unnest_file_ref(CompileContext &cx);
// UNNEST DATA name, part ON association (0 after 950166 or 950212).
intptr_t sql_unnest_data_file_ref(CompileContext &cx);
std::string take_unnest_name();

} // namespace velmora::query
