// Print channels: opening, closing, EXECUTE levels, the end of the print
// layer, the hand-over of channels to a child that shares the per-process
// segment, output files, and the map-name look-ups of printers and files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "print_hold_store.h"
#include "print_internal.h"
#include "velmora/errors.h"
#include "velmora/kqprocess.h"
#include "velmora/nlstext.h"
#include "velmora/print_context.h"
#include "velmora/output_buffer.h"

namespace velmora::print {

[[noreturn]] void end_process(int code) {
  std::fflush(nullptr);
  fin(code);
}

[[noreturn]] void reopen_failure(const char *path, int error) {
  std::fprintf(velmora::error_output(), "Unable to re-open UNIX file '%s'\nError code %3d\n", path ? path : "", error);
  end_process(-1);
}

void check_output(int channel) {
  Pchan *d = chan(channel);
  Pfile *f = Pctrl[channel].file;
  if (d == nullptr || channel == 0) return;
  if (Pjob_failed(d, f)) {
    const char *p = d->path ? reinterpret_cast<const char *>(pp_ptr(d->path)) : "";
    reopen_failure(p, f && f->failed ? f->failed : EIO);
  }
}

// Opens the output of an open channel whose file was closed (its path
// changed, or it was kept open across a close of its file).
static void open_output(int channel) {
  Pchan *d = chan(channel);
  Pfile *f = Pctrl[channel].file;
  if (f == nullptr) f = fresh_file(channel);
  bool job_open = (d->flags & PF_GDIJOB) ? d->dc != 0 : d->printer_handle != -1;
  if (f->open || d->mode == PMODE_TERMINAL || job_open) return;
  switch (d->mode) {
  case PMODE_PRINTER:
    Popen_job(d, f);
    break;
  case PMODE_DEVICE:
    Popen_file(d, f, 14);
    break;
  case PMODE_HOLD:
    Phold_path(d, f);
    Popen_file(d, f, 270);
    break;
  }
}

void ensure_open(int channel) {
  Pchan *d = chan(channel);
  if (d == nullptr || !(d->flags & PF_OPEN))
    Popen(channel);
  else
    open_output(channel);
}

static void close_file(Pfile *f) {
  if (f == nullptr || !f->open) return;
  if (f->stream != nullptr && f->stream != stdout && f->stream != stderr)
    std::fclose(f->stream);
  else if (f->stream == nullptr && f->fd > 2)
    ::close(f->fd);
  *f = Pfile{};
  f->fd = -1;
}

void reset_process_state() {
  State &s = st();
  for (int ch = 0; ch < PCHANNELS; ++ch) {
    if (ch != 0) close_file(&s.files[ch]);
    Pctrl[ch] = Pctrl_entry{nullptr, nullptr};
  }
  if (s.copy_file) std::fclose(s.copy_file);
  s.copy_file = nullptr;
  s.mirror = nullptr;
  s.set_up = false;
  s.crlf = 0;
  s.first_page_done = false;
  s.capture_truncated = false;
}

} // namespace velmora::print

void velmora::print_forget_segment() {
  print::reset_process_state();
}

using namespace velmora;
using namespace velmora::print;

namespace {
const char *cstr(uint32_t w) {
  return w ? reinterpret_cast<const char *>(pp_ptr(w)) : "";
}

STR make_str(const std::string &s) {
  STR r;
  r.length = static_cast<int32_t>(s.size());
  r.data = static_cast<unsigned char *>(KQmalloc(s.size()));
  if (!s.empty()) std::memcpy(r.data, s.data(), s.size());
  return r;
}
} // namespace

