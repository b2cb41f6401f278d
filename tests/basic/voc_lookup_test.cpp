// Programs found through the account's VOC: a catalogued-program record
// (V ... B) naming a global catalogue entry or an object path, in a child
// process attached to an engine of its own with the account's VOC open.
#include "attached_engine.h"
#include "hashed_file_writer.h"
#include "object_assembler.h"
#include "temp_dir.h"
#include "test_home.h"

#include "../../basic/machine_internal.h"
#include "velmora/dbclose.h"
#include "velmora/errlayer.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

extern char **environ;

using namespace velmora::test;
using A = ObjectAssembler;
using velmora::filewriter::HashedFileSpec;
using velmora::filewriter::RecordFileWriter;

namespace {

std::vector<unsigned char> answer_program(int32_t value) {
  A a;
  auto x = a.arg();
  a.op(OP_MOVE, {A::in(a.const_int(value)), A::in(x)});
  a.op(OP_RETURN);
  return a.build();
}

// Loads name through loadsub (no caller directory) and runs it: its answer,
// or -1 when it does not load.
int answer_of(const char *name) {
  int value = -1;
  velmora::catch_fatal(LAYER_COMMAND, [&] {
    progdesc *p = nullptr;
    int kind = 0;
    if (loadsub(static_cast<int>(std::strlen(name)), name, nullptr, &p, &kind) != 0) return;
    vdesc arg{};
    vdesc *args[] = {&arg};
    velmora::execute(p, 0, nullptr, args, 0);
    value = arg.w0.ival;
  });
  return value;
}

} // namespace

TEST(VocLookup, CataloguedProgramRecordsNameTheCatalogueOrAnObjectPath) {
  const int rc = run_in_child([] {
    AttachedEngine eng;
    if (!eng.ok()) return 2;
    Warnmode = 1;
    TempDir acct("velmora-basic-acct");
    // A global catalogue entry, and an object file in the account.
    if (!velmora::basic::write_catalogue_entry(eng.home().home(), "*CAT", answer_program(31)).empty())
      return 3;
    write_file(acct.str() + "/LOCAL.O", answer_program(32));
    RecordFileWriter voc(acct.str() + "/VOC", HashedFileSpec{});
    voc.add("VIAPATH", "V\xFE" + acct.str() +
                           "/LOCAL.O\xFE"
                           "B");
    voc.add("LOWER", "v\xFE" + acct.str() +
                         "/LOCAL.O\xFE"
                         "B");
    voc.add("NOTBASIC", "V\xFE" + acct.str() +
                            "/LOCAL.O\xFE"
                            "X");
    voc.add("AFILE", "F\xFE"
                     "AFILE\xFE"
                     "D_AFILE");
    voc.write();
    if (chdir(acct.str().c_str()) != 0) return 4;
    // The catalogue tool writes the catalogued program's record into the VOC.
    std::string tool = std::string(VELMORA_BUILD_DIR) + "/tools/kqcatalog";
    std::string a1 = "-voc", a2 = "VIACAT", a3 = "*CAT";
    char *argv[] = {tool.data(), a1.data(), a2.data(), a3.data(), nullptr};
    pid_t pid = 0;
    if (posix_spawn(&pid, tool.c_str(), nullptr, nullptr, argv, environ) != 0) return 5;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 5;
    if (DBopenvoc(&VOC) != 1) return 6;
    int failures = 0;
    auto expect = [&](const char *name, int want) {
      const int got = answer_of(name);
      if (got != want) {
        std::fprintf(stderr, "%s: %d, expected %d\n", name, got, want);
        ++failures;
      }
    };
    expect("VIACAT", 31);
    expect("VIAPATH", 32);
    expect("LOWER", 32);
    expect("NOTBASIC", -1);
    expect("AFILE", -1);
    expect("MISSING", -1);
    if (last_msgno() != KQMSG_PROGRAM_NOT_FOUND) ++failures;
    return failures == 0 ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
}
