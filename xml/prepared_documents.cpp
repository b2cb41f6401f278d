// Documents kept under a name for the session (PREPARE.XML, RELEASE.XML)
// and the "XMLDATA:<name>,<mapping document>" files that read such a
// document through a mapping document as records: the map object turns
// the whole document into records when it is opened, and the file layer
// reads it record by record (U_xmap_readnext) and closes it (U_xmap_close).
#include <cstring>
#include <string>

#include "velmora/errors.h"
#include "velmora/file_services.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/xmlengine.h"
#include "velmora/xmlhandles.h"
#include "xml_library.h"

namespace {

constexpr std::size_t kNameLimit = 4096; // the longest document or mapping name taken
constexpr int kMapModeRead = 0;

struct PreparedState {
  XMLPreparedDocument *first = nullptr; // newest first
};

PreparedState &state() {
  static PreparedState s;
  return s;
}

STR counted(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The library's current error text, as the messages show it.
STR last_error_text() {
  const auto &lib = velmora::xml::xml_library();
  const char *t = lib.error_text != nullptr ? lib.error_text() : nullptr;
  if (t == nullptr) t = "";
  // The library ends its texts with a line end; the message is one line.
  size_t n = std::strlen(t);
  while (n > 0 && (t[n - 1] == '\n' || t[n - 1] == '\r')) --n;
  return STR{static_cast<int32_t>(n), reinterpret_cast<unsigned char *>(const_cast<char *>(t))};
}

// A handle of a parsed document that no variable holds, closed and freed
// when it goes unless taken.
struct OwnedDocument {
  XDOMHandle *h = nullptr;
  ~OwnedDocument() {
    if (h != nullptr) {
      U_xdom_close_object(h);
      KQfree(h);
    }
  }
  XDOMHandle *take() {
    XDOMHandle *t = h;
    h = nullptr;
    return t;
  }
};

} // namespace

extern "C" {

KQ_EXPORT XMLPreparedDocument *U_xml_prepared_add(XDOMHandle *document, const char *name) {
  auto *e = static_cast<XMLPreparedDocument *>(KQcalloc(1, sizeof(XMLPreparedDocument)));
  if (e == nullptr) return nullptr;
  e->document = document;
  std::strncpy(e->name, name, XML_PREPARED_NAME_MAX);
  e->name[XML_PREPARED_NAME_MAX] = 0;
  PreparedState &s = state();
  e->next = s.first;
  if (s.first != nullptr) s.first->previous = e;
  s.first = e;
  return e;
}

KQ_EXPORT XMLPreparedDocument *U_xml_prepared_find(const char *name) {
  for (XMLPreparedDocument *e = state().first; e != nullptr; e = e->next)
    if (std::strcmp(e->name, name) == 0) return e;
  return nullptr;
}

KQ_EXPORT void U_xml_prepared_remove(XMLPreparedDocument *entry) {
  PreparedState &s = state();
  if (entry->previous != nullptr) {
    entry->previous->next = entry->next;
  } else {
    s.first = entry->next;
  }
  if (entry->next != nullptr) entry->next->previous = entry->previous;
  KQfree(entry);
}

KQ_EXPORT void *U_xmldata_open(const char *name, const char *map_document, const char **info) {
  if (info != nullptr) *info = nullptr;
  const std::string n = name != nullptr ? name : "";
  XMLPreparedDocument *e = U_xml_prepared_find(n.c_str());
  if (e == nullptr) {
    STR sn = counted(n);
    printmsg(KQMSG_XML_NOT_PREPARED, &sn);
    return nullptr;
  }
  const std::string m = map_document != nullptr ? map_document : "";
  if (m.size() > kNameLimit) {
    STR sm = counted(m);
    printmsg(KQMSG_XML_MAP_NAME_TOO_LONG, &sm);
    return nullptr;
  }
  OwnedDocument map;
  STR source = counted(m);
  if (U_xdom_open(&source, 0, &map.h) != 0) {
    STR err = last_error_text();
    printmsg(KQMSG_XML_MAP_FAILED, &err);
    return nullptr;
  }
  XMAPObject *object = nullptr;
  char *first_table = nullptr;
  if (U_xmap_open(e->document->object, map.h->object, &object, &first_table, kMapModeRead) != 0) {
    STR err = last_error_text();
    printmsg(KQMSG_XML_MAP_FAILED, &err);
    return nullptr;
  }
  if (info != nullptr) *info = first_table;
  return object;
}

} // extern "C"

namespace velmora::command {

// PREPARE.XML document name (the dispatch has checked the two words)
int verb_prepare_xml(int, char **argv) {
  const std::string document = argv[1];
  const std::string name = argv[2];
  STR sname = counted(name);
  if (name.size() > XML_PREPARED_NAME_MAX) {
    printmsg(KQMSG_XML_NAME_TOO_LONG, &sname);
    return -1;
  }
  if (U_xml_prepared_find(name.c_str()) != nullptr) {
    printmsg(KQMSG_XML_ALREADY_PREPARED, &sname);
    return -1;
  }
  if (document.empty()) {
    printmsg(KQMSG_XML_DOCUMENT_MISSING);
    return -1;
  }
  OwnedDocument doc;
  STR source = counted(document);
  if (U_xdom_open(&source, 0, &doc.h) != 0) {
    STR err = last_error_text();
    printmsg(KQMSG_XML_PARSE_FAILED, &err);
    return -1;
  }
  if (U_xml_prepared_add(doc.h, name.c_str()) == nullptr) return -1;
  doc.take();
  printmsg(KQMSG_XML_PREPARED, &sname);
  return 0;
}

// RELEASE.XML name (the dispatch has checked the one word)
int verb_release_xml(int, char **argv) {
  const std::string name = argv[1];
  XMLPreparedDocument *e = U_xml_prepared_find(name.c_str());
  STR sname = counted(name);
  if (e == nullptr) {
    printmsg(KQMSG_XML_NOT_PREPARED, &sname);
    return -1;
  }
  U_xdom_close_object(e->document);
  KQfree(e->document);
  U_xml_prepared_remove(e);
  printmsg(KQMSG_XML_RELEASED, &sname);
  return 0;
}

} // namespace velmora::command
