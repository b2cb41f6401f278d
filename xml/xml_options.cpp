// The session's XML options: the option record in force and its saved copy,
// the query XML output's defaults, the "xmlconfig" files they are loaded
// from, the key = value entries both the files and XMLSetOptions use, and
// the read-back texts of XMLGetOptions and XMLGetOptionValue.
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "velmora/kqmsg.h"
#include "velmora/netfile.h"
#include "velmora/service.h"
#include "velmora/xmloptions.h"
#include "xml_library.h"

namespace {

using velmora::xml::xml_library;

// Holds the session's XML writer options and map options in one static record, changes them from
// option files and option strings, and reads them back as text. Both sources send each entry
// through parse_entry and apply_entry, which match the key against tables that the read-back code
// partly shares. Files and session option strings are worked out on copies, which replace the
// session's values once the whole input was accepted. A load starts the writer options from their
// defaults, applies the home directory's file, then the working directory's, and saves the result
// for "reset".
constexpr std::size_t kLineMax = 511; // a file line longer than this is read as several

// Library error store codes the options record.
constexpr int kErrBadKey = 38;
constexpr int kErrBadValue = 39;
constexpr int kErrFormat = 40;
// The file codes are sent with a number and a name beside the text, the codes above with the text
// alone.
constexpr int kErrFileKey = 41;
constexpr int kErrFileValue = 42;
constexpr int kErrFileOpen = 44;

// The per-session option state.
struct XmlOptionState {
  XMLConfig config{};       // in force; zero until the first load
  XMLConfig config_saved{}; // taken at the end of every load, for "reset"
  XMLMapOptions map_current{};
  // What "reset" and "reload" return the map options to. A load does not change it; U_xmlmap_reset
  // and U_xmlmap_set do.
  XMLMapOptions map_saved{};
  // Collects the map options of both files during a load, before they are merged into the current
  // ones.
  XMLMapOptions map_from_file{};
  // Kept outside both records, so copying or resetting those leaves it alone.
  int use_underscore = 1;
  // Kept in the session state because the STR handed to callers points into it.
  std::string text; // the read-back buffer
};

XmlOptionState &state() {
  static XmlOptionState s;
  return s;
}

// Tests fixed characters, so the result depends neither on the locale nor on the sign of char.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && is_space(s.back()))
    s.remove_suffix(1);
  return s;
}

