// The run-time message catalogue: readmsg reads message n as the record
// keyed by n in six digits from the file "SYS.MESSAGE" in the home
// directory, opened on first use and kept open for the process. A message
// that cannot be read is the 15-byte text "Message[nnnnnn]".
#include "velmora/dbread.h"
#include "velmora/kqmsg.h"
#include "velmora/kqsignal.h"
#include "velmora/service.h"

#include <cstdio>
#include <cstring>
#include <string>

extern "C" {
KQ_EXPORT char *_GSYSMSG = nullptr;
}

namespace {

// The message file's descriptor ("SYS.MESSAGE" is a directory file).
fdesc g_msgfile{};
bool g_msgfile_open = false;

fdesc *msgfile() {
  return &g_msgfile;
}

char *dup_c(const std::string &s) {
  char *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

void open_msgfile() {
  if (!_GSYSMSG) {
    const char *home = getkqhome(1);
    if (!home || !*home) return;
    _GSYSMSG = dup_c(std::string(home) + "/SYS.MESSAGE");
  }
  char *path = dup_c(_GSYSMSG);
  int status = 0;
  std::memset(&g_msgfile, 0, sizeof g_msgfile);
  if (DBopen(msgfile(), path, &status, 0))
    g_msgfile_open = true;
  else
    KQfree(path);
}

} // namespace

extern "C" KQ_EXPORT STR readmsg(int msgno) {
  if (!g_msgfile_open) open_msgfile();
  char fallback[32];
  int len = std::snprintf(fallback, sizeof fallback, "Message[%06d]", msgno);
  if (g_msgfile_open) {
    STR key{len - 9, reinterpret_cast<unsigned char *>(fallback + 8)};
    int status = 0;
    STR rec;
    {
      velmora::CriticalSection held; // signals wait until the read is done
      rec = DBread(msgfile(), key, &status);
    }
    if (status == 0) return rec;
    KQfree(rec.data);
  }
  STR out{len, static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(len)))};
  std::memcpy(out.data, fallback, static_cast<size_t>(len));
  return out;
}
