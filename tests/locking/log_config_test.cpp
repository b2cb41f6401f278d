// The log configuration: the directory records, the next log number taken
// by concurrent sessions, the switches and archive devices, and the status
// records of the logs.
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "test_home.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errlayer.h"
#include "velmora/fdesc.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/session.h"

namespace {

// Reads the home from the shared segment, so it may only be called once the engine is attached.
// Callers append a file name directly, with no separator added in between.
std::string home_path() {
  return velmora::ms_home(DBshmseg);
}

// Wraps the string's bytes without copying them. The STR is good only while `v` lives and is
// unchanged; a temporary passed in lasts until the end of the calling statement.
STR s(const std::string &v) {
  return STR{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()))};
}

// Copies by length, so mark bytes and zero bytes survive. A length of zero or less gives ""
// without touching the data pointer, and the caller still has to free `v.data`.
std::string text(STR v) {
  std::string out =
      v.length > 0 ? std::string(reinterpret_cast<char *>(v.data), static_cast<size_t>(v.length)) : "";
  return out;
}

// A record of one of the home's files, "" when missing.
std::string record(const char *file, const std::string &id) {
  fdesc fd{};
  const std::string path = home_path() + file;
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  if (!DBopen(&fd, p, &status, 0)) {
    KQfree(p);
    // Differs from the "" of a missing record, so a failed comparison shows which of the two
    // happened.
    return "<no file>";
  }
  STR r = DBread(&fd, s(id), &status);
  // The text is copied out before the buffer it came from is freed.
  std::string out = status == 0 ? text(r) : "";
  KQfree(r.data);
  DBclose(&fd);
  return out;
}

// With empty `dict_records` the directory file is still written, but without LOG.NEXT.
void make_files(const std::string &dict_records) {
  velmora::test::HashedFileSpec spec;
  spec.modulus = 3;
  velmora::test::RecordFileWriter dict(home_path() + "D_KQ_LOGS", spec);
  if (!dict_records.empty()) dict.add("LOG.NEXT", dict_records);
  dict.write();
  velmora::test::RecordFileWriter data(home_path() + "KQ_LOGS", spec);
  // The fields are "1", "2", two empty ones, the size 4096 and the status C. The literals are
  // split after each mark because a hex escape takes in every hex digit that follows, so "\xFE"
  // directly before 4096 or C would be read as one longer escape.
  data.add("4", "1\xFE"
                "2\xFE\xFE\xFE"
                "4096\xFE"
                "C");
  data.add("5", "\xFE\xFE\xFE\xFE"
                "4096\xFE"
                "A");
  data.write();
}

