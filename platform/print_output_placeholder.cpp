// Placeholder of the print output path: Pprint writes a channel's text on
// standard output, Pcrlf ends the line with a line feed, Pflush has nothing
// to push (the writes are unbuffered). Pagination, headings, the copy file,
// mirroring and the other channels come with the print channels.
#include "velmora/export.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace {
void write_all(const unsigned char *p, int32_t n) {
  while (n > 0) {
    ssize_t w = ::write(1, p, static_cast<size_t>(n));
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<int32_t>(w);
  }
}
} // namespace

extern "C" {
KQ_EXPORT void Pprint(int channel, int32_t length, const unsigned char *text) {
  (void)channel;
  if (length > 0 && text) write_all(text, length);
}
KQ_EXPORT void Pcrlf(int channel) {
  (void)channel;
  static const unsigned char lf = '\n';
  write_all(&lf, 1);
}
KQ_EXPORT void Pflush(int channel) {
  (void)channel;
}
}
