// Record lists: select lists whose entries are binary row records, one key
// per table reference of a block, behind a header naming the tables
// (docs/select_sort_formats.md). The writer makes the header and the rows
// of a block's current rows; the reader takes them back from the list's
// memory or its spill file through a buffer of SELBUF_MAX bytes, and loads
// a row into the block's table references.
//
// Every 16-bit number is big-endian. Rows are read by their lengths, never
// split at a newline or a mark, so keys of any bytes come back whole.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "exec/row_internal.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/le_coding.h"
#include "velmora/message_numbers.h"
#include "velmora/mf.h"
#include "velmora/query_columns.h"
#include "velmora/query_engine.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"

namespace velmora::query {
namespace {

// Reader flags.
constexpr uint32_t kEofSeen = 0x1;
constexpr uint32_t kAtEnd = 0x2;
constexpr uint32_t kMemoryCopy = 0x4;
constexpr uint32_t kStarted = 0x8;
constexpr uint32_t kEmpty = 0x10;

constexpr int32_t kMaxField16 = 0xFFFF;

// The list the reader works on.
sellist *g_current = nullptr;

// The key a table reference had before the row just read, so that a
// record shared by consecutive rows is read once.
std::string g_prev_key;
bool g_prev_valid = false;

void put16(std::string &out, uint32_t v) {
  out += static_cast<char>((v >> 8) & 0xFF);
  out += static_cast<char>(v & 0xFF);
}

int32_t buffer_size() {
  return SELBUF_MAX > 0 ? SELBUF_MAX : 4096;
}

void start_reader(sellist *l) {
  l->sl_rflags |= kStarted;
  if (l->sl_mf == nullptr) {
    const int32_t n = l->sl_used > 0 ? l->sl_used : 0;
    if (l->sl_rcap < n || l->sl_rbuf == nullptr) {
      KQfree(l->sl_rbuf);
      l->sl_rbuf = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n > 0 ? n : 1)));
      l->sl_rcap = n > 0 ? n : 1;
    }
    if (n > 0) std::memcpy(l->sl_rbuf, l->sl_buf, static_cast<size_t>(n));
    l->sl_rflags |= kEofSeen | kMemoryCopy;
    l->sl_ravail = n;
    l->sl_rpos = 0;
    if (n == 0) l->sl_rflags |= kAtEnd | kEmpty;
    return;
  }
  const int32_t cap = buffer_size();
  if (l->sl_rcap < cap || l->sl_rbuf == nullptr) {
    KQfree(l->sl_rbuf);
    l->sl_rbuf = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(cap)));
    l->sl_rcap = cap;
  }
  l->sl_ravail = 0;
  l->sl_rpos = 0;
}

// Moves what is left to the buffer's start and reads the spill file after
// it; a short read or the end of the file is remembered.
void refill(sellist *l) {
  if (l->sl_rpos > 0 && l->sl_ravail > 0)
    std::memmove(l->sl_rbuf, l->sl_rbuf + l->sl_rpos, static_cast<size_t>(l->sl_ravail));
  l->sl_rpos = 0;
  if (l->sl_mf == nullptr || (l->sl_rflags & kEofSeen)) return;
  if (MFcheck(l->sl_mf) != 0 || l->sl_mf->mf_stream == nullptr) {
    l->sl_rflags |= kEofSeen | kAtEnd;
    return;
  }
  const size_t room = static_cast<size_t>(l->sl_rcap - l->sl_ravail);
  const size_t got = std::fread(l->sl_rbuf + l->sl_ravail, 1, room, l->sl_mf->mf_stream);
  if (got < room) l->sl_rflags |= kEofSeen;
  if (got == 0) {
    l->sl_rflags |= kAtEnd;
    if (l->sl_ravail == 0) l->sl_rflags |= kEmpty;
  }
  l->sl_ravail += static_cast<int32_t>(got);
}

// Makes room for m bytes in a reader whose buffer may be smaller than one
// field (a key longer than SELBUF_MAX).
void ensure_capacity(sellist *l, int32_t m) {
  if (l->sl_rcap >= m + 2) return;
  auto *bigger = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(m + 2)));
  if (l->sl_ravail > 0) std::memcpy(bigger, l->sl_rbuf + l->sl_rpos, static_cast<size_t>(l->sl_ravail));
  KQfree(l->sl_rbuf);
  l->sl_rbuf = bigger;
  l->sl_rcap = m + 2;
  l->sl_rpos = 0;
}

bool at_end(const sellist *l) {
  return (l->sl_rflags & kAtEnd) != 0;
}

