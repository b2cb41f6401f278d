// Serialising a node to memory or a file with the DOM writer, set from the
// option record (encoding, new line and the ten writer switches) or, without
// one, indented, without a byte-order mark.
#include "xmldom_internal.h"

#include <xercesc/framework/LocalFileFormatTarget.hpp>
#include <xercesc/framework/MemBufFormatTarget.hpp>
#include <xercesc/util/OutOfMemoryException.hpp>

#include <cstring>

namespace velmora::xmldom {
namespace {

// This is only the starting size of the buffer. MemBufFormatTarget grows as the writer fills it,
// so longer documents are not cut.
constexpr XMLSize_t kMemoryTargetCapacity = 1023;

// The writer's error handler: the writer always goes on, nothing is recorded.
class Q7XDOMPrintErrorHandler : public xc::DOMErrorHandler {
public:
  ~Q7XDOMPrintErrorHandler() override = default;
  bool handleError(const xc::DOMError &) override { return true; }
};

// Sets a writer switch when the writer can take that value.
void set_switch(xc::DOMConfiguration *cfg, const XMLCh *name, bool value) {
  // The test comes first because setParameter throws a DOMException for a value the writer does
  // not support, and write_node has no handler for that type. A refused switch keeps the writer's
  // default.
  if (cfg->canSetParameter(name, value))
    cfg->setParameter(name, value);
}

// Pairs an option byte with the writer parameter it controls. The member pointer lets one loop in
// write_node apply all the rows, so a new switch needs a field and a row.
struct Switch {
  unsigned char XMLConfig::*field;
  const XMLCh *name;
};

const Switch kSwitches[] = {
    {&XMLConfig::out_xml_declaration, xc::XMLUni::fgDOMXMLDeclaration},
    {&XMLConfig::out_format_pretty_print, xc::XMLUni::fgDOMWRTFormatPrettyPrint},
    {&XMLConfig::out_normalize_characters, xc::XMLUni::fgDOMWRTNormalizeCharacters},
    {&XMLConfig::out_split_cdata_sections, xc::XMLUni::fgDOMWRTSplitCdataSections},
    {&XMLConfig::out_validation, xc::XMLUni::fgDOMWRTValidation},
    {&XMLConfig::out_expand_entity_references, xc::XMLUni::fgDOMWRTEntities},
    {&XMLConfig::out_whitespace_in_element_content, xc::XMLUni::fgDOMWRTWhitespaceInElementContent},
    {&XMLConfig::out_discard_default_content, xc::XMLUni::fgDOMWRTDiscardDefaultContent},
    {&XMLConfig::out_format_canonical, xc::XMLUni::fgDOMWRTCanonicalForm},
    {&XMLConfig::out_write_bom, xc::XMLUni::fgDOMWRTBOM},
};

const XMLCh *newline_of(const XMLConfig &options) {
  // The field may fill its whole array without a terminator, so the length is bounded. The match
  // is exact and case-sensitive: "cr-lf" or an empty field gives nullptr, and write_node then
  // leaves the writer's own new line in place.
  const std::string name(options.out_newline, strnlen(options.out_newline, sizeof options.out_newline));
  if (name == "CR-LF")
    return u"\r\n";
  if (name == "CR")
    return u"\r";
  if (name == "LF")
    return u"\n";
  return nullptr;
}

// DOM load and save objects are given back through release(), not delete, hence the custom
// deleters.
struct SerializerRelease {
  void operator()(xc::DOMLSSerializer *s) const { s->release(); }
};
struct OutputRelease {
  void operator()(xc::DOMLSOutput *o) const { o->release(); }
};

} // namespace

// With a file name the result goes to that file and text is not touched; otherwise text must point
// to a string. On a caught exception the error is recorded and false is returned.
bool write_node(const xc::DOMNode *node, const XString &encoding, const XMLConfig *options, const char *file_name,
                std::string *text) {
  try {
    xc::DOMImplementation *impl = xc::DOMImplementationRegistry::getDOMImplementation(u"LS");
    // Declared before the writer so that it is destroyed after it, because the writer holds a
    // pointer to it.
    Q7XDOMPrintErrorHandler handler;
    std::unique_ptr<xc::DOMLSSerializer, SerializerRelease> writer(impl->createLSSerializer());
    std::unique_ptr<xc::DOMLSOutput, OutputRelease> output(impl->createLSOutput());
    xc::DOMConfiguration *cfg = writer->getDomConfig();
    cfg->setParameter(xc::XMLUni::fgDOMErrorHandler, static_cast<xc::DOMErrorHandler *>(&handler));

    // The caller's encoding is the fallback; a non-empty one in the option record replaces it.
    XString out_encoding = encoding;
    if (options) {
      if (options->out_encoding[0]) {
        const std::string name(options->out_encoding, strnlen(options->out_encoding, sizeof options->out_encoding));
        out_encoding.assign(name.begin(), name.end());
      }
      if (const XMLCh *nl = newline_of(*options))
        writer->setNewLine(nl);
      for (const Switch &s : kSwitches)
        set_switch(cfg, s.name, options->*s.field != 0);
    } else {
      set_switch(cfg, xc::XMLUni::fgDOMWRTSplitCdataSections, true);
      set_switch(cfg, xc::XMLUni::fgDOMWRTDiscardDefaultContent, true);
      set_switch(cfg, xc::XMLUni::fgDOMWRTFormatPrettyPrint, true);
      set_switch(cfg, xc::XMLUni::fgDOMWRTBOM, false);
    }
    if (!out_encoding.empty())
      output->setEncoding(out_encoding.c_str());

    if (file_name) {
      const XString path = from_local(file_name);
      xc::LocalFileFormatTarget target(path.c_str());
      output->setByteStream(&target);
      writer->write(node, output.get());
      target.flush();
      return true;
    }
    xc::MemBufFormatTarget target(kMemoryTargetCapacity);
    output->setByteStream(&target);
    writer->write(node, output.get());
    target.flush();
    // The length is passed explicitly because UTF-16 output contains zero bytes, which would end a
    // plain C string early.
    text->assign(reinterpret_cast<const char *>(target.getRawBuffer()), target.getLen());
    return true;
  } catch (const xc::XMLException &e) {
    record_error(XDOM_E_XML_EXCEPTION + static_cast<int>(e.getCode()), default_local(e.getMessage()).c_str());
  } catch (const xc::OutOfMemoryException &) {
    // Needs its own handler because OutOfMemoryException does not derive from XMLException.
    record_error(XDOM_E_EXCEPTION, "XDOMWrite: OutOfMemoryException");
  }
  return false;
}

} // namespace velmora::xmldom
