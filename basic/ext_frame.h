// The frame the extension-function handlers share (HTTP requests, sockets,
// security contexts, cryptography).
//
// Contract of every handler that uses it:
//   - It sets STATUS to 0, then takes all its operand words at once
//     (Operands), so the program counter ends behind the last word on every
//     path, outputs read ahead in their places among the inputs.
//   - Text arguments: a string as it stands, a number at PRECISION, an
//     integer in decimal, a subroutine reference's name, the unassigned
//     value as "" after warning 40037/40024, the SQL null value as ""
//     without a message; any other type is fatal 40022. Integer arguments:
//     int_value's rule (warnings 40036/40023 and 40025, fatal 40022 for the
//     SQL null and the other types). A fatal error that an ON ERROR bracket
//     deferred ends the handler with nothing stored.
//   - Object arguments hold their family's type (a socket also an open
//     value); anything else counts as none.
//   - Results: integers replace what the variable held; strings are copied
//     or adopt a buffer a service returned; objects enter with the holder
//     their creation gave them. finish stores the status into the value
//     operand and leaves it in STATUS, so STATUS() equals the value.
//   - Every handler writes its trace line to the protocol log (style 1,
//     level 1) before the service call; pass phrases, keys and credentials
//     never appear in one.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "machine_internal.h"
#include "string_frame.h"
#include "velmora/http_request.h"
#include "velmora/kqstr.h"
#include "velmora/netsocket.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"

extern "C" {
extern int32_t STATUS;
}

namespace velmora::basic::ext {

// Status codes the frame gives itself.
constexpr int kNoSocket = 10;        // a socket operand that is no open socket
constexpr int kNoSecureContext = 101; // the secure socket, HTTP and SOAP functions
constexpr int kNoRequest = 1;        // an HTTP request operand of another type
constexpr int kNoContext = 1;        // the security-context functions

constexpr unsigned char kFieldMark = 0xFE, kValueMark = 0xFD;

// The n operand words of an instruction (the arguments, then the value
// operand), fetched in order as the handler starts; STATUS is set to 0.
template <size_t N> std::array<vdesc *, N> operands() {
  STATUS = 0;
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

// Object arguments: the object, or null when the operand holds none.
socket_object *socket_of(const vdesc *v);
http_request *request_of(const vdesc *v);
// A security-context argument: a type-16 value's context, the default
// context for the integer 0 or the empty string, else none.
Sctx *context_of(const vdesc *v);
// Whether a socket value is open (type 15, closed flag 0).
bool open_socket_value(const vdesc *v);

// Result stores.
void put_int(vdesc *r, int32_t n);
void put_text(vdesc *r, std::string_view bytes);
// The variable takes over s, a KQmalloc block a service returned (a null
// block stands for the empty string).
using basic::adopt_text;
// The variable is released and given the object with its one holder.
void put_object(vdesc *r, unsigned char type, void *object);

// The status into the value operand and STATUS.
void finish(vdesc *value, int status);

// The text shown for a missing object in trace lines.
inline const char *host_text(const http_request *r) {
  return r != nullptr && r->urlHost != nullptr ? r->urlHost : "invalid host";
}
inline const char *socket_text(const socket_object *s) {
  return s != nullptr ? s->peerHost : "invalid socket";
}
// An object's address as the trace lines show it.
inline unsigned long address(const void *p) {
  return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

} // namespace velmora::basic::ext
