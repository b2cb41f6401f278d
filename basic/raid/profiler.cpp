// The opcode profile and the program timings. Both are carried by the
// debugger's single-stepping: every instruction of a program with a symbol
// table enters the debugger, which counts it, and the call opcode keeps
// each program's CPU time and call count while timing is on. The files
// "profile" and "timings" are written in the current folder; one that
// cannot be created leaves its measurement running, without a message.
#include <array>
#include <cstdio>

#include "raid_internal.h"
#include "velmora/kqmsg.h"
#include "velmora/print_context.h"

namespace velmora::basic::raid {

namespace {

// One counter for every opcode of the table.
std::array<uint32_t, OPCODE_COUNT> g_counts{};

bool option_on(uint32_t bit) {
  return RAIDenv && (RAIDenv->options & bit);
}

struct OutFile {
  FILE *f;
  explicit OutFile(const char *name) : f(std::fopen(name, "w")) {}
  ~OutFile() {
    if (f) std::fclose(f);
  }
  OutFile(const OutFile &) = delete;
  OutFile &operator=(const OutFile &) = delete;
};

} // namespace

void count_instruction(uint16_t word) {
  const unsigned index = word >> 1u;
  if (index < g_counts.size()) ++g_counts[index];
}

void clear_counters() {
  g_counts.fill(0);
}

uint32_t opcode_count(unsigned index) {
  return index < g_counts.size() ? g_counts[index] : 0;
}

int32_t timing_call_start() {
  return option_on(OPT_TIMING) ? cpu_ms() : 0;
}

void timing_call_end(progdesc *caller, progdesc *callee, int32_t started) {
  if (!option_on(OPT_TIMING)) return;
  const int32_t spent = cpu_ms() - started;
  if (caller) caller->time -= spent;
  callee->time += spent;
  ++callee->calls;
}

void timing_start(progdesc *running) {
  const int32_t now = cpu_ms();
  running->time = -now;
  // The programs down the call path, but for its last step (the running one).
  if (raid_env *e = RAIDenv)
    for (int k = 0; k + 1 < e->path_length; ++k)
      if (progdesc *p = e->level_programs[static_cast<size_t>(e->call_path[static_cast<size_t>(k)].first)]) p->time = -now;
}

void write_measurements(progdesc *running) {
  if (option_on(OPT_PROFILING)) RAIDwrite_profile();
  if (option_on(OPT_TIMING)) RAIDwrite_timings(running);
}

} // namespace velmora::basic::raid

using namespace velmora::basic::raid;

extern "C" {

KQ_EXPORT void RAIDwrite_profile(void) {
  OutFile file("profile");
  if (!file.f) return;
  for (unsigned i = 0; i < g_counts.size(); ++i)
    if (g_counts[i] != 0) {
      const opdesc &d = opcode_image.records[i];
      fprintmsg(file.f, KQMSG_PROFILE_LINE, d.reported ? d.reported : d.name, static_cast<int>(g_counts[i]));
    }
  std::fclose(file.f);
  file.f = nullptr;
  raid_printmsg(out(), KQMSG_RAID_PROFILE_WRITTEN);
  clear_counters();
  if (RAIDenv) RAIDenv->options &= ~OPT_PROFILING;
}

KQ_EXPORT void RAIDwrite_timings(progdesc *running) {
  OutFile file("timings");
  if (!file.f) return;
  fprintmsg(file.f, KQMSG_TIMINGS_HEADING);
  const int32_t now = cpu_ms();
  for (progdesc *p = Proghead; p; p = p->next) {
    if (p->time < 0) {
      p->time = p == running ? p->time + now : 0;
      p->calls = 1;
    }
    if (p->level == EXElevel)
      std::fprintf(file.f, "%-54s %11ld %11.3f\n", p->name, static_cast<long>(p->calls), p->time / 1000.0);
  }
  std::fclose(file.f);
  file.f = nullptr;
  raid_printmsg(out(), KQMSG_RAID_TIMINGS_WRITTEN);
  if (RAIDenv) RAIDenv->options &= ~OPT_TIMING;
}

} // extern "C"
