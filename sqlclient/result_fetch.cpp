// Result columns and fetch: binding a variable to a result column, the
// counts of parameters, result columns and rows, the description and the
// attributes of a result column, and the fetch of rows, in blocks from
// server connections and row by row from ODBC data sources. Each fetched
// value goes into its bound variable through the column callback.
//
// A server's fetch block is checked before any of it is used: the header
// and every position entry must lie inside the index block the reply
// delivered, and every value (offset and length) inside its row data; a
// block that fails the check is refused with S1000 and nothing is read
// outside it.
#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "client_records.h"
#include "driver_manager.h"
#include "result_fetch.h"
#include "server_calls.h"
#include "velmora/le_coding.h"
#include "velmora/message_numbers.h"
#include "velmora/sq_calls.h"

namespace velmora::sqlclient {
namespace {

constexpr int kStmtAllocated = 1;
constexpr int kStmtPrepared = 2;
constexpr int kStmtExecuted = 3;
constexpr int kStmtFetched = 4;
// The bound and unbound flags are kept opposite: KQSQLBindCol sets the first and clears the
// second, KQSQLUnbindColumn does the reverse.
constexpr uint32_t kColumnBound = bit(23);
constexpr uint32_t kColumnUnbound = bit(24);
constexpr uint32_t kColumnFlagged = bit(28);
// KQSQLTypeName uses the same number for SQL_BINARY, so tests for an unknown type also look at
// kUnknownColumnType on the statement.
constexpr int kUnknownType = -2;
constexpr int32_t kNullData = -1;
constexpr int kProgramBinary = -2;
// Applied before the byte for the terminator is added, so a bound length never exceeds 65535.
constexpr int64_t kOdbcColumnCap = 65534;
// What KQSQLDescribeCol reports without kOptScale; KQSQLColAttributes reports -1 in the same case.
constexpr int kScaleNotGiven = 65535;
constexpr int kNullableUnknown = 2;
constexpr int kSearchable = 3;
constexpr int kNoKindNullable = 2;
// Which data-source flags (options word B) govern what describe reports.
constexpr uint32_t kOptPrecision = bit(21);
constexpr uint32_t kOptNullable = bit(22);
constexpr uint32_t kOptScale = bit(23);
// The header words of a fetch reply's index block.
constexpr std::size_t kHeaderWords = 4;
// Words per value: offset, length and number of values. In the header, word 0 is the number of
// rows, word 2 tells whether more rows follow, and word 3 is the number of position entries.
constexpr std::size_t kEntryWords = 3;
// Native code queued when a block is refused by check_fetch_block or its row counts disagree.
constexpr int32_t kBlockCorrupt = 930027;

// Attribute numbers (one more than the ODBC 2 codes).
enum Attribute : int {
  // odbc_attribute takes the one off again, so kAttrType, 3 here, reaches the driver as 2.
  kAttrCount = 1,
  kAttrName = 2,
  kAttrType = 3,
  kAttrLength = 4,
  kAttrPrecision = 5,
  kAttrScale = 6,
  kAttrDisplay = 7,
  kAttrNullable = 8,
  kAttrUnsigned = 9,
  kAttrMoney = 10,
  kAttrUpdatable = 11,
  kAttrAutoIncrement = 12,
  kAttrCaseSensitive = 13,
  kAttrSearchable = 14,
  kAttrTypeName = 15,
  kAttrTableName = 16,
  kAttrOwnerName = 17,
  kAttrQualifier = 18,
  kAttrLabel = 19,
  kAttrServerFlag = 1001,
  kAttrServerText1 = 1002,
  kAttrServerText2 = 1003,
  kAttrServerFlag2 = 1004,
};

bool server_kind(const SqlConnHandle *c) {
  return (c->flags_b & kServer) != 0;
}
bool odbc_kind(const SqlConnHandle *c) {
  return (c->flags_b & kOdbc) != 0;
}

// Common start of the calls that open a new set of diagnostics. The fetch steps below KQSQLFetch
// use valid_stmt instead, so they add to the queue and do not empty it.
SqlStmtHandle *begin(SqlStmtHandle *stmt) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s != nullptr) KQSQLFreeDiags(s->call_diags);
  return s;
}

int fail(SqlStmtHandle *s, int message) {
  push_pair(s->call_diags, message);
  return kError;
}

// Nodes are appended in the order in which columns were first bound or described, so a column is
// found by its number and not by its place in the list.
SqlColumnNode *find_column(SqlStmtHandle *s, int number) {
  for (SqlColumnNode *col = s->columns; col != nullptr; col = col->next)
    if (col->number == static_cast<uint32_t>(number)) return col;
  return nullptr;
}

