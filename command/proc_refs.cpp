// PROC references (%n, #n, &f.n, !n, with an optional conversion) and the
// primitives that every command edits the PROC buffers with: the current
// parameter, its replacement and removal, appending split text, editing a
// buffer at a field position, the A-form and operand matching.
#include "proc_internal.h"

#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/numbers.h"
#include "velmora/strtext.h"

#include <cctype>

namespace velmora::command::proc {
namespace {

bool is_quote(unsigned char c) {
  return c == '"' || c == '\'' || c == '\\';
}

bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// The offset where field n (from 1) of buf starts, padding with field marks
// when the buffer has fewer fields.
size_t pad_to_field(std::string &buf, int32_t n) {
  size_t start = 0;
  for (int32_t f = 1; f < n; ++f) {
    const size_t fm = buf.find(static_cast<char>(AM), start);
    if (fm == std::string::npos) {
      // The loop stopped on field f, so n - f marks are missing. For field 4 of A^B (^ for a field
      // mark) f is 2 and two marks go on, giving A^B^^ with field 4 starting at the end.
      buf.append(static_cast<size_t>(n - f), static_cast<char>(AM));
      return buf.size();
    }
    start = fm + 1;
  }
  return start;
}

// Replaces field n (from 1) of buf with text; the field's start.
size_t replace_field(std::string &buf, int32_t n, std::string_view text) {
  // Marks inside text are not escaped: X^Y put into field 2 of A^B^C gives A^X^Y^C and moves C to
  // field 4. text must not point into buf, which the padding may reallocate.
  const size_t start = pad_to_field(buf, n < 1 ? 1 : n);
  size_t end = buf.find(static_cast<char>(AM), start);
  if (end == std::string::npos) end = buf.size();
  buf.replace(start, end - start, text);
  return start;
}

// Trims blanks and tabs at both ends and turns each inner run into one
// field mark (quotes get no special treatment).
std::string blanks_to_marks(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_blank(static_cast<unsigned char>(text[b])))
    ++b;
  while (e > b && is_blank(static_cast<unsigned char>(text[e - 1])))
    --e;
  std::string out;
  for (size_t i = b; i < e; ++i) {
    if (is_blank(static_cast<unsigned char>(text[i]))) {
      while (i + 1 < e && is_blank(static_cast<unsigned char>(text[i + 1])))
        ++i;
      out += static_cast<char>(AM);
    } else {
      out += text[i];
    }
  }
  return out;
}

// The split of a text that replaces a parameter: trimmed, quoted parts
// parameters of their own, blank runs outside quotes field marks.
std::string split_parameters(std::string_view text) {
  size_t b = 0, e = text.size();
  while (b < e && is_blank(static_cast<unsigned char>(text[b])))
    ++b;
  while (e > b && is_blank(static_cast<unsigned char>(text[e - 1])))
    --e;
  std::vector<std::string> words;
  std::string cur;
  bool have = false;
  for (size_t i = b; i < e;) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (is_blank(c)) {
      if (have) words.push_back(cur);
      cur.clear();
      have = false;
      ++i;
    } else if (is_quote(c)) {
      // A quote ends the word before it even without a blank between them: AB"C D"E gives the
      // three parameters AB, "C D" and E, with the quotes kept.
      if (have) words.push_back(cur);
      size_t j = text.find(static_cast<char>(c), i + 1);
      j = j == std::string_view::npos || j >= e ? e : j + 1;
      words.emplace_back(text.substr(i, j - i));
      cur.clear();
      have = false;
      i = j;
    } else {
      cur += static_cast<char>(c);
      have = true;
      ++i;
    }
  }
  if (have || words.empty()) words.push_back(cur);
  std::string out;
  for (size_t i = 0; i < words.size(); ++i)
    out += (i ? std::string(1, static_cast<char>(AM)) : std::string()) + words[i];
  return out;
}

// The field end at or after p: the next byte at or above the threshold.
size_t param_end(const Level &lv, const std::string &buf, size_t p) {
  while (p < buf.size() && static_cast<unsigned char>(buf[p]) < lv.threshold)
    ++p;
  return p;
}

} // namespace

