// Print units: the descriptor slots, building a descriptor from the default
// definition (Pmake), and the attribute access of GETPU and SETPU.
#include <sys/mman.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "print_hold_store.h"
#include "print_internal.h"
#include "velmora/errors.h"
#include "velmora/nlsmap.h"
#include "velmora/kqconfig.h"
#include "velmora/mainseg.h"
#include "velmora/nlstext.h"
#include "velmora/print_context.h"

// Builds, reads and changes the fixed-size descriptors that hold the settings of a print channel.
// The slots live in the per-process segment and strings are named by 32-bit words, so the code
// works with addresses that fit such a word. A unit number is first turned into a channel; a
// channel without a descriptor gets a temporary one built from the default definition. Reading
// answers from a local copy, while setting changes a local copy and stores it in the slot at the
// end, so a refused value leaves the slot as it was.
extern "C" unsigned char *DBshmseg;

namespace velmora {

// The slot number is not checked: it must be from 0 to PPS_PCHAN_COUNT - 1, the range Pget walks.
Pchan *pchan_slot(int slot) {
  return reinterpret_cast<Pchan *>(ppseg_base() + PPS_PCHAN_SLOTS + slot * PPS_PCHAN_SIZE);
}

TermRecord *term() {
  return reinterpret_cast<TermRecord *>(ppseg_base() + PPS_TERM_RECORD);
}

bool print_set_up() {
  return print::st().set_up;
}

namespace print {

// Descriptors are reached by casting raw segment addresses and copied whole from the default
// definition, so a field that moves would be read from the wrong bytes. These checks stop the
// build instead.
static_assert(sizeof(Pchan) == 168, "a descriptor is 168 bytes");
static_assert(offsetof(Pchan, mode) == 32 && offsetof(Pchan, defer_time) == 40, "descriptor layout");
static_assert(offsetof(Pchan, heading) == 56 && offsetof(Pchan, fourth) == 80, "descriptor layout");
static_assert(offsetof(Pchan, lineend_len) == 84 && offsetof(Pchan, map_handle) == 108, "descriptor layout");
static_assert(offsetof(Pchan, spacing) == 112 && offsetof(Pchan, font) == 120, "descriptor layout");
static_assert(offsetof(Pchan, printer_handle) == 140 && offsetof(Pchan, job_bol) == 164, "descriptor layout");
// The string area's base lies one byte before the end of the definition, 167 bytes from its start.
// A string word of 1 therefore names the first byte after the 168-byte descriptor, and 0 stays
// free to mean no string.
static_assert(MS_PRINT_DEFAULT + 168 == MS_PRINT_STRINGS + 1, "strings follow the default definition");

// Built on the first call and then shared by the print code of the process.
State &st() {
  static State s;
  return s;
}

// Resets the channel's file record and links it to the channel. It closes nothing, so a stream
// still open there must be closed first or its handle is lost.
Pfile *fresh_file(int channel) {
  Pfile &f = st().files[channel];
  f = Pfile{};
  // Descriptor 0 is a valid file, so "no file" needs -1.
  f.fd = -1;
  Pctrl[channel].file = &f;
  return &f;
}

unsigned char *default_definition() {
  if (DBshmseg != nullptr) return ms_area(DBshmseg, MS_PRINT_DEFAULT);
  // No main segment in this process: a copy of the defaults below 4 GiB,
  // so that its string addresses fit the 32-bit words.
  static unsigned char *local = nullptr;
  // Mapped and filled once, then kept for the life of the process, since descriptors built without
  // copying point into its strings.
  if (local == nullptr) {
    int flags = MAP_PRIVATE | MAP_ANONYMOUS;
#ifdef MAP_32BIT
    flags |= MAP_32BIT;
#endif
    void *p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (p == MAP_FAILED) fatal(KQMSG_PRINT_ARENA_FULL);
    local = static_cast<unsigned char *>(p);
    Pdefault_def(local);
  }
  return local;
}

// Reads a configuration word, or gives the caller's own default when no main segment is attached.
int tunable(kqconfig_word word, int absent) {
  if (DBshmseg == nullptr) return absent;
  return static_cast<int>(ms_config_word(DBshmseg, word));
}

// Copies len bytes and adds extra zero bytes, which serve as a terminator or as room to grow:
// length 0 with extra 33 gives a blank name buffer. A failed allocation returns 0, the same word
// that means no string.
uint32_t arena_copy(const void *src, size_t len, size_t extra) {
  auto *p = static_cast<unsigned char *>(Pmalloc(len + extra));
  if (p == nullptr) return 0;
  if (len) std::memcpy(p, src, len);
  std::memset(p + len, 0, extra);
  return pp_addr(p);
}

uint32_t arena_copy_str(const char *s) {
  if (s == nullptr) return 0;
  return arena_copy(s, std::strlen(s), 1);
}

// Takes the word by reference and clears it, so freeing the same word twice does nothing the
// second time.
void arena_free(uint32_t &addr) {
  if (addr != 0) Pfree(pp_ptr(addr));
  addr = 0;
}

// Lines left for text on a page. With length 66, 2 heading lines, 1 footing line, margins of 3 and
// 3 and a pause line, the body is 66 - 2 - 1 - 3 - 3 - 1 = 56. The pause takes a line only while
// prompting is enabled. Call it again after changing any of these values.
void compute_body(Pchan *d) {
  int pause = (d->flags & PF_PAUSE) && pp_int(PPS_PROMPT_ENABLED) ? 1 : 0;
  d->body = static_cast<int16_t>(d->length - d->head_lines - d->foot_lines - d->top - d->bottom - pause);
}

// Unit 1 is channel 2 and unit 255 is channel 256, because channels 0 and 1 come first. Negative
// units mean channel 0, unit 0 follows the channel PRINT currently uses, and -1 reports a unit
// above 255.
int unit_channel(int unit) {
  if (unit > 255) return -1;
  if (unit < 0) return 0;
  if (unit == 0) return print_statement_channel;
  return unit + 1;
}

} // namespace print
} // namespace velmora

