// Releasing the network objects that BASIC values hold and that are not
// built yet (SOAP requests, messaging sessions); sockets and HTTP requests
// are released by closeSocket (sockets.cpp) and freeRequest
// (http_request.cpp).
#include "velmora/export.h"

extern "C" {
KQ_EXPORT void freeSOAPRequest(void *) {}
KQ_EXPORT void ymx_release(void *) {}
}
