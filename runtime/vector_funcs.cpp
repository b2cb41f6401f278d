// The vector engines: vec1, vec2, vec3, vec2num and vec_cast_value.
//
// Each walks its operands element by element (an element ends at a byte of
// 0xF7 or above) and builds the result in one growing buffer that is handed
// to the caller. Two operands of different shapes are paired level by
// level: an operand whose delimiter is coarser than the step's stays where
// it is and contributes an empty element (vec2num: 0, or 1 as a divisor),
// or its last element when marked for reuse.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "conv_internal.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/fmtmask.h"
#include "velmora/nlslocale.h"
#include "velmora/nlsmap.h"
#include "velmora/numbers.h"
#include "velmora/print.h"
#include "velmora/sortcmp.h"
#include "velmora/strtext.h"
#include "velmora/vector.h"

extern "C" {
KQ_EXPORT int32_t vec_conv_status = 0;
KQ_EXPORT int32_t vec_field_no = 0;
KQ_EXPORT int32_t vec_value_no = 0;
KQ_EXPORT int32_t vec_subvalue_no = 0;
KQ_EXPORT int vec_divide_option = 0;
}

namespace velmora::vec {
namespace {

constexpr int32_t kStartSize = 512;
constexpr int32_t kGrowStep = 256;
constexpr unsigned char kFirstDelimiter = 0xF7;
constexpr unsigned char kNullByte = SQLNULL_BYTE;
constexpr int kEndLevel = 8;       // vec2: the end of an array
constexpr int kNumEndLevel = 0xFF; // vec2num: the end counts as 0xFF
constexpr int kExactDigits = 15;   // from this many digits arithmetic is exact
constexpr int kPlainDecimals = 15; // decimals of a number rewritten from E form
constexpr int kMd0Decimals = 9;    // decimals handed to the MD0 rounding

constexpr uint32_t kCompareHookBit = 1u << NLSHK_COMPARE;
constexpr uint32_t kDislenHookBit = 1u << NLSHK_DISLEN;

// The status-word marks that tell ICONV, OCONV, FMT and TRIM that BASIC
// asked for them (bit pairs at 14, 16, 30 and 28).
constexpr int kMarkIconv = 14;
constexpr int kMarkOconv = 16;
constexpr int kMarkTrim = 28;
constexpr int kMarkFmt = 30;
constexpr uint32_t kFmtDisplay = 3; // the FMT mark with a display map in force

// The result buffer: starts at 512 bytes, grows 256 at a time, shrinks to
// its length when handed out.
class Out {
public:
  Out() : p_(static_cast<unsigned char *>(KQmalloc(kStartSize))), cap_(kStartSize) {}
  ~Out() { KQfree(p_); }
  Out(const Out &) = delete;
  Out &operator=(const Out &) = delete;