using namespace velmora;
using namespace velmora::print;

namespace {

const char *cstr(uint32_t w) {
  return w ? reinterpret_cast<const char *>(pp_ptr(w)) : nullptr;
}
bool has_text(uint32_t w) {
  return w != 0 && pp_ptr(w)[0] != 0;
}

// The process's printer line-end and new-page strings.
void set_printer_strings(Pchan *d) {
  // Both words point into one shared block: two bytes of line end, then one byte of new page at
  // offset 2. Before that block exists all four fields are 0.
  d->lineend = st().crlf;
  d->lineend_len = st().crlf ? 2 : 0;
  d->newpage = st().crlf ? st().crlf + 2 : 0;
  d->newpage_len = st().crlf ? 1 : 0;
}

// Makes the default banner, "P#0002" for unit 2. The temporary form writes the six characters and
// their zero into one shared buffer, which the next temporary banner overwrites; the other form is
// an arena copy the descriptor owns.
uint32_t hold_banner(int unit, bool temporary) {
  char text[16];
  std::snprintf(text, sizeof text, "P#%04d", unit);
  if (temporary) {
    std::memcpy(st().hold_banner, text, 7);
    return pp_addr(st().hold_banner);
  }
  return arena_copy(text, std::strlen(text), 1);
}

void ensure_set_up() {
  if (!st().set_up) Pinit();
}

// Sizes of a descriptor built for channel 0 or 1 from the terminal record.
void terminal_sizes(Pchan *d, int channel) {
  // Channels above 1 keep the sizes of the default definition. Pmake has already computed the body
  // from the old sizes, so callers must run compute_body afterwards.
  TermRecord *t = term();
  if (channel == 0) {
    d->width = t->width;
    d->length = t->depth;
    d->bottom = t->bottom;
  } else if (channel == 1) {
    d->width = t->printer_width;
    d->length = t->printer_depth;
  }
}

// Converts as far as it can and never fails: 2.9 gives 2, "12abc" gives 12, and "abc", null or
// another type gives 0.
int value_int(const vdesc *v) {
  if (v == nullptr) return 0;
  switch (v->type) {
  case VD_INTEGER:
    return v->w0.ival;
  case VD_DOUBLE:
    return static_cast<int>(v->w0.dval);
  case VD_STRING: {
    // String data carries a length, so it is copied to get the terminating zero atoi needs.
    std::string s(reinterpret_cast<const char *>(v->w1.data), v->w0.len > 0 ? v->w0.len : 0);
    return std::atoi(s.c_str());
  }
  default:
    return 0;
  }
}

double value_double(const vdesc *v) {
  if (v == nullptr) return 0;
  if (v->type == VD_DOUBLE) return v->w0.dval;
  if (v->type == VD_STRING) {
    std::string s(reinterpret_cast<const char *>(v->w1.data), v->w0.len > 0 ? v->w0.len : 0);
    return std::atof(s.c_str());
  }
  return value_int(v);
}

// A double or any other type gives empty text, which callers treat as no value.
std::string value_text(const vdesc *v) {
  if (v == nullptr) return {};
  if (v->type == VD_STRING)
    return std::string(reinterpret_cast<const char *>(v->w1.data), v->w0.len > 0 ? v->w0.len : 0);
  if (v->type == VD_INTEGER) return std::to_string(v->w0.ival);
  return {};
}

void set_int(vdesc *v, int n) {
  // Whatever the descriptor held must be released before its type is overwritten, or that storage
  // could no longer be found.
  rel_var(v);
  v->type = VD_INTEGER;
  v->w0.ival = n;
}

// A null text is stored as an empty string, so unset string settings read as "".
void set_text(vdesc *v, const char *s) {
  rel_var(v);
  STR t{s ? static_cast<int32_t>(std::strlen(s)) : 0,
        reinterpret_cast<unsigned char *>(const_cast<char *>(s ? s : ""))};
  str_store(t, v, 0);
}

// Replaces a string word of a working copy with a fresh arena copy.
void replace_string(uint32_t &word, const std::string &text) {
  // Psetpu's working copy shares this block with the live descriptor, which names freed memory
  // until the copy is stored. No return may come between this call and that store. Empty text
  // leaves the word 0, meaning unset.
  arena_free(word);
  if (!text.empty()) word = arena_copy(text.data(), text.size(), 1);
}

// Packs the settings into the option word of key 7. Bits 31 and 26, 24 and 8, and 14 and 13 are
// pairs of which exactly one is set. Bit 27 is the reverse of PF_ENDFF. Psetpu takes only part of
// the word back.
uint32_t option_word(const Pchan &d) {
  uint32_t w = 0;
  w |= (d.flags & PF_CARRIAGE) ? 1u << 31 : 1u << 26;
  if (d.flags & PF_LINENUM) w |= 1u << 29;
  if (d.flags & PF_NOBANNER) w |= 1u << 28;
  if (!(d.flags & PF_ENDFF)) w |= 1u << 27;
  w |= d.defer_time ? 1u << 24 : 1u << 8;
  if (has_text(d.printer)) w |= 1u << 22;
  if (has_text(d.banner)) w |= 1u << 21;
  if (d.copies) w |= 1u << 20;
  if (d.flags & PF_REPORTJOB) w |= 1u << 18;
  w |= 1u << 16;
  w |= d.priority ? 1u << 14 : 1u << 13;
  w |= d.flags & PF_HOLD_BITS;
  return w;
}

} // namespace

