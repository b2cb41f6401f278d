// A whole session through kqsh from a script: a fresh account whose VOC is
// made from the demo template plus the session's own records
// (tests/e2e/<name>.records) runs <name>.script, and the screen text comes
// back with the account's folder shown as <ACCOUNT>.
#pragma once

#include "program_run.h"
#include "temp_dir.h"
#include "test_home.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>

namespace velmora::test {

inline void write_text_file(const std::string &path, const std::string &text) {
  FILE *f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

// Makes the home's vocabularies as the engine's set-up makes them
// (scripts/home-files.sh: DICT.DICT and the template vocabulary NEWACC);
// the VOC records an account points to them with.
inline std::string make_home_files(const TestHome &home) {
  const std::string source = VELMORA_SOURCE_DIR, build = VELMORA_BUILD_DIR;
  TempDir io;
  write_text_file(io.str() + "/empty", "");
  const std::string out = io.str() + "/records";
  EXPECT_EQ(run_program("/bin/sh", source + "/scripts/home-files.sh", home.home(), io.str() + "/empty", out, "",
                        {home.home(), build + "/hosts/kqmkvoc", source + "/command/voc_template.tsv"}),
            0)
      << TempDir::read(out);
  return TempDir::read(out);
}

// Makes the account's VOC in folder from the demo template, the records
// of tests/e2e/<records>.records and the extra records given.
inline void make_demo_account(const std::string &folder, const std::string &records, const std::string &extra = "") {
  const std::string source = VELMORA_SOURCE_DIR, build = VELMORA_BUILD_DIR;
  TempDir io;
  const std::string list = io.str() + "/records", out = io.str() + "/out";
  write_text_file(list, TempDir::read(source + "/command/voc_template.tsv") +
                            TempDir::read(source + "/tests/e2e/" + records + ".records") + extra);
  ASSERT_EQ(run_program(build + "/hosts/kqmkvoc", folder + "/VOC", folder, list, out), 0) << TempDir::read(out);
}

// Makes an account in folder holding the demo query files: the files
// scripts/demo-files.sh makes there and the VOC lines it prints, which
// join the demo template in the account's VOC.
inline void make_demo_query_account(const std::string &folder) {
  const std::string source = VELMORA_SOURCE_DIR, build = VELMORA_BUILD_DIR;
  TempDir io;
  const std::string voc_lines = io.str() + "/voc_lines", records = io.str() + "/records", out = io.str() + "/out";
  write_text_file(io.str() + "/empty", "");
  ASSERT_EQ(run_program("/bin/sh", source + "/scripts/demo-files.sh", folder, io.str() + "/empty", voc_lines), 0);
  write_text_file(records, TempDir::read(source + "/command/voc_template.tsv") + TempDir::read(voc_lines));
  ASSERT_EQ(run_program(build + "/hosts/kqmkvoc", folder + "/VOC", folder, records, out), 0) << TempDir::read(out);
}

// Fills the account folder with the demo files (scripts/demo-files.sh makes
// its files in the folder it runs in).
inline void make_demo_files(const std::string &account) {
  TempDir io;
  write_text_file(io.str() + "/empty", "");
  ASSERT_EQ(run_program("/bin/sh", std::string(VELMORA_SOURCE_DIR) + "/scripts/demo-files.sh", account,
                        io.str() + "/empty", io.str() + "/out"),
            0);
}

// A default page heading shows the time and date it was printed at
// ("10:49:00PM  15 Dec 2026"): each becomes <TIME>.
inline void mask_heading_clock(std::string &screen) {
  static const std::regex clock("[0-9][0-9]:[0-9][0-9]:[0-9][0-9][AP]M  [0-9][0-9] [A-Z][a-z][a-z] [0-9]{4}");
  screen = std::regex_replace(screen, clock, "<TIME>");
}

// Runs the session <name>; setup (when given) prepares the home and the
// account folder first. The script comes from a file on standard input, or
// through a pipe when piped is set. The shell must end normally and leave
// no shared object behind.
inline void run_transcript(const std::string &name, std::string &screen,
                           const std::function<void(TestHome &, const std::string &account)> &setup = {},
                           const std::string &script = "", bool piped = false) {
  const std::string source = VELMORA_SOURCE_DIR, build = VELMORA_BUILD_DIR;
  TestHome home;
  std::filesystem::copy(source + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  TempDir account, io;
  make_demo_account(account.str(), name, make_home_files(home));
  if (setup) setup(home, account.str());
  const std::string out = io.str() + "/out", through_pipe = io.str() + "/through_pipe";
  const std::string input = script.empty() ? source + "/tests/e2e/" + name + ".script" : script;
  if (piped) write_text_file(through_pipe, "cat | '" + build + "/hosts/kqsh'\n");
  ASSERT_EQ(piped ? run_program("/bin/sh", through_pipe, account.str(), input, out)
                  : run_program(build + "/hosts/kqsh", "", account.str(), input, out),
            0)
      << TempDir::read(out);
  screen = TempDir::read(out);
  replace_all(screen, account.str(), "<ACCOUNT>");
  mask_heading_clock(screen);
  EXPECT_TRUE(home.shm_objects().empty());
}

// Runs the session <name> (as run_transcript does) and compares the screen
// with tests/e2e/<name>.expected.
inline void expect_transcript(const std::string &name,
                              const std::function<void(TestHome &, const std::string &account)> &setup = {}) {
  std::string screen;
  run_transcript(name, screen, setup);
  EXPECT_EQ(screen, TempDir::read(std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/" + name + ".expected"));
}

} // namespace velmora::test