bool same(std::string_view a, std::string_view b) {
  // The lengths are compared first, since views carry no terminator and a bare prefix must not
  // match.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Any other text, such as "on" or "2", means off and is not reported as a bad value.
bool switch_on(std::string_view v) { return v == "1" || same(v, "yes") || same(v, "true"); }

void copy_text(char *field, std::size_t size, std::string_view v) {
  // The size must be at least 1, as one byte is kept for the terminator: 40 characters into a
  // field of 32 leave 31. Callers that must not lose text check the length first.
  const std::size_t n = v.size() < size ? v.size() : size - 1;
  std::memcpy(field, v.data(), n);
  field[n] = 0;
}

void copy_cut(char *buffer, std::size_t size, std::string_view v) {
  // A caller that does not want the text may pass no buffer, or one of size 0.
  if (buffer != nullptr && size > 0) copy_text(buffer, size, v);
}

// The ten writer switches in their read-back order.
struct WriterSwitch {
  const char *key;
  // A pointer to the member lets parsing and both read-back forms work from the same table.
  unsigned char XMLConfig::*field;
};
constexpr WriterSwitch kSwitches[] = {
    {"out-xml-declaration", &XMLConfig::out_xml_declaration},
    {"out-format-pretty-print", &XMLConfig::out_format_pretty_print},
    {"out-normalize-characters", &XMLConfig::out_normalize_characters},
    {"out-split-cdata-sections", &XMLConfig::out_split_cdata_sections},
    {"out-validation", &XMLConfig::out_validation},
    {"out-expand-entity-references", &XMLConfig::out_expand_entity_references},
    {"out-whitespace-in-element-content", &XMLConfig::out_whitespace_in_element_content},
    {"out-discard-default-content", &XMLConfig::out_discard_default_content},
    {"out-format-canonical", &XMLConfig::out_format_canonical},
    {"out-write-bom", &XMLConfig::out_write_bom},
};

struct EncodingField {
  const char *key;
  char (XMLConfig::*field)[32];
};
constexpr EncodingField kEncodings[] = {
    {"encoding", &XMLConfig::encoding},
    {"in-encoding", &XMLConfig::in_encoding},
    {"out-encoding", &XMLConfig::out_encoding},
};

// The map switches kept as words.
struct MapWord {
  const char *key;
  int32_t XMLMapOptions::*field;
  // Records that the option was named at all, whatever its value, so that U_xmlmap_merge can carry
  // an explicit "no" over an earlier "yes".
  uint32_t given;
};
constexpr MapWord kMapWords[] = {
    {"matchelement", &XMLMapOptions::match_element, XMLMAP_GIVEN_MATCHELEMENT},
    {"emptyattribute", &XMLMapOptions::empty_attribute, XMLMAP_GIVEN_EMPTYATTRIBUTE},
    {"elementmode", &XMLMapOptions::element_mode, XMLMAP_GIVEN_ELEMENTMODE},
};

// The map switches kept as flags.
struct MapFlag {
  const char *key;
  uint32_t flag;
  uint32_t given;
};
constexpr MapFlag kMapFlags[] = {
    {"hidemv", XMLMAP_HIDEMV, XMLMAP_GIVEN_HIDEMV},
    {"hidems", XMLMAP_HIDEMS, XMLMAP_GIVEN_HIDEMS},
    {"collapsemv", XMLMAP_COLLAPSEMV, XMLMAP_GIVEN_COLLAPSEMV},
    {"collapsems", XMLMAP_COLLAPSEMS, XMLMAP_GIVEN_COLLAPSEMS},
    {"hideroot", XMLMAP_HIDEROOT, XMLMAP_GIVEN_HIDEROOT},
};

// The map texts.
struct MapText {
  const char *key;
  char (XMLMapOptions::*field)[128];
  // Set while the text is not empty. The given bit beside it also covers an entry like root="",
  // which names the option in order to clear it.
  uint32_t flag;
  uint32_t given;
};
// for_each_item picks these by position, so the order must stay. Keys are compared without regard
// to case, so "target" finds its entry too.
constexpr MapText kMapTexts[] = {
    {"root", &XMLMapOptions::root, XMLMAP_ROOT_SET, XMLMAP_GIVEN_ROOT},
    {"record", &XMLMapOptions::record, XMLMAP_RECORD_SET, XMLMAP_GIVEN_RECORD},
    {"TARGET", &XMLMapOptions::target, XMLMAP_TARGET_SET, XMLMAP_GIVEN_TARGET},
    {"encode", &XMLMapOptions::encode, XMLMAP_ENCODE_SET, XMLMAP_GIVEN_ENCODE},
};

// The spelling stored is the one listed here, not the one typed: "cr-lf" is kept as "CR-LF", which
// U_xml_newline relies on.
constexpr const char *kNewlines[] = {"null", "CR", "CR-LF", "LF"};
constexpr std::string_view kXmlns = "xmlns:";

// The effect of one entry on the records: 0, -1 bad key, -2 bad value.
int apply_entry(std::string_view key, std::string_view value, XMLConfig *cfg, XMLMapOptions *map, int *underscore) {
  for (const EncodingField &e : kEncodings) {
    if (!same(key, e.key)) continue;
    char *field = cfg->*e.field;
    // Each of these clears the field, and an empty field is left out of the key = value text.
    if (value.empty() || same(value, "null") || same(value, "default")) {
      field[0] = 0;
    } else {
      // A name that is too long is refused, not cut, and the field keeps its old value.
      if (value.size() > XMLCONFIG_ENCODING_MAX) return -2;
      copy_text(field, sizeof(cfg->*e.field), value);
    }
    return 0;
  }
  // The key is accepted without effect, so text that was read back with a version in it can be
  // applied again.
  if (same(key, "version")) return 0;
  if (same(key, "standalone")) {
    cfg->standalone = switch_on(value) ? 1 : 0;
    return 0;
  }
  for (const WriterSwitch &s : kSwitches) {
    if (!same(key, s.key)) continue;
    const unsigned char on = switch_on(value) ? 1 : 0;
    cfg->*s.field = on;
    // Pretty print and canonical form exclude each other, so switching one on switches the other
    // off and the later entry wins. Switching one off leaves the other as it is.
    if (on != 0 && s.field == &XMLConfig::out_format_pretty_print) cfg->out_format_canonical = 0;
    if (on != 0 && s.field == &XMLConfig::out_format_canonical) cfg->out_format_pretty_print = 0;
    return 0;
  }
  if (same(key, "out-newline")) {
    for (const char *name : kNewlines) {
      if (same(value, name)) {
        copy_text(cfg->out_newline, sizeof cfg->out_newline, name);
        return 0;
      }
    }
    // An unknown word is refused, and so is an empty value; "null" is the way to ask for no
    // newline of one's own.
    return -2;
  }
  if (same(key, "useunderscore")) {
    *underscore = switch_on(value) ? 1 : 0;
    return 0;
  }
  for (const MapWord &w : kMapWords) {
    if (!same(key, w.key)) continue;
    map->*w.field = switch_on(value) ? 1 : 0;
    map->given |= w.given;
    return 0;
  }
  if (same(key, "schematype")) {
    if (same(value, "type")) {
      map->schema_type = XMLMAP_SCHEMA_TYPE;
    } else if (same(value, "ref")) {
      map->schema_type = XMLMAP_SCHEMA_REF;
    } else if (same(value, "inline")) {
      map->schema_type = XMLMAP_SCHEMA_INLINE;
    } else {
      return -2;
    }
    map->given |= XMLMAP_GIVEN_SCHEMATYPE;
    return 0;
  }
  for (const MapFlag &f : kMapFlags) {
    if (!same(key, f.key)) continue;
    if (switch_on(value)) {
      map->flags |= f.flag;
    } else {
      map->flags &= ~f.flag;
    }
    map->given |= f.given;
    return 0;
  }
  for (const MapText &t : kMapTexts) {
    if (!same(key, t.key)) continue;
    // Checked before the record is touched, so a refused text leaves the option as it was.
    if (value.size() > XMLMAP_TEXT_MAX) return -2;
    map->given |= t.given;
    copy_text(map->*t.field, sizeof(map->*t.field), value);
    if (value.empty()) {
      map->flags &= ~t.flag;
    } else {
      map->flags |= t.flag;
    }
    return 0;
  }
  // This key is matched with regard to case, unlike the others, and needs a prefix after the
  // colon: "xmlns:po" gives "po", while "xmlns:" alone is a bad key.
  if (key.size() > kXmlns.size() && key.substr(0, kXmlns.size()) == kXmlns) {
    const std::string_view prefix = key.substr(kXmlns.size());
    if (prefix.size() > XMLMAP_TEXT_MAX || value.size() > XMLMAP_TEXT_MAX) return -2;
    map->given |= XMLMAP_GIVEN_XMLNS;
    // There is room for one namespace. A later entry replaces it whatever its prefix, and an empty
    // value removes it whatever prefix the key names.
    if (value.empty()) {
      map->flags &= ~XMLMAP_NAMESPACE_SET;
      map->ns_prefix[0] = 0;
      map->ns_uri[0] = 0;
    } else {
      map->flags |= XMLMAP_NAMESPACE_SET;
      copy_text(map->ns_prefix, sizeof map->ns_prefix, prefix);
      copy_text(map->ns_uri, sizeof map->ns_uri, value);
    }
    return 0;
  }
  return -1;
}

// Splits one entry into its key and unquoted value; false when it is to be
// ignored.
bool split_entry(std::string_view entry, std::string_view *key, std::string_view *value) {
  while (!entry.empty() && is_space(entry.front()))
    entry.remove_prefix(1);
  if (entry.empty() || entry.front() == '#' || entry.front() == '*') return false;
  // The first equals sign divides the entry, so a value may hold more of them: root=a=b gives the
  // value a=b.
  const std::size_t eq = entry.find('=');
  // A file line without an equals sign is skipped silently; apply_option_text reports that case
  // itself before it gets here.
  if (eq == std::string_view::npos) return false;
  *key = trim(entry.substr(0, eq));
  std::string_view v = trim(entry.substr(eq + 1));
  // One matching pair of quotes is taken off, and blanks inside it stay. The length test keeps a
  // single quote mark from counting as both ends.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) v = v.substr(1, v.size() - 2);
  *value = v;
  return true;
}

int parse_entry(std::string_view entry, XMLConfig *cfg, std::string *bad, XMLMapOptions *map, int *underscore) {
  std::string_view key;
  std::string_view value;
  if (!split_entry(entry, &key, &value)) return 0;
  const int rc = apply_entry(key, value, cfg, map, underscore);
  // The text handed back is the part at fault, the key for -1 and the value for -2. Entries that
  // split_entry ignores count as success.
  if (rc == -1) *bad = key;
  if (rc == -2) *bad = value;
  return rc;
}

void put_error(int code, const char *text) {
  const auto &lib = xml_library();
  // Without the library the message is dropped, but callers still get their return code.
  if (lib.put_error != nullptr) lib.put_error(code, text);
}

void put_error(int code, const char *text, int number, const char *name) {
  const auto &lib = xml_library();
  if (lib.put_error != nullptr) lib.put_error(code, text, number, name);
}

struct FileCloser {
  // Streams from netfopen are closed with its counterpart, on each way out of the reader.
  void operator()(FILE *f) const { netfclose(f); }
};

// The read-back texts.
const char *yes_no(unsigned char v) { return v != 0 ? "yes" : "no"; }
// The read-back spells "on" as yes, true or 1 depending on the item; switch_on accepts all three,
// so the text can be given back to U_xml_setoptions.
const char *true_false(unsigned char v) { return v != 0 ? "true" : "false"; }
const char *one_zero(int v) { return v != 0 ? "1" : "0"; }

const char *schema_word(const XMLMapOptions &m) {
  // The reference form wins if several bits are set, and no bit at all reads as "type".
  if ((m.schema_type & XMLMAP_SCHEMA_REF) != 0) return "ref";
  if ((m.schema_type & XMLMAP_SCHEMA_TYPE) != 0) return "type";
  if ((m.schema_type & XMLMAP_SCHEMA_INLINE) != 0) return "inline";
  return "type";
}

std::string map_text(const XMLMapOptions &m, const MapText &t) {
  // The flag decides, not the buffer: without it the text reads as empty.
  return (m.flags & t.flag) != 0 ? std::string(m.*t.field) : std::string();
}

std::string map_flag(const XMLMapOptions &m, uint32_t flag) { return one_zero((m.flags & flag) != 0 ? 1 : 0); }

// The items of the key = value form, in order (each a key and its value).
template <typename Out> void for_each_item(const XMLConfig &c, const XMLMapOptions &m, int underscore, Out out) {
  // Texts of the writer record are left out while empty; switches and map items are given every
  // time. The namespace is not among the items, so callers add it themselves.
  if (c.encoding[0] != 0) out("encoding", c.encoding);
  if (c.version[0] != 0) out("version", c.version);
  out("standalone", yes_no(c.standalone));
  if (c.in_encoding[0] != 0) out("in-encoding", c.in_encoding);
  if (c.out_encoding[0] != 0) out("out-encoding", c.out_encoding);
  if (c.out_newline[0] != 0) out("out-newline", c.out_newline);
  for (const WriterSwitch &s : kSwitches)
    out(s.key, true_false(c.*s.field));
  out("matchelement", one_zero(m.match_element));
  out("emptyattribute", one_zero(m.empty_attribute));
  out("useunderscore", one_zero(underscore));
  out("elementmode", one_zero(m.element_mode));
  out("schematype", schema_word(m));
  out("hidemv", map_flag(m, XMLMAP_HIDEMV));
  out("hidems", map_flag(m, XMLMAP_HIDEMS));
  out("collapsemv", map_flag(m, XMLMAP_COLLAPSEMV));
  out("collapsems", map_flag(m, XMLMAP_COLLAPSEMS));
  out("hideroot", map_flag(m, XMLMAP_HIDEROOT));
  out("root", map_text(m, kMapTexts[0]));
  out("record", map_text(m, kMapTexts[1]));
  out("target", map_text(m, kMapTexts[2]));
  out("encode", map_text(m, kMapTexts[3]));
}

std::string config_line(std::string_view key, std::string_view value) {
  std::string s = "<config key=\"";
  s += key;
  s += "\" value=\"";
  s += value;
  s += "\" />\n";
  return s;
}

std::string to_xml(const XMLConfig &c, const XMLMapOptions &m, int underscore) {
  std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\" ?>\n<xmlconfig>\n";
  if (c.encoding[0] != 0) s += config_line("encoding", c.encoding);
  if (c.version[0] != 0) s += config_line("version", c.version);
  s += config_line("standalone", yes_no(c.standalone));
  if (c.in_encoding[0] != 0) s += config_line("in-encoding", c.in_encoding);
  if (c.out_encoding[0] != 0) s += config_line("out-encoding", c.out_encoding);
  if (c.out_newline[0] != 0) s += config_line("out-newline", c.out_newline);
  for (const WriterSwitch &sw : kSwitches)
    s += config_line(sw.key, true_false(c.*sw.field));
  s += "\n";
  s += config_line("matchelement", one_zero(m.match_element));
  s += config_line("useunderscore", one_zero(underscore));
  s += config_line("emptyattribute", one_zero(m.empty_attribute));
  s += config_line("elementmode", one_zero(m.element_mode));
  s += config_line("schematype", schema_word(m));
  for (const MapFlag &f : kMapFlags)
    s += config_line(f.key, map_flag(m, f.flag));
  for (const MapText &t : kMapTexts)
    s += config_line(t.key, map_text(m, t));
  // The prefix is part of the key here, in the same form that apply_entry takes.
  if ((m.flags & XMLMAP_NAMESPACE_SET) != 0) s += config_line(std::string("xmlns:") + m.ns_prefix, m.ns_uri);
  s += "\n</xmlconfig>\n";
  return s;
}

void point_at_text(STR *out) {
  XmlOptionState &s = state();
  // The caller gets a view into the session's buffer, good until the next read-back replaces the
  // text. It does not own the bytes.
  out->length = static_cast<int32_t>(s.text.size());
  out->data = reinterpret_cast<unsigned char *>(s.text.data());
}

std::string_view view(const STR *s) {
  // A null pointer, null data and a length of zero or less all read as an empty text.
  if (s == nullptr || s->data == nullptr || s->length <= 0) return {};
  return {reinterpret_cast<const char *>(s->data), static_cast<std::size_t>(s->length)};
}

std::string join_path(const std::string &dir) { return dir + "/xmlconfig"; }

} // namespace