// The checks describe and the attributes share: -1 after queuing, else 0.
int described_column(SqlStmtHandle *s, int number, SqlColumnNode *&col) {
  // With kUnknownColumnType set, both the state test and the result set test are passed over.
  const bool unknown = (s->stmt_flags & kUnknownColumnType) != 0;
  if ((s->state <= kStmtAllocated || !(s->stmt_flags & kDescribed)) && !unknown)
    return fail(s, KQMSG_ODB_SEQUENCE);
  if (!(s->stmt_flags & kResultSet) && !unknown) return fail(s, KQMSG_ODB_CURSOR_STATE);
  // The range is tested as well as the list, because a column may have been bound with a number
  // above the result's last column.
  col = number >= 1 && number <= s->result_columns ? find_column(s, number) : nullptr;
  if (col == nullptr) return fail(s, KQMSG_ODB_BAD_COLUMN);
  return kOk;
}

// A text copied into the caller's buffer: at most size - 1 characters,
// terminated; true when it was cut.
bool copy_text(const std::string &text, char *buffer, int size, int *length) {
  // One place is kept for the terminator. With size 5 and the text ABCDEF, room is 4, ABCD is
  // copied, *length is 4 and the result is true. *length is the copied length, not the full one.
  // With size 0 the buffer is not touched.
  const std::size_t room = size > 0 ? static_cast<std::size_t>(size) - 1 : 0;
  const std::size_t n = std::min(room, text.size());
  if (buffer != nullptr && size > 0) {
    std::memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
  }
  if (length != nullptr) *length = static_cast<int>(n);
  return n < text.size();
}

// The character types among the codes of KQSQLTypeName: plain, varying and long, narrow and wide.
bool character_type(int t) {
  return t == 1 || t == 12 || t == -8 || t == -9 || t == -1 || t == -10;
}
// Types that carry no sign: to the character types this adds the three binary ones.
bool unsigned_type(int t) {
  return character_type(t) || t == -4 || t == -3 || t == -2;
}

// Used for connections that are neither server nor ODBC. Numeric and decimal need room for a sign
// and a decimal point, so precision 10 gives 12. A type not listed gives -1.
int32_t display_size_by_type(const SqlColumnNode *col) {
  switch (col->sql_type) {
  case 2:
  case 3:
    return col->precision + 2;
  case 4:
    return 11;
  case 5:
    return 6;
  case 6:
  case 8:
    return 22;
  case 7:
    return 13;
  case 1: case 12: case -1: case -2: case -3: case -4: case 9: case 10:
    return col->precision;
  default:
    return -1;
  }
}

// ODBC data sources: the driver's own answer for the attribute.
int odbc_attribute(SqlStmtHandle *s, const SqlColumnNode *col, int attribute, std::string &text, int64_t &number) {
  // Filled with zeros, so an attribute for which the driver writes no text comes out as the empty
  // string. The driver can return at most 255 characters here.
  char buffer[256] = {};
  // Negative codes fail, and kNoDriverManager with them; success with information passes.
  if (dm::col_attributes(s->dm_stmt, static_cast<int>(col->number), attribute - 1, buffer, sizeof buffer,
                         &number) < 0) {
    push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
    return kError;
  }
  text = buffer;
  return kOk;
}

