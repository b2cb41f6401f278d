// Operating-system and external commands: the runners of the verbs of
// dispatch D and S (through the configured command interpreter or shell),
// P (a program run directly) and E and U (an external program that may get
// the verb's options text, an extra argument, the select list and key
// arguments). Each builds the program path and an argument vector and
// hands them to the command runner `few`.
//
// Key arguments of ENCRYPT.FILE and DECRYPT.FILE carry a password. The
// password never reaches the child's command line, not even as its hash:
// the argument keeps its leading parts and the key id, and the child reads
// "key id,hash" lines, one per such argument and in argument order, from
// its standard input, a pipe that is closed after the last line.
#include "command_internal.h"

#include "velmora/encryption.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/kqmsg.h"
#include "velmora/kqprocess.h"
#include "velmora/mainseg.h"
#include "velmora/mf.h"
#include "velmora/print.h"
#include "velmora/select.h"
#include "velmora/service.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
int ENC_activate_key_hash(const char *key_id, const char *password, char **hash_text);
int ENC_deactivate_key(const char *key_id, const char *password);
void ENC_allow_audit(int on);
char *get_disable_list(void);
}

namespace velmora::command {
namespace {

constexpr size_t kDispatchPathMax = 128;
constexpr int kRunQ = 0x20;
constexpr int kKeyActivated = 0, kKeyAlreadyActive = 22;
constexpr const char *kNotSupported = "NOT_SUPPORTED";

// A dispatch tunable's value from the configuration record.
std::string dispatch_tunable(kqconfig_word word) {
  if (DBshmseg == nullptr) return {};
  const char *p = ms_config_text(DBshmseg, word);
  return std::string(p, strnlen(p, kDispatchPathMax));
}

// A value that is "NOT_SUPPORTED" or a leading part of it (an empty value
// too) refuses the command.
bool refuses(const std::string &value) {
  return value.size() <= std::strlen(kNotSupported) &&
         std::strncmp(value.c_str(), kNotSupported, value.size()) == 0;
}

std::string last_part(const std::string &path) {
  size_t cut = path.find_last_of('\\');
  if (cut == std::string::npos) cut = path.find_last_of('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

// Starts the program and waits for it, with the output so far on the
// screen first.
int run(const std::string &program, std::vector<std::string> &args, int mode) {
  std::vector<char *> argv;
  argv.reserve(args.size() + 1);
  for (std::string &a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  Pflush(0);
  return few(program.c_str(), argv.data(), mode);
}

struct Split {
  std::vector<std::string> words;
};

std::optional<Split> split_sentence(int32_t length, const unsigned char *sentence, bool raw,
                                    bool blanks_only) {
  std::vector<char *> argv(KQ_ARGV_SLOTS, nullptr);
  int argc = 0;
  const int ok = blanks_only ? split_words(length, sentence, argv.data(), &argc)
                             : make_argv(length, sentence, argv.data(), &argc, raw ? 1 : 0);
  if (!ok) return std::nullopt;
  Split s;
  for (int i = 0; i < argc; ++i)
    s.words.emplace_back(argv[static_cast<size_t>(i)]);
  return s;
}

// The sentence's text after its first word and the blanks that follow it.
std::string text_after_verb(int32_t length, const unsigned char *sentence) {
  std::string s(reinterpret_cast<const char *>(sentence), length > 0 ? static_cast<size_t>(length) : 0);
  size_t i = s.find_first_not_of(" \t");
  if (i == std::string::npos) return {};
  i = s.find_first_of(" \t", i);
  if (i == std::string::npos) return {};
  i = s.find_first_not_of(" \t", i);
  return i == std::string::npos ? std::string() : s.substr(i);
}

// Key-argument hashes made for the current external program, in argument
// order; sent to the child on its standard input.
std::vector<std::string> g_key_lines;

// Runs the program with the key lines on its standard input.
int run_with_key_lines(const std::string &program, std::vector<std::string> &args, int mode) {
  if (g_key_lines.empty()) return run(program, args, mode);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  for (const std::string &l : g_key_lines) {
    const std::string line = l + "\n";
    if (write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      close(fds[0]);
      close(fds[1]);
      return -1;
    }
  }
  close(fds[1]);
  Pflush(0);
  // The child takes this process's standard input: the pipe for its run.
  const int saved = fcntl(0, F_DUPFD_CLOEXEC, 3);
  dup2(fds[0], 0);
  close(fds[0]);
  const int rc = run(program, args, mode);
  if (saved >= 0) {
    dup2(saved, 0);
    close(saved);
  } else {
    close(0);
  }
  return rc;
}

} // namespace
} // namespace velmora::command

using namespace velmora::command;

extern "C" {

KQ_EXPORT int run_shell_verb(int32_t length, const unsigned char *sentence, const char *name, int csh,
                             int cmd, int16_t raw, int mode) {
  std::optional<Split> split = split_sentence(length, sentence, raw != 0, false);
  if (!split) return -1;
  const std::string nm = name ? name : "";
  std::string program;
  std::vector<std::string> args;
  if (csh) {
    program = dispatch_tunable(KQC_CSHDISPATCH);
    args = {last_part(program), nm};
  } else if (cmd) {
    const std::string value = dispatch_tunable(KQC_DOSDISPATCH);
    if (refuses(value)) fatal(KQMSG_DISPATCH_REFUSED);
    const bool absolute =
        (value.size() > 1 && value[1] == ':') || value[0] == '/' ||
        (value.size() > 1 && (value[0] == '\\' || value[0] == '/') && (value[1] == '\\' || value[1] == '/'));
    const char *root = std::getenv("SystemRoot");
    program = absolute ? value : std::string(root ? root : "") + "/system32/" + value;
    args = {last_part(value), "/C", nm};
  } else {
    program = dispatch_tunable(KQC_SHDISPATCH);
    args = {last_part(program), nm};
  }
  if (refuses(program)) fatal(KQMSG_DISPATCH_REFUSED);
  // A shell given an option such as "-c" takes the command as one
  // argument: the text after the verb goes to it as typed, so that every
  // word and the user's quoting reach the command.
  if (!nm.empty() && nm[0] == '-' && !cmd) {
    const std::string rest = text_after_verb(length, sentence);
    if (!rest.empty()) {
      args.push_back(rest);
    } else {
      // No command: the user's own shell starts and reads its commands from
      // the terminal (the configured shell when the user names none).
      const char *own = std::getenv("SHELL");
      if (own && own[0] == '/') program = own;
      args = {last_part(program)};
    }
  } else {
    for (size_t i = 1; i < split->words.size(); ++i)
      args.push_back(split->words[i]);
  }
  return run(program, args, mode);
}

KQ_EXPORT int run_program_verb(const char *name, int32_t length, const unsigned char *sentence, int16_t raw,
                               int mode) {
  std::string line;
  const std::string nm = name ? name : "";
  if (!nm.empty() && nm != " ") line = nm + " ";
  const std::string s(reinterpret_cast<const char *>(sentence), length > 0 ? static_cast<size_t>(length) : 0);
  const size_t blank = s.find(' ');
  if (blank != std::string::npos) line += s.substr(blank + 1);
  std::optional<Split> split =
      split_sentence(static_cast<int32_t>(line.size()), reinterpret_cast<const unsigned char *>(line.data()),
                     raw != 0, false);
  if (!split) return -1;
  if (split->words.empty()) return -1;
  const std::string program = split->words[0];
  return run(program, split->words, mode);
}

KQ_EXPORT int encfile_keyopts(int32_t length, const unsigned char *sentence, const char *program,
                              const char *extra, int pass_options, int pass_select, int16_t raw, int mode) {
  if (program == nullptr || *program == '\0') fatal(KQMSG_DISPATCH_REFUSED);
  const bool blanks_only = (mode & kRunQ) != 0;
  mode &= ~kRunQ;
  std::optional<Split> split = split_sentence(length, sentence, raw != 0, blanks_only);
  if (!split) return -1;
  std::vector<std::string> args = std::move(split->words);
  if (args.empty()) args.emplace_back();
  if (pass_options) args[0] = text_of(Verb_options);
  std::vector<std::string> inserted;
  if (extra) inserted.emplace_back(extra);
  if (pass_select) {
    // The active select list: "-S" and its spill file (a list held in memory
    // is spilled first), or "-N" when there is none or it cannot be spilled.
    sellist &list = Select[0];
    bool spilled = list.sl_state >= SEL_READABLE;
    if (spilled && list.sl_mf == nullptr && SELspill(&list) != 0) {
      warning(KQMSG_NO_SPILL, std::strerror(errno));
      spilled = false;
    }
    if (spilled && list.sl_mf != nullptr && list.sl_mf->mf_stream) std::fflush(list.sl_mf->mf_stream);
    if (spilled && list.sl_path) {
      inserted.emplace_back("-S");
      inserted.emplace_back(list.sl_path);
    } else {
      inserted.emplace_back("-N");
    }
  }
  args.insert(args.begin() + 1, inserted.begin(), inserted.end());
  const std::string s(reinterpret_cast<const char *>(sentence), length > 0 ? static_cast<size_t>(length) : 0);
  const bool encrypt = s.compare(0, 12, "ENCRYPT.FILE") == 0;
  const bool decrypt = s.compare(0, 12, "DECRYPT.FILE") == 0;
  if (encrypt || decrypt) {
    for (std::string &a : args) {
      std::vector<char> slot_text(a.begin(), a.end());
      slot_text.push_back('\0');
      char *slot = slot_text.data();
      if (hash_key_argument(&slot, encrypt ? 1 : 0) != 0) {
        free_key_arguments();
        printmsg(encrypt ? KQMSG_ENCRYPT_REFUSED : KQMSG_DECRYPT_REFUSED);
        return -1;
      }
      a = slot;
    }
  }
  if (decrypt) {
    if (char *list = get_disable_list()) {
      args.emplace_back("DISABLELIST");
      args.emplace_back(list);
      KQfree(list);
    }
  }
  const int rc = run_with_key_lines(program, args, mode);
  free_key_arguments();
  return rc;
}

// Rewrites a key argument "leading parts,key id,password" (two leading parts
// for ENCRYPT.FILE, form 1; one for DECRYPT.FILE, form 0) to "leading
// parts,key id", and queues "key id,hash" for the child's standard input.
KQ_EXPORT int hash_key_argument(char **slot, int form) {
  char *arg = *slot;
  char *c = std::strchr(arg, ',');
  if (c == nullptr) return 0;
  if (form == 1) {
    c = std::strchr(c + 1, ',');
    if (c == nullptr) return 0;
  }
  char *key_id = c + 1;
  char *after_id = std::strchr(key_id, ',');
  if (after_id == nullptr) return 0;
  *after_id = '\0';
  const char *password = after_id + 1;
  char *hash = nullptr;
  const int r = ENC_activate_key_hash(key_id, password, &hash);
  if (r != kKeyActivated && r != kKeyAlreadyActive) {
    if (hash) KQfree(hash);
    printmsg(KQMSG_KEY_NOT_ACTIVATED, key_id, ENC_get_err_text(static_cast<uint32_t>(r)));
    return -1;
  }
  g_key_lines.push_back(std::string(key_id) + "," + (hash ? hash : ""));
  if (hash) KQfree(hash);
  if (r == kKeyActivated) {
    ENC_allow_audit(0);
    ENC_deactivate_key(key_id, password);
    ENC_allow_audit(1);
  }
  return 0;
}

KQ_EXPORT int free_key_arguments(void) {
  for (std::string &l : g_key_lines)
    std::fill(l.begin(), l.end(), '\0');
  g_key_lines.clear();
  return 0;
}
}
