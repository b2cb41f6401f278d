// The query XML writer: every character of a TOXML report is formatted
// into one line buffer and handed to XMLOutput, which sends it to the
// statement's print channel, to the TO file, or to the capture buffers of
// XMLExecute. Also the element stack, the element and attribute writers,
// the escaping of values and the document head.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "query_xml_internal.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/expbuf.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/mf.h"
#include "velmora/netfile.h"
#include "velmora/nlstext.h"
#include "velmora/print.h"
#include "velmora/query_block.h"
#include "velmora/xmlengine.h"
#include "velmora/xmloptions.h"

namespace velmora::xml {
namespace {

// Written as a cast to char so that XMLEscape, which casts its byte the same way, compares equal
// whether char is signed or unsigned.
constexpr char kTextMark = static_cast<char>(0xFB);
constexpr int kIndentMax = 79;
// Used with "%.*s", where the precision picks how many blanks are written, so an indent of 4
// writes the first four.
constexpr const char kBlanks[] = "                                                                               ";
static_assert(sizeof kBlanks - 1 == kIndentMax, "the indent text is 79 blanks");
constexpr int32_t kCaptureStep = 4096;
constexpr std::size_t kFileChunk = 64 * 1024;
constexpr int32_t kEscapeGrowth = 1024;
constexpr int32_t kEscapeRoom = 8; // the longest form a byte takes: "&#xfffd;"
constexpr const char kXsiNamespace[] = "http://www.w3.org/2001/XMLSchema-instance";

// A growable capture buffer of XMLExecute.
struct Capture {
  char *data = nullptr;
  int32_t used = 0;
  // Zero means no buffer. A non-zero capacity on the document buffer is also the switch that sends
  // XMLOutput's text to capture.
  int32_t capacity = 0;
};

// The one state that all the routines here share through writer(), so only one document can be in
// progress at a time.
struct WriterState {
  char *line = nullptr; // the line buffer in use
  int32_t line_size = 0;
  // Saved by XMLGrowBuffer and put back by XMLRestoreBuffer; it has meaning only while grown is 1.
  char *standard = nullptr; // the standard line buffer while a grown one is in use
  int32_t standard_size = 0;
  int grown = 0;
  // The length of the last piece that put formatted, without its NUL.
  int32_t piece = 0;
  XMLElemNode *stack[XML_STACK_SLOTS] = {};
  int top = 0; // the next free slot
  int dtd = 0;
  int schema = 0;
  const char *newline = "\r\n";
  Capture document;
  Capture schema_text;
  // Output to a file is gathered here and written in large pieces.
  std::string pending;
  // The descriptor the gathered text belongs to; 0 while nothing is gathered.
  int pending_fd = 0;
};

WriterState &writer() {
  static WriterState w;
  return w;
}

int print_channel() {
  const queryblock *stmt = velmora::query::compile_context().stmt;
  return stmt != nullptr && stmt->header != nullptr ? stmt->header->print_unit : 0;
}

void capture_append(Capture &c, const char *text, int32_t length) {
  // The test is >= so that one byte stays spare. With capacity 4096, used 4000 and length 96 the
  // sum reaches 4096, and the buffer grows to 4096 + 96 + 4096 = 8288 bytes.
  if (c.used + length >= c.capacity) {
    const int32_t capacity = c.capacity + length + kCaptureStep;
    char *grown = static_cast<char *>(KQmalloc(static_cast<size_t>(capacity)));
    if (c.used > 0) std::memcpy(grown, c.data, static_cast<size_t>(c.used));
    KQfree(c.data);
    c.data = grown;
    c.capacity = capacity;
  }
  std::memcpy(c.data + c.used, text, static_cast<size_t>(length));
  c.used += length;
}

// Forgetting the descriptor along with the text keeps a later flush from using one that has been
// closed. Whoever closes a file must flush first, as close_output does with XMLFlushOutput before
// netclose.
void flush_pending(WriterState &w) {
  if (!w.pending.empty() && w.pending_fd > 0)
    netwrite(w.pending_fd, w.pending.data(), static_cast<unsigned int>(w.pending.size()));
  w.pending.clear();
  w.pending_fd = 0;
}

void put_text(int fd, std::string_view text) { XMLOutput(static_cast<int32_t>(text.size()), text.data(), fd); }

// Both ends matter to "%.*s": printf takes a negative precision as none given and would write all
// 79 blanks, so -3 becomes 0, while 100 becomes 79.
int clamp_indent(int indent) { return indent < 0 ? 0 : indent > kIndentMax ? kIndentMax : indent; }

// The length of the counted text up to its first NUL (pieces are written
// with "%.*s").
int cut(const STR &s) {
  // A negative length must not reach "%.*s", which would then read on to a NUL that counted text
  // need not have.
  if (s.data == nullptr || s.length <= 0) return 0;
  const void *nul = std::memchr(s.data, 0, static_cast<size_t>(s.length));
  return nul != nullptr ? static_cast<int>(static_cast<const unsigned char *>(nul) - s.data) : s.length;
}

// Pairs with cut, which gives 0 for the same null data, so a missing text prints as nothing.
const char *chars(const STR &s) { return s.data != nullptr ? reinterpret_cast<const char *>(s.data) : ""; }

bool in_list(const XMLEscapeList *list, unsigned char byte) {
  if (list == nullptr || list->codes == nullptr) return false;
  for (int32_t i = 0; i < list->count; ++i)
    if (list->codes[i] == byte) return true;
  return false;
}

// The length of a well-formed UTF-8 sequence starting at p (n bytes
// left), or 0 when the byte there does not begin one.
int utf8_length(const unsigned char *p, int32_t n) {
  const unsigned char b = p[0];
  int len = 0;
  // The range allowed for the second byte. It is narrowed for four lead bytes: E0 and F0 shut out
  // overlong forms, ED the surrogates, and F4 values above U+10FFFF. ED A0 80, for example, gives
  // 0 because A0 is above 9F.
  unsigned char lo = 0x80, hi = 0xBF;
  // C0 and C1 are left out because they could only begin overlong forms of ASCII characters.
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must come before the reads of p[1] and beyond, as a sequence may be cut off at the end of the
  // value.
  if (len > n) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (int i = 2; i < len; ++i)
    if (p[i] < 0x80 || p[i] > 0xBF) return 0;
  return len;
}

// A control character XML 1.0 cannot hold in any form.
bool forbidden_control(unsigned char b) { return b < 0x20 && b != '\t' && b != '\n' && b != '\r'; }

// Lists the open elements from the outermost inwards on descriptor 0. It only reads the stack, so
// the push and pop routines can call it while reporting their own error.
void dump_stack() {
  WriterState &w = writer();
  for (int i = 0; i < w.top; ++i) {
    const XMLElemNode *n = w.stack[i];
    put(0, "  %.*s", n != nullptr ? cut(n->name) : 0, n != nullptr ? chars(n->name) : "");
    XMLNewline(0);
  }
}

} // namespace

// Formats into the shared line buffer and passes the result to XMLOutput. The arguments must not
// point into that buffer, since it is overwritten while they are read.
void put(int fd, const char *format, ...) {
  WriterState &w = writer();
  va_list args;
  va_start(args, format);
  // The first vsnprintf uses up args, so a copy is kept to measure the piece if it turns out not
  // to fit.
  va_list again;
  va_copy(again, args);
  int n = -1;
  if (w.line != nullptr && w.line_size > 0) n = std::vsnprintf(w.line, static_cast<size_t>(w.line_size), format, args);
  va_end(args);
  // vsnprintf returns the length the full text needs without its NUL. A result equal to line_size
  // therefore means the last character was cut, and the longer path is taken.
  if (n >= 0 && n < w.line_size) {
    w.piece = n;
    va_end(again);
    XMLOutput(n, w.line, fd);
    return;
  }
  // A piece longer than the line buffer (a long escaped value) is written
  // whole from a buffer of its own.
  const int need = std::vsnprintf(nullptr, 0, format, again);
  va_end(again);
  if (need <= 0) return;
  std::string whole(static_cast<size_t>(need) + 1, '\0');
  va_start(args, format);
  std::vsnprintf(whole.data(), whole.size(), format, args);
  va_end(args);
  w.piece = need;
  XMLOutput(need, whole.data(), fd);
}

} // namespace velmora::xml

