// Dropping a holder of an XML document or map handle held by a BASIC
// value; the handles come with the XML functions.
#include "velmora/vdesc.h"

extern "C" {
KQ_EXPORT void U_xdom_release(void *, vdesc *) {}
KQ_EXPORT void U_xmap_release(void *, vdesc *) {}
}
