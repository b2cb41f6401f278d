// The argument fetch and result stores of the extension-function handlers
// (ext_frame.h).
#include "ext_frame.h"

#include "string_frame.h"

namespace velmora::basic::ext {

// Only the low byte of w7 is tested, so its higher bits may hold anything; a null object counts as
// not open even when that byte is 0.
bool open_socket_value(const vdesc *v) {
  return v->type == VD_SOCKET && (v->w7 & 0xFFu) == 0 && v->w0.obj != nullptr;
}

socket_object *socket_of(const vdesc *v) {
  return open_socket_value(v) ? static_cast<socket_object *>(v->w0.obj) : nullptr;
}

http_request *request_of(const vdesc *v) {
  return v->type == VD_HTTPREQ ? static_cast<http_request *>(v->w0.obj) : nullptr;
}

Sctx *context_of(const vdesc *v) {
  if (v->type == VD_SCTX) return static_cast<Sctx *>(v->w0.obj);
  const bool zero = v->type == VD_INTEGER && v->w0.ival == 0;
  // Length alone decides here: "" selects the default context, while the one-character string "0"
  // yields null.
  const bool empty = v->type == VD_STRING && v->w0.len == 0;
  if (zero || empty) return getDefaultSctx();
  return nullptr;
}

void put_int(vdesc *r, int32_t n) {
  store_int(r, n);
}

void put_text(vdesc *r, std::string_view bytes) {
  store_string(r, bytes);
}

void put_object(vdesc *r, unsigned char type, void *object) {
  // Released first, because the next assignment wipes the descriptor and with it the reference to
  // the old contents.
  rel_var(r);
  *r = vdesc{};
  r->type = type;
  r->w0.obj = object;
  r->imark = 1;
}

void finish(vdesc *value, int status) {
  STATUS = status;
  put_int(value, status);
}

} // namespace velmora::basic::ext