extern "C" {

KQ_EXPORT void U_xmlconfig_defaults(XMLConfig *c) {
  *c = XMLConfig{};
  c->standalone = 1;
  c->out_xml_declaration = 1;
  c->out_format_pretty_print = 1;
  c->out_normalize_characters = 1;
  c->out_split_cdata_sections = 1;
  c->out_validation = 0;
  c->out_expand_entity_references = 0;
  c->out_whitespace_in_element_content = 1;
  c->out_discard_default_content = 1;
  // Must be off while pretty print is on, as apply_entry keeps the two apart.
  c->out_format_canonical = 0;
  c->out_write_bom = 0;
}

KQ_EXPORT void U_xmlconfig_copy(const XMLConfig *source, XMLConfig *destination) {
  // Copying a record onto itself is skipped because memcpy must not be given overlapping ranges.
  if (source != destination) std::memcpy(destination, source, sizeof *destination);
}

KQ_EXPORT void U_xmlmap_defaults(XMLMapOptions *m) {
  *m = XMLMapOptions{};
  m->schema_type = XMLMAP_SCHEMA_REF;
  // The given bits stay zero, so merging a record that holds nothing but defaults changes nothing.
  m->match_element = 1;
}

// This is the live record: what a caller writes through the pointer takes effect at once.
KQ_EXPORT XMLMapOptions *U_xmlmap_current(void) { return &state().map_current; }

KQ_EXPORT void U_xmlmap_copy(const XMLMapOptions *source, XMLMapOptions *destination) {
  if (source != destination) std::memcpy(destination, source, sizeof *destination);
}

KQ_EXPORT void U_xmlmap_reset(void) {
  // Both copies are replaced, so a later "reset" comes back to these defaults and not to older
  // options.
  U_xmlmap_defaults(&state().map_saved);
  U_xmlmap_defaults(&state().map_current);
}

KQ_EXPORT void U_xmlmap_set(const XMLMapOptions *map) {
  U_xmlmap_copy(map, &state().map_saved);
  U_xmlmap_copy(map, &state().map_current);
}

// Carries every option the source was given into the destination. The
// encode key is carried too, so that an encode given in a file takes effect.
KQ_EXPORT void U_xmlmap_merge(XMLMapOptions *d, const XMLMapOptions *s) {
  for (const MapWord &w : kMapWords) {
    // An option the source did not name keeps the destination's value, even where the source's
    // default differs.
    if ((s->given & w.given) == 0) continue;
    d->given |= w.given;
    d->*w.field = s->*w.field;
  }
  if ((s->given & XMLMAP_GIVEN_SCHEMATYPE) != 0) {
    d->given |= XMLMAP_GIVEN_SCHEMATYPE;
    d->schema_type = s->schema_type;
  }
  for (const MapFlag &f : kMapFlags) {
    if ((s->given & f.given) == 0) continue;
    d->given |= f.given;
    // Replaces this one bit and keeps the others, so hidemv=no in the source clears a hidemv that
    // was on.
    d->flags = (d->flags & ~f.flag) | (s->flags & f.flag);
  }
  for (const MapText &t : kMapTexts) {
    if ((s->given & t.given) == 0) continue;
    d->given |= t.given;
    d->flags = (d->flags & ~t.flag) | (s->flags & t.flag);
    if ((s->flags & t.flag) != 0) {
      std::memcpy(d->*t.field, s->*t.field, sizeof(d->*t.field));
    } else {
      (d->*t.field)[0] = 0;
    }
  }
  if ((s->given & XMLMAP_GIVEN_XMLNS) != 0) {
    d->given |= XMLMAP_GIVEN_XMLNS;
    d->flags = (d->flags & ~XMLMAP_NAMESPACE_SET) | (s->flags & XMLMAP_NAMESPACE_SET);
    // Copied even when the source removed its namespace, because apply_entry has then emptied both
    // texts.
    std::memcpy(d->ns_prefix, s->ns_prefix, sizeof d->ns_prefix);
    std::memcpy(d->ns_uri, s->ns_uri, sizeof d->ns_uri);
  }
}

KQ_EXPORT int U_xmlconfig_parse_line(const char *entry, XMLConfig *config, char *bad_key, size_t bad_key_size,
                                     char *bad_value, size_t bad_value_size, XMLMapOptions *map) {
  if (entry == nullptr) return 0;
  std::string bad;
  // The underscore switch goes straight into the session, while the other options go into the
  // records the caller passed.
  const int rc = parse_entry(entry, config, &bad, map, &state().use_underscore);
  if (rc == -1) copy_cut(bad_key, bad_key_size, bad);
  if (rc == -2) copy_cut(bad_value, bad_value_size, bad);
  return rc;
}

KQ_EXPORT int U_xmlconfig_read_file(const char *path, const char *shown, int report, XMLConfig *config,
                                    XMLMapOptions *map) {
  XMLMapOptions local;
  U_xmlmap_defaults(&local);
  // Cleared so that the value read after a failed open does not stem from an earlier call.
  errno = 0;
  std::unique_ptr<FILE, FileCloser> f(netfopen(path, "r"));
  if (!f) {
    const int err = errno;
    // Having no file is normal: it counts as success and leaves the options alone.
    if (err == ENOENT) return 0;
    errlog_printf("Open xmlconfig file (%n) failed (error code: %i).\n", shown, err);
    if (report != 0) put_error(kErrFileOpen, shown, err, nullptr);
    return -1;
  }
  XMLConfig work;
  // Starts from the caller's values, so a second file adds to the first and overrides just the
  // keys it names.
  U_xmlconfig_copy(config, &work);
  int underscore = state().use_underscore;
  char line[kLineMax + 1];
  int number = 0;
  int rc = 0;
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    ++number;
    std::size_t n = std::strlen(line);
    // The last line of a file may lack its newline, so this is tested, not assumed.
    if (n > 0 && line[n - 1] == '\n') line[--n] = 0;
    std::string bad;
    rc = parse_entry(std::string_view(line, n), &work, &bad, &local, &underscore);
    if (rc == 0) continue;
    if (rc == -1) {
      errlog_printf("Invalid XML config key '%n' at line %i in xmlconfig file(%n).\n", bad.c_str(), number, shown);
      if (report != 0) put_error(kErrFileKey, bad.c_str(), number, shown);
    } else {
      errlog_printf("Invalid XML config value '%n' at line %i in xmlconfig file(%n).\n", bad.c_str(), number, shown);
      if (report != 0) put_error(kErrFileValue, bad.c_str(), number, shown);
    }
    // The first bad entry ends the reading, so one error is reported per file.
    break;
  }
  f.reset();
  // Returning before the copies below means that a file with a bad line has no effect, not even
  // from its good lines.
  if (rc != 0) return rc;
  U_xmlconfig_copy(&work, config);
  U_xmlmap_merge(map, &local);
  state().use_underscore = underscore;
  return 0;
}

