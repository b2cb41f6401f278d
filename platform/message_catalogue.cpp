// The run-time message catalogue: readmsg reads message n as the record
// keyed by n in six digits from the file "SYS.MESSAGE" in the home
// directory, opened on first use and kept open by the process that opened
// it. A process made by fork does not use its parent's descriptor (its
// file-layer state belongs to the parent's session): it opens the file
// again. The detach drops it with the path, so that the next session opens
// the file of its own home. A message that cannot be read is the 15-byte
// text "Message[nnnnnn]".
#include "attach_state.h"

#include "velmora/dbblock.h"
#include "velmora/dbread.h"
#include "velmora/fdesc.h"
#include "velmora/kqmsg.h"
#include "velmora/kqsignal.h"
#include "velmora/msg_catalogue.h"
#include "velmora/service.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <type_traits>

extern "C" {
KQ_EXPORT char *_GSYSMSG = nullptr;
}

namespace {

// The message file's descriptor ("SYS.MESSAGE" is a directory file) and
// the process that opened it.
struct Catalogue {
  fdesc file{};
  bool open = false;
  pid_t owner = 0;
};

// The detach drops it at process exit too, after static destructors.
static_assert(std::is_trivially_destructible_v<Catalogue>);

Catalogue &catalogue() {
  static Catalogue c;
  return c;
}

char *dup_c(const std::string &s) {
  char *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

void open_msgfile() {
  Catalogue &c = catalogue();
  if (!_GSYSMSG) {
    const char *home = getkqhome(1);
    if (!home || !*home) return;
    _GSYSMSG = dup_c(std::string(home) + "/SYS.MESSAGE");
  }
  char *path = dup_c(_GSYSMSG);
  int status = 0;
  c.file = fdesc{};
  if (DBopen(&c.file, path, &status, 0)) {
    c.open = true;
    c.owner = getpid();
  } else {
    KQfree(path);
  }
}

} // namespace

namespace velmora {
fdesc *msg_catalogue_file() {
  Catalogue &c = catalogue();
  return c.open && c.owner == getpid() ? &c.file : nullptr;
}

// Forgets the descriptor without closing it through the file layer: its
// handles belong to a session that has ended (or to the parent of a
// forked process), whose tables are gone or not this process's.
void msg_catalogue_forget() {
  Catalogue &c = catalogue();
  if (c.open) {
    storage::openlist_remove(&c.file);
    // The descriptor's own memory is this process's to give back; nothing
    // shared is touched. A directory file holds no managed handle.
    fdesc &f = c.file;
    if (f.fd_grpbuf != nullptr) {
      if (DBbuf == f.fd_grpbuf) DBbuf = nullptr;
      KQfree(f.fd_grpbuf);
    }
    KQfree(f.fd_stats);
    KQfree(f.fd_scanbuf);
    for (char *owned : {f.fd_mf.mf_path, f.fd_vocname, f.fd_mapname, f.fd_collname})
      KQfree(owned);
  }
  c = Catalogue{};
  if (_GSYSMSG) KQfree(_GSYSMSG);
  _GSYSMSG = nullptr;
}
} // namespace velmora

extern "C" KQ_EXPORT STR readmsg(int msgno) {
  Catalogue &c = catalogue();
  if (c.open && c.owner != getpid()) velmora::msg_catalogue_forget();
  if (!c.open) open_msgfile();
  char fallback[32];
  int len = std::snprintf(fallback, sizeof fallback, "Message[%06d]", msgno);
  if (c.open) {
    STR key{len - 9, reinterpret_cast<unsigned char *>(fallback + 8)};
    int status = 0;
    STR rec;
    {
      velmora::CriticalSection held; // signals wait until the read is done
      rec = DBread(&c.file, key, &status);
    }
    if (status == 0) return rec;
    KQfree(rec.data);
  }
  STR out{len, static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(len)))};
  std::memcpy(out.data, fallback, static_cast<size_t>(len));
  return out;
}
