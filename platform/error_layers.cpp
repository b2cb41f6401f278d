// Error layers, fatal errors and warnings.
//
// fatal prints its message through the innermost layer's fatal printer
// (copying it into the error log) and throws velmora::FatalError with the
// number; the catch around that layer's work receives it, and every C++
// object between the two is destroyed on the way. With no layer, fatal
// stores the number in the per-process segment and ends the process with
// fin(-1). A warning prints through the innermost layer's warning printer
// and returns. errinit opens the error log and loads the layer names and
// fatal texts from messages 10263 and 10264.
#include "message_internal.h"

#include "velmora/dynarray.h"
#include "velmora/errlayer.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/kqprocess.h"
#include "velmora/kqsignal.h"
#include "velmora/ppseg.h"
#include "velmora/service.h"
#include "velmora/session.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

extern "C" {
KQ_EXPORT int Warnmode = 0;
KQ_EXPORT int fatal_defer = 0;
KQ_EXPORT int fatal_deferred = 0;
KQ_EXPORT int layer_timing = 0;
KQ_EXPORT int errlog_request = 0;
KQ_EXPORT int ISQDRdaemon = 0;
KQ_EXPORT int KQbuildrtn = 0;

// The handlers of the engine's signals (fault and termination signals).
void install_signal_handlers(void (*break_handler)(int));
}

namespace {

layer *g_head = nullptr;
int g_last = 0;

std::array<std::string, 14> g_layer_names = {"Command Language",
                                             "Paragraph",
                                             "Menu",
                                             "Verb",
                                             "Proc",
                                             "Tape",
                                             "Query",
                                             "BASIC run machine",
                                             "Execute",
                                             "Perform",
                                             "External program",
                                             "RAID debugger",
                                             "Client program",
                                             "Transaction"};

std::array<std::string, 8> g_fatal_texts = {
    "CRITICAL ERROR! Notify the system administrator.\n",
    "A fatal error has occurred in velMora\n",
    "Floating point exception\n",
    "An error has occurred during velMora initialization\nPlease contact the system administrator\nError "
    "code: %2d "
    "%3d\n",
    "Unable to re-open UNIX file '%s'\nError code %3d\n",
    "Abnormal termination of velMora.\nFault type is %d.  Layer type is %s.\n",
    "Fault occurred in BASIC program %s at address %x.\n",
    "Fault occurred in a NLS hook function.\n"};

void set_flags(uint32_t bits) {
  velmora::pp_set(PPS_MODE_WORD, velmora::pp_word(PPS_MODE_WORD) | bits);
}
void clear_flags(uint32_t bits) {
  velmora::pp_set(PPS_MODE_WORD, velmora::pp_word(PPS_MODE_WORD) & ~bits);
}

// Prints a message through the innermost layer's printer of its kind
// (Pmsgout when no layer is set), with the kind's flag set in the mode word
// while it prints and the message marked printed.
void print_through_layer(uint32_t kind, kq_msg_printer layer::*printer, int msgno, va_list *args) {
  errlog_request = 1;
  set_flags(kind | KQ_MSGF_PRINTED);
  kq_msg_printer p = g_head ? g_head->*printer : Pmsgout;
  p(0, msgno, args);
  clear_flags(kind);
}

void print_fatal(int msgno, va_list *args) {
  print_through_layer(KQ_MSGF_FATAL, &layer::fatal_printer, msgno, args);
}

void print_warning(int msgno, va_list *args) {
  print_through_layer(KQ_MSGF_WARNING, &layer::warn_printer, msgno, args);
}

// The common start of fatal and mfatal; false when the error is deferred.
bool fatal_begin(int msgno) {
  if (fatal_defer && TX_active == nullptr) {
    fatal_deferred = msgno;
    return false;
  }
  dyn_setcache(nullptr, nullptr);
  g_last = msgno;
  Warnmode &= 2;
  return true;
}

[[noreturn]] void unwind(int msgno, bool record) {
  if (g_head) throw velmora::FatalError(msgno);
  if (record) velmora::pp_set(PPS_FATAL_NO_LAYER, static_cast<uint32_t>(msgno));
  kq_note_sentence_end(msgno);
  fin(-1);
}

// Splits a start-up text at field marks; false when it is missing (the
// "Message[" placeholder) or does not end with a field mark.
bool split_names(STR m, std::vector<std::string> &out) {
  static const char placeholder[] = "Message[";
  if (m.length >= 8 && std::memcmp(m.data, placeholder, 8) == 0) return false;
  if (m.length < 1 || m.data[m.length - 1] != AM) return false;
  std::string cur;
  for (int32_t i = 0; i < m.length - 1; ++i) {
    if (m.data[i] == AM) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(m.data[i]);
    }
  }
  out.push_back(cur);
  return true;
}

