// The verbs that end a session or change how it behaves: QUIT, ABORT,
// ABORT.LOGIN and LOGOUT end it (through the error layers, which decide
// what ends); AUTOLOGOUT, BREAK, HUSH, PAGE.MESSAGE, NOTIFY, IAM and BELL
// set per-session switches; SET.TELNET sets the no-delay option of a
// network session's sockets; PTIME shows the time used; LIMIT sets the
// program-cache limit.
#include "list_verbs_internal.h"
#include "verb_handlers.h"

#include "velmora/atvar.h"
#include "velmora/basic.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqprocess.h"
#include "velmora/kqsignal.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/session_verbs.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

extern "C" {
// The session's start, in seconds since 1970 (one session per process).
KQ_EXPORT int LOGINtime = static_cast<int>(std::time(nullptr));
// Installs (1) or removes (0) the report of ended background jobs.
void catch_child_signal(int on);
KQ_EXPORT extern int socket_stdin;
KQ_EXPORT extern int socket_stdout;
int getkey(const char *word);
}

namespace velmora::command {
namespace {

// Keyword numbers of the words these verbs take.
constexpr int kKeyOn = 193, kKeyOff = 194, kKeyLimit = 256, kKeyCount = 378;

// The automatic logout time in seconds, 0 none: the session time-out of
// the terminal input, which ends the session when it passes at the prompt.
constexpr uint32_t kAutoLogoutWord = PPS_INPUT_TIMEOUT;
constexpr long kLimitMaxKb = 1048576;
// The terminal descriptor's flag that takes a line of each page for the
// page prompt.
constexpr uint32_t kPagePromptFlag = PF_PAUSE;

// A word's keyword number: its VOC keyword record, else the keyword table.
int keyword_of(const std::optional<std::string> &w) {
  if (!w) return 0;
  const int n = voc_keyword(*w);
  return n != 0 ? n : getkey(w->c_str());
}

// An on/off switch word of the per-process segment; the previous value.
int set_switch(uint32_t off, int value) {
  const int before = pp_int(off);
  pp_set(off, static_cast<uint32_t>(value));
  return before;
}

std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

} // namespace

int verb_quit(SentenceWords &) {
  fatal_error(KQMSG_END_SESSION);
}

int verb_abort(SentenceWords &) {
  fatal_error(KQMSG_ABORT_SENTENCE);
}

int verb_abort_login(SentenceWords &) {
  fatal_error(KQMSG_LOG_OFF);
}

int verb_logout(SentenceWords &words) {
  std::optional<std::string> w = words.next();
  if (!w) {
    velmora::signal(KQSIG_HANGUP, KQ_SIG_IGN);
    velmora::kill(-static_cast<int>(getpgrp()), KQSIG_HANGUP);
    fatal_error(KQMSG_END_SESSION);
  }
  if (!w->empty() && (*w)[0] == '-') w->erase(0, 1);
  const long group = std::strtol(w->c_str(), nullptr, 10);
  if (group < 2) return 0;
  if (velmora::kill(-static_cast<int>(group), KQSIG_TERMINATE) != 0)
    warning(KQMSG_BAD_SIGNAL, std::strerror(errno));
  return 0;
}

int verb_autologout(SentenceWords &words) {
  const std::optional<std::string> w = words.next();
  if (!w) {
    const int seconds = pp_int(kAutoLogoutWord);
    if (seconds == 0)
      printmsg(KQMSG_NO_AUTO_LOGOUT);
    else
      printmsg(KQMSG_AUTO_LOGOUT, seconds / 60);
    return 0;
  }
  // A word that is not a number counts as 0.
  const long minutes = std::strtol(w->c_str(), nullptr, 10);
  long seconds = minutes * 60;
  int rc = 0;
  if (seconds < 0) {
    seconds = 0;
    rc = -1;
  }
  pp_set(kAutoLogoutWord, static_cast<uint32_t>(seconds));
  return rc;
}

int verb_break(SentenceWords &words) {
  const std::optional<std::string> w = words.next();
  const int key = keyword_of(w);
  int count = pp_int(PPS_BREAKOFF);
  switch (key) {
  case kKeyOn:
    if (count > 0) pp_set(PPS_BREAKOFF, static_cast<uint32_t>(count - 1));
    return 0;
  case kKeyOff:
    pp_set(PPS_BREAKOFF, static_cast<uint32_t>(count + 1));
    return 0;
  case kKeyCount:
    printmsg(KQMSG_BREAK_COUNT, count);
    return count;
  default:
    warning(KQMSG_BAD_KEYWORD, w.value_or("").c_str());
    return -1;
  }
}

int verb_hush(SentenceWords &words) {
  const std::optional<std::string> w = words.next();
  const int before = pp_int(PPS_HUSH);
  if (!w) return set_switch(PPS_HUSH, before ? 0 : 1);
  const int key = keyword_of(w);
  if (key == kKeyOn) return set_switch(PPS_HUSH, 1);
  if (key == kKeyOff) return set_switch(PPS_HUSH, 0);
  warning(KQMSG_BAD_KEYWORD, w->c_str());
  return -1;
}

int verb_page_message(SentenceWords &words) {
  const std::optional<std::string> w = words.next();
  if (!w) {
    const int on = pp_int(PPS_PROMPT_ENABLED);
    printmsg(KQMSG_PAGE_MESSAGE, on ? "On" : "Off");
    return on;
  }
  const int key = keyword_of(w);
  if (key != kKeyOn && key != kKeyOff) {
    warning(KQMSG_UNEXPECTED_WORD, w->c_str());
    return -1;
  }
  const int on = key == kKeyOn ? 1 : 0;
  pp_set(PPS_PROMPT_ENABLED, static_cast<uint32_t>(on));
  // The terminal's page body: the page less its headings, footings and
  // margins, and the prompt's line when the page prompt is on.
  if (Pchan *d = Pctrl[0].pchan) {
    int body = d->length - d->foot_lines - d->head_lines - d->bottom - d->top;
    if (on && (d->flags & kPagePromptFlag)) --body;
    d->body = static_cast<int16_t>(body);
  }
  return on;
}

int verb_notify(SentenceWords &words) {
  const std::optional<std::string> w = words.next();
  const int key = keyword_of(w);
  if (key != kKeyOn && key != kKeyOff) {
    warning(KQMSG_BAD_KEYWORD, w.value_or("").c_str());
    return -1;
  }
  catch_child_signal(key == kKeyOn ? 1 : 0);
  return 0;
}

int verb_iam(SentenceWords &words) {
  std::string rest;
  for (std::optional<std::string> w = words.next(); w; w = words.next())
    rest += (rest.empty() ? "" : " ") + *w;
  if (rest.empty()) {
    const vdesc &v = ATvar[AT_LOGNAME];
    if (v.type == VD_STRING && v.w0.len > 0)
      rest.assign(reinterpret_cast<const char *>(v.w1.data), static_cast<size_t>(v.w0.len));
  }
  set_at_text(AT_WHO, rest);
  export_session_env();
  return 0;
}

int verb_bell(SentenceWords &words) {
  const std::optional<std::string> w = words.next();
  const int key = keyword_of(w);
  if (key != kKeyOn && key != kKeyOff) {
    warning(KQMSG_BAD_KEYWORD, w.value_or("").c_str());
    return -1;
  }
  set_at_text(AT_SYS_BELL, key == kKeyOn ? std::string(1, '\a') : std::string());
  export_session_env();
  velmora::forget_bell_text();
  return 0;
}

int verb_set_telnet(SentenceWords &words) {
  // The dispatch has given SET.TELNET its option word.
  const std::string option = words.next().value_or("");
  if (option.size() < 7 || strncasecmp(option.c_str(), "NODELAY", 7) != 0) {
    printmsg(KQMSG_UNKNOWN_OPTION, option.c_str());
    return 1;
  }
  const std::optional<std::string> setting = words.next();
  if (!setting) {
    warning(KQMSG_MISSING_WORD);
    return 1;
  }
  const std::string s = upper(*setting);
  if (s != "ON" && s != "OFF") {
    printmsg(KQMSG_UNKNOWN_OPTION, setting->c_str());
    return 1;
  }
  const int value = s == "ON" ? 1 : 0;
  for (int sock : {socket_stdin, socket_stdout})
    if (setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &value, sizeof value) != 0) return 1;
  return 0;
}

