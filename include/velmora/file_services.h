/*
 * Services of other layers that the file layer's open and record read
 * call: the transaction cache's read, the log daemon's readiness, the
 * remote open and read, XML documents opened as files, NLS maps of record
 * IDs, records and file names, and the hook pointers through which a
 * partitioning algorithm is loaded and evaluated.
 */
#ifndef VELMORA_FILE_SERVICES_H
#define VELMORA_FILE_SERVICES_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

struct fdesc;

KQ_EXTERN_C_BEGIN

/* Transaction cache: a copy of the record when the active transaction
 * wrote it (status bit 1 cleared, *served 1), status bit 1 and the empty
 * string when it deleted it (*served 1), else *served 0. */
KQ_EXPORT STR TXread(struct fdesc *fd, int idlen, const unsigned char *id, int *status, int kinds,
                     int *served, int wait);
/* A scan over the records the active transaction created in the file:
 * mode 1 starts it (closing the context given), 0 gives the next record,
 * -1 ends it (with a null context: every scan open on the descriptor); the
 * context, or null at the end and outside a transaction. */
KQ_EXPORT void *TXselect(struct fdesc *fd, STR *key, STR *record, int mode, void *context);
/* 0 when the transaction-log daemon is ready, -1 otherwise. */
KQ_EXPORT int LG_daemon_ok(void);

/* Remote files: the open and the read done on the file's host. */
KQ_EXPORT int netDBopen(struct fdesc *fd, char *path, int *status, int flags);
KQ_EXPORT STR netDBread(struct fdesc *fd, STR id, int *status);
KQ_EXPORT STR netDBprobe(struct fdesc *fd, STR id, int *status);
/* The locking read on the file's host, the host treating locks this
 * process took at an EXECUTE level below `level` as held by another user
 * (kinds: a record-lock kind with the read latch; wait 1 waits). */
KQ_EXPORT STR netDBReadLockEx(struct fdesc *fd, STR id, int *status, int kinds, int wait, int level);
/* The record-lock query on the file's host (the state word of
 * DBrecordlocked, the holder's user number in *owner), the host treating
 * locks this process took at an EXECUTE level below `level` as another
 * user's; and the release of one record lock there, of the current level
 * or deeper only. */
KQ_EXPORT int netDBrecordlockedEx(struct fdesc *fd, STR id, int *owner, int *status, int level);
KQ_EXPORT int netDBreleaseEx(struct fdesc *fd, STR id, int level);
/* Empties an open file, keeping its name, type, modulus (a dynamic file
 * its minimum modulus), separation, secondary indexes (emptied too), SQL
 * table definition and part information. wait 1 retries the exclusive lock
 * for up to an hour, 0 tries once. 0 cleared; -1 refused or failed (a
 * message was given); -2 a directory file's entries could not all be
 * removed; -3 the file could not be locked; -4 an index could not be
 * cleared; 5 the file is logged and the log daemon is not available. */
KQ_EXPORT int DBclrfl(struct fdesc *fd, int wait);
/* Clears a file on its host: the result of DBclrfl there. */
KQ_EXPORT int netDBclrfl(struct fdesc *fd, int wait);
/* Switches the host's encryption handling for the connection off (0) or
 * on (1). */
KQ_EXPORT int netencinfo(int connection, int on);
/* Remote file information: the STATUS array built on the file's host
 * (its status word in *status, set to 1 first; {0, null} on failure), one
 * FILEINFO key's value as text (nulstr on failure), the file's eighteen
 * statistics counters into stats (0, or -1 with stats untouched), and the
 * switch of a field's decryption on the host of a connection (off 1
 * switches it off, 0 on again; the host's result or -1). */
KQ_EXPORT STR netDBstatus(struct fdesc *fd, int *status);
KQ_EXPORT STR netDBfinfo(struct fdesc *fd, int key);
KQ_EXPORT int netgetstats(struct fdesc *fd, int32_t *stats);
KQ_EXPORT int netDBsetdecfield(int connection, const char *file, const char *field, int off);

/* An XML document seen through a prepared XML map, opened read-only; null
 * after a message. info: the name of the map's first table, whose
 * dictionary describes the records (the map object holds the text). */
KQ_EXPORT void *U_xmldata_open(const char *map, const char *document, const char **info);

/* NLS: the maps of operating-system file names (internal to external and
 * back), a string mapped through a map (mode 1 keeps marks single bytes;
 * *error nonzero when a character had no mapping), and the map record of a
 * directory file (negative when it names a map that cannot be loaded). */
KQ_EXPORT extern void *NLSos_opmap;
KQ_EXPORT extern void *NLSos_ipmap;
KQ_EXPORT STR NLSSTRmap(int length, const unsigned char *text, void *map, int *error, int mode);
KQ_EXPORT int NLSgetdirmap(const char *path, char **mapname, void **mapin, void **mapout, uint32_t *mapid);

/* Hook pointers that the host installs at session start (null before):
 * the evaluator of a partitioning algorithm (record ID, empty record, two
 * out words; a new counted string) and the loader of compiled algorithm
 * code. */
typedef STR (*DFeval_fn)(void *program, int idlen, const unsigned char *id, int reclen,
                         const unsigned char *rec, int *out1, int *out2);
typedef void *(*DFload_fn)(int length, const char *code, int *status);
KQ_EXPORT extern DFeval_fn DFeval;
KQ_EXPORT extern DFload_fn DFload;

KQ_EXTERN_C_END

#endif
