// SQL triggers: the trigger state of a table (its six slots filled from the
// SICA's trigger entries), the firing of one trigger as a call of its
// catalogued BASIC subroutine with the row's 14 arguments, the return from
// the call, and the release of states and loaded programs.
//
// A state belongs to the descriptors that fired a trigger of its table; in
// a transaction the states sit on the trigger context (word 0 of the
// integrity words), so that two descriptors of one table share one state,
// and the context frees those no descriptor uses when the transaction ends.
//
// Each trigger owns a statement handle on the session's local connection,
// the current statement handle (@HSTMT) while its program runs. The
// messages the program issues are queued, not printed; when the call
// returns they join the handle's diagnostics, which then move to the
// handle that was current before the call: a trigger that issued any
// message, or left any diagnostic, fails its firing, and the unit that
// fails delivers the diagnostics. The trigger runs under its owner's
// authorization id, which the engine sets itself: the owner was checked
// when the trigger was created.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>

#include "catalog_file.h"
#include "integrity_unit.h"
#include "sica_layout.h"
#include "velmora/atvar.h"
#include "velmora/basic.h"
#include "velmora/dirfile.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr_text.h"
#include "velmora/kqlock.h"
#include "velmora/kqusers.h"
#include "velmora/le_coding.h"
#include "velmora/local_statements.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/sql_triggers.h"
#include "velmora/sqlinfo.h"
#include "velmora/strtext.h"
#include "velmora/vdesc.h"

namespace velmora::sqlcatalog {
namespace {

constexpr int kEventBits = 6;
constexpr std::uint32_t kEventMaskMax = 4095;
constexpr std::uint32_t kTriggerDisabled = 0x1;
constexpr int kTrigStampAt = 4, kTrigEventsAt = 8;
constexpr std::uint16_t kTriggerMagic = 0xACE1;
constexpr std::size_t kCatalogueNameMax = 41;
constexpr std::size_t kCataloguePrefix = 40;
constexpr std::size_t kObjectHeader = 84;
constexpr int kHeaderNargsAt = 10, kHeaderStampAt = 48;

const char *const kEventNames[] = {"INSERT", "UPDATE", "DELETE"};
const char *const kTimingNames[] = {"BEFORE", "AFTER"};

// One trigger call in progress (word 1) or kept for reuse (word 2).
// The base holds the next frame and the transaction level at the call.
struct Frame : tx::CheckFrameHead {
  std::string newkey, newrec, oldkey, oldrec;
  vdesc saved_record{}, saved_id{}, saved_filename{};
  trigstate *state = nullptr;
  std::uint32_t saved_auth = 0;
  vdesc args[TRIG_ARGS]{};
  // The statement handle that was current before the call.
  vdesc saved_hstmt{};
  char saved_code = ' ';
  std::uint16_t slot = 0, event = 0;
  bool auth_saved = false, handle_switched = false;
};

Frame *frame_at(std::uintptr_t word) {
  return static_cast<Frame *>(reinterpret_cast<tx::CheckFrameHead *>(word));
}
std::uintptr_t word_of(Frame *f) {
  return reinterpret_cast<std::uintptr_t>(static_cast<tx::CheckFrameHead *>(f));
}
Frame *next_of(Frame *f) {
  return static_cast<Frame *>(f->next);
}

Frame *top_frame() {
  return frame_at(context_word(tx::kRunningFrames));
}

void set_top_frame(Frame *f) {
  set_context_word(tx::kRunningFrames, word_of(f));
}

STR copy_text(const std::string &s) {
  STR out{static_cast<std::int32_t>(s.size()), static_cast<unsigned char *>(KQmalloc(s.size() + 1))};
  std::memcpy(out.data, s.data(), s.size());
  return out;
}

std::string as_text(STR s) {
  return s.data != nullptr && s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), s.length)
                                           : std::string();
}

char *dup_text(std::string_view s) {
  char *out = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(out, s.data(), s.size());
  out[s.size()] = '\0';
  return out;
}

void store_text(vdesc *v, const std::string &s) {
  str_store(velmora::strtext::view(s), v, 0);
}


