// The parser's failure report and the lexer's return to a mark. yyerror
// reports a query-language sentence's or an SQL statement's syntax error
// with the token-class word, the current word and the echo; an SQL
// statement that waited for a table name, or for the column list of JOIN
// ... USING, gets a message of its own; a view's compiled text is echoed
// from its statement on, after "CREATE VIEW: ".
#include <cstring>
#include <string>

#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/query_parser.h"

namespace velmora::query {
namespace {

constexpr int kCand = 292, kCor = 291, kAnd = 10, kOr = 9, kAsField = 311, kFieldName = 263;
constexpr int kVerbFirst = 371, kVerbLast = 388, kAmbiguous = 296, kLiteral = 261, kNoFile = 267;
constexpr int kVerbWord = 10, kAmbiguousWord = 11, kTokenBase = 258, kAsFieldWord = 5;
// The text the parser gives yyerror when its stack is full.
constexpr const char *kStackOverflow = "yacc stack overflow";

// The token-class word's index for the lookahead token, which may become
// the token it stands for.
int token_class(int &token) {
  if (token == kCand) {
    token = kAnd;
    return 0;
  }
  if (token == kCor) {
    token = kOr;
    return 0;
  }
  if (token == kAsField) {
    token = kFieldName;
    return kAsFieldWord;
  }
  if (token >= kVerbFirst && token <= kVerbLast) return kVerbWord;
  if (token == kAmbiguous) return kAmbiguousWord;
  if (token >= kLiteral && token <= kNoFile) return token - kTokenBase;
  return 0;
}

// A view's compiled text begins with the processor's name ("sdml ...");
// its echo is shown from the statement on, after "CREATE VIEW: ".
std::string view_echo(const std::string &echo) {
  constexpr size_t kStatementOffset = 20;
  const size_t s = echo.find('s');
  if (s == std::string::npos || echo.compare(s, 3, "sdm") != 0) return echo;
  const size_t from = s + kStatementOffset;
  return "CREATE VIEW: " + (from < echo.size() ? echo.substr(from) : std::string());
}

} // namespace
} // namespace velmora::query

extern int qpchar;

using namespace velmora::query;

extern "C" {

KQ_EXPORT int yyerror(const char *text) {
  auto &cx = velmora::query::compile_context();
  // The parser's stack ran out: the sentence is nested too deeply, which
  // says nothing of the word the parser was looking at.
  if (std::strcmp(text, kStackOverflow) == 0) {
    warning(KQMSG_PARSE_TOO_DEEP);
    return 0;
  }
  const bool no_file = qpchar == kNoFile;
  const int index = token_class(qpchar);
  const ParseMessages &m = parse_messages();
  const std::string word = m.loaded ? m.token_classes[static_cast<size_t>(index)] : std::string();
  const LexState &lx = cx.lex;
  if (!cx.sql_mode) {
    // A sentence that names no file shows the word it was read for.
    const std::string &current = no_file && lx.LexWord.empty() ? lx.LexFileTried : lx.LexWord;
    warning(KQMSG_QUERY_SYNTAX_ERROR, text, word.c_str(), current.c_str(), lx.LexEcho.c_str());
    return 0;
  }
  if (work_registers().table_name) {
    if (lx.LexInJoin && !lx.LexWord.empty() && lx.LexWord[0] == '(')
      warning(KQMSG_JOIN_PAREN);
    else if (lx.LexWord != "SELECT")
      warning(KQMSG_NOT_A_TABLE, lx.LexWord.c_str());
    else
      warning(KQMSG_SUBQUERY_FOR_TABLE);
    return 0;
  }
  if (cx.stmt != nullptr && cx.stmt->header->kind == STMT_CREATE_VIEW) {
    warning(KQMSG_SQL_SYNTAX_ERROR, text, word.c_str(), lx.LexWord.c_str(), view_echo(lx.LexEcho).c_str());
    return 0;
  }
  if (work_registers().using_list) {
    warning(KQMSG_USING_LIST_SYNTAX);
    return 0;
  }
  warning(KQMSG_SQL_SYNTAX_ERROR, text, word.c_str(), lx.LexWord.c_str(), lx.LexEcho.c_str());
  return 0;
}

KQ_EXPORT void LexRewind(void) {
  auto &cx = velmora::query::compile_context();
  LexState &lx = cx.lex;
  close_phrases(cx.stmt->header);
  lx.LexInput = lx.LexMark.input;
  if (lx.LexMark.echo < lx.LexEcho.size()) lx.LexEcho.resize(lx.LexMark.echo);
}


} // extern "C"
