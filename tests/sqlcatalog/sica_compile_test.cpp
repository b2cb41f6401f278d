// CHECK constraint compilation through a stand-in dictionary compiler in
// the home's bin folder: the code is the work file's whole content; no work
// file (or an empty one) gives warning 20220; a missing compiler fails; two
// processes compiling at once use two work files and leave none behind.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "sica_support.h"
#include "temp_dir.h"
#include "velmora/errors.h"
#include "velmora/service.h"
#include "velmora/session.h"

using namespace velmora::test;

namespace {

// The stand-in: logs its work file, then writes the expression as the code
// ("write"), writes nothing ("none"), or removes the work file ("remove").
void install_compiler(const std::string &home, const std::string &mode, double pause = 0) {
  const std::string path = home + "/bin/cdict";
  std::ofstream out(path);
  out << "#!/bin/sh\n"
      << "[ \"$1\" = -I ] || exit 2\n"
      << "echo \"$3 $2\" >> \"" << home << "/cdict.log\"\n";
  if (pause > 0) out << "sleep " << pause << "\n";
  if (mode == "write") out << "printf '%s' \"$4\" > \"$3\"\n";
  if (mode == "remove") out << "rm -f \"$3\"\n";
  out.close();
  ::chmod(path.c_str(), 0755);
}

std::set<std::string> work_files(const std::string &dir) {
  std::set<std::string> out;
  for (const auto &e : std::filesystem::directory_iterator(dir))
    out.insert(e.path().filename().string());
  return out;
}

std::string config_for(const TempDir &tmp) {
  return "KQTEMP " + tmp.str() + "\n";
}

sicacons constraint(const char *text) {
  return sicacons{const_cast<char *>("CK"), nullptr, const_cast<char *>(text), nullptr, 0};
}

TEST(SicaCompile, TheCodeIsTheWorkFile) {
  TempDir tmp("velmora-compile");
  const std::string config = config_for(tmp);
  in_engine(
      [&](AttachedEngine &eng) {
        const std::string home = eng.home().home();
        install_compiler(home, "write");
        sicacons c = constraint("QTY > 0 AND QTY < 100");
        EXPECT_EQ(DBcompile_sica_constraint("T1", &c, 0), &c);
        EXPECT_EQ(c.codelen, 21);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(c.code), 21), "QTY > 0 AND QTY < 100");
        KQfree(c.code);
        // The compiler was given the table and a work file of the temporary folder.
        const std::string log = TempDir::read(home + "/cdict.log");
        EXPECT_EQ(log.rfind(tmp.str() + "/compcon", 0), 0u) << log;
        EXPECT_NE(log.find(" T1\n"), std::string::npos) << log;
        EXPECT_TRUE(work_files(tmp.str()).empty());

        // Adding a constraint without code compiles it; with code it does not.
        Sica rec(DBcreate_sica(0, "S", "T1"));
        sicacons fresh = constraint("N > 1");
        rec.apply(DBadd_sica_constraint(rec.get(), &fresh));
        EXPECT_EQ(fresh.codelen, 5);
        KQfree(fresh.code);
        unsigned char mine[] = {9, 9};
        sicacons ready{nullptr, nullptr, const_cast<char *>("N > 2"), mine, 2};
        rec.apply(DBadd_sica_constraint(rec.get(), &ready));
        EXPECT_EQ(ready.code, mine);
        EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1);
        const std::string after = TempDir::read(home + "/cdict.log");
        EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 2)
            << "compiled once more, for the one without code:\n"
            << after;
        EXPECT_EQ(SICA_RC(DBcompile_sica_constraint("T1", nullptr, 1)), 0);
        sicacons empty = constraint("");
        EXPECT_EQ(SICA_RC(DBcompile_sica_constraint("T1", &empty, 1)), -1);
      },
      config);
}

TEST(SicaCompile, NoCodeIsAFailureWithItsWarning) {
  TempDir tmp("velmora-compile");
  const std::string config = config_for(tmp);
  in_engine(
      [&](AttachedEngine &eng) {
        const std::string home = eng.home().home();
        for (const char *mode : {"none", "remove"}) {
          install_compiler(home, mode);
          sicacons c = constraint("A = 1");
          EXPECT_EQ(SICA_RC(DBcompile_sica_constraint("T1", &c, 1)), -2) << mode;
          EXPECT_EQ(velmora::last_message_number(), KQMSG_CHECK_NO_CODE) << mode;
          EXPECT_EQ(c.code, nullptr);
          EXPECT_TRUE(work_files(tmp.str()).empty()) << mode;
          // The editing routine stops with -2 and leaves the record.
          Sica rec(DBcreate_sica(0, "S", "T1"));
          EXPECT_EQ(SICA_RC(DBadd_sica_constraint(rec.get(), &c)), -2);
        }
        std::filesystem::remove(home + "/bin/cdict");
        sicacons c = constraint("A = 1");
        EXPECT_EQ(SICA_RC(DBcompile_sica_constraint("T1", &c, 1)), -2) << "no compiler";
        EXPECT_TRUE(work_files(tmp.str()).empty());
      },
      config);
}

void two_compilers(const TestHome &home, const TempDir &tmp) {
  install_compiler(home.home(), "write", 0.5);
  pid_t kids[2];
  for (int i = 0; i < 2; ++i) {
    kids[i] = start_child([i] {
      if (velmora_attach() != 1 || shminit(1) != 0) return 2;
      const std::string text = "COLUMN_" + std::to_string(i) + " > 0";
      sicacons c = constraint(text.c_str());
      const bool ok = DBcompile_sica_constraint("T1", &c, 1) == &c &&
                      c.codelen == static_cast<int>(text.size()) &&
                      std::string(reinterpret_cast<char *>(c.code), text.size()) == text;
      KQfree(c.code);
      velmora_detach();
      return ok ? 0 : 1;
    });
  }
  for (pid_t k : kids)
    EXPECT_EQ(wait_exit(k), 0);
  std::istringstream log(TempDir::read(home.home() + "/cdict.log"));
  std::set<std::string> used;
  for (std::string line; std::getline(log, line);)
    used.insert(line.substr(0, line.find(' ')));
  EXPECT_EQ(used.size(), 2u) << "one work file each";
  EXPECT_TRUE(work_files(tmp.str()).empty()) << "none left behind";
}

TEST(SicaCompile, TwoProcessesCompilingAtOnceUseTwoWorkFiles) {
  // The installation is made in a process of its own, so that its
  // environment stays there.
  EXPECT_EQ(run_in_child([] {
              TempDir tmp("velmora-compile");
              TestHome home(config_for(tmp));
              two_compilers(home, tmp);
              return ::testing::Test::HasFailure() ? 1 : 0;
            }),
            0);
}

} // namespace
