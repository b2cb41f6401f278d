// The file access of the conversions and the symbol table's object
// streams (include/velmora/runtime_hooks.h): the file layer and the network
// services install their routines at load time. Until then no file opens,
// the VOC is none and an object's stream is read as a local one.
#include <cstdio>

#include "velmora/runtime_hooks.h"

namespace velmora::hooks {
namespace {

FileAccess &file_access_slot() {
  static FileAccess access{
      [](fdesc *, int, const char *, int, const char *) { return -1; },
      [](fdesc *, int, const char *, int, const char *, int *) -> char * { return nullptr; },
      [](fdesc *, char *, int *status, int) {
        *status = -1;
        return 0;
      },
      [](fdesc *, STR, int *status) {
        *status = -1;
        return STR{0, nullptr};
      },
      [](fdesc *) {},
      []() -> fdesc * { return nullptr; },
  };
  return access;
}

ObjectStreams &object_streams_slot() {
  static ObjectStreams streams{
      [](FILE *stream, int64_t offset, int whence) { return fseeko(stream, offset, whence); },
      [](FILE *stream) { return static_cast<int64_t>(ftello(stream)); },
      [](void *buffer, size_t size, size_t count, FILE *stream) { return fread(buffer, size, count, stream); },
  };
  return streams;
}

} // namespace

void install(const FileAccess &access) { file_access_slot() = access; }
const FileAccess &file_access() { return file_access_slot(); }
void install(const ObjectStreams &streams) { object_streams_slot() = streams; }
const ObjectStreams &object_streams() { return object_streams_slot(); }

} // namespace velmora::hooks
