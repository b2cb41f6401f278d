// The session's XML options: the xmlconfig files of the home and the
// account, the option strings of XMLSetOptions and the read-back texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "test_home.h"
#include "velmora/xmldom.h"
#include "velmora/xmloptions.h"

namespace {

using velmora::test::TempDir;
using velmora::test::TestHome;

// The STR borrows the bytes of the string and copies nothing, so the string has to outlive it.
// That is why the tests keep each text in a named std::string before wrapping it; a temporary
// would leave the pointer dangling. The const_cast is there because the data pointer of STR is not
// const.
STR text(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Copies exactly length bytes, so the text needs no terminating zero and the result no longer
// depends on the memory behind the STR.
std::string as_string(const STR &s) { return std::string(reinterpret_cast<const char *>(s.data), s.length); }

// A home and an account folder, the process in the account while it lives.
class XmlOptions : public ::testing::Test {
protected:
  // Runs once, before the first test of the suite. The last argument makes the built library win
  // over a value already in the environment.
  static void SetUpTestSuite() { setenv("VELMORA_XMLDOM_LIBRARY", VELMORA_BUILD_DIR "/xmldom/libxmldom.so", 1); }
  void SetUp() override {
    old_ = std::filesystem::current_path();
    // The folder has to exist before the next line, because current_path throws for a missing one.
    std::filesystem::create_directories(account_.path());
    std::filesystem::current_path(account_.path());
  }
  void TearDown() override {
    // The working directory goes back first, so the load below no longer runs in the account
    // folder and does not pick up its xmlconfig.
    std::filesystem::current_path(old_);
    U_load_xmlconfig(0); // leave the next test the built-in defaults
  }
  void home_file(const std::string &t) { home_.write_home_file("xmlconfig", t); }
  // Both files are called xmlconfig and differ only in their folder. The tests call these helpers
  // repeatedly and count on the new text replacing the former one.
  void account_file(const std::string &t) { account_.write("xmlconfig", t); }
  // A failed lookup comes back as "<error>", so it cannot pass for an option whose value is empty.
  // The text is copied before another library call can change it.
  static std::string value(const std::string &key) {
    STR out{0, nullptr};
    const std::string k = key;
    STR ks = text(k);
    if (U_xml_getoptionvalue(&ks, &out) != 0) return "<error>";
    return as_string(out);
  }
  TestHome home_;
  TempDir account_{"velmora-xmlacct"};
  // The working directory found by SetUp, to which TearDown returns.
  std::filesystem::path old_;
};

// Each case: the account's xmlconfig, then the option and the value it reads
// back after the load.
TEST_F(XmlOptions, FileEntriesTable) {
  struct Case {
    const char *file;
    const char *key;
    const char *expect;
  };
  // Canonical and pretty-print exclude each other and the later line wins: "pretty-print = yes"
  // followed by "canonical=TRUE" reads back true for canonical and false for pretty-print, and the
  // opposite order gives the opposite result. Keys match in any case, quotes are stripped, and
  // "standalone=maybe" reads as no. Lines starting with # or *, and a line without an equals sign,
  // are passed over without failing the load, so those rows show the defaults.
  const std::vector<Case> cases = {
      {"out-format-pretty-print = yes\nout-format-canonical=TRUE\n", "out-format-canonical", "true"},
      {"out-format-pretty-print = yes\nout-format-canonical=TRUE\n", "out-format-pretty-print", "false"},
      {"out-format-canonical=1\nout-format-pretty-print=True\n", "out-format-canonical", "false"},
      {"encoding = 'ISO-8859-1'\n", "encoding", "ISO-8859-1"},
      {"encoding = \"UTF-8\"\nencoding=DeFault\n", "encoding", ""},
      {"standalone=no\n", "standalone", "no"},
      {"standalone=0\n", "standalone", "no"},
      {"standalone=maybe\n", "standalone", "no"},
      {"standalone=Yes\n", "standalone", "yes"},
      {"out-newline = cr-lf\n", "out-newline", "CR-LF"},
      {"# out-write-bom = yes\nout-write-bom yes\n* standalone=no\n", "out-write-bom", "false"},
      {"# out-write-bom = yes\nout-write-bom yes\n* standalone=no\n", "standalone", "yes"},
      {"xmlns:p = urn:orders\n", "namespace", "xmlns:p=urn:orders"},
      {"root=Orders\n", "root", "Orders"},
      {"root=Orders\n", "record", ""},
      {"schematype = INLINE\n", "schematype", "inline"},
      {"hidemv=true\nhidemv=0\nhidems=1\n", "hidems", "1"},
      {"hidemv=true\nhidemv=0\nhidems=1\n", "hidemv", "0"},
      {"matchelement=no\n", "matchelement", "0"},
      {"encode = base64\n", "encode", "base64"},
      {"VERSION=1.1\nENCODING=utf-8\n", "Encoding", "utf-8"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.file) + " -> " + c.key);
    // The rows share one process, so the map is reset before each load to keep an earlier row such
    // as root=Orders from influencing the next.
    U_xmlmap_reset();
    account_file(c.file);
    EXPECT_EQ(U_load_xmlconfig(0), 0);
    EXPECT_EQ(value(c.key), c.expect);
  }
  // The read-back text and the characters written are different things: "CR-LF" becomes the two
  // characters \r\n, while "null" gives a null pointer and not an empty string.
  account_file("out-newline=CR-LF\n");
  ASSERT_EQ(U_load_xmlconfig(0), 0);
  EXPECT_STREQ(U_xml_newline(), "\r\n");
  account_file("out-newline=null\n");
  ASSERT_EQ(U_load_xmlconfig(0), 0);
  EXPECT_EQ(U_xml_newline(), nullptr);
}

// A bad line stops its file, whose earlier lines are dropped too; the other
// file is still read and the load fails.
TEST_F(XmlOptions, BadLineAppliesNoneOfItsFile) {
  struct Case {
    const char *home;
    int error;
    const char *message;
  };
  const std::string home_path = home_.home() + "/xmlconfig";
  // The bad line is the third in each row, behind two good ones that must be dropped with it. Code
  // 41 stands for a bad key and 42 for a bad value. The xmlns prefix is matched in lower case
  // only, unlike ENCODING in the table above, and "crlf" fails for want of its hyphen.
  const std::vector<Case> cases = {
      {"encoding=UTF-8\nstandalone=no\nXMLNS:p=urn:x\n", 41,
       "Invalid XML config key 'XMLNS:p' at line 3 in xmlconfig file(" },
      {"encoding=UTF-8\nstandalone=no\nout-newline = crlf\n", 42,
       "Invalid XML config value 'crlf' at line 3 in xmlconfig file(" },
      {"encoding=UTF-8\nstandalone=no\nschematype=none\n", 42,
       "Invalid XML config value 'none' at line 3 in xmlconfig file(" },
  };
  // This file stays valid through the whole loop. Reading "true" for out-write-bom after each
  // failed load shows that the account's file was still applied.
  account_file("out-write-bom = yes\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.home);
    home_file(c.home);
    EXPECT_EQ(U_load_xmlconfig(0), -1);
    // The empty encoding and the "yes" below are the defaults; UTF-8 and "no" would mean that the
    // first two lines had leaked through.
    EXPECT_EQ(value("encoding"), "");
    EXPECT_EQ(value("standalone"), "yes");
    EXPECT_EQ(value("out-write-bom"), "true");
    // "reload" reports the line in the library's error store.
    const std::string reload = "reload";
    STR r = text(reload);
    EXPECT_EQ(U_xml_setoptions(&r), -1);
    EXPECT_EQ(U_XMLGetErrCode(), c.error);
    EXPECT_EQ(std::string(U_XMLGetErrMsg()), c.message + home_path + ").\n");
  }
  // An unreadable file is reported and applies nothing.
  home_file("standalone=no\n");
  std::filesystem::permissions(home_.home() + "/xmlconfig", std::filesystem::perms::none);
  // A process running as root can read the file whatever its permissions, so the check is made
  // only where access is really denied.
  if (access((home_.home() + "/xmlconfig").c_str(), R_OK) != 0) {
    EXPECT_EQ(U_load_xmlconfig(0), -1);
    EXPECT_EQ(value("standalone"), "yes");
  }
}

// The steps build on one another: the failing strings are judged against the values set before
// them, and "reset" against the load on the first line. Moving a step changes what the later ones
// expect.
TEST_F(XmlOptions, OptionStringsAndReadBack) {
  ASSERT_EQ(U_load_xmlconfig(0), 0);
  const std::string defaults = "defaults";
  STR d = text(defaults);
  ASSERT_EQ(U_xml_setoptions(&d), 0);
  STR out{0, nullptr};
  // The blanks and mixed case show that the word is recognised loosely. In place of a separator it
  // selects the XML form.
  const std::string toxml = " ToXML ";
  STR sep = text(toxml);
  ASSERT_EQ(U_xml_getoptions(&out, &sep), 0);
  // Encoding and out-newline are absent while unset, whereas an empty root or record is still
  // listed. The order is part of the comparison: useunderscore comes before emptyattribute here
  // and after it in the separated form, and TARGET is in capitals only here.
  EXPECT_EQ(as_string(out), "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\" ?>\n<xmlconfig>\n"
                            "<config key=\"standalone\" value=\"yes\" />\n"
                            "<config key=\"out-xml-declaration\" value=\"true\" />\n"
                            "<config key=\"out-format-pretty-print\" value=\"true\" />\n"
                            "<config key=\"out-normalize-characters\" value=\"true\" />\n"
                            "<config key=\"out-split-cdata-sections\" value=\"true\" />\n"
                            "<config key=\"out-validation\" value=\"false\" />\n"
                            "<config key=\"out-expand-entity-references\" value=\"false\" />\n"
                            "<config key=\"out-whitespace-in-element-content\" value=\"true\" />\n"
                            "<config key=\"out-discard-default-content\" value=\"true\" />\n"
                            "<config key=\"out-format-canonical\" value=\"false\" />\n"
                            "<config key=\"out-write-bom\" value=\"false\" />\n"
                            "\n"
                            "<config key=\"matchelement\" value=\"1\" />\n"
                            "<config key=\"useunderscore\" value=\"1\" />\n"
                            "<config key=\"emptyattribute\" value=\"0\" />\n"
                            "<config key=\"elementmode\" value=\"0\" />\n"
                            "<config key=\"schematype\" value=\"ref\" />\n"
                            "<config key=\"hidemv\" value=\"0\" />\n"
                            "<config key=\"hidems\" value=\"0\" />\n"
                            "<config key=\"collapsemv\" value=\"0\" />\n"
                            "<config key=\"collapsems\" value=\"0\" />\n"
                            "<config key=\"hideroot\" value=\"0\" />\n"
                            "<config key=\"root\" value=\"\" />\n"
                            "<config key=\"record\" value=\"\" />\n"
                            "<config key=\"TARGET\" value=\"\" />\n"
                            "<config key=\"encode\" value=\"\" />\n"
                            "\n</xmlconfig>\n");

  // Covers both quote styles, blanks around the equals sign and a quoted value with a blank
  // inside: "urn:a b" must arrive as one value.
  const std::string set = "encoding = 'UTF-16'  out-newline=LF root=Orders xmlns:p=\"urn:a b\"";
  STR s = text(set);
  ASSERT_EQ(U_xml_setoptions(&s), 0);
  const std::string comma = ",";
  STR c = text(comma);
  ASSERT_EQ(U_xml_getoptions(&out, &c), 0);
  EXPECT_EQ(as_string(out),
            "encoding=UTF-16,standalone=yes,out-newline=LF,out-xml-declaration=true,out-format-pretty-print=true,"
            "out-normalize-characters=true,out-split-cdata-sections=true,out-validation=false,"
            "out-expand-entity-references=false,out-whitespace-in-element-content=true,"
            "out-discard-default-content=true,out-format-canonical=false,out-write-bom=false,matchelement=1,"
            "emptyattribute=0,useunderscore=1,elementmode=0,schematype=ref,hidemv=0,hidems=0,collapsemv=0,"
            "collapsems=0,hideroot=0,root=Orders,record=,target=,encode=,xmlns:p=urn:a b");
  EXPECT_EQ(value("namespace"), "xmlns:p=urn:a b");

  // A string with an error changes nothing, map keys before the error included.
  struct Bad {
    const char *text;
    int code;
    const char *message;
  };
  // Each row puts a valid option before the error, so a partial application would show. Code 38 is
  // an unknown key, 39 a bad value and 40 a bad format, which covers both an unclosed quote and a
  // key without a value.
  const std::vector<Bad> bad = {
      {"standalone=no nokey=1", 38, "Invalid XML config key: 'nokey'.\n"},
      {"standalone=no out-newline=crlf", 39, "Invalid XML config value: 'crlf'.\n"},
      {"standalone=no encoding='UTF-8", 40, "Invalid XML config format: 'encoding='UTF-8'.\n"},
      {"standalone=no hidemv", 40, "Invalid XML config format: 'hidemv'.\n"},
      {"record=Order standalone=no XMLNS:p=x", 38, "Invalid XML config key: 'XMLNS:p'.\n"},
  };
  for (const Bad &b : bad) {
    SCOPED_TRACE(b.text);
    const std::string t = b.text;
    STR bs = text(t);
    EXPECT_EQ(U_xml_setoptions(&bs), -1);
    EXPECT_EQ(U_XMLGetErrCode(), b.code);
    EXPECT_EQ(std::string(U_XMLGetErrMsg()), b.message);
    EXPECT_EQ(value("standalone"), "yes");
  }
  // The last bad string held record=Order, which must be gone, while root=Orders from the earlier
  // good string remains: a failure goes back to the state before the call, not to the defaults.
  EXPECT_EQ(value("record"), "");
  EXPECT_EQ(value("root"), "Orders");
  const std::string unknown = "nosuchkey";
  STR u = text(unknown);
  // The STR still points at the text of the earlier read-back. Without clearing it, the null check
  // below could not show that the failed call left it alone.
  out = STR{0, nullptr};
  EXPECT_EQ(U_xml_getoptionvalue(&u, &out), -1);
  EXPECT_EQ(U_XMLGetErrCode(), 38);
  EXPECT_EQ(out.data, nullptr);

  // "reset" returns to what the last load gave.
  const std::string reset = "  RESET ";
  STR r = text(reset);
  ASSERT_EQ(U_xml_setoptions(&r), 0);
  EXPECT_EQ(value("encoding"), "");
  EXPECT_EQ(value("out-newline"), "");
  // Applying an option string to a copy leaves the record in force.
  const std::string per_call = "out-write-bom=yes";
  STR pc = text(per_call);
  // The result goes into the caller's record: "yes" becomes 1 there, while the record in force
  // keeps its 0.
  XMLConfig copy;
  ASSERT_EQ(U_xmlconfig_apply_options(&pc, &copy), 0);
  EXPECT_EQ(copy.out_write_bom, 1);
  EXPECT_EQ(U_xml_get_options()->out_write_bom, 0);
}

} // namespace
