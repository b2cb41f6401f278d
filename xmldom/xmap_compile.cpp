// Compiling a mapping document into the table-map tree: the full form
// (root Q7XMAP: options, table maps, nested and related tables) and the
// extraction form (root Q7XML_extraction: one table by field paths), the
// path syntax and its checks, and the compilation steps that nest the maps,
// add generated columns and keys, read the dictionaries and order the
// entries by field position. The first failed check ends the compilation.
#include "xmap_internal.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace velmora::xmldom::xmap {
namespace {

constexpr char kXmlFormatName[] = "XMLFormat";
constexpr char kXmlDateConversion[] = "D-YMD[4,2,2]";

// ---- reading the mapping document ---------------------------------------

std::string local_name_of(const xc::DOMNode *n) {
  // The local name is null for nodes created without namespace support. The text after the first
  // colon then stands in, so "m:TableMap" gives "TableMap".
  const XMLCh *local = n->getLocalName();
  if (local)
    return default_local(local);
  std::string name = default_local(n->getNodeName());
  const auto colon = name.find(':');
  return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Every element with that local name, in document order.
void collect_by_local_name(xc::DOMNode *from, const std::string &name, std::vector<xc::DOMElement *> &out) {
  for (xc::DOMNode *c = from->getFirstChild(); c; c = c->getNextSibling()) {
    if (c->getNodeType() != xc::DOMNode::ELEMENT_NODE)
      continue;
    if (local_name_of(c) == name)
      out.push_back(static_cast<xc::DOMElement *>(c));
    // The search goes on below a match as well, so a Q7XMAP inside another Q7XMAP is also counted
    // and read_full_form refuses the pair.
    collect_by_local_name(c, name, out);
  }
}

std::vector<xc::DOMElement *> elements_named(xc::DOMNode *doc, const std::string &name) {
  std::vector<xc::DOMElement *> out;
  collect_by_local_name(doc, name, out);
  return out;
}

// The element children of e, with their node names.
std::vector<std::pair<std::string, xc::DOMElement *>> children_of(xc::DOMElement *e) {
  // These names keep their prefix, and the readers compare them whole: "m:OPTIONS" is not
  // "OPTIONS".
  std::vector<std::pair<std::string, xc::DOMElement *>> out;
  for (xc::DOMNode *c = e->getFirstChild(); c; c = c->getNextSibling())
    if (c->getNodeType() == xc::DOMNode::ELEMENT_NODE)
      out.emplace_back(default_local(c->getNodeName()), static_cast<xc::DOMElement *>(c));
  return out;
}

// The first element child of e with that local name in no namespace.
xc::DOMElement *child_by_local_name(xc::DOMElement *e, const std::string &name) {
  for (xc::DOMNode *c = e->getFirstChild(); c; c = c->getNextSibling()) {
    const XMLCh *uri = c->getNamespaceURI();
    if (c->getNodeType() == xc::DOMNode::ELEMENT_NODE && (!uri || !*uri) && local_name_of(c) == name)
      return static_cast<xc::DOMElement *>(c);
  }
  return nullptr;
}

// An attribute matched by local name in no namespace, as text in the local
// code page; none when absent.
std::optional<std::string> attribute(const XMAPObject &map, xc::DOMElement *e, const char *name) {
  // An attribute that is present but empty gives an empty string, not nullopt. Callers rely on
  // this to tell a missing attribute from an empty one.
  xc::DOMNamedNodeMap *attrs = e->getAttributes();
  for (XMLSize_t i = 0; attrs && i < attrs->getLength(); ++i) {
    xc::DOMNode *a = attrs->item(i);
    const XMLCh *uri = a->getNamespaceURI();
    if ((!uri || !*uri) && local_name_of(a) == name)
      return map.codec.to_local(a->getNodeValue());
  }
  return std::nullopt;
}

std::optional<std::string> either_attribute(const XMAPObject &map, xc::DOMElement *e, const char *first,
                                            const char *second, const char **used) {
  // The first name wins when both are present. When neither is, used still names the second, so it
  // is always set for a later error message.
  if (auto v = attribute(map, e, first)) {
    *used = first;
    return v;
  }
  *used = second;
  return attribute(map, e, second);
}

// Case does not matter. Unknown and empty values are not errors; they give kActionNone.
int action_of(const std::string &value) {
  if (equal_nocase(value, "Replace"))
    return kActionReplace;
  if (equal_nocase(value, "Append"))
    return kActionAppend;
  return kActionNone;
}

// ---- paths ----------------------------------------------------------------

std::string without_blanks(std::string text) {
  // Blanks go everywhere, not just at the ends: " a / b " becomes "a/b". Later steps compare path
  // texts directly and depend on this form.
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; }), text.end());
  return text;
}

