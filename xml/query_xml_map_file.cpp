// The query XML map file: the tokenizer, element stack and parser of a map
// text, the meaning of each attribute keyword, the entries the text makes
// and the look-ups of the column preparation into them.
//
// A map text is the record as stored: field marks act as line ends. It is
// markup in the manner of XML, but every element whose start tag has
// attributes (or is closed by ">") makes one entry from them; element
// names are not interpreted and only have to balance.
#include <cstring>
#include <string>

#include "query_xml_internal.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"

namespace velmora::xml {
namespace {

// Turns a stored map text into a list of entries plus document-wide settings, in one pass and
// without building a tree. XMLMapParseText copies the text into the state and XMLMapParse pulls
// tokens from next_token; parse_element handles start tags and hands each attribute to apply_attr,
// which writes the entry or the settings at once. Open element names wait on a stack until an end
// token pops them. Afterwards XMLMapFindEntry selects one entry for the index-based look-ups,
// which answer 0 or null while none is selected. A failed parse leaves behind what earlier
// attributes had set.
constexpr unsigned char kFieldMark = 0xFE;
constexpr unsigned char kValueMark = 0xFD;
constexpr std::size_t kContextBefore = 2;
constexpr std::size_t kContextShort = 20;
constexpr std::size_t kContextAfter = 5;
constexpr std::size_t kContextMax = 159;

// Token kinds.
enum Token : int {
  kName = 0,      // a plain name
  kValue = 1,     // a quoted value
  kClose = 2,     // ">"
  kEnd = 3,       // "/>" or an end tag (its name in the token)
  kEndOfText = 4, // the end of the text
  kStartTag = 5,  // "<": a start tag begins
  kError = 6,     // a lexical error (reported where it has a message)
  kAttrName = 7   // a name followed by "="
};

// Attribute keyword kinds.
enum class Attr {
  Root,
  Encoding,
  File,
  Field,
  MapTo,
  Namespace,
  Xmlns,
  Type,
  TreatedAs,
  Record,
  AssocMV,
  AssocMS,
  HasTM,
  Format,
  Conv,
  Encode,
  HideRoot,
  HideMV,
  HideMS,
  CollapseMS,
  CollapseMV,
  Schema,
  TargetNamespace,
  ElementFormDefault,
  AttributeFormDefault,
  UseUnderscore,
  MatchElement,
  EmptyAttribute,
  Other
};

struct Keyword {
  const char *name;
  Attr kind;
};
// Names must be in lower case, because attr_kind folds only the attribute it looks up. Several
// spellings may share a kind, as "fmt" and "format" do.
constexpr Keyword kKeywords[] = {
    {"root", Attr::Root},
    {"encoding", Attr::Encoding},
    {"file", Attr::File},
    {"field", Attr::Field},
    {"map-to", Attr::MapTo},
    {"namespace", Attr::Namespace},
    {"type", Attr::Type},
    {"treated-as", Attr::TreatedAs},
    {"treat-as", Attr::TreatedAs},
    {"record", Attr::Record},
    {"association-mv", Attr::AssocMV},
    {"association-ms", Attr::AssocMS},
    {"hastm", Attr::HasTM},
    {"format", Attr::Format},
    {"fmt", Attr::Format},
    {"conv", Attr::Conv},
    {"conversion", Attr::Conv},
    {"encode", Attr::Encode},
    {"hideroot", Attr::HideRoot},
    {"hide", Attr::HideRoot},
    {"hidemv", Attr::HideMV},
    {"hidems", Attr::HideMS},
    {"collapsems", Attr::CollapseMS},
    {"collapsemv", Attr::CollapseMV},
    {"schema", Attr::Schema},
    {"targetnamespace", Attr::TargetNamespace},
    {"elementformdefault", Attr::ElementFormDefault},
    {"attributeformdefault", Attr::AttributeFormDefault},
    {"useunderscore", Attr::UseUnderscore},
    {"matchelement", Attr::MatchElement},
    {"emptyattribute", Attr::EmptyAttribute},
};
// Has no row in the table: attr_kind tests for this prefix before it searches there.
constexpr std::string_view kXmlns = "xmlns:";
// The file value of an entry that speaks for the document. is_root_entry compares it exactly, so
// "ROOT" is an ordinary file name.
constexpr const char *kRootFile = "root";

// Both marks are blanks between tokens, but is_line_end knows only the field mark, so a value mark
// does not advance the line number.
bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == kFieldMark || c == kValueMark;
}
bool is_line_end(unsigned char c) { return c == '\n' || c == kFieldMark; }
bool is_letter(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
// Only ASCII letters qualify, so a byte of 0x80 or above ends a name in read_name and becomes "_"
// in XMLMakeName.
bool is_name_start(unsigned char c) { return is_letter(c) || c == ':' || c == '_'; }
bool is_name_char(unsigned char c) {
  return is_name_start(c) || (c >= '0' && c <= '9') || c == '.' || c == '-';
}

MapParse &parse() { return map_state().parse; }

// Gives 0 beyond the end, which lets next_token look two characters ahead for a comment without a
// bounds check. A 0 byte inside the text looks the same, so loops also compare the position with
// the end.
unsigned char at(std::size_t i) {
  const MapParse &p = parse();
  return i < p.end ? static_cast<unsigned char>(p.text[i]) : 0;
}

// Raises the end flag but never lowers it; code that moves the position back, as next_token does,
// has to lower it itself.
void note_end() {
  MapParse &p = parse();
  if (p.pos >= p.end) {
    p.pos = p.end;
    p.end_reached = true;
  }
}

// Steps past one character, counting line ends.
void step() {
  MapParse &p = parse();
  if (is_line_end(at(p.pos))) ++p.line;
  ++p.pos;
  note_end();
}

void skip_blanks() {
  MapParse &p = parse();
  while (p.pos < p.end && is_blank(at(p.pos)))
    step();
  note_end();
}

// The context message: the line number and the text around the position.
void show_context() {
  const MapParse &p = parse();
  const std::size_t start = p.pos > kContextBefore ? p.pos - kContextBefore : 0;
  std::size_t stop = p.end;
  // With 20 characters or fewer left, the piece runs to the end of the text. Otherwise it covers
  // at least five characters after the position, goes on to the line end and is cut at 159:
  // position 50 in a text of 500 gives a piece from 48 that reaches at least 55 and at most 206.
  if (p.end - p.pos > kContextShort) {
    stop = p.pos + kContextAfter + 1;
    while (stop < p.end && !is_line_end(at(stop)) && at(stop) != 0)
      ++stop;
    if (stop - start > kContextMax) stop = start + kContextMax;
  }
  const std::string piece = p.text.substr(start, stop - start);
  printmsg(KQMSG_XMLMAP_CONTEXT, p.line, piece.c_str());
}

// Appends to the token, so next_token has to have cleared it. No name character is a line end,
// which is why the position can move without step() and the line number stay right.
void read_name() {
  MapParse &p = parse();
  while (p.pos < p.end && is_name_char(at(p.pos))) {
    p.token += static_cast<char>(at(p.pos));
    ++p.pos;
  }
  note_end();
}

// Looks for text from the position; true with the position after it.
bool skip_past(std::string_view text) {
  MapParse &p = parse();
  // The match must lie wholly before the end. On failure nothing has moved, so next_token can
  // still show rest() from where the comment or declaration began.
  const std::size_t found = p.text.find(text, p.pos);
  if (found == std::string::npos || found + text.size() > p.end) return false;
  while (p.pos < found + text.size())
    step();
  return true;
}

std::string rest() {
  const MapParse &p = parse();
  return p.text.substr(p.pos, p.end - p.pos);
}

// Reads one token, leaving its text in p.token and its kind in last_token as well as in the
// result; XMLMapParse needs last_token after parse_element returns. Blanks, "=" signs, comments
// and declarations are passed over by looping. For example, field="A" gives kAttrName with
// "field", then kValue with "A".
int next_token() {
  MapParse &p = parse();
  p.token.clear();
  for (;;) {
    skip_blanks();
    if (p.pos >= p.end) return p.last_token = kEndOfText;
    unsigned char c = at(p.pos);
    step();
    if (c == '>') return p.last_token = kClose;
    if (c == '/') {
      if (p.pos >= p.end) return p.last_token = kEndOfText;
      c = at(p.pos);
      step();
      // The token is empty here, which pop_tag accepts for whatever element is innermost.
      if (c == '>') return p.last_token = kEnd;
    }
    if (c == '=') continue;
    if (c == '"' || c == '\'') {
      // The closing quote must be the same character as the opening one, so the other kind may
      // stand inside the value. The text between them is taken as it stands, entities included.
      const std::size_t close = p.text.find(static_cast<char>(c), p.pos);
      if (close == std::string::npos || close >= p.end) {
        show_context();
        warning(KQMSG_XMLMAP_UNCLOSED_QUOTE);
        p.pos = p.end;
        note_end();
        return p.last_token = kError;
      }
      p.token.assign(p.text, p.pos, close - p.pos);
      p.pos = close + 1; // line ends inside a value are not counted
      note_end();
      return p.last_token = kValue;
    }
    if (is_name_start(c)) {
      // Steps back so that read_name takes the first character too. The step past it may have
      // raised the end flag, which then has to be lowered.
      --p.pos;
      p.end_reached = false;
      read_name();
      // Position and line are saved before the look ahead for "=". If there is none, both are
      // restored, so the next call skips the same blanks again and their line ends are still
      // counted once.
      const std::size_t after = p.pos;
      const int line = p.line;
      skip_blanks();
      if (p.pos < p.end && at(p.pos) == '=') {
        step();
        return p.last_token = kAttrName;
      }
      p.pos = after;
      p.line = line;
      p.end_reached = false;
      note_end();
      return p.last_token = kName;
    }
    if (c == '<') {
      skip_blanks();
      const unsigned char n = at(p.pos);
      if (n == '!') {
        if (at(p.pos + 1) != '-' || at(p.pos + 2) != '-') {
          show_context();
          warning(KQMSG_XMLMAP_BAD_COMMENT);
          return p.last_token = kError;
        }
        if (!skip_past("-->")) {
          show_context();
          warning(KQMSG_XMLMAP_COMMENT_OPEN, rest().c_str());
          return p.last_token = kError;
        }
        continue;
      }
      if (n == '?') {
        if (!skip_past("?>")) {
          show_context();
          warning(KQMSG_XMLMAP_DECL_OPEN, rest().c_str());
          return p.last_token = kError;
        }
        continue;
      }
      if (n == '/') {
        step();
        skip_blanks();
        // The name is optional: "</>" leaves the token empty and closes the innermost element.
        if (is_name_start(at(p.pos))) read_name();
        skip_blanks();
        if (at(p.pos) == '>' && p.pos < p.end) {
          step();
          return p.last_token = kEnd;
        }
        show_context();
        warning(KQMSG_XMLMAP_BAD_END_TAG);
        return p.last_token = kError;
      }
      // The tag's name is still unread; parse_element fetches it with its first next_token call.
      return p.last_token = kStartTag;
    }
    return p.last_token = p.end_reached ? kEndOfText : kError;
  }
}

// The text after a start tag's ">" up to the next "<".
void skip_text() {
  MapParse &p = parse();
  // Stops on the "<" without taking it, so the next token starts there. The text passed over is
  // dropped.
  while (p.pos < p.end && at(p.pos) != '<')
    step();
  note_end();
}

bool push_tag(const std::string &name) {
  MapParse &p = parse();
  // The limit also bounds the recursion of parse_element, since each call that recurses has left
  // its own name on the stack.
  if (p.stack.size() >= XMLMAP_STACK_DEPTH) {
    show_context();
    warning(KQMSG_XMLMAP_TOO_DEEP, static_cast<int>(XMLMAP_STACK_DEPTH));
    return false;
  }
  p.stack.push_back(name);
  // Repeats what stack.empty() says and has to change with it; pop_tag reports a stack that is
  // empty while this flag denies it.
  p.stack_empty = false;
  return true;
}

bool pop_tag() {
  MapParse &p = parse();
  if (p.stack_empty) {
    show_context();
    warning(KQMSG_XMLMAP_NO_OPEN_ELEMENT);
    return false;
  }
  if (p.stack.empty()) {
    show_context();
    warning(KQMSG_XMLMAP_STACK_LOST);
    return false;
  }
  const std::string name = p.stack.back();
  // Popped before the names are compared, so a mismatch has already removed the element. Case
  // matters: "</A>" does not close "<a>".
  p.stack.pop_back();
  if (p.stack.empty()) p.stack_empty = true;
  if (p.token.empty()) return true;
  if (p.token != name) {
    warning(KQMSG_XMLMAP_END_TAG_MISMATCH, name.c_str(), p.token.c_str());
    return false;
  }
  return true;
}

Attr attr_kind(const std::string &name) {
  std::string folded(name);
  for (char &c : folded)
    c = lower(c);
  // At least one character must follow the colon, so "xmlns:" alone ends up as Other and
  // apply_namespace can count on a prefix that is not empty.
  if (folded.size() > kXmlns.size() && std::string_view(folded).substr(0, kXmlns.size()) == kXmlns) return Attr::Xmlns;
  for (const Keyword &k : kKeywords)
    if (folded == k.name) return k.kind;
  return Attr::Other;
}

bool is_root_entry(const XMLMapEntry &e) { return e.file != nullptr && std::strcmp(e.file, kRootFile) == 0; }
// An entry without a file yet counts as the document's, so the order of attributes matters:
// file="ORDERS" hidemv="1" sets the switch of that entry, while hidemv="1" file="ORDERS" sets the
// document's.
bool acts_on_document(const XMLMapEntry &e) { return e.file == nullptr || is_root_entry(e); }
void make_root_entry(XMLMapEntry &e) { e.file = kRootFile; }

// The value made an XML name, kept by the state.
const char *name_value(const std::string &value) {
  std::string v(value);
  XMLMakeName(v.data(), static_cast<int32_t>(v.size()));
  return keep_text(v);
}

// The value is an abbreviation of the keyword (the empty value is one of
// every keyword), compared in lower case.
bool abbreviates(const std::string &value, std::string_view keyword) {
  // For example "in" abbreviates "inline", while "inlined" is too long. The keyword has to be in
  // lower case, since only the value is folded.
  if (value.size() > keyword.size()) return false;
  for (std::size_t i = 0; i < value.size(); ++i)
    if (lower(value[i]) != keyword[i]) return false;
  return true;
}

// The general mode and the per-column flags change together; modes set earlier for single columns
// are overwritten.
void set_mode(MapState &s, int attribute) {
  s.attribute_mode = attribute;
  set_all_fields(attribute ? '1' : '0');
}

void apply_namespace(MapState &s, XMLMapEntry &e, const std::string &name, const std::string &value) {
  s.namespace_flags |= XMLNS_DECLARED;
  // Only the first xmlns attribute of an entry can set the document's prefix and URI; a further
  // one replaces the entry's own fields alone.
  const bool first = e.namespace_attr == nullptr;
  e.namespace_attr = keep_text(name);
  e.namespace_prefix = keep_text(std::string_view(name).substr(kXmlns.size()));
  e.namespace_uri = keep_text(value);
  if (first && acts_on_document(e)) {
    s.namespace_prefix.assign(e.namespace_prefix);
    s.namespace_uri.assign(e.namespace_uri);
  }
}

// Carries out one attribute as soon as it is read. make_root_entry puts "root" over an earlier
// file value, and a later file attribute replaces it again. Values kept in the entry live in the
// state's texts until XMLMapReset clears them.
void apply_attr(XMLMapEntry &e, Attr kind, const std::string &name, const std::string &value) {
  MapState &s = map_state();
  const char *v = value.c_str();
  switch (kind) {
  case Attr::Root:
    s.root_given = 1;
    s.root_name.assign(name_value(value));
    make_root_entry(e);
    break;
  case Attr::Encoding: // the declaration's encoding follows its own rule
  case Attr::Namespace:
  case Attr::Other:
    break;
  case Attr::File:
    e.file = keep_text(value);
    break;
  case Attr::Field:
    e.field = keep_text(value);
    break;
  case Attr::MapTo:
    e.map_to = name_value(value);
    break;
  case Attr::Xmlns:
    apply_namespace(s, e, name, value);
    break;
  case Attr::Type:
    e.type = keep_text(value);
    break;
  case Attr::TreatedAs:
    e.treated_as = keep_text(value);
    if (acts_on_document(e)) {
      // Only these exact spellings switch the mode; "Element" is stored in the entry but changes
      // nothing else.
      if (value == "element" || value == "ELEMENT") set_mode(s, 0);
      if (value == "attribute" || value == "ATTRIBUTE") set_mode(s, 1);
    }
    break;
  case Attr::Record:
    s.record_given = 1;
    s.record_name.assign(name_value(value));
    make_root_entry(e);
    // The entry can then be found under file "root" with the record's name as its field. It gets
    // its own copy because record_name may be assigned again.
    e.field = keep_text(s.record_name.text);
    break;
  case Attr::AssocMV:
    e.association_mv = name_value(value);
    break;
  case Attr::AssocMS:
    e.association_ms = name_value(value);
    break;
  case Attr::HasTM:
    if (yes(v)) e.hastm = 1;
    break;
  case Attr::Format:
    e.format = keep_text(value);
    break;
  case Attr::Conv:
    e.conv = keep_text(value);
    break;
  case Attr::Encode:
    e.encode = keep_text(value);
    break;
  case Attr::HideRoot:
    make_root_entry(e);
    if (yes(v)) s.hideroot = 1;
    break;
  case Attr::HideMV:
    if (acts_on_document(e)) {
      make_root_entry(e);
      if (v[0] != '0' && v[0] != 'N') s.hidemv = 1;
    } else {
      // The entry's switch has three states: 0 for not given, '0' for off and '1' for on.
      // XMLMapEntryFlag falls back to the document's switch only for the first.
      e.hidemv = yes(v) ? '1' : '0';
    }
    break;
  case Attr::HideMS:
    if (acts_on_document(e)) {
      make_root_entry(e);
      if (v[0] != '0' && v[0] != 'N' && v[0] != 'n') s.hidems = 1;
    } else {
      e.hidems = yes(v) ? '1' : '0';
    }
    break;
  case Attr::CollapseMS:
  case Attr::CollapseMV:
    // Collapsing applies to the document only; on an entry with another file the attribute has no
    // effect.
    if (acts_on_document(e)) {
      make_root_entry(e);
      if (v[0] != '0' && v[0] != 'N') (kind == Attr::CollapseMS ? s.collapsems : s.collapsemv) = 1;
    }
    break;
  case Attr::Schema:
    make_root_entry(e);
    // An empty value counts as "inline", the first keyword tried. Inline and type also remove the
    // ref bit, which apply_option_bits may have set as the fallback style.
    if (abbreviates(value, "inline")) {
      s.schema_flags = (s.schema_flags | XMLSCHEMA_INLINE) & ~XMLSCHEMA_REF;
    } else if (abbreviates(value, "ref")) {
      s.schema_flags |= XMLSCHEMA_REF;
    } else if (abbreviates(value, "type")) {
      s.schema_flags = (s.schema_flags | XMLSCHEMA_TYPE) & ~XMLSCHEMA_REF;
    }
    break;
  case Attr::TargetNamespace:
    s.target_namespace.assign(value);
    make_root_entry(e);
    break;
  case Attr::ElementFormDefault:
    make_root_entry(e);
    // The bit is only ever set here; another value leaves it as it was.
    if (abbreviates(value, "qualified")) s.schema_flags |= XMLSCHEMA_ELEMENT_QUALIFIED;
    break;
  case Attr::AttributeFormDefault:
    make_root_entry(e);
    if (abbreviates(value, "qualified")) s.schema_flags |= XMLSCHEMA_ATTRIBUTE_QUALIFIED;
    break;
  case Attr::UseUnderscore:
    make_root_entry(e);
    s.useunderscore = yes(v) ? 1 : 0;
    break;
  case Attr::MatchElement:
    make_root_entry(e);
    s.matchelement = yes(v) ? 1 : 0;
    break;
  case Attr::EmptyAttribute:
    make_root_entry(e);
    s.emptyattribute = yes(v) ? 1 : 0;
    break;
  }
}

// One element, after its "<": 1 parsed, -1 failed (reported). The parse's
// last token is the one the element ended on.
int parse_element() {
  MapParse &p = parse();
  MapState &s = map_state();
  if (next_token() != kName) {
    show_context();
    warning(KQMSG_XMLMAP_NO_ELEMENT_NAME);
    return -1;
  }
  const std::string element = p.token;
  if (!push_tag(element)) return -1;
  int t = next_token();
  if (t == kClose) {
    skip_text();
  } else if (t == kEnd) {
    if (!pop_tag()) {
      show_context();
      warning(KQMSG_XMLMAP_CANNOT_CLOSE, element.c_str());
      return -1;
    }
    // Leaves before an entry is made: "<a/>" adds none, while "<a>" adds an empty one.
    return 1;
  }
  s.entries.emplace_back();
  // The reference must not be used after the nested parse_element call below, which appends to the
  // same list and may move its entries.
  XMLMapEntry &e = s.entries.back();
  std::string last_value = element;
  while (t == kAttrName) {
    const std::string name = p.token;
    if (next_token() != kValue) {
      show_context();
      warning(KQMSG_XMLMAP_NO_VALUE, name.c_str());
      return -1;
    }
    last_value = p.token;
    apply_attr(e, attr_kind(name), name, last_value);
    t = next_token();
  }
  switch (t) {
  case kClose:
    skip_text();
    break;
  case kEnd:
    if (!pop_tag()) {
      show_context();
      warning(KQMSG_XMLMAP_CANNOT_CLOSE, last_value.c_str());
      return -1;
    }
    break;
  case kStartTag:
    // A "<" met before this tag's ">" is parsed here by recursion; one that follows the ">" is met
    // by the loop in XMLMapParse.
    if (parse_element() != 1) return -1;
    if (p.last_token == kClose) skip_text();
    break;
  default:
    break; // the caller looks at the token
  }
  return 1;
}

int unbalanced() {
  show_context();
  warning(KQMSG_XMLMAP_UNBALANCED);
  return -1;
}

// Expects p.end to be set already, since it sizes the token buffer.
void start_parse(MapParse &p) {
  p.pos = 0;
  p.end_reached = false;
  p.line = 1;
  p.token.clear();
  p.token.reserve(p.end);
  p.last_token = kName;
  p.stack.clear();
  p.stack_empty = true;
}

} // namespace
} // namespace velmora::xml

