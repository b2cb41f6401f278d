// Building, searching, matching and comparing strings: concat, multi_cat,
// str, space, quote, index, match, matchfield, compare.
//
// concat and multi_cat append to the result's own buffer when the result
// is their first operand, growing it by half again when it fills, so that a
// loop adding to one variable does not copy it on every pass.
#include <cstring>
#include <string>
#include <vector>

#include "string_frame.h"
#include "string_handlers.h"
#include "velmora/conv.h"
#include "velmora/dynarray.h"
#include "velmora/nlslocale.h"
#include "velmora/sortcmp.h"
#include "velmora/strtext.h"
#include "velmora/string_services.h"

namespace velmora::basic {
namespace {

constexpr uint32_t kCompareHookSlotBit = 1u << 1;
// multi_cat counts this many bytes for the text of a number.
constexpr int64_t kNumberTextEstimate = 25;

bool own_string(const vdesc *v) {
  return v->type == VD_STRING && v->owns == 1;
}

// The locale's compare hook, when the marked call is its to take: true with
// the answer in *result.
bool compare_hook(STR a, STR b, bool right, int32_t *result) {
  if (!(NLSon && NLSlcmode && (NLSHKflags & kCompareHookSlotBit))) return false;
  const uint32_t pair = 3u << kHookCompare, lower = 1u << kHookCompare;
  if ((KQstatusflags & pair) != lower) return false;
  KQstatusflags = (KQstatusflags & ~pair) | (lower << 1);
  int code = 0;
  const int answer = NLSHKcompare(a, b, right ? 1 : 0, 0, &code);
  if (code == -1) return false;
  if (code == 0) {
    *result = answer < 0 ? -1 : answer > 0 ? 1 : 0;
  } else {
    warning(KQMSG_COMPARE_HOOK);
    *result = -1;
  }
  return true;
}

} // namespace

void op_concat() {
  vdesc *a = fetch_slot(), *b = fetch_slot(), *r = fetch_slot();
  StringOperand x, y;
  if (!x.load(a) || !y.load(b)) return;
  if (x.null() || y.null()) return store_sqlnull(r);
  if (r == a && own_string(a) && !(b->type == VD_STRING && b->w1.data == a->w1.data)) {
    append_owned(a, y.view());
    return;
  }
  std::string out;
  out.reserve(static_cast<size_t>(x.size()) + static_cast<size_t>(y.size()));
  out.append(x.view());
  out.append(y.view());
  store_string(r, out);
}

void op_multi_cat() {
  const uint16_t k = fetch16();
  std::vector<vdesc *> parts(k);
  for (vdesc *&p : parts)
    p = fetch_slot();
  vdesc *r = fetch_slot();
  // The first pass: every type is checked, and the size estimated.
  int64_t estimate = 0;
  bool null = false, bad = false;
  for (vdesc *p : parts) {
    switch (p->type) {
    case VD_STRING:
      estimate += p->w0.len;
      break;
    case VD_DOUBLE:
    case VD_INTEGER:
      estimate += kNumberTextEstimate;
      break;
    case VD_UNASSIGNED:
      break;
    case VD_SQLNULL:
      null = true;
      break;
    default:
      bad = true;
      break;
    }
  }
  if (bad) return fatal(KQMSG_BAD_TYPE);
  if (null) return store_sqlnull(r);
  // Appending in place to the first operand, unless another operand is the
  // same variable (its text would move under the append).
  bool in_place = k > 0 && r == parts[0] && own_string(parts[0]) && parts[0]->w0.len > 0;
  for (size_t i = 1; in_place && i < parts.size(); ++i)
    in_place = parts[i] != parts[0];
  std::string out;
  if (!in_place) out.reserve(static_cast<size_t>(std::min<int64_t>(estimate, INT32_MAX)));
  for (size_t i = in_place ? 1 : 0; i < parts.size(); ++i) {
    StringOperand t;
    if (!t.load(parts[i])) return;
    if (in_place) {
      if (!append_owned(r, t.view())) return;
    } else {
      if (out.size() + static_cast<size_t>(t.size()) > INT32_MAX) return fatal(KQMSG_NO_MEMORY);
      out.append(t.view());
    }
  }
  if (!in_place) store_string(r, out);
}

void op_str() {
  vdesc *s = fetch_slot(), *n_v = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  int32_t n = 0;
  if (!t.load(s) || !int_operand(n_v, &n)) return;
  if (t.null()) return fatal(KQMSG_BAD_TYPE);
  STR out = str_repeat(t.str(), n);
  if (out.data == nullptr) return fatal(KQMSG_BAD_TYPE);
  adopt_string(r, out);
}

void op_space() {
  vdesc *n_v = fetch_slot(), *r = fetch_slot();
  int32_t n = 0;
  if (!int_operand(n_v, &n)) return;
  if (n < 1) return store_string(r, {});
  auto *b = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n)));
  if (b == nullptr) return fatal(KQMSG_NO_MEMORY);
  std::memset(b, ' ', static_cast<size_t>(n));
  adopt_string(r, STR{n, b});
}