KQ_EXPORT int U_load_xmlconfig(int report) {
  XmlOptionState &s = state();
  U_xmlconfig_defaults(&s.config);
  U_xmlmap_defaults(&s.map_from_file);
  int rc = 0;
  const char *home = getkqhome(1);
  // Both null and the pointer value -1 are taken as having no home directory.
  if (home != nullptr && home != reinterpret_cast<char *>(-1) && home[0] != 0) {
    const std::string path = join_path(home);
    if (U_xmlconfig_read_file(path.c_str(), path.c_str(), report, &s.config, &s.map_from_file) != 0) rc = -1;
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) != nullptr) {
    const std::string path = join_path(cwd);
    // Read second, so its entries win over the home file's. A failure in either file makes the
    // result -1 but does not keep the other from being applied.
    if (U_xmlconfig_read_file(path.c_str(), path.c_str(), report, &s.config, &s.map_from_file) != 0) rc = -1;
  }
  // Taken even after a failure, so "reset" returns to whatever the load achieved.
  U_xmlconfig_copy(&s.config, &s.config_saved);
  // The current map options are not put back to defaults first; options that no file names stay as
  // they were.
  U_xmlmap_merge(&s.map_current, &s.map_from_file);
  return rc;
}

KQ_EXPORT XMLConfig *U_xml_get_options(void) { return &state().config; }

} // extern "C"