// The prefix check: every prefix declared (and marked as used), none when
// the names are matched by local name only.
bool check_prefixes(XMAPObject &map, std::string &path) {
  if (path.find(':') == std::string::npos)
    return true;
  if (map.ignore_namespace) {
    record_error(XMAP_E_PREFIX_IGNORED);
    return false;
  }
  std::size_t begin = 0;
  // A comma ends a step just as a slash does, because column paths arrive here before they are
  // split into levels. In "m:a/@n:b,c" the prefixes m and n are checked and c has none. The last
  // step ends at the end of the text, and begin then moves past it and stops the loop.
  while (begin <= path.size()) {
    std::size_t end = path.find_first_of("/,", begin);
    if (end == std::string::npos)
      end = path.size();
    std::string step = path.substr(begin, end - begin);
    const auto colon = step.find(':');
    if (colon != std::string::npos) {
      if (step.find(':', colon + 1) != std::string::npos) {
        record_error(XMAP_E_TWO_PREFIXES, path.c_str());
        return false;
      }
      // For an attribute step the "@" stands before the prefix and is removed, so "@m:a" looks up
      // "m". Both ":a" and "@:a" end up with an empty prefix and are refused.
      std::string prefix = step.substr(0, colon);
      if (!prefix.empty() && prefix[0] == '@')
        prefix.erase(0, 1);
      if (prefix.empty()) {
        record_error(XMAP_E_EMPTY_PREFIX, path.c_str());
        return false;
      }
      auto it = std::find_if(map.namespaces.begin(), map.namespaces.end(),
                             [&](const Namespace &ns) { return ns.prefix == prefix; });
      if (it == map.namespaces.end()) {
        record_error(XMAP_E_UNDECLARED_PREFIX, prefix.c_str());
        return false;
      }
      it->used = true;
    }
    begin = end + 1;
  }
  while (!path.empty() && path.back() == '/')
    path.pop_back();
  return true;
}

// Keeps the name in two forms: "m:item" gives qualified "m:item" and local "item", with the URI
// declared for m. Without a prefix the URI stays empty. Prefixes should have passed check_prefixes
// first, because an undeclared one is not reported here and just leaves the URI empty.
Step name_step(const XMAPObject &map, std::string name, Step::Kind kind) {
  Step s;
  s.kind = kind;
  s.qualified = map.codec.from_local(name.c_str());
  const auto colon = name.find(':');
  if (colon != std::string::npos) {
    if (const Namespace *ns = map.find_namespace(name.substr(0, colon)))
      s.uri = map.codec.from_local(ns->uri.c_str());
    name.erase(0, colon + 1);
  }
  s.local = map.codec.from_local(name.c_str());
  return s;
}

// Turns each part between slashes into one step, so "/a/../@b" becomes Name a, Parent, Attribute
// b. The leading slash makes no step and survives only in the text. Nothing is refused here; the
// callers do the checks.
Path parse_path(const XMAPObject &map, const std::string &text) {
  Path p;
  p.text = text;
  std::size_t begin = !text.empty() && text[0] == '/' ? 1 : 0;
  // The path "/" has no steps at all, while an empty text runs the loop once and gives a single
  // Empty step.
  if (begin == text.size() && begin)
    return p;
  while (begin <= text.size()) {
    std::size_t end = text.find('/', begin);
    if (end == std::string::npos)
      end = text.size();
    const std::string step = text.substr(begin, end - begin);
    if (step == "..")
      p.steps.push_back(Step{Step::Kind::Parent, {}, {}, {}});
    else if (step == ".")
      p.steps.push_back(Step{Step::Kind::Self, {}, {}, {}});
    else if (step.empty())
      p.steps.push_back(Step{Step::Kind::Empty, {}, {}, {}});
    else if (step == "text()")
      p.steps.push_back(Step{Step::Kind::Text, {}, {}, {}});
    else if (step == "xmldata()")
      p.steps.push_back(Step{Step::Kind::XmlData, {}, {}, {}});
    else if (step[0] == '@')
      p.steps.push_back(name_step(map, step.substr(1), Step::Kind::Attribute));
    else
      p.steps.push_back(name_step(map, step, Step::Kind::Name));
    begin = end + 1;
  }
  return p;
}

// The levels are the comma-separated parts of a column path. They are stored in Entry under the
// indexes 0 to 2, so raising this limit means enlarging those arrays too.
constexpr int kMaxLevels = 3;

// Splits a column path into its levels (the level rule included); on an
// error records it and then 3029.
bool read_levels(XMAPObject &map, Entry &e, std::string path, const char *path_attribute,
                 const char *column_attribute) {
  std::string text = without_blanks(std::move(path));
  if (!check_prefixes(map, text))
    return false;
  std::vector<std::string> parts;
  std::size_t begin = 0;
  // At least one part is always added, even for an empty text, so levels is never 0 after success.
  // "a,,b" gives three parts with an empty one in the middle.
  for (;;) {
    const auto comma = text.find(',', begin);
    parts.push_back(text.substr(begin, comma == std::string::npos ? std::string::npos : comma - begin));
    if (comma == std::string::npos)
      break;
    begin = comma + 1;
  }
  int code = 0;
  // Only the last level may end in an attribute, text() or xmldata(). "a,b/@x" is accepted, but
  // "a/@x,b" is refused because its first level already ends in a value. The entry's levels are
  // filled only after both checks pass.
  if (static_cast<int>(parts.size()) > kMaxLevels)
    code = XMAP_E_TOO_MANY_LEVELS;
  else
    for (std::size_t i = 0; i + 1 < parts.size(); ++i)
      if (parse_path(map, parts[i]).ends_in_value())
        code = XMAP_E_LOWEST_LEVEL_ONLY;
  if (code) {
    record_error(code);
    record_error(XMAP_E_INVALID_PATH, text.c_str(), path_attribute, column_attribute, e.column.c_str());
    return false;
  }
  e.levels = static_cast<int>(parts.size());
  for (int i = 0; i < e.levels; ++i) {
    e.level_text[i] = parts[i];
    e.level[i] = parse_path(map, parts[i]);
  }
  return true;
}