// The value of an attribute: a number, or a text. -1 after queuing.
int attribute_value(SqlStmtHandle *s, SqlColumnNode *col, int attribute, std::string &text, int64_t &number) {
  SqlConnHandle *c = s->conn;
  // Without an options record the flags are 0, which hides the scale and the precision of
  // decimals, as the tests below show.
  const uint32_t flags = c->options != nullptr ? c->options->flags_b : 0;
  // These are answered alike for each kind of connection, from the description on the node. What
  // remains depends on the kind.
  switch (attribute) {
  case kAttrCount:
    number = s->result_columns;
    return kOk;
  case kAttrName:
    text = col->name;
    return kOk;
  case kAttrType:
    number = col->sql_type;
    return kOk;
  case kAttrPrecision:
    // For numeric and decimal columns the precision is shown only if kOptPrecision is set, else
    // -1. Other types always show it.
    number = (col->sql_type == 2 || col->sql_type == 3) && !(flags & kOptPrecision) ? -1 : col->precision;
    return kOk;
  case kAttrScale:
    number = (flags & kOptScale) ? col->scale : -1;
    return kOk;
  default:
    break;
  }
  if (attribute == kAttrQualifier) return fail(s, KQMSG_ODB_BAD_ATTRIBUTE);
  if (server_kind(c)) {
    switch (attribute) {
    case kAttrLength:
      number = col->precision;
      return kOk;
    case kAttrDisplay:
      number = col->display_width;
      return kOk;
    case kAttrNullable:
      number = col->nullable;
      return kOk;
    case kAttrUnsigned:
      number = unsigned_type(col->sql_type) ? 1 : 0;
      return kOk;
    case kAttrCaseSensitive:
      number = character_type(col->sql_type) ? 1 : 0;
      return kOk;
    case kAttrSearchable:
      number = kSearchable;
      return kOk;
    case kAttrTypeName:
      text = KQSQLTypeName(col->sql_type);
      return kOk;
    // The description keeps neither these flags nor these texts: the
    // server's column description is read for name, label, type,
    // precision, scale, display size and nullability only.
    case kAttrUpdatable:
    case kAttrAutoIncrement:
    case kAttrServerFlag:
    case kAttrServerFlag2:
      number = 0;
      return kOk;
    case kAttrLabel:
      text = col->label;
      return kOk;
    case kAttrTableName:
    case kAttrServerText1:
    case kAttrServerText2:
      text.clear();
      return kOk;
    default:
      return fail(s, KQMSG_ODB_BAD_ATTRIBUTE);
    }
  }
  if (odbc_kind(c)) {
    // The range from kAttrDisplay to kAttrOwnerName would take in the display size as well. The
    // last test removes it, since it is answered from the node just below.
    if ((attribute == kAttrLength || (attribute >= kAttrDisplay && attribute <= kAttrOwnerName) ||
         attribute == kAttrLabel) &&
        attribute != kAttrDisplay)
      return odbc_attribute(s, col, attribute, text, number);
    if (attribute == kAttrDisplay) {
      number = col->display_width;
      return kOk;
    }
    return fail(s, KQMSG_ODB_BAD_ATTRIBUTE);
  }
  switch (attribute) {
  case kAttrLength:
    number = col->precision;
    return kOk;
  case kAttrDisplay:
    number = display_size_by_type(col);
    return kOk;
  case kAttrNullable:
    number = kNoKindNullable;
    return kOk;
  default:
    return fail(s, KQMSG_ODB_BAD_ATTRIBUTE);
  }
}

bool numeric_attribute(int attribute) {
  return attribute == kAttrCount || (attribute >= kAttrType && attribute <= kAttrSearchable) ||
         attribute == kAttrServerFlag;
}

// ---- The server's fetch block ----------------------------------------------

int32_t word_at(const std::vector<unsigned char> &index, std::size_t word) {
  // Words are little-endian whatever the host's byte order. There is no bounds check here, so the
  // caller must first make sure that the word lies inside the index.
  return static_cast<int32_t>(load_le32(index.data() + word * sizeof(int32_t)));
}

} // namespace

// Accepts two layouts and leaves one. With position entries the triples are copied; without them
// the index holds a length per row, and the triples are worked out from the marks in the data. On
// false the index is left as it came.
bool check_fetch_block(SqlStmtHandle *s, int32_t rows) {
  const std::vector<unsigned char> &raw = s->fetch_index;
  const std::size_t columns = static_cast<std::size_t>(std::max(s->result_columns, 0));
  const std::size_t data_length = s->fetch_data.size();
  // The header's size is tested first because word 3 is read right after. A result without columns
  // has no positions and is refused.
  if (raw.size() < kHeaderWords * sizeof(int32_t) || rows < 0 || columns == 0) return false;
  const std::size_t words = raw.size() / sizeof(int32_t);
  const int32_t entries = word_at(raw, 3);
  // One entry per row and column: 10 rows of 3 columns need 30 entries, so the index must hold 4 +
  // 30 * 3 = 94 words.
  const std::size_t needed = static_cast<std::size_t>(rows) * columns;
  std::vector<int32_t> table;
  if (entries >= 1) {
    // More entries than needed are accepted and the surplus is ignored. Both the announced number
    // and the bytes that really came must suffice.
    if (static_cast<std::size_t>(entries) < needed || kHeaderWords + needed * kEntryWords > words) return false;
    for (std::size_t i = 0; i < needed * kEntryWords; ++i)
      table.push_back(word_at(raw, kHeaderWords + i));
  } else {
    if (kHeaderWords + static_cast<std::size_t>(rows) > words) return false;
    const auto *data = s->fetch_data.data();
    // A mark of 0 on the connection means that none was set, and the default is used.
    const unsigned char fm = s->conn->marks[1] != 0 ? s->conn->marks[1] : 0xFE;
    const unsigned char vm = s->conn->marks[2] != 0 ? s->conn->marks[2] : 0xFD;
    std::size_t at = 0;
    for (int32_t r = 0; r < rows; ++r) {
      const int32_t len = word_at(raw, kHeaderWords + static_cast<std::size_t>(r));
      // Row lengths are added up from the start of the data, so each one is tested against what is
      // left of it.
      if (len < 0 || at + static_cast<std::size_t>(len) > data_length) return false;
      const std::size_t end = at + static_cast<std::size_t>(len);
      std::size_t start = at;
      for (std::size_t col = 0; col < columns; ++col) {
        std::size_t stop = start;
        int32_t values = 1;
        // For three columns and the row AB, field mark, C, value mark, D (6 bytes), the entries
        // are 0,2,1 then 3,3,2 then 6,0,1. The value mark stays inside the value and only raises
        // the count.
        while (stop < end && data[stop] != fm) {
          if (data[stop] == vm) ++values;
          ++stop;
        }
        table.push_back(static_cast<int32_t>(start));
        table.push_back(static_cast<int32_t>(stop - start));
        table.push_back(values);
        // Steps over the field mark. At the row's end it stays there, so the columns a short row
        // lacks become empty values.
        start = stop < end ? stop + 1 : end;
      }
      // The next row starts at this row's stated end, so fields beyond the last column are
      // skipped.
      at = end;
    }
  }
  // Runs for both layouts. The sum is formed in 64 bits, where two 32-bit numbers cannot overflow.
  // An end equal to the data's length is allowed, as for an empty last value.
  for (std::size_t i = 0; i < table.size(); i += kEntryWords) {
    const int64_t offset = table[i], length = table[i + 1];
    if (offset < 0 || length < 0 || static_cast<uint64_t>(offset + length) > data_length) return false;
  }
  // The checked table replaces the reply's positions: header, then triples.
  std::vector<unsigned char> checked((kHeaderWords + table.size()) * sizeof(int32_t));
  // The header is copied as it came, so word 3 is not updated when the triples were worked out
  // from marks. The functions that read the block afterwards use words 0 and 2 and the triples.
  for (std::size_t i = 0; i < kHeaderWords; ++i)
    store_le32(checked.data() + i * sizeof(int32_t), static_cast<uint32_t>(word_at(raw, i)));
  for (std::size_t i = 0; i < table.size(); ++i)
    store_le32(checked.data() + (kHeaderWords + i) * sizeof(int32_t), static_cast<uint32_t>(table[i]));
  s->fetch_index = std::move(checked);
  return true;
}

