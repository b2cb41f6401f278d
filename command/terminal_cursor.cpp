// Expanding parameterised capability strings, cursor addressing that avoids
// the bytes the output path alters, the BASIC @(x,y), @(-n) and TERMINFO()
// functions, and writing capability strings with their padding.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/print.h"
#include "velmora/terminal_caps.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

namespace velmora {
namespace {

// Slot 0 of the table built with this size stays unused, so the n of @(-n) serves directly as the
// index.
constexpr int kAtStrings = 128;
constexpr int kAtFirstBlock = 25; // @(-1)..@(-25) are strings 350..374
constexpr int kAtFirstString = 350;
constexpr int kAtSecondString = 429; // @(-26)..@(-128) are strings 429..531
constexpr int kAttributeList = 563;  // number lists of @(-37) and @(-38)
constexpr int kAttributeList2 = 564;
// has_avoided rejects this byte whatever the terminal modes are. The line feed, carriage return
// and tab tests depend on the modes.
constexpr unsigned char kAlwaysAvoid = 4;

// The strings the cursor functions use, refreshed after each load.
struct Globals {
  // These are copies, not pointers into the block: tinfo_init frees the old block on each load,
  // and the copies stay valid until the next refresh.
  std::string cursor_address, column_address, row_address, cursor_right, cursor_left, cursor_up;
  // The copied text is empty both for an absent string and for one that is present but empty. This
  // flag keeps the two apart for cursor().
  bool has_column_address = false;
  std::string at[kAtStrings + 1]; // at[n] is @(-n)
};
Globals g_term;

// The static variables "a" to "z" of parameterised strings.
int32_t g_static_vars[26];

// No block and an absent string both give an empty text, which expands to nothing.
std::string cap_or_empty(const TINFO *t, int i) {
  return t != nullptr && t->strings[i] != nullptr ? t->strings[i] : "";
}

// The extra byte holds a terminator, so one buffer serves callers that take a char pointer as well
// as STR, whose length leaves the terminator out.
unsigned char *to_scratch(const std::string &s) {
  unsigned char *b = scratch(static_cast<int32_t>(s.size() + 1));
  std::memcpy(b, s.data(), s.size());
  b[s.size()] = 0;
  return b;
}

// The stack machine over one capability string.
std::string expand(const std::string &cap, const int32_t (&params)[9]) {
  std::string out;
  std::vector<int32_t> stack;
  auto pop = [&]() -> int32_t {
    // An empty stack yields 0, so a string that pops more than it pushed still expands.
    if (stack.empty()) return 0;
    int32_t v = stack.back();
    stack.pop_back();
    return v;
  };
  bool plus_one = false;
  const size_t n = cap.size();
  // Skips from a false condition or a finished branch to the matching
  // else (when to_else) or end, nested conditionals counted.
  auto skip = [&](size_t &i, bool to_else) {
    // On entry i is just past the "%t" or "%e". On return it is just past the code that stopped
    // the skip, or at the end of the string if none matched.
    int depth = 0;
    while (i < n) {
      if (cap[i] != '%' || i + 1 >= n) {
        ++i;
        continue;
      }
      char c = cap[i + 1];
      // Both characters are taken together, so the second "%" of a "%%" pair is not mistaken for
      // the start of another code.
      i += 2;
      if (c == '?') {
        ++depth;
      } else if (c == ';') {
        // An end at depth 0 stops the skip in either mode, which covers a "%t" whose conditional
        // has no else branch.
        if (depth == 0) return;
        --depth;
      } else if (c == 'e' && depth == 0 && to_else) {
        return;
      }
    }
  };
  for (size_t i = 0; i < n;) {
    char ch = cap[i];
    if (ch != '%') {
      out += ch;
      ++i;
      continue;
    }
    if (++i >= n) break; // a "%" at the very end
    bool zero = false;
    int width = 0;
    // The zero flag must be taken before the width digits, or the leading 0 would vanish into the
    // number. With 5 on the stack, "%02d" gives "05" and "%2d" gives a space and "5".
    if (cap[i] == '0') {
      zero = true;
      ++i;
    }
    while (i < n && cap[i] >= '0' && cap[i] <= '9')
      width = width * 10 + (cap[i++] - '0');
    if (i >= n) break;
    char code = cap[i++];
    switch (code) {
    case '%':
      out += '%';
      break;
    case 'd': {
      char buf[32];
      // A width of 0, meaning none was given, adds no padding. snprintf cuts the text to what buf
      // can hold.
      std::snprintf(buf, sizeof buf, zero ? "%0*d" : "%*d", width, pop());
      out += buf;
      break;
    }
    case 'c': {
      int32_t v = pop();
      // Zero goes out as 128 because a zero byte would end the text early for callers of
      // tinfo_parm, who get just a char pointer. Larger values keep their low byte.
      out += static_cast<char>(v == 0 ? 128 : v);
      break;
    }
    case 's':
      pop(); // parameters here are numbers: there is no text to show
      break;
    case 'p':
      if (i < n && cap[i] >= '1' && cap[i] <= '9') {
        int k = cap[i++] - '1';
        // The increment is applied at push time and to the first two parameters only, so "%i" has
        // to come before the "%p" it affects. With parameters 4 and 9, "%i%p1%d;%p2%d" gives
        // "5;10".
        stack.push_back(params[k] + (plus_one && k < 2 ? 1 : 0));
      }
      break;
    case 'P':
      // The value outlives this call, so a later expansion, even of another string, can read it
      // with "%g". Without a valid letter nothing is popped.
      if (i < n && cap[i] >= 'a' && cap[i] <= 'z') g_static_vars[cap[i++] - 'a'] = pop();
      break;
    case 'g':
      if (i < n && cap[i] >= 'a' && cap[i] <= 'z') stack.push_back(g_static_vars[cap[i++] - 'a']);
      break;
    case '\'':
      if (i < n) {
        // The cast keeps bytes above 127 positive. The closing quote is skipped if it is there but
        // is not required.
        stack.push_back(static_cast<unsigned char>(cap[i++]));
        if (i < n && cap[i] == '\'') ++i;
      }
      break;
    case '{': {
      int32_t v = 0;
      bool neg = i < n && cap[i] == '-';
      if (neg) ++i;
      // Characters other than digits are passed over, and a missing brace makes the constant run
      // to the end of the string.
      while (i < n && cap[i] != '}') {
        if (cap[i] >= '0' && cap[i] <= '9') v = v * 10 + (cap[i] - '0');
        ++i;
      }
      if (i < n) ++i;
      stack.push_back(neg ? -v : v);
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
    case '>':
    case '<': {
      // The right operand was pushed last and so comes off first: "%p1%p2%-" computes p1 - p2.
      // Swapping these two pops would reverse subtraction, division, remainder and the
      // comparisons.
      int32_t b = pop(), a = pop();
      int32_t r = 0;
      switch (code) {
      case '+':
        // Unsigned arithmetic makes overflow wrap around, where signed overflow would be
        // undefined.
        r = static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
        break;
      case '-':
        r = static_cast<int32_t>(static_cast<uint32_t>(a) - static_cast<uint32_t>(b));
        break;
      case '*':
        r = static_cast<int32_t>(static_cast<uint32_t>(a) * static_cast<uint32_t>(b));
        break;
      case '/': // a zero divisor gives 0
        // The smallest integer divided by -1 does not fit in 32 bits, so it gives 0 like a zero
        // divisor. The remainder below has the same guard.
        r = b == 0 || (a == INT32_MIN && b == -1) ? 0 : a / b;
        break;
      case 'm':
        r = b == 0 || (a == INT32_MIN && b == -1) ? 0 : a % b;
        break;
      case '&':
        r = a & b;
        break;
      case '|':
        r = a | b;
        break;
      case '^':
        r = a ^ b;
        break;
      case '=':
        r = a == b;
        break;
      case '>':
        r = a > b;
        break;
      default:
        r = a < b;
        break;
      }
      stack.push_back(r);
      break;
    }
    case '!':
      stack.push_back(pop() == 0 ? 1 : 0);
      break;
    case '~':
      stack.push_back(~pop());
      break;
    case 'i':
      plus_one = true;
      break;
    case 't':
      // A true condition falls through into the then branch, whose "%e" later skips the rest. In
      // "%?%p1%tA%eB%;" a p1 of 0 lands just after "%e" and gives "B"; a p1 of 1 gives "A".
      // Landing there also lets an else branch test a further condition with its own "%t".
      if (pop() == 0) skip(i, true); // to the else branch or the end
      break;
    case 'e':
      skip(i, false); // the then branch ran: past the end
      break;
    // "%?" needs no action because the condition after it runs as ordinary codes. Unknown letters
    // emit nothing and leave the stack alone.
    default: // "?", ";" and unknown letters
      break;
    }
  }
  return out;
}

std::string parm(const std::string &cap, std::initializer_list<int32_t> p) {
  // Parameters not supplied are 0. The list may hold at most nine values.
  int32_t params[9] = {};
  int k = 0;
  for (int32_t v : p)
    params[k++] = v;
  return expand(cap, params);
}

// The bytes the output path would alter.
bool has_avoided(const std::string &s) {
  // The modes are read afresh for each check, so the answer follows the terminal's current output
  // settings.
  const kq_ttyrec m = tty_modes();
  for (unsigned char c : s) {
    if (c == kAlwaysAvoid) return true;
    if (c == '\n' && (m.w[TTY_W_OUTPUT_MAP] & TTY_MAP_LF)) return true;
    if (c == '\r' && (m.w[TTY_W_OUTPUT_MAP] & TTY_MAP_CR)) return true;
    // The whole mask has to be set; a match on some of its bits does not count.
    if (c == '\t' && (m.w[TTY_W_OUTPUT_TABS] & TTY_OUTPUT_TABS) == TTY_OUTPUT_TABS) return true;
  }
  return false;
}

// A negative column means cap takes just a row, and a negative row means it takes just a column.
// If the result holds an avoided byte, the code aims one cell further and steps back with a cursor
// movement string.
std::string go(const std::string &cap, int column, int row) {
  if (column < 0) {
    std::string s = parm(cap, {row});
    if (has_avoided(s) && !g_term.cursor_up.empty()) {
      std::string t = parm(cap, {row + 1});
      if (!has_avoided(t)) return t + g_term.cursor_up;
    }
    return s;
  }
  if (row < 0) {
    std::string s = parm(cap, {column});
    if (has_avoided(s) && !g_term.cursor_left.empty()) {
      std::string t = parm(cap, {column + 1});
      if (!has_avoided(t)) return t + g_term.cursor_left;
    }
    return s;
  }
  std::string s = parm(cap, {row, column});
  if (!has_avoided(s)) return s;
  if (!g_term.cursor_left.empty()) {
    // For example, a cap that sends the column with "%c" turns column 10 into a line feed. When
    // that byte is mapped, this sends column 11 followed by cursor_left.
    std::string t = parm(cap, {row, column + 1});
    if (!has_avoided(t)) return t + g_term.cursor_left;
  }
  if (!g_term.cursor_up.empty()) {
    std::string t = parm(cap, {row + 1, column});
    if (!has_avoided(t)) return t + g_term.cursor_up;
  }
  // Neither shifted form passed the check, so the direct address is returned.
  return s;
}

STR scratch_str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), to_scratch(s)};
}

