/*
 * The engine's services to the XML document library and its wrappers of
 * the library's map routines: the six callbacks handed to Q7_XMLInitial,
 * the account's "&XML&" directory file, and the map open, read, write,
 * option, information and close calls, each of which empties the library's
 * error store first so that it describes that call only.
 *
 * Texts the wrappers return in a STR are new copies (NUL after their
 * bytes, not counted) that the caller frees with KQfree.
 */
#ifndef VELMORA_XMLENGINE_H
#define VELMORA_XMLENGINE_H

#include "velmora/export.h"
#include "velmora/fdesc.h"
#include "velmora/kqstr.h"
#include "velmora/xmldom.h"

KQ_EXTERN_C_BEGIN

/* The callbacks, in the order Q7_XMLInitial takes them (the sixth is
 * U_xml_get_options, velmora/xmloptions.h). */
KQ_EXPORT void *U_xml_cb_opendict(const char *file);
KQ_EXPORT int U_xml_cb_readdict(void *dict, const char *column, int *multivalued, char **conversion,
                                int *conversionLength);
KQ_EXPORT void U_xml_cb_closedict(void *dict);
KQ_EXPORT int U_xml_cb_convert(const char *value, const char *code, char **result, int *resultLength,
                               int direction);
KQ_EXPORT void U_xml_cb_extract(const char *record, int field, int value, int subvalue, char **element,
                                int *elementLength, int *valueMarks, int *subvalueMarks);

/* Hands the callbacks to the library once per session; 0. */
KQ_EXPORT int U_xml_register(void);
/* 1 once the callbacks are with the library. */
KQ_EXPORT int U_xml_callbacks_registered(void);
KQ_EXPORT void U_xml_set_registered(void);

KQ_EXPORT int U_xmap_open(XDOMObject *data, XDOMObject *map, XMAPObject **out, char **info, int mode);
KQ_EXPORT int U_xmap_close(XMAPObject *map);
KQ_EXPORT int U_xmap_readnext(XMAPObject *map, const STR *table, STR *record);
KQ_EXPORT int U_xmap_writenext(XMAPObject *map, const STR *table, const STR *record);
KQ_EXPORT int U_xmap_setoption(XMAPObject *map, int option, int value);
KQ_EXPORT int U_xmap_getinfo(XMAPObject *map, STR *info);
KQ_EXPORT int U_xml_get_errtext(STR *out);

/* The account's "&XML&" directory file. */
KQ_EXPORT int U_xml_open_xmldir(fdesc *fd);
KQ_EXPORT void U_xml_create_xmldir(void);
/* Its path (KQfree it), or null; with mustExist the record name must be a
 * non-empty record of it. */
KQ_EXPORT char *U_xml_xmldir_path(const char *name, int mustExist);

KQ_EXTERN_C_END

#endif
