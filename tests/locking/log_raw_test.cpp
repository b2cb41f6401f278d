// Logs on a raw device (here a preallocated file): areas that must follow
// one another exactly, records written into an area and read back through
// the read window (one record straddles the window's end), the listing
// from the status records by raw-init mode, dropping one offset entry, the
// raw path length handed over once, recycling a raw log in place, and
// passing over a record cut off by its writer's death.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "log_config_support.h"
#include "log_tap.h"
#include "hashed_file_builder.h"
#include "test_home.h"
#include "velmora/errlayer.h"
#include "velmora/fileheader.h"
#include "velmora/lglog.h"
#include "velmora/lgraw.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

namespace {

using velmora::storage::load_le32;
using velmora::storage::store_le32;
using velmora::test::in_attached_engine;
using velmora::test::log_texts;

constexpr uint32_t kSmall = 4096;
constexpr uint32_t kLarge = 1024 * 1024; // larger than the 512000-byte read window

// A status record of "KQ_LOGS": size (field 5), status (6), offset (7).
std::string status_record(uint32_t size, const std::string &status, int64_t offset) {
  return "\xFE\xFE\xFE\xFE" + std::to_string(size) + "\xFE" + status + "\xFE" + std::to_string(offset);
}

// The log configuration: log directory, the raw device file `device` of
// `device_size` bytes, next log `next`, and the given status records.
void configure_raw(const std::string &dir, const std::string &device, off_t device_size, int next,
                   const std::vector<std::pair<std::string, std::string>> &status) {
  std::filesystem::create_directories(dir);
  const int fd = ::open(device.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, device_size), 0);
  ::close(fd);
  velmora::test::write_log_config(dir, next, {{"LOGS.RAWDIR", "X\xFE" + device}}, status);
}

