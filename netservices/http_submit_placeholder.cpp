// submitRequest: the request engine's exchange of one request (placeholder,
// docs/placeholders.md). Weak, so that the engine's own definition takes
// its place when it is linked. Until then nothing is sent: the response
// headers and body come back empty, the request keeps no status, and the
// result is 3 (a connection error).
#include "velmora/http_request.h"
#include "velmora/protolog.h"

extern "C" __attribute__((weak)) int submitRequest(http_request *request, int /*timeout*/, STR /*post_data*/,
                                                   STR *headers, STR *body) {
  U_logmsg(0, 2, "submitRequest: no request engine, nothing sent\n");
  for (STR *out : {headers, body}) {
    if (out == nullptr) continue;
    out->data = static_cast<unsigned char *>(KQmalloc(1));
    if (out->data != nullptr) out->data[0] = 0;
    out->length = 0;
  }
  if (request != nullptr) request->statusCode = 0;
  return 3;
}
