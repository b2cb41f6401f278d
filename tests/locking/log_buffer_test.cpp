// Log records and the log buffer: the record text byte for byte, and where
// the writer puts a record in a small ring (contiguous, wrapped, header
// split, streamed through several drains), read back by an in-process
// stand-in of the log daemon.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "attached_engine.h"
#include "log_tap.h"
#include "test_home.h"
#include "velmora/fileheader.h"
#include "velmora/lglog.h"
#include "velmora/service.h"

namespace {

using velmora::test::LogTap;

std::string record_text(int op, const std::string &key, const std::string &data, int32_t logid, int32_t txn) {
  unsigned char *text = nullptr;
  int32_t len = 0;
  EXPECT_EQ(LG_build_record(&len, op, static_cast<int32_t>(key.size()),
                            reinterpret_cast<const unsigned char *>(key.data()),
                            static_cast<int32_t>(data.size()),
                            reinterpret_cast<const unsigned char *>(data.data()), logid, txn, &text),
            0);
  std::string out(reinterpret_cast<char *>(text), static_cast<size_t>(len));
  KQfree(text);
  return out;
}

STR s(const std::string &v) {
  return STR{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()))};
}

template <class F> void in_engine(F body) {
  const int rc = velmora::test::run_in_child([&] {
    velmora::test::AttachedEngine eng;
    if (!eng.ok()) return 2;
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}

TEST(LogRecords, TextIsByteExact) {
  struct Case {
    int op;
    std::string key, data;
    int32_t logid, txn;
    std::string expected;
  };
  const Case cases[] = {
      // A write of key "A" to file 1000 outside a transaction.
      {1, "A", "", 1000, 0,
       std::string("446\xFF"
                   "1\xFF"
                   "1000\xFFRSVD\xFF"
                   "1*0\xFF"
                   "A\xFF\xFF",
                   23)},
      // Empty key and data: lengths 0*0 and two empty fields.
      {5, "", "", 0, 42,
       std::string("239\xFF"
                   "5\xFF"
                   "0\xFF"
                   "42\xFF"
                   "0*0\xFF\xFF\xFF",
                   17)},
      // Key and data bytes go as they are; the data and transaction are not summed.
      {8, std::string("\xFE\x00", 2), "x\xFFy", 7, 3,
       std::string("508\xFF"
                   "8\xFF"
                   "7\xFF"
                   "3\xFF"
                   "2*3\xFF\xFE\x00\xFFx\xFFy\xFF",
                   21)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.op);
    EXPECT_EQ(record_text(c.op, c.key, c.data, c.logid, c.txn), c.expected);
  }
  EXPECT_EQ(LG_byte_sum(0, nullptr), 0u);
}

// Control-block words the tests arrange.
struct RingSetup {
  uint32_t size;
  uint32_t start; // write and flush position before the record
};

void arrange(const RingSetup &r) {
  lg_control *cb = velmora::lg::control();
  velmora::lg::st(cb->buf_size, r.size);
  velmora::lg::st(cb->write_pos, r.start);
  velmora::lg::st(cb->flush_pos, r.start);
}

TEST(LogBuffer, RecordsPlacedContiguouslyWrappedSplitAndStreamedArriveWhole) {
  in_engine([] {
    constexpr uint32_t B = 256;
    // T = 24 + the text; the data length is chosen to give the T wanted.
    struct Case {
      const char *name;
      uint32_t at;        // ring position of the record
      size_t data_length; // data bytes, chosen to make T as wanted
      bool streamed;
    };
    auto data_for = [&](uint32_t total) {
      // The lengths field "1*N" grows with the digits of N: solve for N.
      for (size_t n = 0; n < 4096; ++n)
        if (LG_RECORD_HEADER + record_text(1, "K", std::string(n, 'd'), 1000, 0).size() == total) return n;
      ADD_FAILURE() << "no data length gives " << total;
      return size_t{0};
    };
    const uint32_t at = 100;
    const Case cases[] = {
        {"fits exactly to the end", at, data_for(B - at), false},
        {"one byte more wraps", at, data_for(B - at + 1), false},
        {"the wrap splits the header", 246, data_for(60), false},
        {"larger than the ring is streamed", at, data_for(3 * B + 17), true},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      LogTap tap;
      lg_control *cb = velmora::lg::control();
      const uint32_t saved = velmora::lg::ld(cb->buf_size);
      // Log offsets 512 + k*B leave the ring position where the case wants it.
      arrange({B, 512 + c.at});
      tap.clear();
      const std::string data(c.data_length, 'd');
      const uint32_t before = velmora::lg::ld(cb->write_pos);
      ASSERT_EQ(LG_log_data(s("K"), s(data), 1000, 1), 0);
      const std::string text = record_text(1, "K", data, 1000, 0);
      const uint32_t total = static_cast<uint32_t>(LG_RECORD_HEADER + text.size());
      EXPECT_EQ(velmora::lg::ld(cb->write_pos), before + total);
      EXPECT_EQ(LG_last_lsn[0], 1u);
      EXPECT_EQ(LG_last_lsn[1], before);
      EXPECT_EQ(velmora::lg::ld(cb->last_rec_off), before);
      if (!c.streamed) {
        // Not drained yet: the record lies in the ring from `at`, wrapping.
        const auto *ring = reinterpret_cast<const unsigned char *>(static_cast<uintptr_t>(cb->buf_addr));
        std::string in_ring;
        for (uint32_t i = 0; i < total; ++i)
          in_ring += static_cast<char>(ring[(c.at + i) % B]);
        EXPECT_EQ(in_ring.substr(LG_RECORD_HEADER), text);
        EXPECT_EQ(velmora::storage::load_le32(reinterpret_cast<const unsigned char *>(in_ring.data()) + 8),
                  text.size());
        EXPECT_EQ(in_ring[16], 1);
        EXPECT_EQ(in_ring[17], 0x20);
      }
      const auto recs = tap.records();
      ASSERT_EQ(recs.size(), 1u);
      EXPECT_EQ(recs[0].key, "K");
      EXPECT_EQ(recs[0].data, data);
      EXPECT_EQ(recs[0].logid, 1000);
      EXPECT_EQ((velmora::lg::ld(cb->flags) & LG_FLAG_STREAMING), 0u);
      velmora::lg::st(cb->buf_size, saved);
    }
  });
}

TEST(LogBuffer, StatesDecideWhetherAndHowARecordIsLogged) {
  in_engine([] {
    lg_control *cb = velmora::lg::control();
    auto state = [&](int32_t v) { velmora::lg::st(cb->state, v); };
    const uint32_t pos = velmora::lg::ld(cb->write_pos);
    // Logging off: nothing written, success.
    state(LG_STATE_OFF);
    EXPECT_EQ(LG_log_data(s("A"), s(""), 1000, 1), 0);
    EXPECT_EQ(LG_log_txn(s("A"), s(""), 1000, 8, 5, 5), 0);
    // Shut down: file updates outside transactions pass, transaction records fail.
    state(LG_STATE_SHUTDOWN);
    EXPECT_EQ(LG_log_data(s("A"), s(""), 1000, 1), 0);
    EXPECT_EQ(LG_log_txn(s("A"), s(""), 1000, 8, 5, 5), -3);
    // Crashed: both fail.
    state(LG_STATE_CRASHED);
    EXPECT_EQ(LG_log_data(s("A"), s(""), 1000, 1), -3);
    EXPECT_EQ(velmora::lg::ld(cb->write_pos), pos) << "nothing was appended";
    // Roll-forward process and structural-only files.
    LG_rollf_process = 1;
    EXPECT_EQ(LG_log_data(s("A"), s(""), 1000, 1), 0);
    LG_rollf_process = 0;
    EXPECT_EQ(LG_log_data(s("A"), s(""), LG_STRUCT_ONLY_FIRST + 1000, 1), 0);
    state(LG_STATE_NEW);

    LogTap tap(200);
    // Larger than the log file: -5; on tape the capacity is not checked.
    EXPECT_EQ(LG_log_data(s("A"), s(std::string(200, 'x')), 1000, 1), -5);
    // A transaction older than the daemon: -4, except commit and rollback.
    velmora::lg::st(cb->first_txn, 9);
    velmora::lg::st(cb->file_capacity, 0x100000u);
    EXPECT_EQ(LG_log_txn(s("A"), s(""), 1000, 8, 9, 9), -4);
    EXPECT_EQ(LG_log_txn(s(""), s(""), 0, LG_OP_COMMIT, 9, 9), 0);
    velmora::lg::st(cb->first_txn, 0);
    velmora::lg::st(cb->capacity_txn, 12);
    EXPECT_EQ(LG_log_txn(s("A"), s(""), 1000, 8, 12, 12), -7);
    velmora::lg::st(cb->capacity_txn, 0);
    // A structural record waits for the drain and the write.
    EXPECT_EQ(LG_log_data(s(""), s("blk"), 1000, LG_OP_STRUCTURE), 0);
    EXPECT_EQ(velmora::lg::ld(cb->flush_pos), velmora::lg::ld(cb->write_pos));
    const auto recs = tap.records();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(recs[0].op, LG_OP_COMMIT);
    EXPECT_EQ(recs[0].transaction, "9");
    EXPECT_EQ(recs[1].op, LG_OP_STRUCTURE);
    EXPECT_EQ(recs[1].data, "blk");
  });
}

} // namespace
