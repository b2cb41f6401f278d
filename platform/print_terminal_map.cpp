// The character maps of the print channels under NLS: the map a channel
// writes through (its name in the channel's buffer, its output table by a
// 32-bit handle), the maps the configuration names, and the session's
// terminal map (print channel 0's output, the input table line input
// decodes keys through, the per-process names) with the map it starts
// with.
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "print_internal.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqterm.h"
#include "velmora/mainseg.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/print_context.h"
#include "velmora/terminal_input.h"

extern "C" unsigned char *DBshmseg;

namespace velmora {

namespace {

constexpr size_t kMapNameMax = 32; // a map name's buffer holds 32 bytes and a zero

// A 32-bit handle of a table, or 0 when its address does not fit one: a
// map outside the NLS segment and the arena is not used by the channels.
uint32_t handle_of(const void *table) {
  if (table == nullptr) return 0;
  const uint32_t word = pp_addr(table);
  return pp_ptr(word) == table ? word : 0;
}

// Keeps a name in the 33-byte buffer whose address and length live in
// two words of the per-process segment.
void keep_name(uint32_t len_word, uint32_t name_word, std::string_view name) {
  const size_t n = std::min(name.size(), kMapNameMax);
  if (pp_word(name_word) == 0) {
    const uint32_t buf = print::arena_copy("", 0, kMapNameMax + 1);
    if (buf == 0) return;
    pp_set(name_word, buf);
  }
  unsigned char *b = pp_ptr(pp_word(name_word));
  std::memset(b, 0, kMapNameMax + 1);
  std::memcpy(b, name.data(), n);
  pp_set(len_word, static_cast<uint32_t>(n));
}

} // namespace

bool set_channel_map(Pchan *d, std::string_view name, const void *output_table) {
  if (d == nullptr) return false;
  const size_t n = std::min(name.size(), kMapNameMax);
  if (d->map_name == 0) {
    d->map_name = print::arena_copy("", 0, kMapNameMax + 1);
    if (d->map_name == 0) return false;
  }
  unsigned char *b = pp_ptr(d->map_name);
  std::memset(b, 0, kMapNameMax + 1);
  std::memcpy(b, name.data(), n);
  d->map_len = static_cast<uint32_t>(n);
  d->map_handle = handle_of(output_table);
  return d->map_handle != 0 || output_table == nullptr;
}

std::string channel_map_name(const Pchan *d) {
  if (d == nullptr || d->map_name == 0) return {};
  return std::string(reinterpret_cast<const char *>(pp_ptr(d->map_name)),
                     std::min<uint32_t>(d->map_len, kMapNameMax));
}

bool find_channel_map(Pchan *d) {
  if (d == nullptr) return false;
  const std::string name = channel_map_name(d);
  d->map_handle = 0;
  if (name.empty()) return true;
  void *in = nullptr, *out = nullptr;
  uint32_t id = 0;
  if (NLSfindmap(static_cast<int>(name.size()), name.data(), &in, &out, &id) != 0) return false;
  d->map_handle = handle_of(out);
  return true;
}

void find_channel_map_or_fail(Pchan *d) {
  if (!find_channel_map(d)) fatal(KQMSG_NO_MAP, channel_map_name(d).c_str());
}

std::string configured_map_name(kqconfig_word field) {
  if (DBshmseg == nullptr) return {};
  const char *text = ms_config_text(DBshmseg, field);
  return std::string(text, strnlen(text, kMapNameMax));
}

void set_start_terminal_map() {
  if (!NLSon) return;
  const std::string fallback = configured_map_name(KQC_NLSDEFTERMMAP);
  std::string name;
  if ((get_ttytype() & TTY_BACKGROUND) != 0) {
    // A background process: the default terminal map, unless its output
    // is a character device, which takes the map of the phantoms' output
    // file; no account is open yet, so that is the map of operating-system
    // names.
    struct stat sb{};
    const bool device = fstat(1, &sb) == 0 && S_ISCHR(sb.st_mode);
    name = device ? configured_map_name(KQC_NLSOSMAP) : fallback;
  } else {
    name = Terminfo != nullptr && !Terminfo->map_name.empty() ? Terminfo->map_name : fallback;
  }
  const std::string aux = Terminfo != nullptr ? Terminfo->aux_map_name : std::string();
  set_aux_map_name(aux.empty() ? configured_map_name(KQC_NLSDEFPTRMAP) : aux);
  // No map named anywhere: the terminal's text passes as it stands.
  if (name.empty()) return;
  void *in = nullptr, *out = nullptr;
  uint32_t id = 0;
  auto find = [&](const std::string &n) {
    return NLSfindmap(static_cast<int>(n.size()), n.data(), &in, &out, &id) == 0;
  };
  if (!find(name)) {
    if (fallback.empty() || !find(fallback)) {
      NLSon = 0;
      fatal(KQMSG_NO_MAP, name.c_str());
      return;
    }
    name = fallback;
  }
  set_terminal_map(name, in, out);
}

void set_terminal_map(std::string_view name, const void *in, const void *out) {
  if (Pchan *d = Pctrl[0].pchan) set_channel_map(d, name, out);
  keep_name(PPS_TERM_MAP_LEN, PPS_TERM_MAP_NAME, name);
  pp_set(PPS_TERM_MAP_HANDLE, handle_of(in));
  // The mode block names the input map as well (what TTYGET shows).
  uint32_t *modes = reinterpret_cast<uint32_t *>(ppseg_base() + PPS_TTY_MODES);
  modes[TTY_W_INPUT_MAP] = handle_of(in);
}

void restore_terminal_channel_map(Pchan *d) {
  const std::string name = terminal_map_name();
  void *out = nullptr;
  if (!name.empty() && NLSfindmap(static_cast<int>(name.size()), name.data(), nullptr, &out, nullptr) != 0) {
    NLSon = 0;
    fatal(KQMSG_NO_MAP, name.c_str());
    return;
  }
  if (!name.empty() || d->map_name != 0) set_channel_map(d, name, out);
}

void set_aux_map_name(std::string_view name) {
  keep_name(PPS_AUX_MAP_LEN, PPS_AUX_MAP_NAME, name);
}

std::string terminal_map_name() {
  const uint32_t a = pp_word(PPS_TERM_MAP_NAME);
  if (a == 0) return {};
  return std::string(reinterpret_cast<const char *>(pp_ptr(a)), std::min<uint32_t>(pp_word(PPS_TERM_MAP_LEN), kMapNameMax));
}

std::string aux_map_name() {
  const uint32_t a = pp_word(PPS_AUX_MAP_NAME);
  if (a == 0) return {};
  return std::string(reinterpret_cast<const char *>(pp_ptr(a)), std::min<uint32_t>(pp_word(PPS_AUX_MAP_LEN), kMapNameMax));
}

} // namespace velmora