std::string field_of(const std::string &buf, int32_t n) {
  // Field 0 and below is the whole buffer, which is how %0 and a bare % read all of it. A field
  // past the last gives an empty string, the same as an empty field.
  if (n < 1) return buf;
  size_t start = 0;
  for (int32_t f = 1; f < n; ++f) {
    const size_t fm = buf.find(static_cast<char>(AM), start);
    if (fm == std::string::npos) return {};
    start = fm + 1;
  }
  const size_t end = buf.find(static_cast<char>(AM), start);
  return buf.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Reads an optional sign and the digits after it and stops at the first other byte: -7X gives -7,
// text without digits gives 0. The sum is unsigned so that too many digits wrap instead of
// overflowing a signed type; 4294967297 comes out as 1.
int32_t to_int(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) neg = text[i++] == '-';
  uint32_t v = 0;
  while (i < text.size() && is_digit(static_cast<unsigned char>(text[i])))
    v = v * 10u + static_cast<uint32_t>(text[i++] - '0');
  return static_cast<int32_t>(neg ? 0u - v : v);
}

bool is_ref_start(unsigned char c) {
  return c == '%' || c == '#' || c == '!' || c == '&';
}

// Gives a reference whose numbers are already evaluated. What follows the reference character is
// parsed and read in its turn: with 3 in field 1, %%1 becomes %3. Parsing therefore reads the
// buffers, and a nested ! already calls select_next.
Ref ref_parse(Level &lv, std::string_view text) {
  Ref ref;
  if (text.empty() || !is_ref_start(static_cast<unsigned char>(text[0]))) {
    ref.literal = std::string(text);
    return ref;
  }
  // The number part is a reference in its turn, evaluated to an integer.
  auto number = [&lv](std::string_view x) { return to_int(ref_get(lv, ref_parse(lv, x))); };
  switch (text[0]) {
  case '%':
    ref.kind = RefKind::Input;
    ref.field = number(text.substr(1));
    break;
  case '#':
    ref.kind = RefKind::Output;
    ref.field = number(text.substr(1));
    break;
  case '!':
    ref.kind = RefKind::SelectList;
    ref.number = number(text.substr(1));
    if (ref.number < 0 || ref.number > 10) fail(KQMSG_PROC_SELECT_NUMBER, std::to_string(ref.number).c_str());
    break;
  default: { // &
    ref.kind = RefKind::FileBuffer;
    size_t i = 1;
    while (i < text.size() && is_digit(static_cast<unsigned char>(text[i])))
      ++i;
    if (i > 1 && i < text.size() && text[i] == '.') {
      const int32_t f = to_int(text.substr(1, i - 1));
      // The digit count is checked as well because to_int wraps: 4294967297 would otherwise pass
      // as file buffer 1.
      if (f < 1 || f > 9 || i - 1 > 9)
        fail(KQMSG_PROC_FILE_BUFFER_NUMBER, std::string(text.substr(1, i - 1)).c_str());
      ref.number = f;
      ref.field = number(text.substr(i + 1));
    } else {
      ref.field = number(text.substr(1));
    }
    break;
  }
  }
  return ref;
}

std::string ref_get(Level &lv, const Ref &ref) {
  switch (ref.kind) {
  case RefKind::Literal:
    return ref.literal;
  case RefKind::Input:
    return field_of(lv.input(), ref.field);
  case RefKind::Output:
    return field_of(lv.output(), ref.field);
  case RefKind::FileBuffer: {
    const FileBuffer &fb = lv.files[ref.number];
    return ref.field == 0 ? fb.id : field_of(fb.record, ref.field);
  }
  case RefKind::SelectList:
    return select_next(ref.number).value_or(std::string());
  }
  return {};
}

