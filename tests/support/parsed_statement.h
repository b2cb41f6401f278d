// What a parse needs and leaves, as the statement driver sets it up
// before one and gives it back after: the current statement block with
// the lexer on its text, then the pending trees, the statement itself (its
// text stays the caller's), the current statement and SQL mode.
#pragma once

#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/query_parser.h"

namespace velmora::test {

// A new statement block made current, the lexer set on the caller's text
// (its first word the verb), as the statement driver leaves them before a
// parse; the text stays the caller's.
inline queryblock *begin_parsed_statement(STR t) {
  queryblock *top = NewQueryBlock(nullptr);
  Curstmt = Curqblock = top;
  auto &lx = velmora::query::lexer();
  lx.LexInput = t;
  lx.LexOriginal = t;
  int32_t verb = 0;
  while (verb < t.length && t.data[verb] != ' ')
    ++verb;
  lx.LexVerbName = STR{verb, t.data};
  top->header->text = top->header->kept_text = t;
  return top;
}

inline void release_parsed_statement(queryblock *top, STR callers_text) {
  if (top->tables != nullptr) top->tables->dict = nullptr;
  FreePendingTrees();
  stmthdr *h = top->header;
  if (h->text.data == callers_text.data) h->text = STR{0, nullptr};
  if (h->kept_text.data == callers_text.data) h->kept_text = STR{0, nullptr};
  StmtRelease(top, 1);
  Curstmt = Curqblock = nullptr;
  SQLmode = 0;
}

} // namespace velmora::test
