// Attaching the account in the current folder (clattach, a session export
// of include/velmora/session.h, also LOGTO's and the SQL client's local
// logon's): the VOC opened, the account's flavour from its RELLEVEL record
// (mode 0) or the command stack loaded unless STACKWRITE says otherwise,
// the job table checked, @PATH and @WHO set and the session's environment
// exported.
#include <unistd.h>

#include <cstring>
#include <string>

#include "command_internal.h"
#include "velmora/atvar.h"
#include "velmora/command.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/history.h"
#include "velmora/kqjobs.h"
#include "velmora/kqsignal.h"
#include "velmora/kqstr.h"
#include "velmora/session.h"
#include "velmora/session_verbs.h"
#include "velmora/vdesc.h"

extern "C" {
extern fdesc VOC;
int getkey(const char *word);
}

namespace {

std::string field_of(const STR &rec, int n) {
  int f = 1;
  std::string out;
  for (int32_t i = 0; i < rec.length; ++i) {
    if (rec.data[i] == AM) {
      if (++f > n) break;
      continue;
    }
    if (f == n) out += static_cast<char>(rec.data[i]);
  }
  return out;
}

// Reads a VOC record; false when it does not exist.
bool read_voc(const char *id, std::string *record) {
  int status = 0;
  STR key{static_cast<int32_t>(std::strlen(id)), reinterpret_cast<unsigned char *>(const_cast<char *>(id))};
  STR rec = DBread(&VOC, key, &status);
  const bool ok = status == 0;
  if (ok) record->assign(reinterpret_cast<const char *>(rec.data), rec.length > 0 ? rec.length : 0);
  KQfree(rec.data);
  return ok;
}

int flavour_of_code(int code) {
  switch (code) {
  case 242:
    return FLAVOR_IN2;
  case 211:
    return FLAVOR_PICK;
  case 206:
    return FLAVOR_INFORMATION;
  case 205:
    return FLAVOR_REALITY;
  case 600:
    return FLAVOR_RXOPEN;
  default:
    return FLAVOR_IDEAL;
  }
}

int account_flavour() {
  std::string rec;
  if (!read_voc("RELLEVEL", &rec)) return FLAVOR_IDEAL;
  STR r{static_cast<int32_t>(rec.size()), reinterpret_cast<unsigned char *>(rec.data())};
  const std::string type = field_of(r, 1);
  if (type.empty() || (type[0] != 'X' && type[0] != 'x')) return FLAVOR_IDEAL;
  const std::string word = field_of(r, 4);
  if (word.empty()) return FLAVOR_IDEAL;
  return flavour_of_code(getkey(word.c_str()));
}

} // namespace

extern "C" {

KQ_EXPORT int clattach(int mode) {
  if (VOC.fd_isopen) {
    DBclose(&VOC);
    VOC.fd_isopen = 0;
  }
  if (!DBopenvoc(&VOC)) return 1;
  if (mode == 0) {
    Flavor = VFlavor = account_flavour();
  } else {
    std::string rec;
    if (read_voc("STACKWRITE", &rec)) {
      STR r{static_cast<int32_t>(rec.size()), reinterpret_cast<unsigned char *>(rec.data())};
      if (getkey(field_of(r, 2).c_str()) != 194) histload(nullptr);
    }
  }
  char cwd[261];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  {
    // The child-status handler stays out of the job-table check.
    kq_sighandler child = velmora::signal(KQSIG_CHILD, KQ_SIG_DFL);
    if (child != KQ_SIG_DFL && child != KQ_SIG_IGN) {
      jobcheck();
      velmora::signal(KQSIG_CHILD, child);
    }
  }
  const std::string path = cwd;
  velmora::command::set_at_text(AT_PATH, path);
  const size_t cut = path.find_last_of("/\\");
  velmora::command::set_at_text(AT_WHO, cut == std::string::npos ? path : path.substr(cut + 1));
  export_session_env();
  return 0;
}
}
