// The map and locale of a client connection: chosen by client name through
// the records of "nls/maps/CLIENT.MAPS" and "nls/locales/CLIENT.LCS" (a
// record's second field names the map or locale; a name "host:user"
// without a record of its own falls back to "host:DEFAULT"), with the
// connection's external form of the SQL null byte and the marks.
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "nls_locale_internal.h"
#include "velmora/fdesc.h"
#include "velmora/kqpaths.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/runtime_hooks.h"

namespace velmora::nlslc {
namespace {

// The client map chosen for the connection ("" until one is set).
std::string g_srv_map;

STR view(std::string_view s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

STR copy_out(std::string_view s) {
  STR r{static_cast<int32_t>(s.size()), static_cast<unsigned char *>(KQmalloc(s.size()))};
  if (!s.empty() && r.data) std::memcpy(r.data, s.data(), s.size());
  return r;
}

// A hashed system file under the engine root, open for its holder's life.
class SystemFile {
public:
  explicit SystemFile(const char *relative) {
    const char *root = nt_kqrptr();
    const std::string path = std::string(root ? root : "") + relative;
    auto *p = static_cast<char *>(KQmalloc(path.size() + 1));
    if (p == nullptr) return;
    std::memcpy(p, path.c_str(), path.size() + 1);
    int status = 0;
    open_ = velmora::hooks::file_access().open(&fd_, p, &status, 0) != 0;
    if (!open_) KQfree(p);
  }
  ~SystemFile() {
    if (open_) velmora::hooks::file_access().close(&fd_);
  }
  SystemFile(const SystemFile &) = delete;
  SystemFile &operator=(const SystemFile &) = delete;

  // The second field of the record id, or false when there is none.
  bool second_field(std::string_view id, std::string &out) {
    if (!open_) return false;
    int status = 0;
    STR r = velmora::hooks::file_access().read(&fd_, view(id), &status);
    const std::string rec = r.data ? std::string(reinterpret_cast<const char *>(r.data), r.length) : "";
    if (r.data) KQfree(r.data);
    if (status != 0) return false;
    const std::size_t a = rec.find(static_cast<char>(AM));
    const std::size_t b = a == std::string::npos ? a : rec.find(static_cast<char>(AM), a + 1);
    out = a == std::string::npos ? "" : rec.substr(a + 1, b == std::string::npos ? b : b - a - 1);
    return true;
  }

  // The record of a name, else, for "host:user", that of "host:DEFAULT".
  bool resolve(std::string_view name, std::string &out, bool &used_default) {
    if (second_field(name, out)) return true;
    const std::size_t colon = name.find(':');
    if (colon == std::string_view::npos) return false;
    if (!second_field(std::string(name.substr(0, colon)) + ":DEFAULT", out)) return false;
    used_default = true;
    return true;
  }

private:
  fdesc fd_{};
  bool open_ = false;
};

// The connection's external forms of the SQL null byte and the marks.
void fill_marks(STR *marks) {
  static const unsigned char bytes[6] = {SQLNULL_BYTE, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF};
  for (int i = 0; i < 6; ++i) {
    const std::string_view one(reinterpret_cast<const char *>(&bytes[i]), 1);
    if (NLSsrv_opmap == nullptr) {
      marks[i] = copy_out(one);
    } else {
      int err = 0;
      marks[i] = NLSSTRmap(1, &bytes[i], NLSsrv_opmap, &err, NLS_MAP_ALL);
    }
  }
}

// Counts the names of a field-mark separated list.
std::vector<std::string> split_names(std::string_view t) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= t.size(); ++i)
    if (i == t.size() || static_cast<unsigned char>(t[i]) == AM) {
      out.emplace_back(t.substr(start, i - start));
      start = i + 1;
    }
  return out;
}

} // namespace
} // namespace velmora::nlslc

using namespace velmora;
using namespace velmora::nlslc;

