// A statement of the statement layer as the tests hold one: started in its
// initial state, freed at the end of its scope; and its prepare from a text.
#pragma once

#include <string>

#include "query_account.h"
#include "velmora/sql_statement.h"

namespace qtest {

struct Cursor {
  sqlstmt s{};
  Cursor() { s.state = SQLSTMT_STATE_INITIAL; }
  ~Cursor() { StmtFree(&s); }
  Cursor(const Cursor &) = delete;
  Cursor &operator=(const Cursor &) = delete;
};

// StmtPrepare of text; kind, when given, receives the call kind it reports.
inline int prepare(sqlstmt *s, const std::string &text, int32_t *kind = nullptr) {
  int32_t k = 0;
  std::string buf = text;
  const int r = StmtPrepare(s, str(buf), STR{0, nullptr}, 0, &k);
  if (kind != nullptr) *kind = k;
  return r;
}

} // namespace qtest
