// Storing numbers and strings into BASIC values, and releasing whatever a
// value holds by its type.
#include <cstring>

#include "rt_internal.h"
#include "velmora/seqfile.h"
#include "velmora/vdesc.h"

struct fdesc;
struct sellist;
struct progdesc;

extern "C" {
void DBclose(fdesc *);
void SELclose(sellist *);
int freeSctx(void *context); // the security layer's; a context of type 16
void freeRequest(void *);
void closeSocket(void *);
void freeSOAPRequest(void *);
void ymx_release(void *);
int U_xdom_release(void *, vdesc *);
int U_xmap_release(void *, vdesc *);
}

namespace velmora {
bool fdesc_open_flag(const fdesc *);
bool fdesc_hand_over(fdesc *);
vdesc **progdesc_subref_head(progdesc *);
} // namespace velmora

extern "C" {

KQ_EXPORT vdesc *num_store(double d, vdesc *v) {
  v->w0.dval = d;
  v->type = VD_DOUBLE;
  return v;
}

KQ_EXPORT void str_store(STR s, vdesc *v, int adopt) {
  int32_t len = s.length > 0 ? s.length : 0;
  unsigned char *data;
  if (adopt) {
    data = s.data;
  } else {
    // An exhausted heap is a fatal error rather than a value that points
    // nowhere.
    data = velmora::rt::must_alloc(static_cast<size_t>(len));
    if (len) std::memcpy(data, s.data, len);
  }
  v->w0.obj = nullptr;
  v->w0.len = len;
  v->w1.data = data;
  v->w2.elems = nullptr;
  v->cache_field = 0;
  v->cache_start = nullptr;
  v->flag = 0;
  v->type = VD_STRING;
  v->owns = 1;
}

KQ_EXPORT void rel_var(vdesc *v) {
  unsigned char type = v->type;
  v->type = VD_UNASSIGNED;
  switch (type) {
  case VD_STRING:
    if (v->owns) KQfree(v->w1.data);
    v->w1.data = nullptr;
    break;
  case VD_FILE: {
    auto *f = static_cast<fdesc *>(v->w0.obj);
    if (f == nullptr) break;
    if (velmora::fdesc_open_flag(f)) DBclose(f);
    if (!velmora::fdesc_hand_over(f)) {
      KQfree(f);
      v->w0.obj = nullptr;
    }
    break;
  }
  case VD_SELECT:
    if (v->w0.obj) SELclose(static_cast<sellist *>(v->w0.obj));
    KQfree(v->w0.obj);
    v->w0.obj = nullptr;
    break;
  case VD_MATRIX: {
    int64_t cells = static_cast<int64_t>(v->w0.rows) * v->w1.cols;
    if (cells >= 0 && v->w2.elems != nullptr) {
      for (int64_t i = 0; i <= cells; ++i)
        rel_var(&v->w2.elems[i]);
    }
    KQfree(v->w2.elems);
    v->w2.elems = nullptr;
    break;
  }
  case VD_SEQFILE: {
    // A record shared by copies of the value is closed by the last one.
    auto *rec = static_cast<seqdesc *>(v->w0.obj);
    if (rec != nullptr && rec->sharers > 0) {
      --rec->sharers;
    } else {
      if (rec) SEQclose(rec);
      KQfree(rec);
    }
    v->w0.obj = nullptr;
    break;
  }
  case VD_SUBREF: {
    vdesc *next = v->w1.next, *prev = v->w2.prev;
    if (prev != nullptr) {
      prev->w1.next = next;
    } else if (vdesc **head = velmora::progdesc_subref_head(static_cast<progdesc *>(v->w0.obj))) {
      *head = next;
    }
    if (next != nullptr) next->w2.prev = prev;
    break;
  }
  case VD_SQLHANDLE:
    if (hook_sqlvalue_free != nullptr) hook_sqlvalue_free(v->w0.obj, v, hook_sqlvalue_clear);
    break;
  case VD_HTTPREQ:
    freeRequest(v->w0.obj);
    break;
  case VD_SOCKET:
    if ((v->w7 & 0xFF) == 0) closeSocket(v->w0.obj);
    v->w7 = (v->w7 & ~0xFFu) | 1u;
    break;
  case VD_SCTX:
    freeSctx(v->w0.obj);
    break;
  case VD_XMLDOC:
    U_xdom_release(v->w0.obj, v);
    break;
  case VD_XMLMAP:
    U_xmap_release(v->w0.obj, v);
    break;
  case VD_SOAPREQ:
    freeSOAPRequest(v->w0.obj);
    break;
  case VD_MSGSESSION:
    ymx_release(v->w0.obj);
    break;
  default:
    break;
  }
}
}
