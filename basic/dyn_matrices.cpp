// MATBUILD and MATPARSE: a dynamic array and the elements of a matrix.
// MATBUILD joins elements F to L with a delimiter (trailing empty elements
// left out, element 0 of a dimensioned matrix after the last delimiter when
// the whole matrix is joined and it holds text); MATPARSE cuts a string
// into elements F to L, empties the elements after them and puts what does
// not fit into element 0 of a dimensioned matrix or onto the end of a file
// matrix's last element. INMAT() counts the elements MATPARSE filled, 0
// when the string did not fit.
#include <algorithm>
#include <string>

#include "dyn_handlers.h"
#include "file_statements.h"
#include "string_frame.h"

namespace velmora::basic {
namespace {

constexpr unsigned char kSqlNullByte = 0x80;
constexpr unsigned char kLowestMark = 0xF8;

// Elements 1 to n of a matrix operand; element 0 only for a dimensioned
// matrix (a file matrix has none).
struct MatrixCells {
  vdesc *first = nullptr;
  int32_t n = 0;
  vdesc *zero = nullptr;
  vdesc *at(int32_t i) const { return first + (i - 1); }
};

bool cells_of(vdesc *m, MatrixCells *c) {
  const int64_t cells = static_cast<int64_t>(m->w0.rows) * m->w1.cols;
  if (m->type == VD_MATRIX) {
    *c = MatrixCells{m->w2.elems + 1, static_cast<int32_t>(cells), m->w2.elems};
    return true;
  }
  if (m->type == VD_FILEMATRIX) {
    *c = MatrixCells{m->w2.elems, static_cast<int32_t>(cells), nullptr};
    return true;
  }
  return false;
}

// The text an element adds to a built array: the SQL null byte for the SQL
// null value, otherwise the element's text.
std::string joined_text(vdesc *v) {
  if (v->type == VD_SQLNULL) return std::string(1, static_cast<char>(kSqlNullByte));
  return element_text(v);
}

// Bytes of the character at s[pos] in the session's NLS mode.
int32_t char_bytes(STR s, int32_t pos) {
  const int32_t k = char_offset(STR{s.length - pos, s.data + pos}, 1);
  return k > 0 ? k : 1;
}

void store_piece(vdesc *target, STR s, int32_t from, int32_t to, bool null_piece_is_null) {
  if (null_piece_is_null && to - from == 1 && s.data[from] == kSqlNullByte) return store_sqlnull(target);
  store_text(target, STR{to - from, s.data + from}, false);
}

// Whether the character of s at pos is one of d's characters.
bool is_delimiter(STR s, int32_t pos, int32_t len, std::string_view d) {
  const std::string_view c(reinterpret_cast<const char *>(s.data + pos), static_cast<std::size_t>(len));
  for (std::size_t i = 0; i < d.size();) {
    const STR ds{static_cast<int32_t>(d.size() - i), reinterpret_cast<unsigned char *>(const_cast<char *>(d.data() + i))};
    const auto k = static_cast<std::size_t>(std::max(char_offset(ds, 1), 1));
    if (d.substr(i, k) == c) return true;
    i += k;
  }
  return false;
}

} // namespace

void op_matbuild() {
  vdesc *m = fetch_slot(), *f_v = fetch_slot(), *l_v = fetch_slot(), *d_v = fetch_slot(), *r = fetch_slot();
  MatrixCells c;
  if (!cells_of(m, &c)) return fatal(KQMSG_BAD_TYPE);
  int32_t f = 0, l = 0;
  StringOperand d;
  if (!int_operand(f_v, &f) || !int_operand(l_v, &l) || !d.load(d_v)) return;
  if (d.null()) return fatal(KQMSG_BAD_TYPE);
  if (f < 1) f = 1;
  bool zero_joins = false;
  if (l < 1 || l > c.n) {
    l = c.n;
    zero_joins = c.zero != nullptr && !empty_element(c.zero);
  }
  if (l < f || f > c.n) return;
  if (!zero_joins)
    while (l >= f && empty_element(c.at(l)))
      --l;
  std::string out;
  for (int32_t i = f; i <= l; ++i) {
    out += joined_text(c.at(i));
    if (error_deferred()) return;
    out += d.view();
  }
  std::string zero;
  if (zero_joins) {
    zero = joined_text(c.zero);
    if (error_deferred()) return;
  }
  if (!zero.empty())
    out += zero;
  else if (l >= f)
    out.resize(out.size() - d.view().size());
  store_string(r, out);
}

void op_matparse() {
  vdesc *s_v = fetch_slot(), *d_v = fetch_slot(), *f_v = fetch_slot(), *l_v = fetch_slot(), *m = fetch_slot();
  StringOperand s, d;
  int32_t f = 0, l = 0;
  if (!s.load(s_v) || !d.load(d_v)) return;
  if (s.null() || d.null()) return fatal(KQMSG_BAD_TYPE);
  if (!int_operand(f_v, &f) || !int_operand(l_v, &l)) return;
  MatrixCells c;
  if (!cells_of(m, &c)) return fatal(KQMSG_BAD_TYPE);
  if (f < 1) f = 1;
  if (l < 1 || l > c.n) l = c.n;
  INMAT = 0;
  if (l < f || f > c.n) return;

  // S and D may be elements of M, which the fill releases: work on copies.
  std::string s_copy(s.view()), d_copy(d.view());
  const STR text{static_cast<int32_t>(s_copy.size()), reinterpret_cast<unsigned char *>(s_copy.data())};
  const std::string_view delim = d_copy;
  const int32_t len = text.length;
  const bool one_char =
      !delim.empty() &&
      char_count(STR{static_cast<int32_t>(d_copy.size()), reinterpret_cast<unsigned char *>(d_copy.data())}) == 1;
  const bool mark_delim = delim.size() == 1 && static_cast<unsigned char>(delim[0]) >= kLowestMark;
  int32_t pos = 0, i = f, filled = 0;
  bool text_run = true; // several delimiters: the next run is text
  for (; i <= l && pos < len; ++i, ++filled) {
    if (delim.empty()) {
      const int32_t k = char_bytes(text, pos);
      store_piece(c.at(i), text, pos, pos + k, false);
      pos += k;
    } else if (one_char) {
      const auto at = view(text).find(delim, static_cast<std::size_t>(pos));
      const int32_t end = at == std::string_view::npos ? len : static_cast<int32_t>(at);
      store_piece(c.at(i), text, pos, end, mark_delim);
      pos = at == std::string_view::npos ? len : end + static_cast<int32_t>(delim.size());
    } else {
      int32_t end = pos;
      if (text_run) {
        while (end < len) {
          const int32_t k = char_bytes(text, end);
          if (is_delimiter(text, end, k, delim)) break;
          end += k;
        }
      } else {
        const int32_t k = char_bytes(text, pos);
        const std::string_view first(reinterpret_cast<const char *>(text.data + pos), static_cast<std::size_t>(k));
        end = pos + k;
        while (end + k <= len && view(text).substr(static_cast<std::size_t>(end), static_cast<std::size_t>(k)) == first)
          end += k;
      }
      store_piece(c.at(i), text, pos, end, false);
      pos = end;
      text_run = !text_run;
    }
    if (error_deferred()) return;
  }
  for (int32_t j = i; j <= c.n; ++j)
    store_empty(c.at(j));
  if (pos >= len) {
    INMAT = filled;
    if (c.zero != nullptr) store_empty(c.zero);
    return;
  }
  if (c.zero != nullptr) return store_piece(c.zero, text, pos, len, mark_delim);
  std::string last = element_text(c.at(c.n));
  if (one_char) last += delim;
  last.append(reinterpret_cast<const char *>(text.data + pos), static_cast<std::size_t>(len - pos));
  store_string(c.at(c.n), last);
}

} // namespace velmora::basic
