// Where a query's map text comes from and how the saved defaults reach it:
// the map record a TOXML statement's XMLMAPPING clause names (a record of
// the account's "&XML&" file), the system default map "Q7XMLOUT.map" of
// the home's "&XML&" file, and the two conversions between the map state
// and the map options of the XML option record.
#include <cstring>
#include <string>

#include "query_xml_internal.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/netfile.h"
#include "velmora/service.h"
#include "velmora/xmlengine.h"
#include "velmora/xmloptions.h"

namespace velmora::xml {
namespace {

// Fills the map state from stored maps and carries settings between it and the option record.
// XMLLoadQueryMap resets the state, lays the saved defaults in, parses the named record over them
// and applies the option bits last. XMLReadQ7XMLOUTMap goes the other way: it parses the default
// map into a reset state and has XMLMapSaveDefaults store the result, which XMLMapTakeDefaults can
// read back later. Two small structs release descriptors and record buffers in their destructors,
// so early returns need no cleanup for them.
constexpr int kReadAccess = 4;
constexpr int kNotFound = 1; // DBread's status: not found or refused
constexpr const char *kXmlDir = "&XML&";

// A descriptor closed when it goes.
struct OpenFile {
  fdesc fd{};
  // Set only after an open has succeeded, so a failed one is not followed by a close. The object
  // must not be copied, as each copy would close the descriptor.
  bool open = false;
  ~OpenFile() {
    if (open) DBclose(&fd);
  }
};

// A record read; its buffer freed when it goes.
struct Record {
  STR rec{0, nullptr};
  int status = 0;
  ~Record() { KQfree(rec.data); }
  // A record of length 0 counts as not found.
  bool found() const { return (status & kNotFound) == 0 && rec.data != nullptr && rec.length > 0; }
  // A view into the record's buffer; it must be copied before the Record goes.
  std::string_view text() const {
    return {reinterpret_cast<const char *>(rec.data), static_cast<std::size_t>(rec.length)};
  }
};

void read_record(fdesc *fd, std::string_view id, Record *out) {
  // DBread is given a pointer to writable bytes, so the key is a local copy. The target should be
  // a fresh Record, because a buffer it already held would be overwritten without being freed.
  std::string key(id);
  out->rec = DBread(fd, STR{static_cast<int32_t>(key.size()), reinterpret_cast<unsigned char *>(key.data())},
                    &out->status);
}

void copy_text(char (&field)[128], const std::string &value) {
  // A value of 200 bytes keeps its first 127, with the terminator in the last place.
  const std::size_t n = value.size() < sizeof field ? value.size() : sizeof field - 1;
  std::memcpy(field, value.data(), n);
  field[n] = 0;
}

} // namespace
} // namespace velmora::xml

using namespace velmora::xml;

