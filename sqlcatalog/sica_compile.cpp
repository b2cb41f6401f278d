// CHECK constraint compilation: the dictionary compiler, an outside
// program, compiles a constraint's expression into object code that it
// writes into a work file; the whole file is the code.
//
// The compiler is always "bin/cdict" of the home directory, started with
// an argument vector ("cdict", "-I", table, work file, expression), never
// through a shell and never from the current directory. The work file is
// made exclusively (mode 0600) under a unique name in the configured
// temporary directory before the compiler runs, read back without
// following a link, and removed (unlink) on every way out.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "sica_layout.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/kqprocess.h"
#include "velmora/kqstr.h"
#include "velmora/service.h"
#include "velmora/unique_fd.h"

namespace velmora::sqlcatalog {
namespace {

constexpr char kCompiler[] = "bin/cdict";
constexpr char kWorkTemplate[] = "/compconXXXXXX";
constexpr int kReadTries = 10;

sicacons *cannot_compile() {
  return SICA_FAIL(sicacons, -2);
}

// The work file, made when the object is built and removed when it ends.
class WorkFile {
public:
  WorkFile() {
    std::string t = config_temp_dir() + kWorkTemplate;
    std::vector<char> name(t.begin(), t.end());
    name.push_back('\0');
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return;
    ::close(fd);
    path_ = name.data();
  }
  ~WorkFile() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  WorkFile(const WorkFile &) = delete;
  WorkFile &operator=(const WorkFile &) = delete;
  bool made() const { return !path_.empty(); }
  const std::string &path() const { return path_; }

private:
  std::string path_;
};

std::string compiler_path() {
  const char *home = getkqhome(1);
  std::string p = home != nullptr ? home : "";
  if (p.empty()) return p;
  if (p.back() != '/') p += '/';
  return p + kCompiler;
}

// Reads the whole work file: the code, or nothing when it is missing or
// empty (*absent set) or cannot be read.
bool read_code(const std::string &path, std::string *code, bool *absent) {
  *absent = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    *absent = errno == ENOENT;
    return false;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if (st.st_size == 0) {
    *absent = true;
    return false;
  }
  code->assign(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  for (int tries = 0; got < code->size() && tries < kReadTries;) {
    const ssize_t n = ::read(fd.get(), code->data() + got, code->size() - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      ++tries;
    } else {
      break;
    }
  }
  if (got == 0) return false;
  code->resize(got);
  return true;
}

} // namespace
} // namespace velmora::sqlcatalog

using namespace velmora::sqlcatalog;

extern "C" KQ_EXPORT sicacons *DBcompile_sica_constraint(const char *table, sicacons *cons, int installed) {
  (void)installed; // the compiler is always the home's
  if (cons == nullptr) return nullptr;
  if (cons->text == nullptr || *cons->text == '\0') return SICA_FAIL(sicacons, -1);
  const std::string compiler = compiler_path();
  if (compiler.empty()) return cannot_compile();
  WorkFile work;
  if (!work.made()) return cannot_compile();
  std::string name = "cdict", option = "-I", tab = table != nullptr ? table : "", file = work.path(),
              expr = cons->text;
  char *argv[] = {name.data(), option.data(), tab.data(), file.data(), expr.data(), nullptr};
  if (few(compiler.c_str(), argv, 0) == -1) return cannot_compile();
  std::string code;
  bool absent = false;
  if (!read_code(work.path(), &code, &absent)) {
    if (absent) warning(KQMSG_CHECK_NO_CODE, work.path().c_str());
    return cannot_compile();
  }
  KQfree(cons->code);
  cons->code = copy_block(reinterpret_cast<const unsigned char *>(code.data()), code.size());
  cons->codelen = static_cast<std::int32_t>(code.size());
  return cons;
}