// Reads a length-prefixed key into out; false at the list's end.
bool read_key(std::string &out) {
  unsigned char b[2];
  ListRead(2, b); // the association row
  ListRead(2, b); // the second association position
  const int32_t k = ListRead(2, nullptr);
  if (g_current == nullptr || (at_end(g_current) && k == 0)) return false;
  out.assign(static_cast<size_t>(k), '\0');
  if (k > 0) ListRead(-k, reinterpret_cast<unsigned char *>(out.data()));
  return true;
}

// Copies n bytes into an owned buffer, keeping its block when it holds
// them with room bytes to spare.
void assign_owned(STR &buf, const unsigned char *src, std::size_t n, std::size_t room) {
  if (buf.data == nullptr || block_capacity(buf.data) < n + room) {
    KQfree(buf.data);
    buf.data = static_cast<unsigned char *>(KQmalloc(n + room));
  }
  if (n > 0) std::memcpy(buf.data, src, n);
  buf.length = static_cast<int32_t>(n);
}

void set_key(tableref *t, const unsigned char *key, std::size_t n) {
  if (n == 0) {
    KQfree(t->key_buf.data);
    t->key_buf = STR{0, nullptr};
  } else {
    assign_owned(t->key_buf, key, n, 0);
  }
  t->row_key = t->key_buf;
}

void set_key(tableref *t, const std::string &key) {
  set_key(t, reinterpret_cast<const unsigned char *>(key.data()), key.size());
}

// Loads a carried record into t's row (one spare byte after it).
void set_carried_record(tableref *t, const unsigned char *record, std::size_t n) {
  ClearColumnValues(static_cast<coldesc *>(t->columns));
  assign_owned(t->record_buf, record, n, 1);
  t->row_record = t->record_buf;
  t->needs[0] = 1;
}

// Reads the record of t's current key into its row: a key path's record is
// the key raised three levels; a missing record of an outer join's side is
// the null row, of a statement-layer row it sets *missing.
void read_record_by_key(const queryblock *block, tableref *t, int *missing) {
  KQfree(t->record_buf.data);
  t->record_buf = STR{0, nullptr};
  int status = 0;
  if (t->access == 'K') {
    STR r{t->row_key.length, static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(t->row_key.length) + 1))};
    if (r.length > 0) std::memcpy(r.data, t->row_key.data, static_cast<size_t>(r.length));
    for (int i = 0; i < 3; ++i)
      KQraise(r);
    t->record_buf = r;
  } else {
    t->record_buf = DMLReadRow(t, t->row_key, &status, 0);
  }
  t->row_record = t->record_buf;
  if (status & 1) {
    if (t->outer) {
      KQfree(t->record_buf.data);
      t->record_buf = STR{Sqlnulstr.length, static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(Sqlnulstr.length) + 1))};
      if (Sqlnulstr.length > 0) std::memcpy(t->record_buf.data, Sqlnulstr.data, static_cast<size_t>(Sqlnulstr.length));
      t->row_record = t->record_buf;
    } else if (missing != nullptr && block->stmt != nullptr && (block->stmt->flags & SQLSTMT_LAYER)) {
      *missing = 1;
    }
  }
}

// A table whose current record a kept-record row carries: one read whole
// (not a view's row, whose statement builds it, nor a partitioned file's).
bool carries_record(const tableref *t) {
  return t->needs[0] != 0 && t->row_record.data != nullptr && t->fd != nullptr &&
         t->fd->fd_type != FT_PARTITIONED && t->fd->fd_type != FT_TYPE41;
}

// A view's row: its statement built it, and no read by key builds it
// again (a view of DISTINCT values, of groups or without key columns has
// no key to read by), so every list row carries its record after its key.
bool carries_view_row(const tableref *t) {
  return t->fd != nullptr && t->fd->fd_type == FT_TYPE41;
}

// Reads a carried view row (its 32-bit length and bytes) from the current
// list into t.
void read_view_row(tableref *t) {
  unsigned char w[4];
  ListRead(-4, w);
  const uint32_t n = load_be32(w);
  std::string record(n, '\0');
  if (n > 0) ListRead(-static_cast<int32_t>(n), reinterpret_cast<unsigned char *>(record.data()));
  set_carried_record(t, reinterpret_cast<const unsigned char *>(record.data()), record.size());
}

} // namespace

