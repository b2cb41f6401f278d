/*
 * Query XML output (TOXML): the writer that produces every character of a
 * TOXML report, the process-wide map state its output depends on, and the
 * map file parser that fills that state from a record of the account's
 * "&XML&" file or from the system default map "Q7XMLOUT.map" of the home's
 * "&XML&" file.
 *
 * Shared contract of the family:
 *   - One TOXML statement is written at a time in a process: the writer's
 *     state and the map state are process-wide and unguarded.
 *   - Nodes, escaped texts and the writer's line buffers come from the
 *     expression arena (velmora/expbuf.h) and go back with it; nothing here
 *     frees them.
 *   - Texts the map state hands out (names, namespaces, map entry values)
 *     belong to the state and stay valid until its next reset.
 *   - A descriptor of 0 is the statement's print channel (or the capture
 *     buffers while capture is on); any other is the output file.
 *   - The map routines report their problems as warnings (messages 100032
 *     to 100107) and return -1; nothing here raises a fatal error.
 */
#ifndef VELMORA_QUERY_XML_H
#define VELMORA_QUERY_XML_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN

/* The characters an element or attribute writes in numeric form. */
typedef struct XMLEscapeList {
  int32_t count;
  const int32_t *codes;
} XMLEscapeList;

struct XMLAttrNode;

/* Value kinds of an element. */
#define XMLNODE_ONCE 's'          /* occurs once (the record element, mapped single values) */
#define XMLNODE_SINGLE 'S'        /* single-valued */
#define XMLNODE_MULTI 'M'         /* multi-valued group */
#define XMLNODE_SUBVALUED 'm'     /* sub-valued group */

/* An element of an output tree (XMLNewElemNode, zeroed). */
typedef struct XMLElemNode {
  STR value; /* text content, not yet escaped */
  STR name;  /* as written, with its namespace prefix; never escaped */
  const XMLEscapeList *escape;
  uint16_t map_mark;
  uint16_t kind;
  int16_t indent;
  uint16_t mixed;
  uint16_t schema_mark;
  uint16_t hidden;
  uint16_t repeat;
  uint16_t qualified;
  uint32_t column_type[4];
  struct XMLElemNode *parent;
  struct XMLElemNode *next;
  struct XMLElemNode *child;
  struct XMLAttrNode *attr;
} XMLElemNode;

/* An attribute (XMLNewAttrNode, zeroed). */
typedef struct XMLAttrNode {
  STR value;
  STR name;
  const XMLEscapeList *escape;
  int32_t required;
  uint32_t column_type[4];
  XMLElemNode *owner;
  struct XMLAttrNode *next;
} XMLAttrNode;

/* ---- The writer ---- */

/* The element stack holds this many open elements. */
#define XML_STACK_SLOTS 15
/* The standard line buffer's size. */
#define XML_LINE_BUFFER 4096
/* Open flags of the output files: write-only, created, truncated. */
#define XML_OUTFILE_FLAGS 0x301
/* The longest path of an output file. */
#define XML_OUTFILE_PATH_MAX 255

void XMLInitStack(void);
void XMLResetStack(void);
/* The TO file: its descriptor, or -1. */
int XMLOpenOutFile(STR name, const char *extension, int flags);
void XMLOutput(int32_t length, const char *text, int fd);
/* Writes what XMLOutput gathered for a file; before the file is closed. */
void XMLFlushOutput(void);
void XMLNewline(int fd);
/* The newline text from the XML option record's out-newline setting. */
KQ_EXPORT void XMLSetNewline(void);
/* The newline text in force (NUL-terminated). */
const char *XMLNewlineText(void);
void XMLGrowBuffer(int32_t size);
void XMLRestoreBuffer(void);
/* Takes a fresh standard line buffer from the arena (each document does). */
void XMLNewLineBuffer(void);
void XMLWriteHeader(STR root, int fd, uint32_t options, STR base);
void XMLEndElement(int indent, int fd);
void XMLEndEmptyElement(int fd);
void XMLPushElement(XMLElemNode *node);
XMLElemNode *XMLPopElement(void);
void XMLStartElement(XMLElemNode *node, int fd);
int XMLWriteAttributes(XMLAttrNode *first, int fd);
void XMLCloseStartTag(int fd);
int XMLWriteContent(XMLElemNode *node, int fd);
void XMLWriteTree(XMLElemNode *first, int fd);
void XMLEscape(STR *text, const XMLEscapeList *list);
/* The encoding name of the declaration under NLS (KQfree it). */
STR XMLDeclEncoding(void);

XMLElemNode *XMLNewElemNode(void);
XMLAttrNode *XMLNewAttrNode(void);
void XMLAddChild(XMLElemNode *parent, XMLElemNode *child);
void XMLAddAttribute(XMLElemNode *element, XMLAttrNode *attribute);
XMLElemNode *XMLLastChild(XMLElemNode *element);

/* The DTD and schema flags: while either is set and capture is on, output
 * goes to the schema buffer. */
void XMLSetDTDFlag(int on);
void XMLSetSchemaFlag(int on);

/* Capture (XMLExecute): XMLCaptureStart switches it on with two empty
 * buffers; XMLCaptureStop switches it off and hands the document and
 * schema texts over (KQfree them). */
void XMLCaptureStart(void);
void XMLCaptureStop(STR *document, STR *schema);
int XMLCapturing(void);

/* ---- The map state ---- */

/* TOXML option bits of a query block (velmora/query_block.h QB_XML_*) the
 * map state acts on, and the one it writes. */