// The decimal number in field k (0-based, "|"-separated) of a list.
int list_number(const std::string &list, int k) {
  size_t start = 0;
  for (int i = 0; i < k; ++i) {
    start = list.find('|', start);
    // A list with too few fields gives 0. For "7|12|3" and k of 1 the search stops after the first
    // bar, and atoi reads 12 up to the next one.
    if (start == std::string::npos) return 0;
    ++start;
  }
  return std::atoi(list.c_str() + start);
}

std::string at_function(int n, int arg) {
  // The index needs n from 1 to 128, which cursor() ensures before calling.
  const std::string &s = g_term.at[n];
  switch (n) {
  case 78:
  case 77:
  case 70:
  case 36:
    return parm(s, {std::max(arg, 0)});
  case 71:
  case 51:
  case 50:
  case 49:
  case 48:
  case 34:
  case 33:
  case 22:
  case 19:
  case 18:
  case 17:
  case 10:
  case 9: {
    // The argument is a repeat count of at least 1. With 3, a string that has a parameter is
    // expanded once with 3, while a plain "X" becomes "XXX".
    int count = std::max(arg, 1);
    if (s.find("%p") != std::string::npos) return parm(s, {count});
    std::string out;
    for (int i = 0; i < count; ++i)
      out += s;
    return out;
  }
  case 41: {
    static const char kDrawing[] = "nqxlkmjwtuv";
    char want = kDrawing[(arg < 0 || arg > 10) ? 0 : arg];
    // The string is a list of pairs, a letter and the character to draw for it. Stepping by two
    // keeps drawn characters from being taken for letters: argument 3 wants "l", so "qAlB" gives
    // "B".
    for (size_t i = 0; i + 1 < s.size(); i += 2)
      if (s[i] == want) return std::string(1, s[i + 1]);
    return "";
  }
  case 37:
  case 38: {
    // The list comes from the current block rather than from the copies, and its field number arg
    // becomes the single parameter.
    std::string list = cap_or_empty(::Terminfo, n == 37 ? kAttributeList : kAttributeList2);
    return parm(s, {list_number(list, arg)});
  }
  case 35: {
    int a = std::max(arg, 0);
    auto bit = [a](int mask) { return (a & mask) ? 1 : 0; };
    // Each mask feeds one of the nine parameters in order, and either bit of 48 sets the fourth.
    // An argument of 5 (4 + 1) sets the first and sixth parameters and leaves the rest 0.
    return parm(s, {bit(4), bit(8), bit(64), (a & 48) ? 1 : 0, bit(2), bit(1), bit(128), bit(256), bit(512)});
  }
  default:
    return s;
  }
}