trigstate *state_on_context(std::uint32_t ino, std::uint32_t dev) {
  for (auto *s = reinterpret_cast<trigstate *>(context_word(tx::kTriggerStates)); s != nullptr; s = s->next)
    if (s->ino == ino && s->dev == dev) return s;
  return nullptr;
}

bool on_context(const trigstate *st) {
  for (auto *s = reinterpret_cast<trigstate *>(context_word(tx::kTriggerStates)); s != nullptr; s = s->next)
    if (s == st) return true;
  return false;
}

void push_on_context(trigstate *st) {
  st->next = reinterpret_cast<trigstate *>(context_word(tx::kTriggerStates));
  set_context_word(tx::kTriggerStates, reinterpret_cast<std::uintptr_t>(st));
}

trigdesc *node_of(trigstate *st, const fdesc *fd) {
  for (trigdesc *n = st->descriptors; n != nullptr; n = n->next)
    if (n->fd == fd) return n;
  return nullptr;
}

void attach_node(trigstate *st, fdesc *fd) {
  auto *n = static_cast<trigdesc *>(KQmalloc(sizeof(trigdesc)));
  *n = trigdesc{st->descriptors, fd, 1};
  st->descriptors = n;
  fd->fd_cstr = st;
}

void release_program(progdesc *p) {
  if (p == nullptr) return;
  if (p->use_count > 0) --p->use_count;
  if (p->use_count == 0) unloadprog(p);
}

void clear_slots(trigslot *slots) {
  for (int k = 0; k < TRIG_SLOTS; ++k) {
    trigslot &s = slots[k];
    if (s.alias == 0 && s.name != nullptr) {
      KQfree(s.name);
      KQfree(s.owner);
      KQfree(s.program);
      FreeLocalStmtWord(static_cast<vdesc *>(s.handle));
      release_program(s.prog);
    }
    s = trigslot{};
  }
}

void free_state(trigstate *st) {
  clear_slots(st->slots);
  while (st->descriptors != nullptr) {
    trigdesc *n = st->descriptors;
    st->descriptors = n->next;
    if (n->fd != nullptr && n->fd->fd_cstr == st) n->fd->fd_cstr = nullptr;
    KQfree(n);
  }
  KQfree(st->schema.data);
  KQfree(st->table.data);
  KQfree(st);
}

// The table's SICA, decoded and upgraded (a new block), or null after the
// warning.
SICA *read_sica(fdesc *fd) {
  std::int32_t length = 0;
  unsigned char *bytes = DBreadSICA(fd, &length);
  if (SICA_RC(bytes) != 1) {
    warning(SICA_RC(bytes) == 0 ? KQMSG_RI_NO_COLUMN : KQMSG_RI_SICA_UNREADABLE, "");
    return nullptr;
  }
  SICA *rec = DBdecodeSICA(bytes, length);
  if (SICA_RC(rec) != 1) {
    if (rec != bytes) KQfree(bytes);
    warning(KQMSG_RI_SICA_UNREADABLE, "");
    return nullptr;
  }
  if (rec == bytes && record_version(rec) != 4) {
    rec = upgrade(rec, length);
    if (SICA_RC(rec) != 1) {
      warning(KQMSG_RI_SICA_UNREADABLE, "");
      return nullptr;
    }
  }
  return rec;
}

// A new state for the descriptor, at the head of the context's list: null
// after the warning when it cannot be built.
trigstate *build_state(fdesc *fd) {
  SICA *rec = read_sica(fd);
  if (rec == nullptr) return nullptr;
  auto *st = static_cast<trigstate *>(KQmalloc(sizeof(trigstate)));
  std::memset(static_cast<void *>(st), 0, sizeof(trigstate));
  push_on_context(st);
  st->ino = fd->fd_ino;
  st->dev = fd->fd_dev;
  st->schema = copy_text(schema_name(rec));
  st->table = copy_text(table_name(rec));
  attach_node(st, fd);
  const int loaded = DBload_trigger_slots(rec, st->slots);
  KQfree(rec);
  if (loaded == 0) return st;
  if (loaded == 2)
    warning(KQMSG_TRIGGER_NO_HANDLE);
  else
    warning(KQMSG_RI_NO_COLUMN, "");
  return nullptr;
}