  void put(const unsigned char *s, int32_t n) {
    if (n <= 0) return;
    reserve(n);
    std::memcpy(p_ + len_, s, static_cast<size_t>(n));
    len_ += n;
  }
  void put(STR s) { put(s.data, s.length); }
  void put(std::string_view s) {
    put(reinterpret_cast<const unsigned char *>(s.data()), static_cast<int32_t>(s.size()));
  }
  void byte(unsigned char c) { put(&c, 1); }
  void null() { byte(kNullByte); }
  STR release() {
    STR r{len_, nullptr};
    if (len_ == 0) {
      KQfree(p_);
      r.data = static_cast<unsigned char *>(KQmalloc(0));
    } else {
      r.data = static_cast<unsigned char *>(KQrealloc(p_, static_cast<size_t>(len_)));
    }
    p_ = nullptr;
    len_ = cap_ = 0;
    return r;
  }

private:
  void reserve(int32_t n) {
    if (len_ + n <= cap_) return;
    int32_t want = cap_;
    while (want < len_ + n)
      want += kGrowStep;
    p_ = static_cast<unsigned char *>(KQrealloc(p_, static_cast<size_t>(want)));
    cap_ = want;
  }
  unsigned char *p_;
  int32_t len_ = 0;
  int32_t cap_;
};

STR view(std::string_view s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}
std::string_view sv(STR s) {
  return s.length > 0
             ? std::string_view(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
             : std::string_view();
}

bool is_null(STR e) {
  return e.length == 1 && e.data[0] == kNullByte;
}

// A number read from an element.
struct Num {
  bool numeric = false;
  bool is_int = false;
  int32_t i = 0;
  double d = 0;
  double value() const { return is_int ? i : d; }
};
Num read_num(STR e) {
  Num n;
  unsigned char *stop = nullptr;
  n.is_int = stfori(e, &n.i, &n.d, &stop) == 1;
  n.numeric = stop == nullptr;
  if (!n.numeric) n.is_int = false;
  return n;
}

int digit_count(STR e) {
  int n = 0;
  for (int32_t k = 0; k < e.length; ++k)
    if (e.data[k] >= '0' && e.data[k] <= '9') ++n;
  return n;
}

// An integer text: optional sign and digits only.
bool integer_text(STR e) {
  int32_t k = 0;
  if (k < e.length && (e.data[k] == '-' || e.data[k] == '+')) ++k;
  if (k >= e.length) return false;
  for (; k < e.length; ++k)
    if (e.data[k] < '0' || e.data[k] > '9') return false;
  return true;
}

STR double_text(double x, int precision) {
  return dtoa(x, precision < 0 ? 0 : precision, 1, 1);
}

// The truth of an element in the three-valued logic: true for a number
// other than 0 or a non-numeric text that is not empty.
bool truth(STR e) {
  if (e.length <= 0) return false;
  Num n = read_num(e);
  return !n.numeric || n.value() != 0;
}

// Sets a two-bit "requested by BASIC" mark in the status word for one call
// when NLS and the locale mode are on, and clears it afterwards.
class StatusMark {
public:
  // always: set whenever NLS is on, whatever the locale mode.
  StatusMark(int shift, uint32_t value, bool always = false)
      : shift_(shift), on_(NLSon && (NLSlcmode || always)) {
    if (on_) KQstatusflags = (KQstatusflags & ~(3u << shift_)) | (value << shift_);
  }
  ~StatusMark() {
    if (on_) KQstatusflags &= ~(3u << shift_);
  }
  StatusMark(const StatusMark &) = delete;
  StatusMark &operator=(const StatusMark &) = delete;

private:
  int shift_;
  bool on_;
};

STR call_conv(STR e, STR code, bool input, int32_t *status) {
  StatusMark mark(input ? kMarkIconv : kMarkOconv, 1);
  return input ? kq_iconv(e, code, status) : oconv(e, code, status);
}

// A number in E form rewritten in plain decimal with up to 15 decimals.
std::string plain_decimal(STR e) {
  Num n = read_num(e);
  if (!n.numeric) return std::string(sv(e));
  STR t = dtoa(n.value(), kPlainDecimals, 1, 1);
  return std::string(sv(t));
}

bool holds_exponent(STR e) {
  for (int32_t k = 0; k < e.length; ++k)
    if (e.data[k] == 'e' || e.data[k] == 'E') return true;
  return false;
}

// Negation or absolute value of one element.
void neg_abs(Out &out, STR e, bool negate) {
  Num n = read_num(e);
  if (!n.numeric) {
    warning(KQMSG_NOT_NUMERIC);
    out.byte('0');
    return;
  }
  if (integer_text(e) && digit_count(e) >= kExactDigits) {
    out.put(negate ? STRnegate(e) : STRabs(e));
    return;
  }
  if (n.is_int) {
    int64_t v = n.i;
    v = negate ? -v : (v < 0 ? -v : v);
    out.put(sv(numbertoa(v)));
    return;
  }
  double x = negate ? -n.d : std::fabs(n.d);
  out.put(double_text(x, basic_precision()));
}

// Characters of an element (bytes with NLS off).
int32_t char_count(STR e) {
  if (e.length <= 0) return 0;
  return NLSon ? NLSSTRlen(e.length, e.data) : e.length;
}

// Substring by start (1-based) and length in characters (bytes with NLS
// off); empty when the start lies beyond the element.
STR substring(STR e, int32_t start, int32_t length, bool bytes) {
  if (start < 1) start = 1;
  if (length < 0) length = 0;
  if (e.length <= 0 || length == 0) return STR{0, nullptr};
  if (bytes || !NLSon) {
    if (start > e.length) return STR{0, nullptr};
    int32_t n = std::min<int64_t>(length, e.length - (start - 1));
    return STR{n, e.data + start - 1};
  }
  unsigned char *s = NLScharfwd(e.length, e.data, start - 1);
  unsigned char *end = e.data + e.length;
  if (s == nullptr || s >= end) return STR{0, nullptr};
  unsigned char *t = NLScharfwd(static_cast<int>(end - s), s, length);
  if (t == nullptr || t > end) t = end;
  return STR{static_cast<int32_t>(t - s), s};
}

// The display map of a vec_lendp call: the map the text argument names,
// resolved for the print channel given as the first number (an empty name
// stands for the printer's map "LPTR"). Looked up once per call.
struct DisplayMap {
  bool found = false;
  void *map = nullptr; // the output table; null measures in characters
};

DisplayMap display_map(STR name, int32_t channel) {
  DisplayMap m;
  if (!NLSon) return m;
  static const unsigned char kPrinter[] = {'L', 'P', 'T', 'R'};
  const STR wanted = name.length > 0 ? name : STR{4, const_cast<unsigned char *>(kPrinter)};
  STR device = NLSget_devmap(wanted, channel);
  m.found = NLSfindmap(device.length, reinterpret_cast<const char *>(device.data), nullptr, &m.map, nullptr) == 0;
  KQfree(device.data);
  if (!m.found) m.map = nullptr;
  return m;
}

// The display width of one element: the locale's display-length hook when
// it takes the element, else the width under the map (characters without
// one; bytes with NLS off).
void display_width(Out &out, STR e, const DisplayMap &dm) {
  if (NLSon && NLSlcmode && (NLSHKflags & kDislenHookBit)) {
    int code = 0;
    const int width = NLSHKdislen(e, &code);
    if (code == 0) return out.put(sv(kqitoa(width)));
    if (code != 1 && code != -1) {
      warning(KQMSG_DISPLAY_HOOK);
      return out.byte('0');
    }
  }
  if (!NLSon) return out.put(sv(kqitoa(e.length > 0 ? e.length : 0)));
  if (e.length <= 0) return out.byte('0');
  return out.put(sv(kqitoa(NLSDISlen(e.length, e.data, dm.map))));
}

void one_element(Out &out, STR e, STR text, int32_t n1, int32_t n2, int32_t n3, int op, const DisplayMap &dm) {
  const bool null = is_null(e);
  int32_t st = 0;
  switch (op) {
  case VEC_COUNT:
    if (null) return out.null();
    return out.put(sv(kqitoa(count(e, text))));
  case VEC_FIELD: {
    if (null && text.length == 1 && text.data[0] >= kFirstDelimiter) return out.null();
    int32_t s = 0, f = 0;
    return out.put(xfield(e, text, n2, n3, &s, &f));
  }
  case VEC_FMT: {
    if (null) return out.null();
    // The second number set: widths in display columns (vec_fmtdp with a
    // display map in force).
    StatusMark mark(kMarkFmt, n2 != 0 ? kFmtDisplay : 1, n2 != 0);
    int fs = 0;
    return out.put(format(e, text, &fs));
  }
  case VEC_ICONV:
  case VEC_OCONV:
    if (null) return out.null();
    out.put(call_conv(e, text, op == VEC_ICONV, &st));
    vec_conv_status = st;
    return;
  case VEC_INDEX:
    if (null) return out.byte('0');
    return out.put(sv(kqitoa(sindex(e, text, n2))));
  case VEC_NUM:
    if (null) return out.null();
    if (e.length <= 0) return out.byte('1');
    return out.byte(read_num(e).numeric ? '1' : '0');
  case VEC_STR:
    if (null) return out.null();
    for (int32_t k = 0; k < n1; ++k)
      out.put(e);
    return;
  case VEC_TRIM:
  case VEC_TRIMF:
  case VEC_TRIMB: {
    StatusMark mark(kMarkTrim, 1);
    std::string copy(sv(e));
    STR t = view(copy);
    t = op == VEC_TRIM ? trim(t, 0) : op == VEC_TRIMF ? trimf(t, 0) : trimb(t, 0);
    return out.put(t);
  }
  case VEC_NOT: {
    if (null) return out.null();
    if (e.length <= 0) return out.byte('1');
    Num n = read_num(e);
    return out.byte(n.numeric && n.value() == 0 ? '1' : '0');
  }
  case VEC_LEN:
  case VEC_LEN_SQL:
    if (null) return op == VEC_LEN ? out.byte('0') : out.null();
    return out.put(sv(kqitoa(char_count(e))));
  case VEC_LENDP:
    if (null) return out.byte('0');
    return display_width(out, e, dm);
  case VEC_SEQ:
    if (null) return out.null();
    if (e.length <= 0) return out.byte('0');
    return out.put(sv(kqitoa(e.data[0])));
  case VEC_SPACE: {
    if (null) return fatal(KQMSG_BAD_TYPE);
    Num n = read_num(e);
    int64_t k = n.numeric ? static_cast<int64_t>(n.value()) : 0;
    for (; k > 0; --k)
      out.byte(' ');
    return;
  }
  case VEC_CHAR:
  case VEC_UNICHAR: {
    if (null) return out.null();
    Num n = read_num(e);
    if (!n.numeric) warning(KQMSG_NOT_NUMERIC);
    const int64_t v = n.numeric ? static_cast<int64_t>(n.value()) : 0;
    if (op == VEC_CHAR) return out.byte(static_cast<unsigned char>(v & 0xFF));
    unsigned char buf[8];
    int len = v < 0 || v > 0x10FFFF ? 0 : NLSuc2utf(static_cast<uint32_t>(v), buf);
    return out.put(buf, len);
  }
  case VEC_UNISEQ: {
    if (null) return out.null();
    if (e.length <= 0) return;
    uint32_t cp = 0;
    if (NLSutf2uc(e.data, &cp) <= 0) return;
    return out.put(sv(numbertoa(cp)));
  }
  case VEC_SUBSTR:
    if (null) return out.null();
    return out.put(substring(e, n1, n2, false));
  case VEC_NEG:
  case VEC_ABS:
    if (null) return out.null();
    return neg_abs(out, e, op == VEC_NEG);
  case VEC_ISNULL:
    return out.byte(null ? '1' : '0');
  case VEC_ICONV_OCONV: {
    if (null) return out.null();
    STR in = call_conv(e, text, true, &st);
    std::string keep(sv(in));
    out.put(call_conv(view(keep), text, false, &st));
    vec_conv_status = st;
    return;
  }
  case VEC_OCONV_ZERO: {
    static const unsigned char zero = '0';
    STR v = e.length <= 0 ? STR{1, const_cast<unsigned char *>(&zero)} : e;
    out.put(call_conv(v, text, false, &st));
    vec_conv_status = st;
    return;
  }
  case VEC_REPLACE:
    return out.put(text);
  case VEC_ICONV_EXP: {
    if (null) return out.null();
    STR r = call_conv(e, text, true, &st);
    if (st != 0 && holds_exponent(e)) {
      std::string plain = plain_decimal(e);
      r = call_conv(view(plain), text, true, &st);
    }
    out.put(r);
    vec_conv_status = st;
    return;
  }
  case VEC_EMPTY_TO_NULL:
    if (e.length <= 0) return out.null();
    return out.put(e);
  case VEC_NULL_TO_EMPTY:
    if (null) return;
    return out.put(e);
  case VEC_CAST: {
    if (null) return out.null();
    if (e.length <= 0) return;
    STR r = vec_cast_value(e, n1, text, n2, n3);
    out.put(r);
    KQfree(r.data);
    return;
  }
  default:
    return;
  }
}

// Advances the position counters past a delimiter.
void count_delimiter(unsigned char d) {
  if (d >= AM) {
    ++vec_field_no;
    vec_value_no = vec_subvalue_no = 1;
  } else if (d == VM) {
    ++vec_value_no;
    vec_subvalue_no = 1;
  } else {
    ++vec_subvalue_no;
  }
}

// One operand of a pairing walk.
struct Operand {
  STR array;
  int32_t pos = 0; // start of the next element
  STR element{0, nullptr};
  STR last{0, nullptr}; // the element of the last step it moved
  int level = 0;
  bool fresh = true;
  bool reuse = false;
  bool byte_levels = false; // vec2num: levels are byte values

  void next() {
    const unsigned char *p = array.data;
    int32_t e = pos;
    while (e < array.length && p[e] < kFirstDelimiter)
      ++e;
    element = STR{e - pos, array.data ? array.data + pos : nullptr};
    last = element;
    if (e >= array.length) {
      level = byte_levels ? kNumEndLevel : kEndLevel;
    } else {
      const unsigned char d = p[e];
      level = byte_levels ? d : (d == kFirstDelimiter ? 7 : d & 7);
    }
    pos = e + 1;
    fresh = true;
  }
  // The element of the current step: its own when it moved, else the last
  // one when reused, else absent.
  bool present() const { return fresh || reuse; }
  STR current() const { return fresh ? element : reuse ? last : STR{0, nullptr}; }
};

void start(Operand &o, STR a, int reuse, bool byte_levels) {
  o.array = a.length > 0 ? a : STR{0, nullptr};
  o.reuse = reuse != 0;
  o.byte_levels = byte_levels;
  o.next();
}

// Ends a step: appends the step's delimiter and moves the operands at its
// level. Returns false when the result is complete.
template <size_t N> bool step(Out &out, Operand (&ops)[N], bool byte_levels) {
  int lvl = ops[0].level;
  for (auto &o : ops)
    lvl = std::min(lvl, o.level);
  if (lvl == (byte_levels ? kNumEndLevel : kEndLevel)) return false;
  out.byte(static_cast<unsigned char>(byte_levels ? lvl : 0xF8 + lvl));
  for (auto &o : ops) {
    if (o.level == lvl)
      o.next();
    else
      o.fresh = false;
  }
  return true;
}

bool compare_holds(int op, int c) {
  switch (op) {
  case VEC_EQ:
    return c == 0;
  case VEC_NE:
    return c != 0;
  case VEC_LE:
    return c <= 0;
  case VEC_LT:
    return c < 0;
  case VEC_GE:
    return c >= 0;
  default:
    return c > 0;
  }
}

void logic(Out &out, STR a, STR b, int op) {
  const bool na = is_null(a), nb = is_null(b);
  const bool ta = !na && truth(a), tb = !nb && truth(b);
  if (op == VEC_OR) {
    if (ta || tb) return out.byte('1');
    if (na || nb) return out.null();
    return out.byte('0');
  }
  if ((!na && !ta) || (!nb && !tb)) return out.byte('0');
  if (na || nb) return out.null();
  out.byte('1');
}

void pair_element(Out &out, STR a, STR b, STR c, int op, int mode) {
  switch (op) {
  case VEC_EQ:
  case VEC_NE:
  case VEC_LE:
  case VEC_LT:
  case VEC_GE:
  case VEC_GT: {
    if (is_null(a) || is_null(b)) return out.null();
    if (NLSon && NLSlcmode && (NLSHKflags & kCompareHookBit)) {
      // The locale first; a failure still gives its answer.
      const int relation = op - VEC_EQ + 1 + (mode & COMPARE_PRINTED);
      int order = 0;
      const int rc = NLSHKrelation(a, b, relation, basic_precision(), &order);
      if (rc == NLSREL_FAILED) warning(KQMSG_COMPARE_HOOK);
      if (rc != NLSREL_DECLINED) return out.byte(compare_holds(op, order) ? '1' : '0');
    }
    return out.byte(compare_holds(op, compare(a, b, mode)) ? '1' : '0');
  }
  case VEC_CAT:
    if (is_null(a) || is_null(b)) return out.null();
    out.put(a);
    return out.put(b);
  case VEC_SPLICE:
    if (is_null(a) || is_null(b) || is_null(c)) return out.null();
    out.put(a);
    out.put(c);
    return out.put(b);
  case VEC_TRIM:
  case VEC_TRIMF:
  case VEC_TRIMB: {
    if (is_null(a)) return out.null();
    std::string copy(sv(a));
    static const char *const kinds[] = {"B", "L", "T"};
    const char *kind = kinds[op == VEC_TRIM ? 0 : op == VEC_TRIMF ? 1 : 2];
    StatusMark mark(kMarkTrim, 1);
    STR ch{b.length > 0 ? 1 : 0, b.data};
    return out.put(ptrim(view(copy), ch, view(kind), 0));
  }
  case VEC_SUBSTR:
  case VEC_SUBSTR_SQL: {
    if (is_null(a)) return out.null();
    if (op == VEC_SUBSTR_SQL && (is_null(b) || is_null(c))) return out.null();
    int64_t st = STRtoi(b);
    int64_t len = STRtoi(c);
    if (op == VEC_SUBSTR_SQL) {
      if (c.length <= 0) len = a.length + (st < 0 ? -st : 0) + 1;
      if (st < 1) {
        len -= 1 - st;
        st = 1;
      }
    }
    if (st < 1) st = 1;
    if (len < 0) len = 0;
    if (st > a.length) return;
    const int64_t n = std::min<int64_t>(len, a.length - (st - 1));
    return out.put(a.data + st - 1, static_cast<int32_t>(n));
  }
  case VEC_OR:
  case VEC_AND:
    return logic(out, a, b, op);
  default:
    return;
  }
}

// vec2num: one pair of numbers.
void arith(Out &out, STR a, bool a_present, STR b, bool b_present, int op, int precision) {
  static const unsigned char zero = '0', one = '1';
  const bool divides = op == VEC_DIV || op == VEC_IDIV;
  if (!a_present) a = STR{1, const_cast<unsigned char *>(&zero)};
  if (!b_present) b = STR{1, const_cast<unsigned char *>(divides ? &one : &zero)};
  if (op == VEC_OR || op == VEC_AND) return logic(out, a, b, op);
  if (is_null(a) || is_null(b)) return out.null();
  // An empty element is the number 0 (a divisor under the divide option
  // stays non-numeric: it counts as 1).
  if (a.length <= 0) a = STR{1, const_cast<unsigned char *>(&zero)};
  if (b.length <= 0 && !(divides && vec_divide_option)) b = STR{1, const_cast<unsigned char *>(&zero)};
  Num x = read_num(a), y = read_num(b);
  if (!x.numeric) {
    warning(KQMSG_NOT_NUMERIC);
    x = Num{true, true, 0, 0};
    a = STR{1, const_cast<unsigned char *>(&zero)};
  }
  if (!y.numeric) {
    const bool as_one = divides && vec_divide_option;
    if (!as_one) warning(KQMSG_NOT_NUMERIC);
    y = Num{true, true, as_one ? 1 : 0, 0};
    b = STR{1, const_cast<unsigned char *>(as_one ? &one : &zero)};
  }
  const bool by_zero = (divides || op == VEC_MOD) && y.value() == 0;
  if (by_zero) {
    warning(KQMSG_DIVIDE_BY_ZERO);
    return out.byte('0');
  }
  // Long integers: exact decimal arithmetic when it is on.
  if (KQexactmode && op != VEC_DIV && integer_text(a) && integer_text(b) &&
      (digit_count(a) >= kExactDigits || digit_count(b) >= kExactDigits)) {
    const int dec = op == VEC_ADD   ? DEC_ADD
                    : op == VEC_SUB ? DEC_SUB
                    : op == VEC_MUL ? DEC_MUL
                    : op == VEC_MOD ? DEC_MOD
                                    : DEC_DIV;
    return out.put(STRdecarith(a, b, dec));
  }
  const int64_t limit_lo = std::numeric_limits<int32_t>::min(),
                limit_hi = std::numeric_limits<int32_t>::max();
  if (x.is_int && y.is_int) {
    int64_t r = 0;
    bool done = true;
    switch (op) {
    case VEC_ADD:
      r = int64_t{x.i} + y.i;
      break;
    case VEC_SUB:
      r = int64_t{x.i} - y.i;
      break;
    case VEC_MUL:
      done = x.i >= 0 && x.i <= 32767 && y.i >= 0 && y.i <= 32767;
      r = int64_t{x.i} * y.i;
      break;
    case VEC_IDIV:
      r = int64_t{x.i} / y.i;
      break;
    case VEC_MOD:
      r = int64_t{x.i} % y.i;
      break;
    default:
      done = false;
    }
    if (done && r >= limit_lo && r <= limit_hi) return out.put(sv(numbertoa(r)));
  }
  const double u = x.value(), v = y.value();
  switch (op) {
  case VEC_ADD:
    return out.put(double_text(u + v, precision));
  case VEC_SUB:
    return out.put(double_text(u - v, precision));
  case VEC_MUL:
    return out.put(double_text(u * v, precision));
  case VEC_DIV:
    return out.put(double_text(u / v, precision));
  case VEC_MOD:
    return out.put(double_text(u - std::trunc(u / v) * v, precision));
  case VEC_IDIV: {
    std::string q(sv(dtoa(u / v, kMd0Decimals, 1, 1)));
    return out.put(md0_ic(view(q)));
  }
  default:
    return;
  }
}

} // namespace
} // namespace velmora::vec

using namespace velmora::vec;

extern "C" {

KQ_EXPORT STR vec1(STR array, STR text, int32_t n1, int32_t n2, int32_t n3, int operation) {
  Out out;
  vec_field_no = vec_value_no = vec_subvalue_no = 1;
  if ((operation >= 28 && operation <= 30) || operation == 43) operation = 0;
  const unsigned char end_at = operation == VEC_REPLACE ? VM : kFirstDelimiter;
  const DisplayMap dm = operation == VEC_LENDP ? display_map(text, n1) : DisplayMap{};
  const unsigned char *p = array.length > 0 ? array.data : nullptr;
  const int32_t n = array.length > 0 ? array.length : 0;
  for (int32_t s = 0;;) {
    int32_t e = s;
    while (e < n && p[e] < end_at)
      ++e;
    one_element(out, STR{e - s, p ? const_cast<unsigned char *>(p) + s : nullptr}, text, n1, n2, n3,
                operation, dm);
    if (e >= n) break;
    out.byte(p[e]);
    count_delimiter(p[e]);
    s = e + 1;
  }
  vec_field_no = vec_value_no = vec_subvalue_no = 0;
  return out.release();
}

KQ_EXPORT STR vec2(STR array1, int reuse1, STR array3, STR array2, int reuse2, int operation, int mode) {
  Out out;
  const bool three = operation == VEC_SUBSTR || operation == VEC_SUBSTR_SQL;
  if (three) {
    // The substring forms pair the text with its start (array2) and length
    // (array3).
    Operand ops[3];
    start(ops[0], array1, reuse1, false);
    start(ops[1], array2, reuse2, false);
    start(ops[2], array3, 0, false);
    do {
      pair_element(out, ops[0].current(), ops[1].current(), ops[2].current(), operation, mode);
    } while (step(out, ops, false));
  } else {
    // Splice puts the whole of array3 (the separator) between each pair.
    const STR separator = operation == VEC_SPLICE ? array3 : STR{0, nullptr};
    Operand ops[2];
    start(ops[0], array1, reuse1, false);
    start(ops[1], array2, reuse2, false);
    do {
      pair_element(out, ops[0].current(), ops[1].current(), separator, operation, mode);
    } while (step(out, ops, false));
  }
  return out.release();
}

KQ_EXPORT STR vec2num(STR array1, int reuse1, STR array2, int reuse2, int operation, int precision) {
  Out out;
  Operand ops[2];
  start(ops[0], array1, reuse1, true);
  start(ops[1], array2, reuse2, true);
  do {
    arith(out, ops[0].current(), ops[0].present(), ops[1].current(), ops[1].present(), operation, precision);
  } while (step(out, ops, true));
  return out.release();
}

KQ_EXPORT STR vec3(STR condition, STR then_array, int reuse_then, STR else_array, int reuse_else) {
  Out out;
  struct Branch {
    STR a;
    int32_t pos = 0;
    STR prev{0, nullptr};
    bool reuse;
    // The bytes up to the next byte at or above the delimiter; a byte equal
    // to it is passed over.
    STR take(unsigned char delim) {
      int32_t e = pos;
      while (e < a.length && a.data[e] < delim)
        ++e;
      STR el{e - pos, a.length > 0 ? a.data + pos : nullptr};
      pos = e < a.length && a.data[e] == delim ? e + 1 : e;
      if (el.length == 0 && reuse) el = prev;
      prev = el;
      return el;
    }
  } then_b{then_array, 0, {0, nullptr}, reuse_then != 0},
      else_b{else_array, 0, {0, nullptr}, reuse_else != 0};
  unsigned char delim = AM;
  const int32_t n = condition.length > 0 ? condition.length : 0;
  for (int32_t s = 0;;) {
    int32_t e = s;
    while (e < n && condition.data[e] < kFirstDelimiter)
      ++e;
    STR c{e - s, n > 0 ? condition.data + s : nullptr};
    if (e < n) delim = condition.data[e];
    STR t = then_b.take(delim), f = else_b.take(delim);
    const bool yes = c.length > 0 && !is_null(c) && truth(c);
    out.put(yes ? t : f);
    if (e >= n) break;
    out.byte(delim);
    s = e + 1;
  }
  return out.release();
}

KQ_EXPORT STR vec_cast_value(STR element, int type, STR code, int keep, int kind) {
  Out out;
  auto fail = [&] {
    warning(KQMSG_CAST_FAILED);
    out.null();
  };
  std::string copy(sv(element));
  STR t = trim(view(copy), 0);
  int32_t st = 0;
  switch (type) {
  case 0:
  case 1:
  case 3:
  case 4:
  case 5:
  case 7:
  case 8: {
    if (!read_num(t).numeric || t.length <= 0) {
      fail();
      break;
    }
    STR r = kq_iconv(t, code, &st);
    if (st != 0 && holds_exponent(t)) {
      std::string plain = plain_decimal(t);
      r = kq_iconv(view(plain), code, &st);
    }
    out.put(st == 0 ? r : t);
    break;
  }
  case 2:
  case 6:
    if (keep) {
      out.put(element);
    } else if (kind == 'D' || kind == 'T') {
      const char *dflt = kind == 'D' ? "D" : "MTS";
      out.put(oconv(element, code.length > 0 ? code : view(dflt), &st));
    } else {
      out.put(element);
    }
    break;
  case 9: {
    int blanks = 0, slashes = 0, dashes = 0;
    for (int32_t k = 0; k < t.length; ++k) {
      blanks += t.data[k] == ' ';
      slashes += t.data[k] == '/';
      dashes += t.data[k] == '-';
    }
    if (dateform(t) && (blanks == 2 || slashes == 2 || dashes == 2))
      out.put(kq_iconv(t, code, &st));
    else if (integer_text(t))
      out.put(t);
    else
      fail();
    break;
  }
  case 10:
    if (timeform(t) && std::memchr(t.data, ':', static_cast<size_t>(t.length)) != nullptr)
      out.put(kq_iconv(t, code, &st));
    else if (integer_text(t))
      out.put(t);
    else
      fail();
    break;
  default:
    // No conversion is defined for other types: the element as it is.
    out.put(element);
    break;
  }
  return out.release();
}
}
