// readnext: the next id of a select list, with the positions that may
// follow it (a value mark, the value position, a subvalue mark, the field
// number, a value mark, the subvalue position).
//
// From memory an id ends at a field mark; from a spill file at a newline
// or a carriage return plus newline (the carriage return dropped; one
// followed by anything else stays in the id). A value mark ends the id and
// starts the positions; the end of the data ends the last id.
//
// A list filled one group at a time is refilled at the end of its ids by
// the file selection, group after group and part after part, until its
// scan ends.
#include <cstdio>
#include <cstring>

#include "select_internal.h"
#include "select_spill.h"
#include "velmora/errors.h"
#include "velmora/file_select.h"
#include "velmora/mf.h"

namespace velmora::query {

bool refill_scan(sellist *l) {
  fdesc *file = l->sl_scanfile;
  if (file == nullptr) return false;
  const int32_t keep = l->sl_keep;
  for (;;) {
    const int32_t pass = l->sl_grplim, part = l->sl_part;
    fdesc *target = file;
    if (file->fd_type == FT_PARTITIONED)
      target = part < file->fd_nparts && file->fd_parts != nullptr ? file->fd_parts[part].fp_fd : nullptr;
    // The selection starts the list anew: the file waits aside meanwhile,
    // the position stays in the list for the selection to take.
    int r = -1;
    {
      struct Aside {
        sellist *l;
        fdesc *file;
        ~Aside() { l->sl_scanfile = file; }
      } aside{l, file};
      l->sl_scanfile = nullptr;
      if (target != nullptr) {
        DBselgrplim = pass;
        r = sselect(target, l, 0);
        DBselgrplim = -1;
      }
    }
    l->sl_part = part;
    l->sl_keep = keep;
    if (r == 0) {
      l->sl_grplim = 2;
      return true;
    }
    if (file->fd_type == FT_PARTITIONED && part + 1 < file->fd_nparts) {
      l->sl_part = part + 1;
      l->sl_grplim = 1;
      continue;
    }
    end_list_scan(l);
    l->sl_part = 0;
    l->sl_grplim = 0;
    return false;
  }
}
namespace {

constexpr int kEnd = -1;  // no more bytes
constexpr int kLine = -2; // the id's line has ended

// Bytes of a spill file through its stream.
struct FileSource {
  FILE *f;
  int next() {
    int c = getc_unlocked(f);
    if (c == EOF) return kEnd;
    if (c == '\n') return kLine;
    if (c == '\r') {
      int d = getc_unlocked(f);
      if (d == '\n') return kLine;
      if (d != EOF) ungetc(d, f);
    }
    return c;
  }
};

// Bytes of the in-memory buffer from the read position.
struct MemorySource {
  sellist *l;
  int next() {
    if (l->sl_pos >= l->sl_buf + l->sl_used) return kEnd;
    unsigned char c = *l->sl_pos++;
    return c == AM ? kLine : c;
  }
};

// The caller's growing buffer.
struct OutBuffer {
  unsigned char *p;
  int32_t cap;
  int32_t n = 0;
  void put(unsigned char c) {
    if (n >= cap) {
      cap += 80;
      p = static_cast<unsigned char *>(KQrealloc(p, static_cast<size_t>(cap)));
    }
    p[n++] = c;
  }
};

// Reads a decimal number up to a stop byte or the end of the line; other
// bytes are skipped. A minus sign makes it negative. Returns the byte that
// stopped it.
template <typename Src> int read_number(Src &src, int stop, int32_t &out) {
  int64_t v = 0;
  bool neg = false;
  for (;;) {
    int c = src.next();
    if (c == kEnd || c == kLine || c == stop) {
      out = static_cast<int32_t>(neg ? -v : v);
      return c;
    }
    if (c == '-' && v == 0) neg = true;
    if (c >= '0' && c <= '9' && v < 100000000000LL) v = v * 10 + (c - '0');
  }
}

// Reads one id into out; fills the positions when they follow. Returns
// how the id ended: kLine, kEnd or the value mark.
template <typename Src>
int read_id(Src &src, OutBuffer &out, int32_t *field, int32_t *value, int32_t *subvalue, bool &got_field) {
  int c;
  for (;;) {
    c = src.next();
    if (c == kEnd || c == kLine) return c;
    if (c == VM) break;
    out.put(static_cast<unsigned char>(c));
  }
  int32_t v = 0, f = 0, s = 0;
  int stop = read_number(src, SVM, v);
  *value = v;
  if (stop == SVM) {
    stop = read_number(src, VM, f);
    *field = f;
    got_field = true;
    if (stop == VM) {
      read_number(src, -100, s);
      *subvalue = s;
    }
  }
  return VM;
}

} // namespace
} // namespace velmora::query

using namespace velmora;
using namespace velmora::query;

extern "C" KQ_EXPORT STR readnext(sellist *list, int32_t *field, int32_t *value, int32_t *subvalue,
                                  int32_t *status, unsigned char **buffer, int32_t *capacity) {
  int32_t f_dummy, v_dummy, s_dummy, st_dummy;
  if (!field) field = &f_dummy;
  if (!value) value = &v_dummy;
  if (!subvalue) subvalue = &s_dummy;
  if (!status) status = &st_dummy;
  *field = *value = *subvalue = 0;
  last_field = -1;
  OutBuffer out{buffer ? *buffer : nullptr, buffer && capacity ? *capacity : 0};
  auto give_back = [&]() {
    if (buffer) *buffer = out.p;
    if (buffer && capacity) *capacity = out.cap;
    return STR{out.n, out.p};
  };
  if (list->sl_state == SEL_EMPTY) {
    *status = 1;
    return give_back();
  }
  if (list->sl_state == SEL_BUILDING && SELactivate(list, nullptr) != 0) {
    *status = 1;
    return give_back();
  }
  list->sl_state = SEL_READING;
  if (list->sl_mf != nullptr) spill_check(list);

  bool got_field = false;
  int ended;
  for (;;) {
    if (list->sl_mf != nullptr) {
      FileSource src{list->sl_mf->mf_stream};
      ended = read_id(src, out, field, value, subvalue, got_field);
    } else {
      MemorySource src{list};
      ended = list->sl_buf ? read_id(src, out, field, value, subvalue, got_field) : kEnd;
    }
    if (ended != kEnd || out.n != 0 || list->sl_scanfile == nullptr) break;
    // A file-scan list takes its next group.
    if (!refill_scan(list)) break;
    list->sl_state = SEL_READING;
    if (list->sl_mf != nullptr) spill_check(list);
  }
  if (ended == kEnd && out.n == 0) {
    *status = 1;
    if (!list->sl_keep) SELclose(list);
    return give_back();
  }
  last_field = got_field ? *field : 0;
  *status = 0;
  return give_back();
}
