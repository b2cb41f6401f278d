// The engine's wrappers of the document library in an account with its
// "&XML&": where names are looked for and put, the namespace schema list,
// validation of texts through work files that never outlive the call,
// transformations to a file, a text and a document, and tree changes.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <list>
#include <sstream>
#include <string>

#include "query_account.h"
#include "velmora/xdomwrappers.h"
#include "velmora/xmldom.h"

namespace {

namespace fs = std::filesystem;

// A counted view of a text kept alive for the rest of the test.
STR text(const std::string &s) {
  // The returned STR is only a pointer and a length, so the characters must stay where they are. A
  // list never moves its elements when another is added. A vector would move them as it grew, and
  // a short string, whose characters sit inside the object itself, would leave earlier views
  // dangling.
  static std::list<std::string> kept;
  const std::string &k = kept.emplace_back(s);
  return STR{static_cast<int32_t>(k.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(k.data()))};
}

// Copies by length, not up to a terminator, and then frees the buffer. The STR comes in by value,
// so the caller's copy still holds the freed pointer: take each result once and let a call fill
// the variable again before the next take. Null data gives an empty string.
std::string take(STR s) {
  std::string out = s.data != nullptr ? std::string(reinterpret_cast<const char *>(s.data), s.length) : "";
  KQfree(s.data);
  return out;
}

// The colon ends the number, so comparing a prefix tests the whole code: "5:" matches code 5 but
// neither 50 nor 45.
std::string error_text() {
  int code = 0;
  STR t{0, nullptr};
  U_xml_geterror(&code, &t);
  return std::to_string(code) + ":" + take(t);
}

// The files of a folder whose names begin with one of the work-file patterns.
int work_files(const std::string &dir) {
  int n = 0;
  for (const auto &e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    // No pattern is the start of another, so one name counts at most once. Other files in the
    // folder, such as n.xsd or t.xml, do not disturb the count.
    for (const char *p : {"TEMP_", "XDOM_XML_", "TMP_xsl_"})
      if (name.rfind(p, 0) == 0) ++n;
  }
  return n;
}

// The 1 says that the STR is the document itself; the tests pass 0 when it is a name. A failed
// open gives null, and a handle that is returned must go to close().
XDOMHandle *open_text(const std::string &xml) {
  STR s = text(xml);
  XDOMHandle *h = nullptr;
  return U_xdom_open(&s, 1, &h) == 0 ? h : nullptr;
}

void close(XDOMHandle *h) {
  if (h == nullptr) return;
  // The handle is still needed to close the object, so its own memory goes last.
  U_xdom_close_object(h);
  KQfree(h);
}

std::string serialised(XDOMHandle *h) {
  STR out{0, nullptr};
  const STR none{0, nullptr};
  // An EXPECT rather than an ASSERT, since a function returning a value cannot use ASSERT. After a
  // failure it carries on, and an untouched out becomes an empty string.
  EXPECT_EQ(U_xdom_write_string(h, &out, &none), 0);
  return take(out);
}

// The element n must hold an integer, so "<n>42</n>" passes and "<n>forty</n>" fails. The XML
// declaration has to be the very first characters of the text, hence no line break after the
// opening parenthesis.
constexpr char kSchema[] = R"xsd(<?xml version="1.0"?>
<xs:schema xmlns:xs="http://www.w3.org/2001/XMLSchema">
  <xs:element name="n" type="xs:int"/>
</xs:schema>)xsd";

// Writes the number of b children of the root a: "<a><b/><b/><c/></a>" gives "<out>2</out>".
constexpr char kSheet[] = R"xsl(<?xml version="1.0"?>
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="xml" omit-xml-declaration="yes"/>
  <xsl:template match="/a"><out><xsl:value-of select="count(b)"/></out></xsl:template>
</xsl:stylesheet>)xsl";

// The body is a plain function pointer, so the lambdas given here cannot capture and get all they
// need as arguments. The callers look only at the number returned: 2 and 3 mean the setup failed,
// 1 a failed expectation, and other values come from the body itself.
int run_account(int (*body)(const velmora::test::QueryFixture &f, const std::string &xmldir)) {
  return velmora::test::run_in_child([body] {
    velmora::test::AttachedEngine eng;
    if (!eng.ok()) return 2;
    fs::create_directories(eng.home().home() + "/bin");
    fs::create_symlink(std::string(VELMORA_BUILD_DIR) + "/tools/create.file", eng.home().home() + "/bin/create.file");
    const velmora::test::QueryFixture f = velmora::test::make_query_fixture(eng.home().root() + "/accounts");
    STR placed{0, nullptr};
    U_xml_place_name("probe", &placed); // makes "&XML&"
    const std::string probe = take(placed);
    // Guards the subtraction below: the size is unsigned, so a shorter path would wrap round to a
    // huge count and substr would return it uncut.
    if (probe.size() < 6) return 3;
    // "/probe" is six characters, so cutting them from ".../&XML&/probe" leaves the folder. It is
    // made absolute because the bodies build file URLs from it.
    const int rc = body(f, fs::absolute(probe.substr(0, probe.size() - 6)).string());
    // Expectations that failed in the body do not change its return value, so they are turned into
    // a code here.
    return rc != 0 ? rc : ::testing::Test::HasFailure() ? 1 : 0;
  });
}

