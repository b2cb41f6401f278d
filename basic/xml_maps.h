// What the XMAP functions and the XML data functions share: document
// arguments given by kind, the making of map data, and a record read.
#pragma once

#include <string>

#include "xml_args.h"

namespace velmora::basic::xmlfn {

// A document argument qualified by a kind: kind 2 a held document (D
// rule), kind 0 a file name, any other kind the document's text; a
// document opened for the call is closed when the argument goes.
class DocumentArgument {
public:
  DocumentArgument() = default;
  ~DocumentArgument();
  DocumentArgument(const DocumentArgument &) = delete;
  DocumentArgument &operator=(const DocumentArgument &) = delete;
  // Converts the operand by the kind; false after a deferred fatal error.
  bool read(vdesc *v, int32_t kind);
  // 0 with a document, -2 for a held argument that holds none, -1 when the
  // file or text cannot be opened (the reason in the error store).
  int open();
  XDOMHandle *handle() const { return handle_; }
  bool held() const { return kind_ == kHeldDocument; }

private:
  int32_t kind_ = 0;
  std::string text_;
  XDOMHandle *handle_ = nullptr;
  bool opened_ = false;
};

// New map data over a mapping document (and a data document in read
// mode), held by nobody yet; 0 or -1.
int make_map(XDOMHandle *data, XDOMHandle *mapping, int mode, XMAPHandle **out);
// The next record of a table map (empty name: the first) into out; 0, 100
// at the end, or the library's -1 or -2 with out as it was.
int read_record(XMAPHandle *map, const std::string &table, vdesc *out);

} // namespace velmora::basic::xmlfn
