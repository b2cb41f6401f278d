// Logs on tape drives described in the home's "&DEVICE&" file (each drive
// a file standing for its tape): the writer skips a full drive and marks
// the one it takes; the reader checks the tape's log header and completes
// a record that a tape cut in the middle from the next drive; a reader
// that runs out of drives asks the operator, and "Q" ends it; resetting
// the drives empties their states.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "hashed_file_builder.h"
#include "log_config_support.h"
#include "test_home.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errlayer.h"
#include "velmora/fileheader.h"
#include "velmora/lglog.h"
#include "velmora/lgtape.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/terminal_input.h"

namespace {

using velmora::storage::store_le32;
using velmora::storage::load_le32;
using velmora::test::in_attached_engine;

std::string home_path() {
  return velmora::ms_home(DBshmseg);
}

// A drive record: write path, type, read path and log state.
std::string drive(const std::string &path, const std::string &state = "") {
  std::string r = "Drive\xFE" + path +
                  "\xFE"
                  "512\xFE"
                  "DT\xFE\xFE" +
                  path;
  for (int f = 7; f <= 18; ++f)
    r += "\xFE";
  return r + state;
}

// "&DEVICE&" with the drives, the archive list and an empty "KQ_LOGS".
void configure_tapes(const std::vector<std::pair<std::string, std::string>> &drives,
                     const std::string &list) {
  velmora::test::HashedFileSpec spec;
  spec.modulus = 1;
  velmora::test::RecordFileWriter devices(home_path() + "&DEVICE&", spec);
  for (const auto &[name, rec] : drives)
    devices.add(name, rec);
  devices.write();
  velmora::test::RecordFileWriter dict(home_path() + "D_KQ_LOGS", spec);
  dict.add("ARCHIVE", "X\xFETRUE\xFE" + list);
  dict.write();
  velmora::test::RecordFileWriter(home_path() + "KQ_LOGS", spec).write();
}

// Field n of a record of a file of the home ("" when missing).
std::string field_of(const std::string &file, const std::string &id, int n) {
  fdesc fd{};
  const std::string path = home_path() + file;
  char *owned = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(owned, path.c_str(), path.size() + 1);
  int status = 0;
  if (DBopen(&fd, owned, &status, 0) == 0) {
    KQfree(owned);
    return "<no file>";
  }
  STR rec = DBread(
      &fd,
      STR{static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(id.data()))},
      &status);
  std::string text =
      status == 0 && rec.length > 0 ? std::string(reinterpret_cast<char *>(rec.data), rec.length) : "";
  KQfree(rec.data);
  DBclose(&fd);
  size_t start = 0;
  for (int f = 1; f < n; ++f) {
    start = text.find('\xFE', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  return text.substr(start, text.find('\xFE', start) - start);
}

// A log's tape image: the 512-byte header and the chained records.
std::string tape_image(int32_t number, const std::vector<std::string> &texts) {
  std::string out(LG_FILE_HEADER, '\0');
  auto *h = reinterpret_cast<unsigned char *>(out.data());
  store_le32(h, LG_FILE_MAGIC);
  store_le32(h + 20, static_cast<uint32_t>(number));
  uint32_t previous = 0, at = LG_FILE_HEADER;
  for (const std::string &t : texts) {
    unsigned char r[LG_RECORD_HEADER] = {};
    store_le32(r, static_cast<uint32_t>(number));
    store_le32(r + 4, previous);
    store_le32(r + 8, static_cast<uint32_t>(t.size()));
    r[16] = 2;
    out.append(reinterpret_cast<char *>(r), sizeof r);
    out += t;
    previous = at;
    at += LG_RECORD_HEADER + static_cast<uint32_t>(t.size());
  }
  return out;
}

// A tape descriptor the test holds: its memory is given back at the end
// (its drive is a plain file the test's process closes on exit).
struct HeldDescriptor {
  lg_descriptor *d = nullptr;
  ~HeldDescriptor() { KQfree(d); }
};

// Sets the archive device list of the process.
void set_list(const std::string &list) {
  KQfree(Archive_Devicelist.data);
  Archive_Devicelist.data = static_cast<unsigned char *>(KQmalloc(list.size()));
  std::memcpy(Archive_Devicelist.data, list.data(), list.size());
  Archive_Devicelist.length = static_cast<int32_t>(list.size());
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const std::string &path, const std::string &bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

TEST(LogTapes, TheWriterSkipsAFullDriveAndTheReaderChecksTheHeader) {
  in_attached_engine([](velmora::test::AttachedEngine &eng) {
    const std::string t1 = eng.home().root() + "/tape1", t2 = eng.home().root() + "/tape2",
                      t3 = eng.home().root() + "/tape3";
    for (const std::string &t : {t1, t2, t3})
      write_file(t, "");
    configure_tapes({{"DRV1", drive(t1, "LG_FULL")}, {"DRV2", drive(t2)}, {"DRV3", drive(t3)}}, "DRV1\xFD"
                                                                                                "DRV2\xFD"
                                                                                                "DRV3");
    set_list("DRV1\xFD"
             "DRV2\xFD"
             "DRV3");
    HeldDescriptor held;
    lg_descriptor *&d = held.d;
    ASSERT_EQ(LG_opentape(5, &d, 0), 0);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->position, 512u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(Archive_Curdevice.data), Archive_Curdevice.length),
              "DRV2");
    EXPECT_EQ(field_of("&DEVICE&", "DRV2", 18), "LG_INUSE");
    EXPECT_EQ(field_of("&DEVICE&", "DRV1", 18), "LG_FULL") << "the full drive is not retried";
    EXPECT_EQ(field_of("KQ_LOGS", "5", 6), "C");
    EXPECT_EQ(std::string(reinterpret_cast<char *>(Archive_Devicelist.data), Archive_Devicelist.length),
              "DRV3\xFD"
              "DRV1\xFD"
              "DRV2")
        << "a drive taken for writing goes to the end of the list";

    const std::string image = tape_image(5, {"first record", std::string(700, 'x'), "third"});
    ASSERT_EQ(LG_writetape(d, reinterpret_cast<const unsigned char *>(image.data()),
                           static_cast<int32_t>(image.size())),
              0);
    EXPECT_EQ(read_file(t2), image);

    // Reading DRV2 back: the header must name log 5.
    set_list("DRV2");
    ASSERT_EQ(LG_opentape(5, &d, -2), 0);
    EXPECT_EQ(d->position, 512u);
    std::vector<std::string> got;
    unsigned char *text = nullptr;
    int32_t len = 0;
    uint32_t time = 0;
    DATAadd(1,
            reinterpret_cast<const unsigned char *>("Q")); // the operator quits when the drives are used up
    int rc = 0;
    while ((rc = LG_readtape(d, &text, &len, 0xFF, &time)) == 0) {
      got.emplace_back(reinterpret_cast<char *>(text), static_cast<size_t>(len));
      KQfree(text);
    }
    EXPECT_EQ(rc, -2);
    EXPECT_EQ(got, (std::vector<std::string>{"first record", std::string(700, 'x'), "third"}));

    // A tape holding another log is refused.
    write_file(t3, tape_image(6, {}));
    set_list("DRV3");
    lg_descriptor *other = nullptr;
    EXPECT_EQ(LG_opentape(5, &other, -2), -1) << last_msgno();
    EXPECT_EQ(other, nullptr);

    // Resetting the drives of the list empties their states.
    set_list("DRV1\xFD"
             "DRV2\xFD"
             "DRV3");
    EXPECT_EQ(LG_devices_init(), 0);
    for (const char *name : {"DRV1", "DRV2", "DRV3"})
      EXPECT_EQ(field_of("&DEVICE&", name, 18), "") << name;
  });
}

// With the logs on tape, a log's header is the first block written to its
// tape, and the reader takes the tape as that log's.
TEST(LogTapes, TheHeaderOfATapeLogIsItsFirstBlock) {
  in_attached_engine([](velmora::test::AttachedEngine &eng) {
    lg_control *cb = velmora::lg::control();
    ASSERT_NE(cb, nullptr);
    velmora::lg::st(cb->flags, velmora::lg::ld(cb->flags) | LG_FLAG_TAPE);
    const std::string t1 = eng.home().root() + "/tape1";
    write_file(t1, "");
    configure_tapes({{"DRV1", drive(t1)}}, "DRV1");
    set_list("DRV1");
    HeldDescriptor held;
    lg_descriptor *&d = held.d;
    ASSERT_EQ(LG_opentape(7, &d, 1), 0);
    unsigned char header[LG_FILE_HEADER];
    ASSERT_EQ(LG_write_header(d, header), 0);
    const std::string records = tape_image(7, {"only"}).substr(LG_FILE_HEADER);
    ASSERT_EQ(LG_writetape(d, reinterpret_cast<const unsigned char *>(records.data()),
                           static_cast<int32_t>(records.size())),
              0);
    const std::string tape = read_file(t1);
    ASSERT_EQ(tape.size(), LG_FILE_HEADER + records.size());
    EXPECT_EQ(load_le32(reinterpret_cast<const unsigned char *>(tape.data())), LG_FILE_MAGIC);
    EXPECT_EQ(load_le32(reinterpret_cast<const unsigned char *>(tape.data()) + 20), 7u);

    set_list("DRV1");
    ASSERT_EQ(LG_opentape(7, &d, -2), 0) << last_msgno();
    unsigned char *text = nullptr;
    int32_t len = 0;
    uint32_t time = 0;
    ASSERT_EQ(LG_readtape(d, &text, &len, 0xFF, &time), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(text), static_cast<size_t>(len)), "only");
    KQfree(text);
    velmora::lg::st(cb->flags, velmora::lg::ld(cb->flags) & ~LG_FLAG_TAPE);
  });
}

