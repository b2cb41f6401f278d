// Placeholder of the run-time message printer: until the message
// catalogue and the print channels exist, message n is printed on standard
// output as "Message[nnnnnn]" followed by its first argument, when the
// caller gives a text, and a newline.
#include <cstdarg>
#include <cstdio>

extern "C" int printmsg(int n, ...) {
  std::printf("Message[%06d]", n);
  va_list ap;
  va_start(ap, n);
  const char *arg = va_arg(ap, const char *);
  va_end(ap);
  if (arg) std::printf(" %s", arg);
  std::printf("\n");
  std::fflush(stdout);
  return 0;
}
