// PROC output commands: O (a text on the terminal), T (terminal output
// with cursor control and one repeated group), TRON and TROFF, and L
// (printer lines, headings, line feeds, page eject, channel switch).
#include "proc_internal.h"

#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/print.h"
#include "velmora/strtext.h"
#include "velmora/terminal_caps.h"
#include "velmora/vdesc.h"

#include <cctype>

namespace velmora::command::proc {
namespace {

// Repeats of a T group in all.
constexpr int kGroupRepeats = 3;
// Heading tokens of L: the page number and the date and time.
constexpr char kPageToken = '^', kDateToken = '\\';

void puts0(std::string_view s) {
  if (!s.empty()) Pputs(0, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
}

void print_on(int channel, std::string_view s) {
  if (!s.empty())
    Pprint(channel, static_cast<int>(s.size()), reinterpret_cast<const unsigned char *>(s.data()));
}

// Copies a counted string that may have no data: a null pointer or a length of 0 or less gives an
// empty string, which puts0 then drops.
std::string text_of(STR s) {
  return s.data && s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), s.length)
                                : std::string();
}

// Splits an element list (T and L) from p to the line end: quoted texts
// must be closed, a parenthesised element runs to its ")", a reference's
// conversion part must be closed by its own character; a list that ends
// with a comma is refused.
std::vector<std::string> elements(Run &r, size_t p, size_t start) {
  std::vector<std::string> out;
  for (;;) {
    skip_blanks(r, p);
    if (r.at_end(p)) {
      // With out filled, this point is reached only after a comma, so the list ended with one.
      // With out still empty the list has no elements, which is accepted.
      if (!out.empty()) illegal(r, start); // an empty last element
      return out;
    }
    const size_t b = p;
    const unsigned char c = r.at(p);
    if (c == '"' || c == '(') {
      const unsigned char closing = c == '"' ? '"' : ')';
      ++p;
      while (!r.at_end(p) && r.at(p) != closing)
        ++p;
      if (r.at_end(p)) illegal(r, start);
      ++p;
    } else {
      // A plain element runs to the next comma, but the conversion part of a reference is stepped
      // over as a unit, so a comma in it does not split: %1:MD2,:,B gives %1:MD2,: and B.
      while (!r.at_end(p) && r.at(p) != ',') {
        const unsigned char x = r.at(p);
        if (is_ref_start(c) && (x == ':' || x == ';')) {
          size_t z = p + 1;
          while (!r.at_end(z) && r.at(z) != x)
            ++z;
          if (r.at_end(z)) illegal(r, start);
          p = z;
        }
        ++p;
      }
    }
    // Two commas in a row put an empty string in the list. Its e[0] reads as a zero byte, which
    // cmd_t ignores and cmd_l refuses.
    out.emplace_back(reinterpret_cast<const char *>(r.text->data) + b, p - b);
    skip_blanks(r, p);
    if (r.at_end(p)) return out;
    if (r.at(p) != ',') illegal(r, start);
    ++p;
  }
}

// A reference element's text: the conversion part's closing character is
// not part of the code.
std::string element_value(Level &lv, const std::string &e) {
  return ref_conv(lv, e);
}

} // namespace

// Takes the text after the O as it stands, blanks included and references unevaluated. A last + is
// removed and holds back the line end: OName:+ shows Name: and leaves the cursor behind it.
Flow cmd_o(Run &r) {
  std::string text = r.rest(r.pos + 1);
  r.pos = r.line_end(r.pos);
  const bool plus = !text.empty() && text.back() == '+';
  if (plus) text.pop_back();
  show(text, !plus);
  return Flow::NextLine;
}

