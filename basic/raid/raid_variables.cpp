// Variables at the debugger's prompt: the one-line display of a value
// (RAIDshow_var), references typed as name/ and name!value with their
// positions and subscripts, the subscript check, the change of a variable
// or of one element, and the walk through an array.
#include <cstring>

#include "raid_internal.h"
#include "velmora/dynarray.h"
#include "velmora/fdesc.h"
#include "velmora/fmtmask.h"
#include "velmora/kqmsg.h"
#include "velmora/mf.h"
#include "velmora/numbers.h"
#include "velmora/select.h"
#include "velmora/seqfile.h"

namespace velmora::basic::raid {

namespace {

constexpr int kMaxSubscriptDigits = 79;

// Symbol kinds of arrays.
constexpr uint16_t kKindMatrix = 7;
constexpr uint16_t kKindConsecutive = SYMK_ARRAY;
constexpr uint16_t kKindFileMatrix = 9;

// These are the kinds that take subscripts and can be walked. Code below relies on this test
// before it treats a symbol as having rows and columns.
bool array_kind(uint16_t kind) {
  return kind == kKindMatrix || kind == kKindConsecutive || kind == kKindFileMatrix;
}

// Shows a flag through letter case: upper when it is set, lower when it is clear.
const char *letter(bool on, const char *upper, const char *lower) {
  return on ? upper : lower;
}

// Wraps the string's own bytes without copying, so the STR is valid only while the string lives
// and stays unmodified. The const_cast only satisfies the type of the data pointer.
STR as_str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The digits of a subscript (at most 79 are read).
int subscript_number(const std::string &digits) {
  int n = 0;
  for (size_t i = 0; i < digits.size() && i < kMaxSubscriptDigits; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(digits[i]))) break;
    n = n * 10 + (digits[i] - '0');
  }
  return n;
}

bool all_digits(const std::string &s) {
  // An empty string is not a number here. split_subscripts depends on that to tell an omitted
  // subscript from a typed 0.
  return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos;
}

// The current dimensions of an array symbol.
void dimensions(progdesc *p, int symbol, int &rows, int &cols) {
  const SYMentry &s = symbols(p)[symbol];
  // A consecutive array has its bounds in the symbol entry, while the other kinds have them in the
  // run-time descriptor. A symbol whose descriptor is absent or not yet a matrix reports 0 by 0,
  // so every subscript above 0 is then out of range.
  if (s.kind == kKindConsecutive) {
    rows = s.dim1;
    cols = s.dim2;
    return;
  }
  vdesc *v = symbol_variable(p, symbol);
  rows = v && (v->type == VD_MATRIX || v->type == VD_FILEMATRIX) ? v->w0.rows : 0;
  cols = v && (v->type == VD_MATRIX || v->type == VD_FILEMATRIX) ? v->w1.cols : 0;
}

// The subscript check: -1 no subscripts, 0 out of range, 1 in range.
int check_subscripts(progdesc *p, int symbol, int row, int col, bool report) {
  // -1 is the mark for a subscript that was not given, so only values below it count as negative.
  if (row < -1 || col < -1) {
    raid_printmsg(out(), KQMSG_RAID_SUBSCRIPT_NEGATIVE);
    return 0;
  }
  // Neither subscript given means the whole variable; exactly one given is an error. These two
  // messages ignore report, which silences just the two range messages.
  if (row == -1 && col == -1) return -1;
  if (row == -1 || col == -1) {
    raid_printmsg(out(), KQMSG_RAID_SUBSCRIPT_MISSING);
    return 0;
  }
  // Subscripts on a symbol that is not an array pass as in range because there are no bounds to
  // test. The caller must check the kind itself before it looks for an element.
  if (!array_kind(symbols(p)[symbol].kind)) return 1;
  int rows = 0, cols = 0;
  dimensions(p, symbol, rows, cols);
  if (row > rows) {
    if (report) raid_printmsg(out(), KQMSG_RAID_ROW_RANGE);
    return 0;
  }
  if (col > cols) {
    if (report) raid_printmsg(out(), KQMSG_RAID_COLUMN_RANGE);
    return 0;
  }
  return 1;
}