namespace {

// An index too short for a header counts as holding no rows, so it can be asked about before the
// first block arrives.
int32_t block_rows(const SqlStmtHandle *s) {
  return s->fetch_index.size() >= kHeaderWords * sizeof(int32_t) ? word_at(s->fetch_index, 0) : 0;
}
bool block_more(const SqlStmtHandle *s) {
  return s->fetch_index.size() >= kHeaderWords * sizeof(int32_t) && word_at(s->fetch_index, 2) != 0;
}

// The flag makes later KQSQLFetch calls return kNoData without asking the server or the driver
// again.
void end_of_data(SqlStmtHandle *s) {
  s->call_flags |= kEndOfData;
  s->state = kStmtExecuted;
}

// Fetch on a server connection: the local routines or the stub over RPC.
int server_fetch(SqlStmtHandle *s, SqBlock *index, SqBlock *data, int16_t *rows, int32_t *level, int32_t *error) {
  SqlConnHandle *c = s->conn;
  // An option that is absent or not positive is passed as 0, for the buffer and the column slots
  // alike.
  const int32_t buffer = c->options != nullptr && c->options->fetch_buffer > 0 ? c->options->fetch_buffer : 0;
  const uint16_t slots =
      c->options != nullptr && c->options->fetch_columns > 0 ? static_cast<uint16_t>(c->options->fetch_columns) : 0;
  // Both marks stand for the length of the call: KQSQLTransact refuses a busy connection and
  // KQSQLFetch a statement with a call in progress. They are taken off whatever the status is, or
  // the handles would stay refused.
  s->conn->flags_b |= kBusy;
  s->call_flags |= kCallInProgress;
  const int status = c->remote != 0
                         ? SQFetch(connection_word(c), s->server_cursor, buffer, slots, index, data, rows, level, error)
                         : LS_SQFetch(0, s->server_cursor, buffer, slots, index, data, rows, level, error);
  s->conn->flags_b &= ~kBusy;
  s->call_flags &= ~kCallInProgress;
  return status;
}

} // namespace
} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

// The names are string literals, so the pointer stays good and is not to be freed.
KQ_EXPORT const char *KQSQLTypeName(int sql_type) {
  // Codes without a name give the empty name (never a name of an earlier call).
  switch (sql_type) {
  case -10: return "SQL_WLONGVARCHAR";
  case -9: return "SQL_WVARCHAR";
  case -8: return "SQL_WCHAR";
  case -4: return "SQL_LONGVARBINARY";
  case -3: return "SQL_VARBINARY";
  case -2: return "SQL_BINARY";
  case -1: return "SQL_LONGVARCHAR";
  case 1: return "SQL_CHAR";
  case 2: return "SQL_NUMERIC";
  case 3: return "SQL_DECIMAL";
  case 4: return "SQL_INTEGER";
  case 5: return "SQL_SMALLINT";
  case 6: return "SQL_FLOAT";
  case 7: return "SQL_REAL";
  case 8: return "SQL_DOUBLE";
  case 9: return "SQL_DATE";
  case 10: return "SQL_TIME";
  case 12: return "SQL_VARCHAR";
  default: return "";
  }
}

