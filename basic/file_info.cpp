// FILEINFO: one fact about an open file (DBfinfo) or sequential file, and
// make_fullpath, which turns a relative path into a full one.
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>

#include "file_statements.h"
#include "seq_internal.h"
#include "seq_statements.h"
#include "velmora/atvar.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/fileinfo.h"
#include "velmora/file_services.h"
#include "velmora/nlslocale.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/dynarray.h"

extern "C" {
extern const char *NLSnewfilemap;
}

namespace velmora::basic {

namespace {

// op_fileinfo accepts 0 to kMaxKey and kHeaderTableKey; the negative kMachineKey fails that test,
// so it is answered only for direct callers of DBfinfo.
constexpr int kMaxKey = 22, kHeaderTableKey = 99, kMachineKey = -12;
constexpr int kHeaderRows = 95;
constexpr int kDynamicSuffix = 8; // "/DATA.30" after a dynamic file's folder
constexpr int kLoadPercent = 100, kBlockBytes = 512;

bool is_sep(char c) {
  return c == '/' || c == '\\';
}

// A path of the form host!path: a "!" past the first character followed by
// "/", by any character and ":", or by a backslash and a separator.
bool remote_form(const std::string &p) {
  // Only the first "!" is examined: "h!/a" and "h!C:" pass, "h!a" and "!/a" do not.
  const auto bang = p.find('!');
  if (bang == std::string::npos || bang == 0 || bang + 1 >= p.size()) return false;
  const char next = p[bang + 1];
  if (next == '/') return true;
  if (bang + 2 < p.size() && p[bang + 2] == ':') return true;
  return next == '\\' && bang + 2 < p.size() && is_sep(p[bang + 2]);
}

std::string at_path() {
  const vdesc &v = ATvar[AT_PATH];
  if (v.type == VD_STRING && v.w0.len > 0)
    return std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<std::size_t>(v.w0.len));
  // Before the session has set @PATH: the current folder.
  char cwd[PATH_MAX];
  return ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "";
}

// The directory is lent to make_fullpath, which only reads it, hence the const_cast; the returned
// block belongs to this function and is freed once copied.
std::string full_path(std::string path) {
  const std::string dir = at_path();
  STR r = make_fullpath(path.c_str(), STR{static_cast<int32_t>(dir.size()),
                                          reinterpret_cast<unsigned char *>(const_cast<char *>(dir.data()))});
  std::string out(reinterpret_cast<const char *>(r.data), static_cast<std::size_t>(r.length));
  KQfree(r.data);
  return out;
}

// A map of the file's own is given bare; a default carries its tag, so "M" becomes
// "M(NLSDEFDIRMAP)". With NLS off the answer is empty.
std::string map_name_of(const char *own, const std::string &fallback, const char *tag) {
  if (!NLSon) return {};
  if (own != nullptr && *own != '\0') return own;
  return fallback + tag;
}

std::string seq_map_default() {
  STR m = NLSgetseqmap();
  std::string s(reinterpret_cast<const char *>(m.data), static_cast<std::size_t>(m.length));
  KQfree(m.data);
  return s;
}

bool is_directory(const fdesc *fd) {
  return fd->fd_type == FT_DIRECTORY || fd->fd_type == FT_DIRECTORY_OS;
}

// Field row + 1 holds a row's offset and size, parted by a value mark. Rows without an offset
// leave their field empty, and absent rows at the end add no marks.
std::string header_table(fdesc *fd) {
  std::string out;
  for (int row = 0; row < kHeaderRows; ++row) {
    int offset = -1, size = -1, kind = 0;
    if (filehdr_get_offsize(fd, row, &offset, &size, &kind) != 0 || offset == -1) continue;
    std::size_t fields = 0;
    for (char c : out)
      fields += c == '\xFE';
    // An entry for row r must follow exactly r field marks. If row 0 is present and row 1 is not,
    // row 2 finds no marks yet and adds two.
    while (fields < static_cast<std::size_t>(row)) {
      out += '\xFE';
      ++fields;
    }
    out += std::to_string(offset) + "\xFD" + std::to_string(size);
  }
  return out;
}

// Declared ahead because partitioned_answer calls it for each open part, and it hands partitioned
// files back to partitioned_answer.
std::string file_answer(fdesc *fd, int key);

std::string partitioned_answer(fdesc *fd, int key) {
  STR acc{0, nullptr};
  for (int i = 0; i < fd->fd_nparts; ++i) {
    const fdpart &p = fd->fd_parts[i];
    // Key 15 needs only the part number, so it works for a part that is not open; for other keys
    // such a part contributes an empty text instead of being skipped.
    std::string one = key == 15 ? std::to_string(p.fp_partno) : p.fp_fd != nullptr ? file_answer(p.fp_fd, key) : "";
    STR el{static_cast<int32_t>(one.size()), reinterpret_cast<unsigned char *>(one.data())};
    acc = dyn_xireplace(acc, -1, -1, -1, &el);
  }
  std::string out(reinterpret_cast<const char *>(acc.data), static_cast<std::size_t>(acc.length));
  KQfree(acc.data);
  return out;
}

std::string file_answer(fdesc *fd, int key) {
  const int type = fd->fd_type;
  const bool dynamic = type == FT_DYNAMIC, dir = is_directory(fd), parted = type == FT_PARTITIONED;
  auto t30 = [&](int item) { return get_t30info(fd, fd->fd_t30info, item, nullptr); };
  // The keys listed here are answered for the partitioned file as a whole. Any other, key 0
  // included, is put to the parts, so the answer is a list.
  if (parted && key != 1 && key != 2 && key != 3 && key != 13 && key != 17 && key != 21 && key != 22 &&
      key != kHeaderTableKey)
    return partitioned_answer(fd, key);
  switch (key) {
  case 0:
    return fd->fd_isopen ? "1" : "0";
  case 1:
    return fd->fd_vocname != nullptr ? fd->fd_vocname : "";
  case 2: {
    std::string p = seq::os_to_internal(fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : "");
    // Returned before full_path, which would take "h!/a" for a relative name and put the local
    // folder in front of it.
    if (remote_form(p)) return p;
    std::string full = full_path(p);
    // The descriptor's path names a file inside the dynamic file's folder: "/u/F/DATA.30" (12
    // characters) is cut to "/u/F".
    if (dynamic && full.size() > kDynamicSuffix) full.resize(full.size() - kDynamicSuffix);
    return full;
  }
  case 3:
    return dynamic ? "3" : dir ? "4" : parted ? "7" : "1";
  case 4:
    if (dynamic) return t30(T30_HASHTYPE) == 20 ? "2" : "3";
    return dir ? "" : std::to_string(type);
  case 5:
    // A dynamic file's modulus comes from its t30 information; its fd_modulus is what key 6
    // reports.
    return dynamic ? std::to_string(t30(T30_MODULUS)) : dir ? "1" : std::to_string(fd->fd_modulus);
  case 6:
    return dynamic ? std::to_string(fd->fd_modulus) : "";
  case 7:
    // fd_sep counts 512-byte blocks, as key 11 uses it, so half of it is the size in units of 1024
    // bytes: 4 gives 2.
    return dynamic ? std::to_string(fd->fd_sep / 2) : "";
  case 8:
    return dynamic ? std::to_string(t30(T30_LARGEREC)) : "";
  case 9:
    return dynamic ? std::to_string(t30(T30_MERGELOAD)) : "";
  case 10:
    return dynamic ? std::to_string(t30(T30_SPLITLOAD)) : "";
  case 11: {
    if (!dynamic) return "";
    // One percent of the file's capacity in bytes, widened to 64 bits before multiplying. With
    // fd_sep 4 and modulus 10 it is 20480 / 100 = 204, so 10240 load bytes answer 50. A zero
    // modulus or fd_sep makes it 0, which the next line keeps out of the division.
    const int64_t room = static_cast<int64_t>(fd->fd_sep) * t30(T30_MODULUS) * kBlockBytes / kLoadPercent;
    return room > 0 ? std::to_string(t30(T30_LOADBYTES) / room) : "0";
  }
  case 13:
    return dir ? "0" : fd->fd_indexes != nullptr ? "1" : "0";
  case 17:
    return !dir && !parted && fd->fd_logid != 0 ? "1" : "0";
  case 19:
    return dynamic ? "0" : "";
  case 20:
    return dir ? map_name_of(fd->fd_mapname, NLSdefdirmap, "(NLSDEFDIRMAP)")
               : map_name_of(fd->fd_mapname, NLSnewfilemap, "(NLSDEFFILEMAP)");
  case 21:
    return dir || parted ? "" : std::to_string(fd->fd_maxkey);
  case kHeaderTableKey:
    return dir ? "" : header_table(fd);
  default:
    return "";
  }
}

std::string seq_answer(seqdesc *rec, int key) {
  switch (key) {
  // op_fileinfo calls this only for a record whose state is not SEQ_CLOSED, so the answer is
  // constant.
  case 0:
    return "1";
  case 1:
    return rec->opened_name != nullptr ? rec->opened_name : "";
  case 2: {
    // A device's path is a counted string and needs its length; an ordinary path ends in a null
    // byte and may be absent.
    std::string p = rec->device ? std::string(reinterpret_cast<const char *>(rec->dev_path.data),
                                              static_cast<std::size_t>(rec->dev_path.length))
                                : std::string(rec->path != nullptr ? rec->path : "");
    return full_path(seq::os_to_internal(p));
  }
  case 3:
    return "5";
  case 5:
    return "1";
  case 13:
  case 17:
    return "0";
  case 14:
    return std::to_string(rec->lines);
  case 20:
    return map_name_of(rec->map_name, seq_map_default(), "(NLSDEFSEQMAP)");
  default:
    return "";
  }
}

} // namespace

