/*
 * The engine's records behind BASIC values that hold XML documents and
 * nodes (type 17) and map records (type 18), the document sources, and the
 * documents PREPARE.XML keeps for the session.
 */
#ifndef VELMORA_XMLHANDLES_H
#define VELMORA_XMLHANDLES_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/xmldom.h"

/* One XML document or node: a document when owner is null. */
typedef struct XDOMHandle {
  int32_t holder_count;
  void *holders;               /* holder list, newest first */
  void *map_handles;           /* documents: map handles over this document */
  XDOMObject *object;          /* the library object, owned */
  struct XDOMHandle *next;     /* next document, or next node of the owner */
  struct XDOMHandle *nodes;    /* documents: the node handles made from it */
  struct XDOMHandle *owner;    /* nodes: the document they came from */
} XDOMHandle;

/* The records an XML map yields (type 18); the first two fields are those
 * of XDOMHandle. */
typedef struct XMAPHandle {
  int32_t holder_count;
  void *holders;
  XMAPObject *object;      /* the library object, owned */
  XDOMHandle *document;    /* the map document it is linked to, or null */
  struct XMAPHandle *next; /* next map handle of that document */
} XMAPHandle;

/* A document PREPARE.XML keeps under a name. */
#define XML_PREPARED_NAME_MAX 131
typedef struct XMLPreparedDocument {
  XDOMHandle *document;
  char name[XML_PREPARED_NAME_MAX + 1];
  struct XMLPreparedDocument *previous;
  struct XMLPreparedDocument *next;
} XMLPreparedDocument;

KQ_EXTERN_C_BEGIN

/* Parses a document: kind 0 names a file (looked up in "&XML&" first),
 * any other kind gives the XML text itself. 0 and a new handle (KQfree it
 * after U_xdom_close_object), or -1 and a null handle. */
KQ_EXPORT int U_xdom_open(const STR *source, int kind, XDOMHandle **out);
KQ_EXPORT int U_xdom_close_object(XDOMHandle *handle);
/* 0, or -1 with library error 5 (missing), 7 (not a regular file) or 6
 * (not readable) recorded for the path. */
KQ_EXPORT int U_xml_check_file(const char *path);

/* Holders: the BASIC value descriptors that hold a handle (XDOMHandle or
 * XMAPHandle). Dropping the last holder of a document releases its map
 * handles, then its node handles, then the document; every variable that
 * still held any of them reads as unassigned. */
struct vdesc;
KQ_EXPORT int U_xml_add_holder(void *handle, struct vdesc *holder);
KQ_EXPORT int U_xml_drop_holder(void *handle, struct vdesc *holder);
KQ_EXPORT void U_xdom_list_add(XDOMHandle *doc);
KQ_EXPORT void U_xdom_list_remove(XDOMHandle *doc);
KQ_EXPORT void U_xdom_add_xmap(XDOMHandle *doc, XMAPHandle *map);
KQ_EXPORT void U_xdom_remove_xmap(XDOMHandle *doc, XMAPHandle *map);
KQ_EXPORT void U_xdom_attach_node(XDOMHandle *source, XDOMHandle *node);
KQ_EXPORT void U_xdom_detach_node(XDOMHandle *source, XDOMHandle *node);
KQ_EXPORT int U_xmap_release(void *map, struct vdesc *holder);
KQ_EXPORT int U_xdom_release_node(XDOMHandle *node, struct vdesc *holder);
KQ_EXPORT int U_xdom_release(void *handle, struct vdesc *holder);
/* 1 when a holder of a live handle lies at an address from lo to hi. */
KQ_EXPORT int U_xml_held_in_range(const void *lo, const void *hi);

KQ_EXPORT XMLPreparedDocument *U_xml_prepared_add(XDOMHandle *document, const char *name);
KQ_EXPORT XMLPreparedDocument *U_xml_prepared_find(const char *name);
KQ_EXPORT void U_xml_prepared_remove(XMLPreparedDocument *entry);

KQ_EXTERN_C_END

#endif
