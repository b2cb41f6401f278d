// The parser's run around its generated tables: the result yyparse gives,
// the two messages in the words yyerror receives, the end of a sentence,
// and the clause actions that steer the lexer (verbs, FROM, JOIN, ON,
// USING lists, INSERT's data) or keep the parser's counts.
#include <cstring>
#include <string>

#include "parser_actions.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/query_parser.h"
#include "velmora/sql_lexer.h"

namespace velmora::query {
namespace {

constexpr int kParseOverflow = 2; // the generated parser's "stack exhausted"
constexpr int kQselectToken = 380;
constexpr int kWhenLevels = 9;
bool g_hard_failure = false;

} // namespace

int lex_for_parser() {
  return yylex();
}

void error_for_parser(const char *text) {
  yyerror(text);
}

const char *parser_text(const char *message) {
  return std::strcmp(message, "memory exhausted") == 0 ? "yacc stack overflow" : message;
}

void parse_fails_hard() {
  g_hard_failure = true;
}

int parse_statement() {
  auto &cx = compile_context();
  g_hard_failure = false;
  // Name records set aside during the parse that no action took are freed
  // when it ends, however it ends.
  struct RetiredNames {
    ~RetiredNames() { free_retired_name_records(); }
  } retired;
  const int r = parse_tables(cx);
  if (r == 0) return 0;
  if (g_hard_failure) return -1;
  return r == kParseOverflow ? 1 : r;
}

int sentence_accepted(CompileContext &cx, int flavour) {
  // A query-language sentence and every SQL statement the grammar reads
  // have been compiled by the grammar's actions (SET SQL is carried out by
  // its own and ends the parse before this); a statement of any other kind
  // is refused.
  if (flavour == 0) return 0;
  switch (cx.stmt->header->kind) {
  case STMT_SSELECT:
  case STMT_SELECT:
  case STMT_SORT:
  case STMT_LIST:
  case STMT_INSERT_SELECT:
  case STMT_INSERT_VALUES:
  case STMT_UPDATE:
  case STMT_DELETE:
  case STMT_CALL:
  case STMT_CREATE_VIEW:
    return 0;
  default:
    break;
  }
  const STR v = cx.lex.LexVerbName;
  const std::string verb =
      v.data != nullptr && v.length > 0 ? std::string(reinterpret_cast<const char *>(v.data), static_cast<size_t>(v.length))
                                        : std::string();
  warning(KQMSG_NOT_SUPPORTED, verb.c_str());
  return 1;
}

void verb_sql(CompileContext &cx, int kind, int want_table) {
  name_record_reuse() = false;
  cx.stmt->header->kind = static_cast<int16_t>(kind);
  cx.sql_mode = 1;
  if (want_table) cx.lex.LexWantTable = 1;
}

void clause_mvfile(CompileContext &cx) {
  cx.lex.LexNoColumns = 1;
}

int clause_markpos(CompileContext &cx) {
  LexState &lx = cx.lex;
  if (lx.LexLastToken != kQselectToken) return 0;
  lx.LexNoColumns = 0;
  const size_t cut = std::min(lx.LexEcho.size(), lx.LexWord.size() + 1);
  lx.LexEcho.resize(lx.LexEcho.size() - cut);
  std::string text = lx.LexWord;
  if (lx.LexInput.length > 0) text.append(reinterpret_cast<const char *>(lx.LexInput.data), static_cast<size_t>(lx.LexInput.length));
  STR copy{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size()))};
  if (!text.empty()) std::memcpy(copy.data, text.data(), text.size());
  const int r = ExpandPhrase(copy, lx.LexSqlReady, 0);
  lx.LexSqlReady = 1;
  if (copy.data != nullptr && copy.length > 0) KQfree(copy.data);
  return r;
}

void clause_from_complete(CompileContext &cx) {
  work_registers().from_complete = 1;
  cx.lex.LexWantTable = 0;
}

void clause_join(CompileContext &cx) {
  cx.lex.LexInJoin = 1;
}

void clause_using_list(CompileContext &cx, int open) {
  cx.lex.LexWantTable = open ? 0 : 1;
  work_registers().using_list = open;
}

void clause_on(CompileContext &cx, int open) {
  cx.lex.LexWantTable = open ? 0 : 1;
}

void clause_join_using(CompileContext &cx) {
  cx.lex.LexJoinPending = 2;
}

void clause_table_name(CompileContext &, int on) {
  work_registers().table_name = on;
}

void clause_when_depth(CompileContext &, int step) {
  WorkRegisters &w = work_registers();
  const int level = w.subquery_level < 0 ? 0 : (w.subquery_level >= kWhenLevels ? kWhenLevels - 1 : w.subquery_level);
  w.when_depth[level] += step;
}

void clause_where_depth(CompileContext &, int step) {
  work_registers().where_depth += step;
}

void clause_cast_type(CompileContext &, int type) {
  work_registers().cast_type = type;
}

void clause_every(CompileContext &) {
  work_registers().every = 1;
}

} // namespace velmora::query
