// The PHANTOM verb: runs a sentence in a background session (another kqsh,
// in its phantom mode) with its output kept in a record of the account's
// "&PH&" file, named for the sentence's first word and the time of day.
//
// A phantom may run as another user only when the administrator starts
// it; the password is then asked for, never read from the sentence, so it
// appears neither on the screen, in the command stack nor in the
// phantom's command line. A password word after the user name is dropped.
#include "list_verbs_internal.h"
#include "verb_handlers.h"

#include "velmora/administrator.h"
#include "velmora/basic.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dirfile.h"
#include "velmora/errors.h"
#include "velmora/filecreate.h"
#include "velmora/kqjobs.h"
#include "velmora/kqmsg.h"
#include "velmora/kqsignal.h"
#include "velmora/kqusers.h"
#include "velmora/mainseg.h"
#include "velmora/print.h"
#include "velmora/service.h"
#include "velmora/terminal_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

namespace velmora::command {
namespace {

constexpr int kKwNoOutput = 62, kKwShowRecord = 36, kKwStatus1 = 258, kKwStatus2 = 259;
constexpr const char *kPhantomFile = "&PH&";
constexpr const char *kNoOutput = "/dev/null";
constexpr const char *kPhantomProgram = "bin/kqsh";
constexpr int kPasswordMax = 128;

std::string first_word(const std::string &s, std::string *rest) {
  size_t b = s.find_first_not_of(' ');
  if (b == std::string::npos) b = s.size();
  size_t e = s.find(' ', b);
  if (e == std::string::npos) e = s.size();
  if (rest) {
    const size_t r = s.find_first_not_of(' ', e);
    *rest = r == std::string::npos ? std::string() : s.substr(r);
  }
  return s.substr(b, e - b);
}

// Whether the word names something a phantom can run: a VOC paragraph,
// PROC, remote entry, sentence or verb (a keyword synonym counts as the
// entry it names), or a globally catalogued program.
bool runnable(const std::string &word) {
  std::optional<std::string> rec = voc_record(word);
  if (rec) {
    const std::string f1 = field_text(*rec, 1);
    if (!f1.empty() && std::toupper(static_cast<unsigned char>(f1[0])) == 'K') {
      const std::string target = field_text(*rec, 3);
      if (!target.empty() && target != "*") rec = voc_record(target);
    }
  }
  if (rec) {
    std::string f1 = field_text(*rec, 1);
    for (char &c : f1)
      c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const char *p : {"PA", "PQ", "R", "S", "V"})
      if (f1.compare(0, std::strlen(p), p) == 0) return true;
    return false;
  }
  if (word.size() < 2 || word[0] != '*') return false;
  char name[256] = {}, path[128] = {}, dir[128] = {};
  std::snprintf(name, sizeof name, "%s", word.c_str());
  uint32_t offset = 0;
  int kind = 0;
  const unsigned char *image = nullptr;
  return catdir_lookup(name, path, dir, &offset, &kind, &image) == 0;
}

// The path of the account's "&PH&" file, made when missing; empty after a
// warning when it cannot be made.
std::string phantom_file() {
  auto lookup = [] {
    int keyword = 0;
    char *p = DBkeyfile(&VOC, 0, "", static_cast<int>(std::strlen(kPhantomFile)), kPhantomFile, &keyword);
    if (p == nullptr || p == reinterpret_cast<char *>(-1)) return std::string();
    std::string path = p;
    KQfree(p);
    return path;
  };
  std::string path = lookup();
  if (!path.empty()) return path;
  std::string args = std::string(kPhantomFile) + " 1";
  if (mkfile(STR{static_cast<int32_t>(args.size()), reinterpret_cast<unsigned char *>(args.data())}) != 0 ||
      (path = lookup()).empty()) {
    warning(KQMSG_CANNOT_CREATE, kPhantomFile);
    return {};
  }
  return path;
}

// Creates the output record exclusively: the name is word_seconds_day, and
// while a record of that name exists one of its characters goes up by one:
// first the last digit of the time part, then each character further left
// (skipping ".", "/" and "\"), starting again at the last digit of the
// time part after the start of the name. Empty after a warning.
std::string create_record(const std::string &dir, const std::string &word, std::string *record) {
  const std::string time_part = std::to_string(now());
  std::string name = word + "_" + time_part + "_" + std::to_string(today());
  const size_t last_time_digit = word.size() + time_part.size();
  size_t pos = last_time_digit;
  bool first = true;
  for (;;) {
    char *file = kq_to_unix(dir.c_str(), name.c_str());
    const std::string path = dir + "/" + (file ? file : name.c_str());
    if (file) KQfree(file);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
      ::close(fd);
      *record = name;
      return path;
    }
    if (errno != EEXIST) {
      warning(KQMSG_CANNOT_CREATE_RECORD, dir.c_str());
      return {};
    }
    if (!first) {
      do {
        pos = pos == 0 ? last_time_digit : pos - 1;
      } while (pos != last_time_digit && (name[pos] == '.' || name[pos] == '/' || name[pos] == '\\'));
    }
    first = false;
    name[pos] = static_cast<char>(name[pos] + 1);
  }
}

