// Opening files by their VOC names. DBkeyfile turns a name into the path
// DBopen takes: "NAME" (field 2 of an F record), "DICT NAME" (field 3),
// "PDICT NAME" (field 5), "NAME,SUB" (a subfile of a multilevel file,
// fields 7 and 8), Q pointers to another account's VOC or another entry
// (at most configuration word 10 + 1 hops in a row; a chain that comes
// back to an entry it already passed stops at once) and keywords (K, whose
// number is given back). DBopenfile and its kin open the file so named
// through the process's VOC descriptor; DBopenvoc opens the current
// folder's "VOC", which must be a file with a header: a directory-file VOC
// is refused and left closed. DBinit starts the file layer in a process.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/file_observers.h"
#include "velmora/fileheader.h"
#include "velmora/kqconfig.h"
#include "velmora/kqmsg.h"
#include "velmora/kqpaths.h"
#include "velmora/mainseg.h"
#include "velmora/remote_files.h"

extern "C" {
KQ_EXPORT fdesc VOC{};
KQ_EXPORT int _DBkfqbad = 0;

// The file layer's pointers into the main segment, set by DBinit.
KQ_EXPORT unsigned char *_Lattptr = nullptr;
KQ_EXPORT unsigned char *Pshmdefault = nullptr;
KQ_EXPORT char *DBhomedir = nullptr;
KQ_EXPORT char *Pshmdefstr = nullptr;
KQ_EXPORT char dbsortname[300] = {};
KQ_EXPORT char **dinmsg = nullptr;
KQ_EXPORT int dinmax = 0;

extern unsigned char *DBshmseg;
// The network-file layer's start, when it is linked in.
// The SQL layer's access-controlled open, when it is linked in.
}

