// Porting an installation to the directory it now lives in: the account
// register "KQ.ACCOUNT" and the vocabularies of the account templates
// under "NEWACC" have the old directory prefix of their paths replaced by
// the new one (portkqbe, with STRswapprefix), and kqinst_portkq runs an
// embedded engine session that does that and, on request, gives the SQL
// catalog to the installing user (port_sqlbe, port_sql_catalog.cpp).
//
// Prefixes compare as paths (case ignored, "/" and "\" alike), so a
// register written with another spelling of the same directory is still
// ported. A run stops at the first failure; what it rewrote stays
// rewritten, and a second run finds those paths no longer matching.
#include <unistd.h>

#include <cstring>
#include <string>

#include "record_text.h"
#include "velmora/admin_utilities.h"
#include "velmora/dbclose.h"
#include "velmora/errors.h"
#include "velmora/file_select.h"
#include "velmora/kqmsg.h"
#include "velmora/kqusers.h"
#include "velmora/mf.h"
#include "velmora/select.h"
#include "velmora/session.h"

namespace velmora::admin {
namespace {

// The register first, then the template vocabularies, in this order.
constexpr const char *kPortedFiles[] = {"KQ.ACCOUNT",         "NEWACC",       "NEWACC/NEWACC",
                                        "NEWACC/INFORMATION", "NEWACC/PICK",  "NEWACC/REALITY",
                                        "NEWACC/IN2",         "NEWACC/RXOPEN"};
constexpr int kAccountDirField = 11;
// The old prefix kqinst_portkq takes when the template record gives none:
// field 3 of VOC "NEWACC" is the old installation directory followed by
// these 9 characters.
constexpr size_t kTemplateSuffix = 9;
constexpr char kDefaultOldPrefix[] = "\\Orvik\\kq";
constexpr size_t kNewPrefixMax = 100;
constexpr int kSqlCodeBase = 1000;

// The record's path fields: field 11 of an account; fields 2 (V and F
// records) and 3 (F records) of a template vocabulary.
bool path_field(bool register_file, const std::string &rec, int n) {
  if (register_file) return n == kAccountDirField;
  const std::string type = field(rec, 1);
  if (type.empty()) return false;
  if (n == 2) return type[0] == 'V' || type[0] == 'F';
  return n == 3 && type[0] == 'F';
}

class Porter {
public:
  Porter(STR old_prefix, STR new_prefix, bool verbose)
      : old_(old_prefix), new_(new_prefix), verbose_(verbose) {}

  int run() {
    for (const char *name : kPortedFiles) {
      OpenedFile file;
      if (!file.open(name)) {
        if (verbose_) printmsg(KQMSG_PORT_OPEN_FAILED, name);
        return PORT_OPEN_FAILED;
      }
      if (verbose_) printmsg(KQMSG_PORT_FILE, name);
      if (!port_file(file, std::strcmp(name, kPortedFiles[0]) == 0)) return PORT_WRITE_FAILED;
    }
    return PORT_DONE;
  }

private:
  // Replaces the prefix of one path; true when it matched.
  bool swap(std::string &path) {
    if (STRpathncmp(static_cast<int32_t>(path.size()), reinterpret_cast<const unsigned char *>(path.data()),
                    old_.length, old_.data, old_.length) != 0)
      return false;
    const std::string replaced = take(STRswapprefix(view(path), old_.length, new_));
    if (verbose_) {
      printmsg(KQMSG_SICA_END_LINE);
      printmsg(KQMSG_PORT_OLD_PATH, path.c_str());
      printmsg(KQMSG_PORT_NEW_PATH, replaced.c_str());
      printmsg(KQMSG_SICA_END_LINE);
    }
    path = replaced;
    return true;
  }

  bool port_file(OpenedFile &file, bool register_file) {
    sellist list;
    SELinit(&list);
    struct ListGuard {
      sellist &l;
      ~ListGuard() { SELclose(&l); }
    } guard{list};
    if (sselect(file.fd(), &list, 0) != 0) return true;
    const bool writable = (file.fd()->fd_mf.mf_mode & MF_WRITE) != 0;
    for (;;) {
      int32_t end = 0;
      STR id = readnext(&list, nullptr, nullptr, nullptr, &end, nullptr, nullptr);
      if (end != 0) {
        KQfree(id.data);
        return true;
      }
      const std::string key = take(id);
      int status = 0;
      std::string rec = file.read(key, &status);
      if (status != 0) continue;
      bool changed = false;
      for (int n : {kAccountDirField, 2, 3}) {
        if (!path_field(register_file, rec, n)) continue;
        std::string path = field(rec, n);
        if (!path.empty() && swap(path)) {
          set_field(rec, n, path);
          changed = true;
        }
      }
      if (changed && !file.write(key, rec)) {
        if (verbose_) {
          printmsg(KQMSG_RECORD_UNWRITABLE, key.c_str());
          printmsg(KQMSG_OPERATION_ENDED);
        }
        return false;
      }
      if (verbose_ && !writable) printmsg(KQMSG_PORT_READ_ONLY);
    }
  }

  STR old_, new_;
  bool verbose_;
};

// The old installation directory the account templates record.
std::string template_prefix() {
  if (!VOC.fd_isopen && DBopenvoc(&VOC) == 0) {
    warning(KQMSG_VOC_NOT_OPENED);
    return kDefaultOldPrefix;
  }
  int status = 0;
  const std::string rec = take(DBread(&VOC, view("NEWACC"), &status));
  const std::string path = status == 0 ? field(rec, 3) : std::string();
  if (path.size() > kTemplateSuffix) return path.substr(0, path.size() - kTemplateSuffix);
  return kDefaultOldPrefix;
}

} // namespace
} // namespace velmora::admin

using namespace velmora::admin;

extern "C" {

KQ_EXPORT STR STRswapprefix(STR path, int32_t old_length, STR new_prefix) {
  const int32_t keep = path.length > old_length ? path.length - old_length : 0;
  const int32_t prefix = new_prefix.length > 0 ? new_prefix.length : 0;
  STR out{prefix + keep, static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(prefix + keep) + 1))};
  if (prefix > 0) std::memcpy(out.data, new_prefix.data, static_cast<size_t>(prefix));
  if (keep > 0) std::memcpy(out.data + prefix, path.data + old_length, static_cast<size_t>(keep));
  return out;
}

KQ_EXPORT int portkqbe(STR old_prefix, STR new_prefix, int verbose) {
  return Porter(old_prefix, new_prefix, verbose != 0).run();
}

KQ_EXPORT int kqinst_portkq(const char *account_dir, int sql) {
  int result = -1;
  try {
    init(2);
    const std::string old_prefix = template_prefix();
    std::string new_prefix;
    if (account_dir != nullptr && *account_dir != '\0') {
      new_prefix = account_dir;
    } else {
      char cwd[kNewPrefixMax + 1] = {};
      if (::getcwd(cwd, sizeof cwd) != nullptr) new_prefix = cwd;
    }
    result = portkqbe(view(old_prefix), view(new_prefix), 0);
    if (result == PORT_DONE && sql != 0) {
      const char *login = velmora::getlogin();
      const int code = port_sqlbe(0, login != nullptr ? login : "", velmora::getuid());
      if (code != 0) result = code + kSqlCodeBase;
    }
    fin(0);
  } catch (...) {
    // The embedded session's end (and any fatal error inside) lands here
    // with the result reached so far.
  }
  return result;
}

} // extern "C"
