// The output diversion's state: the path and the two switches in the
// per-process segment, the stream in the print layer's process state.
#include "velmora/divert_out.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "print_internal.h"

namespace velmora {

using print::st;

namespace {

// Frees the arena copy of the path and closes this process's stream.
void drop_path_and_stream() {
  print::State &s = st();
  if (s.copy_file) std::fclose(s.copy_file);
  s.copy_file = nullptr;
  if (uint32_t addr = pp_word(PPS_COPY_PATH); addr != 0) Pfree(pp_ptr(addr));
  pp_set(PPS_COPY_PATH, 0);
}

// Stores path in the arena; false when the arena has no room.
bool store_path(const std::string &path) {
  if (!print_set_up()) Pinit();
  uint32_t addr = print::arena_copy_str(path.c_str());
  if (addr == 0) return false;
  pp_set(PPS_COPY_PATH, addr);
  return true;
}

} // namespace

DivertOut divert_out_state() {
  DivertOut d;
  if (uint32_t addr = pp_word(PPS_COPY_PATH); addr != 0)
    d.path = reinterpret_cast<const char *>(pp_ptr(addr));
  d.active = pp_int(PPS_COPY_ON) != 0;
  d.suppress = pp_int(PPS_COPY_ONLY) != 0;
  d.stream = st().copy_file;
  return d;
}

int divert_out_open(const std::string &path, bool truncate, bool active, bool suppress) {
  divert_out_close();
  int flags = O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | (truncate ? O_TRUNC : 0);
  int fd = ::open(path.c_str(), flags, 0666);
  if (fd < 0) return errno;
  FILE *f = ::fdopen(fd, "a");
  if (f == nullptr) {
    int e = errno;
    ::close(fd);
    return e;
  }
  if (!store_path(path)) {
    std::fclose(f);
    return ENOMEM;
  }
  st().copy_file = f;
  pp_set(PPS_COPY_ON, active ? 1 : 0);
  pp_set(PPS_COPY_ONLY, suppress ? 1 : 0);
  return 0;
}

void divert_out_close() {
  drop_path_and_stream();
  pp_set(PPS_COPY_ON, 0);
  pp_set(PPS_COPY_ONLY, 0);
}

bool divert_out_set_path(const std::string &path) {
  if (pp_word(PPS_COPY_PATH) == 0) return false;
  const DivertOut old = divert_out_state();
  drop_path_and_stream();
  if (store_path(path)) return true;
  store_path(old.path); // the old path is no longer than its own freed block
  return false;
}

void divert_out_set_active(bool active) {
  pp_set(PPS_COPY_ON, active ? 1 : 0);
}

void divert_out_set_suppress(bool suppress) {
  pp_set(PPS_COPY_ONLY, suppress ? 1 : 0);
}

void divert_out_write(const unsigned char *text, size_t length) {
  if (length == 0 || !pp_int(PPS_COPY_ON)) return;
  crt_write(static_cast<int>(length), text, 0);
}

} // namespace velmora
