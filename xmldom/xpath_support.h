// The XSLT library's view of a document object's document, shared by the
// XPath routines and the transformation.
#pragma once

#include "xmldom_internal.h"

namespace velmora::xmldom {

// Builds doc's view (DOM support, parser liaison, wrapped document) on its
// first use; doc is a document object.
void build_xpath_support(XDOMObject &doc);

} // namespace velmora::xmldom
