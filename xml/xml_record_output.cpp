// The record output of a TOXML report: every selected record becomes one
// element tree, written with XMLWriteTree on the statement's output. The
// record element holds the single-valued fields as attributes or child
// elements; the columns of one association, or a multi-valued or
// sub-valued column alone, make one group element per value position
// (sub-value group elements inside it), unless the map collapses or hides
// them; a value split at text marks becomes "_TM" children.
//
// Everything built here lives in the expression arena mark the report
// takes around each record.
#include <algorithm>
#include <string>
#include <vector>

#include "query_xml_columns.h"
#include "query_xml_internal.h"
#include "velmora/compile_context.h"
#include "velmora/conv.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/expbuf.h"
#include "velmora/fmtmask.h"
#include "velmora/message_numbers.h"
#include "velmora/numbers.h"
#include "velmora/query_columns.h"
#include "velmora/query_engine.h"
#include "velmora/query_eval.h"
#include "velmora/query_state.h"
#include "velmora/vdesc.h"

namespace velmora::xml {
namespace {

// Part n (1-based) of s between marks of one kind; empty past the end.
std::string part(const std::string &s, unsigned char mark, int32_t n) {
  std::size_t start = 0;
  for (int32_t i = 1; i < n; ++i) {
    const std::size_t e = s.find(static_cast<char>(mark), start);
    if (e == std::string::npos) return {};
    start = e + 1;
  }
  const std::size_t e = s.find(static_cast<char>(mark), start);
  return s.substr(start, e == std::string::npos ? std::string::npos : e - start);
}

int32_t count_parts(const std::string &s, unsigned char mark) {
  return static_cast<int32_t>(std::count(s.begin(), s.end(), static_cast<char>(mark))) + 1;
}

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// A text the arena keeps for the record.
STR arena_copy(const std::string &s) {
  if (s.empty()) return STR{0, nullptr};
  unsigned char *p = static_cast<unsigned char *>(U_alloc_expbuf(static_cast<int32_t>(s.size())));
  if (p == nullptr) return STR{0, nullptr};
  std::copy(s.begin(), s.end(), p);
  return STR{static_cast<int32_t>(s.size()), p};
}

void set_counter(vdesc *v, int32_t n) {
  rel_var(v);
  num_store(static_cast<double>(n), v);
}

coldesc *source_of(const outcol *oc) {
  if (oc->column != nullptr) return oc->column;
  return oc->ref != nullptr ? oc->ref->column : nullptr;
}

// One value as it is written: converted (the map's conversion, else the
// column's) and, when the map gives a format, formatted.
std::string shown(const XmlColumn &c, const std::string &v) {
  std::string out = v;
  if (!c.conversion.empty()) {
    int32_t status = 0;
    out = text_of(oconv(view(out), view(c.conversion), &status)); // a scratch buffer
  }
  if ((c.flags & kColMapFormat) && !c.format.empty()) {
    int status = 0;
    out = text_of(velmora::format(view(out), view(c.format), &status)); // the mask's buffer
  }
  return out;
}

// The WHEN tree of the association a column group steps, or none.
prednode *when_of(const queryblock *block, const XmlColumn &c) {
  if (c.assoc.empty()) return nullptr;
  for (int i = 0; i < block->assoc_count && i < QB_ASSOC_MAX; ++i)
    if (xml_name(text_of(block->assocs[i].name)) == c.assoc)
      return static_cast<prednode *>(block->assocs[i].predicate);
  return nullptr;
}

} // namespace

struct Member {
  const XmlColumn *col;
  int index;             // in the column list
  const std::string *value; // the record's value of the column
  bool element;
};

namespace {

// The record being built.
struct Build {
  queryblock *block;
  XMLElemNode *record;
  bool match;      // matchelement
  bool empty_attr; // emptyattribute
  int32_t selected = 0;            // an exploded row's value (BY.EXP); 0 none
  const outcol *exploding = nullptr; // the exploding sort key
};

// Whether a column group steps with the exploding sort key: it is the
// key's association, or the key's own column.
bool steps_with_key(const Build &b, const std::vector<Member> &members) {
  if (b.exploding == nullptr) return false;
  const coldesc *key = source_of(b.exploding);
  for (const Member &m : members) {
    const coldesc *src = source_of(m.col->oc);
    if (src != nullptr && src == key) return true;
    if (!m.col->assoc.empty() && key != nullptr && key->mv == 'M' &&
        xml_name(text_of(key->assoc)) == m.col->assoc)
      return true;
  }
  return false;
}

XMLElemNode *new_element(std::string_view name, uint32_t kind, XMLElemNode *parent, bool hidden) {
  XMLElemNode *e = XMLNewElemNode();
  if (e == nullptr) return nullptr;
  e->name = record_name_str(name);
  e->kind = static_cast<uint16_t>(kind);
  e->hidden = hidden ? 1 : 0;
  e->indent = static_cast<int16_t>(parent->indent + 2);
  XMLAddChild(parent, e);
  return e;
}

// The value of an element member: its "_TM" children, or the text.
void fill_element(const Member &m, XMLElemNode *e, const std::string &value) {
  if (XMLFieldHasTM(m.index)) {
    XMLSplitTextMarks(*m.col, value, e);
    return;
  }
  e->value = arena_copy(value);
  if (m.col->escape.count > 0) e->escape = &m.col->escape;
}

void add_attribute(const Member &m, XMLElemNode *owner, const std::string &value) {
  XMLAttrNode *a = XMLNewAttrNode();
  if (a == nullptr) return;
  a->name = record_name_str(m.col->name());
  a->value = arena_copy(value);
  if (m.col->escape.count > 0) a->escape = &m.col->escape;
  XMLAddAttribute(owner, a);
}

} // namespace

// The value kind of each member of a column group: its own kind; in an SQL
// statement whose rows are exploded by value a sub-valued member counts as
// multi-valued and the others take their dictionary kind.
void XMLColumnKinds(std::vector<char> &kinds, const std::vector<Member> &members, const queryblock *block) {
  auto &cx = velmora::query::compile_context();
  kinds.clear();
  const bool exploded =
      cx.sql_mode && block != nullptr && block->tables != nullptr && block->tables->value_number > 0;
  for (const Member &m : members) {
    char kind = static_cast<char>(m.col->type);
    if (exploded) {
      const coldesc *src = source_of(m.col->oc);
      kind = kind == 'm' ? 'M' : src != nullptr && (src->mv == 'M' || src->mv == 'S') ? static_cast<char>(src->mv) : kind;
    }
    kinds.push_back(kind);
  }
}

namespace {

// One column group at every row, value and sub-value position of the
// record.
void write_group(Build &b, const std::vector<Member> &members, int32_t rows) {
  const bool several = members.size() > 1;
  std::vector<char> kinds;
  if (several) XMLColumnKinds(kinds, members, b.block);
  const XmlColumn &first = *members.front().col;
  if (first.type == 'S' && !several) {
    // A single-valued column: its first row's value, once.
    const Member &m = members.front();
    const std::string v = shown(*m.col, part(part(part(*m.value, kFieldMark, 1), kValueMark, 1), kSubMark, 1));
    if (m.element) {
      if (v.empty() && !b.match) return;
      XMLElemNode *e = new_element(m.col->name(), XMLNODE_ONCE, b.record, false);
      if (e != nullptr) fill_element(m, e, v);
    } else if (!v.empty() || b.empty_attr) {
      add_attribute(m, b.record, v);
    }
    return;
  }
  const int a = first.assoc_index;
  const std::string group_name =
      several || a >= 0 ? text_of(XMLAssocMVName(a)) : std::string(XMLMVGroupName(members.front().index) != nullptr
                                                                     ? XMLMVGroupName(members.front().index)
                                                                     : "");
  const bool group_hidden = several ? XMLAssocHideMV(a) != 0 : (first.flags & kColHideMV) != 0;
  const std::string sub_name = several ? text_of(XMLAssocMSName(a))
                                      : std::string(XMLMSGroupName(members.front().index) != nullptr
                                                        ? XMLMSGroupName(members.front().index)
                                                        : "");
  const bool sub_hidden = several ? XMLAssocHideMS(a) != 0 : (first.flags & kColHideMS) != 0;
  prednode *when = when_of(b.block, first);
  // An exploded row shows the selected value of the key's association only.
  const int32_t only = b.selected > 0 && steps_with_key(b, members) ? b.selected : 0;
  XMLElemNode *group = nullptr;
  bool group_has_attr = false;
  for (int32_t r = 1; r <= rows; ++r) {
    std::vector<std::string> fields;
    int32_t values = 1;
    for (const Member &m : members) {
      fields.push_back(part(*m.value, kFieldMark, r));
      if (m.col->type != 'S') values = std::max(values, count_parts(fields.back(), kValueMark));
    }
    for (int32_t v = only > 0 ? only : 1; v <= (only > 0 ? std::min(only, values) : values); ++v) {
      if (only > 0 && r > 1) break;
      if (when != nullptr) {
        set_counter(velmora::query_counter_nv(), v);
        set_counter(velmora::query_counter_ns(), 1);
        int unknown = 0;
        if (EvalCriteria(b.block, when, r, v, 0, &unknown, 0, 1) == 0) continue;
      }
      int32_t subs = 1;
      for (std::size_t k = 0; k < members.size(); ++k)
        if (members[k].col->type == 'm') subs = std::max(subs, count_parts(part(fields[k], kValueMark, v), kSubMark));
      bool ms_has_attr = false;
      for (int32_t s = 1; s <= subs; ++s) {
        // The group element: one per value position unless collapsed.
        if (s == 1 && (group == nullptr || !(XMLCollapseMV() && !group_has_attr))) {
          group = new_element(group_name, first.type, b.record, group_hidden);
          group_has_attr = false;
          if (group == nullptr) return;
        }
        XMLElemNode *sub = nullptr;
        for (std::size_t k = 0; k < members.size(); ++k) {
          const Member &m = members[k];
          const XmlColumn &c = *m.col;
          const std::string &f = fields[k];
          const int32_t nvalues = f.empty() ? 0 : count_parts(f, kValueMark);
          std::string raw;
          bool past = false;
          if (c.type == 'S') {
            past = !(r == 1 && v == 1 && s == 1);
            if (!past) raw = part(part(f, kValueMark, 1), kSubMark, 1);
          } else if (c.type == 'M') {
            past = v > nvalues || s > 1;
            if (!past) raw = part(f, kValueMark, v);
          } else {
            const std::string value = part(f, kValueMark, v);
            past = v > nvalues || s > count_parts(value, kSubMark);
            if (!past) raw = part(value, kSubMark, s);
          }
          if (s > 1 && c.type != 'm') continue; // written at the first sub-value
          const bool counts_past = past && (!several || kinds[k] == 'M' || c.type == 'S');
          const std::string value = past ? std::string() : shown(c, raw);
          if (several || m.element) {
            if (counts_past) continue;
            if (!b.match && value.empty()) continue;
          }
          if (c.type == 'm' && sub == nullptr) {
            XMLElemNode *last = XMLLastChild(group);
            if (XMLCollapseMS() && s > 1 && last != nullptr && !ms_has_attr)
              sub = last;
            else
              sub = new_element(sub_name, 'm', group, sub_hidden);
          }
          XMLElemNode *holder = sub != nullptr ? sub : group;
          if (holder == nullptr) continue;
          if (m.element) {
            XMLElemNode *e = new_element(c.name(), c.type, holder, false);
            if (e != nullptr) fill_element(m, e, value);
          } else {
            if (value.empty() && !b.empty_attr) continue;
            add_attribute(m, holder, value);
            if (holder == sub) {
              sub->hidden = 0;
              ms_has_attr = true;
            } else {
              group->hidden = 0;
              group_has_attr = true;
            }
          }
        }
      }
    }
  }
}

} // namespace

void XMLSplitTextMarks(const XmlColumn &column, std::string value, XMLElemNode *element) {
  if (element == nullptr || value.empty()) return;
  const std::string child = text_of(element->name) + "_TM";
  auto add = [&](const std::string &piece) {
    XMLElemNode *e = new_element(child, element->kind, element, false);
    if (e == nullptr) return;
    e->value = arena_copy(piece);
    if (column.escape.count > 0) e->escape = &column.escape;
  };
  std::size_t start = 0;
  for (;;) {
    const std::size_t mark = value.find(static_cast<char>(kTextMarkByte), start);
    if (mark == std::string::npos) break;
    add(value.substr(start, mark - start));
    start = mark + 1;
  }
  if (start < value.size()) add(value.substr(start));
  element->value = STR{0, nullptr};
}

} // namespace velmora::xml

