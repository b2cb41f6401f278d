// What a step prints on the standard output (file descriptor 1), caught in
// a temporary file while the step runs.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace velmora::test {

template <class F> std::string printed_on_stdout(F fn) {
  std::fflush(stdout);
  char tmpl[] = "/tmp/velmora-stdout-XXXXXX";
  const int fd = mkstemp(tmpl);
  const int saved = dup(1);
  dup2(fd, 1);
  fn();
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out;
  char buf[4096];
  ssize_t n;
  lseek(fd, 0, SEEK_SET);
  while ((n = read(fd, buf, sizeof buf)) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  close(fd);
  unlink(tmpl);
  return out;
}

} // namespace velmora::test