// A column (ColumnMap or field_extraction).
bool read_column(XMAPObject &map, TableMap &t, xc::DOMElement *el, const char *column_name, const char *column_alt,
                 const char *path_name, const char *path_alt, const char *element_name) {
  const char *column_attribute = nullptr;
  const char *path_attribute = nullptr;
  auto column = either_attribute(map, el, column_name, column_alt, &column_attribute);
  if (!column) {
    record_error(XMAP_E_MISSING_ATTRIBUTE, column_name, element_name);
    return false;
  }
  auto path = either_attribute(map, el, path_name, path_alt, &path_attribute);
  if (!path) {
    record_error(XMAP_E_MISSING_ATTRIBUTE, path_name, element_name);
    return false;
  }
  Entry *e = t.add_entry(EntryKind::Column, false);
  e->column = *column;
  if (!read_levels(map, *e, *path, path_attribute, column_attribute))
    return false;
  // Without the attribute the entry keeps the action it was created with; settle_actions later
  // replaces kActionOfTable by the action of the table.
  if (auto action = attribute(map, el, "Action"))
    e->action = action_of(*action);
  return true;
}

// The path kept in t.start has no blanks. nest_maps and mark_multivalued_keys compare its text, so
// whatever they compare it with must have been cleaned the same way.
bool set_start_path(XMAPObject &map, TableMap &t, std::string text) {
  text = without_blanks(std::move(text));
  if (!check_prefixes(map, text))
    return false;
  t.start = parse_path(map, text);
  return true;
}

// ---- the full form --------------------------------------------------------

bool read_options(XMAPObject &map, xc::DOMElement *options) {
  // Options are applied in document order and the first bad one ends the reading. An unknown
  // element is an error here, whereas read_table_map passes over children it does not know.
  for (auto &[name, el] : children_of(options)) {
    if (name == "EmptyString") {
      auto v = attribute(map, el, "IsNull");
      if (!v) {
        record_error(XMAP_E_OPTION_ATTRIBUTE, "IsNULL", "<EmptyString>");
        return false;
      }
      map.null_option = equal_nocase(*v, "ON");
    } else if (name == "DateFormat") {
      auto v = attribute(map, el, "Format");
      if (!v) {
        record_error(XMAP_E_OPTION_ATTRIBUTE, "Format", "<DateFormat>");
        return false;
      }
      // The name XMLFormat, in any case, stands for the built-in conversion; any other value is
      // taken as the conversion itself.
      map.date_conversion = equal_nocase(*v, kXmlFormatName) ? kXmlDateConversion : *v;
    } else if (name == "IgnoreNameSpace") {
      // Prefixes and IgnoreNameSpace exclude each other. This test catches prefixes declared
      // earlier, and the one under NameSpace catches prefixes declared later, so both are needed.
      // A default namespace without a prefix may be combined with IgnoreNameSpace.
      if (!map.namespaces.empty()) {
        record_error(XMAP_E_IGNORE_AND_PREFIX);
        return false;
      }
      map.ignore_namespace = true;
    } else if (name == "NameSpace") {
      auto prefix = attribute(map, el, "Prefix");
      auto uri = attribute(map, el, "URI");
      if (prefix && map.ignore_namespace) {
        record_error(XMAP_E_IGNORE_AND_PREFIX);
        return false;
      }
      if (!uri) {
        record_error(XMAP_E_OPTION_ATTRIBUTE, "URI", "<NameSpace>");
        return false;
      }
      if (prefix) {
        map.namespaces.push_back(Namespace{false, *prefix, *uri});
      } else {
        if (map.has_default_namespace) {
          record_error(XMAP_E_SECOND_DEFAULT);
          return false;
        }
        map.has_default_namespace = true;
        map.default_namespace = *uri;
      }
    } else if (name == "Cascade") {
      map.cascade = true;
    } else if (name == "ExistRecord") {
      auto v = attribute(map, el, "Action");
      if (!v) {
        record_error(XMAP_E_OPTION_ATTRIBUTE, "Action", "ExistRecord");
        return false;
      }
      // Sets the default for table maps without an Action of their own. read_table_map copies it
      // at once, so it reaches only the maps read after this option.
      map.exist_record = action_of(*v);
    } else {
      record_error(XMAP_E_ILLEGAL_OPTION, name.c_str());
      return false;
    }
  }
  return true;
}

