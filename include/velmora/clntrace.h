/*
 * The SQL client's trace: a configuration file names, per component, a trace
 * level and a log file; trace lines are appended to the log file, problems
 * of the configuration to an error file. Every failure is silent towards the
 * caller. The files lie in the "temp" folder of the home directory:
 * "clntrace.conf", "clntrace.err", and by default "duvirodar_<pid>.log".
 *
 * A trace line: "MM/DD/YYYY hh:mm:ss [ pid  tid ] component: message".
 */
#ifndef VELMORA_CLNTRACE_H
#define VELMORA_CLNTRACE_H

#include <stdint.h>

#include "velmora/export.h"

KQ_EXTERN_C_BEGIN

#define CLNTRACE_PATH_MAX 256
#define CLNTRACE_LINE_MAX 511
#define CLNTRACE_VALUE_MAX 1023

/* The process's trace level (0 off) and log file. */
KQ_EXPORT extern int32_t clntrace_level;
KQ_EXPORT extern char clntrace_path[CLNTRACE_PATH_MAX];

/* The component's trace level from the configuration file; path (of
 * CLNTRACE_PATH_MAX bytes) receives its log file. */
KQ_EXPORT int clntrace_init(const char *component, char *path);
KQ_EXPORT void clntrace_write(const char *component, const char *message, const char *path);
KQ_EXPORT void clntrace_error(const char *component, const char *message);
/* The time stamp of now into text (at least 20 bytes). */
KQ_EXPORT void clntrace_stamp(char *text);
/* The next token at *position (blanks and tabs skipped), terminated in
 * place; *position moves past it. Null at the end. */
KQ_EXPORT char *clntrace_token(char **position);
/* Writes "prefix: value" as a line of component "QCI" when level is not
 * above the trace level. */
KQ_EXPORT void KQSQLTrace(const char *value, int level, const char *prefix);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
namespace velmora::sqlclient {
// The trace folder under the home ("<home>/temp").
std::string clntrace_folder();
} // namespace velmora::sqlclient
#endif

#endif