int verb_ptime(SentenceWords &) {
  printmsg(KQMSG_TIME_USED);
  const long elapsed = static_cast<long>(std::time(nullptr)) - LOGINtime;
  if (elapsed > 3600) printmsg(KQMSG_TIME_HOURS, static_cast<int>(elapsed / 3600));
  if (elapsed > 60) printmsg(KQMSG_TIME_MINUTES, static_cast<int>(elapsed % 3600 / 60));
  printmsg(KQMSG_TIME_SECONDS, static_cast<int>(elapsed % 60));
  int32_t times[4] = {};
  nt_times(times);
  char user[32], kernel[32];
  std::snprintf(user, sizeof user, "%.2f", times[0] / 1000.0);
  std::snprintf(kernel, sizeof kernel, "%.2f", times[1] / 1000.0);
  printmsg(KQMSG_CPU_TIMES, user, kernel);
  return 0;
}

int verb_limit(SentenceWords &words) {
  const std::optional<std::string> first = words.next();
  if (!first) {
    printmsg(KQMSG_LIMIT_HEADING);
    if (progcache_limit > 0)
      printmsg(KQMSG_LIMIT_KB, static_cast<int>(progcache_limit / 1024));
    else
      printmsg(KQMSG_NO_LIMIT);
    return 0;
  }
  if (first->size() < 2 || keyword_of(first) != kKeyLimit) {
    printmsg(KQMSG_LIMIT_BAD_WORD, first->c_str());
    return -1;
  }
  const std::optional<std::string> n = words.next();
  const std::optional<long> kb = n ? parse_integer(*n) : std::nullopt;
  if (!kb || *kb < 0 || *kb > kLimitMaxKb) {
    printmsg(KQMSG_LIMIT_BAD_NUMBER);
    return -1;
  }
  progcache_limit = static_cast<int32_t>(std::min<long>(*kb * 1024, INT32_MAX));
  return 0;
}

} // namespace velmora::command
