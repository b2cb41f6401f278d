// Print jobs of printer units (mode 1) through the CUPS scheduler, one job
// per open: the job's options (priority, hold, deferred start, copies),
// its page, line and column mechanics (carriage control, line numbers,
// page ranges) and ending it. A raw job carries the unit's own line-end and
// new-page strings through the unit's map; a rendered job is plain text
// that the queue's driver lays out (tabs expanded to the unit's tab width).
// Device and hold-file units (modes 2 and 3) write to the unit's stream.
#include <cups/cups.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

#include "print_banner.h"
#include "print_internal.h"
#include "print_jobs_internal.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"

using namespace velmora;

namespace {

constexpr const char *kDefaultPrinter = "KQDEFAULT";
constexpr const char *kDefaultDocument = "Velmora";
constexpr int kDefaultTab = 8;

struct HttpClose {
  void operator()(http_t *h) const { httpClose(h); }
};

// A running job: the connection its document streams on.
struct Job {
  std::unique_ptr<http_t, HttpClose> http;
  std::string printer;
  int id = 0;
};
Job g_jobs[PCHANNELS];

const char *pstr(uint32_t w) { return w ? reinterpret_cast<const char *>(pp_ptr(w)) : ""; }

Job *job_of(const Pchan *d) {
  return d->channel >= 0 && d->channel < PCHANNELS && g_jobs[d->channel].http ? &g_jobs[d->channel] : nullptr;
}

bool rendered(const Pchan *d) { return (d->flags & PF_GDIJOB) != 0; }

// Reports a failing call of a running job and abandons the sentence.
[[noreturn]] void job_error(const Pchan *d, int msgno) {
  const Job *j = job_of(d);
  printmsg(msgno, static_cast<int>(cupsLastError()));
  std::fprintf(stdout, "%s\n", cupsLastErrorString());
  printmsg(KQMSG_JOB_IS, d->job_id, j ? j->printer.c_str() : "");
  fatal(KQMSG_PRINT_ABANDONED);
  __builtin_unreachable();
}

void send(Pchan *d, const unsigned char *data, size_t len) {
  Job *j = job_of(d);
  if (j == nullptr || len == 0) return;
  if (cupsWriteRequestData(j->http.get(), reinterpret_cast<const char *>(data), len) != HTTP_STATUS_CONTINUE)
    job_error(d, KQMSG_PRINT_WRITE);
}
void send(Pchan *d, const std::string &s) { send(d, reinterpret_cast<const unsigned char *>(s.data()), s.size()); }

// The job's text: raw jobs through the unit's map, rendered jobs as UTF-8
// (the internal form with NLS on, else single-byte text taken as Latin-1).
void job_text(Pchan *d, const unsigned char *text, size_t len) {
  if (!rendered(d)) {
    if (NLSon && d->map_handle) {
      int err = 0;
      STR m = NLSSTRmap(static_cast<int>(len), text, pp_ptr(d->map_handle), &err, NLS_MAP_ALL);
      send(d, m.data, m.length > 0 ? static_cast<size_t>(m.length) : 0);
      KQfree(m.data);
    } else {
      send(d, text, len);
    }
    d->job_col += static_cast<int32_t>(len);
    return;
  }
  const int tab = d->tab > 0 ? d->tab : kDefaultTab;
  std::string out;
  for (size_t i = 0; i < len; ++i) {
    const unsigned char c = text[i];
    if (c == '\t') {
      const int blanks = tab - d->job_col % tab;
      out.append(static_cast<size_t>(blanks), ' ');
      d->job_col += blanks;
      continue;
    }
    if (!NLSon && c >= 0x80) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(c);
    }
    if (!NLSon || (c & 0xC0) != 0x80) ++d->job_col;
  }
  send(d, out);
}

void line_feed(Pchan *d) {
  if (rendered(d))
    send(d, "\n");
  else
    send(d, pp_ptr(d->lineend), d->lineend_len);
}

void line_number(Pchan *d) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%05d   ", static_cast<int>(++d->job_line));
  job_text(d, reinterpret_cast<const unsigned char *>(buf), std::strlen(buf));
}

bool in_range(const Pchan *d) {
  return d->job_page >= d->first_page && (d->last_page <= 0 || d->job_page <= d->last_page);
}

void put_stream(Pfile *f, const unsigned char *text, size_t len) {
  if (f == nullptr || !f->open || len == 0) return;
  if (std::fwrite(text, 1, len, f->stream) != len && !f->failed) f->failed = errno ? errno : EIO;
}

