// Releasing the network objects that BASIC values hold (HTTP and SOAP
// requests, sockets, messaging sessions); they come with the network
// services.
#include "velmora/export.h"

extern "C" {
KQ_EXPORT void freeRequest(void *) {}
KQ_EXPORT void closeSocket(void *) {}
KQ_EXPORT void freeSOAPRequest(void *) {}
KQ_EXPORT void ymx_release(void *) {}
}
