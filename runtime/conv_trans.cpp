// The T conversion: text extraction (T[m,]n) and file translation
// (T<file>;<letter>[v];<i>;<o>[;<b>][,v | [v]]) through TRANS.
#include <string>

#include "conv_internal.h"
#include "velmora/runtime_hooks.h"
#include "velmora/query_state.h"
#include "velmora/trans.h"

namespace velmora::conv {
namespace {

std::string text(STR s) {
  return s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                      : std::string();
}

// Sets the status and supplies the empty result in one step, so the parsers below can return it
// directly at any point of failure.
STR bad(int32_t *status) {
  *status = CONV_BADCODE;
  return empty_result();
}

// Reads digits at i; false when there are none.
bool read_number(const std::string &c, size_t &i, int32_t &out) {
  const size_t s = i;
  int64_t v = 0;
  while (i < c.size() && is_digit(static_cast<unsigned char>(c[i]))) {
    // v may pass INT32_MAX once but then stops growing, so the 64-bit value cannot overflow before
    // it is clamped. Without digits, out is still set to 0, which file_form relies on for omitted
    // field numbers.
    if (v < INT32_MAX) v = v * 10 + (c[i] - '0');
    ++i;
  }
  out = static_cast<int32_t>(std::min<int64_t>(v, INT32_MAX));
  return i > s;
}

// Characters of a value (bytes with NLS off) and the byte offset of the
// character at index k.
int32_t chars(STR v) {
  return NLSon ? NLSSTRlen(v.length, v.data) : v.length;
}
// Turns a character index into a byte offset held within the value, so callers can subtract two
// offsets without cutting a multi-byte character. An index past the end gives the value's length.
int32_t offset(STR v, int32_t k) {
  if (!NLSon) return std::min(k, v.length);
  unsigned char *p = NLScharfwd(v.length, v.data, k);
  return p == nullptr ? v.length : static_cast<int32_t>(std::min<std::ptrdiff_t>(p - v.data, v.length));
}

STR extract(STR value, const std::string &c, int32_t *status) {
  size_t i = 1;
  if (!is_digit(static_cast<unsigned char>(c[i]))) return bad(status);
  int32_t m = 0, n = 0;
  read_number(c, i, n);
  bool from = false;
  if (i < c.size() && c[i] == ',') {
    ++i;
    m = n;
    if (!read_number(c, i, n)) return bad(status);
    from = true;
  }
  if (i != c.size()) return bad(status);
  if (value.length <= 0) return empty_result();
  const int32_t total = chars(value);
  // For abcdef, T2,3 starts at the second character and gives bcd. T3 alone takes the last three,
  // def, unless trans_extract_left is set, in which case start stays 0 and the result is abc.
  int32_t start = 0;
  if (from) {
    if (m < 1) m = 1;
    if (m > total) return empty_result();
    start = m - 1;
  } else if (!trans_extract_left) {
    start = std::max(0, total - n);
  }
  const int32_t count = std::min(n, total - start);
  const int32_t b = offset(value, start), e = offset(value, start + count);
  return to_scratch(value.data + b, static_cast<size_t>(e - b));
}

// The v-th value of each id's translation. The translated field's values
// were lowered to subvalue marks; the ids' own separators (value marks and
// above) are kept.
std::string nth_value(const std::string &t, int32_t v) {
  auto separates_ids = [](char ch) {
    const unsigned char c = static_cast<unsigned char>(ch);
    return c >= 0xF7 && c != SVM && c != TM;
  };
  std::string out;
  for (size_t s = 0;;) {
    size_t e = s;
    while (e < t.size() && !separates_ids(t[e]))
      ++e;
    int32_t k = 1;
    // The scan includes e itself so that the last value is closed like the others. With v = 2, an
    // id translated to a, subvalue mark, b contributes b. An id with too few values contributes
    // nothing but keeps its separator, so positions still line up.
    for (size_t a = s, p = s; p <= e; ++p) {
      if (p == e || static_cast<unsigned char>(t[p]) == SVM) {
        if (k == v) {
          out += t.substr(a, p - a);
          break;
        }
        ++k;
        a = p + 1;
      }
    }
    if (e >= t.size()) break;
    out += t[e];
    s = e + 1;
  }
  return out;
}

STR file_form(STR value, const std::string &c, int32_t *status, bool input) {
  size_t i = 1;
  std::string file;
  const char q = c[i];
  if (q == '"' || q == '\'' || q == '\\') {
    const size_t e = c.find(q, i + 1);
    if (e == std::string::npos) return bad(status);
    file = c.substr(i + 1, e - i - 1);
    i = e + 1;
  } else {
    // tconv comes here only when the code contains a semicolon, so the search succeeds. A file
    // name that itself contains one must be quoted.
    const size_t e = c.find(';', i);
    file = c.substr(i, e - i);
    i = e;
  }
  if (Flavor == FLAVOR_REALITY && !file.empty() && file[0] == '*') file = "DICT " + file.substr(1);
  if (i >= c.size() || c[i] != ';') return bad(status);
  ++i;
  if (i >= c.size()) return bad(status);
  char letter = static_cast<char>(upper(static_cast<unsigned char>(c[i++])));
  if (letter == 'I')
    letter = input ? 'V' : 'C';
  else if (letter == 'O')
    letter = input ? 'C' : 'V';
  if (letter != 'C' && letter != 'X' && letter != 'V' && letter != 'N') return bad(status);
  int32_t v = 0, fi = 0, fo = 0, fb = 0;
  const bool v_after_letter = read_number(c, i, v);
  if (i >= c.size() || c[i] != ';') return bad(status);
  ++i;
  read_number(c, i, fi);
  if (i >= c.size() || c[i] != ';') return bad(status);
  ++i;
  read_number(c, i, fo);
  bool b_given = false;
  if (i < c.size() && c[i] == ';') {
    ++i;
    b_given = read_number(c, i, fb);
  }
  // The value number may follow the letter or the last field number, but not both. If it was
  // already given, a second one is left unread and fails the end check.
  if (!v_after_letter && i < c.size() && (c[i] == ',' || c[i] == '[')) {
    const char open = c[i++];
    if (!read_number(c, i, v)) return bad(status);
    if (open == '[') {
      if (i >= c.size() || c[i] != ']') return bad(status);
      ++i;
    }
  }
  if (i != c.size()) return bad(status);

  const int field = input ? fi : (report_output_flag && b_given ? fb : fo);
  // fname borrows the buffer of file, which must stay unchanged until trans has returned.
  const STR fname{static_cast<int32_t>(file.size()), reinterpret_cast<unsigned char *>(file.data())};
  int st = -1;
  fdesc *voc = velmora::hooks::file_access().voc();
  STR t = voc != nullptr ? trans(voc, fname, value, field, 1, &letter, &st) : STR{0, nullptr};
  // The text is copied before the translation's buffer is released, since r is used after that.
  std::string r = text(t);
  KQfree(t.data);
  if (st != 0 || r.empty()) {
    *status = CONV_OK;
    // The letter decides what a failed or empty translation gives: C keeps the value, V keeps it
    // on output but empties it on input, X gives an empty result and N also reports a bad code.
    switch (letter) {
    case 'C':
      return value;
    case 'V':
      return input ? empty_result() : value;
    case 'N':
      *status = CONV_BADCODE;
      return empty_result();
    default:
      return empty_result();
    }
  }
  if (v > 0) {
    r = nth_value(r, v);
  } else {
    for (auto &ch : r)
      if (static_cast<unsigned char>(ch) >= TM) ch = ' ';
  }
  return to_scratch(r);
}

} // namespace
} // namespace velmora::conv

extern "C" KQ_EXPORT STR tconv(STR value, STR code, int32_t *status, int direction) {
  using namespace velmora::conv;
  *status = CONV_OK;
  const std::string c = text(code);
  // The length check also protects extract and file_form, which read the second character
  // unchecked.
  if (c.size() < 2 || upper(static_cast<unsigned char>(c[0])) != 'T') return bad(status);
  if (c.find(';') == std::string::npos) return extract(value, c, status);
  return file_form(value, c, status, direction != 0);
}

namespace velmora::conv {
STR t_oc(STR value, STR code, int32_t *status) {
  return tconv(value, code, status, 0);
}
STR t_ic(STR value, STR code, int32_t *status) {
  return tconv(value, code, status, 1);
}
} // namespace velmora::conv
