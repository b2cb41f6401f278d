// The document and node wrappers: counted strings made texts, the library
// routine called with the error store emptied first, a returned object
// wrapped in a new handle, a returned text copied out, and the result
// reduced to 0 or -1 (velmora/xdomwrappers.h).
#include <cstring>
#include <string>

#include "velmora/xdomwrappers.h"
#include "velmora/xmloptions.h"
#include "xml_library.h"
#include "xml_paths.h"

namespace {

using velmora::xml::XmlLibrary;

// Puts a thin exported layer over the table of library routines. A typical call empties the error
// store, gives up with -1 when the routine or the handle's object is missing, turns STR arguments
// into strings, and passes the result through wrap or copy_text, which allocate what the caller
// receives. Tree changes share change_tree, where find_target picks the node and Target closes
// temporary objects on the way out. Some calls judge success by the returned pointer, others by
// the library's status, because for those a null result need not be an error.
const XmlLibrary &lib() {
  return velmora::xml::xml_library();
}

std::string text(const STR *s) {
  return s != nullptr ? velmora::xml::text_of(s->data, s->length) : std::string();
}

// The library call's error store starts empty.
const XmlLibrary &begin_call() {
  velmora::xml::reset_errors();
  return lib();
}

// One test covers both a null handle and a handle whose object has already been closed and set to
// null.
XDOMObject *object_of(const XDOMHandle *h) {
  return h != nullptr ? h->object : nullptr;
}

// A new handle over object; false (and the object closed) when there is
// no object or no memory.
bool wrap(XDOMObject *object, XDOMHandle **out) {
  *out = nullptr;
  // *out is already null here, so callers that ignore the return value still leave a defined
  // output.
  if (object == nullptr) return false;
  auto *h = static_cast<XDOMHandle *>(KQcalloc(1, sizeof(XDOMHandle)));
  if (h == nullptr) {
    // The object has no handle at this point, so the caller would have no means of closing it.
    if (lib().dom_close != nullptr) lib().dom_close(object);
    return false;
  }
  h->object = object;
  *out = h;
  return true;
}

// A copy of a library text, or {0, null}.
STR copy_text(const char *s) {
  if (s == nullptr) return STR{0, nullptr};
  const size_t n = std::strlen(s);
  auto *p = static_cast<unsigned char *>(KQmalloc(n + 1));
  if (p == nullptr) return STR{0, nullptr};
  // The terminator is copied but not counted: "abc" takes 4 bytes and gets length 3. An empty text
  // therefore yields length 0 with a real pointer, unlike the {0, null} of a missing text.
  std::memcpy(p, s, n + 1);
  return STR{static_cast<int32_t>(n), p};
}

// Used where a null result is ambiguous: the status tells "nothing there" from "failed".
int by_status() {
  return velmora::xml::dom_status() == 0 ? 0 : -1;
}

// A namespace map is given to the library only when it is not empty.
const char *map_or_none(const std::string &map) {
  // The pointer belongs to map, so the caller has to keep that string in a named variable until
  // the library call has returned.
  return map.empty() ? nullptr : map.c_str();
}

// The option string applied to a copy of the session's record; false with
// the option error recorded.
bool call_options(const STR *options, XMLConfig *config) {
  return U_xmlconfig_apply_options(options, config) == 0;
}

using ReadText = char *(*)(XDOMObject *);

// Shared by the name, value and user data readers. A node without such a text gives {0, null} and
// still returns 0 if the status is clean; only the status or a missing routine or object makes it
// -1.
int read_text(ReadText routine, XDOMHandle *handle, STR *out) {
  begin_call();
  *out = STR{0, nullptr};
  if (routine == nullptr || object_of(handle) == nullptr) return -1;
  *out = copy_text(routine(handle->object));
  return by_status();
}

// The target of a tree change: the handle's node, or the node a non-empty
// XPath selects below it (a temporary object the caller closes).
struct Target {
  XDOMObject *object = nullptr;
  // True for objects obtained from locate or clone. It stays false for the handle's own node,
  // which the handle goes on using.
  bool temporary = false;
  // Runs on every return of the function that holds the Target, including early ones. A copied
  // Target would close its object twice, so it is passed by reference.
  ~Target() {
    if (temporary && object != nullptr && lib().close_handle != nullptr) lib().close_handle(object);
  }
};

bool find_target(XDOMHandle *handle, const STR *xpath, const STR *namespaceMap, Target &target) {
  if (object_of(handle) == nullptr) return false;
  const std::string path = text(xpath);
  // An empty XPath means the handle's own node, and the namespace map is then not read at all.
  if (path.empty()) {
    target.object = handle->object;
    return true;
  }
  if (lib().locate == nullptr) return false;
  const std::string map = text(namespaceMap);
  target.object = lib().locate(handle->object, path.c_str(), map_or_none(map));
  // Set before the result is tested; this is harmless for a failed search because the destructor
  // skips a null object.
  target.temporary = true;
  return target.object != nullptr;
}

using PlaceNode = int (*)(XDOMObject *, XDOMObject *);

// Append, insert, replace and add-child: the target found, the node (or
// its deep clone) placed, the temporary objects closed.
int change_tree(PlaceNode routine, XDOMHandle *handle, const STR *xpath, const STR *namespaceMap, XDOMHandle *node,
                int copy) {
  const XmlLibrary &l = begin_call();
  if (routine == nullptr || object_of(node) == nullptr) return -1;
  // The target is found before anything is cloned, so a wrong XPath costs no clone.
  Target target;
  if (!find_target(handle, xpath, namespaceMap, target)) return -1;
  Target clone;
  if (copy != 0) {
    // The 1 asks for a deep clone, the same argument that U_xdom_clone takes from its caller.
    clone.object = l.clone != nullptr ? l.clone(node->object, 1) : nullptr;
    clone.temporary = true;
    if (clone.object == nullptr) {
      // This error is recorded both when the library returns no clone and when it has no clone
      // routine.
      velmora::xml::put_error(XDOM_E_NOTHING_TO_CLONE);
      return -1;
    }
  }
  // The clone and the located target are closed by their destructors after the routine has
  // returned, whether it succeeded or not.
  return routine(target.object, copy != 0 ? clone.object : node->object) == 0 ? 0 : -1;
}

} // namespace

