// MATREAD and MATWRITE: a record's fields in the elements of a dimensioned
// matrix (elements 1 to rows x columns, element 0 the extra element) or of
// a run of variables made by fmake (its first rows x columns - 1 variables,
// the last one the extra element).
//
// MATREAD puts the fields in order into the elements and what does not fit
// (with its marks) into the extra element; INMAT() counts the fields placed
// (0 when the record did not fit a dimensioned matrix). MATWRITE joins the
// elements with field marks, trailing empty ones dropped unless the extra
// element holds text, which then follows the last mark.
#include <algorithm>
#include <cstring>
#include <string>

#include "file_statements.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/kqlock.h"
#include "velmora/strtext.h"
#include "velmora/tx.h"

namespace velmora::basic {

namespace {

constexpr unsigned char kFieldMark = 0xFE;

enum Op : unsigned {
  kMread = 127,
  kMreap = 480,
  kMreapu = 481,
  kXmreapu = 482,
  kMreadl = 403,
  kMreapl = 411,
  kXmreadu = 466,
  kXmreadl = 612,
  kXmreapl = 613,
};

// The filled elements and the extra element of a matrix operand.
struct Elements {
  vdesc *first = nullptr; // element 1 (a run's first variable)
  int32_t count = 0;      // N
  vdesc *extra = nullptr;
  bool run = false;
  vdesc *at(int32_t i) const { return first + (i - 1); } // 1-based
};

bool elements_of(vdesc *m, Elements *e) {
  const int64_t cells = static_cast<int64_t>(m->w0.rows) * m->w1.cols;
  if (m->type == VD_MATRIX) {
    e->first = m->w2.elems + 1;
    e->count = static_cast<int32_t>(cells);
    e->extra = m->w2.elems;
    return true;
  }
  if (m->type == VD_FILEMATRIX && cells >= 1) {
    e->first = m->w2.elems;
    e->count = static_cast<int32_t>(cells - 1);
    e->extra = m->w2.elems + e->count;
    e->run = true;
    return true;
  }
  return false;
}

bool shared_form() {
  const unsigned op = opcode();
  return op == kMreadl || op == kMreapl || op == kXmreadl || op == kXmreapl;
}
bool reap_form() {
  const unsigned op = opcode();
  return (op == kMreap && !variant()) || op == kMreapu || op == kMreapl || op == kXmreapu || op == kXmreapl;
}
bool level_aware() {
  const unsigned op = opcode();
  return op == kXmreadu || op == kXmreapu || op == kXmreadl || op == kXmreapl;
}
// The plain words of mread and mreap read without a lock; their variant
// words take an update lock and wait.
bool plain_read() {
  return (opcode() == kMread || opcode() == kMreap) && !variant();
}
bool locked_clause() {
  return variant() && opcode() != kMread && opcode() != kMreap;
}

void store_span(vdesc *target, const unsigned char *from, const unsigned char *to) {
  store_text(target, STR{static_cast<int32_t>(to - from), const_cast<unsigned char *>(from)}, false);
}

// Fills the elements from the record; returns INMAT().
int32_t fill(const Elements &e, STR rec) {
  const unsigned char *at = rec.data, *end = rec.data + (rec.length > 0 ? rec.length : 0);
  int32_t placed = 0, counted = 0;
  bool left_over = true;
  while (placed < e.count) {
    const auto *mark = at < end ? static_cast<const unsigned char *>(std::memchr(at, kFieldMark, end - at)) : nullptr;
    const unsigned char *stop = mark != nullptr ? mark : end;
    store_span(e.at(++placed), at, stop);
    if (mark == nullptr) {
      left_over = false;
      break;
    }
    at = mark + 1;
    if (at == end) {
      // A final mark counts one more (empty) field, except right after the
      // last element of a dimensioned matrix.
      if (placed < e.count || e.run) counted = 1;
      left_over = false;
      break;
    }
  }
  for (int32_t i = placed + 1; i <= e.count; ++i)
    store_empty(e.at(i));
  if (left_over && at < end) {
    store_span(e.extra, at, end);
    if (!e.run) return 0;
    return std::memchr(at, kFieldMark, end - at) != nullptr ? 0 : placed + 1;
  }
  store_empty(e.extra);
  return std::max(placed + counted, 1);
}

} // namespace

std::string element_text(vdesc *v) {
  if (v->type == VD_UNASSIGNED) return {};
  if (v->type != VD_STRING) {
    STR s = str_load(v);
    if (deferred()) return {};
    if (sl_tem == 1) {
      rel_var(v);
      str_store(s, v, 1);
      v->imark = 1;
    } else {
      return std::string(reinterpret_cast<const char *>(s.data), s.length > 0 ? static_cast<std::size_t>(s.length) : 0);
    }
  }
  return std::string(reinterpret_cast<const char *>(v->w1.data), v->w0.len > 0 ? static_cast<std::size_t>(v->w0.len) : 0);
}

bool empty_element(const vdesc *v) {
  return v->type == VD_UNASSIGNED || (v->type == VD_STRING && v->w0.len <= 0);
}

namespace {

std::string build_record(const Elements &e) {
  const bool extra = !empty_element(e.extra);
  int32_t last = e.count;
  if (!extra)
    while (last > 0 && empty_element(e.at(last)))
      --last;
  std::string rec;
  for (int32_t i = 1; i <= last; ++i) {
    rec += element_text(e.at(i));
    if (deferred()) return {};
    if (i < last || extra) rec += static_cast<char>(kFieldMark);
  }
  if (extra) rec += element_text(e.extra);
  return rec;
}

} // namespace

// mread, mreap, mreadu, mreapu, mreadl, mreapl and the level-aware forms:
// file, record id; the matrix.
void op_matread() {
  vdesc *file_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  vdesc *matrix = fetch_slot();
  STATUS = 0;
  fdesc *fd = nullptr;
  Text id;
  if (!file_and_id(file_v, id_v, fd, id)) return;
  Elements e;
  if (!elements_of(matrix, &e)) return fatal(KQMSG_BAD_TYPE);
  Text rec;
  int st = 0;
  const bool locking = !plain_read();
  const std::uint32_t lock = shared_form() ? kSharedLock : kUpdateLock;
  if (!locking) {
    if (TX_active != nullptr && !isolation_check(fd, id.str(), 1, true, false)) return;
    BasicRead br;
    rec.hold(DBread(fd, id.str(), &st), true);
  } else {
    if (TX_active != nullptr && TX_active->isolation == 4 && !isolation_check(fd, id.str(), 1, false, false))
      return;
    if (!locking_read(fd, id.str(), LockingRead{lock, level_aware(), locked_clause()}, &st, &rec)) return;
  }
  if (deferred()) return;
  if (st & kStFailures) {
    STATUS = read_failure_status(st);
    if (STATUS == 4) warning(KQMSG_RECORD_UNMAPPABLE, &id.str());
    R.cond = 0;
    INMAT = 0;
    return;
  }
  if (locking) {
    // An unusable file ends the statement without a message, whatever the
    // lock: it is not reported as a record locked by a stale holder.
    if (st == kStUnusable) fatal_error(KQMSG_BEFORE_IMAGE);
    R.lock_flag = (st & kStLocked) ? 1 : 0;
    if (st & kStLocked) STATUS = watchlock;
  }
  if (st & kStMissing) {
    R.cond = 0;
    INMAT = 0;
    if (reap_form()) {
      for (int32_t i = 1; i <= e.count; ++i)
        store_empty(e.at(i));
      store_empty(e.extra);
    }
    return;
  }
  R.cond = 1;
  INMAT = fill(e, rec.str());
}

// matwrite, matuwrite, matwrels, matuwrels, xmatwrite, xmatuwrite: the
// matrix, file, record id.
void op_matwrite() {
  vdesc *matrix = fetch_slot();
  vdesc *file_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  const UpdateForm &f = update_form();
  fdesc *fd = nullptr;
  Text id;
  if (!file_and_id(file_v, id_v, fd, id)) return;
  if (!fd->fd_isopen) return fatal(KQMSG_INDEX_NOT_OPEN);
  Elements e;
  if (!elements_of(matrix, &e)) return fatal(KQMSG_BAD_TYPE);
  const std::string rec = build_record(e);
  if (deferred()) return;
  if (!isolation_check(fd, id.str(), 2, true, false)) return;
  if (f.level_aware && !level_aware_steps(fd, id, false)) return;
  const STR r{static_cast<int32_t>(rec.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(rec.data()))};
  after_write(write_record(fd, id, r, f.keep_lock), id, WriteKind::Matrix);
}

} // namespace velmora::basic
