// The DTD or XML Schema of a TOXML report, written before the document
// (XMLWriteSchema): on the print channel, in a ".dtd" or ".xsd" file beside
// the TO file, or in the schema capture of XMLExecute. The XML Schema
// comes in three forms: ref (every element with content declared at the
// top level and referred to), inline (one nested declaration) and type
// (named complex types "<name>Type"). Every field is typed string.
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "query_xml_columns.h"
#include "query_xml_internal.h"
#include "velmora/atvar.h"
#include "velmora/expbuf.h"
#include "velmora/kqstr.h"
#include "velmora/netfile.h"
#include "velmora/nlstext.h"
#include "velmora/strtext.h"

namespace velmora::xml {

// Only output on descriptor 0 that isn't being captured can name another encoding, and only with
// NLS on. Files and captures are declared UTF-8. An empty result from XMLDeclEncoding also falls
// back to UTF-8, where the precision 5 is the length of that literal.
void write_declaration(int fd) {
  if (NLSon && fd == 0 && !XMLCapturing()) {
    STR enc = XMLDeclEncoding();
    put(fd, "<?xml version=\"1.0\" encoding=\"%.*s\"?>", enc.length > 0 ? enc.length : 5,
        enc.length > 0 ? reinterpret_cast<const char *>(enc.data) : "UTF-8");
    KQfree(enc.data);
  } else {
    put(fd, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  }
}

// getcwd reports ERANGE when the buffer is too short, so the buffer doubles, 256 to 512 to 1024,
// until the path fits. Any other failure gives an empty string.
std::string current_directory() {
  std::vector<char> buf(256);
  while (getcwd(buf.data(), buf.size()) == nullptr) {
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
  return buf.data();
}

// An index outside 0 to AT_COUNT - 1 yields an empty string instead of reading past ATvar.
std::string at_text(int index) {
  if (index < 0 || index >= AT_COUNT) return {};
  STR s = str_load(&ATvar[index]);
  std::string out = text_of(s);
  // The text has been copied by now, so the loaded buffer can go. It is freed only when sl_tem is
  // set after str_load.
  if (sl_tem) KQfree(s.data);
  return out;
}

// The expansion buffer is marked before XMLEscape and released only after the result is copied
// out, so the returned string doesn't depend on that buffer. Empty text skips the work.
std::string escaped_text(const std::string &text) {
  if (text.empty()) return text;
  const int mark = U_mark_expbuf();
  STR s{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(text.data()))};
  XMLEscape(&s, nullptr);
  std::string out = text_of(s);
  U_release_expbuf(mark);
  return out;
}

// XML forbids "--" inside a comment, so a blank goes between the two hyphens. The search resumes
// at the same place, which handles longer runs: "---" becomes "- --" and then "- - -".
std::string comment_safe(std::string text) {
  for (std::size_t p = text.find("--"); p != std::string::npos; p = text.find("--", p))
    text.insert(p + 1, 1, ' ');
  return text;
}

namespace {

constexpr char kSchemaNamespace[] = "http://www.w3.org/2001/XMLSchema";
constexpr char kPrefix[] = "xsd:";
constexpr char kString[] = "string";
constexpr int kIndentMax = 79;
constexpr char kBlanks[] = "                                                                               ";
static_assert(sizeof kBlanks - 1 == kIndentMax, "the indent text is 79 blanks");
// States of schema_mark. The walks skip what is already declared. kNamedTypeDue is used by the
// type form alone: a parent's content list has referred to the element's type, which must still be
// written. Nothing here resets the marks, so a walk expects a tree whose marks are all
// kUndeclared.
constexpr uint16_t kUndeclared = 0, kDeclared = 1, kNamedTypeDue = 2;

// The schema writer's settings for one schema.
struct Schema {
  int fd = 0;
  bool leaf_required = true;
  bool namespace_set_up = false; // a target namespace has been set up
  const char *ns_prefix = nullptr;
  bool qualified_refs() const { return namespace_set_up && ns_prefix != nullptr && *ns_prefix != '\0'; }
};

// Clamps an indent to the length of kBlanks, since it is used as the precision that cuts that
// text: -2 gives 0 and 85 gives 79. Deep trees therefore stop moving right but stay well formed.
int ind(int n) { return n < 0 ? 0 : n > kIndentMax ? kIndentMax : n; }
// Used as a "%.*s" precision beside chars. A null or non-positive length becomes 0, because printf
// treats a negative precision as if none were given and would read on to a terminating zero.
int cut(const STR &s) { return s.data != nullptr && s.length > 0 ? s.length : 0; }
const char *chars(const STR &s) { return s.data != nullptr ? reinterpret_cast<const char *>(s.data) : ""; }

// An element with attributes but no children is not a leaf: it needs a complexType to hold them.
bool is_leaf(const XMLElemNode *e) { return e->child == nullptr && e->attr == nullptr; }
bool is_root(const XMLElemNode *e) { return e->parent == nullptr; }
// Records are the direct children of the root. They may repeat whatever their kind.
bool is_record(const XMLElemNode *e) { return e->parent != nullptr && e->parent->parent == nullptr; }

// The sequence of E's children repeats.
bool XMLSequenceOccurs(const XMLElemNode *e) {
  if (e->hidden) return true;
  const XMLElemNode *c = e->child;
  if (c == nullptr || c->kind == XMLNODE_ONCE) return false;
  return (c->kind == XMLNODE_MULTI && XMLCollapseMV()) || (c->kind == XMLNODE_SUBVALUED && XMLCollapseMS());
}

// A member of a content list repeats.
bool XMLElementOccurs(const XMLElemNode *m) {
  if (m->hidden || m->kind == XMLNODE_ONCE || is_leaf(m)) return false;
  return !(m->kind == XMLNODE_MULTI ? XMLCollapseMV() : XMLCollapseMS());
}

void newline(const Schema &s) { XMLNewline(s.fd); }

void sequence_line(const Schema &s, int n, bool repeating) {
  if (repeating)
    put(s.fd, "%.*s<%ssequence minOccurs=\"0\" maxOccurs=\"unbounded\">", ind(n), kBlanks, kPrefix);
  else
    put(s.fd, "%.*s<%ssequence>", ind(n), kBlanks, kPrefix);
  newline(s);
}
void sequence_end(const Schema &s, int n) {
  put(s.fd, "%.*s</%ssequence>", ind(n), kBlanks, kPrefix);
  newline(s);
}
void nested_sequence_line(const Schema &s, int n) {
  put(s.fd, "%.*s<%ssequence minOccurs=\"0\" maxOccurs='unbounded'>", ind(n), kBlanks, kPrefix);
  newline(s);
}
void complex_type_line(const Schema &s, int n) {
  put(s.fd, "%.*s<%scomplexType>", ind(n), kBlanks, kPrefix);
  newline(s);
}
void complex_type_end(const Schema &s, int n) {
  put(s.fd, "%.*s</%scomplexType>", ind(n), kBlanks, kPrefix);
  newline(s);
}
void element_end(const Schema &s, int n) {
  put(s.fd, "%.*s</%selement>", ind(n), kBlanks, kPrefix);
  newline(s);
}
void element_start(const Schema &s, int n, const XMLElemNode *e) {
  put(s.fd, "%.*s<%selement name=\"%.*s\"", ind(n), kBlanks, kPrefix, cut(e->name), chars(e->name));
}
void type_piece(const Schema &s) { put(s.fd, " type=\"%s%.*s\"", kPrefix, static_cast<int>(sizeof kString - 1), kString); }

// The end of a member's declaration or reference; a leaf that already
// carries minOccurs takes only maxOccurs.
void member_end(const Schema &s, const XMLElemNode *m, bool has_min) {
  if (XMLElementOccurs(m) || is_record(m))
    put(s.fd, "%s", has_min ? " maxOccurs=\"unbounded\"/>" : " minOccurs=\"0\" maxOccurs=\"unbounded\"/>");
  else
    put(s.fd, "/>");
  newline(s);
}

// Call this after the sequence is closed and before the complexType is: XML Schema puts attributes
// after the content model. For a leaf it writes nothing.
void XMLWriteXSDAttributes(const Schema &s, const XMLElemNode *e, int n) {
  for (const XMLAttrNode *a = e->attr; a != nullptr; a = a->next) {
    put(s.fd, "%.*s<%sattribute name=\"%.*s\"", ind(n + 2), kBlanks, kPrefix, cut(a->name), chars(a->name));
    type_piece(s);
    put(s.fd, "/>");
    newline(s);
  }
}

// The members of E's content list at indent n: hidden groups open nested
// sequences (two levels deep; a deeper group is listed as its members).
template <class F> void members(const Schema &s, XMLElemNode *first, int n, int depth, F &&member) {
  for (XMLElemNode *m = first; m != nullptr; m = m->next) {
    if (m->hidden && m->child != nullptr) {
      if (depth < 2) {
        nested_sequence_line(s, n);
        members(s, m->child, n, depth + 1, member);
        sequence_end(s, n);
      } else {
        members(s, m->child, n, depth, member);
      }
      continue;
    }
    member(m);
  }
}

// Marking comes before the children are visited. With a namespace set up, the element is also
// flagged as qualified; leaf members declared locally in the ref form are set to 0 instead.
void mark_declared(const Schema &s, XMLElemNode *e) {
  e->schema_mark = kDeclared;
  if (s.namespace_set_up) e->qualified = 1;
}

// Inline form: E and its following siblings at indent n.
void XMLSchemaInline(const Schema &s, XMLElemNode *first, int n) {
  for (XMLElemNode *e = first; e != nullptr; e = e->next) {
    if (e->schema_mark != kUndeclared) continue;
    e->indent = static_cast<int16_t>(n);
    // A hidden node gets no element of its own, only a sequence around its children. That sequence
    // repeats, because XMLSequenceOccurs is true for hidden nodes.
    if (e->hidden) {
      e->schema_mark = kDeclared;
      sequence_line(s, n, XMLSequenceOccurs(e));
      XMLSchemaInline(s, e->child, n + 2);
      sequence_end(s, n);
      continue;
    }
    mark_declared(s, e);
    element_start(s, n, e);
    // Tells whether the start tag still lacks its ">". The root and records close it at once, so
    // even a childless one goes on to a complexType instead of taking the leaf path.
    bool open = true;
    if (is_root(e)) {
      put(s.fd, ">");
      newline(s);
      open = false;
    } else if (is_record(e)) {
      put(s.fd, " minOccurs=\"0\" maxOccurs=\"unbounded\">");
      newline(s);
      open = false;
    } else if (XMLElementOccurs(e)) {
      put(s.fd, " minOccurs=\"0\" maxOccurs=\"unbounded\"");
    }
    // XMLElementOccurs is false for leaves, so minOccurs can't have been written already when it
    // is added here.
    if (is_leaf(e) && open) {
      if (!s.leaf_required) put(s.fd, " minOccurs=\"0\" ");
      type_piece(s);
      put(s.fd, "/>");
      newline(s);
      continue;
    }
    if (open) {
      put(s.fd, ">");
      newline(s);
    }
    complex_type_line(s, n);
    if (e->child != nullptr) {
      sequence_line(s, n, XMLSequenceOccurs(e));
      XMLSchemaInline(s, e->child, n + 2);
      sequence_end(s, n);
    }
    XMLWriteXSDAttributes(s, e, n);
    complex_type_end(s, n);
    element_end(s, n);
  }
}

// Ref form: E at indent n, then its next sibling, then its first child.
void XMLSchemaRef(const Schema &s, XMLElemNode *e, int n) {
  if (e == nullptr) return;
  if (e->hidden) {
    XMLSchemaRef(s, e->next, n);
    XMLSchemaRef(s, e->child, n + 2);
    return;
  }
  // Leaves that a parent's content list has declared in place are passed over here. They have no
  // children, so only the sibling needs a visit.
  if (e->schema_mark != kUndeclared) {
    XMLSchemaRef(s, e->next, n);
    return;
  }
  e->indent = static_cast<int16_t>(n);
  mark_declared(s, e);
  element_start(s, n, e);
  const bool root = is_root(e);
  // The root and the records get a complexType even when they have neither children nor
  // attributes.
  const bool complex = !is_leaf(e) || root || is_record(e);
  if (root) {
    put(s.fd, ">");
    newline(s);
  }
  if (complex) {
    if (!root) {
      put(s.fd, ">");
      newline(s);
    }
    complex_type_line(s, n + 2);
  }
  if (e->child != nullptr) {
    sequence_line(s, n + 2, XMLSequenceOccurs(e));
    members(s, e->child, n + 4, 1, [&](XMLElemNode *m) {
      // A leaf is declared right inside its parent's sequence and marked, so the later walk
      // doesn't declare it again at the top level. Other members get just a ref, and the walk
      // declares them when it reaches them.
      if (is_leaf(m)) {
        m->schema_mark = kDeclared;
        m->qualified = 0;
        put(s.fd, "%.*s<%selement name=\"%.*s\"%s", ind(n + 4), kBlanks, kPrefix, cut(m->name), chars(m->name),
            s.leaf_required ? "" : " minOccurs=\"0\"");
        type_piece(s);
        member_end(s, m, !s.leaf_required);
        return;
      }
      // Top-level declarations belong to the target namespace, so a reference carries the prefix
      // when there is one: ref="p:ITEM" for prefix p, otherwise ref="ITEM".
      if (s.qualified_refs())
        put(s.fd, "%.*s<%selement ref=\"%s:%.*s\"", ind(n + 4), kBlanks, kPrefix, s.ns_prefix, cut(m->name),
            chars(m->name));
      else
        put(s.fd, "%.*s<%selement ref=\"%.*s\"", ind(n + 4), kBlanks, kPrefix, cut(m->name), chars(m->name));
      member_end(s, m, false);
    });
    sequence_end(s, n + 2);
  }
  XMLWriteXSDAttributes(s, e, n);
  if (complex) {
    complex_type_end(s, n + 2);
    element_end(s, n);
  } else {
    type_piece(s);
    put(s.fd, "/>");
    newline(s);
  }
  XMLSchemaRef(s, e->next, n);
  XMLSchemaRef(s, e->child, n + 2);
}

// Type form: E at indent n, then its next sibling, then its first child.
void XMLSchemaNamedTypes(const Schema &s, XMLElemNode *e, int n) {
  if (e == nullptr) return;
  if (e->schema_mark == kDeclared || e->hidden) {
    XMLSchemaNamedTypes(s, e->next, n);
    XMLSchemaNamedTypes(s, e->child, n);
    return;
  }
  e->indent = static_cast<int16_t>(n);
  const bool named = e->schema_mark == kNamedTypeDue;
  const bool root = is_root(e);
  const bool complex = !is_leaf(e) || root || is_record(e);
  if (named) {
    put(s.fd, "%.*s<%scomplexType name=\"%.*sType\"", ind(n), kBlanks, kPrefix, cut(e->name), chars(e->name));
  } else {
    element_start(s, n, e);
    if (s.namespace_set_up) e->qualified = 1;
  }
  // Set only after the old mark has been read into named, which still decides the closing tags
  // below.
  e->schema_mark = kDeclared;
  if (root) {
    put(s.fd, ">");
    newline(s);
  }
  if (complex && !root) {
    put(s.fd, ">");
    newline(s);
  }
  if (complex && !named) complex_type_line(s, n + 2);
  if (e->child != nullptr) {
    sequence_line(s, n + 2, XMLSequenceOccurs(e));
    members(s, e->child, n + 4, 1, [&](XMLElemNode *m) {
      if (m->schema_mark != kUndeclared) return;
      put(s.fd, "%.*s<%selement name=\"%.*s\"", ind(n + 4), kBlanks, kPrefix, cut(m->name), chars(m->name));
      bool has_min = false;
      if (is_leaf(m)) {
        m->schema_mark = kDeclared;
        if (!s.leaf_required) {
          put(s.fd, " minOccurs=\"0\" ");
          has_min = true;
        }
        type_piece(s);
      } else {
        // The parent writes the element with type="ITEMType" for a member ITEM, and the mark makes
        // the later walk write the matching complexType. Only non-leaves get here, so a named type
        // is always complex.
        m->schema_mark = kNamedTypeDue;
        if (s.qualified_refs())
          put(s.fd, " type=\"%s:%.*sType\"", s.ns_prefix, cut(m->name), chars(m->name));
        else
          put(s.fd, " type=\"%.*sType\"", cut(m->name), chars(m->name));
      }
      member_end(s, m, has_min);
    });
    sequence_end(s, n + 2);
  }
  XMLWriteXSDAttributes(s, e, n);
  if (!complex) {
    type_piece(s);
    put(s.fd, "/>");
    newline(s);
  } else if (named) {
    complex_type_end(s, n);
  } else {
    complex_type_end(s, n + 2);
    element_end(s, n);
  }
  XMLSchemaNamedTypes(s, e->next, n);
  XMLSchemaNamedTypes(s, e->child, n + 2);
}

void XMLWriteXSDHead(const Schema &s) {
  // The literal xmlns:xsd must agree with kPrefix, which starts every schema tag; changing one
  // alone would leave the prefix undeclared.
  put(s.fd, "<%sschema xmlns:xsd=\"%s\"", kPrefix, kSchemaNamespace);
  XMLWriteSchemaNamespaces(s.fd);
  put(s.fd, ">");
  newline(s);
  put(s.fd, "  <%sannotation>", kPrefix);
  newline(s);
  put(s.fd, "  <%sdocumentation xml:lang=\"en\">", kPrefix);
  newline(s);
  put(s.fd, "    account:");
  put(s.fd, " %s", escaped_text(current_directory()).c_str());
  newline(s);
  const std::string command = at_text(AT_COMMAND);
  put(s.fd, "    command:");
  put(s.fd, " %s", escaped_text(command).c_str());
  newline(s);
  // A command without a blank is a bare word, or empty, and says little, so the full sentence is
  // added on a line of its own.
  if (command.find(' ') == std::string::npos) {
    put(s.fd, " %s", escaped_text(at_text(AT_SENTENCE)).c_str());
    newline(s);
  }
  put(s.fd, "  </%sdocumentation>", kPrefix);
  newline(s);
  put(s.fd, "  </%sannotation>", kPrefix);
  newline(s);
}

// The schema text into a file beside the TO file, or where the document
// goes when the statement has no TO clause (or the file cannot be made).
template <class W> void to_output(queryblock *block, const char *extension, W &&write) {
  int fd = 0;
  if (block != nullptr && (block->xml_flags & QB_XML_TO)) {
    fd = XMLOpenOutFile(block->xml_output, extension, XML_OUTFILE_FLAGS);
    if (fd == -1) fd = 0;
  }
  write(fd);
  XMLFlushOutput();
  if (fd > 0) netclose(fd);
}

} // namespace
} // namespace velmora::xml

using namespace velmora::xml;

extern "C" {

// Returns 0 without output for a null root, otherwise 1. The schema flag is on for the whole run
// and cleared at the end, so an early return added in between must clear it too.
int XMLWriteXSD(XMLElemNode *root, int fd, int leaf_required) {
  if (root == nullptr) return 0;
  XMLSetSchemaFlag(1);
  XMLNewLineBuffer();
  Schema s;
  s.fd = fd;
  s.leaf_required = leaf_required != 0;
  write_declaration(fd);
  newline(s);
  // The setup must run before the flags and the prefix are read, since they decide whether
  // references are qualified.
  XMLSetupSchemaNamespace();
  s.namespace_set_up = (XMLNamespaceFlags() & XMLNS_SCHEMA_SET_UP) != 0;
  s.ns_prefix = XMLNamespacePrefix();
  XMLWriteXSDHead(s);
  root->indent = 2;
  switch (XMLSchemaStyle()) {
  case 2:
    XMLSchemaInline(s, root, 2);
    break;
  case 4:
    XMLSchemaNamedTypes(s, root, 2);
    break;
  default:
    XMLSchemaRef(s, root, 2);
    break;
  }
  put(fd, "</%sschema>", kPrefix);
  newline(s);
  XMLSetSchemaFlag(0);
  return 1;
}

// A wanted DTD takes precedence over a schema. -1 means the element names failed the check made
// for style 1; it runs before any file is opened, so no ".xsd" file is left behind.
int XMLWriteSchema(queryblock *block) {
  XMLElemNode *root = XMLTreeRoot();
  if (root == nullptr) return 0;
  const int leaf_required = XMLMatchElement();
  if (XMLDTDWanted()) {
    to_output(block, ".dtd", [&](int fd) { XMLWriteDTD(root, fd); });
    return 0;
  }
  if (!XMLSchemaWanted()) return 0;
  if (XMLSchemaStyle() == 1 && XMLCheckElementNames(root) == -1) return -1;
  to_output(block, ".xsd", [&](int fd) { XMLWriteXSD(root, fd, leaf_required); });
  return 0;
}

} // extern "C"
