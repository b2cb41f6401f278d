// Whole-variable operations of the run machine: the assignment copy
// var_copy, the shared load of a variable slot slot_load, the
// unassigned-variable warning, and the move, swap, assigned
// and unassigned opcodes.
#include <cstdio>
#include <cstring>
#include <memory>

#include "machine_internal.h"
#include "number_values.h"
#include "velmora/conv.h"
#include "velmora/fdesc.h"
#include "velmora/http_request.h"
#include "velmora/messaging.h"
#include "velmora/netsocket.h"
#include "velmora/sctx.h"
#include "velmora/object_code.h"
#include "velmora/select.h"
#include "velmora/seqfile.h"
#include "velmora/soap_request.h"
#include "velmora/xmlhandles.h"
#include "velmora/sql_client_hooks.h"

using namespace velmora::basic;

namespace {

// Moves the chain links of a subroutine reference that now lives at v (its
// neighbours and its program's chain head still point at where it was).
void relink_subref(vdesc *v, vdesc *old_address) {
  if (v->type != VD_SUBREF) return;
  if (v->w2.prev)
    v->w2.prev->w1.next = v;
  else if (auto *p = static_cast<progdesc *>(v->w0.obj); p && p->references == old_address)
    p->references = v;
  if (v->w1.next) v->w1.next->w2.prev = v;
}

bool is_moved_handle(unsigned char type) {
  return type == VD_FILE || type == VD_SOCKET || type == VD_HTTPREQ || type == VD_SCTX;
}

// The answer of assigned and unassigned: the condition flag and an integer.
void store_truth(vdesc *r, int answer) {
  store_int(r, answer);
  R.cond = answer;
}

// Reads a program's symbol table from its object when not read yet.
bool load_symbols(progdesc *p) {
  if (p->symbols) return true;
  if (p->header.symoff == 0 || p->kind != PROGKIND_FILE || p->path[0] == '\0') return false;
  FILE *f = std::fopen(p->path, "rb");
  if (!f) return false;
  std::unique_ptr<FILE, int (*)(FILE *)> closer(f, std::fclose);
  unsigned char header[OBJ_HEADER_SIZE];
  encode_header(p->header, header);
  SYMentry *syms = nullptr;
  uint16_t *lines = nullptr;
  if (SYMload(f, p->offset, header, &syms, &lines) != 0) return false;
  p->symbols = syms;
  p->lines = lines;
  return true;
}

bool is_assigned(const vdesc *v) {
  if (v->type == VD_UNASSIGNED) return false;
  if (Flavor == FLAVOR_PICK && v->type == VD_INTEGER && v->imark == 0) return false;
  return true;
}

} // namespace

