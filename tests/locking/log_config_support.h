// The transaction log's configuration in the attached home, as the log
// tests write it: the dictionary "D_KQ_LOGS" (log directory, next log
// number, any further records) and the status file "KQ_LOGS"; and a log's
// records read back through the log layer.
#ifndef VELMORA_TESTS_LOG_CONFIG_SUPPORT_H
#define VELMORA_TESTS_LOG_CONFIG_SUPPORT_H

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "attached_engine.h"
#include "forked_process.h"
#include "hashed_file_builder.h"
#include "velmora/errlayer.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

namespace velmora::test {

using LogRecords = std::vector<std::pair<std::string, std::string>>;

// The home of the attached installation, ending in '/'.
inline std::string log_home() {
  return velmora::ms_home(DBshmseg);
}

// Log directory dir (made), next log next, the further dictionary records
// and the status records of the logs.
inline void write_log_config(const std::string &dir, int next, const LogRecords &more_dict = {},
                             const LogRecords &status = {}) {
  std::filesystem::create_directories(dir);
  HashedFileSpec spec;
  spec.modulus = 1;
  RecordFileWriter dict(log_home() + "D_KQ_LOGS", spec);
  dict.add("LOGS.DIR", "X\xFE" + dir);
  dict.add("LOG.NEXT", "\xFE" + std::to_string(next));
  for (const auto &[id, rec] : more_dict)
    dict.add(id, rec);
  dict.write();
  RecordFileWriter data(log_home() + "KQ_LOGS", spec);
  for (const auto &[id, rec] : status)
    data.add(id, rec);
  data.write();
}

// The part of a file that holds its header: a dynamic file's "DATA.30".
inline std::string data_part(const std::string &path, int type) {
  return type == 30 ? path + "/DATA.30" : path;
}

// Gives a file its log id (header field 60), as a registration does.
inline void stamp_log_id(const std::string &path, int type, unsigned char id) {
  const int h = ::open(data_part(path, type).c_str(), O_WRONLY);
  ASSERT_GE(h, 0);
  const unsigned char word[4] = {id, 0, 0, 0};
  EXPECT_EQ(pwrite(h, word, 4, 276), 4);
  ::close(h);
}

// The transaction-logging entry of one file (its data part) under log id
// `id`, in the attached home's "kqtl.entries".
inline void write_logged_file_entry(int id, const std::string &data_part) {
  std::ofstream(log_home() + "kqtl.entries", std::ios::binary) << id << "\tD\xFE\xFE"
                                                               << "0\xFE" << data_part << "\n";
}

// The log daemon of the build on log number `log`, without syncing.
inline pid_t start_log_daemon(int log) {
  const pid_t pid = fork();
  if (pid == 0) {
    unsetenv("VELMORA_PROCESS_GROUP");
    const std::string prog = std::string(VELMORA_BUILD_DIR) + "/hosts/kqlogd";
    const std::string n = std::to_string(log);
    execl(prog.c_str(), prog.c_str(), "-log", n.c_str(), "-nosync", static_cast<char *>(nullptr));
    _exit(127);
  }
  return pid;
}

// Runs body in a child process attached to an engine of its own (warnings
// only record their number), handing it the engine.
template <class F> void in_attached_engine(F body) {
  const int rc = run_in_child([&] {
    AttachedEngine eng;
    if (!eng.ok()) return 2;
    Warnmode = 1;
    body(eng);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}

// Reads log `number` from its first record: the records' texts, up to the
// first failure; *end receives the last LG_read result (-100: the log did
// not open).
inline std::vector<std::string> log_texts(int32_t number, int *end) {
  std::vector<std::string> out;
  lg_descriptor *d = nullptr;
  if (LG_open(number, &d) != 0) {
    *end = -100;
    return out;
  }
  for (;;) {
    unsigned char *text = nullptr;
    int32_t len = 0;
    uint32_t time = 0;
    *end = LG_read(d, &text, &len, 0xFF, &time);
    if (*end != 0) break;
    out.emplace_back(reinterpret_cast<char *>(text), static_cast<size_t>(len));
    KQfree(text);
  }
  LG_close(&d);
  return out;
}

} // namespace velmora::test

#endif