TEST(XdomWrappers, PathRulesAndSchemaLists) {
  EXPECT_EQ(run_account([](const velmora::test::QueryFixture &f, const std::string &xmldir) {
              EXPECT_TRUE(fs::is_directory(xmldir));
              // Compares the folders themselves, not their spelling, as one path may be relative
              // or go through a link.
              EXPECT_TRUE(fs::equivalent(xmldir, f.path("&XML&")));
              const std::string cwd = fs::current_path().string();
              // A bare name goes into "&XML&"; a name with a separator stays.
              STR p{0, nullptr}, a{0, nullptr};
              U_xml_place_name("out.xml", &p);
              const std::string placed = take(p);
              EXPECT_TRUE(fs::equivalent(fs::path(placed).parent_path(), xmldir)) << placed;
              EXPECT_EQ(fs::path(placed).filename(), "out.xml");
              U_xml_absolute_path("out.xml", &a);
              const std::string absolute = take(a);
              EXPECT_EQ(absolute[0], '/') << absolute;
              EXPECT_TRUE(fs::equivalent(fs::path(absolute).parent_path(), xmldir)) << absolute;
              // Placing leaves all three names as they are; making them absolute puts the current
              // directory, not "&XML&", before the relative ones. A backslash counts as a
              // separator too, and is not turned into a slash.
              const struct {
                const char *name;
                std::string placed, absolute;
              } cases[] = {
                  {"sub/out.xml", "sub/out.xml", cwd + "/sub/out.xml"},
                  {"sub\\out.xml", "sub\\out.xml", cwd + "/sub\\out.xml"},
                  {"/abs/out.xml", "/abs/out.xml", "/abs/out.xml"},
              };
              for (const auto &c : cases) {
                U_xml_place_name(c.name, &p);
                U_xml_absolute_path(c.name, &a);
                EXPECT_EQ(take(p), c.placed) << c.name;
                EXPECT_EQ(take(a), c.absolute) << c.name;
              }

              const std::string xsd = xmldir + "/n.xsd";
              // The temporary stream closes at the end of the statement, so the schema is on disk
              // before the lists below refer to it.
              std::ofstream(xsd) << kSchema;
              struct {
                std::string list;
                int rc;
                std::string out, error;
              } lists[] = {
                  {"urn:a file:" + xsd, 0, "urn:a file:///" + xsd.substr(1) + " ", ""},
                  {"urn:a file://" + xsd, 0, "urn:a file:///" + xsd.substr(1) + " ", ""},
                  {"urn:a n.xsd", 0, "urn:a file:///" + xsd.substr(1) + " ", ""},
                  {"urn:a " + xsd + " urn:b", -1, "", "45:"},
                  {"urn:a /no/such.xsd urn:c " + xsd, -1, "", "46:"},
                  {"", 0, "", ""},
              };
              for (const auto &c : lists) {
                STR l = text(c.list), out{0, nullptr};
                U_XMLResetErrMsg();
                EXPECT_EQ(U_xml_schema_locations(&l, &out), c.rc) << c.list;
                const std::string got = take(out);
                if (c.rc == 0) {
                  EXPECT_EQ(got, c.out) << c.list;
                }
                if (!c.error.empty()) {
                  EXPECT_EQ(error_text().substr(0, c.error.size()), c.error) << c.list;
                }
              }
              STR l = text("urn:a " + xsd + " urn:b"), out{0, nullptr};
              U_xml_schema_locations(&l, &out);
              take(out);
              EXPECT_NE(error_text().find("'urn:b'"), std::string::npos) << error_text();
              return 0;
            }),
            0);
}

