// Test-and-branch, internal subroutines, computed branches, the waits, the
// ON ERROR bracket and nop: testf, testt, testfw, testtw, gosub, returnto,
// ongoto, ongosub, pongoto, pongosub, sleep, nap, onerror, brlnerr, nop.
#include <cerrno>
#include <cmath>
#include <ctime>
#include <sched.h>

#include "machine_internal.h"
#include "velmora/check.h"
#include "velmora/conv.h"
#include "velmora/fmtmask.h"
#include "velmora/kqstr.h"
#include "velmora/numbers.h"
#include "velmora/strtext.h"

extern "C" {
KQ_EXPORT int32_t STATUS = 0;
}

namespace velmora::basic {

namespace {

constexpr int32_t kSecondsPerDay = 86400;

// How a double is judged by the test opcodes.
enum class Tolerance { None, Exponent, Precision };

bool double_true(double d, Tolerance t) {
  switch (t) {
  case Tolerance::None:
    return d != 0.0;
  case Tolerance::Exponent:
    // A value too small for the tolerance counts as 0, whatever its sign.
    return exponent_word(d) >= conv_settings().wide0;
  case Tolerance::Precision:
    return std::fabs(d) >= std::pow(10.0, -basic_precision());
  }
  return false;
}

// The truth of a value as the test opcodes decide it.
bool truth(vdesc *v, Tolerance t) {
  switch (v->type) {
  case VD_INTEGER:
    return v->w0.ival != 0;
  case VD_DOUBLE:
    return double_true(v->w0.dval, t);
  case VD_STRING: {
    if (v->w0.len <= 0) return false;
    unsigned char *stop = nullptr;
    const double d = stf(STR{v->w0.len, v->w1.data}, &stop);
    // A text that is not a number is true, without a warning.
    return stop != nullptr || d != 0.0;
  }
  case VD_UNASSIGNED:
    warn_unassigned(v, 0);
    return false;
  case VD_SQLNULL:
    return false;
  case VD_SUBREF: {
    const std::string_view name = progdesc_name(static_cast<progdesc *>(v->w0.obj));
    unsigned char *stop = nullptr;
    const double d = stf(STR{static_cast<int32_t>(name.size()),
                             reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))},
                         &stop);
    if (stop != nullptr || name.empty()) {
      warning(KQMSG_NOT_NUMERIC);
      return true;
    }
    return std::trunc(d) != 0.0;
  }
  default:
    fatal(KQMSG_BAD_TYPE);
    return false;
  }
}

void test_and_branch(bool jump_when) {
  vdesc *v = fetch_slot();
  const Tolerance t = R.opword & 1 ? Tolerance::Precision : Tolerance::Exponent;
  const bool wide = (R.opword >> 1) == OP_TESTFW || (R.opword >> 1) == OP_TESTTW;
  if (truth(v, wide ? t : Tolerance::None) == jump_when)
    take_target();
  else
    skip_target();
}

// An index or a count read by the numeric rule, a double truncated toward
// zero and held in 64 bits so that no value can overflow.
int64_t whole_number(vdesc *v) {
  const Number n = numeric(v);
  if (n.integer) return n.i;
  if (std::isnan(n.d)) return 0;
  const double t = std::trunc(n.d);
  if (t >= 9.0e18) return INT64_MAX / 2;
  if (t <= -9.0e18) return INT64_MIN / 2;
  return static_cast<int64_t>(t);
}

// Pushes a return address; false after fatal 40010 when the stack is full.
bool push_return(unsigned char *address) {
  VELMORA_ASSERT(R.gosub_depth >= 0 && R.gosub_depth <= kReturnStackDepth,
                 "the GOSUB depth is within its stack");
  if (R.gosub_depth >= kReturnStackDepth) {
    fatal(KQMSG_GOSUB_DEPTH);
    return false;
  }
  R.return_stack[R.gosub_depth++] = address;
  return true;
}

// The operands of a computed branch: the index, the list of targets and the
// address of the instruction after the list.
struct BranchList {
  int64_t index = 0;
  uint16_t count = 0;
  unsigned char *targets = nullptr;
  unsigned char *after = nullptr;
};

BranchList read_list() {
  BranchList b;
  vdesc *v = fetch_slot();
  b.index = whole_number(v);
  b.count = fetch16();
  b.targets = aligned_pc();
  b.after = b.targets + 4u * b.count;
  return b;
}

unsigned char *list_target(const BranchList &b, int64_t i) {
  return R.code_base + load_le32(b.targets + 4 * (i - 1));
}

