// From an XML document to records: Q7_XMAPOpen (which compiles the mapping
// and, in read mode, reads every record of every table map at once), the
// path and value walks, the building of a record text, and
// Q7_XMAPReadNext, which hands the records out one by one (with the cascade
// option a child table map gives only the children of the parent record
// last read).
#include "xmap_internal.h"

#include <optional>

namespace velmora::xmldom::xmap {
namespace {

// The name steps a start-path walk went through: the step's index and the
// element it reached, outermost first.
using Chain = std::vector<std::pair<std::size_t, xc::DOMNode *>>;

// One step of a path walk; null when it leads nowhere.
xc::DOMNode *step_to(const XMAPObject &map, xc::DOMNode *from, const Step &s) {
  switch (s.kind) {
  case Step::Kind::Parent:
    return from->getParentNode();
  case Step::Kind::Self:
  case Step::Kind::Empty:
    return from;
  case Step::Kind::Name:
    return first_child_matching(map, from, s);
  default:
    return nullptr;
  }
}

// Walks steps [first, end) from from; chain, when given, gets the name steps.
xc::DOMNode *walk(const XMAPObject &map, xc::DOMNode *from, const Path &p, std::size_t first, std::size_t end,
                  Chain *chain) {
  xc::DOMNode *at = from;
  for (std::size_t i = first; at && i < end; ++i) {
    at = step_to(map, at, p.steps[i]);
    if (at && chain && p.steps[i].kind == Step::Kind::Name)
      chain->emplace_back(i, at);
  }
  return at;
}

xc::DOMNode *walk(const XMAPObject &map, xc::DOMNode *from, const Path &p) {
  return walk(map, from, p, 0, p.steps.size(), nullptr);
}

// The direct text and CDATA children of node, joined; none without any.
std::optional<std::string> text_content(const XMAPObject &map, const xc::DOMNode *node) {
  XString joined;
  bool any = false;
  for (const xc::DOMNode *c = node->getFirstChild(); c; c = c->getNextSibling()) {
    const auto type = c->getNodeType();
    if (type == xc::DOMNode::TEXT_NODE || type == xc::DOMNode::CDATA_SECTION_NODE) {
      any = true;
      if (const XMLCh *v = c->getNodeValue())
        joined += v;
    }
  }
  if (!any)
    return std::nullopt;
  return map.codec.to_local(joined.c_str());
}

const XMLCh *local_of(const xc::DOMNode *n) {
  const XMLCh *local = n->getLocalName();
  return local ? local : n->getNodeName();
}

std::optional<std::string> attribute_value(const XMAPObject &map, const xc::DOMNode *node, const Step &s) {
  const xc::DOMNamedNodeMap *attrs = node->getAttributes();
  for (XMLSize_t i = 0; attrs && i < attrs->getLength(); ++i) {
    const xc::DOMNode *a = attrs->item(i);
    if (!xc::XMLString::equals(local_of(a), s.local.c_str()))
      continue;
    const XMLCh *uri = a->getNamespaceURI();
    if (map.ignore_namespace || xc::XMLString::equals(uri ? uri : u"", s.uri.c_str()))
      return map.codec.to_local(a->getNodeValue());
  }
  return std::nullopt;
}

// The value a path yields from node: its last step reads the text, an
// attribute, a serialised element or a child element's text.
std::optional<std::string> value_walk(const XMAPObject &map, xc::DOMNode *from, const Path &p) {
  if (p.steps.empty())
    return text_content(map, from);
  xc::DOMNode *at = walk(map, from, p, 0, p.steps.size() - 1, nullptr);
  if (!at)
    return std::nullopt;
  const Step &last = p.last();
  switch (last.kind) {
  case Step::Kind::Text:
    return text_content(map, at);
  case Step::Kind::XmlData: {
    std::string text;
    if (!write_node(at, map.xmldata_encoding, nullptr, nullptr, &text))
      return std::nullopt;
    return text;
  }
  case Step::Kind::Attribute:
    return attribute_value(map, at, last);
  case Step::Kind::Name:
    if (xc::DOMElement *child = first_child_matching(map, at, last))
      return text_content(map, child);
    return std::nullopt;
  default:
    if (xc::DOMNode *n = step_to(map, at, last))
      return text_content(map, n);
    return std::nullopt;
  }
}

// The elements a level reaches from node: the first one the path walk finds
// and its following siblings that match the level's last step.
template <class F> void each_element(const XMAPObject &map, xc::DOMNode *from, const Path &p, F &&f) {
  xc::DOMNode *first = walk(map, from, p);
  if (!first)
    return;
  f(first);
  if (p.steps.empty() || p.last().kind != Step::Kind::Name)
    return;
  for (xc::DOMNode *n = next_sibling_matching(map, first, p.last()); n; n = next_sibling_matching(map, n, p.last()))
    f(n);
}

class RecordBuilder {
public:
  RecordBuilder(XMAPObject &map, TableMap &t) : map_(map), t_(t), out_(map.record_buffer) {}

