/*
 * Hooks by which the run-time core reaches the layers above it without
 * calling them, installed by those layers when the program is loaded, as
 * the hooks of include/velmora/layer_hooks.h are (each layer's
 * layer_hooks.cpp). Installed before main runs and never changed
 * afterwards; read without a lock.
 */
#ifndef VELMORA_RUNTIME_HOOKS_H
#define VELMORA_RUNTIME_HOOKS_H

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "velmora/kqstr.h"

struct fdesc;
struct vdesc;

namespace velmora::hooks {

// Releasing what a BASIC value of a kind holds (rel_var): the layer that
// makes values of the kind (files, select lists, sequential files,
// subroutine references, HTTP and SOAP requests, sockets, messaging
// sessions, security contexts, XML documents and maps) installs its
// release, which the value reaches already marked unassigned; a kind
// nobody installed releases nothing.
using ValueRelease = void (*)(vdesc *value);
void install_value_release(unsigned char kind, ValueRelease release);
ValueRelease value_release(unsigned char kind);

// The file access of the conversions (TRANS and its cache, the A
// correlative's dictionary references): the file layer installs its
// routines; until then no file opens and the VOC is none.
struct FileAccess {
  int (*open_file)(fdesc *fd, int qual_len, const char *qual, int name_len, const char *name) = nullptr;
  char *(*key_file)(fdesc *voc, int qual_len, const char *qual, int name_len, const char *name,
                    int *keyword) = nullptr;
  int (*open)(fdesc *fd, char *path, int *status, int flags) = nullptr;
  STR (*read)(fdesc *fd, STR id, int *status) = nullptr;
  void (*close)(fdesc *fd) = nullptr;
  fdesc *(*voc)() = nullptr;
};
void install(const FileAccess &access);
const FileAccess &file_access();

// The symbol table's reads of an object's stream, which may be a file on
// another host: the network services install theirs; until then the
// stream is a local one.
struct ObjectStreams {
  int (*seek)(FILE *stream, int64_t offset, int whence) = nullptr;
  int64_t (*tell)(FILE *stream) = nullptr;
  size_t (*read)(void *buffer, size_t size, size_t count, FILE *stream) = nullptr;
};
void install(const ObjectStreams &streams);
const ObjectStreams &object_streams();

} // namespace velmora::hooks

#endif
