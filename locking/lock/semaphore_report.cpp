// The semaphore status report: the state of the engine's semaphores (the
// file-lock sections, the record sections and the single-purpose ones),
// for administration programs. Its lines are messages of the LKM set, which
// the calling program loads into Lkmmsg; a message the table lacks prints
// as "Message[LKM<n>]".
#include "lock_tables.h"

#include "velmora/kqmsg.h"
#include "velmora/service.h"

#include <cstdio>

KQ_EXTERN_C_BEGIN
KQ_EXPORT char **Lkmmsg = nullptr;
KQ_EXPORT int Lkmmax = 0;
KQ_EXPORT char Lkdefmsg[32];
int shminit(int mode);
KQ_EXTERN_C_END

namespace {

const char *lkm(int n) {
  if (Lkmmsg && Lkmmax >= n && Lkmmsg[n - 1]) return Lkmmsg[n - 1];
  std::snprintf(Lkdefmsg, sizeof Lkdefmsg, "Message[LKM%04d]\n", n);
  return Lkdefmsg;
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
template <class... A> void say(int to_channel, const char *fmt, A... args) {
  char line[512];
  std::snprintf(line, sizeof line, fmt, args...);
  if (to_channel)
    fmtprint("%n", line);
  else
    std::fputs(line, stdout);
}
#pragma GCC diagnostic pop

// The line of semaphore n, shown as number `shown` of its group.
void semaphore_line(int to_channel, int n, int shown) {
  using velmora::lk::i32;
  using velmora::lk::u32;
  const unsigned char *slot = _USEMPTR + size_t(n) * 16;
  const int32_t who = i32(slot, 4);
  uint32_t holder;
  if (who < 0) {
    const int s = -who;
    holder = s <= MS_PROCESS_SIGNATURE_SLOTS ? velmora::ms_entry(DBshmseg, MS_PROCESS_SIGNATURES, s) : 0;
  } else {
    holder = static_cast<uint32_t>(get_kq_signature(who));
  }
  say(to_channel, lkm(49), shown, static_cast<int>(u32(slot, 0)), static_cast<int>(holder >> 16),
      static_cast<int>(holder & 0xFFFF), static_cast<int>(u32(slot, 8)), static_cast<int>(u32(slot, 12)));
}

void heading(int to_channel, int n) {
  say(to_channel, "\n");
  say(to_channel, lkm(n));
}

} // namespace

extern "C" KQ_EXPORT void semstat(int to_channel) {
  if (!DBshmseg) shminit(0);
  if (!DBshmseg) return;
  const int F = _FSEMNUM, U = _USEMNUM, P = _PSEMNUM;
  heading(to_channel, 50);
  for (int i = 0; i < F; ++i)
    semaphore_line(to_channel, i, i + 1);
  heading(to_channel, 51);
  for (int i = 0; i < U; ++i)
    semaphore_line(to_channel, F + i, i + 1);
  const int base = F + U + P;
  const int single[] = {52, 53, 54, 55, 115};
  for (int k = 0; k < 5; ++k) {
    heading(to_channel, single[k]);
    semaphore_line(to_channel, base + k, 1);
  }
  heading(to_channel, 116);
  for (int k = 0; k < 4; ++k)
    semaphore_line(to_channel, base + 5 + k, k + 1);
  std::fflush(stdout);
}
