// Stand-in for replication process 1 (started with -startup): records its
// process id at byte 4220 and its state (1 running, 2 stopped) at 4200,
// drains the replication ring with QDRread_data, appending each record as
// it stands (its length word's bytes) to "kqdrlog.out" in the home
// directory, and stops when its mailbox holds the stop code 1
// (docs/placeholders.md).
#include "daemon_common.h"

#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/replication.h"
#include "velmora/service.h"

#include <cstdio>
#include <string>

int main() {
  std::FILE *out = nullptr;
  auto drain = [&out]() {
    if (out == nullptr) {
      velmora::ms_set_word(DBshmseg, MS_REPL_STATE, 1);
      const char *home = getkqhome(1);
      out = std::fopen((std::string(home != nullptr ? home : ".") + "/kqdrlog.out").c_str(), "ab");
      if (out == nullptr) return false;
    }
    unsigned char rec[QDR_RECORD_MAX];
    bool any = false;
    while (QDRread_data(rec) == 1) {
      std::fwrite(rec, 1, velmora::load_le32(rec + QDR_LENGTH), out);
      any = true;
    }
    std::fflush(out);
    return any;
  };
  const int rc = velmora::hosts::run_daemon("kqdrlogd", MS_QDRLOG_PID, MS_QDRLOG_STOP, 1, drain);
  if (out != nullptr) std::fclose(out);
  return rc;
}
