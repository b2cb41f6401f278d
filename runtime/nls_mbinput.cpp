// NLSmbinput: one character of terminal input in the internal form, read
// byte by byte from a stream through the terminal's input map (UTF-8 as it
// stands without one). Bytes read past the character stay in the decoder
// for the next call; the map a shift sequence switches to is kept per
// channel in the shift-state table.
#include <cerrno>
#include <cstdio>
#include <string_view>

#include "velmora/kqterm.h"
#include "velmora/nlsmap.h"

namespace {

// The byte source of one call: an interrupted read before the first byte
// ends the call (the caller decides whether to read again); inside a
// character it is read again, so that no part of a character is lost.
struct Source {
  FILE *stream;
  int fetched = 0;
  bool interrupted = false;
};

int fetch(void *context) {
  auto *s = static_cast<Source *>(context);
  for (;;) {
    errno = 0;
    const int c = kqnt_fgetc(s->stream);
    if (c >= 0) {
      ++s->fetched;
      return c;
    }
    if ((errno == EINTR || errno == EAGAIN) && s->fetched > 0) continue;
    s->interrupted = errno == EINTR || errno == EAGAIN;
    return -1;
  }
}

velmora::NlsCharDecoder &decoder() {
  static velmora::NlsCharDecoder d;
  return d;
}

} // namespace

extern "C" {

KQ_EXPORT STR NLSmbinput(FILE *stream, void *map, int *status, void **previous) {
  const int channel = fileno(stream);
  void *current = map;
  if (map != nullptr) NLSshiftstate(0, channel, map, &current);
  if (previous != nullptr) *previous = current;
  const void *in_force = current;
  Source src{stream};
  std::string_view text;
  const int st = decoder().next(in_force, fetch, &src, text);
  if (map != nullptr && in_force != current) {
    void *switched = const_cast<void *>(in_force);
    NLSshiftstate(1, channel, map, &switched);
  }
  if (status != nullptr) *status = st;
  if (st == -1 && src.interrupted) errno = EINTR;
  return STR{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(text.data()))};
}

} // extern "C"
