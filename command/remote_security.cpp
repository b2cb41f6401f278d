// The security subroutine of a remote command (field 4 of an R record): a
// catalogued BASIC subroutine or GCI function that sees the VOC record, the
// sentence, @LEVEL, @USERNO, @WHO and @LOGNAME, and answers in its seventh
// argument whether the command may run. A BASIC subroutine may hand back a
// sentence, which then runs in the caller's place.
#include "command_internal.h"

#include "velmora/atvar.h"
#include "velmora/basic.h"
#include "velmora/errors.h"
#include "velmora/gci.h"
#include "velmora/kqmsg.h"
#include "velmora/strtext.h"
#include "velmora/vdesc.h"

#include <cstdlib>
#include <string>

namespace velmora {
int execute(progdesc *p, int totals, STR *sentence_slot, vdesc **args, int main_run);
} // namespace velmora

namespace velmora::command {

namespace {

enum Arg { kRecord, kSentence, kLevel, kUserno, kWho, kLogname, kResult, kArgs };

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

void put_text(vdesc &v, const std::string &s) {
  str_store(view(s), &v, 0);
  v.imark = 1;
}

// A copy of an @-variable for the subroutine: it may change its argument
// without changing the session's value.
void put_at(vdesc &v, int index) {
  const vdesc &at = ATvar[index];
  if (at.type == VD_STRING)
    put_text(v, text_of(STR{at.w0.len, at.w1.data}));
  else if (at.type == VD_INTEGER)
    num_store(at.w0.ival, &v), v.imark = 1;
  else if (at.type == VD_DOUBLE)
    num_store(at.w0.dval, &v), v.imark = 1;
}

// Whether the subroutine's answer lets the command run: nothing, an empty
// text or a number equal to 0 refuses.
bool allows(vdesc &v) {
  switch (v.type) {
  case VD_INTEGER:
    return v.w0.ival != 0;
  case VD_DOUBLE:
    return v.w0.dval != 0;
  case VD_STRING: {
    const std::string t = text_of(STR{v.w0.len, v.w1.data});
    if (t.empty()) return false;
    char *end = nullptr;
    const double d = std::strtod(t.c_str(), &end);
    return !(end && *end == '\0' && d == 0);
  }
  default:
    return false;
  }
}

} // namespace

RemoteCheck run_remote_security(SentenceCall &call, const std::string &name, const std::string &record) {
  progdesc *p = nullptr;
  int kind = 0;
  if (loadsub(static_cast<int>(name.size()), name.c_str(), nullptr, &p, &kind) != 0) {
    warning(KQMSG_NOT_FOUND, name.c_str());
    printmsg(KQMSG_REMOTE_COMMAND_REFUSED);
    return RemoteCheck::Refused;
  }
  struct Values {
    vdesc v[kArgs] = {};
    ~Values() {
      for (vdesc &x : v)
        rel_var(&x);
    }
  } values;
  vdesc *v = values.v;
  put_text(v[kRecord], record);
  put_text(v[kSentence], text_of(*call.sentence));
  put_at(v[kLevel], AT_LEVEL);
  put_at(v[kUserno], AT_USERNO);
  put_at(v[kWho], AT_WHO);
  put_at(v[kLogname], AT_LOGNAME);
  vdesc *args[kArgs];
  for (int i = 0; i < kArgs; ++i)
    args[i] = &v[i];
  STR handed{0, nullptr};
  if (kind == PROGKIND_GCI) {
    const int32_t fn = findgci(view(name));
    if (fn == 0) {
      warning(KQMSG_NOT_FOUND, name.c_str());
      printmsg(KQMSG_REMOTE_COMMAND_REFUSED);
      return RemoteCheck::Refused;
    }
    callgci(fn, GCI_MODE_CALL, args, kArgs);
  } else {
    velmora::execute(p, 0, &handed, args, 0);
    unloadprog(p);
  }
  if (handed.length > 0) {
    set_sentence(call.sentence,
                 std::string(reinterpret_cast<const char *>(handed.data), static_cast<size_t>(handed.length)));
    call.rerun = true;
    call.from_program = true;
    return RemoteCheck::HandedBack;
  }
  if (!allows(v[kResult])) {
    printmsg(KQMSG_REMOTE_COMMAND_REFUSED);
    return RemoteCheck::Refused;
  }
  return RemoteCheck::Allowed;
}

} // namespace velmora::command
