// FIELDSTORE: fieldstore (the plain form) and fieldstore_alt (the variant
// form) over a buffer the caller hands over.
//
// Both find where field `start` begins (appending delimiters when the text
// has fewer fields), work out the bytes [from, to) of the text that change
// and the bytes that take their place, and splice those into the buffer,
// growing it by reallocation and moving the tail, so that a loop storing
// into one variable does not copy the whole text every time.
#include <cstdlib>
#include <cstring>
#include <string>

#include "string_text.h"
#include "velmora/string_services.h"

namespace velmora::basic {
namespace {

enum class Form { Plain, Variant };

// The delimiter: the character searched for (the first character of the
// delimiter argument) and the text added wherever a delimiter is added (the
// whole argument with NLS on, that character with it off).
struct Delimiter {
  std::string_view mark;
  std::string_view added;
};

// Where a character equal to the delimiter stands in s from byte `from` on,
// stepping by whole characters; s.length when there is none.
int32_t next_delimiter(STR s, int32_t from, const Delimiter &d) {
  const unsigned char *p = s.data + from, *end = s.data + s.length;
  const size_t m = d.mark.size();
  if (m == 1 && !NLSon) {
    const void *hit = p < end ? std::memchr(p, static_cast<unsigned char>(d.mark[0]), static_cast<size_t>(end - p))
                              : nullptr;
    return hit ? static_cast<int32_t>(static_cast<const unsigned char *>(hit) - s.data) : s.length;
  }
  while (p < end) {
    const int n = char_bytes(p, end);
    if (static_cast<size_t>(n) == m && std::memcmp(p, d.mark.data(), m) == 0)
      return static_cast<int32_t>(p - s.data);
    p += n;
  }
  return s.length;
}

// The end of count fields that begin at byte at: before the delimiter that
// ends the last of them, or the end of s.
int32_t fields_end(STR s, int32_t at, int64_t count, const Delimiter &d) {
  int32_t q = at;
  for (int64_t i = 0;; ++i) {
    q = next_delimiter(s, q, d);
    if (i + 1 >= count || q >= s.length) return q;
    q += static_cast<int32_t>(d.mark.size());
  }
}

class Splice {
public:
  Splice(STR s, const Delimiter &d) : s_(s), d_(d) {}

  // The start of field `start` (1 or more) after passing start - 1
  // delimiters: the byte offset, and how many delimiters are missing (then
  // the offset is the end of the text).
  void locate(int64_t start, int64_t wanted_fields) {
    int64_t passed = 0;
    int32_t p = 0;
    while (passed < start - 1) {
      const int32_t q = next_delimiter(s_, p, d_);
      if (q >= s_.length) break;
      p = q + static_cast<int32_t>(d_.mark.size());
      ++passed;
    }
    if (passed < start - 1) {
      // The text has passed + 1 fields; delimiters are added until it has
      // wanted_fields, and field `start` is at its end.
      const int64_t have = passed + 1;
      missing_ = wanted_fields > have ? wanted_fields - have : 0;
      at_ = s_.length;
    } else {
      at_ = p;
    }
  }
  int32_t at() const { return at_; }
  int64_t missing() const { return missing_; }

  // Appends n delimiters; false after fatal 85460 when the text would not
  // fit in a counted string.
  bool pads(std::string &out, int64_t n) const {
    if (n <= 0) return true;
    if (n * static_cast<int64_t>(d_.added.size()) + s_.length > INT32_MAX) {
      fatal(KQMSG_NO_MEMORY);
      return false;
    }
    for (int64_t i = 0; i < n; ++i)
      out.append(d_.added);
    return true;
  }

  // Replaces bytes [from, to) of the text by ins; returns the new text,
  // whose buffer replaces the one handed in.
  STR apply(int32_t from, int32_t to, std::string_view ins) { return splice_owned(s_, from, to, ins); }

private:
  STR s_;
  const Delimiter &d_;
  int32_t at_ = 0;
  int64_t missing_ = 0;
};

// The fields of x the replacement takes: its first n fields (with the
// delimiters between them), and the number x holds up to n.
std::string_view leading_fields(STR x, int64_t n, const Delimiter &d, int64_t *have) {
  int32_t q = 0;
  *have = 0;
  while (*have < n) {
    ++*have;
    const int32_t e = next_delimiter(x, q, d);
    if (*have == n || e >= x.length) return view(x).substr(0, static_cast<size_t>(*have == n ? e : x.length));
    q = e + static_cast<int32_t>(d.mark.size());
  }
  return {};
}

STR store(STR s, STR delimiter, int32_t start_in, int32_t count_in, STR x, Form form) {
  if (s.data == nullptr) s = STR{0, static_cast<unsigned char *>(KQmalloc(0))};
  if (delimiter.length <= 0 || delimiter.data == nullptr) return s;
  const unsigned char *dend = delimiter.data + delimiter.length;
  const int mark_len = char_bytes(delimiter.data, dend);
  const Delimiter d{std::string_view(reinterpret_cast<const char *>(delimiter.data), static_cast<size_t>(mark_len)),
                    NLSon ? view(delimiter)
                          : std::string_view(reinterpret_cast<const char *>(delimiter.data), 1)};
  int64_t start = start_in, count = count_in;
  bool deletion = false;
  if (form == Form::Variant) {
    deletion = start < 0 && count < 0;
    start = std::llabs(start);
    if (start == 0) start = 1;
  } else if (start < 1) {
    start = 1;
  }
  Splice sp(s, d);
  // A deletion pads only to start - 1 fields; the others to field start.
  sp.locate(start, deletion ? start - 1 : start);
  const int32_t p = sp.at();
  std::string ins;
  if (!sp.pads(ins, sp.missing())) return s;
  if (deletion) {
    if (p >= s.length) return sp.apply(s.length, s.length, ins);
    int32_t q = fields_end(s, p, -count, d);
    if (q < s.length) q += static_cast<int32_t>(d.mark.size()); // the delimiter that ends the region
    return sp.apply(p, q, "");
  }
  if (count == 0) {
    ins.append(view(x));
    if (sp.missing() == 0) ins.append(d.added);
    return sp.apply(p, p, ins);
  }
  // The region of |count| fields from P (nothing when P was padded to).
  const int64_t n = count > 0 ? count : -count;
  const int32_t q = sp.missing() > 0 ? p : fields_end(s, p, n, d);
  if (count < 0) {
    ins.append(view(x));
    return sp.apply(p, q, ins);
  }
  int64_t have = 0;
  const std::string_view lead = leading_fields(x, n, d, &have);
  ins.append(lead);
  if (form == Form::Plain && !sp.pads(ins, n - have)) return s; // the missing fields, empty
  if (form == Form::Variant && have < n) {
    // Only as many fields are replaced as the new text supplies.
    const int32_t q2 = sp.missing() > 0 ? p : fields_end(s, p, have, d);
    return sp.apply(p, q2, ins);
  }
  return sp.apply(p, q, ins);
}

} // namespace
} // namespace velmora::basic

extern "C" {

KQ_EXPORT STR fieldstore(STR s, STR delimiter, int32_t start, int32_t count, STR replacement) {
  return velmora::basic::store(s, delimiter, start, count, replacement, velmora::basic::Form::Plain);
}

KQ_EXPORT STR fieldstore_alt(STR s, STR delimiter, int32_t start, int32_t count, STR replacement) {
  return velmora::basic::store(s, delimiter, start, count, replacement, velmora::basic::Form::Variant);
}

} // extern "C"