// The element (row, col) of an array symbol; null when there is none.
vdesc *element(progdesc *p, int symbol, int row, int col) {
  const SYMentry &s = symbols(p)[symbol];
  int rows = 0, cols = 0;
  dimensions(p, symbol, rows, cols);
  // These two kinds have no zero element, so a zero subscript is refused before it can enter the
  // index arithmetic. A VD_MATRIX does have one, at index 0.
  if (s.kind == kKindConsecutive || s.kind == kKindFileMatrix) {
    if (row == 0 || col == 0) {
      raid_printmsg(out(), KQMSG_RAID_SUBSCRIPT_ZERO);
      return nullptr;
    }
  }
  // Elements occupy neighbouring Vartab entries, row by row from the symbol's slot. With dim2 = 4,
  // element (2,3) is slot + 4 * 1 + 3 - 1 = slot + 6.
  if (s.kind == kKindConsecutive) return Vartab[s.slot + s.dim2 * (row - 1) + col - 1];
  vdesc *v = symbol_variable(p, symbol);
  if (!v || !v->w2.elems) return nullptr;
  // Index 0 holds the zero element, so the others start at 1 and no 1 is subtracted. With 3
  // columns, (2,1) is (2 - 1) * 3 + 1 = 4; a file matrix, which has no zero element, puts it at 3.
  if (v->type == VD_MATRIX) return &v->w2.elems[row == 0 ? 0 : (row - 1) * cols + col];
  if (v->type == VD_FILEMATRIX) return &v->w2.elems[(row - 1) * cols + col - 1];
  return nullptr;
}

// The text a position change starts from.
std::string value_text(vdesc *v) {
  switch (v->type) {
  case VD_STRING:
    return std::string(reinterpret_cast<const char *>(v->w1.data), static_cast<size_t>(v->w0.len));
  case VD_DOUBLE: {
    // A number is turned into text first because fields, values and subvalues exist only in text.
    // A positional change therefore leaves a string in the variable.
    STR t = dtoa(v->w0.dval, basic_precision(), 1, 1);
    return std::string(reinterpret_cast<const char *>(t.data), static_cast<size_t>(t.length > 0 ? t.length : 0));
  }
  case VD_INTEGER:
    return std::to_string(v->w0.ival);
  case VD_UNASSIGNED:
    warn_unassigned(v, 1);
    return {};
  case VD_SQLNULL:
    return {};
  case VD_SUBREF:
    return v->w0.obj ? static_cast<progdesc *>(v->w0.obj)->name : "";
  default:
    fatal_error(KQMSG_BAD_TYPE);
  }
}

// Replaces the whole value with a string. The text comes from a std::string independent of v, so
// releasing v first cannot destroy it. The extra byte keeps the allocation non-zero when the new
// text is empty.
void store_text(vdesc *v, const std::string &text) {
  rel_var(v);
  auto *buf = static_cast<unsigned char *>(KQmalloc(text.size() + 1));
  std::memcpy(buf, text.data(), text.size());
  str_store(STR{static_cast<int32_t>(text.size()), buf}, v, 1);
  v->imark = 1;
}

// Works on st.walk_symbol, which the caller must set first. The line with name and subscripts
// appears only if a walk was already under way. Positions left in st by the last command apply to
// each element shown.
void show_element(progdesc *p, StopState &st, int row, int col) {
  if (st.walking) raid_printmsg(out(), KQMSG_RAID_ELEMENT, symbols(p)[st.walk_symbol].name, row, col);
  if (vdesc *v = element(p, st.walk_symbol, row, col)) RAIDshow_var(v, st.field, st.value, st.subvalue);
}

} // namespace

vdesc *symbol_variable(progdesc *p, int symbol) {
  // Null covers both an index outside the symbol table and a slot beyond the program's variable
  // table, so callers must test the result.
  if (symbol < 0 || symbol >= symbol_count(p)) return nullptr;
  const uint16_t slot = symbols(p)[symbol].slot;
  return slot < p->header.nvartab ? Vartab[slot] : nullptr;
}

// Linear search by exact, case-sensitive name that skips unnamed entries; the first match wins,
// and -1 means none.
int find_symbol(progdesc *p, const std::string &name) {
  const SYMentry *s = symbols(p);
  for (int i = 0; i < symbol_count(p); ++i)
    if (s[i].name && name == s[i].name) return i;
  return -1;
}

// Cuts the subscripts off name and leaves -1 for each one missing or not numeric. A(2,3) gives 2
// and 3, A(5) gives 5 and 1, A(0) gives 0 and 0, and A() gives -1 and -1, which reads as the whole
// array. The closing parenthesis may be absent.
void split_subscripts(std::string &name, int &row, int &col) {
  row = col = -1;
  const size_t open = name.find('(');
  if (open == std::string::npos) return;
  const std::string inside = name.substr(open + 1);
  name.erase(open);
  const size_t comma = inside.find(',');
  const size_t close = inside.find(')');
  std::string row_digits = inside.substr(0, std::min(comma, close));
  std::string col_digits;
  if (comma != std::string::npos) col_digits = inside.substr(comma + 1, close == std::string::npos ? std::string::npos : close - comma - 1);
  if (all_digits(row_digits)) row = subscript_number(row_digits);
  if (all_digits(col_digits))
    col = subscript_number(col_digits);
  else if (row != -1)
    col = row != 0 ? 1 : 0;
}

