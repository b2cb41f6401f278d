// The print output path: text, line ends, page starts and ends with the
// page-end pause, flushing, terminal control strings, the output copy file
// and the capture buffer of local server calls.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "print_internal.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/kqmsg.h"
#include "velmora/layer_hooks.h"
#include "velmora/mirror.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/print_context.h"
#include "velmora/shown_line.h"

namespace velmora::print {

namespace {

uint32_t mode_word() {
  return pp_word(PPS_MODE_WORD);
}

// Falls back to standard output while channel 0 has no file or its file has no stream.
FILE *terminal_stream() {
  Pfile *f = Pctrl[0].file;
  return f && f->stream ? f->stream : stdout;
}

// Opens the copy file in append mode on first use and keeps the stream in the shared state. A
// failed open leaves the pointer null, so the next call tries again. Once open, the stream is
// returned even when copying is switched off, so callers test PPS_COPY_ON themselves.
FILE *copy_stream() {
  State &s = st();
  if (s.copy_file == nullptr && pp_int(PPS_COPY_ON) && pp_word(PPS_COPY_PATH) != 0)
    s.copy_file = std::fopen(reinterpret_cast<const char *>(pp_ptr(pp_word(PPS_COPY_PATH))), "a");
  return s.copy_file;
}

// Writes to standard output, the copy file and the mirror (the page-end
// prompt and the quit message).
void out_with_copies(const std::string &text, bool copies) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // The prompt has no line end, so it is pushed out before the key is read.
  std::fflush(stdout);
  if (!copies) return;
  if (pp_int(PPS_COPY_ON))
    crt_write(static_cast<int>(text.size()), reinterpret_cast<const unsigned char *>(text.data()), 0);
  if (pp_int(PPS_MIRRORING) && tandem_check() && st().mirror) std::fwrite(text.data(), 1, text.size(), st().mirror);
}

const unsigned char *bytes(uint32_t addr) {
  return pp_ptr(addr);
}
} // namespace

// Whether output is kept from the channels. One server level is enough normally, but with the
// no-pagination bit set it takes two: depth 1 diverts only without that bit. Failing that, the
// divert-all bit diverts when one of the capture bits is set too.
bool diverted() {
  int depth = pp_int(PPS_SERVER_DEPTH);
  uint32_t mw = mode_word();
  bool no_pagination = mw & PPS_MODE_NO_PAGINATION;
  if ((!no_pagination && depth >= 1) || (no_pagination && depth >= 2)) return true;
  return (mw & PPS_MODE_DIVERT_ALL) && (mw & (PPS_MODE_CAPTURE_FATAL | PPS_MODE_CAPTURE_WARNING));
}

void crt_out(const unsigned char *text, size_t len) {
  if (len == 0) return; // an empty text (a page break's empty form feed) may come as a null pointer
  bool hush = pp_int(PPS_HUSH) != 0;
  bool copy_only = pp_int(PPS_COPY_ONLY) != 0;
  bool to_terminal = !hush && !copy_only;
  if (to_terminal) std::fwrite(text, 1, len, terminal_stream());
  // Hush alone silences the copy file as well as the terminal. Copy-only wins over hush: with both
  // set, the text still reaches the copy file, while the terminal and the mirror get nothing.
  if (pp_int(PPS_COPY_ON) && !(hush && !copy_only)) crt_write(static_cast<int>(len), text, 0);
  if (to_terminal && pp_int(PPS_MIRRORING) && tandem_check() && st().mirror)
    std::fwrite(text, 1, len, st().mirror);
}

// Writes through the stream when the file has one, else straight to its descriptor. Text for a
// missing or closed file is dropped without an error.
void stream_write(int channel, const unsigned char *text, size_t len) {
  Pfile *f = Pctrl[channel].file;
  if (f == nullptr || !f->open || len == 0) return;
  size_t n =
      f->stream ? std::fwrite(text, 1, len, f->stream) : static_cast<size_t>(::write(f->fd, text, len));
  // Only the first failure is kept, so later ones do not hide its cause. EIO stands in when errno
  // is 0, since 0 means no failure here.
  if (n != len && f->failed == 0) f->failed = errno ? errno : EIO;
}

