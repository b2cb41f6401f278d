// Stand-in for the replication log daemon (started with -startup): records
// its process id at byte 4220 and stops when byte 4204 holds 1.
#include "daemon_common.h"

#include "velmora/mainseg.h"

int main() { return velmora::hosts::run_daemon("kqdrlogd", MS_QDRLOG_PID, MS_QDRLOG_STOP, 1); }