// Writes records into the area of raw log `number` whose first record lies
// at `first` (device offsets), of the given type: each record's header
// chains to the one before it.
void write_records(const std::string &device, int32_t number, uint32_t first,
                   const std::vector<std::string> &texts, unsigned char type = 2) {
  const int fd = ::open(device.c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  uint32_t at = first, previous = 0;
  for (const std::string &t : texts) {
    unsigned char h[LG_RECORD_HEADER] = {};
    store_le32(h, static_cast<uint32_t>(number));
    store_le32(h + 4, previous);
    store_le32(h + 8, static_cast<uint32_t>(t.size()));
    store_le32(h + 12, 77);
    h[16] = type;
    ASSERT_EQ(pwrite(fd, h, sizeof h, at), static_cast<ssize_t>(sizeof h));
    ASSERT_EQ(pwrite(fd, t.data(), t.size(), at + LG_RECORD_HEADER), static_cast<ssize_t>(t.size()));
    previous = at;
    at += LG_RECORD_HEADER + static_cast<uint32_t>(t.size());
  }
  ::close(fd);
}

TEST(RawLogs, AreasFollowOneAnotherAndRecordsReadBackAcrossTheWindow) {
  in_attached_engine([](velmora::test::AttachedEngine &eng) {
    const std::string dir = eng.home().root() + "/logs", device = eng.home().root() + "/rawlogs";
    configure_raw(dir, device, kSmall + kLarge + kSmall, 3, {});
    ASSERT_EQ(LG_create_rawlog(1, kSmall, 0), 0);
    // A gap, an overlap and an area before the first one are refused.
    for (int64_t misplaced : {int64_t{kSmall} + 512, int64_t{kSmall} - 512, int64_t{0}})
      EXPECT_EQ(LG_create_rawlog(2, kLarge, misplaced), -8) << misplaced;
    ASSERT_EQ(LG_create_rawlog(2, kLarge, kSmall), 0);
    EXPECT_EQ(LG_getrawoff(2, nullptr), kSmall);
    uint32_t size = 0;
    EXPECT_EQ(LG_rawmaxoff(&size), kSmall);
    EXPECT_EQ(size, kLarge);

    // Each header lies at the start of its area, the rest is zero.
    std::string bytes(kSmall + kLarge, '\0');
    {
      const int fd = ::open(device.c_str(), O_RDONLY);
      ASSERT_EQ(pread(fd, bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
      ::close(fd);
    }
    const auto *b = reinterpret_cast<const unsigned char *>(bytes.data());
    EXPECT_EQ(load_le32(b), LG_FILE_MAGIC);
    EXPECT_EQ(load_le32(b + 20), 1u);
    EXPECT_EQ(load_le32(b + kSmall), LG_FILE_MAGIC);
    EXPECT_EQ(load_le32(b + kSmall + 20), 2u);
    EXPECT_EQ(load_le32(b + kSmall + 28), kLarge);
    EXPECT_EQ(bytes.find_first_not_of('\0', kSmall + 512), std::string::npos);

    // Records in log 2: the window is read from the first record on, and
    // the second record's header straddles the end of its 512000 bytes.
    const uint32_t first = kSmall + LG_FILE_HEADER;
    const std::string big(512000 - LG_RECORD_HEADER - 10, 'b');
    const std::vector<std::string> texts{big, "second", std::string(600, 'c'), "last"};
    write_records(device, 2, first, texts);
    int end = 0;
    EXPECT_EQ(log_texts(2, &end), texts);
    EXPECT_EQ(end, -2);
    EXPECT_TRUE(log_texts(1, &end).empty());
    EXPECT_EQ(end, -2);
  });
}

TEST(RawLogs, ListingByModeDroppingAnEntryAndThePathLengthHandedOverOnce) {
  in_attached_engine([](velmora::test::AttachedEngine &eng) {
    const std::string dir = eng.home().root() + "/logs", device = eng.home().root() + "/rawlogs";
    configure_raw(dir, device, 4 * kSmall, 5,
                  {{"1", status_record(kSmall, "A", 0)},
                   {"2", status_record(kSmall, "C", kSmall)},
                   {"3", status_record(kSmall, "R", 2 * kSmall)},
                   {"4", status_record(kSmall, "A", 3 * kSmall)}});
    for (int n = 1; n <= 4; ++n) {
      // The areas exist on the device before the status records list them.
      LG_setrawoff(n, (n - 1) * int64_t{kSmall}, kSmall, "A");
    }
    {
      lg_descriptor d{};
      const int fd = ::open(device.c_str(), O_RDWR);
      ASSERT_GE(fd, 0);
      unsigned char header[LG_FILE_HEADER];
      ASSERT_EQ(LG_rawinit(0), 0); // keeps the raw path
      for (int n = 1; n <= 4; ++n) {
        d = lg_descriptor{};
        d.handle = fd;
        d.number = d.number_check = n;
        d.size = kSmall;
        d.flags = 1;
        ASSERT_EQ(LG_write_header(&d, header), 0);
      }
      ::close(fd);
    }
    for (int n = 1; n <= 4; ++n)
      LG_droprawoff(n);
    EXPECT_EQ(LG_getrawoff(1, nullptr), -1);

    // Mode 0 lists the logs of status "A" only; modes 1 to 4 every log
    // but those of status "R".
    struct Case {
      int mode;
      std::vector<int32_t> listed;
    };
    for (const Case &c : {Case{0, {1, 4}}, Case{3, {1, 2, 4}}}) {
      if (c.mode != 0) {
        ASSERT_EQ(LG_rawinit(c.mode), 0);
      }
      lg_filelist_entry *list = nullptr;
      ASSERT_EQ(LG_stat(&list), 0) << c.mode;
      std::vector<int32_t> got;
      for (lg_filelist_entry *e = list; e->number != 0; ++e)
        got.push_back(e->number);
      LG_free_filelist(list);
      EXPECT_EQ(got, c.listed) << "raw-init mode " << c.mode;
    }
    EXPECT_EQ(LG_getrawoff(3, nullptr), -1) << "a recycled log is never listed";

    // Dropping the first entry keeps the ones after it.
    LG_droprawoff(1);
    EXPECT_EQ(LG_getrawoff(1, nullptr), -1);
    EXPECT_EQ(LG_getrawoff(2, nullptr), kSmall);
    EXPECT_EQ(LG_getrawoff(4, nullptr), 3 * kSmall);
    EXPECT_EQ(LG_updaterawoff(4, kSmall, "A", 9), 1);
    EXPECT_EQ(LG_updaterawoff(4, kSmall, "A", 9), 0);
    EXPECT_EQ(LG_getrawoff(9, nullptr), 3 * kSmall);

    // The raw path's length is handed over once.
    ASSERT_NE(is_rawdisk(), 0);
    int32_t length = 0;
    EXPECT_EQ(LG_get_rawpathlen(&length), static_cast<int32_t>(device.size()));
    EXPECT_EQ(length, static_cast<int32_t>(device.size()));
    length = -1;
    EXPECT_EQ(LG_get_rawpathlen(&length), 0);
    EXPECT_EQ(length, -1);
    EXPECT_EQ(is_rawdisk(), 0);
    LG_set_rawpathlen(12);
    LG_set_rawpathlen(99);
    EXPECT_EQ(LG_get_rawpathlen(&length), 12);
  });
}

TEST(RawLogs, ARawLogIsRecycledInItsOwnArea) {
  in_attached_engine([](velmora::test::AttachedEngine &eng) {
    const std::string dir = eng.home().root() + "/logs", device = eng.home().root() + "/rawlogs";
    // Log 2's status record is written only after its area is made.
    configure_raw(dir, device, 2 * kSmall, 3, {{"1", status_record(kSmall, "A", 0)}});
    ASSERT_EQ(LG_create_rawlog(1, kSmall, 0), 0);
    ASSERT_EQ(LG_create_rawlog(2, kSmall, kSmall), 0);
    write_records(device, 1, LG_FILE_HEADER, {"old record"});
    ASSERT_EQ(LG_rawreuse(1), 0);
    // Log 3 now has log 1's area, a fresh header and no records.
    EXPECT_EQ(LG_getrawoff(3, nullptr), 0);
    EXPECT_EQ(LG_getrawoff(1, nullptr), -1);
    int end = 0;
    EXPECT_TRUE(log_texts(3, &end).empty());
    EXPECT_EQ(end, -2);
    lg_descriptor *d = nullptr;
    ASSERT_EQ(LG_open(3, &d), 0);
    EXPECT_EQ(d->position, LG_FILE_HEADER);
    EXPECT_EQ(d->size, kSmall);
    LG_close(&d);
    EXPECT_EQ(LG_open(1, &d), -1);
    EXPECT_EQ(log_texts(2, &end).size(), 0u);
  });
}

} // namespace

// A record whose writer was killed while it streamed it (its text cut off,
// the rest zeros up to the length its header gives, as the next writer
// fills it in) is passed over, with message 87909, when the next record
// names it as the one before; as the last record written it ends the log.
TEST(RawLogs, ARecordCutOffByAKilledWriterIsPassedOver) {
  struct Case {
    const char *what;
    bool followed;
  };
  for (const Case &c : {Case{"a record after it", true}, Case{"the last record", false}}) {
    SCOPED_TRACE(c.what);
    in_attached_engine([&](velmora::test::AttachedEngine &eng) {
      const std::string dir = eng.home().root() + "/logs", device = eng.home().root() + "/rawlogs";
      configure_raw(dir, device, kLarge, 2, {});
      ASSERT_EQ(LG_create_rawlog(1, kLarge, 0), 0);
      const std::string first = velmora::test::record_text("K", "first");
      const std::string after = velmora::test::record_text("K", "after");
      std::string cut = velmora::test::record_text("K", std::string(3000, 'b'));
      std::fill(cut.begin() + 1000, cut.end(), '\0');
      std::vector<std::string> texts{first, cut};
      std::vector<std::string> expected{first};
      if (c.followed) {
        texts.push_back(after);
        expected.push_back(after);
      }
      write_records(device, 1, LG_FILE_HEADER, texts, 1);
      int end = 0;
      EXPECT_EQ(log_texts(1, &end), expected);
      EXPECT_EQ(end, -2);
      EXPECT_EQ(last_msgno() == 87909, c.followed);
    });
  }
}
