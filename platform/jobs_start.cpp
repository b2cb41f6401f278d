// Starting background processes that become jobs: phantoms (background
// sessions, optionally under another user's logon) and the task-lock
// helper program.
#include "velmora/errors.h"
#include "velmora/kqjobs.h"
#include "velmora/kqmsg.h"
#include "velmora/kqprocess.h"
#include "velmora/kqterm.h"
#include "velmora/kqusers.h"
#include "velmora/unique_fd.h"
#include "velmora/output_buffer.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

namespace {

constexpr uint32_t kBackground = 1;
constexpr const char *kUserNumberVar = "KQ_USERNO";
constexpr const char *kNoOutput = "/dev/null";

// Sets the process up as the phantom's parent for the creation: a new
// engine group, the background terminal kind and no user number of its
// own to pass on; the destructor republishes this process's own.
class PhantomEnvironment {
public:
  PhantomEnvironment() {
    if (const char *v = std::getenv(kUserNumberVar)) saved_user_number_ = v;
    nt_setpgrp();
    set_ttytype(kBackground);
    setenv(kUserNumberVar, "", 1);
  }
  ~PhantomEnvironment() {
    nt_resetpgrp();
    set_ttytype(0);
    if (saved_user_number_)
      setenv(kUserNumberVar, saved_user_number_->c_str(), 1);
    else
      unsetenv(kUserNumberVar);
  }
  PhantomEnvironment(const PhantomEnvironment &) = delete;
  PhantomEnvironment &operator=(const PhantomEnvironment &) = delete;

private:
  std::optional<std::string> saved_user_number_;
};

// The logon of another user for the time of one creation.
class PhantomLogon {
public:
  int begin(const char *user, const char *password) {
    rc_ = impersonate_user(user, password ? password : "");
    active_ = rc_ == 0;
    return rc_;
  }
  ~PhantomLogon() {
    if (active_) kq_revert_to_self();
  }

private:
  int rc_ = 0;
  bool active_ = false;
};

int phantom_failed() {
  warning(KQMSG_PHANTOM_FAILED);
  return -1;
}

} // namespace

extern "C" {

KQ_EXPORT int nt_phantom(const char *output, const char *program, const char *arguments, char *user,
                         const char *password, int info_command) {
  (void)info_command;
  if (program == nullptr) return phantom_failed();
  PhantomEnvironment environment;

  // Standard output and error: the output record, or nothing kept.
  const std::string out = output ? output : kNoOutput;
  velmora::UniqueFd sink, input;
  sink.reset(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (sink.get() < 0) {
    warning(KQMSG_JOB_CANNOT_OPEN, "stdout", out.c_str());
    return phantom_failed();
  }
  input.reset(::open(kNoOutput, O_RDONLY | O_CLOEXEC));

  // The command line: the program and the sentence as one argument, so
  // that no shell ever reads the sentence.
  std::string prog = program;
  std::string sentence = arguments ? arguments : "";
  char *argv[] = {prog.data(), sentence.data(), nullptr};

  PhantomLogon logon;
  if (user != nullptr && *user != '\0') {
    // A domain before a backslash is not used on this platform.
    char *name = user;
    if (char *bs = std::strchr(user, '\\')) {
      *bs = '\0';
      name = bs + 1;
    }
    if (const int rc = logon.begin(name, password)) {
      std::fprintf(velmora::error_output(), "MESSAGE.. incorrect loginname or password. Phantom failed. Error = %d\n", rc);
      std::fflush(stderr);
      return -1;
    }
  }
  const KQSTARTUPINFO si{input.get(), sink.get(), sink.get()};
  KQPROCESSINFO info{};
  if (!KQcreateprocess(prog.c_str(), argv, 1, KQ_CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &info))
    return phantom_failed();

  job_add(0, info.pid, static_cast<int>(sentence.size()), sentence.c_str());
  printmsg(KQMSG_PHANTOM_STARTED, info.pid);
  return info.pid;
}

KQ_EXPORT int start_lock_helper(const char *program, char *arguments, int number) {
  std::string prog = program ? program : "";
  std::string lock = "LOCK";
  std::string args = arguments ? arguments : "";
  char *argv[] = {prog.data(), lock.data(), args.data(), nullptr};
  KQPROCESSINFO info{};
  if (!KQcreateprocess(prog.c_str(), argv, 1, 0, nullptr, nullptr, nullptr, &info))
    fatal(KQMSG_PROCESS_START, errno);
  const STR text = kqgetmsg(KQMSG_HELPER_JOB, number);
  job_add(info.pid, info.pid, text.length, reinterpret_cast<const char *>(text.data));
  if (text.data) KQfree(text.data);
  return 0;
}

} // extern "C"
