/*
 * Engine errors: message numbers, fatal errors and warnings. Every message
 * number is named once, in include/velmora/message_numbers.txt, from which
 * the build generates velmora/message_numbers.h (KQMSG_<name>).
 *
 * fatal(number, ...) does not return: it unwinds to the innermost error
 * layer by throwing velmora::FatalError, which carries the message number.
 * warning(number, ...) reports and returns. mfatal and mwarning add the
 * operating-system error text of the current errno.
 */
#ifndef VELMORA_ERRORS_H
#define VELMORA_ERRORS_H

#include "velmora/export.h"
#include "velmora/message_numbers.h" /* generated from message_numbers.txt */

KQ_EXTERN_C_BEGIN

/* fatal and mfatal return only while fatal errors are deferred (the
 * deferral switch of errlayer.h is on and no transaction is active). */
KQ_EXPORT void fatal(int msgno, ...);
KQ_EXPORT void mfatal(int msgno, ...);
KQ_EXPORT void warning(int msgno, ...);
KQ_EXPORT void mwarning(int msgno, ...);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <exception>
#include <string>

namespace velmora {

// The exception by which a fatal error unwinds to the innermost error layer.
class FatalError : public std::exception {
public:
  explicit FatalError(int msgno) : msgno_(msgno), text_("Message[" + pad(msgno) + "]") {}
  int msgno() const noexcept { return msgno_; }
  const char *what() const noexcept override { return text_.c_str(); }

private:
  static std::string pad(int n) {
    std::string s = std::to_string(n < 0 ? -n : n);
    if (s.size() < 6) s.insert(0, 6 - s.size(), '0');
    return n < 0 ? "-" + s : s;
  }
  int msgno_;
  std::string text_;
};

// The number of the last fatal error or warning of this process.
int last_message_number();

} // namespace velmora
#endif

#endif
