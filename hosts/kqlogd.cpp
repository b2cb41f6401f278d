// Stand-in for the transaction-log daemon: records its process id at byte
// 4120 of the main segment and stops when byte 4140 holds 10.
#include "daemon_common.h"

#include "velmora/mainseg.h"

int main() { return velmora::hosts::run_daemon("kqlogd", MS_LOG_PID, MS_LOG_STOP, MS_LOG_STOP_REQUEST); }
