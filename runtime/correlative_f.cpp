// The F-correlative evaluator: a postfix program of ";"-ended tokens run on
// a stack of values against the current record.
//
// Arithmetic, comparison, concatenation and logic go through the vector
// engines, so multivalued operands give multivalued results. A conditional
// (Fn ... Bn ...) evaluates its two parts as nested programs and chooses
// value by value with the vector IF. Jumps to labels are bounded by a step
// limit, so a program that loops ends with status 2.
#include <cmath>
#include <string>
#include <vector>

#include "conv_internal.h"
#include "velmora/atvar.h"
#include "velmora/correlative.h"
#include "velmora/dynarray.h"
#include "velmora/errlayer.h"
#include "velmora/fmtmask.h"
#include "velmora/numbers.h"
#include "velmora/query_state.h"
#include "velmora/strtext.h"
#include "velmora/vector.h"

namespace velmora::corr {
namespace {

using conv::is_digit;
using conv::upper;

constexpr int kStepLimit = 100000;   // tokens one evaluation may run
constexpr int kNestLimit = 64;       // conditional parts inside each other
constexpr int kHoldWarnings = 2;     // Warnmode bit that holds warnings
constexpr int32_t kUnknownToken = 9; // status of an unknown operator

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}
std::string text(STR s) {
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                      : std::string();
}
// Takes a result of the vector engines (an allocation) as a string.
std::string take(STR s) {
  std::string t = text(s);
  KQfree(s.data);
  return t;
}

std::string vd_text(vdesc *v) {
  if (v->type == VD_UNASSIGNED) return {};
  STR s = str_load(v);
  std::string t = text(s);
  if (sl_tem) KQfree(s.data);
  return t;
}

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_digit(static_cast<unsigned char>(c))) return false;
  return true;
}

// The sum of the lowest level of a dynamic array: the elements between the
// lowest marks present are added and the array is raised one level.
std::string sum_lowest(const std::string &a) {
  unsigned char low = 0xFF + 0;
  bool any = false;
  for (unsigned char c : a)
    if (c >= 0xF8 && (!any || c < low)) {
      low = c;
      any = true;
    }
  std::string out;
  auto add_group = [&](size_t s, size_t e) {
    // Adds the elements of a[s, e) split at the lowest mark.
    std::string acc = "0";
    size_t k = s;
    for (;;) {
      size_t f = k;
      while (f < e && static_cast<unsigned char>(a[f]) != low)
        ++f;
      std::string el = a.substr(k, f - k);
      acc = take(vec2num(view(acc), 0, view(el), 0, VEC_ADD, basic_precision()));
      if (f >= e) break;
      k = f + 1;
    }
    out += acc;
  };
  if (!any) {
    add_group(0, a.size());
    return out;
  }
  size_t s = 0;
  for (size_t k = 0; k <= a.size(); ++k) {
    if (k == a.size() ||
        (static_cast<unsigned char>(a[k]) >= 0xF8 && static_cast<unsigned char>(a[k]) > low)) {
      add_group(s, k);
      if (k < a.size()) out += a[k];
      s = k + 1;
    }
  }
  return out;
}

struct Evaluator {
  STR value;
  bool input;
  std::string record, id;
  int32_t status = 0;
  int steps = 0;
  std::vector<std::string> stack;
  int depth = 0;

  std::string pop() {
    if (stack.empty()) {
      status = CONV_BADCODE;
      return {};
    }
    std::string t = std::move(stack.back());
    stack.pop_back();
    return t;
  }

  bool bad(int32_t st = CONV_BADCODE) {
    status = st;
    return false;
  }

  std::string field(int32_t n, bool repeat) {
    if (n == 0) return id;
    STR r = view(record);
    const int32_t v = vec_value_no, s = vec_subvalue_no;
    std::string x = text(dyn_xtract(r, n, v, s));
    if (x.empty() && repeat) x = text(dyn_xtract(r, n, 1, 1));
    return x;
  }

  // A nested evaluation of part of the program with the same record.
  std::string nested(std::string_view part) {
    if (depth >= kNestLimit) {
      status = CONV_BADCODE;
      return {};
    }
    Evaluator child{value, input, record, id, 0, steps, {}, depth + 1};
    child.run(part);
    steps = child.steps;
    if (child.status != 0) status = child.status;
    return child.stack.empty() ? std::string() : child.stack.back();
  }

