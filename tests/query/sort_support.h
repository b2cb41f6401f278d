// A sort as the query engine drives it: an attached engine whose
// configuration words set the run size, branching and the external
// program; items of one key each ("key", field mark, two segment marks,
// id, newline) handed to qinsert; the sorted ids read back from Outselptr.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "velmora/kqconfig.h"
#include "velmora/mainseg.h"
#include "velmora/select.h"

extern "C" unsigned char *DBshmseg;
extern "C" char dbsortname[300];

namespace velmora::query {
std::string temp_folder();
pid_t sort_program_pid();
} // namespace velmora::query

class SortTest : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(engine_.ok());
    config(KQC_QSRUNSZ, 4);
    config(KQC_QSBRNCH, 2);
    config(KQC_KQTSORT, 0);
    // Work files go to a folder of the test's own.
    temp_ = engine_.home().root() + "/sorttmp";
    std::filesystem::create_directory(temp_);
    std::memset(velmora::ms_config_text(DBshmseg, KQC_KQTEMP), 0, 128);
    std::memcpy(velmora::ms_config_text(DBshmseg, KQC_KQTEMP), temp_.data(), temp_.size());
    std::snprintf(dbsortname, sizeof dbsortname, "%s/sortXXXXXXXXXXXX", temp_.c_str());
    SELinit(&out_);
  }
  void TearDown() override {
    while (srtkey_open_ > 0) {
      sortfin();
      --srtkey_open_;
    }
    SELclose(&out_);
    // The output list was this fixture's: no later test may read it.
    if (Outselptr == &out_) Outselptr = nullptr;
    dbsortname[0] = '\0';
  }
  void config(kqconfig_word word, uint32_t v) { velmora::ms_set_config_word(DBshmseg, word, v); }
  // Opens a sort of one key into out_.
  void open(bool left, bool ascending = true, int type = 0) {
    sortinit();
    ++srtkey_open_;
    srtkey = 1;
    Qjust[0] = left ? 1 : 0;
    Qdir[0] = ascending ? 1 : 0;
    Qcomptype[0] = type;
    Outselptr = &out_;
  }
  static void insert(const std::string &key, const std::string &id) {
    std::string item = key + "\xFE\xFF\xFF" + id + "\n";
    auto *p = static_cast<unsigned char *>(KQmalloc(item.size()));
    std::memcpy(p, item.data(), item.size());
    qinsert(static_cast<int32_t>(item.size()), p);
  }
  std::vector<std::string> finish() {
    qinsert(0, nullptr);
    return read(Outselptr);
  }
  static std::vector<std::string> read(sellist *l) {
    std::vector<std::string> out;
    for (;;) {
      int32_t f, v, s, status;
      STR id = readnext(l, &f, &v, &s, &status, nullptr, nullptr);
      std::string text(reinterpret_cast<char *>(id.data), static_cast<size_t>(id.length));
      KQfree(id.data);
      if (status != 0) break;
      out.push_back(text);
    }
    return out;
  }
  void close() {
    sortfin();
    --srtkey_open_;
  }
  // Run files left in the temporary folder.
  int run_files() const {
    int n = 0;
    for (auto &e : std::filesystem::directory_iterator(temp_))
      if (e.path().filename().string().rfind("sort", 0) == 0) ++n;
    return n;
  }

  velmora::test::AttachedEngine engine_;
  std::string temp_;
  sellist out_;
  int srtkey_open_ = 0;
};
