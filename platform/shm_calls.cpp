// The sm_ calls: System V-like shared-segment semantics over kqutil.
#include "msgtext.h"

#include "velmora/kqsem.h"
#include "velmora/kqutil.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

using namespace velmora;

extern "C" KQ_EXPORT int sm_get_shm(uint32_t key, uint32_t size, int permissions, int create) {
  (void)permissions; // access rights come from kqutil
  // A create of 1 becomes mode 2, 2 becomes 3, and anything else, 0 included, becomes 1.
  int mode = create == 1 ? 2 : create == 2 ? 3 : 1;
  int created = create;
  int id = kqu_shm_get(key, size, mode, &created);
  // Only a plain lookup reports error 2 (ENOENT); a failed create keeps the errno it was left
  // with.
  if (id == -1 && create == 0) errno = 2;
  // The caller's user id goes in as owner only when the flag that came back says so.
  if (id != -1 && created) {
    kqu_shm_info_rec info{};
    info.w[3] = getuid();
    kqu_shm_set_owner(id, &info);
  }
  return id;
}

extern "C" KQ_EXPORT void *sm_attach_shm(int id, void *address, int flags) {
  uintptr_t a = reinterpret_cast<uintptr_t>(address);
  // kqu_shm_attach takes the address as 32 bits, so a higher one is refused instead of being cut
  // off.
  if (a > 0xFFFFFFFFu) {
    errno = EINVAL;
    return SM_ATTACH_FAILED;
  }
  void *p = kqu_shm_attach(id, static_cast<uint32_t>(a), flags == 2 ? 1 : 2);
  // Failure is SM_ATTACH_FAILED and not null, so callers must compare with that.
  return p ? p : SM_ATTACH_FAILED;
}

extern "C" KQ_EXPORT void sm_detach_shm(void *base) { kqu_shm_detach(base); }

extern "C" KQ_EXPORT int sm_remove_shm(int id) {
  if (kqu_shm_remove(id) == -1) {
    // 22 is EINVAL.
    errno = 22;
    return -1;
  }
  return 0;
}

// Result needs room for seven words and is left untouched on failure.
extern "C" KQ_EXPORT int sm_shm_getinfo(int id, uint32_t result[7]) {
  kqu_shm_info_rec info{};
  int r = kqu_shm_info(id, &info);
  if (r == -1) {
    errno = 22;
    return -1;
  }
  // The words change places: result[1] is w[0], result[2] is w[6] and result[6] is w[5], while
  // words 0, 4 and 5 are fixed.
  const uint32_t out[7] = {0, info.w[0], info.w[6], info.w[7], 0, 3, info.w[5]};
  std::memcpy(result, out, sizeof out);
  return r;
}

// Only word 3 of the caller's record is passed on; the others go as zero.
extern "C" KQ_EXPORT int sm_set_owner(int id, const uint32_t *info) {
  kqu_shm_info_rec rec{};
  rec.w[3] = info[3];
  return kqu_shm_set_owner(id, &rec);
}

extern "C" KQ_EXPORT int sm_show_shm(FILE *stream, int id) {
  MsgTable &lkm = lkm_messages();
  kqu_shm_info_rec info{};
  int r = kqu_shm_info(id, &info);
  if (r == -1) {
    std::string text = msg_format(lkm, 75);
    while (!text.empty() && text.back() == '\n') text.pop_back();
    std::fprintf(stream, "%s, LastError = %d\n", text.c_str(), errno);
    return r;
  }
  uid_t owner = info.w[7];
  // A user id without a password entry is shown by number alone.
  passwd *pw = getpwuid(owner);
  if (pw) std::fputs(msg_format(lkm, 78, static_cast<int>(owner), pw->pw_name).c_str(), stream);
  else std::fputs(msg_format(lkm, 77, static_cast<int>(owner)).c_str(), stream);
  std::fputs(msg_format(lkm, 89, id).c_str(), stream);
  std::fputs(msg_format(lkm, 91, info.w[1]).c_str(), stream);
  std::fputs(msg_format(lkm, 93, info.w[0]).c_str(), stream);
  std::fputs(msg_format(lkm, 94, info.w[5]).c_str(), stream);
  time_t t = info.w[6];
  char when[64];
  struct tm tmv {};
  localtime_r(&t, &tmv);
  std::strftime(when, sizeof when, "%c", &tmv);
  std::fputs(msg_format(lkm, 97, when).c_str(), stream);
  return r;
}
