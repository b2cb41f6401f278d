// A statement of the statement layer as the tests hold one: started in its
// initial state, freed at the end of its scope; its prepare from a text and
// its rows fetched as text.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "query_account.h"
#include "velmora/sql_execute.h"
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

// Prepares and executes text; the test stops, with the warnings each step
// gave, when either fails.
inline void execute_text(Cursor &c, const std::string &text) {
  int r = 0;
  auto w = warned([&] { r = prepare(&c.s, text); });
  ASSERT_EQ(r, 0) << text << ::testing::PrintToString(w);
  w = warned([&] { r = StmtExecute(&c.s); });
  ASSERT_EQ(r, 0) << text << ::testing::PrintToString(w);
}

// The client row with its field marks shown as "|".
inline std::string row_of(const sqlstmt &s) {
  std::string r = text(s.row);
  for (char &ch : r)
    if (ch == '\xFE') ch = '|';
  return r;
}

// Every remaining row, group ends (-8) fetched past; *last is the code
// that ended the fetching (-1 at the end of the data).
inline std::vector<std::string> fetch_rows(sqlstmt &s, int *last) {
  std::vector<std::string> rows;
  int r;
  while ((r = StmtFetch(&s)) == 0 || r == -8)
    if (r == 0) rows.push_back(row_of(s));
  *last = r;
  return rows;
}

} // namespace qtest
