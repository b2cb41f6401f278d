// The A-correlative compiler: an infix expression becomes F text by
// operator precedence with an operator stack.
//
// The code is read from an upper-cased copy (quoted text keeps its case);
// the caller's code is never changed. Operands are written as they come,
// operators when an operator of lower precedence (or a closer or the end)
// arrives. IF ... THEN ... ELSE becomes an F token and a B token whose
// four-digit distances are filled in when each part ends. N(name) is
// replaced by the definition of a dictionary item.
#include <cstdio>
#include <string>
#include <vector>

#include "conv_internal.h"
#include "velmora/atvar.h"
#include "velmora/correlative.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/runtime_hooks.h"
#include "velmora/query_state.h"
#include "velmora/strtext.h"

namespace velmora::corr {
namespace {

using conv::is_alpha;
using conv::is_digit;
using conv::upper;

constexpr int kPrecCloser = 70;
constexpr int kPrecUnary = 65;
constexpr int kPrecMul = 60;
constexpr int kPrecAdd = 50;
constexpr int kPrecCompare = 40;
constexpr int kPrecLogic = 35;
constexpr int kPrecConcat = 30;
constexpr int kPrecOpener = 20;
constexpr int kPrecIf = 10;
constexpr size_t kBranchTokenLen = 6; // "F0000;" and "B0000;"

enum class Kind { Operator, Group, Func, Bracket, If, Then, Else };

struct Op {
  Kind kind;
  int prec;
  std::string out;  // text written for it (operators and function closers)
  size_t patch = 0; // Then, Else: where its branch token starts
};

// The compilation of one A code: the shared output, this level's operator
// stack and the names being expanded (shared with nested levels).
struct Compiler {
  std::string &out;
  std::vector<std::string> &names;
  int depth;
  std::vector<Op> stack;
  int32_t status = 0;

  bool fail(int32_t st = CONV_BADCODE) {
    status = st;
    return false;
  }

  void emit(std::string_view tok) {
    out += tok;
    out += ';';
  }

  // Writes the distance from the end of the branch token at pos to the end
  // of the output into its four digits.
  bool patch(size_t pos) {
    const size_t dist = out.size() - (pos + kBranchTokenLen);
    if (dist > CORR_BRANCH_MAX) return fail();
    char digits[8];
    std::snprintf(digits, sizeof digits, "%04zu", dist);
    out.replace(pos + 1, 4, digits);
    return true;
  }

  // Writes out stacked operators of precedence p or more (an equal one
  // stays when both are openers or both closers).
  void unstack(int p) {
    while (!stack.empty() && stack.back().kind == Kind::Operator) {
      const Op &top = stack.back();
      if (top.prec < p || (top.prec == p && (p == kPrecOpener || p == kPrecCloser))) break;
      emit(top.out);
      stack.pop_back();
    }
  }

  // Writes out operators and ends finished ELSE parts down to an opener.
  bool unstack_to_opener() {
    for (;;) {
      unstack(0);
      if (stack.empty() || stack.back().kind != Kind::Else) return true;
      if (!patch(stack.back().patch)) return false;
      stack.pop_back();
    }
  }

  void binary(std::string_view text, int prec) {
    unstack(prec);
    std::string o;
    if (Flavor == FLAVOR_REALITY && (text == "-" || text == "/" || text == ":")) o = "_;";
    o += text;
    stack.push_back(Op{Kind::Operator, prec, o});
  }

  bool closer(unsigned char c) {
    if (!unstack_to_opener() || stack.empty()) return fail();
    Op top = stack.back();
    stack.pop_back();
    if (c == ')') {
      if (top.kind == Kind::Group) return true;
      if (top.kind == Kind::Func) {
        emit(top.out);
        return true;
      }
      return fail();
    }
    if (top.kind != Kind::Bracket) return fail();
    emit("[]");
    return true;
  }

