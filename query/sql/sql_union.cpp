// UNION: a node statement takes its rows from its two operands, one after
// the other (UNION ALL) or merged in key order with repeated rows dropped
// (the key of a row is the row with its field marks made text marks). The
// operands the parser makes are registered so that the statement's release
// frees them; the node's table of open union sorts lets the driver's
// failure exit finish every sort still open.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "column_text.h"
#include "query_internal.h"
#include "sql_exec_internal.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/query_exprs.h"
#include "velmora/query_rows.h"
#include "velmora/sql_execute.h"

extern void (*hook_cursor_free)(void);

namespace velmora::query {
namespace {

using namespace exec;
using namespace cols;

// The driver's tables of union statements and of open union sorts grow
// with the union: a UNION of many members is refused by nothing but
// memory.
// The comparison code of UNION's type check.
constexpr int kUnionCompare = 603;
constexpr unsigned char kTextMark = 0xFB;
constexpr int32_t kKeywordLength = 4;

// One union sort being filled: the rows with their keys.
struct UnionSort {
  sqlstmt *stmt = nullptr;
  std::vector<std::pair<std::string, std::string>> rows;
};

std::vector<UnionSort> g_sorts;
UnionSort g_filling; // the sort UnionAddRow fills
std::vector<sqlstmt *> g_parts;

sqlstmt *leftmost(sqlstmt *s) {
  while (s != nullptr && s->compiled == nullptr && s->sub[0] != nullptr)
    s = s->sub[0];
  return s;
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;
using namespace velmora::query::exec;

extern "C" {

KQ_EXPORT int CheckUnionColumns(sqlstmt *left, sqlstmt *right) {
  sqlstmt *l = leftmost(left), *r = leftmost(right);
  if (l == nullptr || r == nullptr || l->compiled == nullptr || r->compiled == nullptr) return 1;
  const outcol *a = l->compiled->outcols, *b = r->compiled->outcols;
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
    if (a->expression == nullptr || b->expression == nullptr) continue;
    if (CheckTypeCompatible(a->expression->sqltype, kUnionCompare, b->expression->sqltype) != 0) return 0;
  }
  if (a != nullptr || b != nullptr) {
    warning(KQMSG_UNION_COLUMN_COUNT);
    return 0;
  }
  return 1;
}

KQ_EXPORT void UnionStartSort(queryblock *) {
  g_filling = UnionSort{};
}

KQ_EXPORT void UnionAddRow(STR row) {
  std::string payload = text(row);
  std::string key = payload;
  for (char &c : key)
    if (static_cast<unsigned char>(c) == AM) c = static_cast<char>(kTextMark);
  g_filling.rows.emplace_back(std::move(key), std::move(payload));
}

KQ_EXPORT int UnionFinishSort(sqlstmt *stmt) {
  auto &rows = g_filling.rows;
  std::stable_sort(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
  rows.erase(std::unique(rows.begin(), rows.end(), [](const auto &a, const auto &b) { return a.first == b.first; }),
             rows.end());
  FreeStoredRows(stmt);
  for (const auto &r : rows)
    store_row(stmt, reinterpret_cast<const unsigned char *>(r.second.data()), static_cast<int32_t>(r.second.size()));
  const bool any = !rows.empty();
  g_filling = UnionSort{};
  if (!any) {
    FreeStoredRows(stmt);
    return 0;
  }
  return 1;
}

KQ_EXPORT int UnionNextRow(sqlstmt *stmt) {
  STR row{0, nullptr};
  if (!next_stored_row(stmt, &row)) {
    FreeStoredRows(stmt);
    return 0;
  }
  KQfree(stmt->row.data);
  stmt->row = row;
  return 1;
}

KQ_EXPORT void UnionSortsReset(void) {
  g_sorts.clear();
}

KQ_EXPORT void UnionSortPush(sqlstmt *stmt) {
  g_sorts.push_back(UnionSort{stmt, {}});
}

KQ_EXPORT void UnionSortPop(sqlstmt *stmt) {
  if (!g_sorts.empty() && g_sorts.back().stmt == stmt) {
    g_sorts.pop_back();
    return;
  }
  for (UnionSort &s : g_sorts)
    if (s.stmt == stmt) s.stmt = nullptr;
}

KQ_EXPORT void UnionSortsFinish(void) {
  while (!g_sorts.empty()) {
    sqlstmt *s = g_sorts.back().stmt;
    g_sorts.pop_back();
    if (s != nullptr) UnionFinishSort(s);
  }
}

KQ_EXPORT STR UnionPartText(STR text_in, const char *keyword, int mode, int position) {
  const std::string t = text(text_in);
  const size_t at = t.find(std::string(keyword, kKeywordLength));
  std::string out;
  if (at == std::string::npos || t.size() - at < static_cast<size_t>(kKeywordLength)) {
    out.push_back(';'); // (not an assignment: a false restrict warning of the compiler under the sanitizers)
  } else if (mode == 1) {
    out = t.substr(at);
    if (position >= 0 && static_cast<size_t>(position) < t.size() && t[static_cast<size_t>(position)] == ')' &&
        out.size() >= 2)
      out[out.size() - 2] = ';';
  } else {
    const size_t end = t.size() > static_cast<size_t>(mode) ? t.size() - static_cast<size_t>(mode) : at;
    out = end > at ? t.substr(at, end - at) : std::string();
    if (!out.empty()) out.back() = ';';
  }
  STR r{static_cast<int32_t>(out.size()), static_cast<unsigned char *>(KQmalloc(out.size() + 1))};
  if (!out.empty()) std::memcpy(r.data, out.data(), out.size());
  return r;
}

KQ_EXPORT int RegisterUnionPart(sqlstmt *stmt) {
  g_parts.push_back(stmt);
  return 0;
}

KQ_EXPORT void FreeUnionParts(void) {
  for (sqlstmt *s : g_parts) {
    StmtFree(s);
    if (hook_cursor_free != nullptr) reinterpret_cast<int (*)(sqlstmt *)>(hook_cursor_free)(s);
  }
  g_parts.clear();
}

KQ_EXPORT void ClearUnionParts(void) {
  g_parts.clear();
}

KQ_EXPORT int CheckAllSqlTables(sqlstmt *stmt) {
  if (stmt == nullptr) return 0;
  if (is_union_node(stmt)) return CheckAllSqlTables(stmt->sub[0]) != 0 || CheckAllSqlTables(stmt->sub[1]) != 0 ? 1 : 0;
  const tableref *t = stmt->compiled != nullptr ? stmt->compiled->tables : nullptr;
  if (t != nullptr && (t->fd == nullptr || t->fd->fd_sqlinfo == nullptr)) {
    warning(KQMSG_NOT_SQL_TABLE, text(t->name).c_str());
    return 1;
  }
  return 0;
}

KQ_EXPORT int ApplyToStmtTree(sqlstmt *stmt, int argument) {
  if (stmt == nullptr) return 0;
  if (is_union_node(stmt)) {
    const int r = ApplyToStmtTree(stmt->sub[0], argument);
    return r != 0 ? r : ApplyToStmtTree(stmt->sub[1], argument);
  }
  return stmt->compiled != nullptr ? PrepareViewStatements(stmt->compiled, argument) : 0;
}

KQ_EXPORT void EndTreeScans(sqlstmt *stmt) {
  if (stmt == nullptr) return;
  EndTreeScans(stmt->sub[0]);
  EndTreeScans(stmt->sub[1]);
  for (queryblock *b = stmt->compiled; b != nullptr; b = b->next) {
    if (b->source != nullptr)
      EndTreeScans(b->source);
    else
      EndScans(b->tables);
  }
}

} // extern "C"