  // The end of the token that starts at p (the index of its ";" or the end).
  static size_t token_end(std::string_view prog, size_t p) {
    const unsigned char c = static_cast<unsigned char>(prog[p]);
    size_t e = p;
    if ((c == '"' || c == '\'') && p + 1 < prog.size() && prog[p + 1] != ';') {
      const size_t q = prog.find(static_cast<char>(c), p + 1);
      e = q == std::string_view::npos ? prog.size() : q + 1;
    } else if (c == '\\') {
      const size_t q = prog.find('\\', p + 1);
      e = q == std::string_view::npos ? prog.size() : q + 1;
    } else if (c == '(') {
      int level = 0;
      for (; e < prog.size(); ++e) {
        if (prog[e] == '(') ++level;
        if (prog[e] == ')' && --level == 0) {
          ++e;
          break;
        }
      }
    }
    const size_t semi = prog.find(';', e);
    return semi == std::string_view::npos ? prog.size() : semi;
  }

  // Where the label \n\ ends, or npos.
  static size_t find_label(std::string_view prog, std::string_view number) {
    const std::string want = "\\" + std::string(number) + "\\";
    for (size_t p = 0; p < prog.size();) {
      const size_t e = token_end(prog, p);
      if (prog.substr(p, e - p) == want) return e;
      p = e + 1;
    }
    return std::string_view::npos;
  }

  void binary(int op) {
    const std::string top = pop(), second = pop();
    const bool swap = Flavor == FLAVOR_REALITY && (op == VEC_SUB || op == VEC_DIV || op == VEC_CAT);
    const std::string &l = swap ? top : second, &r = swap ? second : top;
    if (op == VEC_CAT || op == VEC_AND || op == VEC_OR)
      stack.push_back(take(vec2(view(l), 0, STR{0, nullptr}, view(r), 0, op, 0)));
    else
      stack.push_back(take(vec2num(view(l), 0, view(r), 0, op, basic_precision())));
  }

  bool run(std::string_view prog) {
    for (size_t p = 0; p < prog.size();) {
      if (++steps > kStepLimit) return bad();
      if (prog[p] == ';') {
        ++p;
        continue;
      }
      const size_t e = token_end(prog, p);
      const std::string_view tok = prog.substr(p, e - p);
      size_t next = e + 1;
      if (!step(prog, tok, e, next)) return false;
      if (status != 0) return false;
      p = next;
    }
    return status == 0;
  }

