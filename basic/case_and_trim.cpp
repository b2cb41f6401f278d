// Case, trimming, folding and translation: upcase, downcase, trim, trimb,
// trimf, ptrim, fold, folddp, convert, soundex, bconvert. The services that
// work in place get a private copy of the operand's text, which becomes the
// result; the variable an operand came from never changes.
#include "string_frame.h"
#include "string_handlers.h"
#include "velmora/strtext.h"
#include "velmora/string_services.h"

namespace velmora::basic {
namespace {

// Runs an in-place service on a copy of the operand and stores what it
// returns (a service may hand back another buffer; the copy is then freed).
void on_copy(vdesc *s, vdesc *r, int hook_bit, STR (*service)(STR)) {
  StringOperand t;
  if (!t.load(s)) return;
  if (t.null()) return store_sqlnull(r);
  STR copy = t.copy();
  STR out{0, nullptr};
  {
    HookMark mark(hook_bit);
    out = service(copy);
  }
  if (out.data != copy.data) KQfree(copy.data);
  adopt_string(r, out);
}

STR trim_all(STR s) {
  return trim(s, 0);
}
STR trim_back(STR s) {
  return trimb(s, 0);
}
STR trim_front(STR s) {
  return trimf(s, 0);
}

void trimming(STR (*service)(STR)) {
  vdesc *s = fetch_slot(), *r = fetch_slot();
  on_copy(s, r, kHookTrim, service);
}

} // namespace

void op_upcase() {
  vdesc *s = fetch_slot(), *r = fetch_slot();
  on_copy(s, r, kHookCase, ltu);
}

void op_downcase() {
  vdesc *s = fetch_slot(), *r = fetch_slot();
  on_copy(s, r, kHookCase, utl);
}

void op_trim() {
  trimming(trim_all);
}

void op_trimb() {
  trimming(trim_back);
}

void op_trimf() {
  trimming(trim_front);
}

void op_ptrim() {
  vdesc *s = fetch_slot(), *c = fetch_slot(), *o = fetch_slot(), *r = fetch_slot();
  StringOperand t, ch, option;
  if (!t.load(s) || !ch.load(c) || !option.load(o)) return;
  if (ch.null()) return fatal(KQMSG_BAD_TYPE);
  if (t.null()) return store_sqlnull(r);
  STR copy = t.copy();
  STR out = ptrim(copy, ch.str(), option.null() ? STR{0, nullptr} : option.str(), 0);
  if (out.data != copy.data) KQfree(copy.data);
  adopt_string(r, out);
}

void op_fold() {
  vdesc *s = fetch_slot(), *n_v = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  int32_t n = 0;
  if (!t.load(s) || !int_operand(n_v, &n)) return;
  if (t.null()) return store_sqlnull(r);
  adopt_string(r, fold_str(t.str(), n));
}

void op_folddp() {
  vdesc *s = fetch_slot(), *n_v = fetch_slot(), *m = fetch_slot(), *r = fetch_slot();
  StringOperand t, map;
  int32_t n = 0;
  if (!t.load(s) || !int_operand(n_v, &n) || !map.load(m)) return;
  if (t.null()) return store_sqlnull(r);
  // A SQL-null map name stands for the printer's map; an empty one names
  // no map.
  void *table = nullptr;
  const bool found = display_map(map.null() ? std::string_view("LPTR") : map.view(), &table);
  adopt_string(r, found && table != nullptr ? fold_strdp(t.str(), n, table) : fold_str(t.str(), n));
}

void op_convert() {
  vdesc *f = fetch_slot(), *to = fetch_slot(), *s = fetch_slot(), *r = fetch_slot();
  StringOperand from, into, t;
  if (!from.load(f) || !into.load(to) || !t.load(s)) return;
  if (from.null() || into.null()) return fatal(KQMSG_BAD_TYPE);
  if (t.null()) return store_sqlnull(r);
  adopt_string(r, convert(t.str(), from.str(), into.str()));
}

void op_soundex() {
  vdesc *s = fetch_slot(), *r = fetch_slot();
  StringOperand t;
  if (!t.load(s)) return;
  if (t.null()) return store_sqlnull(r);
  STR code{0, nullptr};
  {
    HookMark mark(kHookSoundex);
    code = STRsoundex(t.str());
  }
  store_string(r, view(code));
}

void op_bconvert() {
  vdesc *s = fetch_slot(), *table = fetch_slot(), *r = fetch_slot();
  StringOperand t, tab;
  if (!t.load(s) || !tab.load(table)) return;
  if (t.null() || tab.null()) return store_sqlnull(r);
  adopt_string(r, bconvert_str(t.str(), tab.str()));
}

} // namespace velmora::basic
