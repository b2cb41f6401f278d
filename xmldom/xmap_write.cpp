// From records to an XML document: Q7_XMAPWriteNext collects records into
// the table maps' lists (a child record placed under its parent record by
// key values, or with the cascade option under the parent record written
// last; records ordered by the order columns), and Q7_XMAPToDOM builds the
// document along the mapping once. The built document stays with the
// object and every document object made from it.
#include "xmap_internal.h"

#include <algorithm>
#include <unordered_set>

namespace velmora::xmldom::xmap {
namespace {

// Yields one piece more than there are marks, so an empty string gives one empty piece and a
// trailing mark adds an empty last one; callers can count on at least one. The pieces are views
// into s.
std::vector<std::string_view> split(std::string_view s, unsigned char mark) {
  std::vector<std::string_view> out;
  std::size_t begin = 0;
  for (;;) {
    const auto at = s.find(static_cast<char>(mark), begin);
    out.push_back(s.substr(begin, at == std::string_view::npos ? std::string_view::npos : at - begin));
    if (at == std::string_view::npos)
      return out;
    begin = at + 1;
  }
}

struct Candidate {
  int value;
  int subvalue;
};

// The positions of a field holding exactly key: (value, subvalue), with
// subvalue 0 for a value without subvalues.
std::vector<Candidate> positions_of(const XMAPObject &map, std::string_view field, std::string_view key) {
  std::vector<Candidate> out;
  const auto values = split(field, map.value_mark);
  for (std::size_t i = 0; i < values.size(); ++i) {
    const auto subs = split(values[i], map.subvalue_mark);
    if (subs.size() == 1) {
      if (subs[0] == key)
        out.push_back({static_cast<int>(i + 1), 0});
      continue;
    }
    for (std::size_t j = 0; j < subs.size(); ++j)
      if (subs[j] == key)
        out.push_back({static_cast<int>(i + 1), static_cast<int>(j + 1)});
  }
  return out;
}

// ---- ordering ---------------------------------------------------------------

long long leading_number(std::string_view s) {
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9')
      break;
    // Below 2^58 another digit still fits a long long (at most about 2.9e18); from there on
    // further digits are skipped, so long numbers can't overflow.
    if (n < (1LL << 58))
      n = n * 10 + (c - '0');
  }
  return n;
}

// Whether existing record e sorts after new record n by the order columns.
bool sorts_after(const XMAPObject &map, const TableMap &t, const Record &e, const Record &n) {
  for (const OrderColumn &oc : t.order_columns) {
    if (!oc.entry)
      continue;
    const std::string_view a = field_of(map, e.text, oc.entry->position);
    const std::string_view b = field_of(map, n.text, oc.entry->position);
    // Leading digits are compared as numbers first, so 9 sorts before 10. Equal numbers fall
    // through to the text: 5a before 5b by the common part, then 7 before 7a by length.
    const long long x = leading_number(a);
    const long long y = leading_number(b);
    if (x != y)
      return x > y;
    const int c = a.substr(0, std::min(a.size(), b.size())).compare(b.substr(0, std::min(a.size(), b.size())));
    if (c != 0)
      return c > 0;
    if (a.size() != b.size())
      return a.size() > b.size();
  }
  // A full tie counts as not after, so a new record is inserted behind its equals and, without
  // order columns, at the end of the list.
  return false;
}

// ---- placing a new record -------------------------------------------------------

bool descends_from(const Record *r, const std::unordered_set<const Record *> &roots) {
  for (; r; r = r->parent)
    if (roots.count(r))
      return true;
  return false;
}

// The parent record of n among the records of t's parent table map, by the
// values of its child keys.
Record *parent_by_keys(XMAPObject &map, TableMap &t, Record &n) {
  TableMap &p = *t.parent;
  // The counts are scratch data left by the previous call and must start from zero.
  for (Record &r : p.records)
    r.mark_count = 0;
  int keys = 0;
  for (const Entry *e : t.by_position) {
    if (e->kind != EntryKind::ChildKey || !e->link || !e->parent_map)
      continue;
    // Counted even when nothing matches the key, so that no parent record can then reach the full
    // count.
    ++keys;
    const std::string_view key = field_of(map, n.text, e->position);
    std::unordered_set<const Record *> matching;
    for (const Record &r : e->parent_map->records)
      if (field_of(map, r.text, e->link->position) == key)
        matching.insert(&r);
    if (matching.empty())
      continue;
    // A key linked to a grandparent map marks every parent record below a matching grandparent.
    // With one such key and one on the parent itself, a record needs a count of 2 to qualify.
    for (Record &r : p.records)
      if (descends_from(&r, matching))
        ++r.mark_count;
  }
  // The first record in list order that meets all keys and lets the multivalued keys place n wins.
  // Without plain child keys both sides are 0 and the multivalued keys alone decide.
  for (Record &r : p.records)
    if (r.mark_count == keys && place_by_multivalued_keys(map, t, n, r))
      return &r;
  return nullptr;
}

// ---- building the document ----------------------------------------------------------

class DocumentBuilder {
public:
  DocumentBuilder(XMAPObject &map, xc::DOMDocument *doc) : map_(map), doc_(doc) {}