// The first thing a firing needs: the descriptor's state, on the context.
trigstate *attach_state(fdesc *fd) {
  auto *st = static_cast<trigstate *>(fd->fd_cstr);
  if (st != nullptr) {
    trigdesc *node = node_of(st, fd);
    if (node != nullptr && node->on_context && on_context(st)) return st;
    trigstate *other = state_on_context(fd->fd_ino, fd->fd_dev);
    if (other != nullptr && other != st) {
      DBdetach_triggers(fd, nullptr);
      attach_node(other, fd);
      return other;
    }
    if (other == nullptr) push_on_context(st);
    if (node == nullptr) {
      attach_node(st, fd);
    } else {
      node->on_context = 1;
    }
    return st;
  }
  if (trigstate *other = state_on_context(fd->fd_ino, fd->fd_dev)) {
    attach_node(other, fd);
    return other;
  }
  return build_state(fd);
}

// The slot's program, loaded and checked; false after the warning.
bool load_program(trigslot &s) {
  if (s.prog != nullptr) return true;
  int magic = 0, nargs = 0, stamp = 0;
  if (get_catprg_info(s.program, &magic, &nargs, &stamp) != 0) {
    warning(KQMSG_TRIGGER_NOT_CATALOGUED, s.program);
    return false;
  }
  progdesc *p = nullptr;
  int kind = 0;
  bool loaded = false;
  try {
    loaded = loadsub(static_cast<int>(std::strlen(s.program)), s.program, nullptr, &p, &kind) == 0 && p != nullptr;
  } catch (const FatalError &) {
    loaded = false;
  }
  if (!loaded) {
    warning(KQMSG_TRIGGER_LOAD_FAILED, s.program);
    return false;
  }
  int refused = 0;
  if (p->header.spare48 != s.stamp)
    refused = KQMSG_TRIGGER_RECOMPILED;
  else if (p->header.magic != kTriggerMagic)
    refused = KQMSG_TRIGGER_MAGIC;
  else if (p->header.nargs != TRIG_ARGS)
    refused = KQMSG_TRIGGER_ARGS;
  if (refused != 0) {
    warning(refused, s.program);
    if (p->use_count == 0) unloadprog(p);
    return false;
  }
  ++p->use_count;
  s.prog = p;
  return true;
}

// Makes the owner the authorization id; false when the owner is unknown.
bool take_owner(const char *owner) {
  const kq_passwd *pw = owner != nullptr && *owner != '\0' ? velmora::getpwnam(owner) : nullptr;
  if (pw == nullptr) return false;
  pp_set(PPS_EUID, static_cast<std::uint32_t>(pw->pw_uid));
  return true;
}

void free_frame_list(Frame *f) {
  while (f != nullptr) {
    Frame *next = next_of(f);
    for (vdesc &v : f->args)
      rel_var(&v);
    std::unique_ptr<Frame> owned(f);
    f = next;
  }
}

// The end of the outermost transaction: states without descriptors are
// freed, the others leave the context; every frame is freed.
void end_context(tx::IntegrityWords &w) {
  auto *st = reinterpret_cast<trigstate *>(w[tx::kTriggerStates]);
  w[tx::kTriggerStates] = 0;
  while (st != nullptr) {
    trigstate *next = st->next;
    st->next = nullptr;
    if (st->descriptors == nullptr) {
      free_state(st);
    } else {
      for (trigdesc *n = st->descriptors; n != nullptr; n = n->next)
        n->on_context = 0;
    }
    st = next;
  }
  free_frame_list(frame_at(w[tx::kRunningFrames]));
  free_frame_list(frame_at(w[tx::kFreeFrames]));
  w[tx::kRunningFrames] = w[tx::kFreeFrames] = 0;
  w[tx::kNestingDepth] = w[tx::kCascadeDepth] = 0;
}

} // namespace

void install_trigger_context_end() {
  tx::install_integrity_end(end_context);
}

int running_row_image(int which, STR *key, STR *record) {
  const Frame *f = top_frame();
  if (f == nullptr || (which != TRIG_IMAGE_NEW && which != TRIG_IMAGE_OLD)) return -1;
  const bool new_image = which == TRIG_IMAGE_NEW;
  const std::string &k = new_image ? f->newkey : f->oldkey;
  const std::string &r = new_image ? f->newrec : f->oldrec;
  *key = velmora::strtext::view(k);
  *record = velmora::strtext::view(r);
  return 0;
}

} // namespace velmora::sqlcatalog