extern "C" {

KQ_EXPORT Pctrl_entry Pctrl[PCHANNELS];

// Finds a free slot without claiming it: until the caller sets PF_INUSE, another call returns the
// same slot. Null means that all are taken.
KQ_EXPORT Pchan *Pget(void) {
  for (int i = 0; i < PPS_PCHAN_COUNT; ++i) {
    Pchan *d = pchan_slot(i);
    if (!(d->flags & PF_INUSE)) return d;
  }
  return nullptr;
}

// Fills a descriptor but does not mark it in use or link it to the channel. With no_copy set
// nothing is allocated: string words point into the definition or the temporary banner, so they
// must not be freed. Without it, the terminal, printer and hold modes get arena copies of the
// strings they keep.
KQ_EXPORT void Pmake(Pchan *d, int channel, int no_copy) {
  // The definition to start from.
  Pchan *one = chan(1);
  // The spare channel takes channel 1's settings when that is in use. Its string words are already
  // addresses, so only the other branch converts offsets.
  if (channel == PCHAN_SPARE && one != nullptr && (one->flags & PF_INUSE)) {
    std::memcpy(d, one, sizeof *d);
  } else {
    unsigned char *def = default_definition();
    std::memcpy(d, def, sizeof *d);
    unsigned char *strings = def + (MS_PRINT_STRINGS - MS_PRINT_DEFAULT);
    for (uint32_t *w : {&d->path, &d->banner, &d->form, &d->printer, &d->fourth, &d->map_name, &d->font})
      if (*w != 0) *w = pp_addr(strings + *w);
  }
  // Not in use, not open, no job.
  d->flags &= ~(PF_INUSE | PF_OPEN);
  d->dc = 0;
  // As with files, 0 could be a real handle, so -1 stands for none.
  d->printer_handle = -1;
  // Strings by mode.
  if (d->mode == PMODE_HOLD) {
    d->banner = hold_banner(channel - 1, no_copy != 0);
    d->form = d->printer = d->fourth = d->heading = d->footing = d->path = 0;
    d->head_lines = d->foot_lines = 0;
    d->map_len = 0;
    // Room for 32 bytes and a zero, since set_channel_map clears 33 bytes of an existing buffer
    // when it writes a name.
    d->map_name = NLSon && !no_copy ? arena_copy("", 0, 33) : 0;
  } else if (!no_copy) {
    switch (d->mode) {
    case PMODE_TERMINAL:
      d->banner = d->form = d->printer = d->fourth = d->heading = d->footing = 0;
      d->head_lines = d->foot_lines = 0;
      d->path = arena_copy_str(cstr(d->path));
      if (NLSon) d->map_name = 0, d->map_len = 0;
      break;
    case PMODE_PRINTER:
      d->banner = arena_copy_str(cstr(d->banner));
      d->form = arena_copy_str(cstr(d->form));
      d->printer = arena_copy_str(cstr(d->printer));
      d->fourth = arena_copy_str(cstr(d->fourth));
      // Copies the full 33 bytes instead of the text's length, so a longer name can later be
      // written in place.
      d->map_name = d->map_name ? arena_copy(pp_ptr(d->map_name), 33) : 0;
      d->font = arena_copy_str(cstr(d->font));
      d->heading = d->footing = d->path = 0;
      d->head_lines = d->foot_lines = 0;
      d->flags |= PF_PRINTER | PF_UNMAPPED;
      break;
    default:
      Pdefault_def(reinterpret_cast<unsigned char *>(d));
      break;
    }
  }
  // Line end, new page, body lines, channel.
  set_printer_strings(d);
  compute_body(d);
  d->channel = static_cast<int16_t>(channel);
}

// Returns 1 after a warning for an unsupported key and 0 otherwise, with the outcome in status: 29
// for a bad unit, 28 for an unknown key.
KQ_EXPORT int Pgetpu(int key, int unit, vdesc *value, int *status) {
  *status = 0;
  int channel = unit_channel(unit);
  if (channel < 0) {
    *status = 29;
    return 0;
  }
  ensure_set_up();
  Pchan d;
  if (chan(channel) != nullptr) {
    d = *chan(channel);
  } else {
    // A channel not yet set up is answered from a throwaway build, so asking takes no slot and no
    // arena space.
    Pmake(&d, channel, 1);
    terminal_sizes(&d, channel);
    compute_body(&d);
  }
  // The value is still set, to "" or 0 by the key's type, so the caller never reads a stale one.
  auto unsupported = [&](const char *name, bool text) {
    warning(KQMSG_NOT_SUPPORTED_WORD, name);
    if (text)
      set_text(value, "");
    else
      set_int(value, 0);
    return 1;
  };
  switch (key) {
  case 1:
    set_int(value, d.mode);
    break;
  case 2:
  case 1006:
    set_int(value, d.width);
    break;
  case 3:
    set_int(value, d.length);
    break;
  case 4:
    set_int(value, d.top);
    break;
  case 5:
    set_int(value, d.bottom);
    break;
  case 6:
    set_int(value, 0);
    break;
  case 7:
    // With PF_CARRIAGE set, bit 31 makes this integer negative; Psetpu casts it back to unsigned.
    set_int(value, static_cast<int32_t>(option_word(d)));
    break;
  case 8:
    // No deferral is stored as 0 but reported as -1, the value Psetpu accepts for it.
    set_int(value, d.defer_time ? d.defer_time : -1);
    break;
  case 9:
    set_text(value, cstr(d.form));
    break;
  case 10:
    set_text(value, cstr(d.banner));
    break;
  case 11:
    set_text(value, cstr(d.printer));
    break;
  case 12:
    set_int(value, d.copies);
    break;
  case 13:
    return unsupported("PU$DISKNUMBER", false);
  case 14:
    set_int(value, (d.flags & PF_PAUSE) ? 1 : 0);
    break;
  case 15:
    set_int(value, d.page);
    break;
  case 16:
    set_int(value, (d.flags & PF_OPEN) ? 1 : 0);
    break;
  case 17:
    set_int(value, (d.flags & PF_INUSE) ? d.channel : 0);
    break;
  case 18:
    return unsupported("PU$DEVICENO", false);
  case 19:
    set_int(value, d.priority);
    break;
  case 20:
    return unsupported("PU$USEROPTS", true);
  case 22:
    if (!NLSon) return unsupported("PU$NLSMAP", true);
    set_text(value, d.map_name ? cstr(d.map_name) : "");
    break;
  case 23:
    set_int(value, (d.flags & PF_BOLD) ? 1 : 0);
    break;
  case 24:
    set_int(value, (d.flags & PF_ITALIC) ? 1 : 0);
    break;
  case 25:
    set_text(value, cstr(d.font));
    break;
  case 26:
    set_int(value, d.font_size);
    break;
  case 27:
    set_int(value, (d.flags & PF_FORCEGDI) ? 1 : 0);
    break;
  case 28:
    rel_var(value);
    num_store(d.spacing, value);
    break;
  case 29:
    set_int(value, (d.flags & PF_FORCERAW) ? 1 : 0);
    break;
  case 30:
    set_int(value, d.tab);
    break;
  case 1001:
    return unsupported("PU$COLUMNSLEFT", false);
  case 1002:
    // Lines left on the page: a body of 56 with 10 printed gives 46.
    set_int(value, d.body - d.lines);
    break;
  case 1003:
    set_int(value, d.head_lines);
    break;
  case 1004:
    set_int(value, d.foot_lines);
    break;
  case 1005:
    set_int(value, d.body);
    break;
  case 1007:
    return unsupported("PU$ASSIGN", false);
  default:
    *status = 28;
    break;
  }
  return 0;
}

// Status 6 means a refused value, 28 an unknown key, 29 a bad unit and 10 a key that can only be
// read. A return of 1 follows a warning. Checks must come before anything is freed, because the
// working copy shares its strings with the live descriptor.
KQ_EXPORT int Psetpu(int key, int unit, vdesc *value, int *status) {
  *status = 0;
  int channel = unit_channel(unit);
  if (channel < 0) {
    *status = 29;
    return 0;
  }
  ensure_set_up();
  Pchan *cur = chan(channel);
  int requested = 0;
  if (key == 1) {
    requested = value_int(value);
    // Out-of-range modes are replaced, not refused: 0 becomes 1 and 7 becomes 2.
    if (requested < 1) requested = 1;
    if (requested > 3) requested = 2;
    if (cur != nullptr && cur->mode == requested) return 0;
    // While the process has a device list, a channel that already has a descriptor cannot change
    // mode. The warning names the first entry not in use, or the head of the list when all are.
    if (cur != nullptr && DEVhead != nullptr) {
      DEVentry *e = DEVhead;
      for (DEVentry *p = DEVhead; p; p = p->next)
        if (!p->in_use) {
          e = p;
          break;
        }
      warning(KQMSG_DEVICE_CONFLICT, e->name, e->unit, static_cast<int>(cur->mode));
      return 1;
    }
    // The old output is closed before the working copy is taken, so the copy includes whatever
    // closing changed in the descriptor.
    if (cur != nullptr && (cur->flags & PF_OPEN) && Pctrl[channel].file && Pctrl[channel].file->open) {
      cur->flags &= ~PF_KEEPOPEN;
      Pclose(channel);
    }
  }
  // The working copy.
  Pchan d;
  if (cur != nullptr) {
    d = *cur;
  } else {
    Pmake(&d, channel, 1);
    terminal_sizes(&d, channel);
    d.spacing = -1.0;
    if (d.top || d.bottom)
      d.flags |= PF_PAGINATE;
    else
      d.flags &= ~PF_PAGINATE;
    d.flags |= PF_ENDFF;
    d.flags &= ~(PF_KEEPOPEN | 0x1C00u | 0x1C000u | 0x3C00000u);
    d.copies = d.priority = 0;
    d.first_page = d.last_page = d.defer_time = 0;
    // These words may still hold borrowed addresses from the no_copy build; clearing them keeps
    // later frees away from memory the arena did not give out.
    d.banner = d.form = d.printer = d.fourth = d.font = 0;
    d.font_size = 0;
    compute_body(&d);
  }
  const uint32_t old_path = d.path;
  const int old_mode = d.mode;
  DEVentry *device = nullptr;
  int rc = 0;
  auto bad = [&] { *status = 6; };
  auto reset_for = [&](bool keep_banner) {
    d.spacing = 0.0;
    if (!keep_banner) arena_free(d.banner);
    arena_free(d.form);
    arena_free(d.printer);
    arena_free(d.fourth);
    arena_free(d.font);
    d.copies = d.priority = 0;
    d.defer_time = d.first_page = d.last_page = 0;
    d.font_size = 0;
    d.flags &= ~(0xE00u | 0x1E000u | 0x3E00000u);
    d.flags |= PF_NOBANNER;
  };
  const bool printer = d.mode == PMODE_PRINTER;
  // These keys take text or a fraction, read in their own cases, or are refused, so no integer is
  // wanted.
  int v = (key == 28 || key == 9 || key == 10 || key == 11 || key == 20 || key == 22 || key == 25)
              ? 0
              : value_int(value);
  switch (key) {
  case 1:
    if (requested == PMODE_PRINTER) {
      d.flags |= PF_PRINTER | PF_UNMAPPED;
      d.mode = PMODE_PRINTER;
    } else if (requested == PMODE_DEVICE) {
      if (!job_leader) {
        warning(KQMSG_SETPTR_NOT_LEADER);
        return 1;
      }
      // The device's unit must equal the print unit: channel 5 looks for unit 4, and skips tapes
      // and entries in use.
      for (DEVentry *p = DEVhead; p; p = p->next)
        if (p->unit == channel - 1 && !p->in_use && !p->tape) {
          device = p;
          break;
        }
      if (device == nullptr) {
        warning(KQMSG_NO_DEVICE, channel - 1);
        return 1;
      }
      reset_for(false);
      d.flags |= PF_KEEPOPEN;
      if (old_mode != PMODE_DEVICE) arena_free(d.path);
      d.path = arena_copy_str(device->path);
      d.handle = device->fd;
      d.mode = PMODE_DEVICE;
    } else {
      // The hold directory is secured before reset_for frees any string, so failure leaves the
      // live descriptor whole.
      if (!velmora::hold_directory(nullptr, true)) {
        warning(KQMSG_CANNOT_CREATE, "&HOLD&");
        return 1;
      }
      reset_for(true);
      if (d.banner == 0) d.banner = hold_banner(channel - 1, false);
      if (NLSon && d.map_name == 0) d.map_name = arena_copy("", 0, 33);
      d.mode = PMODE_HOLD;
    }
    break;
  case 2:
    // The comma expression sets status 6 and returns 0 without storing the copy.
    if (v < 1) return bad(), 0;
    d.width = static_cast<int16_t>(v);
    break;
  case 3:
    // At least one line must remain between the margins: with 3 and 3, a length of 6 is refused
    // and 7 is taken.
    if (v <= d.top + d.bottom) return bad(), 0;
    d.length = static_cast<int16_t>(v);
    break;
  case 4:
  case 5: {
    int top = key == 4 ? v : d.top, bottom = key == 5 ? v : d.bottom;
    // The new margin is tested together with the one kept: with length 66 and bottom 3, a top of
    // 62 passes and 63 does not.
    if (v < 0 || top + bottom >= d.length) return bad(), 0;
    d.top = static_cast<int16_t>(top);
    d.bottom = static_cast<int16_t>(bottom);
    break;
  }
  case 6:
    warning(KQMSG_NOT_SUPPORTED_WORD, "PU$LEFTMARGIN");
    return 1;
  case 13:
    warning(KQMSG_NOT_SUPPORTED_WORD, "PU$DISKNUMBER");
    return 1;
  case 16:
    warning(KQMSG_NOT_SUPPORTED_WORD, "PU$DISABLE");
    return 1;
  case 17:
    warning(KQMSG_NOT_SUPPORTED_WORD, "PU$CONNECT");
    return 1;
  case 18:
    warning(KQMSG_NOT_SUPPORTED_WORD, "PU$DEVICENO");
    return 1;
  case 20:
    warning(KQMSG_NOT_SUPPORTED_WORD, "PU$USEROPTS");
    return 1;
  case 21:
    warning(KQMSG_NOT_SUPPORTED_WORD, "PU$RELEASE");
    return 1;
  case 10:
    if (printer || d.mode == PMODE_HOLD) replace_string(d.banner, value_text(value));
    break;
  case 22:
    if (!NLSon) {
      warning(KQMSG_NOT_SUPPORTED_WORD, "PU$NLSMAP");
      set_text(value, "");
      return 1;
    }
    // In other modes, or for a hold file without PF_UNMAPPED, the request is ignored with status
    // 0.
    if (printer || (d.mode == PMODE_HOLD && (d.flags & PF_UNMAPPED))) {
      std::string name = value_text(value);
      if (name.empty()) return bad(), 0;
      void *out = nullptr;
      // The map is looked up first because set_channel_map writes into the name buffer the live
      // descriptor shares. An unknown map gives both a warning and status 6.
      if (NLSfindmap(static_cast<int>(name.size()), name.data(), nullptr, &out, nullptr) != 0) {
        warning(KQMSG_NO_MAP, name.c_str());
        return bad(), 1;
      }
      set_channel_map(&d, name, out);
    }
    break;
  default:
    if ((key >= 7 && key <= 30) && !printer) break; // printer-only keys
    switch (key) {
    case 7: {
      uint32_t w = static_cast<uint32_t>(v);
      auto flag = [&](uint32_t bit, uint32_t f) {
        if (w & bit)
          d.flags |= f;
        else
          d.flags &= ~f;
      };
      flag(1u << 28, PF_NOBANNER);
      flag(1u << 29, PF_LINENUM);
      flag(1u << 18, PF_REPORTJOB);
      if (w & (1u << 27))
        d.flags &= ~PF_ENDFF;
      else
        d.flags |= PF_ENDFF;
      d.flags = (d.flags & ~PF_HOLD_BITS) | (w & PF_HOLD_BITS);
      // The carriage setting changes only when the two bits differ: 31 alone sets it, 26 alone
      // clears it, both or neither leave it.
      if (((w >> 31) & 1) != ((w >> 26) & 1)) flag(1u << 31, PF_CARRIAGE);
      if (w & (1u << 8)) d.defer_time = 0;
      break;
    }
    case 8:
      if (v < -1) return bad(), 0;
      d.defer_time = v == -1 ? 0 : v;
      break;
    case 9:
      replace_string(d.form, value_text(value));
      break;
    case 11:
      replace_string(d.printer, value_text(value));
      break;
    case 12:
      if (v < 0) return bad(), 0;
      d.copies = static_cast<int16_t>(v);
      break;
    case 14:
      if (v < 0) return bad(), 0;
      if (v)
        d.flags |= PF_PAUSE;
      else
        d.flags &= ~PF_PAUSE;
      break;
    case 15:
      if (v < 1) return bad(), 0;
      // The page is stored one lower: 5 is kept as 4, which is also what Pgetpu then reports.
      d.page = v - 1;
      break;
    case 19:
      if (v < 0 || v > 255) return bad(), 0;
      d.priority = static_cast<int16_t>(v);
      break;
    case 23:
      d.flags = v ? d.flags | PF_BOLD : d.flags & ~PF_BOLD;
      break;
    case 24:
      d.flags = v ? d.flags | PF_ITALIC : d.flags & ~PF_ITALIC;
      break;
    case 25:
      replace_string(d.font, value_text(value));
      break;
    case 26:
      if (v < 0) return bad(), 0;
      d.font_size = v;
      break;
    case 27:
      // PF_FORCEGDI and PF_FORCERAW exclude each other: setting one clears the other, while
      // clearing one leaves the other alone.
      if (v)
        d.flags = (d.flags | PF_FORCEGDI) & ~PF_FORCERAW;
      else
        d.flags &= ~PF_FORCEGDI;
      break;
    case 28: {
      double f = value_double(value);
      // Written as a negated test so that a NaN is refused along with zero and negatives.
      if (!(f > 0)) return bad(), 0;
      d.spacing = f;
      break;
    }
    case 29:
      if (v)
        d.flags = (d.flags | PF_FORCERAW) & ~PF_FORCEGDI;
      else
        d.flags &= ~PF_FORCERAW;
      break;
    case 30:
      if (v < 0) return bad(), 0;
      d.tab = v;
      break;
    // Keys 1001 to 1007 give status 10, whatever the mode; other numbers, such as 31, give 28.
    default:
      *status = (key >= 1001 && key <= 1007) ? 10 : 28;
      return 0;
    }
  }
  compute_body(&d);
  // Store the copy.
  Pchan *slot = cur;
  // A slot is taken only after the value has passed, so a refused request uses none up.
  if (slot == nullptr) {
    slot = Pget();
    if (slot == nullptr) {
      warning(KQMSG_NO_SLOT);
      return 1;
    }
    d.flags |= PF_INUSE;
    d.channel = static_cast<int16_t>(channel);
  }
  *slot = d;
  Pctrl[channel].pchan = slot;
  if (d.mode == PMODE_DEVICE && device != nullptr) {
    Pfile *f = fresh_file(channel);
    f->fd = device->fd;
    // The stream gets a duplicate handle, so closing it leaves the device entry's own descriptor
    // open.
    f->stream = fdopen(dup(device->fd), "w");
    f->open = f->stream != nullptr;
    f->keep = 1;
  } else if (!(d.flags & PF_OPEN)) {
    // A channel that is not open still needs a file record; an existing one is kept.
    if (Pctrl[channel].file == nullptr) fresh_file(channel);
  } else if (d.path != old_path) {
    Pfile *f = Pctrl[channel].file;
    if (f != nullptr && f->open) {
      // Close the stream before the record is cleared, as the record holds the pointer to it.
      if (f->stream) std::fclose(f->stream);
      *f = Pfile{};
      f->fd = -1;
    }
  }
  return rc;
}
}
