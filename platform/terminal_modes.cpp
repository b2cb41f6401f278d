// Terminal modes: the engine's 25-word settings record on termios.
//
// Kind 0 is the session's own terminal. On a console session (standard
// input a terminal) line mode is canonical input with echo, and character
// and timed modes read keys one at a time without echo, with the
// interrupt keys still processed; the record's input-text bit sets the
// carriage-return switch of the console reader. A telnet session's
// terminal belongs to the far end: its record is only kept and given back.
// Kinds 1 and 2 (and sequential devices of kind 'S') are serial lines,
// mapped onto speed, character size, stop bits, parity, flow control and
// the VMIN/VTIME read timing.
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "signal_internal.h"
#include "velmora/errors.h"
#include "velmora/kqterm.h"

namespace {

// The terminal settings last applied in a character mode (the engine's
// own modes), put back when the session is continued after a stop: the
// shell that stopped it has put its own line mode on the terminal
// meanwhile. Read by a signal handler, so a plain copy and a flag.
termios g_character_modes{};
volatile sig_atomic_t g_character_modes_set = 0;

kq_ttyrec g_telnet_saved{};
bool g_telnet_saved_set = false;

constexpr speed_t kSpeeds[16] = {B0,   B50,   B75,   B110,  B134,  B150,  B200,   B300,
                                 B600, B1200, B1800, B2400, B4800, B9600, B19200, B38400};

unsigned char *bytes(kq_ttyrec *r) {
  return reinterpret_cast<unsigned char *>(r->w);
}

uint32_t input_mode(const kq_ttyrec *r) {
  return r->w[0] & 3u;
}
uint32_t min_count(const kq_ttyrec *r) {
  return (r->w[0] >> 2) & 0xFFu;
}
uint32_t time_tenths(const kq_ttyrec *r) {
  return (r->w[0] >> 10) & 0xFFu;
}

void set_timed(kq_ttyrec *r, uint32_t min, uint32_t time) {
  r->w[0] = (r->w[0] & ~0x3FFFFu) | 2u | ((min & 0xFFu) << 2) | ((time & 0xFFu) << 10);
}

int console_set(const kq_ttyrec *rec) {
  termios t{};
  if (::tcgetattr(0, &t) != 0) return 1;
  if (input_mode(rec) == 0) {
    t.c_lflag |= ICANON | ECHO | ECHOE | ISIG;
    t.c_iflag |= ICRNL;
  } else {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ECHOE);
    t.c_lflag |= ISIG;
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
  }
  g_character_modes_set = 0;
  if (::tcsetattr(0, TCSANOW, &t) != 0) return 1;
  if (input_mode(rec) != 0) {
    g_character_modes = t;
    g_character_modes_set = 1;
  }
  if (rec->w[13] & 4u)
    input_crlf_on();
  else
    input_crlf_off();
  return 0;
}

int console_get(kq_ttyrec *rec) {
  termios t{};
  if (::tcgetattr(0, &t) != 0) return 1;
  rec->w[0] = (t.c_lflag & ICANON) ? 0u : 1u;
  rec->w[15] = (rec->w[15] & ~2u) | 1u | 4u;
  unsigned char erase = t.c_cc[VERASE];
  bytes(rec)[9] = erase != 0 && erase != _POSIX_VDISABLE ? erase : 8;
  // Word erase, kill and reprint, when the terminal has them.
  const struct {
    int slot, cc;
  } kSpecial[] = {{10, VWERASE}, {11, VKILL}, {13, VREPRINT}};
  for (auto [slot, cc] : kSpecial)
    if (t.c_cc[cc] != 0 && t.c_cc[cc] != _POSIX_VDISABLE) bytes(rec)[slot] = t.c_cc[cc];
  if (input_crlf_state()) rec->w[13] |= 4u;
  return 0;
}

void clear_record(kq_ttyrec *rec) {
  std::memset(rec, 0, sizeof *rec);
  std::memset(bytes(rec) + 4, 0xFF, 23);
}

int serial_get(int fd, kq_ttyrec *rec, bool device_form) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return 1;
  set_timed(rec, t.c_cc[VMIN], t.c_cc[VTIME]);
  std::memset(bytes(rec) + 4, 0xFF, 23);
  bytes(rec)[18] = t.c_cc[VSTART];
  bytes(rec)[19] = t.c_cc[VSTOP];
  rec->w[7] = 0;
  speed_t sp = ::cfgetispeed(&t);
  rec->w[8] = 0;
  for (uint32_t i = 0; i < 16; ++i)
    if (kSpeeds[i] == sp) rec->w[8] = i;

  uint32_t w9 = rec->w[9] & ~0x7FFFu;
  switch (t.c_cflag & CSIZE) {
  case CS5:
    w9 |= 5;
    break;
  case CS6:
    w9 |= 6;
    break;
  case CS7:
    w9 |= 7;
    break;
  default:
    w9 |= 8;
    break;
  }
  w9 |= ((t.c_cflag & CSTOPB) ? 2u : 1u) << 4;
  if (t.c_cflag & PARENB) w9 |= ((t.c_cflag & PARODD) ? 2u : 1u) << 6;
  // Parity errors read as NUL is the one handling termios offers.
  if ((t.c_iflag & INPCK) && !(t.c_iflag & (IGNPAR | PARMRK))) w9 |= 3u << 10;
  rec->w[9] = w9;

  rec->w[11] &= ~0x1Fu;
  rec->w[12] = (rec->w[12] | 3u) & ~4u;
  rec->w[13] &= device_form ? ~0x7Fu : ~0xFFu;
  if (device_form) rec->w[15] &= ~0x7Fu;
  rec->w[14] = (rec->w[14] & ~0x5FFu) | 0x200u;
  uint32_t w16 = rec->w[16] & ~(1u | 4u | 8u);
  if (t.c_iflag & IXON) w16 |= 1u;
  if (t.c_iflag & IXOFF) w16 |= 4u;
  int lines = 0;
  if (::ioctl(fd, TIOCMGET, &lines) == 0 && (lines & TIOCM_DTR)) w16 |= 8u;
  rec->w[16] = w16;
  rec->w[17] = (rec->w[17] | 2u) & ~1u;
  rec->w[18] = 2;
  rec->w[19] &= ~0xFu;
  return 0;
}

