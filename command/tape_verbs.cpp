// The tape verbs: T.BCK, T.FWD, T.REW, T.UNLOAD, T.WEOF and T.EOD move a
// tape of an assigned unit or write a tape mark; T.WTLBL writes a label,
// T.RDLBL reads and shows one; T.READ dumps records as text or in
// hexadecimal; SP.TAPE prints the tape of unit 0 on print unit 256.
#include "device_verbs.h"

#include "list_verbs_internal.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/le_coding.h"
#include "velmora/mainseg.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/print.h"
#include "velmora/service.h"
#include "velmora/tape.h"
#include "velmora/terminal_input.h"

#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

namespace velmora::command {
namespace {

constexpr int kSpareChannel = PCHAN_SPARE;
constexpr long kLastRecord = 999999999;

bool cartridge_label_switch() {
  // The switch that makes a D device of cartridge kind read its label in
  // 512-byte blocks.
  return DBshmseg != nullptr && ms_config_word(DBshmseg, KQC_THDR512) != 0;
}

// The common arguments: [MTU u] [n] [LPTR [p]].
struct TapeArgs {
  int unit = 0;
  int count = 0;
  int channel = 0;
};

// A print unit after LPTR (0-256: channel p + 1), or the next word when it
// is none; false after warning 20167.
bool print_unit(SentenceWords &words, std::optional<std::string> &w, int *channel) {
  *channel = 1;
  w = words.next();
  if (!w || voc_keyword(*w) != 0) return true;
  std::optional<long> p = parse_integer(*w);
  if (!p || *p < 0 || *p > 256) {
    warning(KQMSG_BAD_PRINT_UNIT, w->c_str());
    return false;
  }
  *channel = static_cast<int>(*p) + 1;
  w = words.next();
  return true;
}

bool tape_args(SentenceWords &words, TapeArgs *a) {
  std::optional<std::string> w = words.next();
  if (w && voc_keyword(*w) == devkw::kMtu) {
    w = words.next();
    if (!w) {
      warning(KQMSG_TAPE_NO_UNIT);
      return false;
    }
    std::optional<long> u = parse_integer(*w);
    if (!u) {
      warning(KQMSG_TAPE_BAD_UNIT, w->c_str());
      return false;
    }
    a->unit = static_cast<int>(*u);
    w = words.next();
  }
  if (w && voc_keyword(*w) != devkw::kLptr) {
    std::optional<long> n = parse_integer(*w);
    if (!n || *n < 0) {
      warning(KQMSG_TAPE_BAD_COUNT, w->c_str());
      return false;
    }
    a->count = static_cast<int>(*n);
    w = words.next();
  }
  if (w && voc_keyword(*w) == devkw::kLptr) {
    if (!print_unit(words, w, &a->channel)) return false;
  }
  return true;
}

// Reads one record of a unit; the record's bytes, or nothing with *code
// holding the tape error.
std::optional<std::string> read_record(int unit, int *code) {
  int status = 0;
  STR r = MTread(unit, &status);
  if (status != 0) {
    *code = errno;
    return std::nullopt;
  }
  std::string out = text_of(r);
  if (r.data && r.length > 0) KQfree(r.data);
  return out;
}

// Maps a record read from the unit through its input map (NLS on).
void map_in(const MTunit &u, std::string &rec) {
  if (!NLSon || u.input_map == nullptr || rec.empty()) return;
  int error = 0;
  STR m = NLSSTRmap(static_cast<int>(rec.size()), reinterpret_cast<const unsigned char *>(rec.data()),
                    u.input_map, &error, NLS_MAP_ALL);
  if (error) warning(KQMSG_LABEL_UNMAPPED_OUT);
  rec = text_of(m);
  if (m.data && m.length > 0) KQfree(m.data);
}

// Reads and shows the label of a unit; 0 shown (or passed over), 1 no
// label, -1 failure. The expected reel is checked when not 0; quiet skips
// the label of a D device that has records read since its last mark.
int read_label(int unit, int expected_reel, bool for_dump) {
  MTunit &u = MTfile[unit % 10];
  if (u.definition == nullptr) {
    errno = MTE_NOT_ATTACHED;
    warning(KQMSG_TAPE_LABEL_READ, MTE_NOT_ATTACHED);
    return -1;
  }
  if (u.kind == 'D' && MTrecords != 0) return for_dump ? 1 : -1;
  const uint32_t saved = u.block_size;
  const bool cartridge = u.kind == 'C' || (u.kind == 'D' && u.kind2 == 'C' && cartridge_label_switch());
  if (cartridge) u.block_size = 512;
  STR text{0, nullptr}, time{0, nullptr}, date{0, nullptr};
  int block = 0, reel = 0;
  const int rc = MTrlabel(unit, &text, &time, &date, &block, &reel);
  if (cartridge) u.block_size = saved;
  if (rc == 1) {
    printmsg(KQMSG_TAPE_NO_LABEL);
    return 1;
  }
  if (rc != 0) return -1;
  if (block != 0 && static_cast<uint32_t>(block) != u.block_size && u.block_size != 0) {
    const bool fits = block >= 16 && block <= session_block_limit && (u.kind != 'C' || block % 512 == 0);
    if (!fits) {
      printmsg(KQMSG_TAPE_BLOCK_SIZE_INVALID);
    } else {
      bool passed = true;
      if (u.kind == 'C') {
        // Pass the rest of the label block in 512-byte pieces.
        u.block_size = 512;
        for (int done = 512; done < block && passed; done += 512) {
          int code = 0;
          passed = read_record(unit, &code).has_value();
        }
      } else if (u.kind == 'F') {
        passed = lseek(u.handle, -static_cast<off_t>(saved + MT_HEADER_SIZE), SEEK_CUR) >= 0;
        u.block_size = static_cast<uint32_t>(block);
        passed = passed && MTfsr(unit, 1) == 0;
      }
      u.block_size = static_cast<uint32_t>(block);
      if (passed)
        printmsg(KQMSG_TAPE_NEW_BLOCK, block);
      else
        printmsg(KQMSG_PASS_FAILED);
    }
  }
  printmsg(KQMSG_TAPE_LABEL_SHOWN, reel, static_cast<int>(u.block_size), &time, &date, &text);
  if (!for_dump && expected_reel != 0 && expected_reel != reel) printmsg(KQMSG_OTHER_REEL);
  u.volume = static_cast<uint16_t>(reel);
  for (STR *s : {&text, &time, &date})
    if (s->data && s->length > 0) KQfree(s->data);
  return 0;
}

// One dump line of up to 64 (text) or 16 (hexadecimal) bytes.
void dump_line(int channel, const std::string &rec, size_t offset, bool hex) {
  const size_t n = std::min(rec.size() - offset, hex ? size_t{16} : size_t{64});
  std::string shown = rec.substr(offset, n);
  for (size_t i = 0; i < shown.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(shown[i]);
    if (NLSon) {
      if (hex) continue;
      // Multi-byte characters stay whole; control characters become ".".
      if (c >= 0xE0 && c <= 0xEF) {
        i += 2;
      } else if (c >= 0xC0 && c <= 0xDF) {
        i += 1;
      } else if (c < 32) {
        shown[i] = '.';
      }
    } else if (c < 32 || c >= 127) {
      shown[i] = '.';
    }
  }
  STR text{static_cast<int32_t>(shown.size()), reinterpret_cast<unsigned char *>(shown.data())};
  if (!hex) {
    Pfmtprint(channel, "%(r%5)i : %(l#16 #16 #16 #16)s :\n", static_cast<int>(offset), &text);
    return;
  }
  static const char digits[] = "0123456789ABCDEF";
  std::string hx;
  for (size_t i = 0; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(rec[offset + i]);
    hx += digits[c >> 4];
    hx += digits[c & 15];
  }
  STR hs{static_cast<int32_t>(hx.size()), reinterpret_cast<unsigned char *>(hx.data())};
  Pfmtprint(channel, "0x%(r%5)x : %(l#8 #8 #8 #8)s :    %(r%4)i :%(l#16)s:\n", static_cast<unsigned>(offset),
            &hs, static_cast<int>(offset), &text);
}

// Asks with a numbered prompt and gives the answer line.
std::string ask(int prompt) {
  printmsg(prompt);
  const STR a = input(0, 0, 0);
  return text_of(a);
}

void print_line(int channel, const std::string &line) {
  Pprint(channel, static_cast<int>(line.size()), reinterpret_cast<const unsigned char *>(line.data()));
  Pcrlf(channel);
}

// Reads the next record of unit 0 for SP.TAPE, mapped in and without its
// trailing NUL bytes; nothing at a failure or the end.
std::optional<std::string> next_print_record(int *code) {
  std::optional<std::string> rec = read_record(0, code);
  if (!rec) return rec;
  map_in(MTfile[0], *rec);
  while (!rec->empty() && rec->back() == '\0')
    rec->pop_back();
  return rec;
}

void open_spare_channel() {
  Popen(kSpareChannel);
  if (Pchan *d = Pctrl[kSpareChannel].pchan) d->flags &= ~PF_PAGINATE;
}

// A positioning verb: the operation with a count, the one without.
int position_verb(SentenceWords &words, int (*with_count)(int, int), int (*without)(int), int fail_count, int fail_plain) {
  TapeArgs a;
  if (!tape_args(words, &a)) return -1;
  if (a.count > 0 && with_count != nullptr) {
    if (with_count(a.unit, a.count) != 0) {
      warning(fail_count, errno);
      return -1;
    }
    return 0;
  }
  if (without(a.unit) != 0) {
    warning(fail_plain, errno);
    return -1;
  }
  return 0;
}

} // namespace

int verb_t_bck(SentenceWords &words) {
  return position_verb(words, MTbsr, MTbsf, KQMSG_TAPE_BACK_RECORDS, KQMSG_TAPE_BACK_MARK);
}
int verb_t_fwd(SentenceWords &words) {
  return position_verb(words, MTfsr, MTfsf, KQMSG_TAPE_FWD_RECORDS, KQMSG_TAPE_FWD_MARK);
}
int verb_t_rew(SentenceWords &words) {
  return position_verb(words, nullptr, MTrewind, KQMSG_TAPE_REWIND, KQMSG_TAPE_REWIND);
}
int verb_t_unload(SentenceWords &words) {
  return position_verb(words, nullptr, MTunload, KQMSG_TAPE_UNLOAD, KQMSG_TAPE_UNLOAD);
}
int verb_t_weof(SentenceWords &words) {
  return position_verb(words, nullptr, MTweof, KQMSG_TAPE_WEOF, KQMSG_TAPE_WEOF);
}

int verb_t_eod(SentenceWords &words) {
  TapeArgs a;
  if (!tape_args(words, &a)) return -1;
  int marks = 0, code = 0;
  for (;;) {
    if (MTfsf(a.unit) != 0) {
      warning(KQMSG_TAPE_FWD_MARK, errno);
      return -1;
    }
    ++marks;
    if (!read_record(a.unit, &code)) break;
  }
  if (code == MTE_END_OF_DATA) {
    printmsg(KQMSG_TAPE_END_OF_DATA, marks);
    return 0;
  }
  if (code == MTE_END_OF_FILE) {
    // Two marks in a row: stay between them.
    MTbsr(a.unit, 1);
    printmsg(KQMSG_TAPE_END_OF_DATA, marks);
    return 0;
  }
  warning(KQMSG_TAPE_END_OF_DATA_FAILED, code);
  return -1;
}

int verb_t_wtlbl(SentenceWords &words) {
  int unit = 0, kind = 3;
  std::optional<std::string> w = words.next();
  if (w && voc_keyword(*w) == devkw::kMtu) {
    w = words.next();
    if (!w) {
      warning(KQMSG_TAPE_NO_UNIT);
      return -1;
    }
    std::optional<long> u = parse_integer(*w);
    if (!u) {
      warning(KQMSG_TAPE_BAD_UNIT, w->c_str());
      return -1;
    }
    unit = static_cast<int>(*u);
    w = words.next();
  }
  if (w) {
    const int k = voc_keyword(*w);
    if (k == devkw::kLblMic || k == devkw::kLblPrm || k == devkw::kLblAdd || k == devkw::kLbl242) {
      if (k == devkw::kLblMic) kind = 1;
      if (k == devkw::kLblPrm) kind = 4;
      w = words.next();
    }
  }
  std::string text;
  if (w && voc_keyword(*w) == devkw::kLptr) {
    int channel = 0;
    if (!print_unit(words, w, &channel)) return -1;
  } else if (w) {
    text = *w;
  }
  STR vol{0, nullptr};
  STR lab{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(text.data())};
  if (MTwlabel(unit, vol, lab, kind) != 0) {
    warning(KQMSG_TAPE_WRITE, errno);
    return -1;
  }
  return 0;
}

int verb_t_rdlbl(SentenceWords &words) {
  TapeArgs a;
  if (!tape_args(words, &a)) return -1;
  return read_label(a.unit, a.count, false) == 0 ? 0 : -1;
}

int verb_t_read(SentenceWords &words) {
  int unit = 0, channel = 0;
  bool have_unit = false, have_from = false, have_to = false, hex = false, nopage = false;
  long from = 1, to = kLastRecord;
  std::optional<std::string> w = words.next();
  while (w) {
    const int k = voc_keyword(*w);
    if (k == devkw::kLptr) {
      if (!print_unit(words, w, &channel)) return -1;
      continue;
    }
    if (k == devkw::kMtu) {
      if (have_unit) {
        warning(KQMSG_TAPE_MTU_TWICE);
        return -1;
      }
      have_unit = true;
      std::optional<std::string> v = words.next();
      if (!v) {
        warning(KQMSG_TAPE_NO_UNIT);
        return -1;
      }
      std::optional<long> u = parse_integer(*v);
      if (!u) {
        warning(KQMSG_TAPE_BAD_UNIT, v->c_str());
        return -1;
      }
      unit = static_cast<int>(*u);
    } else if (k == devkw::kFrom) {
      if (have_from) {
        warning(KQMSG_TAPE_FROM_TWICE);
        return -1;
      }
      have_from = true;
      std::optional<std::string> v = words.next();
      if (!v) {
        warning(KQMSG_TAPE_FROM_MISSING);
        return -1;
      }
      std::optional<long> n = parse_integer(*v);
      if (!n || *n < 0) {
        warning(KQMSG_TAPE_FROM_BAD, v->c_str());
        return -1;
      }
      from = *n;
    } else if (k == devkw::kTo) {
      if (have_to) {
        warning(KQMSG_TAPE_TO_TWICE);
        return -1;
      }
      have_to = true;
      std::optional<std::string> v = words.next();
      if (!v) {
        warning(KQMSG_TAPE_TO_MISSING);
        return -1;
      }
      std::optional<long> n = parse_integer(*v);
      if (!n) {
        warning(KQMSG_TAPE_TO_BAD, v->c_str());
        return -1;
      }
      to = *n;
    } else if (k == devkw::kHex) {
      hex = true;
    } else if (k == devkw::kNoPage) {
      nopage = true;
    } else {
      warning(KQMSG_UNEXPECTED_WORD, w->c_str());
      return -1;
    }
    w = words.next();
  }
  if (from > to) {
    warning(KQMSG_TAPE_TO_BAD, std::to_string(to).c_str());
    return -1;
  }
  long records = to - from + (from != 0 ? 1 : 0);
  const MTunit &u = MTfile[unit % 10];
  if (u.label_type == 1 || u.label_type == 3) {
    if (read_label(unit, 0, true) < 0) return -1;
  }
  if (from > 1 && MTfsr(unit, static_cast<int>(from - 1)) != 0) {
    warning(KQMSG_TAPE_FWD_RECORDS, errno);
    return -1;
  }
  // The dump runs in an error layer of its own. Whichever way it ends, the
  // page pause comes back and an opened print channel is closed; an error
  // that unwound to the layer then goes on to the caller's, except the
  // quiet end of a sentence, which ends the verb with -1.
  struct DumpSettings {
    Pchan *term = Pctrl[0].pchan;
    bool paused = term != nullptr && (term->flags & PF_PAUSE);
    bool nopage = false;
    int channel = 0;
    ~DumpSettings() {
      if (nopage && term != nullptr && paused) term->flags |= PF_PAUSE;
      if (channel != 0) Pclose(channel);
    }
  };
  const int code = catch_fatal(LAYER_TAPE, [&] {
    DumpSettings settings;
    settings.nopage = nopage;
    if (nopage && settings.term != nullptr) settings.term->flags &= ~PF_PAUSE;
    if (channel != 0) {
      Popen(channel);
      settings.channel = channel;
    }
    const int out = channel;
    for (long number = from; records > 0; --records, ++number) {
      int status = 0;
      std::optional<std::string> rec = read_record(unit, &status);
      if (!rec) {
        warning(KQMSG_TAPE_LABEL_READ, status);
        break;
      }
      Pprintmsg(out, KQMSG_TAPE_RECORD_HEAD, static_cast<int>(number), static_cast<int>(rec->size()));
      map_in(u, *rec);
      for (size_t off = 0; off < rec->size(); off += hex ? 16 : 64)
        dump_line(out, *rec, off, hex);
    }
  });
  if (code == KQMSG_ABANDON) return -1;
  if (code != 0) fatal_error(code);
  return 0;
}

int verb_sp_tape(SentenceWords &words) {
  if (MTfile[0].definition == nullptr) {
    printmsg(KQMSG_TAPE_NOT_ASSIGNED);
    return -1;
  }
  std::optional<std::string> form = words.next();
  if (!form) {
    std::string f = ask(KQMSG_ASK_FORM);
    if (f.empty()) return -1;
    form = f;
  }
  // The number of alignment lines: an integer, or a word beginning with
  // the first letter of "No" for none.
  std::optional<std::string> w = words.next();
  long lines = -1;
  for (;;) {
    std::string answer = w ? *w : ask(KQMSG_ASK_ALIGN);
    w.reset();
    if (answer.empty()) return -1;
    if (std::optional<long> n = parse_integer(answer); n && *n >= 0) {
      lines = *n;
      break;
    }
    if (std::toupper(static_cast<unsigned char>(answer[0])) == 'N') {
      lines = 0;
      break;
    }
    printmsg(KQMSG_BAD_ALIGN, answer.c_str());
  }
  open_spare_channel();
  if (Pchan *d = Pctrl[kSpareChannel].pchan) {
    Pfree(pp_ptr(d->form));
    d->form = 0;
    if (void *p = Pmalloc(form->size() + 1)) {
      std::memcpy(p, form->c_str(), form->size() + 1);
      d->form = pp_addr(p);
    }
  }
  int code = 0;
  std::optional<std::string> rec = next_print_record(&code);
  if (!rec) {
    Pclose(kSpareChannel);
    return -1;
  }
  // Alignment prints until the operator answers yes.
  while (lines > 0 && !rec->empty()) {
    int read_extra = 0, printed = 0;
    std::string data = *rec;
    size_t pos = 0;
    while (printed < lines) {
      size_t nl = data.find('\n', pos);
      if (nl == std::string::npos) {
        std::optional<std::string> more = next_print_record(&code);
        if (!more) {
          printmsg(KQMSG_ALIGN_READ_FAILED, static_cast<int>(lines), printed);
          break;
        }
        ++read_extra;
        data += *more;
        continue;
      }
      print_line(kSpareChannel, data.substr(pos, nl - pos));
      pos = nl + 1;
      ++printed;
    }
    Pclose(kSpareChannel);
    std::string answer;
    while ((answer = ask(KQMSG_ASK_ALIGNED)).empty())
      printmsg(KQMSG_NEED_ANSWER);
    if (read_extra > 0) {
      MTbsr(0, read_extra + 1);
      rec = next_print_record(&code);
      if (!rec) return -1;
    }
    if (std::toupper(static_cast<unsigned char>(answer[0])) == 'Y') break;
  }
  printmsg(KQMSG_PRINTING_FORM, form->c_str());
  open_spare_channel();
  while (rec) {
    if (!rec->empty()) {
      Pprint(kSpareChannel, static_cast<int>(rec->size()),
             reinterpret_cast<const unsigned char *>(rec->data()));
      Pflush(kSpareChannel);
    }
    rec = next_print_record(&code);
  }
  Pclose(kSpareChannel);
  Prelease(kSpareChannel);
  return code == MTE_END_OF_DATA || code == MTE_END_OF_FILE ? 0 : -1;
}

} // namespace velmora::command
