// The mapping tests' engine: a small dictionary of D, A and I items per
// file, registered through the library's callbacks, a conversion that
// turns "YYYY-MM-DD" into "YYYYMMDD" and back (rejecting anything else),
// and helpers that open mappings and spell records with readable marks.
#pragma once

#include "xmldom_fixture.h"

#include <map>
#include <vector>

namespace velmora::test {

constexpr int kFieldMark = 0xFE;
constexpr int kValueMark = 0xFD;
constexpr int kSubvalueMark = 0xFC;
constexpr int kNullMark = 0x80;

// A record spelled with '^' for the field mark, ']' for the value mark,
// '\' for the subvalue mark and '~' for the null mark.
inline std::string marks(std::string s) {
  for (char &c : s)
    switch (c) {
    case '^': c = static_cast<char>(kFieldMark); break;
    case ']': c = static_cast<char>(kValueMark); break;
    case '\\': c = static_cast<char>(kSubvalueMark); break;
    case '~': c = static_cast<char>(kNullMark); break;
    default: break;
    }
  return s;
}

inline std::string readable(std::string s) {
  for (char &c : s)
    switch (static_cast<unsigned char>(c)) {
    case kFieldMark: c = '^'; break;
    case kValueMark: c = ']'; break;
    case kSubvalueMark: c = '\\'; break;
    case kNullMark: c = '~'; break;
    default: break;
    }
  return s;
}

// One dictionary item: type D or A (a stored field) or I (computed).
struct DictItem {
  char type;
  int field;
  bool multivalued;
  std::string conversion;
};

struct FakeEngine {
  std::map<std::string, std::map<std::string, DictItem>> files;
  int opened = 0;
  int closed = 0;
  std::string converted;
  std::string last_code;

  static FakeEngine &get() {
    static FakeEngine e;
    return e;
  }

  static void *open_dictionary(const char *file) {
    auto it = get().files.find(file);
    if (it == get().files.end())
      return nullptr;
    ++get().opened;
    return &it->second;
  }
  static int read_item(void *dict, const char *column, int *multivalued, char **conversion, int *length) {
    auto &items = *static_cast<std::map<std::string, DictItem> *>(dict);
    auto it = items.find(column);
    if (it == items.end())
      return -2;
    if (it->second.type == 'I')
      return -1;
    *multivalued = it->second.multivalued;
    *conversion = it->second.conversion.data();
    *length = static_cast<int>(it->second.conversion.size());
    return it->second.field;
  }
  static void close_dictionary(void *) { ++get().closed; }
  // Input (1): "YYYY-MM-DD" to "YYYYMMDD"; output (0): back.
  static int convert(const char *value, const char *code, char **result, int *length, int direction) {
    get().last_code = code;
    std::string v = value;
    std::string &out = get().converted;
    if (direction == 1) {
      if (v.size() != 10 || v[4] != '-' || v[7] != '-')
        return -1;
      out = v.substr(0, 4) + v.substr(5, 2) + v.substr(8, 2);
    } else {
      if (v.size() != 8)
        return -1;
      out = v.substr(0, 4) + "-" + v.substr(4, 2) + "-" + v.substr(6, 2);
    }
    *result = out.data();
    *length = static_cast<int>(out.size());
    return 0;
  }
};

struct MapClose {
  void operator()(XMAPObject *m) const { Q7_XMAPClose(m); }
};
using MapHandle = std::unique_ptr<XMAPObject, MapClose>;

class XmapTest : public XmlDomTest {
protected:
  void SetUp() override {
    XmlDomTest::SetUp();
    FakeEngine &e = FakeEngine::get();
    e.files.clear();
    e.files["ORDERS"] = {{"@ID", {'D', 0, false, ""}},      {"CUSTOMER", {'D', 1, false, ""}},
                         {"ITEMS", {'D', 2, true, ""}},      {"DATE", {'D', 3, false, "D4-"}},
                         {"SEQ", {'A', 4, false, ""}},       {"TOTAL", {'I', 0, false, ""}},
                         {"NAME", {'A', 1, false, ""}},      {"ORDER.NO", {'D', 5, false, ""}},
                         {"LINENOS", {'D', 6, true, ""}},    {"QTYS", {'D', 7, true, ""}}};
    e.files["LINES"] = {{"@ID", {'D', 0, false, ""}},
                        {"ORDER.NO", {'D', 1, false, ""}},
                        {"QTY", {'D', 2, false, ""}},
                        {"LINE.NO", {'D', 3, false, ""}}};
    e.opened = e.closed = 0;
    Q7_XMLInitial(&FakeEngine::open_dictionary, &FakeEngine::read_item, &FakeEngine::close_dictionary,
                  &FakeEngine::convert, nullptr, nullptr);
  }

  // Opens mapping text over data text in mode 0 (or mode 3 without data).
  MapHandle open_map(const std::string &mapping, const std::string &data, int mode = XMAP_MODE_READ) {
    map_doc_ = open_text(mapping);
    EXPECT_NE(map_doc_, nullptr) << messages();
    if (mode != XMAP_MODE_CREATE) {
      data_doc_ = open_text(data);
      EXPECT_NE(data_doc_, nullptr) << messages();
    }
    char *first = nullptr;
    return MapHandle(Q7_XMAPOpen(data_doc_.get(), map_doc_.get(), &first, kFieldMark, kValueMark, kSubvalueMark,
                                 kNullMark, mode));
  }

  // Every remaining record of a table, readable.
  static std::vector<std::string> read_all(XMAPObject *m, const char *table) {
    std::vector<std::string> out;
    char *rec = nullptr;
    int rc;
    while ((rc = Q7_XMAPReadNext(m, table, &rec)) == 0)
      out.push_back(readable(rec));
    EXPECT_EQ(rc, XMAP_READ_END);
    return out;
  }

  Handle map_doc_;
  Handle data_doc_;
};

// A child table whose key is one value of its parent's multivalued key
// column: each child record sits beside the value it belongs to.
inline constexpr char kMultivaluedKeyMap[] = R"xml(<Q7XMAP>
  <TABLECLASSMAP MapName="ORDER" StartNode="/orders/order" TableName="ORDERS">
    <ColumnMap Column="@ID" Node="@id"/>
    <ColumnMap Column="LINENOS" Node="lines/line,@no"/>
    <TableMap MapName="DETAIL" Node="lines/line/detail"/>
  </TABLECLASSMAP>
  <TABLECLASSMAP MapName="DETAIL" StartNode="lines/line/detail" TableName="LINES">
    <ColumnMap Column="@ID" Node="@code"/>
  </TABLECLASSMAP>
  <RelatedTable>
    <MapParentKey TableName="ORDER" Column="LINENOS" KeyGenerate="NO"/>
    <MapChildKey TableName="DETAIL" Column="LINE.NO"/>
  </RelatedTable>
</Q7XMAP>)xml";

// A document's text written without indentation or declaration.
inline std::string flat_text(XDOMObject *doc) {
  XMLConfig flat = default_options();
  flat.out_format_pretty_print = 0;
  flat.out_xml_declaration = 0;
  return text_or_null(Q7_XDOMWrite(doc, &flat, nullptr));
}

// A full mapping document around the given body.
inline std::string q7xmap(const std::string &body) { return "<Q7XMAP>" + body + "</Q7XMAP>"; }

} // namespace velmora::test
