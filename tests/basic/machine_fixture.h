// The fixture of the run-machine tests: a temporary folder for object files,
// a command layer whose printers record warnings with their arguments, and
// a clean program list, COMMON list and cache before and after each test.
#pragma once

#include "object_assembler.h"
#include "temp_dir.h"

#include "velmora/basic.h"
#include "velmora/conv.h"
#include "velmora/errlayer.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <functional>
#include <string>
#include <vector>

namespace velmora::test {

struct Warned {
  int msgno;
  std::string args; // the arguments the tests look at, comma separated
};

inline std::vector<Warned> *g_warned = nullptr;

// Records a message and the arguments of the messages tests look at.
inline int record_message(int, int msgno, va_list *ap) {
  std::string args;
  va_list a;
  va_copy(a, *ap);
  switch (msgno) {
  case KQMSG_OLD_VERSION: {
    args = va_arg(a, const char *);
    for (int i = 0; i < 4; ++i)
      args += "," + std::to_string(va_arg(a, int));
    break;
  }
  case KQMSG_PROGRAM_NOT_FOUND: {
    const STR *s = va_arg(a, const STR *);
    args.assign(reinterpret_cast<const char *>(s->data), static_cast<size_t>(s->length));
    break;
  }
  case KQMSG_COMMON_SIZE:
  case KQMSG_PROGRAM_LOAD_FAILED:
  case KQMSG_OPEN_FAILED:
  case KQMSG_CATDIR_OPEN:
  case KQMSG_NOT_MAIN:
  case KQMSG_UNASSIGNED_NAMED_NUM:
  case KQMSG_UNASSIGNED_NAMED_TEXT:
  case KQMSG_GCI_FAULT:
  case KQMSG_OUT_OF_MEMORY:
    args = va_arg(a, const char *);
    break;
  case KQMSG_OPCODE_REFUSED:
    args = std::to_string(va_arg(a, int));
    break;
  default:
    break;
  }
  va_end(a);
  if (g_warned) g_warned->push_back(Warned{msgno, args});
  return 0;
}

inline void reset_machine() {
  while (Proghead) {
    Proghead->use_count = 0;
    unloadprog(Proghead);
  }
  clearcommon_verb();
  progcache_limit = 0;
}

class MachineTest : public ::testing::Test {
protected:
  TempDir dir{"velmora-basic"};
  std::vector<Warned> warned;

  void SetUp() override {
    reset_machine();
    Flavor = FLAVOR_INFORMATION;
    g_warned = &warned;
  }
  void TearDown() override {
    reset_machine();
    g_warned = nullptr;
  }
  // Runs body inside a command layer that records messages; 0 or the
  // number of the fatal error that ended it.
  int run(const std::function<void()> &body) {
    try {
      ErrorLayer guard(LAYER_COMMAND, nullptr, record_message, record_message);
      body();
      return 0;
    } catch (const FatalError &e) {
      return e.msgno();
    }
  }
  std::string put(const std::string &name, const std::vector<unsigned char> &bytes) {
    const std::string path = dir.str() + "/" + name;
    write_file(path, bytes);
    return path;
  }
  // Writes the program into the folder, loads it by name and runs it with
  // the arguments; 0 or the fatal error that reached the caller's layer.
  int run_program(const std::string &name, const ObjectAssembler &a, std::vector<vdesc *> args,
                  int *result = nullptr) {
    put(name, a.build());
    return run([&] {
      progdesc *p = nullptr;
      int kind = 0;
      ASSERT_EQ(loadsub(static_cast<int>(name.size()), name.c_str(), dir.str().c_str(), &p, &kind), 0);
      const int r = velmora::execute(p, 0, nullptr, args.empty() ? nullptr : args.data(), 0);
      if (result) *result = r;
    });
  }
  bool warned_with(int msgno, const std::string &args = "*") const {
    for (const Warned &w : warned)
      if (w.msgno == msgno && (args == "*" || w.args == args)) return true;
    return false;
  }
};

} // namespace velmora::test
