// The security configuration file ".velsecurity" in the home folder (one
// line per secure service: service name, account folder, context name,
// password) and the service names of the RPC services file. Readers hold a
// shared lock on the file's first 16 bytes, a rewrite an exclusive one, so
// a reader never sees a half-written file. The file holds passwords: it is
// kept readable by its owner only and no password is ever logged.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/kqstr.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"
#include "velmora/service.h"

namespace {

// fcntl can lock a range past the end of a file, so even an empty file can be locked.
constexpr off_t kLockBytes = 16;
constexpr int kLockShared = 1;
constexpr int kLockRelease = 3;
constexpr int kLockExclusive = 2;
constexpr size_t kConfigLine = 2048;
constexpr size_t kListLine = 8192;
constexpr size_t kListStep = 10240;
constexpr mode_t kOwnerOnly = 0600;
constexpr const char *kConfigName = ".velsecurity";
constexpr const char *kRpcFolder = "velrpc";
constexpr const char *kRpcServices = "velrpcservices";

// An empty result stands for "no home folder"; the path routines below turn it into a return of 1.
std::string home_folder() {
  const char *home = getkqhome(1);
  return home != nullptr ? home : "";
}

void put_message(char *message, int size, const std::string &text) {
  if (message == nullptr || size <= 0) return;
  // Leaves room for the closing zero: with a size of 5, "abcdef" becomes "abcd".
  const size_t n = std::min(text.size(), static_cast<size_t>(size - 1));
  std::memcpy(message, text.data(), n);
  message[n] = 0;
}

// f must take a string first and may take an int after it; printf ignores b when f has no place
// for it. The result is cut at 1023 characters.
std::string format(const char *f, const std::string &a, int b = 0) {
  char buffer[1024];
  std::snprintf(buffer, sizeof buffer, f, a.c_str(), b);
  return buffer;
}

// The words of a line separated by white space.
std::vector<std::string> words(const std::string &line, size_t most) {
  std::vector<std::string> out;
  size_t i = 0;
  while (out.size() < most) {
    i = line.find_first_not_of(" \t\r\n", i);
    if (i == std::string::npos) break;
    const size_t j = line.find_first_of(" \t\r\n", i);
    out.push_back(line.substr(i, j == std::string::npos ? std::string::npos : j - i));
    if (j == std::string::npos) break;
    i = j;
  }
  return out;
}

// An open file with its descriptor; closing releases the lock.
class LockedFile {
public:
  LockedFile(const std::string &path, const char *mode) : fp_(std::fopen(path.c_str(), mode)) {}
  ~LockedFile() {
    if (fp_ != nullptr) std::fclose(fp_);
  }
  LockedFile(const LockedFile &) = delete;
  LockedFile &operator=(const LockedFile &) = delete;
  FILE *get() const { return fp_; }
  // False also when the file did not open, so a caller need not test get() first. The shared lock
  // needs a descriptor open for reading.
  bool lock(int mode) const { return fp_ != nullptr && lockFileRegion(fileno(fp_), mode) == 0; }

private:
  FILE *fp_;
};

// Keeps the line end in *line. At most most - 1 characters come back per call; the rest of a
// longer line comes with the next call.
bool read_line(FILE *fp, size_t most, std::string *line) {
  std::vector<char> buffer(most);
  if (std::fgets(buffer.data(), static_cast<int>(most), fp) == nullptr) return false;
  *line = buffer.data();
  return true;
}

// The first words of a file's lines as a name list (cut at "#" when asked).
std::string first_words(FILE *fp, bool comments) {
  std::string list, line;
  while (read_line(fp, kListLine, &line)) {
    // Without a "#" find() gives npos and substr keeps the whole line. A line that starts with "#"
    // becomes empty and is skipped below.
    if (comments) line = line.substr(0, line.find('#'));
    const auto w = words(line, 1);
    if (w.empty()) continue;
    // Each name is followed by an AM, the last one too.
    list += w[0];
    list += static_cast<char>(AM);
  }
  return list;
}

char *name_list(const std::string &list) {
  // Rounds up to a full step with at least one byte to spare, which KQcalloc leaves zero as the
  // terminator: 0 or 10239 characters get 10240 bytes, 10240 characters get 20480.
  const size_t room = (list.size() / kListStep + 1) * kListStep;
  auto *out = static_cast<char *>(KQcalloc(1, room));
  if (out != nullptr) std::memcpy(out, list.data(), list.size());
  return out;
}

// Fields count from 1, and a missing field is the same as an empty one. With "^" for the AM,
// "a^b^c" gives "b" for 2 and "" for 4.
std::string field(const std::string &record, int n) {
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    start = record.find(static_cast<char>(AM), start);
    if (start == std::string::npos) return "";
    ++start;
  }
  const size_t end = record.find(static_cast<char>(AM), start);
  return record.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

} // namespace

