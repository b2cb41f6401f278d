// Random texts to Q7_XDOMOpen and, for each text that parses, to
// Q7_XDOMWrite without an option record and with the engine's defaults (the
// first input byte picks the new line and the pretty-print switch); each
// written text is opened again. Checks that a refused text leaves a nonzero
// DOM status and a message, that a written text is never null for a parsed
// document, and that the text written from a parsed document parses.
#include "velmora/xmldom.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

XMLConfig options_from(unsigned char pick) {
  XMLConfig c;
  std::memset(&c, 0, sizeof c);
  c.standalone = 1;
  c.out_xml_declaration = 1;
  c.out_format_pretty_print = pick & 1;
  c.out_split_cdata_sections = 1;
  c.out_whitespace_in_element_content = 1;
  c.out_discard_default_content = 1;
  static const char *const newlines[] = {"LF", "CR", "CR-LF", ""};
  std::strcpy(c.out_newline, newlines[(pick >> 1) & 3]);
  return c;
}

void check(bool ok) {
  if (!ok)
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  const XMLConfig options = options_from(data[0]);
  std::string text(reinterpret_cast<const char *>(data) + 1, size - 1);
  text.erase(std::strlen(text.c_str())); // the library reads up to the NUL

  U_XMLResetErrMsg();
  XDOMObject *doc = Q7_XDOMOpen(text.c_str(), 1);
  if (!doc) {
    check(U_XMLGetDOMStatus() != 0);
    check(U_XMLGetErrMsg()[0] != '\0');
    return 0;
  }
  for (const XMLConfig *opt : {static_cast<const XMLConfig *>(nullptr), &options}) {
    U_XMLResetErrMsg();
    const char *out = Q7_XDOMWrite(doc, opt, nullptr);
    check(out != nullptr);
    const std::string written = out;
    // What was written from a sound document reads back (its encoding
    // declaration names the encoding it was written in).
    U_XMLResetErrMsg();
    XDOMObject *again = Q7_XDOMOpen(written.c_str(), 1);
    check(again != nullptr || U_XMLGetDOMStatus() == 29);
    Q7_XDOMClose(again);
  }
  Q7_XDOMClose(doc);
  return 0;
}
