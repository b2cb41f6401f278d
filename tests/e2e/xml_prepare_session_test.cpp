// Prepared XML documents from the shell: in an account without "&XML&"
// the first PREPARE.XML makes it and prepares the document; preparing the
// name again is refused; releasing it twice is refused the second time.
// Then a prepared document as a table (xmldata_session): its records read
// through a mapping document and described by the dictionary of the map's
// table (ORDERS) or by the one USING DICT names (OTHER), by LIST with and
// without a criterion and by SQL's FROM XMLDATA; another verb is refused;
// an unprepared name, and a map whose table has no dictionary, end the
// statement with their messages.
#include "transcript.h"
#include "xml_orders.h"

#include <cstdlib>
#include <filesystem>
#include <string>

using namespace velmora::test;

namespace {

// The XML library, and the program that makes the account's "&XML&".
void xml_session(TestHome &home) {
  ::setenv("VELMORA_XMLDOM_LIBRARY", VELMORA_BUILD_DIR "/xmldom/libxmldom.so", 1);
  std::filesystem::create_directories(home.home() + "/bin");
  std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/create.file",
                                  home.home() + "/bin/create.file");
}

// A dictionary folder with @ID and CLERK items of the headings given.
void orders_dictionary(const std::string &folder, const std::string &id, const std::string &clerk) {
  std::filesystem::create_directories(folder);
  write_text_file(folder + "/@ID", "D\n0\n\n" + id + "\n5L\nS");
  write_text_file(folder + "/CLERK", "D\n1\n\n" + clerk + "\n6L\nS");
}

} // namespace

TEST(XmlPrepareSession, TranscriptMatches) {
  expect_transcript("xml_prepare_session", [](TestHome &home, const std::string &account) {
    xml_session(home);
    write_text_file(account + "/orders.xml", "<?xml version=\"1.0\"?>\n<orders><order id=\"O1\"/></orders>\n");
  });
}

TEST(XmlDataSession, TranscriptMatches) {
  expect_transcript("xmldata_session", [](TestHome &home, const std::string &account) {
    xml_session(home);
    write_text_file(account + "/orders.xml", kOrdersXml);
    write_text_file(account + "/orders.map", kOrdersMap);
    std::string nodict = kOrdersMap;
    replace_all(nodict, "TableName=\"ORDERS\"", "TableName=\"NODICT\"");
    write_text_file(account + "/nodict.map", nodict);
    std::filesystem::create_directories(account + "/ORDERS");
    orders_dictionary(account + "/D_ORDERS", "Order", "Clerk");
    orders_dictionary(account + "/D_OTHER", "No.", "Seller");
  });
}
