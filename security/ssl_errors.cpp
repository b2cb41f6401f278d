// The SSL library's error queue printed to the protocol log.
#include "ssl_errors.h"

#include "velmora/protolog.h"
#include "velmora/ssl_binding.h"

namespace velmora::security {

void print_ssl_errors() {
  ssl::ERR_print_errors_cb(
      [](const char *text, size_t length, void *) {
        U_logmsg(0, 2, "%.*s", static_cast<int>(length), text);
        return 1;
      },
      nullptr);
}

} // namespace velmora::security
