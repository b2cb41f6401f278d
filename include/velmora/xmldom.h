/*
 * libxmldom.so: the XML document library's C interface.
 *
 * Shared contract of every routine here:
 *  - A handle (XDOMObject *) is either a document object, which owns its
 *    document, or a node object, which designates one node of a document
 *    object's document. Every new handle a routine returns belongs to the
 *    caller, who closes it with Q7_XDOMClose or Q7_XDOMCloseHandle; node
 *    handles are closed before (or never used after) their document.
 *  - A returned text stays owned by the handle it was asked of (its text
 *    slot) and is valid until the next routine that returns text for that
 *    handle, or until the handle is closed.
 *  - Failures are reported through the error store: a routine returns null
 *    or its status and leaves the code, the message text and the DOM status
 *    behind. The store belongs to the calling thread and only accumulates;
 *    the caller empties it with U_XMLResetErrMsg before each call.
 *  - Texts in and out are in the local code page (the locale's codeset, or
 *    the encodings of the option record the options callback returns).
 *  - No C++ exception leaves a routine.
 */
#ifndef VELMORA_XMLDOM_H
#define VELMORA_XMLDOM_H

#include "velmora/export.h"
#include "velmora/xmlconfig.h"

typedef struct XDOMObject XDOMObject;
typedef struct XMAPObject XMAPObject;

/* The six engine callbacks, in the order Q7_XMLInitial takes them. */
typedef void *(*XMLOpenDictionaryFn)(const char *fileName);
typedef int (*XMLReadDictionaryItemFn)(void *dictionary, const char *column, int *multivalued, char **conversion,
                                       int *conversionLength);
typedef void (*XMLCloseDictionaryFn)(void *dictionary);
typedef int (*XMLConvertValueFn)(const char *value, const char *conversion, char **result, int *resultLength,
                                 int direction);
typedef void (*XMLExtractValueFn)(const char *record, int field, int value, int subvalue, char **element,
                                  int *elementLength, int *valueMarks, int *subvalueMarks);
typedef XMLConfig *(*XMLGetOptionsFn)(void);