TEST(LogTapes, ARecordCutByTheEndOfATapeIsCompletedFromTheNextDrive) {
  in_attached_engine([](velmora::test::AttachedEngine &eng) {
    const std::string t1 = eng.home().root() + "/tape1", t2 = eng.home().root() + "/tape2";
    const std::vector<std::string> texts{"one", std::string(3000, 'm'), "after"};
    const std::string image = tape_image(9, texts);
    // The first tape ends inside the second record's text.
    const size_t cut = LG_FILE_HEADER + LG_RECORD_HEADER + 3 + LG_RECORD_HEADER + 1000;
    write_file(t1, image.substr(0, cut));
    write_file(t2, image.substr(cut));
    configure_tapes({{"DRV1", drive(t1)}, {"DRV2", drive(t2)}}, "DRV1\xFD"
                                                                "DRV2");
    set_list("DRV1\xFD"
             "DRV2");
    HeldDescriptor held;
    lg_descriptor *&d = held.d;
    ASSERT_EQ(LG_opentape(9, &d, -2), 0);
    DATAadd(1, reinterpret_cast<const unsigned char *>("Q"));
    std::vector<std::string> got;
    unsigned char *text = nullptr;
    int32_t len = 0;
    uint32_t time = 0;
    int rc = 0;
    while ((rc = LG_readtape(d, &text, &len, 0xFF, &time)) == 0) {
      got.emplace_back(reinterpret_cast<char *>(text), static_cast<size_t>(len));
      KQfree(text);
    }
    EXPECT_EQ(got, texts);
    EXPECT_EQ(rc, -2) << "the operator's Q ends the reading";
  });
}

} // namespace