int64_t clamp_index(const BranchList &b) {
  if (b.index < 1) return 1;
  if (b.index > b.count) return b.count;
  return b.index;
}

void wait_ms(int64_t ms) {
  if (ms <= 0) {
    sched_yield();
    return;
  }
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// SLEEP with a text: empty waits a second, an integer text that many
// seconds, a time of day until that time (tomorrow's when it has passed).
void sleep_text(STR text) {
  if (text.length <= 0) {
    kqsleep(1);
    return;
  }
  int32_t iv = 0;
  double dv = 0;
  unsigned char *stop = nullptr;
  if (stfori(text, &iv, &dv, &stop) == 1 && stop == nullptr) {
    kqsleep(iv);
    return;
  }
  int32_t status = 0;
  static unsigned char mts[] = {'M', 'T', 'S'};
  const STR secs = time_ic(text, STR{3, mts}, &status);
  int32_t at = 0;
  if (status == 0 && secs.length > 0 && stfori(secs, &at, &dv, &stop) == 1 && stop == nullptr && at >= 0 &&
      at <= kSecondsPerDay) {
    int32_t day = 0, now = 0;
    todaytime(&day, &now);
    int32_t wait = at - now;
    if (wait <= 0) wait += kSecondsPerDay;
    kqsleep(wait);
    return;
  }
  warning(KQMSG_BAD_SLEEP_TIME);
}

} // namespace

// testf, testfw: value; target, taken when the value is false.
void op_testf() {
  test_and_branch(false);
}
// testt, testtw: value; target, taken when the value is true.
void op_testt() {
  test_and_branch(true);
}

// gosub: target.
void op_gosub() {
  unsigned char *back = aligned_pc() + 4;
  if (!push_return(back)) {
    pc = back;
    return;
  }
  take_target();
}

// returnto: target.
void op_returnto() {
  if (R.gosub_depth == 0) end_level(0);
  VELMORA_ASSERT(R.gosub_depth > 0 && R.gosub_depth <= kReturnStackDepth,
                 "the GOSUB depth is within its stack");
  --R.gosub_depth;
  take_target();
}

// ongoto: index; count (u16), targets.
void op_ongoto() {
  const BranchList b = read_list();
  if (b.count == 0) {
    pc = b.after;
    return;
  }
  pc = list_target(b, clamp_index(b));
}

// ongosub: index; count (u16), targets.
void op_ongosub() {
  const BranchList b = read_list();
  if (b.count == 0) {
    pc = b.after;
    return;
  }
  if (!push_return(b.after)) {
    pc = b.after;
    return;
  }
  pc = list_target(b, clamp_index(b));
}

// pongoto: index; count (u16), targets.
void op_pongoto() {
  const BranchList b = read_list();
  pc = b.index >= 1 && b.index <= b.count ? list_target(b, b.index) : b.after;
}

// pongosub: index; count (u16), targets.
void op_pongosub() {
  const BranchList b = read_list();
  if (b.index < 1 || b.index > b.count || !push_return(b.after)) {
    pc = b.after;
    return;
  }
  pc = list_target(b, b.index);
}

// sleep: seconds or time of day.
void op_sleep() {
  vdesc *v = fetch_slot();
  switch (v->type) {
  case VD_SQLNULL:
    return;
  case VD_INTEGER:
    // A negative count waits nothing.
    kqsleep(v->w0.ival);
    return;
  case VD_DOUBLE: {
    const double t = std::trunc(v->w0.dval);
    kqsleep(t >= 1 ? static_cast<int32_t>(std::fmin(t, INT32_MAX)) : 0);
    return;
  }
  default:
    break;
  }
  // Any other value is taken as text; a handle is refused by str_load.
  const STR text = str_load(v);
  const bool owned = sl_tem != 0;
  if (text.data == nullptr) return;
  sleep_text(text);
  if (owned && text.data) KQfree(text.data);
}

// nap: milliseconds.
void op_nap() {
  vdesc *v = fetch_slot();
  if (v->type == VD_SQLNULL) return;
  // A negative count waits nothing: the wait is never taken as unsigned.
  wait_ms(whole_number(v));
}

// onerror: no operands.
void op_onerror() {
  fatal_defer = 1;
}

// brlnerr: target, taken when no fatal error was deferred.
void op_brlnerr() {
  fatal_defer = 0;
  if (fatal_deferred == 0) return take_target();
  STATUS = fatal_deferred;
  fatal_deferred = 0;
  skip_target();
}

// nop: no operands.
void op_nop() {}

} // namespace velmora::basic
