// The engine's callbacks to the XML document library: dictionary items of
// an account's files, conversions piece by piece, elements of a record.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "query_account.h"
#include "velmora/dbclose.h"
#include "velmora/xmlengine.h"

namespace {

using qtest::in_account;
using velmora::test::QueryFixture;

// The bytes that divide a record: \xFE between fields, \xFD between the values of a field, \xFC
// between the subvalues of a value. Joining them with + also keeps each escape to its two digits;
// written in one literal, "\xFDb2" would be read as a single longer hex escape.
const std::string kVm = "\xFD";
const std::string kSvm = "\xFC";
const std::string kFm = "\xFE";

TEST(XmlCallbacks, DictionaryItems) {
  in_account([](const QueryFixture &) {
    struct Case {
      const char *file;
      const char *column;
      // The expected return of U_xml_cb_readdict: the field number the item refers to, or -1 for a
      // computed item, which has none.
      int position;
      const char *conversion;
      int multivalued;
    };
    const std::vector<Case> cases = {
        {"ORDERS", "ODATE", 2, "D2-", 0}, // D: field 2, field 3
        {"ORDERS", "ITEM", 4, "", 1},     // field 6 begins with M
        {"CUST", "SPENT", 8, "XMD2", 0},  // A: field 2, field 7
        {"CUST", "TOTAL", -1, "1", 0},    // I: computed
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(c.file) + " " + c.column);
      void *dict = U_xml_cb_opendict(c.file);
      ASSERT_NE(dict, nullptr);
      // The outputs start at -1, a value no case expects, so a callback that leaves one unset is
      // noticed.
      int mv = -1;
      char *conv = nullptr;
      int conv_len = -1;
      EXPECT_EQ(U_xml_cb_readdict(dict, c.column, &mv, &conv, &conv_len), c.position);
      EXPECT_EQ(std::string(conv, conv_len), c.conversion);
      EXPECT_EQ(mv, c.multivalued);
      // The variables still hold the answer for the item before. After ODATE conv_len is 3, the
      // length of "D2-", so the check for 0 below shows that a failed look-up resets it. The
      // return of -2 keeps a missing item apart from a computed one, which gives -1.
      EXPECT_EQ(U_xml_cb_readdict(dict, "NO.SUCH.ITEM", &mv, &conv, &conv_len), -2);
      EXPECT_EQ(conv_len, 0);
      U_xml_cb_closedict(dict);
    }
    EXPECT_EQ(U_xml_cb_opendict("NO.SUCH.FILE"), nullptr);
  });
}

TEST(XmlCallbacks, ConversionsPieceByPiece) {
  in_account([](const QueryFixture &) {
    struct Case {
      std::string value;
      const char *code;
      // 0 converts for output, 100 to 1.00 under MD2; 1 converts back for input, 1.50 to 150.
      int direction;
      int rc;
      std::string result;
    };
    const std::vector<Case> cases = {
        {"100", "MD2", 0, 0, "1.00"},
        {"100" + kVm + "200" + kSvm + "300", "MD2", 0, 0, "1.00" + kVm + "2.00" + kSvm + "3.00"},
        {"1.50" + kVm + "2", "MD2", 1, 0, "150" + kVm + "200"},
        {"100" + kVm + "abc", "MD2", 1, -1, ""},
        {"abc", "MD2", 1, -1, ""},
    };
    for (const Case &c : cases) {
      SCOPED_TRACE(c.value);
      char *out = nullptr;
      int len = -1;
      // Each piece between marks is converted alone and the marks stay in place, but one bad piece
      // fails the whole value: 100 followed by abc gives -1 although 100 alone would convert.
      ASSERT_EQ(U_xml_cb_convert(c.value.c_str(), c.code, &out, &len, c.direction), c.rc);
      if (c.rc == 0) {
        EXPECT_EQ(std::string(out, len), c.result);
      }
    }
    char *out = nullptr;
    int len = -1;
    const char *v = "as is";
    // A null conversion code is allowed and hands the value back unchanged.
    ASSERT_EQ(U_xml_cb_convert(v, nullptr, &out, &len, 0), 0);
    EXPECT_EQ(std::string(out, len), "as is");
  });
}