// Writes a bare line end: unlike Pcrlf it neither counts the line nor flushes, so the top margin
// and the page end can use it without setting off another page end.
void write_lineend(int channel) {
  Pchan *d = chan(channel);
  if (d->flags & PF_PRINTER)
    Pjob_lineend(d, Pctrl[channel].file);
  else if (channel == 0)
    crt_out(bytes(d->lineend), d->lineend_len);
  else
    stream_write(channel, bytes(d->lineend), d->lineend_len);
}

std::string message_text(int msgno) {
  STR m = readmsg(msgno);
  std::string s(reinterpret_cast<const char *>(m.data), m.length > 0 ? m.length : 0);
  // The string has its own copy by now, so the message block is given back here.
  KQfree(m.data);
  return s;
}

[[noreturn]] void abandon(int code) {
  fatal_error(code);
}

} // namespace velmora::print

using namespace velmora;
using namespace velmora::print;

namespace {

// Whether a channel's text goes through its map: under NLS, with a map,
// unless the channel is marked unmapped (the terminal while an EXECUTE
// captures the output in the internal form; a hold file whose folder
// records no map). A printer unit's job maps its own text.
bool channel_mapped(const Pchan *d) {
  return NLSon && d->map_handle != 0 && !(d->flags & (PF_UNMAPPED | PF_PRINTER));
}

// A channel's form of text under NLS: through its output map.
std::string mapped_form(const Pchan *d, const unsigned char *text, size_t len) {
  int err = 0;
  STR m = NLSSTRmap(static_cast<int>(len), text, pp_ptr(d->map_handle), &err, NLS_MAP_ALL);
  std::string out(reinterpret_cast<const char *>(m.data), m.length > 0 ? static_cast<size_t>(m.length) : 0);
  KQfree(m.data);
  return out;
}

// Writes bytes to a channel's output as they stand.
void write_out(int channel, Pchan *d, const unsigned char *text, size_t len) {
  if (channel == 0)
    crt_out(text, len);
  else if (d->flags & PF_PRINTER)
    Pjob_write(d, Pctrl[channel].file, static_cast<int>(len), text);
  else
    stream_write(channel, text, len);
}

} // namespace

namespace velmora::print {

// Text passed as raw skips the channel's map but still takes the same route to the terminal, the
// print job or the stream.
void emit(int channel, const unsigned char *text, size_t len, bool raw) {
  Pchan *d = chan(channel);
  if (!raw && channel_mapped(d)) {
    const std::string ext = mapped_form(d, text, len);
    write_out(channel, d, reinterpret_cast<const unsigned char *>(ext.data()), ext.size());
  } else {
    write_out(channel, d, text, len);
  }
}

} // namespace velmora::print

namespace {

// The text with the bytes 251 to 255 shown as the terminal's characters.
std::string substitute_marks(const unsigned char *text, size_t len) {
  std::string out(reinterpret_cast<const char *>(text), len);
  const std::string &marks = Terminfo->marks;
  for (char &c : out) {
    unsigned char b = static_cast<unsigned char>(c);
    // The marks are stored from 255 downwards: byte 255 takes marks[0], 254 takes marks[1] and 251
    // takes marks[4]. With fewer than five marks the text stays as it is. The length never
    // changes.
    if (b >= 251 && marks.size() >= 5) c = marks[255 - b];
  }
  return out;
}

// Sends the channel's new-page text: through the print job's eject on a
// printer, to the terminal unless the mode word turns pagination off, and
// as it stands to any other stream.
void send_page_break(int channel, Pchan *d, uint32_t mode) {
  if (d->flags & PF_PRINTER)
    Pjob_eject(d, Pctrl[channel].file);
  else if (channel == 0) {
    if (!(mode & PPS_MODE_NO_PAGINATION)) crt_out(pp_ptr(d->newpage), d->newpage_len);
  } else
    stream_write(channel, pp_ptr(d->newpage), d->newpage_len);
}

// With PPS_BREAKOFF at zero a quit is always allowed. Otherwise it is refused when the tunable is
// 0 or quit_refusal is set.
bool quit_refused() {
  if (pp_int(PPS_BREAKOFF) == 0) return false;
  return tunable(KQC_QBREAK, 1) == 0 || quit_refusal != 0;
}

} // namespace

