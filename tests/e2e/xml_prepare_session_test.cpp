// Prepared XML documents from the shell: in an account without "&XML&"
// the first PREPARE.XML makes it and prepares the document; preparing the
// name again is refused; releasing it twice is refused the second time.
#include "transcript.h"

#include <cstdlib>
#include <filesystem>
#include <string>

using velmora::test::expect_transcript;
using velmora::test::TestHome;

TEST(XmlPrepareSession, TranscriptMatches) {
  ::setenv("VELMORA_XMLDOM_LIBRARY", VELMORA_BUILD_DIR "/xmldom/libxmldom.so", 1);
  expect_transcript("xml_prepare_session", [](TestHome &home, const std::string &account) {
    std::filesystem::create_directories(home.home() + "/bin");
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/create.file",
                                    home.home() + "/bin/create.file");
    velmora::test::write_text_file(account + "/orders.xml",
                                   "<?xml version=\"1.0\"?>\n<orders><order id=\"O1\"/></orders>\n");
  });
}
