// mkdoto: the object-code file that goes with a BASIC program file ("BP"
// gets "BP.O", or "BP.L" for the other kind), found through VOC or made:
// inside the account by the home's create.file (a directory file of the
// program file's kind), beside a program file given by a full path as a VOC
// file pointer with the suffix, and for a remote pointer as a remote
// pointer with the suffix. The result is the object file's data path.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/filecreate.h"
#include "velmora/kqmsg.h"
#include "velmora/kqos.h"
#include "velmora/nlstext.h"
#include "velmora/service.h"

namespace {

constexpr unsigned char kFieldMark = 0xFE;

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// A VOC record: found (status 0) and its bytes.
bool read_voc(const std::string &id, std::string *rec) {
  int status = 0;
  STR r = DBread(&VOC, view(id), &status);
  if (status == 0 && rec != nullptr)
    rec->assign(reinterpret_cast<const char *>(r.data), static_cast<std::size_t>(r.length));
  KQfree(r.data);
  return status == 0;
}

std::string field(const std::string &rec, int n) {
  STR s = dyn_xtract(view(rec), n, 0, 0);
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length));
}

// The data path of a VOC name ("DICT name" for its dictionary), or "".
std::string resolve(const std::string &name) {
  char *p = DBkeyfile(&VOC, 0, nullptr, static_cast<int>(name.size()), name.c_str(), nullptr);
  if (p == nullptr || p == reinterpret_cast<char *>(-1)) return "";
  std::string s(p);
  KQfree(p);
  return s;
}

bool write_voc(const std::string &id, const std::string &rec) {
  int status = 0;
  return DBwrite(&VOC, view(id), view(rec), 0, &status) == 0;
}

bool exists(const std::string &path) {
  return ::access(path.c_str(), F_OK) == 0;
}

// Runs the home's create.file with these words; its exit status.
int run_create_file(const std::vector<std::string> &words) {
  const char *home = getkqhome(1);
  if (home == nullptr || home == reinterpret_cast<char *>(-1) || *home == '\0') return -1;
  std::vector<std::string> argv{std::string(home) + "/bin/create.file"};
  argv.insert(argv.end(), words.begin(), words.end());
  const pid_t pid = velmora::os::spawn(argv, velmora::os::SpawnOptions{});
  if (pid < 0) return -1;
  const int status = velmora::os::wait_child(pid);
  return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Object code is never mapped: its map record names "NONE".
void unmap_object_file(const std::string &path) {
  const std::string map = path + "/.kqnlsmap";
  const int h = ::open(map.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  const std::string rec = "NONE\n0";
  if (h < 0 || ::write(h, rec.data(), rec.size()) != static_cast<ssize_t>(rec.size()))
    mwarning(KQMSG_NO_PATH, map.c_str());
  if (h >= 0) ::close(h);
}

} // namespace

extern "C" KQ_EXPORT char *mkdoto(STR file, int create, int object) {
  if (!VOC.fd_isopen && !DBopenvoc(&VOC)) return nullptr;
  // Long names for new files.
  std::string settings;
  const bool long_names = read_voc("CREATE.FILE", &settings) &&
                          field(settings, 4).find_first_of("Vv") != std::string::npos &&
                          field(settings, 5) == "LONGNAMES";
  // The names.
  std::string base(reinterpret_cast<const char *>(file.data),
                   static_cast<std::size_t>(std::max(file.length, 0)));
  base = base.substr(0, base.find(','));
  const std::string suffix = object ? ".O" : ".L";
  const std::string obj = base + suffix;
  // Already there.
  if (std::string path = resolve(obj); !path.empty()) {
    char *out = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(out, path.c_str(), path.size() + 1);
    return out;
  }
  std::string rec;
  if (read_voc(obj, &rec)) {
    warning(KQMSG_NOT_A_FILE, obj.c_str(), field(rec, 1).c_str());
    return nullptr;
  }
  std::string prog;
  if (!read_voc(base, &prog)) {
    warning(KQMSG_NO_PROGRAM_FILE, base.c_str());
    return nullptr;
  }
  const std::string kind = field(prog, 1);
  const std::string fm(1, static_cast<char>(kFieldMark));
  if (kind == "F" || kind == "f") {
    // A file pointer: the object file inside the account, or beside a
    // program file given by a full path.
    const std::string data = field(prog, 2), dict = field(prog, 3), options = field(prog, 4);
    if (data.find_first_of("/\\") == std::string::npos) {
      if (!create) {
        warning(KQMSG_NO_PROGRAM_FILE, obj.c_str());
        return nullptr;
      }
      const std::string dir = options.find('M') != std::string::npos ? data + "/" + data : data;
      const char *type = exists(dir + "/.Type1") ? "1" : "19";
      if (run_create_file({long_names ? "NO_PLONG" : "NO_P", obj, type}) != 0)
        warning(KQMSG_CANNOT_CREATE, obj.c_str());
      if (NLSon && object) {
        if (std::string made = resolve(obj); !made.empty()) unmap_object_file(made);
      }
    } else {
      const std::string pointer = "F" + fm + data + suffix + fm + dict + suffix;
      if (!write_voc(obj, pointer)) return nullptr;
      printmsg(KQMSG_POINTER_WRITTEN, obj.c_str(), (data + suffix).c_str());
    }
  } else if (kind == "Q" || kind == "q") {
    // A remote pointer.
    printmsg(KQMSG_REMOTE_WRITTEN, obj.c_str(), field(prog, 2).c_str());
    if (!write_voc(obj, "Q" + fm + field(prog, 2) + fm + field(prog, 3) + suffix)) return nullptr;
  } else {
    // 6.
    warning(KQMSG_CANNOT_OPEN_FILE, obj.c_str(), prog.empty() ? 0 : (kind == "P" || kind == "p") ? 2 : 1);
    return nullptr;
  }
  // The object file must now resolve to a path that exists.
  const std::string path = resolve(obj);
  if (path.empty() || !exists(path)) {
    if (path.empty())
      warning(KQMSG_CANNOT_OPEN_FILE, obj.c_str(), 1);
    else
      mwarning(KQMSG_RECORD_MISSING, path.c_str());
    DBdelete(&VOC, view(obj), 0);
    return nullptr;
  }
  if (const std::string dict = resolve("DICT " + obj); dict.empty() || !exists(dict))
    mwarning(KQMSG_NO_PATH, dict.c_str());
  char *out = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(out, path.c_str(), path.size() + 1);
  return out;
}
