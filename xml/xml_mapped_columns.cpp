// The columns of a TOXML report bound to its map: the XML column list with
// the columns of each association gathered together (XMLGroupColumns); the
// map applied to every column, the group names, multi-values ordered before
// sub-values inside an association, the field modes and escape lists, the
// XML names (XMLPrepareMappedOutput, which then builds the element tree);
// the record element name and the namespace prefixes put on the names that
// must be qualified (XMLBuildElementNames); the elements of further tables
// of a join and the qualified-name cache.
#include <algorithm>
#include <cstring>
#include <string>

#include "query_xml_columns.h"
#include "query_xml_internal.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/query_columns.h"

namespace velmora::xml {

// Turns a query's output columns into XML columns and settles the names of columns, groups and the
// record element. XMLGroupColumns fills the list, XMLPrepareMappedOutput runs its passes over it
// in a fixed order and builds the element tree, and XMLBuildElementNames puts prefixes on the
// results, asking the tree which names are qualified. The passes share the one static ColumnState,
// so it serves one query block at a time, and grouping another block wipes the list, the name
// caches and the tree pointers together.
ColumnState &column_state() {
  static ColumnState s;
  return s;
}

// The length comes from the view, not from a terminator. The cast is there because STR holds a
// non-const pointer; the bytes belong to keep_text's storage, not to the STR.
STR kept_str(std::string_view text) {
  const char *k = keep_text(text);
  return STR{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(k))};
}

// A name asked for again gets the STR kept the first time instead of another kept copy. The cache
// lives in ColumnState, so XMLGroupColumns empties it.
STR record_name_str(std::string_view name) {
  ColumnState &cs = column_state();
  const auto found = cs.names.find(std::string(name));
  if (found != cs.names.end()) return found->second;
  const STR kept = kept_str(name);
  cs.names.emplace(std::string(name), kept);
  return kept;
}

std::string text_of(const STR &s) {
  return s.data != nullptr && s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), s.length)
                                           : std::string();
}

std::string xml_name(std::string_view text) {
  std::string s(text);
  // The name is rewritten in the string's own buffer, so the result has as many bytes as the
  // input.
  if (!s.empty()) XMLMakeName(s.data(), static_cast<int32_t>(s.size()));
  return s;
}

std::string group_suffix(const char *kind) {
  return std::string(XMLUseUnderscore() ? "_" : "-") + kind;
}

std::string file_name(const queryblock *block) {
  if (block == nullptr || block->tables == nullptr) return {};
  const tableref *t = block->tables;
  // The first table of the block decides. Its file's name goes before the name the query uses for
  // the table.
  if (t->file != nullptr && t->file->name.length > 0) return text_of(t->file->name);
  return text_of(t->name);
}

std::string record_default_name(const queryblock *block) {
  const std::string file = file_name(block);
  return block != nullptr && block->id_suppressed ? file : xml_name(file);
}