Flow cmd_t(Run &r) {
  Level &lv = *r.lv;
  const size_t start = r.pos;
  if (std::toupper(r.at(r.pos + 1)) == 'R') {
    // TRON, TR ON, TROFF, TR OFF.
    size_t p = r.pos + 2;
    skip_blanks(r, p);
    const int a = std::toupper(r.at(p)), b = std::toupper(r.at(p + 1));
    // The flag belongs to the level: push_level copies it into a nested level, and a change made
    // there is gone when that level ends.
    if (a == 'O' && b == 'N')
      lv.trace = true;
    else if (a == 'O' && b == 'F')
      lv.trace = false;
    else
      illegal(r, start);
    r.pos = r.line_end(r.pos);
    return Flow::NextLine;
  }
  if (!is_blank(r.at(r.pos + 1))) illegal(r, start);
  // The whole list is split before the first element prints, so a malformed list stops the command
  // without partial output.
  const std::vector<std::string> els = elements(r, r.pos + 1, start);
  r.pos = r.line_end(r.pos);
  // A PQN PROC ends the line by default and a PQ PROC does not; a + element anywhere in the list
  // turns the line end off.
  bool line_end = lv.pqn;
  int counter = kGroupRepeats;
  long group = -1;
  bool group_spent = false;
  for (size_t i = 0; i < els.size(); ++i) {
    const std::string &e = els[i];
    const unsigned char c = static_cast<unsigned char>(e[0]);
    // The number of an In, Xhh or Sn element (references resolved).
    auto arg = [&]() { return ref_resolve(lv, std::string_view(e).substr(1)); };
    if (c == '"') {
      print_on(0, std::string_view(e).substr(1, e.size() - 2));
    } else if (c == '(') {
      const std::string inner = e.substr(1, e.size() - 2);
      const size_t comma = inner.find(',');
      // The forms become cursor calls: (5) is cursor(5, -1), (,7) is cursor(7, -2) and (5,10) is
      // cursor(5, 10). A negative first number sends 0 as the second argument, so (-3) and (-3,4)
      // both become cursor(-3, 0).
      if (comma == std::string::npos) {
        const int32_t col = to_int(ref_resolve(lv, inner));
        puts0(text_of(cursor(col, col < 0 ? 0 : -1)));
      } else if (comma == 0) {
        puts0(text_of(cursor(to_int(ref_resolve(lv, inner.substr(1))), -2)));
      } else {
        const int32_t col = to_int(ref_resolve(lv, inner.substr(0, comma)));
        const int32_t row = to_int(ref_resolve(lv, inner.substr(comma + 1)));
        puts0(text_of(cursor(col, col < 0 ? 0 : row)));
      }
    } else if (is_ref_start(c)) {
      print_on(0, element_value(lv, e));
    } else {
      switch (std::toupper(c)) {
      case 'B': {
        const vdesc &v = ATvar[AT_SYS_BELL];
        if (v.type == VD_STRING && v.w1.data) puts0(text_of(STR{v.w0.len, v.w1.data}));
        break;
      }
      case 'C':
        if (::Terminfo && ::Terminfo->strings[TI_S_CLEAR_SCREEN])
          puts0(::Terminfo->strings[TI_S_CLEAR_SCREEN]);
        if (Pctrl[0].pchan) Pctrl[0].pchan->lines = 0;
        break;
      case 'D':
        kqsleep(1);
        break;
      case 'I': {
        // Just the low byte is kept: I65 sends A and I256 a zero byte, which the explicit length
        // of 1 lets through.
        const char byte = static_cast<char>(to_int(arg()));
        puts0(std::string_view(&byte, 1));
        break;
      }
      case 'X': {
        int32_t status = 0;
        std::string hex = arg();
        // xtd turns the hex digits into decimal text, which to_int then reads: X1B gives 27, sent
        // as one byte.
        const std::string dec = text_of(xtd(
            STR{static_cast<int32_t>(hex.size()), reinterpret_cast<unsigned char *>(hex.data())}, &status));
        const char byte = static_cast<char>(to_int(dec));
        puts0(std::string_view(&byte, 1));
        break;
      }
      case 'S': {
        const int32_t n = to_int(arg());
        if (n > 0) print_on(0, std::string(static_cast<size_t>(n), ' '));
        break;
      }
      case 'T':
        if (group_spent || group >= 0) illegal(r, start); // one group a command
        group = static_cast<long>(i);
        break;
      case 'L':
        if (group < 0) illegal(r, start); // no group start
        if (--counter != 0) {
          // The loop's ++i moves on to the element after the T; landing on the T itself would be
          // refused as a second group. From 3 the counter goes 2, 1, 0: two jumps back, three
          // passes in all.
          i = static_cast<size_t>(group);
        } else {
          group = -1;
          group_spent = true;
        }
        break;
      case 'U':
        if (::Terminfo && ::Terminfo->strings[TI_S_CURSOR_UP]) puts0(::Terminfo->strings[TI_S_CURSOR_UP]);
        break;
      case '+':
        line_end = false;
        break;
      default:
        break; // ignored
      }
    }
  }
  if (line_end)
    Pcrlf(0);
  else
    Pflush(0);
  return Flow::NextLine;
}

