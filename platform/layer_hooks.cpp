// The hooks of include/velmora/layer_hooks.h: the table of the session's
// steps and the terminal's routines, filled by the higher layers' installers
// when the program is loaded and read by the platform and the layers below
// the command processor.
#include "velmora/layer_hooks.h"

#include <array>
#include <cstddef>

namespace velmora::hooks {
namespace {

// Function-local, so that an installer that runs before this file's own
// static objects still finds the table.
std::array<StepRoutine, static_cast<std::size_t>(Step::Count)> &steps() {
  static std::array<StepRoutine, static_cast<std::size_t>(Step::Count)> table{};
  return table;
}

Terminal &terminal() {
  static Terminal t;
  return t;
}

} // namespace

void install(Step step, StepRoutine routine) {
  steps()[static_cast<std::size_t>(step)] = routine;
}

int run(Step step, const kqconfig_rec *config) {
  const StepRoutine r = steps()[static_cast<std::size_t>(step)];
  return r != nullptr ? r(config) : 0;
}

void install(const Terminal &t) {
  terminal() = t;
}

namespace {
KeywordLookup &keyword_routine() {
  static KeywordLookup r = nullptr;
  return r;
}
} // namespace

void install(KeywordLookup lookup) {
  keyword_routine() = lookup;
}

int keyword_lookup(const char *word) {
  return keyword_routine() != nullptr ? keyword_routine()(word) : 0;
}

namespace {
RemoteMakePath &remote_make_path_routine() {
  static RemoteMakePath r = nullptr;
  return r;
}
} // namespace

void install(RemoteMakePath routine) {
  remote_make_path_routine() = routine;
}

bool remote_make_path(const char *directory, const char *relative) {
  return remote_make_path_routine() != nullptr && remote_make_path_routine()(directory, relative);
}

namespace {
AccountLookup &account_lookup_routine() {
  static AccountLookup r = nullptr;
  return r;
}
} // namespace

void install(AccountLookup lookup) {
  account_lookup_routine() = lookup;
}

char *account_register_lookup(STR name) {
  return account_lookup_routine() != nullptr ? account_lookup_routine()(name) : nullptr;
}

namespace {
AuthorizationId &authorization_id_routine() {
  static AuthorizationId r = nullptr;
  return r;
}
} // namespace

void install_authorization_id(AuthorizationId routine) {
  authorization_id_routine() = routine;
}

int set_authorization_id(const char *name) {
  return authorization_id_routine() != nullptr ? authorization_id_routine()(name) : 1;
}

void terminal_engine_modes() {
  if (terminal().engine_modes != nullptr) terminal().engine_modes();
}

void terminal_os_modes() {
  if (terminal().os_modes != nullptr) terminal().os_modes();
}

STR terminal_read_line(int prompt, int maximum, int flags) {
  if (terminal().read_line != nullptr) return terminal().read_line(prompt, maximum, flags);
  return STR{0, nullptr};
}

} // namespace velmora::hooks