using namespace velmora;
using namespace velmora::sqlcatalog;

extern "C" {

KQ_EXPORT int DBfire_trigger(fdesc *fd, int timing, int event, STR cause, int cause_event, STR newkey, STR *newrec,
                             STR oldkey, STR oldrec) {
  if (integrity_words() == nullptr || timing < 0 || timing > 1 || event < 0 || event > 2) {
    warning(KQMSG_RI_NO_COLUMN, "");
    return 1;
  }
  trigstate *st = attach_state(fd);
  if (st == nullptr) return 1;
  int k = timing * 3 + event;
  if (st->slots[k].alias != 0) k = st->slots[k].alias - 1;
  trigslot &slot = st->slots[k];
  if (slot.program == nullptr) {
    // The table's flags announce a trigger for an event no entry names.
    const std::string what = std::string(kTimingNames[timing]) + " " + kEventNames[event];
    warning(KQMSG_TRIGGER_NO_PROGRAM, what.c_str());
    return 1;
  }
  if (!load_program(slot)) return 1;

  // The call frame.
  Frame *f = frame_at(context_word(tx::kFreeFrames));
  if (f != nullptr) {
    set_context_word(tx::kFreeFrames, word_of(next_of(f)));
    *f = Frame{};
  } else {
    f = std::make_unique<Frame>().release();
  }
  f->event = static_cast<std::uint16_t>(event);
  f->state = st;
  f->slot = static_cast<std::uint16_t>(k);
  f->level = transaction_level();
  f->newkey = as_text(newkey);
  f->newrec = as_text(*newrec);
  f->oldkey = as_text(oldkey);
  f->oldrec = as_text(oldrec);
  // The messages queued so far go to the handle that was current; the
  // trigger's own handle becomes current for the call.
  CollectCurrentDiags();
  UseLocalStmtWord(static_cast<const vdesc *>(slot.handle), &f->saved_hstmt);
  f->handle_switched = true;
  f->next = top_frame();
  set_top_frame(f);
  set_context_word(tx::kNestingDepth, context_word(tx::kNestingDepth) + 1);
  f->saved_code = action_code();
  set_action_code(' ');
  if (f->saved_code != ' ' || cascade_depth() > 0) set_context_word(tx::kCascadeDepth, cascade_depth() + 1);

  // @RECORD, @ID and @FILENAME start empty inside the trigger.
  for (auto [slot_no, saved] : {std::pair{AT_RECORD, &f->saved_record}, std::pair{AT_ID, &f->saved_id},
                                std::pair{AT_FILENAME, &f->saved_filename}}) {
    *saved = ATvar[slot_no];
    ATvar[slot_no] = vdesc{};
    store_text(&ATvar[slot_no], "");
  }

  // The 14 arguments.
  const bool has_cause = cause.data != nullptr;
  const char code = f->saved_code;
  const std::string values[TRIG_ARGS] = {slot.name,
                                         as_text(st->schema),
                                         as_text(st->table),
                                         kEventNames[event],
                                         kTimingNames[timing],
                                         f->newkey,
                                         f->newrec,
                                         f->oldkey,
                                         f->oldrec,
                                         has_cause ? as_text(cause) : std::string(),
                                         has_cause && cause_event >= 0 && cause_event <= 2 ? kEventNames[cause_event]
                                                                                           : "",
                                         std::to_string(nesting_depth()),
                                         std::to_string(cascade_depth()),
                                         code == 'U' ? "UPDATE" : code == 'D' ? "DELETE" : ""};
  vdesc *argv[TRIG_ARGS];
  for (int i = 0; i < TRIG_ARGS; ++i) {
    store_text(&f->args[i], values[i]);
    argv[i] = &f->args[i];
  }
  f->saved_auth = pp_word(PPS_EUID);
  f->auth_saved = true;
  if (!take_owner(slot.owner)) {
    warning(KQMSG_TRIGGER_OWNER, slot.owner != nullptr ? slot.owner : "");
    DBtrigger_return(0);
    return 1;
  }
  int result = 0;
  try {
    // The program's messages are queued for its handle.
    QueueingLayer queued;
    result = velmora::execute(slot.prog, 0, nullptr, argv, 0);
  } catch (const FatalError &) {
    result = -1;
  }
  if (result != 0) {
    warning(KQMSG_TRIGGER_FAILED, slot.program);
    DBtrigger_return(0);
    return 1;
  }
  if (timing == TRIG_BEFORE && event != TRIG_DELETE) {
    // The record the program left in argument 7 is the one written.
    STR v = str_load(&f->args[6]);
    const std::string changed = as_text(v);
    if (sl_tem) KQfree(v.data);
    KQfree(newrec->data);
    *newrec = copy_text(changed);
  }
  return DBtrigger_return(0) != 0 ? 1 : 0;
}

KQ_EXPORT int TriggerTableNames(STR *schema, STR *table) {
  const Frame *f = top_frame();
  if (f == nullptr || f->state == nullptr) return -1;
  *schema = f->state->schema;
  *table = f->state->table;
  return 0;
}

KQ_EXPORT int DBtrigger_return(int unwinding) {
  Frame *f = top_frame();
  if (f == nullptr) return 0;
  if (f->auth_saved) pp_set(PPS_EUID, f->saved_auth);
  if (cascade_depth() > 0) set_context_word(tx::kCascadeDepth, cascade_depth() - 1);
  set_action_code(f->saved_code);
  if (nesting_depth() > 0) set_context_word(tx::kNestingDepth, nesting_depth() - 1);
  for (vdesc &v : f->args)
    rel_var(&v);
  for (auto [slot_no, saved] : {std::pair{AT_RECORD, &f->saved_record}, std::pair{AT_ID, &f->saved_id},
                                std::pair{AT_FILENAME, &f->saved_filename}}) {
    rel_var(&ATvar[slot_no]);
    ATvar[slot_no] = *saved;
    *saved = vdesc{};
  }
  // The messages the call queued join its handle's diagnostics, which
  // move to the handle current before the call: any of them fails the
  // firing (and, handed outward, an enclosing trigger's too).
  bool moved = false;
  if (f->handle_switched) {
    CollectCurrentDiags();
    moved = MoveDiags(&f->saved_hstmt, &ATvar[AT_HSTMT]);
    RestoreCurrentStmt(&f->saved_hstmt);
    f->handle_switched = false;
  }
  bool nesting = false;
  if (unwinding == 0 && !moved && transaction_level() != f->level) {
    warning(KQMSG_TRIGGER_NESTING);
    nesting = true;
  }
  set_top_frame(next_of(f));
  f->newkey.clear();
  f->newrec.clear();
  f->oldkey.clear();
  f->oldrec.clear();
  f->next = frame_at(context_word(tx::kFreeFrames));
  set_context_word(tx::kFreeFrames, word_of(f));
  return moved || nesting ? 1 : 0;
}

KQ_EXPORT int DBload_trigger_slots(const SICA *rec, trigslot *slots) {
  if (rec == nullptr) return 1;
  if (section_span(rec, kV4Map, kTriggers).count == 0) return -1;
  const EntryShape &shape = entry_shape(kTriggers);
  bool no_handle = false;
  walk(rec, kTriggers, [&](const EntryRef &e) {
    if (load_le32(e.p) & kTriggerDisabled) return true;
    std::uint32_t mask = load_le16(e.p + kTrigEventsAt);
    if (mask > kEventMaskMax) return true;
    int first = -1;
    for (int k = 0; k < kEventBits && mask != 0; ++k, mask >>= 1) {
      if (!(mask & 1u)) continue;
      trigslot &s = slots[k];
      if (s.program != nullptr) continue; // the event's first trigger holds the slot
      if (first < 0) {
        s.name = dup_text(entry_text(shape, e.p, 0));
        s.owner = dup_text(entry_text(shape, e.p, 1));
        s.program = dup_text(entry_text(shape, e.p, 2));
        s.stamp = load_le32(e.p + kTrigStampAt);
        s.alias = 0;
        s.handle = AllocLocalStmtWord();
        first = k;
        if (s.handle == nullptr) {
          no_handle = true;
          return false;
        }
      } else {
        s = slots[first];
        s.prog = nullptr;
        s.alias = static_cast<std::uint16_t>(first + 1);
      }
    }
    return true;
  });
  if (no_handle) {
    // Every slot goes again, with the handles given back.
    clear_slots(slots);
    return 2;
  }
  return 0;
}

KQ_EXPORT int DBdetach_triggers(fdesc *fd, trigstate *state) {
  if (fd == nullptr) {
    if (state != nullptr) free_state(state);
    return 0;
  }
  auto *st = static_cast<trigstate *>(fd->fd_cstr);
  if (st == nullptr) return 0;
  fd->fd_cstr = nullptr;
  for (trigdesc **p = &st->descriptors; *p != nullptr; p = &(*p)->next) {
    if ((*p)->fd == fd) {
      trigdesc *n = *p;
      *p = n->next;
      KQfree(n);
      break;
    }
  }
  if (st->descriptors != nullptr) return 0;
  // A state on the transaction's context is freed when the transaction
  // ends.
  if (on_context(st)) return 0;
  free_state(st);
  return 0;
}

KQ_EXPORT void DBtrigger_prog_release(progdesc *prog) {
  if (prog == nullptr) return;
  auto release_in = [prog](trigstate *st) {
    for (trigslot &s : st->slots) {
      if (prog->use_count <= 0) return;
      if (s.alias == 0 && s.prog == prog) {
        s.prog = nullptr;
        --prog->use_count;
      }
    }
  };
  if (TX_active != nullptr) {
    for (auto *st = reinterpret_cast<trigstate *>(context_word(tx::kTriggerStates)); st != nullptr; st = st->next)
      release_in(st);
  } else {
    for (DBopennode *n = DBopenlist; n != nullptr && prog->use_count > 0; n = n->on_next)
      if (n->on_fd != nullptr && n->on_fd->fd_cstr != nullptr) release_in(static_cast<trigstate *>(n->on_fd->fd_cstr));
  }
}

// Not a file-layer close hook of its own: the file layer calls this name
// for a descriptor that has a trigger state.
KQ_EXPORT void VAdadudu_daduvurovod(fdesc *fd, int) {
  DBdetach_triggers(fd, nullptr);
}

KQ_EXPORT int get_catprg_info(char *name, int *magic, int *nargs, int *stamp) {
  std::size_t n = std::strlen(name);
  if (n > kCatalogueNameMax) {
    const std::string full = name;
    std::size_t cut = kCatalogueNameMax;
    if (NLSon) {
      // Back to the start of a UTF-8 character that would straddle the cut.
      std::size_t lead = cut;
      while (lead > 0 && (static_cast<unsigned char>(name[lead]) & 0xC0) == 0x80)
        --lead;
      const unsigned char c = static_cast<unsigned char>(name[lead]);
      const std::size_t width = (c & 0xF0) == 0xE0 ? 3 : (c & 0xE0) == 0xC0 ? 2 : 1;
      if (lead + width > cut) cut = lead;
    }
    name[cut] = '\0';
    warning(KQMSG_ID_CUT, full.c_str(), name);
    n = cut;
  }
  auto try_read = [&](const char *candidate) {
    char *file = kq_to_unix(nullptr, candidate);
    const std::string path = home_path("catdir/") + (file != nullptr ? file : "");
    KQfree(file);
    const int fdno = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fdno < 0) return false;
    unsigned char bytes[kCataloguePrefix + kObjectHeader];
    const bool whole = ::pread(fdno, bytes, sizeof bytes, 0) == static_cast<ssize_t>(sizeof bytes);
    ::close(fdno);
    if (!whole) return false;
    const unsigned char *h = bytes + kCataloguePrefix;
    *magic = load_le16(h);
    *nargs = load_le16(h + kHeaderNargsAt);
    *stamp = static_cast<int>(load_le32(h + kHeaderStampAt));
    return true;
  };
  if (try_read(name)) return 0;
  if (name[0] == '-') {
    name[0] = '!';
    if (try_read(name)) return 0;
    name[0] = '-';
  }
  return -1;
}

} // extern "C"