void load_names(int msgno, size_t minimum, bool value_marks_are_newlines, size_t slots, std::string *dest) {
  STR m = readmsg(msgno);
  std::vector<std::string> names;
  bool ok = split_names(m, names) && names.size() >= minimum;
  KQfree(m.data);
  if (!ok) {
    if (!KQbuildrtn) fatal(KQMSG_MESSAGE_NAMES, msgno);
    return;
  }
  for (size_t i = 0; i < slots && i < names.size(); ++i) {
    if (value_marks_are_newlines)
      for (char &c : names[i])
        if (static_cast<unsigned char>(c) == VM) c = '\n';
    dest[i] = names[i];
  }
}

} // namespace

namespace velmora {
int last_message_number() {
  return g_last;
}
} // namespace velmora

extern "C" {

KQ_EXPORT layer *layer_head(void) {
  return g_head;
}
KQ_EXPORT int last_msgno(void) {
  return g_last;
}

KQ_EXPORT const char *layer_type_name(int type) {
  return type >= 0 && type < static_cast<int>(g_layer_names.size()) ? g_layer_names[type].c_str() : "";
}

KQ_EXPORT const char *fatal_text(int slot) {
  return slot >= 0 && slot < static_cast<int>(g_fatal_texts.size()) ? g_fatal_texts[slot].c_str() : "";
}

KQ_EXPORT void layer_setup(layer *l) {
  if (!l->warn_printer) l->warn_printer = Pmsgout;
  if (!l->fatal_printer) l->fatal_printer = Pmsgout;
  if (l->type < 0 || l->type > LAYER_CLIENT) l->type = LAYER_VERB;
  l->saved_user = velmora::pp_word(PPS_EUID);
  if (layer_timing) l->start_time = static_cast<int32_t>(time(nullptr));
  l->next = g_head;
  g_head = l;
}

KQ_EXPORT void layer_reset(layer *l) {
  g_head = l->next;
  velmora::pp_set(PPS_EUID, l->saved_user);
}

KQ_EXPORT void fatal(int msgno, ...) {
  if (!fatal_begin(msgno)) return;
  va_list ap;
  va_start(ap, msgno);
  print_fatal(msgno, &ap);
  va_end(ap);
  unwind(msgno, true);
}

KQ_EXPORT void mfatal(int msgno, ...) {
  const int e = errno;
  if (!fatal_begin(msgno)) return;
  va_list ap;
  va_start(ap, msgno);
  print_fatal(msgno, &ap);
  va_end(ap);
  printmsg(e);
  unwind(msgno, false);
}

KQ_EXPORT void warning(int msgno, ...) {
  g_last = msgno;
  if (Warnmode != 0) return;
  va_list ap;
  va_start(ap, msgno);
  print_warning(msgno, &ap);
  va_end(ap);
}

KQ_EXPORT void mwarning(int msgno, ...) {
  const int e = errno;
  g_last = msgno;
  if (Warnmode != 0) return;
  va_list ap;
  va_start(ap, msgno);
  print_warning(msgno, &ap);
  va_end(ap);
  if (e != 0) printmsg(e);
}

KQ_EXPORT void fatal_error(int msgno) {
  dyn_setcache(nullptr, nullptr);
  g_last = msgno;
  if (_currentPid != -1 && _currentPid != static_cast<int>(getpid())) fin(-1);
  unwind(msgno, true);
}

KQ_EXPORT void errinit(void (*break_handler)(int)) {
  const char *home = getkqhome(1);
  if (home && *home) {
    std::string path(home, std::min<size_t>(std::strlen(home), 248));
    path += ISQDRdaemon ? "/qdrerrlog" : "/errlog";
    std::string ident = std::to_string(NET_signature);
    std::string user;
    for (int attempt = 0;; ++attempt) {
      std::vector<char> buf(16384);
      struct passwd pw {};
      struct passwd *found = nullptr;
      if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
        user = found->pw_name;
        break;
      }
      if (attempt == 9) mfatal(KQMSG_NO_USER_NAME);
    }
    velmora::msg::errlog_open(path, ident, user);
  }
  install_signal_handlers(break_handler);
  load_names(10263, 11, false, 11, g_layer_names.data());
  load_names(10264, 7, true, 8, g_fatal_texts.data());
}
}
