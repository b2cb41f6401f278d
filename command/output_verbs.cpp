// The verbs that write to the terminal, divert its output to a file and
// show or change the process environment: DISPLAY, CS, DIVERT.OUT and
// ENVIRONMENT.
#include "list_verbs_internal.h"
#include "verb_handlers.h"

#include "velmora/dirfile.h"
#include "velmora/divert_out.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/print.h"
#include "velmora/print_context.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

extern "C" char **environ;

namespace velmora::command {

namespace {

// Keyword numbers of the words these verbs take.
constexpr int kKeyOn = 193;
constexpr int kKeyOff = 194;
constexpr int kKeyAppend = 195;    // DIVERT.OUT: append to the file (the default)
constexpr int kKeyOverwrite = 196; // DIVERT.OUT: empty the file when it is opened
constexpr int kKeySuspend = 197;   // DIVERT.OUT: diversion suspended
constexpr int kKeyResume = 198;    // DIVERT.OUT: diversion active
constexpr int kKeyQuiet = 199;     // DIVERT.OUT: terminal output kept off the screen
constexpr int kKeyNoQuiet = 200;   // DIVERT.OUT: terminal output shown again
constexpr int kKeyShow = 258;      // ENVIRONMENT: list the variables
constexpr int kKeySet = 291;       // ENVIRONMENT: set NAME=value
constexpr int kKeyUnset = 292;     // ENVIRONMENT: remove NAME

// The variable of remote user ids and passwords, which only SET.REMOTE.ID
// changes.
constexpr const char *kRemoteIds = "KQNETRID";

void print_line(const std::string &text) {
  Pprint(0, static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()));
  Pcrlf(0);
}

// The path of a file named in the VOC; empty after warning 20142.
std::string file_path(const std::string &name) {
  if (!VOC.fd_isopen) DBopenvoc(&VOC);
  int keyword = 0;
  char *p = DBkeyfile(&VOC, 0, "", static_cast<int>(name.size()), name.c_str(), &keyword);
  if (p == nullptr || p == reinterpret_cast<char *>(-1)) {
    warning(KQMSG_CANNOT_OPEN_FILE, name.c_str());
    return {};
  }
  std::string path = p;
  KQfree(p);
  return path;
}

// The operating-system name of a record of the directory file at dir.
std::string record_path(const std::string &dir, const std::string &id) {
  char *name = kq_to_unix(dir.c_str(), id.c_str());
  std::string path = dir + "/" + (name ? name : id.c_str());
  if (name) KQfree(name);
  return path;
}

// DIVERT.OUT ON file record [option ...]
int divert_on(SentenceWords &words) {
  divert_out_close();
  const std::optional<std::string> file = words.next();
  if (!file) {
    warning(KQMSG_NO_FILE_NAME);
    return -1;
  }
  const std::optional<std::string> record = words.next();
  if (!record) {
    warning(KQMSG_NO_RECORD_NAME);
    return -1;
  }
  const std::string dir = file_path(*file);
  if (dir.empty()) return -1;
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    mwarning(KQMSG_NO_SUCH_PATH, dir.c_str());
    return -1;
  }
  if (!S_ISDIR(st.st_mode)) {
    warning(KQMSG_NOT_DIRECTORY, file->c_str());
    return -1;
  }
  bool truncate = false, active = true, quiet = false;
  while (const std::optional<std::string> w = words.next()) {
    switch (keyword_of(*w)) {
    case kKeyAppend:
      truncate = false;
      break;
    case kKeyOverwrite:
      truncate = true;
      break;
    case kKeySuspend:
      active = false;
      break;
    case kKeyResume:
      active = true;
      break;
    case kKeyQuiet:
      quiet = true;
      break;
    case kKeyNoQuiet:
      quiet = false;
      break;
    default:
      warning(KQMSG_BAD_KEYWORD, w->c_str());
      return -1;
    }
  }
  const std::string path = record_path(dir, *record);
  int err = divert_out_open(path, truncate, active, quiet);
  if (err == ENOENT) {
    // A record id with folders in it: make the folders on its way.
    std::error_code ec;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
    if (!ec) err = divert_out_open(path, truncate, active, quiet);
  }
  if (err != 0) {
    errno = err;
    mwarning(KQMSG_OPEN_FAILED, path.c_str());
    divert_out_close();
    return -1;
  }
  if (NLSon) {
    // The file is written in the directory file's own character map.
    char *map = nullptr;
    if (NLSgetdirmap(dir.c_str(), &map, nullptr, nullptr, nullptr) != 0) {
      divert_out_close();
      return -1;
    }
    const std::string name = map ? map : "";
    if (map) KQfree(map);
    set_crtmap(STR{static_cast<int32_t>(name.size()),
                   reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))});
  }
  return 0;
}

