// The per-process set-up of the print and terminal output: the group
// leader lays out its part of the per-process segment (arena, terminal
// record, channel 0 on standard output, line-end and new-page strings);
// a process that shares its leader's segment takes that set-up over.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "print_internal.h"
#include "velmora/errors.h"
#include "velmora/mainseg.h"
#include "velmora/nlstext.h"
#include "velmora/output_buffer.h"
#include "velmora/print_context.h"

extern "C" unsigned char *DBshmseg;

using namespace velmora;
using namespace velmora::print;

namespace {

void standard_output_block() {
  Pfile *f = fresh_file(0);
  f->open = 1;
  f->fd = 1;
  f->stream = stdout;
}

void read_queued_input() {
  const char *path = reinterpret_cast<const char *>(ppseg_base() + PPS_QUEUED_PATH);
  std::string data;
  for (int attempt = 0; attempt < 10; ++attempt) {
    data.clear();
    data.reserve(240);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) break;
    char buf[256];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0)
      data.append(buf, static_cast<size_t>(n));
    ::close(fd);
    if (n == 0) break; // read to the end; an interrupted read starts again
  }
  queued_input = data;
  ::unlink(path);
  pp_set(PPS_QUEUED_INPUT, 0);
}

void set_highlights() {
  static const char *kCodes[4] = {"[=1D", "[=2D", "[=3D", "[=4D"};
  for (int i = 0; i < 4; ++i)
    st().highlight[i] = std::string("\x1b") + kCodes[i];
  st().highlight_on = false;
}

} // namespace

