// The PASSWD verb: asks for the old password and the new one twice
// (without echo on a terminal), and changes the password through PAM,
// which proves the old password first. The buffers holding passwords are
// cleared before they are released, on every path.
#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "velmora/kqos.h"
#include "velmora/kqterm.h"
#include "velmora/kqusers.h"
#include "velmora/message_numbers.h"

extern "C" int printmsg(int n, ...);

namespace {

struct Secret {
  char text[256] = {};
  ~Secret() { explicit_bzero(text, sizeof text); }
};

// Echo stays off while a password is typed and comes back however the
// verb ends.
struct NoEcho {
  termios saved{};
  bool active = false;
  NoEcho() {
    if (::tcgetattr(0, &saved) == 0) {
      termios t = saved;
      t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      active = ::tcsetattr(0, TCSANOW, &t) == 0;
    }
  }
  ~NoEcho() {
    if (active) ::tcsetattr(0, TCSANOW, &saved);
  }
};

void read_secret(Secret &s) {
  NoEcho quiet;
  if (!kqnt_fgets(s.text, sizeof s.text, stdin)) s.text[0] = '\0';
  size_t n = std::strlen(s.text);
  if (n > 0 && s.text[n - 1] == '\n') s.text[n - 1] = '\0';
}

} // namespace

extern "C" void change_password(const char *sentence_user) {
  std::string user;
  if (sentence_user && *sentence_user) {
    user = sentence_user;
  } else if (char *full = velmora::getfulllogin()) {
    user = full;
  }
  Secret old_pw, new_pw, again;
  printmsg(KQMSG_PASSWORD_USER, user.c_str());
  read_secret(old_pw);
  for (;;) {
    printmsg(KQMSG_PASSWORD_NEW, nullptr);
    read_secret(new_pw);
    printmsg(KQMSG_PASSWORD_AGAIN, nullptr);
    read_secret(again);
    if (std::strcmp(new_pw.text, again.text) == 0) break;
    printmsg(KQMSG_PASSWORD_DIFFER, nullptr);
    if (std::feof(stdin)) return;
  }
  size_t bs = user.find('\\');
  std::string account = bs == std::string::npos ? user : user.substr(bs + 1);
  bool ok = velmora::os::pam_change_password(account, old_pw.text, new_pw.text);
  printmsg(ok ? KQMSG_PASSWORD_CHANGED : KQMSG_PASSWORD_NOT_CHANGED, nullptr);
}