// Handles one typed line: split name from new value, strip positions, strip subscripts, find the
// symbol, check the range, then show, change or start a walk. Positions must come off before
// subscripts because they stand last, as in A(2,3)<4>.
void variable_command(const std::string &line, StopState &st, progdesc *p) {
  const size_t bang = line.find('!'), slash = line.find('/');
  // The earlier of the two marks decides, so a new value may contain a slash: X!a/b changes X to
  // a/b.
  const bool change = bang != std::string::npos && (slash == std::string::npos || bang < slash);
  std::string name = line.substr(0, change ? bang : slash);
  const std::string typed = name;
  const std::string new_value = change ? line.substr(bang + 1) : std::string();
  // Positions: <field,value,subvalue> at the end of the name.
  st.field = st.value = st.subvalue = 0;
  if (!name.empty() && name.back() == '>') {
    const size_t lt = name.rfind('<');
    if (lt != std::string::npos) {
      // The length leaves out both brackets. For REC<2,1>, lt is 3 and the size 8, so three
      // characters from index 4 give 2,1: field 2, value 1, subvalue still 0. A part that is not
      // an integer leaves its position at 0.
      std::string parts = name.substr(lt + 1, name.size() - lt - 2);
      name.erase(lt);
      int *targets[] = {&st.field, &st.value, &st.subvalue};
      for (int i = 0; i < 3 && !parts.empty(); ++i) {
        const size_t c = parts.find(',');
        const std::string part = parts.substr(0, c);
        parts = c == std::string::npos ? std::string() : parts.substr(c + 1);
        if (intform(as_str(part))) *targets[i] = STRtoi(as_str(part));
      }
    }
  }
  int row = -1, col = -1;
  split_subscripts(name, row, col);
  const int symbol = find_symbol(p, name);
  if (symbol < 0) {
    raid_printmsg(out(), KQMSG_RAID_NO_SUCH_SYMBOL, name.c_str());
    return;
  }
  if (change) raid_printmsg(out(), KQMSG_RAID_CHANGING, typed.c_str());
  const int in_range = check_subscripts(p, symbol, row, col, true);
  if (in_range == 0) return;
  const SYMentry &s = symbols(p)[symbol];
  vdesc *v = symbol_variable(p, symbol);
  if (in_range < 0 && array_kind(s.kind)) {
    int rows = 0, cols = 0;
    dimensions(p, symbol, rows, cols);
    raid_printmsg(out(), KQMSG_SHOWVAR_MATRIX, rows, cols);
    if (change) {
      raid_printmsg(out(), KQMSG_RAID_ARRAY_CHANGE);
      return;
    }
    // Only the size is shown now. Starting at (0,0) makes the first walk_next step to (1,1).
    st.walking = true;
    st.walk_symbol = symbol;
    st.walk_rows = rows;
    st.walk_cols = cols;
    st.walk_row = st.walk_col = 0;
    return;
  }
  if (in_range < 0) {
    if (!v) return;
    if (!change) return RAIDshow_var(v, st.field, st.value, st.subvalue);
    if (st.field == 0 && st.value == 0 && st.subvalue == 0) {
      store_text(v, new_value);
    } else {
      // The old value is copied out before rel_var releases it, since the replacement is built
      // from that copy.
      std::string base = value_text(v);
      STR e = as_str(new_value);
      STR r = dyn_xreplace(as_str(base), st.field, st.value, st.subvalue, &e);
      rel_var(v);
      str_store(r, v, 1);
      v->imark = 1;
    }
    raid_printmsg(out(), KQMSG_RAID_CHANGED);
    // Zero positions show the whole new value, even when only one field was changed.
    return RAIDshow_var(v, 0, 0, 0);
  }
  if (!array_kind(s.kind)) return; // subscripts on a plain variable
  // show_element and walk_next read the symbol and bounds from st, so they are set before the
  // element is shown.
  st.walk_symbol = symbol;
  dimensions(p, symbol, st.walk_rows, st.walk_cols);
  vdesc *el = element(p, symbol, row, col);
  if (!el) return;
  if (change) {
    store_text(el, new_value);
    raid_printmsg(out(), KQMSG_RAID_CHANGED);
    return RAIDshow_var(el, 0, 0, 0);
  }
  show_element(p, st, row, col);
  // Set after the display, so an element the user named is shown without its label unless a walk
  // was already on. The next step continues from this element.
  st.walking = true;
  st.walk_row = row;
  st.walk_col = col;
}