// Attaches a variable to a column. This may happen before the statement is described, in which
// case the node is created here and carries only the binding. The variable must stay in place
// until it is unbound or replaced, since only its address is kept.
KQ_EXPORT int KQSQLBindCol(SqlStmtHandle *stmt, int column, int program_type, void *variable, int32_t width,
                           int32_t second_width, void (*release)(void *cookie), void *cookie, SqlColumnNode **out) {
  SqlStmtHandle *s = begin(stmt);
  if (s == nullptr) return kInvalid;
  if (variable == nullptr) return fail(s, KQMSG_ODB_NULL_OUTPUT);
  if (width < 0) return fail(s, KQMSG_ODB_BAD_BUFFER);
  // An upper limit exists only once the result is described. For earlier bindings KQSQLFetch makes
  // the same test.
  if (column <= 0 || ((s->stmt_flags & kDescribed) && column > s->result_columns)) return fail(s, KQMSG_ODB_BAD_COLUMN);
  SqlColumnNode *col = find_column(s, column);
  if (col == nullptr) {
    try {
      col = new_record<SqlColumnNode>();
    } catch (const std::bad_alloc &) {
      return fail(s, KQMSG_ODB_NO_MEMORY);
    }
    col->number = static_cast<uint32_t>(column);
    KQSQLListAppend(s->columns, col);
  }
  // A column is counted once however often it is bound again. On a new binding the old cookie is
  // released first, because the assignments below overwrite the only reference the node has to it.
  if (col->bound == nullptr) {
    ++s->columns_bound;
  } else if (col->release != nullptr) {
    col->release(col->cookie);
  }
  col->program_type = static_cast<int16_t>(program_type);
  col->bound = variable;
  // A width already known, from a description or an earlier binding, wins over the one passed in.
  col->display_width = col->display_width != 0 ? col->display_width : width;
  (void)second_width;
  col->release = release;
  col->cookie = cookie;
  col->flags = (col->flags & ~(kColumnUnbound | kColumnFlagged)) | kColumnBound;
  s->highest_bound = std::max<uint16_t>(s->highest_bound, static_cast<uint16_t>(column));
  if (out != nullptr) *out = col;
  // With a result open and a buffer present, the driver is told at once; the values go to the
  // node's buffer and not to the variable.
  if (odbc_kind(s->conn) && (s->stmt_flags & kResultSet) && !col->dm_buffer.empty()) {
    const bool binary = program_type == kProgramBinary;
    int64_t w = std::min<int64_t>(col->display_width, kOdbcColumnCap);
    // A binary column shows two characters per byte, so its byte count is half the display width.
    // Width 100 binds 101 bytes as characters and 51 as binary, if the buffer is that large.
    if (binary) w /= 2;
    if (dm::bind_col(s->dm_stmt, column, binary ? dm::kCBinary : dm::kCChar, col->dm_buffer.data(),
                     std::min<int64_t>(w + 1, static_cast<int64_t>(col->dm_buffer.size())), &col->dm_indicator) < 0) {
      push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
      return kError;
    }
    s->call_flags |= kColumnsOnDm;
  }
  return kOk;
}

// Unbinding a column that is not bound succeeds and changes nothing. The node stays in the list,
// so the column can still be described.
KQ_EXPORT int KQSQLUnbindColumn(SqlStmtHandle *stmt, int column) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  SqlColumnNode *col = find_column(s, column);
  if (col == nullptr || col->bound == nullptr) return kOk;
  if (col->release != nullptr) col->release(col->cookie);
  // Cleared after the release, so that a later binding does not release the same cookie a second
  // time.
  col->release = nullptr;
  col->cookie = nullptr;
  col->bound = nullptr;
  col->flags = (col->flags & ~kColumnBound) | kColumnUnbound;
  if (s->columns_bound > 0) --s->columns_bound;
  return kOk;
}

// Answers only after an execution; an allocated or merely prepared statement has no count yet.
KQ_EXPORT int KQSQLRowCount(SqlStmtHandle *stmt, int32_t *count) {
  SqlStmtHandle *s = begin(stmt);
  if (s == nullptr) return kInvalid;
  if (count == nullptr) return fail(s, KQMSG_ODB_NULL_OUTPUT);
  if (s->state == kStmtAllocated || s->state == kStmtPrepared) return fail(s, KQMSG_ODB_SEQUENCE);
  *count = s->row_count;
  return kOk;
}

