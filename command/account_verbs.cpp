// Moving the session to another account or directory: LOGTO, CHDIR and
// LOGTO.ABORT through change_cwd, which first makes every path the session
// holds absolute against the old directory (so each keeps naming the same
// file), checks the new directory's VOC, moves and attaches; RunLOGIN runs
// the account's login sentence; voc_schema_name reads the schema name from
// the VOC header. LOGON and CHAP do nothing and succeed.
#include "device_verbs.h"
#include "proc_internal.h"
#include "verb_handlers.h"

#include "velmora/account.h"
#include "velmora/atvar.h"
#include "velmora/basic.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/divert_out.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/file_services.h"
#include "velmora/fileheader.h"
#include "velmora/history.h"
#include "velmora/kqpaths.h"
#include "velmora/mf.h"
#include "velmora/msg_catalogue.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/print.h"
#include "velmora/select.h"
#include "velmora/session.h"
#include "velmora/xmloptions.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>

extern "C" {
KQ_EXPORT int KQnologin = 0;
}

namespace velmora::command {
namespace {

// VOC header field with the account's schema name.
constexpr int kHeaderSchemaField = 89;
constexpr int kReadTries = 10;
// Account flavours whose login entry may be named after the user.
constexpr int kFlavourPick = 2, kFlavourReality = 8, kFlavourIn2 = 16;
// Whether a byte is a separator of a path.
bool is_sep(char c) {
  return c == '/' || c == '\\';
}

// The account name of the last LOGTO or CHDIR, kept until RunLOGIN.
std::optional<std::string> g_account_name;

std::string at_string(int index) {
  const vdesc &v = ATvar[index];
  return v.type == VD_STRING && v.w0.len > 0
             ? std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<size_t>(v.w0.len))
             : std::string();
}

char *dup_text(const std::string &s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// A copy in the per-process arena.
char *Pstrdup(const std::string &s) {
  auto *p = static_cast<char *>(Pmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

void absolutise_mf(MF *mf, const char *prefix) {
  if (mf && mf->mf_path) mf->mf_path = make_absolute_path(prefix, mf->mf_path);
}

// A descriptor and the descriptors chained to it, while open.
void absolutise_fd_chain(fdesc *fd, const char *prefix) {
  for (; fd; fd = fd->fd_attnext) {
    if (!fd->fd_isopen) continue;
    absolutise_mf(&fd->fd_mf, prefix);
    if (fd->fd_type == 30) absolutise_mf(fd->fd_over, prefix);
    if (fd->fd_attached && fd->fd_attached != fd) absolutise_fd_chain(fd->fd_attached, prefix);
  }
}

void absolutise_level(domain_rec &d, void *ctx) {
  const auto *prefix = static_cast<const char *>(ctx);
  if (!d.vartab || !d.program) return;
  const uint32_t n = d.program->header.nvartab;
  for (uint32_t i = 0; i < n; ++i)
    if (d.vartab[i]) absolutise_value_paths(d.vartab[i], prefix);
}

// Before the session moves, every path it holds is made absolute.
void absolutise_session_paths(const char *prefix) {
  for_each_level_domain(absolutise_level, const_cast<char *>(prefix));
  for (common_block *c = Commonhead; c; c = c->next) {
    if (!c->named || !c->vars) continue;
    for (uint32_t i = 0; i < c->count; ++i)
      absolutise_value_paths(&c->vars[i], prefix);
  }
  for (int i = 0; i < AT_COUNT; ++i)
    absolutise_value_paths(&ATvar[i], prefix);
  // The print units' output paths (kept in the per-process arena).
  for (Pctrl_entry &unit : Pctrl) {
    Pchan *d = unit.pchan;
    if (!d || d->path == 0) continue;
    const char *path = reinterpret_cast<const char *>(pp_ptr(d->path));
    if (*path == '\0' || is_sep(path[0])) continue;
    char *copy = Pstrdup(std::string(prefix) + "/" + path);
    Pfree(pp_ptr(d->path));
    d->path = pp_addr(copy);
  }
  for (auto &level : proc::session().levels)
    for (proc::FileBuffer &fb : level->files)
      if (fb.fd) absolutise_fd_chain(fb.fd.get(), prefix);
  // The message file, and every assigned device.
  if (fdesc *messages = msg_catalogue_file()) absolutise_fd_chain(messages, prefix);
  absolutise_device_paths(prefix);
  // The DIVERT.OUT file keeps naming the same file after the move.
  if (const DivertOut d = divert_out_state(); !d.path.empty() && !is_sep(d.path[0])) {
    char *path = Pstrdup(d.path);
    absolutise_divert_path(&path, prefix);
    divert_out_set_path(path);
    Pfree(path);
  }
}

bool is_runnable(const std::string &record) {
  const std::string f1 = field_text(record, 1);
  if (f1.empty()) return false;
  const char c = static_cast<char>(std::toupper(static_cast<unsigned char>(f1[0])));
  if (c == 'V' || c == 'S' || c == 'M' || c == 'R') return true;
  if (c == 'P' && f1.size() > 1) {
    const char d = static_cast<char>(std::toupper(static_cast<unsigned char>(f1[1])));
    return d == 'A' || d == 'Q';
  }
  return false;
}

// Hands the login sentence to the command stack and runs it.
void run_login_sentence(const std::string &name) {
  STR kept = kq_history(&VOC, static_cast<int32_t>(name.size()),
                        reinterpret_cast<unsigned char *>(dup_text(name)), 0);
  if (kept.data && kept.length > 0) KQfree(kept.data);
  set_at_text(AT_COMMAND, name);
  set_at_text(AT_PARASENTENCE, name);
  STR sentence{static_cast<int32_t>(name.size()), reinterpret_cast<unsigned char *>(dup_text(name))};
  struct Free {
    STR *s;
    ~Free() {
      if (s->data) KQfree(s->data);
    }
  } release{&sentence};
  clexec(&sentence, 0);
}

std::string system_error_text(int err) {
  return std::strerror(err);
}

// Moves the session to the account named (by_account) or the folder named.
int change_directory(const std::string &word, int by_account) {
  // Every path held so far is made absolute against the old directory.
  char old[4096];
  if (getcwd(old, sizeof old)) absolutise_session_paths(old);

  g_account_name = word;
  const std::string &name = *g_account_name;

  std::string dir = name;
  if (by_account) {
    char *found = getacct(STR{static_cast<int32_t>(name.size()),
                              reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))});
    if (!found) {
      warning(KQMSG_UNKNOWN_ACCOUNT, name.c_str());
      return -1;
    }
    dir = found;
    KQfree(found);
  }
  if (NLSon && NLSos_opmap) {
    int err = 0;
    STR m = NLSSTRmap(static_cast<int>(dir.size()), reinterpret_cast<const unsigned char *>(dir.data()),
                      NLSos_opmap, &err, 0);
    if (m.length > 0) dir.assign(reinterpret_cast<const char *>(m.data), static_cast<size_t>(m.length));
    if (m.data) KQfree(m.data);
  }
  struct stat st;
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0) {
    const std::string err = system_error_text(dir.empty() ? ENOENT : errno);
    if (by_account)
      warning(KQMSG_ACCOUNT_MISSING, name.c_str(), dir.c_str(), err.c_str());
    else
      warning(KQMSG_DIRECTORY_MISSING, dir.c_str(), err.c_str());
    return -1;
  }
  // The directory must hold a VOC that is a hashed file of this system.
  {
    fdesc voc{};
    int status = 0;
    char *path = dup_text(dir + "/VOC");
    const int ok = DBopen(&voc, path, &status, 0);
    const bool good = ok && (voc.fd_magic >> 16) == FH_MAGIC_HIGH;
    if (ok)
      DBclose(&voc);
    else
      KQfree(path);
    if (!good) {
      warning(by_account ? KQMSG_ACCOUNT_VOC : KQMSG_DIRECTORY_VOC_BAD, name.c_str());
      return -1;
    }
  }
  if (::chdir(dir.c_str()) != 0) {
    const std::string err = system_error_text(errno);
    warning(KQMSG_CANNOT_MOVE, err.c_str(), dir.c_str());
    return -1;
  }
  if (clattach(0) != 0) fatal(KQMSG_CANNOT_ATTACH, dir.c_str());
  char *schema = voc_schema_name();
  set_at_text(AT_SCHEMA, schema ? schema : "");
  KQfree(schema);
  return 0;
}

// LOGTO and CHDIR share their ending: the login sentence after a move.
int move_and_login(SentenceWords &words, int by_account) {
  const int rc = change_directory(words.next().value_or(""), by_account);
  if (rc != 0) {
    g_account_name.reset();
    return rc;
  }
  RunLOGIN(by_account);
  return 0;
}

} // namespace

