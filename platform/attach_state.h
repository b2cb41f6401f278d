// Process globals of the attach and the service control.
#pragma once

#include "velmora/kqos.h"

#include <cstdint>
#include <memory>
#include <string>

namespace velmora {

struct AttachState {
  int main_id = -1; // the main segment's id
  int cat_id = -1;  // catalogued-program segment held by the service
  int nls_id = -1;  // NLS segment held by the service
  bool attached = false;
  std::unique_ptr<os::NamedMutex> startup; // "KQ_SEMAPHORE"
  bool trace = false;                      // semaphore trace on
  std::string trace_path;                  // the trace file
  uint32_t region[os::kRegionSlots] = {};
  bool reserved[os::kRegionSlots] = {};
};

AttachState &attach_state();

// Drop the per-process state kept for one session that must follow the
// next one: the cached home directory, and the message catalogue's
// descriptor and path.
void kqhome_forget();
void msg_catalogue_forget();

// Reports DBS message n (with printf arguments) through kqutil: as an error
// event, or as kqutil's error report. The source is "kqsetup".
void dbs_event(int line, uint32_t event_id, int n, ...);
void dbs_report(int line, int n, ...);

} // namespace velmora