bool read_table_map(XMAPObject &map, xc::DOMElement *el) {
  auto t = std::make_unique<TableMap>();
  // The reference stays valid after the move below, because only the owning pointer moves and the
  // TableMap stays where it is.
  TableMap &tm = *t;
  map.tables.push_back(std::move(t));
  tm.map_name = attribute(map, el, "MapName").value_or("");
  tm.table_name = attribute(map, el, "TableName").value_or("");
  auto action = attribute(map, el, "Action");
  tm.action = action ? action_of(*action) : map.exist_record;
  auto start = attribute(map, el, "StartNode");
  if (!start) {
    // Reading and writing both walk the start path: a map without one is refused.
    record_error(XMAP_E_MISSING_ATTRIBUTE, "StartNode", "<TABLECLASSMAP>");
    return false;
  }
  if (!set_start_path(map, tm, *start))
    return false;
  for (auto &[name, child] : children_of(el)) {
    if (name == "ColumnMap") {
      if (!read_column(map, tm, child, "Column", "field", "Node", "path", "<ColumnMap>"))
        return false;
    } else if (name == "GenerateID") {
      const char *used = nullptr;
      auto column = either_attribute(map, child, "Column", "field", &used);
      if (!column) {
        record_error(XMAP_E_MISSING_ATTRIBUTE, "<Column>", "<GenerateID>");
        return false;
      }
      Entry *e = tm.add_entry(EntryKind::GeneratedId, false);
      e->column = *column;
      // A generated ID has no path, so its level texts carry other data: index 1 holds XFIELD,
      // which read_dictionary looks up, and index 2 holds SUBR.
      e->level_text[1] = attribute(map, child, "XFIELD").value_or("");
      e->level_text[2] = attribute(map, child, "SUBR").value_or("");
    } else if (name == "OrderColumn") {
      auto column = attribute(map, child, "Column");
      if (!column) {
        record_error(XMAP_E_MISSING_ATTRIBUTE, "<Column>", "<OrderColumn>");
        return false;
      }
      // The entry pointer stays null until add_order_columns finds or creates the column.
      tm.order_columns.push_back(OrderColumn{*column, attribute(map, child, "Generate").value_or(""), nullptr});
    } else if (name == "TableMap") {
      Entry *e = tm.add_entry(EntryKind::NestedTable, false);
      // For a nested table, index 0 holds the name of the map to nest and index 1 the path that
      // must match its start path. nest_maps reads both. Such entries are not columns, so the
      // dictionary and position steps skip them.
      e->level_text[0] = attribute(map, child, "MapName").value_or("");
      e->level_text[1] = without_blanks(attribute(map, child, "Node").value_or(""));
    }
  }
  return true;
}

bool read_relation(XMAPObject &map, xc::DOMElement *el) {
  xc::DOMElement *parent_key = child_by_local_name(el, "MapParentKey");
  if (!parent_key) {
    record_error(XMAP_E_NO_PARENT_KEY);
    return false;
  }
  xc::DOMElement *child_key = child_by_local_name(el, "MapChildKey");
  if (!child_key) {
    record_error(XMAP_E_NO_CHILD_KEY);
    return false;
  }
  auto parent_table = attribute(map, parent_key, "TableName");
  if (!parent_table) {
    record_error(XMAP_E_MISSING_ATTRIBUTE, "TableName", "<MapParentKey>");
    return false;
  }
  // The parent must exist already because the relation is stored in it. The child is kept by name
  // only and is looked up later in add_relations.
  TableMap *parent = map.find_table(*parent_table);
  if (!parent) {
    record_error(XMAP_E_RELATED_TABLE, parent_table->c_str());
    return false;
  }
  auto child_table = attribute(map, child_key, "TableName");
  if (!child_table) {
    record_error(XMAP_E_MISSING_ATTRIBUTE, "TableName", "<MapChildKey>");
    return false;
  }
  auto generate = attribute(map, parent_key, "KeyGenerate");
  if (!generate) {
    record_error(XMAP_E_MISSING_ATTRIBUTE, "KeyGenerate", "<MapParentKey>");
    return false;
  }
  auto parent_column = attribute(map, parent_key, "Column");
  if (!parent_column) {
    record_error(XMAP_E_MISSING_ATTRIBUTE, "<Column>", "<MapParentKey>");
    return false;
  }
  auto child_column = attribute(map, child_key, "Column");
  if (!child_column) {
    record_error(XMAP_E_MISSING_ATTRIBUTE, "<Column>", "<MapChildKey>");
    return false;
  }
  // Inserting at the front reverses the document order: relations A then B are stored as B, A.
  // add_relations follows that order when it adds key entries.
  parent->relations.insert(parent->relations.begin(),
                           Relation{*child_table, *parent_column, *child_column, *generate});
  return true;
}