KQ_EXPORT int KQSQLNumParams(SqlStmtHandle *stmt, int32_t *count) {
  SqlStmtHandle *s = begin(stmt);
  if (s == nullptr) return kInvalid;
  if (count == nullptr) return fail(s, KQMSG_ODB_NULL_OUTPUT);
  // Markers are known once the statement is prepared, so an execution is not needed.
  if ((s->call_flags & kCallInProgress) || s->state == kStmtAllocated) return fail(s, KQMSG_ODB_SEQUENCE);
  *count = s->markers;
  return kOk;
}

KQ_EXPORT int KQSQLNumResultCols(SqlStmtHandle *stmt, int32_t *count) {
  SqlStmtHandle *s = begin(stmt);
  if (s == nullptr) return kInvalid;
  if (count == nullptr) return fail(s, KQMSG_ODB_NULL_OUTPUT);
  // An allocated statement is refused unless its column types are marked as unknown.
  if (s->state == kStmtAllocated && !(s->stmt_flags & kUnknownColumnType)) return fail(s, KQMSG_ODB_SEQUENCE);
  if (!(s->stmt_flags & (bit(22) | kDescribed))) return fail(s, KQMSG_ODB_NOT_DESCRIBED);
  *count = s->result_columns;
  return kOk;
}

KQ_EXPORT int KQSQLDescribeCol(SqlStmtHandle *stmt, int column, char *name, int size, int *name_length,
                               int32_t *sql_type, int32_t *precision, int32_t *scale, int32_t *nullable) {
  SqlStmtHandle *s = begin(stmt);
  if (s == nullptr) return kInvalid;
  SqlColumnNode *col = nullptr;
  const bool unknown = (s->stmt_flags & kUnknownColumnType) != 0;
  // Makes the same tests as described_column, but with the test for null outputs between the state
  // and the column number, so a null pointer is reported ahead of a bad column.
  if ((s->state <= kStmtAllocated || !(s->stmt_flags & kDescribed)) && !unknown) return fail(s, KQMSG_ODB_SEQUENCE);
  if (!(s->stmt_flags & kResultSet) && !unknown) return fail(s, KQMSG_ODB_CURSOR_STATE);
  if (name == nullptr || name_length == nullptr || sql_type == nullptr) return fail(s, KQMSG_ODB_NULL_OUTPUT);
  col = column >= 1 && column <= s->result_columns ? find_column(s, column) : nullptr;
  if (col == nullptr) return fail(s, KQMSG_ODB_BAD_COLUMN);
  const uint32_t flags = s->conn->options != nullptr ? s->conn->options->flags_b : 0;
  // A column without a name is reported under its label. *name_length is the number of characters
  // copied, so a cut shows only in the result and the diagnostic.
  const bool cut = copy_text(col->name.empty() ? col->label : col->name, name, size, name_length);
  *sql_type = col->sql_type;
  if (precision != nullptr)
    *precision = (col->sql_type == 2 || col->sql_type == 3) && !(flags & kOptPrecision) ? -1 : col->precision;
  if (scale != nullptr) *scale = (flags & kOptScale) ? col->scale : kScaleNotGiven;
  if (nullable != nullptr) *nullable = (flags & kOptNullable) ? col->nullable : kNullableUnknown;
  int rc = kOk;
  // Not a failure: the outputs are filled, and the caller is warned that the type is unknown. A
  // cut name may add a second diagnostic to the same kOkInfo.
  if (col->sql_type == kUnknownType && unknown) {
    push_pair(s->call_diags, KQMSG_ODB_NOT_CONVERTIBLE);
    rc = kOkInfo;
  }
  if (cut) {
    push_pair(s->call_diags, KQMSG_ODB_TRUNCATED);
    rc = kOkInfo;
  }
  return rc;
}

KQ_EXPORT int KQSQLColAttributes(SqlStmtHandle *stmt, int column, int attribute, char *text, int size, int *length,
                                 int32_t *number) {
  SqlStmtHandle *s = begin(stmt);
  if (s == nullptr) return kInvalid;
  SqlColumnNode *col = nullptr;
  if (described_column(s, column, col) != kOk) return kError;
  // Both are required even for an attribute that is a number, because the text buffer is then set
  // to the empty string.
  if (text == nullptr || length == nullptr) return fail(s, KQMSG_ODB_NULL_OUTPUT);
  if (numeric_attribute(attribute) && number == nullptr) return fail(s, KQMSG_ODB_NULL_OUTPUT);
  std::string value;
  int64_t n = 0;
  if (attribute_value(s, col, attribute, value, n) != kOk) return kError;
  bool cut = false;
  // Numbers are narrowed to 32 bits. The empty copy ends the caller's buffer and sets *length to
  // 0, so no text of an earlier call is left to be read.
  if (numeric_attribute(attribute)) {
    *number = static_cast<int32_t>(n);
    copy_text(std::string(), text, size, length);
  } else {
    cut = copy_text(value, text, size, length);
  }
  int rc = kOk;
  if (col->sql_type == kUnknownType && (s->stmt_flags & kUnknownColumnType)) {
    push_pair(s->call_diags, KQMSG_ODB_NOT_CONVERTIBLE);
    rc = kOkInfo;
  }
  if (cut) {
    push_pair(s->call_diags, KQMSG_ODB_TRUNCATED);
    rc = kOkInfo;
  }
  return rc;
}