// fileinfo (413): the file variable, the key; the answer.
void op_fileinfo() {
  // All three operands are fetched before anything can fail, so an early return still leaves the
  // program counter behind the last one.
  vdesc *file_v = fetch_slot();
  vdesc *key_v = fetch_slot();
  vdesc *target = fetch_slot();
  const int32_t key = integer_operand(key_v);
  // With a fatal error deferred, key has no usable value; the target keeps its contents.
  if (deferred()) return;
  if ((key < 0 || key > kMaxKey) && key != kHeaderTableKey) {
    fatal(KQMSG_FILEINFO_KEY, key);
    return;
  }
  // The type is tested before the cast and the pointer before its use; a closed file fails here
  // and is treated like a variable that holds no file.
  const bool file = file_v->type == VD_FILE && file_v->w0.obj != nullptr &&
                    static_cast<fdesc *>(file_v->w0.obj)->fd_isopen;
  const bool seqfile = file_v->type == VD_SEQFILE && file_v->w0.obj != nullptr &&
                       static_cast<seqdesc *>(file_v->w0.obj)->state != SEQ_CLOSED;
  if (file || seqfile) {
    STR r = file ? DBfinfo(static_cast<fdesc *>(file_v->w0.obj), key)
                 : seq::owned_str(seq_answer(static_cast<seqdesc *>(file_v->w0.obj), key));
    store_text(target, r, true);
    return;
  }
  // Asking whether something is open is legitimate for any variable, so key 0 gives the integer 0
  // without a warning. An open file answers with the text "1".
  if (key == 0) {
    rel_var(target);
    target->type = VD_INTEGER;
    target->w0.ival = 0;
    target->imark = 1;
    return;
  }
  warning(KQMSG_FILEINFO_NOT_FILE, key);
  store_empty(target);
  STATUS = 3;
}

} // namespace velmora::basic

