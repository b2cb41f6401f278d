// The BASIC values that hold XML documents, nodes and map records: each
// handle keeps the list of value descriptors holding it; the session keeps
// the list of live documents. When the last holder of a document goes, its
// map handles and node handles go first (newest first), then the document
// object, and every variable that still held one of them is unassigned.
#include <cstdint>
#include <unordered_map>

#include "velmora/vdesc.h"
#include "velmora/xmlengine.h"
#include "velmora/xmlhandles.h"

namespace {

struct HolderNode {
  vdesc *holder;
  HolderNode *next;
};

// The fields every handle begins with.
struct HeldHandle {
  int32_t holder_count;
  HolderNode *holders;
};

struct HandleState {
  XDOMHandle *documents = nullptr; // newest first
  // Every descriptor that holds some handle, with how many handles it
  // holds: the DIM check sees map data tied to no document as well.
  std::unordered_map<const vdesc *, int> holders;
};

HandleState &state() {
  static HandleState s;
  return s;
}

void forget_holder(const vdesc *v) {
  auto &all = state().holders;
  auto it = all.find(v);
  if (it != all.end() && --it->second <= 0) all.erase(it);
}


HeldHandle *held(void *handle) { return static_cast<HeldHandle *>(handle); }

void unassign(vdesc *v) {
  v->type = VD_UNASSIGNED;
  v->w0.obj = nullptr;
}

void detach_all(void *handle) {
  HeldHandle *h = held(handle);
  while (h->holders != nullptr) {
    HolderNode *n = h->holders;
    h->holders = n->next;
    --h->holder_count;
    forget_holder(n->holder);
    unassign(n->holder);
    KQfree(n);
  }
}

XDOMHandle *owner_of(XDOMHandle *source) { return source->owner != nullptr ? source->owner : source; }

} // namespace

extern "C" {

KQ_EXPORT int U_xml_add_holder(void *handle, vdesc *holder) {
  HeldHandle *h = held(handle);
  auto *n = static_cast<HolderNode *>(KQmalloc(sizeof(HolderNode)));
  n->holder = holder;
  n->next = h->holders;
  h->holders = n;
  ++h->holder_count;
  ++state().holders[holder];
  return 0;
}

KQ_EXPORT int U_xml_drop_holder(void *handle, vdesc *holder) {
  HeldHandle *h = held(handle);
  for (HolderNode **p = &h->holders; *p != nullptr; p = &(*p)->next) {
    if ((*p)->holder != holder) continue;
    HolderNode *n = *p;
    *p = n->next;
    --h->holder_count;
    forget_holder(holder);
    unassign(holder);
    KQfree(n);
    return 0;
  }
  return -1;
}

KQ_EXPORT void U_xdom_list_add(XDOMHandle *doc) {
  doc->next = state().documents;
  state().documents = doc;
}

KQ_EXPORT void U_xdom_list_remove(XDOMHandle *doc) {
  for (XDOMHandle **p = &state().documents; *p != nullptr; p = &(*p)->next) {
    if (*p == doc) {
      *p = doc->next;
      doc->next = nullptr;
      return;
    }
  }
}

KQ_EXPORT void U_xdom_add_xmap(XDOMHandle *doc, XMAPHandle *map) {
  map->next = static_cast<XMAPHandle *>(doc->map_handles);
  doc->map_handles = map;
}

KQ_EXPORT void U_xdom_remove_xmap(XDOMHandle *doc, XMAPHandle *map) {
  for (auto **p = reinterpret_cast<XMAPHandle **>(&doc->map_handles); *p != nullptr; p = &(*p)->next) {
    if (*p == map) {
      *p = map->next;
      map->next = nullptr;
      return;
    }
  }
}

KQ_EXPORT void U_xdom_attach_node(XDOMHandle *source, XDOMHandle *node) {
  XDOMHandle *owner = owner_of(source);
  node->owner = owner;
  node->next = owner->nodes;
  owner->nodes = node;
}

KQ_EXPORT void U_xdom_detach_node(XDOMHandle *source, XDOMHandle *node) {
  XDOMHandle *owner = owner_of(source);
  for (XDOMHandle **p = &owner->nodes; *p != nullptr; p = &(*p)->next) {
    if (*p == node) {
      *p = node->next;
      node->next = nullptr;
      return;
    }
  }
}

KQ_EXPORT int U_xmap_release(void *handle, vdesc *holder) {
  auto *map = static_cast<XMAPHandle *>(handle);
  if (map == nullptr) return 0;
  if (map->holder_count > 1 && holder != nullptr) {
    U_xml_drop_holder(map, holder);
    return 0;
  }
  detach_all(map);
  if (map->object != nullptr) U_xmap_close(map->object);
  if (map->document != nullptr) U_xdom_remove_xmap(map->document, map);
  KQfree(map);
  return 0;
}

KQ_EXPORT int U_xdom_release_node(XDOMHandle *node, vdesc *holder) {
  if (node->holder_count > 1 && holder != nullptr) {
    U_xml_drop_holder(node, holder);
    return 0;
  }
  detach_all(node);
  if (node->owner != nullptr) U_xdom_detach_node(node->owner, node);
  U_xdom_close_object(node);
  KQfree(node);
  return 0;
}

KQ_EXPORT int U_xdom_release(void *handle, vdesc *holder) {
  auto *doc = static_cast<XDOMHandle *>(handle);
  if (doc == nullptr) return 0;
  if (doc->owner != nullptr) return U_xdom_release_node(doc, holder);
  if (holder != nullptr) U_xml_drop_holder(doc, holder);
  if (doc->holder_count > 0) return 0;
  while (doc->map_handles != nullptr)
    U_xmap_release(doc->map_handles, nullptr);
  while (doc->nodes != nullptr)
    U_xdom_release_node(doc->nodes, nullptr);
  detach_all(doc);
  U_xdom_close_object(doc);
  U_xdom_list_remove(doc);
  KQfree(doc);
  return 0;
}

// Every holder counts, map data tied to no document included.
KQ_EXPORT int U_xml_held_in_range(const void *lo, const void *hi) {
  const auto l = reinterpret_cast<std::uintptr_t>(lo);
  const auto h = reinterpret_cast<std::uintptr_t>(hi);
  for (const auto &[v, count] : state().holders) {
    const auto a = reinterpret_cast<std::uintptr_t>(v);
    if (count > 0 && a >= l && a <= h) return 1;
  }
  return 0;
}

} // extern "C"