// The administrator is asked for the password of the user a phantom is to
// run as; the answer is not echoed.
std::string ask_password(const std::string &user) {
  const std::string prompt = "Password for " + user + ": ";
  Pputs(0, static_cast<int>(prompt.size()), reinterpret_cast<const unsigned char *>(prompt.data()));
  Pflush(0);
  const STR answer = kq_input(0, kPasswordMax, INPUT_NO_ECHO | INPUT_NO_DATA);
  std::string password = text_of(answer);
  Pputs(0, 1, reinterpret_cast<const unsigned char *>("\n"));
  Pflush(0);
  return password;
}

// Starts the phantom for the rest of a PHANTOM sentence: its pid, or -1.
int start_phantom(const std::string &text) {
  std::fflush(stdout);
  std::fflush(stderr);
  Pflush(0);
  CriticalSection held;

  std::string rest;
  std::string word = first_word(text, &rest);
  if (!word.empty() && word[0] == '-') {
    const int kw = voc_keyword(word);
    if (kw == kKwStatus1 || kw == kKwStatus2) {
      SentenceWords no_words; // JOBS reads none
      return verb_jobs(no_words);
    }
    warning(KQMSG_UNKNOWN_OPTION, text.substr(1).c_str());
    return -1;
  }
  std::string sentence;
  bool no_output = false, show_record = false;
  const int kw = voc_keyword(word);
  if (kw == kKwNoOutput || kw == kKwShowRecord) {
    no_output = kw == kKwNoOutput;
    show_record = kw == kKwShowRecord;
    sentence = rest;
    word = first_word(sentence, nullptr);
  } else {
    sentence = first_word(text, nullptr).empty() ? std::string() : text.substr(text.find_first_not_of(' '));
    if (!runnable(word)) {
      warning(KQMSG_UNKNOWN_WORD, word.c_str());
      return -1;
    }
  }

  if (DBshmseg == nullptr) return -1;
  const std::string program = std::string(velmora::ms_home(DBshmseg)) + kPhantomProgram;

  std::string output = kNoOutput;
  if (!no_output) {
    const std::string dir = phantom_file();
    if (dir.empty()) return -1;
    std::string record;
    output = create_record(dir, word, &record);
    if (output.empty()) return -1;
    if (show_record) printmsg(KQMSG_PHANTOM_RECORD_NAME, record.c_str());
  }

  // A user switch ends the sentence: " -U " or " -u ", the user name and
  // perhaps a password word, which is not used.
  std::string user;
  size_t cut = sentence.find(" -U ");
  if (cut == std::string::npos) cut = sentence.find(" -u ");
  if (cut != std::string::npos) {
    user = first_word(sentence.substr(cut + 4), nullptr);
    sentence.erase(cut);
    if (!velmora::is_administrator()) {
      warning(KQMSG_NOT_ADMINISTRATOR);
      return -1;
    }
  }
  std::string password;
  if (!user.empty()) password = ask_password(user);
  const int pid =
      nt_phantom(output.c_str(), program.c_str(), sentence.c_str(), user.empty() ? nullptr : user.data(),
                 user.empty() ? nullptr : password.c_str(), 0);
  std::fill(password.begin(), password.end(), '\0');
  return pid;
}

} // namespace

int verb_phantom(SentenceWords &words) {
  list_jobs();
  return start_phantom(words.rest_of_words()) < 0 ? -1 : 0;
}

} // namespace velmora::command

extern "C" KQ_EXPORT int phantom_run_text(const char *text) {
  return velmora::command::start_phantom(text ? text : "");
}