// Failures recorded in the child process do not reach the parent's test result, so the exit code
// carries them: 2 for no engine, 1 for a failed expectation, 0 for success. A failed ASSERT only
// leaves `body`, and HasFailure still turns it into 1.
template <class F> void in_engine(F body) {
  const int rc = velmora::test::run_in_child([&] {
    velmora::test::AttachedEngine eng;
    if (!eng.ok()) return 2;
    Warnmode = 1;
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}

TEST(LogConfig, DirectoryRecordsAndSwitchesAreMadeWhenMissing) {
  in_engine([] {
    make_files("");
    int status = -1;
    // Missing records: the log directory is an error, the raw directory means file logs.
    STR dir = LG_log_dir_path(STR{0, nullptr}, 1, &status);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(last_msgno(), 87232);
    KQfree(dir.data);
    STR raw = LG_log_dir_rawpath(STR{0, nullptr}, 1, &status);
    EXPECT_EQ(status, 2);
    KQfree(raw.data);
    // Writing makes the record with field 1 "X".
    LG_log_dir_path(s("/var/logs"), 0, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(record("D_KQ_LOGS", "LOGS.DIR"), "X\xFE/var/logs");
    dir = LG_log_dir_path(STR{0, nullptr}, 1, &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(text(dir), "/var/logs");
    KQfree(dir.data);
    char *path = LG_log_path(12, &status);
    ASSERT_NE(path, nullptr);
    EXPECT_STREQ(path, "/var/logs/lg12");
    KQfree(path);

    int bits = -1;
    EXPECT_EQ(LG_get_logging_attr(&bits), -1) << "no switch records yet";
    // The first argument picks the switch and the second its value. Switch 1 is kept in the
    // ARCHIVE record; there is no switch 2, so that call fails.
    EXPECT_EQ(LG_set_switches(1, 1), 0);
    EXPECT_EQ(LG_set_switches(0, 0), 0);
    EXPECT_EQ(LG_set_switches(2, 1), -1);
    EXPECT_EQ(record("D_KQ_LOGS", "ARCHIVE"), "X\xFETRUE");
    EXPECT_EQ(LG_get_logging_attr(&bits), 0);
    EXPECT_EQ(bits, 1);
    const std::string devices = "TAPE1\xFDTAPE2";
    // The flag runs opposite to the one of LG_log_dir_path: here 1 stores and 0 reads. The devices
    // go into field 3 as two values parted by \xFD, and the TRUE in field 2 stays.
    LG_archive_devices(s(devices), 1);
    EXPECT_EQ(record("D_KQ_LOGS", "ARCHIVE"), "X\xFETRUE\xFE" + devices);
    STR got = LG_archive_devices(STR{0, nullptr}, 0);
    EXPECT_EQ(text(got), devices);
    KQfree(got.data);
    EXPECT_EQ(LG_set_switches(0, 1), 0);
    EXPECT_EQ(LG_get_logging_attr(&bits), 0);
    // Archiving alone gave 1; turning switch 0 on adds 2 and 4, 7 in all.
    EXPECT_EQ(bits, 1 | 2 | 4);
  });
}

TEST(LogConfig, ConcurrentSessionsTakeDifferentLogNumbers) {
  in_engine([] {
    make_files("\xFE"
               "1");
    int32_t prev = 0;
    EXPECT_EQ(LG_read_lognext(&prev), 0);
    // LG_read_lognext gives the number before the stored next one: 1 is stored, so 0 comes back.
    EXPECT_EQ(prev, 0);
    constexpr int kProcs = 4, kEach = 10;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::vector<pid_t> kids;
    for (int p = 0; p < kProcs; ++p) {
      kids.push_back(velmora::test::start_child([&] {
        // Each child attaches as a session of its own; 97 and 96 tell a failed attach from a
        // failed pipe write.
        if (shminit(1) != 0) return 97;
        for (int i = 0; i < kEach; ++i) {
          const int n = LG_get_log_next();
          // Writes this small are atomic on a pipe, so numbers from different children never mix.
          if (write(fds[1], &n, sizeof n) != sizeof n) return 96;
        }
        return 0;
      }));
    }
    // The children are reaped before anything is read, which works because their 40 ints fit into
    // the pipe's buffer. Much larger counts would block the writers and hang the test.
    for (pid_t k : kids)
      EXPECT_EQ(velmora::test::wait_exit(k), 0);
    // While the parent holds a write end, read() never reports end of file and the loop below
    // would not finish.
    close(fds[1]);
    std::set<int> seen;
    int n = 0;
    while (read(fds[0], &n, sizeof n) == sizeof n)
      EXPECT_TRUE(seen.insert(n).second) << n << " given twice";
    close(fds[0]);
    // Forty different numbers with smallest 1 and largest 40 leave no room for a gap.
    EXPECT_EQ(seen.size(), static_cast<size_t>(kProcs * kEach));
    EXPECT_EQ(*seen.begin(), 1);
    EXPECT_EQ(*seen.rbegin(), kProcs * kEach);
    EXPECT_EQ(LG_read_lognext(&prev), 0);
    EXPECT_EQ(prev, kProcs * kEach);
  });
}

TEST(LogConfig, StatusLettersSetTheirDatesAndTimes) {
  in_engine([] {
    make_files("");
    int32_t day = 0, secs = 0;
    todaytime(&day, &secs);
    // "S" on a current log makes it full and sets the finishing date and time.
    ASSERT_EQ(LG_update_kqlogs(4, "S"), 0);
    const std::string r4 = record("KQ_LOGS", "4");
    EXPECT_EQ(r4.substr(0, 4), "1\xFE"
                               "2\xFE");
    // The marks on both sides make the day match a whole field, not digits inside another one.
    EXPECT_NE(r4.find("\xFE" + std::to_string(day) + "\xFE"), std::string::npos) << r4;
    // The last seven bytes are a mark, the four digits of 4096, a mark and the new status letter.
    EXPECT_EQ(r4.substr(r4.size() - 7), "\xFE"
                                        "4096\xFE"
                                        "F");
    // "S" on a log that is not current changes nothing.
    ASSERT_EQ(LG_update_kqlogs(5, "S"), 0);
    EXPECT_EQ(record("KQ_LOGS", "5"), "\xFE\xFE\xFE\xFE"
                                      "4096\xFE"
                                      "A");
    // "C" sets the current date and time.
    ASSERT_EQ(LG_update_kqlogs(5, "C"), 0);
    const std::string r5 = record("KQ_LOGS", "5");
    // The current date is field 1, so the record must begin with the day and a mark.
    EXPECT_EQ(r5.substr(0, std::to_string(day).size() + 1), std::to_string(day) + "\xFE");
    EXPECT_EQ(r5.back(), 'C');
    // "A" empties them again.
    ASSERT_EQ(LG_update_kqlogs(5, "A"), 0);
    EXPECT_EQ(record("KQ_LOGS", "5"), "\xFE\xFE\xFE\xFE"
                                      "4096\xFE"
                                      "A");
    // A missing status record: 87243 (not on tape).
    EXPECT_EQ(LG_update_kqlogs(9, "F"), -1);
    EXPECT_EQ(last_msgno(), 87257);

    // A data file's checkpoint word and its logging flags; a missing file is -1.
    const std::string file = home_path() + "KQ_LOGS";
    EXPECT_EQ(LG_file_chkp(s(file)), 0);
    EXPECT_EQ(LG_file_tlflags(s(file)), 0);
    EXPECT_EQ(LG_file_chkp(s(file + ".none")), -1);
    EXPECT_EQ(LG_file_tlflags(s(file + ".none")), -1);
  });
}

} // namespace