bool read_full_form(XMAPObject &map, xc::DOMNode *doc) {
  auto roots = elements_named(doc, "Q7XMAP");
  if (roots.empty()) {
    record_error(XMAP_E_NOT_MAPPING);
    return false;
  }
  if (roots.size() > 1) {
    record_error(XMAP_E_TWO_MAPS);
    return false;
  }
  auto children = children_of(roots[0]);
  if (children.empty()) {
    record_error(XMAP_E_EMPTY_MAP);
    return false;
  }
  // OPTIONS and TABLECLASSMAP are handled in document order in one pass, so a prefix or default
  // action must be declared before the table maps that use it.
  for (auto &[name, el] : children) {
    if (name == "OPTIONS" && !read_options(map, el))
      return false;
    if (name == "TABLECLASSMAP" && !read_table_map(map, el))
      return false;
  }
  if (map.tables.empty())
    return false;
  // Relations need a second pass because read_relation looks up the parent table, which may be
  // defined after the RelatedTable element.
  for (auto &[name, el] : children)
    if (name == "RelatedTable" && !read_relation(map, el))
      return false;
  return true;
}

// ---- the extraction form ----------------------------------------------------

bool read_extraction(XMAPObject &map, xc::DOMNode *doc, std::optional<std::string> &dictionary) {
  auto files = elements_named(doc, "file_extraction");
  if (files.empty()) {
    record_error(XMAP_E_MISSING_ELEMENT, "file-extraction", "extraction file");
    return false;
  }
  xc::DOMElement *file = files[0];
  auto start = attribute(map, file, "start");
  if (!start) {
    record_error(XMAP_E_MISSING_ATTRIBUTE, "start", "file_extraction");
    return false;
  }
  const std::string start_text = without_blanks(*start);
  // The start path must be absolute and contain no attribute step: "/a/b" passes, while "a/b" and
  // "/a/@b" are refused.
  if (start_text.empty() || start_text[0] != '/') {
    record_error(XMAP_E_START_NOT_ROOTED);
    return false;
  }
  if (start_text.find('@') != std::string::npos) {
    record_error(XMAP_E_START_ATTRIBUTE);
    return false;
  }
  auto t = std::make_unique<TableMap>();
  TableMap &tm = *t;
  map.tables.push_back(std::move(t));
  if (!set_start_path(map, tm, start_text))
    return false;
  // The optional is handed back because table_name turns a missing attribute into an empty string,
  // and compile_mapping must still tell the two apart.
  dictionary = attribute(map, file, "dictionary");
  tm.table_name = dictionary.value_or("");
  if (equal_nocase(attribute(map, file, "null").value_or(""), "NULL"))
    map.null_option = true;
  if (equal_nocase(attribute(map, file, "by_name").value_or(""), "ON"))
    map.form = kFormExtractionByName;
  // The fields are searched in the whole document, not only below file_extraction. The first and
  // second attribute names are the same because this form has no alternative spellings.
  for (xc::DOMElement *el : elements_named(doc, "field_extraction"))
    if (!read_column(map, tm, el, "field", "field", "path", "path", "<field_extraction>"))
      return false;
  return true;
}

// ---- compilation ------------------------------------------------------------

void collect_tree(TableMap *t, std::vector<TableMap *> &out) {
  out.push_back(t);
  for (auto &c : t->children)
    collect_tree(c.get(), out);
}

// The walk starts at the map itself, so a map counts as its own ancestor.
bool is_ancestor(const TableMap *candidate, const TableMap *of) {
  for (const TableMap *p = of; p; p = p->parent)
    if (p == candidate)
      return true;
  return false;
}

// Moves the maps that TableMap entries name under the maps that name them.
bool nest_maps(XMAPObject &map, TableMap &t) {
  // A map may be visited twice. If A has taken in C and B later names A, the recursion from B
  // reaches A again. Without this flag A would look for C once more, no longer find it at the top
  // level and fail.
  if (!t.nesting_done) {
    t.nesting_done = true;
    for (Entry *e : t.by_definition) {
      if (e->kind != EntryKind::NestedTable)
        continue;
      const std::string &name = e->level_text[0];
      // Only the top level is searched, so a map can be nested in just one place; a second map
      // naming it gets XMAP_E_NEST_UNKNOWN_MAP. In a cycle where A names B and B names A, B has
      // already moved below A when its entry finds A, and the ancestor test refuses it.
      auto it = std::find_if(map.tables.begin(), map.tables.end(),
                             [&](const auto &m) { return equal_nocase(m->map_name, name); });
      // A map that holds this one already would be nested inside itself.
      if (it != map.tables.end() && ((*it).get() == &t || is_ancestor((*it).get(), &t))) {
        record_error(XMAP_E_NEST_OWN_MAP, name.c_str(), t.map_name.c_str());
        return false;
      }
      if (it == map.tables.end()) {
        record_error(XMAP_E_NEST_UNKNOWN_MAP, name.c_str(), t.map_name.c_str());
        return false;
      }
      if (!equal_nocase(e->level_text[1], (*it)->start.text)) {
        record_error(XMAP_E_NEST_NODE, e->level_text[1].c_str(), (*it)->map_name.c_str(),
                     (*it)->start.text.c_str());
        return false;
      }
      // The pointer is taken out before its slot is erased, which leaves the TableMap alive at the
      // same address. The iterator must not be used after the erase.
      std::unique_ptr<TableMap> nested = std::move(*it);
      map.tables.erase(it);
      nested->parent = &t;
      // Inserted at the front, so the children stand in the reverse order of the entries that name
      // them: B then C gives C, B.
      t.children.insert(t.children.begin(), std::move(nested));
    }
  }
  for (std::size_t i = 0; i < t.children.size(); ++i)
    if (!nest_maps(map, *t.children[i]))
      return false;
  return true;
}

