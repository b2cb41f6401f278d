// runtime_msgout, the message printer of every BASIC level: each message a
// running program raises is preceded by the program's name and the source
// line of the failing instruction (or its code offset when the object has
// no line table), read from the object file's line table.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstring>
#include <vector>

#include "machine_internal.h"
#include "raid/raid_internal.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/ppseg.h"
#include "velmora/unique_fd.h"

namespace velmora::basic {

namespace {

constexpr uint32_t kCataloguePrefix = 40;
constexpr uint16_t kMagic0 = 0xACE0, kMagic1 = 0xACE1;

bool read_at(int fd, uint64_t at, unsigned char *out, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = pread(fd, out + got, n - got, static_cast<off_t>(at + got));
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

// The source line of the instruction at offset, from the object file's
// line table; 0 when there is none or the offset lies before line 1.
uint32_t source_line(const progdesc *p, uint32_t offset) {
  const objhdr &h = p->header;
  if (h.symoff == 0 || h.nlines == 0 || p->path[0] == '\0') return 0;
  velmora::UniqueFd f(open(p->path, O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return 0;
  unsigned char magic[2];
  if (!read_at(f.get(), 0, magic, 2)) return 0;
  const uint16_t m = load_le16(magic);
  const uint16_t swapped = static_cast<uint16_t>(m << 8 | m >> 8);
  const bool object_at_start = m == kMagic0 || m == kMagic1 || swapped == kMagic0 || swapped == kMagic1;
  const uint64_t header_at = object_at_start ? 0 : kCataloguePrefix;
  // An object converted on load was written in the other byte order.
  const bool other_order = (h.flags & HDRF_CONVERTED) != 0;
  // The header's count and offset are the object's word: a table that
  // would not lie inside the file is taken as no table, and nothing is
  // allocated for it.
  struct stat st {};
  if (fstat(f.get(), &st) != 0 || st.st_size < 0) return 0;
  const uint64_t table_at = header_at + h.lineoff, table_bytes = uint64_t{h.nlines} * 2;
  if (table_at > static_cast<uint64_t>(st.st_size) || table_bytes > static_cast<uint64_t>(st.st_size) - table_at)
    return 0;
  std::vector<unsigned char> table(static_cast<size_t>(table_bytes));
  if (!read_at(f.get(), table_at, table.data(), table.size())) table.resize(0);
  auto entry = [&](size_t i) -> int16_t {
    if (i * 2 + 2 > table.size()) return 0;
    const uint16_t raw = load_le16(&table[i * 2]);
    return static_cast<int16_t>(other_order ? static_cast<uint16_t>(raw << 8 | raw >> 8) : raw);
  };
  const size_t n = table.size() / 2;
  uint64_t pos = 0;
  uint32_t line = 0;
  int32_t last_skip = 0; // k of the last entry when it was negative
  size_t i = 0;
  while (pos < offset && i < n) {
    const int16_t e = entry(i++);
    if (e >= 0) {
      pos += static_cast<uint16_t>(e);
      ++line;
      last_skip = 0;
    } else {
      last_skip = -static_cast<int32_t>(e);
      line += static_cast<uint32_t>(last_skip);
      pos += static_cast<uint16_t>(entry(i++));
    }
  }
  if (pos > offset) {
    if (line == 0) return 0;
    line -= last_skip ? static_cast<uint32_t>(last_skip) : 1u;
  }
  return line;
}

// Prints a message with a text argument (never read as a format).
void print_text_message(int channel, int msgno, const char *a, const char *b) {
  Pprintmsg(channel, msgno, a, b);
}

} // namespace

} // namespace velmora::basic

using namespace velmora::basic;

extern "C" {

int runtime_msgout(int channel, int msgno, va_list *args);

// The fatal printer of BASIC levels: the message, then, under RUN's
// debugging on error, the debugger at the failing instruction before the
// error ends the program.
KQ_EXPORT int runtime_fatal_msgout(int channel, int msgno, va_list *args) {
  const int printed = runtime_msgout(channel, msgno, args);
  if (g_debug_on_error) velmora::basic::raid::error_entry();
  return printed;
}

KQ_EXPORT int runtime_msgout(int channel, int msgno, va_list *args) {
  progdesc *p = R.current;
  if (p == nullptr) return Pmsgout(channel, msgno, args);
  const uint32_t offset =
      R.instr_start && R.code_base ? static_cast<uint32_t>(R.instr_start - R.code_base) : 0;
  const uint32_t line = source_line(p, offset);
  // The location for the error log, made by the message formatter so that
  // no message text is ever used as a C format.
  STR where = line ? kqgetmsg(KQMSG_LINE_LOCATION, static_cast<int>(line), msgno)
                   : kqgetmsg(KQMSG_OFFSET_LOCATION, static_cast<int>(offset), msgno);
  // The text lies in the scratch pool: copied, never freed here.
  std::string location(reinterpret_cast<const char *>(where.data), where.length > 0 ? where.length : 0);
  const int quiet = msg_quiet;
  msg_quiet = 1;
  print_text_message(channel, KQMSG_RUN_PROGRAM, p->name, location.c_str());
  msg_quiet = 0;
  print_text_message(channel, KQMSG_RUN_PROGRAM, p->name, "");
  msg_quiet = quiet;
  if (line)
    Pprintmsg(channel, KQMSG_RUN_LINE, static_cast<int>(line));
  else
    Pprintmsg(channel, KQMSG_RUN_OFFSET, static_cast<int>(offset));
  // The message itself: through the nearest enclosing layer that has a
  // printer of its own for this kind (a caller collecting messages), else
  // the default printer.
  const bool fatal_kind = (velmora::pp_word(PPS_MODE_WORD) & KQ_MSGF_FATAL) != 0;
  for (layer *l = layer_head(); l; l = l->next) {
    kq_msg_printer printer = fatal_kind ? l->fatal_printer : l->warn_printer;
    if (printer && printer != runtime_msgout && printer != runtime_fatal_msgout) {
      printer(channel, msgno, args);
      return 1;
    }
  }
  Pmsgout(channel, msgno, args);
  return 1;
}

} // extern "C"
