/*
 * Attaching a process to the engine, and the service control exports.
 *
 * A host program calls velmora_attach() before anything else of the engine:
 * under the start-up mutex "KQ_SEMAPHORE" it attaches the installation's
 * main shared segment, or creates it from the home directory's ".kqconfig"
 * when this is the first process. velmora_detach() undoes it; when the last
 * process of the installation detaches, its shared objects are removed.
 *
 * The service program then drives the installation: kq_service_init at
 * start (lays the segment out again and starts the daemons),
 * kq_service_request to hold or drop the catalogued-program (1, 2) and NLS
 * (3, 4) segments, kq_service_fin at stop (asks the daemons to stop).
 */
#ifndef VELMORA_SERVICE_H
#define VELMORA_SERVICE_H

#include <stdint.h>

#include "velmora/export.h"

KQ_EXTERN_C_BEGIN

/* 1 when attached, 0 on failure (reported to the event log). */
KQ_EXPORT int velmora_attach(void);
/* Always 1. */
KQ_EXPORT int velmora_detach(void);

KQ_EXPORT int kq_service_init(int service_pid, uint32_t routine);
KQ_EXPORT int kq_service_request(int code);
KQ_EXPORT void kq_service_fin(void);
/* The service's listener for service calls: 1, or 0 when it cannot start. */
KQ_EXPORT int kq_service_listen(void);
/* Stops that listener and removes its socket. */
KQ_EXPORT void kq_service_unlisten(void);
/* Asks the service process to run kq_service_request(argument) and waits
 * for it: 0, or -1 after warning 15037 (no service) or 15036 (the call
 * failed). */
KQ_EXPORT int nt_inform_service(int argument, unsigned char *main_segment);

/* The main segment as mapped in this process (null when not attached). */
KQ_EXPORT extern unsigned char *DBshmseg;

/* The home directory: "" (flag non-zero) or (char *)-1 (flag 0) when it
 * cannot be read. */
KQ_EXPORT char *getkqhome(int flag);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
#include <vector>
namespace velmora {
// Runs a daemon command line and waits for it (the boot launcher).
void run_daemon_and_wait(const std::vector<std::string> &argv);
// Starts the program at the home-relative path without waiting.
void start_program_nowait(const std::string &path);
} // namespace velmora
#endif

#endif
