// Substrings: len, lendp, left, right, mid, the substring assignments
// mid_store, mid_istore and right_store, and col1, col2.
//
// Positions count characters (bytes with NLS off, whole characters of the
// internal form with it on), so a result never begins or ends inside a
// character. The assignments edit the target's own buffer when it owns
// one.
#include <algorithm>
#include <string>

#include "string_frame.h"
#include "string_handlers.h"
#include "velmora/nlslocale.h"
#include "velmora/nlsmap.h"

namespace velmora::basic {
namespace {

constexpr uint32_t kDisplayHookSlotBit = 1u << 5;
constexpr char kBlank = ' ';

// Characters [first, first + count) of s (0-based, clipped to the text).
std::string_view chars(STR s, int64_t first, int64_t count) {
  if (count <= 0 || first < 0) return {};
  const int32_t a = char_offset(s, first);
  const int32_t b = char_offset(s, first + count);
  return view(s).substr(static_cast<size_t>(a), static_cast<size_t>(b - a));
}

// The first n characters of value, followed by blanks up to n characters.
std::string fitted(STR value, int64_t n) {
  std::string out(chars(value, 0, n));
  const int64_t have = char_count(STR{static_cast<int32_t>(out.size()),
                                      reinterpret_cast<unsigned char *>(out.data())});
  out.append(static_cast<size_t>(std::max<int64_t>(n - have, 0)), kBlank);
  return out;
}

// The target of a substring assignment: its text when the work begins, and
// the edit written back as a string (in the target's own buffer when it
// owns one, which then never moves unless it must grow).
class Target {
public:
  explicit Target(vdesc *t) : t_(t) {}
  bool load() { return text_.load(t_); }
  bool null() const { return text_.null(); }
  STR str() const { return text_.str(); }
  int32_t chars() const { return char_count(text_.str()); }

