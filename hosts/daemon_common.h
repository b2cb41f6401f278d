// What the daemons share: attaching the engine, recording the
// daemon's process id in its main-segment word, and waiting for a stop.
#pragma once

#include <cstdint>
#include <functional>

#include "velmora/mainseg.h"

namespace velmora::hosts {

// Runs a daemon: attach, write the process id at pid_offset, clear the stop
// word, then wait until the stop word holds stop_value (or SIGTERM/SIGINT
// arrives); then clear both words and detach. Returns the exit code.
// work, when given, runs every turn of the wait (it may sleep less than a
// turn when it found something to do, returning true).
int run_daemon(const char *name, mainseg_offset pid_offset, mainseg_offset stop_offset, uint32_t stop_value,
               const std::function<bool()> &work = {});

// Installs handlers that set the flag returned by stop_requested().
void catch_stop_signals();
bool stop_requested();

} // namespace velmora::hosts