void ref_put(Level &lv, const Ref &ref, std::string_view text, bool keep_whole) {
  // Unless kept whole, the text may become several fields: A B written to %2 puts A in field 2 and
  // B in field 3, and the old field 3 moves to 4.
  const std::string value = keep_whole ? std::string(text) : blanks_to_marks(text);
  switch (ref.kind) {
  case RefKind::Input:
    // A write to %0 goes to field 1, although a read of %0 gives the whole buffer. The input
    // pointer moves to the start of the written field; a write to an output buffer moves no
    // pointer.
    lv.ip = replace_field(lv.input(), ref.field < 1 ? 1 : ref.field, value);
    return;
  case RefKind::Output:
    replace_field(lv.output(), ref.field < 1 ? 1 : ref.field, value);
    return;
  case RefKind::FileBuffer: {
    FileBuffer &fb = lv.files[ref.number];
    if (ref.field == 0)
      fb.id = value;
    else
      replace_field(fb.record, ref.field, value);
    return;
  }
  case RefKind::SelectList: {
    // The marks from SVM to AM become newlines, so each field, value or subvalue reaches
    // select_store on a line of its own.
    std::string ids = value;
    for (char &c : ids)
      if (static_cast<unsigned char>(c) >= SVM && static_cast<unsigned char>(c) <= AM) c = '\n';
    if (!select_store(ref.number, ids)) fail_os(KQMSG_LIST_FAILED);
    return;
  }
  case RefKind::Literal:
    break;
  }
  fail(KQMSG_PROC_STORE_KIND);
}

std::string ref_conv(Level &lv, std::string_view text) {
  if (text.empty()) return {};
  // The first : or ; splits the reference from the code and picks the direction: %2:D2/: sends
  // field 2 through oconv with D2/, and %2;D2/; through kq_iconv. The closing separator may be
  // absent here.
  const size_t sep = text.find_first_of(":;");
  if (sep == std::string_view::npos) return ref_get(lv, ref_parse(lv, text));
  const std::string value = ref_get(lv, ref_parse(lv, text.substr(0, sep)));
  std::string_view code = text.substr(sep + 1);
  if (!code.empty() && code.back() == text[sep]) code.remove_suffix(1);
  std::string v = value, c(code);
  int32_t status = 0;
  const STR out = text[sep] == ':' ? oconv(view(v), view(c), &status) : kq_iconv(view(v), view(c), &status);
  return out.data && out.length > 0 ? std::string(reinterpret_cast<const char *>(out.data), out.length)
                                    : std::string();
}

// Evaluates text only if it has the full shape of a reference: reference characters, an optional
// sign, digits, then the end or a conversion. %1, %%2 and #3:MD2: qualify, while %ABC comes back
// unchanged. Callers can thus pass literal text that ref_conv would read as a field number.
std::string ref_resolve(Level &lv, std::string_view text) {
  size_t i = 0;
  const size_t n = text.size();
  if (n == 0 || !is_ref_start(static_cast<unsigned char>(text[0]))) return std::string(text);
  while (i < n && is_ref_start(static_cast<unsigned char>(text[i]))) {
    if (text[i] == '&' && i + 2 < n && is_digit(static_cast<unsigned char>(text[i + 1])) &&
        text[i + 2] == '.')
      i += 3;
    else
      ++i;
  }
  if (i < n && (text[i] == '+' || text[i] == '-')) ++i;
  while (i < n && is_digit(static_cast<unsigned char>(text[i])))
    ++i;
  if (i == n || text[i] == ':' || text[i] == ';') return ref_conv(lv, text);
  return std::string(text);
}

std::string cur_param(Level &lv) {
  const std::string &buf = lv.input();
  // An edit may have shortened the buffer since ip was set, so ip is pulled back to the end and
  // stored. ip may also stand inside a parameter; the result is then just its tail.
  if (lv.ip > buf.size()) lv.ip = buf.size();
  return buf.substr(lv.ip, param_end(lv, buf, lv.ip) - lv.ip);
}

void put_param(Level &lv, std::string_view text, bool keep_whole, bool del) {
  std::string &buf = lv.input();
  size_t p = lv.ip > buf.size() ? buf.size() : lv.ip;
  const size_t end = param_end(lv, buf, p);
  const bool at_start = p == 0 || static_cast<unsigned char>(buf[p - 1]) >= lv.threshold;
  if (del) {
    // Removing the last parameter takes the mark before it along: A^B with p at 2 leaves A, and ip
    // becomes 1, the new end.
    if (end == buf.size()) {
      if (p > 0 && static_cast<unsigned char>(buf[p - 1]) >= lv.threshold)
        buf.erase(p - 1);
      else
        buf.erase(p);
    } else if (at_start) {
      // The mark behind goes too, so the next parameter moves up: A^B^C with p at 2 becomes A^C
      // and ip stands on C.
      buf.erase(p, end + 1 - p);
    } else {
      buf.erase(p, end - p);
    }
    lv.ip = p > buf.size() ? buf.size() : p;
    return;
  }
  const std::string value = keep_whole ? std::string(text) : split_parameters(text);
  // At the end of a buffer that has no closing mark the value needs one, or it would join the
  // parameter before it: A with ip at 1 takes B as A^B, and ip becomes 2.
  if (p == buf.size() && !buf.empty() && static_cast<unsigned char>(buf.back()) != AM) {
    buf += static_cast<char>(AM);
    ++p;
    buf.append(value);
  } else {
    buf.replace(p, end - p, value);
  }
  lv.ip = p;
}