std::string record_list_header(const queryblock *block) {
  std::string out;
  put16(out, RECLIST_MARK);
  put16(out, RECLIST_VERSION);
  int16_t n = 0;
  for (const tableref *t = block->tables; t != nullptr; t = t->next)
    ++n;
  put16(out, static_cast<uint32_t>(n));
  put16(out, 0);
  for (const tableref *t = block->tables; t != nullptr; t = t->next) {
    const int32_t len = t->name.length > 0 && t->name.length <= kMaxField16 ? t->name.length : 0;
    put16(out, static_cast<uint32_t>(len));
    if (len > 0) out.append(reinterpret_cast<const char *>(t->name.data), static_cast<size_t>(len));
    put16(out, 0);
    put16(out, 0);
  }
  return out;
}

namespace {

// One table's part of a list row: its association row, a spare word and
// its key; false (with the warning) when the key is too long for the list.
bool put_row_key(const tableref *t, std::string &out) {
  const int32_t k = t->row_key.length > 0 ? t->row_key.length : 0;
  if (k > kMaxField16) {
    warning(KQMSG_ID_TOO_LONG, k, kMaxField16);
    return false;
  }
  const uint32_t assoc = t->assoc_row > 0 && t->assoc_row <= kMaxField16 ? static_cast<uint32_t>(t->assoc_row) : 0;
  const char words[6] = {static_cast<char>(assoc >> 8), static_cast<char>(assoc & 0xFF), 0, 0,
                         static_cast<char>(k >> 8),     static_cast<char>(k & 0xFF)};
  out.append(words, sizeof words);
  if (k > 0) out.append(reinterpret_cast<const char *>(t->row_key.data), static_cast<size_t>(k));
  if (carries_view_row(t)) {
    const int32_t n = t->row_record.data != nullptr && t->row_record.length > 0 ? t->row_record.length : 0;
    unsigned char length[4];
    store_be32(length, static_cast<uint32_t>(n));
    out.append(reinterpret_cast<const char *>(length), sizeof length);
    if (n > 0) out.append(reinterpret_cast<const char *>(t->row_record.data), static_cast<size_t>(n));
  }
  return true;
}

} // namespace

bool record_list_row(const queryblock *block, std::string &out) {
  out.clear();
  for (const tableref *t = block->tables; t != nullptr; t = t->next)
    if (!put_row_key(t, out)) return false;
  return true;
}

bool kept_record_list_row(const queryblock *block, std::string &out) {
  out.clear();
  for (const tableref *t = block->tables; t != nullptr; t = t->next) {
    if (!put_row_key(t, out)) return false;
    if (!carries_record(t)) {
      out += '\0';
      continue;
    }
    const int32_t n = t->row_record.length > 0 ? t->row_record.length : 0;
    unsigned char head[5] = {1};
    store_be32(head + 1, static_cast<uint32_t>(n));
    out.append(reinterpret_cast<const char *>(head), sizeof head);
    if (n > 0) out.append(reinterpret_cast<const char *>(t->row_record.data), static_cast<size_t>(n));
  }
  return true;
}

namespace {

// The length of the kept-record row at p (without its separator) when
// all of it lies before end, else 0.
std::size_t kept_row_size(const queryblock *block, const unsigned char *p, const unsigned char *end) {
  const unsigned char *q = p;
  for (const tableref *t = block->tables; t != nullptr; t = t->next) {
    if (end - q < 7) return 0;
    const std::size_t k = static_cast<std::size_t>((q[4] << 8) | q[5]);
    q += 6;
    if (static_cast<std::size_t>(end - q) < k) return 0;
    q += k;
    if (carries_view_row(t)) {
      if (end - q < 4) return 0;
      const std::size_t v = load_be32(q);
      q += 4;
      if (static_cast<std::size_t>(end - q) < v) return 0;
      q += v;
    }
    if (end - q < 1) return 0;
    if (*q++ == 0) continue;
    if (end - q < 4) return 0;
    const std::size_t n = load_be32(q);
    q += 4;
    if (static_cast<std::size_t>(end - q) < n) return 0;
    q += n;
  }
  return static_cast<std::size_t>(q - p);
}

// Loads a kept-record row whose bytes were found whole at p.
void load_kept_row(queryblock *block, const unsigned char *p, int *missing) {
  for (tableref *t = block->tables; t != nullptr; t = t->next) {
    const std::size_t k = static_cast<std::size_t>((p[4] << 8) | p[5]);
    set_key(t, p + 6, k);
    p += 6 + k;
    if (carries_view_row(t)) {
      const std::size_t v = load_be32(p);
      set_carried_record(t, p + 4, v);
      p += 4 + v;
    }
    if (*p++ == 0) {
      if (!carries_view_row(t)) read_record_by_key(block, t, missing);
      continue;
    }
    const std::size_t n = load_be32(p);
    set_carried_record(t, p + 4, n);
    p += 4 + n;
  }
}

} // namespace

