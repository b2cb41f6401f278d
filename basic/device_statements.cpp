// Tape units and devices: READT, WRITET, REWIND and WEOF on the tape units
// of the device table, GET and GETX on a sequential file, TTYCTL; terminal
// settings: TTYGET and TTYSET (the 25-word settings record as an
// eleven-field dynamic array), TERMINFO and TPARM.
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "file_statements.h"
#include "seq_internal.h"
#include "seq_statements.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqconfig.h"
#include "velmora/kqterm.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/print.h"
#include "velmora/tape.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"

namespace velmora::basic {

namespace {

// Goes into errno when WRITET is given a unit that has no entry, just before MTready supplies
// STATUS.
constexpr int kUnitHasNoEntry = MTE_BAD_UNIT;
constexpr int kDeviceUnits = 8;
// Words 0 to 19 are the ones a session TTYSET replaces; the five above them keep their session
// values there, and TTYGET reports them as zero.
constexpr int kTtyWords = 20;

// The unit's entry, or null for a negative unit or a last digit of 8 or 9.
MTunit *unit_entry(int32_t unit) {
  // The sign is tested first because the remainder of a negative number is negative in C++: -3 %
  // 10 is -3, which would pass the second test and index before the table. Unit 17 gives entry 7,
  // while 18 gives null.
  if (unit < 0 || unit % 10 >= kDeviceUnits) return nullptr;
  return &MTfile[unit % 10];
}

// Maps a tape record keeping its marks; *unmapped tells of a character
// the map could not map.
std::string map_record(const STR &s, void *map, bool *unmapped) {
  // A length of zero or less gives an empty view, so a negative length never turns into a huge
  // size.
  const std::string_view text(reinterpret_cast<const char *>(s.data), s.length > 0 ? static_cast<std::size_t>(s.length) : 0);
  // With NLSon off a null map is passed, whatever map the unit carries.
  return seq::map_text(text, NLSon ? map : nullptr, NLS_MAP_KEEP_MARKS, unmapped);
}

// The terminal-settings record as its dynamic array, and back.
uint32_t bits(uint32_t w, int from, int count) {
  // The count must stay below 32, since shifting a 32-bit one by 32 is undefined; word_bits takes
  // whole words without coming here. For w = 0x1234, from 4 and count 8 the result is 0x23.
  return (w >> from) & ((1u << count) - 1);
}
// Replaces one bit field and leaves the rest of the word alone. Bits of v too high for the field
// are dropped: putting 0x1AB into 8 bits from bit 4 of 0xFFFF gives 0xFABF. As in bits, count must
// be below 32.
void put_bits(uint32_t &w, int from, int count, int64_t v) {
  const uint32_t mask = ((1u << count) - 1) << from;
  w = (w & ~mask) | ((static_cast<uint32_t>(v) << from) & mask);
}

// Ties a place in the dynamic array (field and value, both counted from 1) to a run of bits in the
// record: the index into w, the lowest bit and the width. pack_settings and unpack_settings both
// walk the same table, so a changed row changes reading and writing together.
struct Element {
  int field, value;
  int word, from, count;
};

// Every element of the array but the control characters and 10.6.
constexpr Element kElements[] = {
    {1, 1, 0, 0, 2},   {1, 2, 0, 2, 8},   {1, 3, 0, 10, 8},  {3, 1, 12, 1, 1},  {3, 2, 12, 2, 1},
    {3, 3, 12, 0, 1},  {4, 1, 19, 0, 1},  {4, 2, 19, 1, 1},  {4, 3, 19, 2, 1},  {4, 4, 19, 3, 1},
    {5, 1, 13, 0, 1},  {5, 2, 13, 1, 1},  {5, 3, 13, 2, 1},  {5, 4, 13, 3, 1},  {5, 5, 13, 4, 1},
    {5, 6, 13, 5, 1},  {5, 7, 13, 6, 1},  {5, 8, 13, 7, 1},  {6, 1, 14, 0, 1},  {6, 2, 14, 1, 2},
    {6, 3, 14, 3, 1},  {6, 4, 14, 4, 2},  {6, 5, 14, 6, 1},  {6, 6, 14, 7, 2},  {6, 7, 14, 9, 2},
    {7, 1, 15, 0, 1},  {7, 2, 15, 1, 2},  {7, 3, 15, 3, 2},  {7, 4, 15, 5, 1},  {7, 5, 15, 6, 1},
    {8, 1, 16, 0, 1},  {8, 2, 16, 1, 1},  {8, 3, 16, 2, 1},  {8, 4, 16, 3, 1},  {9, 1, 11, 0, 1},
    {9, 2, 11, 1, 1},  {9, 3, 11, 2, 1},  {9, 4, 11, 3, 1},  {9, 5, 11, 4, 1},  {10, 1, 7, 0, 32},
    {10, 2, 8, 0, 32}, {10, 3, 9, 0, 4},  {10, 4, 9, 4, 2},  {10, 5, 9, 6, 4},  {10, 7, 9, 14, 1},
    {11, 1, 17, 0, 1}, {11, 2, 17, 1, 1}, {11, 3, 18, 0, 32},
};
// The control characters fill field 2, one value per byte of the record, starting at byte 4.
constexpr int kControlChars = 23, kFirstControlByte = 4;
constexpr int kFields = 11;

// A width of 32 means the whole word, which bits cannot extract with its shift.
uint32_t word_bits(const kq_ttyrec &r, const Element &e) {
  return e.count == 32 ? r.w[e.word] : bits(r.w[e.word], e.from, e.count);
}

// Collects the values as text per field first, because the table rows may leave gaps to be filled
// later, and joins them with marks at the end.
std::string pack_settings(const kq_ttyrec &r) {
  std::vector<std::vector<std::string>> f(kFields);
  // Control bytes are written as signed numbers, so 0xFF appears as -1; unpack_settings masks with
  // 0xFF and gets the same byte back.
  for (int i = 0; i < kControlChars; ++i)
    f[1].push_back(std::to_string(static_cast<int8_t>(tty_byte(r, kFirstControlByte + i))));
  for (const Element &e : kElements) {
    auto &values = f[static_cast<std::size_t>(e.field - 1)];
    // The field grows to the highest value seen. Row 10.7 thereby creates the empty slot for 10.6
    // that is filled after the loop.
    if (static_cast<int>(values.size()) < e.value) values.resize(static_cast<std::size_t>(e.value));
    // Whole words are written unsigned, except word 18, which is written signed: all bits set
    // gives -1 there but 4294967295 in words 7 and 8.
    values[static_cast<std::size_t>(e.value - 1)] = e.count == 32 && e.word != 18
                                                        ? std::to_string(r.w[e.word])
                                                        : std::to_string(static_cast<int32_t>(word_bits(r, e)));
  }
  // Value 10.6 is kept out of the table because it can carry a subvalue: word 10 is added only
  // when these four bits hold 2 and the word is not -1.
  const uint32_t handling = bits(r.w[9], 10, 4);
  f[9][5] = std::to_string(handling);
  if (handling == 2 && static_cast<int32_t>(r.w[10]) != -1) f[9][5] += "\xFC" + std::to_string(r.w[10]);
  std::string out;
  // Marks go between elements, not after the last: 0xFE between fields, 0xFD between values. Each
  // field is written, so field numbers stay fixed.
  for (int i = 0; i < kFields; ++i) {
    if (i) out += '\xFE';
    for (std::size_t v = 0; v < f[static_cast<std::size_t>(i)].size(); ++v) {
      if (v) out += '\xFD';
      out += f[static_cast<std::size_t>(i)][v];
    }
  }
  return out;
}

// Element field.value.subvalue of an array as an integer (missing: 0).
int64_t element(const std::string &a, int field, int value, int subvalue) {
  // Steps over n - 1 marks and returns the text up to the next one, or the remainder if none
  // follows. For value 2 of "5", 0xFD, "7" it skips past the mark and returns "7"; asking for
  // value 3 gives an empty view.
  auto part = [](std::string_view s, char mark, int n) {
    for (int i = 1; i < n; ++i) {
      const auto at = s.find(mark);
      if (at == std::string_view::npos) return std::string_view{};
      s.remove_prefix(at + 1);
    }
    return s.substr(0, s.find(mark));
  };
  std::string_view s = part(a, '\xFE', field);
  s = part(s, '\xFD', value);
  s = part(s, '\xFC', subvalue);
  // The copy is needed because strtoll wants terminated text and the view ends in the middle of
  // the array. Empty or non-numeric text gives 0.
  return std::strtoll(std::string(s).c_str(), nullptr, 10);
}

// Builds the record from zero, so an element absent from the array clears its setting instead of
// keeping the current one.
kq_ttyrec unpack_settings(const std::string &a) {
  kq_ttyrec r{};
  for (int i = 0; i < kControlChars; ++i)
    set_tty_byte(r, kFirstControlByte + i, static_cast<unsigned char>(element(a, 2, i + 1, 1) & 0xFF));
  for (const Element &e : kElements) {
    const int64_t v = element(a, e.field, e.value, 1);
    // Whole words are assigned directly, as put_bits cannot form a 32-bit mask. The cast keeps the
    // low 32 bits, so both -1 and 4294967295 set every bit.
    if (e.count == 32)
      r.w[e.word] = static_cast<uint32_t>(v);
    else
      put_bits(r.w[e.word], e.from, e.count, v);
  }
  put_bits(r.w[9], 10, 4, element(a, 10, 6, 1));
  r.w[10] = static_cast<uint32_t>(element(a, 10, 6, 2));
  return r;
}

// The device-table entry of a TTYGET or TTYSET of kind 3.
MTunit *device_entry(int32_t n) {
  // Here the number is not reduced modulo 10 as in unit_entry: 12 warns and falls back to unit 0.
  if (n < 0 || n >= kDeviceUnits) {
    warning(KQMSG_BAD_DEVICE_NUMBER, n);
    n = 0;
  }
  MTunit *u = &MTfile[n];
  // An entry without a definition or with a negative handle counts as absent; both callers then
  // end with R.cond 0.
  return u->definition != nullptr && u->handle >= 0 ? u : nullptr;
}

// The output handle of the print channel of a TTYGET or TTYSET of kind 2:
// unit 0 is the default channel, units 1 to 256 their channel (unit + 1);
// any other unit warns and takes the default. -1 when the channel is not
// open with a stream (mwarning 10028 when its handle is gone).
int print_unit_handle(int32_t unit) {
  constexpr int32_t kDefaultUnit = 0;
  // The test is on unit + 1 because that is the index used below; a negative unit must not reach
  // Pctrl[0] or anything before it.
  if (unit < 0 || unit + 1 >= PCHANNELS) {
    warning(KQMSG_NOT_PRINT_CHANNEL, static_cast<int>(unit));
    unit = kDefaultUnit;
  }
  const Pchan *d = Pctrl[unit + 1].pchan;
  const Pfile *f = Pctrl[unit + 1].file;
  // The pointer tests must precede the member reads in this chain. Failing here returns -1 without
  // a warning, unlike a missing handle.
  if (d == nullptr || !(d->flags & PF_OPEN) || f == nullptr || !f->open || f->stream == nullptr) return -1;
  if (f->fd < 0) {
    errno = EBADF;
    mwarning(KQMSG_HANDLE_NOT_READY);
    return -1;
  }
  return f->fd;
}

// TPARM's value stack.
class ParmStack {
public:
  // A full stack refuses the value and stays unchanged; expand turns that into a refusal of the
  // whole string.
  bool push(int64_t v) {
    if (n_ == kDepth) return false;
    v_[n_++] = v;
    return true;
  }
  // On an empty stack v is left as it was, so callers must test the result before using it.
  bool pop(int64_t &v) {
    if (n_ == 0) return false;
    v = v_[--n_];
    return true;
  }

private:
  static constexpr int kDepth = 16;
  int64_t v_[kDepth] = {};
  int n_ = 0;
};

// Expands a capability string; false when the string is refused (a pop
// from the empty stack, a seventeenth push, a division by zero, a result
// longer than the limit).
bool expand(const std::string &cap, const std::vector<int64_t> &params, std::size_t limit, std::string &out) {
  ParmStack st;
  // While on is false, literal text and most operations have no effect, but the scan still
  // consumes their characters.
  bool on = true, incremented = false;
  std::size_t i = 0;
  // A parameter that was not supplied counts as 0. The increment is applied when the parameter is
  // pushed, so %i affects only the pushes that come after it.
  auto param = [&](int n) -> int64_t {
    if (n > static_cast<int>(params.size())) return 0;
    int64_t v = params[static_cast<std::size_t>(n - 1)];
    if (incremented && (n == 1 || n == 2)) ++v;
    return v;
  };
  while (i < cap.size()) {
    const char c = cap[i++];
    if (c != '%') {
      if (on) out += c;
      // The limit is inclusive: a result of exactly limit bytes is accepted.
      if (out.size() > limit) return false;
      continue;
    }
    bool zero = false;
    int width = 0;
    // A leading 0 selects zero padding and the digits after it give the width; only %d uses them.
    // With 7 on the stack, %03d writes 007 and %3d writes two blanks and 7.
    if (i < cap.size() && cap[i] == '0') {
      zero = true;
      ++i;
    }
    while (i < cap.size() && cap[i] >= '0' && cap[i] <= '9')
      width = width * 10 + (cap[i++] - '0');
    // A string that ends inside an operation stops the scan without being refused; what was built
    // so far is the result.
    if (i >= cap.size()) break;
    const char op = cap[i++];
    int64_t a = 0, b = 0;
    switch (op) {
    case '%':
      if (on) out += '%';
      break;
    case 'd':
      // The skip comes before the pop, so an operation in a skipped part does not disturb the
      // stack.
      if (!on) break;
      if (!st.pop(a)) return false;
      {
        std::string digits = std::to_string(a);
        while (static_cast<int>(digits.size()) < width)
          digits.insert(0, 1, zero ? '0' : ' ');
        out += digits;
      }
      break;
    case 'c':
      if (!on) break;
      if (!st.pop(a)) return false;
      // Only the low byte is written: 321 gives the same character as 65.
      out += static_cast<char>(a & 0xFF);
      break;
    case 'p':
    case 's':
      if (i < cap.size()) {
        // The digit is consumed even in a skipped part. Anything outside 1 to 9 pushes nothing and
        // is not refused.
        const int n = cap[i++] - '0';
        if (on && n >= 1 && n <= 9 && !st.push(param(n))) return false;
      }
      break;
    case '\'':
    case 'P':
    case 'g':
      if (i < cap.size() && on && !st.push(static_cast<unsigned char>(cap[i]))) return false;
      // Passes the character and its closing quote even when skipping; otherwise a quoted percent
      // sign would be taken as the start of an operation.
      i += 2;
      break;
    case '{': {
      int64_t v = 0;
      bool negative = false;
      if (i < cap.size() && cap[i] == '-') {
        negative = true;
        ++i;
      }
      while (i < cap.size() && cap[i] >= '0' && cap[i] <= '9')
        v = v * 10 + (cap[i++] - '0');
      // The closing brace is optional: a constant ends at the first character that is not a digit.
      if (i < cap.size() && cap[i] == '}') ++i;
      if (on && !st.push(negative ? -v : v)) return false;
      break;
    }
    case '+':
    case '-':
    case '*':
    case '/':
    case 'm':
    case '&':
    case '|':
    case '^':
    case '=':
    case '<':
    case '>':
      if (!on) break;
      // The top of the stack is the right-hand operand: with 9 pushed before 4, %- gives 5 and %/
      // gives 2.
      if (!st.pop(b) || !st.pop(a)) return false;
      if ((op == '/' || op == 'm') && b == 0) return false;
      // The result of push needs no test, because two values have just been popped and there is
      // room for one.
      st.push(op == '+'   ? a + b
              : op == '-' ? a - b
              : op == '*' ? a * b
              : op == '/' ? a / b
              : op == 'm' ? a % b
              : op == '&' ? (a & b)
              : op == '|' ? (a | b)
              : op == '^' ? (a ^ b)
              : op == '=' ? (a == b ? 1 : 0)
              : op == '<' ? (a < b ? 1 : 0)
                          : (a > b ? 1 : 0));
      break;
    case '!':
    case '~':
      if (!on) break;
      if (!st.pop(a)) return false;
      st.push(a == 0 ? 1 : 0);
      break;
    case 'i':
      if (on) incremented = true;
      break;
    case 't':
      // This pop happens whatever the state of on, so a value must be on the stack here even in a
      // skipped part.
      if (!st.pop(a)) return false;
      on = a != 0;
      break;
    case 'e':
    case ';':
      on = true;
      break;
    // Unknown operations, %? among them, are consumed without effect.
    default:
      break;
    }
    // Checked after each operation as well, since a wide %d can add many bytes at once.
    if (out.size() > limit) return false;
  }
  return true;
}

} // namespace

// readt (166): unit; the record.
void op_readt() {
  vdesc *unit_v = fetch_slot();
  vdesc *target = fetch_slot();
  const int32_t unit = integer_operand(unit_v);
  if (deferred()) return;
  int failed = 0;
  // The unit goes to MTread as given; unit_entry serves only to find the input map, and a unit
  // without an entry is mapped with a null one.
  STR rec = MTread(unit, &failed);
  MTunit *u = unit_entry(unit);
  bool unmapped = false;
  std::string text;
  if (failed == 0) text = map_record(rec, u != nullptr ? u->input_map : nullptr, &unmapped);
  // The buffer from MTread is released on success and failure alike, and only after map_record has
  // made its own string from it.
  KQfree(rec.data);
  if (failed == 0) {
    store_text(target, seq::owned_str(text), true);
    R.cond = 1;
  } else {
    store_empty(target);
    R.cond = 0;
  }
  // MTready sets STATUS first so that the unmapped case below can override it.
  STATUS = MTready(unit);
  if (unmapped) {
    STATUS = -2;
    // The record has already been stored by now: the setting only decides whether an unmapped
    // character also makes the statement fail.
    if (velmora::config_word(KQC_NLSREADELSE) != 0) R.cond = 0;
  }
}

// writet (263): unit, text.
void op_writet() {
  vdesc *unit_v = fetch_slot();
  vdesc *text_v = fetch_slot();
  const int32_t unit = integer_operand(unit_v);
  if (deferred()) return;
  Text text;
  if (!text_operand(text_v, text) || deferred()) return;
  MTunit *u = unit_entry(unit);
  // Must come before the output map is read through u. Nothing is written for such a unit.
  if (u == nullptr) {
    errno = kUnitHasNoEntry;
    R.cond = 0;
    STATUS = MTready(unit);
    return;
  }
  bool unmapped = false;
  const std::string out = map_record(text.str(), u->output_map, &unmapped);
  // With this setting nonzero the record is refused before anything reaches the tape. Otherwise it
  // is written, and STATUS alone tells of the unmapped character.
  if (unmapped && velmora::config_word(KQC_NLSWRITEELSE) != 0) {
    STATUS = -2;
    R.cond = 0;
    return;
  }
  const bool ok = MTwrite(unit, static_cast<int>(out.size()), reinterpret_cast<const unsigned char *>(out.data())) == 0;
  R.cond = ok ? 1 : 0;
  // -2 takes precedence over the outcome of the write, so R.cond is what tells whether MTwrite
  // succeeded.
  STATUS = unmapped ? -2 : ok ? 1 : 0;
}

// rewind (177), weof (258): unit.
void op_rewind() {
  const int32_t unit = integer_operand(fetch_slot());
  if (deferred()) return;
  R.cond = MTrewind(unit) == 0 ? 1 : 0;
  // STATUS is taken after the rewind, whether it succeeded or not.
  STATUS = MTready(unit);
}
void op_weof() {
  const int32_t unit = integer_operand(fetch_slot());
  if (deferred()) return;
  R.cond = MTweof(unit) == 0 ? 1 : 0;
  STATUS = MTready(unit);
}

// get (425), getx (426): count, file, terminators, time-out; the data, the
// count read, the terminator.
void op_get() {
  vdesc *count_v = fetch_slot();
  vdesc *file_v = fetch_slot();
  vdesc *terms_v = fetch_slot();
  vdesc *timeout_v = fetch_slot();
  vdesc *data_t = fetch_slot();
  vdesc *count_t = fetch_slot();
  vdesc *term_t = fetch_slot();
  // The two opcodes share this handler; GETX is 426 and differs in the flag given to SEQget and in
  // how the count is worked out.
  const bool hex = opcode() == 426;
  const int32_t count = integer_operand(count_v);
  if (deferred()) return;
  seqdesc *rec = seq_operand(file_v);
  if (rec == nullptr) return;
  Text terms;
  if (!text_operand(terms_v, terms) || deferred()) return;
  const int32_t timeout = integer_operand(timeout_v);
  if (deferred()) return;
  // The time-out is set on the file before the read, with -1 passed on as 0.
  SEQtime(rec, timeout == -1 ? 0 : timeout);
  STR data = SEQget(rec, &STATUS, hex ? 1 : 0, count, terms.str().length, terms.str().data);
  std::string got(reinterpret_cast<const char *>(data.data), static_cast<std::size_t>(data.length));
  KQfree(data.data);
  std::string terminator(1, '\0');
  // STATUS 3 means the last byte of the data is the terminator, so the data must not be empty
  // here. It is split off before counting: "abc" followed by a carriage return gives data "abc",
  // count 3 and the return as terminator. In other cases the terminator is a single zero byte.
  if (STATUS == 3) {
    terminator = got.substr(got.size() - 1);
    got.pop_back();
  }
  if (STATUS == 0 || STATUS == 3) {
    R.cond = 1;
  } else {
    // Any other status discards what was read, so the count becomes 0; all three targets are still
    // stored.
    got.clear();
    R.cond = 0;
  }
  // GETX data has two hexadecimal digits per byte: "414243" counts as 3.
  const int32_t n = static_cast<int32_t>(hex ? got.size() / 2 : got.size());
  store_text(data_t, seq::owned_str(got), true);
  store_integer(count_t, n);
  store_text(term_t, seq::owned_str(terminator), true);
}

// ttyctl (221): file, code.
void op_ttyctl() {
  vdesc *file_v = fetch_slot();
  vdesc *code_v = fetch_slot();
  seqdesc *rec = seq_operand(file_v);
  if (rec == nullptr) return;
  const int32_t code = integer_operand(code_v);
  if (deferred()) return;
  R.cond = SEQttyctl(rec, code) == 0 ? 1 : 0;
}

namespace {

// These are the values of the kind word in the instruction; the last three are also handed to
// nt_ttyget and nt_ttyset.
constexpr int kTtySession = 0, kTtySeq = 1, kTtyPrint = 2, kTtyDevice = 3;

// Whether a sequential file is a serial device.
bool serial(const seqdesc *rec) {
  // The null test protects the read of the first character, and kinds is consulted only when the
  // file is a device.
  return rec->device && rec->dev.kinds != nullptr && rec->dev.kinds[0] == 'S';
}

// The OS handle of a sequential file that is not a serial device, after
// the managed-file check; -1 after warning 10028.
int checked_handle(seqdesc *rec) {
  // A device handle is returned without a check, so callers must still test for a negative one.
  if (rec->device) return rec->dev.handle;
  if (MFcheck(&rec->mf) != 0) {
    mwarning(KQMSG_HANDLE_NOT_READY);
    return -1;
  }
  return rec->mf.mf_fd;
}

} // namespace

// ttyget (298): kind word; the source; the target.
void op_ttyget() {
  const uint16_t kind = fetch16();
  // Kept as a plain word because its use depends on the kind: a session request never looks it up
  // in Vartab, and the other kinds do so in their own case.
  const uint16_t source_word = fetch16();
  vdesc *target = fetch_slot();
  kq_ttyrec r{};
  bool ok = false;
  switch (kind) {
  case kTtySession:
    r = tty_modes();
    ok = true;
    break;
  case kTtySeq: {
    seqdesc *rec = seq_operand(Vartab[source_word]);
    if (rec == nullptr) return;
    if (serial(rec)) {
      ok = comm_getmodes(rec->dev.handle, reinterpret_cast<const char *>(rec->dev.kinds), &r) == 0;
    } else {
      const int fd = checked_handle(rec);
      ok = fd >= 0 && nt_ttyget(fd, &r, kTtySeq) == 0;
    }
    break;
  }
  case kTtyDevice: {
    const int32_t n = integer_operand(Vartab[source_word]);
    if (deferred()) return;
    MTunit *u = device_entry(n);
    ok = u != nullptr && nt_ttyget(u->handle, &r, kTtyDevice) == 0;
    break;
  }
  case kTtyPrint: {
    const int32_t n = integer_operand(Vartab[source_word]);
    if (deferred()) return;
    const int fd = print_unit_handle(n);
    ok = fd >= 0 && nt_ttyget(fd, &r, kTtyPrint) == 0;
    break;
  }
  default:
    break;
  }
  // Catches an error deferred inside the cases before the target or R.cond is touched.
  if (deferred()) return;
  if (ok) {
    for (int w = kTtyWords; w < 25; ++w)
      r.w[w] = 0;
    store_text(target, seq::owned_str(pack_settings(r)), true);
  } else {
    store_empty(target);
  }
  R.cond = ok ? 1 : 0;
}

// ttyset (299): kind word; the settings; the target.
void op_ttyset() {
  const uint16_t kind = fetch16();
  vdesc *settings_v = fetch_slot();
  const uint16_t target_word = fetch16();
  // Other types are fatal here, before any conversion to text is tried.
  if (settings_v->type != VD_STRING && settings_v->type != VD_INTEGER && settings_v->type != VD_DOUBLE) {
    fatal(KQMSG_BAD_TYPE);
    return;
  }
  Text settings;
  if (!text_operand(settings_v, settings) || deferred()) return;
  const kq_ttyrec fresh = unpack_settings(std::string(reinterpret_cast<const char *>(settings.str().data),
                                                      static_cast<std::size_t>(settings.str().length)));
  bool ok = false;
  switch (kind) {
  case kTtySession: {
    // Starts from the current session record and replaces only the first kTtyWords words, so the
    // remaining ones survive; termset runs after the new modes are in place.
    kq_ttyrec mine = tty_modes();
    for (int w = 0; w < kTtyWords; ++w)
      mine.w[w] = fresh.w[w];
    set_tty_modes(mine);
    termset();
    ok = true;
    break;
  }
  case kTtySeq: {
    seqdesc *rec = seq_operand(Vartab[target_word]);
    if (rec == nullptr) return;
    // The settings are constant, so the call that takes a pointer gets a copy of its own.
    kq_ttyrec r = fresh;
    if (serial(rec)) {
      ok = comm_setmodes(rec->dev.handle, reinterpret_cast<const char *>(rec->dev.kinds), &r) == 0;
    } else {
      const int fd = checked_handle(rec);
      if (fd < 0) return;
      ok = nt_ttyset(fd, &r, kTtySeq) == 0;
    }
    break;
  }
  case kTtyDevice: {
    const int32_t n = integer_operand(Vartab[target_word]);
    if (deferred()) return;
    MTunit *u = device_entry(n);
    kq_ttyrec r = fresh;
    ok = u != nullptr && nt_ttyset(u->handle, &r, kTtyDevice) == 0;
    break;
  }
  case kTtyPrint: {
    const int32_t n = integer_operand(Vartab[target_word]);
    if (deferred()) return;
    const int fd = print_unit_handle(n);
    kq_ttyrec r = fresh;
    ok = fd >= 0 && nt_ttyset(fd, &r, kTtyPrint) == 0;
    break;
  }
  default:
    break;
  }
  if (deferred()) return;
  R.cond = ok ? 1 : 0;
}

// terminfo (269): the form switch; the capabilities array.
void op_terminfo() {
  vdesc *switch_v = fetch_slot();
  vdesc *target = fetch_slot();
  const int32_t form = integer_operand(switch_v);
  if (deferred()) return;
  store_text(target, terminfo_array(form), true);
}

// tparm (270): n; the capability string and n - 1 parameters; the result.
void op_tparm() {
  // The count includes the capability string, so n = 3 means the string and two parameters.
  const uint16_t n = fetch16();
  std::vector<vdesc *> in;
  for (uint16_t i = 0; i < n; ++i)
    in.push_back(fetch_slot());
  vdesc *target = fetch_slot();
  if (in.empty()) {
    store_empty(target);
    return;
  }
  Text cap;
  if (!text_operand(in[0], cap) || deferred()) return;
  std::vector<int64_t> params;
  for (std::size_t i = 1; i < in.size(); ++i) {
    if (in[i]->type == VD_SQLNULL) {
      fatal(KQMSG_BAD_TYPE);
      return;
    }
    const bool real = in[i]->type == VD_DOUBLE;
    // Doubles are rounded to the nearest integer with halves away from zero: 2.5 becomes 3 and
    // -2.5 becomes -3.
    params.push_back(real ? static_cast<int64_t>(std::llround(in[i]->w0.dval)) : integer_operand(in[i]));
    if (deferred()) return;
  }
  const uint32_t configured = velmora::config_word(KQC_SCRSIZE);
  // The limit is in bytes, and a setting of zero selects 1024.
  const std::size_t limit = configured != 0 ? configured : 1024;
  std::string out;
  const std::string text(reinterpret_cast<const char *>(cap.str().data), static_cast<std::size_t>(cap.str().length));
  // A refused string gives an empty result; the part expanded before the refusal is thrown away.
  if (!expand(text, params, limit, out)) out.clear();
  store_text(target, seq::owned_str(out), true);
}

} // namespace velmora::basic
