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

KQ_EXPORT XMLPreparedDocument *U_xml_prepared_add(XDOMHandle *document, const char *name);
KQ_EXPORT XMLPreparedDocument *U_xml_prepared_find(const char *name);
KQ_EXPORT void U_xml_prepared_remove(XMLPreparedDocument *entry);

KQ_EXTERN_C_END

#endif
