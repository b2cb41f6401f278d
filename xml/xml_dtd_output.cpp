// The DTD of a TOXML report (WITHDTD): inline before the document on the
// print channel, or in a ".dtd" file beside the TO file (or the schema
// capture of XMLExecute) with a comment block naming the account and the
// command. Every element of the tree is declared in document order with
// its content model and its attributes.
#include <string>

#include "query_xml_columns.h"
#include "query_xml_internal.h"
#include "velmora/atvar.h"

namespace velmora::xml {
namespace {

int cut(const STR &s) { return s.data != nullptr && s.length > 0 ? s.length : 0; }
const char *chars(const STR &s) { return s.data != nullptr ? reinterpret_cast<const char *>(s.data) : ""; }

// The items of a content model: a hidden child stands for its own children
// (one more level when its first child is hidden too).
struct ContentList {
  int fd;
  bool first = true;
  bool broken = false;
  bool mixed = false;
  void item(const XMLElemNode *c) {
    const bool once = c->kind == XMLNODE_ONCE;
    if (first) {
      if (mixed)
        put(fd, "( #PCDATA | %.*s ", cut(c->name), chars(c->name));
      else
        put(fd, once ? "( %.*s " : "( %.*s* ", cut(c->name), chars(c->name));
      first = false;
    } else {
      put(fd, once ? ", %.*s " : ", %.*s* ", cut(c->name), chars(c->name));
    }
  }
  void walk(const XMLElemNode *first_child, int depth) {
    for (const XMLElemNode *c = first_child; c != nullptr && !broken; c = c->next) {
      if (!c->hidden) {
        item(c);
        continue;
      }
      if (c->child == nullptr) {
        put(fd, "tree error in processing hide information.");
        XMLNewline(fd);
        broken = true;
        return;
      }
      if (depth < 2) {
        walk(c->child, depth + 1);
      } else {
        for (const XMLElemNode *g = c->child; g != nullptr; g = g->next)
          item(g);
      }
    }
  }
};

void XMLWriteDTDElements(XMLElemNode *e, int fd) {
  if (e->hidden) {
    if (e->parent != nullptr) e->parent->repeat = 1;
    for (XMLElemNode *c = e->child; c != nullptr; c = c->next)
      XMLWriteDTDElements(c, fd);
    return;
  }
  put(fd, "<!ELEMENT %.*s ", cut(e->name), chars(e->name));
  if (e->child == nullptr) {
    put(fd, "%s", e->attr != nullptr ? " EMPTY>" : " (#PCDATA) >");
    XMLNewline(fd);
  } else {
    if (e->child->hidden) e->repeat = 1;
    ContentList list{fd};
    list.mixed = e->mixed != 0;
    list.walk(e->child, 1);
    put(fd, "%s", e->mixed ? ")* >" : e->repeat ? ")*>" : ")>");
    XMLNewline(fd);
  }
  if (e->attr != nullptr) {
    put(fd, "<!ATTLIST %.*s", cut(e->name), chars(e->name));
    XMLNewline(fd);
    for (const XMLAttrNode *a = e->attr; a != nullptr; a = a->next) {
      put(fd, a->required ? "\t%.*s CDATA #REQUIRED" : "\t%.*s CDATA #IMPLIED", cut(a->name), chars(a->name));
      XMLNewline(fd);
    }
    put(fd, ">");
    XMLNewline(fd);
  }
  for (XMLElemNode *c = e->child; c != nullptr; c = c->next)
    XMLWriteDTDElements(c, fd);
}

} // namespace
} // namespace velmora::xml

using namespace velmora::xml;

extern "C" {

void XMLWriteDTD(XMLElemNode *root, int fd) {
  if (root == nullptr) return;
  XMLNewLineBuffer();
  const bool inline_dtd = fd == 0 && !XMLCapturing();
  if (inline_dtd) {
    write_declaration(fd);
    XMLNewline(fd);
    put(fd, "<!DOCTYPE %.*s[", cut(root->name), chars(root->name));
    XMLNewline(fd);
  }
  XMLSetDTDFlag(1);
  if (!inline_dtd) {
    // A comment holds no "--": the account, the command and the sentence
    // are made safe for it.
    put(fd, "<!-- DTD for account:");
    put(fd, " %s", comment_safe(current_directory()).c_str());
    XMLNewline(fd);
    const std::string command = at_text(AT_COMMAND);
    put(fd, "    command:");
    put(fd, " %s", comment_safe(escaped_text(command)).c_str());
    XMLNewline(fd);
    if (command.find(' ') == std::string::npos) {
      put(fd, " %s", comment_safe(at_text(AT_SENTENCE)).c_str());
      XMLNewline(fd);
    }
    put(fd, "-->");
    XMLNewline(fd);
  }
  if (root->child != nullptr)
    put(fd, "<!ELEMENT %.*s (%.*s*)>", cut(root->name), chars(root->name), cut(root->child->name),
        chars(root->child->name));
  else
    put(fd, "<!ELEMENT %.*s EMPTY>", cut(root->name), chars(root->name));
  XMLNewline(fd);
  if (XMLNamespaceFlags() & (XMLNS_DECLARED | XMLNS_TARGET_IS_PREFIXED)) {
    put(fd, "<!ATTLIST %.*s", cut(root->name), chars(root->name));
    XMLNewline(fd);
    XMLWriteNamespaceAttlist(fd);
    put(fd, ">");
    XMLNewline(fd);
  }
  if (root->child != nullptr) XMLWriteDTDElements(root->child, fd);
  if (inline_dtd) {
    put(fd, "]>");
    XMLNewline(fd);
  }
  XMLSetDTDFlag(0);
}

} // extern "C"