namespace {

// Applies an option string to result, map and underscore, entry by entry;
// 0, or -1 with the error recorded (what was applied before it stays in
// the caller's copies, which the caller then drops).
int apply_option_text(const STR *text, XMLConfig *result, XMLMapOptions *map, int *underscore) {
  std::string_view rest = view(text);
  std::size_t i = 0;
  while (true) {
    while (i < rest.size() && is_space(rest[i]))
      ++i;
    if (i >= rest.size()) return 0;
    const std::size_t start = i;
    while (i < rest.size() && !is_space(rest[i]) && rest[i] != '=')
      ++i;
    // Blanks are allowed on both sides of the equals sign, so a key does not end the entry by
    // itself.
    while (i < rest.size() && is_space(rest[i]))
      ++i;
    if (i >= rest.size() || rest[i] != '=') {
      // The message gets everything from the start of the faulty entry to the end of the string.
      put_error(kErrFormat, std::string(rest.substr(start)).c_str());
      return -1;
    }
    ++i;
    // Because blanks are skipped here, an empty value must be quoted: "root= record=x" gives root
    // the value "record=x".
    while (i < rest.size() && is_space(rest[i]))
      ++i;
    if (i < rest.size() && (rest[i] == '"' || rest[i] == '\'')) {
      // The closing mark must be of the same kind, so the other kind can stand inside the value.
      const std::size_t close = rest.find(rest[i], i + 1);
      if (close == std::string_view::npos) {
        put_error(kErrFormat, std::string(rest.substr(start)).c_str());
        return -1;
      }
      i = close + 1;
    } else {
      while (i < rest.size() && !is_space(rest[i]))
        ++i;
    }
    std::string bad;
    // The entry goes on with its quotes, which split_entry removes. From root='My List' hidemv=1
    // the entries root='My List' and hidemv=1 are passed on in turn.
    const int rc = parse_entry(rest.substr(start, i - start), result, &bad, map, underscore);
    if (rc == -1) put_error(kErrBadKey, bad.c_str());
    if (rc == -2) put_error(kErrBadValue, bad.c_str());
    if (rc != 0) return -1;
  }
}

} // namespace

