// The mapping object: its table maps looked up by name, the pieces of a
// record text, the input conversion, name matching, and the routines that
// serve both directions (Q7_XMAPSetOption, Q7_XMAPGetInfo, Q7_XMAPClose).
#include "xmap_internal.h"

#include <algorithm>
#include <cctype>

namespace velmora::xmldom::xmap {

// The length test comes first because std::equal is given no end for b and would read past a
// shorter one. The casts keep bytes above 127 from reaching tolower as negative numbers, for which
// it is undefined.
bool equal_nocase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Entries are owned by storage and held by pointer, so the returned pointer stays valid while the
// vectors grow. The new entry goes into by_definition, at the front or the back; its position
// stays -1 and by_position is left alone, so those are still to be filled in.
Entry *TableMap::add_entry(EntryKind kind, bool at_front) {
  storage.push_back(std::make_unique<Entry>());
  Entry *e = storage.back().get();
  e->kind = kind;
  e->owner = this;
  if (at_front)
    by_definition.insert(by_definition.begin(), e);
  else
    by_definition.push_back(e);
  return e;
}

Entry *TableMap::find_entry(const std::string &column) const {
  for (Entry *e : by_definition)
    if (e->kind != EntryKind::NestedTable && equal_nocase(e->column, column))
      return e;
  return nullptr;
}

bool TableMap::has_multivalued_keys() const {
  return std::any_of(by_position.begin(), by_position.end(),
                     [](const Entry *e) { return e->kind == EntryKind::ChildKeyMultivalued; });
}

// Skips one field mark per position, so in K|a|b, with | as the mark, position 0 gives K, 1 gives
// a and 3 gives an empty view. A missing field and an empty one thus look alike. The view points
// into record and must not outlive it.
std::string_view field_of(const XMAPObject &map, std::string_view record, int position) {
  std::size_t begin = 0;
  for (int i = 0; i < position; ++i) {
    const auto fm = record.find(static_cast<char>(map.field_mark), begin);
    if (fm == std::string_view::npos)
      return {};
    begin = fm + 1;
  }
  const auto end = record.find(static_cast<char>(map.field_mark), begin);
  return record.substr(begin, end == std::string_view::npos ? std::string_view::npos : end - begin);
}

bool convert_in(const XMAPObject &map, const std::string &text, const std::string &code, std::string &out) {
  if (code.empty()) {
    out += text;
    return true;
  }
  // A code beginning with D gives way to the object's date conversion when one is set; other codes
  // go through unchanged.
  const std::string &used = code[0] == 'D' && !map.date_conversion.empty() ? map.date_conversion : code;
  char *result = nullptr;
  int length = 0;
  if (cb_convert_value(text.c_str(), used.c_str(), &result, &length, 1) != 0)
    return false;
  if (result && length > 0)
    out.append(result, static_cast<std::size_t>(length));
  return true;
}

namespace {

// Nodes made by the namespace-unaware DOM calls have no local name; their node name stands in.
const XMLCh *local_of(const xc::DOMNode *n) {
  const XMLCh *local = n->getLocalName();
  return local ? local : n->getNodeName();
}

// The DOM reports no namespace as null while a step keeps it as an empty string, so null is
// compared as empty.
bool same(const XMLCh *a, const XString &b) {
  return xc::XMLString::equals(a ? a : u"", b.c_str());
}

} // namespace

bool element_matches(const XMAPObject &map, const xc::DOMNode *node, const Step &step) {
  if (node->getNodeType() != xc::DOMNode::ELEMENT_NODE || step.kind != Step::Kind::Name)
    return false;
  if (!same(local_of(node), step.local))
    return false;
  return map.ignore_namespace || same(node->getNamespaceURI(), step.uri);
}

xc::DOMElement *first_child_matching(const XMAPObject &map, xc::DOMNode *from, const Step &step) {
  for (xc::DOMNode *c = from->getFirstChild(); c; c = c->getNextSibling())
    if (element_matches(map, c, step))
      return static_cast<xc::DOMElement *>(c);
  return nullptr;
}

// The search starts behind from, so feeding each result back in visits the matching siblings one
// after another and ends with null.
xc::DOMElement *next_sibling_matching(const XMAPObject &map, xc::DOMNode *from, const Step &step) {
  for (xc::DOMNode *c = from->getNextSibling(); c; c = c->getNextSibling())
    if (element_matches(map, c, step))
      return static_cast<xc::DOMElement *>(c);
  return nullptr;
}

namespace {

// A map goes in before its children, which makes the first match in find_table the outer or
// earlier one when two maps share a name.
void collect(TableMap *t, std::vector<TableMap *> &out) {
  out.push_back(t);
  for (auto &c : t->children)
    collect(c.get(), out);
}

// The information text's items for one entry, each led by the value mark.
void entry_items(const XMAPObject &map, const Entry &e, std::string &out) {
  const char vm = static_cast<char>(map.value_mark);
  const char sm = static_cast<char>(map.subvalue_mark);
  const std::string pos = std::to_string(e.position);
  auto item = [&](std::initializer_list<std::string> parts) {
    out += vm;
    bool first = true;
    for (const std::string &p : parts) {
      if (!first)
        out += sm;
      out += p;
      first = false;
    }
  };
  if (e.action == kActionReplace)
    item({pos, "1000"});
  if (e.multivalued && e.action == kActionAppend)
    item({pos, "1001"});
  switch (e.kind) {
  case EntryKind::ChildKey:
  case EntryKind::ChildKeyMultivalued: {
    // A child key linked to a generated key is reported as 6, a number EntryKind doesn't have;
    // other single-valued ones give 5. A missing parent map or link is written as 0.
    const char *code = e.kind == EntryKind::ChildKeyMultivalued ? "7" : (e.link && e.link->generated() ? "6" : "5");
    item({pos, code, std::to_string(e.parent_map ? e.parent_map->number : 0),
          std::to_string(e.link ? e.link->position : 0)});
    break;
  }
  case EntryKind::GeneratedId:
    if (!e.level_text[1].empty())
      item({pos, "1", "1", e.level_text[1]});
    else if (!e.level_text[2].empty())
      item({pos, "1", "2", e.level_text[2]});
    else
      item({pos, "1"});
    break;
  case EntryKind::GeneratedParentKey:
  case EntryKind::ParentKeyColumn:
    // The enumerator's own number goes into the text here, so renumbering EntryKind would change
    // what callers receive.
    item({pos, std::to_string(static_cast<int>(e.kind))});
    break;
  default:
    break;
  }
}

void table_info(const XMAPObject &map, const TableMap &t, int depth, std::string &out) {
  if (!out.empty())
    out += static_cast<char>(map.field_mark);
  out += t.table_name;
  out += static_cast<char>(map.subvalue_mark);
  out += std::to_string(depth);
  for (const Entry *e : t.by_position)
    entry_items(map, *e, out);
  for (const OrderColumn &oc : t.order_columns) {
    out += static_cast<char>(map.value_mark);
    out += std::to_string(oc.entry ? oc.entry->position : 0);
    out += static_cast<char>(map.subvalue_mark);
    out += "2";
  }
  for (const auto &c : t.children)
    table_info(map, *c, depth + 1, out);
}

} // namespace

} // namespace velmora::xmldom::xmap

