// AUXPORT: a report sent through the terminal to its auxiliary port. Before
// the run the terminal gets its printer-on string and, under NLS, print
// channel 0 takes the auxiliary printer's map; the statement's release
// sends the printer-off string and gives channel 0 the terminal's map back.
// A map that cannot be found is reported (47000) and the map in force stays.
#include <cstring>
#include <string>

#include "sentence/sentence_internal.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/print.h"
#include "velmora/terminal_caps.h"

namespace velmora::query {
namespace {

// The terminal description's printer strings.
constexpr int kPrinterOff = 119;
constexpr int kPrinterOn = 120;

void send_capability(int index) {
  if (::Terminfo == nullptr) return;
  const char *s = ::Terminfo->strings[index];
  if (s == nullptr || *s == '\0') return;
  Pputs(0, static_cast<int>(std::strlen(s)), reinterpret_cast<const unsigned char *>(s));
  Pflush(0);
}

void give_channel_zero(const std::string &name) {
  void *in = nullptr, *out = nullptr;
  uint32_t id = 0;
  if (name.empty() || NLSfindmap(static_cast<int>(name.size()), name.data(), &in, &out, &id) != 0) {
    warning(KQMSG_NO_MAP, name.c_str());
    return;
  }
  set_channel_map(Pctrl[0].pchan, name, out);
}

} // namespace

void AuxPortOn(const stmthdr *h) {
  if (!(h->flags & HDR_AUXPORT)) return;
  send_capability(kPrinterOn);
  if (NLSon) give_channel_zero(aux_map_name());
}

void AuxPortOff(stmthdr *h) {
  if (!(h->flags & HDR_AUXPORT)) return;
  send_capability(kPrinterOff);
  h->flags &= ~HDR_AUXPORT;
  if (NLSon) give_channel_zero(terminal_map_name());
}

} // namespace velmora::query