using namespace velmora::xml;

extern "C" {

void XMLInitStack(void) {
  WriterState &w = writer();
  for (XMLElemNode *&slot : w.stack)
    slot = nullptr;
  w.top = 0;
}

// Lowering top is enough: the old pointers stay in their slots, but pops and dump_stack look only
// below top.
void XMLResetStack(void) { writer().top = 0; }

void XMLPushElement(XMLElemNode *node) {
  WriterState &w = writer();
  if (w.top >= XML_STACK_SLOTS) {
    put_text(0, "XML stack overflow.");
    XMLNewline(0);
    dump_stack();
    return;
  }
  w.stack[w.top++] = node;
}

XMLElemNode *XMLPopElement(void) {
  WriterState &w = writer();
  if (w.top <= 0) {
    put_text(0, "XML stack underflow.");
    XMLNewline(0);
    dump_stack();
    return nullptr;
  }
  XMLElemNode *n = w.stack[--w.top];
  w.stack[w.top] = nullptr;
  return n;
}

// Picks the destination in a fixed order: an active capture wins over any descriptor, then 0 means
// the print channel, and other descriptors are gathered. Text for a file may therefore still be in
// memory when this returns, until XMLFlushOutput is called.
void XMLOutput(int32_t length, const char *text, int fd) {
  if (length <= 0 || text == nullptr) return;
  WriterState &w = writer();
  if (w.document.capacity != 0) {
    // While the DTD or schema flag is on, the text goes to the schema buffer, which keeps it apart
    // from the document.
    capture_append(w.dtd || w.schema ? w.schema_text : w.document, text, length);
    return;
  }
  if (fd == 0) {
    Pprint(print_channel(), length, reinterpret_cast<const unsigned char *>(text));
    return;
  }
  // Only one descriptor is gathered at a time, so a change of descriptor writes out the earlier
  // text first.
  if (w.pending_fd != fd) flush_pending(w);
  w.pending_fd = fd;
  w.pending.append(text, static_cast<std::size_t>(length));
  if (w.pending.size() >= kFileChunk) flush_pending(w);
}

void XMLFlushOutput(void) { flush_pending(writer()); }

void XMLNewline(int fd) { put(fd, "%s", writer().newline); }

void XMLSetNewline(void) {
  const char *n = U_xml_newline();
  // The pointer is kept, not a copy, so the text it names must outlive its use here.
  writer().newline = n != nullptr ? n : "\r\n";
}

const char *XMLNewlineText(void) { return writer().newline; }

void XMLNewLineBuffer(void) {
  WriterState &w = writer();
  w.line = static_cast<char *>(U_alloc_expbuf(XML_LINE_BUFFER));
  w.line_size = w.line != nullptr ? XML_LINE_BUFFER : 0;
  w.grown = 0;
}

// Gives the caller a line buffer of its own size for one record. The area comes from the
// expression buffer, so XMLRestoreBuffer must run before the mark around it is released, as record
// does; otherwise the line pointer would refer to released memory.
void XMLGrowBuffer(int32_t size) {
  WriterState &w = writer();
  if (size <= XML_LINE_BUFFER) {
    w.grown = 0;
    return;
  }
  char *area = static_cast<char *>(U_alloc_expbuf(size));
  if (area == nullptr) {
    w.grown = 0;
    return;
  }
  // Saved only on the first growth, so that a second one does not replace the standard buffer with
  // the grown one.
  if (!w.grown) {
    w.standard = w.line;
    w.standard_size = w.line_size;
  }
  w.line = area;
  w.line_size = size;
  w.grown = 1;
}

void XMLRestoreBuffer(void) {
  WriterState &w = writer();
  if (w.grown) {
    w.line = w.standard;
    w.line_size = w.standard_size;
  }
  w.grown = 0;
}

void XMLSetDTDFlag(int on) { writer().dtd = on != 0; }
void XMLSetSchemaFlag(int on) { writer().schema = on != 0; }

void XMLCaptureStart(void) {
  WriterState &w = writer();
  for (Capture *c : {&w.document, &w.schema_text}) {
    // Text left from an earlier capture is freed, not handed over.
    KQfree(c->data);
    c->data = static_cast<char *>(KQmalloc(kCaptureStep));
    c->capacity = kCaptureStep;
    c->used = 0;
  }
}

// Ends the capture and passes each buffer to its receiver, who then owns it; a null receiver has
// the buffer freed instead. The text carries no closing NUL, so only its length tells where it
// ends.
void XMLCaptureStop(STR *document, STR *schema) {
  WriterState &w = writer();
  auto hand_over = [](Capture &c, STR *out) {
    if (out != nullptr) {
      *out = STR{c.used, reinterpret_cast<unsigned char *>(c.data)};
    } else {
      KQfree(c.data);
    }
    // The capacity goes back to 0, which turns XMLOutput back to its normal destinations.
    c = Capture{};
  };
  hand_over(w.document, document);
  hand_over(w.schema_text, schema);
}

int XMLCapturing(void) { return writer().document.capacity != 0; }

// Builds the escaped text in a new expression buffer and points the caller's STR at it, leaving
// the old bytes untouched. Calling it twice on one STR escapes twice: "<" becomes "&lt;" and then
// "&amp;lt;".
void XMLEscape(STR *text, const XMLEscapeList *list) {
  if (text == nullptr || text->data == nullptr || text->length <= 0) return;
  const int32_t n = text->length;
  // A first guess of five bytes for each input byte, but at least 16: 3 bytes get 16, 10 bytes get
  // 50. Longer forms such as "&quot;" can exceed it, which the check in the loop handles.
  int32_t size = n * 5 > kEscapeRoom * 2 ? n * 5 : kEscapeRoom * 2;
  char *out = static_cast<char *>(U_alloc_expbuf(size));
  if (out == nullptr) return;
  int32_t o = 0;
  const unsigned char *in = text->data;
  auto emit = [&](const char *s, int len) {
    std::memcpy(out + o, s, static_cast<size_t>(len));
    o += len;
  };
  for (int32_t i = 0; i < n;) {
    // Each pass writes at most kEscapeRoom bytes, so checking once at the top covers every branch
    // below.
    if (o + kEscapeRoom >= size) {
      char *grown = static_cast<char *>(U_realloc_expbuf(out, size, size + kEscapeGrowth));
      if (grown == nullptr) return; // the text stays as it was
      out = grown;
      size += kEscapeGrowth;
    }
    const unsigned char b = in[i];
    char ref[16];
    // These four are replaced whatever the list holds, so the list matters only for other bytes.
    switch (b) {
    case '&':
      emit("&amp;", 5);
      ++i;
      continue;
    case '<':
      emit("&lt;", 4);
      ++i;
      continue;
    case '>':
      emit("&gt;", 4);
      ++i;
      continue;
    case '"':
      emit("&quot;", 6);
      ++i;
      continue;
    default:
      break;
    }
    // Tested before the plain and UTF-8 cases, so a listed byte is always written as a reference:
    // a listed "A" gives "&#x41;".
    if (in_list(list, b)) {
      if (b == '\'')
        emit("&apos;", 6);
      else
        emit(ref, std::snprintf(ref, sizeof ref, "&#x%x;", b));
      ++i;
      continue;
    }
    // No valid UTF-8 sequence contains this byte, so replacing it with a blank cannot split a
    // character.
    if (static_cast<char>(b) == kTextMark) {
      emit(" ", 1);
      ++i;
      continue;
    }
    if (b < 0x80 && !forbidden_control(b) && b != '\t' && b != '\n' && b != '\r' && b != 0x7F) {
      out[o++] = static_cast<char>(b);
      ++i;
      continue;
    }
    if (b >= 0x80) {
      const int len = utf8_length(in + i, n - i);
      if (len > 0) {
        emit(reinterpret_cast<const char *>(in + i), len);
        i += len;
        continue;
      }
    }
    // Marks, control characters and bytes that are not UTF-8 are written
    // as character references, so that the document stays well-formed
    // under its UTF-8 declaration; a control character XML cannot hold in
    // any form becomes the replacement character.
    if (forbidden_control(b))
      emit("&#xfffd;", 8);
    else
      emit(ref, std::snprintf(ref, sizeof ref, "&#x%x;", b));
    ++i;
  }
  text->length = o;
  text->data = reinterpret_cast<unsigned char *>(out);
}

// Takes the name mapped for AUX and cuts it at "+MARKS", so "UTF-8+MARKS" gives "UTF-8" with
// length 5. The result is a NUL-terminated copy that the caller frees with KQfree; an empty name
// gives length 0.
STR XMLDeclEncoding(void) {
  static const char kAux[] = "AUX";
  STR name = NLSget_devmap(STR{3, reinterpret_cast<unsigned char *>(const_cast<char *>(kAux))}, 0);
  std::string s(chars(name), static_cast<size_t>(name.length > 0 ? name.length : 0));
  KQfree(name.data);
  const std::size_t marks = s.find("+MARKS");
  if (marks != std::string::npos) s.resize(marks);
  unsigned char *copy = static_cast<unsigned char *>(KQmalloc(s.size() + 1));
  std::memcpy(copy, s.c_str(), s.size() + 1);
  return STR{static_cast<int32_t>(s.size()), copy};
}

XMLElemNode *XMLNewElemNode(void) {
  void *p = U_alloc_expbuf(static_cast<int32_t>(sizeof(XMLElemNode)));
  if (p == nullptr) return nullptr;
  // The zeros matter: null links end the child and attribute lists, and a zero indent and hidden
  // make a plain visible element.
  std::memset(p, 0, sizeof(XMLElemNode));
  return static_cast<XMLElemNode *>(p);
}

XMLAttrNode *XMLNewAttrNode(void) {
  void *p = U_alloc_expbuf(static_cast<int32_t>(sizeof(XMLAttrNode)));
  if (p == nullptr) return nullptr;
  std::memset(p, 0, sizeof(XMLAttrNode));
  return static_cast<XMLAttrNode *>(p);
}

XMLElemNode *XMLLastChild(XMLElemNode *element) {
  if (element == nullptr) return nullptr;
  XMLElemNode *c = element->child;
  while (c != nullptr && c->next != nullptr)
    c = c->next;
  return c;
}

// Appends at the end, so children are written in the order they were added. The child must not
// already be in the list: adding the last one again would link it to itself, and the walks would
// not end.
void XMLAddChild(XMLElemNode *parent, XMLElemNode *child) {
  if (parent == nullptr || child == nullptr) return;
  child->parent = parent;
  XMLElemNode *last = XMLLastChild(parent);
  if (last != nullptr)
    last->next = child;
  else
    parent->child = child;
}

void XMLAddAttribute(XMLElemNode *element, XMLAttrNode *attribute) {
  if (element == nullptr || attribute == nullptr) return;
  attribute->owner = element;
  // Follows the address of each link rather than the node, so an empty list and a filled one are
  // handled alike.
  XMLAttrNode **at = &element->attr;
  while (*at != nullptr)
    at = &(*at)->next;
  *at = attribute;
}

// Leaves the start tag open so that attributes can follow; a later call writes ">" or "/>". The
// push comes before the hidden test because the end routines pop for hidden elements too.
void XMLStartElement(XMLElemNode *node, int fd) {
  XMLPushElement(node);
  if (node->hidden) return;
  XMLNewline(fd);
  put(fd, "%.*s<%.*s", clamp_indent(node->indent), kBlanks, cut(node->name), chars(node->name));
}

int XMLWriteAttributes(XMLAttrNode *first, int fd) {
  if (first == nullptr) return 0;
  for (XMLAttrNode *a = first; a != nullptr; a = a->next) {
    // The escaped value replaces the one in the node, so a node's attributes are meant to be
    // written once; the same holds for the value in XMLWriteContent.
    XMLEscape(&a->value, a->escape);
    put(fd, " %.*s = \"%.*s\"", cut(a->name), chars(a->name), cut(a->value), chars(a->value));
  }
  return 1;
}

void XMLCloseStartTag(int fd) { put_text(fd, ">"); }

int XMLWriteContent(XMLElemNode *node, int fd) {
  if (node->value.data == nullptr || node->value.length <= 0) return 0;
  XMLEscape(&node->value, node->escape);
  // With children, XMLWriteTree has already closed the start tag. The return value of 1 tells it
  // that a full end tag is needed instead of "/>".
  if (node->child == nullptr) put_text(fd, ">");
  put(fd, "%.*s", cut(node->value), chars(node->value));
  return 1;
}

void XMLEndElement(int indent, int fd) {
  XMLElemNode *n = XMLPopElement();
  if (n == nullptr) return;
  if (!n->hidden) {
    // Zero keeps the end tag right behind the value, as in <b>5</b>; otherwise it gets its own
    // line at the element's indent.
    if (indent != 0) {
      XMLNewline(fd);
      put(fd, "%.*s</%.*s>", clamp_indent(n->indent), kBlanks, cut(n->name), chars(n->name));
    } else {
      put(fd, "</%.*s>", cut(n->name), chars(n->name));
    }
  }
  if (writer().top == 0) XMLNewline(fd);
}

void XMLEndEmptyElement(int fd) {
  XMLElemNode *n = XMLPopElement();
  if (n != nullptr && !n->hidden) put_text(fd, "/>");
}

// Writes the siblings in order and goes down into children by recursion. A node without a name
// writes no tags and is not pushed, but its children are still written; a hidden one is pushed and
// popped without tags. An element a with a child b of value 5 gives <a>, then <b>5</b> and </a> on
// lines of their own.
void XMLWriteTree(XMLElemNode *first, int fd) {
  for (XMLElemNode *n = first; n != nullptr; n = n->next) {
    const bool named = cut(n->name) > 0;
    int content = 0;
    if (named) {
      XMLStartElement(n, fd);
      if (!n->hidden) {
        XMLWriteAttributes(n->attr, fd);
        if (n->child != nullptr) XMLCloseStartTag(fd);
        content = XMLWriteContent(n, fd);
      }
    }
    if (n->child != nullptr) {
      XMLWriteTree(n->child, fd);
      if (named) XMLEndElement(1, fd);
    } else if (named) {
      if (content)
        XMLEndElement(0, fd);
      else
        XMLEndEmptyElement(fd);
    }
  }
}

// Writes everything up to the root's closing ">" and leaves the root on the stack, where the final
// XMLEndElement finds it. The stack must be set up beforehand.
void XMLWriteHeader(STR root, int fd, uint32_t options, STR base) {
  WriterState &w = writer();
  XMLNewLineBuffer();
  w.dtd = 0;
  w.schema = 0;
  XMLElemNode *node = XMLNewElemNode();
  if (node == nullptr) return;
  // Only the pointer and length are kept, so the root's name must stay valid until its end tag is
  // written.
  node->name = root;
  node->hidden = XMLHideRoot() ? 1 : 0;
  // Done even for a hidden root, so that the pop at the end of the report has its element.
  XMLPushElement(node);
  const bool hidden = node->hidden != 0;
  const bool to_file = (options & XMLOPT_TO) != 0;
  if (hidden) return; // no declaration, no root tags, no namespaces
  if (!XMLDTDWanted() || to_file) {
    // The mapped encoding name is used only for the print channel; files and captured documents
    // are declared as UTF-8.
    if (NLSon && fd == 0 && !XMLCapturing()) {
      STR enc = XMLDeclEncoding();
      put(fd, "<?xml version=\"1.0\" encoding=\"%.*s\"?>", enc.length > 0 ? enc.length : 5,
          enc.length > 0 ? chars(enc) : "UTF-8");
      KQfree(enc.data);
    } else {
      put_text(fd, "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    }
  }
  if (XMLDTDWanted() && to_file) {
    XMLNewline(fd);
    put(fd, "<!DOCTYPE %.*s SYSTEM \"%.*s.dtd\">", cut(root), chars(root), cut(base), chars(base));
  }
  XMLNewline(fd);
  put(fd, "<%.*s", cut(root), chars(root));
  if (XMLSchemaWanted()) {
    XMLNewline(fd);
    put(fd, "  xmlns:xsi=\"%s\"", kXsiNamespace);
    const char *target = XMLTargetNamespace();
    // With a target namespace the attribute holds a pair, namespace then file: target "t" and base
    // "out" give "t out.xsd". Without one, only the file is named.
    if (to_file && target != nullptr) {
      XMLNewline(fd);
      put(fd, "  xsi:schemaLocation=\"%s %.*s.xsd\"", target, cut(base), chars(base));
    } else if (to_file) {
      XMLNewline(fd);
      put(fd, "  xsi:noNamespaceSchemaLocation=\"%.*s.xsd\"", cut(base), chars(base));
    }
    const char *def = XMLDefaultNamespace();
    if (def != nullptr) {
      XMLNewline(fd);
      put(fd, "  xmlns=\"%s\"", def);
    }
  }
  if (XMLNamespaceFlags() & (XMLNS_DECLARED | XMLNS_TARGET_IS_PREFIXED)) {
    XMLNewline(fd);
    XMLWriteRootNamespaces(fd);
  }
  put_text(fd, ">");
}

// A name with a slash or backslash is used as a path, with backslashes turned into slashes; a bare
// name is placed in the XML directory if there is one. With ".xml" and directory "d", "out"
// becomes "d/out.xml" and "sub\out" becomes "sub/out.xml". Any failure returns -1.
int XMLOpenOutFile(STR name, const char *extension, int flags) {
  std::string path(chars(name), static_cast<size_t>(name.length > 0 ? name.length : 0));
  const std::size_t nul = path.find('\0');
  if (nul != std::string::npos) path.resize(nul);
  if (path.find_first_of("/\\") != std::string::npos) {
    for (char &c : path)
      if (c == '\\') c = '/';
  } else {
    char *dir = U_xml_xmldir_path(nullptr, 0);
    if (dir != nullptr) {
      path = std::string(dir) + "/" + path;
      KQfree(dir);
    }
  }
  path += extension != nullptr ? extension : "";
  // Checked after the directory and extension are added, so the limit applies to the complete
  // path.
  if (path.size() > XML_OUTFILE_PATH_MAX) {
    warning(KQMSG_XML_OUTPUT_PATH_LONG, path.c_str(), XML_OUTFILE_PATH_MAX);
    return -1;
  }
  const int fd = Mopen(path.c_str(), flags, 0666);
  return fd < 0 ? -1 : fd;
}

} // extern "C"
