// The hold file "&HOLD&" and its counter record, until the file layer
// writes them as records of a directory file.
//
// "&HOLD&" is the folder of that name in the account (the current
// directory), created when missing; its dictionary is the folder
// "D_&HOLD&", in which the counter record "NEXT.HOLD" is a file holding the
// record's bytes. The counter is read and rewritten under an exclusive
// record lock on that file, so processes of the account never take the
// same number. Record ids become file names by the directory-file name
// mapping.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "print_hold_store.h"

namespace velmora {

namespace {
constexpr const char kHold[] = "&HOLD&";
constexpr const char kHoldDict[] = "D_&HOLD&";

bool ensure_dir(const char *path, bool create) {
  struct stat sb {};
  if (stat(path, &sb) == 0) return S_ISDIR(sb.st_mode);
  if (!create) return false;
  return mkdir(path, 0770) == 0 || errno == EEXIST;
}
} // namespace

bool hold_directory(std::string *path, bool create) {
  if (!ensure_dir(kHold, create)) return false;
  if (path != nullptr) *path = kHold;
  return true;
}

int hold_counter_next() {
  if (!ensure_dir(kHoldDict, true)) return -1;
  std::string rec_path = std::string(kHoldDict) + "/NEXT.HOLD";
  int fd = ::open(rec_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0660);
  if (fd < 0) return -1;
  struct flock lk {};
  lk.l_type = F_WRLCK;
  lk.l_whence = SEEK_SET;
  while (fcntl(fd, F_SETLKW, &lk) < 0) {
    if (errno != EINTR) {
      ::close(fd);
      return -1;
    }
  }
  std::string rec;
  char buf[512];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    rec.append(buf, static_cast<size_t>(n));
  int number = 1;
  std::string field1 = "X Next Available HOLD File ";
  if (!rec.empty()) {
    size_t am = rec.find('\xFE');
    field1 = rec.substr(0, am);
    if (am != std::string::npos) {
      size_t end = rec.find('\xFE', am + 1);
      number =
          std::atoi(rec.substr(am + 1, end == std::string::npos ? std::string::npos : end - am - 1).c_str());
    } else {
      number = 0;
    }
    if (number < 1 || number > 9999) number = 1;
  }
  int next = number + 1 > 9999 ? 1 : number + 1;
  std::string out = field1 + '\xFE' + std::to_string(next);
  bool ok =
      ftruncate(fd, 0) == 0 && pwrite(fd, out.data(), out.size(), 0) == static_cast<ssize_t>(out.size());
  lk.l_type = F_UNLCK;
  fcntl(fd, F_SETLK, &lk);
  ::close(fd);
  return ok ? number : -1;
}

std::string hold_os_name(std::string_view id) {
  static const char kCtl[] = "@ABCDEFGHIJKLMNOPQRSTUVWXYZ12345";
  if (id.empty()) return "%";
  std::string out;
  for (unsigned char c : id) {
    switch (c) {
    case '"':
      out += "%D";
      break;
    case '%':
      out += "%%";
      break;
    case '*':
      out += "%A";
      break;
    case '/':
      out += "%S";
      break;
    case ':':
      out += "%C";
      break;
    case '<':
      out += "%L";
      break;
    case '>':
      out += "%G";
      break;
    case '?':
      out += "%Q";
      break;
    case '\\':
      out += "%B";
      break;
    case '^':
      out += "^^";
      break;
    case '|':
      out += "%V";
      break;
    default:
      if (c < 32) {
        out += '^';
        out += kCtl[c];
      } else {
        out += static_cast<char>(c);
      }
    }
  }
  if (out == "." || out == "..") out.insert(0, "%");
  return out;
}

} // namespace velmora
