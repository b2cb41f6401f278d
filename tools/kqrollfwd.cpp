// kqrollfwd: the roll-forward program, run when the installation starts
// after an unclean stop, before any session uses the files.
//
//   kqrollfwd [-from N]
//
// It attaches the engine (the registry store names the home and its log
// configuration), walks the logs from the checkpoint (or from log N) and
// says what it did on standard output, one line. Exit status: 0 all done,
// 1 some change could not be applied (standard error names it), 2 a usage
// error, 3 the engine or the logs could not be read.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "velmora/output_buffer.h"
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
  if (velmora_attach() != 1) {
    std::fputs("kqrollfwd: unable to attach the engine (see the event log)\n", velmora::error_output());
    return 3;
  }
  if (shminit(1) != 0) {
    std::fputs("kqrollfwd: unable to start the engine's shared tables\n", velmora::error_output());
    velmora_detach();
    return 3;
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