  bool name_ref(const std::string &name);
  bool run(const std::string &up, const std::string &orig, size_t i);
};

std::string vd_text(vdesc *v) {
  if (v->type == VD_UNASSIGNED) return {};
  STR s = str_load(v);
  std::string t = s.length > 0
                      ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                      : std::string();
  if (sl_tem) KQfree(s.data);
  return t;
}

std::string field_of(const std::string &rec, int32_t f) {
  STR r{static_cast<int32_t>(rec.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(rec.data()))};
  STR x = dyn_xtract(r, f, 0, 0);
  return x.length > 0 ? std::string(reinterpret_cast<const char *>(x.data), static_cast<size_t>(x.length))
                      : std::string();
}

// A dictionary opened for one reference, closed on every way out.
class DictGuard {
public:
  DictGuard() = default;
  ~DictGuard() {
    if (opened_) velmora::hooks::file_access().close(&fd_);
  }
  DictGuard(const DictGuard &) = delete;
  DictGuard &operator=(const DictGuard &) = delete;
  fdesc *open(const std::string &file) {
    fd_ = fdesc{};
    if (velmora::hooks::file_access().open_file(&fd_, 4, "DICT", static_cast<int>(file.size()), file.c_str()) != 0) return nullptr;
    opened_ = true;
    return &fd_;
  }

private:
  fdesc fd_{};
  bool opened_ = false;
};

bool Compiler::name_ref(const std::string &name) {
  DictGuard guard;
  fdesc *dict = nullptr;
  if (depth == 0 && current_dictionary != nullptr && current_dictionary->fd_isopen) {
    dict = current_dictionary;
  } else {
    const std::string file = vd_text(&ATvar[AT_FILENAME]);
    if (file.empty()) return fail(CONV_BADVALUE);
    dict = guard.open(file);
    if (dict == nullptr) {
      warning(KQMSG_NO_DICT, file.c_str());
      return fail();
    }
  }
  int st = 0;
  STR id{static_cast<int32_t>(name.size()),
         reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))};
  STR r = velmora::hooks::file_access().read(dict, id, &st);
  if (st != 0) {
    if (r.data) KQfree(r.data);
    warning(KQMSG_NO_ITEM, name.c_str());
    return fail();
  }
  std::string item(reinterpret_cast<const char *>(r.data), static_cast<size_t>(r.length > 0 ? r.length : 0));
  KQfree(r.data);

  const std::string f1 = field_of(item, 1);
  const unsigned char type = f1.empty() ? 0 : upper(static_cast<unsigned char>(f1[0]));
  std::string location = field_of(item, 2), convs;
  if (type == 'A' || type == 'S') {
    convs = field_of(item, 7);
  } else if (type == 'D') {
    convs = field_of(item, 3);
  } else if (type == 'I') {
    size_t k = location.find_first_not_of(' ');
    if (k == std::string::npos || location.find_first_not_of("0123456789", k) != std::string::npos) {
      warning(KQMSG_BAD_ITYPE, name.c_str());
      return fail();
    }
    location = location.substr(k);
  } else {
    warning(KQMSG_PROC_BAD_TYPE, name.c_str());
    return fail();
  }
  if (correlative_phase) convs = field_of(item, 8);
  const unsigned char c0 = convs.empty() ? 0 : upper(static_cast<unsigned char>(convs[0]));
  if (!(correlative_phase && (c0 == 'A' || c0 == 'F'))) emit(location);