extern "C" {

// Written after the page-end prompt has been answered; a length of zero or less writes nothing.
KQ_EXPORT STR KQcr = {0, nullptr};
// Only the first character counts, as one more key that quits at the page-end prompt; a leading
// null byte turns it off.
KQ_EXPORT char Quit[16] = "Quit";

// Mode 0 sends the text through the channel's map, mode 1 also replaces the bytes 251 to 255 when
// the channel has no map, and mode 2 bypasses the map.
KQ_EXPORT void Pwrite(int channel, int length, const unsigned char *text, int mode) {
  if (channel < 0 || channel >= PCHANNELS || length < 0) return;
  // Tested before the channel is opened, so diverted text changes no page state. Pcapture drops it
  // when neither capture bit is set.
  if (diverted()) {
    Pcapture(length, text);
    return;
  }
  ensure_open(channel);
  Pchan *d = chan(channel);
  // A page end only marks the new page; the page really starts here, with the first text that
  // follows.
  if (d->flags & PF_NEWPAGE) Pnewpage(channel);
  check_output(channel);
  if (mode == 1 && d->map_handle == 0) {
    std::string copy = substitute_marks(text, static_cast<size_t>(length));
    emit(channel, reinterpret_cast<const unsigned char *>(copy.data()), copy.size(), false);
  } else {
    emit(channel, text, static_cast<size_t>(length), mode == 2);
  }
  d->flags &= ~PF_BOL;
  d->flags |= PF_PRINTED;
}

KQ_EXPORT void Pprint(int channel, int length, const unsigned char *text) {
  Pwrite(channel, length, text, Flavor == 64 ? 1 : 0);
}
KQ_EXPORT void Pprint_plain(int channel, int length, const unsigned char *text) {
  Pwrite(channel, length, text, 0);
}
KQ_EXPORT void Pprint_raw(int channel, int length, const unsigned char *text) {
  Pwrite(channel, length, text, 2);
}

KQ_EXPORT void Pcrlf(int channel) {
  if (channel < 0 || channel >= PCHANNELS) return;
  uint32_t mw = pp_word(PPS_MODE_WORD);
  if (diverted()) {
    // A captured line end becomes a space, so the words on both sides stay apart in the buffer.
    if (mw & (PPS_MODE_CAPTURE_FATAL | PPS_MODE_CAPTURE_WARNING))
      Pcapture(1, reinterpret_cast<const unsigned char *>(" "));
    return;
  }
  ensure_open(channel);
  Pchan *d = chan(channel);
  if (d->flags & PF_NEWPAGE) Pnewpage(channel);
  check_output(channel);
  if ((d->flags & (PF_PAGINATE | PF_PAUSE)) && !(channel == 0 && (mw & PPS_MODE_NO_PAGINATION))) {
    // The line end that fills the page is left to Pendpage. With a body of 60, the call that
    // raises lines from 59 to 60 goes there and returns without writing its own.
    if (++d->lines >= d->body) {
      Pendpage(channel);
      d->flags |= PF_PRINTED;
      d->flags &= ~PF_NEWLINE;
      return;
    }
  }
  write_lineend(channel);
  Pflush(channel);
  d->flags |= PF_BOL | PF_PRINTED;
  d->flags &= ~PF_NEWLINE;
}

// Ends the line unless the previous call already did: while PF_NEWLINE stands, a repeat without
// force writes nothing. A pending new page also suppresses the line end.
KQ_EXPORT void Pnewline(int channel, int force) {
  if (channel < 0 || channel >= PCHANNELS) return;
  ensure_open(channel);
  Pchan *d = chan(channel);
  if (!(d->flags & PF_NEWPAGE) && (!(d->flags & PF_NEWLINE) || force)) Pcrlf(channel);
  // Set after Pcrlf, which clears this flag.
  d->flags |= PF_NEWLINE;
}

KQ_EXPORT void Pnewpage(int channel) {
  if (channel < 0 || channel >= PCHANNELS) return;
  ensure_open(channel);
  check_output(channel);
  Pchan *d = chan(channel);
  d->lines = 0;
  if (!(d->flags & PF_PAGINATE)) {
    d->flags &= ~PF_NEWPAGE;
    d->flags |= PF_BOL | PF_PRINTED;
    return;
  }
  uint32_t mw = pp_word(PPS_MODE_WORD);
  // The flag is shared by all channels, so only the first paginated page of the whole process
  // state goes without a page break. After that, a channel other than 0 gets a break only if it
  // has printed something.
  bool first = !st().first_page_done;
  if (!first && (channel == 0 || (d->flags & PF_PRINTED))) send_page_break(channel, d, mw);
  st().first_page_done = true;
  d->page++;
  // These margin lines bypass Pcrlf, so they do not count towards the body.
  for (int i = 0; i < d->top; ++i)
    write_lineend(channel);
  d->flags &= ~PF_NEWPAGE; // before the heading, which prints on this page
  if (d->heading) Phfprint(channel, 1);
  // Cleared again in case printing the heading set it; left standing, the next write would start
  // yet another page.
  d->flags &= ~PF_NEWPAGE;
  d->flags |= PF_BOL | PF_PRINTED;
}

KQ_EXPORT void Pendpage(int channel) {
  if (channel < 0 || channel >= PCHANNELS) return;
  ensure_open(channel);
  check_output(channel);
  Pchan *d = chan(channel);
  uint32_t mw = pp_word(PPS_MODE_WORD);
  // Reset before anything is written, so that line ends from the footing onwards count from zero
  // instead of finding the page still full.
  d->lines = 0;
  if (d->flags & (PF_PAGINATE | PF_PAUSE)) {
    if (d->footing) Phfprint(channel, 0);
    if (mw & PPS_MODE_DIVERT_ALL) {
      Pcrlf(channel);
      return;
    }
    if ((d->flags & PF_PAUSE) && !pp_int(PPS_HUSH) && !(channel == 0 && (mw & PPS_MODE_NO_PAGINATION))) {
      bool copies = channel == 0;
      if (pp_int(PPS_PROMPT_ENABLED)) {
        write_lineend(channel);
        if (st().prompt_text.empty()) st().prompt_text = message_text(KQMSG_PAGE_PROMPT_TEXT);
        out_with_copies(st().prompt_text, copies);
      }
      // Stays -1 when no key is read or the answer is empty; that matches no choice below, and
      // output simply goes on.
      int key = -1;
      if (!(mw & PPS_MODE_NO_PAGINATION)) {
        // The question is asked again when something wrote over it (the
        // break key's menu answered with C).
        const std::string question = pp_int(PPS_PROMPT_ENABLED) ? st().prompt_text : std::string();
        // Lives only while the key is read. It repeats the question without copies, so the copy
        // file and the mirror hold it once.
        const ShownLine shown([&question] { out_with_copies(question, false); },
                              [&question] { return static_cast<int>(question.size()); });
        STR k = hooks::terminal_read_line(0, 1, 15);
        if (k.length > 0) key = k.data[0];
      }
      out_with_copies(
          std::string(reinterpret_cast<const char *>(KQcr.data), KQcr.length > 0 ? KQcr.length : 0), copies);
      if (key == 'N' || key == 'n') {
        d->flags &= ~PF_PAUSE;
        // The body is worked out again because the pause flag has just changed.
        compute_body(d);
      } else if (key == 'Q' || key == 'q' || key == 24 ||
                 (Quit[0] && key == static_cast<unsigned char>(Quit[0]))) {
        // A refused quit falls through and printing continues with the next page.
        if (!quit_refused()) {
          if (st().quit_text.empty()) st().quit_text = message_text(KQMSG_PAGE_QUIT_TEXT);
          out_with_copies(st().quit_text + "\n", copies);
          d->flags |= PF_NEWPAGE;
          // The channel must be closed first, because abandon does not return.
          Pclose(channel);
          abandon(50000);
        }
      }
      d->flags |= PF_BOL;
    } else {
      // A line end is due only if the current line holds text; at the start of a line it would add
      // a blank one.
      if (!(d->flags & PF_BOL)) {
        write_lineend(channel);
        Pflush(channel);
      }
      d->flags |= PF_BOL;
    }
  }
  // Only marks the page as due. The break goes out with the next text, so output that stops here
  // leaves no empty page behind it.
  if ((d->flags & PF_PAGINATE) && !(channel == 0 && (mw & PPS_MODE_NO_PAGINATION))) d->flags |= PF_NEWPAGE;
  if (channel == 0) std::fflush(terminal_stream()); // a page of the terminal shows whole
}

KQ_EXPORT void Peject(int channel) {
  if (channel < 0 || channel >= PCHANNELS) return;
  ensure_open(channel);
  check_output(channel);
  Pchan *d = chan(channel);
  uint32_t mw = pp_word(PPS_MODE_WORD);
  // Finishes a partly written line first. That may itself fill the page and set PF_NEWPAGE, which
  // the next test picks up.
  if (!(d->flags & PF_BOL)) Pcrlf(channel);
  if (d->flags & PF_NEWPAGE) {
    Pnewpage(channel);
    return;
  }
  if (!(d->flags & (PF_PAGINATE | PF_PAUSE))) {
    send_page_break(channel, d, mw);
    return;
  }
  if ((d->footing == 0 && !(d->flags & PF_PAUSE)) || (channel == 0 && (mw & PPS_MODE_NO_PAGINATION))) {
    Pendpage(channel);
    return;
  }
  // Pads with blank lines so that the footing or the pause comes at the foot of the page. With a
  // body of 60 and 45 lines used, 15 calls are made and the last one runs Pendpage. The count is
  // fixed beforehand because a channel that pauses without paginating never gets PF_NEWPAGE from
  // its page end.
  for (int n = d->body - d->lines; n > 0; --n) {
    Pcrlf(channel);
    if (d->flags & PF_NEWPAGE) break; // the page has ended
  }
}

KQ_EXPORT void Pflush(int channel) {
  if (channel < 0 || channel >= PCHANNELS) return;
  ensure_open(channel);
  Pchan *d = chan(channel);
  if (channel != 0 && (d->mode == PMODE_TERMINAL || d->mode == PMODE_PRINTER)) return;
  check_output(channel);
  Pfile *f = Pctrl[channel].file;
  FILE *s = channel == 0 ? terminal_stream() : (f ? f->stream : nullptr);
  // Only terminal channels are pushed out at each line end; other streams keep their buffering.
  if ((d->flags & PF_TERMINAL) && s) std::fflush(s);
  if (channel == 0) {
    if (pp_int(PPS_COPY_ON) && copy_stream()) std::fflush(copy_stream());
    if (pp_int(PPS_MIRRORING) && st().mirror) std::fflush(st().mirror);
  }
  // Clears the stream's error and end-of-file marks, which stdio would otherwise keep set.
  if (s) clearerr(s);
}

// Unlike Pwrite, this does not look at diverted(), so control strings reach the channel even while
// ordinary text is being captured. Channels other than 0 take them only in device or hold mode;
// for the rest the call does nothing.
KQ_EXPORT void Pputs_write(int channel, int length, const unsigned char *text, int substitute) {
  if (channel < 0 || channel >= PCHANNELS || length < 0) return;
  ensure_open(channel);
  Pchan *d = chan(channel);
  if (channel != 0 && d->mode != PMODE_DEVICE && d->mode != PMODE_HOLD) return;
  if (d->flags & PF_NEWPAGE) Pnewpage(channel);
  check_output(channel);
  std::string copy = substitute && d->map_handle == 0
                         ? substitute_marks(text, static_cast<size_t>(length))
                         : std::string(reinterpret_cast<const char *>(text), length);
  if (channel_mapped(d))
    copy = mapped_form(d, reinterpret_cast<const unsigned char *>(copy.data()), copy.size());
  const auto *p = reinterpret_cast<const unsigned char *>(copy.data());
  if (channel == 0)
    crt_out(p, copy.size());
  else
    stream_write(channel, p, copy.size());
  d->flags &= ~PF_BOL;
  d->flags |= PF_PRINTED;
}

KQ_EXPORT void Pputs(int channel, int length, const unsigned char *text) {
  Pputs_write(channel, length, text, Flavor == 64);
}
KQ_EXPORT void Pputs_plain(int channel, int length, const unsigned char *text) {
  Pputs_write(channel, length, text, 0);
}

KQ_EXPORT void crt_write(int length, const unsigned char *text, int raw) {
  (void)raw; // no character maps in this build: the text goes unchanged
  FILE *f = copy_stream();
  if (f && length > 0) std::fwrite(text, 1, static_cast<size_t>(length), f);
}

KQ_EXPORT void set_crtmap(STR map) {
  st().crt_map.assign(reinterpret_cast<const char *>(map.data), map.length > 0 ? map.length : 0);
}

// Returns a fresh block from KQmalloc that the caller owns; a negative length counts as zero.
KQ_EXPORT STR crt_mapcopy(int length, const unsigned char *text, int raw) {
  (void)raw;
  STR r{length > 0 ? length : 0, nullptr};
  r.data = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(r.length)));
  if (r.length) std::memcpy(r.data, text, static_cast<size_t>(r.length));
  return r;
}