void split_append(Level &, std::string &buf, size_t *, unsigned char *quote, std::string_view text) {
  // quote carries an open quote from one call to the next, so a quoted part may span several
  // texts; with a null quote each call starts outside quotes. Unlike in split_parameters nothing
  // is trimmed: a leading blank run gives a leading mark, and a quote alone does not start a new
  // field.
  unsigned char q = quote ? *quote : 0;
  bool in_run = false;
  buf.reserve(buf.size() + text.size());
  for (const char ch : text) {
    const unsigned char c = static_cast<unsigned char>(ch);
    if (q) {
      buf += ch;
      if (c == q) q = 0;
      in_run = false;
    } else if (is_quote(c)) {
      q = c;
      buf += ch;
      in_run = false;
    } else if (is_blank(c)) {
      if (!in_run) buf += static_cast<char>(AM);
      in_run = true;
    } else {
      buf += ch;
      in_run = false;
    }
  }
  if (quote) *quote = q;
}

// For Replace and Next, position is the index of the mark before the field concerned, or -1 for
// the first field. In PQN mode a subvalue mark ends a field as well.
void field_edit(Level &lv, std::string &buf, long &position, std::string_view text, Edit mode) {
  auto delim = [&lv](unsigned char c) { return c >= lv.threshold || (lv.pqn && c == SVM); };
  auto field_end = [&](size_t p) {
    while (p < buf.size() && !delim(static_cast<unsigned char>(buf[p])))
      ++p;
    return p;
  };
  const long size = static_cast<long>(buf.size());
  switch (mode) {
  case Edit::Replace: {
    if (position >= size) {
      buf += static_cast<char>(AM);
      position = size;
    }
    const size_t start = static_cast<size_t>(position + 1);
    buf.replace(start, field_end(start) - start, text);
    // position ends on the mark behind the new text, so calls in a row fill fields in a row: XY
    // put into A^B^C from position 1 gives A^XY^C and position 4.
    position = static_cast<long>(start + text.size());
    return;
  }
  case Edit::Insert: {
    const size_t at = static_cast<size_t>(position < 0 ? 0 : position > size ? size : position);
    buf.insert(at, text);
    position = static_cast<long>(at + text.size());
    return;
  }
  case Edit::Next:
    if (position >= size) {
      buf += static_cast<char>(AM);
      position = size + 1;
    } else {
      position = static_cast<long>(field_end(static_cast<size_t>(position + 1)));
    }
    return;
  case Edit::Truncate:
    buf.resize(static_cast<size_t>(position < 0 ? 0 : position > size ? size : position));
    return;
  }
}

