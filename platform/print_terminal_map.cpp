// The character maps of the terminal under NLS: the map a channel writes
// through (its name in the channel's buffer, its output table by a 32-bit
// handle), and the session's terminal map (print channel 0's output, the
// input table line input decodes keys through, the per-process names).
#include <algorithm>
#include <cstring>
#include <string>

#include "print_internal.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/terminal_input.h"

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

void set_terminal_map(std::string_view name, const void *in, const void *out) {
  if (Pchan *d = Pctrl[0].pchan) set_channel_map(d, name, out);
  keep_name(PPS_TERM_MAP_LEN, PPS_TERM_MAP_NAME, name);
  pp_set(PPS_TERM_MAP_HANDLE, handle_of(in));
  // The mode block names the input map as well (what TTYGET shows).
  uint32_t *modes = reinterpret_cast<uint32_t *>(ppseg_base() + PPS_TTY_MODES);
  modes[TTY_W_INPUT_MAP] = handle_of(in);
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
