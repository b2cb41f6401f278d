// The sort/merge join cursor: an SQL statement, generated as text and
// prepared through the statement layer, that delivers the (join value,
// record id) pairs of one table in join-value order. Every name in the text
// is written in double quotes with inner double quotes doubled, and every
// literal of the restriction in single quotes with inner quotes doubled, so
// that no table, column or value can change what the statement does.
#include <string>

#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"
#include "velmora/query_optimizer.h"
#include "velmora/query_parser.h"
#include "velmora/sql_statement.h"

extern "C" {
// The statement layer's routines, installed at start-up.
extern void (*hook_cursor_alloc)(void), (*hook_cursor_free)(void);
extern void (*hook_stmt_prepare)(void), (*hook_stmt_free)(void);
}

namespace {

using cursor_alloc_fn = sqlstmt *(*)(int32_t, const unsigned char *, STR *, int32_t *);
using stmt_prepare_fn = int (*)(sqlstmt *, STR, STR, int, int32_t *);
using stmt_step_fn = int (*)(sqlstmt *);

// A multivalued join column: its values are unnested.
constexpr int kMultiValued = 'M';

std::string text(STR s) {
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                      : std::string();
}

std::string quoted_name(const std::string &name) {
  std::string out = "\"";
  for (const char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  return out + "\"";
}

STR owned(const std::string &s) {
  STR r{static_cast<int32_t>(s.size()), static_cast<unsigned char *>(KQmalloc(s.size() + 1))};
  if (!s.empty()) s.copy(reinterpret_cast<char *>(r.data), s.size());
  r.data[s.size()] = 0;
  return r;
}

bool trace_on(velmora::query::CompileContext &cx) {
  const queryblock *top = cx.stmt;
  return top != nullptr && top->header != nullptr && (top->header->flags & HDR_EXPLAIN) != 0;
}

} // namespace

extern "C" {

KQ_EXPORT STR SortMergeCursorText(STR table, STR correlation, STR column, prednode *restriction, int column_kind,
                                  int select_flag, int select_number, int key_flag) {
  std::string where;
  if (restriction != nullptr) {
    STR tree{0, nullptr};
    ExplainPredicate(restriction, &tree, 0, 1);
    where = " WHERE " + text(tree);
    KQfree(tree.data);
    if (key_flag) where += " AND @ID = ? ";
  } else if (key_flag) {
    where = " WHERE @ID = ? ";
  }
  const std::string c = quoted_name(text(column)), t = quoted_name(text(table));
  std::string s;
  if (column_kind == kMultiValued)
    s = "SELECT DISTINCT " + c + ", @ID FROM UNNEST " + t + " ON " + c;
  else
    s = "SELECT " + c + ", @ID FROM " + t;
  if (select_flag) s += " SLIST " + std::to_string(select_number);
  if (restriction != nullptr && text(correlation) != text(table)) s += " " + quoted_name(text(correlation));
  s += where;
  s += " GROUP BY " + c + ", @ID;";
  return owned(s);
}

KQ_EXPORT void *CreateSortMergeCursor(STR table, STR correlation, STR column, prednode *restriction,
                                      int column_kind, int select_flag, int select_number, int key_flag) {
  auto &cx = velmora::query::compile_context();
  if (hook_cursor_alloc == nullptr || hook_stmt_prepare == nullptr || hook_stmt_free == nullptr ||
      hook_cursor_free == nullptr)
    return nullptr;
  STR message{0, nullptr};
  int32_t slot = 0;
  sqlstmt *cursor = reinterpret_cast<cursor_alloc_fn>(hook_cursor_alloc)(0, nullptr, &message, &slot);
  KQfree(message.data);
  if (cursor == nullptr) return nullptr;
  STR statement =
      SortMergeCursorText(table, correlation, column, restriction, column_kind, select_flag, select_number, key_flag);
  if (trace_on(cx)) fmtprint("\nCreating cursor for sort/merge join:\n%s\n", &statement);
  int32_t kind = 0;
  const int r = reinterpret_cast<stmt_prepare_fn>(hook_stmt_prepare)(cursor, statement, STR{0, nullptr}, 0, &kind);
  KQfree(statement.data);
  if (r != 0) {
    reinterpret_cast<stmt_step_fn>(hook_stmt_free)(cursor);
    reinterpret_cast<stmt_step_fn>(hook_cursor_free)(cursor);
    return nullptr;
  }
  return cursor;
}

} // extern "C"
