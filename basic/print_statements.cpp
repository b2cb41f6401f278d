// The print statements: PRINT and its terminal-only (CRT), capability
// (TPRINT) and unmapped (UPRINT) forms with line end, flush or tab fill;
// the channel choice (PRINTER, PRINT ON), TABSTOP, line ends, page ejects,
// headings and footings, the heading change, CHANGEPAGE, PTRESET, SPOOL,
// AUXMAP, GETPU and SETPU (PRINTERIO) and the @(x,y) function. Channel 0
// is the terminal, channel n + 1 print unit n; page layout, headings and
// spooling are the print layer's.
#include <algorithm>
#include <cstring>
#include <string>

#include "terminal_statements.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/strtext.h"
#include "velmora/terminal_caps.h"

namespace velmora::basic {

namespace {

constexpr int kDefaultTabWidth = 10;
constexpr int kMapNameMax = 32;

// The writers of the print family.
enum class Writer { Print, PrintPlain, Unmapped, Puts, PutsPlain };
// How a print statement ends.
enum class Ending { Flush, LineEnd, TabFill };
struct Form {
  Writer plain, variant;
  Ending ending;
  bool terminal; // the statement selects channel 0 first
};

Form form_of(unsigned op) {
  switch (op) {
  case 152: // printcrlf
    return {Writer::Print, Writer::PrintPlain, Ending::LineEnd, false};
  case 34: // crt
    return {Writer::Print, Writer::PrintPlain, Ending::Flush, true};
  case 35: // crtcrlf
    return {Writer::Print, Writer::PrintPlain, Ending::LineEnd, true};
  case 271: // tprint
    return {Writer::Puts, Writer::PutsPlain, Ending::Flush, false};
  case 272: // tprintcrlf
    return {Writer::Puts, Writer::PutsPlain, Ending::LineEnd, false};
  case 436: // uprint
    return {Writer::Unmapped, Writer::Unmapped, Ending::Flush, false};
  case 437: // uprintcrlf
    return {Writer::Unmapped, Writer::Unmapped, Ending::LineEnd, false};
  case 155: // printtab
  case 438: // uprinttab
    return {Writer::Print, Writer::PrintPlain, Ending::TabFill, false};
  case 36: // crttab
    return {Writer::Print, Writer::PrintPlain, Ending::TabFill, true};
  case 273: // tprinttab
    return {Writer::Puts, Writer::PutsPlain, Ending::TabFill, false};
  default: // print
    return {Writer::Print, Writer::PrintPlain, Ending::Flush, false};
  }
}

void write(Writer w, int channel, STR s) {
  const int n = s.length > 0 ? s.length : 0;
  switch (w) {
  case Writer::Print:
    Pprint(channel, n, s.data);
    break;
  case Writer::PrintPlain:
    Pprint_plain(channel, n, s.data);
    break;
  case Writer::Unmapped:
    Pprint_raw(channel, n, s.data);
    break;
  case Writer::Puts:
    Pputs(channel, n, s.data);
    break;
  case Writer::PutsPlain:
    Pputs_plain(channel, n, s.data);
    break;
  }
}

// The width an item takes on a channel: its bytes, or under NLS its
// display width through the channel's map (its characters when it has
// none).
int item_width(int channel, STR s) {
  if (s.length <= 0) return 0;
  if (!NLSon) return s.length;
  const Pchan *d = Pctrl[channel].pchan;
  if (d != nullptr && d->map_handle != 0) return NLSDISlen(s.length, s.data, pp_ptr(d->map_handle));
  return NLSSTRlen(s.length, s.data);
}

// The channel of a PRINT ON or PRINTER number: n + 1 while that is a
// channel of the table (n = -1 is the terminal); -1 beyond it.
int channel_of_unit(int32_t n) {
  const int64_t channel = static_cast<int64_t>(n) + 1;
  return channel >= 0 && channel < PCHANNELS ? static_cast<int>(channel) : -1;
}

// Opens the current channel when it is not open.
Pchan *open_current(int channel) {
  Pchan *d = Pctrl[channel].pchan;
  if (d == nullptr || !(d->flags & PF_OPEN)) Popen(channel);
  return Pctrl[channel].pchan;
}

// Sets the heading or footing of the current channel.
void set_heading(unsigned op, const Text &text) {
  int mode = variant() ? 1 : 0;
  bool heading = true;
  switch (op) {
  case 85: // heading
  case 84: // headchg
    mode |= 16 | 2;
    break;
  case 416: // headingb
  case 415: // headchgb
    mode |= 16 | 4 | 2;
    break;
  case 418: // footingb
    mode |= 4;
    heading = false;
    break;
  default: // footing
    heading = false;
    break;
  }
  const STR s = text.str();
  Phfset(current_channel(), heading ? 1 : 0, s.length > 0 ? s.length : 0, s.data, mode, 0);
}

// The value of a print-unit attribute as a BASIC value of the kind its key
// asks for.
enum class AttributeKind { Text, Double, Integer, None };
AttributeKind attribute_kind(int32_t key) {
  switch (key) {
  case 9:
  case 10:
  case 11:
  case 20:
  case 22:
  case 25:
    return AttributeKind::Text;
  case 28:
    return AttributeKind::Double;
  default:
    break;
  }
  if ((key >= 1 && key <= 8) || (key >= 12 && key <= 19) || key == 23 || key == 24 || key == 26 || key == 27 ||
      key == 29 || key == 30 || (key >= 1001 && key <= 1007))
    return AttributeKind::Integer;
  return AttributeKind::None;
}

// Moves a value the print layer filled into a target, of the kind the key
// asks for.
void store_attribute(vdesc *target, vdesc *value, AttributeKind kind) {
  switch (kind) {
  case AttributeKind::Text: {
    Text t;
    if (text_operand(value, t)) store_text(target, t.str(), false);
    break;
  }
  case AttributeKind::Double:
    rel_var(target);
    num_store(num_load(value), target);
    target->imark = 1;
    break;
  default:
    store_integer(target, int_value(value));
    break;
  }
}

constexpr int32_t kGetpu = 27, kSetpu = 28;
constexpr int kBadKey = 28;

} // namespace

void op_print() {
  const Form f = form_of(opcode());
  const Writer w = variant() ? f.variant : f.plain;
  if (f.terminal) print_statement_channel = 0;
  const uint16_t n = fetch16();
  const int channel = current_channel();
  int width = 0;
  for (uint16_t i = 0; i < n; ++i) {
    Text t;
    if (!printed_text(fetch_slot(), t)) {
      pc += 2 * (n - i - 1);
      return;
    }
    write(w, channel, t.str());
    if (f.ending == Ending::TabFill) width += item_width(channel, t.str());
  }
  switch (f.ending) {
  case Ending::LineEnd:
    Pcrlf(channel);
    break;
  case Ending::Flush:
    Pflush(channel);
    break;
  case Ending::TabFill: {
    const int tab = R.tabstop > 0 ? R.tabstop : kDefaultTabWidth;
    const std::string blanks(static_cast<size_t>(tab - width % tab), ' ');
    Pprint(channel, static_cast<int>(blanks.size()), reinterpret_cast<const unsigned char *>(blanks.data()));
    return; // the statement's last item follows on the same channel
  }
  }
  reset_channel();
}

void op_printtab() {
  op_print();
}

void op_printer() {
  const int32_t n = integer_operand(fetch_slot());
  if (deferred()) return;
  int channel = n;
  if (channel < 0 || channel >= PCHANNELS) {
    // Beyond the channel table: the terminal.
    warning(KQMSG_NOT_PRINT_CHANNEL, static_cast<int>(n));
    channel = 0;
  }
  Printer = channel;
  print_statement_channel = channel;
}

void op_printon() {
  const int32_t n = integer_operand(fetch_slot());
  if (deferred()) return;
  if (n == 0) {
    reset_channel();
    return;
  }
  const int channel = channel_of_unit(n);
  if (channel < 0) {
    warning(KQMSG_NOT_PRINT_CHANNEL, static_cast<int>(n));
    reset_channel();
    return;
  }
  print_statement_channel = channel;
}

void op_tabstop() {
  const int32_t n = integer_operand(fetch_slot());
  if (deferred()) return;
  if (n <= 0) {
    warning(KQMSG_BAD_TAB_WIDTH, static_cast<int>(n));
    R.tabstop = kDefaultTabWidth;
    return;
  }
  R.tabstop = n;
}

void op_page() {
  const int channel = current_channel();
  if (variant()) {
    const Pchan *d = Pctrl[channel].pchan;
    if (d != nullptr && (d->flags & PF_NEWPAGE)) Pnewpage(channel);
  }
  Peject(channel);
  reset_channel();
}

void op_pcrlf() {
  Pcrlf(current_channel());
  reset_channel();
}

void op_ccrlf() {
  Pcrlf(0);
}

void op_heading() {
  Text text;
  if (!printed_text(fetch_slot(), text)) return;
  set_heading(opcode(), text);
  reset_channel();
}

void op_headchg() {
  vdesc *v = fetch_slot();
  const int channel = current_channel();
  if (Pchan *d = Pctrl[channel].pchan; d != nullptr && channel != 0 && d->footing == 0) d->flags |= PF_NEWPAGE;
  Text text;
  if (!printed_text(v, text)) return;
  set_heading(opcode(), text);
  reset_channel();
  if (Pchan *d = Pctrl[channel].pchan) {
    if ((d->flags & PF_PRINTED) && !(d->flags & PF_NEWPAGE)) Peject(channel);
    d->flags |= PF_PRINTED;
  }
}

void op_changepage() {
  const int32_t n = integer_operand(fetch_slot());
  if (deferred()) return;
  Pchan *d = open_current(current_channel());
  if (d == nullptr) return;
  if (d->page != 0 && n < 1)
    d->page = n;
  else
    d->page = n - 1;
}

void op_ptreset() {
  Popen(current_channel());
  reset_channel();
}

void op_spool() {
  if (variant()) {
    Plevel(0);
  } else {
    const int channel = current_channel();
    Pclose(channel == 0 ? 1 : channel);
  }
  reset_channel();
}

void op_auxmap() {
  const bool aux = truth_value(fetch_slot());
  if (deferred()) return;
  if (!NLSon) {
    warning(KQMSG_MAPS_NEED_NLS);
    return;
  }
  Pchan *d = Pctrl[0].pchan;
  if (d == nullptr) return;
  // The name the switch asks for: the auxiliary printer's map or the
  // terminal's.
  const uint32_t len_word = aux ? PPS_AUX_MAP_LEN : PPS_TERM_MAP_LEN;
  const uint32_t name_word = aux ? PPS_AUX_MAP_NAME : PPS_TERM_MAP_NAME;
  std::string wanted;
  if (pp_word(name_word) != 0)
    wanted.assign(reinterpret_cast<const char *>(pp_ptr(pp_word(name_word))),
                  std::min<uint32_t>(pp_word(len_word), kMapNameMax));
  void *in = nullptr, *out = nullptr;
  uint32_t id = 0;
  if (wanted.empty() || NLSfindmap(static_cast<int>(wanted.size()), wanted.data(), &in, &out, &id) != 0) {
    // The map in force stays.
    warning(KQMSG_NO_MAP, wanted.c_str());
    return;
  }
  if (d->map_name == 0) {
    void *buf = Pmalloc(kMapNameMax + 1);
    if (buf == nullptr) return;
    d->map_name = pp_addr(buf);
  }
  auto *name = reinterpret_cast<char *>(pp_ptr(d->map_name));
  std::memset(name, 0, kMapNameMax + 1);
  std::memcpy(name, wanted.data(), wanted.size());
  d->map_len = static_cast<uint32_t>(wanted.size());
  // A map the channel's 32-bit word cannot hold is not used for output.
  const uint32_t word = pp_addr(out);
  d->map_handle = pp_ptr(word) == out ? word : 0;
}

void op_printerio() {
  // Eight operand words: selector, key, value, one word not used, unit,
  // status, then two values that are only evaluated.
  vdesc *selector_v = fetch_slot(), *key_v = fetch_slot(), *value_v = fetch_slot();
  (void)fetch16();
  vdesc *unit_v = fetch_slot(), *status_v = fetch_slot(), *spare1 = fetch_slot(), *spare2 = fetch_slot();
  const int32_t selector = integer_operand(selector_v);
  if (deferred()) return;
  const int32_t key = integer_operand(key_v);
  if (deferred()) return;
  const int32_t unit = integer_operand(unit_v);
  if (deferred()) return;
  int status = integer_operand(status_v);
  if (deferred()) return;
  for (vdesc *v : {spare1, spare2}) {
    (void)integer_operand(v);
    if (deferred()) return;
  }
  if (selector == kGetpu) {
    vdesc value{};
    const int rc = Pgetpu(key, unit, &value, &status);
    if (rc == 0) {
      if (status == 0) store_attribute(value_v, &value, attribute_kind(key));
      store_integer(status_v, status);
    }
    rel_var(&value);
    return;
  }
  if (selector == kSetpu) {
    status = 0;
    const AttributeKind kind = attribute_kind(key);
    vdesc value{};
    switch (kind) {
    case AttributeKind::None:
      status = kBadKey;
      break;
    case AttributeKind::Text: {
      Text t;
      if (!text_operand(value_v, t)) return;
      store_text(&value, t.str(), false);
      break;
    }
    case AttributeKind::Double:
      num_store(num_load(value_v), &value);
      break;
    case AttributeKind::Integer:
      store_integer(&value, int_value(value_v));
      break;
    }
    if (deferred()) {
      rel_var(&value);
      return;
    }
    if (status == 0 && Psetpu(key, unit, &value, &status) != 0) {
      rel_var(&value);
      return;
    }
    rel_var(&value);
    store_integer(status_v, status);
    return;
  }
  warning(KQMSG_PRINTERIO_SELECTOR, static_cast<int>(selector));
}

void op_cursor() {
  vdesc *x_v = fetch_slot(), *y_v = fetch_slot(), *target = fetch_slot();
  const int32_t x = integer_operand(x_v);
  if (deferred()) return;
  const int32_t y = integer_operand(y_v);
  if (deferred()) return;
  store_text(target, ::cursor(x, y), false);
}

} // namespace velmora::basic