bool add_order_columns(TableMap &t) {
  // A generated order column must not be defined yet, and any other must be. Naming one generated
  // column twice therefore fails, because the first pass has already created its entry.
  for (OrderColumn &oc : t.order_columns) {
    Entry *e = t.find_entry(oc.column);
    if (equal_nocase(oc.generate, "YES")) {
      if (e) {
        record_error(XMAP_E_GENERATED_ORDER_DEFINED, oc.column.c_str());
        return false;
      }
      e = t.add_entry(EntryKind::GeneratedOrder, true);
      e->column = oc.column;
      e->counter = 1;
    } else if (!e) {
      record_error(XMAP_E_ORDER_UNDEFINED, oc.column.c_str());
      return false;
    }
    oc.entry = e;
  }
  return true;
}

bool add_relations(XMAPObject &map, TableMap &t) {
  // Each relation links two entries: the parent key, found or generated in this map, and a child
  // key that is always added to the child map. For that reason the child must not define the key
  // column itself.
  for (const Relation &r : t.relations) {
    TableMap *child = map.find_table(r.child_table);
    if (!child) {
      record_error(XMAP_E_RELATION_TABLE, r.child_table.c_str());
      return false;
    }
    Entry *parent_key = t.find_entry(r.parent_column);
    if (equal_nocase(r.key_generate, "YES")) {
      if (parent_key) {
        record_error(XMAP_E_GENERATED_KEY_DEFINED, r.parent_column.c_str(), t.map_name.c_str());
        return false;
      }
      parent_key = t.add_entry(EntryKind::GeneratedParentKey, true);
      parent_key->column = r.parent_column;
    } else {
      if (!parent_key) {
        record_error(XMAP_E_PARENT_KEY_UNDEFINED, r.parent_column.c_str(), t.map_name.c_str());
        return false;
      }
      // Only a plain column changes its kind. A generated ID or order column used as a key keeps
      // its own kind, and a column shared by several relations has been changed already.
      if (parent_key->kind == EntryKind::Column)
        parent_key->kind = EntryKind::ParentKeyColumn;
    }
    if (child->find_entry(r.child_column)) {
      record_error(XMAP_E_CHILD_KEY_DEFINED, r.child_column.c_str(), child->map_name.c_str());
      return false;
    }
    Entry *child_key = child->add_entry(EntryKind::ChildKey, true);
    child_key->column = r.child_column;
    // mark_multivalued_keys uses these links to reach the parent key and to see whether the
    // relation comes from the enclosing map.
    child_key->link = parent_key;
    child_key->parent_map = &t;
    parent_key->counter = 1;
    // Zero means not numbered yet, and maps get their numbers in tree order, so a child that has
    // one comes before its parent. With the child first in the tree it gets number 1, and the
    // parent's relation is then refused here.
    if (child->number != 0) {
      record_error(XMAP_E_RELATION_ORDER, r.parent_column.c_str(), t.table_name.c_str());
      return false;
    }
  }
  // The number is given only after the map's own relations are done.
  t.number = map.table_counter++;
  return true;
}

struct DictionaryClose {
  void operator()(void *d) const { cb_close_dictionary(d); }
};

// Asks the dictionary for one column; false with the message recorded when
// it has no stored field for it.
bool look_up(XMAPObject &map, void *dict, const TableMap &t, Entry &e) {
  int multivalued = 0;
  char *conversion = nullptr;
  int length = 0;
  // Zero or more is the field position, with 0 as the record ID. -1 marks a computed field, -2 an
  // unknown column, and other negative values a failed lookup. The entry is changed only when a
  // position was found.
  const int position = cb_read_dictionary_item(dict, e.column.c_str(), &multivalued, &conversion, &length);
  // A computed field has no place in a record, whatever the form.
  if (position == -1) {
    record_error(XMAP_E_VIRTUAL_FIELD, e.column.c_str(), t.table_name.c_str());
    return false;
  }
  if (position == -2) {
    record_error(XMAP_E_NO_COLUMN, e.column.c_str(), t.table_name.c_str());
    return false;
  }
  if (position < 0) {
    record_error(XMAP_E_DICTIONARY_INFO, e.column.c_str(), t.table_name.c_str());
    return false;
  }
  e.position = position;
  e.multivalued = multivalued != 0;
  // The text is copied by its length, so no terminator is assumed. Without one the entry's
  // conversion stays as it was.
  if (length > 0 && conversion)
    e.conversion.assign(conversion, static_cast<std::size_t>(length));
  (void)map;
  return true;
}