void walk_next(StopState &st, progdesc *p) {
  // The column advances first; past the last column, or from row 0, the walk moves to column 1 of
  // the next row. In a 2 by 3 array (1,3) leads to (2,1), and (2,3) leads to (3,1), which the next
  // test turns into (0,0). The step after that is (1,1) again.
  if (++st.walk_col > st.walk_cols || st.walk_row == 0) {
    ++st.walk_row;
    st.walk_col = 1;
  }
  if (st.walk_row > st.walk_rows) st.walk_row = st.walk_col = 0;
  show_element(p, st, st.walk_row, st.walk_col);
}

} // namespace velmora::basic::raid

using namespace velmora::basic::raid;

extern "C" {

// Prints one line chosen by the type of the value. The positions matter only for strings, and a
// field of 0 shows the whole string.
KQ_EXPORT void RAIDshow_var(vdesc *v, int field, int value_no, int subvalue) {
  FILE *f = out();
  switch (v->type) {
  case VD_UNASSIGNED:
    return raid_printmsg(f, KQMSG_SHOWVAR_UNASSIGNED);
  case VD_DOUBLE:
    return raid_printmsg(f, KQMSG_SHOWVAR_NUMBER, v->w0.dval);
  case VD_STRING: {
    STR text{v->w0.len, v->w1.data};
    // Declared outside the if so that its bytes still exist when the message is printed, as text
    // may refer to them.
    std::string copy;
    if (field != 0) {
      copy.assign(reinterpret_cast<const char *>(v->w1.data), static_cast<size_t>(v->w0.len > 0 ? v->w0.len : 0));
      text = dyn_xtract(as_str(copy), field, value_no, subvalue);
    }
    return raid_printmsg(f, KQMSG_SHOWVAR_STRING, letter(v->owns, "T", "t"), letter(v->flag, "R", "r"), &text);
  }
  case VD_FILE: {
    auto *fd = static_cast<fdesc *>(v->w0.obj);
    // With no file descriptor behind the variable, the same message is printed with a lower-case
    // letter, an empty path and zeros.
    if (!fd) return raid_printmsg(f, KQMSG_SHOWVAR_FILE, "a", "", 0, 0, 0, 0);
    return raid_printmsg(f, KQMSG_SHOWVAR_FILE, "A", fd->fd_mf.mf_path ? fd->fd_mf.mf_path : "",
                         static_cast<int>(fd->fd_magic), static_cast<int>(fd->fd_modulus), fd->fd_sep, fd->fd_type);
  }
  case VD_SELECT: {
    auto *l = static_cast<sellist *>(v->w0.obj);
    const char *active = letter(l && l->sl_state != 0, "A", "a");
    // Without sl_mf there is no path to report, so the shorter message is used; a missing list
    // also ends here, shown as inactive.
    if (!l || !l->sl_mf) return raid_printmsg(f, KQMSG_SHOWVAR_SELECT, active);
    return raid_printmsg(f, KQMSG_SHOWVAR_SELECT_SPILL, active, l->sl_path ? l->sl_path : "");
  }
  case VD_MATRIX:
  case VD_FILEMATRIX:
    return raid_printmsg(f, KQMSG_SHOWVAR_MATRIX, static_cast<int>(v->w0.rows), static_cast<int>(v->w1.cols));
  case VD_SEQFILE: {
    auto *s = static_cast<seqdesc *>(v->w0.obj);
    return raid_printmsg(f, KQMSG_SHOWVAR_SEQFILE, letter(s && s->state != 0, "A", "a"),
                         s && s->directory ? s->directory : "", s && s->name ? s->name : "");
  }
  case VD_SUBREF:
    return raid_printmsg(f, KQMSG_SHOWVAR_SUBREF, v->w0.obj ? static_cast<progdesc *>(v->w0.obj)->name : "");
  case VD_INTEGER:
    return raid_printmsg(f, KQMSG_SHOWVAR_INTEGER, static_cast<int>(v->w0.ival));
  case VD_CALLTARGET:
    return raid_printmsg(f, KQMSG_SHOWVAR_CALL_TARGET, static_cast<unsigned>(v->w0.ival));
  case VD_SQLNULL:
    return raid_printmsg(f, KQMSG_SHOWVAR_SQL_NULL);
  default:
    return raid_printmsg(f, KQMSG_SHOWVAR_OTHER);
  }
}

} // extern "C"
