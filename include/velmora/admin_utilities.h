/*
 * The account utilities that administration programs and installers call:
 * registering files for transaction logging, porting an installation's
 * account register, account templates and SQL catalog to a new directory,
 * the path and argument helpers, and three small helpers (last byte of a
 * counted string, the system's error text, a program's output paged).
 *
 * Shared contract: the registration and porting routines report through
 * catalogue messages (registration) or plain lines (SQL catalog) and give
 * back no more than a small code; every file they open is closed before
 * they return. The path helpers keep no state, compare bytes as unsigned
 * characters and fold case in the C locale; a result of 0 always means
 * "alike", never an ordering.
 */
#ifndef VELMORA_ADMIN_UTILITIES_H
#define VELMORA_ADMIN_UTILITIES_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

/* Kinds of file log_act and log_deact take. */
#define LOGREG_DATA 0
#define LOGREG_DICT 1
#define LOGREG_PDICT 2

/* Results of portkqbe. */
#define PORT_DONE 0
#define PORT_OPEN_FAILED 1
#define PORT_WRITE_FAILED 2

/* getdirnam's results: the directory of a type-1 or type-30 file, a plain
 * path (the rest is its last component), a missing component. */
#define GETDIR_TYPE1 1
#define GETDIR_TYPE30 30
#define GETDIR_PLAIN 19
#define GETDIR_MISSING (-1)

KQ_EXTERN_C_BEGIN

/* Registration of a file (and its secondary indexes) in "KQ.TRANS". */
KQ_EXPORT void log_act(const char *account, const char *file, int kind, int interactive);
KQ_EXPORT void log_deact(const char *account, const char *file, int kind, int interactive);

/* Porting an installation to a new directory. */
KQ_EXPORT STR STRswapprefix(STR path, int32_t old_length, STR new_prefix);
KQ_EXPORT int portkqbe(STR old_prefix, STR new_prefix, int verbose);
KQ_EXPORT int port_sqlbe(int records_only, const char *login, int uid);
KQ_EXPORT int kqinst_portkq(const char *account_dir, int sql);

/* Path and argument helpers. */
KQ_EXPORT int STRpathncmp(int32_t length1, const unsigned char *path1, int32_t length2,
                          const unsigned char *path2, int32_t n);
KQ_EXPORT int STRpathcmp(int32_t length1, const unsigned char *path1, int32_t length2,
                         const unsigned char *path2);
KQ_EXPORT int strpathncmp(const char *path1, const char *path2, int32_t n);
KQ_EXPORT int strpathcmp(const char *path1, const char *path2);
KQ_EXPORT int osPathCompare(const unsigned char *path1, int32_t length1, const unsigned char *path2,
                            int32_t length2);
KQ_EXPORT int getdirnam(const char *path, char *directory, char *rest);
KQ_EXPORT void NLSargs2utf(int argc, char **argv);

/* Small helpers. */
KQ_EXPORT unsigned char *STRrchr(STR s, int byte);
KQ_EXPORT void nt_perror(const char *prefix);
KQ_EXPORT void pager(const char *program, const char *arg1, const char *arg2, const char *arg3);

KQ_EXTERN_C_END

#endif
