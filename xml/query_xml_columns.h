// The columns of a TOXML report as the XML output sees them: the XML
// column list (the report's output columns, associations gathered), what
// the map made of each column (names, type, format, conversion, escape
// list, hiding), the element tree the DTD and schema writers walk, and the
// routines the column preparation, the record output and the schema
// writers share.
//
// Shared contract: the column list and the tree belong to one TOXML
// statement and are replaced by the next statement's grouping; tree nodes
// come from the expression arena and their names are texts the map state
// keeps until its next reset (keep_text), so neither is freed here.
#ifndef VELMORA_XML_QUERY_XML_COLUMNS_H
#define VELMORA_XML_QUERY_XML_COLUMNS_H

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "velmora/query_block.h"
#include "velmora/query_xml.h"

namespace velmora::xml {

// XML flags of a column.
constexpr uint32_t kColMapFormat = 0x01;  // format taken from the map
constexpr uint32_t kColMapConv = 0x02;    // conversion taken from the map
constexpr uint32_t kColOutputName = 0x04; // the output name is the column's XML name
constexpr uint32_t kColHideMV = 0x20;     // hide the column's multi-value group
constexpr uint32_t kColHideMS = 0x40;     // hide its sub-value group

// The most columns and associations of one TOXML statement, the most
// columns of one column group of a record, the tables the qualified-name
// cache holds.
constexpr int kMaxColumns = XMLMAP_COLUMNS;
constexpr int kMaxAssociations = XMLMAP_ASSOCIATIONS;
constexpr int kMaxGroupColumns = 256;
constexpr int kQualifiedCacheSize = 10;

constexpr unsigned char kFieldMark = 0xFE, kValueMark = 0xFD, kSubMark = 0xFC, kTextMarkByte = 0xFB;

struct XmlColumn {
  outcol *oc = nullptr;       // the report's output column (not owned)
  uint32_t type = 'S';        // 'S', 'M' or 'm'
  std::string assoc;          // association name; empty when none
  std::string conversion, output_name, format, field_name;
  std::string table;          // the name of the column's table
  uint32_t flags = 0;         // kCol*
  int assoc_index = -1;       // the association's number; -1 none
  std::vector<int32_t> escape_codes;
  XMLEscapeList escape{0, nullptr};
  // The name the column's element or attribute carries.
  const std::string &name() const {
    return (flags & kColOutputName) || field_name.empty() ? output_name : field_name;
  }
};

struct ColumnState {
  queryblock *block = nullptr;
  std::vector<XmlColumn> cols;
  XMLElemNode *root = nullptr;   // XMLTreeRoot
  XMLElemNode *record = nullptr; // the record element of the tree
  XMLElemNode *chain = nullptr;  // XMLTableChain
  std::vector<std::pair<std::string, std::string>> qualified; // table, prefixed table
  std::vector<std::string> schema_names;                     // the ref form's name table, sorted
  std::unordered_map<std::string, STR> names;                 // the record output's element names
};

// The process's column state (one TOXML statement at a time).
ColumnState &column_state();

// A counted view of a text the map state keeps until its next reset.
STR kept_str(std::string_view text);
// A name the record output gives its nodes: one kept text a name for the
// whole statement.
STR record_name_str(std::string_view name);
// A counted string's text (up to its length).
std::string text_of(const STR &s);
// A copy of a text made an XML name.
std::string xml_name(std::string_view text);
// "_MV" / "_MS", or the hyphen forms when the map says useunderscore 0.
std::string group_suffix(const char *kind);
// The name of the statement's file (the first table's).
std::string file_name(const queryblock *block);
// The statement's file, the record element's default name.
std::string record_default_name(const queryblock *block);

// The TO file's descriptor of the report being written (0 the print
// channel).
int report_descriptor();

// The element tree from the prepared columns (the mapped-output set-up's
// last step): 0, or -1 after warning 100113.
int XMLBuildOutputTree(queryblock *block);

// An encode text as the character codes of an escape list.
std::vector<int32_t> parse_encode(std::string_view text);

// The "_TM" children of an element from a value (the column's escape list).
void XMLSplitTextMarks(const XmlColumn &column, std::string value, XMLElemNode *element);

// Pieces the DTD and schema writers share (xml_schema_output.cpp): the
// XML declaration as the document head writes it, the process's current
// directory (the account), an @-variable's text, a text escaped as the
// writer escapes values, and a text made safe inside a comment (no "--").
void write_declaration(int fd);
std::string current_directory();
std::string at_text(int index);
std::string escaped_text(const std::string &text);
std::string comment_safe(std::string text);

} // namespace velmora::xml

extern "C" {
void XMLGroupColumns(queryblock *block);
int XMLPrepareMappedOutput(queryblock *block);
int XMLBuildElementNames(queryblock *block);
int XMLWriteRecord(queryblock *block, STR row);
int XMLWriteSchema(queryblock *block);
void XMLWriteDTD(XMLElemNode *root, int fd);
int XMLWriteXSD(XMLElemNode *root, int fd, int leaf_required);
int XMLCheckElementNames(XMLElemNode *root);
int XMLCheckAttributeNames(XMLElemNode *first);
int XMLCheckDuplicateAttributes(XMLAttrNode *first);
int XMLAddSchemaName(int32_t length, const char *text);
XMLElemNode *XMLTableElement(XMLElemNode *chain, queryblock *block, int column, XMLElemNode *parent, int record_time);
int XMLTreeQualified(const char *name, XMLElemNode *node);
int XMLCacheQualifiedName(const char *name, const char *prefix);
const char *XMLQualifiedName(const char *name);
XMLElemNode *XMLTreeRoot(void);
}

#endif