  void write_maps(std::vector<std::unique_ptr<TableMap>> &maps, xc::DOMNode *parent) {
    for (auto &t : maps)
      write_map(*t, parent);
  }

private:
  static constexpr XMLCh kXmlnsUri[] = u"http://www.w3.org/2000/xmlns/";

  // Makes an element named by step under parent; the first element of the
  // document declares the namespaces.
  xc::DOMElement *make_element(xc::DOMNode *parent, const Step &s) {
    xc::DOMElement *e = doc_->createElementNS(s.uri.empty() ? nullptr : s.uri.c_str(), s.qualified.c_str());
    parent->appendChild(e);
    if (!map_.root_declared) {
      if (map_.has_default_namespace)
        e->setAttributeNS(kXmlnsUri, u"xmlns", map_.codec.from_local(map_.default_namespace.c_str()).c_str());
      for (const Namespace &ns : map_.namespaces)
        if (ns.used)
          e->setAttributeNS(kXmlnsUri, map_.codec.from_local(("xmlns:" + ns.prefix).c_str()).c_str(),
                            map_.codec.from_local(ns.uri.c_str()).c_str());
      map_.root_declared = true;
    }
    return e;
  }

  xc::DOMElement *child_or_new(xc::DOMNode *at, const Step &s) {
    if (xc::DOMElement *c = first_child_matching(map_, at, s))
      return c;
    return make_element(at, s);
  }

  // A step but the last of a walk that makes what is missing.
  xc::DOMNode *step_making(xc::DOMNode *at, const Step &s) {
    switch (s.kind) {
    case Step::Kind::Parent:
      return at->getParentNode();
    case Step::Kind::Name:
      return child_or_new(at, s);
    default:
      return at;
    }
  }

  // The n-th (from 1) child element matching s, made until there are n.
  xc::DOMElement *numbered_child(xc::DOMNode *at, const Step &s, int n) {
    xc::DOMElement *c = first_child_matching(map_, at, s);
    if (!c)
      c = make_element(at, s);
    for (int i = 1; i < n; ++i) {
      xc::DOMElement *next = next_sibling_matching(map_, c, s);
      // A new element is appended behind the matches already there, so counting goes on from it:
      // with one match present and n = 3, two are made.
      c = next ? next : make_element(at, s);
    }
    return c;
  }

  // The element a level path reaches from `from`; with reuse the last step
  // takes an existing element, otherwise it makes a new one.
  xc::DOMNode *reach(xc::DOMNode *from, const Path &p, bool reuse) {
    xc::DOMNode *at = from;
    for (std::size_t i = 0; at && i < p.steps.size(); ++i) {
      const Step &s = p.steps[i];
      // Steps before the last always take an existing element when there is one; reuse matters for
      // a final name step alone.
      if (i + 1 < p.steps.size() || s.kind != Step::Kind::Name)
        at = step_making(at, s);
      else
        at = reuse ? child_or_new(at, s) : make_element(at, s);
    }
    return at;
  }

