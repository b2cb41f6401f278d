// kqrollfwd: the roll-forward program, run when the installation starts
// after an unclean stop, before any session uses the files.
//
//   kqrollfwd [-from N]
//
// When the installation's processes were all killed, it first finishes the
// log their log daemon was writing: the records the log buffer of the
// shared segment they left still held, read before attaching (which
// removes that segment), go into that log once the engine is attached. It
// then walks the logs from the checkpoint (or from log N) and says what it
// did on standard output, one line each. Exit status: 0 all done, 1 some
// change could not be applied (standard error names it), 2 a usage error,
// 3 the engine or the logs could not be read or written (the roll-forward
// is not run when the records left in the buffer cannot be written: it
// would put older values back over the ones they record).
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velmora/output_buffer.h"
#include "velmora/lglog.h"
#include "velmora/rollforward.h"
#include "velmora/service.h"
#include "velmora/session.h"

int main(int argc, char **argv) {
  int32_t from = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-from") == 0 && i + 1 < argc) {
      from = static_cast<int32_t>(std::atoi(argv[++i]));
    } else {
      std::fputs("usage: kqrollfwd [-from N]\n", velmora::error_output());
      return 2;
    }
  }
  // Read before attaching: the attach removes what killed processes left.
  lg_left_log left{};
  const int found = LG_left_log_read(&left);
  const bool log_left = found == 1;
  if (found < 0)
    std::fputs("kqrollfwd: processes of the installation still run; what their log daemon has not written "
               "is not in the logs\n",
               velmora::error_output());
  if (velmora_attach() != 1) {
    std::fputs("kqrollfwd: unable to attach the engine (see the event log)\n", velmora::error_output());
    return 3;
  }
  if (shminit(1) != 0) {
    std::fputs("kqrollfwd: unable to start the engine's shared tables\n", velmora::error_output());
    velmora_detach();
    return 3;
  }
  if (log_left) {
    const int written = LG_left_log_write(&left);
    const uint32_t bytes = left.length;
    const int32_t log = left.log;
    LG_left_log_free(&left);
    if (written != 0) {
      std::fprintf(
          velmora::error_output(),
          "kqrollfwd: the %u bytes of records the log buffer still held cannot be written to log %d; "
          "the logs are not rolled forward\n",
          bytes, log);
      velmora_detach();
      return 3;
    }
    std::printf("roll-forward: log %d finished with the %u bytes of records the log buffer still held\n", log,
                bytes);
  }
  rollforward_report r{};
  const int rc = TXrollforward(from, &r);
  velmora_detach();
  if (rc < 0) {
    std::fputs("kqrollfwd: the logs cannot be read\n", velmora::error_output());
    return 3;
  }
  if (r.first_log == 0) {
    std::printf("roll-forward: no log to read\n");
    return 0;
  }
  std::printf("roll-forward: logs %d to %d, %d records: %d structure changes, %d plain changes, "
              "%d transactions applied, %d undone, %d never applied, %d failures, %d files missing, "
              "%d records unreadable, %d passed over\n",
              r.first_log, r.last_log, r.records, r.structural, r.plain, r.committed, r.undone, r.unfinished,
              r.failures, r.missing_files, r.unreadable, r.skipped);
  return rc == 0 ? 0 : 1;
}
