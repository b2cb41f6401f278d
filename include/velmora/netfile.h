/*
 * Handle-level operations of remote file access, as the file layer calls
 * them. A path of the form "host!path" names a file on another host and
 * its handles are numbered from 10000 up (10000 less the number is the id
 * of its remote descriptor); every other path is local, and local handles
 * stay below 10000. A remote stream is a FILE pointer into the pool of
 * remote descriptors: only these wrappers may use it.
 *
 * Open flags are the run-time library's numbering (MFO_* of mf.h); the
 * local side translates them to Linux flags. Results follow the C library:
 * -1 (or null) with errno set on failure.
 */
#ifndef VELMORA_NETFILE_H
#define VELMORA_NETFILE_H

#include <stdint.h>
#include <stdio.h>

#include "velmora/export.h"
#include "velmora/kqpaths.h"

/* First handle number of a remote file. */
#define NET_REMOTE_HANDLE_BASE 10000

KQ_EXTERN_C_BEGIN

/* The network-file switch (1 at load): while 0 every path is local. */
KQ_EXPORT extern int _NETflag;

/* The connection index (1..255) of a remote path, connected and
 * identified; -1 for a local path; 0 for a remote path whose host could
 * not be reached (after the warning). */
KQ_EXPORT int netfile(const char *path);
/* The RPC services file "<shared>/velrpc/velrpcservices": 0 when a line
 * names the service (for this host when an address is given), 81013 when
 * the file cannot be read, 81014 when no line matches. The program text
 * lies in a buffer the next look-up overwrites. */
KQ_EXPORT int rpc_service_lookup(const char *service, const unsigned char *address, int log_level, char **program,
                                 int *first, int *second, int *transport);
/* 1 when a host-list entry ("*", "default", an IPv4 address or a name)
 * names the host of the 4-byte address, else 0. */
KQ_EXPORT int rpc_host_match(const char *entry, const unsigned char *address);

KQ_EXPORT int netopen(const char *path, int flags, int permission);
/* Opens a remote descriptor again on its connection's server. */
KQ_EXPORT int netreopen(int handle);
KQ_EXPORT int netclose(int handle);
KQ_EXPORT int netread(int handle, void *buffer, unsigned int count);
/* With count 0 only a remote stream's written data goes out. */
KQ_EXPORT int netwrite(int handle, const void *buffer, unsigned int count);
KQ_EXPORT int32_t netlseek(int handle, int32_t offset, int whence);
KQ_EXPORT int64_t netlseekchk(int handle, int64_t offset, int whence);
/* With large 1 a 64-bit seek on (high, low); otherwise a 32-bit seek on the
 * low word. Returns the new position or -1. */
KQ_EXPORT int64_t netlseekdisp(int handle, int32_t offset_low, int32_t offset_high, int whence, int large);
KQ_EXPORT int netaccess(const char *path, int mode);
KQ_EXPORT int netkq_stat(const char *path, kq_stat_rec *st);
KQ_EXPORT int netkq_fstat(int handle, kq_stat_rec *st);
/* Truncates or extends to size; -1 (no message) on a server too old. */
KQ_EXPORT int netchsize(int handle, int64_t size);
/* Creates name under the remote directory on the connection netfile gave. */
KQ_EXPORT int netmkpath(const char *directory, const char *name, int connection);

/* Streams: the C library's for a local one. A remote one buffers 8 KB;
 * failures set its error indicator (-1). netfread returns whole items
 * (0 when none could be read). */
KQ_EXPORT FILE *netfopen(const char *path, const char *mode);
KQ_EXPORT FILE *netfdopen(int handle, const char *mode);
KQ_EXPORT int netfclose(FILE *stream);
KQ_EXPORT int netfseek(FILE *stream, int64_t offset, int whence);
KQ_EXPORT void netrewind(FILE *stream);
KQ_EXPORT int64_t netftell(FILE *stream);
/* Items of size bytes read, as fread. */
KQ_EXPORT size_t netfread(void *buffer, size_t size, size_t count, FILE *stream);
KQ_EXPORT size_t netfwrite(const void *buffer, size_t size, size_t count, FILE *stream);
KQ_EXPORT int netfgetc(FILE *stream);
KQ_EXPORT int netfputc(int byte, FILE *stream);
KQ_EXPORT int netfflush(FILE *stream);
/* -1 (true) when the server's position is at the end of the file. */
KQ_EXPORT int netfeof(FILE *stream);
KQ_EXPORT int netferror(FILE *stream);
KQ_EXPORT void netclearerr(FILE *stream);
KQ_EXPORT int netfileno(FILE *stream);

KQ_EXTERN_C_END

#endif