  // Replaces characters [first, first + count) (0-based) by ins.
  void replace(int64_t first, int64_t count, std::string_view ins) {
    const STR s = text_.str();
    const int32_t a = char_offset(s, first), b = char_offset(s, first + std::max<int64_t>(count, 0));
    if (t_->type == VD_STRING && t_->owns == 1) {
      STR edited = splice_owned(s, a, b, ins);
      t_->w0.len = edited.length;
      t_->w1.data = edited.data;
      t_->w2.elems = nullptr; // the remove pointer and field hint point at the old text
      t_->cache_field = 0;
      t_->cache_start = nullptr;
      t_->flag = 0;
      t_->imark = 1;
    } else {
      std::string out(view(s).substr(0, static_cast<size_t>(a)));
      out.append(ins);
      out.append(view(s).substr(static_cast<size_t>(b)));
      store_string(t_, out);
    }
    text_.load(t_); // the edited string, read in place
  }
  // Writes the text back as it stands (a number becomes its text).
  void keep() {
    if (t_->type != VD_STRING) store_string(t_, text_.view());
  }
  void make_null() { store_sqlnull(t_); }

private:
  vdesc *t_;
  StringOperand text_;
};

// The operands of a substring assignment: the target, the integers and the
// value, all converted before the edit.
// The value is copied: it may be the target's own text, which the edit
// moves.
struct Assignment {
  Target target;
  std::string value;
  int32_t a = 0, b = 0;
  explicit Assignment(vdesc *t) : target(t) {}
  // False when an error was deferred or the edit is done (SQL null).
  bool load(vdesc *a_v, vdesc *b_v, vdesc *value_v) {
    StringOperand v;
    if (!target.load()) return false;
    if (!int_operand(a_v, &a) || (b_v != nullptr && !int_operand(b_v, &b)) || !v.load(value_v)) return false;
    if (target.null() || v.null()) {
      target.make_null();
      return false;
    }
    value.assign(v.view());
    return true;
  }
  STR value_str() { return STR{static_cast<int32_t>(value.size()), reinterpret_cast<unsigned char *>(value.data())}; }
};

// MID_STORE, plain form: characters overwritten, the length in characters
// kept.
void mid_overwrite(Assignment &x) {
  const int64_t l = x.target.chars();
  int64_t start = std::max<int64_t>(x.a, 1), length = std::min<int64_t>(x.b, l - start + 1);
  if (length <= 0) return x.target.keep();
  x.target.replace(start - 1, length, fitted(x.value_str(), length));
}

// MID_STORE, variant form: the length can change; negative positions count
// from the end, and positions outside the text extend it with blanks.
void mid_replace(Assignment &x) {
  int64_t l = x.target.chars();
  int64_t start = x.a, length = x.b;
  std::string front;
  if (start == 0) start = 1;
  if (start < 0 && -start <= l) {
    start = l + start + 1;
    if (length == 0) ++start; // inserted after that character
  } else if (start < 0) {
    const int64_t width = length == 0 ? -start - 1 : -start;
    front.assign(static_cast<size_t>(width - l), kBlank);
    start = 1;
  }
  if (!front.empty()) {
    x.target.replace(0, 0, front);
    l += static_cast<int64_t>(front.size());
  }
  if (length < 0) {
    const int64_t e = l + length + 1;
    if (e < start) {
      length = 0;
      ++start; // inserted after the start character
    } else {
      length = e - start + 1;
    }
  }
  if (start > l + 1) {
    x.target.replace(l, 0, std::string(static_cast<size_t>(start - 1 - l), kBlank));
    l = start - 1;
  }
  if (start > l) length = 0;
  length = std::min<int64_t>(length, l - start + 1);
  x.target.replace(start - 1, std::max<int64_t>(length, 0), x.value);
}

} // namespace

void op_len() {
  vdesc *s = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  if (!t.load(s)) return;
  if (t.null()) return store_int(r, 0);
  store_int(r, NLSon && !variant_word() ? char_count(t.str()) : t.size());
}

// LENDP: the display-length hook of the locale first, then the width under
// the named map.
void op_lendp() {
  vdesc *s = fetch_slot(), *m = fetch_slot(), *r = fetch_slot();
  StringOperand t, map;
  if (!t.load(s) || !map.load(m)) return;
  if (t.null()) return store_int(r, 0);
  if (NLSon && NLSlcmode && (NLSHKflags & kDisplayHookSlotBit)) {
    int code = 0;
    const int width = NLSHKdislen(t.str(), &code);
    if (code == 0) return store_int(r, width);
    if (code != -1) {
      warning(KQMSG_DISPLAY_HOOK);
      return store_int(r, 0);
    }
  }
  void *table = nullptr;
  // A SQL-null or empty map name stands for the printer's map.
  const std::string_view name = map.null() || map.size() <= 0 ? std::string_view("LPTR") : map.view();
  if (!display_map(name, &table)) return store_int(r, t.size());
  store_int(r, NLSDISlen(t.size(), t.data(), table));
}

void op_left() {
  vdesc *s = fetch_slot(), *n_v = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  int32_t n = 0;
  if (!t.load(s) || !int_operand(n_v, &n)) return;
  if (t.null()) return store_sqlnull(r);
  if (n >= 0) return store_string(r, chars(t.str(), 0, n));
  if (!variant_word()) return store_string(r, {});
  // Variant: -k keeps characters 1 to L - k + 1.
  const int64_t keep = static_cast<int64_t>(char_count(t.str())) + n + 1;
  store_string(r, keep > 0 ? chars(t.str(), 0, keep) : std::string_view());
}

void op_right() {
  vdesc *s = fetch_slot(), *n_v = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  int32_t n = 0;
  if (!t.load(s) || !int_operand(n_v, &n)) return;
  if (t.null()) return store_sqlnull(r);
  if (n <= 0) return store_string(r, {});
  const int32_t l = char_count(t.str());
  store_string(r, n >= l ? t.view() : chars(t.str(), l - n, n));
}

void op_mid() {
  vdesc *s = fetch_slot(), *start_v = fetch_slot(), *len_v = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  int32_t start32 = 0, len32 = 0;
  if (!t.load(s) || !int_operand(start_v, &start32) || !int_operand(len_v, &len32)) return;
  if (t.null()) return store_sqlnull(r);
  const int64_t l = char_count(t.str());
  int64_t start = start32, length = len32;
  if (!variant_word()) {
    if (length < 0 || start > l) return store_string(r, {});
    if (start < 1) start = 1;
    return store_string(r, chars(t.str(), start - 1, length));
  }
  if (start == 0) start = 1;
  if (start < 0) {
    start = l + start + 1;
    if (start < 1) return store_string(r, {});
  }
  if (length < 0) {
    const int64_t e = l + length + 1;
    if (e < start) return store_string(r, {});
    length = e - start + 1;
  }
  if (start > l) return store_string(r, {});
  store_string(r, chars(t.str(), start - 1, length));
}

void op_mid_store() {
  vdesc *t = fetch_slot(), *start = fetch_slot(), *length = fetch_slot(), *value = fetch_slot();
  Assignment x(t);
  if (!x.load(start, length, value)) return;
  if (variant_word())
    mid_replace(x);
  else
    mid_overwrite(x);
}

void op_mid_istore() {
  vdesc *t = fetch_slot(), *start_v = fetch_slot(), *length_v = fetch_slot(), *value = fetch_slot();
  Assignment x(t);
  if (!x.load(start_v, length_v, value)) return;
  const int64_t l = x.target.chars();
  int64_t start = std::max<int64_t>(x.a, 1), length = x.b;
  if (length < 0) return x.target.keep();
  if (start > l) {
    start = l + 1;
    length = 0;
  }
  length = std::min<int64_t>(length, l - start + 1);
  x.target.replace(start - 1, length, x.value);
}

void op_right_store() {
  vdesc *t = fetch_slot(), *n_v = fetch_slot(), *value = fetch_slot();
  Assignment x(t);
  if (!x.load(n_v, nullptr, value)) return;
  const int64_t l = x.target.chars(), n = x.a;
  if (n >= l) return x.target.replace(0, l, fitted(x.value_str(), l));
  if (n < 1) return x.target.keep();
  x.target.replace(l - n, n, fitted(x.value_str(), n));
}

void op_col1() {
  store_int(fetch_slot(), R.col1);
}

void op_col2() {
  store_int(fetch_slot(), R.col2);
}

} // namespace velmora::basic