std::string a_param(Level &lv, std::string_view form, unsigned char *surround, size_t *start) {
  const std::string &buf = lv.input();
  size_t i = 0;
  unsigned char sur = AM;
  if (!form.empty()) {
    const unsigned char c = static_cast<unsigned char>(form[0]);
    // A leading byte that is no digit, ( or , is the surround character. It is reported to the
    // caller and not added to the result: in "2 the quote is the surround and 2 the field.
    if (!is_digit(c) && c != '(' && c != ',' && c != 0 && c < lv.threshold) {
      sur = c;
      i = 1;
    }
  }
  if (surround) *surround = sur;
  // npos tells the caller that nothing was found, which an empty result alone cannot: a field that
  // exists but is empty does set start.
  if (start) *start = std::string::npos;
  auto limit = [&](std::string text, size_t at) {
    // ",L": at most L bytes.
    if (at < form.size() && form[at] == ',') {
      size_t e = at + 1;
      while (e < form.size() && !(static_cast<unsigned char>(form[e]) >= lv.threshold ||
                                  (lv.pqn && static_cast<unsigned char>(form[e]) == SVM)))
        ++e;
      const int32_t l = to_int(form.substr(at + 1, e - at - 1));
      if (l >= 0 && static_cast<size_t>(l) < text.size()) text.resize(static_cast<size_t>(l));
    }
    return text;
  };
  if (i >= form.size() || form[i] == ',') {
    if (start) *start = lv.ip > buf.size() ? buf.size() : lv.ip;
    return limit(cur_param(lv), i);
  }
  const unsigned char c = static_cast<unsigned char>(form[i]);
  if (is_digit(c)) {
    size_t e = i;
    while (e < form.size() && is_digit(static_cast<unsigned char>(form[e])))
      ++e;
    const int32_t n = to_int(form.substr(i, e - i));
    // Where field n starts, when it exists.
    size_t at = 0;
    bool exists = true;
    for (int32_t f = 1; f < n && exists; ++f) {
      const size_t fm = buf.find(static_cast<char>(AM), at);
      if (fm == std::string::npos)
        exists = false;
      else
        at = fm + 1;
    }
    if (!exists || n < 1) return {};
    if (start) *start = at;
    return limit(field_of(buf, n), e);
  }
  if (c == '(') {
    const size_t close = form.find(')', i);
    const std::string_view inner =
        form.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
    const size_t comma = inner.find(',');
    const std::string_view m_text = inner.substr(0, comma);
    size_t s = m_text.empty() ? lv.ip : static_cast<size_t>(std::max<int32_t>(to_int(m_text), 1) - 1);
    int64_t k = comma == std::string_view::npos ? 999999 : to_int(inner.substr(comma + 1));
    if (k < 0) k = 0;
    if (s >= buf.size()) return {};
    size_t len = std::min<size_t>(static_cast<size_t>(k), buf.size() - s);
    // Unless KQC_PROCACMD is on, (m,k) stays within one field: a mark at the start is skipped and
    // the text stops at the next. In AB^CD^E, (3,4) covers ^CD^ and gives CD; with the tunable on,
    // all four bytes come back.
    if (!tunable_on(KQC_PROCACMD)) {
      if (len > 0 && static_cast<unsigned char>(buf[s]) >= lv.threshold) {
        ++s;
        --len;
      }
      const size_t fm = buf.find(static_cast<char>(AM), s);
      if (fm != std::string::npos && fm < s + len) len = fm - s;
    }
    if (start) *start = s;
    return buf.substr(s, len);
  }
  return {};
}

int match_index(Level &lv, std::string_view value, std::string_view operands, bool numeric, int *index_out) {
  std::vector<std::string_view> ops;
  for (size_t b = 0;;) {
    const size_t e = operands.find(static_cast<char>(VM), b);
    ops.push_back(operands.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) break;
    b = e + 1;
  }
  for (size_t i = 0; i < ops.size(); ++i) {
    const std::string_view op = ops[i];
    bool hit = false;
    if (!op.empty() && is_ref_start(static_cast<unsigned char>(op[0]))) {
      // The value of a reference may be a list itself, so a nested call matches it. A hit anywhere
      // in it counts as a hit of this operand, and the null index keeps the nested position from
      // the caller.
      hit = match_index(lv, value, ref_conv(lv, op), numeric, nullptr) != 0;
    } else if (op.size() >= 2 && op.front() == '(' && op.back() == ')') {
      std::string v(value), pat(op.substr(1, op.size() - 2));
      hit = STRmatches(view(v), view(pat)) != 0;
    } else if (op.size() >= 2 && is_quote(static_cast<unsigned char>(op.front())) &&
               op.back() == op.front()) {
      hit = value == op.substr(1, op.size() - 2);
    } else if (numeric) {
      std::string v(value), o(op);
      unsigned char *stop = nullptr;
      const double a = stf(view(v), &stop);
      hit = a == stf(view(o), &stop);
    } else {
      hit = value == op;
    }
    if (hit) {
      // The index is stored only for a list of several operands: B against A]B]C (] for a value
      // mark) stores 2, while a single operand leaves the caller's variable as it was.
      if (ops.size() > 1 && index_out) *index_out = static_cast<int>(i + 1);
      return static_cast<int>(i + 1);
    }
  }
  return 0;
}

bool match_none(Level &lv, std::string_view value, std::string_view operands, bool numeric) {
  return match_index(lv, value, operands, numeric, nullptr) == 0;
}

} // namespace velmora::command::proc