  xc::DOMNode *record_element(TableMap &t, xc::DOMNode *parent, const Record &n, bool first) {
    const Path &p = t.start;
    xc::DOMNode *at = parent ? parent : doc_;
    const bool numbered = parent && n.value_index != 0;
    for (std::size_t i = 0; at && i < p.steps.size(); ++i) {
      const Step &s = p.steps[i];
      const bool last = i + 1 == p.steps.size();
      if (s.kind != Step::Kind::Name) {
        at = step_making(at, s);
      } else if (numbered && !last && static_cast<int>(i) == t.value_depth) {
        // For value_index 2 the record goes below the second matching element, however many of
        // them exist so far; the missing ones are made.
        at = numbered_child(at, s, n.value_index);
      } else if (numbered && static_cast<int>(i) == t.subvalue_depth && n.subvalue_index > 0) {
        at = numbered_child(at, s, n.subvalue_index);
      } else if (!last) {
        at = child_or_new(at, s);
      } else {
        // Just the first record written under this parent may take over an element already there,
        // such as one made for a column; a later one gets its own.
        xc::DOMElement *existing = first ? first_child_matching(map_, at, s) : nullptr;
        at = existing ? existing : make_element(at, s);
      }
    }
    return at;
  }

  // The null mark counts as absent under the null option alone; otherwise it is written as
  // ordinary text.
  bool absent(std::string_view v) const {
    return v.empty() || (map_.null_option && v.size() == 1 && static_cast<unsigned char>(v[0]) == map_.null_mark);
  }

  // Writes value at path p from `from`.
  void write_value(xc::DOMNode *from, const Path &p, const Entry &e, std::string_view value) {
    if (p.steps.empty())
      return;
    xc::DOMNode *at = from;
    for (std::size_t i = 0; at && i + 1 < p.steps.size(); ++i)
      at = step_making(at, p.steps[i]);
    if (!at)
      return;
    std::string text(value);
    if (!e.conversion.empty()) {
      const std::string &code =
          e.conversion[0] == 'D' && !map_.date_conversion.empty() ? map_.date_conversion : e.conversion;
      char *result = nullptr;
      int length = 0;
      if (cb_convert_value(text.c_str(), code.c_str(), &result, &length, 0) != 0)
        return;
      text.assign(result ? result : "", result && length > 0 ? static_cast<std::size_t>(length) : 0);
    }
    const XString wide = map_.codec.from_local(text.c_str());
    const Step &last = p.last();
    switch (last.kind) {
    case Step::Kind::Text:
    case Step::Kind::XmlData:
      at->appendChild(doc_->createTextNode(wide.c_str()));
      return;
    case Step::Kind::Attribute:
      if (at->getNodeType() != xc::DOMNode::ELEMENT_NODE)
        return;
      // Setting an attribute again replaces its value, whereas the text and name cases add a
      // further node each time.
      static_cast<xc::DOMElement *>(at)->setAttributeNS(last.uri.empty() ? nullptr : last.uri.c_str(),
                                                        last.qualified.c_str(), wide.c_str());
      return;
    case Step::Kind::Name: {
      xc::DOMElement *el = make_element(at, last);
      el->appendChild(doc_->createTextNode(wide.c_str()));
      return;
    }
    default:
      return;
    }
  }

  // The element of each value (or subvalue): the first reached by the
  // level path, then following siblings that match, or new ones.
  template <class F>
  void each_part(xc::DOMNode *from, const Path &p, std::string_view field, unsigned char mark, F &&f) {
    xc::DOMNode *g = nullptr;
    for (std::string_view part : split(field, mark)) {
      xc::DOMNode *next = nullptr;
      // Reusing the first element, then its matching siblings, puts equal positions of different
      // columns together: the second value of two columns with the same level path lands in the
      // same second element.
      if (!g)
        next = reach(from, p, true);
      else if (!p.steps.empty() && p.last().kind == Step::Kind::Name)
        next = next_sibling_matching(map_, g, p.last());
      g = next ? next : reach(from, p, false);
      if (g)
        f(g, part);
    }
  }

