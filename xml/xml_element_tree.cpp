// The element tree of a TOXML report, which the DTD and schema writers walk:
// the root, under it the record element, under that the field elements,
// the group elements of multi-valued and sub-valued columns and of
// associations, and the attributes (XMLBuildOutputTree); and the name
// checks made on it: two attributes of one element (XMLCheckAttributeNames,
// XMLCheckDuplicateAttributes) and two elements of a ref-form schema
// (XMLCheckElementNames, XMLAddSchemaName).
#include <algorithm>
#include <string>

#include "query_xml_columns.h"
#include "query_xml_internal.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"

namespace velmora::xml {
namespace {

// Builds the report's element tree from the column list and checks the names in it.
// XMLBuildOutputTree makes the root and record, then goes through the columns in order: a
// single-valued one becomes a field or attribute directly, a run sharing an association goes to
// association_group, and the rest go to column_group. The nodes and flags live in the shared
// column state, which must be filled beforehand. Attribute names are checked at the end of the
// build, while XMLCheckElementNames is a separate entry that refills the name table.
constexpr char kDefaultRoot[] = "ROOT";
constexpr std::size_t kSchemaNameRoom = 100;

// With a null parent the node is created but linked nowhere; the caller does the linking.
XMLElemNode *element(std::string_view name, uint32_t kind, XMLElemNode *parent) {
  XMLElemNode *e = XMLNewElemNode();
  if (e == nullptr) return nullptr;
  e->name = kept_str(name);
  e->kind = static_cast<uint16_t>(kind);
  if (parent != nullptr) XMLAddChild(parent, e);
  return e;
}

void attribute(std::string_view name, XMLElemNode *owner) {
  XMLAttrNode *a = XMLNewAttrNode();
  if (a == nullptr) return;
  a->name = kept_str(name);
  XMLAddAttribute(owner, a);
}

// A field element, with its "_TM" companion when the column's text is split
// at text marks.
void field_element(const XmlColumn &c, int i, uint32_t kind, XMLElemNode *parent, bool mark) {
  XMLElemNode *e = element(c.name(), kind, parent);
  if (e == nullptr) return;
  e->map_mark = mark ? '1' : 0;
  if (XMLFieldHasTM(i)) {
    // The mixed flag makes the DTD writer allow text beside the child: a field NOTE is declared as
    // "( #PCDATA | NOTE_TM )* >".
    e->mixed = 1;
    element(c.name() + "_TM", kind, e);
  }
}

// In SQL mode the parent is the element of the column's table; otherwise every column hangs under
// the record.
XMLElemNode *parent_of(velmora::query::CompileContext &cx, ColumnState &cs, queryblock *block, int i) {
  if (cx.sql_mode && cs.chain != nullptr) return XMLTableElement(cs.chain, block, i, cs.record, 0);
  return cs.record;
}

// The group element of an association over the run [n, end).
void association_group(velmora::query::CompileContext &cx, ColumnState &cs, queryblock *block, std::size_t n,
                       std::size_t end) {
  const bool sql = cx.sql_mode != 0;
  XmlColumn &first = cs.cols[n];
  const int a = first.assoc_index;
  // The index is checked before it is used to fetch the association's names and flags.
  if (a >= kMaxAssociations) fatal(KQMSG_XML_TOO_MANY_ASSOCIATIONS, kMaxAssociations);
  XMLElemNode *parent = parent_of(cx, cs, block, static_cast<int>(n));
  XMLElemNode *group = element(text_of(XMLAssocMVName(a)), first.type, parent);
  if (group == nullptr) return;
  group->hidden = sql ? 0 : static_cast<uint16_t>(XMLAssocHideMV(a));
  XMLElemNode *sub = nullptr;
  for (std::size_t k = n; k < end; ++k) {
    const int i = static_cast<int>(k);
    const XmlColumn &c = cs.cols[k];
    // The sub-group is made once, at the first 'm' column. Later columns of the run go into it
    // whatever their type: if only the second of three is 'm', the first lies in the group and the
    // other two in the sub-group.
    if (c.type == 'm' && sub == nullptr) {
      sub = element(text_of(XMLAssocMSName(a)), 'm', group);
      if (sub != nullptr) sub->hidden = sql ? 0 : static_cast<uint16_t>(XMLAssocHideMS(a));
    }
    if (!XMLFieldIsElement(i)) {
      // An attribute of a group shows the group: nothing of the
      // association, nor of the document, is hidden or collapsed.
      group->hidden = 0;
      XMLSetAssocHideMV(a, 0);
      XMLClearHide();
      if (c.type == 'm')
        XMLClearCollapse();
      else
        XMLClearCollapseMV();
      if (sub != nullptr) {
        sub->hidden = 0;
        XMLSetAssocHideMS(a, 0);
        attribute(c.name(), sub);
      } else {
        attribute(c.name(), group);
      }
    } else {
      field_element(c, i, c.type, sub != nullptr ? sub : group, false);
    }
  }
}

// A multi-valued or sub-valued column alone: its group, sub-group and field.
void column_group(velmora::query::CompileContext &cx, ColumnState &cs, queryblock *block, std::size_t n) {
  const int i = static_cast<int>(n);
  XmlColumn &c = cs.cols[n];
  const bool is_element = XMLFieldIsElement(i);
  XMLElemNode *parent = parent_of(cx, cs, block, i);
  // A missing group name becomes an empty one, so the node still exists to hold the field.
  XMLElemNode *group = element(XMLMVGroupName(i) != nullptr ? XMLMVGroupName(i) : "", c.type, parent);
  if (group == nullptr) return;
  // Hiding works only for an element. An attribute needs a visible owner, so the flag is cleared
  // in the column itself and later readers see the group as shown.
  if (c.flags & kColHideMV) {
    if (is_element)
      group->hidden = 1;
    else
      c.flags &= ~kColHideMV;
  }
  // The innermost group so far; it remains the outer group if the sub-group could not be made.
  XMLElemNode *holder = group;
  if (c.type == 'm') {
    XMLElemNode *sub = element(XMLMSGroupName(i) != nullptr ? XMLMSGroupName(i) : "", 'm', group);
    if (sub != nullptr) {
      if (c.flags & kColHideMS) {
        if (is_element)
          sub->hidden = 1;
        else
          c.flags &= ~kColHideMS;
      }
      holder = sub;
    }
  }
  if (is_element)
    field_element(c, i, c.type, holder, false);
  else
    attribute(c.name(), holder);
}

} // namespace

int XMLBuildOutputTree(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  ColumnState &cs = column_state();
  XMLInitStack();
  const char *root = XMLMapHasRoot() ? XMLRootName(0) : kDefaultRoot;
  // A null or empty mapped root name falls back to the default as well.
  cs.root = element(root != nullptr && *root != '\0' ? root : kDefaultRoot, XMLNODE_ONCE, nullptr);
  const std::string record =
      XMLMapHasRecord() && XMLMapRecordName() != nullptr ? std::string(XMLMapRecordName()) : record_default_name(block);
  cs.record = element(record, XMLNODE_ONCE, cs.root);
  cs.chain = element(file_name(block), XMLNODE_ONCE, nullptr);
  if (cs.root == nullptr || cs.record == nullptr || cs.chain == nullptr) return -1;
  // The chain element has no parent and only points forward to the record, so a walk that starts
  // at the root or the record does not meet it.
  cs.chain->next = cs.record;
  const bool id_mark = block != nullptr && block->id_suppressed == 0;
  for (std::size_t n = 0; n < cs.cols.size(); ++n) {
    const int i = static_cast<int>(n);
    if (i >= kMaxColumns) fatal(KQMSG_XML_TOO_MANY_COLUMNS, kMaxColumns);
    XmlColumn &c = cs.cols[n];
    // Only the first column can carry the mark, and only when the block does not suppress the id.
    const bool mark = n == 0 && id_mark;
    if (c.type == 'S') {
      XMLElemNode *parent = parent_of(cx, cs, block, i);
      if (XMLFieldIsElement(i))
        field_element(c, i, XMLNODE_ONCE, parent, mark);
      else
        attribute(c.name(), parent);
      continue;
    }
    std::size_t end = n + 1;
    // Only neighbouring columns form a run. For associations A, A, A, B starting at 0, end becomes
    // 3 and one group takes columns 0 to 2; B is then alone and goes to column_group.
    if (!c.assoc.empty())
      while (end < cs.cols.size() && cs.cols[end].type != 'S' && cs.cols[end].assoc == c.assoc)
        ++end;
    if (end > n + 1) {
      association_group(cx, cs, block, n, end);
      // The loop's own increment then moves to end, the first column after the run.
      n = end - 1;
    } else {
      column_group(cx, cs, block, n);
    }
  }
  return XMLCheckAttributeNames(cs.record);
}

} // namespace velmora::xml