extern "C" {

int lockFileRegion(int fd, int mode) {
  struct flock l{};
  // Any mode other than shared or release asks for the exclusive lock.
  l.l_type = static_cast<short>(mode == kLockShared ? F_RDLCK : mode == kLockRelease ? F_UNLCK : F_WRLCK);
  l.l_whence = SEEK_SET;
  l.l_start = 0;
  l.l_len = kLockBytes;
  for (;;) {
    // Waits until the lock is granted. A signal can interrupt the wait, which is then started
    // again; other errors return -1 with errno left for the caller's message.
    if (fcntl(fd, F_SETLKW, &l) == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

int secuConfigPath(char *buffer, int size) {
  const std::string home = home_folder();
  if (home.empty()) return 1;
  std::snprintf(buffer, static_cast<size_t>(size), "%s/%s", home.c_str(), kConfigName);
  return 0;
}

int rpcServicesPath(char *buffer, int size) {
  const std::string home = home_folder();
  if (home.empty()) return 1;
  std::snprintf(buffer, static_cast<size_t>(size), "%s/%s/%s", home.c_str(), kRpcFolder, kRpcServices);
  return 0;
}

// Returns 0 for the first line whose first word is the service, 1 when the file cannot be opened
// or locked, 2 when the service is not listed. The three buffers must each hold size bytes, and
// they are empty strings after a failure.
int readSecuConfig(const char *service, char *directory, char *context_name, char *password, int size) {
  directory[0] = context_name[0] = password[0] = 0;
  char path[PATH_MAX];
  // Gives the log calls below a valid empty string to print when there is no home folder.
  if (secuConfigPath(path, sizeof path) != 0) path[0] = 0;
  LockedFile file(path, "r");
  if (path[0] == 0 || file.get() == nullptr || !file.lock(kLockShared)) {
    U_logmsg(0, 2, "failed to open security config file %s\n", path);
    U_logmsg(0, 2, "you may need to run \"ctxupgrade\" to convert your current security config\n file(s) into %s\n",
             path);
    return 1;
  }
  std::string line;
  while (read_line(file.get(), kConfigLine, &line)) {
    const auto w = words(line, 4);
    if (w.empty() || w[0] != service) continue;
    std::string pass = w.size() > 3 ? w[3] : "";
    // words() has split a quoted password at its blanks, so it is taken again from the raw line:
    // for svc /d ctx "my pass" the fourth word is "my with its opening quote, and the result is my
    // pass. Without a closing quote it runs to the end of the line, whose line end is then
    // trimmed.
    if (!pass.empty() && pass[0] == '"') {
      const size_t open = line.find('"');
      const size_t close = line.find('"', open + 1);
      pass = line.substr(open + 1, close == std::string::npos ? std::string::npos : close - open - 1);
    }
    while (!pass.empty() && (pass.back() == '\r' || pass.back() == '\n')) pass.pop_back();
    const auto copy = [size](char *to, const std::string &from) {
      std::snprintf(to, static_cast<size_t>(size), "%s", from.c_str());
    };
    copy(directory, w.size() > 1 ? w[1] : "");
    copy(context_name, w.size() > 2 ? w[2] : "");
    copy(password, pass);
    return 0;
  }
  U_logmsg(0, 2, "Security config info for %s not found in %s!\n", service, path);
  return 2;
}

int LoadSecuConfig(int name_length, const char *name, char *message, int size) {
  // name is counted, not zero-terminated; a length of 0 or less gives an empty service name.
  const std::string service(name, static_cast<size_t>(name_length > 0 ? name_length : 0));
  // As large as the longest line readSecuConfig takes in, so a word of that line fits without
  // being cut.
  char directory[kConfigLine], context_name[kConfigLine], password[kConfigLine];
  const int r = readSecuConfig(service.c_str(), directory, context_name, password, sizeof directory);
  if (r != 0) {
    put_message(message, size, format("Failed to open SSL config for %s", service));
  } else {
    const char fm = static_cast<char>(AM);
    // The same field order as the record UpdSecuConfig takes: service, directory, context name,
    // password.
    put_message(message, size, service + fm + directory + fm + context_name + fm + password);
  }
  // Runs after success and failure alike. On success the caller's message still holds the
  // password.
  explicit_bzero(password, sizeof password);
  return r;
}

int LoadSecuConfigNames(char **names, char *message, int size) {
  *names = nullptr;
  char path[PATH_MAX];
  if (secuConfigPath(path, sizeof path) != 0) {
    put_message(message, size, "Failed to get VelSecurity file name");
    return 1;
  }
  LockedFile file(path, "r");
  if (file.get() == nullptr) {
    put_message(message, size, "Failed to open VelSecurity file");
    return 2;
  }
  if (!file.lock(kLockShared)) {
    put_message(message, size, format("Failed to lock %s for reading: %d\n", path, errno));
    return 3;
  }
  *names = name_list(first_words(file.get(), true));
  return 0;
}

// Adds, replaces or removes one service's line by building the new file text in memory and then
// rewriting the file. Returns 0, 1 without a home folder, 2 when the file cannot be opened or
// written, 3 or 4 when the read or write lock fails, 5 for a bad record.
int UpdSecuConfig(int record_length, const char *record, char *message, int size) {
  const std::string r(record, static_cast<size_t>(record_length > 0 ? record_length : 0));
  const std::string service = field(r, 1), directory = field(r, 2), context_name = field(r, 3),
                    password = field(r, 4);
  // A record with neither directory nor context name deletes the service, and its password field
  // is ignored.
  const bool removal = directory.empty() && context_name.empty();
  char path[PATH_MAX];
  if (secuConfigPath(path, sizeof path) != 0) {
    put_message(message, size, "Failed to get VelSecurity file name");
    return 1;
  }
  // The file is split at white space, so a blank inside one of these would shift the later words,
  // and a "#" would turn part of the line into a comment. The password comes last and may be empty
  // or hold blanks; readSecuConfig returns blanks whole when the password is in double quotes.
  const auto one_word = [](const std::string &s) { return !s.empty() && s.find_first_of(" \t\r\n#") == std::string::npos; };
  if (!one_word(service) || (!removal && (!one_word(directory) || !one_word(context_name) ||
                                          password.find_first_of("\r\n#") != std::string::npos))) {
    put_message(message, size, "Invalid SSL configure record");
    return 5;
  }
  const std::string replacement = service + " " + directory + " " + context_name + " " + password + "\n";
  std::string text;
  int counted = 0;
  {
    LockedFile file(path, "r");
    // A file that does not open is no error here: text starts empty and the open below creates the
    // file if it is missing.
    if (file.get() != nullptr) {
      if (!file.lock(kLockShared)) {
        put_message(message, size, format("Failed to lock %s for reading: %d\n", path, errno));
        return 3;
      }
      std::string line;
      while (read_line(file.get(), kListLine, &line)) {
        const auto w = words(line, 1);
        // A line with a "#" anywhere is copied unchanged, even if its first word is the service.
        // When a service is listed twice both lines are replaced, or both dropped for a removal.
        if (line.find('#') == std::string::npos && !w.empty() && w[0] == service) {
          ++counted;
          if (!removal) text += replacement;
        } else {
          text += line;
        }
      }
    }
  }
  if (counted == 0 && !removal) text += replacement;
  // O_TRUNC is left out because it would empty the file before the exclusive lock is held, under a
  // reader's eyes. O_NOFOLLOW makes the open fail if the path is a symbolic link.
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, kOwnerOnly);
  if (fd < 0) {
    put_message(message, size, "Failed to open VelSercurity file");
    return 2;
  }
  if (lockFileRegion(fd, kLockExclusive) != 0) {
    put_message(message, size, format("Failed to lock %s for writing: %d\n", path, errno));
    ::close(fd);
    return 4;
  }
  // The mode given to open() counts for a new file alone, so an existing one is narrowed here
  // before any password is written.
  bool written = fchmod(fd, kOwnerOnly) == 0 && ftruncate(fd, 0) == 0;
  // write() may take part of the text: after 60 of 100 bytes the next call starts at byte 60. An
  // interrupted call is repeated, while a result of 0 or another error ends the loop as a failure.
  for (size_t done = 0; written && done < text.size();) {
    const ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    if (w < 0 && errno == EINTR) continue;
    written = w > 0;
    if (written) done += static_cast<size_t>(w);
  }
  ::close(fd);
  // text held the passwords of the whole file. explicit_bzero is used because a plain memset just
  // before the memory is released may be optimized away.
  explicit_bzero(text.data(), text.size());
  if (!written) {
    put_message(message, size, "Failed to open VelSercurity file");
    return 2;
  }
  put_message(message, size, "SSL configure was updated successfully");
  return 0;
}

int GetRPCSvcNames(char **names, char *message, int size) {
  *names = nullptr;
  char path[PATH_MAX];
  if (rpcServicesPath(path, sizeof path) != 0) {
    put_message(message, size, "Failed to get velrpcservices file name");
    return 1;
  }
  LockedFile file(path, "r");
  if (file.get() == nullptr) {
    put_message(message, size, "Failed to open velrpcservices file");
    return 2;
  }
  *names = name_list(first_words(file.get(), false));
  return 0;
}

} // extern "C"
