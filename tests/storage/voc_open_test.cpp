// Opening files by VOC name: F pointers with their dictionary forms,
// multilevel files, keywords, Q pointers to the own and to another
// account (chains up to the configured length, loops refused), and the
// account's VOC itself, which must be a hashed file.
#include <unistd.h>

#include <filesystem>

#include "open_read_support.h"
#include "velmora/dbclose.h"
#include "velmora/file_observers.h"

using namespace velmora::test;

namespace {

const std::string kAM = "\xFE", kVM = "\xFD";

std::string rec(std::initializer_list<std::string> fields) {
  std::string out;
  bool first = true;
  for (const auto &f : fields) {
    if (!first) out += kAM;
    out += f;
    first = false;
  }
  return out;
}

// The path DBkeyfile gives: "(none)" for 0, "(refused)" for -1.
std::string keyfile(const std::string &name, const std::string &qual = "", int *keyword = nullptr) {
  char *p = DBkeyfile(&VOC, static_cast<int>(qual.size()), qual.c_str(), static_cast<int>(name.size()),
                      name.c_str(), keyword);
  if (p == nullptr) return "(none)";
  if (p == reinterpret_cast<char *>(-1)) return "(refused)";
  std::string s = p;
  KQfree(p);
  return s;
}

struct Accounts {
  TempDir a, b;
  Accounts() {
    RecordFileWriter voc(a.str() + "/VOC", HashedFileSpec{});
    voc.add("CUST", rec({"F", "CUST.DATA", "D_CUST", "", "D_CUST2"}));
    voc.add("NODICT", rec({"F", "NODICT.DATA", ""}));
    voc.add("ORDERS", rec({"F", "ORDERS.DIR", "D_ORDERS", "M", "", "", "OLD" + kVM + "ORDERS",
                           "OLD.OS" + kVM + "ORDERS.OS"}));
    voc.add("LONGSUB", rec({"F", "L.DIR", "D_L", "M", "", "", "A", "ABCDEFGHIJKLMN"}));
    voc.add("X", rec({"F", "X.DATA", "D_X"}));
    voc.add("Y", rec({"F", "Y.DATA", "D_Y"}));
    voc.add("Y,Y", rec({"F", "YY.DATA", "D_YY"}));
    voc.add("LIST", rec({"K", "5"}));
    voc.add("ABS", rec({"F", "/abs/data", "D_ABS"}));
    voc.add("QCUST", rec({"Q", "", "CUST"}));
    voc.add("QVOC", rec({"Q", b.str(), ""}));
    voc.add("QITEMS", rec({"Q", b.str(), "items"}));
    voc.add("QESC", rec({"Q", b.str(), "ESC"}));
    voc.add("QML", rec({"Q", b.str(), "ARCH,OLD"}));
    voc.add("QNOACCT", rec({"Q", a.str() + "/no-such-account", "CUST"}));
    voc.add("LOOP1", rec({"Q", "", "LOOP2"}));
    voc.add("LOOP2", rec({"Q", "", "LOOP1"}));
    // A chain CH0 -> CH1 -> ... -> CH<n-1> -> CUST of n Q pointers.
    for (int i = 0; i < 20; ++i)
      voc.add("CH" + std::to_string(i), rec({"Q", "", i == 19 ? "CUST" : "CH" + std::to_string(i + 1)}));
    voc.write();

    RecordFileWriter other(b.str() + "/VOC", HashedFileSpec{});
    other.add("VOC", rec({"F", "VOC", "D_VOC"}));
    other.add("ITEMS", rec({"F", "ITEMS.DATA", "D_ITEMS"}));
    other.add("ESC", rec({"F", "../outside.data", "D_OUT"}));
    other.add("ARCH", rec({"F", "ARCH.DIR", "D_ARCH", "M", "", "", "OLD", "OLD.OS"}));
    other.write();
  }
};

} // namespace

