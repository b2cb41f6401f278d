// Three small helpers of the administration and installation programs: the
// last occurrence of a byte in a counted string, the system's text for the
// last error on standard error, and a program run with everything it
// writes shown through print channel 0, so that the engine's output paging
// applies to it.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "velmora/admin_utilities.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqprocess.h"
#include "velmora/unique_fd.h"
#include "velmora/output_buffer.h"

namespace velmora::admin {
namespace {

// Pieces of the program's output are read and printed this many bytes at
// a time.
constexpr size_t kPagerPiece = 128;

} // namespace
} // namespace velmora::admin

extern "C" {

KQ_EXPORT unsigned char *STRrchr(STR s, int byte) {
  if (s.length <= 0 || s.data == nullptr) return nullptr;
  const auto b = static_cast<unsigned char>(byte);
  for (int32_t i = s.length; i-- > 0;)
    if (s.data[i] == b) return s.data + i;
  return nullptr;
}

KQ_EXPORT void nt_perror(const char *prefix) {
  const int e = errno;
  if (prefix != nullptr) std::fprintf(velmora::error_output(), "%s: ", prefix);
  const char *text = e != 0 ? std::strerror(e) : nullptr;
  if (text == nullptr || *text == '\0') {
    std::fputs("\n", velmora::error_output());
    return;
  }
  size_t n = std::strlen(text);
  if (n > 2 && text[n - 2] == '\r') n -= 2;
  std::fprintf(velmora::error_output(), "%.*s\n", static_cast<int>(n), text);
}

KQ_EXPORT void pager(const char *program, const char *arg1, const char *arg2, const char *arg3) {
  using velmora::admin::kPagerPiece;
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) fatal(KQMSG_COMMAND_PIPE, errno);
  velmora::UniqueFd read_end(ends[0]), write_end(ends[1]);
  char *const argv[] = {const_cast<char *>(arg1), const_cast<char *>(arg2), const_cast<char *>(arg3), nullptr};
  const KQSTARTUPINFO startup{-1, write_end.get(), write_end.get()};
  KQPROCESSINFO started{};
  const int rc = nt_run_command(program, argv, &startup, &started);
  if (rc != 0) fatal(KQMSG_PROCESS_START, rc);
  write_end.reset();
  char piece[kPagerPiece + 1];
  for (;;) {
    const ssize_t n = ::read(read_end.get(), piece, kPagerPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    piece[n] = '\0';
    fmtprint("%n", piece);
  }
  read_end.reset();
  // The program has closed its output; collect it so that it leaves no
  // process entry behind (its exit code is not looked at).
  if (started.pid > 0) ::waitpid(started.pid, nullptr, WNOHANG);
}

} // extern "C"
