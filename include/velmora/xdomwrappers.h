/*
 * The engine's wrappers of the XML document library's document and node
 * routines, as the BASIC XML functions call them, and the path rules they
 * share.
 *
 * Shared contract: a wrapper empties the library's error store before its
 * call (U_xdom_isdoc, U_xmap_todom and U_xml_geterror do not), so that the
 * store describes that call only, and returns 0 or -1; the reason of a -1
 * is in the store. Counted-string arguments are (length, bytes), read up
 * to their first NUL. A text result is a new KQmalloc'd copy (NUL after
 * its bytes, not counted) the caller frees with KQfree, or {0, null} when
 * the library gave none. A handle result is a new XDOMHandle, every field
 * zero but its library object: the caller gives it its holder and puts it
 * on the document list or attaches it to its document. Kinds: 0 means the
 * argument names a file (looked up in "&XML&" first), any other value that
 * it is the XML text itself; texts the library must read as files are
 * written to work files in "&XML&", made exclusively and removed before
 * the wrapper returns, whatever the outcome. Option strings apply to a
 * copy of the session's option record for that one call.
 */
#ifndef VELMORA_XDOMWRAPPERS_H
#define VELMORA_XDOMWRAPPERS_H

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/xmlhandles.h"

/* Output kinds of U_xdom_transform. */
enum { XDOM_OUTPUT_FILE = 0, XDOM_OUTPUT_TEXT = 1, XDOM_OUTPUT_DOCUMENT = 2 };

KQ_EXTERN_C_BEGIN

/* The placement rule: a name without a separator inside "&XML&" (made when
 * missing), any other name as given. *out is a new copy; 0. */
KQ_EXPORT int U_xml_place_name(const char *name, STR *out);
/* The absolute rule for schema locations; *out is a new copy; 0. */
KQ_EXPORT int U_xml_absolute_path(const char *name, STR *out);
/* The namespace schema list "namespace location ..." converted to
 * "namespace file:///path " pairs in *out (a new copy); 0, or -1 after
 * error 45 (a namespace without location: nothing more is read) or 46 (a
 * location that cannot be read: the conversion goes on). */
KQ_EXPORT int U_xml_schema_locations(const STR *list, STR *out);

KQ_EXPORT int U_xdom_createroot(XDOMHandle **out, const STR *options);
KQ_EXPORT int U_xdom_createnode(XDOMHandle *handle, const STR *name, const STR *value, int nodeType,
                                XDOMHandle **out);
KQ_EXPORT int U_xdom_locate(XDOMHandle *handle, const STR *xpath, const STR *namespaceMap, XDOMHandle **out);
KQ_EXPORT int U_xdom_locatenode(XDOMHandle *handle, int direction, int childIndex, int nodeType, XDOMHandle **out);
KQ_EXPORT int U_xdom_evaluate(XDOMHandle *handle, const STR *expression, const STR *namespaceMap, STR *out);
KQ_EXPORT int U_xdom_getattribute(XDOMHandle *handle, const STR *name, XDOMHandle **out);
KQ_EXPORT int U_xdom_getownerdocument(XDOMHandle *handle, XDOMHandle **out);
KQ_EXPORT int U_xdom_importnode(XDOMHandle *document, XDOMHandle *node, int deep, XDOMHandle **out);
KQ_EXPORT int U_xdom_clone(XDOMHandle *handle, XDOMHandle **out, int deep);
KQ_EXPORT int U_xdom_getnodename(XDOMHandle *handle, STR *out);
KQ_EXPORT int U_xdom_getnodevalue(XDOMHandle *handle, STR *out);
KQ_EXPORT int U_xdom_getuserdata(XDOMHandle *handle, STR *out);
KQ_EXPORT int U_xdom_getnodetype(XDOMHandle *handle, int *out);
KQ_EXPORT int U_xdom_setnodevalue(XDOMHandle *handle, const STR *value);
/* On 0 the node keeps a copy of the data for as long as it lives. */
KQ_EXPORT int U_xdom_setuserdata(XDOMHandle *handle, const STR *data);
/* The tree changes: a non-empty XPath selects the target below the
 * handle's node (nothing selected: -1), an empty one makes the handle's
 * node the target; with copy set a deep clone of node is placed and node
 * stays where it was. */
KQ_EXPORT int U_xdom_remove(XDOMHandle *handle, const STR *xpath, const STR *namespaceMap, const STR *attribute,
                            XDOMHandle **out);
KQ_EXPORT int U_xdom_append(XDOMHandle *handle, const STR *xpath, const STR *namespaceMap, XDOMHandle *node,
                            int copy);
KQ_EXPORT int U_xdom_insert(XDOMHandle *handle, const STR *xpath, const STR *namespaceMap, XDOMHandle *node,
                            int copy);
KQ_EXPORT int U_xdom_replace(XDOMHandle *handle, const STR *xpath, const STR *namespaceMap, XDOMHandle *node,
                             int copy);
KQ_EXPORT int U_xdom_addchild(XDOMHandle *handle, const STR *xpath, const STR *namespaceMap, XDOMHandle *node,
                              int copy);
KQ_EXPORT int U_xdom_isdoc(XDOMHandle *handle);
/* Output kind 0: *text names the output file (placed); 1: *text receives
 * the library's text itself, owned by the handle until its next call (not
 * to be freed); 2: *document receives a new handle. */
KQ_EXPORT int U_xdom_transform(XDOMHandle *handle, const STR *styleSheet, int styleSheetKind, XDOMHandle **document,
                               STR *text, int outputKind);
KQ_EXPORT int U_xdom_validate(const STR *document, int documentKind, const STR *schema, int schemaKind,
                              const STR *namespaceSchemas);
KQ_EXPORT int U_xdom_validate_dom(XDOMHandle *handle, const STR *schema, int schemaKind,
                                  const STR *namespaceSchemas);
KQ_EXPORT int U_xdom_write_file(XDOMHandle *handle, const STR *fileName, const STR *options);
KQ_EXPORT int U_xdom_write_string(XDOMHandle *handle, STR *out, const STR *options);
/* The document a create-mode map builds, or null; the caller wraps it. */
KQ_EXPORT XDOMObject *U_xmap_todom(XMAPObject *map, const STR *options);
/* The library's last error: its code and a copy of its text; 0. */
KQ_EXPORT int U_xml_geterror(int *code, STR *text);

KQ_EXTERN_C_END

#endif
