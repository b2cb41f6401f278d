// The query XML map state: its reset at the start of every TOXML
// statement, the TOXML option bits, the options an XMLExecute call
// collects, the root-mode rule, the root element's name, the namespace
// attributes of the DTD, the root start tag and the schema head, and the
// accessors the writer and the column preparation read and change it by.
#include <cstring>
#include <string>

#include "query_xml_internal.h"

namespace velmora::xml {

// Holds the one map state object, created on first use, and changes it or answers questions from
// it. XMLMapReset starts a statement and ends the life of the texts that keep_text handed out, so
// pointers to them must not outlast it. XMLCollectOption gathers call options apart from the
// state, and XMLMapApplyOptions lays them over it. XMLSetupSchemaNamespace has to run before the
// qualified root name and the schema head are asked for, because it decides whether the target
// namespace goes by a prefix.
MapState &map_state() {
  static MapState s;
  return s;
}

// Copies the text into the state and returns a pointer that lasts until XMLMapReset. Entries and
// group names hold such pointers, so the container of texts must not move its strings when it
// grows.
const char *keep_text(std::string_view text) {
  MapState &s = map_state();
  s.texts.emplace_back(text);
  return s.texts.back().c_str();
}

// The mode is the character '1' for attributes or '0' for elements, not the number.
void set_all_fields(unsigned char mode) { map_state().field_is_attribute.fill(mode); }

namespace {

// Bits of the collected options: XMLCollectOption sets them and XMLMapApplyOptions tests them,
// these in switches and the next group in names.
constexpr uint32_t kSwitchHideMV = 0x20, kSwitchHideMS = 0x40, kSwitchHideRoot = 0x80, kSwitchCollapseMV = 0x100,
                   kSwitchCollapseMS = 0x400;
constexpr uint32_t kNameRoot = 0x800, kNameRecord = 0x1000, kNameTarget = 0x2000, kNameEncode = 0x4000,
                   kNameNamespace = 0x8000;
// One less than the 128-byte fields of the option record, so XMLMapSaveDefaults can store such a
// text uncut with its terminator.
constexpr std::size_t kOptionTextMax = 127;
constexpr std::string_view kXmlns = "xmlns:";

// Guards the per-column arrays: with an index out of range the setters do nothing and the getters
// answer 0 or null.
bool column_ok(int i) { return i >= 0 && i < XMLMAP_COLUMNS; }
bool assoc_ok(int a) { return a >= 0 && a < XMLMAP_ASSOCIATIONS; }

// The option value without its quotes (the first character skipped and two
// fewer taken when it begins with a quote), cut to the buffer's size.
std::string unquoted(std::string_view v) {
  // "Order" in quotes gives Order, and a lone quote gives an empty text.
  if (!v.empty() && (v.front() == '"' || v.front() == '\'')) v = v.size() >= 2 ? v.substr(1, v.size() - 2) : v.substr(1);
  return std::string(v.substr(0, kOptionTextMax));
}

// Tests the beginning only and in just the two spellings given: "types" passes for "type", "Type"
// does not.
bool starts(std::string_view v, std::string_view a, std::string_view b) {
  return v.substr(0, a.size()) == a || v.substr(0, b.size()) == b;
}

void apply_option_bits(MapState &s, uint32_t options) {
  if (options & XMLOPT_WITHDTD) s.dtd_requested = 1;
  if (options & XMLOPT_ELEMENTS) {
    s.attribute_mode = 0;
    set_all_fields('0');
  }
  if (options & XMLOPT_WITHSCHEMA) {
    s.schema_flags |= XMLSCHEMA_WANTED;
    // A wanted schema needs a style, so ref is filled in when neither inline nor type is set. A
    // map parsed later can still replace it, as its inline and type values clear this bit.
    if (!(s.schema_flags & (XMLSCHEMA_INLINE | XMLSCHEMA_TYPE))) s.schema_flags |= XMLSCHEMA_REF;
  }
}

// Joins prefix and name with a colon: "ns" and "Orders" give "ns:Orders" with length 9. Without a
// prefix the name stands alone. The result points to a kept text, so it lasts until XMLMapReset.
STR group_name(int32_t prefix_length, const char *prefix, const char *name) {
  std::string s;
  if (prefix_length > 0 && prefix != nullptr) {
    s.assign(prefix, static_cast<std::size_t>(prefix_length));
    s += ':';
  }
  s += name != nullptr ? name : "";
  const char *kept = keep_text(s);
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(kept))};
}

} // namespace
} // namespace velmora::xml

