// SYSTEM(code, argument): what the running session knows about its print
// channels, its user and process, its sentence and a few values taken from
// the argument. Every code answers; a code not listed here is the integer 0.
#include <sys/resource.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "number_values.h"
#include "string_frame.h"
#include "terminal_statements.h"
#include "velmora/atvar.h"
#include "velmora/command.h"
#include "velmora/conv.h"
#include "velmora/history.h"
#include "velmora/kqconfig.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/service.h"
#include "velmora/select.h"
#include "velmora/mainseg.h"
#include "velmora/dbread.h"
#include "velmora/session.h"
#include "velmora/session_info.h"
#include "velmora/terminal_input.h"
#include "velmora/kqstr.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/term_settings.h"
#include "velmora/gci.h"
#include "velmora/key_bindings.h"
#include "velmora/lglog.h"
#include "velmora/netconn.h"
#include "velmora/nlslocale.h"
#include "velmora/perf_edit.h"
#include "velmora/raid.h"
#include "velmora/tape.h"

namespace velmora::basic {

namespace {

// The channel flag bits that codes 1002 to 1007 report, in code order.
constexpr uint32_t kChannelFlagBits[] = {0x2, 0x10, 0x80, 0x100, 0x40000, 0x80000};
constexpr int32_t kFirstFlagCode = 1002;
constexpr int32_t kTerminalUnit = -1;
constexpr char kProductCode[] = "KQ";
constexpr int kSignatureBit15 = 0x8000;
constexpr uint32_t kEchoOn = 0x1;

// The processor time of the process, user and system, in milliseconds.
double cpu_milliseconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto ms = [](const timeval &t) { return static_cast<double>(t.tv_sec) * 1000.0 + t.tv_usec / 1000.0; };
  return ms(u.ru_utime) + ms(u.ru_stime);
}

// The descriptor of a channel, opened first when it is not open.
const Pchan *opened_channel(int channel) {
  if (channel < 0 || channel >= PCHANNELS) return nullptr;
  Pchan *d = Pctrl[channel].pchan;
  if (d == nullptr || !(d->flags & PF_OPEN)) Popen(channel);
  return Pctrl[channel].pchan;
}

std::string_view at_text(int index) {
  const vdesc &v = ATvar[index];
  if (v.type != VD_STRING || v.w0.len <= 0) return {};
  return {reinterpret_cast<const char *>(v.w1.data), static_cast<size_t>(v.w0.len)};
}

std::string address_text(uint32_t word, uint32_t length) {
  if (word == 0 || length == 0) return {};
  return {reinterpret_cast<const char *>(pp_ptr(word)), length};
}

std::string c_text_at(uint32_t word) {
  if (word == 0) return {};
  return reinterpret_cast<const char *>(pp_ptr(word));
}

// The words of @SENTENCE joined by field marks; empty when the splitter
// refuses the sentence.
std::string sentence_words() {
  const std::string_view s = at_text(AT_SENTENCE);
  std::vector<char *> argv(KQ_ARGV_SLOTS);
  int argc = 0;
  if (!make_argv(static_cast<int32_t>(s.size()), reinterpret_cast<const unsigned char *>(s.data()), argv.data(),
                 &argc, 0))
    return {};
  std::string out;
  for (int k = 0; k < argc; ++k) {
    if (k > 0) out.push_back(static_cast<char>(AM));
    out += argv[static_cast<size_t>(k)];
  }
  return out;
}

} // namespace

// The prompt record is the sentence-stack editor's (command/perf_edit.cpp).
const std::string &history_prompt() {
  return velmora::command::prompt_record();
}

void set_history_prompt(std::string_view text) {
  velmora::command::set_prompt_record(text);
}

