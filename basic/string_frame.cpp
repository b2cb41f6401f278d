// The string-function handlers' frame: operand conversion, stores,
// character counting, the locale-hook marks and display-map look-up.
#include "string_frame.h"

#include <algorithm>
#include <string>

#include "velmora/nlsmap.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/strtext.h"

namespace velmora::basic {

void StringOperand::reset() {
  // Only text that str_load made is freed; a string read in place still belongs to its vdesc. load
  // starts here too, so one operand can be loaded again, as Target::replace does after an edit.
  if (owned_) KQfree(s_.data);
  s_ = STR{0, nullptr};
  owned_ = false;
  null_ = false;
}

bool StringOperand::load(vdesc *v) {
  reset();
  switch (v->type) {
  case VD_STRING:
    // Borrowed, not copied: the view holds only until v is stored to or its buffer moves.
    s_ = STR{v->w0.len, v->w1.data};
    return true;
  case VD_SQLNULL:
    null_ = true;
    return true;
  case VD_UNASSIGNED:
    // The text stays empty from reset, so after the warning the operand reads as "".
    warn_unassigned(v, 1);
    return !error_deferred();
  case VD_DOUBLE:
  case VD_INTEGER:
  case VD_SUBREF:
    s_ = str_load(v);
    owned_ = true;
    return true;
  default:
    fatal(KQMSG_BAD_TYPE);
    return false;
  }
}

bool int_operand(vdesc *v, int32_t *out, bool *null) {
  *out = 0;
  if (null != nullptr) *null = false;
  // Without a null pointer to report through, SQL null goes on to int_value like any other type.
  if (v->type == VD_SQLNULL && null != nullptr) {
    *null = true;
    return true;
  }
  *out = int_value(v);
  return !error_deferred();
}

void store_string(vdesc *r, std::string_view bytes) {
  // The bytes are copied before adopt_string releases r, so they may be a view of r's own text.
  adopt_string(r, new_text(bytes));
}

void adopt_string(vdesc *r, STR s) {
  // new_text returns null data when its fatal error was deferred; a zero-size block takes its
  // place.
  if (s.data == nullptr) s.data = static_cast<unsigned char *>(KQmalloc(0));
  rel_var(r);
  str_store(s, r, 1);
  r->imark = 1;
}

void adopt_text(vdesc *r, STR s) {
  if (s.length < 0) s.length = 0;
  adopt_string(r, s);
  r->cache_field = 0;
  r->cache_start = nullptr;
}

bool text_argument(vdesc *v, std::string &out) {
  StringOperand s;
  if (!s.load(v)) return false;
  // The SQL null value stands for the empty string.
  if (s.null())
    out.clear();
  else
    out.assign(s.view());
  return true;
}

bool integer_argument(vdesc *v, int32_t &out) {
  out = 0;
  return int_operand(v, &out);
}


bool append_owned(vdesc *r, std::string_view more) {
  // Summed in 64 bits, so the limit check sees the true length instead of a wrapped one.
  const int64_t len = r->w0.len, need = len + static_cast<int64_t>(more.size());
  if (need > INT32_MAX) {
    fatal(KQMSG_NO_MEMORY);
    return false;
  }
  unsigned char *b = r->w1.data;
  if (block_capacity(b) < static_cast<size_t>(need)) {
    // A need of 100 bytes reserves 150; the cap keeps the capacity within a counted string's
    // range.
    const int64_t grown = std::min<int64_t>(need + need / 2, INT32_MAX);
    b = static_cast<unsigned char *>(KQrealloc(b, static_cast<size_t>(grown)));
    if (b == nullptr) {
      fatal(KQMSG_NO_MEMORY);
      return false;
    }
  }
  if (!more.empty()) std::memcpy(b + len, more.data(), more.size());
  r->w0.len = static_cast<int32_t>(need);
  r->w1.data = b;
  // The remove pointer and field hint may point into the block that was just moved.
  r->w2.elems = nullptr;
  r->cache_field = 0;
  r->cache_start = nullptr;
  r->flag = 0;
  r->imark = 1;
  return true;
}

void store_sqlnull(vdesc *r) {
  rel_var(r);
  r->type = VD_SQLNULL;
  r->imark = 1;
  r->flag = 0;
}

int32_t char_count(STR s) {
  if (s.length <= 0) return 0;
  return NLSon ? NLSSTRlen(s.length, s.data) : s.length;
}

int32_t char_offset(STR s, int64_t n) {
  if (n < 1 || s.length <= 0) return 0;
  // With NLS off characters are bytes: n = 5 in a 3-byte text gives 3.
  if (!NLSon) return n < s.length ? static_cast<int32_t>(n) : s.length;
  const int k = n < INT32_MAX ? static_cast<int>(n) : INT32_MAX;
  return static_cast<int32_t>(NLScharfwd(s.length, s.data, k) - s.data);
}

// For lower_bit 18 the pair is 0xC0000 and the lower bit alone 0x40000, the state alpha_hook
// requires before it runs.
HookMark::HookMark(int lower_bit, bool both)
    : pair_(3u << lower_bit), on_(NLSon && NLSlcmode) {
  if (on_) KQstatusflags = (KQstatusflags & ~pair_) | (both ? pair_ : 1u << lower_bit);
}

HookMark::~HookMark() {
  // Both bits go, because a service may have swapped the lower for the upper, as alpha_hook does.
  if (on_) KQstatusflags &= ~pair_;
}

bool display_map(std::string_view name, void **table) {
  *table = nullptr;
  if (!NLSon) return false;
  const std::string given(name);
  STR resolved = NLSget_devmap(
      STR{static_cast<int32_t>(given.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(given.data()))},
      Printer);
  void *in = nullptr, *out = nullptr;
  const int rc = NLSfindmap(resolved.length, reinterpret_cast<const char *>(resolved.data), &in, &out, nullptr);
  // Freed only now, since NLSfindmap reads the resolved name.
  if (resolved.data != nullptr) KQfree(resolved.data);
  if (rc != 0) return false;
  *table = out;
  return true;
}

} // namespace velmora::basic
