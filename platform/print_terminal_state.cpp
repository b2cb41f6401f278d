// The terminal channel's settings kept around a sentence that a BASIC
// EXECUTE runs: its descriptor and the seven string settings it owns
// (heading, footing, path, banner, form, printer, fourth) are saved, and
// put back afterwards as fresh copies in the print arena, with the
// terminal's current sizes; its paging bit and line count are kept apart.
#include <cstring>

#include "print_internal.h"

namespace velmora {

namespace {

constexpr size_t kStrings = 7;
uint32_t *string_word(Pchan &d, size_t i) {
  uint32_t *words[kStrings] = {&d.heading, &d.footing, &d.path, &d.banner, &d.form, &d.printer, &d.fourth};
  return words[i];
}

// The bytes of an arena block (its size word stands just before it).
std::string block_bytes(uint32_t addr) {
  uint32_t size = 0;
  std::memcpy(&size, pp_ptr(addr - 4), 4);
  if (size < 4 || size > PPS_ARENA_SIZE) return std::string();
  return std::string(reinterpret_cast<const char *>(pp_ptr(addr)), size - 4);
}

} // namespace

SavedTerminalChannel save_terminal_channel() {
  SavedTerminalChannel s;
  const Pchan *d = Pctrl[0].pchan;
  if (d == nullptr) return s;
  s.valid = true;
  s.words = *d;
  for (size_t i = 0; i < kStrings; ++i) {
    const uint32_t w = *string_word(s.words, i);
    s.present[i] = w != 0;
    if (w != 0) s.strings[i] = block_bytes(w);
  }
  return s;
}

void restore_terminal_channel(const SavedTerminalChannel &s) {
  Pchan *d = Pctrl[0].pchan;
  if (!s.valid || d == nullptr) return;
  Pclose(0);
  for (size_t i = 0; i < kStrings; ++i)
    print::arena_free(*string_word(*d, i));
  // The live descriptor keeps the blocks it owns beyond the seven settings
  // (line end, new page, map, font): the sentence may have replaced them.
  const Pchan live = *d;
  *d = s.words;
  d->lineend = live.lineend;
  d->lineend_len = live.lineend_len;
  d->newpage = live.newpage;
  d->newpage_len = live.newpage_len;
  d->map_name = live.map_name;
  d->map_len = live.map_len;
  d->map_handle = live.map_handle;
  d->font = live.font;
  for (size_t i = 0; i < kStrings; ++i) {
    uint32_t &w = *string_word(*d, i);
    w = 0;
    if (!s.present[i]) continue;
    void *copy = Pmalloc(s.strings[i].size());
    if (copy == nullptr) continue;
    if (!s.strings[i].empty()) std::memcpy(copy, s.strings[i].data(), s.strings[i].size());
    w = pp_addr(copy);
  }
  // The terminal's sizes now.
  const TermRecord *t = term();
  if (t->width > 0) d->width = t->width;
  if (t->depth > 0) d->length = t->depth;
  d->top = t->top;
  d->bottom = t->bottom;
  print::compute_body(d);
}

} // namespace velmora