extern "C" {

KQ_EXPORT void var_copy(vdesc *src, vdesc *dst) {
  const unsigned char type = src->type;
  dst->type = VD_UNASSIGNED;
  switch (type) {
  case VD_UNASSIGNED:
    dst->owns = src->owns == 6 ? 6 : 0;
    break;
  case VD_DOUBLE:
    dst->w0.dval = src->w0.dval;
    break;
  case VD_INTEGER:
    dst->w0.ival = src->w0.ival;
    break;
  case VD_STRING: {
    str_store(STR{src->w0.len, src->w1.data}, dst, 0);
    // The field hint keeps pointing at the same field, now of the copy.
    if (src->cache_start && src->w1.data && src->cache_start >= src->w1.data &&
        src->cache_start <= src->w1.data + src->w0.len) {
      dst->cache_field = src->cache_field;
      dst->cache_start = dst->w1.data + (src->cache_start - src->w1.data);
    }
    break;
  }
  case VD_SQLNULL:
    break;
  case VD_FILE: {
    auto *f = static_cast<fdesc *>(src->w0.obj);
    if (f) ++f->fd_opencount;
    dst->w0.obj = f;
    break;
  }
  case VD_SEQFILE: {
    // The copy shares the open file.
    auto *rec = static_cast<seqdesc *>(src->w0.obj);
    if (rec) ++rec->sharers;
    dst->w0.obj = rec;
    break;
  }
  case VD_SUBREF: {
    // Linked into the program's chain right after the source.
    auto *p = static_cast<progdesc *>(src->w0.obj);
    dst->w0.obj = p;
    dst->w2.prev = src;
    dst->w1.next = src->w1.next;
    if (src->w1.next) src->w1.next->w2.prev = dst;
    src->w1.next = dst;
    break;
  }
  case VD_SELECT: {
    // An independent list of its own: the ids, position and scan copied.
    auto *held = static_cast<sellist *>(KQmalloc(sizeof(sellist)));
    SELinit(held);
    if (auto *list = static_cast<sellist *>(src->w0.obj)) velmora::query::copy_list(held, list);
    dst->w0.obj = held;
    break;
  }
  case VD_HTTPREQ: {
    // The copy shares the request: one holder more.
    auto *r = static_cast<http_request *>(src->w0.obj);
    if (r) ++r->refs;
    dst->w0.obj = r;
    break;
  }
  case VD_SOAPREQ: {
    // The copy shares the SOAP request: one holder more.
    auto *r = static_cast<soap_request *>(src->w0.obj);
    if (r) ++r->refs;
    dst->w0.obj = r;
    break;
  }
  case VD_SOCKET: {
    // An open socket value adds a holder; a closed one copies as closed.
    auto *s = static_cast<socket_object *>(src->w0.obj);
    const bool closed = (src->w7 & 0xFFu) != 0 || s == nullptr;
    if (!closed) ++s->refs;
    dst->w0.obj = s;
    dst->w7 = closed ? 1u : 0u;
    break;
  }
  case VD_SCTX: {
    auto *c = static_cast<Sctx *>(src->w0.obj);
    if (c) ++c->refcount;
    dst->w0.obj = c;
    break;
  }
  case VD_XMLDOC:
  case VD_XMLMAP:
    // The copy is one more holder of the same document, node or map.
    dst->w0.obj = src->w0.obj;
    if (dst->w0.obj != nullptr) U_xml_add_holder(dst->w0.obj, dst);
    break;
  case VD_MSGSESSION: {
    // The copy is one more holder of the messaging session.
    auto *z = static_cast<ZqsHandle *>(src->w0.obj);
    if (z) ++z->holders;
    dst->w0.obj = z;
    break;
  }
  case VD_SQLHANDLE:
    // The copy is one more holder of the environment, connection or statement.
    if (const auto &sql = velmora::hooks::sql_client(); sql.add_handle_ref != nullptr) {
      dst->w0.obj = src->w0.obj;
      sql.add_handle_ref(dst->w0.obj, dst);
      break;
    }
    fatal(KQMSG_BAD_STRUCTURE);
    return;
  case VD_FILEMATRIX:
    dst->w0 = src->w0;
    dst->w1 = src->w1;
    dst->w2 = src->w2;
    dst->cache_field = src->cache_field;
    dst->w5 = src->w5;
    dst->cache_start = src->cache_start;
    dst->w7 = src->w7;
    break;
  default:
    // Matrices and resolved call targets cannot be copied.
    fatal(KQMSG_BAD_STRUCTURE);
    return;
  }
  dst->type = type;
  dst->flag = 0;
  dst->imark = type != VD_UNASSIGNED ? 1 : 0;
}

KQ_EXPORT void slot_load(int slot, vdesc *value) {
  vdesc *dst = Vartab[slot];
  if (dst != value) {
    switch (value->type) {
    case VD_UNASSIGNED:
    case VD_DOUBLE:
    case VD_INTEGER:
    case VD_STRING:
    case VD_SQLNULL:
    case VD_FILE:
    case VD_SQLHANDLE:
      break;
    default:
      fatal(KQMSG_SLOT_LOAD_TYPE);
      return;
    }
    rel_var(dst);
    if (value->type == VD_STRING && value->owns == 0) {
      // The text stays where it is: the slot points at it without owning it.
      *dst = vdesc{};
      dst->type = VD_STRING;
      dst->w0.len = value->w0.len;
      dst->w1.data = value->w1.data;
    } else {
      var_copy(value, dst);
    }
  }
  dst->flag = 1;
  dst->imark = 1;
}

KQ_EXPORT void warn_unassigned(vdesc *v, int text) {
  const int plain = text ? KQMSG_UNASSIGNED_TEXT : KQMSG_UNASSIGNED_NUM;
  layer *l = layer_head();
  auto *d = (l && l->type == LAYER_BASIC) ? static_cast<domain_rec *>(l->context) : nullptr;
  progdesc *p = d ? d->program : nullptr;
  if (!p || p->header.symoff == 0 || d->vartab == nullptr || !load_symbols(p)) {
    warning(plain);
    return;
  }
  const auto *syms = static_cast<const SYMentry *>(p->symbols);
  int slot = -1;
  for (uint32_t i = 0; i < p->header.nvartab; ++i)
    if (d->vartab[i] == v) {
      slot = static_cast<int>(i);
      break;
    }
  // The last variable whose first slot is not past the value's.
  const SYMentry *found = nullptr;
  for (uint32_t i = 0; slot >= 0 && i < p->header.nsyms && syms[i].slot <= slot; ++i)
    found = &syms[i];
  if (!found || !found->name) {
    warning(plain);
    return;
  }
  warning(text ? KQMSG_UNASSIGNED_NAMED_TEXT : KQMSG_UNASSIGNED_NAMED_NUM, found->name);
}

} // extern "C"