  void build(xc::DOMNode *r) {
    if (out_.capacity() > kRecordBufferShrinkAbove) {
      out_ = std::string();
      out_.reserve(kRecordBufferStart);
    }
    out_.clear();
    int index = 0;
    for (Entry *e : t_.by_position) {
      while (index < e->position) {
        out_ += static_cast<char>(map_.field_mark);
        if (index + 1 < e->position)
          append_absent(out_);
        ++index;
      }
      append_entry(*e, r);
    }
  }

private:
  void append_absent(std::string &s) const {
    if (map_.null_option)
      s += static_cast<char>(map_.null_mark);
  }

  void append_value(std::string &s, const std::optional<std::string> &v) const {
    if (v && !v->empty())
      s += *v;
    else
      append_absent(s);
  }

  void append_entry(Entry &e, xc::DOMNode *r) {
    switch (e.kind) {
    case EntryKind::GeneratedId:
    case EntryKind::GeneratedOrder:
    case EntryKind::GeneratedParentKey:
      convert_in(map_, std::to_string(e.counter++), e.conversion, out_);
      return;
    case EntryKind::ChildKey:
      if (e.link)
        convert_in(map_, e.link->generated() ? std::to_string(e.link->counter - 1) : e.link->saved, e.conversion,
                   out_);
      return;
    case EntryKind::ChildKeyMultivalued: {
      auto v = value_walk(map_, r, e.level[1]);
      if (v && !v->empty())
        convert_in(map_, *v, e.conversion, out_);
      else
        append_absent(out_);
      return;
    }
    case EntryKind::Column:
    case EntryKind::ParentKeyColumn:
      append_column(e, r);
      return;
    case EntryKind::NestedTable:
      return;
    }
  }

  void append_column(Entry &e, xc::DOMNode *r) {
    std::string raw;
    bool any = false;
    if (e.levels == 1) {
      auto v = value_walk(map_, r, e.level[0]);
      any = v && !v->empty();
      append_value(raw, v);
    } else {
      bool first_value = true;
      each_element(map_, r, e.level[0], [&](xc::DOMNode *g) {
        if (!first_value)
          raw += static_cast<char>(map_.value_mark);
        first_value = false;
        if (e.levels == 2) {
          auto v = value_walk(map_, g, e.level[1]);
          any = any || (v && !v->empty());
          append_value(raw, v);
          return;
        }
        bool first_sub = true;
        each_element(map_, g, e.level[1], [&](xc::DOMNode *h) {
          if (!first_sub)
            raw += static_cast<char>(map_.subvalue_mark);
          first_sub = false;
          auto v = value_walk(map_, h, e.level[2]);
          any = any || (v && !v->empty());
          append_value(raw, v);
        });
        if (first_sub)
          append_absent(raw);
      });
      if (first_value)
        append_absent(raw);
    }
    if (e.kind == EntryKind::ParentKeyColumn)
      e.saved = raw;
    // A field that yielded nothing stays absent; a value goes through the
    // input conversion (a rejected one leaves the field empty).
    if (!any)
      out_ += raw;
    else
      convert_in(map_, raw, e.conversion, out_);
  }

