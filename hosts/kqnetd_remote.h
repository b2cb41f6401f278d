// kqnetd's lock, scan, selection and block codes: the client's locks held
// by this connection's process in this host's lock manager, scans and
// selections run by this host's file layer, blocks sent most significant
// byte first.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kqnetd_dbfiles.h"

namespace kqnetd {

// The code of a request answered into out with its reply marker, and the
// follow-up packets of a selection (each sent whole, its last value 32):
// false for a code these do not serve.
bool answer_remote(const kqrpc_arg *args, int count, int32_t revision, std::string (*local_path)(const std::string &),
                   Values *out, int32_t *marker, std::vector<Values> *packets);
// Ends the connection's scans and selections and gives back every lock and
// latch it held.
void end_remote();

} // namespace kqnetd
