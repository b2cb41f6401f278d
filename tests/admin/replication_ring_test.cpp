// The replication ring driven as the sessions and the draining daemon use
// it: records built by the hooks, read back by another process across the
// ring's end, writers waiting for room, and a writer that gives up when
// the draining process is gone.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "attached_engine.h"
#include "forked_process.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/replication.h"
#include "velmora/replication_tx.h"
#include "velmora/service.h"

namespace {

using velmora::load_le16;
using velmora::load_le32;
using velmora::test::AttachedEngine;

// An engine with replication on and a ring of two blocks (8192 bytes).
const char *const kTwoBlocks = "QDRMODE 1\nQDRBLKS 2\n";

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

struct Record {
  int rc = 0;
  unsigned op = 0, file = 0, length = 0, txno = 0, piece = 0, count = 0;
  std::string text;  // the key or the piece's data
  std::string data;  // a write's data (first or only piece)
};

Record read_record() {
  unsigned char buf[QDR_RECORD_MAX];
  Record r;
  r.rc = QDRread_data(buf);
  if (r.rc != 1) return r;
  r.op = load_le16(buf + QDR_OP);
  r.file = load_le32(buf + QDR_FILE);
  r.length = load_le32(buf + QDR_LENGTH);
  r.txno = load_le32(buf + QDR_TXNO);
  r.piece = load_le32(buf + QDR_PIECE);
  r.count = load_le32(buf + QDR_COUNT);
  r.text.assign(reinterpret_cast<char *>(buf + QDR_DATA), r.count);
  if (r.op == QDR_OP_WRITE && (r.piece == 0 || r.piece == 1)) {
    const uint32_t d = load_le32(buf + QDR_DATA + r.count);
    r.data.assign(reinterpret_cast<char *>(buf + QDR_DATA + 4 + r.count), d);
  }
  return r;
}

int write_record(uint32_t file, const std::string &key, const std::string &data) {
  return QDRlog_write(file, file, 0, QDR_OP_WRITE, view(key), view(data));
}

uint32_t ring_offset(mainseg_offset w) {
  return velmora::ms_word(DBshmseg, w) - velmora::ms_word(DBshmseg, MS_REPL_BUFFER);
}

TEST(ReplicationRing, RecordsArePiecedAtTheirLimits) {
  AttachedEngine engine("QDRMODE 1\nQDRBLKS 10\n");
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(read_record().rc, -1); // empty
  EXPECT_EQ(ring_offset(MS_REPL_READ), 0u);

  // 4064 - N bytes of data fit one record of exactly 4096 bytes.
  const std::string key = "KEY";
  ASSERT_EQ(write_record(7, key, std::string(4064 - key.size(), 'd')), 0);
  Record r = read_record();
  EXPECT_EQ(r.rc, 1);
  EXPECT_EQ(r.op, 4u);
  EXPECT_EQ(r.file, 7u);
  EXPECT_EQ(r.length, 4096u);
  EXPECT_EQ(r.piece, 0u);
  EXPECT_EQ(r.text, key);
  EXPECT_EQ(r.data.size(), 4064 - key.size());

  // One byte more gives a first piece and a last piece of one byte.
  ASSERT_EQ(write_record(7, key, std::string(4064 - key.size(), 'd') + "z"), 0);
  r = read_record();
  EXPECT_EQ(r.piece, 1u);
  EXPECT_EQ(r.length, 4096u);
  r = read_record();
  EXPECT_EQ(r.piece, QDR_LAST_PIECE);
  EXPECT_EQ(r.length, 29u);
  EXPECT_EQ(r.text, "z");

  // A long write: pieces 1, 2, 3, 4 and the last, in that order.
  ASSERT_EQ(write_record(9, "K", std::string(4063 + 3 * 4068 + 5, 'x')), 0);
  for (uint32_t want : {1u, 2u, 3u, 4u, QDR_LAST_PIECE}) {
    r = read_record();
    EXPECT_EQ(r.piece, want);
  }
  EXPECT_EQ(r.text.size(), 5u);

  // A delete is one record of the key; a transaction record carries its
  // list.
  ASSERT_EQ(QDRlog_delete(5, 5, 12, QDR_OP_DELETE, view("GONE")), 0);
  r = read_record();
  EXPECT_EQ(r.op, 5u);
  EXPECT_EQ(r.length, 32u);
  EXPECT_EQ(r.txno, 12u);
  EXPECT_EQ(r.text, "GONE");
  ASSERT_EQ(QDRlog_tx(0, 12, QDR_OP_TX_COMMITTED, view("5\xFE" "7")), 0);
  r = read_record();
  EXPECT_EQ(r.op, 2u);
  EXPECT_EQ(r.file, 0u);
  EXPECT_EQ(r.text, "5\xFE" "7");
  EXPECT_EQ(read_record().rc, -1);
  EXPECT_EQ(ring_offset(MS_REPL_READ), ring_offset(MS_REPL_WRITE));
}

TEST(ReplicationRing, ARecordAcrossTheEndIsReadWholeByAnotherProcess) {
  AttachedEngine engine(kTwoBlocks);
  ASSERT_TRUE(engine.ok());
  // 3000 + 3000 bytes used and read, so the next 4096 bytes cross the end.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(write_record(1, "k", std::string(3000 - 33, 'a')), 0);
    ASSERT_EQ(read_record().rc, 1);
  }
  std::string data;
  for (int i = 0; i < 4063; ++i)
    data += static_cast<char>('a' + i % 26);
  ASSERT_EQ(write_record(3, "k", data), 0);
  EXPECT_LT(ring_offset(MS_REPL_WRITE), ring_offset(MS_REPL_READ)); // wrapped
  const int rc = velmora::test::run_in_child([&] {
    Record r = read_record();
    return r.rc == 1 && r.length == 4096 && r.file == 3 && r.data == data ? 0 : 1;
  });
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(read_record().rc, -1);
}