extern "C" {

// The machine key never touches fd; every other key dereferences it, so fd must then be a valid
// descriptor. The caller owns the returned text.
KQ_EXPORT STR DBfinfo(fdesc *fd, int key) {
  if (key == velmora::basic::kMachineKey) {
    // Zero-filled and passed one byte short, so the name stays terminated even if it is truncated.
    char host[256] = {};
    ::gethostname(host, sizeof host - 1);
    std::string h(host);
    for (char &c : h)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The host name is returned in upper case.
    return velmora::basic::seq::owned_str(h);
  }
  return velmora::basic::seq::owned_str(velmora::basic::file_answer(fd, key));
}

KQ_EXPORT STR make_fullpath(const char *name, STR directory) {
  using velmora::basic::is_sep;
  const std::string n(name != nullptr ? name : "");
  const std::string dir(reinterpret_cast<const char *>(directory.data),
                        directory.length > 0 ? static_cast<std::size_t>(directory.length) : 0);
  // A drive letter, a double separator and, on this system, a leading "/"
  // make a name absolute.
  if ((n.size() >= 2 && n[1] == ':') || (n.size() >= 2 && is_sep(n[0]) && is_sep(n[1])) ||
      (!n.empty() && n[0] == '/'))
    return velmora::basic::seq::owned_str(n);
  // An empty or null name, like ".", stands for the directory itself, returned as given with no
  // separator added.
  if (n.empty()) return velmora::basic::seq::owned_str(dir);
  if (n == ".") return velmora::basic::seq::owned_str(dir);
  // From here built ends in a separator, which the ".." loop relies on and restores after each
  // step.
  std::string built = dir + "/";
  std::size_t at = 0;
  if (n.size() > 1 && n[0] == '.' && is_sep(n[1])) {
    // ".." counts only as a whole component; a name such as "..x" is appended like any other.
    at = 2;
  } else if (n.compare(0, 2, "..") == 0 && (n.size() == 2 || is_sep(n[2]))) {
    bool ended = false;
    while (n.compare(at, 2, "..") == 0 && (at + 2 == n.size() || is_sep(n[at + 2]))) {
      // Drop the last component of what is built, keeping its separator.
      std::size_t end = built.size() - 1; // the trailing separator
      // Scans back to the separator before the last component: "/a/b/" has end 4 and stops at cut
      // 3, leaving "/a/".
      std::size_t cut = end;
      while (cut > 0 && !is_sep(built[cut - 1]))
        --cut;
      // At the root there is nothing left to drop; keeping one character leaves "/" however many
      // ".." follow, and keeps size() - 1 from wrapping round.
      if (cut == 0) cut = 1;
      built.resize(cut);
      at += 2;
      if (at >= n.size()) {
        ended = true;
        break;
      }
      ++at; // the separator
    }
    if (ended) {
      // A name ending in ".." yields a folder without its trailing separator, except the root:
      // ".." from "/a/b" gives "/a", whereas "../" leaves the loop normally and gives "/a/".
      if (built.size() > 1 && is_sep(built.back())) built.pop_back();
      return velmora::basic::seq::owned_str(built);
    }
  } else if (is_sep(n[0])) {
    // A leading "/" was already taken as absolute, so this is a single backslash, which itself
    // serves as the separator.
    return velmora::basic::seq::owned_str(dir + n);
  }
  // Only leading "." and ".." components are resolved; later ones stay, so "../x/../y" from "/a/b"
  // gives "/a/x/../y".
  built += n.substr(at);
  return velmora::basic::seq::owned_str(built);
}

} // extern "C"