extern "C" {

// In the option record, given tells whether a setting was specified and flags whether it is on. A
// switch marked as given with its flag clear is turned off; one not given keeps what the state
// held before.
void XMLMapTakeDefaults(void) {
  MapState &s = map_state();
  const XMLMapOptions &m = *U_xmlmap_current();
  // These three are copied whatever given says.
  s.matchelement = m.match_element;
  s.emptyattribute = m.empty_attribute;
  s.schema_flags = m.schema_type;
  if (m.given != 0) {
    if (m.given & XMLMAP_GIVEN_HIDEMV) s.hidemv = (m.flags & XMLMAP_HIDEMV) != 0;
    if (m.given & XMLMAP_GIVEN_HIDEMS) s.hidems = (m.flags & XMLMAP_HIDEMS) != 0;
    if (m.given & XMLMAP_GIVEN_COLLAPSEMV) s.collapsemv = (m.flags & XMLMAP_COLLAPSEMV) != 0;
    if (m.given & XMLMAP_GIVEN_COLLAPSEMS) s.collapsems = (m.flags & XMLMAP_COLLAPSEMS) != 0;
    if (m.given & XMLMAP_GIVEN_HIDEROOT) s.hideroot = (m.flags & XMLMAP_HIDEROOT) != 0;
    if (m.given & XMLMAP_GIVEN_ROOT) {
      s.root_given = (m.flags & XMLMAP_ROOT_SET) != 0;
      if (s.root_given)
        s.root_name.assign(m.root);
      else
        s.root_name.clear();
    }
    if (m.given & XMLMAP_GIVEN_ELEMENTMODE) {
      // Any element_mode other than 0 means elements, including the 2 that XMLMapSaveDefaults
      // writes.
      s.attribute_mode = m.element_mode != 0 ? 0 : 1;
      set_all_fields(m.element_mode != 0 ? '0' : '1');
    }
    if (m.given & XMLMAP_GIVEN_RECORD) {
      s.record_given = (m.flags & XMLMAP_RECORD_SET) != 0;
      if (s.record_given)
        s.record_name.assign(m.record);
      else
        s.record_name.clear();
    }
  }
  if (m.flags & XMLMAP_TARGET_SET) s.target_namespace.assign(m.target);
  if (m.given & XMLMAP_GIVEN_ENCODE) s.encode = (m.flags & XMLMAP_ENCODE_SET) ? std::string(m.encode) : std::string();
  if (m.flags & XMLMAP_NAMESPACE_SET) {
    s.namespace_uri.assign(m.ns_uri);
    s.namespace_prefix.assign(m.ns_prefix);
  }
}

// Starts from the default option record and marks only what the state has set. A switch that is
// off stays unmarked and is not saved as off, so XMLMapTakeDefaults leaves it alone.
void XMLMapSaveDefaults(void) {
  const MapState &s = map_state();
  XMLMapOptions m;
  U_xmlmap_defaults(&m);
  m.match_element = s.matchelement;
  m.empty_attribute = s.emptyattribute;
  if (s.schema_flags != 0) {
    m.schema_type = s.schema_flags;
    m.given |= XMLMAP_GIVEN_SCHEMATYPE;
  }
  struct Switch {
    int on;
    uint32_t flag, given;
  };
  for (const Switch &w : {Switch{s.hidemv, XMLMAP_HIDEMV, XMLMAP_GIVEN_HIDEMV},
                          Switch{s.hidems, XMLMAP_HIDEMS, XMLMAP_GIVEN_HIDEMS},
                          Switch{s.collapsemv, XMLMAP_COLLAPSEMV, XMLMAP_GIVEN_COLLAPSEMV},
                          Switch{s.collapsems, XMLMAP_COLLAPSEMS, XMLMAP_GIVEN_COLLAPSEMS},
                          Switch{s.hideroot, XMLMAP_HIDEROOT, XMLMAP_GIVEN_HIDEROOT}}) {
    if (!w.on) continue;
    m.flags |= w.flag;
    m.given |= w.given;
  }
  if (s.root_given) {
    m.flags |= XMLMAP_ROOT_SET;
    m.given |= XMLMAP_GIVEN_ROOT;
    copy_text(m.root, s.root_name.text);
  }
  if (s.record_given) {
    m.flags |= XMLMAP_RECORD_SET;
    m.given |= XMLMAP_GIVEN_RECORD;
    copy_text(m.record, s.record_name.text);
  }
  if (s.attribute_mode == 0) {
    m.element_mode = 2;
    m.given |= XMLMAP_GIVEN_ELEMENTMODE;
  }
  if (s.target_namespace.get() != nullptr) {
    m.flags |= XMLMAP_TARGET_SET;
    m.given |= XMLMAP_GIVEN_TARGET;
    copy_text(m.target, s.target_namespace.text);
  }
  if (!s.encode.empty()) {
    m.flags |= XMLMAP_ENCODE_SET;
    m.given |= XMLMAP_GIVEN_ENCODE;
    copy_text(m.encode, s.encode);
  }
  if (s.namespace_uri.get() != nullptr) {
    m.flags |= XMLMAP_NAMESPACE_SET;
    m.given |= XMLMAP_GIVEN_XMLNS;
    copy_text(m.ns_uri, s.namespace_uri.text);
    copy_text(m.ns_prefix, s.namespace_prefix.text);
  }
  U_xmlmap_set(&m);
}

// Puts the text and its end into the parse state and does not parse it. The result is -1 if the
// file cannot be opened or the record is absent or empty; only the second case is warned about
// here.
int XMLReadMapRecord(int32_t length, const char *name) {
  const std::string id(name != nullptr ? name : "", name != nullptr && length > 0 ? static_cast<std::size_t>(length) : 0);
  OpenFile dir;
  if (U_xml_open_xmldir(&dir.fd) != 0) return -1;
  dir.open = true;
  Record r;
  read_record(&dir.fd, id, &r);
  if (!r.found()) {
    warning(KQMSG_XMLMAP_MISSING, id.c_str());
    return -1;
  }
  MapParse &p = map_state().parse;
  p.text.assign(r.text());
  p.end = p.text.size();
  return 1;
}

int XMLLoadQueryMap(uint32_t options, int32_t length, const char *name) {
  XMLMapReset(0);
  XMLMapTakeDefaults();
  if (XMLReadMapRecord(length, name) == -1) return -1;
  // A copy, because XMLMapParseText assigns to the very string this text comes from.
  const std::string text = map_state().parse.text;
  const int rc = XMLMapParseText(static_cast<int32_t>(text.size()), text.data());
  if (rc != 1) return rc;
  // Comes last because it depends on the mode that the defaults and the map have settled.
  XMLSetOutputFlags(options);
  return 1;
}

// Returns 1 once a map is parsed and saved, 0 if there is no home, file or record, and the
// parser's result for a bad map. After the home is known, every exit but the successful one calls
// U_xmlmap_reset.
int XMLReadQ7XMLOUTMap(void) {
  map_state().parse.end_reached = false;
  // XMLMapSaveDefaults stores what the state holds, so without this a root name from an earlier
  // statement would be saved as a default.
  XMLMapReset(0);
  const char *home = getkqhome(1);
  if (home == nullptr || home == reinterpret_cast<const char *>(-1)) return 0;
  const std::string dir = std::string(home) + "/" + kXmlDir;
  const std::string path = dir + "/" + XMLMAP_DEFAULT_RECORD;
  if (netaccess(path.c_str(), kReadAccess) != 0) {
    U_xmlmap_reset();
    return 0;
  }
  std::string text;
  {
    OpenFile file;
    // This function frees the path only if DBopen fails; after a successful open it leaves the
    // buffer alone.
    char *owned = static_cast<char *>(KQmalloc(dir.size() + 1));
    std::memcpy(owned, dir.c_str(), dir.size() + 1);
    int status = 0;
    if (DBopen(&file.fd, owned, &status, 1) != 1) {
      KQfree(owned);
      U_xmlmap_reset();
      return 0;
    }
    file.open = true;
    Record r;
    read_record(&file.fd, XMLMAP_DEFAULT_RECORD, &r);
    if (!r.found()) {
      U_xmlmap_reset();
      return 0;
    }
    // Copied before the block ends, which frees the record and closes the file ahead of the parse.
    text.assign(r.text());
  }
  const int rc = XMLMapParseText(static_cast<int32_t>(text.size()), text.data());
  if (rc != 1) {
    U_xmlmap_reset();
    return rc;
  }
  XMLMapSaveDefaults();
  return 1;
}

} // extern "C"
