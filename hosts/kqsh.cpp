// kqsh, the engine's shell: starts an engine session, attaches the account
// in the current folder when it has a VOC that is a hashed file (otherwise
// says why not and goes on without one), then reads sentences at the TCL
// prompt ">" and runs each with clexec; its output goes through the print
// channels. The QUIT verb ends the session; so does the end of the input.
// Given words on its command line (a phantom), it runs them as one sentence
// and ends.
// Without an account no sentence can run: QUIT (Q, OFF, LO, LOGOUT) ends.
// An interactive session runs the account's login entry first. A session
// started while the engine's service runs ends when the service stops (or
// is gone), whatever it is waiting for.
#include "velmora/account.h"
#include "velmora/breakkey.h"
#include "velmora/command.h"
#include "velmora/dbclose.h"
#include "velmora/errlayer.h"
#include "velmora/history.h"
#include "velmora/kqmsg.h"
#include "velmora/kqsignal.h"
#include "velmora/kqterm.h"
#include "velmora/mainseg.h"
#include "velmora/print.h"
#include "velmora/raid.h"
#include "velmora/service.h"
#include "velmora/session.h"
#include "velmora/term_settings.h"
#include "velmora/terminal_input.h"
#include "velmora/perf_edit.h"
#include "velmora/query_xml.h"
#include "velmora/xmloptions.h"

#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace {

// The end of the input ends the read with a fatal error; at the command
// prompt that simply ends the session, so its message is not shown. The
// automatic logout (the session time-out) says why the session ends.
int quiet_end(int channel, int msgno, va_list *args) {
  return msgno == KQMSG_INPUT_TIMEOUT ? Pmsgout(channel, msgno, args) : 0;
}

