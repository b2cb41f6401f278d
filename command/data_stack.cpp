// The DATA stack: lines stacked in advance for input to take first, in a
// ring of bytes that grows by 256 bytes whenever a push fills it.
#include <cstdio>
#include <cstring>
#include <string>

#include "velmora/errors.h"
#include "velmora/kqterm.h"
#include "velmora/ppseg.h"
#include "velmora/session.h"
#include "velmora/terminal_input.h"

extern "C" {
KQ_EXPORT data_stack Data_stack = {0, 0, 0, nullptr};
}

namespace velmora {
namespace {

constexpr int32_t kFirstSize = 240;
constexpr int32_t kGrowth = 256;

// The template of the hand-over file that carries the stack to an
// operating-system command; the hand-over creates it exclusively.
std::string g_handover_template;

void push_byte(unsigned char c) {
  data_stack &d = Data_stack;
  d.buf[d.wr] = c;
  d.wr = (d.wr + 1) % d.size;
  if (d.wr != d.rd) return;
  // Full: open a gap of 256 bytes before the read index.
  auto *grown = static_cast<unsigned char *>(KQrealloc(d.buf, static_cast<size_t>(d.size + kGrowth)));
  if (grown == nullptr) fatal(KQMSG_NO_MEMORY, d.size + kGrowth);
  std::memmove(grown + d.rd + kGrowth, grown + d.rd, static_cast<size_t>(d.size - d.rd));
  d.buf = grown;
  d.size += kGrowth;
  d.rd += kGrowth;
}

} // namespace

const std::string &data_handover_template() {
  return g_handover_template;
}

} // namespace velmora

extern "C" {

KQ_EXPORT void DATAadd(int length, const unsigned char *text) {
  using namespace velmora;
  if (g_handover_template.empty()) g_handover_template = process_settings().temp_dir + "/DATAXXXXXX";
  data_stack &d = Data_stack;
  if (d.buf == nullptr) {
    d.buf = static_cast<unsigned char *>(KQmalloc(kFirstSize));
    if (d.buf == nullptr) fatal(KQMSG_NO_MEMORY, kFirstSize);
    d.rd = d.wr = 0;
    d.size = kFirstSize;
    pp_set(PPS_DATA_HANDED, 0);
  }
  if (length >= 0) {
    for (int i = 0; i < length; ++i)
      push_byte(text[i] == AM ? '\n' : text[i]);
    push_byte('\n');
  }
  pp_set(PPS_DATA_PENDING, 1);
}

KQ_EXPORT int DATAclear(void) {
  data_stack &d = Data_stack;
  KQfree(d.buf);
  d = data_stack{0, 0, 0, nullptr};
  velmora::pp_set(PPS_DATA_PENDING, 0);
  velmora::pp_set(PPS_DATA_HANDED, 0);
  return 0;
}

KQ_EXPORT STR get_data_pending(void) {
  const data_stack &d = Data_stack;
  if (velmora::pp_int(PPS_DATA_PENDING) == 0 || d.buf == nullptr) return STR{0, nullptr};
  int32_t n = (d.wr - d.rd + d.size) % d.size;
  auto *out = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(n)));
  for (int32_t i = 0, at = d.rd; i < n; ++i, at = (at + 1) % d.size)
    out[i] = d.buf[at] == '\n' ? AM : d.buf[at];
  return STR{n, out};
}

KQ_EXPORT int prompt_takes_no_line(void) {
  const data_stack &d = Data_stack;
  const bool stacked = d.buf != nullptr && d.rd != d.wr;
  return !stacked && kqnt_isatty(0) == 0 ? 1 : 0;
}

} // extern "C"
