// The statements of SQL views and the signatures of a block's tables: a
// view named in FROM is read through a statement of its own, executed
// before the statement that reads it (innermost views first), whose rows a
// scan of the view's descriptor (type 41) reads through the file layer's
// hooks. The table-list signature heads a record list; the row signature
// tells the current rows of a block's tables apart.
#include <cstring>
#include <string>
#include <vector>

#include "column_text.h"
#include "query_internal.h"
#include "sql_exec_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dbscan.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/le_coding.h"
#include "velmora/message_numbers.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/sql_execute.h"
#include "velmora/sql_statement.h"
#include "velmora/sql_views.h"

extern void (*hook_cursor_alloc)(void), (*hook_cursor_free)(void);

namespace velmora::query {
namespace {

using namespace exec;
using namespace cols;

// The buffer both signatures are built in: 128 bytes at first, grown to
// the needed size and 128 more.
constexpr size_t kSignatureStep = 128;
// The flag a view's statement takes over from the statement that reads it.
constexpr uint32_t kViewCopiedFlag = 1u << 20;
// The local cursor table's allocation: (name length, name, error, number).
using ViewCursorAlloc = sqlstmt *(*)(int32_t, const unsigned char *, int32_t *, int32_t *);
std::string g_signature;

bool is_view(const tableref *t) {
  return t != nullptr && t->fd != nullptr && t->fd->fd_type == FT_TYPE41;
}

sqlstmt *view_statement(const tableref *t) {
  return is_view(t) ? static_cast<sqlstmt *>(t->fd->fd_stmt) : nullptr;
}

void put16(std::string &out, uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

void reserve(std::string &s, size_t need) {
  if (s.capacity() < need) s.reserve(need + kSignatureStep);
}

// The view's current row as a key: its view statement's row.
bool keyed_by_base(const tableref *t) {
  const sqlstmt *s = view_statement(t);
  return s == nullptr || s->view_row_state != kViewRowBuilt;
}

// A view's statement runs inside the statement that reads the view: the
// reading statement's row count is its own.
class KeepRecordCount {
public:
  KeepRecordCount() : count_(StmtRecordCount) {}
  ~KeepRecordCount() { StmtRecordCount = count_; }
  KeepRecordCount(const KeepRecordCount &) = delete;
  KeepRecordCount &operator=(const KeepRecordCount &) = delete;

private:
  int32_t count_;
};

// The file layer's scan of a view's descriptor: rewind, next row.
int rewind_view(void *statement) {
  auto *s = static_cast<sqlstmt *>(statement);
  if (s == nullptr) return DBGS_EOF;
  KeepRecordCount keep;
  StmtCloseCursor(s, 1);
  return StmtExecute(s) == 0 ? 0 : DBGS_EOF;
}

// The text into one of the statement's scan buffers, replacing what it
// held: the scan's caller reads it until the next row. An empty text has
// no bytes of its own (the empty sentinel), as release() expects: a byte
// allocated for it would outlive the statement.
STR into_buffer(STR *buffer, const std::string &t) {
  KQfree(buffer->data);
  *buffer = STR{static_cast<int32_t>(t.size()), static_cast<unsigned char *>(KQmalloc(t.size()))};
  if (!t.empty()) std::memcpy(buffer->data, t.data(), t.size());
  return *buffer;
}

// Field n (from 1) of a row.
std::string row_field(const std::string &row, int n) {
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    start = row.find(static_cast<char>(AM), start);
    if (start == std::string::npos) return {};
    ++start;
  }
  const size_t end = row.find(static_cast<char>(AM), start);
  return row.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The view's row as its key and record: the columns its view state puts on
// key entries, joined by text marks, and those on data entries, joined by
// field marks. A view without key columns numbers its rows.
void split_view_row(const sqlstmt *s, const std::string &row, std::string *key, std::string *record) {
  const viewstate *v = s->view;
  if (v == nullptr || v->key_count <= 0 || v->map == nullptr) {
    *key = std::to_string(s->rows_fetched);
    *record = row;
    return;
  }
  std::vector<std::string> keys(static_cast<size_t>(v->key_count)), data(static_cast<size_t>(v->data_count));
  int n = 1;
  for (const outcol *o = s->compiled != nullptr ? s->compiled->outcols : nullptr; o != nullptr; o = o->next, ++n)
    for (int i = 0; i < v->key_count + v->data_count; ++i)
      if (v->map[i].output == o) {
        (i < v->key_count ? keys[static_cast<size_t>(i)] : data[static_cast<size_t>(i - v->key_count)]) =
            row_field(row, n);
        break;
      }
  key->clear();
  for (size_t i = 0; i < keys.size(); ++i)
    *key += (i > 0 ? std::string(1, static_cast<char>(TM)) : std::string()) + keys[i];
  record->clear();
  for (size_t i = 0; i < data.size(); ++i)
    *record += (i > 0 ? std::string(1, static_cast<char>(AM)) : std::string()) + data[i];
}

int next_view_row(void *statement, STR *id, STR *record) {
  auto *s = static_cast<sqlstmt *>(statement);
  if (s == nullptr) return DBGS_EOF;
  KeepRecordCount keep;
  int r;
  do
    r = StmtFetch(s);
  while (r == -8);
  if (r != 0) return DBGS_EOF;
  const std::string row = s->row.length > 0 ? std::string(reinterpret_cast<const char *>(s->row.data),
                                                          static_cast<size_t>(s->row.length))
                                            : std::string();
  std::string key, data;
  split_view_row(s, row, &key, &data);
  *id = into_buffer(&s->scan_key, key);
  *record = into_buffer(&s->scan_record, data);
  return 0;
}

// A scan of a view's descriptor reads its statement's rows.
[[maybe_unused]] const bool g_view_hooks = [] {
  DBscan_rewind_hook = rewind_view;
  DBscan_row_hook = next_view_row;
  return true;
}();

} // namespace
} // namespace velmora::query

using namespace velmora::query;
using namespace velmora::query::exec;

extern "C" {

KQ_EXPORT STR TableListSignature(queryblock *block) {
  const std::string h = record_list_header(block);
  STR out{static_cast<int32_t>(h.size()), static_cast<unsigned char *>(KQmalloc(h.size() + 1))};
  std::memcpy(out.data, h.data(), h.size());
  return out;
}

KQ_EXPORT STR RowSignature(queryblock *block) {
  std::string &out = g_signature;
  out.clear();
  uint32_t count = 0;
  for (const tableref *t = block->tables; t != nullptr; t = t->next) {
    const bool record = is_view(t) && !keyed_by_base(t);
    const STR text_of = record ? t->row_record : t->row_key;
    const uint32_t len = text_of.data != nullptr && text_of.length > 0 ? static_cast<uint32_t>(text_of.length) : 0;
    reserve(out, out.size() + len + 8);
    put16(out, static_cast<uint32_t>(t->value_number) & 0xFFFF);
    put16(out, static_cast<uint32_t>(t->subvalue_number) & 0xFFFF);
    if (record) {
      const char second = static_cast<char>((len >> 8) & 0xFF);
      out += second;
      out += second;
      out += second;
      out += static_cast<char>(len & 0xFF);
      count += len + 8;
    } else {
      put16(out, len);
      count += len + 6;
    }
    if (len > 0) out.append(reinterpret_cast<const char *>(text_of.data), len);
  }
  out += '\n';
  unsigned char n[4];
  velmora::store_le32(n, count + 1);
  out.append(reinterpret_cast<const char *>(n), 4);
  return STR{static_cast<int32_t>(out.size()), reinterpret_cast<unsigned char *>(out.data())};
}

KQ_EXPORT int PrepareViewStatement(queryblock *block, tableref *view, int argument) {
  auto &cx = velmora::query::compile_context();
  if (!is_view(view) || view->fd->fd_stmt != nullptr) return 0;
  // The statement is a cursor of the local cursor table under a
  // generated name.
  const auto alloc = reinterpret_cast<ViewCursorAlloc>(hook_cursor_alloc);
  if (alloc == nullptr) {
    warning(KQMSG_NOT_SUPPORTED, "a view's statement");
    return -1;
  }
  int32_t error = 0, number = 0;
  sqlstmt *s = alloc(0, nullptr, &error, &number);
  if (s == nullptr) return error != 0 ? error : -1;
  view->fd->fd_stmt = s;
  STR text = ViewQueryText(view->fd);
  s->flags |= SQLSTMT_VIEW;
  s->view_block = block;
  s->view_table = view;
  if (block != nullptr && block->stmt != nullptr) s->flags |= block->stmt->flags & kViewCopiedFlag;
  int32_t kind = 0;
  // The view's statement rewrites a text of its own: the mark that the
  // reading statement's text is a rewritten copy must outlive it.
  const auto rewritten = cx.lex.LexRewritten;
  const int r = text.length > 0 ? StmtPrepare(s, text, STR{0, nullptr}, argument, &kind) : -1;
  cx.lex.LexRewritten = rewritten;
  KQfree(text.data);
  return r == 0 ? 0 : -1;
}

KQ_EXPORT int PrepareViewStatements(queryblock *block, int argument) {
  if (block == nullptr) return 0;
  if (block->stmt != nullptr && is_union_node(block->stmt)) return ApplyToStmtTree(block->stmt, argument);
  for (queryblock *b = block; b != nullptr; b = b->next) {
    if (is_view(b->insert_target)) {
      const int r = PrepareViewStatement(b, b->insert_target, argument);
      if (r != 0) return r;
    }
    for (tableref *t = b->tables; t != nullptr; t = t->next)
      if (is_view(t)) {
        const int r = PrepareViewStatement(b, t, argument);
        if (r != 0) return r;
      }
  }
  return 0;
}

KQ_EXPORT int ExecuteViewStatements(sqlstmt *stmt, queryblock *block) {
  for (queryblock *b = block; b != nullptr; b = b->next) {
    if (sqlstmt *v = view_statement(b->insert_target); v != nullptr) {
      const int r = ExecuteViewStatements(v, v->compiled);
      if (r != 0) return r;
    }
    for (tableref *t = b->tables; t != nullptr; t = t->next)
      if (sqlstmt *v = view_statement(t); v != nullptr) {
        const int r = ExecuteViewStatements(v, v->compiled);
        if (r != 0) return r;
      }
  }
  if (stmt != nullptr && (stmt->state == 0 || stmt->state == SQLSTMT_STATE_INITIAL)) {
    KeepRecordCount keep;
    return StmtExecute(stmt);
  }
  return 0;
}

KQ_EXPORT int FreeViewStatement(fdesc *fd) {
  if (fd == nullptr || fd->fd_stmt == nullptr) return 0;
  auto *s = static_cast<sqlstmt *>(fd->fd_stmt);
  fd->fd_stmt = nullptr;
  FreeViewContext(s);
  // The view key the view's rows were built into and the scan's last row
  // go with the statement.
  release(s->view_key);
  release(s->scan_key);
  release(s->scan_record);
  StmtFree(s);
  if (hook_cursor_free != nullptr) reinterpret_cast<int (*)(sqlstmt *)>(hook_cursor_free)(s);
  return 0;
}

} // extern "C"