  // One token; next may be moved (branches, jumps).
  bool step(std::string_view prog, std::string_view tok, size_t end, size_t &next) {
    const unsigned char c0 = static_cast<unsigned char>(tok[0]);
    std::string up(tok);
    for (auto &ch : up)
      ch = static_cast<char>(upper(static_cast<unsigned char>(ch)));

    // Field references n, nR, nRR.
    if (is_digit(c0)) {
      size_t k = 0;
      while (k < up.size() && is_digit(static_cast<unsigned char>(up[k])))
        ++k;
      const std::string_view rest = std::string_view(up).substr(k);
      if (!rest.empty() && rest != "R" && rest != "RR") return bad(kUnknownToken);
      stack.push_back(field(STRtoi(view(up.substr(0, k))), !rest.empty()));
      return true;
    }
    if (tok == "\"") {
      if (stack.empty()) return bad();
      stack.push_back(stack.back());
      return true;
    }
    if ((c0 == '"' || c0 == '\'' || c0 == '\\') && tok.size() >= 2 && tok.back() == tok[0]) {
      const std::string_view lit = tok.substr(1, tok.size() - 2);
      if (c0 == '\\' && all_digits(lit)) return true; // a label
      if (lit.size() > CORR_LITERAL_MAX) return bad();
      stack.emplace_back(lit);
      return true;
    }
    if (c0 == '(' && tok.back() == ')') {
      const std::string v = pop();
      const std::string code(tok.substr(1, tok.size() - 2));
      int32_t st = 0;
      STR r = input ? kq_iconv(view(v), view(code), &st) : oconv(view(v), view(code), &st);
      stack.push_back(text(r));
      return true;
    }
    if (up[0] == 'C') {
      if (tok.size() - 1 > CORR_LITERAL_MAX) return bad();
      stack.emplace_back(tok.substr(1));
      return true;
    }
    if (up[0] == '@' && up.size() > 1 && up[1] == 'N') up.erase(0, 1);
    if (up == "D") {
      stack.push_back(text(kqitoa(today())));
      return true;
    }
    if (up == "T") {
      int32_t day = 0, secs = 0;
      todaytime(&day, &secs);
      stack.push_back(text(kqitoa(secs)));
      return true;
    }
    if (up == "LPV") {
      stack.push_back(text(value));
      return true;
    }
    if (up == "NB" || up == "ND" || up == "NI") {
      vdesc *v = &ATvar[up == "NB" ? AT_NB : up == "ND" ? AT_ND : AT_NI];
      stack.push_back(vd_text(v));
      return true;
    }
    if (up == "NS" || up == "NV") {
      if (correlative_phase) {
        std::vector<STR> entries;
        for (const auto &s : stack)
          entries.push_back(view(s));
        mvpositions_widest(entries);
      }
      stack.push_back(vd_text(&ATvar[up == "NV" ? AT_NV : AT_NS]));
      return true;
    }
    if (up == "P") {
      if (stack.empty()) return bad();
      stack.push_back(stack.back());
      return true;
    }
    if (up == "^") {
      pop();
      return true;
    }
    if (up == "_") {
      std::string a = pop(), b = pop();
      stack.push_back(std::move(a));
      stack.push_back(std::move(b));
      return true;
    }
    if (up == "+") return binary(VEC_ADD), true;
    if (up == "-") return binary(VEC_SUB), true;
    if (up == "R") return binary(VEC_MOD), true;
    if (up == ":") return binary(VEC_CAT), true;
    if (up == "&") return binary(VEC_AND), true;
    if (up == "!") return binary(VEC_OR), true;
    if (up == "/") {
      vec_divide_option = conv_settings().vdivdef;
      binary(VEC_DIV);
      vec_divide_option = 0;
      return true;
    }
    if (up[0] == '*') {
      binary(VEC_MUL);
      if (up.size() > 1) {
        if (!all_digits(std::string_view(up).substr(1)) || up.size() > 20) return bad(kUnknownToken);
        const std::string scale = "1" + std::string(static_cast<size_t>(STRtoi(view(up.substr(1)))), '0');
        stack.push_back(scale);
        binary(VEC_DIV);
      }
      return true;
    }
    if (up == "[]") {
      const std::string length = pop(), start = pop(), str = pop();
      stack.push_back(take(vec2(view(str), 0, view(length), view(start), 0, VEC_SUBSTR, 0)));
      return true;
    }
    if (up == "S") {
      stack.push_back(sum_lowest(pop()));
      return true;
    }
    if (up == "U" || up == "IN") {
      const std::string v = pop();
      stack.push_back(take(vec1(view(v), STR{0, nullptr}, 0, 0, 0, up == "U" ? VEC_NEG : VEC_ISNULL)));
      return true;
    }
    // Comparisons, optionally followed by the label of a conditional jump.
    const unsigned char k0 = static_cast<unsigned char>(up[0]);
    if (k0 == '=' || k0 == '#' || k0 == '<' || k0 == '>' || k0 == '[' || k0 == ']') {
      const std::string_view label = std::string_view(up).substr(1);
      if (!label.empty() && !all_digits(label)) return bad(kUnknownToken);
      const int op = k0 == '='   ? VEC_EQ
                     : k0 == '#' ? VEC_NE
                     : k0 == '<' ? VEC_LT
                     : k0 == '>' ? VEC_GT
                     : k0 == '[' ? VEC_LE
                                 : VEC_GE;
      const std::string top = pop(), second = pop();
      std::string cond = take(vec2(view(top), 0, STR{0, nullptr}, view(second), 0, op, 0));
      if (label.empty()) {
        stack.push_back(std::move(cond));
        return true;
      }
      // A conditional jump: the true part runs from the label, the false
      // part from the next token; both to the end of the program.
      const size_t at = find_label(prog, label);
      if (at == std::string_view::npos) return bad();
      const std::string yes = nested(prog.substr(std::min(at + 1, prog.size())));
      const std::string no = nested(prog.substr(std::min(end + 1, prog.size())));
      stack.push_back(take(vec3(view(cond), view(yes), 0, view(no), 0)));
      next = prog.size();
      return true;
    }
    // Fn: the conditional with its THEN and ELSE parts.
    if (up[0] == 'F' && all_digits(std::string_view(up).substr(1))) {
      const size_t then_len = static_cast<size_t>(STRtoi(view(up.substr(1))));
      const size_t then_start = std::min(end + 1, prog.size());
      const size_t then_end = std::min(then_start + then_len, prog.size());
      std::string_view part = prog.substr(then_start, then_end - then_start);
      // The B token that ends the THEN part gives the ELSE part's length.
      std::string_view body = part;
      if (!body.empty() && body.back() == ';') body.remove_suffix(1);
      const size_t semi = body.rfind(';');
      const std::string_view btok = semi == std::string_view::npos ? body : body.substr(semi + 1);
      if (btok.size() < 2 || upper(static_cast<unsigned char>(btok[0])) != 'B' || !all_digits(btok.substr(1)))
        return bad();
      const size_t else_len = static_cast<size_t>(STRtoi(view(std::string(btok.substr(1)))));
      const std::string_view then_part = body.substr(0, semi == std::string_view::npos ? 0 : semi);
      const size_t else_end = std::min(then_end + else_len, prog.size());
      const std::string cond = pop();
      const std::string yes = nested(then_part);
      const std::string no = nested(prog.substr(then_end, else_end - then_end));
      stack.push_back(take(vec3(view(cond), view(yes), 0, view(no), 0)));
      next = else_end;
      return true;
    }
    if (up[0] == 'B' && all_digits(std::string_view(up).substr(1))) {
      next = std::min(end + 1 + static_cast<size_t>(STRtoi(view(up.substr(1)))), prog.size());
      return true;
    }
    if (up[0] == 'G') {
      std::string number = up.substr(1);
      if (number == "*") number = pop();
      const size_t at = find_label(prog, number);
      if (at == std::string_view::npos || !all_digits(number)) return bad();
      next = at + 1;
      return true;
    }
    return bad(kUnknownToken);
  }
};

} // namespace
} // namespace velmora::corr

