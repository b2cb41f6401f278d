// The NLS maps of print output looked up in an account: a printer's map in
// its "&DEVICE&" record, the map recorded for a file's folder, and the
// phantom output file's default.
#include "../../command/command_internal.h"
#include "velmora/dbclose.h"
#include "hashed_file_writer.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/nlsmap.h"
#include "velmora/print.h"

#include "../storage/open_read_support.h"
#include "verb_test_support.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

using namespace velmora::test;

namespace {

const std::string kAM = "\xFE";

std::string taken(STR s) {
  std::string out = s.data != nullptr && s.length > 0
                        ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                        : std::string();
  KQfree(s.data);
  return out;
}

// An account with "&DEVICE&" holding a printer whose record names a map
// in field 19, a folder file with a recorded map and one without.
struct PrintMapAccount {
  TempDir dir;
  explicit PrintMapAccount(bool with_devices) {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    voc.add("VOC", "F" + kAM + "VOC");
    if (with_devices) voc.add("&DEVICE&", "F" + kAM + "&DEVICE&");
    voc.add("DOCS", "F" + kAM + "DOCS");
    voc.add("PLAIN", "F" + kAM + "PLAIN");
    voc.write();
    namespace fs = std::filesystem;
    fs::create_directory(dir.str() + "/&DEVICE&");
    std::string laser = "Laser printer";
    for (int f = 2; f <= 18; ++f) laser += "\n";
    std::ofstream(dir.str() + "/&DEVICE&/LASER") << laser << "\nMAP.LASER\n";
    std::ofstream(dir.str() + "/&DEVICE&/PLAIN") << "Plain printer\n";
    fs::create_directory(dir.str() + "/DOCS");
    std::ofstream(dir.str() + "/DOCS/.kqnlsmap") << "MAP.DOCS\n";
    fs::create_directory(dir.str() + "/PLAIN");
  }
};

} // namespace

TEST(PrintMaps, PrinterAndFolderMaps) {
  PrintMapAccount acc(true);
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    int st = 9;
    // Found by its name as given, then in upper case.
    EXPECT_EQ(taken(Pget_printer_map("laser", &st)), "MAP.LASER");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(taken(Pget_printer_map("PLAIN", &st)), ""); // no map field: none
    EXPECT_EQ(st, 0);
    EXPECT_EQ(taken(Pget_printer_map("NOSUCH", &st)), "");
    EXPECT_EQ(st, -1);

    EXPECT_EQ(taken(Pget_file_map("DOCS", &st)), "MAP.DOCS");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(taken(Pget_file_map("PLAIN", &st)), NLSdefdirmap != nullptr ? NLSdefdirmap : "");
    EXPECT_EQ(st, 0);
    EXPECT_EQ(taken(Pget_file_map("MISSING", &st)), "");
    EXPECT_EQ(st, -1);
    // No "&PH&" in the account: the operating-system map, status 0.
    st = 9;
    taken(Pdefault_phmap(&st));
    EXPECT_EQ(st, 0);
  });
}

TEST(PrintMaps, NoDeviceFileWarns) {
  PrintMapAccount acc(false);
  in_engine([&] {
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    int st = 0;
    EXPECT_EQ(taken(Pget_printer_map("LASER", &st)), "");
    EXPECT_EQ(st, -1);
    EXPECT_EQ(last_msgno(), KQMSG_CANNOT_OPEN_FILE);
  });
}