extern "C" {

KQ_EXPORT int U_xdom_createroot(XDOMHandle **out, const STR *options) {
  const XmlLibrary &l = begin_call();
  *out = nullptr;
  XMLConfig config{};
  // Options are applied first, so a bad option string is reported even when the library has no
  // routine to create a root.
  if (!call_options(options, &config) || l.create_root == nullptr) return -1;
  return wrap(l.create_root(&config), out) ? 0 : -1;
}

KQ_EXPORT int U_xdom_createnode(XDOMHandle *handle, const STR *name, const STR *value, int nodeType,
                                XDOMHandle **out) {
  const XmlLibrary &l = begin_call();
  *out = nullptr;
  if (l.create_node == nullptr || object_of(handle) == nullptr) return -1;
  // A null name or value reaches the library as an empty text, not as null.
  const std::string n = text(name), v = text(value);
  return wrap(l.create_node(handle->object, n.c_str(), v.c_str(), nodeType), out) ? 0 : -1;
}

KQ_EXPORT int U_xdom_locate(XDOMHandle *handle, const STR *xpath, const STR *namespaceMap, XDOMHandle **out) {
  const XmlLibrary &l = begin_call();
  *out = nullptr;
  if (l.locate == nullptr || object_of(handle) == nullptr) return -1;
  // Unlike find_target, an empty XPath is not taken as the node itself here; it goes to the
  // library as it is.
  const std::string path = text(xpath), map = text(namespaceMap);
  return wrap(l.locate(handle->object, path.c_str(), map_or_none(map)), out) ? 0 : -1;
}

KQ_EXPORT int U_xdom_locatenode(XDOMHandle *handle, int direction, int childIndex, int nodeType, XDOMHandle **out) {
  const XmlLibrary &l = begin_call();
  *out = nullptr;
  if (l.locate_node == nullptr || object_of(handle) == nullptr) return -1;
  // The three selectors pass through unchanged, and finding no node gives -1 with *out null.
  return wrap(l.locate_node(handle->object, direction, childIndex, nodeType), out) ? 0 : -1;
}

KQ_EXPORT int U_xdom_evaluate(XDOMHandle *handle, const STR *expression, const STR *namespaceMap, STR *out) {
  const XmlLibrary &l = begin_call();
  *out = STR{0, nullptr};
  if (l.evaluate == nullptr || object_of(handle) == nullptr) return -1;
  const std::string e = text(expression), map = text(namespaceMap);
  const char *result = l.evaluate(handle->object, e.c_str(), map_or_none(map));
  // Here a null result is a failure, whereas an empty text is a valid answer and returns 0.
  if (result == nullptr) return -1;
  *out = copy_text(result);
  return 0;
}

KQ_EXPORT int U_xdom_getattribute(XDOMHandle *handle, const STR *name, XDOMHandle **out) {
  const XmlLibrary &l = begin_call();
  *out = nullptr;
  if (l.attribute == nullptr || object_of(handle) == nullptr) return -1;
  const std::string n = text(name);
  return wrap(l.attribute(handle->object, n.c_str()), out) ? 0 : -1;
}

KQ_EXPORT int U_xdom_getownerdocument(XDOMHandle *handle, XDOMHandle **out) {
  const XmlLibrary &l = begin_call();
  *out = nullptr;
  if (l.owner_document == nullptr || object_of(handle) == nullptr) return -1;
  return wrap(l.owner_document(handle->object), out) ? 0 : -1;
}

KQ_EXPORT int U_xdom_importnode(XDOMHandle *document, XDOMHandle *node, int deep, XDOMHandle **out) {
  const XmlLibrary &l = begin_call();
  *out = nullptr;
  // Both the receiving document and the node to import must still have their objects.
  if (l.import_node == nullptr || object_of(document) == nullptr || object_of(node) == nullptr) return -1;
  return wrap(l.import_node(document->object, node->object, deep), out) ? 0 : -1;
}

KQ_EXPORT int U_xdom_clone(XDOMHandle *handle, XDOMHandle **out, int deep) {
  const XmlLibrary &l = begin_call();
  *out = nullptr;
  if (l.clone == nullptr || object_of(handle) == nullptr) return -1;
  // The result of wrap is ignored on purpose: *out shows whether there is a clone, and the status
  // decides the return value.
  wrap(l.clone(handle->object, deep), out);
  return by_status();
}

KQ_EXPORT int U_xdom_getnodename(XDOMHandle *handle, STR *out) {
  return read_text(lib().node_name, handle, out);
}

KQ_EXPORT int U_xdom_getnodevalue(XDOMHandle *handle, STR *out) {
  return read_text(lib().node_value, handle, out);
}

KQ_EXPORT int U_xdom_getuserdata(XDOMHandle *handle, STR *out) {
  return read_text(lib().user_data, handle, out);
}

KQ_EXPORT int U_xdom_getnodetype(XDOMHandle *handle, int *out) {
  const XmlLibrary &l = begin_call();
  *out = l.node_type != nullptr && object_of(handle) != nullptr ? l.node_type(handle->object) : 0;
  return 0;
}

KQ_EXPORT int U_xdom_setnodevalue(XDOMHandle *handle, const STR *value) {
  const XmlLibrary &l = begin_call();
  if (l.set_node_value == nullptr || object_of(handle) == nullptr) return -1;
  const std::string v = text(value);
  return l.set_node_value(handle->object, v.c_str()) == 0 ? 0 : -1;
}

KQ_EXPORT int U_xdom_setuserdata(XDOMHandle *handle, const STR *data) {
  const XmlLibrary &l = begin_call();
  if (l.set_user_data == nullptr || object_of(handle) == nullptr) return -1;
  // The node keeps a copy of its own.
  return l.set_user_data(handle->object, text(data).c_str()) == 0 ? 0 : -1;
}

KQ_EXPORT int U_xdom_remove(XDOMHandle *handle, const STR *xpath, const STR *namespaceMap, const STR *attribute,
                            XDOMHandle **out) {
  const XmlLibrary &l = begin_call();
  *out = nullptr;
  if (l.remove == nullptr) return -1;
  Target target;
  if (!find_target(handle, xpath, namespaceMap, target)) return -1;
  const std::string name = text(attribute);
  // The removed object gets its handle before target goes out of scope and closes a node found by
  // XPath. If nothing comes back, *out stays null and the status decides.
  wrap(l.remove(target.object, name.c_str()), out);
  return by_status();
}

KQ_EXPORT int U_xdom_append(XDOMHandle *handle, const STR *xpath, const STR *namespaceMap, XDOMHandle *node,
                            int copy) {
  // A null routine may be passed on, as change_tree turns it into -1; the three wrappers below
  // rely on the same.
  return change_tree(lib().append, handle, xpath, namespaceMap, node, copy);
}

KQ_EXPORT int U_xdom_insert(XDOMHandle *handle, const STR *xpath, const STR *namespaceMap, XDOMHandle *node,
                            int copy) {
  return change_tree(lib().insert, handle, xpath, namespaceMap, node, copy);
}

KQ_EXPORT int U_xdom_replace(XDOMHandle *handle, const STR *xpath, const STR *namespaceMap, XDOMHandle *node,
                             int copy) {
  return change_tree(lib().replace, handle, xpath, namespaceMap, node, copy);
}

KQ_EXPORT int U_xdom_addchild(XDOMHandle *handle, const STR *xpath, const STR *namespaceMap, XDOMHandle *node,
                              int copy) {
  return change_tree(lib().add_child, handle, xpath, namespaceMap, node, copy);
}

KQ_EXPORT int U_xdom_isdoc(XDOMHandle *handle) {
  // Does not empty the error store, so it can be asked between a failed call and the reading of
  // its error.
  return lib().is_doc != nullptr && object_of(handle) != nullptr ? lib().is_doc(handle->object) : 0;
}

KQ_EXPORT int U_xdom_write_file(XDOMHandle *handle, const STR *fileName, const STR *options) {
  const XmlLibrary &l = begin_call();
  XMLConfig config{};
  if (!call_options(options, &config)) return -1;
  if (l.write == nullptr || object_of(handle) == nullptr) return -1;
  const std::string path = velmora::xml::place_name(text(fileName));
  // With a file name the returned pointer serves only as a sign of success and is not read.
  return l.write(handle->object, &config, path.c_str()) != nullptr ? 0 : -1;
}

KQ_EXPORT int U_xdom_write_string(XDOMHandle *handle, STR *out, const STR *options) {
  const XmlLibrary &l = begin_call();
  *out = STR{0, nullptr};
  XMLConfig config{};
  if (!call_options(options, &config)) return -1;
  if (l.write == nullptr || object_of(handle) == nullptr) return -1;
  // The null file name selects the text form; the text is copied because it remains the library's.
  const char *result = l.write(handle->object, &config, nullptr);
  if (result == nullptr) return -1;
  *out = copy_text(result);
  return 0;
}

// Returns the bare object without a handle, and leaves the error store as it was.
KQ_EXPORT XDOMObject *U_xmap_todom(XMAPObject *map, const STR *options) {
  XMLConfig config{};
  if (!call_options(options, &config) || lib().map_to_dom == nullptr || map == nullptr) return nullptr;
  return lib().map_to_dom(map, &config);
}

KQ_EXPORT int U_xml_geterror(int *code, STR *out) {
  // begin_call must not be used here, since it would empty the very error that is to be read.
  const XmlLibrary &l = lib();
  *code = l.error_code != nullptr ? l.error_code() : 0;
  *out = copy_text(l.error_text != nullptr ? l.error_text() : "");
  return 0;
}

} // extern "C"