extern "C" KQ_EXPORT STR fcorr_eval(STR value, STR code, int32_t *status, int input, int nested) {
  using namespace velmora::corr;
  *status = CONV_OK;
  std::string_view prog = code.length > 0 ? std::string_view(reinterpret_cast<const char *>(code.data),
                                                             static_cast<size_t>(code.length))
                                          : std::string_view();
  if (!nested) {
    if (prog.empty() || upper(static_cast<unsigned char>(prog[0])) != 'F') {
      *status = CONV_BADCODE;
      return STR{0, nullptr};
    }
    prog.remove_prefix(1);
  }
  // Warnings are held while the program runs.
  const int saved_warnmode = Warnmode;
  Warnmode |= kHoldWarnings;
  Evaluator ev{value, input != 0, vd_text(&ATvar[AT_RECORD]), vd_text(&ATvar[AT_ID]), 0, 0, {}, 0};
  const bool ok = ev.run(prog);
  Warnmode = saved_warnmode;
  if (!ok || ev.stack.empty()) {
    *status = ev.status != 0 ? ev.status : CONV_BADCODE;
    return STR{0, nullptr};
  }
  return velmora::conv::to_scratch(ev.stack.back());
}

namespace velmora::conv {

// The A and F codes of OCONV and ICONV: an A code is compiled to F text
// first; a compile error ends the conversion with its status. An unknown
// operator (evaluator status 9) is a bad code to the conversion's caller.
STR correlative_code(STR value, STR code, int32_t *status, bool input) {
  STR r{0, nullptr};
  if (upper(code.data[0]) == 'F') {
    r = fcorr_eval(value, code, status, input, 0);
  } else {
    STR f = acorr_compile(code, status, 0);
    if (*status != CONV_OK) {
      KQfree(f.data);
      return value;
    }
    r = fcorr_eval(value, f, status, input, 0);
    KQfree(f.data);
  }
  if (*status > CONV_DOUBT) *status = CONV_BADCODE;
  return r;
}
STR correlative_oc(STR value, STR code, int32_t *status) {
  return correlative_code(value, code, status, false);
}
STR correlative_ic(STR value, STR code, int32_t *status) {
  return correlative_code(value, code, status, true);
}

} // namespace velmora::conv
