// The local Fetch call: rows of an executed query fetched through the
// statement layer into the call's index and data blocks (the session keeps
// both between calls and makes them anew only when their size changes). A
// row that does not fit waits for the next call.
#include <cstring>
#include <vector>

#include "call_cursors.h"
#include "local_frame.h"
#include "sq_internal.h"
#include "velmora/kqlock.h"
#include "velmora/message_numbers.h"
#include "velmora/sql_execute.h"
#include "velmora/sql_statement.h"
#include "velmora/tx.h"

namespace velmora::sqlclient {
namespace {

constexpr unsigned char kKindQuery = 'S';
// The statement layer's answers of a fetch.
constexpr int kNoMoreRows = -1;
constexpr int kEndOfGroup = -8;
constexpr int32_t kLockConflict = 950251;
// A cursor whose result is collected is closed when its first fetch meets
// a lock conflict.
constexpr uint32_t kCollectedResult = SQLSTMT_COLLECTED;
// Rows not ready are passed over while less than this part of the data
// block is used.
constexpr int32_t kPassOverPart = 4;
// Clients below this revision read the data block's full size.
constexpr int16_t kRevisionUsedLength = 5;

// The blocks the session keeps for the Fetch call.
struct FetchBuffers {
  std::vector<int32_t> index;
  std::vector<unsigned char> data;
};

FetchBuffers &buffers() {
  static FetchBuffers b;
  return b;
}

// Keeps a block's contents in the session's buffer of that size.
template <class T> T *keep(std::vector<T> &buffer, const std::vector<T> &contents, std::size_t size) {
  if (buffer.size() != size) buffer.assign(size, T{});
  if (!contents.empty()) std::memcpy(buffer.data(), contents.data(), contents.size() * sizeof(T));
  return buffer.data();
}

int32_t fetch_rows(SqlCursor *c, FetchBlocks &blocks, int32_t data_room) {
  // A query with result columns (a procedure's printed lines are one
  // described column).
  if (c->stmt.kind != kKindQuery || c->stmt.compiled == nullptr ||
      (c->stmt.compiled->outcols == nullptr && c->stmt.result_columns == 0))
    return KQMSG_SQ_NO_RESULT_COLUMNS;
  if (TX_active != nullptr) {
    if (c->tx_level < 0) return KQMSG_SQ_CURSOR_NO_LEVEL;
    if (c->tx_level != TX_active->level) return KQMSG_SQ_CURSOR_OTHER_LEVEL;
  }
  if (c->stmt.flags & SQLCURSOR_ROW_HELD) {
    if (!blocks.add_row(c->stmt.row.data, c->stmt.row.length)) return KQMSG_SQ_ROW_TOO_LARGE;
    c->stmt.flags &= ~SQLCURSOR_ROW_HELD;
  }
  for (;;) {
    const int r = StmtFetch(&c->stmt);
    if (r == kNoMoreRows) {
      blocks.set_more(false);
      return 0;
    }
    if (r == kEndOfGroup) {
      if (blocks.data_used() < data_room / kPassOverPart) continue;
      return 0;
    }
    if (r == kLockConflict) {
      if (blocks.rows() > 0) return 0;
      if (c->stmt.flags & kCollectedResult) StmtCloseCursor(&c->stmt, 1);
      return kLockConflict;
    }
    if (r != 0) return KQMSG_SQ_FETCH_FAILED;
    if (!blocks.add_row(c->stmt.row.data, c->stmt.row.length)) {
      // The row waits for the next call.
      c->stmt.flags |= SQLCURSOR_ROW_HELD;
      return blocks.rows() == 0 ? KQMSG_SQ_ROW_TOO_LARGE : 0;
    }
    // While a procedure call runs, one row per call.
    if (procedure_calls_running() != 0) return 0;
  }
}

} // namespace
} // namespace velmora::sqlclient

using namespace velmora::sqlclient;

extern "C" {

KQ_EXPORT int LS_SQFetch(int connection, int16_t cursor, int32_t bufsize, uint16_t slots, SqBlock *index,
                         SqBlock *data, int16_t *rows, int32_t *level, int32_t *error) {
  const int32_t data_room = bufsize > 0 ? bufsize : SQ_FETCH_DEFAULT_BUFFER;
  const int32_t index_room =
      SQ_FETCH_HEADER_BYTES + (slots == 0 ? SQ_FETCH_DEFAULT_INDEX : SQ_FETCH_ENTRY_BYTES * static_cast<int32_t>(slots));
  const int16_t revision = client_revision();
  *index = SqBlock{0, nullptr};
  *data = SqBlock{0, nullptr};
  *rows = 0;
  *level = current_level();
  FetchBlocks blocks(revision, data_room, index_room);
  CallFrame frame(connection, cursor);
  // A procedure call fetches through the cursor holding its result.
  *error = frame.run([&]() -> int32_t { return fetch_rows(result_cursor(frame.cursor()), blocks, data_room); });
  if (*error != 0) return 0;
  FetchBuffers &b = buffers();
  const std::vector<int32_t> &words = blocks.index();
  index->data = reinterpret_cast<unsigned char *>(
      keep(b.index, words, static_cast<std::size_t>(index_room) / sizeof(int32_t)));
  index->length = static_cast<int32_t>(words.size() * sizeof(int32_t));
  data->data = keep(b.data, blocks.data(), static_cast<std::size_t>(data_room));
  data->length = revision < kRevisionUsedLength ? data_room : blocks.data_used();
  *rows = static_cast<int16_t>(blocks.rows());
  return 0;
}

} // extern "C"