namespace velmora::basic {

// move: source slot, target slot (u16 each); the variant word moves a handle.
void op_move() {
  const uint16_t s = fetch16();
  const uint16_t d = fetch16();
  vdesc *src = Vartab[s];
  if (s == d) {
    if (src->type == VD_STRING) src->w2.elems = nullptr; // the remove pointer
    return;
  }
  vdesc *dst = Vartab[d];
  rel_var(dst);
  var_copy(src, dst);
  if ((R.opword & 1) && is_moved_handle(src->type)) {
    // The handle moves: the source gives up its share.
    rel_var(src);
  }
}

// swap: two variables.
void op_swap() {
  vdesc *a = fetch_slot();
  vdesc *b = fetch_slot();
  if (a == b) return;
  vdesc t = *a;
  *a = *b;
  *b = t;
  // Subroutine references are chained by address: point the chain and the
  // program's head at where each descriptor now lives.
  const bool a_ref = a->type == VD_SUBREF, b_ref = b->type == VD_SUBREF;
  if (a_ref && b_ref && a->w0.obj == b->w0.obj) {
    // One chain holds both: exchanging the contents left each pointing at
    // itself where they were neighbours.
    if (a->w1.next == a) a->w1.next = b;
    if (a->w2.prev == a) a->w2.prev = b;
    if (b->w1.next == b) b->w1.next = a;
    if (b->w2.prev == b) b->w2.prev = a;
  }
  if (a_ref) relink_subref(a, b);
  if (b_ref) relink_subref(b, a);
}

// assigned: variable; result.
void op_assigned() {
  vdesc *v = fetch_slot();
  vdesc *r = fetch_slot();
  store_truth(r, is_assigned(v) ? 1 : 0);
}

// unassigned: variable; result.
void op_unassigned() {
  vdesc *v = fetch_slot();
  vdesc *r = fetch_slot();
  store_truth(r, is_assigned(v) ? 0 : 1);
}

void store_integer(vdesc *target, int32_t n) {
  rel_var(target);
  target->type = VD_INTEGER;
  target->w0.ival = n;
  target->imark = 1;
}

} // namespace velmora::basic
