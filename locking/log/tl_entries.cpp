// Transaction-logging entries: the engine asks the helper program
// "<home>/bin/kqtl_helper" to create, update, disable, change one field of
// or delete the entry of a logged file. The request (a dynamic array) goes
// to the helper in one temporary file, its numeric reply comes back in
// another; both are made exclusively (mkstemp, mode 0600) and removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "velmora/kqconfig.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/sortcmp.h"
#include "velmora/tlentry.h"
#include "velmora/output_buffer.h"

namespace velmora::locking {
namespace {

// Each exported entry call turns its arguments into one request, runs the helper and gives back
// the number it replied with. The fields are gathered in a Request, joined by this mark in the
// order they are added; run_and_convert passes the bytes with a one-letter code to kqtl_run, which
// does the file and process work. The raw reply comes back as a malloc'd string that
// run_and_convert converts and frees. A Request must outlive the run, as str() only points into
// it.
constexpr unsigned char kFieldMark = 0xFE;

std::string temp_directory() {
  return config_temp_dir();
}

std::string home_directory() {
  if (DBshmseg == nullptr) return {};
  const char *p = velmora::ms_home(DBshmseg);
  // The length is capped at the size of the home field, so a path that fills it without a NUL ends
  // there.
  std::string home(p, strnlen(p, MS_HOME_END - MS_HOME));
  if (!home.empty() && home.back() != '/') home.push_back('/');
  return home;
}

// A temporary file made exclusively; its path is left in path. -1 when it
// could not be made.
int make_temp(std::string &path) {
  std::string pattern = temp_directory() + "/kqtlhelper" + std::to_string(::getpid()) + "XXXXXX";
  const int h = ::mkstemp(pattern.data());
  // mkstemp has put the real name into pattern; on failure path stays empty, so TempFiles has
  // nothing to unlink.
  if (h >= 0) path = pattern;
  return h;
}

// Removes the temporary files on every way out.
struct TempFiles {
  std::string request, reply;
  ~TempFiles() {
    if (!request.empty()) ::unlink(request.c_str());
    if (!reply.empty()) ::unlink(reply.c_str());
  }
};

bool write_all(int h, const unsigned char *p, std::size_t n) {
  while (n > 0) {
    const ssize_t put = ::write(h, p, n);
    if (put <= 0) return false;
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// Builds a request from its fields.
class Request {
public:
  Request &field(std::string_view text) {
    // The count is needed as well as the bytes: after an empty first field bytes_ is still empty,
    // yet the second field must be set off. An empty field and then x give 0xFE x, not x alone.
    if (!bytes_.empty() || fields_ > 0) bytes_.push_back(static_cast<char>(kFieldMark));
    bytes_.append(text);
    ++fields_;
    return *this;
  }
  Request &field(long long number) { return field(std::to_string(number)); }
  STR str() {
    return STR{static_cast<std::int32_t>(bytes_.size()), reinterpret_cast<unsigned char *>(bytes_.data())};
  }

private:
  std::string bytes_;
  int fields_ = 0;
};

int run_and_convert(const char *code, Request &request) {
  char *reply = nullptr;
  if (kqtl_run(&reply, code, request.str()) != 0) return -1;
  if (reply == nullptr) return -1;
  const int value = std::atoi(reply);
  std::free(reply);
  return value;
}

std::string counted(STR s) {
  return s.data == nullptr || s.length <= 0
             ? std::string{}
             : std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length));
}

} // namespace
} // namespace velmora::locking

using namespace velmora::locking;

extern "C" {

// Gives 0 with *reply null when the helper wrote nothing, -1 when a temporary file could not be
// made or filled, -2 when the home is unknown or the helper failed, and -3 when the reply could
// not be opened or held in memory. The caller frees *reply.
KQ_EXPORT int kqtl_run(char **reply, const char *code, STR request) {
  *reply = nullptr;
  // In the roll-forward process the code gets an L in front: a becomes La.
  std::string code_text = LG_rollf_process != 0 ? std::string("L") + code : std::string(code);
  TempFiles files;
  {
    const int h = make_temp(files.request);
    if (h < 0) return -1;
    const bool ok =
        write_all(h, request.data, request.length > 0 ? static_cast<std::size_t>(request.length) : 0);
    ::close(h);
    if (!ok) return -1;
  }
  {
    const int h = make_temp(files.reply);
    if (h < 0) return -1;
    ::close(h);
  }
  const std::string program = home_directory() + "bin/kqtl_helper";
  const std::string length = std::to_string(request.length > 0 ? request.length : 0);
  // Without a home the program name would be the relative bin/kqtl_helper, looked up from the
  // current directory, so nothing is run.
  const int rc = home_directory().empty()
                     ? -1
                     : callunix(program.c_str(), "kqtl_helper", code_text.c_str(), length.c_str(),
                                files.request.c_str(), files.reply.c_str(), nullptr);
  if (rc != 0) {
    std::fprintf(velmora::error_output(), "Unable to perform kqtl_helper - code='%s'.\n", code_text.c_str());
    return -2;
  }
  FILE *in = std::fopen(files.reply.c_str(), "rb");
  if (in == nullptr) return -3;
  std::string text;
  char buf[512];
  std::size_t got = 0;
  while ((got = std::fread(buf, 1, sizeof buf, in)) > 0)
    text.append(buf, got);
  std::fclose(in);
  if (!text.empty()) {
    *reply = static_cast<char *>(std::malloc(text.size() + 1));
    if (*reply == nullptr) return -3;
    std::memcpy(*reply, text.data(), text.size());
    (*reply)[text.size()] = '\0';
  }
  return 0;
}

KQ_EXPORT int createTLentry(STR first, const char *second, const char *filename, int number, int filetype) {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr) return -1;
  // For filename CUST in /acct this gives /acct/CUST, and for file type 30 /acct/CUST/DATA.30, the
  // data part in the file's folder.
  std::string path = std::string(cwd) + "/" + (filename != nullptr ? filename : "");
  if (filetype == 30) path += "/DATA.30";
  Request r;
  r.field(counted(first)).field(second != nullptr ? second : "").field(number).field(path);
  return run_and_convert("a", r);
}

KQ_EXPORT int updateTLentry(int id, STR text, const char *first, const char *second, int number) {
  Request r;
  // The helper gets the number before the second string, unlike the order of the parameters.
  r.field(id)
      .field(counted(text))
      .field(first != nullptr ? first : "")
      .field(number)
      .field(second != nullptr ? second : "");
  return run_and_convert("w", r);
}

KQ_EXPORT int disableTLentry(int id) {
  Request r;
  // The same request as updateTLentryField(id, 3, "0").
  r.field(id).field("3").field("0");
  return run_and_convert("u", r);
}

KQ_EXPORT int updateTLentryField(int id, int field, const char *value) {
  Request r;
  r.field(id).field(field).field(value != nullptr ? value : "");
  return run_and_convert("u", r);
}

KQ_EXPORT int deleteTLentry(int id) {
  Request r;
  r.field(id);
  return run_and_convert("d", r);
}
}