using namespace velmora::xml;

extern "C" {

// Leaves the collected options alone, so those gathered before the reset are still there for
// XMLMapApplyOptions.
void XMLMapReset(uint32_t options) {
  MapState &s = map_state();
  s.parse.line = 1;
  s.entries.clear();
  s.current_entry = -1;
  s.root_given = 0;
  s.root_name.clear();
  s.record_given = 0;
  s.record_name.clear();
  s.namespace_flags = 0;
  s.target_namespace.clear();
  s.default_namespace.clear();
  s.namespace_prefix.clear();
  s.namespace_uri.clear();
  s.hideroot = s.hidemv = s.hidems = s.collapsemv = s.collapsems = 0;
  s.from_file = 0;
  s.dtd_requested = 0;
  s.schema_flags = 0;
  // Has to agree with the '1' that fills field_is_attribute below; attributes are the starting
  // mode for both.
  s.attribute_mode = 1;
  s.matchelement = 1;
  s.emptyattribute = 0;
  // The number 0 means no choice for the association, unlike the character '0', which means shown;
  // XMLAssocHideMV tells them apart.
  s.assoc_hidemv.fill(0);
  s.assoc_hidems.fill(0);
  s.mv_group_name.fill(nullptr);
  s.ms_group_name.fill(nullptr);
  s.field_has_tm.fill('0');
  s.field_is_attribute.fill('1');
  s.assoc_mv_name.fill(STR{0, nullptr});
  s.assoc_ms_name.fill(STR{0, nullptr});
  s.texts.clear(); // nothing points at the old texts any more
  // Applied last, or the assignments above would undo the mode and schema bits it sets.
  apply_option_bits(s, options);
}

int XMLUseDefaultMap(void) {
  XMLMapTakeDefaults();
  return 1;
}

// Should follow the loading of defaults and map, because the test below looks at the final mode.
void XMLSetOutputFlags(uint32_t options) {
  MapState &s = map_state();
  apply_option_bits(s, options);
  // In attribute mode the hide and collapse switches are dropped, even those a map has set.
  if (s.attribute_mode == 1) s.hidemv = s.hidems = s.collapsemv = s.collapsems = 0;
}

void XMLClearOptions(void) { map_state().collected = CollectedOptions{}; }

// Records one option without touching the map settings. Names must match exactly in lower case,
// and unknown ones are ignored. When an option is repeated, a later text replaces the earlier one,
// while schema bits add up until XMLMapApplyOptions picks one style.
void XMLCollectOption(int32_t length, const char *value, const char *name) {
  if (name == nullptr) return;
  CollectedOptions &o = map_state().collected;
  const std::string_view v(value != nullptr ? value : "", value != nullptr && length > 0 ? length : 0);
  const std::string_view n(name);
  if (n == "schema") {
    if (starts(v, "type", "TYPE"))
      o.schema |= XMLSCHEMA_TYPE;
    else if (starts(v, "ref", "REF"))
      o.schema |= XMLSCHEMA_REF;
    else if (starts(v, "inline", "INLINE"))
      o.schema |= XMLSCHEMA_INLINE;
  } else if (n == "hidemv") {
    // The hide and collapse options count by their presence; the value is not read.
    o.switches |= kSwitchHideMV;
  } else if (n == "hidems") {
    o.switches |= kSwitchHideMS;
  } else if (n == "collapsemv") {
    o.switches |= kSwitchCollapseMV;
  } else if (n == "collapsems") {
    o.switches |= kSwitchCollapseMS;
  } else if (n == "hideroot") {
    o.switches |= kSwitchHideRoot;
  } else if (n == "root") {
    o.names |= kNameRoot;
    o.root = unquoted(v);
  } else if (n == "record") {
    o.names |= kNameRecord;
    o.record = unquoted(v);
  } else if (n == "targetnamespace") {
    o.names |= kNameTarget;
    o.target = unquoted(v);
  } else if (n == "elementformdefault") {
    o.schema |= XMLSCHEMA_ELEMENT_QUALIFIED;
  } else if (n == "attributeformdefault") {
    o.schema |= XMLSCHEMA_ATTRIBUTE_QUALIFIED;
  } else if (n == "encode") {
    o.names |= kNameEncode;
    o.encode = std::string(v.substr(0, kOptionTextMax));
  } else if (n == "matchelement" || n == "emptyattribute") {
    std::string_view t = v;
    if (!t.empty() && (t.front() == '"' || t.front() == '\'')) t.remove_prefix(1);
    // After an opening quote, if there is one, only the first character counts: "yes" and "1" turn
    // the option on, "true" leaves it off. The separate given mark lets an explicit 0 override the
    // state.
    const int on = !t.empty() && (t.front() == '1' || t.front() == 'y' || t.front() == 'Y') ? 1 : 0;
    if (n == "matchelement") {
      o.matchelement = on;
      o.matchelement_given = true;
    } else {
      o.emptyattribute = on;
      o.emptyattribute_given = true;
    }
  } else if (n.substr(0, kXmlns.size()) == kXmlns) {
    // There is room for one namespace, so a second xmlns option replaces the first.
    o.names |= kNameNamespace;
    o.ns_prefix = std::string(n.substr(kXmlns.size(), kOptionTextMax));
    o.ns_uri = unquoted(v);
  }
}

// Lays the collected options over the state, changing only what was given. When XMLCapturing() is
// false, nothing is applied and the options stay collected.
void XMLMapApplyOptions(void) {
  if (!XMLCapturing()) return;
  MapState &s = map_state();
  const CollectedOptions &o = s.collected;
  constexpr uint32_t kStyles = XMLSCHEMA_REF | XMLSCHEMA_INLINE | XMLSCHEMA_TYPE;
  // The chosen style replaces whichever the state had. If several were collected, type goes before
  // ref and ref before inline.
  if (o.schema & XMLSCHEMA_TYPE)
    s.schema_flags = (s.schema_flags & ~kStyles) | XMLSCHEMA_TYPE;
  else if (o.schema & XMLSCHEMA_REF)
    s.schema_flags = (s.schema_flags & ~kStyles) | XMLSCHEMA_REF;
  else if (o.schema & XMLSCHEMA_INLINE)
    s.schema_flags = (s.schema_flags & ~kStyles) | XMLSCHEMA_INLINE;
  s.schema_flags |= o.schema & (XMLSCHEMA_ELEMENT_QUALIFIED | XMLSCHEMA_ATTRIBUTE_QUALIFIED);
  // The switches can only be turned on here; one that was not collected keeps the state's value.
  if (o.switches & kSwitchHideMV) s.hidemv = 1;
  if (o.switches & kSwitchHideMS) s.hidems = 1;
  if (o.switches & kSwitchCollapseMV) s.collapsemv = 1;
  if (o.switches & kSwitchCollapseMS) s.collapsems = 1;
  if (o.switches & kSwitchHideRoot) s.hideroot = 1;
  if (o.names & kNameRoot) {
    s.root_given = 1;
    s.root_name.assign(o.root);
  }
  if (o.names & kNameRecord) {
    s.record_given = 1;
    s.record_name.assign(o.record);
  }
  if (o.names & kNameTarget) s.target_namespace.assign(o.target);
  if (o.names & kNameEncode) s.encode = o.encode;
  if (o.names & kNameNamespace) {
    s.namespace_prefix.assign(o.ns_prefix);
    s.namespace_uri.assign(o.ns_uri);
  }
  if (o.matchelement_given) s.matchelement = o.matchelement;
  if (o.emptyattribute_given) s.emptyattribute = o.emptyattribute;
  // Must stay last: o refers to the object this empties. It also keeps the options from being
  // applied a second time.
  XMLClearOptions();
}

// Selects the first entry whose file is "root" and looks at no later one. If that entry asks for
// elements, the columns are switched over; otherwise their modes stay as they are. With no such
// entry none is selected.
void XMLMapRootMode(void) {
  MapState &s = map_state();
  s.current_entry = -1;
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    const XMLMapEntry &e = s.entries[i];
    if (e.file == nullptr || std::strcmp(e.file, "root") != 0) continue;
    s.current_entry = static_cast<int>(i);
    if (e.treated_as != nullptr && (std::strcmp(e.treated_as, "ELEMENT") == 0 || std::strcmp(e.treated_as, "element") == 0))
      set_all_fields('0');
    return;
  }
}