bool read_dictionary(XMAPObject &map, TableMap &t) {
  // The deleter closes the dictionary on every return below, early failures included.
  std::unique_ptr<void, DictionaryClose> dict(cb_open_dictionary(t.table_name.c_str()));
  if (!dict) {
    record_error(XMAP_E_OPEN_DICTIONARY, t.table_name.c_str());
    return false;
  }
  for (Entry *e : t.by_definition) {
    // Generated columns and keys are looked up as well, because they are stored in the record and
    // need a position too.
    if (e->kind == EntryKind::NestedTable)
      continue;
    if (!look_up(map, dict.get(), t, *e))
      return false;
    if (e->kind == EntryKind::GeneratedId && e->position != 0) {
      record_error(XMAP_E_GENERATED_NOT_ID, e->column.c_str(), t.table_name.c_str());
      return false;
    }
    // This lookup only proves that the dictionary knows the XFIELD name; its position and
    // conversion are not kept.
    if (e->kind == EntryKind::GeneratedId && !e->level_text[1].empty()) {
      int multivalued = 0;
      char *conversion = nullptr;
      int length = 0;
      if (cb_read_dictionary_item(dict.get(), e->level_text[1].c_str(), &multivalued, &conversion, &length) < 0) {
        record_error(XMAP_E_XFIELD, e->level_text[1].c_str(), t.table_name.c_str());
        return false;
      }
    }
  }
  return true;
}

// Links the entries in ascending field position; two at one position fail.
bool order_by_position(const XMAPObject &map, TableMap &t) {
  t.by_position.clear();
  bool has_id = false;
  for (Entry *e : t.by_definition)
    if (e->kind != EntryKind::NestedTable) {
      t.by_position.push_back(e);
      has_id = has_id || e->position == 0;
    }
  // Position 0 is the record ID. Only create mode may go without it; compile_mapping switches the
  // mode for the extraction form so that this exemption does not apply there.
  if (!has_id && map.mode != XMAP_MODE_CREATE) {
    record_error(XMAP_E_NO_ID, t.table_name.c_str());
    return false;
  }
  // Sorting puts equal positions side by side, so the loop below has to compare neighbours only:
  // 0, 2, 2 fails on the last pair. The stable sort keeps the two columns in definition order for
  // the message.
  std::stable_sort(t.by_position.begin(), t.by_position.end(),
                   [](const Entry *a, const Entry *b) { return a->position < b->position; });
  for (std::size_t i = 1; i < t.by_position.size(); ++i)
    if (t.by_position[i]->position == t.by_position[i - 1]->position) {
      record_error(XMAP_E_SAME_LOCATION, t.by_position[i - 1]->column.c_str(), t.by_position[i]->column.c_str(),
                   t.table_name.c_str());
      return false;
    }
  return true;
}

int slashes(const std::string &s) { return static_cast<int>(std::count(s.begin(), s.end(), '/')); }