namespace {

// The source item of an output column.
coldesc *source_of(const outcol *oc) {
  // The result may be null, for an output column with neither a column nor a reference behind it,
  // so callers test it.
  if (oc->column != nullptr) return oc->column;
  return oc->ref != nullptr ? oc->ref->column : nullptr;
}

// The association an output column belongs to, as the report writer steps
// it: the reference's, the column's own, or a multi-valued item's.
std::string association_of(const outcol *oc) {
  const coldesc *col = source_of(oc);
  // A reference that is not multivalued is passed over here even when it names an association. An
  // empty result means that the column stands alone.
  if (oc->ref != nullptr && oc->ref->multivalued && oc->ref->assoc.length > 0) return text_of(oc->ref->assoc);
  if (oc->association.length > 0) return text_of(oc->association);
  if (col != nullptr && col->mv == 'M') return text_of(col->assoc);
  return {};
}

// 'S' is single-valued, 'M' multi-valued and 'm' sub-valued; the case of the letter is what tells
// the last two apart.
bool is_value_kind(uint32_t t) { return t == 'S' || t == 'M' || t == 'm'; }

void too_many_columns(int i) {
  // Valid positions run from 0 to kMaxColumns - 1, so the check comes before a column is added or
  // its position is used.
  if (i >= kMaxColumns) fatal(KQMSG_XML_TOO_MANY_COLUMNS, kMaxColumns);
}

// The map's type text as a value kind.
uint32_t map_type(const char *t) {
  // Just the two spellings in one case are known: "Mv" falls through to 'S', like any other text.
  if (std::strcmp(t, "MV") == 0 || std::strcmp(t, "mv") == 0) return 'M';
  if (std::strcmp(t, "MS") == 0 || std::strcmp(t, "ms") == 0) return 'm';
  return 'S';
}

// The SQL mark: the map's hiding is not applied to SQL statements' columns.
bool sql_mark(const queryblock *) { return SQLmode != 0; }

void apply_map(queryblock *block, ColumnState &cs) {
  const bool sql = sql_mark(block);
  if (sql) XMLClearHide();
  for (std::size_t n = 0; n < cs.cols.size(); ++n) {
    const int i = static_cast<int>(n);
    too_many_columns(i);
    XmlColumn &c = cs.cols[n];
    // The XMLMapEntry calls below take no entry argument: they read the entry this call found, so
    // no other lookup may come between.
    if (!XMLMapFindEntry(c.table.c_str(), c.field_name.c_str())) continue;
    // A column already flagged as having an output name keeps it; the map fills in just what is
    // not yet given. The format and conversion below follow the same rule.
    if (XMLMapEntryHas(0) && !(c.flags & kColOutputName)) {
      c.output_name = XMLMapEntryValue(0);
      c.flags |= kColOutputName;
    }
    if (XMLMapEntryHas(10) && !sql) {
      if (XMLMapEntryFlag(10) == 1) c.flags |= kColHideMV;
      if (XMLMapEntryHas(11) && XMLMapEntryFlag(11) == 1) c.flags |= kColHideMS;
    }
    // The kind is replaced before group_names and order_runs look at it, so a column the map calls
    // "MS" is numbered and ordered as a sub-value.
    if (XMLMapEntryHas(1)) c.type = map_type(XMLMapEntryValue(1));
    if (XMLMapEntryHas(7) && !(c.flags & kColMapFormat)) {
      c.format = XMLMapEntryValue(7);
      c.flags |= kColMapFormat;
    }
    if (XMLMapEntryHas(8) && !(c.flags & kColMapConv)) {
      c.conversion = XMLMapEntryValue(8);
      c.flags |= kColMapConv;
    }
    // Columns in an association get their group names in group_names, from the map entry of the
    // association and not of the field.
    if (c.assoc.empty()) {
      if (XMLMapEntryHas(3)) XMLSetMVGroupName(i, xml_name(XMLMapEntryValue(3)).c_str());
      if (XMLMapEntryHas(4)) XMLSetMSGroupName(i, xml_name(XMLMapEntryValue(4)).c_str());
    }
  }
}

// The group names of every column and the numbers of the associations.
void group_names(queryblock *block, ColumnState &cs) {
  const bool sql = sql_mark(block);
  const bool mapped = (block->xml_flags & XMLOPT_MAPPING) != 0;
  const std::string mv = group_suffix("MV"), ms = group_suffix("MS");
  std::string current;
  bool have_current = false;
  // Starts at -1 because the number is raised before use: the first association becomes 0.
  int a = -1;
  for (std::size_t n = 0; n < cs.cols.size(); ++n) {
    const int i = static_cast<int>(n);
    XmlColumn &c = cs.cols[n];
    if (c.type == 'S') {
      // A single-valued column ends the run. If the map turns the middle one of three 'M' columns
      // of one association into 'S', the outer two get numbers 0 and 1, not a shared one.
      have_current = false;
      continue;
    }
    if (c.assoc.empty()) {
      const std::string base = xml_name(c.field_name);
      // Names that apply_map took from the map stay. Otherwise a field whose XML name is PHONE
      // gets PHONE-MS and PHONE-MV, or PHONE_MS and PHONE_MV when underscores are in use.
      if (!XMLHasMSGroupName(i)) XMLSetMSGroupName(i, (base + ms).c_str());
      if (!XMLHasMVGroupName(i)) XMLSetMVGroupName(i, (base + mv).c_str());
      have_current = false;
      continue;
    }
    // The part after a table's name and its period names the association
    // in the map.
    std::string lookup = c.assoc;
    if (sql) {
      const std::size_t dot = lookup.find('.');
      // In SQL, ORDERS.LINES is looked up as LINES; a name without a period is looked up whole.
      if (dot != std::string::npos) lookup.erase(0, dot + 1);
    }
    if (!have_current || c.assoc != current) {
      if (++a >= kMaxAssociations) fatal(KQMSG_XML_TOO_MANY_ASSOCIATIONS, kMaxAssociations);
      current = c.assoc;
      have_current = true;
      if (mapped && XMLMapFindEntry(c.table.c_str(), lookup.c_str())) {
        if (XMLMapEntryHas(3)) XMLSetAssocMVName(a, 0, nullptr, XMLMapEntryValue(3));
        if (XMLMapEntryHas(4)) XMLSetAssocMSName(a, 0, nullptr, XMLMapEntryValue(4));
      }
      // Null data means that no name has been set for this number, so the default is built from
      // the association's name.
      if (XMLAssocMVName(a).data == nullptr) XMLSetAssocMVName(a, 0, nullptr, (c.assoc + mv).c_str());
      if (XMLAssocMSName(a).data == nullptr) XMLSetAssocMSName(a, 0, nullptr, (c.assoc + ms).c_str());
    }
    // XMLBuildElementNames uses this number to reach the names of the association.
    c.assoc_index = a;
    if (XMLMapFindEntry(c.table.c_str(), lookup.c_str())) {
      if (XMLMapEntryHas(3)) XMLSetMVGroupName(i, xml_name(XMLMapEntryValue(3)).c_str());
      if (XMLMapEntryHas(4)) XMLSetMSGroupName(i, xml_name(XMLMapEntryValue(4)).c_str());
      if (XMLMapEntryHas(10) && !sql) XMLSetAssocHideMV(a, XMLMapEntryFlag(10) == 1);
      if (XMLMapEntryHas(11) && !sql) XMLSetAssocHideMS(a, XMLMapEntryFlag(11) == 1);
    }
    // The general hide switches are applied last so that they win over a map entry that has just
    // turned hiding off for this association.
    if (XMLHideMV()) XMLSetAssocHideMV(a, 1);
    if (XMLHideMS()) XMLSetAssocHideMS(a, 1);
    const std::string base = xml_name(c.assoc);
    if (!XMLHasMVGroupName(i)) XMLSetMVGroupName(i, (base + mv).c_str());
    if (!XMLHasMSGroupName(i)) XMLSetMSGroupName(i, (base + ms).c_str());
  }
}

// Inside each run of an association, multi-value columns before the
// sub-value columns: each 'm' is exchanged with the first later 'M'.
void order_runs(ColumnState &cs) {
  auto &cols = cs.cols;
  std::size_t n = 0;
  while (n < cols.size()) {
    if (cols[n].type == 'S' || cols[n].assoc.empty()) {
      ++n;
      continue;
    }
    std::size_t end = n + 1;
    // The run ends at a single-valued column or at another association, so no column leaves its
    // association.
    while (end < cols.size() && cols[end].type != 'S' && cols[end].assoc == cols[n].assoc)
      ++end;
    for (std::size_t k = n; k + 1 < end; ++k) {
      if (cols[k].type != 'm') continue;
      for (std::size_t j = k + 1; j < end; ++j) {
        if (cols[j].type == 'M') {
          // Sub-values may change their order among themselves: m1 m2 M1 becomes M1 m2 m1. The
          // whole column moves, with its association number.
          std::swap(cols[k], cols[j]);
          break;
        }
      }
    }
    n = end;
  }
}

bool hex_digit(char ch, int &v) {
  if (ch >= '0' && ch <= '9') v = ch - '0';
  else if (ch >= 'a' && ch <= 'f') v = ch - 'a' + 10;
  else if (ch >= 'A' && ch <= 'F') v = ch - 'A' + 10;
  else return false;
  // The output is written on success alone; after a false result it still holds its old value.
  return true;
}

} // namespace

