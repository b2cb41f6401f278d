// The argument rules and result stores of the BASIC XML functions
// (xml_args.h).
#include "xml_args.h"

#include "string_frame.h"

namespace velmora::basic::xmlfn {

namespace {

// The variable becomes a holder of handle (type 17 or 18).
void hold(vdesc *out, unsigned char type, void *handle) {
  *out = vdesc{};
  out->type = type;
  out->w0.obj = handle;
  out->imark = 1;
  U_xml_add_holder(handle, out);
}

// A holder of its own keeps a document open while a variable that may be
// its last holder takes a new value; the document goes, with what is tied
// to it, when this holder lets go and no other remains.
class KeptDocument {
public:
  explicit KeptDocument(XDOMHandle *document) : document_(document) {
    if (document_ != nullptr) hold(&self_, VD_XMLDOC, document_);
  }
  ~KeptDocument() {
    if (document_ != nullptr && self_.type == VD_XMLDOC) U_xdom_release(document_, &self_);
  }
  KeptDocument(const KeptDocument &) = delete;
  KeptDocument &operator=(const KeptDocument &) = delete;
  // Whether a holder other than this one remains.
  bool held_elsewhere() const { return document_ != nullptr && document_->holder_count > 1; }

private:
  XDOMHandle *document_;
  vdesc self_{};
};

} // namespace

XDOMHandle *document_of(const vdesc *v) {
  return v->type == VD_XMLDOC ? static_cast<XDOMHandle *>(v->w0.obj) : nullptr;
}

XMAPHandle *map_of(const vdesc *v) {
  return v->type == VD_XMLMAP ? static_cast<XMAPHandle *>(v->w0.obj) : nullptr;
}

XDOMHandle *document_behind(XDOMHandle *h) {
  return h != nullptr && h->owner != nullptr ? h->owner : h;
}

void put_code(vdesc *r, int code) {
  store_int(r, code);
}

void put_text(vdesc *r, std::string_view bytes) {
  store_string(r, bytes);
}

void put_document(vdesc *out, XDOMHandle *document) {
  rel_var(out);
  hold(out, VD_XMLDOC, document);
  U_xdom_list_add(document);
}

void put_node(vdesc *out, XDOMHandle *node, XDOMHandle *source) {
  XDOMHandle *document = document_behind(source);
  // The node is tied to its document before out lets go of its old value:
  // when out was that document's last holder, the document closes as the
  // keeper goes, taking the node with it, and out reads as unassigned.
  KeptDocument keep(document);
  rel_var(out);
  U_xdom_attach_node(document, node);
  hold(out, VD_XMLDOC, node);
}

void put_copy(vdesc *out, XDOMHandle *handle, XDOMHandle *source) {
  if (U_xdom_isdoc(handle) != 0)
    put_document(out, handle);
  else
    put_node(out, handle, source);
}

void put_map(vdesc *out, XMAPHandle *map, XDOMHandle *data) {
  XDOMHandle *document = document_behind(data);
  KeptDocument keep(document);
  rel_var(out);
  // Records were read from the document when the map was made: map data
  // whose document closes as out takes it is tied to nothing.
  if (keep.held_elsewhere()) {
    map->document = document;
    U_xdom_add_xmap(document, map);
  }
  hold(out, VD_XMLMAP, map);
}

void discard(XDOMHandle *h) {
  if (h == nullptr) return;
  U_xdom_close_object(h);
  KQfree(h);
}

} // namespace velmora::basic::xmlfn