void load_list_row(queryblock *block, const unsigned char *row, std::size_t n, bool kept, int *missing) {
  if (missing != nullptr) *missing = 0;
  const unsigned char *const end = row + n;
  if (kept) {
    if (kept_row_size(block, row, end) != 0) load_kept_row(block, row, missing);
    return;
  }
  // Each table's key; a short row leaves the tables after it as they are,
  // as the list's end does.
  const unsigned char *p = row;
  for (tableref *t = block->tables; t != nullptr; t = t->next) {
    if (end - p < 6) return;
    const std::size_t k = static_cast<std::size_t>((p[4] << 8) | p[5]);
    if (static_cast<std::size_t>(end - p - 6) < k) return;
    set_key(t, p + 6, k);
    p += 6 + k;
    if (carries_view_row(t)) {
      if (end - p < 4 || static_cast<std::size_t>(end - p - 4) < load_be32(p)) return;
      const std::size_t v = load_be32(p);
      set_carried_record(t, p + 4, v);
      p += 4 + v;
      continue;
    }
    if (t->needs[1] == 0 && block->result_list != 0) {
      KQfree(t->record_buf.data);
      t->record_buf = STR{0, nullptr};
      t->row_record = STR{0, nullptr};
      continue;
    }
    read_record_by_key(block, t, missing);
  }
}

void read_kept_list_row(queryblock *block, sellist *list, int *missing) {
  if (missing != nullptr) *missing = 0;
  if (list != nullptr) g_current = list;
  sellist *l = g_current;
  if (l == nullptr) return;
  if (!(l->sl_rflags & kStarted)) start_reader(l);
  for (tableref *t = block->tables; t != nullptr; t = t->next) {
    std::string key;
    if (!read_key(key)) break;
    set_key(t, key);
    if (carries_view_row(t)) read_view_row(t);
    if (ListRead(1, nullptr) == 0) {
      if (carries_view_row(t)) continue;
      read_record_by_key(block, t, missing);
      continue;
    }
    unsigned char w[4];
    ListRead(-4, w);
    const int32_t n = static_cast<int32_t>(load_be32(w));
    ClearColumnValues(static_cast<coldesc *>(t->columns));
    KQfree(t->record_buf.data);
    t->record_buf = STR{n, static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n) + 1))};
    if (n > 0) ListRead(-n, t->record_buf.data);
    t->row_record = t->record_buf;
    t->needs[0] = 1;
  }
  g_prev_valid = false;
  ListRead(1, nullptr); // the row's separator
}

} // namespace velmora::query

using namespace velmora::query;