// An encode text as its character codes: items "0x" or "0X" and one or
// two hexadecimal digits, separated by single blanks; the first item of
// another form, or one cut short, ends the list.
std::vector<int32_t> parse_encode(std::string_view text) {
  std::vector<int32_t> codes;
  // The shortest item with its blank takes four characters, so this is enough for any text: "0x1
  // 0x2" has 7 characters, and 7 / 4 + 1 gives 2.
  codes.reserve(text.size() / 4 + 1);
  std::size_t p = 0;
  while (p < text.size()) {
    // At least one character must follow the "x", so a bare "0x" ends the list.
    if (p + 2 >= text.size() || text[p] != '0' || (text[p + 1] != 'x' && text[p + 1] != 'X')) break;
    int v = 0, d = 0;
    if (!hex_digit(text[p + 2], v)) break;
    p += 3;
    if (p < text.size() && hex_digit(text[p], d)) {
      // "0x26 0x3C" gives 38 and 60. At most two digits are taken, so a code stays within 255;
      // "0x123" yields 18 and then stops at the 3.
      v = v * 16 + d;
      ++p;
    }
    codes.push_back(v);
    if (p >= text.size() || text[p] != ' ') break;
    // One blank is skipped; a second one fails the "0x" test and ends the list.
    ++p;
  }
  return codes;
}

