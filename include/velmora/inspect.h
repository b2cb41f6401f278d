/*
 * Process inspection: an administration tool writes a request into the
 * inspection area of the main segment and sends the process signal 17;
 * the process's handler sig_inspect answers in the same area. The layout
 * (docs/inspection_area.md) is an interface between processes: offsets are
 * bytes from the segment's base, words are 32-bit little-endian.
 */
#ifndef VELMORA_INSPECT_H
#define VELMORA_INSPECT_H

#include "velmora/export.h"
#include "velmora/mainseg.h" /* the area's words: INSP_ACTIVE to INSP_END */
#include "velmora/vdesc.h"

#include <stdint.h>

/* Answer states. */
#define INSP_PART_READY 1 /* a part is ready; more may follow once cleared */
#define INSP_COMPLETE 2   /* the answer is complete */

/* Request kinds. */
#define INSP_ACTIVITY 1  /* the innermost layer and the sentence */
#define INSP_CALLSTACK 2 /* BASIC levels, innermost first, at most 10 */
#define INSP_OPENFILES 3 /* open files, 14 per part */
#define INSP_FILETRACE 4 /* the managed-file trace ring, newest first */
#define INSP_LAYERS 5    /* every layer, 25 per part */
#define INSP_LOCKTRACE 6 /* the lock history ring, newest first */
#define INSP_SQL 7       /* the SQL layer's report */

KQ_EXTERN_C_BEGIN

/* The signal number the last inspection request arrived with. */
KQ_EXPORT extern int sig_inspect_signal;

KQ_EXPORT void sig_inspect(int sig);
KQ_EXPORT void report_open_files(void);
KQ_EXPORT void report_open_file(int serial, const char *path, int descriptor);
KQ_EXPORT void report_file_value(vdesc *value);

KQ_EXTERN_C_END

#ifdef __cplusplus
namespace velmora {
/* How long a responder waits for the requester to take a part of an
 * answer before it abandons the answer, in milliseconds. */
constexpr int kInspectPartWaitMs = 10000;
/* Waits (sleeping) until the requester has cleared the answer state; false
 * when the request was dropped or the wait ran out. */
bool inspect_wait_taken();
} // namespace velmora
#endif

#endif
