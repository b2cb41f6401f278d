/*
 * Remote locks, scans, selections and block transfers: what the lock
 * manager, the file layer and the select statements hand to the host of a
 * remote file. Each routine sends one request (a selection may read
 * follow-up packets) on the descriptor's connection and gives back what the
 * local routine it stands for would: the same results and out-parameters,
 * the host's own values passed through unchanged.
 *
 * Shared contract of the family:
 *   - The caller has looked the file's connection up with netfile and
 *     stored it in the descriptor.
 *   - A descriptor with no remote entry is warning 80021, one that is not
 *     a database file 80058 naming the operation; a reply of the wrong
 *     shape 80001; a host too old for the request 80143 with its revision.
 *   - Strings handed back are new allocations the caller owns, except the
 *     key and record of netDBscnat25, which live until its next call.
 */
#ifndef VELMORA_NETDBLOCKS_H
#define VELMORA_NETDBLOCKS_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"

struct sellist;
struct DBscanhandle;

KQ_EXTERN_C_BEGIN

/* One lock request on the file's host. kind 1 file lock (flags the mode),
 * 2 its release, 3 a group latch or record lock, 4 its release, 5 a group
 * write latch, 6 a record update lock, 7 the write latch's release, 8 this
 * process's locks on one file (path: the whole host!path) or on every file
 * of the host (path null); for kind 8 flags is the connection index and
 * fd is null. *state (when given) receives the file-lock state of kind 1,
 * else 0x40000000. The host's result word, or -1. */
KQ_EXPORT int netsemop(int kind, fdesc *fd, int flags, int *state, int wait, int64_t group, const char *path,
                       int idlen, const unsigned char *id);
/* Kind 8 on every identified host newer than revision 0x8331: 0, or the
 * last nonzero result. */
KQ_EXPORT int netclrlocks(void);
/* The locking read (kinds: the lock and latch bits; wait 1 waits). */
KQ_EXPORT STR netDBReadLock(fdesc *fd, STR id, int *status, int kinds, int wait);
KQ_EXPORT int netDBrelease(fdesc *fd, STR id);
KQ_EXPORT int netDBrecordlocked(fdesc *fd, STR id, int *first, int *second);
/* The single-user lock of a name in a directory of the host (operation 1
 * take, 0 give back): the host's result, or -1. */
KQ_EXPORT int netDB1lock(const char *path, const char *name, int connection, int operation, int wait);

/* One step of DBscan on the file's host (its result); the record's
 * decryption on the host. */
KQ_EXPORT int netDBscanread(fdesc *fd, int op, STR *id, STR *record, int flags, int keys_only, int *counter,
                            struct DBscanhandle *handle);
KQ_EXPORT int netDBscanread2(fdesc *fd, STR *record);
/* One step of a B-tree scan on the host: request a descriptor to start,
 * (fdesc *)-2 to go to the key, 0 for the next, -1 to end. */
KQ_EXPORT int netDBscnat25(fdesc *request, STR *key, STR *record, int mode, int keys_only);
/* The BSCAN statement on the host: its result, or 10. */
KQ_EXPORT int netDBreadbscan(fdesc *fd, STR index, STR start, STR *key, STR *record, STR direction, int flags);
/* The directory scan on the host: path (host!path) to start, null for the
 * next name, (char *)-1 to end; a new name, or null. */
KQ_EXPORT char *netDBscandir(const char *path, int kind, int connection);
/* Selections on the host: netDBselect leaves the list being built, the
 * host's result word; netsselect makes it readable, 0 or -1. */
KQ_EXPORT int netDBselect(fdesc *fd, struct sellist *list);
KQ_EXPORT int netsselect(fdesc *fd, struct sellist *list, int sorted);

/* Block transfers through DBbuf (offset as two words, low first). */
KQ_EXPORT int netDBrblok(fdesc *fd, uint32_t offset_low, uint32_t offset_high);
KQ_EXPORT int netDBwblok(fdesc *fd, uint32_t offset_low, uint32_t offset_high);
/* Converts a block's structure between byte orders (1 most significant
 * byte first, 2 least, 3 16-bit halves of 1 exchanged) in place. The
 * 64-bit values come as two halves, low first; the modulus, the word after
 * it and the start of the groups are not used. 0, or -1 for a B-tree node
 * whose kind word has none of the bits 1, 2, 4 and 8 (left unconverted). */
KQ_EXPORT int NETflipbuf(unsigned char *block, uint32_t offset_low, uint32_t offset_high, int from, int to,
                         uint32_t modulus_low, uint32_t modulus_high, int after_modulus, int type, int group_size,
                         uint32_t start_low, uint32_t start_high, int header_word);
/* The header block alone (size bytes), in the layout of the header word. */
KQ_EXPORT void NETfliphdr(unsigned char *block, int from, int to, int type, int header_word, int32_t size);

KQ_EXTERN_C_END

#endif