/* Codes of the error store the library and the engine record. */
enum {
  XDOM_E_PARSE_DOM = 1,
  XDOM_E_CREATE_DOCUMENT = 2,
  XDOM_E_OPEN_FOR_WRITE = 3,
  XDOM_E_WRITE_FILE = 4,
  XDOM_E_NO_DOCUMENT_FILE = 5,
  XDOM_E_READ_DENIED = 6,
  XDOM_E_NOT_REGULAR_FILE = 7,
  XDOM_E_NEED_DOCUMENT = 8,
  XDOM_E_NODE_TYPE = 9,
  XDOM_E_PATH_NOT_FOUND = 10,
  XDOM_E_DIRECTION = 11,
  XDOM_E_NO_SUCH_NODE = 12,
  XDOM_E_CHILD_INDEX = 13,
  XDOM_E_NO_ENCODING = 14,
  XDOM_E_NOTHING_TO_CLONE = 15,
  XDOM_E_TRANSFORM = 16,
  XDOM_E_INIT = 17,
  XDOM_E_NOT_ELEMENT = 18,
  XDOM_E_NO_PARENT = 19,
  XDOM_E_APPEND = 20,
  XDOM_E_INSERT = 21,
  XDOM_E_ADD_CHILD = 22,
  XDOM_E_REPLACE = 23,
  XDOM_E_REMOVE = 24,
  XDOM_E_TYPES_DIFFER = 25,
  XDOM_E_ATTRIBUTE_NAME = 26,
  XDOM_E_NO_ATTRIBUTE = 27,
  XDOM_E_NO_DATA = 28,
  XDOM_E_PARSE_ERROR = 29,
  XDOM_E_PARSE_FATAL = 30,
  XDOM_E_XPATH = 31,
  XDOM_E_XPATH_OTHER = 32,
  XDOM_E_XALAN_DOM = 33,
  XDOM_E_XALAN_OTHER = 34,
  XDOM_E_NAMESPACE_MAP = 35,
  XDOM_E_NO_DOCUMENT_NODE = 36,
  XDOM_E_WRITE_NODE_TYPE = 37,
  XDOM_E_EXCEPTION = 99,
  /* Mapping documents and the mapping object (shown with the map prefix). */
  XMAP_E_MISSING_ATTRIBUTE = 3001,
  XMAP_E_MISSING_ELEMENT = 3002,
  XMAP_E_OPTION_ATTRIBUTE = 3003,
  XMAP_E_NO_MEMORY = 3004,
  XMAP_E_WRITE_IN_READ_MODE = 3011,
  XMAP_E_READ_IN_CREATE_MODE = 3012,
  XMAP_E_NO_TABLE = 3013,
  XMAP_E_BAD_OPTION = 3014,
  XMAP_E_PREFIX_IGNORED = 3015,
  XMAP_E_TWO_PREFIXES = 3016,
  XMAP_E_EMPTY_PREFIX = 3017,
  XMAP_E_UNDECLARED_PREFIX = 3018,
  XMAP_E_TWO_EXTRACTIONS = 3019,
  XMAP_E_TWO_MAPS = 3020,
  XMAP_E_NO_PARENT_KEY = 3021,
  XMAP_E_NO_CHILD_KEY = 3022,
  XMAP_E_RELATED_TABLE = 3023,
  XMAP_E_IGNORE_AND_PREFIX = 3024,
  XMAP_E_SECOND_DEFAULT = 3025,
  XMAP_E_ILLEGAL_OPTION = 3026,
  XMAP_E_START_NOT_ROOTED = 3027,
  XMAP_E_START_ATTRIBUTE = 3028,
  XMAP_E_INVALID_PATH = 3029,
  XMAP_E_LOWEST_LEVEL_ONLY = 3030,
  XMAP_E_TOO_MANY_LEVELS = 3031,
  XMAP_E_NEST_OWN_MAP = 3033,
  XMAP_E_NEST_UNKNOWN_MAP = 3034,
  XMAP_E_NEST_NODE = 3035,
  XMAP_E_RELATION_TABLE = 3036,
  XMAP_E_GENERATED_KEY_DEFINED = 3037,
  XMAP_E_PARENT_KEY_UNDEFINED = 3038,
  XMAP_E_CHILD_KEY_DEFINED = 3039,
  XMAP_E_RELATION_ORDER = 3040,
  XMAP_E_GENERATED_ORDER_DEFINED = 3041,
  XMAP_E_ORDER_UNDEFINED = 3042,
  XMAP_E_OPEN_DICTIONARY = 3043,
  XMAP_E_VIRTUAL_FIELD = 3044,
  XMAP_E_NO_COLUMN = 3045,
  XMAP_E_DICTIONARY_INFO = 3046,
  XMAP_E_GENERATED_NOT_ID = 3047,
  XMAP_E_XFIELD = 3048,
  XMAP_E_NO_ID = 3050,
  XMAP_E_SAME_LOCATION = 3051,
  XMAP_E_NO_PARENT_RECORD = 3052,
  XMAP_E_NOT_MAPPING = 3053,
  XMAP_E_NOT_DOCUMENT = 3054,
  XMAP_E_EMPTY_MAP = 3055,
  XMAP_E_KEY_PATHS_DIFFER = 3056,
  XMAP_E_SECOND_ROOT = 3057,
  XMAP_E_READ_ONLY = 3058,
  XDOM_E_DOM_EXCEPTION = 1000, /* + the DOM exception code */
  XDOM_E_XML_EXCEPTION = 2000  /* + the XML exception code */
};

KQ_EXTERN_C_BEGIN

/* Library entry, callbacks and the error store. */
KQ_EXPORT int Q7_XMLInitial(XMLOpenDictionaryFn openDictionary, XMLReadDictionaryItemFn readDictionaryItem,
                            XMLCloseDictionaryFn closeDictionary, XMLConvertValueFn convertValue,
                            XMLExtractValueFn extractValue, XMLGetOptionsFn getOptions);
KQ_EXPORT int U_XMLPutErrMsgVar(int code, ...);
KQ_EXPORT void U_XMLResetErrMsg(void);
KQ_EXPORT const char *U_XMLGetErrMsg(void);
KQ_EXPORT int U_XMLGetErrCode(void);
KQ_EXPORT int U_XMLGetDOMStatus(void);

