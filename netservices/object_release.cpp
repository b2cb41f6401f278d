// Releasing the messaging sessions that BASIC values hold (not built yet);
// sockets, HTTP and SOAP requests are released by closeSocket (sockets.cpp),
// freeRequest (http_request.cpp) and freeSOAPRequest (soap_request.cpp).
#include "velmora/export.h"

extern "C" {
KQ_EXPORT void ymx_release(void *) {}
}