namespace velmora::storage {
namespace {

constexpr int kPathMax = 260;

STR as_str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

char *dup_cstr(const std::string &s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

bool starts_word(const std::string &s, const char *word) {
  const std::size_t n = std::strlen(word);
  if (s.size() < n + 1 || s[n] != ' ') return false;
  for (std::size_t i = 0; i < n; ++i)
    if ((s[i] & ~0x20) != word[i]) return false;
  return true;
}

// A VOC record, read whole; its fields and values taken out on demand.
struct VocRecord {
  bool found = false;
  std::string data;

  std::string field(int f, int v = 0) const {
    STR x = dyn_xtract(as_str(data), f, v, 0); // a view into data
    std::string out(reinterpret_cast<const char *>(x.data), x.length > 0 ? x.length : 0);
    return out;
  }
  char type() const {
    if (!found || data.empty()) return 0;
    const char c = static_cast<char>(data[0] & ~0x20);
    return (c == 'F' || c == 'Q' || c == 'K') ? c : 0;
  }
  bool multilevel() const {
    const std::string k = field(4);
    return !k.empty() && (k[0] == 'M' || k[0] == 'm');
  }
};

VocRecord read_voc(fdesc *voc, const std::string &name) {
  VocRecord r;
  int status = 0;
  STR rec = DBread(voc, as_str(name), &status);
  if (status == 0) {
    r.found = true;
    r.data.assign(reinterpret_cast<const char *>(rec.data), rec.length > 0 ? rec.length : 0);
  }
  KQfree(rec.data);
  return r;
}

// Upper case of a name (ASCII letters).
std::string upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

// Absolute paths: a leading separator, a drive form, or a remote form
// ("host!" followed by a separator or a drive).
bool absolute_path(const std::string &p) {
  auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (!p.empty() && sep(p[0])) return true;
  if (p.size() > 1 && p[1] == ':') return true;
  const std::size_t bang = p.find('!');
  if (bang != std::string::npos && bang > 0 && bang + 1 < p.size()) {
    const std::string rest = p.substr(bang + 1);
    if (rest[0] == '/') return true;
    if (rest.size() > 1 && rest[0] == '\\' && sep(rest[1])) return true;
    if (rest.size() > 1 && rest[1] == ':') return true;
  }
  return false;
}

// A descriptor of another account's VOC, closed when the hop ends.
struct AccountVoc {
  fdesc fd{};
  bool open = false;
  ~AccountVoc() { close(); }
  void close() {
    if (open) DBclose(&fd);
    open = false;
  }
};

struct Lookup {
  fdesc *voc = nullptr;
  int field = 2;
  std::string qualifier;
  int *keyword = nullptr;
};

// The result of a look-up: a path, an empty path, no path (0) or a
// refused Q pointer (-1).
struct Result {
  enum Kind { Path, None, Refused } kind = None;
  std::string path;
};

Result none() {
  return Result{};
}

// Builds the path from an F record.
Result build_path(const Lookup &lk, const VocRecord &rec, const std::string &own_name, std::string sub,
                  bool has_sub, const std::string &account) {
  int field = lk.field;
  std::size_t q = lk.qualifier.find_first_not_of(" \t");
  if (q != std::string::npos) {
    const std::string w = upper(lk.qualifier.substr(q));
    if (w.compare(0, 4, "DICT") == 0)
      field = 3;
    else if (w.compare(0, 5, "PDICT") == 0)
      field = 5;
  }
  const std::string value = rec.field(field);
  if (value.empty()) return Result{Result::Path, ""};
  std::string path;
  if (!account.empty() && !absolute_path(value)) {
    path = account + "/";
    if (static_cast<int>(path.size()) > kPathMax) warning(KQMSG_ACCOUNT_PATH, path.c_str(), kPathMax);
  }
  path += value;
  if (static_cast<int>(path.size()) > kPathMax) warning(KQMSG_JOINED_PATH, path.c_str(), kPathMax);
  if (field != 2) return Result{Result::Path, path};
  if (!has_sub) {
    if (!rec.multilevel()) return Result{Result::Path, path};
    sub = own_name;
  }
  std::int32_t pos = 0;
  std::string osname;
  // The subfile names are the values of field 7, in ascending order.
  if (!rec.field(7).empty() && locate(as_str(sub), as_str(rec.data), 7, 1, 0, 1, "A", &pos) == 1) {
    osname = rec.field(8, pos);
  } else {
    char *e = eftoif(static_cast<int>(sub.size()), reinterpret_cast<const unsigned char *>(sub.data()));
    osname = e != nullptr ? e : "";
    KQfree(e);
    // Names are cut to 14 characters on some systems: a longer name whose
    // first 14 characters are another subfile's name would be ambiguous.
    if (osname.size() >= 15) {
      const std::string head = osname.substr(0, 14);
      const std::string f8 = rec.field(8);
      std::size_t start = 0;
      for (;;) {
        const std::size_t end = f8.find(static_cast<char>(VM), start);
        if (f8.substr(start, end == std::string::npos ? std::string::npos : end - start) == head)
          return Result{Result::Path, ""};
        if (end == std::string::npos) break;
        start = end + 1;
      }
    }
  }
  path += "/" + osname;
  if (static_cast<int>(path.size()) > kPathMax) warning(KQMSG_SUBFILE_PATH, path.c_str(), kPathMax);
  return Result{Result::Path, path};
}

Result follow_q(const Lookup &lk, VocRecord rec, std::string sub, bool has_sub);

// An F record met directly in the caller's VOC (or through a Q pointer of
// the caller's own account).
Result file_pointer(const Lookup &lk, const VocRecord &rec, const std::string &name, const std::string &sub,
                    bool has_sub, const std::string &account, int depth);

// Steps of a name read from the caller's VOC.
Result lookup(const Lookup &lk, std::string name, std::string sub, bool has_sub, int depth) {
  for (;;) {
    if (depth > 64) return none();
    VocRecord rec = read_voc(lk.voc, name);
    const char t = rec.type();
    if (t == 0 || (t == 'K' && has_sub)) {
      if (!has_sub) return none();
      name += "," + sub;
      has_sub = false;
      ++depth;
      continue;
    }
    if (t == 'K') {
      if (lk.keyword != nullptr) *lk.keyword = std::atoi(rec.field(2).c_str());
      return none();
    }
    if (t == 'Q') return follow_q(lk, rec, sub, has_sub);
    return file_pointer(lk, rec, name, sub, has_sub, "", depth);
  }
}

Result file_pointer(const Lookup &lk, const VocRecord &rec, const std::string &name, const std::string &sub,
                    bool has_sub, const std::string &account, int depth) {
  if (has_sub && !rec.multilevel()) {
    if (sub == name) {
      const std::string whole = name + "," + name;
      VocRecord again = read_voc(lk.voc, whole);
      if (again.type() != 0) return lookup(lk, whole, "", false, depth + 1);
      return build_path(lk, rec, name, "", false, account);
    }
    return lookup(lk, name + "," + sub, "", false, depth + 1);
  }
  return build_path(lk, rec, name, sub, has_sub, account);
}

Result follow_q(const Lookup &lk, VocRecord rec, std::string sub, bool has_sub) {
  const int allowed = static_cast<int>(config_word(KQC_QDEPTH)) + 1;
  std::set<std::pair<std::string, std::string>> seen;
  for (int hop = 1;; ++hop) {
    if (_DBkfqbad) return Result{Result::Refused, ""};
    if (hop > allowed) return none();
    // The account.
    std::string account;
    const std::string acct_name = rec.field(2);
    if (!acct_name.empty()) {
      char *dir = getacct(as_str(acct_name));
      if (dir == nullptr) return none();
      account = dir;
      KQfree(dir);
      if (static_cast<int>(account.size()) + 1 > kPathMax) {
        warning(KQMSG_ACCOUNT_PATH, account.c_str(), kPathMax);
        return none();
      }
      if (static_cast<int>(account.size()) + 4 > kPathMax) {
        const std::string vp = account + "/VOC";
        warning(KQMSG_JOINED_PATH, vp.c_str(), "VOC", kPathMax);
        return none();
      }
    }
    // The target, with a subfile part unless the caller named one.
    std::string target = rec.field(3);
    if (target.empty()) target = "VOC";
    if (const std::size_t comma = target.find(','); comma != std::string::npos) {
      if (!has_sub) {
        sub = target.substr(comma + 1);
        has_sub = true;
      }
      target.resize(comma);
    }
    // A chain that comes back to an entry it passed would only go round.
    if (!seen.insert({account, upper(target)}).second) return none();
    AccountVoc other;
    fdesc *qvoc = lk.voc;
    if (!account.empty()) {
      char *vp = dup_cstr(account + "/VOC");
      int status = 0;
      if (DBopen(&other.fd, vp, &status, DBO_KEEP_MANAGED) == 0) {
        KQfree(vp);
        return none();
      }
      other.open = true;
      qvoc = &other.fd;
    }
    // The target's record: as named, in upper case, then joined with the
    // subfile part.
    for (;;) {
      VocRecord t = read_voc(qvoc, target);
      if (!t.found) t = read_voc(qvoc, upper(target));
      if (!t.found) {
        if (!has_sub) return none();
        target += "," + sub;
        has_sub = false;
        continue;
      }
      const char ty = t.type();
      if (ty == 'Q') {
        rec = std::move(t);
        break;
      }
      if (ty != 'F' || (has_sub && !t.multilevel())) {
        if (!has_sub) return none();
        target += "," + sub;
        has_sub = false;
        continue;
      }
      Lookup here = lk;
      here.voc = qvoc;
      return build_path(here, t, target, sub, has_sub, account);
    }
  }
}

} // namespace
} // namespace velmora::storage

using namespace velmora::storage;

extern "C" {

KQ_EXPORT char *DBkeyfile(fdesc *voc, int qual_len, const char *qual, int name_len, const char *name,
                          int *keyword) {
  if (keyword != nullptr) *keyword = 0;
  if (voc == nullptr || name == nullptr || name_len <= 0) return nullptr;
  Lookup lk;
  lk.voc = voc;
  lk.keyword = keyword;
  if (qual != nullptr && qual_len > 0) lk.qualifier.assign(qual, static_cast<std::size_t>(qual_len));
  std::string n(name, static_cast<std::size_t>(name_len));
  if (starts_word(n, "DICT")) {
    lk.field = 3;
    n.erase(0, 5);
  } else if (starts_word(n, "PDICT")) {
    lk.field = 5;
    n.erase(0, 6);
  }
  std::string sub;
  bool has_sub = false;
  if (const std::size_t comma = n.find(','); comma != std::string::npos) {
    sub = n.substr(comma + 1);
    n.resize(comma);
    has_sub = true;
  }
  const Result r = lookup(lk, n, sub, has_sub, 0);
  if (r.kind == Result::Refused) return reinterpret_cast<char *>(-1);
  if (r.kind == Result::None) return nullptr;
  return dup_cstr(r.path);
}

KQ_EXPORT int DBopenfile_api(fdesc *fd, int qual_len, const char *qual, int name_len, const char *name,
                             int *status) {
  int scratch = 0;
  if (status == nullptr) status = &scratch;
  fd->fd_isopen = 0;
  if (!VOC.fd_isopen && !DBopenvoc(&VOC)) return 1;
  char *path = DBkeyfile(&VOC, qual_len, qual, name_len, name, nullptr);
  if (path == nullptr || path == reinterpret_cast<char *>(-1)) return 2;
  if (DBopen(fd, path, status, DBO_KEEP_MANAGED) == 0) {
    KQfree(path);
    return 3;
  }
  return 0;
}

KQ_EXPORT int DBopenfile_acl(fdesc *fd, int qual_len, const char *qual, int name_len, const char *name,
                             int *status, const char *access) {
  int scratch = 0;
  if (status == nullptr) status = &scratch;
  fd->fd_isopen = 0;
  if (!VOC.fd_isopen && !DBopenvoc(&VOC)) return 1;
  char *path = DBkeyfile(&VOC, qual_len, qual, name_len, name, nullptr);
  if (path == nullptr || path == reinterpret_cast<char *>(-1)) return 2;
  // Without the access check the file is not opened at all.
  const auto open_with_access = velmora::observers::row_integrity().open_with_access;
  if (open_with_access == nullptr) {
    KQfree(path);
    *status = -1;
    return 3;
  }
  return open_with_access(fd, path, status, DBO_KEEP_MANAGED, access) ? 0 : 3;
}

KQ_EXPORT int DBopenfileo(fdesc *fd, int qual_len, const char *qual, int name_len, const char *name,
                          int flags) {
  fd->fd_isopen = 0;
  if (!VOC.fd_isopen && !DBopenvoc(&VOC)) return 1;
  char *path = DBkeyfile(&VOC, qual_len, qual, name_len, name, nullptr);
  if (path == nullptr || path == reinterpret_cast<char *>(-1)) return 2;
  int status = 0;
  if (DBopen(fd, path, &status, flags | DBO_KEEP_MANAGED) == 0) {
    KQfree(path);
    return 3;
  }
  return 0;
}

KQ_EXPORT int DBopenfile(fdesc *fd, int qual_len, const char *qual, int name_len, const char *name) {
  return DBopenfileo(fd, qual_len, qual, name_len, name, 0);
}

KQ_EXPORT int DBopenvoc(fdesc *voc) {
  if (voc == &VOC && VOC.fd_isopen) return 1;
  int status = 0;
  char *path = dup_cstr("VOC");
  if (DBopen(voc, path, &status, 0) == 0) {
    KQfree(path);
    return 0;
  }
  if ((voc->fd_magic >> 16) == FH_MAGIC_HIGH) return 1;
  // A VOC without a header (a directory file) is not accepted; it is not
  // left open either, so that later look-ups never use it.
  DBclose(voc);
  std::memset(voc, 0, sizeof *voc);
  return 0;
}

KQ_EXPORT void DBdin_message(int n) {
  const char *text = n >= 1 && n <= dinmax && dinmsg != nullptr ? dinmsg[n - 1] : nullptr;
  if (text == nullptr) {
    std::fprintf(stderr, "Message[DIN%04d]\n", n);
    return;
  }
  const size_t len = std::strlen(text);
  std::fprintf(stderr, "%s%s", text, len > 0 && text[len - 1] == '\n' ? "" : "\n");
}

KQ_EXPORT int DBinit(void) {
  // The catalogue is read once per process, whether or not it has the family.
  static bool din_tried = false;
  if (dinmsg == nullptr && !din_tried) {
    din_tried = true;
    initmsg("DIN", &dinmsg, &dinmax);
  }
  if (DBshmseg != nullptr) {
    _Lattptr = velmora::ms_located(DBshmseg, MSW_PSECTIONS);
    Pshmdefault = velmora::ms_area(DBshmseg, MS_PRINT_DEFAULT);
    DBhomedir = velmora::ms_home(DBshmseg);
    Pshmdefstr = velmora::ms_text(DBshmseg, MS_PRINT_STRINGS);
    std::snprintf(dbsortname, sizeof dbsortname, "%s/%s", velmora::config_temp_dir().c_str(),
                  "sortXXXXXXXXXXXX");
  }
  return velmora::remote::ops().kqn_init != nullptr ? velmora::remote::ops().kqn_init() : 0;
}
}