extern "C" {

KQ_EXPORT int NLSsetsrvmap(STR *name, STR *marks, int *default_used) {
  if (!NLSon) return -1;
  if (name == nullptr) return -2;
  if (default_used) *default_used = 0;
  std::string wanted(reinterpret_cast<const char *>(name->data), name->length > 0 ? name->length : 0);
  {
    SystemFile maps("nls/maps/CLIENT.MAPS");
    std::string mapped;
    bool used = false;
    if (maps.resolve(wanted, mapped, used)) {
      wanted = mapped;
      if (default_used && used) *default_used = 1;
    }
  }
  if (!wanted.empty() && std::string("DEFAULT").compare(0, wanted.size(), wanted) == 0)
    wanted = config_name(KQC_NLSDEFSRVMAP);
  void *in = nullptr, *out = nullptr;
  if (NLSfindmap(static_cast<int>(wanted.size()), wanted.c_str(), &in, &out, nullptr) != 0) return -2;
  NLSsrv_ipmap = in;
  NLSsrv_opmap = out;
  g_srv_map = wanted;
  *name = copy_out(wanted);
  if (marks != nullptr) fill_marks(marks);
  return 0;
}

KQ_EXPORT int NLSgetsrvmap(STR *name, STR *marks) {
  if (!NLSon) return -1;
  const std::string n = g_srv_map.empty() ? config_name(KQC_NLSDEFSRVMAP) : g_srv_map;
  if (name != nullptr) *name = copy_out(n);
  if (marks != nullptr) fill_marks(marks);
  return NLSsrv_opmap == nullptr && n != "NONE" ? -2 : 0;
}

KQ_EXPORT int NLSsetsrvlc(int category, int32_t length, const unsigned char *names, int *default_used) {
  Blocks v;
  if (!NLSlcmode || !current_blocks(v)) return -1;
  if (category == -3 || category == -2) return NLSLCSavedLocale(category);
  if (category < -1 || category > 5) return -3;
  if (default_used) *default_used = 0;
  std::string text(reinterpret_cast<const char *>(names), length > 0 ? static_cast<std::size_t>(length) : 0);
  if (NLSsrv_ipmap != nullptr) {
    int err = 0;
    STR in = NLSSTRmap(static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()),
                       NLSsrv_ipmap, &err, NLS_MAP_KEEP_MARKS);
    text.assign(reinterpret_cast<const char *>(in.data), in.length > 0 ? in.length : 0);
    if (in.data) KQfree(in.data);
    if (err != 0) return err;
  }
  const std::vector<std::string> list = split_names(text);
  if (category == -1) {
    if (list.size() > 5) return -5;
    if (list.size() != 1 && list.size() != 5) return -7;
  }
  std::vector<int32_t> entries;
  {
    SystemFile lcs("nls/locales/CLIENT.LCS");
    for (const std::string &n : list) {
      std::string resolved;
      int32_t entry = 0;
      bool used = false;
      // The record of the name, else a locale of that name, else the
      // record of "host:DEFAULT".
      if (!lcs.second_field(n, resolved)) {
        if (NLSLCFindLocale(static_cast<int32_t>(n.size()), n.c_str(), &entry) == 0)
          resolved = n;
        else if (lcs.resolve(n, resolved, used))
          used = true;
        else
          return -2;
        if (used && default_used) *default_used = 1;
      }
      if (NLSLCFindLocale(static_cast<int32_t>(resolved.size()), resolved.c_str(), &entry) != 0) return -2;
      entries.push_back(entry);
      if (category != -1) break;
    }
  }
  if (category == -1 && entries.size() == 1) {
    for (int c = 1; c <= 5; ++c)
      if (int e = NLSLCSetCurrentLocale(entries[0], c)) return e;
    return 0;
  }
  if (category == -1) {
    for (int c = 1; c <= 5; ++c)
      if (int e = NLSLCSetCurrentLocale(entries[static_cast<std::size_t>(c - 1)], c)) return e;
    return 0;
  }
  return NLSLCSetCurrentLocale(entries[0], category);
}

// A result mapped out through the connection's output map.
static int mapped_out(int e, STR *result) {
  if (e != 0 || NLSsrv_opmap == nullptr) return e;
  int err = 0;
  STR m = NLSSTRmap(result->length, result->data, NLSsrv_opmap, &err, NLS_MAP_ALL);
  KQfree(result->data);
  *result = m;
  return err;
}

KQ_EXPORT int NLSgetsrvlc(int category, STR *result) {
  return mapped_out(NLSLCGetLocale(category, result), result);
}

KQ_EXPORT int NLSsrvlcinfo(int category, STR *result) {
  return mapped_out(NLSLCLocaleInfo(category, result), result);
}

} // extern "C"
