// The command processor's hooks (include/velmora/layer_hooks.h): no command
// line at a session's start, the terminal's capabilities, the print layer's
// hold file store at the session's set-up, and the terminal
// routines the lower layers need (the engine's or the operating system's
// terminal modes, a line read from the terminal), and the keyword look-up
// of getkey.
#include "velmora/layer_hooks.h"
#include "velmora/command.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"
#include "list_verbs_internal.h"

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_command = 0;
}

namespace {

using velmora::hooks::Step;

[[maybe_unused]] const bool g_installed = [] {
  using velmora::hooks::install;
  install(Step::CommandStart, [](const kqconfig_rec *) { return Lcommand[0] = '\0', 0; });
  install(Step::Terminal, [](const kqconfig_rec *) { return tinfo_init(), 0; });
  install(Step::HoldFileStore, [](const kqconfig_rec *) { return velmora::command::install_hold_file_store(), 0; });
  velmora::hooks::Terminal t;
  t.engine_modes = ttykq;
  t.os_modes = ttyunix;
  t.read_line = velmora::input;
  install(t);
  install([](const char *word) { return velmora::command::voc_keyword(word); });
  return true;
}();

} // namespace
