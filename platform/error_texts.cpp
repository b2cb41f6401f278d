// The texts of system error codes (errno values), as the engine prints
// them after its own messages and as the administration function that
// reads them receives them.
#include "velmora/crash_report.h"
#include "velmora/kqmsg.h"
#include "velmora/print.h"

#include <cerrno>
#include <cstring>
#include <string>

namespace {

// The system's text of the code; empty when it has none.
std::string error_text(int code) {
  if (code <= 0) return "";
  char buf[256];
  const char *t = ::strerror_r(code, buf, sizeof buf);
  std::string s = t ? t : "";
  // The C library calls a code without a text "Unknown error n".
  if (s.rfind("Unknown error", 0) == 0) return "";
  // A text ending in a line end loses it.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
    s.pop_back();
  return s;
}

} // namespace

extern "C" {

KQ_EXPORT int win_error_text(int code, char **text) {
  *text = nullptr;
  const std::string s = error_text(code);
  if (s.empty()) return 0;
  auto *copy = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(copy, s.c_str(), s.size() + 1);
  *text = copy;
  return static_cast<int>(s.size());
}

KQ_EXPORT void nt_printerr(int code) {
  const std::string s = error_text(code);
  if (s.empty()) return;
  Pprint(0, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
  Pcrlf(0);
}

KQ_EXPORT void nt_fprinterr(FILE *stream, int code) {
  const std::string s = error_text(code);
  if (!s.empty() && stream) std::fputs(s.c_str(), stream);
}

KQ_EXPORT void nt_win32err(int msgno) {
  const int code = errno;
  printmsg(msgno, code);
  nt_printerr(code);
}

KQ_EXPORT int nt_errtext(int code, STR *out) {
  out->length = 0;
  out->data = nullptr;
  char *text = nullptr;
  const int n = win_error_text(code, &text);
  if (n > 0) {
    out->length = n;
    out->data = reinterpret_cast<unsigned char *>(text);
  }
  return 0;
}
}
