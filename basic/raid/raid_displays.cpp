// What the debugger shows and reads about a program: its symbol and line
// tables, the mapping between code addresses and source lines, the walk
// over the code instruction by instruction (the load check's own walk, so
// a trap never lands inside an instruction), one instruction disassembled,
// the source file, the number reader of the command line and the text of
// the BASIC call stack.
#include <cstdlib>
#include <cstring>
#include <memory>

#include "raid_internal.h"
#include "velmora/errors.h"
#include "velmora/kqmsg.h"
#include "velmora/print.h"
#include "velmora/sortcmp.h"

namespace velmora::basic::raid {

namespace {

constexpr const char *kItypeName = ".ITYPE.";
constexpr const char *kNullDevice = "/dev/null";
constexpr size_t kStackTextStep = 2048;

// The object's path and where it starts within its file.
struct ObjectFile {
  // The deleter closes the file on every return path of the callers, error returns included; a
  // failed fopen leaves the pointer null and there is nothing to close.
  std::unique_ptr<FILE, int (*)(FILE *)> f{nullptr, std::fclose};
  bool open(const progdesc *p) {
    if (p->path[0] == '\0') return false;
    f.reset(std::fopen(p->path, "rb"));
    return f != nullptr;
  }
};

// The table holds unsigned words, but the sign carries meaning: a word of 0x8000 or more comes out
// negative, which LineWalk takes as a line count.
int16_t line_word(const progdesc *p, uint32_t i) {
  return static_cast<int16_t>(static_cast<const uint16_t *>(p->lines)[i]);
}

} // namespace

// Reads the symbol and line tables from the object: 0 loaded, 1 the
// object has none, -1 the object cannot be opened, -2 it cannot be read.
int read_symbol_tables(progdesc *p) {
  // Tables already loaded are kept, so repeated calls neither read the file again nor replace
  // pointers that are in use.
  if (p->symbols) return 0;
  if (p->header.symoff == 0) return 1;
  ObjectFile obj;
  if (!obj.open(p)) return -1;
  unsigned char header[OBJ_HEADER_SIZE];
  // SYMload wants the header as bytes, so the decoded one is encoded again instead of being read
  // from the file.
  encode_header(p->header, header);
  SYMentry *syms = nullptr;
  uint16_t *lines = nullptr;
  const int rc = SYMload(obj.f.get(), p->offset, header, &syms, &lines);
  // Only 1 keeps its meaning of no tables; any other failure is folded into -2.
  if (rc != 0) return rc == 1 ? 1 : -2;
  p->symbols = syms;
  p->lines = lines;
  return 0;
}

const SYMentry *symbols(progdesc *p) {
  return static_cast<const SYMentry *>(p->symbols);
}

int symbol_count(progdesc *p) {
  // The header knows the count before the table is loaded, so 0 is given until then and loops over
  // the symbols never index a null table.
  return p->symbols ? p->header.nsymslots : 0;
}

int line_count(progdesc *p) {
  return static_cast<int>(p->header.srclines);
}

namespace {

// The line table's entries in order: each entry's line count and bytes.
struct LineWalk {
  const progdesc *p;
  uint32_t i = 0;
  // A word of zero or more is the byte length of one line. A negative word is a count, with the
  // bytes of all those lines in the next word: 6, -3, 10 gives one line of 6 bytes, then three
  // lines sharing 10.
  bool next(int &count, uint16_t &bytes) {
    const uint32_t n = p->header.nlines;
    if (i >= n) return false;
    count = 1;
    int16_t w = line_word(p, i++);
    if (w < 0) {
      count = -w;
      // A count in the last word has no partner, so its bytes are 0 and nothing is read past the
      // table.
      w = i < n ? line_word(p, i++) : 0;
    }
    bytes = static_cast<uint16_t>(w);
    return true;
  }
};

} // namespace

int addr_to_line(const unsigned char *address, progdesc *p, const unsigned char *code) {
  if (RAIDenv && (RAIDenv->mode & MODE_NO_DEBUG)) return 0;
  // Symbols are loaded on first need. The load may fail, so the line table is tested after it.
  if (!p->symbols && !(p->header.flags & HDRF_NO_DEBUG)) RAIDload_symbols(p);
  if (!p->lines) return 0;
  const int64_t offset = address - code;
  int64_t total = 0;
  int line = 0, count = 0;
  uint16_t bytes = 0;
  for (LineWalk walk{p}; walk.next(count, bytes);) {
    total += bytes;
    if (total > offset) break;
    line += count;
  }
  return line > line_count(p) ? line_count(p) : line;
}

unsigned char *line_to_addr(int line, progdesc *p, unsigned char *code) {
  if (!p->lines) return code;
  int64_t total = 0;
  int sum = 0, count = 0;
  uint16_t bytes = 0;
  // The code of an entry belongs to the line numbered by the sum before it.
  for (LineWalk walk{p}; sum < line && walk.next(count, bytes);) {
    sum += count;
    total += bytes;
  }
  return code + total;
}

unsigned char *next_instr(unsigned char *address) {
  // The walk needs no bound: the code that passed the load check ends with
  // an instruction that ends inside it. Operands align on the absolute
  // address (the code starts on a 4-byte boundary).
  auto *base = reinterpret_cast<unsigned char *>(reinterpret_cast<uintptr_t>(address) & ~uintptr_t{3});
  const std::span<const unsigned char> rest{base, SIZE_MAX / 2};
  // Rounding down makes the offset 0 to 3 with the same remainder as the absolute address, so
  // operand padding is counted as it lies in memory.
  return base + instruction_end(rest, static_cast<size_t>(address - base));
}

// Instructions vary in length and cannot be walked backwards, so the walk starts at the beginning
// of the code. With starts at 0, 4 and 10, address 6 gives 4; an address past the end gives the
// last instruction.
unsigned char *instr_start(unsigned char *address, progdesc *p) {
  unsigned char *code = R.current == p ? R.code_base : p->code;
  unsigned char *end = code_end(p, code);
  unsigned char *at = code, *last = code;
  while (at < end) {
    if (at == address) return at;
    if (at > address) return last;
    last = at;
    at = next_instr(at);
  }
  return last;
}

// The end test also covers empty code, where instr_start returns the code start itself and would
// seem to match.
bool is_instr_start(unsigned char *address, progdesc *p) {
  unsigned char *code = R.current == p ? R.code_base : p->code;
  return address < code_end(p, code) && instr_start(address, p) == address;
}

// Finds the symbol with the highest slot not above the given one, in a table of any order; among
// equal slots the later entry wins. For a symbol at slot 10, slot 12 gives element 3, while slot
// 10 itself gives 0. No match gives -1 and element 0.
int symbol_of_slot(progdesc *p, uint16_t slot, int *element) {
  const SYMentry *s = symbols(p);
  const int n = symbol_count(p);
  int best = -1;
  for (int i = 0; i < n; ++i)
    if (s[i].slot <= slot && (best < 0 || s[i].slot >= s[best].slot)) best = i;
  if (element) *element = best < 0 || s[best].slot == slot ? 0 : slot - s[best].slot + 1;
  return best;
}

namespace {

// The name of an operand slot ("?" beyond the table).
const char *slot_name(progdesc *p, uint16_t slot, int *element) {
  const int i = symbol_of_slot(p, slot, element);
  return i < 0 ? "?" : symbols(p)[i].name;
}

void print_slot(progdesc *p, uint16_t slot) {
  int element = 0;
  raid_printf(out(), "%n ", slot_name(p, slot, &element));
}

// Targets lie on 4-byte boundaries, so up to 3 bytes of padding are skipped first. The pointer is
// a reference and ends up behind the target.
void print_target(unsigned char *&at) {
  at = reinterpret_cast<unsigned char *>((reinterpret_cast<uintptr_t>(at) + 3) & ~uintptr_t{3});
  raid_printf(out(), "%(r#4)x: ", static_cast<unsigned>(load_le32(at)));
  at += 4;
}

uint16_t word_at(unsigned char *&at) {
  const uint16_t w = load_le16(at);
  at += 2;
  return w;
}

// Unlike print_slot, this shows the element number, and the caller's format supplies the
// punctuation around the name.
void print_argument_slot(progdesc *p, uint16_t slot, const char *format) {
  int element = 0;
  raid_printf(out(), format, slot_name(p, slot, &element));
  if (element) raid_printf(out(), "[%i]", element);
}

} // namespace

// Operands are read strictly in stored order: lead, inputs, outputs, trailing part. Each step must
// move the pointer by exactly the operand's size, or everything after it is misread. The address
// must be the start of an instruction.
void RAIDdisasm(unsigned char *address, progdesc *p) {
  unsigned char *code = R.current == p ? R.code_base : p->code;
  unsigned char *at = address;
  // The word is read as it stands in the code, so a planted trap would be shown in place of the
  // instruction; RAIDcommand takes the traps out beforehand.
  const uint16_t w = word_at(at);
  const unsigned index = w >> 1u;
  // The lowest bit is not part of the index, so words 2n and 2n+1 share record n. An index outside
  // the table falls back to record 0.
  const opdesc &d = opcode_image.records[index < OPCODE_COUNT ? index : 0];
  raid_printf(out(), "%(r#4)x: %(r#3)x %(l#15)n ", static_cast<unsigned>(address - code), static_cast<unsigned>(w),
              d.reported ? d.reported : d.name);
  const OperandShape s = word_shape(w);
  uint32_t inputs = s.inputs;
  switch (s.lead) {
  case KIND_COUNT:
    // The count stored in the code replaces the one from the shape.
    inputs = word_at(at);
    break;
  case KIND_IMMEDIATE:
    if (s.wide_immediate) {
      at = reinterpret_cast<unsigned char *>((reinterpret_cast<uintptr_t>(at) + 3) & ~uintptr_t{3});
      raid_printf(out(), "%i ", static_cast<int>(load_le32(at)));
      at += 4;
    } else {
      // The cast through int16_t extends the sign: 0xFFFF prints as -1.
      raid_printf(out(), "%i ", static_cast<int>(static_cast<int16_t>(word_at(at))));
    }
    break;
  case KIND_TARGET:
    print_target(at);
    break;
  case KIND_TWO_WORDS: {
    // The slot is only peeked at here; both words are skipped together below.
    const int i = symbol_of_slot(p, load_le16(at), nullptr);
    raid_printf(out(), "(%i, %i) ", i < 0 ? 0 : symbols(p)[i].dim1, i < 0 ? 0 : symbols(p)[i].dim2);
    at += 4;
    // The two words just skipped are part of the input count, so 3 inputs leave 1. The test keeps
    // the unsigned count from wrapping below zero.
    inputs = inputs >= 2 ? inputs - 2 : 0;
    break;
  }
  default:
    break;
  }
  // This one word carries an extra operand word before its inputs; unless it is skipped, every
  // slot after it is read two bytes early.
  if (w == kStarttranVariantWord) at += 2;
  for (uint32_t i = 0; i < inputs; ++i)
    print_slot(p, word_at(at));
  if (s.outputs) {
    raid_printf(out(), " => ");
    for (uint32_t i = 0; i < s.outputs; ++i)
      print_slot(p, word_at(at));
  }
  switch (s.trailing) {
  case KIND_COUNT: {
    const uint16_t n = word_at(at);
    for (uint16_t i = 0; i < n; ++i)
      print_slot(p, word_at(at));
    break;
  }
  case KIND_TARGET:
    print_target(at);
    break;
  case KIND_TARGET_LIST: {
    const uint16_t n = word_at(at);
    for (uint16_t i = 0; i < n; ++i)
      print_target(at);
    break;
  }
  case KIND_ARGS:
  case KIND_ARGS_EXTRA: {
    const uint16_t n = word_at(at);
    for (uint16_t i = 0; i < n; ++i) {
      const uint16_t a = word_at(at);
      // A nonzero word is a plain slot. Zero announces three more slot words, printed as a(b,c),
      // the same 6 bytes that walk_targets steps over.
      if (a != 0) {
        print_argument_slot(p, a, "%n ");
        continue;
      }
      print_argument_slot(p, word_at(at), "%n(");
      print_argument_slot(p, word_at(at), "%n,");
      print_argument_slot(p, word_at(at), "%n) ");
    }
    break;
  }
  default:
    break;
  }
  raid_printf(out(), "\n");
}

// --- the source file ---

void RAIDopen_source(progdesc *p, bool report) {
  raid_env *e = RAIDenv;
  if (!e) return;
  ObjectFile obj;
  if (!obj.open(p)) {
    raid_printmsg(out(), KQMSG_OPEN_FAILED, p->path);
    return;
  }
  // The extra zeroed byte keeps the path terminated even when the read fills all kSourcePathMax
  // bytes.
  char path[kSourcePathMax + 1] = {};
  size_t got = 0;
  // The path offset counts from the start of the object, which itself begins at p->offset within
  // the file.
  if (p->header.srcpathoff != 0 &&
      std::fseek(obj.f.get(), static_cast<long>(p->offset + p->header.srcpathoff), SEEK_SET) == 0)
    got = std::fread(path, 1, kSourcePathMax, obj.f.get());
  if (got == 0) {
    raid_printmsg(out(), KQMSG_RAID_NO_SOURCE_PATH, p->name);
    e->no_source = true;
    return;
  }
  e->source_path = path; // up to the first NUL
  if (e->source) std::fclose(e->source);
  e->source = std::fopen(e->source_path.c_str(), "rb");
  e->source_is_null = false;
  if (e->source) return;
  if (report) raid_printmsg(out(), KQMSG_OPEN_FAILED, e->source_path.c_str());
  // The null device keeps e->source set, so source_ready does not abort and each line reads as
  // empty; source_is_null then tells print_source_line to add the newline.
  e->source_path = kNullDevice;
  e->source = std::fopen(kNullDevice, "rb");
  e->source_is_null = true;
}

namespace {

// Reads line n of the source (1 the first) into text; false past the end.
bool read_line(FILE *f, int n, std::string &text) {
  // Each call reads from the top, so its cost grows with n. For n below 1 nothing is read, text
  // stays as it was and the result is true.
  std::rewind(f);
  char buf[kLineBufferSize];
  for (int i = 1; i <= n; ++i) {
    if (!std::fgets(buf, sizeof buf, f)) {
      text.clear();
      return false;
    }
    if (i == n) text = buf;
  }
  return true;
}

FILE *source_ready() {
  raid_env *e = RAIDenv;
  if (e && e->source) return e->source;
  warning(KQMSG_HANDLE_NOT_READY, e ? e->source_path.c_str() : "");
  // The flag is cleared before the abort. fatal_error must not return, since no stream is left to
  // hand back.
  RAID_FLG = 0;
  fatal_error(KQMSG_ABORT_SENTENCE);
}

void print_source_line(int n, progdesc *p, const std::string &text) {
  raid_printf(out(), " %n:%(r#4)i: %n", p->name, n, text.c_str());
  // Past the end of the file, or on a last line without a newline, the text brings no line end of
  // its own.
  if (RAIDenv->source_is_null || text.empty() || text.back() != '\n') raid_printf(out(), "\n");
}

} // namespace

void RAIDshow_line(int line, progdesc *p) {
  FILE *f = source_ready();
  std::string text;
  // The result can be ignored: past the end the text is empty and only the line number is shown.
  read_line(f, line, text);
  print_source_line(line, p, text);
}

void RAIDsearch_source(int line, progdesc *p, const std::string &text) {
  raid_env *e = RAIDenv;
  if (!e->source) {
    raid_printf(out(), " Source file not available\n");
    return;
  }
  FILE *f = source_ready();
  // Both STRs borrow the bytes of their strings without copying, so the strings must outlive the
  // search.
  const STR sub{static_cast<int32_t>(text.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(text.data()))};
  auto holds = [&](const std::string &l) {
    const STR s{static_cast<int32_t>(l.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(l.data()))};
    return sindex(s, sub, 1) > 0;
  };
  const int last = line_count(p);
  std::string l;
  // From the line after the given one to the end, then from line 1 on.
  for (int n = line + 1; n <= last; ++n)
    if (read_line(f, n, l) && holds(l)) {
      e->display_line = n;
      return print_source_line(n, p, l);
    }
  for (int n = 1; n <= line && n <= last; ++n)
    if (read_line(f, n, l) && holds(l)) {
      e->display_line = n;
      return print_source_line(n, p, l);
    }
  raid_printmsg(out(), KQMSG_RAID_TEXT_NOT_FOUND);
  RAIDshow_line(line, p);
}

// Reads digits from *pos and leaves *pos at the first character that is not one: "0x1F," gives 31
// and stops at the comma. number_given tells a typed 0 from no number at all.
uint32_t read_number(const std::string &text, size_t *pos) {
  raid_env *e = RAIDenv;
  size_t i = *pos;
  e->number_given = false;
  if (i >= text.size()) {
    e->hex_mark = false;
    return 0;
  }
  uint32_t base = 10, value = 0;
  const size_t begin = i;
  if (text[i] == '0') {
    ++i;
    // The prefix counts only with a letter or digit behind it; a bare "0x" reads as decimal 0 and
    // stops at the x.
    if (text.size() - i >= 2 && (text[i] == 'x' || text[i] == 'X') && std::isalnum(static_cast<unsigned char>(text[i + 1]))) {
      ++i;
      base = 16;
    }
  }
  for (; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    uint32_t digit;
    if (std::isdigit(c))
      digit = c - '0';
    else if (base == 16 && std::isalpha(c))
      digit = 10u + static_cast<uint32_t>(std::toupper(c) - 'A');
    else
      break;
    // The arithmetic is unsigned, so a number too large wraps modulo 2^32.
    value = value * base + digit;
  }
  e->hex_mark = base == 16;
  e->number_given = i > begin;
  *pos = i;
  return value;
}

} // namespace velmora::basic::raid

