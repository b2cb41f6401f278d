// The date, the time of day, the time-and-date text and the random numbers
// of the run machine. The clock is the run-time library's (tests put in
// their own); the generator is our own 15-bit one, seeded by RANDOMIZE.
#include <ctime>

#include "number_values.h"
#include "velmora/conv.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"

namespace velmora::basic {

namespace {

// The seed RANDOMIZE takes as "seed from the clock".
constexpr int32_t kSeedFromClock = -1;

// The generator: a linear congruential sequence whose numbers run from 0
// to 32767.
uint32_t g_seed = 1;
constexpr uint32_t kMultiplier = 214013;
constexpr uint32_t kIncrement = 2531011;
constexpr uint32_t kFifteenBits = 0x7fff;

int32_t next_random() {
  g_seed = g_seed * kMultiplier + kIncrement;
  return static_cast<int32_t>((g_seed >> 16) & kFifteenBits);
}

void seed_from_clock() {
  g_seed = static_cast<uint32_t>(std::time(nullptr));
}

// The integer value of an operand for RND and RANDOMIZE; false when a
// deferred fatal error leaves nothing to do.
bool integer_operand(vdesc *v, int32_t &out) {
  const Num n = fetch_number(v, Fetch::Plain);
  if (n.failed()) return false;
  if (n.is_null()) {
    fatal(KQMSG_BAD_TYPE);
    return false;
  }
  out = n.kind == NumKind::Int ? n.i : to_int32(n.d);
  return true;
}

} // namespace

void op_date() {
  store_int(fetch_slot(), today());
}

void op_time() {
  time_of_day_into(fetch_slot());
}

void time_of_day_into(vdesc *r) {
  const double s = seconds_of_day();
  if (R.opword == OPWORD_VARIANT(OP_SYSTEM)) return store_int(r, static_cast<int32_t>(s * 1000));
  if (R.opword == OPWORD_VARIANT(OP_TIME)) return store_int(r, static_cast<int32_t>(s));
  if (velmora::config_word(KQC_TIMEACCURACY) != 0) return store_double(r, s);
  store_int(r, static_cast<int32_t>(s));
}

void op_timedate() {
  store_adopt(fetch_slot(), timedate());
}

void op_randomize() {
  vdesc *v = fetch_slot();
  if (v->type == VD_SQLNULL) return seed_from_clock();
  int32_t seed = 0;
  if (!integer_operand(v, seed)) return;
  if (seed == kSeedFromClock)
    seed_from_clock();
  else
    g_seed = static_cast<uint32_t>(seed);
}

void op_rnd() {
  vdesc *v = fetch_slot();
  vdesc *r = fetch_slot();
  int32_t n = 0;
  if (!integer_operand(v, n)) return;
  const int32_t drawn = next_random();
  if (n == 0) return store_int(r, 0);
  // The remainder carries the sign of the dividend, so a negative n gives
  // 0 down to -(|n| - 1).
  store_int(r, n > 0 ? drawn % n : -(drawn % n));
}

} // namespace velmora::basic
