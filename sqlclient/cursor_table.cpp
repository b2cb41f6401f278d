// The cursor table of the local server calls: a growable array of cursor
// pointers (slots numbered from 1, an empty slot null), the count of
// cursors held, and the counter of generated names. The table is made on
// first use and freed with its last cursor.
#include "velmora/sql_cursor.h"

#include <cstdio>
#include <cstring>

#include "sq_internal.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"

extern "C" {
// The statement layer's free routine, installed by the session exports.
extern void (*hook_stmt_free)(void);
}

namespace {

using stmt_free_fn = int (*)(sqlstmt *);

struct CursorTable {
  SqlCursor **slots = nullptr;
  int capacity = 0;
  int count = 0;
  int next_name = 1;
  char generated[32] = {};
};

CursorTable table;

bool is_letter_or_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// The name's error, or 0 when it may name a new cursor.
int name_error(int32_t length, const unsigned char *name) {
  if (length > SQLCURSOR_NAME_MAX) return KQMSG_CURSOR_NAME_LONG;
  for (int32_t i = 0; i < length; ++i)
    if (!is_letter_or_digit(name[i])) return KQMSG_CURSOR_NAME_CHAR;
  if (CursorFindByName(length, name) != nullptr) return KQMSG_CURSOR_NAME_USED;
  return 0;
}

// The number of the first empty slot, the table grown by one step when none
// is empty; 0 when it cannot be made or grown (the table unchanged).
int free_slot() {
  for (int i = 0; i < table.capacity; ++i)
    if (table.slots[i] == nullptr) return i + 1;
  const int grown = table.capacity + SQLCURSOR_TABLE_STEP;
  void *p = KQrealloc(table.slots, sizeof(SqlCursor *) * static_cast<size_t>(grown));
  if (p == nullptr) return 0;
  table.slots = static_cast<SqlCursor **>(p);
  for (int i = table.capacity; i < grown; ++i)
    table.slots[i] = nullptr;
  const int first_new = table.capacity + 1;
  table.capacity = grown;
  return first_new;
}

void free_table() {
  KQfree(table.slots);
  table.slots = nullptr;
  table.capacity = 0;
}

} // namespace

namespace velmora::sqlclient {

int cursor_table_capacity() { return table.capacity; }
int cursor_table_count() { return table.count; }

void cursor_clear_messages(SqlCursor *cursor) {
  if (cursor == nullptr) return;
  if (cursor->msg_buffer != nullptr) KQfree(cursor->msg_buffer);
  cursor->msg_buffer = nullptr;
  cursor->msg_length = 0;
  cursor->msg_count = 0;
  cursor->msg_used = 0;
}

} // namespace velmora::sqlclient

extern "C" {

KQ_EXPORT STR CursorGenName(void) {
  const int n = std::snprintf(table.generated, sizeof table.generated, "SQLCURSOR%05d", table.next_name++);
  return STR{n, reinterpret_cast<unsigned char *>(table.generated)};
}

KQ_EXPORT SqlCursor *CursorAlloc(int32_t length, const unsigned char *name, int32_t *error, int32_t *number) {
  *error = 0;
  *number = 0;
  if (length < 0) length = 0;
  if (length > 0) {
    if (const int e = name_error(length, name); e != 0) {
      *error = e;
      return nullptr;
    }
  } else {
    const STR generated = CursorGenName();
    length = generated.length;
    name = generated.data;
  }
  velmora::CriticalSection hold;
  const bool had_table = table.slots != nullptr;
  const int slot = free_slot();
  if (slot == 0) return nullptr;
  auto *cursor = static_cast<SqlCursor *>(KQcalloc(1, sizeof(SqlCursor)));
  auto *copy = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(length)));
  if (cursor == nullptr || copy == nullptr) {
    KQfree(cursor);
    KQfree(copy);
    if (!had_table) free_table();
    return nullptr;
  }
  std::memcpy(copy, name, static_cast<size_t>(length));
  cursor->name = copy;
  cursor->name_length = length;
  cursor->state = SQLCURSOR_INITIAL;
  table.slots[slot - 1] = cursor;
  ++table.count;
  *number = slot;
  return cursor;
}

KQ_EXPORT SqlCursor *CursorByNumber(int32_t number) {
  if (table.slots == nullptr || number < 1 || number > table.capacity) return nullptr;
  return table.slots[number - 1];
}

KQ_EXPORT SqlCursor *CursorFindByName(int32_t length, const unsigned char *name) {
  for (int i = 0; i < table.capacity; ++i) {
    const SqlCursor *c = table.slots[i];
    if (c != nullptr && c->name_length == length && (length == 0 || std::memcmp(c->name, name, length) == 0))
      return table.slots[i];
  }
  return nullptr;
}

KQ_EXPORT int CursorFree(SqlCursor *cursor) {
  if (cursor == nullptr) return 0;
  velmora::CriticalSection hold;
  for (int i = 0; i < table.capacity; ++i) {
    if (table.slots[i] != cursor) continue;
    velmora::sqlclient::cursor_clear_messages(cursor);
    velmora::sqlclient::forget_open_cursor(cursor);
    KQfree(cursor->name);
    KQfree(cursor);
    table.slots[i] = nullptr;
    if (--table.count == 0) free_table();
    break;
  }
  return 0;
}

KQ_EXPORT int CursorCloseAll(void) {
  const auto stmt_free = reinterpret_cast<stmt_free_fn>(hook_stmt_free);
  for (int i = 0; table.count > 0 && i < table.capacity; ++i) {
    SqlCursor *c = table.slots[i];
    if (c == nullptr || (c->stmt.flags & SQLCURSOR_OPENED) == 0) continue;
    if ((c->state == SQLCURSOR_OPEN || c->state == SQLCURSOR_INITIAL) && stmt_free != nullptr) stmt_free(&c->stmt);
    CursorFree(c); // may free the table: the loop's test reads the count first
  }
  return 0;
}

} // extern "C"
