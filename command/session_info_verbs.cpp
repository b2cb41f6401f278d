// Small verbs about the session itself: WHO (user number and login name),
// UMASK (shows or sets the file-creation mask), TIME (time and date),
// SLEEP (a number of seconds or until a time of day, through sleep_spec,
// which the BASIC SLEEP statement uses too), and who_list, the list of the
// system's sessions for the BASIC SYSTEM function.
#include "verb_handlers.h"

#include "../platform/process_table_view.h"
#include "list_verbs_internal.h"
#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqterm.h"
#include "velmora/netconn.h"
#include "velmora/print.h"
#include "velmora/session_info.h"
#include "velmora/terminal_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

namespace velmora::command {
namespace {

constexpr int kSecondsPerDay = 86400;
constexpr int kWhoListGrowth = 1024;
// Keyword numbers of SET.REMOTE.ID's words.
constexpr int kKeyAskPassword = 71, kKeyOn = 193, kKeyGroup = 219;
constexpr int kNetrIdCount = 255;
constexpr int kPasswordMax = 256;

char *owned_copy(const std::string &s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

void free_secret(char *&p) {
  if (!p) return;
  explicit_bzero(p, std::strlen(p));
  KQfree(p);
  p = nullptr;
}

// Reads the password without echo; it is never taken from the sentence.
std::string ask_password(const std::string &host) {
  const std::string prompt = "Password for " + host + ": ";
  Pprint(0, static_cast<int>(prompt.size()), reinterpret_cast<const unsigned char *>(prompt.data()));
  Pflush(0);
  const STR a = kq_input(0, kPasswordMax, INPUT_NO_ECHO);
  std::string pw =
      a.length > 0 ? std::string(reinterpret_cast<const char *>(a.data), static_cast<size_t>(a.length)) : "";
  if (a.data && a.length > 0) explicit_bzero(a.data, static_cast<size_t>(a.length));
  Pprint(0, 1, reinterpret_cast<const unsigned char *>("\n"));
  return pw;
}

std::string at_string(int index) {
  const vdesc &v = ATvar[index];
  return v.type == VD_STRING && v.w0.len > 0
             ? std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<size_t>(v.w0.len))
             : std::string();
}

int at_number(int index) {
  const vdesc &v = ATvar[index];
  if (v.type == VD_INTEGER) return v.w0.ival;
  if (v.type == VD_DOUBLE) return static_cast<int>(v.w0.dval);
  return 0;
}

void say(const std::string &s) {
  Pprint(0, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
}

// An octal number of digits 0 to 7 only.
std::optional<unsigned> octal(const std::string &w) {
  if (w.empty() || w.size() > 11) return std::nullopt;
  unsigned v = 0;
  for (char c : w) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + static_cast<unsigned>(c - '0');
  }
  return v;
}

} // namespace

std::optional<int> sleep_wait(const std::string &spec, int now_seconds) {
  if (spec.empty()) return 1;
  bool digits = true;
  for (char c : spec)
    digits = digits && std::isdigit(static_cast<unsigned char>(c));
  if (digits && spec.size() <= 9) return std::stoi(spec);
  // A time of day: seconds after midnight, the next such moment.
  const std::string code = "MTS";
  int32_t status = 0;
  // The result lies in a scratch buffer of the conversion's own.
  const STR r = kq_iconv(STR{static_cast<int32_t>(spec.size()),
                       reinterpret_cast<unsigned char *>(const_cast<char *>(spec.data()))},
                   STR{static_cast<int32_t>(code.size()),
                       reinterpret_cast<unsigned char *>(const_cast<char *>(code.data()))},
                   &status);
  const std::string text = text_of(r);
  if (status != 0 || text.empty()) return std::nullopt;
  char *end = nullptr;
  const long at = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0' || at < 0 || at > kSecondsPerDay) return std::nullopt;
  long wait = at - now_seconds;
  if (wait < 0) wait += kSecondsPerDay;
  return static_cast<int>(wait);
}

std::string format_who_list(const std::vector<WhoEntry> &sessions) {
  std::string out;
  out.reserve(kWhoListGrowth);
  char field[128];
  for (const WhoEntry &s : sessions) {
    std::snprintf(field, sizeof field, "%d%c%s%c%d%c%s%c", s.user_number, VM, s.user_name.c_str(), VM, s.pid,
                  VM, s.phantom ? "Phantom" : "Terminal", AM);
    out += field;
  }
  return out;
}

std::string time_date_text(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%H:%M:%S %d %b %Y", &tm);
  std::string s = buf;
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

int verb_who(SentenceWords &) {
  const std::string who = at_string(AT_WHO), logname = at_string(AT_LOGNAME);
  const int userno = at_number(AT_USERNO);
  if (who != logname) {
    printmsg(KQMSG_WHO_DIFFERS, userno, who.c_str(), logname.c_str());
    return 1;
  }
  say(std::to_string(userno) + " " + logname + "\n");
  return 0;
}

int verb_umask(SentenceWords &words) {
  const std::optional<std::string> w = words.next();
  if (w) {
    const std::optional<unsigned> mask = octal(*w);
    if (!mask) {
      warning(KQMSG_BAD_OCTAL, w->c_str());
      return -1;
    }
    ::umask(static_cast<mode_t>(*mask & 0777));
    return 0;
  }
  const mode_t mask = ::umask(0);
  ::umask(mask);
  char text[16];
  std::snprintf(text, sizeof text, "%o", static_cast<unsigned>(mask));
  const char *bits[9];
  for (int i = 0; i < 9; ++i)
    bits[i] = (mask & (0400u >> i)) ? "OFF" : "ON";
  printmsg(KQMSG_UMASK, text, bits[0], bits[1], bits[2], bits[3], bits[4], bits[5], bits[6], bits[7],
           bits[8]);
  return 0;
}

int verb_time(SentenceWords &) {
  say(time_date_text(std::time(nullptr)) + "\n");
  return 0;
}

int verb_set_remote_id(SentenceWords &words) {
  // The dispatch has given the verb at least its user, password, ON and host
  // words.
  const std::optional<std::string> user = words.next();
  const std::optional<std::string> password_word = words.next();
  const std::optional<std::string> on = words.next();
  const std::optional<std::string> host = words.next();
  std::optional<std::string> group = words.next();
  if (group && voc_keyword(*group) == kKeyGroup) {
    group = words.next();
    if (!group) {
      warning(KQMSG_REMOTE_ID_USAGE);
      return -1;
    }
  }
  if (voc_keyword(*on) != kKeyOn) {
    warning(KQMSG_REMOTE_ID_USAGE);
    return -1;
  }
  // The host's entry, or the lowest free one.
  int index = 0;
  for (int i = 1; i < kNetrIdCount && index == 0; ++i)
    if (netconns[i].in_use && netconns[i].host && *host == netconns[i].host) index = i;
  if (index != 0 && netconns[index].handle > 0) {
    warning(KQMSG_REMOTE_CONNECTED, host->c_str());
    return -1;
  }
  bool fresh = false;
  if (index == 0) {
    for (int i = 1; i < NETCONN_COUNT && index == 0; ++i)
      if (!netconns[i].in_use) index = i;
    if (index == 0 || index >= kNetrIdCount) {
      warning(KQMSG_REMOTE_TABLE_FULL);
      return -1;
    }
    fresh = true;
  }
  const bool prompt = voc_keyword(*password_word) == kKeyAskPassword;
  std::string password = prompt ? std::string() : ask_password(*host);
  netconn &e = netconns[index];
  if (fresh) {
    const int32_t generation = e.generation; // counts on across the entry's hosts
    e = netconn{};
    e.generation = generation;
    e.host = owned_copy(*host);
    e.handle = -1;
  }
  e.in_use = 1;
  free_secret(e.user);
  free_secret(e.second);
  free_secret(e.password);
  e.prompt = prompt ? 1 : 0;
  e.user = owned_copy(*user);
  e.second = group ? owned_copy(*group) : nullptr;
  e.password = password.empty() ? nullptr : owned_copy(password);
  explicit_bzero(password.data(), password.size());
  return kqnetrid_store(&e, kNetrIdCount) == 0 ? 0 : -1;
}

int verb_sleep(SentenceWords &words) {
  const std::optional<std::string> w = words.next();
  const std::string spec = w.value_or("");
  return sleep_spec(STR{static_cast<int32_t>(spec.size()),
                        reinterpret_cast<unsigned char *>(const_cast<char *>(spec.data()))});
}

} // namespace velmora::command

using namespace velmora::command;

extern "C" {

KQ_EXPORT int sleep_spec(STR spec) {
  const std::optional<int> wait = sleep_wait(text_of(spec), velmora::now());
  if (!wait) {
    warning(KQMSG_BAD_SLEEP_TIME, text_of(spec).c_str());
    return -1;
  }
  // The session's sleep: a signal that comes meanwhile runs its handler.
  kqsleep(*wait);
  return 0;
}

KQ_EXPORT char *who_list(void) {
  // The group leaders of the process table, in table order. The shared
  // watched-process word is left alone: listing sessions changes nothing.
  std::vector<WhoEntry> sessions;
  for (const velmora::SessionEntry &e : velmora::process_table_sessions())
    if (e.pid == e.pgrp)
      sessions.push_back(WhoEntry{e.user_number, e.login, e.pid, (e.ttytype & TTY_BACKGROUND) != 0});
  const std::string text = format_who_list(sessions);
  auto *out = static_cast<char *>(KQmalloc(text.size() + 1));
  std::memcpy(out, text.c_str(), text.size() + 1);
  return out;
}
}
