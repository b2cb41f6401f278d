// Runs a stretch of a test process as another user: the effective user id
// becomes `uid` for the guard's life and goes back to the saved one after,
// with the process made dumpable again (a change of user id clears it, and
// the leak checker of the sanitizer build must be able to inspect the
// process when it ends).
#pragma once

#include <sys/prctl.h>
#include <unistd.h>

namespace velmora::test {

class OtherUser {
public:
  explicit OtherUser(uid_t uid) : saved_(geteuid()), ok_(seteuid(uid) == 0) {}
  ~OtherUser() {
    if (ok_ && seteuid(saved_) == 0) prctl(PR_SET_DUMPABLE, 1);
  }
  OtherUser(const OtherUser &) = delete;
  OtherUser &operator=(const OtherUser &) = delete;
  bool ok() const { return ok_; }

private:
  uid_t saved_;
  bool ok_;
};

} // namespace velmora::test