using namespace velmora::xml;

extern "C" {

// Compares each attribute with those after it and stops at the first equal pair with a warning; an
// empty list passes.
int XMLCheckDuplicateAttributes(XMLAttrNode *first) {
  for (XMLAttrNode *a = first; a != nullptr; a = a->next) {
    for (XMLAttrNode *b = a->next; b != nullptr; b = b->next) {
      if (STRcmp(a->name, b->name) != 0) continue;
      const std::string owner = a->owner != nullptr ? text_of(a->owner->name) : std::string();
      warning(KQMSG_XML_DUPLICATE_ATTRIBUTE, owner.c_str(), text_of(a->name).c_str());
      return -1;
    }
  }
  return 0;
}

// Walks siblings and descends into children, but compares names within one element only, so two
// elements may share an attribute name.
int XMLCheckAttributeNames(XMLElemNode *first) {
  for (XMLElemNode *n = first; n != nullptr; n = n->next) {
    if (XMLCheckDuplicateAttributes(n->attr) != 0) return -1;
    if (n->child != nullptr && XMLCheckAttributeNames(n->child) != 0) return -1;
  }
  return 0;
}

int XMLAddSchemaName(int32_t length, const char *text) {
  std::vector<std::string> &names = column_state().schema_names;
  // Null text or a length of zero or less gives an empty name, which is stored like any other; a
  // second one counts as a duplicate.
  const std::string name(text != nullptr ? text : "", text != nullptr && length > 0 ? length : 0);
  auto less = [](const std::string &x, const std::string &y) {
    const STR a{static_cast<int32_t>(x.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(x.data()))};
    const STR b{static_cast<int32_t>(y.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(y.data()))};
    return STRcmp(a, b) < 0;
  };
  // The table stays sorted: the name's place shows a name already there.
  const auto at = std::lower_bound(names.begin(), names.end(), name, less);
  // lower_bound gives the first entry not less than name, so the two are equal exactly when name
  // is not less than that entry.
  if (at != names.end() && !less(name, *at)) {
    warning(KQMSG_XML_DUPLICATE_ELEMENT, name.c_str());
    return -1;
  }
  // Reserving can move the table and invalidate the place found above, which is why the insertion
  // searches again. Full tables double, for example from 100 to 200.
  if (names.size() == names.capacity()) names.reserve(names.empty() ? kSchemaNameRoom : names.size() * 2);
  names.insert(std::lower_bound(names.begin(), names.end(), name, less), name);
  return 0;
}

namespace {
// Adds a whole sibling level before going deeper. A hidden element's name is left out, but its
// children are still added, since they appear in the output.
int add_element_names(XMLElemNode *first) {
  for (XMLElemNode *n = first; n != nullptr; n = n->next)
    if (!n->hidden && XMLAddSchemaName(n->name.length, reinterpret_cast<const char *>(n->name.data)) != 0) return -1;
  for (XMLElemNode *n = first; n != nullptr; n = n->next)
    if (n->child != nullptr && add_element_names(n->child) != 0) return -1;
  return 0;
}
} // namespace

int XMLCheckElementNames(XMLElemNode *root) {
  std::vector<std::string> &names = column_state().schema_names;
  // Names from an earlier check would otherwise be reported as duplicates.
  names.clear();
  names.reserve(kSchemaNameRoom);
  return add_element_names(root);
}

} // extern "C"
