// The process's program list and COMMON list: finding a loaded program
// (making a per-level instance when it uses unnamed COMMON), binding COMMON
// blocks into loader tables, subroutine references, trimming the cache and
// unloading programs, and the CLEARCOMMON verb.
#include <cstring>
#include <string_view>

#include "machine_internal.h"
#include "velmora/raid.h"
#include "velmora/conv.h"
#include "velmora/kqmsg.h"
#include "velmora/print_context.h"

extern "C" {
// Doubly linked through next and prev, with the newest descriptor first: findprog therefore meets
// an instance before its base, and trimcache takes the last match as the oldest. The list owns its
// descriptors, and unloadprog frees them.
KQ_EXPORT progdesc *Proghead = nullptr;
// Doubly linked and newest first. It holds named and unnamed blocks alike and owns them:
// make_block links a block in, and release_block unlinks and frees it.
KQ_EXPORT common_block *Commonhead = nullptr;
// Points at a block that is also in the Commonhead list, so it owns nothing. It must be null once
// that block is freed, or the next bindunnamed would map freed variables.
KQ_EXPORT common_block *Unnamed = nullptr;
// Lowered by a program's accounted size in unloadprog; trimcache compares it with progcache_limit.
KQ_EXPORT int32_t progcache_total = 0;
KQ_EXPORT int32_t progcache_limit = 0;
}

namespace velmora::hooks {
namespace {
// Null until a routine is installed, so unloadprog tests it before the call.
ProgramRelease g_program_release = nullptr;
}

void install_program_release(ProgramRelease routine) {
  g_program_release = routine;
}
} // namespace velmora::hooks

