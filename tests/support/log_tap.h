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

// The text of a plain write of key and data (log id 1000, no transaction)
// as the record builder makes it.
std::string record_text(const std::string &key, const std::string &data);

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
  // From now on the tap completes the writes of the records up to the n-th
  // structure-change record (opcode 13) it has seen, not beyond: a writer
  // that waits for the completion of a later structure-change record waits
  // for ever (as for a daemon that stopped writing). -1: no hold.
  void hold_completion_after(int structure_records) { hold_after_ = structure_records; }

private:
  void serve();
  void drain();
  // The log offset up to which writes are completed under the hold.
  std::uint32_t completed_up_to();
  std::string bytes_; // drained bytes, from log offset 512 on
  std::uint32_t cleared_ = 0;
  std::atomic<bool> serving_{false}; // the thread has started
  std::atomic<bool> stop_{false};
  std::atomic<int> hold_after_{-1};
  std::thread thread_;
};

} // namespace velmora::test
