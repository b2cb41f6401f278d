// An SQL statement made the lexer's input: the catalog's rewriter puts it
// into the grammar's word order, and the rewritten text becomes the
// statement's own text.
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/query_catalog.h"
#include "velmora/query_parser.h"
#include "velmora/sql_lexer.h"

extern "C" KQ_EXPORT int ExpandPhrase(STR text, int, int) {
  auto &cx = velmora::query::compile_context();
  sqlrewrite out{};
  const int r = RewriteSqlSentence(text, &out);
  if (r != 0) {
    if (out.text.data != nullptr) KQfree(out.text.data);
    return r;
  }
  // A copy made by an earlier rewrite is freed (the caller's text never is).
  stmthdr *h = cx.stmt->header;
  auto &lx = cx.lex;
  if (lx.LexRewritten && h->text.data != nullptr && h->text.data != h->kept_text.data && h->text.length > 0)
    KQfree(h->text.data);
  h->text = out.text;
  lx.LexRewritten = 1;
  // A statement with UNION keeps its quotes as typed: each member's text
  // is cut from it and compiled again.
  if (out.has_union) lx.LexUnion = 1;
  lx.LexInput = out.text;
  return 0;
}