TEST(ReplicationRing, AWriterWaitsUntilMoreThanTheRecordIsFree) {
  AttachedEngine engine(kTwoBlocks);
  ASSERT_TRUE(engine.ok());
  velmora::ms_set_word(DBshmseg, MS_QDRLOG_PID, static_cast<uint32_t>(getpid())); // the reader lives
  const std::string full(4063, 'f');
  // Free space one byte more than the record: it is written at once and
  // one byte stays free.
  ASSERT_EQ(write_record(1, "k", std::string(4062, 'a')), 0); // 4095 bytes
  ASSERT_EQ(write_record(1, "k", full), 0);                   // 4096 bytes
  EXPECT_EQ(ring_offset(MS_REPL_WRITE), 8191u);
  ASSERT_EQ(read_record().rc, 1);
  ASSERT_EQ(read_record().rc, 1);
  // Free space equal to the record: the writer waits for the reader.
  ASSERT_EQ(write_record(1, "k", full), 0);
  velmora::test::Pipe done;
  const pid_t writer = velmora::test::start_child([&] {
    const int rc = write_record(2, "k", full);
    done.send(rc);
    return rc == 0 ? 0 : 1;
  });
  sleep(2);
  EXPECT_EQ(ring_offset(MS_REPL_WRITE), 8191u + 4096u - 8192u) << "the writer did not wait";
  ASSERT_EQ(read_record().rc, 1);
  EXPECT_EQ(done.recv(), 0);
  EXPECT_EQ(velmora::test::wait_exit(writer), 0);
  const Record r = read_record();
  EXPECT_EQ(r.file, 2u);
  velmora::ms_set_word(DBshmseg, MS_QDRLOG_PID, 0);
}

TEST(ReplicationRing, WritersGiveUpWhenTheDrainingProcessIsGone) {
  AttachedEngine engine(kTwoBlocks);
  ASSERT_TRUE(engine.ok());
  const pid_t reader = fork();
  if (reader == 0) {
    pause();
    _exit(0);
  }
  velmora::ms_set_word(DBshmseg, MS_QDRLOG_PID, static_cast<uint32_t>(reader));
  const std::string full(4063, 'f');
  ASSERT_EQ(write_record(1, "k", full), 0);
  ASSERT_EQ(write_record(1, "k", std::string(4000, 'g')), 0); // the ring is nearly full
  kill(reader, SIGKILL);
  waitpid(reader, nullptr, 0);
  Warnmode = 1; // the give-up's warning only records its number
  const auto start = std::chrono::steady_clock::now();
  const pid_t first = velmora::test::start_child([&] { return write_record(2, "k", full) == -1 ? 0 : 1; });
  const pid_t second = velmora::test::start_child([&] { return write_record(3, "k", full) == -1 ? 0 : 1; });
  EXPECT_EQ(velmora::test::wait_exit(first), 0);
  EXPECT_EQ(velmora::test::wait_exit(second), 0);
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
  // Each gives up after the set time; the second waited for the first's
  // update to end, no longer.
  EXPECT_LE(waited.count(), 2 * (QDR_READER_GONE_SECONDS + 3));
  // Nothing is held: the ring is read and written again.
  EXPECT_EQ(read_record().file, 1u);
  EXPECT_EQ(write_record(4, "k", "v"), 0);
}

TEST(ReplicationRing, MailboxesSemaphoresAndTheChecksum) {
  AttachedEngine engine(kTwoBlocks);
  ASSERT_TRUE(engine.ok());
  EXPECT_EQ(QDRset_shm_message(1, 0, 0, 0, 3), -1);
  EXPECT_EQ(QDRset_shm_message(1, 2, 3, 4, 2), 0);
  EXPECT_EQ(velmora::ms_entry(DBshmseg, MS_REPL_MAILBOX2, 0), 1u);
  EXPECT_EQ(velmora::ms_entry(DBshmseg, MS_REPL_MAILBOX2, 3), 4u);
  EXPECT_EQ(velmora::ms_entry(DBshmseg, MS_REPL_MAILBOX1, 0), 0u);
  EXPECT_EQ(QDRsemset(4), -1);
  EXPECT_EQ(QDRsemset(1), 0);
  EXPECT_EQ(QDRsemclr(1), 0);
  const std::string nine = "123456789";
  EXPECT_EQ(QDRcrc32(9, reinterpret_cast<const unsigned char *>(nine.data())), 0x89A1897Fu);
  EXPECT_EQ(QDRcrc32(0, reinterpret_cast<const unsigned char *>(nine.data())), 0u);
}

} // namespace
