// The XMAP functions of BASIC: map data (an XMAPHandle held by values of
// type 18) made from a data document and a mapping document, its records
// read one at a time, records added in create mode and the document built
// from them. The work is the XML layer's map wrappers; these handlers
// convert, check and store as the XML function frame says (xml_args.h).
//
// The document a create-mode map builds belongs to the library's map
// object and every document object made from it together: each
// XMAPToXMLDoc gets an object of its own over that one document, which
// lives while the map or any of those objects does, so neither a later
// XMAPToXMLDoc nor the release of the map data reaches a destroyed
// document.
#include <string>

#include "xml_args.h"
#include "xml_handlers.h"
#include "xml_maps.h"
#include "velmora/xmlengine.h"
#include "velmora/xmlerrors.h"

namespace velmora::basic::xmlfn {

bool DocumentArgument::read(vdesc *v, int32_t kind) {
  kind_ = kind;
  if (kind == kHeldDocument) {
    handle_ = document_of(v);
    return true;
  }
  return text(v, text_);
}

int DocumentArgument::open() {
  if (kind_ == kHeldDocument) return handle_ != nullptr ? kSuccess : kWrongHandle;
  const STR s = counted(text_);
  XDOMHandle *h = nullptr;
  if (U_xdom_open(&s, kind_, &h) != 0 || h == nullptr) {
    discard(h);
    return kFailed;
  }
  handle_ = h;
  opened_ = true;
  return kSuccess;
}

DocumentArgument::~DocumentArgument() {
  if (opened_) discard(handle_);
}

int make_map(XDOMHandle *data, XDOMHandle *mapping, int mode, XMAPHandle **out) {
  *out = nullptr;
  auto *m = static_cast<XMAPHandle *>(KQcalloc(1, sizeof(XMAPHandle)));
  if (m == nullptr) return kFailed;
  XMAPObject *object = nullptr;
  // The library's information text offered here is not used.
  if (U_xmap_open(data != nullptr ? data->object : nullptr, mapping->object, &object, nullptr, mode) != 0 ||
      object == nullptr) {
    KQfree(m);
    return kFailed;
  }
  m->object = object;
  *out = m;
  return kSuccess;
}

namespace {

// XMAPToXMLDoc, XMAPToXMLDoc2: map data, document or file name, mode
// [, options]; value.
void to_document(vdesc *mv, vdesc *out, vdesc *modev, vdesc *ov, vdesc *r) {
  int32_t mode = 0;
  std::string options, file;
  if (!integer(modev, mode)) return;
  if (ov != nullptr && !text(ov, options)) return;
  if (mode != kOutputDocument && mode != kOutputText && !text(out, file)) return;
  XMAPHandle *map = map_of(mv);
  if (map == nullptr) return put_code(r, kWrongHandle);
  const STR o = counted(options);
  U_xml_reset_errors();
  XDOMObject *built = U_xmap_todom(map->object, &o);
  if (built == nullptr) return put_code(r, kFailed);
  auto *h = static_cast<XDOMHandle *>(KQcalloc(1, sizeof(XDOMHandle)));
  if (h == nullptr) {
    XDOMHandle temporary{};
    temporary.object = built;
    U_xdom_close_object(&temporary);
    return put_code(r, kFailed);
  }
  h->object = built;
  if (mode == kOutputDocument) {
    put_document(out, h);
    return put_code(r, kSuccess);
  }
  int rc = kFailed;
  if (mode == kOutputText) {
    STR s{0, nullptr};
    rc = U_xdom_write_string(h, &s, &o) == 0 ? kSuccess : kFailed;
    put_owned_text(out, s);
  } else {
    const STR f = counted(file);
    rc = U_xdom_write_file(h, &f, &o) == 0 ? kSuccess : kFailed;
  }
  discard(h);
  put_code(r, rc);
}

} // namespace

// XMAPOpen: XML document, its kind, mapping document, its kind; map data; value.
void op_xmapopen() {
  auto [docv, dkv, mapv, mkv, out, r] = operands<6>();
  int32_t data_kind = 0, mapping_kind = 0;
  DocumentArgument data, mapping;
  // Each kind is read before the document it qualifies.
  if (!integer(dkv, data_kind) || !data.read(docv, data_kind)) return;
  if (!integer(mkv, mapping_kind) || !mapping.read(mapv, mapping_kind)) return;
  int rc = data.open();
  if (rc == kSuccess) rc = mapping.open();
  if (rc != kSuccess) return put_code(r, rc);
  XMAPHandle *map = nullptr;
  rc = make_map(data.handle(), mapping.handle(), XMAP_MODE_READ, &map);
  if (rc == kSuccess) put_map(out, map, data.held() ? data.handle() : nullptr);
  put_code(r, rc);
}

// XMAPCreate: mapping document, its kind; map data; value.
void op_xmapcreate() {
  auto [mapv, mkv, out, r] = operands<4>();
  int32_t mapping_kind = 0;
  DocumentArgument mapping;
  if (!integer(mkv, mapping_kind) || !mapping.read(mapv, mapping_kind)) return;
  int rc = mapping.open();
  if (rc != kSuccess) return put_code(r, rc);
  XMAPHandle *map = nullptr;
  rc = make_map(nullptr, mapping.handle(), XMAP_MODE_CREATE, &map);
  // Map data in create mode is tied to no document.
  if (rc == kSuccess) put_map(out, map, nullptr);
  put_code(r, rc);
}

// XMAPToXMLDoc: map data, document or file name, mode; value.
void op_xmaptoxmldoc() {
  auto [mv, out, modev, r] = operands<4>();
  to_document(mv, out, modev, nullptr, r);
}

// XMAPToXMLDoc2: map data, document or file name, mode, options; value.
void op_xmaptoxmldoc2() {
  auto [mv, out, modev, ov, r] = operands<5>();
  to_document(mv, out, modev, ov, r);
}

// XMAPClose: map data; value.
void op_xmapclose() {
  auto [mv, r] = operands<2>();
  XMAPHandle *map = map_of(mv);
  if (map == nullptr) return put_code(r, kWrongHandle);
  U_xmap_release(map, mv);
  put_code(r, kSuccess);
}

// XMAPReadNext: map data, table name; record; value.
void op_xmapreadnext() {
  auto [mv, tv, out, r] = operands<4>();
  std::string table;
  if (!text(tv, table)) return;
  XMAPHandle *map = map_of(mv);
  if (map == nullptr) return put_code(r, kWrongHandle);
  put_code(r, read_record(map, table, out));
}

// XMAPAppendRec: map data, table name, record; value.
void op_xmapappendrec() {
  auto [mv, tv, recv, r] = operands<4>();
  std::string table, record;
  if (!text(tv, table) || !text(recv, record)) return;
  XMAPHandle *map = map_of(mv);
  if (map == nullptr) return put_code(r, kWrongHandle);
  const STR t = counted(table), rec = counted(record);
  put_code(r, U_xmap_writenext(map->object, &t, &rec) == -1 ? kFailed : kSuccess);
}

// XMAPSetOption: map data, option type, option value; value.
void op_xmapsetoption() {
  auto [mv, tv, vv, r] = operands<4>();
  int32_t type = 0, value = 0;
  if (!integer(tv, type) || !integer(vv, value)) return;
  XMAPHandle *map = map_of(mv);
  if (map == nullptr) return put_code(r, kWrongHandle);
  put_code(r, U_xmap_setoption(map->object, type, value));
}

// XMAPGetInfo: map data; information text; value.
void op_xmapgetinfo() {
  auto [mv, out, r] = operands<3>();
  XMAPHandle *map = map_of(mv);
  if (map == nullptr) return put_code(r, kWrongHandle);
  STR info{0, nullptr};
  const int rc = U_xmap_getinfo(map->object, &info);
  put_owned_text(out, info);
  put_code(r, rc);
}

int read_record(XMAPHandle *map, const std::string &table, vdesc *out) {
  const STR t = counted(table);
  STR record{0, nullptr};
  const int rc = U_xmap_readnext(map->object, &t, &record);
  if (rc == kSuccess) put_owned_text(out, record);
  // 100 after the last record and the library's -1 or -2 leave the output.
  return rc;
}

} // namespace velmora::basic::xmlfn
