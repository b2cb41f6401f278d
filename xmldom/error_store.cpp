// The error store: the code of the last error, the DOM status and the text
// of every error recorded since the last reset, built from the message
// table. The store belongs to the calling thread, so that sessions that run
// on threads of one process never read each other's failures.
#include "xmldom_internal.h"

#include <cstdarg>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <iterator>

namespace velmora::xmldom {
namespace {

// Recorded text piles up in one buffer of this size, so reading it back needs no allocation, and
// one byte is kept for the NUL, which leaves 4095 characters.
constexpr std::size_t kMessageSize = 4096; // the message text, NUL included
// Once the store holds 4085 characters, a further text is dropped whole; a text that starts below
// that mark may still, together with its prefix, run on to character 4095.
constexpr int kRoomLimit = 4085;           // a new text must be shorter than 4085 - length
// These 25 characters take up space in the store, but the room that append() works out for the
// message itself does not allow for them, which is why append() limits the copy a second time.
constexpr char kMapPrefix[] = "Q7XMAP/Q7XML_extraction: ";

// The conversions in a format fix what a caller must pass after the code, in order and type: code
// 29 needs a string, two ints and a string. Nothing checks this at the call, because the arguments
// travel as a va_list.
struct Message {
  int code;
  const char *format;
};

// Searched in order; code 1000 stands for the DOM exceptions, 2000 for the
// XML exceptions.
constexpr Message kMessages[] = {
    {1, "A DOM error occured during parsing.\n"},
    {2, "Failed to create a new empty document.\n"},
    {3, "Failed to open XML document file '%s' for writing.\n"},
    {4, "Failed to write XML document file '%s'.\n"},
    {5, "The document named '%s' did not exist.\n"},
    {6, "Read permission was denied on the document named '%s'.\n"},
    {7, "The path named '%s' was not a regular file.\n"},
    {8, "A DOM document is required to create a new node.\n"},
    {9, "Invalid node type '%d' was passed in.\n"},
    {10, "The location path '%s' was not found.\n"},
    {11, "Invalid node direction code '%d' was passed in.\n"},
    {12, "No such node was found.\n"},
    {13, "Invalid child index '%d' was passed in.\n"},
    {14, "No encoding was defined on the dom.\n"},
    {15, "No node was to be duplicated.\n"},
    {16, "DOM transform error: %s\n"},
    {17, "DOM initialization failed.\n"},
    {18, "The type of parent node was wrong. Element node was expected.\n"},
    {19, "Parent node was expected.\n"},
    {20, "Node append operation failed.\n"},
    {21, "Node insert operation failed.\n"},
    {22, "Node addchild operation failed.\n"},
    {23, "Node replace operation failed.\n"},
    {24, "Node removing operation failed.\n"},
    {25, "The node types didn't match.\n"},
    {26, "The attribute name was invalid.\n"},
    {27, "The attribute by name '%s' didn't exist.\n"},
    {28, "No requested data was available.\n"},
    {99, "Exception happened in function %s\n"},
    {29, "Error at file '%s', line %d, column %d. Message: %s\n"},
    {30, "Fatal error at file '%s', line %d, column %d. Message: %s\n"},
    {31, "%s - %s\n"},
    {32, "XPath Exception: no details\n"},
    {33, "XalanDOM exception: exception code: %d\n"},
    {34, "Xalan exception: no details\n"},
    {35, "Bad namespace map:'%s'\n"},
    {36, "No DOCUMENT_NODE type node exists in the DOM tree.\n"},
    {37, "XDOMWrite doesn't support this node type: %d.\n"},
    {38, "Invalid XML config key: '%s'.\n"},
    {39, "Invalid XML config value: '%s'.\n"},
    {40, "Invalid XML config format: '%s'.\n"},
    {41, "Invalid XML config key '%s' at line %d in xmlconfig file(%s).\n"},
    {42, "Invalid XML config value '%s' at line %d in xmlconfig file(%s).\n"},
    {43, "Invalid XML config format '%s' at line %d in xmlconfig file(%s).\n"},
    {44, "Open xmlconfig file (%s) failed (error code: %d).\n"},
    {45, "Missing schema file for namespace '%s' in the namespace schemas argument.\n"},
    {46, "Schema file '%s' in the namespace schemas argument is not accessible.\n"},
    {2000, "An XML exception occured. Message: %s\n"},
    {1000, "A DOM exception occured in function %s, DOM Exception code: %d"},
    {3001, "Missing attribute %s in %s.\n"},
    {3002, "Missing element %s in %s.\n"},
    {3003, "Must have %s attribute in %s option.\n"},
    {3004, "Failed when malloc some space.\n"},
    {3011, "Cannot write the record into the XMAP dataset opened for reading.\n"},
    {3012, "Cannot read the record from the XMAP dataset opened with XML_CREATE mode.\n"},
    {3013, "Cannot find the table or map named as %s.\n"},
    {3014, "Illegal option set.\n"},
    {3015, "XPATH cannot use NameSpace qualify when <IgnoreNameSpace> is defined.\n"},
    {3016, "Illegal use of NameSpace in xpath (%s), more than one namespace apply on one element.\n"},
    {3017, "Illegal use of NameSpace in xpath (%s), zero length namespace is not allowed.\n"},
    {3018, "Cannot find the dinfination for NameSpace %s.\n"},
    {3019, "Too many <Q7XML_extraction>s in the extraction file.\n"},
    {3020, "Too many <Q7XMAP>s in the Q7XMAP file\n"},
    {3021, "Missing <MapParentKey> in <RelatedTable>.\n"},
    {3022, "Missing <MapChildKey> in <RelatedTab>.\n"},
    {3023, "Cannot find the map for table %s which is referenced in <RelatedTable>.\n"},
    {3024, "Cannot define both <IgnoreNameSpace> and regular <NameSpace> in one MAP.\n"},
    {3025, "Redefine the default NameSpace in <NameSpace> option.\n"},
    {3026, "Illegal option %s in MAP.\n"},
    {3027, "xpath for start must start from '/' root.\n"},
    {3028, "Cannot reference the @attribute in the start path.\n"},
    {3029, "Invalid xpath %s (from %s) for %s %s.\n"},
    {3030, "@attribute, text() and xmldata() can only appear in the lowest lever of xpath.\n"},
    {3031, "Too much ',' in the xpath.\n"},
    {3032, "Too much '/' in the xpath.\n"},
    {3033, "<TableMap> for %s in <TABLECLASSMAP> %s cannot refrence own map.\n"},
    {3034, "Cannot find the map name '%s' referenced in the <TableMap> in %s.\n"},
    {3035, "Node path %s defined in <TableMap> for map %s is different than the <StartNode> %s in the "
           "<TABLECLASSMAP> for same map.\n"},
    {3036, "Cannot find the table name '%s' referenced in the <RelatedTable> map.\n"},
    {3037, "Generated <MapParentKey> %s in <RelatedTable> is already defined in <TABLECLASSMAP> %s.\n"},
    {3038, "<MapParentKey> %s in <RelatedTable> has to be defined in the <TABLECLASSMAP> %s.\n"},
    {3039, "<MapChildKey> %s in <RelatedTable> is already defined in <TABLECLASSMAP> %s.\n"},
    {3040, "<MapParentKey> %s from table %s in <RelatedTable> should be MapChildKey according to the relationship "
           "of the tables.\n"},
    {3041, "Genereated ORDER COLUMN %s has defined in this table before.\n"},
    {3042, "Regular ORDER COLUMN %s has to be defined in this table before.\n"},
    {3043, "Unable to open the dictionary for file %s.\n"},
    {3044, "Column %s in file %s is a virtual field.\n"},
    {3045, "Cannot find column %s in file %s.\n"},
    {3046, "Cannot get the dictionary infomation for column %s of file %s.\n"},
    {3047, "Column name %s defined by <Column> in <GenerateID> for table %s is not the ID.\n"},
    {3048, "XFILED %s defined in <GenerateID> for table %s is not in the dictionary.\n"},
    {3050, "Must have an ID mapping for table %s.\n"},
    {3051, "Column %s and Column %s are at the same location in table %s.\nCannot defined map for both of them.\n"},
    {3052, "Cannot find the 'parent record' associated to current record.\n"},
    {3053, "Illegal Q7XMAP file, missing the <Q7XMAP> or <Q7XML_extraction>.\n"},
    {3054, "Q7XMAP file must a primary DOM document.\n"},
    {3055, "Illegal Q7XMAP file, no content in <Q7XMAP>.\n"},
    {3056, "Foreign Keys for table %s have different multi value path.\n"},
    {3057, "Cannot have more than one root element.\n"},
    {3058, "Illegal operation on read-only XMAP file.\n"},
    {3059, "Illegal operation on write-only XMAP file.\n"},
    {4001, "Element %s has a duplicate attribute %s.\n"},
    {4002, "%s\n"},
    {4003, "Schema: global element: '%s' declared more than once.\n"},
};
// Stops the build when an entry is added or dropped without this count being changed as well.
static_assert(std::size(kMessages) == 104, "the message table has 104 entries");

// The DOM exception texts, by DOM exception code 1 to 16.
constexpr const char *kDomExceptionTexts[] = {
    "Index or size is negative, or greater than the allowed value",
    "The specified range of text does not fit into a DOMString",
    "Any node is inserted somewhere it doesn't belong",
    "A node is used in a different document than the one that created it (that doesn't support it)",
    "An invalid or illegal character is specified, such as in a name",
    "Data is specified for a node which does not support data",
    "An attempt is made to modify an object where modifications are not allowed",
    "An attempt is made to reference a node in a context where it does not exist",
    "The implementation does not support the requested type of object or operation",
    "An attempt is made to add an attribute that is already in use elsewhere",
    "An attempt is made to use an object that is not, or is no longer, usable",
    "An invalid or illegal string is specified",
    "An attempt is made to modify the type of the underlying object",
    "An attempt is made to create or change an object in a way which is incorrect with regard to namespaces",
    "A parameter or an operation is not supported by the underlying object",
    "A call to a method such as insertBefore or removeChild would make the Node invalid with respect to "
    "\"partial validity\", this exception would be raised and the operation would not be done.",
};

// Text accumulates over several errors while code keeps just the latest one. Between calls, length
// equals the string length of text, stays at or below 4095, and text[length] is the NUL. Recording
// an error leaves dom_status alone; it changes through set_dom_status().
struct ErrorStore {
  int code = 0;
  int dom_status = 0;
  char text[kMessageSize] = {};
  std::size_t length = 0;
};

// The store is built on a thread's first call, zeroed and with an empty text, so the getters also
// work before any error was recorded. An error recorded on one thread cannot be read from another.
ErrorStore &store() {
  thread_local ErrorStore s;
  return s;
}

// Takes a key from key_of(), not a raw code: 1003 has no entry of its own and would come back as
// null.
const char *format_of(int key) {
  for (const Message &m : kMessages)
    if (m.code == key)
      return m.format;
  // An unlisted key is no failure; record_error_v() then composes a generic text that carries the
  // number.
  return nullptr;
}

// The lookup key of a code: the two exception ranges share one entry each.
int key_of(int code) {
  // For example, 1003 becomes 1000 and 2005 becomes 2000, while 3001 and 27 pass through
  // unchanged. The offset is lost here, so record_error_v() works it out again from the full code.
  if (code >= XDOM_E_DOM_EXCEPTION && code < XDOM_E_XML_EXCEPTION)
    return XDOM_E_DOM_EXCEPTION;
  if (code >= XDOM_E_XML_EXCEPTION && code < 3000)
    return XDOM_E_XML_EXCEPTION;
  return code;
}

// Appends the composed text (and its prefix) to the store, cut so that the
// text never holds more than kMessageSize - 1 characters.
void append(ErrorStore &s, const char *prefix, const char *composed) {
  // Signed on purpose: length can reach 4095, which gives -10 here, whereas an unsigned difference
  // would wrap to a huge room and defeat the test below.
  const long room = kRoomLimit - static_cast<long>(s.length);
  if (room <= 0)
    return;
  const std::size_t n = std::strlen(composed);
  const std::size_t take = n < static_cast<std::size_t>(room) ? n : static_cast<std::size_t>(room);
  // At this point length is at most 4084, so at least 11 characters are free and the subtraction
  // cannot wrap.
  const std::size_t p = std::min(std::strlen(prefix), kMessageSize - 1 - s.length);
  std::memcpy(s.text + s.length, prefix, p);
  s.length += p;
  // The prefix has already used space, so the message is limited again. With 4000 characters
  // stored, the room is 85; after a 25-character prefix, a 200-character message is cut first to
  // 85 and then to 70, and length ends at 4095 with the NUL in the last byte.
  const std::size_t t = std::min(take, kMessageSize - 1 - s.length);
  std::memcpy(s.text + s.length, composed, t);
  s.length += t;
  s.text[s.length] = '\0';
}

// The formats come from the table above, never from a caller.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
void record_error_v(int code, va_list args) {
  ErrorStore &s = store();
  // The code is set before any text is composed, so it names the latest error even when the store
  // is full and append() drops the message.
  s.code = code;
  const int key = key_of(code);
  // The test uses the key, not the table, so an unlisted code such as 3049 gets the prefix too,
  // while 3000 and 4001 do not.
  const char *prefix = key > 3000 && key <= 4000 ? kMapPrefix : "";
  char composed[kMessageSize];
  const char *format = format_of(key);
  if (!format) {
    // The arguments stay unread here, since without a format their number and types are unknown.
    std::snprintf(composed, sizeof composed, "unknown error: error code %d.\n", key);
  } else if (key == XDOM_E_DOM_EXCEPTION) {
    // The distance from the base is the DOM exception code: 1003 gives 3 and picks the third text,
    // at index 2. The base code itself gives 0 and 1017 gives 17; both lie outside the list and
    // get just the line end.
    const int n = code - XDOM_E_DOM_EXCEPTION;
    // The table's format for this key has no line end, so that the explanation can follow in
    // brackets on the same line. The explanation becomes part of the format, so the texts in
    // kDomExceptionTexts must not contain a percent sign.
    std::string full = format;
    if (n >= 1 && n <= static_cast<int>(std::size(kDomExceptionTexts)))
      full.append(" (").append(kDomExceptionTexts[n - 1]).append(")\n");
    else
      full.append("\n");
    std::vsnprintf(composed, sizeof composed, full.c_str(), args);
  } else {
    // Output longer than the buffer is cut but still ends in a NUL, which append() relies on when
    // it measures the text. The va_list is used up by this call and must not be read again.
    std::vsnprintf(composed, sizeof composed, format, args);
  }
  append(s, prefix, composed);
}
#pragma GCC diagnostic pop

} // namespace

// Records without touching the DOM status, so a routine can note a detail first and then report
// its main failure separately; the later code is the one that error_code() returns.
void record_error(int code, ...) {
  va_list args;
  va_start(args, code);
  record_error_v(code, args);
  va_end(args);
}

void set_dom_status(int status) { store().dom_status = status; }
int dom_status() { return store().dom_status; }
int error_code() { return store().code; }

} // namespace velmora::xmldom

using namespace velmora::xmldom;

// Follows the same path as record_error() for callers outside the namespace, with the same demands
// on the arguments. The result is 0 whatever the code, so it says nothing about whether the text
// still fitted.
int U_XMLPutErrMsgVar(int code, ...) {
  va_list args;
  va_start(args, code);
  record_error_v(code, args);
  va_end(args);
  return 0;
}

// Setting length to 0 makes the next text start at the front of the buffer, and the NUL makes it
// read as empty at once. The DOM status keeps its value.
void U_XMLResetErrMsg(void) {
  ErrorStore &s = store();
  s.code = 0;
  s.length = 0;
  s.text[0] = '\0';
}

// Points into the calling thread's own store: an empty string, not null, when nothing was
// recorded. Later errors and a reset change the text behind the pointer, and it must not be used
// after the thread ends, so copy what has to last.
const char *U_XMLGetErrMsg(void) { return store().text; }
int U_XMLGetErrCode(void) { return store().code; }
int U_XMLGetDOMStatus(void) { return store().dom_status; }
