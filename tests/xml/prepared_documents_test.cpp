// Documents kept by PREPARE.XML and read as files of records through a
// mapping document by an "XMLDATA:" path.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "query_account.h"
#include "xml_orders.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/xmlhandles.h"

namespace velmora::command {
// Declared by hand, so both must keep the parameters and namespace of their definitions, or the
// test won't link.
int verb_prepare_xml(int argc, char **argv);
int verb_release_xml(int argc, char **argv);
} // namespace velmora::command

namespace {

using velmora::test::kOrdersMap;
using velmora::test::kOrdersXml;
using velmora::test::QueryFixture;

// The words are taken by value because argv points into them: the handler gets writable text that
// lives until it returns. Nothing may resize a word once its pointer is stored.
int prepare(std::vector<std::string> words) {
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back(w.data());
  return velmora::command::verb_prepare_xml(static_cast<int>(argv.size()), argv.data());
}

int release(std::vector<std::string> words) {
  std::vector<char *> argv;
  for (std::string &w : words)
    argv.push_back(w.data());
  return velmora::command::verb_release_xml(static_cast<int>(argv.size()), argv.data());
}


// Opens a path; the records it scans (id and record), or -1 when the open
// fails.
int scan_count(const std::string &path, std::vector<std::string> *ids) {
  fdesc fd{};
  // DBopen is given a KQmalloc copy of the path, terminator included. It is freed here only when
  // the open fails; after a successful open this function leaves it alone.
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  if (DBopen(&fd, p, &status, 0) != 1) {
    KQfree(p);
    return -1;
  }
  STR id{0, nullptr};
  STR rec{0, nullptr};
  DBscanhandle h{};
  int n = 0;
  // The 1 starts the scan and the 0 continues it on the same handle. Any non-zero result ends the
  // loop, so an error midway shows only as a smaller count.
  for (int r = DBscan(&fd, 1, &id, &rec, 0, 0, nullptr, &h); r == 0; r = DBscan(&fd, 0, &id, &rec, 0, 0, nullptr, &h)) {
    ++n;
    ids->push_back(qtest::text(id) + "=" + qtest::text(rec)); // the scan's handle keeps them
  }
  DBclose(&fd);
  return n;
}

TEST(XmlPrepared, PrepareReleaseAndXmlData) {
  const int rc = velmora::test::run_in_child([] {
    velmora::test::AttachedEngine eng;
    if (!eng.ok()) return 2;
    std::filesystem::create_directories(eng.home().home() + "/bin");
    std::filesystem::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/create.file",
                                    eng.home().home() + "/bin/create.file");
    const QueryFixture f = velmora::test::make_query_fixture(eng.home().root() + "/accounts");
    std::ofstream(f.path("orders.xml")) << kOrdersXml;
    std::ofstream(f.path("orders.map")) << kOrdersMap;
    // Cut off inside a tag, this file serves twice: as a document that can't be prepared and as a
    // mapping that can't be used.
    std::ofstream(f.path("bad.map")) << "<Q7XMAP><TABLECLASSMAP";

    // A wrong count of words is refused by the dispatch before the handler
    // (tests/command/verb_arity_test.cpp).
    EXPECT_EQ(prepare({"PREPARE.XML", "bad.map", "BAD"}), -1); // not well formed
    // A failed prepare must leave no entry under its name.
    EXPECT_EQ(U_xml_prepared_find("BAD"), nullptr);
    EXPECT_EQ(prepare({"PREPARE.XML", "orders.xml", std::string(132, 'N')}), -1);
    EXPECT_EQ(prepare({"PREPARE.XML", "orders.xml", "ORD"}), 0);
    EXPECT_TRUE(std::filesystem::is_directory(f.path("&XML&"))); // made on first need
    XMLPreparedDocument *first = U_xml_prepared_find("ORD");
    EXPECT_NE(first, nullptr);
    EXPECT_EQ(prepare({"PREPARE.XML", "orders.xml", "ORD"}), -1);
    // The same pointer shows that the refused second prepare neither replaced nor rebuilt the
    // first document.
    EXPECT_EQ(U_xml_prepared_find("ORD"), first);

    std::vector<std::string> rows;
    EXPECT_EQ(scan_count("XMLDATA:ORD,orders.map", &rows), 3);
    // EXPECT does not stop the test, so the size is checked before rows[2] is used.
    if (rows.size() == 3) {
      EXPECT_EQ(rows[0].substr(0, 3), "O1=");
      EXPECT_NE(rows[2].find("CY"), std::string::npos);
    }
    // Each of these opens has one thing wrong: an unknown document, a malformed map, an absent
    // map, and a map name of 4097 characters. All fail in DBopen, so rows gains nothing.
    EXPECT_EQ(scan_count("XMLDATA:NOPE,orders.map", &rows), -1);
    EXPECT_EQ(scan_count("XMLDATA:ORD,bad.map", &rows), -1);
    EXPECT_EQ(scan_count("XMLDATA:ORD,missing.map", &rows), -1);
    EXPECT_EQ(scan_count("XMLDATA:ORD," + std::string(4097, 'm'), &rows), -1);

    EXPECT_EQ(release({"RELEASE.XML", "ORD"}), 0);
    // The first release took the name away, so a second finds nothing to release and fails.
    EXPECT_EQ(release({"RELEASE.XML", "ORD"}), -1);
    EXPECT_EQ(U_xml_prepared_find("ORD"), nullptr);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0);
}

} // namespace