  XMAPObject &map_;
  TableMap &t_;
  std::string &out_;
};

// The next record element after r: a following sibling that matches the
// start path's last step, else the first match below the next sibling of
// an element higher up the path.
xc::DOMNode *next_record_element(const XMAPObject &map, const TableMap &t, xc::DOMNode *r, Chain &chain) {
  const Path &p = t.start;
  const bool last_is_name = !p.steps.empty() && p.last().kind == Step::Kind::Name;
  if (last_is_name) {
    if (xc::DOMNode *n = next_sibling_matching(map, r, p.last())) {
      chain.back().second = n;
      return n;
    }
  }
  for (std::size_t c = chain.size() - (last_is_name && !chain.empty() ? 1 : 0); c-- > 0;) {
    const auto [step_index, element] = chain[c];
    xc::DOMNode *sibling = next_sibling_matching(map, element, p.steps[step_index]);
    if (!sibling)
      continue;
    chain.resize(c);
    chain.emplace_back(step_index, sibling);
    return walk(map, sibling, p, step_index + 1, p.steps.size(), &chain);
  }
  return nullptr;
}

void read_maps(XMAPObject &map, std::vector<std::unique_ptr<TableMap>> &maps, xc::DOMNode *context);

void read_map(XMAPObject &map, TableMap &t, xc::DOMNode *context) {
  Chain chain;
  xc::DOMNode *r = walk(map, context, t.start, 0, t.start.steps.size(), &chain);
  RecordBuilder builder(map, t);
  const bool placed = t.has_multivalued_keys();
  while (r) {
    builder.build(r);
    if (!map.record_buffer.empty()) {
      Record &rec = t.records.emplace_back();
      rec.text = map.record_buffer;
      rec.parent = t.parent && !t.parent->records.empty() ? &t.parent->records.back() : nullptr;
      if (placed && rec.parent)
        place_by_multivalued_keys(map, t, rec, *rec.parent);
    }
    read_maps(map, t.children, r);
    r = next_record_element(map, t, r, chain);
  }
}

void read_maps(XMAPObject &map, std::vector<std::unique_ptr<TableMap>> &maps, xc::DOMNode *context) {
  for (auto &t : maps)
    read_map(map, *t, context);
}

// With the cascade option: every table map below t (and below its
// following siblings) starts at the first child of its parent's cursor record.
void rewind_children(TableMap &t) {
  const Record *current = t.cursor != t.records.end() ? &*t.cursor : nullptr;
  for (auto &c : t.children) {
    c->cursor = c->records.begin();
    while (c->cursor != c->records.end() && c->cursor->parent != current)
      ++c->cursor;
    rewind_children(*c);
  }
}

void rewind_below(XMAPObject &map, TableMap &t) {
  rewind_children(t);
  auto &siblings = t.parent ? t.parent->children : map.tables;
  bool after = false;
  for (auto &s : siblings) {
    if (after)
      rewind_children(*s);
    after = after || s.get() == &t;
  }
}

} // namespace

void read_all_records(XMAPObject &map, xc::DOMNode *context) {
  read_maps(map, map.tables, context);
  for (TableMap *t : map.tree_order())
    t->cursor = t->records.begin();
}

} // namespace velmora::xmldom::xmap

using namespace velmora::xmldom;
using namespace velmora::xmldom::xmap;

XMAPObject *Q7_XMAPOpen(XDOMObject *dataDocument, XDOMObject *mappingDocument, char **firstTable, int fieldMark,
                        int valueMark, int subvalueMark, int nullMark, int mode) {
  return guard_export("XMAPOpen", XDOM_E_EXCEPTION, static_cast<XMAPObject *>(nullptr), [&]() -> XMAPObject * {
    XDOMInitParser();
    auto map = std::make_unique<XMAPObject>();
    map->mode = mode;
    map->field_mark = static_cast<unsigned char>(fieldMark);
    map->value_mark = static_cast<unsigned char>(valueMark);
    map->subvalue_mark = static_cast<unsigned char>(subvalueMark);
    map->null_mark = static_cast<unsigned char>(nullMark);
    map->record_buffer.reserve(kRecordBufferStart);
    if (mode != XMAP_MODE_CREATE && !dataDocument) {
      record_error(XMAP_E_NOT_DOCUMENT);
      return nullptr;
    }
    if (!compile_mapping(*map, mappingDocument)) {
      map->status = -1;
      return nullptr;
    }
    if (mode == XMAP_MODE_CREATE) {
      for (TableMap *t : map->tree_order())
        t->cursor = t->records.begin();
      return map.release();
    }
    map->xmldata_encoding = encoding_of(dataDocument);
    xc::DOMNode *context = dataDocument->is_document ? document_of(dataDocument) : dataDocument->node;
    if (mode == XMAP_MODE_READ) {
      read_all_records(*map, context);
      map->first_table = map->tables.front()->table_name;
      if (firstTable)
        *firstTable = map->first_table.data();
    }
    return map.release();
  });
}

int Q7_XMAPReadNext(XMAPObject *map, const char *tableName, char **record) {
  return guard_export("XMAPReadNext", XDOM_E_EXCEPTION, -1, [&]() -> int {
    if (map->mode == XMAP_MODE_CREATE) {
      record_error(XMAP_E_READ_IN_CREATE_MODE);
      return -1;
    }
    const std::string name = tableName ? tableName : "";
    TableMap *t = map->find_table(name);
    if (!t) {
      record_error(XMAP_E_NO_TABLE, name.c_str());
      return -1;
    }
    if (t->cursor == t->records.end())
      return XMAP_READ_END;
    Record &returned = *t->cursor;
    if (record)
      *record = returned.text.data();
    if (map->cascade)
      rewind_below(*map, *t);
    ++t->cursor;
    // A parent's children lie together in the list: the first record of
    // another parent ends this parent's children.
    if (map->cascade && t->parent && t->cursor != t->records.end() && t->cursor->parent != returned.parent)
      t->cursor = t->records.end();
    return 0;
  });
}