using namespace velmora::xml;

extern "C" {

int XMLWriteRecord(queryblock *block, STR row) {
  ColumnState &cs = column_state();
  if (block == nullptr || cs.block == nullptr) return 0;
  // The report writer's row set-up, as for its other row writers: the
  // DISTINCT test, the @-variables, every column's value, the WHEN
  // selection, the breaks and the totals. A record with no value position
  // to show writes nothing.
  const int32_t positions = ReportRowSetup(block, row);
  if (positions <= 0) return 0;
  const tableref *t = block->tables;
  std::vector<std::string> values(cs.cols.size());
  int32_t rows = 1;
  for (std::size_t n = 0; n < cs.cols.size(); ++n) {
    values[n] = text_of(ReportColumnValue(block, cs.cols[n].oc));
    rows = std::max(rows, count_parts(values[n], kFieldMark));
  }
  XMLElemNode *record = XMLNewElemNode();
  if (record == nullptr) return 0;
  const char *name = XMLMapHasRecord() ? XMLMapRecordName() : nullptr;
  record->name = record_name_str(name != nullptr ? std::string(name) : record_default_name(block));
  record->kind = XMLNODE_ONCE;
  Build b{block, record, XMLMatchElement() != 0, XMLEmptyAttribute() != 0};
  if (t != nullptr && t->value_number > 0) {
    b.selected = t->value_number;
    for (const outcol *k = block->sortkeys; k != nullptr && b.exploding == nullptr; k = k->next)
      if (k->explode) b.exploding = k;
  }
  // The columns in groups: a column starts one, and the next joins it while
  // both are multi-valued or sub-valued columns of one association.
  std::size_t n = 0;
  while (n < cs.cols.size()) {
    std::size_t end = n + 1;
    if (cs.cols[n].type != 'S' && !cs.cols[n].assoc.empty())
      while (end < cs.cols.size() && cs.cols[end].type != 'S' && cs.cols[end].assoc == cs.cols[n].assoc)
        ++end;
    if (end - n > static_cast<std::size_t>(kMaxGroupColumns)) {
      warning(KQMSG_XML_GROUP_TOO_LARGE, static_cast<int>(end - n));
      break;
    }
    std::vector<Member> members;
    for (std::size_t k = n; k < end; ++k)
      members.push_back(Member{&cs.cols[k], static_cast<int>(k), &values[k], XMLFieldIsElement(static_cast<int>(k)) != 0});
    write_group(b, members, rows);
    n = end;
  }
  XMLWriteTree(record, report_descriptor());
  ReportRowWritten(block, positions);
  return 0;
}

} // extern "C"