// Copies the values of row current_row from the held block to the columns, then moves on.
// current_row must not be negative here; KQSQLSrvFetchBlock sees to that before each call.
KQ_EXPORT void KQSQLNextBlockRow(SqlStmtHandle *stmt) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return;
  const std::size_t columns = static_cast<std::size_t>(std::max(s->result_columns, 0));
  const std::size_t row = static_cast<std::size_t>(s->current_row);
  for (SqlColumnNode *col = s->columns; col != nullptr; col = col->next) {
    if (col->number < 1 || col->number > columns) continue;
    // With 3 columns, row 2 and column 2 the entry starts at word 4 + (2 * 3 + 1) * 3 = 25, so
    // word 25 is the offset and word 26 the length.
    const std::size_t at = kHeaderWords + (row * columns + (col->number - 1)) * kEntryWords;
    // A position past the end of the index leaves the column's former value in place.
    if ((at + kEntryWords) * sizeof(int32_t) > s->fetch_index.size()) continue;
    const int32_t offset = word_at(s->fetch_index, at), length = word_at(s->fetch_index, at + 1);
    // Offsets and lengths were checked against the row data when the block came.
    col->value.assign(reinterpret_cast<const char *>(s->fetch_data.data()) + offset, static_cast<std::size_t>(length));
    col->flags &= ~kColumnCut;
  }
  // From here on current_row names the next row to deliver, not the one now in the columns.
  ++s->current_row;
}

// Serves one row, from the held block if it has one left. Otherwise it ends when the last block
// said that nothing follows, or else asks the server for a new block.
KQ_EXPORT int KQSQLSrvFetchBlock(SqlStmtHandle *stmt) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  const int32_t held = block_rows(s);
  if (!s->fetch_index.empty() && s->current_row >= 0 && s->current_row < held) {
    KQSQLNextBlockRow(s);
    return kOk;
  }
  // Saves a call: with the block used up and word 2 equal to 0, the end is known already.
  if (!s->fetch_index.empty() && s->current_row >= held && !block_more(s)) {
    end_of_data(s);
    return kNoData;
  }
  SqBlock index{}, data{};
  int16_t rows = 0;
  int32_t level = 0, error = 0;
  const int status = server_fetch(s, &index, &data, &rows, &level, &error);
  // A nonzero status means that the call failed, and the network record has the details. A nonzero
  // error is the server's own refusal.
  if (status != 0) {
    KQSQLPushDiag(s->call_diags, s->conn->network->error_state, s->conn->network->error_id, status, 0);
    return kError;
  }
  if (error != 0) {
    push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, error);
    return kError;
  }
  // A reply without rows is the end of the data, not an error.
  if (rows <= 0) {
    s->fetch_index.clear();
    end_of_data(s);
    return kNoData;
  }
  try {
    // A negative length counts as 0. For the index this gives an empty one, which the check below
    // refuses.
    s->fetch_index.assign(index.data, index.data + std::max(index.length, 0));
    s->fetch_data.assign(data.data, data.data + std::max(data.length, 0));
  } catch (const std::bad_alloc &) {
    return fail(s, KQMSG_ODB_NO_MEMORY);
  }
  // The row count arrives twice, from the call and in header word 0, and both must agree: the
  // check covers the first, while later fetches are limited by the second. On refusal both buffers
  // are emptied, so no later fetch serves rows from them.
  if (!check_fetch_block(s, rows) || block_rows(s) != rows) {
    s->fetch_index.clear();
    s->fetch_data.clear();
    push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, kBlockCorrupt);
    return kError;
  }
  s->current_row = 0;
  KQSQLNextBlockRow(s);
  return kOk;
}

