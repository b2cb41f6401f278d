// The job settings of printer units, shared with their tests.
#ifndef VELMORA_PLATFORM_PRINT_JOBS_INTERNAL_H
#define VELMORA_PLATFORM_PRINT_JOBS_INTERNAL_H

#include <cups/cups.h>

#include "velmora/print.h"

namespace velmora {

// The scheduler's job priority for a unit priority p (1-255; 0 for none).
int job_priority(int p);
// The options a job is created with; returns their count.
int job_options(const Pchan *d, bool raw, cups_option_t **options);

} // namespace velmora

#endif