namespace velmora::basic {

// Ownership passes from the unique_ptr to the program list; unloadprog takes it back into a
// unique_ptr to free it.
progdesc *new_descriptor_at_head() {
  auto *p = std::make_unique<progdesc>().release();
  p->next = Proghead;
  if (Proghead) Proghead->prev = p;
  Proghead = p;
  return p;
}

// A descriptor without a predecessor moves Proghead only when it really is the head, so one that
// was never linked leaves the list unchanged.
void unlink_descriptor(progdesc *p) {
  if (p->prev)
    p->prev->next = p->next;
  else if (Proghead == p)
    Proghead = p->next;
  if (p->next) p->next->prev = p->prev;
  p->next = p->prev = nullptr;
}

common_block *find_named_block(const char *name) {
  for (common_block *b = Commonhead; b; b = b->next)
    if (b->named && b->name == name) return b;
  return nullptr;
}

// The caller gets a borrowed pointer, since the block belongs to the COMMON list from here on.
common_block *make_block(uint32_t count, bool named, const char *name) {
  auto block = std::make_unique<common_block>();
  block->named = named ? 1 : 0;
  // The creation level decides later whether named_common_release and unloadcommon may free the
  // block.
  block->level = EXElevel;
  block->count = count;
  // A block of no variables still gets one element, so vars points at a real vdesc. bindunnamed
  // returns this pointer and keeps null for failure.
  block->vars = std::make_unique<vdesc[]>(count ? count : 1);
  // A new COMMON variable is the integer 0 whose assigned mark is clear.
  for (uint32_t i = 0; i < count; ++i) {
    block->vars[i].type = VD_INTEGER;
    block->vars[i].w0.ival = 0;
    block->vars[i].imark = 0;
  }
  if (named && name) block->name = name;
  common_block *b = block.release();
  b->next = Commonhead;
  if (Commonhead) Commonhead->prev = b;
  Commonhead = b;
  return b;
}

// Walks a COMMON mask: bytes 1 to 127 map that many variables, 128 to 255
// skip 256 minus that many; after the mask every remaining variable maps.
template <class F> static void walk_mask(uint32_t count, const unsigned char *mask, F &&map) {
  // With count 10 and mask bytes 2, 253, 1, 0, variables 0 and 1 map, 256 - 253 = 3 are skipped,
  // variable 5 maps, and the tail maps 6 to 9: seven in all. A null mask maps all ten.
  uint32_t i = 0;
  if (mask) {
    for (; *mask && i < count; ++mask) {
      if (*mask < 128) {
        for (uint32_t n = *mask; n > 0 && i < count; --n)
          map(i++);
      } else {
        // A skip may carry i past count; the loops test i < count again, so nothing beyond the
        // block is mapped.
        i += 256u - *mask;
      }
    }
  }
  for (; i < count; ++i)
    map(i);
}

// Writes one pointer per mapped variable and leaves the caller's cursor on the next free loader
// slot. The table needs mapped_count slots from the cursor on.
void map_through_mask(vdesc *vars, uint32_t count, const unsigned char *mask, vdesc ***cursor) {
  walk_mask(count, mask, [&](uint32_t i) { *(*cursor)++ = &vars[i]; });
}

// A named block must match the declared count exactly, while bindunnamed accepts a larger block.
// On a mismatch the slots already written and the blocks already made for earlier declarations
// stay.
bool bind_named_commons(progdesc *p, vdesc ***cursor) {
  for (const named_decl &d : p->named) {
    common_block *b = find_named_block(d.name.c_str());
    if (b && b->count != d.count) {
      warning(KQMSG_COMMON_SIZE, p->name);
      return false;
    }
    if (!b) b = make_block(d.count, true, d.name.c_str());
    map_through_mask(b->vars.get(), d.count, d.mask, cursor);
  }
  return true;
}

// Uses the same walk as map_through_mask, so the result equals the number of slots that function
// fills.
uint32_t mapped_count(uint32_t count, const unsigned char *mask) {
  uint32_t n = 0;
  walk_mask(count, mask, [&](uint32_t) { ++n; });
  return n;
}

// The variables give up their values before the block's memory goes. Loader tables that still
// point into the block are not touched, so callers first see to it that no program will use them.
static void release_block(common_block *b) {
  for (uint32_t i = 0; i < b->count; ++i)
    rel_var(&b->vars[i]);
  if (b->prev)
    b->prev->next = b->next;
  else
    Commonhead = b->next;
  if (b->next) b->next->prev = b->prev;
  if (Unnamed == b) Unnamed = nullptr;
  std::unique_ptr<common_block> owned(b);
}

// The unnamed COMMON mask of a compact-form program: the start of its pool.
static const unsigned char *unnamed_mask(const progdesc *p) {
  // Null here makes walk_mask map every variable, which is what a program without a compact-form
  // mask needs.
  if (!(p->header.flags & HDRF_COMPACT) || p->pool_data == nullptr || p->header.poolsize == 0) return nullptr;
  return p->pool_data;
}

} // namespace velmora::basic

using namespace velmora::basic;

namespace velmora {
// The view refers to the descriptor's own name buffer and is valid only while the descriptor
// lives.
std::string_view progdesc_name(progdesc *p) {
  return p ? std::string_view(p->name) : std::string_view();
}
vdesc **progdesc_subref_head(progdesc *p) {
  return p ? &p->references : nullptr;
}
void named_common_release_all() {
  for (common_block *b = Commonhead, *next; b; b = next) {
    // Read before the release, which frees b and its links.
    next = b->next;
    if (b->named) release_block(b);
  }
}
// Without force nothing is freed while a program is loaded, since loader tables hold pointers into
// the blocks. Blocks made at a lower level than the current one are kept even with force.
void named_common_release(bool force) {
  if (!force && Proghead) return;
  for (common_block *b = Commonhead, *next; b; b = next) {
    next = b->next;
    if (b->named && b->level >= EXElevel) release_block(b);
  }
}
} // namespace velmora

