// The library entry: the engine's six callbacks, their forwarders, and the
// one-time starts of the parser, the XPath evaluator and the XSLT engine.
// Callbacks and starts are process-wide; nothing is torn down before the
// process ends.
#include "xmldom_internal.h"

#include <cstdlib>

#include <xalanc/XPath/XPathEvaluator.hpp>
#include <xalanc/XalanSourceTree/XalanSourceTreeInit.hpp>
#include <xalanc/XalanTransformer/XalanTransformer.hpp>
#include <xercesc/util/PlatformUtils.hpp>
#include <xercesc/util/XMLNetAccessor.hpp>

#include <mutex>

namespace velmora::xmldom {
namespace {

struct XMLCallbacks {
  XMLOpenDictionaryFn open_dictionary = nullptr;
  XMLReadDictionaryItemFn read_dictionary_item = nullptr;
  XMLCloseDictionaryFn close_dictionary = nullptr;
  XMLConvertValueFn convert_value = nullptr;
  XMLExtractValueFn extract_value = nullptr;
  XMLGetOptionsFn get_options = nullptr;
};

XMLCallbacks callbacks;

} // namespace

// Each start happens once per process; a failed start is tried again on the
// next call.
void XDOMInitParser() {
  static std::once_flag parser_flag;
  static std::once_flag xpath_flag;
  std::call_once(parser_flag, [] {
    xc::XMLPlatformUtils::Initialize(xc::XMLUni::fgXercescDefaultLocale);
    // Without the network setting the parser and the XSLT engine have no
    // way to fetch a URL: every location that is not a local file fails.
    if (!network_allowed()) {
      std::unique_ptr<xc::XMLNetAccessor> dropped(xc::XMLPlatformUtils::fgNetAccessor);
      xc::XMLPlatformUtils::fgNetAccessor = nullptr;
    }
  });
  std::call_once(xpath_flag, [] {
    xalanc::XPathEvaluator::initialize();
    // The XPath view's whole tree is the XSLT library's own tree, whose
    // statics live from here to the exit.
    static const xalanc::XalanSourceTreeInit source_tree(xalanc::XalanMemMgrs::getDefaultXercesMemMgr());
  });
}

void XDOMInitXSLT() {
  static std::once_flag xslt_flag;
  XDOMInitParser();
  std::call_once(xslt_flag, [] {
    xalanc::XalanTransformer::initialize();
    // Its function tables go before the engine's own statics do, at the
    // exit or when this library is unloaded.
    std::atexit([] { xalanc::XalanTransformer::terminate(); });
  });
}

const XMLConfig *options_record() { return callbacks.get_options ? callbacks.get_options() : nullptr; }

// The forwarders of the mapping routines. The engine fills the slots before
// it opens a mapping; an empty slot answers as a dictionary that cannot be
// opened or read and a conversion that rejects every value.
constexpr int kNoDictionaryInformation = -3;

void *cb_open_dictionary(const char *file) {
  return callbacks.open_dictionary ? callbacks.open_dictionary(file) : nullptr;
}
int cb_read_dictionary_item(void *dict, const char *column, int *multivalued, char **conversion, int *length) {
  if (!callbacks.read_dictionary_item)
    return kNoDictionaryInformation;
  return callbacks.read_dictionary_item(dict, column, multivalued, conversion, length);
}
void cb_close_dictionary(void *dict) {
  if (callbacks.close_dictionary)
    callbacks.close_dictionary(dict);
}
int cb_convert_value(const char *value, const char *conversion, char **result, int *length, int direction) {
  return callbacks.convert_value ? callbacks.convert_value(value, conversion, result, length, direction) : -1;
}
void cb_extract_value(const char *record, int field, int value, int subvalue, char **element, int *length,
                      int *value_marks, int *subvalue_marks) {
  if (callbacks.extract_value)
    callbacks.extract_value(record, field, value, subvalue, element, length, value_marks, subvalue_marks);
}

} // namespace velmora::xmldom

int Q7_XMLInitial(XMLOpenDictionaryFn openDictionary, XMLReadDictionaryItemFn readDictionaryItem,
                  XMLCloseDictionaryFn closeDictionary, XMLConvertValueFn convertValue,
                  XMLExtractValueFn extractValue, XMLGetOptionsFn getOptions) {
  auto &c = velmora::xmldom::callbacks;
  c.open_dictionary = openDictionary;
  c.read_dictionary_item = readDictionaryItem;
  c.close_dictionary = closeDictionary;
  c.convert_value = convertValue;
  c.extract_value = extractValue;
  c.get_options = getOptions;
  return 0;
}
