// The start-up message tables of "msg.text" ("DBS", "RCF", "LKM", "DLY"): loaded
// on first use from the home directory, printed as printf formats, and a
// missing text printed as "Message[<prefix>%04d]\n".
#pragma once

#include <cstdarg>
#include <string>

#include "velmora/kqmsg.h"

namespace velmora {

struct MsgTable {
  const char *prefix;
  char **texts = nullptr;
  int count = 0;
  bool loaded = false;
};

MsgTable &dbs_messages();
MsgTable &rcf_messages();
MsgTable &lkm_messages();
MsgTable &dly_messages();

// Text of message n (loading the table on first use); null when absent.
const char *msg_text(MsgTable &table, int n);
// Message n formatted with printf arguments, or the missing-message form.
std::string msg_format(MsgTable &table, int n, ...);
std::string msg_vformat(MsgTable &table, int n, va_list ap);

} // namespace velmora