namespace {

// A text the callee allocated with KQmalloc, stored as a copy and freed.
void store_taken(vdesc *r, STR s) {
  store_string(r, s.data == nullptr ? std::string_view{}
                                    : std::string_view(reinterpret_cast<const char *>(s.data),
                                                       static_cast<size_t>(s.length)));
  if (s.data != nullptr) KQfree(s.data);
}

// The block size of tape unit a, -1 for a unit without a device or outside
// the table.
int32_t device_block_size(int32_t a) {
  if (a < 0 || a >= MT_UNITS || MTfile[a].definition == nullptr) return -1;
  return static_cast<int32_t>(MTfile[a].block_size);
}

// The edit-key table: one field per binding, its kind, value and key code
// as three values.
std::string key_table_text() {
  std::string out;
  for (int i = 0; i < Keycnt && i < KEYCONTROL_SIZE; ++i) {
    if (i > 0) out += static_cast<char>(AM);
    const KeyBinding &k = Key_control[i];
    out += std::to_string(k.kind) + static_cast<char>(VM) + std::to_string(k.value) + static_cast<char>(VM) +
           std::to_string(k.key);
  }
  return out;
}

// The server map name in force; empty with NLS off.
void store_server_map(vdesc *r) {
  STR name{0, nullptr};
  if (NLSgetsrvmap(&name, nullptr) == -1) {
    if (name.data != nullptr) KQfree(name.data);
    return store_string(r, {});
  }
  store_taken(r, name);
}

// A device's map name in force, by its name in the per-process block.
void store_device_map(vdesc *r, const char *device) {
  store_taken(r, NLSget_devmap(STR{static_cast<int32_t>(std::strlen(device)),
                                   reinterpret_cast<unsigned char *>(const_cast<char *>(device))},
                               0));
}

// Whether transaction logging is active.
bool logging_active() {
  lg_control *cb = lg::control();
  return cb != nullptr && lg::ld(cb->state) == LG_STATE_ACTIVE;
}

// The list of sessions without the mark at its end.
void store_sessions(vdesc *r) {
  char *list = who_list();
  std::string text = list == nullptr ? std::string() : std::string(list);
  if (list != nullptr) KQfree(list);
  if (!text.empty() && (static_cast<unsigned char>(text.back()) == VM || static_cast<unsigned char>(text.back()) == AM))
    text.pop_back();
  store_string(r, text);
}

std::string home_text() {
  const char *home = getkqhome(1);
  return home == nullptr ? std::string() : std::string(home);
}

int32_t config_int(kqconfig_word w) {
  return static_cast<int32_t>(velmora::config_word(w));
}

// Code 105: NLS on, the read-else and write-else switches, the eleven
// configured map names, the locale mode, the default user and server
// locales, separated by field marks (grown as the names need).
std::string nls_configuration() {
  constexpr kqconfig_word kMaps[] = {KQC_NLSDEFFILEMAP, KQC_NLSDEFDIRMAP, KQC_NLSNEWFILEMAP, KQC_NLSNEWDIRMAP,
                                     KQC_NLSDEFPTRMAP,  KQC_NLSDEFTERMMAP, KQC_NLSDEFDEVMAP, KQC_NLSDEFGCIMAP,
                                     KQC_NLSDEFSRVMAP,  KQC_NLSDEFSEQMAP,  KQC_NLSOSMAP};
  const char fm = static_cast<char>(AM);
  constexpr size_t kNameBytes = 32;
  auto name = [](kqconfig_word w) {
    if (!DBshmseg) return std::string();
    const char *p = ms_config_text(DBshmseg, w);
    return std::string(p, strnlen(p, kNameBytes));
  };
  std::string out = std::to_string(NLSon);
  out += fm + std::to_string(config_int(KQC_NLSREADELSE));
  out += fm + std::to_string(config_int(KQC_NLSWRITEELSE));
  for (kqconfig_word w : kMaps)
    out += fm + name(w);
  out += fm + std::to_string(NLSlcmode);
  out += fm + name(KQC_NLSDEFUSERLC);
  out += fm + name(KQC_NLSDEFSRVLC);
  return out;
}

// Whether an argument taken as a variable has a text: a string, a number,
// a subroutine reference or (after its warning) an unassigned value.
bool has_text(const vdesc *a) {
  switch (a->type) {
  case VD_STRING:
  case VD_INTEGER:
  case VD_DOUBLE:
  case VD_SUBREF:
  case VD_UNASSIGNED:
    return true;
  default:
    return false;
  }
}

// Code 1210: the 8 bytes of the argument's text read as a double.
void store_bytes_as_double(vdesc *a, vdesc *r) {
  if (!has_text(a)) return store_int(r, 0);
  Text t;
  if (!printed_text(a, t)) return;
  if (t.str().length != static_cast<int32_t>(sizeof(double))) return store_int(r, 0);
  double d = 0;
  std::memcpy(&d, t.str().data, sizeof d);
  store_double(r, d);
}

// Codes 1200 to 1202: a remote-file connection's index, RPC handle or
// time-out, for the host the argument's text names.
void store_connection_info(vdesc *a, vdesc *r, int code) {
  if (!has_text(a)) {
    fatal(KQMSG_BAD_TYPE);
    return;
  }
  Text t;
  if (!printed_text(a, t)) return;
  store_int(r, kqn_conn_info(t.str(), code));
}

void store_quoted(vdesc *a, vdesc *r) {
  if (a->type != VD_STRING) return store_string(r, {});
  std::string q = "\"";
  q.append(reinterpret_cast<const char *>(a->w1.data), static_cast<size_t>(a->w0.len));
  q += '"';
  store_string(r, q);
}

// The codes that read a print channel: false when c is not one of them.
bool channel_code(int32_t c, int32_t a, vdesc *r) {
  const bool terminal = a == kTerminalUnit;
  int channel = 0;
  if (c == 2 || c == 3)
    channel = terminal ? 0 : Printer;
  else if (c >= 4 && c <= 6)
    channel = terminal ? 0 : print_statement_channel;
  else if (c >= kFirstFlagCode && c <= 1016)
    channel = print_statement_channel;
  else
    return false;
  const Pchan *d = opened_channel(channel);
  if (d == nullptr) {
    store_int(r, 0);
    return true;
  }
  switch (c) {
  case 2:
  case 1008:
    store_int(r, d->width);
    break;
  case 3:
  case 1009:
    store_int(r, d->length);
    break;
  case 4:
    store_int(r, static_cast<int16_t>(d->length - d->lines));
    break;
  case 5:
    store_int(r, d->page);
    break;
  case 6:
    store_int(r, d->lines);
    break;
  case 1010:
    store_int(r, d->top);
    break;
  case 1011:
    store_int(r, d->bottom);
    break;
  case 1012:
    store_int(r, d->head_lines);
    break;
  case 1013:
    store_int(r, d->foot_lines);
    break;
  case 1014:
    store_string(r, c_text_at(d->form));
    break;
  case 1015:
    store_string(r, address_text(d->lineend, d->lineend_len));
    break;
  case 1016:
    store_string(r, address_text(d->newpage, d->newpage_len));
    break;
  default:
    store_int(r, (d->flags & kChannelFlagBits[c - kFirstFlagCode]) != 0 ? 1 : 0);
  }
  return true;
}

} // namespace