void pausing_off() {
  if (Pctrl[0].pchan != nullptr) Pctrl[0].pchan->flags &= ~PF_PAUSE;
}

// Characters per millisecond of each line speed code.
constexpr double kCharsPerMs[16] = {0,    0.005, 0.008, 0.011, 0.013, 0.015, 0.02, 0.03,
                                    0.06, 0.12,  0.182, 0.244, 0.5,   1.0,   2.0,  5.0};

// Source notation of a string (TERMINFO() with a mode other than 0).
std::string source_notation(const char *s) {
  std::string out;
  for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p; ++p) {
    unsigned char c = *p;
    char buf[8];
    // The order of tests matters: 27 must come before the control range and 128 before the octal
    // range. Byte 10 becomes "^J" (10 + 64 is "J") and byte 200 becomes "\310".
    if (c == 27) {
      out += "\\E";
    } else if (c < 32) {
      out += '^';
      out += static_cast<char>(c + 64);
    } else if (c == 128) {
      out += "^@";
    } else if (c >= 127) {
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else if (c == '^') {
      out += "\\^";
    } else if (c == '\\') {
      out += "\\\\";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The order of TERMINFO()'s capability fields.
const char kArrayOrder[] =
    "N0,N2,S2,S291,S103,S290,S1,S45,S104,N5,B7,B15,B5,B1,B4,B0,B18,S5,S7,S312,S313,S6,S269,S37,S10,S8,S127,"
    "S17,S14,S11,S19,S112,S111,S107,S114,S12,S18,S128,S126,S329,S108,S31,S42,S54,B13,B10,S21,S105,S53,S110,"
    "S22,S106,S129,S109,S130,S113,S3,S310,S309,S311,S34,S26,S36,S30,S27,S32,S35,N4,B14,S134,S0,S132,S314,S4,"
    "N1,S294,S295,S292,S293,S315,S341-348,S316-323,S349,S324-327,S25,S38,B28,S328,S273-277,S288,S278,S279,"
    "S289,S280-285,S16,S20,S13,S330-337,S118,S120,S119,B9,N7,S135,S47,S23,B27,S286,S287,S55,S83,S79,S61,S87,"
    "S76,S80,S338,S339,S62,S340,S59,S78,S60,S57,S63,S64,S148,S86,S58,S56,S81,S82,S84,S85,S428,S176,S65,S66,"
    "S68-75,S67,S216-221,S90,S91,S93-100,S92,S375-380,S296-308,S350-374,S429-593,B2,B3,B6,B8,B11,B12,B16,B17,"
    "B19,B20,B21,B22,B23,B24,B25,N3,N6,N8,N9,N10,N11,S9,S15,S24,S28,S29,S33,S39-41,S43,S44,S46,S48-52,S77,"
    "S88,"
    "S89,S101,S102,S115-117,S121-125,S131,S133,S136-147,S149-175,S177-215,S222-268,S270-272,S381-427";

struct Field {
  char kind;
  int index;
};

const std::vector<Field> &array_order() {
  // The text is parsed once, on the first call, and the result is shared by later calls.
  static const std::vector<Field> order = [] {
    std::vector<Field> v;
    const char *p = kArrayOrder;
    while (*p) {
      char kind = *p++;
      // strtol moves p past the number, so p then stands on a dash, a comma or the end. "S341-348"
      // becomes eight fields, 341 to 348, and a lone number is a range of one.
      int a = static_cast<int>(std::strtol(p, const_cast<char **>(&p), 10));
      int b = a;
      if (*p == '-') b = static_cast<int>(std::strtol(p + 1, const_cast<char **>(&p), 10));
      for (int i = a; i <= b; ++i)
        v.push_back({kind, i});
      if (*p == ',') ++p;
    }
    return v;
  }();
  return order;
}

} // namespace

// Must run after each load, or the cursor functions keep using the previous entry's strings. A
// null block empties them all.
void tinfo_refresh_globals(const TINFO *t) {
  g_term.cursor_address = cap_or_empty(t, TI_S_CURSOR_ADDRESS);
  g_term.column_address = cap_or_empty(t, TI_S_COLUMN_ADDRESS);
  g_term.has_column_address = t != nullptr && t->strings[TI_S_COLUMN_ADDRESS] != nullptr;
  g_term.row_address = cap_or_empty(t, TI_S_ROW_ADDRESS);
  g_term.cursor_right = cap_or_empty(t, TI_S_CURSOR_RIGHT);
  g_term.cursor_left = cap_or_empty(t, TI_S_CURSOR_LEFT);
  g_term.cursor_up = cap_or_empty(t, TI_S_CURSOR_UP);
  // The strings lie in two separate runs: n of 25 maps to 350 + 24 = 374, and n of 26 starts the
  // second run at 429.
  for (int n = 1; n <= kAtStrings; ++n)
    g_term.at[n] = cap_or_empty(t, n <= kAtFirstBlock ? kAtFirstString + n - 1 : kAtSecondString + n - 26);
}

} // namespace velmora

extern "C" {

KQ_EXPORT char *tinfo_parm(const char *cap, int p1, int p2, int p3, int p4, int p5, int p6, int p7, int p8,
                           int p9) {
  const int32_t params[9] = {p1, p2, p3, p4, p5, p6, p7, p8, p9};
  return reinterpret_cast<char *>(velmora::to_scratch(velmora::expand(cap ? cap : "", params)));
}

// The arguments are column then row, but the capability receives the row as its first parameter.
KQ_EXPORT char *tinfo_goto(const char *cap, int column, int row) {
  return reinterpret_cast<char *>(velmora::to_scratch(velmora::go(cap ? cap : "", column, row)));
}

KQ_EXPORT STR cursor(int x, int y) {
  using namespace velmora;
  // This bound keeps -x within the table and also keeps the negation from overflowing.
  if (x < -128) return scratch_str("");
  if (x < 0) return scratch_str(at_function(-x, y));
  std::string s;
  if (y >= 0) {
    s = go(g_term.cursor_address, x, y);
  } else if (y == -1) {
    // Without a column address, the column is reached by a carriage return and x steps right. If
    // there is no step string either, the other branch yields an empty result.
    if (!g_term.has_column_address && !g_term.cursor_right.empty()) {
      s.push_back('\r');
      for (int i = 0; i < x; ++i)
        s.append(g_term.cursor_right);
    } else {
      s = go(g_term.column_address, x, -1);
    }
  } else {
    // With y below -1, x is taken as the row, not the column.
    s = go(g_term.row_address, -1, x);
  }
  // Only addressing with x of 0 or more gets here; the @(-n) strings returned earlier leave the
  // pause flag as it was.
  pausing_off();
  return scratch_str(s);
}

KQ_EXPORT void tinfo_puts(int length, const char *text, FILE *stream, int speed) {
  if (text == nullptr || stream == nullptr) return;
  // A speed code outside the table gives a rate of 0, so delays are removed from the output
  // without any padding.
  const double rate = speed >= 0 && speed < 16 ? velmora::kCharsPerMs[speed] : 0;
  for (int i = 0; i < length;) {
    if (text[i] == '$' && i + 1 < length && text[i + 1] == '<') {
      // "$<" digits ["." digit] ">": a delay in milliseconds.
      int j = i + 2;
      double ms = 0;
      bool digits = false;
      while (j < length && text[j] >= '0' && text[j] <= '9') {
        ms = ms * 10 + (text[j++] - '0');
        digits = true;
      }
      // One decimal digit is accepted. With two, the closing ">" is not found where expected and
      // the sequence is written out as ordinary text.
      if (digits && j < length && text[j] == '.' && j + 1 < length && text[j + 1] >= '0' &&
          text[j + 1] <= '9') {
        ms += (text[j + 1] - '0') / 10.0;
        j += 2;
      }
      if (digits && j < length && text[j] == '>') {
        // The delay becomes a number of zero bytes, rounded up: "$<2.5>" at speed code 13, one
        // character per millisecond, sends 3. The small subtraction stops a rounding error just
        // above a whole number from adding a byte.
        long nuls = static_cast<long>(std::ceil(ms * rate - 1e-9));
        for (long k = 0; k < nuls; ++k)
          std::fputc(0, stream);
        i = j + 1;
        continue;
      }
    }
    std::fputc(static_cast<unsigned char>(text[i]), stream);
    ++i;
  }
}

KQ_EXPORT STR terminfo_array(int mode) {
  using namespace velmora;
  const TINFO *t = ::Terminfo;
  std::string out = t != nullptr && t->names != nullptr ? t->names : "";
  for (const Field &f : array_order()) {
    // The delimiter is added even when the field turns out empty, so each capability keeps its
    // position in the array.
    out += static_cast<char>(AM);
    switch (f.kind) {
    case 'B': {
      bool on = t != nullptr && t->booleans[f.index] != 0;
      out += mode == 0 ? (on ? "1" : "0") : (on ? "Y" : "N");
      break;
    }
    case 'N': {
      int v = t != nullptr ? t->numbers[f.index] : -1;
      // An absent number shows as -1 in mode 0 and as an empty field in other modes.
      if (v >= 0)
        out += std::to_string(v);
      else if (mode == 0)
        out += "-1";
      break;
    }
    default:
      if (t != nullptr && t->strings[f.index] != nullptr)
        out += mode == 0 ? std::string(t->strings[f.index]) : source_notation(t->strings[f.index]);
      break;
    }
  }
  // The result has its own allocation instead of scratch space, and passes to the caller with a
  // length and no terminator.
  auto *b = static_cast<unsigned char *>(KQmalloc(out.size()));
  std::memcpy(b, out.data(), out.size());
  return STR{static_cast<int32_t>(out.size()), b};
}

} // extern "C"