using namespace velmora::basic;
using namespace velmora::basic::raid;

extern "C" {

KQ_EXPORT int RAIDload_symbols(progdesc *p) {
  raid_env *e = RAIDenv;
  // RAIDunload_prog counts this down and clears the debugger's mode when it reaches zero.
  if (e) ++e->symbol_loads;
  // An I-type returns before the failure path, which would warn and switch debugging off for the
  // program that runs it.
  if (std::strcmp(p->name, kItypeName) == 0) return 1;
  const int rc = read_symbol_tables(p);
  if (rc == 0) return 0;
  if (rc == -1) {
    warning(KQMSG_OPEN_FAILED, p->path);
    return 1;
  }
  warning(KQMSG_RAID_NO_SYMBOLS, p->name);
  if (e) {
    // The mode is saved because the test below needs it after it has been cleared. Clearing it is
    // what RAIDcommand notices when it looks for MODE_ACTIVE after a load.
    const uint32_t mode = e->mode;
    e->mode = 0;
    RAID_FLG = 0;
    if (mode == kVerbMode) fatal_error(KQMSG_ABORT_SENTENCE);
  }
  return 1;
}

// Makes two passes over the saved frames: the first counts them, the second prints them with
// falling level numbers. With two saved frames the running program is level 3, followed by 2 and
// 1.
KQ_EXPORT STR callstack_text(progdesc *program, int form) {
  struct Builder {
    std::string text;
    int level = 0;
    int form = 1;
    void line(const char *path, unsigned offset) {
      // The 64 bytes beyond the longest path hold the level, the offset and the separators, so n
      // is the length really written.
      char buf[sizeof(progdesc::path) + 64];
      const int n = form == 1 ? std::snprintf(buf, sizeof buf, "%d %s 0x%x\n", level, path, offset)
                              : std::snprintf(buf, sizeof buf, "%d%c%s%c0x%x%c", level, 0xFD, path, 0xFD, offset, 0xFE);
      // The buffer grows by whole steps, as the text reaches its end.
      if (text.size() + static_cast<size_t>(n) >= text.capacity())
        text.reserve(text.capacity() + kStackTextStep);
      text.append(buf, static_cast<size_t>(n));
    }
  } b;
  b.form = form;
  b.level = 1;
  b.text.reserve(kStackTextStep);
  // Frames without a program are left out here and in the second pass alike; otherwise the numbers
  // would not end at 1.
  for_each_saved_frame([](progdesc *p, unsigned char *, unsigned char *, void *ctx) {
    if (p) ++static_cast<Builder *>(ctx)->level;
  }, &b);
  // The running level is one more than the saved ones below it.
  if (program) {
    const unsigned offset = R.instr_start && R.code_base ? static_cast<unsigned>(R.instr_start - R.code_base) : 0;
    b.line(program->path, offset);
  }
  for_each_saved_frame([](progdesc *p, unsigned char *code, unsigned char *at, void *ctx) {
    if (!p) return;
    auto *bp = static_cast<Builder *>(ctx);
    --bp->level;
    bp->line(p->path, at && code ? static_cast<unsigned>(at - code) : 0);
  }, &b);
  // The buffer passes to the caller. The extra byte holds a NUL that the length does not count, so
  // an empty stack still gets a buffer.
  STR out{static_cast<int32_t>(b.text.size()), static_cast<unsigned char *>(KQmalloc(b.text.size() + 1))};
  std::memcpy(out.data, b.text.data(), b.text.size());
  out.data[b.text.size()] = '\0';
  return out;
}

} // extern "C"