// The driver writes into the buffers given to it with dm::bind_col; this copies each of them into
// the node's value, where the column callback finds it as it does for a server row.
KQ_EXPORT int KQSQLOdbcFetch(SqlStmtHandle *stmt) {
  SqlStmtHandle *s = valid_stmt(stmt);
  if (s == nullptr) return kInvalid;
  const int rc = dm::fetch(s->dm_stmt);
  if (rc == kNoData) {
    end_of_data(s);
    return kNoData;
  }
  if (rc != kOk && rc != kOkInfo) {
    push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, -1);
    return kError;
  }
  for (SqlColumnNode *col = s->columns; col != nullptr; col = col->next) {
    col->flags &= ~kColumnCut;
    // A column without a buffer was not given to the driver, so its value stays as it is.
    if (col->dm_buffer.empty()) continue;
    if (col->dm_indicator == kNullData) {
      // A null becomes a value of one character, the connection's null mark, which keeps it apart
      // from an empty text.
      col->value.assign(1, static_cast<char>(s->conn->null_mark));
      continue;
    }
    // Follows the width used in KQSQLBindCol, less one place for the terminator: with display
    // width 100 and a buffer of 51 bytes, at most 50 are taken.
    int64_t width = std::min<int64_t>(col->display_width, kOdbcColumnCap);
    if (col->program_type == kProgramBinary) width /= 2;
    width = std::min<int64_t>(width, static_cast<int64_t>(col->dm_buffer.size()) - 1);
    // Negative indicators other than null, such as the one for an unknown total length, give an
    // empty value.
    int64_t length = std::max<int64_t>(col->dm_indicator, 0);
    // The driver's information result belongs to the whole row, so each column of it that has a
    // buffer and is not null is marked as cut.
    if (rc == kOkInfo) {
      col->flags |= kColumnCut;
      length = std::min(length, width);
    }
    // For a cut value the indicator may hold the full length, beyond what the buffer contains, so
    // the copy is limited to the width.
    length = std::min(length, width);
    col->value.assign(reinterpret_cast<const char *>(col->dm_buffer.data()), static_cast<std::size_t>(length));
  }
  return kOk;
}

// Delivers one row: it checks the statement, brings the row into the column nodes by the route for
// the connection's kind, then has the callback move each value into its variable.
KQ_EXPORT int KQSQLFetch(SqlStmtHandle *stmt, OutputCallback column) {
  SqlStmtHandle *s = begin(stmt);
  if (s == nullptr || column == nullptr) return kInvalid;
  if (s->state == kStmtAllocated || s->state == kStmtPrepared || (s->call_flags & kCallInProgress))
    return fail(s, KQMSG_ODB_SEQUENCE);
  if (!(s->stmt_flags & kResultSet)) return fail(s, KQMSG_ODB_CURSOR_STATE);
  // Catches columns bound before the result was described, when KQSQLBindCol had no upper limit to
  // test against.
  for (const SqlColumnNode *col = s->columns; col != nullptr; col = col->next)
    if (col->bound != nullptr && static_cast<int32_t>(col->number) > s->result_columns)
      return fail(s, KQMSG_ODB_BAD_COLUMN);
  // Stands before the reset below: end_of_data puts the state back to executed, which would
  // otherwise look like a first fetch.
  if (s->call_flags & kEndOfData) return kNoData;
  if (s->stmt_flags & kUnknownColumnType) return fail(s, KQMSG_ODB_UNKNOWN_COLUMN_TYPE);
  SqlConnHandle *c = s->conn;
  // Rows must be read at the isolation level the statement was executed at. This holds for server
  // connections not under application control, and only for statements executed inside a
  // transaction.
  if (server_kind(c) && !(c->flags_b & kAppControlled) && s->exec_depth != 0 &&
      KQSQLIsolationLevel() != s->isolation) {
    push_pair_native(s->call_diags, KQMSG_ODB_GENERAL_ERROR, KQMSG_SQ_CURSOR_OTHER_LEVEL);
    return kError;
  }
  if (s->state == kStmtExecuted) {
    // The first fetch after an execution starts with no block held.
    s->fetch_index.clear();
    s->fetch_data.clear();
    s->current_row = -1;
  }
  int rc = kOk;
  if (server_kind(c))
    rc = KQSQLSrvFetchBlock(s);
  else if (odbc_kind(c))
    rc = KQSQLOdbcFetch(s);
  else
    return fail(s, KQMSG_ODB_NOT_CAPABLE);
  // At the end of the data or on an error no callback runs, so the variables keep what they held.
  if (rc != kOk) return rc;
  int result = kOk;
  for (SqlColumnNode *col = s->columns; col != nullptr; col = col->next) {
    // Columns that were described but not bound are fetched with the row and then passed over
    // here.
    if (col->bound == nullptr || (col->flags & kColumnUnbound)) continue;
    const int r = column(s, col);
    // The callback goes on to the remaining columns after a failure. The last nonzero result is
    // returned, except that kError is never replaced: kOkInfo, kError, kOkInfo gives kError.
    if (r != 0 && result != kError) result = r;
  }
  // Set even if a callback failed, because the row has been consumed and the next call goes on to
  // the following one.
  s->state = kStmtFetched;
  return result;
}
}