extern "C" {

KQ_EXPORT void Popen(int channel) {
  if (channel < 0 || channel >= PCHANNELS) return;
  // A descriptor for the channel.
  if (channel == 0) {
    if (chan(0) == nullptr) Pinit();
    if (chan(0) == nullptr) return;
  } else if (chan(channel) == nullptr) {
    if (!st().set_up) Pinit();
    Pchan *d = Pget();
    if (d == nullptr) fatal(KQMSG_NO_PRINT_CHANNEL);
    Pmake(d, channel, 0);
    if (channel == 1) {
      d->width = term()->printer_width;
      d->length = term()->printer_depth;
    }
    d->flags |= PF_INUSE;
    compute_body(d);
    Pctrl[channel].pchan = d;
    fresh_file(channel);
  }
  Pchan *d = chan(channel);
  if (Pctrl[channel].file == nullptr) fresh_file(channel);
  // A print job belongs to the process that started it.
  if (d->flags & PF_PRINTER) {
    bool job_open = (d->flags & PF_GDIJOB) ? d->dc != 0 : d->printer_handle != -1;
    if (job_open && d->job_pid != getpid()) fatal(KQMSG_PRINT_JOB_OTHER_PROCESS, channel - 1);
  }
  // A fresh page state.
  arena_free(d->heading);
  arena_free(d->footing);
  if (!(d->flags & PF_KEEPOPEN)) d->flags &= ~PF_PRINTED;
  d->flags |= PF_NEWPAGE | PF_BOL;
  if (channel == 0 && pp_int(PPS_PAUSE_DEFAULT))
    d->flags |= PF_PAUSE;
  else
    d->flags &= ~PF_PAUSE;
  d->flags = (d->flags & ~PF_PAGINATE) | ((d->flags & PF_PAGINATE_DEF) ? PF_PAGINATE : 0);
  d->lines = 0;
  d->page = 0;
  d->head_lines = d->foot_lines = 0;
  compute_body(d);
  // The output.
  open_output(channel);
  // Terminal output is flushed line by line.
  Pfile *f = Pctrl[channel].file;
  if (d->flags & PF_PRINTER)
    d->flags &= ~PF_TERMINAL;
  else if (channel != 0)
    d->flags = isatty(f->fd) == 1 ? d->flags | PF_TERMINAL : d->flags & ~PF_TERMINAL;
  d->flags |= PF_OPEN;
  d->level = static_cast<int16_t>(EXElevel);
}

KQ_EXPORT void Popen_file(Pchan *d, Pfile *f, int mode) {
  const char *path = cstr(d->path);
  int flags = (mode & 3) == 3 ? O_RDWR : (mode & 2) ? O_WRONLY : O_RDONLY;
  if (mode & 0x100) flags |= O_APPEND;
  bool create = (mode & 8) != 0;
  bool hold = d->mode == PMODE_HOLD;
  int fd;
  if (create && hold) {
    // A hold file is always a new file: an existing record of that name is
    // replaced by unlinking it, never written through (a process still
    // writing the old one keeps its own file).
    for (int tries = 0;; ++tries) {
      fd = ::open(path, flags | O_CREAT | O_EXCL | O_CLOEXEC, 0660);
      if (fd >= 0 || errno != EEXIST || tries > 100) break;
      if (d->flags & PF_UNIQUE) {
        // Another record took this number: take the next one.
        arena_free(d->path);
        Phold_path(d, f);
        path = cstr(d->path);
      } else if (::unlink(path) != 0 && errno != ENOENT) {
        break;
      }
    }
  } else {
    if (create) flags |= O_CREAT | O_TRUNC;
    fd = ::open(path, flags | (hold ? O_CLOEXEC : 0), 0660);
  }
  if (fd < 0) reopen_failure(path, errno);
  *f = Pfile{};
  f->fd = fd;
  f->open = 1;
  if (mode & 4) {
    f->stream = fdopen(fd, (flags & O_APPEND) ? "a" : "w");
    if (f->stream == nullptr) reopen_failure(path, errno);
  }
  f->keep = (d->flags & PF_KEEPOPEN) ? 1 : 0;
  // Under NLS the file is written through the channel's map.
  if (NLSon) find_channel_map_or_fail(d);
  d->handle = fd;
}

KQ_EXPORT int Pclose(int channel) {
  if (channel < 0 || channel >= PCHANNELS) return 0;
  Pchan *d = chan(channel);
  if (d == nullptr || !(d->flags & PF_OPEN)) return 0;
  Pfile *f = Pctrl[channel].file;
  int rc = 0;
  // Finish the page.
  if ((d->flags & PF_PAGINATE) && !(d->flags & PF_NEWPAGE) &&
      (d->footing != 0 || (channel != 0 && (d->flags & PF_KEEPOPEN)))) {
    Peject(channel);
    write_lineend(channel);
    d->flags |= PF_BOL;
  }
  // The output file (standard output is never closed).
  if (f != nullptr && f->open) {
    if (f->stream) std::fflush(f->stream);
    if (!(d->flags & PF_KEEPOPEN) && channel != 0) close_file(f);
  }
  // A print job.
  if ((d->flags & PF_PRINTER) && !(d->flags & PF_KEEPOPEN)) rc = Pclose_job(d);
  // Strings.
  arena_free(d->heading);
  arena_free(d->footing);
  if (!(d->flags & PF_KEEPOPEN) && channel != 0) arena_free(d->path);
  // Flags and counters.
  if (channel == 0) {
    d->flags &= ~(PF_PRINTED | PF_NEWPAGE);
    d->flags = pp_int(PPS_PAUSE_DEFAULT) ? d->flags | PF_PAUSE : d->flags & ~PF_PAUSE;
  } else if (d->flags & PF_KEEPOPEN) {
    d->flags &= ~PF_PAUSE;
    d->flags |= PF_PRINTED | PF_NEWPAGE;
  } else {
    d->flags &= ~PF_OPEN;
  }
  d->head_lines = d->foot_lines = 0;
  d->lines = 0;
  d->page = 0;
  compute_body(d);
  d->flags = (d->flags & ~PF_PAGINATE) | ((d->flags & PF_PAGINATE_DEF) ? PF_PAGINATE : 0);
  return rc;
}

KQ_EXPORT void Plevel(int force) {
  for (int slot = PPS_PCHAN_COUNT - 1; slot >= 0; --slot) {
    Pchan *d = pchan_slot(slot);
    if (!(d->flags & PF_INUSE) || !(d->flags & PF_OPEN) || d->level < EXElevel) continue;
    int channel = d->channel;
    if (channel < 0 || channel >= PCHANNELS || Pctrl[channel].pchan != d) continue;
    uint32_t keep = d->flags & PF_KEEPOPEN;
    if (force) d->flags &= ~PF_KEEPOPEN;
    Pclose(channel);
    if (channel == 0) {
      d->flags |= keep; // channel 0 stays on standard output
      // ... and writes through the session's terminal map again.
      if (NLSon) restore_terminal_channel_map(d);
    }
  }
}

KQ_EXPORT void Pfin(void) {
  State &s = st();
  if (!s.set_up) {
    // Only the group's leader removes the segment; a member that never
    // printed leaves it to the others.
    ppseg_detach(job_leader != 0);
    reset_process_state();
    return;
  }
  if (job_leader) {
    Plevel(1);
    s.mirror = nullptr;
    std::fflush(stdout);
    reset_process_state();
    ppseg_detach(true);
  } else {
    if (ppseg_start_fork_state & 2) pp_set(PPS_FORK_STATE, ppseg_start_fork_state);
    for (int slot = 1; slot < PPS_PCHAN_COUNT; ++slot) {
      Pchan *d = pchan_slot(slot);
      if (!(d->flags & PF_INUSE) || !(d->flags & PF_PRINTER) || d->job_pid != getpid()) continue;
      uint32_t keep = d->flags & PF_KEEPOPEN;
      d->flags &= ~PF_KEEPOPEN;
      Pclose(d->channel);
      d->flags |= keep;
    }
    for (int ch = 1; ch < PCHANNELS; ++ch)
      if (s.files[ch].stream) std::fflush(s.files[ch].stream);
    std::fflush(stdout);
    reset_process_state();
    ppseg_detach(false);
  }
}

KQ_EXPORT void Pfork(void) {
  if (st().copy_file) std::fflush(st().copy_file);
  pp_set(PPS_FORK_STATE, 3);
  for (int ch = 0; ch < PCHANNELS; ++ch) {
    Pchan *d = chan(ch);
    Pfile *f = Pctrl[ch].file;
    if (d && (d->flags & PF_OPEN) && f && f->open && f->stream) std::fflush(f->stream);
  }
}

KQ_EXPORT void Punfork(void) {
  pp_set(PPS_FORK_STATE, 0);
  for (int slot = 0; slot < PPS_PCHAN_COUNT; ++slot) {
    Pchan *d = pchan_slot(slot);
    if (!(d->flags & PF_INUSE)) continue;
    int ch = d->channel;
    if (ch < 0 || ch >= PCHANNELS) continue;
    Pfile *f = Pctrl[ch].file;
    if (Pctrl[ch].pchan != d || ((d->flags & PF_OPEN) && (f == nullptr || !f->open))) Preattach(d);
  }
}

KQ_EXPORT void Preattach(Pchan *d) {
  int ch = d->channel;
  if (ch < 0 || ch >= PCHANNELS) return;
  Pctrl[ch].pchan = d;
  Pfile *f = fresh_file(ch);
  // The map's tables are this process's to find again.
  if (NLSon && d->map_handle != 0) find_channel_map_or_fail(d);
  if (!(d->flags & PF_OPEN)) return;
  switch (d->mode) {
  case PMODE_TERMINAL:
    f->fd = 1;
    f->stream = stdout;
    f->open = 1;
    break;
  case PMODE_DEVICE:
    f->stream = fdopen(d->handle, "w");
    if (f->stream == nullptr) f->stream = fdopen(d->handle, "a");
    f->fd = d->handle;
    f->open = f->stream != nullptr;
    break;
  case PMODE_HOLD:
    if (d->path != 0) Popen_file(d, f, 262);
    break;
  default:
    break;
  }
}

KQ_EXPORT STR NLSget_devmap(STR name, int channel) {
  std::string n(reinterpret_cast<const char *>(name.data), name.length > 0 ? name.length : 0);
  auto name_at = [](uint32_t len_off, uint32_t addr_off) {
    uint32_t a = pp_word(addr_off);
    return a ? std::string(reinterpret_cast<const char *>(pp_ptr(a)),
                           std::min<uint32_t>(pp_word(len_off), 33))
             : std::string();
  };
  if (n == "CRT") return make_str(name_at(PPS_TERM_MAP_LEN, PPS_TERM_MAP_NAME));
  if (n == "AUX") return make_str(name_at(PPS_AUX_MAP_LEN, PPS_AUX_MAP_NAME));
  if (n == "OS") return make_str("");
  if (n == "LPTR") {
    Pchan *d = (channel >= 0 && channel < PCHANNELS) ? chan(channel) : nullptr;
    if (d && (d->flags & PF_OPEN) && d->map_name)
      return make_str(std::string(cstr(d->map_name), std::min<uint32_t>(d->map_len, 33)));
    return make_str("");
  }
  return make_str(n);
}

// The connected client's address text; set by a session that serves a
// client, null in every other session.
KQ_EXPORT const char *KQClientIPAddress = nullptr;

KQ_EXPORT STR get_client_info(void) {
  // A session serving a client has a client slot; no client records are
  // kept in this build, so every session reads as serving none.
  return make_str("");
}
}

namespace velmora {

int now() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
}

std::string basefile(std::string_view path, std::string *directory) {
  size_t cut = path.find_last_of("/\\");
  if (cut == std::string_view::npos) {
    if (directory) directory->assign(1, '.');
    return std::string(path);
  }
  std::string name(path.substr(cut + 1));
  size_t keep = cut; // the directory without its separator
  size_t bang = path.find('!');
  size_t root = bang == std::string_view::npos ? 0 : bang + 1;
  std::string_view rest = path.substr(root);
  if (cut == root)
    keep = cut + 1; // the root alone
  else if (cut == root + 2 && rest.size() > 2 && rest[1] == ':')
    keep = cut + 1; // drive root
  if (directory) *directory = std::string(path.substr(0, keep));
  return name;
}

} // namespace velmora
