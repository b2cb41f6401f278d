// Jumps and FOR loops: jump, jumpf, jumpt, jumplok, forinit, fornext and
// forincr, with the numeric operand rule of the control-flow opcodes.
#include <cstring>

#include "machine_internal.h"
#include "number_values.h"
#include "velmora/conv.h"
#include "velmora/numbers.h"

namespace velmora::basic {

Number from_text(const unsigned char *p, int32_t n) {
  Number r;
  if (n <= 0) return r;
  unsigned char *stop = nullptr;
  int32_t iv = 0;
  double dv = 0;
  const int kind = stfori(STR{n, const_cast<unsigned char *>(p)}, &iv, &dv, &stop);
  if (stop != nullptr) {
    warning(KQMSG_NOT_NUMERIC);
    return r;
  }
  if (kind == 1) {
    r.i = iv;
  } else {
    r.integer = false;
    r.d = dv;
  }
  return r;
}

Number numeric(vdesc *v) {
  Number r;
  switch (v->type) {
  case VD_INTEGER:
    r.i = v->w0.ival;
    return r;
  case VD_DOUBLE:
    r.integer = false;
    r.d = v->w0.dval;
    return r;
  case VD_STRING:
    return from_text(v->w1.data, v->w0.len);
  case VD_UNASSIGNED:
    warn_unassigned(v, 0);
    return r;
  case VD_SUBREF: {
    const std::string_view name = velmora::progdesc_name(static_cast<progdesc *>(v->w0.obj));
    return from_text(reinterpret_cast<const unsigned char *>(name.data()), static_cast<int32_t>(name.size()));
  }
  default:
    fatal(KQMSG_BAD_TYPE);
    return r;
  }
}

unsigned char *aligned_pc() {
  const auto at = reinterpret_cast<uintptr_t>(pc);
  return reinterpret_cast<unsigned char *>((at + 3) & ~uintptr_t{3});
}

void take_target() {
  pc = R.code_base + load_le32(aligned_pc());
}

void skip_target() {
  pc = aligned_pc() + 4;
}

int32_t exponent_word(double d) {
  uint64_t bits;
  std::memcpy(&bits, &d, sizeof bits);
  return static_cast<int32_t>(static_cast<uint32_t>(bits >> 32) & 0x7ff00000u);
}

namespace {

bool int_loop_ends(int64_t c, int32_t limit, int32_t step) {
  return step > 0 ? c > limit : c < limit;
}

bool double_loop_ends(double c, double limit, double step) {
  const double d = step > 0 ? limit - c : c - limit;
  if (R.opword & 1) return d < 0;
  // An overshoot within the tolerance counts as none.
  return d < 0 && exponent_word(d) >= conv_settings().wide0;
}

// Stores c into V and skips the target, or takes it when the loop ends.
void finish_int(vdesc *v, int64_t c, const Number &limit, const Number &step) {
  if (c < INT32_MIN || c > INT32_MAX) {
    // Past the 32-bit range the sum is carried as a double.
    if (double_loop_ends(static_cast<double>(c), limit.as_double(), step.as_double())) return take_target();
    store_double(v, static_cast<double>(c));
    return skip_target();
  }
  if (int_loop_ends(c, limit.i, step.i)) return take_target();
  store_int(v, static_cast<int32_t>(c));
  skip_target();
}

void finish_double(vdesc *v, double c, const Number &limit, const Number &step) {
  if (double_loop_ends(c, limit.as_double(), step.as_double())) return take_target();
  store_double(v, c);
  skip_target();
}

} // namespace

// jump: target.
void op_jump() {
  take_target();
}
// jumpf: target, taken when the condition is false.
void op_jumpf() {
  R.cond == 0 ? take_target() : skip_target();
}
// jumpt: target, taken when the condition is true.
void op_jumpt() {
  R.cond != 0 ? take_target() : skip_target();
}
// jumplok: target, taken when the last lock was granted.
void op_jumplok() {
  R.lock_flag == 0 ? take_target() : skip_target();
}

// forinit: initial value.
void op_forinit() {
  vdesc *v = fetch_slot();
  if (v->type == VD_SQLNULL) {
    fatal(KQMSG_BAD_TYPE);
    return;
  }
  const Number n = numeric(v);
  R.for_mode = n.integer ? 2 : 1;
  R.for_init = n.as_double();
}

// fornext: variable, limit, step; target of the loop's end.
void op_fornext() {
  vdesc *v = fetch_slot();
  vdesc *lv = fetch_slot();
  vdesc *sv = fetch_slot();
  const Number limit = numeric(lv);
  const Number step = numeric(sv);
  const int mode = R.for_mode;
  if (limit.integer && step.integer) {
    if (mode == 2) {
      R.for_mode = 0;
      return finish_int(v, static_cast<int64_t>(R.for_init), limit, step);
    }
    if (mode == 1) {
      R.for_mode = 0;
      return finish_double(v, R.for_init, limit, step);
    }
    const Number cur = numeric(v);
    if (cur.integer) return finish_int(v, int64_t{cur.i} + step.i, limit, step);
    return finish_double(v, cur.d + step.i, limit, step);
  }
  if (mode != 0) {
    R.for_mode = 0;
    return finish_double(v, R.for_init, limit, step);
  }
  finish_double(v, numeric(v).as_double() + step.as_double(), limit, step);
}

// forincr: variable, limit, step; target of the loop's end.
void op_forincr() {
  vdesc *v = fetch_slot();
  vdesc *lv = fetch_slot();
  vdesc *sv = fetch_slot();
  const Number cur = numeric(v);
  const Number limit = numeric(lv);
  const Number step = numeric(sv);
  // V always receives the sum; then the exit test decides.
  if (cur.integer && limit.integer && step.integer) {
    const int64_t c = int64_t{cur.i} + step.i;
    if (c >= INT32_MIN && c <= INT32_MAX) {
      store_int(v, static_cast<int32_t>(c));
      int_loop_ends(c, limit.i, step.i) ? take_target() : skip_target();
      return;
    }
    store_double(v, static_cast<double>(c));
    double_loop_ends(static_cast<double>(c), limit.as_double(), step.as_double()) ? take_target()
                                                                                  : skip_target();
    return;
  }
  const double c = cur.as_double() + step.as_double();
  store_double(v, c);
  double_loop_ends(c, limit.as_double(), step.as_double()) ? take_target() : skip_target();
}

} // namespace velmora::basic