using namespace velmora::xml;

extern "C" {

// Replaces each byte not allowed in a name by "_", in place and without changing the length; the
// first byte may not be a digit, "." or "-". "2nd item" becomes "_nd_item". The result is 1 if
// something was replaced.
int XMLMakeName(char *text, int32_t length) {
  if (text == nullptr) return 0;
  int replaced = 0;
  const int32_t n = length > 1 ? length : 1;
  for (int32_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const bool ok = i == 0 ? is_name_start(c) : is_name_char(c);
    if (!ok) {
      text[i] = '_';
      replaced = 1;
    }
  }
  return replaced;
}

// Returns 1 for a balanced text, even one with no elements, and -1 after a reported failure.
// start_parse has to have run before.
int XMLMapParse(void) {
  MapParse &p = parse();
  int t = next_token();
  for (;;) {
    if (t == kStartTag) {
      if (parse_element() != 1) return -1;
      // An end token that parse_element stopped on has already popped its element. It must not
      // reach the kEnd branch, or a second element would be popped.
      t = p.last_token;
    } else if (t == kEnd) {
      if (!pop_tag()) return unbalanced();
      t = next_token();
      continue; // the token in hand is looked at as any other
    }
    if (t == kEndOfText) return p.stack_empty ? 1 : unbalanced();
    if (t == kError) {
      show_context();
      warning(KQMSG_XMLMAP_LEXICAL);
      return -1;
    }
    // The token just handled may have used up the text, as "<a/>" can; the stack then decides the
    // result at once.
    if (p.end_reached) return p.stack_empty ? 1 : unbalanced();
    t = next_token();
  }
}

// Replaces the entries but not the document-wide settings, so those are reset by the callers
// beforehand. A null text or a length of 0 or less is parsed as an empty text. from_file is set
// even if the parse then fails.
int XMLMapParseText(int32_t length, const char *text) {
  MapState &s = map_state();
  MapParse &p = s.parse;
  p.text.assign(text != nullptr ? text : "", text != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0);
  p.end = p.text.size();
  start_parse(p);
  s.entries.clear();
  s.current_entry = -1;
  s.from_file = 1;
  return XMLMapParse();
}

// Selects the first entry whose file and field both match exactly. A miss or a null argument
// leaves none selected. The selection is an index, so it has to be dropped whenever the entries
// are cleared.
int XMLMapFindEntry(const char *file, const char *field) {
  MapState &s = map_state();
  s.current_entry = -1;
  if (file == nullptr || field == nullptr) return 0;
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    const XMLMapEntry &e = s.entries[i];
    if (e.file != nullptr && e.field != nullptr && std::strcmp(e.file, file) == 0 && std::strcmp(e.field, field) == 0) {
      s.current_entry = static_cast<int>(i);
      return 1;
    }
  }
  return 0;
}

