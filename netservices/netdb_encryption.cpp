// Remote encryption calls that name a connection: the notice before a
// WRITEV of a field-encrypted remote file (code 86) and the switch of a
// field's decryption on the host (code 88). One attempt each, no re-open
// and no retry; servers older than revision 0xA201 are refused before the
// call (80159).
#include <cerrno>
#include <cstring>

#include "remote_dbfile.h"
#include "velmora/errors.h"
#include "velmora/file_services.h"

namespace velmora::net {

bool encryption_calls_allowed(int connection) {
  if (connection <= 0 || connection >= NETCONN_COUNT || netconns[connection].revision < kRevEncryption) {
    warning(KQMSG_REMOTE_NO_ENCRYPTION);
    errno = 0;
    return false;
  }
  return true;
}

int connection_call(int connection, int nargs) {
  const int status = send_call(connection, nargs);
  if (status != 0) {
    if (status == KQRPC_NOT_OPEN) {
      warning(KQMSG_RPC_NOT_OPEN);
    } else if (status == KQRPC_TIMEOUT) {
      if (netconns[connection].timeout == 0) warning(KQMSG_RPC_TIMEOUT);
    } else if (status == KQMSG_REMOTE_BAD_REPLY) {
      warning(KQMSG_REMOTE_BAD_REPLY);
      errno = 0;
    } else {
      warning(status);
    }
    clear_all();
    return -1;
  }
  if (net_reply_count != 2 || !reply_int(0) || !reply_int(1)) {
    bad_reply();
    return -1;
  }
  const int32_t result = reply_i(1);
  db_message_word(reply_i(0));
  clear_used(nargs);
  return result;
}

} // namespace velmora::net

using namespace velmora::net;

extern "C" {

KQ_EXPORT int netencinfo(int connection, int value) {
  if (!encryption_calls_allowed(connection)) return -1;
  arg_int(0, value);
  arg_int(1, kDbWritevNotice);
  return connection_call(connection, 2);
}

KQ_EXPORT int netDBsetdecfield(int connection, const char *file, const char *field, int off) {
  if (!encryption_calls_allowed(connection)) return -1;
  const char *f = file != nullptr ? file : "";
  const char *n = field != nullptr ? field : "";
  arg_int(0, off);
  arg_bytes(1, f, static_cast<int32_t>(std::strlen(f)));
  arg_bytes(2, n, static_cast<int32_t>(std::strlen(n)));
  arg_int(3, kDbDecryptField);
  return connection_call(connection, 4);
}

} // extern "C"