extern "C" {

// A string applied for one call: the session's writer record copied into
// result, the map keys and the underscore switch on copies dropped after.
KQ_EXPORT int U_xmlconfig_apply_options(const STR *text, XMLConfig *result) {
  XmlOptionState &s = state();
  U_xmlconfig_copy(&s.config, result);
  XMLMapOptions map = s.map_current;
  int underscore = s.use_underscore;
  return apply_option_text(text, result, &map, &underscore);
}

KQ_EXPORT int U_xml_setoptions(const STR *text) {
  // Cleared first, so whatever the store holds afterwards comes from this call.
  velmora::xml::reset_errors();
  XmlOptionState &s = state();
  const std::string_view t = trim(view(text));
  if (t.empty()) return 0;
  // The three command words count when they are the whole trimmed string; inside a longer string
  // they would fail as entries without an equals sign.
  if (same(t, "reset")) {
    U_xmlconfig_copy(&s.config_saved, &s.config);
    U_xmlmap_copy(&s.map_saved, &s.map_current);
    return 0;
  }
  if (same(t, "reload")) {
    // The map returns to its saved copy before the files are merged, otherwise options since
    // removed from a file would linger.
    U_xmlmap_copy(&s.map_saved, &s.map_current);
    return U_load_xmlconfig(1);
  }
  if (same(t, "defaults")) {
    // The saved copies stay, so "reset" can still bring back the loaded options.
    U_xmlconfig_defaults(&s.config);
    U_xmlmap_defaults(&s.map_current);
    return 0;
  }
  // Nothing changes unless the whole string is good.
  XMLConfig copy;
  U_xmlconfig_copy(&s.config, &copy);
  XMLMapOptions map = s.map_current;
  int underscore = s.use_underscore;
  const int rc = apply_option_text(text, &copy, &map, &underscore);
  if (rc != 0) return rc;
  U_xmlconfig_copy(&copy, &s.config);
  s.map_current = map;
  s.use_underscore = underscore;
  return 0;
}

KQ_EXPORT int U_xml_getoptions(STR *out, const STR *separator) {
  velmora::xml::reset_errors();
  XmlOptionState &s = state();
  const std::string_view sep = view(separator);
  // The separator doubles as a command: "toxml" asks for the XML form in place of the list.
  if (same(trim(sep), "toxml")) {
    s.text = to_xml(s.config, s.map_current, s.use_underscore);
  } else {
    std::string text;
    bool first = true;
    for_each_item(s.config, s.map_current, s.use_underscore, [&](std::string_view key, std::string_view value) {
      if (!first) text += sep;
      first = false;
      text += key;
      text += '=';
      text += value;
    });
    if ((s.map_current.flags & XMLMAP_NAMESPACE_SET) != 0) {
      // Needs no test for a first item, since the list above gives at least the switches.
      text += sep;
      text += "xmlns:";
      text += s.map_current.ns_prefix;
      text += '=';
      text += s.map_current.ns_uri;
    }
    // The text is built aside and moved in last, so a separator that points into the previous
    // result stays readable while it is used.
    s.text = std::move(text);
  }
  point_at_text(out);
  return 0;
}

KQ_EXPORT int U_xml_getoptionvalue(const STR *key, STR *out) {
  velmora::xml::reset_errors();
  XmlOptionState &s = state();
  const std::string_view k = view(key);
  bool found = false;
  std::string value;
  if (same(k, "namespace")) {
    found = true;
    if ((s.map_current.flags & XMLMAP_NAMESPACE_SET) != 0)
      value = std::string("xmlns:") + s.map_current.ns_prefix + "=" + s.map_current.ns_uri;
  } else {
    auto pick = [&](std::string_view name, std::string_view v) {
      // The first match is kept. The key is compared untrimmed, so blanks around it make it
      // unknown.
      if (!found && same(k, name)) {
        found = true;
        value = v;
      }
    };
    // Keys that the key = value form leaves out when empty are still known.
    pick("encoding", s.config.encoding);
    pick("version", s.config.version);
    pick("in-encoding", s.config.in_encoding);
    pick("out-encoding", s.config.out_encoding);
    pick("out-newline", s.config.out_newline);
    for_each_item(s.config, s.map_current, s.use_underscore, pick);
  }
  if (!found) {
    // On an unknown key the output STR and the text buffer are left as they were.
    put_error(kErrBadKey, std::string(k).c_str());
    return -1;
  }
  s.text = std::move(value);
  point_at_text(out);
  return 0;
}

KQ_EXPORT const char *U_xml_newline(void) {
  const char *name = state().config.out_newline;
  // An exact comparison is enough because apply_entry stores the listed spelling. "null" and an
  // empty field both give a null pointer, meaning that no newline was chosen.
  if (std::strcmp(name, "CR-LF") == 0) return "\r\n";
  if (std::strcmp(name, "CR") == 0) return "\r";
  if (std::strcmp(name, "LF") == 0) return "\n";
  return nullptr;
}

} // extern "C"
