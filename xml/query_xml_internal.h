// What the query XML output's files share: the map state (the settings a
// TOXML report's output depends on, the entries of its map text and the
// map parser's position) and the small text helpers.
#ifndef VELMORA_XML_QUERY_XML_INTERNAL_H
#define VELMORA_XML_QUERY_XML_INTERNAL_H

#include <array>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/query_xml.h"

namespace velmora::xml {

// A text the state owns: empty means unset unless the flag says otherwise.
struct OwnedText {
  bool set = false;
  std::string text;
  const char *get() const { return set ? text.c_str() : nullptr; }
  void assign(std::string_view v) {
    set = true;
    text.assign(v);
  }
  void clear() {
    set = false;
    text.clear();
  }
};

// The options one XMLExecute call collects before its statement runs.
struct CollectedOptions {
  uint32_t schema = 0;
  uint32_t switches = 0;
  uint32_t names = 0;
  std::string root, record, target, encode, ns_prefix, ns_uri;
  int matchelement = 0;
  bool matchelement_given = false;
  int emptyattribute = 0;
  bool emptyattribute_given = false;
};

// The map parser's position in its text.
struct MapParse {
  std::string text; // the map text; a NUL follows its last byte
  std::size_t pos = 0;
  std::size_t end = 0;
  bool end_reached = false;
  int line = 1;
  std::string token;
  int last_token = 0;
  std::vector<std::string> stack; // the open elements' names
  bool stack_empty = true;
};

struct MapState {
  MapParse parse;
  std::deque<XMLMapEntry> entries; // in text order; stable addresses
  std::deque<std::string> texts;   // every text an entry or setting points at
  int current_entry = -1;

  int root_given = 0;
  OwnedText root_name;
  int record_given = 0;
  OwnedText record_name;
  int dtd_requested = 0;
  int attribute_mode = 1;
  uint32_t schema_flags = 0;
  uint32_t namespace_flags = 0;
  OwnedText target_namespace, default_namespace, namespace_prefix, namespace_uri;
  int hideroot = 0, hidemv = 0, hidems = 0, collapsemv = 0, collapsems = 0;
  int matchelement = 1;
  int emptyattribute = 0;
  int from_file = 0;
  int useunderscore = 1; // survives resets
  std::string encode;    // survives resets
  std::array<unsigned char, XMLMAP_COLUMNS> field_is_attribute{};
  std::array<unsigned char, XMLMAP_COLUMNS> field_has_tm{};
  std::array<const char *, XMLMAP_COLUMNS> mv_group_name{};
  std::array<const char *, XMLMAP_COLUMNS> ms_group_name{};
  std::array<STR, XMLMAP_ASSOCIATIONS> assoc_mv_name{};
  std::array<STR, XMLMAP_ASSOCIATIONS> assoc_ms_name{};
  std::array<unsigned char, XMLMAP_ASSOCIATIONS> assoc_hidemv{};
  std::array<unsigned char, XMLMAP_ASSOCIATIONS> assoc_hidems{};
  CollectedOptions collected;
  std::string qualified_root; // the last qualified root name
};

// The process's map state.
MapState &map_state();

// A copy of a text kept by the state until its next reset.
const char *keep_text(std::string_view text);

// Every per-field flag to element ('0') or attribute ('1').
void set_all_fields(unsigned char mode);

// ASCII lower case.
inline char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }
// The value's first character is '1', 'Y' or 'y'.
inline bool yes(const char *v) { return v != nullptr && (v[0] == '1' || v[0] == 'Y' || v[0] == 'y'); }

// Formats one piece and sends it to its sink (printf-style, "%.*s" pieces).
void put(int fd, const char *format, ...) __attribute__((format(printf, 2, 3)));

} // namespace velmora::xml

#endif