// Gives an empty text, not null, when no root name is set. With the prefix "abc", the root
// "ORDERS" and the target marked as prefixed, a qualified call gives "abc:ORDERS".
const char *XMLRootName(int qualify) {
  MapState &s = map_state();
  const char *root = s.root_name.get() != nullptr ? s.root_name.get() : "";
  if (qualify != 0 && (s.namespace_flags & XMLNS_TARGET_IS_PREFIXED)) {
    std::string q = s.namespace_prefix.get() != nullptr ? s.namespace_prefix.text : "";
    q += ':';
    q += root;
    // Each qualified call adds one more kept text until the next reset, whereas the plain name is
    // returned straight from the state.
    return keep_text(q);
  }
  return root;
}

void XMLWriteNamespaceAttlist(int fd) {
  for (const XMLMapEntry &e : map_state().entries) {
    // Root entries are listed too, unlike in XMLWriteRootNamespaces.
    if (e.namespace_attr == nullptr) continue;
    put(fd, "%.*s CDATA #IMPLIED", static_cast<int>(std::strlen(e.namespace_attr)), e.namespace_attr);
    XMLNewline(fd);
  }
}

void XMLWriteRootNamespaces(int fd) {
  MapState &s = map_state();
  if (s.namespace_prefix.get() != nullptr && s.namespace_uri.get() != nullptr) {
    put(fd, "  xmlns:%s=\"%s\"", s.namespace_prefix.get(), s.namespace_uri.get());
    XMLNewline(fd);
  }
  for (const XMLMapEntry &e : s.entries) {
    // Entries for the root or without a file are skipped because apply_namespace takes the
    // document's own prefix from such entries, and that one is written above. An attribute may not
    // appear twice in a start tag.
    if (e.namespace_attr == nullptr || e.file == nullptr || std::strcmp(e.file, "root") == 0) continue;
    XMLNewline(fd);
    const char *uri = e.namespace_uri != nullptr ? e.namespace_uri : "";
    put(fd, "  %.*s=\"%.*s\"", static_cast<int>(std::strlen(e.namespace_attr)), e.namespace_attr,
        static_cast<int>(std::strlen(uri)), uri);
  }
}