int serial_set(int fd, kq_ttyrec *rec) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return 1;
  uint32_t handling = (rec->w[9] >> 10) & 0xFu;
  // Abort-on-error and replacement by a chosen character have no termios
  // form: refuse them before anything changes.
  if (handling == 1 || handling == 2) return 1;
  if (input_mode(rec) == 1) set_timed(rec, 1, 0);
  if (input_mode(rec) == 2) {
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    t.c_cc[VMIN] = static_cast<cc_t>(min_count(rec));
    t.c_cc[VTIME] = static_cast<cc_t>(time_tenths(rec));
  }
  if (bytes(rec)[18] != 0xFF) t.c_cc[VSTART] = bytes(rec)[18];
  if (bytes(rec)[19] != 0xFF) t.c_cc[VSTOP] = bytes(rec)[19];
  if (rec->w[8] < 16 && rec->w[8] != 0) {
    ::cfsetispeed(&t, kSpeeds[rec->w[8]]);
    ::cfsetospeed(&t, kSpeeds[rec->w[8]]);
  }
  uint32_t w9 = rec->w[9];
  switch (w9 & 0xFu) {
  case 5:
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS5;
    break;
  case 6:
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS6;
    break;
  case 7:
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS7;
    break;
  case 8:
    t.c_cflag = (t.c_cflag & ~CSIZE) | CS8;
    break;
  default:
    break;
  }
  uint32_t stop = (w9 >> 4) & 3u;
  if (stop == 2) t.c_cflag |= CSTOPB;
  if (stop == 1) t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
  uint32_t parity = (w9 >> 6) & 0xFu;
  if (parity == 1)
    t.c_cflag = (t.c_cflag | PARENB) & ~static_cast<tcflag_t>(PARODD);
  else if (parity == 2)
    t.c_cflag |= PARENB | PARODD;
  else
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD);
  t.c_iflag &= ~static_cast<tcflag_t>(INPCK | IGNPAR | PARMRK);
  if (handling == 3) t.c_iflag |= INPCK;
  if (rec->w[16] & 1u)
    t.c_iflag |= IXON;
  else
    t.c_iflag &= ~static_cast<tcflag_t>(IXON);
  if (rec->w[16] & 4u)
    t.c_iflag |= IXOFF;
  else
    t.c_iflag &= ~static_cast<tcflag_t>(IXOFF);
  return ::tcsetattr(fd, TCSANOW, &t) == 0 ? 0 : 1;
}

bool serial_kind(const char *kinds) {
  return kinds && kinds[0] == 'S';
}

} // namespace

namespace velmora::sig {
void restore_character_modes() {
  if (g_character_modes_set) ::tcsetattr(0, TCSANOW, &g_character_modes);
}
} // namespace velmora::sig

extern "C" {

int nt_ttyset(int fd, kq_ttyrec *rec, int kind) {
  if (kind == 1 || kind == 2) return serial_set(fd, rec);
  if (kind != 0) fatal(KQMSG_TTY_KIND, kind);
  uint32_t t = get_ttytype();
  if (t & TTY_TELNET) {
    g_telnet_saved = *rec;
    g_telnet_saved_set = true;
    return 0;
  }
  if (t & TTY_CONSOLE) return console_set(rec);
  return 1;
}

int nt_ttyget(int fd, kq_ttyrec *rec, int kind) {
  if (kind == 1 || kind == 2) return serial_get(fd, rec, false);
  if (kind != 0) fatal(KQMSG_TTY_KIND, kind);
  clear_record(rec);
  uint32_t t = get_ttytype();
  if (t & TTY_TELNET) {
    if (g_telnet_saved_set) *rec = g_telnet_saved;
    return 0;
  }
  if (t & TTY_CONSOLE) return console_get(rec);
  return 1;
}

int comm_getmodes(int fd, const char *kinds, kq_ttyrec *rec) {
  return serial_kind(kinds) ? serial_get(fd, rec, true) : 1;
}

int comm_setmodes(int fd, const char *kinds, kq_ttyrec *rec) {
  return serial_kind(kinds) ? serial_set(fd, rec) : 1;
}

} // extern "C"