  // Each value of the conversion field in turn.
  size_t s = 0;
  while (s <= convs.size() && !convs.empty()) {
    size_t e = convs.find('\xFD', s);
    if (e == std::string::npos) e = convs.size();
    const std::string code = convs.substr(s, e - s);
    s = e + 1;
    if (code.empty()) {
      if (e >= convs.size()) break;
      continue;
    }
    const unsigned char letter = upper(static_cast<unsigned char>(code[0]));
    if (letter == 'A') {
      for (const auto &n : names)
        if (n == name) {
          warning(KQMSG_PROC_RECURSIVE, name.c_str());
          return fail();
        }
      names.push_back(name);
      std::string up = code;
      Compiler inner{out, names, depth + 1, {}, 0};
      const bool ok = inner.run(up, code, 1);
      names.pop_back();
      if (!ok) return fail(inner.status);
    } else if (letter == 'F') {
      size_t k = code.find(';');
      std::string body = k == std::string::npos ? std::string() : code.substr(k + 1);
      if (!correlative_phase) out += "^;";
      out += body;
      if (!body.empty() && body.back() != ';') out += ';';
    } else {
      emit("(" + code + ")");
    }
    if (e >= convs.size()) break;
  }
  return true;
}

// Compiles the expression that starts at i of up (the upper-cased code;
// orig holds the code as given, for quoted text).
bool Compiler::run(const std::string &code_up, const std::string &orig, size_t i) {
  // Upper-case a copy outside quotes.
  std::string up = code_up;
  {
    unsigned char q = 0;
    for (size_t k = i; k < up.size(); ++k) {
      const unsigned char c = static_cast<unsigned char>(up[k]);
      if (q) {
        if (c == q) q = 0;
      } else if (c == '"' || c == '\'' || c == '\\') {
        q = c;
      } else {
        up[k] = static_cast<char>(upper(c));
      }
    }
  }
  const size_t n = up.size();
  bool operand = true; // an operand is expected next
  auto at = [&](size_t k) -> unsigned char { return k < n ? static_cast<unsigned char>(up[k]) : 0; };

  while (i < n) {
    const unsigned char c = at(i);
    if (c == ' ' || c == ',' || c == ';') {
      ++i;
      continue;
    }
    if (is_digit(c)) {
      size_t e = i;
      while (is_digit(at(e)))
        ++e;
      if (at(e) == 'R') ++e;
      if (at(e) == 'R') ++e;
      emit(up.substr(i, e - i));
      i = e;
      operand = false;
      continue;
    }
    if (c == '"' || c == '\'' || c == '\\') {
      const size_t e = orig.find(static_cast<char>(c), i + 1);
      if (e == std::string::npos) return fail();
      emit(orig.substr(i, e - i + 1));
      i = e + 1;
      operand = false;
      continue;
    }
    if (c == '(') {
      if (operand) {
        stack.push_back(Op{Kind::Group, kPrecOpener, {}});
        ++i;
        continue;
      }
      // A conversion applied to the operand before it.
      int level = 0;
      unsigned char q = 0;
      size_t e = i;
      for (; e < n; ++e) {
        const unsigned char d = at(e);
        if (q) {
          if (d == q) q = 0;
        } else if (d == '"' || d == '\'') {
          q = d;
        } else if (d == '(') {
          ++level;
        } else if (d == ')' && --level == 0) {
          break;
        }
      }
      if (e >= n) return fail();
      emit(up.substr(i, e - i + 1));
      i = e + 1;
      continue;
    }
    if (c == ')' || c == ']') {
      if (!closer(c)) return false;
      ++i;
      operand = false;
      continue;
    }
    if (c == '[') {
      if (operand) return fail();
      unstack(kPrecOpener);
      stack.push_back(Op{Kind::Bracket, kPrecOpener, {}});
      ++i;
      operand = true;
      continue;
    }
    if (c == '-' && operand) {
      unstack(kPrecUnary);
      stack.push_back(Op{Kind::Operator, kPrecUnary, "U"});
      ++i;
      continue;
    }
    if (c == '+' && operand) {
      ++i;
      continue;
    }
    if (c == '+' || c == '-' || c == '*' || c == '/' || c == ':' || c == '&' || c == '!' || c == '=' ||
        c == '#' || c == '<' || c == '>') {
      if (operand) return fail();
      std::string text(1, static_cast<char>(c));
      int prec = c == '*' || c == '/'   ? kPrecMul
                 : c == '+' || c == '-' ? kPrecAdd
                 : c == ':'             ? kPrecConcat
                 : c == '&' || c == '!' ? kPrecLogic
                                        : kPrecCompare;
      ++i;
      // Comparisons are written reversed: the evaluator compares the top
      // with the second.
      if (c == '<') {
        if (at(i) == '=') {
          text = "]";
          ++i;
        } else if (at(i) == '>') {
          text = "#";
          ++i;
        } else {
          text = ">";
        }
      } else if (c == '>') {
        if (at(i) == '=') {
          text = "[";
          ++i;
        } else {
          text = "<";
        }
      }
      binary(text, prec);
      operand = true;
      continue;
    }
    if (c == '@' && at(i + 1) == 'N') {
      ++i;
      continue;
    }
    if (is_alpha(c)) {
      size_t e = i;
      while (is_alpha(at(e)))
        ++e;
      const std::string word = up.substr(i, e - i);
      i = e;
      if (at(i) == '(' && (word == "R" || word == "S" || word == "IN")) {
        ++i;
        stack.push_back(Op{Kind::Func, kPrecOpener, word});
        operand = true;
        continue;
      }
      if (word == "N" && at(i) == '(') {
        const size_t close = up.find(')', i + 1);
        if (close == std::string::npos) return fail();
        if (!name_ref(orig.substr(i + 1, close - i - 1))) return false;
        i = close + 1;
        operand = false;
        continue;
      }
      if (word == "IF") {
        stack.push_back(Op{Kind::If, kPrecIf, {}});
        operand = true;
        continue;
      }
      if (word == "THEN" || word == "ELSE") {
        const Kind partner = word == "THEN" ? Kind::If : Kind::Then;
        if (!unstack_to_opener() || stack.empty() || stack.back().kind != partner) return fail();
        const size_t then_patch = stack.back().patch;
        stack.pop_back();
        const size_t pos = out.size();
        emit(word == "THEN" ? "F0000" : "B0000");
        if (word == "ELSE" && !patch(then_patch)) return false;
        stack.push_back(Op{word == "THEN" ? Kind::Then : Kind::Else, kPrecIf, {}, pos});
        operand = true;
        continue;
      }
      if (word == "AND" || word == "OR") {
        if (operand) return fail();
        binary(word == "AND" ? "&" : "!", kPrecLogic);
        operand = true;
        continue;
      }
      if (word == "D" || word == "T" || word == "LPV" || word == "NB" || word == "ND" || word == "NI" ||
          word == "NS" || word == "NV") {
        emit(word);
        operand = false;
        continue;
      }
      return fail();
    }
    return fail();
  }
  // The end of the expression: every opener must have been closed and
  // every IF must have its ELSE.
  if (operand) return fail();
  if (!unstack_to_opener()) return false;
  if (!stack.empty()) return fail();
  return true;
}

} // namespace
} // namespace velmora::corr

extern "C" KQ_EXPORT STR acorr_compile(STR code, int32_t *status, int depth) {
  using namespace velmora::corr;
  *status = CONV_OK;
  const std::string orig = code.length > 0 ? std::string(reinterpret_cast<const char *>(code.data),
                                                         static_cast<size_t>(code.length))
                                           : std::string();
  std::string out = depth == 0 ? "F;" : "";
  std::vector<std::string> names;
  Compiler c{out, names, depth, {}, 0};
  bool ok = !orig.empty() && upper(static_cast<unsigned char>(orig[0])) == 'A' && c.run(orig, orig, 1);
  if (ok && depth == 0) {
    if (out.size() <= 2)
      ok = c.fail();
    else if (out.back() == ';')
      out.pop_back();
  }
  const std::string &result = ok ? out : orig;
  if (!ok) *status = c.status != 0 ? c.status : CONV_BADCODE;
  STR r{static_cast<int32_t>(result.size()), static_cast<unsigned char *>(KQmalloc(result.size()))};
  if (!result.empty()) std::memcpy(r.data, result.data(), result.size());
  return r;
}