Flow cmd_l(Run &r) {
  Level &lv = *r.lv;
  const size_t start = r.pos;
  size_t p = r.pos + 1;
  skip_blanks(r, p);
  const int c = std::toupper(r.at(p));
  if (c == 'E' || c == 'N' || c == 'C') {
    if (!r.at_end(p + 1)) illegal(r, start);
    r.pos = r.line_end(r.pos);
    if (c == 'E') Peject(r.lchan);
    // lchan lives in the Run that proc_run builds for each call, so LN sends the later L output of
    // this call to channel 0 and does not reach the next call.
    if (c == 'N') r.lchan = 0;
    if (c == 'C') Pclose(r.lchan);
    return Flow::NextLine;
  }
  bool heading = false;
  if (c == 'H' && std::toupper(r.at(p + 1)) == 'D' && std::toupper(r.at(p + 2)) == 'R') {
    size_t q = p + 3;
    skip_blanks(r, q);
    if (r.at(q) == ',') {
      heading = true;
      p = q + 1;
    }
  }
  if (!heading && !r.at_end(p)) {
    // Line feeds: a number, or a reference whose value is all digits.
    size_t comma = p;
    while (!r.at_end(comma) && r.at(comma) != ',')
      ++comma;
    const std::string first(reinterpret_cast<const char *>(r.text->data) + p, comma - p);
    std::string value =
        std::isdigit(r.at(p)) || is_ref_start(r.at(p)) ? ref_resolve(lv, first) : std::string();
    bool digits = !value.empty();
    for (const char d : value)
      digits = digits && std::isdigit(static_cast<unsigned char>(d));
    // A count may open the list: L2,"A" feeds two lines and then prints A. A reference counts only
    // if its value is all digits; with TOTAL in field 3, L%3 goes on to the element list and
    // prints TOTAL.
    if (digits) {
      for (int32_t n = to_int(value); n > 0; --n)
        Pcrlf(r.lchan);
      if (r.at_end(comma)) {
        r.pos = r.line_end(r.pos);
        return Flow::NextLine;
      }
      p = comma + 1;
    }
  }
  const std::vector<std::string> els = elements(r, p, start);
  r.pos = r.line_end(r.pos);
  std::string line;
  line.reserve(256);
  bool line_end = true;
  for (const std::string &e : els) {
    const unsigned char x = static_cast<unsigned char>(e[0]);
    if (x == '"') {
      line += e.substr(1, e.size() - 2);
    } else if (x == '(') {
      const int32_t col = std::max(to_int(ref_resolve(lv, e.substr(1, e.size() - 2))), 1);
      line.resize(static_cast<size_t>(col - 1), ' ');
    } else if (is_ref_start(x)) {
      // ref_resolve leaves text that merely resembles a reference as it stands, so %ABC prints as
      // %ABC here, whereas T hands its element straight to ref_conv.
      line += ref_resolve(lv, e);
    } else if (e == "+" && !heading) {
      line_end = false;
    } else if (heading && (e == "P" || e == "p")) {
      line += kPageToken;
    } else if (heading && (e == "T" || e == "t")) {
      line += kDateToken;
    } else if (heading && (e == "Z" || e == "z")) {
      Popen(r.lchan);
    } else {
      illegal(r, start);
    }
  }
  if (heading) {
    Phfset(r.lchan, 1, static_cast<int>(line.size()), reinterpret_cast<const unsigned char *>(line.data()), 0,
           0);
  } else if (!line.empty()) {
    // An empty line sends nothing, not even a line end: a bare L, or L%4 with field 4 empty,
    // prints nothing.
    print_on(r.lchan, line);
    if (line_end)
      Pcrlf(r.lchan);
    else
      Pflush(r.lchan);
  }
  return Flow::NextLine;
}

} // namespace velmora::command::proc