extern "C" KQ_EXPORT void Pinit(void) {
  State &s = st();
  // The computer name, upper-cased.
  char host[257] = "";
  gethostname(host, 256);
  s.computer_name = host;
  for (char &c : s.computer_name)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The path of the message file, when the home is known (otherwise the
  // catalogue finds it from the home at its first read).
  if (_GSYSMSG == nullptr && DBshmseg != nullptr && velmora::ms_home(DBshmseg)[0] != 0) {
    std::string home = velmora::ms_home(DBshmseg);
    std::string path = home + "SYS.MESSAGE";
    _GSYSMSG = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(_GSYSMSG, path.c_str(), path.size() + 1);
  }
  const bool interactive = pp_word(PPS_INTERACTIVE) & 1;
  // A member of the group takes the leader's set-up over.
  if (!job_leader) {
    s.engine_modes_saved = pp_int(PPS_ENGINE_MODES) != 0;
    s.crlf = pp_addr(ppseg_base() + PPS_ARENA + 4);
    KQcr = STR{1, pp_ptr(s.crlf + 1)};
    for (int slot = 0; slot < PPS_PCHAN_COUNT; ++slot) {
      Pchan *d = pchan_slot(slot);
      if (d->flags & PF_INUSE) Preattach(d);
    }
    if (chan(0) != nullptr) {
      standard_output_block();
      s.term_newpage.assign(reinterpret_cast<const char *>(pp_ptr(chan(0)->newpage)), chan(0)->newpage_len);
    }
    uint32_t copy_path = pp_word(PPS_COPY_PATH);
    if (copy_path != 0) {
      s.copy_file = std::fopen(reinterpret_cast<const char *>(pp_ptr(copy_path)), "a");
      if (s.copy_file == nullptr) {
        pp_set(PPS_COPY_ON, 0);
        mwarning(KQMSG_COPY_FILE_REOPEN, reinterpret_cast<const char *>(pp_ptr(copy_path)));
        Pfree(pp_ptr(copy_path));
        pp_set(PPS_COPY_PATH, 0);
      }
    }
    if (pp_int(PPS_QUEUED_INPUT)) read_queued_input();
    if (!interactive) buffer_standard_output();
    s.set_up = true;
    return;
  }
  // The group leader.
  pp_set(PPS_FORK_STATE, 0);
  pp_set(PPS_ARENA, 0);                  // the free block's next word
  pp_set(PPS_ARENA + 4, PPS_ARENA_SIZE); // and its size
  pp_set(PPS_FREE_HEAD, pp_addr(ppseg_base() + PPS_ARENA));
  pp_set(PPS_COPY_ON, 0);
  pp_set(PPS_COPY_PATH, 0);
  pp_set(PPS_HUSH, 0);
  pp_set(PPS_MIRRORING, 0);
  pp_set(PPS_BREAKOFF, 0);
  pp_set(PPS_PRECISION, 4);
  pp_set(PPS_PAUSE_DEFAULT, interactive ? 1 : 0);
  EXElevel = PERlevel = ALLlevel = 0;
  pp_set(PPS_PROMPT_ENABLED, 1);
  const char *nlsoff = std::getenv("KQNLSOFF");
  int off = nlsoff ? std::atoi(nlsoff) : 0;
  pp_set(PPS_NLSOFF, static_cast<uint32_t>(off));
  if (off) NLSon = 0;
  pp_set(PPS_COPY_ONLY, 0);
  for (uint32_t w : {PPS_MODE_WORD, PPS_CAPTURE_COUNT, PPS_CAPTURE_LENGTH, PPS_CAPTURE_ADDR, PPS_SERVER_DEPTH,
                     PPS_INPUT_TIMEOUT, PPS_WORD_6296, PPS_BREAK_CHOICE})
    pp_set(w, 0);
  pp_set(PPS_CLIENT_SLOT, static_cast<uint32_t>(-1));
  int dup_fd = fcntl(1, F_DUPFD, 3); // inheritable: no close-on-exec
  pp_set(PPS_STDOUT_DUP, static_cast<uint32_t>(dup_fd));
  pp_set(PPS_ECHO_HANDLE, static_cast<uint32_t>(-1));
  s.echo = stdout;
  // Printer line end and new page: CR LF FF in the first arena block.
  auto *crlf = static_cast<unsigned char *>(Pmalloc(3));
  crlf[0] = '\r';
  crlf[1] = '\n';
  crlf[2] = '\f';
  s.crlf = pp_addr(crlf);
  KQcr = STR{1, crlf + 1};
  // Channel 0's new page: the terminal's clear-screen string, when the
  // output is a terminal; output into a pipe or a file keeps its pages
  // free of screen codes.
  s.term_newpage = isatty(STDOUT_FILENO) ? Terminfo->clear_screen : std::string();
  uint32_t newpage = s.term_newpage.empty() ? 0 : arena_copy(s.term_newpage.data(), s.term_newpage.size(), 1);
  // The terminal record.
  TermRecord *t = term();
  int cols = Terminfo->columns - (Terminfo->auto_wrap && !Terminfo->deferred_wrap ? 1 : 0);
  t->width = static_cast<int16_t>(cols <= 0 ? 79 : cols);
  t->depth = static_cast<int16_t>(Terminfo->lines <= 0 ? 24 : Terminfo->lines);
  t->top = t->bottom = 0;
  Pchan def;
  std::memcpy(&def, default_definition(), sizeof def);
  t->printer_width = def.width;
  t->printer_depth = def.length;
  t->w6 = 3;
  t->w7 = 0;
  // The descriptor slots: all free, slot 0 for channel 0.
  for (int slot = 1; slot < PPS_PCHAN_COUNT; ++slot)
    pchan_slot(slot)->flags &= ~PF_INUSE;
  for (int ch = 1; ch < PCHANNELS; ++ch)
    Pctrl[ch] = Pctrl_entry{nullptr, nullptr};
  Pchan *d = pchan_slot(0);
  std::memset(d, 0, sizeof *d);
  d->flags = PF_INUSE | PF_OPEN | PF_KEEPOPEN | (interactive ? PF_TERMINAL | PF_PAUSE : 0);
  d->width = t->width;
  d->length = t->depth;
  d->top = t->top;
  d->bottom = t->bottom;
  d->body = static_cast<int16_t>(d->length - d->top - d->bottom - 1);
  d->lineend = s.crlf + 1;
  d->lineend_len = 1;
  d->newpage = newpage;
  d->newpage_len = static_cast<uint32_t>(s.term_newpage.size());
  d->mode = PMODE_TERMINAL;
  d->printer_handle = -1;
  d->level = static_cast<int16_t>(EXElevel);
  Pctrl[0].pchan = d;
  standard_output_block();
  // Under NLS, channel 0 writes through the terminal's map.
  set_start_terminal_map();
  // The queued input, the highlight strings.
  queued_input.clear();
  pp_set(PPS_WORD_2760, 0);
  ppseg_base()[PPS_QUEUED_PATH] = 0;
  pp_set(PPS_WORD_5776, static_cast<uint32_t>(-1));
  set_highlights();
  if (!interactive) buffer_standard_output();
  s.set_up = true;
}
