// XMLExecute: a query run with TOXML at a new command level by EXECUTE's
// worker, while the query XML writer captures the document and its DTD or
// schema in memory; the texts go to the program's variables, and the
// messages of a failing sentence become the XML library's current error.
#include "xml_execute.h"

#include <cstring>

#include "xml_args.h"
#include "xml_handlers.h"
#include "velmora/basic.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"
#include "velmora/query_xml.h"
#include "velmora/xmlerrors.h"

extern "C" int exe_sentence(STR *sentence);

namespace velmora::basic::xmlfn {

namespace {

constexpr unsigned char kFieldMark = 0xFE, kValueMark = 0xFD;
constexpr unsigned char kFirstMark = 0xF8;

bool blank(char c) {
  return c == ' ';
}

// Leading and trailing blanks dropped, runs of blanks made one.
std::string trimmed(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (blank(c) && (out.empty() || blank(out.back()))) continue;
    out += c;
  }
  while (!out.empty() && blank(out.back()))
    out.pop_back();
  return out;
}

std::vector<std::string> split(const std::string &s, char at) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(at, start);
    pieces.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return pieces;
}

std::string lower_ascii(std::string s) {
  for (char &c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool same_word(std::string_view a, std::string_view b) {
  return a.size() == b.size() && lower_ascii(std::string(a)) == lower_ascii(std::string(b));
}

std::string_view first_word(std::string_view q) {
  size_t i = 0;
  while (i < q.size() && blank(q[i]))
    ++i;
  size_t j = i;
  while (j < q.size() && !blank(q[j]))
    ++j;
  return q.substr(i, j - i);
}

// A record name: not empty, no control character, no mark.
bool record_name(std::string_view v) {
  if (v.empty()) return false;
  for (char ch : v) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F || c >= kFirstMark) return false;
  }
  return true;
}

// The value without one pair of enclosing quotes.
std::string_view unquoted(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

// The value as one quoted word: in SQL between apostrophes, each one in it
// doubled; in the query language between the first delimiter it does not
// hold. Empty when no delimiter is left.
std::string quoted(std::string_view v, bool sql) {
  if (sql) {
    std::string out = "'";
    for (char c : v) {
      out += c;
      if (c == '\'') out += '\'';
    }
    return out + "'";
  }
  for (char d : {'"', '\'', '\\'})
    if (v.find(d) == std::string_view::npos) return std::string(1, d) + std::string(v) + std::string(1, d);
  return {};
}

} // namespace

XmlExecuteSentence xml_execute_sentence(std::string_view query, std::string_view options) {
  XmlExecuteSentence out;
  std::string &s = out.sentence;
  s.assign(query);
  const bool sql = same_word(first_word(query), "SELECT");
  if (sql) {
    // The statement's own closing ";" goes behind the appended words.
    while (!s.empty() && blank(s.back()))
      s.pop_back();
    if (!s.empty() && s.back() == ';') s.pop_back();
    while (!s.empty() && blank(s.back()))
      s.pop_back();
  }
  if (query.find("TOXML") == std::string_view::npos && query.find("toxml") == std::string_view::npos) s += " TOXML";
  bool explicit_form = false;
  const std::string text = trimmed(options);
  if (!text.empty()) {
    std::vector<std::string> pieces = split(text, static_cast<char>(kFieldMark));
    if (pieces.size() == 1) pieces = split(text, ' ');
    for (const std::string &piece : pieces) {
      size_t at = piece.find('=');
      if (at == std::string::npos) at = piece.find(static_cast<char>(kValueMark));
      const std::string name = lower_ascii(piece.substr(0, at));
      const std::string value = at == std::string::npos ? std::string() : piece.substr(at + 1);
      if (name == "withdtd") {
        s += " WITHDTD";
        explicit_form = true;
      } else if (name == "schemaonly") {
        s += " SCHEMAONLY";
        explicit_form = true;
      } else if (name == "xmlmapping") {
        const std::string_view record = unquoted(value);
        const std::string word = record_name(record) ? quoted(record, sql) : std::string();
        if (word.empty()) {
          out.refused = true;
          out.refused_value = value;
          return out;
        }
        s += " XMLMAPPING " + word;
      } else if (name == "elements") {
        s += " ELEMENTS";
      } else {
        out.collected.emplace_back(name, value);
      }
    }
  }
  if (!explicit_form) s += " WITHSCHEMA";
  if (sql) s += ";";
  return out;
}

