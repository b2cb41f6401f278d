/*
 * Handle-level operations of remote file access, as the file layer calls
 * them. A path of the form "host!path" names a file on another host and
 * its handles are numbered from 10000 up; every other path is local.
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

/* First handle number of a remote file. */
#define NET_REMOTE_HANDLE_BASE 10000

KQ_EXTERN_C_BEGIN

/* The network-file switch (1 at load): while 0 every path is local. */
KQ_EXPORT extern int _NETflag;

/* Connection index 1..254 of a remote path; -1 for a local path. */
KQ_EXPORT int netfile(const char *path);
KQ_EXPORT int netopen(const char *path, int flags, int permission);
KQ_EXPORT int netclose(int handle);
KQ_EXPORT int netread(int handle, void *buffer, unsigned int count);
KQ_EXPORT int netwrite(int handle, const void *buffer, unsigned int count);
/* With large 1 a 64-bit seek on (high, low); otherwise a 32-bit seek on the
 * low word. Returns the new position or -1. */
KQ_EXPORT int64_t netlseekdisp(int handle, int32_t offset_low, int32_t offset_high, int whence, int large);
KQ_EXPORT FILE *netfopen(const char *path, const char *mode);
KQ_EXPORT FILE *netfdopen(int handle, const char *mode);
KQ_EXPORT int netfclose(FILE *stream);
KQ_EXPORT int netfseek(FILE *stream, int64_t offset, int whence);
KQ_EXPORT int64_t netftell(FILE *stream);
/* Items of size bytes read, as fread. */
KQ_EXPORT size_t netfread(void *buffer, size_t size, size_t count, FILE *stream);
KQ_EXPORT int netfflush(FILE *stream);

KQ_EXTERN_C_END

#endif