namespace {

void field_modes(ColumnState &cs) {
  for (std::size_t n = 0; n < cs.cols.size(); ++n) {
    const int i = static_cast<int>(n);
    too_many_columns(i);
    XmlColumn &c = cs.cols[n];
    if (!XMLMapFindEntry(c.table.c_str(), c.field_name.c_str())) continue;
    if (XMLMapEntryHas(9)) c.escape_codes = parse_encode(XMLMapEntryValue(9));
    if (XMLMapEntryHas(6)) XMLSetFieldHasTM(i, '1');
    if (XMLMapEntryHas(2)) {
      const char *t = XMLMapEntryValue(2);
      // Mode 1 makes the field an attribute. A mixed-case "Attribute" matches neither spelling and
      // gives 0.
      XMLSetFieldMode(i, std::strcmp(t, "attribute") == 0 || std::strcmp(t, "ATTRIBUTE") == 0 ? 1 : 0);
    }
  }
  // The escape list points into the column's own vector, so the codes must not change afterwards,
  // and a copied column would still point at the codes of the first.
  for (XmlColumn &c : cs.cols)
    c.escape = XMLEscapeList{static_cast<int32_t>(c.escape_codes.size()),
                             c.escape_codes.empty() ? nullptr : c.escape_codes.data()};
}

void make_names(ColumnState &cs) {
  for (XmlColumn &c : cs.cols) {
    // When the output name is in use, field_name stays as it was, which is why
    // XMLBuildElementNames runs it through xml_name itself.
    if ((c.flags & kColOutputName) || c.field_name.empty())
      c.output_name = xml_name(c.output_name);
    else
      c.field_name = xml_name(c.field_name);
    c.assoc = xml_name(c.assoc);
  }
}

std::string prefixed(const char *prefix, std::string_view name) { return std::string(prefix) + ":" + std::string(name); }

} // namespace
} // namespace velmora::xml

using namespace velmora::xml;

