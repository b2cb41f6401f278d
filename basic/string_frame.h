// The frame the string-function handlers share (substrings, building and
// searching, character codes, case and trimming, conversions and formats).
//
// Contract of every handler that uses it:
//   - It takes all its operand slots first, so the program counter is past
//     the instruction whatever happens next, then converts the operands in
//     fetch order; a fatal error that an ON ERROR bracket deferred (fatal
//     returned) ends the handler with its result unchanged.
//   - A string operand is read in place when it holds a string; a number,
//     an integer or a subroutine reference is written into a temporary text
//     that the operand frees. The SQL null value is reported, not converted:
//     each handler applies its own rule to it.
//   - Every operand is read before the result is stored, so the result may
//     be one of the operands. A store releases what the result held; a new
//     string is a buffer the result owns, with no remove pointer or field
//     hint; integer stores set the assigned mark.
//   - Handlers whose service a locale hook may take over mark the call in
//     the hook-state word (HookMark) while NLS and the locale mode are on.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "machine_internal.h"
#include "string_text.h"
#include "velmora/kqstr.h"
#include "velmora/nlstext.h"

extern "C" {
extern int32_t STATUS;
}

namespace velmora::basic {

// Messages of the string functions.

// The operand word's variant bit.
inline bool variant_word() {
  return (R.opword & 1) != 0;
}
// Whether a fatal error was recorded for an ON ERROR bracket instead of
// ending the program.
inline bool error_deferred() {
  return fatal_deferred != 0;
}

// The text of a string operand.
class StringOperand {
public:
  StringOperand() = default;
  ~StringOperand() { reset(); }
  StringOperand(const StringOperand &) = delete;
  StringOperand &operator=(const StringOperand &) = delete;

  // Takes v's text: a string as it stands, a number at PRECISION, an
  // integer in decimal, a subroutine reference's name, the unassigned value
  // as "" after its warning, the SQL null value as null(); any other type
  // is fatal 40022. False when an error was deferred.
  bool load(vdesc *v);
  bool null() const { return null_; }
  STR str() const { return s_; }
  std::string_view view() const { return basic::view(s_); }
  int32_t size() const { return s_.length; }
  const unsigned char *data() const { return s_.data; }
  // The text as a new buffer the caller owns.
  STR copy() const { return new_text(view()); }

private:
  void reset();
  STR s_{0, nullptr};
  bool owned_ = false;
  bool null_ = false;
};

// An integer operand: an integer as it is, a double truncated toward zero,
// text parsed (warning 40025 and 0 when it is not a number), the unassigned
// value 0 after its warning. With allow_null the SQL null value is reported
// through *null; otherwise it is fatal 40022, as is any other type. False
// when an error was deferred.
bool int_operand(vdesc *v, int32_t *out, bool *null = nullptr);

// The arguments of the extension and XML function handlers, which take
// their operand words before they convert any of them.
// The n operand words of an instruction, fetched in order.
template <size_t N> std::array<vdesc *, N> fetch_operands() {
  std::array<vdesc *, N> v{};
  for (vdesc *&slot : v)
    slot = fetch_slot();
  return v;
}
// A text argument: a string operand's text, the SQL null value as the
// empty string. False after a deferred fatal error.
bool text_argument(vdesc *v, std::string &out);
// An integer argument (int_operand's rule, 0 when it fails). False after a
// deferred fatal error.
bool integer_argument(vdesc *v, int32_t &out);
// A counted view of a std::string's bytes (NUL after them).
inline STR counted(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}
inline int length(const std::string &s) {
  return static_cast<int>(s.size());
}

// Stores.
void store_string(vdesc *r, std::string_view bytes);
// The result takes over s's buffer (a KQmalloc block or the empty sentinel).
void adopt_string(vdesc *r, STR s);
// As adopt_string for a text a service or wrapper returned: a negative
// length counts as empty, and the result keeps no field hint.
void adopt_text(vdesc *r, STR s);
// Appends bytes to the string r holds in a buffer of its own, growing the
// buffer by half again when it is full, so that a loop that keeps adding to
// one variable copies its text a bounded number of times. more must not lie
// in r's buffer. False after fatal 85460 was deferred.
bool append_owned(vdesc *r, std::string_view more);
void store_sqlnull(vdesc *r);

// Characters of a text in the session's NLS mode.
int32_t char_count(STR s);
// The byte offset after the first n characters (0 for n < 1, the length
// when the text is shorter).
int32_t char_offset(STR s, int64_t n);

// Marks a call for a locale hook in the hook-state word while NLS and the
// locale mode are on: the lower bit of the pair (bit lower_bit) is set (or,
// with both, both bits) and the pair is cleared when the mark goes.
class HookMark {
public:
  explicit HookMark(int lower_bit, bool both = false);
  ~HookMark();
  HookMark(const HookMark &) = delete;
  HookMark &operator=(const HookMark &) = delete;

private:
  uint32_t pair_;
  bool on_;
};

// The lower bits of the hook pairs.
constexpr int kHookIconv = 14, kHookOconv = 16, kHookAlpha = 18, kHookMatch = 20, kHookSoundex = 22,
              kHookCase = 24, kHookCompare = 26, kHookTrim = 28, kHookFormat = 30;

// The display map a map name names (the device names "CRT", "AUX", "OS"
// and "LPTR" stand for the maps in use for them, "LPTR" on the current
// print channel), with NLS on: the map's output table through *table (null
// for "NONE"). False when NLS is off or the map does not exist.
bool display_map(std::string_view name, void **table);

} // namespace velmora::basic
