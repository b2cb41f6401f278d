// Shared pieces of the XML document library's tests: handles closed by
// their guard, the error store emptied before each test (as the engine
// empties it before each call), and an option record with the defaults the
// engine loads.
#pragma once

#include "velmora/xmldom.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

namespace velmora::test {

struct HandleClose {
  void operator()(XDOMObject *h) const { Q7_XDOMClose(h); }
};
using Handle = std::unique_ptr<XDOMObject, HandleClose>;

inline std::string text_or_null(const char *s) { return s ? std::string(s) : std::string("<null>"); }

// The option record as the engine's defaults set it.
inline XMLConfig default_options() {
  XMLConfig c;
  std::memset(&c, 0, sizeof c);
  c.standalone = 1;
  c.out_xml_declaration = 1;
  c.out_format_pretty_print = 1;
  c.out_normalize_characters = 1;
  c.out_split_cdata_sections = 1;
  c.out_whitespace_in_element_content = 1;
  c.out_discard_default_content = 1;
  return c;
}

class XmlDomTest : public ::testing::Test {
protected:
  void SetUp() override {
    Q7_XMLInitial(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    U_XMLResetErrMsg();
  }
  static Handle open_text(const std::string &text) { return Handle(Q7_XDOMOpen(text.c_str(), 1)); }
  static std::string messages() { return U_XMLGetErrMsg(); }
};

// A golden file of tests/xmldom/golden.
inline std::string golden(const std::string &name) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/tests/xmldom/golden/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Counts the occurrences of needle in hay.
inline int count_of(const std::string &hay, const std::string &needle) {
  int n = 0;
  for (auto at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size()))
    ++n;
  return n;
}

} // namespace velmora::test