#define XMLOPT_ELEMENTS 0x02u
#define XMLOPT_WITHDTD 0x04u
#define XMLOPT_WITHSCHEMA 0x08u
#define XMLOPT_MAPPING 0x20u
#define XMLOPT_TO 0x40u
#define XMLOPT_SCHEMAONLY 0x100u
#define XMLOPT_MATCHELEMENT 0x200u

/* Schema flags of the map state. */
#define XMLSCHEMA_REF 0x01u
#define XMLSCHEMA_INLINE 0x02u
#define XMLSCHEMA_TYPE 0x04u
#define XMLSCHEMA_WANTED 0x08u
#define XMLSCHEMA_ELEMENT_QUALIFIED 0x80u
#define XMLSCHEMA_ATTRIBUTE_QUALIFIED 0x100u

/* Namespace flags of the map state. */
#define XMLNS_DECLARED 0x01u
#define XMLNS_TARGET_IS_PREFIXED 0x02u
#define XMLNS_SCHEMA_SET_UP 0x04u

/* Sizes of the per-column and per-association tables. */
#define XMLMAP_COLUMNS 1000
#define XMLMAP_ASSOCIATIONS 256

void XMLMapReset(uint32_t options);
int XMLUseDefaultMap(void);
void XMLSetOutputFlags(uint32_t options);
void XMLClearOptions(void);
void XMLCollectOption(int32_t length, const char *value, const char *name);
void XMLMapApplyOptions(void);
void XMLMapRootMode(void);
/* The root name; qualified with the namespace prefix as a new text. */
const char *XMLRootName(int qualify);
void XMLWriteNamespaceAttlist(int fd);
void XMLWriteRootNamespaces(int fd);
void XMLSetupSchemaNamespace(void);
void XMLWriteSchemaNamespaces(int fd);

int XMLMapHasRoot(void);
int XMLMapHasRecord(void);
const char *XMLMapRecordName(void);
void XMLSetRecordName(int32_t length, const char *text);
void XMLSetRootName(const char *text);
int XMLFieldIsElement(int i);
void XMLSetFieldMode(int i, int attribute);
int XMLFieldHasTM(int i);
void XMLSetFieldHasTM(int i, unsigned char byte);
int XMLHasMVGroupName(int i);
int XMLHasMSGroupName(int i);
const char *XMLMVGroupName(int i);
const char *XMLMSGroupName(int i);
void XMLSetMVGroupName(int i, const char *name);
void XMLSetMSGroupName(int i, const char *name);
STR XMLAssocMVName(int a);
STR XMLAssocMSName(int a);
void XMLSetAssocMVName(int a, int32_t prefix_length, const char *prefix, const char *name);
void XMLSetAssocMSName(int a, int32_t prefix_length, const char *prefix, const char *name);
void XMLSetAssocHideMV(int a, int on);
void XMLSetAssocHideMS(int a, int on);
int XMLAssocHideMV(int a);
int XMLAssocHideMS(int a);
int XMLHideMV(void);
int XMLHideMS(void);
int XMLCollapseMV(void);
int XMLCollapseMS(void);
int XMLHideRoot(void);
void XMLClearHide(void);
void XMLClearCollapseMV(void);
void XMLClearCollapse(void);
int XMLMapFromFile(void);
int XMLDTDWanted(void);
int XMLSchemaWanted(void);
int XMLSchemaStyle(void);
int XMLElementFormQualified(void);
int XMLAttributeFormQualified(void);
uint32_t XMLNamespaceFlags(void);
const char *XMLTargetNamespace(void);
const char *XMLDefaultNamespace(void);
const char *XMLNamespacePrefix(void);
const char *XMLNamespaceURI(void);
int XMLMatchElement(void);
int XMLEmptyAttribute(void);
int XMLAttributeMode(void);
int XMLUseUnderscore(void);
uint32_t XMLSchemaFlags(void);
/* The document-wide encode list: its text (length in *length). */
const char *XMLMapEncode(int32_t *length);

/* ---- The map file ---- */

/* The entries of a map text; every text belongs to the map state. */
typedef struct XMLMapEntry {
  const char *file;
  const char *field;
  const char *map_to;
  const char *namespace_prefix;
  const char *namespace_uri;
  const char *namespace_attr;
  const char *type;
  const char *association_mv;
  const char *association_ms;
  const char *format;
  const char *conv;
  const char *encode;
  const char *treated_as;
  unsigned char hidemv;
  unsigned char hidems;
  unsigned char hastm;
} XMLMapEntry;

/* The element stack of the map parser holds this many open elements. */
#define XMLMAP_STACK_DEPTH 10
/* The system default map's record in the home's "&XML&" file. */
#define XMLMAP_DEFAULT_RECORD "Q7XMLOUT.map"

int XMLLoadQueryMap(uint32_t options, int32_t length, const char *name);
KQ_EXPORT int XMLReadQ7XMLOUTMap(void);
int XMLReadMapRecord(int32_t length, const char *name);
/* Parses a map text given by the caller (the state keeps a copy). */
int XMLMapParseText(int32_t length, const char *text);
int XMLMapParse(void);
int XMLMakeName(char *text, int32_t length);
int XMLMapFindEntry(const char *file, const char *field);
int XMLMapEntryHas(int index);
const char *XMLMapEntryValue(int index);
int XMLMapEntryFlag(int index);
int XMLMapEntryCount(void);
const XMLMapEntry *XMLMapEntryAt(int index);
void XMLMapTakeDefaults(void);
void XMLMapSaveDefaults(void);

KQ_EXTERN_C_END

#endif