// After the account's LOGIN, the account's own xmlconfig comes into force.
int verb_logto(SentenceWords &words) {
  const int rc = move_and_login(words, 1);
  if (rc == 0) U_load_xmlconfig(0);
  return rc;
}

int verb_chdir(SentenceWords &words) {
  return move_and_login(words, 0);
}

int verb_logto_abort(SentenceWords &words) {
  // The words after the verb are read again once ON.ABORT has run.
  std::string rest;
  for (std::optional<std::string> w = words.next(); w; w = words.next())
    rest += (rest.empty() ? "" : " ") + *w;
  if (const std::optional<std::string> rec = voc_record("ON.ABORT"); rec && is_runnable(*rec)) {
    timeset();
    STR record{static_cast<int32_t>(rec->size()), reinterpret_cast<unsigned char *>(dup_text(*rec))};
    struct Free {
      STR *s;
      ~Free() {
        if (s->data) KQfree(s->data);
      }
    } release{&record};
    clexec(&record, 1);
  }
  const std::string again = "LOGTO.ABORT " + rest;
  SentenceWords again_words(STR{static_cast<int32_t>(again.size()),
                                reinterpret_cast<unsigned char *>(const_cast<char *>(again.data()))});
  const int rc = change_directory(again_words.next().value_or(""), 1);
  if (rc != 0) {
    g_account_name.reset();
    return rc;
  }
  g_account_name.reset();
  fatal_error(KQMSG_LOGTO_ABORT);
}

