// The message formatter and the printing routines built on it.
//
// fmt_next_piece hands back one piece of the current format at a time: end,
// text (a counted string) or line end. Converted arguments live in a
// per-process buffer until the next piece is asked for; an argument's text
// is never read as a format. The printers send pieces to a print channel
// (Pprint, Pcrlf), to a stream, or into a string.
#include "message_internal.h"

#include "velmora/errlayer.h"
#include "velmora/kqmsg.h"
#include "velmora/mirror.h"
#include "velmora/numbers.h"
#include "velmora/ppseg.h"
#include "velmora/vdesc.h"

#include <sys/stat.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora {
STR format(STR value, STR mask, int *status);
}

extern "C" {
// When set, Pmsgout sends nothing to the print channel, but the error log still receives the whole
// message.
KQ_EXPORT int msg_quiet = 0;
KQ_EXPORT int raid_highlight = 0;
KQ_EXPORT const char *raid_highlight_on = "\x1b[=1D";
KQ_EXPORT const char *raid_highlight_off = "\x1b[=2D";
}

namespace {

// The read position and the bytes left of the one format in progress. The text is not copied, so
// it must stay in place until the end piece, and starting another format between two pieces loses
// the rest of this one.
const unsigned char *g_pos = nullptr;
int32_t g_left = 0;
// Holds the converted text that a returned piece points into, so the next conversion overwrites
// it.
std::string g_conv;
std::string g_bell;
bool g_bell_read = false;

// Makes no copy: the result points at the string's own bytes and holds only until the string
// changes or is destroyed.
STR as_str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

const std::string &bell() {
  if (!g_bell_read) {
    const char *b = std::getenv("BELL");
    // A BELL that is set but empty yields an empty piece, so the bell is then silent; only an
    // unset one falls back to the bell byte.
    g_bell = b ? b : "\a";
    g_bell_read = true;
  }
  return g_bell;
}

// Text a user or a file gave, as a message shows it: a control byte
// (below 32, and DEL) in caret notation, as the terminal input echoes
// one, so that no byte of it moves the cursor or asks the terminal
// anything.
void show_controls(std::string &text) {
  const auto control = [](unsigned char c) { return c < 32 || c == 127; };
  // The cast matters where char is signed: a byte of 128 or more would otherwise be negative and
  // count as below 32. Such bytes pass unchanged.
  if (std::none_of(text.begin(), text.end(), [&](char c) { return control(static_cast<unsigned char>(c)); }))
    return;
  std::string shown;
  shown.reserve(text.size() + 8);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!control(c)) {
      shown.push_back(ch);
      continue;
    }
    shown.push_back('^');
    // Adding 64 gives the letter: a line feed, 10, becomes 74 and shows as ^J. For DEL the sum
    // would be 191, outside ASCII, hence the "?".
    shown.push_back(c == 127 ? '?' : static_cast<char>(c + 64));
  }
  text.swap(shown);
}

bool is_text_code(unsigned char code) {
  // Setting bit 0x20 folds capitals to small letters, as convert does, so both accept the same
  // codes.
  const unsigned char c = code | 0x20;
  return c == 'c' || c == 'n' || c == 's';
}

// The text of one code letter, taking its argument.
void convert(unsigned char code, va_list *args, std::string &out) {
  char buf[64];
  out.clear();
  switch (code | 0x20) {
  case 'a':
    // Codes a and b each take a 64-bit argument; a caller holding a plain int must widen it first,
    // since va_arg trusts the type named here.
    std::snprintf(buf, sizeof buf, "%" PRId64, static_cast<int64_t>(va_arg(*args, long long)));
    out = buf;
    break;
  case 'b':
    std::snprintf(buf, sizeof buf, "%" PRIX64, static_cast<uint64_t>(va_arg(*args, long long)));
    out = buf;
    break;
  case 'c':
    out.assign(1, static_cast<char>(va_arg(*args, int) & 0xFF));
    break;
  case 'd':
  case 'f': {
    // Code d takes a double here, not an int as in printf, and f does the same; an integer belongs
    // to i, l or a.
    STR t = dtoa(va_arg(*args, double), 9, 1, 1);
    out.assign(reinterpret_cast<const char *>(t.data), t.length > 0 ? t.length : 0);
    break;
  }
  case 'i':
  case 'l':
    // Code l reads a plain int despite its letter, so a 64-bit value needs a.
    std::snprintf(buf, sizeof buf, "%d", va_arg(*args, int));
    out = buf;
    break;
  case 'n': {
    // Code n takes a zero-terminated C string, while s takes a pointer to an STR, whose text may
    // contain zero bytes. A null pointer prints nothing for either, but the argument is still used
    // up.
    const char *s = va_arg(*args, const char *);
    if (s) out = s;
    break;
  }
  case 's': {
    const STR *s = va_arg(*args, const STR *);
    if (s && s->data && s->length > 0) out.assign(reinterpret_cast<const char *>(s->data), s->length);
    break;
  }
  case 'x':
    std::snprintf(buf, sizeof buf, "%X", va_arg(*args, unsigned int));
    out = buf;
    break;
  default:
    break; // an unknown code takes no argument and prints nothing
  }
}

