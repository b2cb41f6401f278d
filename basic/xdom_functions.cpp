// The XDOM functions of BASIC: documents parsed, created, written,
// validated and transformed; nodes found by XPath or by moving from node to
// node, read, changed, created and rearranged. The work is the XML layer's
// wrappers (velmora/xdomwrappers.h); these handlers convert, check and
// store as the XML function frame says (xml_args.h). Each writes its trace
// line to the protocol log before its handle check.
#include <string>

#include "xml_args.h"
#include "xml_handlers.h"

namespace velmora::basic::xmlfn {

namespace {

using Derive = int (*)(XDOMHandle *, const STR *, const STR *, XDOMHandle **);
using Place = int (*)(XDOMHandle *, const STR *, const STR *, XDOMHandle *, int);
using ReadText = int (*)(XDOMHandle *, STR *);

// The code of a wrapper that makes a handle: 0 only with a handle.
int made(int rc, XDOMHandle *h) {
  if (rc == 0 && h != nullptr) return kSuccess;
  discard(h);
  return kFailed;
}

// A node-deriving call's end: the node stored tied to source's document.
void store_node(vdesc *out, vdesc *r, int rc, XDOMHandle *node, XDOMHandle *source) {
  rc = made(rc, node);
  if (rc == kSuccess) put_node(out, node, source);
  put_code(r, rc);
}

// XDOMAppend, XDOMInsert, XDOMReplace, XDOMAddChild: context, XPath,
// namespace map, node, copy flag; value.
void place_node(const char *name, Place routine) {
  auto [dv, xv, nv, node_v, cv, r] = operands<6>();
  std::string xpath, map;
  int32_t copy = 0;
  if (!text(xv, xpath) || !text(nv, map) || !integer(cv, copy)) return;
  U_logmsg(1, kTraceLevel, "%s: xpath=%.*s\n", name, length(xpath), xpath.data());
  XDOMHandle *context = document_of(dv), *node = document_of(node_v);
  if (context == nullptr || node == nullptr) return put_code(r, kWrongHandle);
  const STR x = counted(xpath), m = counted(map);
  put_code(r, routine(context, &x, &m, node, copy) == 0 ? kSuccess : kFailed);
}

// XDOMGetNodeName, XDOMGetNodeValue, XDOMGetUserData: handle; text; value.
void read_text(const char *name, ReadText routine) {
  auto [dv, out, r] = operands<3>();
  U_logmsg(1, kTraceLevel, "%s\n", name);
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  STR s{0, nullptr};
  const int rc = routine(h, &s) == 0 ? kSuccess : kFailed;
  // The text, empty when the library gave none, replaces the output's value.
  put_owned_text(out, s);
  put_code(r, rc);
}

// XDOMWrite, XDOMWrite2: handle, output, output kind[, options]; value.
void write_document(vdesc *dv, vdesc *out, vdesc *kv, vdesc *ov, vdesc *r) {
  int32_t kind = 0;
  std::string options, file;
  if (!integer(kv, kind)) return;
  if (ov != nullptr && !text(ov, options)) return;
  if (kind == kOutputFile && !text(out, file)) return;
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  const STR o = counted(options);
  if (kind == kOutputFile) {
    const STR f = counted(file);
    return put_code(r, U_xdom_write_file(h, &f, &o) == 0 ? kSuccess : kFailed);
  }
  STR s{0, nullptr};
  const int rc = U_xdom_write_string(h, &s, &o) == 0 ? kSuccess : kFailed;
  put_owned_text(out, s);
  put_code(r, rc);
}

// XDOMCreateRoot, XDOMCreateRoot2: document[, options]; value.
void create_root(vdesc *out, vdesc *ov, vdesc *r) {
  std::string options;
  if (ov != nullptr && !text(ov, options)) return;
  const STR o = counted(options);
  XDOMHandle *h = nullptr;
  const int called = U_xdom_createroot(&h, &o);
  const int rc = made(called, h);
  if (rc == kSuccess) put_document(out, h);
  put_code(r, rc);
}

// XDOMValidate, XDOMValidate2: document, its kind, schema, schema kind
// [, namespace schemas]; value. The kinds and the schema are read before
// the document, which kind 2 makes a held document.
void validate(vdesc *docv, vdesc *kv, vdesc *sv, vdesc *skv, vdesc *nsv, vdesc *r) {
  int32_t kind = 0, schema_kind = 0;
  std::string schema, spaces, document;
  if (!integer(kv, kind) || !text(sv, schema) || !integer(skv, schema_kind)) return;
  if (nsv != nullptr && !text(nsv, spaces)) return;
  const STR s = counted(schema), ns = counted(spaces);
  if (kind == kHeldDocument) {
    XDOMHandle *h = document_of(docv);
    if (h == nullptr) return put_code(r, kWrongHandle);
    return put_code(r, U_xdom_validate_dom(h, &s, schema_kind, &ns) == 0 ? kSuccess : kFailed);
  }
  if (!text(docv, document)) return;
  const STR d = counted(document);
  put_code(r, U_xdom_validate(&d, kind, &s, schema_kind, &ns) == 0 ? kSuccess : kFailed);
}

// XDOMValidateDom, XDOMValidateDom2: document, schema, schema kind
// [, namespace schemas]; value.
void validate_dom(vdesc *dv, vdesc *sv, vdesc *skv, vdesc *nsv, vdesc *r) {
  int32_t schema_kind = 0;
  std::string schema, spaces;
  if (!text(sv, schema) || !integer(skv, schema_kind)) return;
  if (nsv != nullptr && !text(nsv, spaces)) return;
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  const STR s = counted(schema), ns = counted(spaces);
  put_code(r, U_xdom_validate_dom(h, &s, schema_kind, &ns) == 0 ? kSuccess : kFailed);
}

// XDOMTransform (no output kind: a document) and XDOMTransform2: document,
// style sheet, its kind, output, output kind; value.
void transform(vdesc *dv, vdesc *sv, vdesc *skv, vdesc *out, vdesc *kv, vdesc *r) {
  int32_t sheet_kind = 0, kind = kOutputDocument;
  std::string sheet, file;
  if (!text(sv, sheet) || !integer(skv, sheet_kind)) return;
  if (kv != nullptr && !integer(kv, kind)) return;
  if (kind != kOutputDocument && kind != kOutputText && !text(out, file)) return;
  if (sheet_kind == kFileName)
    U_logmsg(1, kTraceLevel, "%s: styleSheet=%.*s\n", "XDOMTransform", length(sheet), sheet.data());
  else
    U_logmsg(1, kTraceLevel, "%s: styleSheet from string\n", "XDOMTransform");
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  const STR s = counted(sheet);
  XDOMHandle *result = nullptr;
  if (kind == kOutputDocument) {
    STR none{0, nullptr};
    const int called = U_xdom_transform(h, &s, sheet_kind, &result, &none, XDOM_OUTPUT_DOCUMENT);
    const int rc = made(called, result);
    if (rc == kSuccess) put_document(out, result);
    return put_code(r, rc);
  }
  if (kind == kOutputText) {
    STR t{0, nullptr};
    const int rc = U_xdom_transform(h, &s, sheet_kind, &result, &t, XDOM_OUTPUT_TEXT) == 0 ? kSuccess : kFailed;
    // The text stays the library's: the variable takes a copy.
    if (rc == kSuccess)
      put_text(out, std::string_view(reinterpret_cast<const char *>(t.data), t.data != nullptr ? t.length : 0));
    return put_code(r, rc);
  }
  STR f = counted(file);
  put_code(r, U_xdom_transform(h, &s, sheet_kind, &result, &f, XDOM_OUTPUT_FILE) == 0 ? kSuccess : kFailed);
}

} // namespace

// XDOMOpen: document name or text, source kind; document; value.
void op_xdomopen() {
  auto [sv, kv, out, r] = operands<4>();
  std::string source;
  int32_t kind = 0;
  if (!text(sv, source) || !integer(kv, kind)) return;
  if (kind == kFileName)
    U_logmsg(1, kTraceLevel, "%s: XML document: %.*s, location: %d\n", "XDOMOpen", length(source), source.data(),
             kind);
  else
    U_logmsg(1, kTraceLevel, "%s: XML document from string, location: %d\n", "XDOMOpen", kind);
  const STR s = counted(source);
  XDOMHandle *h = nullptr;
  const int called = U_xdom_open(&s, kind, &h);
  const int rc = made(called, h);
  if (rc == kSuccess) put_document(out, h);
  put_code(r, rc);
}

// XDOMCreateRoot: document; value.
void op_xdomcreateroot() {
  auto [out, r] = operands<2>();
  create_root(out, nullptr, r);
}

// XDOMCreateRoot2: document, options; value.
void op_xdomcreateroot2() {
  auto [out, ov, r] = operands<3>();
  create_root(out, ov, r);
}

// XDOMWrite: handle, output, output kind; value.
void op_xdomwrite() {
  auto [dv, out, kv, r] = operands<4>();
  write_document(dv, out, kv, nullptr, r);
}

// XDOMWrite2: handle, output, output kind, options; value.
void op_xdomwrite2() {
  auto [dv, out, kv, ov, r] = operands<5>();
  write_document(dv, out, kv, ov, r);
}

// XDOMClose: handle; value.
void op_xdomclose() {
  auto [dv, r] = operands<2>();
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  // A node lets go of its variable; a document at its last holder takes
  // its map data and nodes with it.
  if (h->owner != nullptr)
    U_xdom_release_node(h, dv);
  else
    U_xdom_release(h, dv);
  put_code(r, kSuccess);
}

// XDOMValidate: document, kind, schema, schema kind; value.
void op_xdomvalidate() {
  auto [docv, kv, sv, skv, r] = operands<5>();
  validate(docv, kv, sv, skv, nullptr, r);
}

// XDOMValidate2: document, kind, schema, schema kind, namespace schemas; value.
void op_xdomvalidate2() {
  auto [docv, kv, sv, skv, nsv, r] = operands<6>();
  validate(docv, kv, sv, skv, nsv, r);
}

// XDOMValidateDom: document, schema, schema kind; value.
void op_xdomvalidatedom() {
  auto [dv, sv, skv, r] = operands<4>();
  validate_dom(dv, sv, skv, nullptr, r);
}

// XDOMValidateDom2: document, schema, schema kind, namespace schemas; value.
void op_xdomvalidatedom2() {
  auto [dv, sv, skv, nsv, r] = operands<5>();
  validate_dom(dv, sv, skv, nsv, r);
}

// XDOMCreateNode: handle, name, value, node type; node; value.
void op_xdomcreatenode() {
  auto [dv, nv, vv, tv, out, r] = operands<6>();
  std::string name, value;
  int32_t type = 0;
  if (!text(nv, name) || !text(vv, value) || !integer(tv, type)) return;
  U_logmsg(1, kTraceLevel, "%s: XML Node: name=%.*s, value=%.*s, type=%d\n", "XDOMCreateNode", length(name),
           name.data(), length(value), value.data(), type);
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  const STR n = counted(name), v = counted(value);
  XDOMHandle *node = nullptr;
  const int called = U_xdom_createnode(h, &n, &v, type, &node);
  store_node(out, r, called, node, h);
}

// XDOMLocate: handle, XPath, namespace map; node; value.
void op_xdomlocate() {
  auto [dv, xv, nv, out, r] = operands<5>();
  std::string xpath, map;
  if (!text(xv, xpath) || !text(nv, map)) return;
  U_logmsg(1, kTraceLevel, "%s: XML XPath: name=%.*s\n", "XDOMLocate", length(xpath), xpath.data());
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  const STR x = counted(xpath), m = counted(map);
  XDOMHandle *node = nullptr;
  const int called = U_xdom_locate(h, &x, &m, &node);
  store_node(out, r, called, node, h);
}

// XDOMLocateNode: handle, direction, child index, node type; node; value.
void op_xdomlocatenode() {
  auto [dv, dirv, iv, tv, out, r] = operands<6>();
  int32_t direction = 0, index = 0, type = 0;
  if (!integer(dirv, direction) || !integer(iv, index) || !integer(tv, type)) return;
  U_logmsg(1, kTraceLevel, "%s: direction=%d, childIdx=%d, nodetype=%d\n", "XDOMLocateNode", direction, index,
           type);
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  XDOMHandle *node = nullptr;
  const int called = U_xdom_locatenode(h, direction, index, type, &node);
  store_node(out, r, called, node, h);
}

// XDOMEvaluate: handle, XPath, namespace map; value text; value.
void op_xdomevaluate() {
  auto [dv, xv, nv, out, r] = operands<5>();
  std::string xpath, map;
  if (!text(xv, xpath) || !text(nv, map)) return;
  U_logmsg(1, kTraceLevel, "%s: xpath=%.*s\n", "XDOMEvaluate", length(xpath), xpath.data());
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  const STR x = counted(xpath), m = counted(map);
  STR s{0, nullptr};
  const int rc = U_xdom_evaluate(h, &x, &m, &s) == 0 ? kSuccess : kFailed;
  // The output always receives the value: the empty string on failure.
  put_owned_text(out, s);
  put_code(r, rc);
}

// XDOMRemove: handle, XPath, namespace map, attribute name; removed node; value.
void op_xdomremove() {
  auto [dv, xv, nv, av, out, r] = operands<6>();
  std::string xpath, map, attribute;
  if (!text(xv, xpath) || !text(nv, map) || !text(av, attribute)) return;
  U_logmsg(1, kTraceLevel, "%s: xpath=%.*s, attr=%.*s\n", "XDOMRemove", length(xpath), xpath.data(),
           length(attribute), attribute.data());
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  const STR x = counted(xpath), m = counted(map), a = counted(attribute);
  XDOMHandle *node = nullptr;
  const int called = U_xdom_remove(h, &x, &m, &a, &node);
  store_node(out, r, called, node, h);
}

// XDOMAppend: handle, XPath, namespace map, node, copy flag; value.
void op_xdomappend() {
  place_node("XDOMAppend", U_xdom_append);
}
// XDOMInsert: handle, XPath, namespace map, node, copy flag; value.
void op_xdominsert() {
  place_node("XDOMInsert", U_xdom_insert);
}
// XDOMReplace: handle, XPath, namespace map, node, copy flag; value.
void op_xdomreplace() {
  place_node("XDOMReplace", U_xdom_replace);
}
// XDOMAddChild: handle, XPath, namespace map, node, copy flag; value.
void op_xdomaddchild() {
  place_node("XDOMAddChild", U_xdom_addchild);
}

// XDOMClone: handle; copy; deep flag; value.
void op_xdomclone() {
  auto [dv, out, deepv, r] = operands<4>();
  int32_t deep = 0;
  if (!integer(deepv, deep)) return;
  U_logmsg(1, kTraceLevel, "%s: direction=%d\n", "XDOMClone", deep);
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  XDOMHandle *copy = nullptr;
  const int called = U_xdom_clone(h, &copy, deep);
  const int rc = made(called, copy);
  if (rc == kSuccess) put_copy(out, copy, h);
  put_code(r, rc);
}

// XDOMImportNode: document, node, deep flag; imported node; value.
void op_xdomimportnode() {
  auto [dv, nv, deepv, out, r] = operands<5>();
  int32_t deep = 0;
  if (!integer(deepv, deep)) return;
  U_logmsg(1, kTraceLevel, "%s, depth %d.\n", "XDOMImportNode", deep);
  XDOMHandle *document = document_of(dv), *node = document_of(nv);
  if (document == nullptr || node == nullptr) return put_code(r, kWrongHandle);
  XDOMHandle *copy = nullptr;
  const int called = U_xdom_importnode(document, node, deep, &copy);
  const int rc = made(called, copy);
  if (rc == kSuccess) put_copy(out, copy, document);
  put_code(r, rc);
}

// XDOMTransform: document, style sheet, style sheet kind; result document; value.
void op_xdomtransform() {
  auto [dv, sv, skv, out, r] = operands<5>();
  transform(dv, sv, skv, out, nullptr, r);
}

// XDOMTransform2: document, style sheet, style sheet kind, output, output kind; value.
void op_xdomtransform2() {
  auto [dv, sv, skv, out, kv, r] = operands<6>();
  transform(dv, sv, skv, out, kv, r);
}

// XDOMGetNodeName: handle; name; value.
void op_xdomgetnodename() {
  read_text("XDOMGetNodeName", U_xdom_getnodename);
}
// XDOMGetNodeValue: handle; value text; value.
void op_xdomgetnodevalue() {
  read_text("XDOMGetNodeValue", U_xdom_getnodevalue);
}
// XDOMGetUserData: handle; user data; value.
void op_xdomgetuserdata() {
  read_text("XDOMGetUserData", U_xdom_getuserdata);
}

// XDOMGetNodeType: handle; node type; value.
void op_xdomgetnodetype() {
  auto [dv, out, r] = operands<3>();
  U_logmsg(1, kTraceLevel, "%s\n", "XDOMGetNodeType");
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  int type = 0;
  U_xdom_getnodetype(h, &type);
  store_int(out, type);
  put_code(r, kSuccess);
}

// XDOMGetAttribute: handle, attribute name; attribute node; value.
void op_xdomgetattribute() {
  auto [dv, av, out, r] = operands<4>();
  std::string attribute;
  if (!text(av, attribute)) return;
  U_logmsg(1, kTraceLevel, "%s: attribute=%.*s\n", "XDOMGetAttribute", length(attribute), attribute.data());
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  const STR a = counted(attribute);
  XDOMHandle *node = nullptr;
  const int called = U_xdom_getattribute(h, &a, &node);
  store_node(out, r, called, node, h);
}

// XDOMGetOwnerDocument: handle; owner document (a node handle); value.
void op_xdomgetownerdocument() {
  auto [dv, out, r] = operands<3>();
  U_logmsg(1, kTraceLevel, "%s\n", "XDOMGetOwnerDocument");
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  XDOMHandle *node = nullptr;
  const int called = U_xdom_getownerdocument(h, &node);
  store_node(out, r, called, node, h);
}

// XDOMSetNodeValue: handle, value text; value.
void op_xdomsetnodevalue() {
  auto [dv, vv, r] = operands<3>();
  std::string value;
  if (!text(vv, value)) return;
  U_logmsg(1, kTraceLevel, "%s\n", "XDOMSetNodeValue");
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  const STR v = counted(value);
  put_code(r, U_xdom_setnodevalue(h, &v) == 0 ? kSuccess : kFailed);
}

// XDOMSetUserData: handle, user data; value.
void op_xdomsetuserdata() {
  auto [dv, vv, r] = operands<3>();
  std::string data;
  if (!text(vv, data)) return;
  U_logmsg(1, kTraceLevel, "%s\n", "XDOMSetUserData");
  XDOMHandle *h = document_of(dv);
  if (h == nullptr) return put_code(r, kWrongHandle);
  const STR d = counted(data);
  put_code(r, U_xdom_setuserdata(h, &d) == 0 ? kSuccess : kFailed);
}

} // namespace velmora::basic::xmlfn