// One environment line with control characters made visible.
std::string visible(const char *entry) {
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(entry); *p; ++p) {
    const unsigned char c = *p;
    if (c < 27) {
      out += '^';
      out += static_cast<char>(c + 64);
    } else if (c >= 129 && c <= 154) {
      out += '^';
      out += static_cast<char>(c - 64);
    } else if (c >= 155) {
      out += static_cast<char>(c - 128);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Whether the value of variable name is a secret that is never shown: the
// remote ids with their passwords, and any variable named as a password.
bool secret_variable(std::string name) {
  for (char &c : name)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return name == kRemoteIds || name.find("PASSWORD") != std::string::npos ||
         name.find("PASSWD") != std::string::npos;
}

constexpr const char *kMask = "********";

void show_environment() {
  for (char **e = environ; e && *e; ++e) {
    const char *eq = std::strchr(*e, '=');
    std::string line;
    if (eq && secret_variable(std::string(*e, static_cast<size_t>(eq - *e))))
      line = visible(std::string(*e, static_cast<size_t>(eq - *e) + 1).c_str()) + kMask;
    else
      line = visible(*e);
    print_line(line);
  }
}

int set_variable(const std::string &setting) {
  const size_t eq = setting.find('=');
  if (eq == std::string::npos || eq == 0) {
    warning(KQMSG_ENV_NOT_SETTING);
    return -1;
  }
  const std::string name = setting.substr(0, eq);
  if (name == kRemoteIds) {
    warning(KQMSG_REMOTE_IDS_PROTECTED, kRemoteIds);
    return -1;
  }
  if (::setenv(name.c_str(), setting.c_str() + eq + 1, 1) != 0) {
    warning(KQMSG_ENV_UPDATE);
    return -1;
  }
  return 0;
}

int unset_variable(const std::string &name) {
  if (name == kRemoteIds) {
    warning(KQMSG_REMOTE_IDS_PROTECTED, kRemoteIds);
    return -1;
  }
  if (name.find('=') != std::string::npos || std::getenv(name.c_str()) == nullptr) {
    warning(KQMSG_ENV_NOT_SET);
    return -1;
  }
  ::unsetenv(name.c_str());
  return 0;
}

} // namespace

// DISPLAY text
int verb_display(SentenceWords &words) {
  print_line(words.rest_of_sentence());
  return 0;
}

// CS: clears the screen where the terminal can, and starts a new page count.
int verb_cs(SentenceWords &) {
  if (Terminfo && !Terminfo->clear_screen.empty()) {
    const std::string &cls = Terminfo->clear_screen;
    Pputs(0, static_cast<int>(cls.size()), reinterpret_cast<const unsigned char *>(cls.data()));
    Pflush(0);
  }
  if (Pchan *d = Pctrl[0].pchan) d->lines = 0;
  return 0;
}

int verb_divert_out(SentenceWords &words) {
  const std::optional<std::string> w = words.next();
  const int key = w ? keyword_of(*w) : 0;
  switch (key) {
  case kKeyOn:
    return divert_on(words);
  case kKeyOff:
    divert_out_close();
    return 0;
  case kKeySuspend:
  case kKeyResume:
    if (divert_out_state().path.empty()) {
      warning(KQMSG_NO_DIVERSION);
      return -1;
    }
    divert_out_set_active(key == kKeyResume);
    return 0;
  case kKeyQuiet:
  case kKeyNoQuiet:
    divert_out_set_suppress(key == kKeyQuiet);
    return 0;
  default:
    warning(KQMSG_BAD_KEYWORD, w ? w->c_str() : "");
    return -1;
  }
}

int verb_environment(SentenceWords &words) {
  const std::optional<std::string> w = words.next();
  const int key = w ? keyword_of(*w) : kKeyShow;
  if (key == kKeyShow) {
    show_environment();
    return 0;
  }
  if (key == kKeySet) {
    const std::optional<std::string> setting = words.next();
    if (!setting) {
      warning(KQMSG_ENV_NO_SETTING);
      return -1;
    }
    return set_variable(*setting);
  }
  if (key == kKeyUnset) {
    const std::optional<std::string> name = words.next();
    if (!name) {
      warning(KQMSG_ENV_NO_NAME);
      return -1;
    }
    return unset_variable(*name);
  }
  return set_variable(*w);
}

} // namespace velmora::command
