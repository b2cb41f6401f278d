// Placeholders of the ODBC driver-manager calls, until the driver manager
// is opened in the process (listed in docs/placeholders.md): allocations
// give no handle, the other calls fail, and there is never a message.
#include "driver_manager.h"

namespace velmora::sqlclient::dm {

__attribute__((weak)) int alloc_env(void **out) {
  *out = nullptr;
  return 0;
}
__attribute__((weak)) void free_env(void *) {}
__attribute__((weak)) int alloc_connect(void *, void **out) {
  *out = nullptr;
  return 0;
}
__attribute__((weak)) void free_connect(void *) {}
__attribute__((weak)) int alloc_stmt(void *, void **out) {
  *out = nullptr;
  return 0;
}
__attribute__((weak)) int free_stmt(void *, int) {
  return -1;
}
__attribute__((weak)) int transact(void *, void *, int) {
  return -1;
}
__attribute__((weak)) int set_connect_option(void *, int, uint32_t) {
  return -1;
}
__attribute__((weak)) int error(void *, void *, void *, char state[6], int32_t *native, std::string &text) {
  state[0] = '\0';
  *native = 0;
  text.clear();
  return 100;
}

} // namespace velmora::sqlclient::dm