int verb_logon(SentenceWords &) {
  return 0;
}

int verb_chap(SentenceWords &) {
  return 0;
}

} // namespace velmora::command

using namespace velmora::command;

extern "C" {

KQ_EXPORT char *make_absolute_path(const char *prefix, char *path) {
  if (!path) return path;
  const size_t n = std::strlen(path);
  auto absolute_local = [](const char *p, size_t len) {
    return len >= 1 && is_sep(p[0]); // "/x", "//host/x", "\\host\x"
  };
  bool absolute = absolute_local(path, n);
  if (!absolute) {
    // host!path: the part after "!" is absolute or begins with a drive.
    const char *bang = std::strchr(path, '!');
    if (bang && bang != path) {
      const char *r = bang + 1;
      const size_t rl = std::strlen(r);
      absolute = (rl >= 2 && r[1] == ':') || absolute_local(r, rl);
    }
  }
  if (absolute) return path;
  std::string joined = prefix ? prefix : "";
  if (joined.empty() || !is_sep(joined.back())) joined += '/';
  joined += path;
  KQfree(path);
  return dup_text(joined);
}

KQ_EXPORT void absolutise_value_paths(vdesc *value, const char *prefix) {
  if (!value) return;
  switch (value->type) {
  case VD_FILE:
    absolutise_fd_chain(static_cast<fdesc *>(value->w0.obj), prefix);
    break;
  case VD_SELECT: {
    auto *list = static_cast<sellist *>(value->w0.obj);
    if (!list || list->sl_state == SEL_EMPTY) break;
    if (list->sl_path) {
      char *old = list->sl_path;
      list->sl_path = make_absolute_path(prefix, list->sl_path);
      if (list->sl_mf && list->sl_mf->mf_path == old) list->sl_mf->mf_path = list->sl_path;
    }
    if (list->sl_scanfile) absolutise_fd_chain(list->sl_scanfile, prefix);
    break;
  }
  case VD_MATRIX: {
    if (!value->w2.elems) break;
    const int64_t count =
        static_cast<int64_t>(value->w0.rows) * (value->w1.cols > 0 ? value->w1.cols : 1) + 1;
    for (int64_t i = 0; i < count; ++i)
      absolutise_value_paths(&value->w2.elems[i], prefix);
    break;
  }
  default:
    break;
  }
}

KQ_EXPORT void absolutise_divert_path(char **path, const char *prefix) {
  if (!path || !*path || is_sep((*path)[0])) return;
  std::string joined = prefix ? prefix : "";
  if (joined.empty() || !is_sep(joined.back())) joined += '/';
  joined += *path;
  char *copy = Pstrdup(joined);
  Pfree(*path);
  *path = copy;
}

KQ_EXPORT char *voc_schema_name(void) {
  if (!VOC.fd_isopen) return nullptr;
  int offset = -1, size = -1, kind = 0;
  if (filehdr_get_offsize(&VOC, kHeaderSchemaField, &offset, &size, &kind) != 0 || offset < 0 || size < 3)
    return nullptr;
  if (MFcheck(&VOC.fd_mf) != 0) return nullptr;
  std::string bytes(static_cast<size_t>(size), '\0');
  ssize_t got = -1;
  for (int tries = 0; tries < kReadTries; ++tries) {
    got = pread(VOC.fd_mf.mf_fd, bytes.data(), bytes.size(), offset);
    if (got >= 0 || errno != EINTR) break;
  }
  if (got < 1) return nullptr;
  // The field's last two bytes are not part of the name; it ends at a zero.
  bytes.resize(static_cast<size_t>(size) - 2);
  const size_t zero = bytes.find('\0');
  if (zero != std::string::npos) bytes.resize(zero);
  if (bytes.empty()) return nullptr;
  return dup_text(bytes);
}

// The next of the command processor's own words (restart_words) names the
// account or folder.
KQ_EXPORT int change_cwd(int by_account) {
  return change_directory(next_word().value_or(""), by_account);
}

KQ_EXPORT void RunLOGIN(int after_logto) {
  if (KQnologin) {
    g_account_name.reset();
    return;
  }
  const std::optional<std::string> account = g_account_name;
  g_account_name.reset();
  if (VFlavor == kFlavourPick || VFlavor == kFlavourIn2 || VFlavor == kFlavourReality) {
    std::string id = at_string(AT_LOGNAME);
    std::optional<std::string> rec = voc_record(id);
    if (!rec && after_logto && account) rec = voc_record(id = *account);
    if (!rec) {
      id = at_string(AT_WHO);
      for (char &c : id)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      rec = voc_record(id);
    }
    if (rec) {
      if (is_runnable(*rec)) run_login_sentence(id);
      return;
    }
  }
  if (const std::optional<std::string> rec = voc_record("LOGIN"); rec && is_runnable(*rec))
    run_login_sentence("LOGIN");
}
}