TEST(XdomWrappers, ValidationLeavesNoWorkFiles) {
  EXPECT_EQ(run_account([](const velmora::test::QueryFixture &, const std::string &xmldir) {
              const STR schema = text(kSchema), none{0, nullptr};
              const std::string good = "<n>42</n>", bad = "<n>forty</n>";
              STR g = text(good), b = text(bad);
              EXPECT_EQ(U_xdom_validate(&g, 1, &schema, 1, &none), 0) << error_text();
              EXPECT_EQ(U_xdom_validate(&b, 1, &schema, 1, &none), -1);
              // Counted after one success and one refusal, so the failing path has to tidy up as
              // well.
              EXPECT_EQ(work_files(xmldir), 0);
              // A list that names a namespace without its schema: nothing validated.
              const STR list = text("urn:a n.xsd urn:b");
              // The same document and schema passed above, so only the list can cause this
              // refusal.
              EXPECT_EQ(U_xdom_validate(&g, 1, &schema, 1, &list), -1);
              EXPECT_EQ(error_text().substr(0, 3), "45:");
              // Names: a record of "&XML&", a missing file, a directory.
              std::ofstream(xmldir + "/n.xsd") << kSchema;
              std::ofstream(xmldir + "/doc.xml") << good;
              STR doc = text("doc.xml"), sch = text("n.xsd");
              EXPECT_EQ(U_xdom_validate(&doc, 0, &sch, 0, &none), 0) << error_text();
              STR missing = text("missing.xml");
              EXPECT_EQ(U_xdom_validate(&missing, 0, &sch, 0, &none), -1);
              EXPECT_EQ(error_text().substr(0, 2), "5:");
              XDOMHandle *h = nullptr;
              EXPECT_EQ(U_xdom_open(&missing, 0, &h), -1);
              STR dir = text(xmldir);
              EXPECT_EQ(U_xdom_open(&dir, 0, &h), -1);
              EXPECT_EQ(error_text().substr(0, 2), "7:");
              EXPECT_EQ(U_xdom_open(&doc, 0, &h), 0);
              EXPECT_EQ(U_xdom_validate_dom(h, &schema, 1, &none), 0) << error_text();
              close(h);
              EXPECT_EQ(work_files(xmldir), 0);
              return 0;
            }),
            0);
}

TEST(XdomWrappers, TransformsAndTreeChanges) {
  EXPECT_EQ(run_account([](const velmora::test::QueryFixture &, const std::string &xmldir) {
              XDOMHandle *doc = open_text("<a><b/><b/><c/></a>");
              // A plain return, because ASSERT cannot be used in a lambda that returns int; the
              // codes 4, 5 and 6 tell which step stopped the test.
              if (doc == nullptr) return 4;
              const STR sheet = text(kSheet), none{0, nullptr};
              STR io{0, nullptr};
              EXPECT_EQ(U_xdom_transform(doc, &sheet, 1, nullptr, &io, XDOM_OUTPUT_TEXT), 0) << error_text();
              EXPECT_NE(std::string(reinterpret_cast<char *>(io.data), io.length).find("<out>2</out>"),
                        std::string::npos);
              XDOMHandle *out = nullptr;
              EXPECT_EQ(U_xdom_transform(doc, &sheet, 1, &out, &io, XDOM_OUTPUT_DOCUMENT), 0) << error_text();
              if (out == nullptr) return 5;
              EXPECT_NE(serialised(out).find("<out>2</out>"), std::string::npos);
              close(out);
              std::string file = "t.xml";
              STR name = text(file);
              // The argument that brought the text back above now carries the file name in, and
              // the bare name lands in "&XML&".
              EXPECT_EQ(U_xdom_transform(doc, &sheet, 1, nullptr, &name, XDOM_OUTPUT_FILE), 0) << error_text();
              EXPECT_TRUE(fs::exists(xmldir + "/t.xml"));
              EXPECT_EQ(work_files(xmldir), 0);

              // Tree changes: an XPath that selects nothing leaves the tree alone;
              // the copy flag places a clone after the target and leaves the node in
              // place.
              const std::string before = serialised(doc);
              XDOMHandle *c = nullptr;
              STR path = text("/a/c");
              if (U_xdom_locate(doc, &path, &none, &c) != 0) return 6;
              STR nowhere = text("/a/zzz");
              // The target path selects nothing, so the call must fail before c is taken from its
              // place; the text saved above shows any change.
              EXPECT_EQ(U_xdom_append(doc, &nowhere, &none, c, 0), -1);
              EXPECT_EQ(serialised(doc), before);
              STR first_b = text("/a/b[1]");
              EXPECT_EQ(U_xdom_append(doc, &first_b, &none, c, 1), 0) << error_text();
              const std::string after = serialised(doc);
              // The clone stands after the first b and the original c is still last, so c remains
              // usable and count(//c) gives 2.
              EXPECT_NE(after.find("<a><b/><c/><b/><c/></a>"), std::string::npos) << after;
              STR name_out{0, nullptr};
              EXPECT_EQ(U_xdom_getnodename(c, &name_out), 0);
              EXPECT_EQ(take(name_out), "c");
              STR count = text("count(//c)");
              EXPECT_EQ(U_xdom_evaluate(doc, &count, &none, &name_out), 0);
              EXPECT_EQ(take(name_out), "2");
              // The node's handle is closed before the document it was located in.
              close(c);

              // Written by a plain name into "&XML&".
              STR w = text("w.xml");
              EXPECT_EQ(U_xdom_write_file(doc, &w, &none), 0) << error_text();
              EXPECT_TRUE(fs::exists(xmldir + "/w.xml"));
              STR bad_options = text("nosuchkey=1");
              EXPECT_EQ(U_xdom_write_file(doc, &w, &bad_options), -1);
              close(doc);
              return 0;
            }),
            0);
}

} // namespace