/* Documents. sourceKind nonzero: source is the XML text; 0: a file path. */
KQ_EXPORT XDOMObject *Q7_XDOMOpen(const char *source, int sourceKind);
KQ_EXPORT XDOMObject *Q7_XDOMCreateRoot(const XMLConfig *options);
KQ_EXPORT char *Q7_XDOMWrite(XDOMObject *handle, const XMLConfig *options, const char *fileName);
KQ_EXPORT int Q7_XDOMClose(XDOMObject *handle);
KQ_EXPORT int Q7_XDOMCloseHandle(XDOMObject *handle);
KQ_EXPORT int Q7_XDOMIsDoc(XDOMObject *handle);
KQ_EXPORT XDOMObject *Q7_XDOMGetOwnerDocument(XDOMObject *handle);

/* Creating, copying, placing and removing nodes. */
KQ_EXPORT XDOMObject *Q7_XDOMCreateNode(XDOMObject *handle, const char *name, const char *value, int type);
KQ_EXPORT XDOMObject *Q7_XDOMClone(XDOMObject *handle, int deep);
KQ_EXPORT XDOMObject *Q7_XDOMImportNode(XDOMObject *handle, XDOMObject *source, int deep);
KQ_EXPORT int Q7_XDOMAppend(XDOMObject *target, XDOMObject *node);
KQ_EXPORT int Q7_XDOMInsert(XDOMObject *target, XDOMObject *node);
KQ_EXPORT int Q7_XDOMAddChild(XDOMObject *parent, XDOMObject *node);
KQ_EXPORT int Q7_XDOMReplace(XDOMObject *oldNode, XDOMObject *newNode);
KQ_EXPORT XDOMObject *Q7_XDOMRemove(XDOMObject *handle, const char *attributeName);

/* Reading, changing and moving between nodes. */
KQ_EXPORT char *Q7_XDOMGetNodeName(XDOMObject *handle);
KQ_EXPORT char *Q7_XDOMGetNodeValue(XDOMObject *handle);
KQ_EXPORT int Q7_XDOMGetNodeType(XDOMObject *handle);
KQ_EXPORT XDOMObject *Q7_XDOMGetAttribute(XDOMObject *handle, const char *attributeName);
KQ_EXPORT int Q7_XDOMSetNodeValue(XDOMObject *handle, const char *value);
KQ_EXPORT int Q7_XDOMSetUserData(XDOMObject *handle, const char *data);
KQ_EXPORT char *Q7_XDOMGetUserData(XDOMObject *handle);
KQ_EXPORT XDOMObject *Q7_XDOMLocateNode(XDOMObject *handle, int direction, int childIndex, int nodeType);

/* XPath, XSLT and validation. */
KQ_EXPORT XDOMObject *Q7_XDOMLocate(XDOMObject *handle, const char *expression, const char *namespaceMap);
KQ_EXPORT char *Q7_XDOMEvaluate(XDOMObject *handle, const char *expression, const char *namespaceMap);
KQ_EXPORT void *Q7_XDOMTransform(XDOMObject *handle, const char *styleSheet, int styleSheetIsText, int outputKind,
                                 const char *outputFile);
KQ_EXPORT int Q7_XDOMValidate(const char *source, int sourceKind, const char *noNamespaceSchema,
                              const char *schemaLocations);

/* Mapping between XML documents and mark-delimited records. mode 0 reads
   every record of dataDocument at open; mode 3 collects records to build a
   document. Texts the object returns stay owned by it until it is closed. */
enum { XMAP_MODE_READ = 0, XMAP_MODE_CREATE = 3 };
enum { XMAP_OPTION_CASCADE = 1, XMAP_OPTION_NULL = 2, XMAP_OPTION_EXIST_RECORD = 3 };
enum { XMAP_READ_END = 100 };
KQ_EXPORT XMAPObject *Q7_XMAPOpen(XDOMObject *dataDocument, XDOMObject *mappingDocument, char **firstTable,
                                  int fieldMark, int valueMark, int subvalueMark, int nullMark, int mode);
KQ_EXPORT int Q7_XMAPReadNext(XMAPObject *map, const char *tableName, char **record);
KQ_EXPORT int Q7_XMAPWriteNext(XMAPObject *map, const char *tableName, const char *record, int length);
KQ_EXPORT XDOMObject *Q7_XMAPToDOM(XMAPObject *map, const XMLConfig *options);
KQ_EXPORT int Q7_XMAPSetOption(XMAPObject *map, int option, int value);
KQ_EXPORT int Q7_XMAPGetInfo(XMAPObject *map, char **info);
KQ_EXPORT void Q7_XMAPClose(XMAPObject *map);

KQ_EXTERN_C_END

#endif
