// Internal text as the terminal shows it: the terminal's bytes through
// print channel 0's output map and the screen columns of each character.
#include "terminal_text.h"

#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"

namespace velmora::command {

// Captures the NLS state and print channel 0's output map once, and the other methods work from
// that copy. A map assigned to the channel later is not seen until current() is called again. The
// map pointer is borrowed and never freed here. With NLS off, both fields keep their defaults and
// the methods work byte by byte.
TerminalText TerminalText::current() {
  TerminalText t;
  if (!NLSon || ppseg_base() == nullptr) return t;
  t.nls_ = true;
  if (const Pchan *d = Pctrl[0].pchan; d && d->map_handle) t.out_ = pp_ptr(d->map_handle);
  return t;
}

std::string TerminalText::external(std::string_view text) const {
  if (!nls_ || out_ == nullptr || text.empty()) return std::string(text);
  int err = 0;
  STR m = NLSSTRmap(static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()), out_,
                    &err, NLS_MAP_ALL);
  std::string r(reinterpret_cast<const char *>(m.data), m.length > 0 ? static_cast<size_t>(m.length) : 0);
  // The mapped buffer is released only after r has copied its bytes.
  KQfree(m.data);
  return r;
}

int TerminalText::columns(std::string_view text) const {
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  if (!nls_) return static_cast<int>(text.size());
  if (out_ != nullptr) return NLSDISlen(static_cast<int>(text.size()), p, out_);
  int cols = 0;
  for (const unsigned char *e = p + text.size(); p < e;) {
    const int n = nls_char_len(p, e);
    uint32_t cp = *p;
    if (n > 1) NLSutf2uc(p, &cp);
    // Without a map, widths add up per character: one single-byte character and one of width 2
    // give 1 + 2 = 3.
    cols += n > 1 ? nls_char_width(cp, 1) : 1;
    p += n;
  }
  return cols;
}

std::size_t TerminalText::char_length(std::string_view text, std::size_t at) const {
  if (at >= text.size()) return 0;
  if (!nls_) return 1;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  return static_cast<std::size_t>(nls_char_len(p + at, p + text.size()));
}

std::string TerminalText::character(int code) const {
  // Only the low eight bits survive, so code 321 gives byte 65.
  if (!nls_) return std::string(1, static_cast<char>(static_cast<unsigned char>(code)));
  unsigned char u[8];
  const int n = NLSuc2utf(static_cast<uint32_t>(code), u);
  return std::string(reinterpret_cast<const char *>(u), n > 0 ? static_cast<std::size_t>(n) : 0);
}

int TerminalText::last_character(std::string_view text, std::size_t *start) const {
  std::size_t at = 0, last = 0;
  while (at < text.size()) {
    last = at;
    // Steps of 1 and 2 bytes move at through 0, 1, 3 and leave last at 1.
    at += char_length(text, at);
  }
  if (start != nullptr) *start = last;
  if (text.empty()) return 0;
  const auto *p = reinterpret_cast<const unsigned char *>(text.data()) + last;
  if (!nls_ || at - last == 1) return *p;
  // The zero-filled copy means a sequence cut short by the end of text is decoded with zeros, not
  // with bytes beyond the view.
  unsigned char buf[4] = {};
  for (std::size_t i = 0; i < at - last && i < sizeof buf; ++i)
    buf[i] = p[i];
  uint32_t cp = 0;
  NLSutf2uc(buf, &cp);
  return static_cast<int>(cp);
}

} // namespace velmora::command