TEST(XmlCallbacks, ExtractElements) {
  // Field 1 is A. Field 2 has two values, b1 and a second one made of the subvalues b2, b3 and b4.
  // Field 3 is empty, and field 4 is d.
  const std::string rec = "A" + kFm + "b1" + kVm + "b2" + kSvm + "b3" + kSvm + "b4" + kFm + kFm + "d";
  struct Case {
    // A 0 for value or subvalue asks for the whole element of the level above, so 2,2,0 is the
    // second value of field 2 with its subvalues.
    int field, value, subvalue;
    std::string element;
    // The marks left inside the extracted element: 2,0,0 holds one \xFD and two \xFC, while 2,2,0
    // holds only the two \xFC.
    int vms, svms;
  };
  const std::vector<Case> cases = {
      {1, 0, 0, "A", 0, 0},
      {2, 0, 0, "b1" + kVm + "b2" + kSvm + "b3" + kSvm + "b4", 1, 2},
      {2, 2, 0, "b2" + kSvm + "b3" + kSvm + "b4", 0, 2},
      {2, 2, 3, "b4", 0, 0},
      {3, 0, 0, "", 0, 0},
      {4, 1, 1, "d", 0, 0},
      {9, 1, 1, "", 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.field) + "," + std::to_string(c.value) + "," + std::to_string(c.subvalue));
    char *e = nullptr;
    int len = -1, vms = -1, svms = -1;
    U_xml_cb_extract(rec.c_str(), c.field, c.value, c.subvalue, &e, &len, &vms, &svms);
    EXPECT_EQ(std::string(e, len), c.element);
    EXPECT_EQ(vms, c.vms);
    EXPECT_EQ(svms, c.svms);
  }
}

} // namespace

namespace {

// An account without "&XML&" gets it from the file-creation program on the
// first look-up; a name is found there only when it is a non-empty record.
TEST(XmlCallbacks, XmlDirectoryMadeOnFirstNeed) {
  // The lambda reports through its return value: 2 when the engine did not attach, 1 when an
  // expectation inside failed, 0 when all held.
  const int rc = velmora::test::run_in_child([] {
    velmora::test::AttachedEngine eng;
    if (!eng.ok()) return 2;
    std::filesystem::create_directories(eng.home().home() + "/bin");
    // The link has to be in place before the first look-up, which runs create.file to make the
    // directory.
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/create.file",
                                    eng.home().home() + "/bin/create.file");
    const QueryFixture f = velmora::test::make_query_fixture(eng.home().root() + "/accounts");
    // With 0 as last argument the directory is returned although orders.xml does not exist yet;
    // with 1, as below, the record itself must be there.
    char *path = U_xml_xmldir_path("orders.xml", 0);
    EXPECT_NE(path, nullptr);
    if (path == nullptr) return 1;
    // Copied before the free, because the directory is needed until the end of the test.
    const std::string dir = path;
    KQfree(path);
    EXPECT_TRUE(std::filesystem::is_directory(dir)) << dir;
    EXPECT_EQ(U_xml_xmldir_path("orders.xml", 1), nullptr);
    // The unnamed stream is closed at the end of the statement, so the text is in the file before
    // the next look-up.
    std::ofstream(dir + "/orders.xml") << "<orders/>";
    std::ofstream(dir + "/empty.xml");
    char *found = U_xml_xmldir_path("orders.xml", 1);
    EXPECT_NE(found, nullptr);
    if (found != nullptr) {
      EXPECT_EQ(std::string(found), dir);
    }
    KQfree(found);
    EXPECT_EQ(U_xml_xmldir_path("empty.xml", 1), nullptr);
    fdesc fd{};
    EXPECT_EQ(U_xml_open_xmldir(&fd), 0);
    DBclose(&fd);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

} // namespace
