// The mapping engine's model: a mapping document compiled into a tree of
// table maps (xmap_compile.cpp), read from an XML document into records
// (xmap_read.cpp), filled with records and written out as a new document
// (xmap_write.cpp), and the object that holds it all (xmap_object.cpp).
//
// Shared contract: every routine that fails records its message in the
// error store (codes 3001 and up, shown with the map prefix) and returns
// false; the caller ends the open or the call there. Record texts are
// byte strings delimited by the object's four marks; names and values cross
// into and out of documents through the object's own transcoders.
#pragma once

#include "xmldom_internal.h"

#include <list>
#include <memory>
#include <string>
#include <vector>

namespace velmora::xmldom::xmap {

// One step of a path. Name and attribute steps keep the local name and the
// namespace declared for their prefix (empty: no namespace).
struct Step {
  enum class Kind { Parent, Self, Empty, Name, Attribute, Text, XmlData };
  Kind kind = Kind::Empty;
  XString local;
  XString uri;
  XString qualified; // prefix:local or local, for the elements and attributes made
};

struct Path {
  std::string text;
  std::vector<Step> steps; // a leading "/" is not a step

  bool empty() const { return text.empty(); }
  const Step &last() const { return steps.back(); }
  // Whether the last step yields a value (an attribute, text() or xmldata()).
  bool ends_in_value() const;
};

// What an entry of a table map stands for.
enum class EntryKind : int {
  Column = 0,
  GeneratedId = 1,
  GeneratedOrder = 2,
  GeneratedParentKey = 3,
  ParentKeyColumn = 4,
  ChildKey = 5,
  ChildKeyMultivalued = 7,
  NestedTable = 100,
};

constexpr int kActionNone = 0;
constexpr int kActionReplace = 1;
constexpr int kActionAppend = 2;
constexpr int kActionOfTable = -1;
constexpr int kNoDepth = -1;

struct TableMap;

struct Entry {
  EntryKind kind = EntryKind::Column;
  int position = -1;
  bool multivalued = false;
  int action = kActionOfTable;
  long counter = 1;          // the next generated value
  Entry *link = nullptr;     // a child key's parent-key entry
  TableMap *parent_map = nullptr; // a child key's parent table map
  std::string saved;         // a parent-key column's value in the record last read
  std::string column;
  std::string conversion;
  // Up to three levels; a generated ID keeps XFIELD and SUBR in the second
  // and third, a nested table its map name in the first and Node in the second.
  std::string level_text[3];
  Path level[3];
  int levels = 0;
  TableMap *owner = nullptr;

  bool generated() const { return kind == EntryKind::GeneratedId || kind == EntryKind::GeneratedParentKey; }
};

struct Relation {
  std::string child_table;
  std::string parent_column;
  std::string child_column;
  std::string key_generate;
};

struct OrderColumn {
  std::string column;
  std::string generate;
  Entry *entry = nullptr;
};

struct Record {
  int mark_count = 0;
  int value_index = 0;
  int subvalue_index = 0;
  std::string text;
  Record *parent = nullptr;
};

struct TableMap {
  int number = 0;
  int action = kActionNone;
  std::string map_name;
  std::string table_name;
  Path start;
  int value_depth = kNoDepth;
  int subvalue_depth = kNoDepth;
  bool nesting_done = false;
  std::vector<std::unique_ptr<Entry>> storage;
  std::vector<Entry *> by_definition;
  std::vector<Entry *> by_position;
  std::vector<Relation> relations;
  std::vector<OrderColumn> order_columns;
  std::list<Record> records;
  std::list<Record>::iterator cursor;
  std::vector<std::unique_ptr<TableMap>> children;
  TableMap *parent = nullptr;

  Entry *add_entry(EntryKind kind, bool at_front);
  Entry *find_entry(const std::string &column) const; // letter case ignored
  bool has_multivalued_keys() const;
};

struct Namespace {
  bool used = false;
  std::string prefix;
  std::string uri;
};

// The form a mapping document had.
constexpr int kFormExtraction = 0;
constexpr int kFormExtractionByName = 1;
constexpr int kFormFull = 10;
constexpr int kModeExtraction = 12;

constexpr std::size_t kRecordBufferStart = 4096;
constexpr std::size_t kRecordBufferShrinkAbove = 409600;

} // namespace velmora::xmldom::xmap

struct XMAPObject {
  int mode = 0;
  int status = 0;
  int form = velmora::xmldom::xmap::kFormFull;
  int table_counter = 1;
  std::vector<std::unique_ptr<velmora::xmldom::xmap::TableMap>> tables; // the top level
  // The document built by Q7_XMAPToDOM (create mode), shared with the
  // document objects made from it.
  std::shared_ptr<xercesc::DOMDocument> built;
  // Their XPath view, while any of them is open.
  std::weak_ptr<velmora::xmldom::XPathView> built_view;
  std::string info;
  bool info_built = false;
  bool null_option = false;
  bool ignore_namespace = false;
  bool cascade = false;
  int exist_record = 0;
  std::vector<velmora::xmldom::xmap::Namespace> namespaces;
  std::string default_namespace;
  bool has_default_namespace = false;
  std::string record_buffer;
  unsigned char field_mark = 0, value_mark = 0, subvalue_mark = 0, null_mark = 0;
  std::string date_conversion;
  velmora::xmldom::LocalCodec codec;
  velmora::xmldom::XString xmldata_encoding; // for xmldata() values read
  bool root_declared = false;
  std::string first_table;

  // The table map named name (map or table name, letter case ignored; an
  // empty name gives the first), searched in tree order; null when none.
  velmora::xmldom::xmap::TableMap *find_table(const std::string &name) const;
  // Every table map in tree order.
  std::vector<velmora::xmldom::xmap::TableMap *> tree_order() const;
  const velmora::xmldom::xmap::Namespace *find_namespace(const std::string &prefix) const;
};

namespace velmora::xmldom::xmap {

// Compiles mapping (a document object) into map's tree and options
// (xmap_compile.cpp).
bool compile_mapping(XMAPObject &map, XDOMObject *mapping);
// Reads every record of the document under context into the record lists
// (xmap_read.cpp).
void read_all_records(XMAPObject &map, xc::DOMNode *context);
// Places n under q by the multivalued parent keys (xmap_write.cpp).
bool place_by_multivalued_keys(const XMAPObject &map, const TableMap &t, Record &n, const Record &q);
// The field at position (0 = the record ID) of a record text, and the
// value and subvalue inside it (1 and up; 0 = all).
std::string_view field_of(const XMAPObject &map, std::string_view record, int position);
// The input conversion of text with code, appended to out; false when the
// callback rejected it (nothing is appended then).
bool convert_in(const XMAPObject &map, const std::string &text, const std::string &code, std::string &out);

bool equal_nocase(std::string_view a, std::string_view b);
bool element_matches(const XMAPObject &map, const xc::DOMNode *node, const Step &step);
xc::DOMElement *first_child_matching(const XMAPObject &map, xc::DOMNode *from, const Step &step);
xc::DOMElement *next_sibling_matching(const XMAPObject &map, xc::DOMNode *from, const Step &step);

} // namespace velmora::xmldom::xmap