using namespace velmora::xmldom;
using namespace velmora::xmldom::xmap;

TableMap *XMAPObject::find_table(const std::string &name) const {
  for (TableMap *t : tree_order())
    if (name.empty() || equal_nocase(t->map_name, name) || equal_nocase(t->table_name, name))
      return t;
  return nullptr;
}

std::vector<TableMap *> XMAPObject::tree_order() const {
  std::vector<TableMap *> out;
  for (const auto &t : tables)
    collect(t.get(), out);
  return out;
}

const Namespace *XMAPObject::find_namespace(const std::string &prefix) const {
  for (const Namespace &ns : namespaces)
    if (ns.prefix == prefix)
      return &ns;
  return nullptr;
}

int Q7_XMAPSetOption(XMAPObject *map, int option, int value) {
  return guard_export("XMAPSetOption", XDOM_E_EXCEPTION, -1, [&]() -> int {
    switch (option) {
    case XMAP_OPTION_CASCADE:
      map->cascade = value != 0;
      return 0;
    case XMAP_OPTION_NULL:
      map->null_option = value != 0;
      return 0;
    case XMAP_OPTION_EXIST_RECORD:
      map->exist_record = value;
      return 0;
    default:
      record_error(XMAP_E_BAD_OPTION);
      return -1;
    }
  });
}

int Q7_XMAPGetInfo(XMAPObject *map, char **info) {
  return guard_export("XMAPGetInfo", XDOM_E_EXCEPTION, -1, [&]() -> int {
    // Built on the first call and kept, so the pointer handed out remains usable until the object
    // is closed.
    if (!map->info_built) {
      for (const auto &t : map->tables)
        table_info(*map, *t, 1, map->info);
      map->info_built = true;
    }
    if (info)
      *info = map->info.data();
    return map->exist_record;
  });
}

// Takes ownership and destroys the object at the end of the scope, and with it the record and
// information texts handed out as pointers. A built document lives on while document objects still
// share it.
void Q7_XMAPClose(XMAPObject *map) {
  std::unique_ptr<XMAPObject> closing(map);
}