bool starts_with(const std::string &s, const std::string &prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Child keys whose parent key is multivalued with a level-2 path become
// kind 7: their value is read beside the parent's value they belong to.
bool mark_multivalued_keys(XMAPObject &map, TableMap &t) {
  // Example: the start path is "/a/b/c" and the parent key has the levels "/a/b" and "@id". The
  // rest "/c" has one slash, so the key is read through "../@id", and value_depth is 2. With the
  // levels "/a", "b" and "@id" the path is the same, but value_depth is 1 and subvalue_depth is 2.
  const std::string start = t.start.text;
  const std::string *level1 = nullptr;
  const std::string *level2 = nullptr;
  std::vector<Entry *> keys;
  for (Entry *e : t.by_definition) {
    // Only keys that come from the enclosing map count. A map at the top level has no parent, so
    // none of its child keys match and it is left unchanged.
    if (e->kind != EntryKind::ChildKey || e->parent_map != t.parent || e->multivalued || !e->link)
      continue;
    const Entry &pk = *e->link;
    if (!pk.multivalued || pk.levels < 2 || !starts_with(start, pk.level_text[0]))
      continue;
    // All the keys taken here must share their upper levels, because the table has only one value
    // depth and one subvalue depth.
    if (level1 && (*level1 != pk.level_text[0] || (pk.levels == 3 && level2 && *level2 != pk.level_text[1]))) {
      record_error(XMAP_E_KEY_PATHS_DIFFER, t.table_name.c_str());
      return false;
    }
    level1 = &pk.level_text[0];
    if (pk.levels == 3)
      level2 = &pk.level_text[1];
    keys.push_back(e);
  }
  if (!level1)
    return true;
  std::string rest = start.substr(level1->size());
  if (level2 && starts_with(rest, "/" + *level2))
    rest = rest.substr(level2->size() + 1);
  // Each slash left over is one element between the start node and the level that holds the
  // parent's value, and so one step up.
  const int up = slashes(rest);
  for (Entry *e : keys) {
    const Entry &pk = *e->link;
    std::string path;
    for (int i = 0; i < up; ++i)
      path += "../";
    path += pk.level_text[pk.levels - 1];
    e->kind = EntryKind::ChildKeyMultivalued;
    // The relative path goes into index 1, in both its text and its parsed form, so the two must
    // be changed together.
    e->level_text[1] = path;
    e->level[1] = parse_path(map, path);
  }
  t.value_depth = slashes(*level1);
  // The level-2 path is relative and has no leading slash, so 1 is added for its first step: depth
  // 1 with "b" gives 2, and with "b/c" gives 3.
  t.subvalue_depth = level2 ? t.value_depth + 1 + slashes(*level2) : kNoDepth;
  return true;
}

// The order of the passes matters. Nesting fixes the tree and the parent links. Order columns come
// before relations so that a key can find them. Both come before the dictionary pass, which gives
// the added entries their positions. The multivalued keys come last because the dictionary
// supplies the multivalued flag.
bool compile_tree(XMAPObject &map) {
  // With the tables A, B, C, D where C nests A, C moves from index 2 to 1. The index is therefore
  // looked up again after nesting; otherwise the next round would skip D. The current map cannot
  // vanish itself, since nesting it below its own descendants is refused.
  for (std::size_t i = 0; i < map.tables.size(); ++i) {
    TableMap *top = map.tables[i].get();
    if (!nest_maps(map, *top))
      return false;
    // Nesting may have taken earlier maps out of the top level.
    i = static_cast<std::size_t>(std::find_if(map.tables.begin(), map.tables.end(),
                                              [&](const auto &m) { return m.get() == top; }) -
                                 map.tables.begin());
  }
  const auto tree = map.tree_order();
  for (TableMap *t : tree)
    if (!add_order_columns(*t))
      return false;
  // Starting at 1 keeps 0 free as the mark for maps without a number, which add_relations tests.
  map.table_counter = 1;
  for (TableMap *t : tree)
    if (!add_relations(map, *t))
      return false;
  for (TableMap *t : tree)
    if (!read_dictionary(map, *t) || !order_by_position(map, *t))
      return false;
  for (TableMap *t : tree)
    if (!mark_multivalued_keys(map, *t))
      return false;
  return true;
}

// Without by_name the fields take the positions 0, 1, 2, ... in document
// order and have no conversion.
void number_fields(TableMap &t) {
  // Counting gives every field its own position, so the duplicate check of order_by_position is
  // not needed here.
  int position = 0;
  t.by_position.clear();
  for (Entry *e : t.by_definition) {
    e->position = position++;
    t.by_position.push_back(e);
  }
}

// Runs after compilation so that it also reaches the entries added for keys and order columns. The
// map is const, but the entries behind its pointers are changed.
void settle_actions(const XMAPObject &map) {
  for (TableMap *t : map.tree_order())
    for (Entry *e : t->by_definition)
      if (e->action == kActionOfTable)
        e->action = t->action;
}

} // namespace

// Only the last step decides: "a/@b" ends in a value, "@b/.." does not, and a path without steps
// such as "/" does not either.
bool Path::ends_in_value() const {
  if (steps.empty())
    return false;
  const Step::Kind k = steps.back().kind;
  return k == Step::Kind::Attribute || k == Step::Kind::Text || k == Step::Kind::XmlData;
}

bool compile_mapping(XMAPObject &map, XDOMObject *mapping) {
  if (!mapping || !mapping->is_document || !mapping->document) {
    record_error(XMAP_E_NOT_DOCUMENT);
    return false;
  }
  xc::DOMNode *doc = mapping->document;
  // The second spelling is tried only if the first is absent. If neither is found, the document is
  // read as the full form, which reports a missing Q7XMAP root itself.
  auto extraction = elements_named(doc, "Q7XML_extraction");
  if (extraction.empty())
    extraction = elements_named(doc, "Q7xml_extraction");
  if (extraction.size() > 1) {
    record_error(XMAP_E_TWO_EXTRACTIONS);
    return false;
  }
  if (extraction.empty()) {
    map.form = kFormFull;
    if (!read_full_form(map, doc) || !compile_tree(map))
      return false;
    settle_actions(map);
    return true;
  }
  // The extraction form compiles in its own mode: the record ID must be
  // mapped whatever mode the caller opened with.
  const int caller_mode = map.mode;
  // From here on every outcome goes through ok to the line that restores the caller's mode. An
  // early return added in between would leave the map in extraction mode.
  map.mode = kModeExtraction;
  map.form = kFormExtraction;
  std::optional<std::string> dictionary;
  bool ok = read_extraction(map, doc, dictionary);
  // Set only after the paths are read, because check_prefixes refuses any path with a colon once
  // this flag is on.
  map.ignore_namespace = true;
  if (ok) {
    // When ok is true, read_extraction has added its table, so front() exists.
    TableMap &t = *map.tables.front();
    t.number = map.table_counter++;
    if (map.form == kFormExtractionByName) {
      // Only a missing attribute is caught here; an empty name goes on to read_dictionary, where
      // opening the dictionary decides.
      if (!dictionary) {
        // Fields found by name need the dictionary that names them.
        record_error(XMAP_E_MISSING_ATTRIBUTE, "dictionary", "file_extraction");
        ok = false;
      } else {
        ok = read_dictionary(map, t) && order_by_position(map, t);
      }
    } else {
      number_fields(t);
    }
  }
  map.mode = caller_mode;
  if (ok)
    settle_actions(map);
  return ok;
}

} // namespace velmora::xmldom::xmap