// Whether the queue has a driver that lays text out (a rendered job), or
// takes the bytes as they are (a raw queue).
bool queue_renders(const cups_dest_t *dest) {
  const char *model = cupsGetOption("printer-make-and-model", dest->num_options, dest->options);
  return model != nullptr && *model && std::strcmp(model, "Local Raw Printer") != 0;
}

// Starts the job's pages: the banner page unless the unit has none.
void job_begin(Pchan *d, const std::string &document) {
  if (!(d->flags & PF_NOBANNER)) {
    if (rendered(d))
      for (int i = 0; i < 6; ++i)
        line_feed(d);
    for (const std::string &line : velmora::print::banner_lines(document, d->job_id)) {
      d->job_col = 0;
      job_text(d, reinterpret_cast<const unsigned char *>(line.data()), line.size());
      line_feed(d);
    }
    if (rendered(d))
      send(d, "\f");
    else
      send(d, pp_ptr(d->newpage), d->newpage_len);
  }
  d->job_page = 1;
  d->job_line = 0;
  d->job_col = 0;
  d->job_bol = 1;
}

} // namespace

namespace velmora {

int job_priority(int p) {
  int v = 0;
  if (p >= 1 && p <= 10)
    v = 100 - p;
  else if (p >= 11 && p <= 243)
    v = 93 - (p + 1) / 3;
  else if (p >= 244 && p <= 255)
    v = 255 - p;
  return v;
}

int job_options(const Pchan *d, bool raw, cups_option_t **options) {
  int n = 0;
  char buf[32];
  if (d->priority > 0) {
    // The scheduler takes priorities 1 to 100.
    const int v = job_priority(d->priority);
    std::snprintf(buf, sizeof buf, "%d", v < 1 ? 1 : v);
    n = cupsAddOption("job-priority", buf, n, options);
  }
  if (d->flags & PF_HOLD_BITS) {
    n = cupsAddOption("job-hold-until", "indefinite", n, options);
  } else if (d->defer_time > 0) {
    // The scheduler reads a time of day in UTC.
    const time_t t = d->defer_time;
    struct tm utc{};
    gmtime_r(&t, &utc);
    std::snprintf(buf, sizeof buf, "%02d:%02d", utc.tm_hour, utc.tm_min);
    n = cupsAddOption("job-hold-until", buf, n, options);
  }
  if (raw && d->copies > 1) {
    std::snprintf(buf, sizeof buf, "%d", d->copies);
    n = cupsAddOption("copies", buf, n, options);
  }
  return n;
}

} // namespace velmora

extern "C" {

KQ_EXPORT void Popen_job(Pchan *d, Pfile *f) {
  (void)f;
  // The printer: its name, else the form word names it (and there is no
  // form), else the default printer.
  std::string printer = pstr(d->printer);
  if (printer.empty()) printer = pstr(d->form);
  if (printer.empty()) printer = kDefaultPrinter;
  const std::string document = d->banner && *pstr(d->banner) ? pstr(d->banner) : kDefaultDocument;
  d->flags &= ~PF_GDIJOB;

  std::unique_ptr<http_t, HttpClose> http(
      httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1, 30000, nullptr));
  if (!http) fatal(KQMSG_OPEN_PRINTER, printer.c_str(), errno);
  cups_dest_t *dest = cupsGetNamedDest(http.get(), printer.c_str(), nullptr);
  if (dest == nullptr) {
    const ipp_status_t e = cupsLastError();
    if (e == IPP_STATUS_OK || e == IPP_STATUS_ERROR_NOT_FOUND) fatal(KQMSG_NO_PRINTER, printer.c_str());
    fatal(KQMSG_OPEN_PRINTER, printer.c_str(), static_cast<int>(e));
  }
  bool render;
  if (d->flags & PF_FORCEGDI)
    render = true;
  else if (d->flags & PF_FORCERAW)
    render = false;
  else
    render = queue_renders(dest);
  cupsFreeDests(1, dest);

  cups_option_t *options = nullptr;
  const int n = job_options(d, !render, &options);
  const int id = cupsCreateJob(http.get(), printer.c_str(), document.c_str(), n, options);
  cupsFreeOptions(n, options);
  if (id <= 0) fatal(render ? KQMSG_START_JOB : KQMSG_START_DOC, static_cast<int>(cupsLastError()));
  const char *format = render ? CUPS_FORMAT_TEXT : CUPS_FORMAT_RAW;
  if (cupsStartDocument(http.get(), printer.c_str(), id, document.c_str(), format, 1) != HTTP_STATUS_CONTINUE) {
    cupsCancelJob2(http.get(), printer.c_str(), id, 0);
    fatal(render ? KQMSG_START_JOB : KQMSG_START_DOC, static_cast<int>(cupsLastError()));
  }
  Job &j = g_jobs[d->channel];
  j.http = std::move(http);
  j.printer = printer;
  j.id = id;
  d->job_id = id;
  d->job_pid = getpid();
  if (render) {
    d->flags |= PF_GDIJOB;
    d->dc = id;
    d->printer_handle = -1;
  } else {
    d->printer_handle = d->channel;
    d->dc = 0;
  }
  job_begin(d, document);
}

