// Placeholder of the running operating-system command's child process,
// which shutdown sends signal 15: until commands run children, there is
// none.
#include <sys/types.h>

namespace velmora {
__attribute__((weak)) pid_t command_child_pid() {
  return 0;
}
__attribute__((weak)) void command_child_forget() {}
} // namespace velmora
