// TOXML records, DTDs and XML Schemas through kqsh in an account holding
// the demo account's query files (scripts/demo-files.sh: CUST with the
// association ORDERS of ORD.NO and ORD.AMT, whose record 2 holds three
// values): attributes and ELEMENTS, association groups, WITHDTD and
// WITHSCHEMA on the terminal, the ref, inline and type schema forms and a
// DTD in files beside the TO file, SCHEMAONLY, a map making one field an
// element with empty attributes kept, an empty field left out or kept as
// an empty attribute (emptyattribute) or element (matchelement), a BY.EXP
// sort (one value a row), a
// WHEN clause picking one value, sub-valued fields of an association in
// sub-value groups, a schema with a target namespace, and two fields of
// one name (100113
// as attributes, 100112 in a ref-form schema, no document either way).
// The screen must match toxml_records_session.expected; each file of
// "&XML&" its golden file in toxml_records/ (the account folder written
// <ACCOUNT>); the XML document library and xmllint must find each
// document valid against its schema, xmllint the DTD's document valid.
#include "program_run.h"
#include "temp_dir.h"
#include "test_home.h"
#include "transcript.h"
#include "velmora/xmldom.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

using velmora::test::replace_all;
using velmora::test::run_program;
using velmora::test::TempDir;
using velmora::test::TestHome;

namespace {

const std::string kSource = VELMORA_SOURCE_DIR;
const std::string kBuild = VELMORA_BUILD_DIR;

int xmllint(const std::string &arguments) { return std::system(("xmllint --noout " + arguments + " >/dev/null 2>&1").c_str()); }

} // namespace

TEST(ToxmlRecordsSession, DocumentsAndSchemasMatch) {
  TestHome home;
  std::filesystem::copy(kSource + "/platform/SYS.MESSAGE", home.home() + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  std::filesystem::create_directories(home.home() + "/bin");
  std::filesystem::create_symlink(kBuild + "/tools/create.file", home.home() + "/bin/create.file");
  TempDir account, io;
  ASSERT_NO_FATAL_FAILURE(velmora::test::make_demo_query_account(account.str()));
  // A sub-valued field of the association ORDERS, and a record whose first
  // order has two sub-values.
  velmora::test::write_text_file(account.str() + "/D_CUST/ORD.SUB", "D\n6\n\nSub\n5L\nMS\nORDERS");
  velmora::test::write_text_file(account.str() + "/CUST/901", "Sue\n\n1\n31\xFD" "32\n5\xFD" "6\na\xFC" "b\xFD" "c");

  const std::string out = io.str() + "/out";
  EXPECT_EQ(run_program(kBuild + "/hosts/kqsh", "", account.str(), kSource + "/tests/e2e/toxml_records_session.script",
                        out),
            0);
  std::string screen = TempDir::read(out);
  replace_all(screen, account.str(), "<ACCOUNT>");
  EXPECT_EQ(screen, TempDir::read(kSource + "/tests/e2e/toxml_records_session.expected"));

  const std::string xml = account.str() + "/&XML&/";
  for (const char *name : {"ref.xml", "ref.xsd", "inl.xml", "inl.xsd", "typ.xml", "typ.xsd", "dtd.xml", "dtd.dtd",
                           "only.xsd"}) {
    std::string got = TempDir::read(xml + name);
    replace_all(got, account.str(), "<ACCOUNT>");
    EXPECT_EQ(got, TempDir::read(kSource + "/tests/e2e/toxml_records/" + name)) << name;
  }
  // SCHEMAONLY writes the schema alone.
  EXPECT_FALSE(std::filesystem::exists(xml + "only.xml"));
  for (const std::string form : {"ref", "inl", "typ", "sub", "ns"}) {
    EXPECT_EQ(xmllint("--schema '" + xml + form + ".xsd' '" + xml + form + ".xml'"), 0) << form;
    // A schema with a target namespace is named with its namespace.
    const std::string xsd = xml + form + ".xsd";
    const std::string located = "urn:x " + xsd;
    EXPECT_EQ(form == "ns" ? Q7_XDOMValidate((xml + form + ".xml").c_str(), 0, nullptr, located.c_str())
                           : Q7_XDOMValidate((xml + form + ".xml").c_str(), 0, xsd.c_str(), nullptr),
              0)
        << form;
  }
  EXPECT_EQ(xmllint("--noout '" + xml + "only.xsd'"), 0);
  // The DTD file beside the document: the document names it and is valid.
  std::filesystem::current_path(xml);
  EXPECT_EQ(xmllint("--valid 'dtd.xml'"), 0);
  std::filesystem::current_path(kBuild);
  EXPECT_TRUE(home.shm_objects().empty());
}
