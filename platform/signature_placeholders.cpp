// Stand-ins for the process signature and the per-process segment until the
// session start-up that owns them is built. shminit(1) gives this process a
// lock-owner signature by claiming a free entry of the main segment's
// signature table (the entry for signature s holds its process id; an entry
// of a process that no longer runs is free again) and creates its own
// per-process segment, key 0xBBDC7478 + signature, where the lock daemon
// finds the deadlock-victim word. shminit(0) only maps the lock tables.
#include "velmora/kqlock.h"
#include "velmora/kqutil.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

KQ_EXTERN_C_BEGIN
KQ_EXPORT int32_t NET_signature = 0;
KQ_EXPORT int Mypid = 0;
KQ_EXPORT unsigned char *Pshmseg = nullptr;
KQ_EXTERN_C_END

namespace {

constexpr uint32_t kPerProcKey = 0xBBDC7478u;
constexpr uint32_t kPerProcSize = 6404;
constexpr int kMaxSignature = 32767;
int g_perproc_id = -1;

uint32_t *sig_entry(int s) {
  return reinterpret_cast<uint32_t *>(DBshmseg + MS_SIGTABLES + 4 * s);
}

bool alive(uint32_t pid) {
  return pid != 0 && (kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM);
}

// Claims a signature entry for this process: its own, a free one, or one
// whose process has gone.
int claim_signature(pid_t pid) {
  const int start = static_cast<int>(pid % kMaxSignature) + 1;
  for (int n = 0; n < kMaxSignature; ++n) {
    const int s = (start - 1 + n) % kMaxSignature + 1;
    uint32_t *w = sig_entry(s);
    uint32_t cur = __atomic_load_n(w, __ATOMIC_ACQUIRE);
    if (cur == static_cast<uint32_t>(pid)) return s;
    if (cur != 0 && alive(cur)) continue;
    if (__atomic_compare_exchange_n(w, &cur, static_cast<uint32_t>(pid), false, __ATOMIC_ACQ_REL,
                                    __ATOMIC_ACQUIRE))
      return s;
  }
  return -1;
}

} // namespace

extern "C" KQ_EXPORT int get_kq_signature(int pid) {
  if (!DBshmseg) return pid;
  for (int s = 1; s <= kMaxSignature; ++s)
    if (__atomic_load_n(sig_entry(s), __ATOMIC_ACQUIRE) == static_cast<uint32_t>(pid)) return s;
  return pid;
}

extern "C" KQ_EXPORT int shminit(int flag) {
  if (!DBshmseg) return -1;
  DBshm_map();
  if (flag == 0) return 0;
  const pid_t pid = getpid();
  if (Mypid == pid && Pshmseg) return 0;
  // A forked child has its parent's mapping: it becomes a process of its own.
  if (Pshmseg) kqu_shm_detach(Pshmseg);
  Pshmseg = nullptr;
  Mypid = static_cast<int>(pid);
  const int s = claim_signature(pid);
  if (s < 0) return -1;
  NET_signature = s;
  int created = 0;
  g_perproc_id = kqu_shm_get(kPerProcKey + static_cast<uint32_t>(NET_signature), kPerProcSize, 2, &created);
  if (g_perproc_id < 0) return -1;
  void *base = kqu_shm_attach(g_perproc_id, 0, 2);
  if (!base) return -1;
  Pshmseg = static_cast<unsigned char *>(base);
  std::memset(Pshmseg + LK_VICTIM_WORD, 0, 4);
  return 0;
}
