// Stand-in for the replication daemon (started with -startup): records its
// process id at byte 4244 and stops when byte 4228 holds 1
// (docs/placeholders.md).
#include "daemon_common.h"

#include "velmora/mainseg.h"

int main() {
  return velmora::hosts::run_daemon("kqdrrepd", MS_QDRREP_PID, MS_QDRREP_STOP, 1);
}