  void write_column(const Entry &e, xc::DOMNode *el, std::string_view field) {
    if (absent(field))
      return;
    if (e.levels == 1) {
      write_value(el, e.level[0], e, field);
      return;
    }
    each_part(el, e.level[0], field, map_.value_mark, [&](xc::DOMNode *g, std::string_view value) {
      // The element for this value exists by now, so absent values keep the later ones in place:
      // in a]]c, with ] as value mark, c goes to the third element.
      if (absent(value))
        return;
      if (e.levels == 2) {
        write_value(g, e.level[1], e, value);
        return;
      }
      each_part(g, e.level[1], value, map_.subvalue_mark, [&](xc::DOMNode *h, std::string_view sub) {
        if (!absent(sub))
          write_value(h, e.level[2], e, sub);
      });
    });
  }

  void write_record(TableMap &t, const Record &n, xc::DOMNode *el) {
    for (const Entry *e : t.by_definition) {
      if (e->kind == EntryKind::NestedTable) {
        // Definition order puts nested records between the columns around them. write_map picks
        // the children of this record by t's cursor, which must still stand on n.
        for (auto &c : t.children)
          if (equal_nocase(c->map_name, e->level_text[0]))
            write_map(*c, el);
        continue;
      }
      if (e->kind == EntryKind::Column || e->kind == EntryKind::ParentKeyColumn)
        write_column(*e, el, field_of(map_, n.text, e->position));
    }
  }

  void write_map(TableMap &t, xc::DOMNode *parent) {
    const Record *owner = t.parent && t.parent->cursor != t.parent->records.end() ? &*t.parent->cursor : nullptr;
    xc::DOMNode *el = nullptr;
    bool first = true;
    // The loop runs on the map's own cursor because nested maps read it to find their owner; a
    // local iterator would leave them without one or with a wrong one.
    for (t.cursor = t.records.begin(); t.cursor != t.records.end(); ++t.cursor) {
      const Record &n = *t.cursor;
      if (t.parent && n.parent != owner)
        continue;
      if (!el) {
        el = record_element(t, parent, n, first);
        first = false;
      }
      if (!el)
        continue;
      write_record(t, n, el);
      // The next record takes the following matching sibling if there is one; null sends it to
      // record_element, which walks the start path again.
      el = t.start.steps.empty() || t.start.last().kind != Step::Kind::Name
               ? nullptr
               : next_sibling_matching(map_, el, t.start.last());
    }
  }

  XMAPObject &map_;
  xc::DOMDocument *doc_;
};

// Xerces documents are freed through release(), not by a plain delete.
struct DocumentRelease {
  void operator()(xc::DOMDocument *d) const { d->release(); }
};

} // namespace

bool place_by_multivalued_keys(const XMAPObject &map, const TableMap &t, Record &n, const Record &q) {
  std::vector<Candidate> candidates;
  bool first = true;
  for (const Entry *e : t.by_position) {
    if (e->kind != EntryKind::ChildKeyMultivalued || !e->link)
      continue;
    const std::string_view key = field_of(map, n.text, e->position);
    const std::string_view field = field_of(map, q.text, e->link->position);
    const auto found = positions_of(map, field, key);
    if (first) {
      candidates = found;
      first = false;
    } else {
      // Keeps places that suit both keys. From (2, 0) for one key and (1, 1), (2, 3) for the next,
      // (2, 3) remains: the values agree and the open subvalue is filled in. A subvalue already
      // fixed has to match exactly.
      std::vector<Candidate> kept;
      for (const Candidate &c : candidates)
        for (const Candidate &f : found)
          if (f.value == c.value && (c.subvalue == 0 || f.subvalue == c.subvalue))
            kept.push_back({c.value, c.subvalue == 0 ? f.subvalue : c.subvalue});
      candidates = std::move(kept);
    }
    // Leaves before n is touched, so parent_by_keys can try the next parent record with the same
    // n.
    if (candidates.empty())
      return false;
  }
  if (!first) {
    // The last place wins when several remain: a key in values 1 and 3 puts the record at 3.
    // Without multivalued keys n stays as it was and placement succeeds.
    n.value_index = candidates.back().value;
    n.subvalue_index = candidates.back().subvalue;
  }
  return true;
}

} // namespace velmora::xmldom::xmap

