// SELECT and its forms, SELECTE, READNEXT, CLEARSELECT and SELECTINFO.
//
// A SELECT fills a numbered list (or, in its variable forms, a select-list
// variable) from a file or from a dynamic array, one id per field. Of a
// file it takes, by opcode and variant word:
//   select, iselect, ivselect, vselect      plain: one group at a time
//                                          variant: the whole file
//   sselect, isselect, ivsselect, vsselect  plain: sorted, each id once
//                                          variant: one group at a time
// A list filled one group at a time holds the file (one more holder of its
// descriptor, so a CLOSE of the program's variable leaves it open) and
// takes the next group when READNEXT has used up the ids in hand. The i
// forms take over an active list 0 instead of selecting.
#include <cstring>
#include <string>

#include "select_statements.h"
#include "velmora/atvar.h"
#include "velmora/file_select.h"
#include "velmora/tx.h"

namespace velmora::basic {

namespace {

enum Op : unsigned {
  kSelect = 188,
  kSselect = 197,
  kVselect = 256,
  kVsselect = 257,
  kIselect = 330,
  kIvselect = 331,
  kIsselect = 332,
  kIvsselect = 333,
  kRnext = 181,
  kRnexts = 182,
  kRnextv = 183,
};

// The isolation level at which a selection asks for the file's read lock.
constexpr int kSelectIsolation = 4;

// What a SELECT takes from a file.
enum class Take { Sorted, Whole, ByGroup };

Take take_of(unsigned op) {
  const bool sorted_op = op == kSselect || op == kVsselect || op == kIsselect || op == kIvsselect;
  if (sorted_op) return variant() ? Take::ByGroup : Take::Sorted;
  return variant() ? Take::Whole : Take::ByGroup;
}

bool takes_over(unsigned op) {
  return op == kIselect || op == kIsselect || op == kIvselect || op == kIvsselect;
}

// A SELECT's source: a file, or a text whose fields are the ids.
struct Source {
  fdesc *fd = nullptr;
  Text text;
};

bool read_source(vdesc *v, Source &s) {
  if (v->type == VD_FILE) {
    s.fd = static_cast<fdesc *>(v->w0.obj);
    return true;
  }
  return text_operand(v, s.text);
}

// The isolation check a selection makes at level 4; false after the
// statement's fatal error. The i forms raise a part refusal itself, the
// others warn with it and abandon the operation.
bool select_isolation(fdesc *fd, bool take_over) {
  if (TX_active == nullptr || TX_active->isolation != kSelectIsolation) return true;
  const int rc = TXCheckIsolation(fd, 0, reinterpret_cast<const unsigned char *>(""), 1, 1, 0);
  if (rc == 0) return true;
  const STR none{0, nullptr};
  if (rc == KQMSG_NOT_LOCKED) {
    fatal(KQMSG_NOT_LOCKED, static_cast<int>(TX_active->isolation));
  } else if ((rc == KQMSG_TX_WRONG_PART || rc == KQMSG_TX_NO_PART) && !take_over) {
    warning(rc, &none);
    fatal(KQMSG_FATAL_AFTER_WARNING);
  } else {
    fatal(rc, &none);
  }
  return false;
}

// Fills list (closed) from the source.
void fill(Source &s, sellist *list, Take take, bool take_over) {
  if (s.fd == nullptr) {
    SELstring(list, s.text.str());
    return;
  }
  if (!select_isolation(s.fd, take_over)) return;
  switch (take) {
  case Take::Sorted:
    sselect(s.fd, list, 1);
    return;
  case Take::Whole:
    DBselgrplim = -1;
    sselect(s.fd, list, 0);
    return;
  case Take::ByGroup:
    DBselgrplim = 1;
    if (sselect(s.fd, list, 0) == 0 && DBselgrplim == -1) {
      // The selection took the first group: the list holds the file until
      // its scan ends.
      list->sl_scanfile = s.fd;
      list->sl_grplim = 2;
      list->sl_part = 0;
      ++s.fd->fd_opencount;
    }
    DBselgrplim = -1;
    return;
  }
}

// readnext's buffer, kept between statements.
struct IdBuffer {
  unsigned char *data = nullptr;
  int32_t capacity = 0;
  ~IdBuffer() { KQfree(data); }
};
IdBuffer g_ids;

} // namespace

sellist &scratch_list() {
  static sellist scratch{};
  return scratch;
}

sellist *numbered_list(int32_t n) {
  if (n < 0 || n >= SEL_NUMBERED) {
    fatal(KQMSG_LIST_NUMBER, static_cast<int>(n));
    return nullptr;
  }
  return &Select[n];
}

sellist *list_number_operand(vdesc *v) {
  const int32_t n = integer_operand(v);
  if (deferred()) return nullptr;
  return numbered_list(n);
}

sellist *list_operand(vdesc *v) {
  if (v->type == VD_SELECT) return static_cast<sellist *>(v->w0.obj);
  return list_number_operand(v);
}

void store_list(vdesc *target, sellist *list) {
  rel_var(target);
  auto *held = static_cast<sellist *>(KQmalloc(sizeof(sellist)));
  SELinit(held);
  SELcpy(held, list);
  target->type = VD_SELECT;
  target->w0.obj = held;
  target->imark = 1;
}

// select (188), sselect (197), iselect (330), isselect (332): the source,
// the list number.
void op_select() {
  vdesc *source_v = fetch_slot();
  vdesc *number_v = fetch_slot();
  const unsigned op = opcode();
  Source source;
  if (!read_source(source_v, source)) return;
  sellist *list = list_number_operand(number_v);
  if (list == nullptr) return;
  if (takes_over(op) && Select[0].sl_state == SEL_READABLE) {
    // An active list 0 becomes the list named; no selection is made.
    if (list != &Select[0]) SELcpy(list, &Select[0]);
    return;
  }
  SELclose(list);
  fill(source, list, take_of(op), takes_over(op));
}

// vselect (256), vsselect (257), ivselect (331), ivsselect (333): the
// source; the select-list variable.
void op_select_to_variable() {
  vdesc *source_v = fetch_slot();
  vdesc *target = fetch_slot();
  const unsigned op = opcode();
  sellist &scratch = scratch_list();
  SELclose(&scratch);
  Source source;
  if (!read_source(source_v, source)) return;
  if (takes_over(op) && Select[0].sl_state >= SEL_BUILDING)
    SELcpy(&scratch, &Select[0]);
  else
    fill(source, &scratch, take_of(op), takes_over(op));
  if (deferred()) {
    SELclose(&scratch);
    return;
  }
  store_list(target, &scratch);
}

// selecte (294): the select-list variable that receives list 0.
void op_selecte() {
  vdesc *target = fetch_slot();
  store_list(target, &Select[0]);
}

// rnext (181): the list; the id. rnextv (183) adds the value number,
// rnexts (182) the value and subvalue numbers. The variant word of rnext
// gives an id with positions as id VM value VM subvalue.
void op_readnext() {
  const unsigned op = opcode();
  vdesc *list_v = fetch_slot();
  vdesc *id_v = fetch_slot();
  vdesc *value_v = op == kRnext ? nullptr : fetch_slot();
  vdesc *subvalue_v = op == kRnexts ? fetch_slot() : nullptr;
  auto at_end = [&]() {
    R.cond = 0;
    store_empty(id_v);
    if (value_v != nullptr) store_integer(value_v, 0);
    if (subvalue_v != nullptr) store_integer(subvalue_v, 0);
  };
  // An unassigned variable names no list.
  if (list_v->type == VD_UNASSIGNED) return at_end();
  sellist *list = list_operand(list_v);
  if (list == nullptr) return;
  int32_t middle = 0, value = 0, subvalue = 0, status = 0;
  const STR id = readnext(list, &middle, &value, &subvalue, &status, &g_ids.data, &g_ids.capacity);
  if (status != 0) return at_end();
  R.cond = 1;
  if (op == kRnext && variant() && value != 0) {
    const std::string v = std::to_string(value), s = std::to_string(subvalue);
    std::string full(reinterpret_cast<const char *>(id.data), static_cast<std::size_t>(id.length));
    full += static_cast<char>(VM);
    full += v;
    full += static_cast<char>(VM);
    full += s;
    store_text(id_v, STR{static_cast<int32_t>(full.size()), reinterpret_cast<unsigned char *>(full.data())},
               false);
  } else {
    store_text(id_v, id, false);
  }
  if (value_v != nullptr) store_integer(value_v, value);
  if (subvalue_v != nullptr) store_integer(subvalue_v, subvalue);
}

// clearselect (25): a select-list variable, a list number, or -1 for all.
void op_clearselect() {
  vdesc *v = fetch_slot();
  if (v->type == VD_SELECT) {
    SELclose(static_cast<sellist *>(v->w0.obj));
    return;
  }
  const int32_t n = integer_operand(v);
  if (deferred()) return;
  if (n == -1) {
    for (sellist &l : Select)
      SELclose(&l);
    return;
  }
  if (sellist *list = numbered_list(n)) SELclose(list);
}

// selectinfo (414): the list number, the key; the answer. Key 1: whether
// the list is active with ids; key 3: its id count.
void op_selectinfo() {
  vdesc *number_v = fetch_slot();
  vdesc *key_v = fetch_slot();
  vdesc *target = fetch_slot();
  const int32_t n = integer_operand(number_v);
  if (deferred()) return;
  const int32_t key = integer_operand(key_v);
  if (deferred()) return;
  int32_t answer = 0;
  if (n < 0 || n >= SEL_NUMBERED) {
    warning(KQMSG_LIST_NUMBER, static_cast<int>(n));
    warning(KQMSG_SELECTINFO_KEY, static_cast<int>(key));
  } else {
    const sellist &l = Select[n];
    const bool active = l.sl_state == SEL_READABLE || l.sl_state == SEL_READING;
    if (key == 1)
      answer = active && l.sl_count > 0 ? 1 : 0;
    else if (key == 3)
      answer = active ? l.sl_count : 0;
    else
      warning(KQMSG_SELECTINFO_KEY, static_cast<int>(key));
  }
  store_integer(target, answer);
}

} // namespace velmora::basic