extern "C" {

void XMLGroupColumns(queryblock *block) {
  ColumnState &cs = column_state();
  cs = ColumnState{};
  // Remembered so that XMLPrepareMappedOutput can tell whether the list was made for its block. A
  // null block leaves an empty list.
  cs.block = block;
  if (block == nullptr) return;
  const std::string table = file_name(block);
  std::vector<XmlColumn> list;
  for (outcol *oc = block->outcols; oc != nullptr; oc = oc->next) {
    too_many_columns(static_cast<int>(list.size()));
    XmlColumn c;
    c.oc = oc;
    const coldesc *src = source_of(oc);
    c.type = static_cast<uint32_t>(oc->value_mark);
    // A value mark other than the three kinds falls back on the source column, which can give 'M'
    // or 'S' but not 'm'.
    if (!is_value_kind(c.type)) c.type = src != nullptr && src->mv == 'M' ? 'M' : 'S';
    c.output_name = text_of(oc->name);
    c.field_name = oc->ref != nullptr && oc->ref->name.length > 0 ? text_of(oc->ref->name) : c.output_name;
    if (c.field_name.empty()) c.field_name = c.output_name;
    c.conversion = text_of(oc->conversion);
    c.format = text_of(oc->format);
    // Single-valued columns carry no association, so the gathering below leaves them in place.
    c.assoc = c.type == 'S' ? std::string() : association_of(oc);
    c.table = table;
    list.push_back(std::move(c));
  }
  // Gather each association behind its first column, keeping every other
  // order as it was.
  std::vector<char> taken(list.size(), 0);
  cs.cols.reserve(list.size());
  // With A1 x B1 A2 the result is A1 A2 x B1: A2 moves up behind A1, while x and B1 keep their
  // order.
  for (std::size_t n = 0; n < list.size(); ++n) {
    if (taken[n]) continue;
    taken[n] = 1;
    cs.cols.push_back(list[n]);
    if (list[n].assoc.empty()) continue;
    for (std::size_t k = n + 1; k < list.size(); ++k) {
      if (!taken[k] && list[k].assoc == list[n].assoc) {
        taken[k] = 1;
        cs.cols.push_back(list[k]);
      }
    }
  }
}

int XMLPrepareMappedOutput(queryblock *block) {
  ColumnState &cs = column_state();
  if (cs.block != block) {
    XMLGroupColumns(block);
  }
  cs.qualified.clear();
  apply_map(block, cs);
  // The order of the passes matters. The runs must be sorted before field_modes, which stores
  // modes by position, and make_names comes last because it rewrites the field names that the map
  // lookups use as keys.
  group_names(block, cs);
  order_runs(cs);
  field_modes(cs);
  make_names(cs);
  if (XMLMatchElement() == 1 && block != nullptr) block->xml_flags |= XMLOPT_MATCHELEMENT;
  return XMLBuildOutputTree(block);
}

int XMLBuildElementNames(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  ColumnState &cs = column_state();
  const bool q = (XMLNamespaceFlags() & XMLNS_TARGET_IS_PREFIXED) != 0;
  const char *ns = XMLNamespacePrefix();
  // The prefix stays null unless the target namespace is prefixed and the prefix has text, so a
  // test on it stands for both conditions.
  const char *prefix = q && ns != nullptr && *ns != '\0' ? ns : nullptr;
  const bool efd = prefix != nullptr && XMLElementFormQualified();
  const bool afd = prefix != nullptr && XMLAttributeFormQualified();
  std::string record = XMLMapHasRecord() && XMLMapRecordName() != nullptr ? std::string(XMLMapRecordName())
                                                                          : record_default_name(block);
  // Without a map file the record name is all that is set, and it gets no prefix.
  if (!XMLMapFromFile()) {
    XMLSetRecordName(static_cast<int32_t>(record.size()), record.c_str());
    return 0;
  }
  // A name the tree lacks (-1) and one it holds as unqualified (0) both count as not qualified.
  auto in_tree = [&](const std::string &name) { return XMLTreeQualified(name.c_str(), cs.root) == 1; };
  // The tree is asked with the bare name, so the test must come before the prefix is added.
  if (prefix != nullptr && (efd || (q && in_tree(record)))) record = prefixed(prefix, record);
  XMLSetRecordName(static_cast<int32_t>(record.size()), record.c_str());
  // The record name is kept as given: XMLSetRecordName makes an XML name
  // of it, which keeps the prefix's colon.
  if (prefix != nullptr && !XMLMapHasRoot()) XMLSetRootName("ROOT");
  if (prefix == nullptr) return 0;
  const std::string mv = group_suffix("MV"), ms = group_suffix("MS");
  for (std::size_t n = 0; n < cs.cols.size(); ++n) {
    const int i = static_cast<int>(n);
    too_many_columns(i);
    XmlColumn &c = cs.cols[n];
    const bool element = XMLFieldIsElement(i);
    // Elements are qualified by the schema's general setting or by their own mark in the tree;
    // attributes by the general setting alone.
    const bool qualifies = element ? (efd || (q && in_tree(c.name()))) : afd;
    if (cx.sql_mode && cs.chain != nullptr) {
      XMLElemNode *e = XMLTableElement(cs.chain, block, i, cs.record, 0);
      // Getting the record element back means that the column belongs to the first table, which
      // has no element of its own.
      if (e != nullptr && e != cs.record) {
        const std::string t = text_of(e->name);
        if ((efd || (q && in_tree(t))) && XMLCacheQualifiedName(t.c_str(), prefix) != 0) return -1;
      }
    }
    auto qualify = [&](XmlColumn &col) {
      // The prefix goes on the output name. The field name stays bare, since the group names below
      // are still built from it.
      col.output_name = prefixed(prefix, col.name());
      col.flags |= kColOutputName;
    };
    if (c.type == 'S') {
      if (qualifies) qualify(c);
      continue;
    }
    if (!c.assoc.empty()) {
      const int a = c.assoc_index;
      const std::string mvn = text_of(XMLAssocMVName(a)), msn = text_of(XMLAssocMSName(a));
      if (efd || (q && in_tree(mvn))) XMLSetAssocMVName(a, static_cast<int32_t>(std::strlen(prefix)), prefix, mvn.c_str());
      if (efd || (q && in_tree(msn))) XMLSetAssocMSName(a, static_cast<int32_t>(std::strlen(prefix)), prefix, msn.c_str());
      std::size_t end = n + 1;
      while (end < cs.cols.size() && cs.cols[end].type != 'S' && cs.cols[end].assoc == c.assoc)
        ++end;
      if (end > n + 1) {
        for (std::size_t k = n; k < end; ++k) {
          const int ki = static_cast<int>(k);
          XmlColumn &m = cs.cols[k];
          const bool el = XMLFieldIsElement(ki);
          if (el ? (efd || (q && in_tree(m.name()))) : afd) qualify(m);
        }
        // Jumps to the last column of the run, because a second visit would put the prefix on its
        // columns again. A run of one column takes the common path below.
        n = end - 1;
        continue;
      }
    }
    if (qualifies) qualify(c);
    if (c.assoc.empty()) {
      const std::string base = xml_name(c.field_name);
      if (efd || (q && in_tree(base + mv))) XMLSetMVGroupName(i, prefixed(prefix, base + mv).c_str());
      if (efd || (q && in_tree(base + ms))) XMLSetMSGroupName(i, prefixed(prefix, base + ms).c_str());
    }
  }
  return 0;
}

XMLElemNode *XMLTreeRoot(void) { return column_state().root; }

int XMLTreeQualified(const char *name, XMLElemNode *node) {
  if (name == nullptr) return -1;
  // The search goes depth first: a node, its children, then its next sibling. The first node with
  // the name decides, even if a later one of the same name is marked differently; -1 means that
  // none was found.
  for (XMLElemNode *n = node; n != nullptr; n = n->next) {
    if (text_of(n->name) == name) return n->qualified ? 1 : 0;
    if (n->child != nullptr) {
      const int r = XMLTreeQualified(name, n->child);
      if (r != -1) return r;
    }
  }
  return -1;
}

int XMLCacheQualifiedName(const char *name, const char *prefix) {
  ColumnState &cs = column_state();
  if (name == nullptr) return 0;
  // Known names are looked for before the size check, so repeating a name succeeds even when the
  // cache is full.
  for (const auto &entry : cs.qualified)
    if (entry.first == name) return 0;
  // A join whose tables need more qualified names than the cache holds is
  // refused rather than written with names left unqualified.
  if (static_cast<int>(cs.qualified.size()) >= kQualifiedCacheSize) {
    warning(KQMSG_XML_TOO_MANY_QUALIFIED_TABLES, kQualifiedCacheSize);
    return -1;
  }
  cs.qualified.emplace_back(name, prefixed(prefix != nullptr ? prefix : "", name));
  return 0;
}

const char *XMLQualifiedName(const char *name) {
  // The result points into the cache and holds while the cache is unchanged; an unknown name comes
  // back as the caller's own pointer.
  for (const auto &entry : column_state().qualified)
    if (name != nullptr && entry.first == name) return entry.second.c_str();
  return name;
}

XMLElemNode *XMLTableElement(XMLElemNode *chain, queryblock *block, int column, XMLElemNode *parent, int record_time) {
  ColumnState &cs = column_state();
  if (chain == nullptr || column < 0 || static_cast<std::size_t>(column) >= cs.cols.size()) return parent;
  const XmlColumn &c = cs.cols[static_cast<std::size_t>(column)];
  std::string table = c.table;
  const coldesc *src = source_of(c.oc);
  // In a join the column's own table reference names the table; otherwise the name stored by
  // XMLGroupColumns serves.
  if (block != nullptr && block->table_count > 1 && src != nullptr && src->tref != nullptr)
    table = text_of(src->tref->name);
  if (text_of(chain->name) == table) return parent;
  XMLElemNode *last = nullptr;
  // The chain has one node per table, linked through child, and each node's next holds the element
  // of that table. The head stands for the first table, whose columns go straight into the parent.
  for (XMLElemNode *t = chain->child; t != nullptr; t = t->child) {
    if (text_of(t->name) == table) return t->next;
    last = t;
  }
  XMLElemNode *node = XMLNewElemNode();
  XMLElemNode *element = XMLNewElemNode();
  if (node == nullptr || element == nullptr) return parent;
  node->name = kept_str(table);
  // The element may take the prefixed name, but the node keeps the bare one, since later lookups
  // compare against the bare table name.
  const std::string name = record_time && !cs.qualified.empty() ? XMLQualifiedName(table.c_str()) : table;
  element->name = kept_str(name);
  element->kind = XMLNODE_ONCE;
  // Each new table nests inside the one before: with ORDERS at the head, ITEMS goes into the
  // parent and NOTES, met next, into the ITEMS element.
  XMLElemNode *owner = last == nullptr ? parent : last->next;
  if (record_time) element->indent = static_cast<int16_t>((last == nullptr ? parent->indent : owner->indent) + 2);
  XMLAddChild(owner, element);
  node->next = element;
  if (last == nullptr)
    chain->child = node;
  else
    last->child = node;
  return element;
}

} // extern "C"
