// The folder and namespaces a benchmark program works in, all removed when
// the program ends, however it ends (bench_cleanup.cpp).
#pragma once

#include <sys/types.h>

#include <string>

namespace velmora::bench {

// The program's own folder (TMPDIR points at it from before main).
const std::string &folder();
// The beginning of the name of every IPC namespace made for the process
// pid: its objects are removed with the folder. The tests' homes name
// theirs so.
std::string namespace_prefix(pid_t pid);

} // namespace velmora::bench