TEST(VocOpen, NamesResolveToTheirPaths) {
  Accounts acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.a.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    const std::string B = acc.b.str();
    struct Case {
      const char *name, *qual;
      std::string path;
    } cases[] = {
        {"CUST", "", "CUST.DATA"},
        {"DICT CUST", "", "D_CUST"},
        {"dict CUST", "", "D_CUST"},
        {"CUST", "DICT", "D_CUST"},
        {"CUST", "  dict", "D_CUST"},
        {"PDICT CUST", "", "D_CUST2"},
        {"CUST", "PDICT", "D_CUST2"},
        {"DICT NODICT", "", ""},
        {"ORDERS", "", "ORDERS.DIR/ORDERS.OS"},
        {"ORDERS,OLD", "", "ORDERS.DIR/OLD.OS"},
        {"ORDERS,NEW", "", "ORDERS.DIR/NEW"},
        {"DICT ORDERS", "", "D_ORDERS"},
        // A name cut to 14 characters would be another subfile's.
        {"LONGSUB,ABCDEFGHIJKLMNO", "", ""},
        {"X,X", "", "X.DATA"},
        {"Y,Y", "", "YY.DATA"},
        {"NOSUCH", "", "(none)"},
        {"ABS", "", "/abs/data"},
        {"QCUST", "", "CUST.DATA"},
        {"DICT QCUST", "", "D_CUST"},
        {"QVOC", "", B + "/VOC"},
        {"QITEMS", "", B + "/ITEMS.DATA"},
        {"DICT QITEMS", "", B + "/D_ITEMS"},
        // A relative path of another account's VOC is taken relative to
        // that account's folder, whatever it names.
        {"QESC", "", B + "/../outside.data"},
        {"QML", "", B + "/ARCH.DIR/OLD.OS"},
        {"QNOACCT", "", "(none)"},
        {"LOOP1", "", "(none)"},
        // Configuration word 10 is 16: 17 Q pointers in a row are followed,
        // 18 are not.
        {"CH3", "", "CUST.DATA"},
        {"CH2", "", "(none)"},
    };
    for (const auto &c : cases)
      EXPECT_EQ(keyfile(c.name, c.qual), c.path) << c.name << " / " << c.qual;

    int kw = -1;
    EXPECT_EQ(keyfile("LIST", "", &kw), "(none)");
    EXPECT_EQ(kw, 5);

    _DBkfqbad = 1;
    EXPECT_EQ(keyfile("QCUST"), "(refused)");
    fdesc fd{};
    EXPECT_EQ(DBopenfile(&fd, 0, "", 5, "QCUST"), 2);
    _DBkfqbad = 0;
  });
}

TEST(VocOpen, OpenFileThroughTheVoc) {
  Accounts acc;
  in_engine([&] {
    ASSERT_EQ(chdir(acc.a.str().c_str()), 0);
    RecordFileWriter cust(acc.a.str() + "/CUST.DATA", HashedFileSpec{});
    cust.add("1", "Ann");
    cust.write();
    fdesc fd{};
    int st = 0;
    ASSERT_EQ(DBopenfile(&fd, 0, "", 5, "QCUST"), 0);
    EXPECT_EQ(VOC.fd_isopen, 1);
    EXPECT_EQ(read_record(fd, "1", &st), "Ann");
    DBclose(&fd);
    // No such name; a name whose file does not exist; an empty dictionary.
    EXPECT_EQ(DBopenfile(&fd, 0, "", 4, "NONE"), 2);
    EXPECT_EQ(DBopenfile(&fd, 0, "", 1, "X"), 3);
    EXPECT_EQ(DBopenfile_api(&fd, 4, "DICT", 6, "NODICT", &st), 3);
    EXPECT_EQ(st, -2);
    EXPECT_EQ(fd.fd_isopen, 0);
    // The access-controlled open never opens without its access check
    // (the catalogue's, taken out here).
    const velmora::observers::RowIntegrity installed = velmora::observers::row_integrity();
    velmora::observers::RowIntegrity without_check = installed;
    without_check.open_with_access = nullptr;
    velmora::observers::install(without_check);
    EXPECT_EQ(DBopenfile_acl(&fd, 0, "", 5, "QCUST", &st, "READERS"), 3);
    EXPECT_EQ(fd.fd_isopen, 0);
    velmora::observers::install(installed);
  });
}

TEST(VocOpen, TheVocMustBeAHashedFile) {
  TempDir folder;
  std::filesystem::create_directories(folder.str() + "/VOC");
  TempDir none;
  in_engine([&] {
    // A folder of records is refused and left closed.
    ASSERT_EQ(chdir(folder.str().c_str()), 0);
    EXPECT_EQ(DBopenvoc(&VOC), 0);
    EXPECT_EQ(VOC.fd_isopen, 0);
    EXPECT_EQ(velmora::storage::openlist_find(&VOC), nullptr);
    fdesc fd{};
    EXPECT_EQ(DBopenfile(&fd, 0, "", 4, "CUST"), 1);
    // No VOC at all.
    ASSERT_EQ(chdir(none.str().c_str()), 0);
    EXPECT_EQ(DBopenvoc(&VOC), 0);
    EXPECT_EQ(VOC.fd_isopen, 0);
  });
}