// Settles how prefix, URI and default namespace relate to the target namespace; without a target
// nothing changes.
void XMLSetupSchemaNamespace(void) {
  MapState &s = map_state();
  if (s.target_namespace.get() == nullptr) return;
  const std::string target = s.target_namespace.text;
  if (s.namespace_uri.get() == nullptr) {
    s.namespace_uri.assign(target);
    // With no URI declared, the target gets a prefix of its own, and it becomes the default
    // namespace too if there is none yet.
    s.namespace_prefix.assign("intf");
    if (s.default_namespace.get() == nullptr) {
      s.namespace_flags |= XMLNS_SCHEMA_SET_UP;
      s.default_namespace.assign(target);
    }
    return;
  }
  if (s.namespace_uri.text == target) {
    s.namespace_flags |= XMLNS_SCHEMA_SET_UP;
    if (s.default_namespace.get() != nullptr && s.default_namespace.text != target) {
      // The default namespace is already taken by another URI, so it is kept and names in the
      // target namespace have to carry the prefix.
      s.namespace_flags |= XMLNS_TARGET_IS_PREFIXED;
      return;
    }
    s.default_namespace.assign(target);
    return;
  }
  // The declared prefix belongs to another URI, so the target can only be the default namespace.
  s.default_namespace.assign(target);
}

