// Walking a dynamic array with the remove pointer: REMOVE (forward, every
// mark from the segment mark down to 0xF8 a delimiter, or in the variant
// word only those down to the text mark), REVREMOVE (backward), SETREM and
// GETREM. The pointer lives in the string value; a variable that holds a
// number or nothing is first turned into a string so that it can carry one.
#include "dyn_frame.h"
#include "dyn_handlers.h"

namespace velmora::basic {
namespace {

constexpr int kLowestMark = 0xF8, kLowestMarkVariant = 0xFB;
constexpr unsigned char kSqlNullByte = 0x80;

// Makes the array variable a string: a number becomes its text, an
// unassigned variable the empty string after its warning. False when an
// error was deferred. The SQL null value is left to the caller.
bool as_string(vdesc *a) {
  if (a->type == VD_STRING || a->type == VD_SQLNULL) return true;
  StringOperand t;
  if (!t.load(a)) return false;
  store_string(a, t.view());
  return !error_deferred();
}

void store_element(vdesc *r, STR e) {
  if (e.length == 1 && e.data[0] == kSqlNullByte) return store_sqlnull(r);
  store_string(r, view(e));
}

bool is_mark(unsigned char b) {
  return b >= kLowestMark;
}

} // namespace

void op_remove() {
  vdesc *a = fetch_slot(), *d = fetch_slot(), *r = fetch_slot();
  if (!as_string(a)) return;
  if (a->type == VD_SQLNULL) {
    store_int(d, 0);
    return store_sqlnull(r);
  }
  const STR s{a->w0.len, a->w1.data};
  int32_t p = remove_pointer(a);
  const bool at_end = p >= s.length;
  int code = 0;
  const STR e = dyn_xremove(s, &p, &code, variant_word() ? kLowestMarkVariant : kLowestMark);
  // The end reached from the last byte or the end itself moves the
  // pointer one past the end, where it stays.
  if (at_end && p <= s.length) p = s.length + 1;
  set_remove_pointer(a, p);
  store_int(d, code);
  store_element(r, e);
}

void op_revremove() {
  vdesc *a = fetch_slot(), *d = fetch_slot(), *r = fetch_slot();
  if (!as_string(a)) return;
  if (a->type == VD_SQLNULL) {
    store_int(d, 0);
    return store_sqlnull(r);
  }
  const unsigned char *b = a->w1.data;
  const int32_t n = a->w0.len;
  int32_t p = remove_pointer(a);
  if (p > n + 1) p = n;
  if (p <= 1) {
    set_remove_pointer(a, 0);
    store_int(d, 0);
    return store_string(r, {});
  }
  // The element ends at the end of the string (pointer one past it) or
  // before the delimiter just before the pointer.
  const int32_t end = p == n + 1 ? n : p - 1;
  int32_t start = end;
  while (start > 0 && !is_mark(b[start - 1]))
    --start;
  set_remove_pointer(a, start);
  store_int(d, start > 0 ? 256 - b[start - 1] : 0);
  store_element(r, STR{end - start, const_cast<unsigned char *>(b + start)});
}

void op_setrem() {
  vdesc *p_v = fetch_slot(), *a = fetch_slot();
  int32_t p = 0;
  if (!int_operand(p_v, &p)) return;
  if (a->type == VD_SQLNULL) return fatal(KQMSG_BAD_TYPE);
  if (!as_string(a)) return;
  set_remove_pointer(a, p < 0 ? 0 : p > a->w0.len ? a->w0.len : p);
}

void op_getrem() {
  vdesc *a = fetch_slot(), *r = fetch_slot();
  if (!as_string(a)) return;
  store_int(r, a->type == VD_SQLNULL ? 0 : remove_pointer(a));
}

} // namespace velmora::basic
