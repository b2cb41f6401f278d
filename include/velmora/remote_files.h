/*
 * The remote-file operations of the file layer: a file whose path names
 * another host ("host!path") is opened, read, written, locked, scanned and
 * closed by its server through the network services' client, and every
 * managed handle's low-level input and output goes through the network
 * services' forms of open, read, write, seek and close, which serve local
 * files themselves. The network services install the table when the
 * program is loaded (netservices/layer_hooks.cpp); the file layer names
 * none of their routines. Until it is installed no file is remote.
 */
#ifndef VELMORA_REMOTE_FILES_H
#define VELMORA_REMOTE_FILES_H

#include <cstdint>
#include <cstdio>

#include "velmora/kqstr.h"

struct fdesc;
struct DBscanhandle;

namespace velmora::remote {

struct FileOps {
  const int *enabled = nullptr; // remote files are on (the network services' switch)
  // Whether a path names a file on another host: its connection, or 0 or less.
  int (*netfile)(const char *path) = nullptr;
  // The records and blocks of an open remote file.
  int (*netDBopen)(fdesc *fd, char *path, int *status, int flags) = nullptr;
  void (*netDBclose)(fdesc *fd) = nullptr;
  STR (*netDBread)(fdesc *fd, STR id, int *status) = nullptr;
  STR (*netDBReadLock)(fdesc *fd, STR id, int *status, int kinds, int wait) = nullptr;
  STR (*netDBprobe)(fdesc *fd, STR id, int *status) = nullptr;
  int (*netDBwrite)(fdesc *fd, STR id, STR record, int flags, int *status) = nullptr;
  int (*netDBdelete)(fdesc *fd, STR id, int flags) = nullptr;
  int (*netDBrelease)(fdesc *fd, STR id) = nullptr;
  int (*netDBrecordlocked)(fdesc *fd, STR id, int *first, int *second) = nullptr;
  int (*netDBrblok)(fdesc *fd, uint32_t offset_low, uint32_t offset_high) = nullptr;
  int (*netDBwblok)(fdesc *fd, uint32_t offset_low, uint32_t offset_high) = nullptr;
  void (*netgetinfo30)(fdesc *fd, int change) = nullptr;
  // Scans: of records, of a B-tree index, of a directory on another host.
  int (*netDBscanread)(fdesc *fd, int op, STR *id, STR *record, int flags, int keys_only, int *counter,
                       DBscanhandle *handle) = nullptr;
  int (*netDBscanread2)(fdesc *fd, STR *record) = nullptr;
  int (*netDBreadbscan)(fdesc *fd, STR index, STR start, STR *key, STR *record, STR direction,
                        int flags) = nullptr;
  int (*netDBscnat25)(fdesc *request, STR *key, STR *record, int mode, int keys_only) = nullptr;
  char *(*netDBscandir)(const char *path, int kind, int connection) = nullptr;
  // A managed handle's input and output, local or remote.
  int (*netopen)(const char *path, int flags, int permission) = nullptr;
  int (*netclose)(int handle) = nullptr;
  int (*netread)(int handle, void *buffer, unsigned int count) = nullptr;
  int (*netwrite)(int handle, const void *buffer, unsigned int count) = nullptr;
  int64_t (*netlseekdisp)(int handle, int32_t offset_low, int32_t offset_high, int whence, int large) = nullptr;
  FILE *(*netfopen)(const char *path, const char *mode) = nullptr;
  FILE *(*netfdopen)(int handle, const char *mode) = nullptr;
  int (*netfclose)(FILE *stream) = nullptr;
  int (*netfseek)(FILE *stream, int64_t offset, int whence) = nullptr;
  int64_t (*netftell)(FILE *stream) = nullptr;
  int (*netfflush)(FILE *stream) = nullptr;
  // The client's start, when the VOC is first opened.
  int (*kqn_init)() = nullptr;
};

void install(const FileOps &ops);
const FileOps &ops();
// Whether remote files are on in this process.
inline bool on() { return ops().enabled != nullptr && *ops().enabled != 0; }

} // namespace velmora::remote

#endif