// Writes the attributes of the schema head and relies on the flags left by
// XMLSetupSchemaNamespace.
void XMLWriteSchemaNamespaces(int fd) {
  MapState &s = map_state();
  const char *target = s.target_namespace.get();
  if (target != nullptr) {
    XMLNewline(fd);
    put(fd, "  targetNamespace=\"%s\"", target);
  }
  if (s.namespace_prefix.get() != nullptr) {
    XMLNewline(fd);
    put(fd, "  xmlns:%s=\"%s\"", s.namespace_prefix.get(),
        s.namespace_uri.get() != nullptr ? s.namespace_uri.get() : "");
  }
  // The target is written as the default namespace unless it is reached by a prefix. This also
  // changes the state, so XMLDefaultNamespace returns the target from here on.
  if (target != nullptr && (s.namespace_prefix.get() == nullptr || !(s.namespace_flags & XMLNS_TARGET_IS_PREFIXED))) {
    s.default_namespace.assign(std::string(target));
    XMLNewline(fd);
    put(fd, "  xmlns=\"%s\"", s.default_namespace.get());
  }
  // Elements are qualified as soon as a target or a namespace URI exists, even if nobody asked for
  // it; the attribute form below needs its own bit.
  if ((s.schema_flags & XMLSCHEMA_ELEMENT_QUALIFIED) || target != nullptr || s.namespace_uri.get() != nullptr) {
    XMLNewline(fd);
    put(fd, "  elementFormDefault=\"qualified\"");
  }
  if (s.schema_flags & XMLSCHEMA_ATTRIBUTE_QUALIFIED) {
    XMLNewline(fd);
    put(fd, "  attributeFormDefault=\"qualified\"");
  }
}

int XMLMapHasRoot(void) { return map_state().root_given; }
int XMLMapHasRecord(void) { return map_state().record_given; }
const char *XMLMapRecordName(void) { return map_state().record_name.get(); }

// Turns the text into an XML name before storing it, so "Order Line" becomes "Order_Line".
void XMLSetRecordName(int32_t length, const char *text) {
  MapState &s = map_state();
  std::string name(text != nullptr ? text : "", text != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0);
  XMLMakeName(name.data(), static_cast<int32_t>(name.size()));
  s.record_given = 1;
  s.record_name.assign(name);
}

// Stores the text as given, without XMLMakeName. A null text still marks the root as given, with
// an empty name.
void XMLSetRootName(const char *text) {
  MapState &s = map_state();
  s.root_given = 1;
  s.root_name.assign(text != nullptr ? text : "");
}

