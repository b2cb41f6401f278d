// The SSL library's error queue as the security routines use it: printed
// to the protocol log after a failure of the library's own work, cleared
// before every routine returns.
#ifndef VELMORA_SECURITY_SSL_ERRORS_H
#define VELMORA_SECURITY_SSL_ERRORS_H

#include <openssl/err.h>

#include "velmora/ssl_binding.h"

namespace velmora::security {

// Prints the queue's entries at level 2 and empties it.
void print_ssl_errors();

// Clears the queue when the routine that holds it returns, whatever path.
class ErrorQueueGuard {
public:
  ErrorQueueGuard() = default;
  ErrorQueueGuard(const ErrorQueueGuard &) = delete;
  ErrorQueueGuard &operator=(const ErrorQueueGuard &) = delete;
  ~ErrorQueueGuard() { ssl::ERR_clear_error(); }
};

} // namespace velmora::security

#endif