// Reads the next sentence at the prompt through the engine's terminal input
// (the DATA stack first, then the terminal or standard input): the one place
// where kqsh reads a line; nothing at the end of the input or when the
// session is to end (the break key's Q or L, the automatic logout). The
// break key's A abandons the line being typed: an empty sentence, and the
// prompt comes again. A sentence may be as long as a line the terminal
// input takes (a longer one is refused whole there).
std::optional<std::string> read_sentence(int prompt) {
  try {
    velmora::ErrorLayer read_level(LAYER_COMMAND, nullptr, nullptr, quiet_end);
    // The sentence-stack editor at the command prompt (field 1 of the
    // prompt record, the prompt character until it is set): with
    // sentence-stack editing off it reads the line as the terminal input
    // does.
    int continuation = 0;
    const STR line = perf_edit(prompt != 0 ? 1 : 0, 0, 0, &continuation);
    return std::string(reinterpret_cast<const char *>(line.data), static_cast<size_t>(line.length));
  } catch (const velmora::FatalError &e) {
    if (e.msgno() == KQMSG_ABORT_SENTENCE) return std::string();
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

// Runs body at the command level, inside the command level's error layer:
// a fatal error ends what body runs (after its message) and kqsh goes on.
// false when the input ended while body read from it, or body ended the
// session (QUIT): the session ends as it does at the prompt.
template <class Body> bool at_command_level(Body body) {
  bool input_left = true;
  try {
    velmora::ErrorLayer command_level(LAYER_COMMAND);
    body();
    kq_note_sentence_end(0);
  } catch (const velmora::FatalError &e) {
    input_left = e.msgno() != KQMSG_INPUT_ENDED && e.msgno() != KQMSG_END_SESSION;
    // Ending the session is no failure of the sentence.
    kq_note_sentence_end(input_left ? e.msgno() : 0);
  } catch (...) {
  }
  Pflush(0);
  return input_left;
}

// Passes a typed line to the command stack, which stores it or runs its dot
// command, and runs the sentence it hands back with clexec.
bool run_sentence(const std::string &text) {
  auto *line = static_cast<unsigned char *>(KQmalloc(text.size() + 1));
  std::memcpy(line, text.data(), text.size());
  STR sentence{0, nullptr};
  const bool input_left = at_command_level([&] {
    sentence = kq_history(&VOC, static_cast<int32_t>(text.size()), line, 0);
    if (sentence.data && sentence.length > 0) clexec(&sentence, 0);
  });
  if (sentence.data) KQfree(sentence.data);
  return input_left;
}

// Watches the engine's service while the session runs: when the service
// stops (or is gone), the session gets a hang-up, which ends it at once,
// also while it waits for a line.
class ServiceWatch {
public:
  ServiceWatch() {
    pid_ = DBshmseg ? static_cast<pid_t>(velmora::ms_word(DBshmseg, MS_SERVICE_PID)) : 0;
    if (pid_ > 0) thread_ = std::thread([this] { watch(); });
  }
  ~ServiceWatch() { stop(); }
  // Ends the watch (before the session ends: fin does not return).
  void stop() {
    {
      std::lock_guard<std::mutex> hold(m_);
      done_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  ServiceWatch(const ServiceWatch &) = delete;
  ServiceWatch &operator=(const ServiceWatch &) = delete;
  bool service_gone() const { return gone_; }

private:
  static constexpr std::chrono::milliseconds kInterval{250};
  bool running() const {
    if (static_cast<pid_t>(velmora::ms_word(DBshmseg, MS_SERVICE_PID)) != pid_) return false;
    return ::kill(pid_, 0) == 0 || errno == EPERM;
  }
  void watch() {
    std::unique_lock<std::mutex> hold(m_);
    while (!cv_.wait_for(hold, kInterval, [this] { return done_; })) {
      if (running()) continue;
      gone_ = true;
      ::kill(::getpid(), SIGHUP);
      return;
    }
  }
  pid_t pid_ = 0;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  std::atomic<bool> gone_{false};
};

bool is_quit(const std::string &word) {
  for (const char *q : {"QUIT", "Q", "OFF", "LO", "LOGOUT"})
    if (strcasecmp(word.c_str(), q) == 0) return true;
  return false;
}

std::string first_word(const char *line) {
  std::string s(line);
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  const size_t e = s.find_first_of(" \t\r\n", b);
  return s.substr(b, e == std::string::npos ? std::string::npos : e - b);
}

} // namespace

int main(int argc, char **argv) {
  // A ^C typed while the shell starts never ends it half made: the
  // terminal's interrupt is taken before the first shared object.
  kq_take_console_signals();
  if (!velmora_attach()) {
    std::fprintf(stderr, "kqsh: unable to attach the engine (is the service running?)\n");
    return 1;
  }
  init(0);
  // The session's terminal modes: applied to a terminal, kept for a pipe.
  ttysetup();
  kq_init_global_function_pointers();
  kq_init_runtime_environment();
  // The break key may offer the debugger.
  RAIDchk = RAIDallowed;
  RAIDint = RAIDbreak;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) cwd[0] = '\0';
  if (clattach(0) != 0) {
    struct stat st;
    if (stat("VOC", &st) == 0 && S_ISDIR(st.st_mode))
      std::printf("kqsh: %s is not an account (its VOC is not a hashed file); going on without one.\n", cwd);
    else
      std::printf("kqsh: %s is not an account (it has no VOC file); going on without one.\n", cwd);
  } else
    std::printf("kqsh: account %s\n", cwd);
  kq_init_SQL_environment();
  if (kq_init_local_connect() != 0) std::printf("kqsh: the local SQL connection is not available.\n");

  const bool account = VOC.fd_isopen != 0;
  // The XML options: the saved defaults of the system default map, the
  // xmlconfig files over them, and the newline of query XML output.
  if (account) {
    XMLReadQ7XMLOUTMap();
    U_load_xmlconfig(0);
    XMLSetNewline();
  }
  std::fflush(stdout);
  // Phantom mode: the words after the program name are one sentence to
  // run, without a terminal; the session ends after it.
  if (argc > 1) {
    std::string sentence = argv[1];
    for (int i = 2; i < argc; ++i)
      sentence += std::string(" ") + argv[i];
    if (account) run_sentence(sentence);
    kq_cleanup_runtime_environment();
    fin(0);
  }
  // At a terminal with key bindings, sentences are edited with the line
  // editor and the command stack's keys.
  if (account) kq_edit_lines_at_terminal();
  ServiceWatch watch;
  // The account's login entry runs before the first prompt.
  bool going = !account || at_command_level([] { RunLOGIN(0); });
  while (going) {
    const std::optional<std::string> line = read_sentence(KQMprompt);
    if (!line) {
      Pputs(0, 1, reinterpret_cast<const unsigned char *>("\n"));
      Pflush(0);
      break;
    }
    if (!account) {
      const std::string word = first_word(line->c_str());
      if (word.empty()) continue;
      if (is_quit(word)) break;
      std::printf("kqsh: no account is open; \"%s\" was not run.\n", word.c_str());
      std::fflush(stdout);
      continue;
    }
    if (!run_sentence(*line)) break;
  }
  watch.stop();
  if (watch.service_gone()) {
    std::printf("\nkqsh: the engine's service has stopped; the session ends.\n");
    std::fflush(stdout);
  }
  ttyunix(); // the terminal as the operating system had it
  kq_cleanup_runtime_environment();
  fin(0);
}
