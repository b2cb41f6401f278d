/*
 * The session's XML options: the option record the XML document library
 * reads (XMLConfig, velmora/xmlconfig.h), the defaults of the query XML
 * output (XMLMapOptions), the "xmlconfig" files both are loaded from, and
 * the option strings of XMLSetOptions, XMLGetOptions and XMLGetOptionValue.
 *
 * Read-back texts are written into one session buffer that grows as
 * needed; every read-back call overwrites it.
 */
#ifndef VELMORA_XMLOPTIONS_H
#define VELMORA_XMLOPTIONS_H

#include <stddef.h>
#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/xmlconfig.h"

/* XMLMapOptions flags. */
#define XMLMAP_HIDEMV 0x20u
#define XMLMAP_HIDEMS 0x40u
#define XMLMAP_HIDEROOT 0x80u
#define XMLMAP_COLLAPSEMV 0x100u
#define XMLMAP_COLLAPSEMS 0x400u
#define XMLMAP_ROOT_SET 0x800u
#define XMLMAP_RECORD_SET 0x1000u
#define XMLMAP_TARGET_SET 0x2000u
#define XMLMAP_ENCODE_SET 0x4000u
#define XMLMAP_NAMESPACE_SET 0x8000u

/* XMLMapOptions given bits: which keys were given. */
#define XMLMAP_GIVEN_MATCHELEMENT 0x1u
#define XMLMAP_GIVEN_SCHEMATYPE 0x2u
#define XMLMAP_GIVEN_ELEMENTMODE 0x4u
#define XMLMAP_GIVEN_ENCODE 0x8u
#define XMLMAP_GIVEN_ROOT 0x10u
#define XMLMAP_GIVEN_RECORD 0x20u
#define XMLMAP_GIVEN_HIDEMV 0x40u
#define XMLMAP_GIVEN_HIDEMS 0x80u
#define XMLMAP_GIVEN_COLLAPSEMV 0x100u
#define XMLMAP_GIVEN_COLLAPSEMS 0x200u
#define XMLMAP_GIVEN_HIDEROOT 0x400u
#define XMLMAP_GIVEN_TARGET 0x800u
#define XMLMAP_GIVEN_XMLNS 0x1000u
#define XMLMAP_GIVEN_EMPTYATTRIBUTE 0x8000u

/* XMLMapOptions schema types. */
#define XMLMAP_SCHEMA_REF 0x1u
#define XMLMAP_SCHEMA_INLINE 0x2u
#define XMLMAP_SCHEMA_TYPE 0x4u

/* The longest text a field takes (the field holds one more byte). */
#define XMLCONFIG_ENCODING_MAX 31
#define XMLMAP_TEXT_MAX 127

typedef struct XMLMapOptions {
  uint32_t flags;
  uint32_t given;
  uint32_t schema_type;
  int32_t element_mode;
  int32_t match_element;
  int32_t empty_attribute;
  char record[128];
  char root[128];
  char target[128];
  char ns_prefix[128];
  char ns_uri[128];
  char encode[128];
} XMLMapOptions;

#ifdef __cplusplus
static_assert(sizeof(XMLMapOptions) == 792, "the query XML defaults record is 792 bytes");
#endif

KQ_EXTERN_C_BEGIN

/* Loads the home's and then the account's "xmlconfig"; 0, or -1 when
 * either file could not be read or has a bad line. report nonzero also
 * records each problem in the XML library's error store. */
KQ_EXPORT int U_load_xmlconfig(int report);

/* The options callback of the XML library: the record in force. */
KQ_EXPORT XMLConfig *U_xml_get_options(void);

/* XMLSetOptions, XMLGetOptions, XMLGetOptionValue. A read-back's out
 * points into the session's read-back buffer. */
KQ_EXPORT int U_xml_setoptions(const STR *text);
KQ_EXPORT int U_xml_getoptions(STR *out, const STR *separator);
KQ_EXPORT int U_xml_getoptionvalue(const STR *key, STR *out);

/* Applies an option string to a copy of the record in force (result). */
KQ_EXPORT int U_xmlconfig_apply_options(const STR *text, XMLConfig *result);
KQ_EXPORT void U_xmlconfig_defaults(XMLConfig *config);
KQ_EXPORT void U_xmlconfig_copy(const XMLConfig *source, XMLConfig *destination);

/* One "key = value" entry: 0 taken or ignored, -1 bad key (copied into
 * bad_key), -2 bad value (copied into bad_value); the buffers are cut to
 * their sizes. */
KQ_EXPORT int U_xmlconfig_parse_line(const char *entry, XMLConfig *config, char *bad_key, size_t bad_key_size,
                                     char *bad_value, size_t bad_value_size, XMLMapOptions *map);
/* Reads one xmlconfig file into config and map; 0, or -1/-2 for its first
 * bad line, or -1 when it exists but cannot be opened. */
KQ_EXPORT int U_xmlconfig_read_file(const char *path, const char *shown_name, int report, XMLConfig *config,
                                    XMLMapOptions *map);

/* The newline characters the record in force names; null for none (the
 * caller uses its own default). */
KQ_EXPORT const char *U_xml_newline(void);

KQ_EXPORT void U_xmlmap_defaults(XMLMapOptions *map);
KQ_EXPORT XMLMapOptions *U_xmlmap_current(void);
KQ_EXPORT void U_xmlmap_copy(const XMLMapOptions *source, XMLMapOptions *destination);
KQ_EXPORT void U_xmlmap_reset(void);
KQ_EXPORT void U_xmlmap_set(const XMLMapOptions *map);
KQ_EXPORT void U_xmlmap_merge(XMLMapOptions *destination, const XMLMapOptions *source);

KQ_EXTERN_C_END

#endif