namespace {

// Capture of the query XML writer, switched off with the EXECUTE settings
// cleared however the sentence ends; the captured texts are handed over.
class XmlCapture {
public:
  XmlCapture(vdesc *status, vdesc *captured) {
    exe_clear();
    R.exec.status = status;
    R.exec.output = captured;
    XMLCaptureStart();
    XMLClearOptions();
  }
  ~XmlCapture() {
    stop();
    free_texts();
    exe_clear();
  }
  XmlCapture(const XmlCapture &) = delete;
  XmlCapture &operator=(const XmlCapture &) = delete;
  void stop() {
    if (!on_) return;
    XMLCaptureStop(&document_, &schema_);
    on_ = false;
  }
  std::string_view document() const { return view(document_); }
  std::string_view schema() const { return view(schema_); }

private:
  static std::string_view view(STR s) {
    return std::string_view(reinterpret_cast<const char *>(s.data), s.data != nullptr && s.length > 0 ? s.length : 0);
  }
  void free_texts() {
    KQfree(document_.data);
    KQfree(schema_.data);
    document_ = schema_ = STR{0, nullptr};
  }
  bool on_ = true;
  STR document_{0, nullptr}, schema_{0, nullptr};
};

// The status variable as an integer (an empty or unassigned one is 0).
int32_t status_code(vdesc *v) {
  if (v->type == VD_INTEGER) return v->w0.ival;
  if (v->type == VD_DOUBLE) return static_cast<int32_t>(v->w0.dval);
  if (v->type != VD_STRING || v->w0.len <= 0) return 0;
  int32_t n = 0;
  return integer(v, n) ? n : 0;
}

// The captured messages with field marks as blanks and the last
// character dropped.
std::string messages_of(vdesc *v) {
  std::string t;
  if (!text(v, t)) return {};
  for (char &c : t)
    if (static_cast<unsigned char>(c) == kFieldMark) c = ' ';
  if (!t.empty()) t.pop_back();
  return t;
}

// The refusal of an xmlmapping value: the library's current error.
void refuse_mapping(const std::string &value) {
  STR m = kqgetmsg(KQMSG_XMLEXECUTE_BAD_MAPPING, value.c_str());
  // The formatted text lies in the scratch pool: copied by the store.
  while (m.length > 0 && (m.data[m.length - 1] == '\n' || m.data[m.length - 1] == '\r'))
    --m.length;
  U_xml_put_error_text(XML_MSG_TEXT_ONLY, &m);
}

} // namespace

// XMLExecute: query, options; document, schema; value.
void op_xmlexecute() {
  auto [qv, ov, xml, schema, r] = operands<5>();
  std::string query, options;
  if (!text(qv, query) || !text(ov, options)) return;
  const XmlExecuteSentence built = xml_execute_sentence(query, options);
  if (built.refused) {
    refuse_mapping(built.refused_value);
    return put_code(r, kFailed);
  }
  int result = 0;
  {
    XmlCapture capture(xml, schema);
    for (const auto &[name, value] : built.collected)
      XMLCollectOption(static_cast<int32_t>(value.size()), value.data(), name.c_str());
    STR s{static_cast<int32_t>(built.sentence.size()),
          reinterpret_cast<unsigned char *>(const_cast<char *>(built.sentence.data()))};
    result = exe_sentence(&s);
    capture.stop();
    const int32_t status = status_code(xml);
    if (status < 0) {
      const std::string messages = messages_of(schema);
      result = status;
      const STR m{static_cast<int32_t>(messages.size()),
                  reinterpret_cast<unsigned char *>(const_cast<char *>(messages.data()))};
      U_xml_put_error_text(XML_MSG_TEXT_ONLY, &m);
    }
    // Each variable owns a copy of what was captured for it.
    put_text(xml, capture.document());
    put_text(schema, capture.schema());
  }
  put_code(r, result);
}

} // namespace velmora::basic::xmlfn
