// Mark levels and REUSE: RAISE and LOWER move every mark of a copy of a
// string one level up or down (the variant words touch only the marks from
// the text mark up); REUSE gives a copy of a value with its REUSE flag set,
// which the element-wise functions read to repeat the value's last element.
#include "dyn_handlers.h"
#include "string_frame.h"

namespace velmora::basic {
namespace {

constexpr unsigned char kSqlNullByte = 0x80;

// A copy of A's text with every byte in [low, high] moved by step.
void shift_marks(unsigned char low, unsigned char high, int step) {
  vdesc *a_v = fetch_slot(), *r = fetch_slot();
  StringOperand a;
  if (!a.load(a_v)) return;
  if (a.null()) return store_sqlnull(r);
  STR s = a.copy();
  if (error_deferred()) return;
  for (int32_t i = 0; i < s.length; ++i)
    if (s.data[i] >= low && s.data[i] <= high) s.data[i] = static_cast<unsigned char>(s.data[i] + step);
  adopt_string(r, s);
}

} // namespace

void op_raise() {
  if (variant_word()) return shift_marks(0xFB, 0xFE, 1);
  shift_marks(0xF8, 0xFE, 1);
}

void op_lower() {
  if (variant_word()) return shift_marks(0xFC, 0xFF, -1);
  shift_marks(0xF9, 0xFF, -1);
}

void op_reuse() {
  vdesc *a_v = fetch_slot(), *r = fetch_slot();
  StringOperand a;
  if (!a.load(a_v)) return;
  const unsigned char null_byte = kSqlNullByte;
  const std::string_view text =
      a.null() ? std::string_view(reinterpret_cast<const char *>(&null_byte), 1) : a.view();
  store_string(r, text);
  r->flag = 1;
}

} // namespace velmora::basic
