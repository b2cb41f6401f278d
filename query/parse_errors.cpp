// The parser's failure report and the lexer's return to a mark.
// yyerror reports the query-language and SQL forms with the token-class
// word; the forms for a view's text, a JOIN's USING list and a table name
// are still to come (docs/placeholders.md). ReadSqlContinuation reads no
// further lines yet.
#include <string>

#include "query_internal.h"
#include "velmora/errors.h"
#include "velmora/query_parser.h"

namespace velmora::query {
namespace {

constexpr int kCand = 292, kCor = 291, kAnd = 10, kOr = 9, kAsField = 311, kFieldName = 263;
constexpr int kVerbFirst = 371, kVerbLast = 388, kAmbiguous = 296, kLiteral = 261, kNoFile = 267;
constexpr int kVerbWord = 10, kAmbiguousWord = 11, kTokenBase = 258, kAsFieldWord = 5;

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

} // namespace
} // namespace velmora::query

extern int qpchar;

using namespace velmora::query;

extern "C" {

KQ_EXPORT int yyerror(const char *text) {
  const int index = token_class(qpchar);
  const ParseMessages &m = parse_messages();
  const std::string word = m.loaded ? m.token_classes[static_cast<size_t>(index)] : std::string();
  const LexState &lx = lexer();
  warning(SQLmode ? KQMSG_SQL_SYNTAX_ERROR : KQMSG_QUERY_SYNTAX_ERROR, text, word.c_str(), lx.LexWord.c_str(),
          lx.LexEcho.c_str());
  return 0;
}

KQ_EXPORT void LexRewind(void) {
  LexState &lx = lexer();
  close_phrases(Curstmt->header);
  lx.LexInput = lx.LexMark.input;
  if (lx.LexMark.echo < lx.LexEcho.size()) lx.LexEcho.resize(lx.LexMark.echo);
}

KQ_EXPORT __attribute__((weak)) int ReadSqlContinuation(void) {
  return 0;
}

} // extern "C"