// system: code, argument; R
void op_system() {
  vdesc *cv = fetch_slot();
  vdesc *av = fetch_slot();
  const int32_t c = int_value(cv);
  if (deferred()) return skip_rest_of_instruction();
  const bool argument_as_variable = c == 1020 || c == 1031 || (c >= 1200 && c <= 1202) || c == 1210;
  int32_t a = 0;
  if (!argument_as_variable) {
    a = int_value(av);
    if (deferred()) return skip_rest_of_instruction();
  }
  if (c == 12) return time_of_day_into(fetch_slot());
  vdesc *r = fetch_slot();
  if (channel_code(c, a, r)) return;
  switch (c) {
  case 1:
    return store_int(r, Printer);
  case 8:
    return store_int(r, device_block_size(a));
  case 16:
    return store_int(r, velmora::command::proc_buffer_exists() ? 1 : 0);
  case 42:
    return store_string(r, KQClientIPAddress != nullptr ? std::string_view(KQClientIPAddress) : std::string_view{});
  case 50:
    return store_int(r, velmora::query::last_field);
  case 51:
    return store_taken(r, get_client_info());
  case 61:
    return store_int(r, logging_active() ? 1 : 0);
  case 103:
    return store_device_map(r, "CRT");
  case 104:
    return store_device_map(r, "AUX");
  case 106:
    return store_taken(r, NLSgetseqmap());
  case 107:
    return store_taken(r, NLSgetdefmaps());
  case 108:
    return store_server_map(r);
  case 1021:
    return store_int(r, gcierrno);
  case 1050:
    return store_string(r, key_table_text());
  case 1301: {
    const char *name = get_user_ids(nullptr, nullptr, nullptr);
    return store_string(r, name != nullptr ? std::string_view(name) : std::string_view{});
  }
  case 9001:
    return store_taken(r, callstack_text(R.current, 0));
  case 9004:
    return store_int(r, Case_level == 0 ? 1 : 0);
  case 7:
    return store_string(r, at_text(AT_TERM_TYPE));
  case 10:
    return store_int(r, pp_int(PPS_DATA_PENDING) != 0 ? 1 : 0);
  case 18:
    return store_string(r, at_text(AT_USERNO));
  case 19:
    return store_string(r, at_text(AT_LOGNAME));
  case 9:
    return store_double(r, cpu_milliseconds());
  case 11:
    return store_int(r, Select[0].sl_state >= SEL_READABLE ? 1 : 0);
  case 23:
    return store_int(r, ppseg_base() == nullptr || pp_word(PPS_BREAKOFF) == 0 ? 1 : 0);
  case 24:
    return store_int(r, ppseg_base() != nullptr && (tty_modes().w[TTY_W_ECHO] & kEchoOn) != 0 ? 1 : 0);
  case 25:
    return store_int(r, (signature & kSignatureBit15) != 0 ? 1 : 0);
  case 26:
    return store_string(r, std::string_view(Prompt, strnlen(Prompt, sizeof Prompt)));
  case 45:
    return store_int(r, ppseg_base() == nullptr ? 0 : static_cast<int32_t>(pp_word(PPS_BREAKOFF)));
  case 27:
    return store_int(r, static_cast<int32_t>(getuid()));
  case 28:
    return store_int(r, static_cast<int32_t>(geteuid()));
  case 29:
    return store_int(r, static_cast<int32_t>(getgid()));
  case 30:
    return store_int(r, static_cast<int32_t>(getegid()));
  case 32:
    return store_string(r, home_text());
  case 33:
    return store_taken(r, kq_history_list());
  case 34:
    return store_taken(r, get_data_pending());
  case 38:
    return store_string(r, velmora::config_temp_dir(""));
  case 60:
    return store_int(r, config_int(KQC_TXMODE));
  case 62:
    return store_int(r, config_int(KQC_MODFPTRS));
  case 63:
    return store_int(r, config_int(KQC_BLKMAX));
  case 64:
    return store_int(r, config_int(KQC_MAXKEYSIZE));
  case 91:
    return store_int(r, 1);
  case 99:
    return store_int(r, static_cast<int32_t>(std::time(nullptr)));
  case 100:
    return store_int(r, NLSon);
  case 101:
    return store_int(r, NLSlcmode);
  case 1001:
    return store_int(r, Flavor);
  case 1020:
    return store_int(r, av->flag != 0 ? 1 : 0);
  case 1030:
    return store_string(r, sentence_words());
  case 1031:
    return store_quoted(av, r);
  case 1210:
    return store_bytes_as_double(av, r);
  case NETCONN_INFO_INDEX:
  case NETCONN_INFO_HANDLE:
  case NETCONN_INFO_TIMEOUT:
    return store_connection_info(av, r, c);
  case 1203:
    return store_int(r, kqn_last_status());
  case 1017:
    // getgroups reports no supplementary groups here.
    return store_string(r, {});
  case 1300:
    return store_int(r, admin_marker_exists() ? 1 : 0);
  case 1302:
    return store_sessions(r);
  case 4002:
    return store_string(r, history_prompt());
  case 43:
    return store_int(r, DBshmseg ? static_cast<int32_t>(ms_word(DBshmseg, MS_UPDATES_SUSPENDED)) : 0);
  case 105:
    return store_string(r, nls_configuration());
  case 1000:
  case 1999:
  case 2000:
  case 4000:
  case 4001:
  case 8003:
  case 9000:
  case 9002:
  case 9003:
  case 9006:
    return store_int(r, assign_setting(c));
  case 1022:
    return store_int(r, NLSopenelse);
  case 9005:
    // No drive letters on this system.
    return store_string(r, {});
  case 9007:
    return store_int(r, config_int(KQC_MAXRLOCK));
  case 9010:
    return store_string(r, kProductCode);
  default:
    return store_int(r, 0);
  }
}

} // namespace velmora::basic