extern "C" {

KQ_EXPORT int32_t ListRead(int n, unsigned char *destination) {
  sellist *l = g_current;
  if (l == nullptr) return 0;
  const int32_t m = n < 0 ? -n : n;
  if (!(l->sl_rflags & kStarted)) start_reader(l);
  if (l->sl_ravail == 0 && (l->sl_rflags & kEofSeen)) {
    l->sl_rflags |= kAtEnd;
    return 0;
  }
  ensure_capacity(l, m);
  while (l->sl_ravail < m + 2 && !(l->sl_rflags & kEofSeen))
    refill(l);
  if (l->sl_ravail < m) {
    // A short list: what is there is dropped and the list is at its end.
    l->sl_ravail = 0;
    l->sl_rflags |= kAtEnd;
    if (destination != nullptr && m > 0) std::memset(destination, 0, static_cast<size_t>(m));
    return 0;
  }
  const unsigned char *p = l->sl_rbuf + l->sl_rpos;
  int32_t value = 0;
  if (n == 1) {
    value = p[0];
    if (destination != nullptr) destination[0] = p[0];
  } else if (n == 2) {
    value = (p[0] << 8) | p[1];
    if (destination != nullptr) std::memcpy(destination, p, 2);
  } else if (n == 4) {
    value = (p[2] << 8) | p[3];
    if (destination != nullptr) std::memcpy(destination, p, 4);
  } else if (destination != nullptr && m > 0) {
    std::memcpy(destination, p, static_cast<size_t>(m));
  }
  l->sl_rpos += m;
  l->sl_ravail -= m;
  if ((l->sl_rflags & kEofSeen) && l->sl_ravail == 0) l->sl_rflags |= kAtEnd;
  return value;
}

KQ_EXPORT int ListReadHeader(sellist *list) {
  if (list != nullptr) g_current = list;
  ListRead(2, nullptr); // the mark
  ListRead(2, nullptr); // the version
  const int32_t tables = ListRead(2, nullptr);
  const int32_t extra = ListRead(2, nullptr);
  for (int32_t i = 0; i < tables + extra && g_current != nullptr && !at_end(g_current); ++i) {
    const int32_t len = ListRead(2, nullptr);
    if (len > 0) {
      std::string skip(static_cast<size_t>(len), '\0');
      ListRead(-len, reinterpret_cast<unsigned char *>(skip.data()));
    }
    ListRead(2, nullptr);
    ListRead(2, nullptr);
  }
  return 0;
}

KQ_EXPORT int RewindSelect(sellist *list) {
  g_current = list;
  g_prev_valid = false;
  list->sl_rflags = 0;
  list->sl_ravail = 0;
  list->sl_rpos = 0;
  if (list->sl_mf == nullptr) {
    if (list->sl_buf != nullptr) list->sl_pos = list->sl_buf;
    return 0;
  }
  if (MFcheck(list->sl_mf) == 0 && list->sl_mf->mf_stream != nullptr) {
    while (std::fseek(list->sl_mf->mf_stream, 0, SEEK_SET) != 0 && errno == EINTR) {
    }
  }
  if (list->sl_hdr != nullptr) ListReadHeader(list);
  return 0;
}

KQ_EXPORT STR ReadListRow(queryblock *block, int raw, sellist *list, int *missing) {
  if (missing != nullptr) *missing = 0;
  if (list != nullptr) g_current = list;
  sellist *l = g_current;
  STR none{0, nullptr};
  if (l == nullptr) return none;
  if (!(l->sl_rflags & kStarted)) start_reader(l);
  if (raw) {
    // The row's bytes, read by their lengths, without the separator.
    std::string row;
    for (const tableref *t = block->tables; t != nullptr; t = t->next) {
      unsigned char w[6];
      ListRead(-6, w);
      const int32_t k = (w[4] << 8) | w[5];
      row.append(reinterpret_cast<const char *>(w), 6);
      if (k > 0) {
        std::string key(static_cast<size_t>(k), '\0');
        ListRead(-k, reinterpret_cast<unsigned char *>(key.data()));
        row += key;
      }
    }
    ListRead(1, nullptr);
    STR out{static_cast<int32_t>(row.size()), static_cast<unsigned char *>(KQmalloc(row.size() + 1))};
    if (!row.empty()) std::memcpy(out.data, row.data(), row.size());
    return out;
  }
  for (tableref *t = block->tables; t != nullptr; t = t->next) {
    std::string key;
    const std::string prev = t->row_key.length > 0
                                 ? std::string(reinterpret_cast<const char *>(t->row_key.data),
                                               static_cast<size_t>(t->row_key.length))
                                 : std::string();
    if (!read_key(key)) break;
    set_key(t, key);
    if (carries_view_row(t)) {
      read_view_row(t);
      continue;
    }
    if (t->needs[1] == 0 && block->result_list != 0) {
      KQfree(t->record_buf.data);
      t->record_buf = STR{0, nullptr};
      t->row_record = STR{0, nullptr};
      continue;
    }
    if (g_prev_valid && prev == key && t->row_record.data != nullptr) continue;
    read_record_by_key(block, t, missing);
  }
  g_prev_valid = !(l->sl_rflags & kEofSeen);
  ListRead(1, nullptr); // the row's separator
  return none;
}

KQ_EXPORT int ReportRecordList(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  stmthdr *h = cx.stmt != nullptr ? cx.stmt->header : block->header;
  sellist *l = h != nullptr ? h->record_list : nullptr;
  if (l == nullptr || (l->sl_buf == nullptr && l->sl_mf == nullptr)) return 0;
  RewindSelect(l);
  for (tableref *t = block->tables; t != nullptr; t = t->next)
    t->row_key = STR{0, nullptr};
  while (!at_end(l)) {
    for (tableref *t = block->tables; t != nullptr; t = t->next)
      ClearColumnValues(static_cast<coldesc *>(t->columns));
    ClearColumnValues(static_cast<coldesc *>(block->columns));
    ReadListRow(block, 0, l, nullptr);
    if (l->sl_rflags & kEmpty) break;
    ReportRow(block, STR{0, nullptr});
    if (at_end(l)) break;
  }
  return 0;
}

} // extern "C"
