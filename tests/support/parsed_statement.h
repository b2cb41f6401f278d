// Gives back what a parse left, as the statement driver does after one:
// the pending trees, the statement itself (its text stays the caller's),
// the current statement and SQL mode.
#pragma once

#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/query_parser.h"

namespace velmora::test {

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