// An index out of range gives 0, so that answer alone does not prove the column is an attribute.
int XMLFieldIsElement(int i) { return column_ok(i) && map_state().field_is_attribute[i] == '0'; }
void XMLSetFieldMode(int i, int attribute) {
  // Only the value 1 means attribute; any other number makes the column an element.
  if (column_ok(i)) map_state().field_is_attribute[i] = attribute == 1 ? '1' : '0';
}
// Every byte except the character '0' counts as yes, and XMLSetFieldHasTM stores its byte
// unchanged.
int XMLFieldHasTM(int i) { return column_ok(i) && map_state().field_has_tm[i] != '0'; }
void XMLSetFieldHasTM(int i, unsigned char byte) {
  if (column_ok(i)) map_state().field_has_tm[i] = byte;
}
int XMLHasMVGroupName(int i) { return column_ok(i) && map_state().mv_group_name[i] != nullptr; }
int XMLHasMSGroupName(int i) { return column_ok(i) && map_state().ms_group_name[i] != nullptr; }
const char *XMLMVGroupName(int i) { return column_ok(i) ? map_state().mv_group_name[i] : nullptr; }
const char *XMLMSGroupName(int i) { return column_ok(i) ? map_state().ms_group_name[i] : nullptr; }
// The name is copied, so the caller's buffer may go afterwards; null removes the name.
void XMLSetMVGroupName(int i, const char *name) {
  if (column_ok(i)) map_state().mv_group_name[i] = name != nullptr ? keep_text(name) : nullptr;
}
void XMLSetMSGroupName(int i, const char *name) {
  if (column_ok(i)) map_state().ms_group_name[i] = name != nullptr ? keep_text(name) : nullptr;
}
STR XMLAssocMVName(int a) { return assoc_ok(a) ? map_state().assoc_mv_name[a] : STR{0, nullptr}; }
STR XMLAssocMSName(int a) { return assoc_ok(a) ? map_state().assoc_ms_name[a] : STR{0, nullptr}; }
void XMLSetAssocMVName(int a, int32_t prefix_length, const char *prefix, const char *name) {
  if (assoc_ok(a)) map_state().assoc_mv_name[a] = group_name(prefix_length, prefix, name);
}
void XMLSetAssocMSName(int a, int32_t prefix_length, const char *prefix, const char *name) {
  if (assoc_ok(a)) map_state().assoc_ms_name[a] = group_name(prefix_length, prefix, name);
}
// Once set, the association has a choice of its own, '1' or '0'; only XMLMapReset takes it back to
// none.
void XMLSetAssocHideMV(int a, int on) {
  if (assoc_ok(a)) map_state().assoc_hidemv[a] = on == 1 ? '1' : '0';
}
void XMLSetAssocHideMS(int a, int on) {
  if (assoc_ok(a)) map_state().assoc_hidems[a] = on == 1 ? '1' : '0';
}
// The association's choice wins, and the general switch serves when there is none or the index is
// out of range. With '0' here and hidemv at 1 the result is 0.
int XMLAssocHideMV(int a) {
  MapState &s = map_state();
  if (!assoc_ok(a)) return s.hidemv;
  return s.assoc_hidemv[a] == '1' ? 1 : s.assoc_hidemv[a] == '0' ? 0 : s.hidemv;
}
int XMLAssocHideMS(int a) {
  MapState &s = map_state();
  if (!assoc_ok(a)) return s.hidems;
  return s.assoc_hidems[a] == '1' ? 1 : s.assoc_hidems[a] == '0' ? 0 : s.hidems;
}
int XMLHideMV(void) { return map_state().hidemv; }
int XMLHideMS(void) { return map_state().hidems; }
int XMLCollapseMV(void) { return map_state().collapsemv; }
int XMLCollapseMS(void) { return map_state().collapsems; }
int XMLHideRoot(void) { return map_state().hideroot; }
// Clears the general switches only; an association set to '1' stays hidden.
void XMLClearHide(void) { map_state().hidemv = map_state().hidems = 0; }
void XMLClearCollapseMV(void) { map_state().collapsemv = 0; }
void XMLClearCollapse(void) { map_state().collapsemv = map_state().collapsems = 0; }
int XMLMapFromFile(void) { return map_state().from_file; }
// A hidden root suppresses the DTD, and the schema below, even when they were requested.
int XMLDTDWanted(void) { return map_state().hideroot == 0 ? map_state().dtd_requested : 0; }
int XMLSchemaWanted(void) {
  return map_state().hideroot == 0 && (map_state().schema_flags & XMLSCHEMA_WANTED) ? 1 : 0;
}
// Returns 0 for no schema, 2 for inline, 4 for type and 1 for ref. Inline is tested first, so it
// wins if several style bits are set. Unlike XMLSchemaWanted, this does not consider a hidden
// root.
int XMLSchemaStyle(void) {
  const uint32_t f = map_state().schema_flags;
  if (!(f & XMLSCHEMA_WANTED)) return 0;
  if (f & XMLSCHEMA_INLINE) return 2;
  if (f & XMLSCHEMA_TYPE) return 4;
  return 1;
}
int XMLElementFormQualified(void) { return (map_state().schema_flags & XMLSCHEMA_ELEMENT_QUALIFIED) != 0; }
int XMLAttributeFormQualified(void) { return (map_state().schema_flags & XMLSCHEMA_ATTRIBUTE_QUALIFIED) != 0; }
uint32_t XMLNamespaceFlags(void) { return map_state().namespace_flags; }
// This and the next three return null when nothing is set; otherwise the pointer leads into the
// state and should not be kept across a change of it.
const char *XMLTargetNamespace(void) { return map_state().target_namespace.get(); }
const char *XMLDefaultNamespace(void) { return map_state().default_namespace.get(); }
const char *XMLNamespacePrefix(void) { return map_state().namespace_prefix.get(); }
const char *XMLNamespaceURI(void) { return map_state().namespace_uri.get(); }
int XMLMatchElement(void) { return map_state().matchelement; }
int XMLEmptyAttribute(void) { return map_state().emptyattribute; }
int XMLAttributeMode(void) { return map_state().attribute_mode; }
int XMLUseUnderscore(void) { return map_state().useunderscore; }
uint32_t XMLSchemaFlags(void) { return map_state().schema_flags; }
// Gives an empty text with length 0, not null, when there is no encode value. The length pointer
// may be null.
const char *XMLMapEncode(int32_t *length) {
  const std::string &e = map_state().encode;
  if (length != nullptr) *length = static_cast<int32_t>(e.size());
  return e.c_str();
}

} // extern "C"