KQ_EXPORT int Pclose_job(Pchan *d) {
  Job *j = job_of(d);
  int rc = 0;
  if (j != nullptr) {
    const bool raw = !rendered(d);
    if (raw && (d->flags & PF_ENDFF) &&
        cupsWriteRequestData(j->http.get(), reinterpret_cast<const char *>(pp_ptr(d->newpage)), d->newpage_len) !=
            HTTP_STATUS_CONTINUE) {
      printmsg(KQMSG_PRINT_WRITE, static_cast<int>(cupsLastError()));
      rc = -1;
    }
    if (cupsFinishDocument(j->http.get(), j->printer.c_str()) != IPP_STATUS_OK) {
      printmsg(raw ? KQMSG_END_DOC_RAW : KQMSG_END_DOC_RENDERED, static_cast<int>(cupsLastError()));
      printmsg(KQMSG_JOB_IS, d->job_id, j->printer.c_str());
      rc = -1;
    }
    j->http.reset();
    j->printer.clear();
    if (rc == 0 && (d->flags & PF_REPORTJOB)) printmsg(KQMSG_JOB_REPORTED, d->job_id);
  }
  d->printer_handle = -1;
  d->dc = 0;
  d->flags &= ~PF_GDIJOB;
  d->job_pid = 0;
  return rc;
}

KQ_EXPORT void Pjob_write(Pchan *d, Pfile *f, int length, const unsigned char *text) {
  if (d->mode != PMODE_PRINTER) {
    if (d->mode != PMODE_TERMINAL && length > 0) put_stream(f, text, static_cast<size_t>(length));
    return;
  }
  if (!in_range(d) || length < 0) return;
  if (d->job_bol) {
    if ((d->flags & PF_CARRIAGE) && length > 0) {
      // The first character decides the motion before the line.
      const unsigned char c = *text++;
      --length;
      if (c == '+') {
        send(d, "\r");
      } else if (c == '0') {
        line_feed(d);
        line_feed(d);
      } else if (c == '1') {
        Pjob_eject(d, f);
      } else {
        line_feed(d);
      }
      d->job_col = 0;
    }
    if (d->flags & PF_LINENUM) line_number(d);
    d->job_bol = 0;
  }
  if (length > 0) job_text(d, text, static_cast<size_t>(length));
}

KQ_EXPORT void Pjob_lineend(Pchan *d, Pfile *f) {
  if (d->mode != PMODE_PRINTER) {
    if (d->mode != PMODE_TERMINAL) put_stream(f, pp_ptr(d->lineend), d->lineend_len);
    return;
  }
  if (!in_range(d)) return;
  if (d->job_bol) {
    if (d->flags & PF_CARRIAGE) line_feed(d);
    if (d->flags & PF_LINENUM) line_number(d);
  }
  if (!(d->flags & PF_CARRIAGE)) line_feed(d);
  d->job_col = 0;
  d->job_bol = 1;
}

KQ_EXPORT void Pjob_eject(Pchan *d, Pfile *f) {
  if (d->mode != PMODE_PRINTER) {
    if (d->mode != PMODE_TERMINAL) put_stream(f, pp_ptr(d->newpage), d->newpage_len);
    return;
  }
  ++d->job_page;
  d->job_col = 0;
  d->job_bol = 1;
  if (d->job_page > d->first_page && (d->last_page <= 0 || d->job_page <= d->last_page)) {
    if (rendered(d))
      send(d, "\f");
    else
      send(d, pp_ptr(d->newpage), d->newpage_len);
  }
}

KQ_EXPORT int Pjob_failed(Pchan *d, Pfile *f) {
  switch (d->mode) {
  case PMODE_TERMINAL:
    return 0;
  case PMODE_PRINTER:
    return rendered(d) ? d->dc == 0 : d->printer_handle == -1;
  default:
    return f != nullptr && f->failed != 0;
  }
}
}
