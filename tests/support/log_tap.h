// An in-process stand-in of the log daemon for tests of code that logs:
// while it lives, logging is active (state 5) and a thread answers drain
// requests by taking the bytes out of the ring, so that the log writer runs
// as it does against the real daemon. records() parses everything appended
// since the tap started into the records' fields.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace velmora::test {

struct LoggedRecord {
  std::string key;
  std::string data;
  std::int32_t logid = 0;
  int op = 0;
  std::string transaction;       // "RSVD" for none
  std::uint32_t lsn[2] = {0, 0}; // log number and offset of the record
};

// Parses one record text into its fields; false when it is not whole.
bool parse_log_text(const std::string &text, LoggedRecord *out);

class LogTap {
public:
  // capacity: the log file size the writer checks records against.
  explicit LogTap(std::uint32_t capacity = 0x40000000u);
  ~LogTap();
  LogTap(const LogTap &) = delete;
  LogTap &operator=(const LogTap &) = delete;

  // Every record appended since the tap started, oldest first.
  std::vector<LoggedRecord> records();
  // Forgets the records seen so far.
  void clear();

private:
  void serve();
  void drain();
  std::string bytes_; // drained bytes, from log offset 512 on
  std::uint32_t cleared_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

} // namespace velmora::test
