// The frame the BASIC XML functions share (XML data, XMAP and XDOM
// functions, XMLExecute): their argument rules, their result stores and
// their return codes.
//
// Contract of every handler that uses it:
//   - It takes all its operand words first (operands<N>), so the program
//     counter lands on the next opcode on every path, then converts its
//     input arguments in object-code order, an argument whose role depends
//     on a mode only when the mode asks for it. STATUS is not touched.
//   - Text arguments (S): a string as it stands, a number at PRECISION, an
//     integer in decimal, a subroutine reference's name, the unassigned
//     value as "" after its warning, the SQL null value as ""; any other
//     type is fatal 40022. Integer arguments (I): an integer as it is, a
//     number truncated toward zero, text parsed (warning 40025 and 0 when
//     it is not a number), the unassigned value 0 after its warning; the
//     SQL null value and any other type are fatal 40022. A fatal error that
//     an ON ERROR bracket deferred ends the handler with nothing stored.
//   - Handle arguments (D, M) hold a value of type 17 or 18; anything else,
//     unassigned included, gives the code -2 with no warning, no library
//     call and every output as it was.
//   - Outputs are written only on success unless the function says
//     otherwise. A new document or node enters its variable as the handle's
//     first holder; a new node is tied to its document, and a new map to
//     its data document, only while that document stays open: a variable
//     that held the document itself lets it go only after the new value is
//     in place, so nothing stored ever points at a released handle.
//   - The return code is stored last, as an integer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "machine_internal.h"
#include "string_frame.h"
#include "velmora/kqstr.h"
#include "velmora/protolog.h"
#include "velmora/xdomwrappers.h"
#include "velmora/xmlhandles.h"

namespace velmora::basic::xmlfn {

// Return codes the BASIC program sees.
constexpr int kSuccess = 0;
constexpr int kFailed = -1;
constexpr int kWrongHandle = -2;
constexpr int kNoMoreRecords = 100;

// Document kinds of a document argument.
constexpr int kFileName = 0;
constexpr int kHeldDocument = 2;

// Output kinds of XDOMWrite, XDOMTransform2 and XMAPToXMLDoc.
constexpr int kOutputFile = 0;
constexpr int kOutputText = 1;
constexpr int kOutputDocument = 2;

// The trace lines' protocol-log level.
constexpr int kTraceLevel = 1;

// The n operand words of an instruction, fetched in order.
template <size_t N> std::array<vdesc *, N> operands() {
  return fetch_operands<N>();
}

// Text and integer arguments (false after a deferred fatal error) and
// counted views of texts held in std::strings.
inline bool text(vdesc *v, std::string &out) {
  return text_argument(v, out);
}
inline bool integer(vdesc *v, int32_t &out) {
  return integer_argument(v, out);
}
using basic::counted;
using basic::length;

// Handle arguments: the handle, or null when the value holds none.
XDOMHandle *document_of(const vdesc *v);
XMAPHandle *map_of(const vdesc *v);
// The document a handle belongs to (itself for a document).
XDOMHandle *document_behind(XDOMHandle *h);

// Stores.
void put_code(vdesc *r, int code);
// The variable takes over a text a wrapper made ({0, null}: "").
inline void put_owned_text(vdesc *r, STR s) {
  adopt_text(r, s);
}
// The variable receives a copy of bytes that belong to someone else.
void put_text(vdesc *r, std::string_view bytes);
// A new document handle: the variable's first holder, on the session's
// list of open documents.
void put_document(vdesc *out, XDOMHandle *document);
// A new node handle, tied to the document source belongs to.
void put_node(vdesc *out, XDOMHandle *node, XDOMHandle *source);
// A new handle the library made as a copy: a document or a node by what
// the library says it is.
void put_copy(vdesc *out, XDOMHandle *handle, XDOMHandle *source);
// New map data, tied to the document behind data (when given) while that
// document stays open after out lets go of what it held.
void put_map(vdesc *out, XMAPHandle *map, XDOMHandle *data);
// A handle made for a call and not stored: its library object closed and
// the handle freed.
void discard(XDOMHandle *h);

} // namespace velmora::basic::xmlfn