using namespace velmora::xmldom;
using namespace velmora::xmldom::xmap;

int Q7_XMAPWriteNext(XMAPObject *map, const char *tableName, const char *record, int length) {
  return guard_export("XMAPWriteNext", XDOM_E_EXCEPTION, -1, [&]() -> int {
    if (map->mode == XMAP_MODE_READ) {
      record_error(XMAP_E_WRITE_IN_READ_MODE);
      return -1;
    }
    if (!record)
      return 0;
    const std::string name = tableName ? tableName : "";
    TableMap *t = map->find_table(name);
    if (!t) {
      record_error(XMAP_E_NO_TABLE, name.c_str());
      return -1;
    }
    // A one-step start path at the top level puts each record at the root, and an XML document has
    // one root element.
    if (!t->parent && !t->records.empty() && t->start.steps.size() == 1) {
      record_error(XMAP_E_SECOND_ROOT);
      return -1;
    }
    if (length <= 0)
      return 0;
    Record n;
    try {
      n.text.assign(record, static_cast<std::size_t>(length));
    } catch (const std::bad_alloc &) {
      record_error(XMAP_E_NO_MEMORY);
      return -1;
    }
    if (map->cascade) {
      // Records live in a std::list, so this pointer stays valid through later insertions. Order
      // columns play no part under cascade; records keep the order they were written in.
      n.parent = t->parent && !t->parent->records.empty() ? &t->parent->records.back() : nullptr;
      if (n.parent)
        place_by_multivalued_keys(*map, *t, n, *n.parent);
      t->records.push_back(std::move(n));
      return 0;
    }
    if (t->parent) {
      n.parent = parent_by_keys(*map, *t, n);
      if (!n.parent) {
        record_error(XMAP_E_NO_PARENT_RECORD);
        return -1;
      }
    }
    auto at = std::find_if(t->records.begin(), t->records.end(),
                           [&](const Record &e) { return sorts_after(*map, *t, e, n); });
    t->records.insert(at, std::move(n));
    return 0;
  });
}

XDOMObject *Q7_XMAPToDOM(XMAPObject *map, const XMLConfig *options) {
  return guard_export("XMAPToDOM", XDOM_E_EXCEPTION, static_cast<XDOMObject *>(nullptr), [&]() -> XDOMObject * {
    if (map->mode == XMAP_MODE_READ) {
      record_error(XMAP_E_READ_ONLY);
      return nullptr;
    }
    // Built once: records or options given after the first successful call don't alter the
    // document.
    if (!map->built) {
      XDOMInitParser();
      xc::DOMImplementation *impl = xc::DOMImplementationRegistry::getDOMImplementation(u"Core");
      // Owned here until complete, so an exception on the way frees the half-built document.
      std::unique_ptr<xc::DOMDocument, DocumentRelease> doc(impl ? impl->createDocument() : nullptr);
      if (!doc) {
        record_error(XDOM_E_CREATE_DOCUMENT);
        return nullptr;
      }
      if (options && options->encoding[0])
        set_declared_encoding(doc.get(), map->codec.from_local(options->encoding).c_str());
      doc->setXmlStandalone(options && options->standalone != 0);
      doc->setXmlVersion(u"1.0");
      // Reset because an earlier attempt that ended in an exception may have set it, and the new
      // root would then lack its declarations.
      map->root_declared = false;
      DocumentBuilder(*map, doc.get()).write_maps(map->tables, nullptr);
      // Stored last, so a failed build leaves built empty and the next call starts over.
      // doc.release() gives up ownership; it doesn't free the document.
      map->built = std::shared_ptr<xc::DOMDocument>(doc.release(), DocumentRelease{});
    }
    std::shared_ptr<XPathView> view = map->built_view.lock();
    if (!view) {
      view = new_xpath_view();
      map->built_view = view;
    }
    return hand_over(new_shared_document_object(map->built, std::move(view)));
  });
}