// Collects messages in one arena buffer whose address, used length, remaining room and entry count
// live in the shared parameters. An entry is the message number, byte 253, F or W, byte 253 and
// the text; byte 254 separates entries. Calls without the new-message bit extend the current
// entry.
KQ_EXPORT void Pcapture(int length, const unsigned char *text) {
  uint32_t mw = pp_word(PPS_MODE_WORD);
  if (!(mw & (PPS_MODE_CAPTURE_FATAL | PPS_MODE_CAPTURE_WARNING))) return;
  State &s = st();
  if (!(mw & PPS_MODE_BUFFER)) {
    void *buf = Pmalloc(2048);
    // The buffer bit is still clear, so this text is lost but the next call tries to allocate
    // again.
    if (buf == nullptr) return;
    pp_set(PPS_CAPTURE_ADDR, pp_addr(buf));
    mw |= PPS_MODE_BUFFER;
    pp_set(PPS_MODE_WORD, mw);
    pp_set_half(PPS_CAPTURE_COUNT, 0);
    pp_set(PPS_CAPTURE_LENGTH, 0);
    pp_set_half(PPS_CAPTURE_ROOM, 2048);
    s.capture_truncated = false;
  }
  // Once something has been cut, later text is dropped too, until a new buffer is started.
  if (s.capture_truncated || length < 0) return;
  uint16_t count = pp_half(PPS_CAPTURE_COUNT);
  uint32_t room = pp_half(PPS_CAPTURE_ROOM);
  char head[24] = "";
  size_t head_len = 0;
  if (mw & PPS_MODE_NEW_MESSAGE) {
    // The second entry, a fatal message 1205, gets an 8-byte header: separator, four digits, 253,
    // F, 253. The longest header takes 15 bytes plus the null, so it fits in head. F wins if both
    // capture bits are set.
    int n = std::snprintf(head, sizeof head, "%s%d\xFD%c\xFD", count ? "\xFE" : "", last_message_number(),
                          (mw & PPS_MODE_CAPTURE_FATAL) ? 'F' : 'W');
    head_len = static_cast<size_t>(n);
  }
  // The entry's header must fit whole; the text is cut to the room left.
  if (head_len > room) {
    s.capture_truncated = true;
    pp_set_half(PPS_CAPTURE_ROOM, 0);
    return;
  }
  size_t n = static_cast<size_t>(length);
  bool cut = head_len + n > room;
  if (cut) {
    // With 10 bytes of room and an 8-byte header, a 5-byte text keeps its first 2 bytes.
    n = room - head_len;
    s.capture_truncated = true;
  }
  unsigned char *buf = pp_ptr(pp_word(PPS_CAPTURE_ADDR));
  uint32_t len = pp_word(PPS_CAPTURE_LENGTH);
  if (head_len) {
    // Cleared only once the header is stored, so the following texts join this entry.
    pp_set(PPS_MODE_WORD, mw & ~PPS_MODE_NEW_MESSAGE);
    std::memcpy(buf + len, head, head_len);
    len += static_cast<uint32_t>(head_len);
    pp_set_half(PPS_CAPTURE_COUNT, static_cast<uint16_t>(count + 1));
  }
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = text[i];
    // Bytes 254 and 253 delimit entries and fields, so inside the text they become a comma and an
    // asterisk; otherwise a reader would split the entry in the wrong place.
    buf[len++] = c == 0xFE ? ',' : c == 0xFD ? '*' : c;
  }
  pp_set(PPS_CAPTURE_LENGTH, len);
  pp_set_half(PPS_CAPTURE_ROOM, cut ? 0 : static_cast<uint16_t>(room - head_len - n));
}
}
