// Element access in dynamic arrays: EXTRACT, REPLACE, INSERT and DELETE of
// a field, value or subvalue (the A<F,V,S> forms compile to the same
// opcodes), in both the plain and the i forms of REPLACE and INSERT. The
// array operand goes through ArrayText (dyn_frame.h).
#include <cstring>

#include "dyn_handlers.h"
#include "dyn_frame.h"
#include "string_frame.h"
#include "velmora/conv.h"
#include "velmora/dynarray.h"

namespace velmora::basic {
namespace {

constexpr unsigned char kFieldMark = 0xFE, kValueMark = 0xFD, kSubvalueMark = 0xFC;

struct Position {
  int32_t f = 0, v = 0, s = 0;
  bool load(vdesc *f_v, vdesc *v_v, vdesc *s_v) {
    return int_operand(f_v, &f) && int_operand(v_v, &v) && int_operand(s_v, &s);
  }
};

// The new element: its text, or the SQL null byte for the SQL null value.
bool element_operand(vdesc *x, StringOperand &t, std::string_view *out) {
  static const char kNullByte = static_cast<char>(0x80);
  if (!t.load(x)) return false;
  *out = t.null() ? std::string_view(&kNullByte, 1) : t.view();
  return true;
}

// A negative field appends one new field at the end of the array: a field
// mark unless the array is empty (or, in the plain form, already ends with
// one), then V - 1 value marks, S - 1 subvalue marks and the element.
std::string appended_field(std::string_view a, const Position &p, std::string_view x, bool twin) {
  std::string out(a);
  if (!a.empty() && (twin || static_cast<unsigned char>(a.back()) != kFieldMark))
    out.push_back(static_cast<char>(kFieldMark));
  out.append(p.v > 1 ? static_cast<size_t>(p.v - 1) : 0, static_cast<char>(kValueMark));
  out.append(p.s > 1 ? static_cast<size_t>(p.s - 1) : 0, static_cast<char>(kSubvalueMark));
  out.append(x);
  return out;
}

enum class Change { Replace, Insert };

void change_element(Change change, bool twin) {
  vdesc *a_v = fetch_slot(), *f_v = fetch_slot(), *v_v = fetch_slot(), *s_v = fetch_slot(),
        *x_v = fetch_slot(), *r = fetch_slot();
  ArrayText a;
  if (!a.load(a_v)) return;
  if (a.null()) return store_sqlnull(r);
  Position p;
  StringOperand xt;
  std::string_view x;
  if (!p.load(f_v, v_v, s_v) || !element_operand(x_v, xt, &x)) return;
  if (p.f < 0) {
    if (r == a_v && r->type == VD_STRING && r->owns != 0) {
      // Extends the variable's own buffer; its hint stays valid.
      const int32_t hint = r->cache_field;
      const int32_t hint_at = r->cache_start != nullptr ? static_cast<int32_t>(r->cache_start - r->w1.data) : -1;
      std::string tail = appended_field({}, p, x, true);
      if (!a.view().empty() && !twin && static_cast<unsigned char>(a.view().back()) == kFieldMark) tail.erase(0, 1);
      if (a.view().empty()) tail.erase(0, 1);
      if (!append_owned(r, tail)) return;
      r->flag = 0;
      r->w2.elems = nullptr; // the remove pointer
      if (hint_at >= 0) {
        r->cache_field = hint;
        r->cache_start = r->w1.data + hint_at;
      }
      return;
    }
    return store_string(r, appended_field(a.view(), p, x, twin));
  }
  STR e{static_cast<int32_t>(x.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(x.data()))};
  a.arm();
  STR out;
  if (change == Change::Replace) {
    // <0,0,0> puts the element in as a new field 1.
    if (p.f == 0 && p.v == 0 && p.s == 0)
      out = twin ? dyn_xiinsert(a.str(), 1, 0, 0, e) : dyn_xinsert(a.str(), 1, 0, 0, e);
    else
      out = twin ? dyn_xireplace(a.str(), p.f, p.v, p.s, &e) : dyn_xreplace(a.str(), p.f, p.v, p.s, &e);
  } else {
    out = twin ? dyn_xiinsert(a.str(), p.f, p.v, p.s, e) : dyn_xinsert(a.str(), p.f, p.v, p.s, e);
  }
  adopt_string(r, out);
}

} // namespace

void op_dyn_extract() {
  vdesc *a_v = fetch_slot(), *f_v = fetch_slot(), *v_v = fetch_slot(), *s_v = fetch_slot(), *r = fetch_slot();
  ArrayText a;
  Position p;
  if (!a.load(a_v) || !p.load(f_v, v_v, s_v)) return;
  if (a.null()) return store_sqlnull(r);
  if (p.f == 0 && p.v == 0 && p.s == 0) return store_string(r, {});
  a.arm();
  const STR e = dyn_xtract(a.str(), p.f, p.v, p.s);
  if (dyn_nullflag != 0) return store_sqlnull(r);
  store_string(r, view(e));
}

void op_dyn_replace() {
  change_element(Change::Replace, variant_word());
}
void op_dyn_ireplace() {
  change_element(Change::Replace, true);
}
void op_dyn_insert() {
  change_element(Change::Insert, variant_word());
}
void op_dyn_iinsert() {
  change_element(Change::Insert, true);
}

void op_dyn_delete() {
  vdesc *a_v = fetch_slot(), *f_v = fetch_slot(), *v_v = fetch_slot(), *s_v = fetch_slot(), *r = fetch_slot();
  ArrayText a;
  Position p;
  if (!a.load(a_v) || !p.load(f_v, v_v, s_v)) return;
  if (a.null()) return store_sqlnull(r);
  if (r == a_v && r->type == VD_STRING && r->owns != 0) {
    // Shortens the variable's own buffer; a hint beyond the new end goes.
    a.arm();
    const STR out = dyn_delete(a.str(), p.f, p.v, p.s);
    r->w0.len = out.length;
    r->flag = 0;
    r->w2.elems = nullptr; // the remove pointer
    if (r->cache_start != nullptr && r->cache_start > r->w1.data + r->w0.len) {
      r->cache_field = 0;
      r->cache_start = nullptr;
    }
    return;
  }
  STR copy = new_text(a.view());
  if (error_deferred()) return;
  int32_t hint_field = 0;
  unsigned char *hint_start = nullptr;
  dyn_setcache(&hint_field, &hint_start);
  copy = dyn_delete(copy, p.f, p.v, p.s);
  adopt_string(r, copy);
}

} // namespace velmora::basic
