// Placeholders of the command processor's session services that start-up
// and the session exports call: the terminal description and edit keys,
// the job-table check, the command stack, the session environment, the
// account's schema name, the sentence being run and the VOC flavour.
// All are weak so that the command processor's own definitions take their
// place.
#include "velmora/export.h"

#include "velmora/atvar.h"

#include <cstdlib>
#include <string>

extern "C" {
KQ_EXPORT __attribute__((weak)) void jobcheck(void) {}
KQ_EXPORT __attribute__((weak)) void histload(int which) {
  (void)which;
}
KQ_EXPORT __attribute__((weak)) char *voc_schema_name(void) {
  return nullptr;
}
// WHO (the account folder's name, @WHO), TERM and BELL into the process
// environment.
KQ_EXPORT __attribute__((weak)) void export_session_env(void) {
  const vdesc &who = ATvar[AT_WHO];
  std::string w = who.type == VD_STRING && who.w0.len > 0
                      ? std::string(reinterpret_cast<const char *>(who.w1.data), who.w0.len)
                      : std::string();
  setenv("WHO", w.c_str(), 1);
  const char *term = std::getenv("TERM");
  setenv("TERM", term && *term ? term : "console", 1);
  const char *bell = std::getenv("BELL");
  setenv("BELL", bell ? bell : "\a", 1);
}
}

extern "C" {
// Releases every assigned device; no device can be assigned yet.
KQ_EXPORT __attribute__((weak)) void DEVrelease_all(void) {}
KQ_EXPORT __attribute__((weak)) char Prompt[64] = "?";
}
