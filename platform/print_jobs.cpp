// Print jobs of printer units, until printing to the system's printers is
// built: a job is written to a new spool file of its own in the temporary
// folder ($TMPDIR, else /tmp) named "velmora-job-XXXXXX", created
// exclusively; nothing is sent to a printer. For device and hold-file
// units the writers put the text, line end or new page on the unit's
// stream.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "velmora/ppseg.h"
#include "velmora/print.h"

using namespace velmora;

namespace {
void put(Pfile *f, const unsigned char *text, size_t len) {
  if (f == nullptr || !f->open || len == 0) return;
  if (std::fwrite(text, 1, len, f->stream) != len && !f->failed) f->failed = errno ? errno : EIO;
}
} // namespace

extern "C" {

KQ_EXPORT void Popen_job(Pchan *d, Pfile *f) {
  const char *dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/velmora-job-XXXXXX";
  int fd = mkostemp(path.data(), O_CLOEXEC);
  *f = Pfile{};
  f->fd = fd;
  if (fd < 0) {
    f->failed = errno;
    return;
  }
  f->stream = fdopen(fd, "w");
  f->open = 1;
  d->printer_handle = fd;
  d->handle = fd;
  d->job_pid = getpid();
}

KQ_EXPORT int Pclose_job(Pchan *d) {
  Pfile *f = (d->channel >= 0 && d->channel < PCHANNELS) ? Pctrl[d->channel].file : nullptr;
  int rc = 0;
  if (f && f->open && f->fd == d->printer_handle) {
    if (std::fclose(f->stream) != 0) rc = -1;
    *f = Pfile{};
    f->fd = -1;
  }
  d->printer_handle = -1;
  d->job_pid = 0;
  return rc;
}

KQ_EXPORT void Pjob_write(Pchan *d, Pfile *f, int length, const unsigned char *text) {
  if (d->mode != PMODE_TERMINAL && length > 0) put(f, text, static_cast<size_t>(length));
}

KQ_EXPORT void Pjob_lineend(Pchan *d, Pfile *f) {
  if (d->mode != PMODE_TERMINAL) put(f, pp_ptr(d->lineend), d->lineend_len);
}

KQ_EXPORT void Pjob_eject(Pchan *d, Pfile *f) {
  if (d->mode != PMODE_TERMINAL) put(f, pp_ptr(d->newpage), d->newpage_len);
}

KQ_EXPORT int Pjob_failed(Pchan *d, Pfile *f) {
  switch (d->mode) {
  case PMODE_TERMINAL:
    return 0;
  case PMODE_PRINTER:
    return d->printer_handle == -1 ? 1 : 0;
  default:
    return f != nullptr && f->failed != 0;
  }
}
}
