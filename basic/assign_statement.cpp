// ASSIGN: the STATUS() value (kind 0) or one run-time setting by its code
// (kind 1): the current print unit and its page settings, the file layer's
// one-shot switches, its lock-wait limit, crash-test point and B-tree
// trace switch, the quit suppression of the page-end pause, the
// transaction layer's fault injection and the shared statistics (both only
// for the administrator, as the update suspension is), the input editors'
// modes, the history editor's prompt and the LOGIN switch. SYSTEM() reads
// most of them back under the same codes.
#include <unistd.h>

#include <array>
#include <string>

#include "file_statements.h"
#include "machine_internal.h"
#include "string_frame.h"
#include "velmora/account.h"
#include "velmora/atvar.h"
#include "velmora/btree.h"
#include "velmora/dbread.h"
#include "velmora/dirfile.h"
#include "velmora/errors.h"
#include "velmora/key_bindings.h"
#include "velmora/kqlock.h"
#include "velmora/mainseg.h"
#include "velmora/nlstext.h"
#include "velmora/overflow.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/ppseg.h"
#include "velmora/perf_edit.h"
#include "velmora/service.h"
#include "velmora/strtext.h"
#include "velmora/tx.h"

namespace velmora::basic {

namespace {

constexpr int32_t kStatusKind = 0, kSettingKind = 1;
constexpr int32_t kLastPrintUnit = 258;
constexpr int32_t kFirstStatistic = 3001, kLastStatistic = 3005;
constexpr int32_t kPromptCode = 4002;
constexpr uint32_t kPagingBit = 0x100;
// The channel flag bits of codes 1002 to 1007, in code order.
constexpr uint32_t kFlagBits[] = {0x2, 0x10, 0x80, 0x100, 0x40000, 0x80000};
constexpr int32_t kFirstFlagCode = 1002, kLastFlagCode = 1007;

// The settings ASSIGN keeps for SYSTEM() whose readers (the report
// writer's switches) use them for nothing yet.
struct KeptSetting {
  int32_t code;
  int32_t value;
};
std::array<KeptSetting, 2> g_kept = {{{1000, 0}, {9002, 0}}};

// The file layer's words that ASSIGN sets and SYSTEM() reads back: the
// lock-wait limit in seconds (0 no limit), the crash-test point of the
// file-structure routines and the B-tree trace switch.
int *file_layer_word(int32_t code) {
  switch (code) {
  case 1999:
    return &DBlockwait_limit;
  case 2000:
    return &DBtest;
  case 8003:
    return &DBt25trace;
  default:
    return nullptr;
  }
}

KeptSetting *kept(int32_t code) {
  for (KeptSetting &k : g_kept)
    if (k.code == code) return &k;
  return nullptr;
}

bool administrator() {
  return ::getuid() == 0;
}

// The current print unit's descriptor, opened first when it is not open.
Pchan *current_channel() {
  const int channel = print_statement_channel;
  if (channel < 0 || channel >= PCHANNELS) return nullptr;
  Pchan *d = Pctrl[channel].pchan;
  if (d == nullptr || !(d->flags & PF_OPEN)) Popen(channel);
  return Pctrl[channel].pchan;
}

void recompute_body(Pchan *d) {
  d->body = static_cast<int16_t>(d->length - ((d->flags & kPagingBit) ? 1 : 0) - d->head_lines - d->foot_lines -
                                 d->top - d->bottom);
}

// Codes 1 to 1016 that work on the print units; false for other codes.
bool print_unit_setting(int32_t c, int32_t v) {
  if (c == 1) {
    int unit = v + 1;
    if (unit < 0 || unit > kLastPrintUnit) {
      warning(KQMSG_NOT_PRINT_CHANNEL, unit);
      unit = Printer;
    }
    print_statement_channel = unit;
    Printer = unit;
    return true;
  }
  if (c < kFirstFlagCode || c > 1016 || c == 1012 || c == 1013 || c == 1014) return false;
  Pchan *d = current_channel();
  if (d == nullptr) return true;
  if (c <= kLastFlagCode) {
    const uint32_t bit = kFlagBits[c - kFirstFlagCode];
    d->flags = v != 0 ? d->flags | bit : d->flags & ~bit;
    if (bit == kPagingBit) recompute_body(d);
    return true;
  }
  switch (c) {
  case 1008:
    d->width = static_cast<int16_t>(v);
    break;
  case 1009:
    d->length = static_cast<int16_t>(v);
    recompute_body(d);
    break;
  case 1010:
    d->top = static_cast<int16_t>(v);
    recompute_body(d);
    break;
  case 1011:
    d->bottom = static_cast<int16_t>(v);
    recompute_body(d);
    break;
  case 1015:
    // The process's line feed, or nothing.
    d->lineend = v != 0 && KQcr.data ? pp_addr(KQcr.data) : 0;
    d->lineend_len = v != 0 && KQcr.data ? 1 : 0;
    break;
  case 1016:
    // The form feed that follows the line feed in the process's block.
    d->newpage = v != 0 && KQcr.data ? pp_addr(KQcr.data + 1) : 0;
    d->newpage_len = v != 0 && KQcr.data ? 1 : 0;
    break;
  }
  return true;
}

// Codes 2001 to 2114: the transaction layer's fault injection and reports.
bool transaction_setting(int32_t c, int32_t v) {
  switch (c) {
  case 2001:
    TXdiag_set_mode(v);
    return true;
  case 2002:
    TXdiag_set_wait(v);
    return true;
  case 2100:
    TXdiag_show_tx(v);
    return true;
  case 2101:
    if (v == 2101)
      TXdiag_lock_table(NET_signature);
    else
      list_readu(1, NET_signature, 0, 1, 1, 1, 0);
    return true;
  case 2102:
    TXdiag_set_level(v);
    return true;
  case 2103:
    TXdiag_set_file1(v);
    return true;
  case 2104:
    TXdiag_set_file2(v);
    return true;
  case 2105:
    TXdiag_set_key(v);
    return true;
  case 2106:
    if (v != 0) TXdiag_show_cache(v);
    return true;
  case 2107:
    TXdiag_reset();
    return true;
  case 2108:
    if (v > -2 && v < 3) TXdiag_set_iso1(v);
    return true;
  case 2109:
    if (v > -2) TXdiag_set_begin(v);
    return true;
  case 2110:
    if (v > -2) TXdiag_set_iso2(v);
    return true;
  case 2111:
    if (v >= 0) TXdiag_set_failcode(v);
    return true;
  case 2112:
    if (v >= 0) TXdiag_set_failcount(v);
    return true;
  case 2113: // the transaction layer keeps no trace or unpack setting
  case 2114:
    return true;
  default:
    return false;
  }
}

bool is_transaction_code(int32_t c) {
  return c == 2001 || c == 2002 || (c >= 2100 && c <= 2114);
}

void set_quit_suppression(int32_t v) {
  if (v != 0 && quit_refusal == 0)
    quit_refusal = ALLlevel + 1;
  else if (v == 0 && quit_refusal >= ALLlevel + 1)
    quit_refusal = 0;
}

// Kind 1: the setting of code c; false for a code that names none.
bool setting(int32_t c, int32_t v) {
  const int flag = v != 0 ? 1 : 0;
  if (print_unit_setting(c, v)) return true;
  if (is_transaction_code(c) || (c >= kFirstStatistic && c <= kLastStatistic) || c == 43) {
    if (!administrator()) return true;
    if (c == 43) {
      if (DBshmseg) ms_set_word(DBshmseg, MS_UPDATES_SUSPENDED, v > 0 ? 1 : 0);
      return true;
    }
    if (c >= kFirstStatistic) {
      if (DBshmseg) ms_set_entry(DBshmseg, MS_FILE_STATS, static_cast<uint32_t>(c - kFirstStatistic), static_cast<uint32_t>(v));
      return true;
    }
    return transaction_setting(c, v);
  }
  if (KeptSetting *k = kept(c)) {
    k->value = v;
    return true;
  }
  if (int *word = file_layer_word(c)) {
    *word = v;
    return true;
  }
  switch (c) {
  case 223:
    DFswitch = flag;
    return true;
  case 224:
    PFswitch = flag;
    return true;
  case 225:
    rel_var(&ATvar[AT_USERNO]);
    store_int(&ATvar[AT_USERNO], v);
    return true;
  case 999:
    set_quit_suppression(v);
    return true;
  case 1017:
    if (CPtype1) *CPtype1 = flag;
    return true;
  case 1022:
    NLSopenelse = v;
    return true;
  case PERF_EDIT_MODE_CODE:
    velmora::command::set_sentence_edit_setting(c, v);
    return true;
  case PERF_SWITCH_CODE:
    keybind_init();
    velmora::command::set_sentence_edit_setting(c, v);
    return true;
  case 8002:
    return true;
  case 9000:
    layer_timing = flag;
    return true;
  case 9003:
    set_title_case_words(flag != 0);
    return true;
  case 9006:
    KQnologin = flag;
    return true;
  default:
    return false;
  }
}

} // namespace

int32_t assign_setting(int32_t code) {
  if (code == 9006) return KQnologin;
  if (code == 9000) return layer_timing;
  if (code == PERF_EDIT_MODE_CODE || code == PERF_SWITCH_CODE) return velmora::command::sentence_edit_setting(code);
  if (code == 9003) return title_case_words() ? 1 : 0;
  if (const int *word = file_layer_word(code)) return *word;
  const KeptSetting *k = kept(code);
  return k ? k->value : 0;
}

void end_quit_suppression() {
  if (quit_refusal != 0 && ALLlevel + 1 <= quit_refusal) quit_refusal = 0;
}

// assign: value, kind, code, spare
void op_assign() {
  vdesc *wv = fetch_slot();
  vdesc *kv = fetch_slot();
  vdesc *cv = fetch_slot();
  vdesc *xv = fetch_slot();
  int32_t k = 0, c = 0, x = 0;
  if (!int_operand(kv, &k) || !int_operand(cv, &c) || !int_operand(xv, &x)) return;
  if (k != kStatusKind && k != kSettingKind) return fatal(KQMSG_BAD_STRUCTURE);
  if (k == kSettingKind && c == kPromptCode) {
    StringOperand w;
    if (!w.load(wv)) return;
    // The SQL null leaves the prompt as it is.
    if (!w.null()) set_history_prompt(w.view());
    return;
  }
  int32_t v = 0;
  if (!int_operand(wv, &v)) return;
  if (k == kStatusKind) {
    STATUS = v;
    return;
  }
  if (!setting(c, v)) fatal(KQMSG_BAD_STRUCTURE);
}

} // namespace velmora::basic
