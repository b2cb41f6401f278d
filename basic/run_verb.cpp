// The RUN verb: runs a BASIC main program from the object directory of a
// BASIC file ("BP" when only the program is named), at the current level,
// inside an error layer of its own that restores RUN's temporary settings.
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../command/verb_handlers.h"
#include "machine_internal.h"
#include "raid/raid_internal.h"
#include "velmora/raid.h"
#include "velmora/command.h"
#include "velmora/conv.h"
#include "velmora/dirfile.h"
#include "velmora/filecreate.h"
#include "velmora/kqstr.h"
#include "velmora/print.h"
#include "velmora/print_context.h"

extern "C" int getkey(const char *word);

namespace velmora::basic {

// Set while RUN runs a program with its debug-on-error option.
int g_debug_on_error = 0;

namespace {

// Keyword codes of RUN's options.
constexpr int kKeyNoPage = 30;
constexpr int kKeyNoWarn = 202;
constexpr int kKeyPrinter = 33;
constexpr int kKeyKeepCommon = 216;
constexpr int kKeyClearDevices = 28;
constexpr int kKeyDebug = 226;
constexpr int kKeySkipFirst = 20;
// Longest object directory and file paths and program name the verb takes.
constexpr size_t kPathMax = 127;
constexpr size_t kNameMax = 63;
constexpr int kWarnTooLong = KQMSG_PROGRAM_LOAD_FAILED;

// Restores Warnmode and the debug-on-error switch on every way out.
struct RunSettings {
  int warnmode = Warnmode;
  int debug = g_debug_on_error;
  RunSettings() { g_debug_on_error = 0; }
  ~RunSettings() {
    Warnmode = warnmode;
    g_debug_on_error = debug;
  }
};

// Frees a KQmalloc'd path.
struct Owned {
  char *p = nullptr;
  ~Owned() { KQfree(p); }
};

// Channel 0 stops pausing at page ends.
void paging_off() {
  if (Pchan *c = Pctrl[0].pchan) c->flags &= ~PF_PAUSE;
}

bool stops_scan(int flavor) {
  return flavor == FLAVOR_IDEAL || flavor == FLAVOR_INFORMATION || flavor == FLAVOR_RXOPEN;
}

} // namespace

} // namespace velmora::basic

namespace velmora::command {

int verb_run(SentenceWords &words, STR *handback) {
  using namespace velmora::basic;
  RunSettings settings;
  std::optional<std::string> t1 = words.next();
  if (t1 && getkey(t1->c_str()) == kKeySkipFirst) t1 = words.next();
  if (!t1) {
    warning(KQMSG_NO_PROGRAM);
    return -1;
  }
  // The options, and the program name when the first word is a file.
  std::optional<std::string> program;
  bool keep_common = false;
  int count = 0;
  while (std::optional<std::string> w = words.next()) {
    ++count;
    switch (getkey(w->c_str())) {
    case kKeyNoPage:
      paging_off();
      continue;
    case kKeyNoWarn:
      Warnmode |= 2;
      continue;
    case kKeyPrinter:
      Printer = 1;
      continue;
    case kKeyKeepCommon:
      keep_common = true;
      continue;
    case kKeyClearDevices:
      continue;
    case kKeyDebug:
      g_debug_on_error = 1;
      continue;
    default:
      break;
    }
    if (count > 1 && stops_scan(Flavor)) break;
    if (!program) program = *w;
  }
  std::string file = "BP";
  if (program)
    file = *t1;
  else
    program = *t1;
  if (program->size() > kNameMax) {
    warning(kWarnTooLong, program->c_str());
    return -1;
  }
  Owned dir{
      mkdoto(STR{static_cast<int32_t>(file.size()), reinterpret_cast<unsigned char *>(file.data())}, 0, 1)};
  if (dir.p == nullptr) return -1;
  Owned os_name{kq_to_unix(dir.p, program->c_str())};
  const std::string path = std::string(dir.p) + "/" + (os_name.p ? os_name.p : program->c_str());
  if (std::strlen(dir.p) > kPathMax || path.size() > kPathMax) {
    warning(kWarnTooLong, program->c_str());
    return -1;
  }
  if (!keep_common) release_common();
  progdesc *p = load_main_prog(path.c_str(), dir.p, program->c_str(), 0, 0, 0);
  if (p == nullptr) return -1;
  // Under an active debugger: no RUN from the debugger's own commands, and
  // no program it cannot show.
  if (RAIDenv != nullptr && (RAIDenv->mode & ~uint32_t{velmora::basic::raid::MODE_NO_DEBUG}) != 0) {
    const bool nested = RAID_FLG != 0;
    if (nested || (p->header.flags & OBJF_NO_DEBUG) != 0) {
      if (nested)
        warning(KQMSG_RAID_ALREADY_ACTIVE);
      else
        warning(KQMSG_RAID_NO_DEBUG_INFO, program->c_str());
      if (p->use_count == 0) unloadprog(p);
      return 0;
    }
  }
  if (Flavor == FLAVOR_PICK || Flavor == FLAVOR_REALITY || Flavor == FLAVOR_IN2) paging_off();
  STR sentence{0, nullptr};
  int code = 0;
  raid_env *const debugger_before = RAIDenv;
  try {
    ErrorLayer layer(LAYER_VERB);
    velmora::execute(p, 0, &sentence, nullptr, 1);
  } catch (const FatalError &e) {
    code = e.msgno();
  }
  // A debugging environment pushed during the run ends with it.
  while (RAIDenv && RAIDenv != debugger_before)
    RAIDpop_env();
  // A CHAIN left a sentence: the command processor runs it next.
  if (sentence.length > 0 && handback) {
    auto *copy = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(sentence.length)));
    std::memcpy(copy, sentence.data, static_cast<size_t>(sentence.length));
    *handback = STR{sentence.length, copy};
  }
  // An error end of the program reaches RUN's caller (the settings are
  // restored as it unwinds).
  if (code != 0) fatal_error(code);
  return 0;
}

} // namespace velmora::command