// The three look-ups share one numbering: 6, 10 and 11 are switches read with XMLMapEntryFlag, the
// other numbers up to 9 are texts read with XMLMapEntryValue.
int XMLMapEntryHas(int index) {
  const MapState &s = map_state();
  if (s.current_entry < 0) return 0;
  const XMLMapEntry &e = s.entries[static_cast<std::size_t>(s.current_entry)];
  switch (index) {
  case 0:
    return e.map_to != nullptr;
  case 1:
    return e.type != nullptr;
  case 2:
    return e.treated_as != nullptr;
  case 3:
    return e.association_mv != nullptr;
  case 4:
    return e.association_ms != nullptr;
  case 5:
    return e.namespace_attr != nullptr;
  case 6:
    return e.hastm != 0;
  case 7:
    return e.format != nullptr;
  case 8:
    return e.conv != nullptr;
  case 9:
    return e.encode != nullptr;
  case 10:
    // An entry's '0' counts as given too, so the answer can be 1 here and 0 from XMLMapEntryFlag.
    return s.hidemv != 0 || e.hidemv != 0;
  case 11:
    return s.hidems != 0 || e.hidems != 0;
  default:
    return 0;
  }
}

const char *XMLMapEntryValue(int index) {
  const MapState &s = map_state();
  if (s.current_entry < 0) return nullptr;
  const XMLMapEntry &e = s.entries[static_cast<std::size_t>(s.current_entry)];
  switch (index) {
  case 0:
    return e.map_to;
  case 1:
    return e.type;
  case 2:
    return e.treated_as;
  case 3:
    return e.association_mv;
  case 4:
    return e.association_ms;
  case 5:
    // Presence is judged by the whole attribute name, such as "xmlns:abc", but the value handed
    // out is the prefix "abc".
    return e.namespace_prefix;
  case 7:
    return e.format;
  case 8:
    return e.conv;
  case 9:
    return e.encode;
  default:
    return nullptr;
  }
}

int XMLMapEntryFlag(int index) {
  const MapState &s = map_state();
  if (s.current_entry < 0) return 0;
  const XMLMapEntry &e = s.entries[static_cast<std::size_t>(s.current_entry)];
  switch (index) {
  case 6:
    return e.hastm;
  case 10:
    // The entry's own choice wins: with '0' in the entry and 1 in the document the answer is 0.
    return e.hidemv == '1' ? 1 : e.hidemv == '0' ? 0 : s.hidemv;
  case 11:
    return e.hidems == '1' ? 1 : e.hidems == '0' ? 0 : s.hidems;
  default:
    return 0;
  }
}

int XMLMapEntryCount(void) { return static_cast<int>(map_state().entries.size()); }

// The pointer leads into the entry list, so it is good only until the next parse or XMLMapReset.
const XMLMapEntry *XMLMapEntryAt(int index) {
  const MapState &s = map_state();
  if (index < 0 || static_cast<std::size_t>(index) >= s.entries.size()) return nullptr;
  return &s.entries[static_cast<std::size_t>(index)];
}

} // extern "C"
