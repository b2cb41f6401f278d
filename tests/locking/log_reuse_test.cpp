// Log file reuse: log 5 recycled as log 9 through the real configuration
// files, the refusals, and a reuse cut off by a crash at two points,
// finished by LG_recovery_reuse with the same end state as an uninterrupted
// reuse.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../locking/log/log_config_internal.h"
#include "attached_engine.h"
#include "log_config_support.h"
#include "hashed_file_builder.h"
#include "test_home.h"
#include "velmora/errlayer.h"
#include "velmora/le_coding.h"
#include "velmora/lglog.h"
#include "velmora/logreuse.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

namespace {

using velmora::load_le32;
using velmora::lgcfg::ConfigFile;
using velmora::lgcfg::Record;

constexpr std::uint32_t kLogSize = 4096;

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The log configuration: log directory dir, next log 9, log 5 in use
// (status "C", some records, header flags 0).
void configure(const std::string &dir) {
  velmora::test::write_log_config(dir, 9, {}, {{"5", "1\xFE"
                                                    "2\xFE\xFE\xFE"
                                                    "4096\xFE"
                                                    "C\xFE"
                                                    "0"}});
  ASSERT_EQ(LG_create_logfile(5, kLogSize), 0);
  lg_descriptor *d = nullptr;
  ASSERT_EQ(LG_open(5, &d), 0);
  d->flags = 0;
  d->last_record = 700;
  unsigned char header[LG_FILE_HEADER];
  ASSERT_EQ(LG_write_header(d, header), 0);
  const std::string records(600, 'r');
  ASSERT_EQ(pwrite(d->handle, records.data(), records.size(), 512), 600);
  ASSERT_EQ(LG_close(&d), 0);
}

Record config_record(const char *file, const std::string &id) {
  ConfigFile f(file);
  Record r;
  EXPECT_TRUE(f.ok());
  f.read(id, &r, false);
  return r;
}

// The end state of log 5 recycled as 9.
void expect_reused(const std::string &dir) {
  EXPECT_FALSE(std::filesystem::exists(dir + "/lg5"));
  const std::string lg9 = read_file(dir + "/lg9");
  ASSERT_EQ(lg9.size(), kLogSize);
  const auto *b = reinterpret_cast<const unsigned char *>(lg9.data());
  EXPECT_EQ(load_le32(b), LG_FILE_MAGIC);
  EXPECT_STREQ(lg9.c_str() + 4, "lg9");
  EXPECT_EQ(load_le32(b + 20), 9u);
  EXPECT_EQ(load_le32(b + 24), 0u) << "no last record";
  EXPECT_EQ(load_le32(b + 28), kLogSize);
  EXPECT_EQ(load_le32(b + 32), 1u) << "a fresh log";
  EXPECT_EQ(lg9.find_first_not_of('\0', LG_FILE_HEADER), std::string::npos) << "the records are zeroed";
  EXPECT_EQ(config_record("KQ_LOGS", "5").field(6), "R");
  const Record r9 = config_record("KQ_LOGS", "9");
  EXPECT_EQ(r9.field(5), "4096");
  EXPECT_EQ(r9.field(6), "A");
  EXPECT_EQ(r9.field(7), "0");
  EXPECT_EQ(config_record("D_KQ_LOGS", "LOG.NEXT").field(2), "10");
  const std::string state = read_file(dir + "/logreuse");
  ASSERT_EQ(state.size(), static_cast<std::size_t>(LG_REUSE_STATE_SIZE));
  EXPECT_EQ(load_le32(reinterpret_cast<const unsigned char *>(state.data())), LG_REUSE_MAGIC);
  EXPECT_EQ(state.substr(4, 8), std::string(8, '\0')) << "no reuse in progress";
}

template <class F> void in_engine(F body) {
  const int rc = velmora::test::run_in_child([&] {
    velmora::test::AttachedEngine eng;
    if (!eng.ok()) return 2;
    Warnmode = 1;
    body(eng.home().root() + "/logs");
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}

} // namespace

TEST(LogReuse, Log5BecomesLog9) {
  in_engine([](const std::string &dir) {
    configure(dir);
    ASSERT_EQ(LG_reuse(5, LG_REUSE_NORMAL), 0);
    expect_reused(dir);
  });
}

// Control-block flag 0x1 only marks the log full; a next number that is
// already a log file is refused; a fresh (never written) log is not
// recycled. Nothing else changes.
TEST(LogReuse, RefusalsChangeNothingElse) {
  in_engine([](const std::string &dir) {
    configure(dir);
    const std::string before = read_file(dir + "/lg5");
    lg_control *cb = velmora::lg::control();
    ASSERT_NE(cb, nullptr);
    velmora::lg::st(cb->flags, velmora::lg::ld(cb->flags) | LG_FLAG_MARK_FULL);
    EXPECT_EQ(LG_reuse(5, LG_REUSE_NORMAL), 0);
    velmora::lg::st(cb->flags, velmora::lg::ld(cb->flags) & ~LG_FLAG_MARK_FULL);
    EXPECT_EQ(config_record("KQ_LOGS", "5").field(6), "F");
    EXPECT_EQ(read_file(dir + "/lg5"), before);
    EXPECT_FALSE(std::filesystem::exists(dir + "/lg9"));

    ASSERT_EQ(LG_create_logfile(9, kLogSize), 0);
    const std::string nine = read_file(dir + "/lg9");
    EXPECT_EQ(LG_reuse(5, LG_REUSE_NORMAL), -1);
    EXPECT_EQ(read_file(dir + "/lg5"), before);
    EXPECT_EQ(read_file(dir + "/lg9"), nine);
    EXPECT_EQ(config_record("D_KQ_LOGS", "LOG.NEXT").field(2), "9");

    ASSERT_EQ(LG_create_logfile(6, kLogSize), 0);
    EXPECT_EQ(LG_reuse(6, LG_REUSE_NORMAL), -1) << "a fresh log";
    EXPECT_TRUE(std::filesystem::exists(dir + "/lg6"));
  });
}

// A reuse cut off after the rename (LOG.NEXT not yet moved), or after
// LOG.NEXT moved but before the state file was cleared: LG_recovery_reuse
// ends where the uninterrupted reuse ends. The test writes the files as the
// reuse leaves them at the crash point.
TEST(LogReuse, RecoveryFinishesAnInterruptedReuse) {
  for (int point : {1, 2}) {
    SCOPED_TRACE(point);
    in_engine([point](const std::string &dir) {
      configure(dir);
      // What the reuse writes up to the crash, step by step.
      lg_reuse_state state{};
      ASSERT_GE(LG_reuse_state_open(dir.c_str()), 0);
      state.old_number = 5;
      state.new_number = 9;
      {
        const std::string lg5 = read_file(dir + "/lg5");
        std::memcpy(state.header, lg5.data(), sizeof state.header);
      }
      ASSERT_EQ(LG_reuse_state_write(&state), 0);
      {
        ConfigFile data("KQ_LOGS");
        Record r5;
        ASSERT_TRUE(data.read("5", &r5, true));
        r5.set(6, "R");
        ASSERT_TRUE(data.write("5", r5));
      }
      lg_descriptor *d = nullptr;
      ASSERT_EQ(LG_open(5, &d), 0);
      d->number = 9;
      d->flags = 1;
      d->last_record = 0;
      unsigned char header[LG_FILE_HEADER];
      ASSERT_EQ(LG_write_header(d, header), 0);
      ASSERT_EQ(LG_close(&d), 0);
      ASSERT_EQ(std::rename((dir + "/lg5").c_str(), (dir + "/lg9").c_str()), 0);
      if (point == 2) {
        ConfigFile dict("D_KQ_LOGS");
        Record next;
        ASSERT_TRUE(dict.read("LOG.NEXT", &next, true));
        next.set(2, "10");
        ASSERT_TRUE(dict.write("LOG.NEXT", next));
      }
      ASSERT_EQ(LG_recovery_reuse(), 0);
      expect_reused(dir);
      EXPECT_EQ(LG_recovery_reuse(), 0) << "nothing left to finish";
      expect_reused(dir);
    });
  }
}