extern "C" {

// The first program to bind fixes the block's size. With a block of 10, a program declaring 6
// binds the first 6, while one declaring 12 gets the warning and null, with its cursor unmoved.
KQ_EXPORT vdesc *bindunnamed(int count, vdesc ***cursor, const char *program, const unsigned char *mask) {
  const auto n = static_cast<uint32_t>(count);
  common_block *b = Unnamed;
  if (b) {
    if (b->count < n) {
      warning(KQMSG_COMMON_SIZE, program);
      return nullptr;
    }
  } else {
    b = make_block(n, false, nullptr);
    Unnamed = b;
  }
  map_through_mask(b->vars.get(), n, mask, cursor);
  return b->vars.get();
}

// Returns 1 for a usable program, 0 for a new blank descriptor that is already in the list and
// that the caller must fill or unload, and -1 when unnamed COMMON cannot be bound.
KQ_EXPORT int findprog(const char *name, progdesc **out) {
  progdesc *d = nullptr;
  if (name && Proghead) {
    for (progdesc *p = Proghead; p; p = p->next)
      if (std::strcmp(p->name, name) == 0) {
        d = p;
        break;
      }
  }
  if (d == nullptr) {
    *out = new_descriptor_at_head();
    return 0;
  }
  const uint32_t nunnamed = d->header.nunnamed;
  // The loader slots of a program loaded at another level point at that level's unnamed COMMON, so
  // they cannot be rebound in place. The match may itself be an instance, which then becomes the
  // base of the new one.
  if (d->level != EXElevel && nunnamed != 0) {
    // A per-level instance: the code is shared, the loader table and the
    // unnamed-COMMON mask are the instance's own.
    auto inst = std::make_unique<progdesc>();
    inst->base = d;
    inst->code = d->code;
    inst->header = d->header;
    // The copy keeps the other bindings; bindunnamed then overwrites the slots from the start of
    // the table with this level's variables.
    inst->loader = d->loader;
    inst->level = EXElevel;
    inst->offset = d->offset;
    std::memcpy(inst->name, d->name, sizeof inst->name);
    std::memcpy(inst->path, d->path, sizeof inst->path);
    std::memcpy(inst->directory, d->directory, sizeof inst->directory);
    inst->named = d->named;
    inst->kind = d->kind;
    inst->image = d->image;
    if (d->pool_data && d->header.poolsize) {
      // The mask ends with its first zero byte, which is copied too: a pool starting 2, 253, 0
      // gives three bytes. Without a zero the whole pool is copied.
      const auto *end = static_cast<const unsigned char *>(std::memchr(d->pool_data, 0, d->header.poolsize));
      inst->pool.assign(d->pool_data, end ? end + 1 : d->pool_data + d->header.poolsize);
      inst->pool_data = inst->pool.data();
    }
    vdesc **cursor = inst->loader.data();
    if (!bindunnamed(static_cast<int>(nunnamed), &cursor, inst->name, unnamed_mask(d))) return -1;
    // Raised only after the binding succeeded, because a failed instance is simply destroyed. The
    // count keeps the base loaded until unloadprog removes the instance.
    ++d->use_count;
    progdesc *i = inst.release();
    i->next = Proghead;
    if (Proghead) Proghead->prev = i;
    Proghead = i;
    *out = i;
    return 1;
  }
  *out = d;
  // Outside these two flavors an existing unnamed block means the present bindings stand. With no
  // block, or in these flavors, the slots are filled again, since they may point at variables
  // already freed.
  if (Flavor != FLAVOR_PICK && Flavor != FLAVOR_REALITY && Unnamed != nullptr) return 1;
  if (nunnamed == 0) return 1;
  vdesc **cursor = d->loader.data();
  return bindunnamed(static_cast<int>(nunnamed), &cursor, d->name, unnamed_mask(d)) ? 1 : -1;
}

// Puts v at the front of the program's reference chain, with w1 as next and w2 as previous. The
// old value of v is overwritten without a release, so the caller must have released it, as
// unrefprog does.
KQ_EXPORT void subr_store(progdesc *p, vdesc *v) {
  v->type = VD_SUBREF;
  v->w0.obj = p;
  v->w1.next = p->references;
  v->w2.prev = nullptr;
  if (p->references) p->references->w2.prev = v;
  p->references = v;
  v->flag = 0;
  v->imark = 1;
}

KQ_EXPORT void unrefprog(progdesc *p) {
  while (vdesc *v = p->references) {
    // The loop ends because this takes the head off the chain; it must also come before v is
    // stored into again.
    rel_var(v); // unlinks v from the chain
    if (p->base) {
      subr_store(p->base, v);
    } else {
      // With no base to refer to, the variable goes back to holding the program's name as a
      // string.
      str_store(STR{static_cast<int32_t>(std::strlen(p->name)), reinterpret_cast<unsigned char *>(p->name)},
                v, 0);
      v->imark = 1;
    }
  }
}

// The order matters: references are moved off p before it is freed, the use count is tested before
// anything is torn down, and the descriptor leaves the list last.
KQ_EXPORT void unloadprog(progdesc *p) {
  // A program still in use may be held only by SQL trigger states, which
  // give it up first.
  if (p->use_count > 0 && velmora::hooks::g_program_release != nullptr) velmora::hooks::g_program_release(p);
  unrefprog(p);
  RAIDunload_prog(p);
  // The release routine has had its chance to lower the count. Something still points at the
  // descriptor, so the process ends rather than free it.
  if (p->use_count != 0) {
    warning(KQMSG_PROGRAM_IN_USE);
    std::_Exit(1);
  }
  if (p->base) {
    --p->base->use_count;
  } else {
    // The debugger's tables, read from the object by the symbol loader.
    KQfree(p->symbols);
    KQfree(p->lines);
  }
  p->symbols = p->lines = nullptr;
  // An instance never releases locals here, and a segment program releases its private set below
  // instead.
  if (!p->base && p->kind != PROGKIND_SEGMENT) {
    const uint32_t n = p->header.nlocals;
    if (p->locals)
      for (uint32_t i = 0; i < n; ++i)
        rel_var(&p->locals[i]);
  }
  if (p->kind == PROGKIND_SEGMENT && p->own_locals) {
    for (uint32_t i = 0; i < p->header.nprivate; ++i)
      rel_var(&p->own_locals[i]);
  }
  for (private_record &r : p->private_records)
    rel_var(&r.value);
  unlink_descriptor(p);
  progcache_total -= p->accounted;
  std::unique_ptr<progdesc> owned(p);
}

// The argument lifts only the check for loaded programs; blocks of lower levels stay in the list
// either way, though Unnamed is cleared.
KQ_EXPORT void unloadcommon(int all) {
  if (!all && Proghead) return;
  for (common_block *b = Commonhead, *next; b; b = next) {
    next = b->next;
    if (!b->named && b->level >= EXElevel) release_block(b);
  }
  Unnamed = nullptr;
}

KQ_EXPORT int clearcommon_verb(void) {
  if (Proghead) {
    printmsg(KQMSG_PROGRAMS_LOADED);
    return -1;
  }
  // release_block moves Commonhead on to the next block, which ends the loop.
  while (Commonhead)
    release_block(Commonhead);
  Unnamed = nullptr;
  return 0;
}

// The limit is tested after an unload, so a call drops one idle program even when there is room.
// With total 900, limit 1000 and 300 bytes wanted, dropping a 250-byte program gives 650 + 300 =
// 950 and stops. It also stops when no candidate is left, even above the limit.
KQ_EXPORT void trimcache(int32_t bytes) {
  do {
    progdesc *oldest = nullptr;
    for (progdesc *p = Proghead; p; p = p->next)
      if (p->accounted != 0 && p->use_count == 0 && p->kind != PROGKIND_SEGMENT) oldest = p;
    if (!oldest) return;
    unloadprog(oldest);
  } while (progcache_total + bytes > progcache_limit);
}

KQ_EXPORT void unloadidle(void) {
  for (progdesc *p = Proghead, *next; p; p = next) {
    next = p->next;
    // Done even for a program that stays loaded because it is in use, so variables stop referring
    // to this level's descriptor.
    if (p->level == EXElevel) unrefprog(p);
    if (p->use_count == 0) {
      // Unloading an instance lowers its base's count: the base, further
      // down the list, is then seen with its new count.
      unloadprog(p);
    }
  }
}

} // extern "C"