bool is_code_letter(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

STR end_piece(int *kind) {
  // Dropping the rest makes every later call report the end too, until a new format is set.
  // Incomplete codes stop the output this way.
  g_left = 0;
  *kind = FMT_END;
  return STR{0, nullptr};
}

// A stream is a terminal for line ends when it is a character device, a
// pipe or a socket.
bool terminal_stream(FILE *stream) {
  struct stat st {};
  if (fstat(fileno(stream), &st) != 0) return false;
  return S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

const char *stream_eol(FILE *stream) {
  // This bit of the terminal mode forces a bare line feed even on a terminal.
  bool bare = (velmora::ppseg_base()[PPS_TERM_MODE] & 0x08) != 0;
  return terminal_stream(stream) && !bare ? "\r\n" : "\n";
}

// How the arguments of a format are shown: as given, or (in messages)
// with their control bytes visible.
enum class Arguments { AsGiven, Visible };

STR next_piece(int *kind, va_list *args, Arguments shown);

template <class Text, class Eol>
void run_format(const unsigned char *text, int32_t length, va_list *args, Text on_text, Eol on_eol,
                Arguments shown = Arguments::AsGiven) {
  // Arguments are taken from args in the order the codes appear. Each piece must be used before
  // the callback returns, because the next step may overwrite its bytes.
  fmt_set_format(text, length);
  for (;;) {
    int kind = FMT_END;
    STR p = next_piece(&kind, args, shown);
    if (kind == FMT_END) break;
    if (kind == FMT_EOL)
      on_eol();
    else
      on_text(p);
  }
}

void channel_print(int channel, const unsigned char *text, int32_t length, va_list *args) {
  run_format(
      text, length, args, [channel](STR p) { Pprint(channel, p.length, p.data); },
      [channel] { Pcrlf(channel); });
}

void stream_print(FILE *stream, const unsigned char *text, int32_t length, va_list *args,
                  Arguments shown = Arguments::AsGiven) {
  const char *eol = stream_eol(stream);
  run_format(
      text, length, args, [stream](STR p) { std::fwrite(p.data, 1, static_cast<size_t>(p.length), stream); },
      [stream, eol] { std::fputs(eol, stream); }, shown);
}

const unsigned char *ustr(const char *s) {
  return reinterpret_cast<const unsigned char *>(s);
}
int32_t slen(const char *s) {
  // A null format counts as empty, and fmt_set_format then yields the end at once.
  return s ? static_cast<int32_t>(std::strlen(s)) : 0;
}

void stream_message(FILE *stream, int msgno, va_list *args) {
  STR m = readmsg(msgno);
  stream_print(stream, m.data, m.length, args, Arguments::Visible);
  // Freed only after printing, because plain-text pieces point straight into the message.
  KQfree(m.data);
}

STR next_piece(int *kind, va_list *args, Arguments shown) {
  if (g_left <= 0) return end_piece(kind);
  const unsigned char c = *g_pos;
  if (c == 7) {
    ++g_pos;
    --g_left;
    *kind = FMT_TEXT;
    return as_str(bell());
  }
  if (c == 10 || c == AM) {
    ++g_pos;
    --g_left;
    *kind = FMT_EOL;
    return STR{0, nullptr};
  }
  if (c == '%') {
    // A lone "%" at the very end has no code letter; it is dropped and the format ends.
    if (g_left == 1) return end_piece(kind);
    const unsigned char d = g_pos[1];
    if (d == '%') {
      g_pos += 2;
      g_left -= 2;
      *kind = FMT_TEXT;
      g_conv = "%";
      return as_str(g_conv);
    }
    if (d == '(') {
      // A masked code is "%(mask)letter". In "%(abc)i", 7 bytes, rest is 5, the mask is 3 bytes
      // long and all 7 bytes are consumed.
      const unsigned char *mask = g_pos + 2;
      int32_t rest = g_left - 2;
      if (rest < 2) return end_piece(kind);
      // The search is bounded by the bytes left, since a counted format need not end in a zero
      // byte. The first ")" closes the mask, so a mask cannot contain one.
      const void *close = std::memchr(mask, ')', static_cast<size_t>(rest));
      if (!close) return end_piece(kind);
      const unsigned char *cp = static_cast<const unsigned char *>(close);
      int32_t mask_len = static_cast<int32_t>(cp - mask);
      if (cp + 1 >= g_pos + g_left) return end_piece(kind); // no code letter
      unsigned char code = cp[1];
      std::string value;
      convert(code, args, value);
      // Control bytes are replaced before the mask is applied, so the mask works on the text as
      // shown: a tab counts as the two characters ^I.
      if (shown == Arguments::Visible && is_text_code(code)) show_controls(value);
      int status = 0;
      STR f = velmora::format(as_str(value), STR{mask_len, const_cast<unsigned char *>(mask)}, &status);
      // Copied into the lasting buffer, because value ends with this call and the piece must
      // outlive it.
      g_conv.assign(reinterpret_cast<const char *>(f.data), f.length > 0 ? f.length : 0);
      // The count is reduced first, as it is measured from the old position.
      g_left -= static_cast<int32_t>(cp + 2 - g_pos);
      g_pos = cp + 2;
      *kind = FMT_TEXT;
      return as_str(g_conv);
    }
    g_pos += 2;
    g_left -= 2;
    if (is_code_letter(d)) {
      convert(d, args, g_conv);
      if (shown == Arguments::Visible && is_text_code(d)) show_controls(g_conv);
    } else {
      // There are no widths or flags outside a mask: "%5i" drops "%5", takes no argument and then
      // prints "i" as plain text.
      g_conv.clear();
    }
    *kind = FMT_TEXT;
    return as_str(g_conv);
  }
  const unsigned char *start = g_pos;
  // The first byte is known to be ordinary, so the run is never empty and the caller's loop always
  // advances.
  while (g_left > 0 && *g_pos != 7 && *g_pos != 10 && *g_pos != AM && *g_pos != '%') {
    ++g_pos;
    --g_left;
  }
  *kind = FMT_TEXT;
  return STR{static_cast<int32_t>(g_pos - start), const_cast<unsigned char *>(start)};
}

} // namespace

namespace velmora {
void forget_bell_text() {
  // Only the flag is cleared; the old text stays until the next bell reads BELL again.
  g_bell_read = false;
}
} // namespace velmora

extern "C" {

KQ_EXPORT void fmt_set_format(const unsigned char *text, int32_t length) {
  g_pos = text;
  g_left = text ? length : 0;
}

KQ_EXPORT STR fmt_next_piece(int *kind, va_list *args) {
  // Outside callers get arguments unchanged and must deal with control bytes themselves.
  return next_piece(kind, args, Arguments::AsGiven);
}

KQ_EXPORT void fmtprint(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  channel_print(0, ustr(format), slen(format), &ap);
  va_end(ap);
  Pflush(0);
}

KQ_EXPORT void Pfmtprint(int channel, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  channel_print(channel, ustr(format), slen(format), &ap);
  va_end(ap);
}

KQ_EXPORT void ffmtprint(FILE *stream, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  stream_print(stream, ustr(format), slen(format), &ap);
  va_end(ap);
}

KQ_EXPORT int Pmsgout(int channel, int msgno, va_list *args) {
  if (errlog_request) errlog_begin();
  // Asked once, so that every piece, line end and the closing call agree on whether this message
  // is logged.
  const bool logging = velmora::msg::errlog_building();
  STR m = readmsg(msgno);
  // The text is given back however the printing ends: a page prompt
  // answered Q raises a fatal error through here.
  struct TextGuard {
    STR &m;
    ~TextGuard() {
      KQfree(m.data);
      m.data = nullptr;
    }
  } text_guard{m};
  run_format(
      m.data, m.length, args,
      [&](STR p) {
        // The log comes first, so a piece is recorded even if printing it raises an error.
        if (logging) velmora::msg::errlog_append(p.data, p.length);
        if (!msg_quiet) Pprint(channel, p.length, p.data);
      },
      [&] {
        if (logging) velmora::msg::errlog_eol();
        if (!msg_quiet) Pcrlf(channel);
      },
      Arguments::Visible);
  if (logging) errlog_end();
  return 0;
}

KQ_EXPORT int printmsg(int msgno, ...) {
  va_list ap;
  va_start(ap, msgno);
  Pmsgout(0, msgno, &ap);
  va_end(ap);
  return 0;
}

KQ_EXPORT int Pprintmsg(int channel, int msgno, ...) {
  va_list ap;
  va_start(ap, msgno);
  Pmsgout(channel, msgno, &ap);
  va_end(ap);
  return 0;
}

KQ_EXPORT void fprintmsg(FILE *stream, int msgno, ...) {
  va_list ap;
  va_start(ap, msgno);
  stream_message(stream, msgno, &ap);
  va_end(ap);
}

KQ_EXPORT void raid_printmsg(FILE *stream, int msgno, ...) {
  va_list ap;
  va_start(ap, msgno);
  if (raid_highlight) velmora::raid_front_end_write(stream, raid_highlight_on);
  stream_message(stream, msgno, &ap);
  if (raid_highlight) velmora::raid_front_end_write(stream, raid_highlight_off);
  va_end(ap);
}

KQ_EXPORT void raid_printf(FILE *stream, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  if (raid_highlight) velmora::raid_front_end_write(stream, raid_highlight_on);
  stream_print(stream, ustr(format), slen(format), &ap);
  if (raid_highlight) velmora::raid_front_end_write(stream, raid_highlight_off);
  va_end(ap);
}

KQ_EXPORT STR kqgetmsg(int msgno, ...) {
  va_list ap;
  va_start(ap, msgno);
  STR m = readmsg(msgno);
  // Starts with room for the larger of the message and scrsize, and at least one byte, so growth
  // is needed only when arguments make the text longer.
  int32_t cap =
      m.length > velmora::runtime_tunables().scrsize ? m.length : velmora::runtime_tunables().scrsize;
  if (cap < 1) cap = 1;
  auto *buf = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(cap)));
  int32_t len = 0;
  auto append = [&](const unsigned char *p, int32_t n) {
    if (len + n > cap) {
      int32_t want = 1;
      // With cap 80 and 30 more bytes, want doubles past 110 to 128. Since len never exceeds cap,
      // this always holds len + n.
      while (want <= cap + n)
        want <<= 1; // the smallest power of two above
      buf = static_cast<unsigned char *>(KQrealloc(buf, static_cast<size_t>(want)));
      cap = want;
    }
    if (n > 0) std::memcpy(buf + len, p, static_cast<size_t>(n));
    len += n;
  };
  static const unsigned char lf = '\n';
  // Arguments go in as given, without the caret notation of the printed messages, and each line
  // end becomes a single line feed.
  run_format(
      m.data, m.length, &ap, [&](STR p) { append(p.data, p.length); }, [&] { append(&lf, 1); });
  va_end(ap);
  KQfree(m.data);
  // The buffer is handed to scratch_keep with its capacity, and the returned text points into it.
  // It is counted, with no closing zero byte.
  scratch_keep(buf, cap);
  return STR{len, buf};
}

KQ_EXPORT void errlog_printf(const char *format, ...) {
  // Begins an entry without looking at errlog_request, unlike Pmsgout, and gives up if none is
  // being built.
  errlog_begin();
  if (!velmora::msg::errlog_building()) return;
  va_list ap;
  va_start(ap, format);
  run_format(
      ustr(format), slen(format), &ap, [](STR p) { velmora::msg::errlog_append(p.data, p.length); },
      [] { velmora::msg::errlog_eol(); });
  va_end(ap);
  errlog_end();
}
}
