// An engine of its own for run-time tests that read files: a child process
// attached to a temporary installation, an account folder whose VOC names
// files made with do_mkdb, and records written through the file layer.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "rt_helpers.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/filecreate.h"
#include "velmora/trans.h"

namespace rt_engine {

using namespace velmora::test;

inline STR str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Writes records (marks written as in rt_helpers) through the file layer
// into the file the VOC names; qual "DICT" for its dictionary.
inline void write_records(const std::string &name,
                          std::initializer_list<std::pair<std::string, std::string>> recs,
                          const std::string &qual = "") {
  fdesc fd{};
  ASSERT_EQ(DBopenfile(&fd, static_cast<int>(qual.size()), qual.c_str(), static_cast<int>(name.size()),
                       name.c_str()),
            0)
      << name;
  for (const auto &[id, rec] : recs) {
    int st = 0;
    const std::string r = rt_test::marks(rec);
    EXPECT_EQ(DBwrite(&fd, str(id), str(r), 0, &st), 0) << id;
  }
  DBclose(&fd);
}

// An account with a VOC naming files; each file and its dictionary (D_name)
// are made with do_mkdb. The account becomes the current folder.
inline void make_account(const TempDir &acct, const std::vector<std::string> &files) {
  RecordFileWriter voc(acct.str() + "/VOC", HashedFileSpec{});
  for (const auto &f : files)
    voc.add(f, "F\xFE" + f +
                   "\xFE"
                   "D_" +
                   f);
  voc.add("NOFILE", "F\xFENOFILE.DATA\xFE"
                    "D_NOFILE");
  voc.write();
  for (const auto &f : files)
    for (const std::string &path : {acct.str() + "/" + f, acct.str() + "/D_" + f})
      ASSERT_EQ(do_mkdb(path.c_str(), 2, 3, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, 0), 0);
  ASSERT_EQ(chdir(acct.str().c_str()), 0);
  ASSERT_EQ(DBopenvoc(&VOC), 1);
}

// Runs body in a child process attached to an engine of its own.
template <class F> void in_engine(F body) {
  const int rc = run_in_child([&] {
    AttachedEngine eng;
    if (!eng.ok()) return 2;
    Warnmode = 1; // warnings only record their number
    body();
    transclear();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}

} // namespace rt_engine