void op_quote() {
  vdesc *s = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  if (!t.load(s)) return;
  if (t.null()) return store_sqlnull(r);
  const char q = variant_word() ? '\'' : '"';
  std::string out;
  out.reserve(static_cast<size_t>(t.size()) + 2);
  out.push_back(q);
  out.append(t.view());
  out.push_back(q);
  store_string(r, out);
}

void op_index() {
  vdesc *s = fetch_slot(), *sub_v = fetch_slot(), *n_v = fetch_slot(), *r = fetch_slot();
  StringOperand t, sub;
  int32_t n = 0;
  if (!t.load(s) || !sub.load(sub_v) || !int_operand(n_v, &n)) return;
  if (t.null() || sub.null()) return store_int(r, 0);
  if (sub.size() <= 0) return store_int(r, 1);
  if (n < 1 || t.size() <= 0) return store_int(r, 0);
  store_int(r, variant_word() ? sindexv(t.str(), sub.str(), n) : sindex(t.str(), sub.str(), n));
}

void op_match() {
  vdesc *s = fetch_slot(), *p = fetch_slot(), *r = fetch_slot();
  StringOperand t, pattern;
  if (!t.load(s) || !pattern.load(p)) return;
  if (t.null() || pattern.null()) return store_sqlnull(r);
  HookMark mark(kHookMatch);
  const int matched = STRmatches(t.str(), pattern.str());
  store_int(r, matched);
}

void op_matchfield() {
  vdesc *s = fetch_slot(), *p = fetch_slot(), *n_v = fetch_slot(), *r = fetch_slot();
  StringOperand t, pattern;
  int32_t n = 0;
  if (!t.load(s) || !pattern.load(p) || !int_operand(n_v, &n)) return;
  if (t.null() || pattern.null()) return store_string(r, {});
  HookMark mark(kHookMatch);
  int matched = 0;
  // With the configuration's match-field mode on, both forms use the
  // second pattern dialect.
  const bool second = conv_settings().pi_matchfield != 0;
  STR text = variant_word() && !second ? patmatchfield(t.str(), pattern.str(), n, &matched)
                                       : patmatch(t.str(), pattern.str(), n, &matched, second ? 1 : 0);
  adopt_string(r, text); // empty when s does not match or has no element n
}

void op_compare() {
  vdesc *a = fetch_slot(), *b = fetch_slot(), *j = fetch_slot(), *r = fetch_slot();
  StringOperand x, y, just;
  if (!x.load(a) || !y.load(b) || !just.load(j)) return;
  // The justification is an ordering code: the SQL null value has no
  // meaning there.
  if (just.null()) return fatal(KQMSG_BAD_TYPE);
  if (x.null() || y.null()) return store_sqlnull(r);
  bool right = false;
  const std::string_view jv = just.view();
  if (jv == "R") {
    right = true;
  } else if (!jv.empty() && jv != "L") {
    warning(KQMSG_BAD_JUSTIFICATION);
  }
  HookMark mark(kHookCompare);
  int32_t result = 0;
  if (compare_hook(x.str(), y.str(), right, &result)) return store_int(r, result);
  store_int(r, comp(x.str(), y.str(), right ? 1 : 0));
}

} // namespace velmora::basic
