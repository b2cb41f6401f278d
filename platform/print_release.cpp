// Prelease: gives back everything a print channel holds (the verbs that
// assign devices and tapes release a unit before they change it).
#include "print_internal.h"

using namespace velmora;
using namespace velmora::print;

extern "C" {

KQ_EXPORT void Prelease(int channel) {
  if (channel < 0 || channel >= PCHANNELS) return;
  Pchan *d = chan(channel);
  if (d == nullptr) return;
  if ((d->flags & PF_OPEN) && Pctrl[channel].file != nullptr) {
    d->flags &= ~PF_KEEPOPEN;
    Pclose(channel);
  }
  // The strings the descriptor owns; an assigned device's path is the
  // device's.
  arena_free(d->heading);
  arena_free(d->footing);
  if (d->mode != PMODE_DEVICE)
    arena_free(d->path);
  else
    d->path = 0;
  for (uint32_t *w : {&d->banner, &d->form, &d->printer, &d->fourth, &d->map_name, &d->font})
    arena_free(*w);
  d->map_len = 0;
  // The stream block is the channel's own unless an assigned device lends
  // it.
  if (d->mode != PMODE_DEVICE && Pctrl[channel].file != nullptr) {
    *Pctrl[channel].file = Pfile{};
    Pctrl[channel].file->fd = -1;
  }
  d->flags &= ~PF_INUSE;
  Pctrl[channel].pchan = nullptr;
  Pctrl[channel].file = nullptr;
}

} // extern "C"
