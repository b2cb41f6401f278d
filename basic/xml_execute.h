// XMLExecute's sentence: a query and its option words made into the TOXML
// sentence that runs, without a fixed buffer for either.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmora::basic::xmlfn {

struct XmlExecuteSentence {
  std::string sentence;
  // Options the sentence does not name: (name, value) for the map state's
  // collector, in the order given.
  std::vector<std::pair<std::string, std::string>> collected;
  // Set when the xmlmapping value was refused (the sentence must not
  // run), with that value.
  bool refused = false;
  std::string refused_value;
};

// The sentence for query and options: SQL when the query's first word is
// SELECT (any case; a trailing ";" moves behind the appended words),
// TOXML added unless the query holds it, WITHDTD, SCHEMAONLY, ELEMENTS
// and XMLMAPPING from the options, WITHSCHEMA unless a DTD or the schema
// alone was asked for. The xmlmapping value is a record name: it enters
// the sentence as one quoted word (apostrophes doubled in SQL), and a
// value that is empty or holds a mark or a control character is refused.
XmlExecuteSentence xml_execute_sentence(std::string_view query, std::string_view options);

} // namespace velmora::basic::xmlfn
