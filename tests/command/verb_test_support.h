// Helpers of the verb tests: records built from fields, the return code of
// the last sentence, and running a sentence with what it shows captured.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <initializer_list>
#include <string>

#include "temp_dir.h"
#include "velmora/atvar.h"
#include "velmora/command.h"
#include "velmora/service.h"
#include "velmora/print.h"
#include "velmora/vdesc.h"

namespace velmora::test::verbs {

inline const std::string kAM = "\xFE";

// A record of the given fields.
inline std::string rec(std::initializer_list<std::string> fields) {
  std::string out;
  for (const auto &f : fields)
    out += (&f == fields.begin() ? "" : kAM) + f;
  return out;
}

// @SYSTEM.RETURN.CODE as a number; -999 when it holds none.
inline double return_code() {
  const vdesc &v = ATvar[AT_SYSTEM_RETURN_CODE];
  return v.type == VD_DOUBLE ? v.w0.dval : v.type == VD_INTEGER ? v.w0.ival : -999;
}

// Runs a sentence through the command processor.
inline void run(const std::string &text) {
  STR s{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size() + 1))};
  std::memcpy(s.data, text.data(), text.size());
  clexec(&s, 0);
  if (s.data && s.length > 0) KQfree(s.data);
}

// The engine's home gets the shipped message texts, so that what a verb
// shows can be compared as the user reads it.
inline void ship_messages() {
  std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                        std::string(getkqhome(1)) + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
}

// Puts a help program (one that does nothing) in the engine home's "bin",
// so that an unknown word typed at the prompt is offered help; its path.
inline std::string install_help_program() {
  const std::string bin = std::string(getkqhome(1)) + "/bin";
  std::filesystem::create_directories(bin);
  const std::string help = bin + "/help";
  FILE *f = std::fopen(help.c_str(), "w");
  std::fputs("#!/bin/sh\nexit 0\n", f);
  std::fclose(f);
  std::filesystem::permissions(help, std::filesystem::perms::owner_all);
  return help;
}

// What running the sentence shows on the terminal.
inline std::string shown_by(const std::string &sentence) {
  std::fflush(stdout);
  const int saved = dup(1);
  const int fd = open("screen.out", O_CREAT | O_TRUNC | O_WRONLY, 0600);
  dup2(fd, 1);
  close(fd);
  run(sentence);
  Pflush(0);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  return TempDir::read("screen.out");
}

} // namespace velmora::test::verbs
