// PROC buffer commands: A, B, BO, D, F, H, the input commands IH, IP, IN,
// IS, IB*, IT, + and -, S, SP, SS, STON, STOFF, RI, RO, MV, MVA and MVD.
// They take the PROC's arguments from the invoking sentence, ask the
// user for more, and build the sentence and the stack that P runs.
#include "proc_internal.h"

#include "velmora/conv.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/terminal_input.h"

#include <algorithm>
#include <cctype>
#include <cstring>

extern "C" {
// Runs the PROC commands that edit a level's parameter buffers: two inputs, of which active_in
// picks one, and two outputs, picked by active_out, where 0 is the sentence and 1 the stack.
// Parameters are separated by marks, and lv.ip is the byte offset in the active input at which the
// next command reads or writes. A handler parses its own text from r.pos, changes the level, moves
// r.pos to the line end and returns Flow::NextLine; F and R pass some of their forms to other
// handlers. Code that replaces or switches an input must also reset lv.ip, since the old offset
// means nothing in the new text.
extern char Prompt[64];
STR MTread(int unit, int *failed);
}

namespace velmora::command::proc {
namespace {

// Input flags of the answers of IP, IN and IS: none, so that stacked DATA
// lines are taken first (docs/decisions.md).
constexpr int kAnswerFlags = 0;

// A new counted string holding s, for the routines that free their input.
STR owned(const std::string &s) {
  // The caller hands this buffer to a routine that frees it, so it has to come from KQmalloc and
  // cannot point into the string.
  auto *d = static_cast<unsigned char *>(KQmalloc(s.size()));
  if (!s.empty()) std::memcpy(d, s.data(), s.size());
  return STR{static_cast<int32_t>(s.size()), d};
}

// True for empty text as well, so a caller that treats "no text" differently from "only blanks"
// has to test for empty first, as IH does.
bool all_blank(std::string_view t) {
  for (const char c : t)
    if (!is_blank(static_cast<unsigned char>(c))) return false;
  return true;
}

// Reads an answer for IP, IN and IS with the prompt in force.
std::string ask(unsigned char prompt_char) {
  // A prompt character given here stays in force: it is stored in the session when KQC_PROCPRMT is
  // on and in the global Prompt otherwise. A later command with no character of its own
  // (prompt_char 0) shows the stored one again.
  Session &ss = session();
  const bool proc_prompt = tunable_on(KQC_PROCPRMT);
  if (prompt_char) {
    if (proc_prompt) {
      ss.prompt = prompt_char;
    } else {
      Prompt[0] = static_cast<char>(prompt_char);
      Prompt[1] = '\0';
    }
  }
  const int shown = proc_prompt ? ss.prompt : static_cast<unsigned char>(Prompt[0]);
  const STR a = input(shown, 0, kAnswerFlags);
  // A null or zero-length answer becomes an empty string, which IP then handles as a case of its
  // own.
  return a.data && a.length > 0 ? std::string(reinterpret_cast<const char *>(a.data), a.length) : "";
}

} // namespace

// Copies one input parameter to the active output. a_param yields the text, the surrounding
// character c (AM unless it sets another) and the offset the text came from.
Flow cmd_a(Run &r) {
  Level &lv = *r.lv;
  unsigned char c = AM;
  size_t start = std::string::npos;
  const std::string text = a_param(lv, r.rest(r.pos + 1), &c, &start);
  r.pos = r.line_end(r.pos);
  if (text.empty()) return Flow::NextLine;
  std::string &in = lv.input();
  // The input pointer moves only when a_param reports an offset. It lands after the copied text
  // and steps over one following mark, so that a second A takes the next parameter.
  if (start != std::string::npos) {
    lv.ip = start + text.size();
    if (lv.ip < in.size() && static_cast<unsigned char>(in[lv.ip]) >= lv.threshold) ++lv.ip;
  }
  // The stack receives the bare text, with no surrounding character and no treatment of
  // semicolons.
  if (lv.active_out == 1) {
    lv.out[1] += text;
    return Flow::NextLine;
  }
  std::string &out = lv.out[0];
  const bool c_delim = c >= lv.threshold;
  // A backslash means no surrounding character. A mark is put in front only when the output is
  // non-empty and does not already end in one, which avoids an accidental empty parameter; a
  // character such as a quote is written every time.
  if (c != '\\' && (!c_delim || (!out.empty() && static_cast<unsigned char>(out.back()) < lv.threshold)))
    out += static_cast<char>(c);
  for (const char ch : text) {
    // A semicolon splits the text into two parameters. With a quote as c, A;B becomes 'A''B', the
    // second quote opening the next item; with a mark, one character is enough to separate them.
    if (ch == ';') {
      out += static_cast<char>(c);
      if (!c_delim) out += static_cast<char>(c);
    } else {
      out += ch;
    }
  }
  if (c != '\\') out += static_cast<char>(c);
  return Flow::NextLine;
}

Flow cmd_b(Run &r) {
  Level &lv = *r.lv;
  const size_t start = r.pos;
  if (std::toupper(r.at(r.pos + 1)) == 'O') {
    // BO: the last parameter of the active output buffer goes.
    std::string &out = lv.output();
    if (!out.empty()) {
      // A trailing mark stands for an empty last parameter, so only the mark goes: with ^ as the
      // mark, "A^B^" becomes "A^B". Otherwise the last text goes together with the mark before it:
      // "A^B" becomes "A", and a lone "A" becomes empty.
      if (static_cast<unsigned char>(out.back()) >= lv.threshold) {
        out.pop_back();
      } else {
        size_t i = out.size();
        while (i > 0 && static_cast<unsigned char>(out[i - 1]) < lv.threshold)
          --i;
        out.resize(i == 0 ? 0 : i - 1);
      }
    }
    r.pos = r.line_end(r.pos);
    return Flow::NextLine;
  }
  if (!r.at_end(r.pos + 1)) illegal(r, start);
  const std::string &in = lv.input();
  size_t p = std::min(lv.ip, in.size());
  auto is_mark = [&](size_t i) { return static_cast<unsigned char>(in[i]) >= lv.threshold; };
  // With ^ as the mark and "AB^CD^EF", an offset of 6 (the E) first steps to 5, then runs back to
  // 3, the start of CD. An offset of 7 is inside EF and only goes back to 6. At offset 0 nothing
  // moves.
  if (p > 0 && is_mark(p - 1)) --p; // at a parameter start: into the one before
  while (p > 0 && !is_mark(p - 1))
    --p;
  lv.ip = p;
  r.pos = r.line_end(r.pos);
  return Flow::NextLine;
}

// Shows the current parameter, a numbered one, or one whose number comes from a reference; number
// 0 shows the whole active input. A trailing "+" is removed first, so that it is not parsed as
// part of the operand, and is passed on to show.
Flow cmd_d(Run &r) {
  Level &lv = *r.lv;
  std::string rest = r.rest(r.pos + 1);
  r.pos = r.line_end(r.pos);
  const bool plus = !rest.empty() && rest.back() == '+';
  if (plus) rest.pop_back();
  std::string text;
  size_t limit = 999999;
  // A ",n" cuts the text to n characters, and a negative n counts as 0. D2,3 on an input whose
  // second parameter is CDEFG shows CDE.
  auto take_limit = [&](size_t at) {
    if (at < rest.size() && rest[at] == ',')
      limit = static_cast<size_t>(std::max(0, to_int(rest.substr(at + 1))));
  };
  const unsigned char c = rest.empty() ? 0 : static_cast<unsigned char>(rest[0]);
  if (rest.empty() || c == ',') {
    text = cur_param(lv);
    take_limit(0);
  } else if (std::isdigit(c)) {
    size_t e = 0;
    while (e < rest.size() && std::isdigit(static_cast<unsigned char>(rest[e])))
      ++e;
    const int32_t n = to_int(rest.substr(0, e));
    text = n == 0 ? lv.input() : field_of(lv.input(), n);
    take_limit(e);
  } else if (is_ref_start(c)) {
    // The value of the reference is itself used as a parameter number; it is not the text that is
    // shown.
    const int32_t n = to_int(ref_conv(lv, rest));
    text = n == 0 ? lv.input() : field_of(lv.input(), n);
  }
  if (text.size() > limit) text.resize(limit);
  show(text, !plus);
  return Flow::NextLine;
}

// The character after F selects file, arithmetic or fast-read commands, which are handled
// elsewhere. Only a bare F moves the input pointer, to just after the next AM or, when there is
// none, to the end of the input.
Flow cmd_f(Run &r) {
  const unsigned char c = r.at(r.pos + 1);
  if (c == '-') return cmd_file(r);
  if (c == ';') return cmd_arith(r);
  if (std::toupper(c) == 'B') return cmd_fast_read(r);
  if (!r.at_end(r.pos + 1)) illegal(r, r.pos);
  Level &lv = *r.lv;
  const std::string &in = lv.input();
  const size_t fm = in.find(static_cast<char>(AM), std::min(lv.ip, in.size()));
  lv.ip = fm == std::string::npos ? in.size() : fm + 1;
  r.pos = r.line_end(r.pos);
  return Flow::NextLine;
}

Flow cmd_h(Run &r) {
  Level &lv = *r.lv;
  std::string text = r.rest(r.pos + 1);
  r.pos = r.line_end(r.pos);
  // References are resolved before the test for "<", so a "<" that comes from a resolved value is
  // treated like one written in the line.
  if (lv.pqn) text = ref_resolve(lv, text);
  // On the stack, a final "<" ends the stacked line and becomes a newline, while a final "<<" is
  // dropped so that the next H continues the same line.
  if (lv.active_out == 1 && !text.empty() && text.back() == '<') {
    if (text.size() >= 2 && text[text.size() - 2] == '<')
      text.resize(text.size() - 2);
    else
      text.back() = '\n';
  }
  // The quote state is kept per output and passed by address, so switching between the sentence
  // and the stack does not mix up their open quotes.
  split_append(lv, lv.output(), nullptr, &lv.quote[lv.active_out], text);
  return Flow::NextLine;
}

// Handles input from the line itself (IH), from the user (IP, IN, IS) and from tape (IT). The B
// forms set whole, which is passed on when the text is stored; B is not accepted with IT.
Flow cmd_i(Run &r) {
  Level &lv = *r.lv;
  const size_t start = r.pos;
  size_t p = r.pos + 1;
  bool whole = false;
  int letter = std::toupper(r.at(p));
  if (letter == 'B') {
    letter = r.at(p + 1); // upper case only after IB
    if (letter != 'H' && letter != 'N' && letter != 'S' && letter != 'P') illegal(r, start);
    whole = true;
    ++p;
  }
  ++p; // past the command letter
  switch (letter) {
  case 'H': {
    std::string text = r.rest(p);
    r.pos = r.line_end(r.pos);
    // Without pqn, text made only of blanks is stored as an empty value with put_param's last flag
    // set, while an IH with no text at all takes the ordinary path.
    if (!lv.pqn) {
      if (!text.empty() && all_blank(text))
        put_param(lv, "", true, true);
      else
        put_param(lv, text, whole, false);
      return Flow::NextLine;
    }
    text = ref_resolve(lv, text);
    if (text == "\\") {
      put_param(lv, "", true, false);
    } else if (text == " \\") {
      std::string &in = lv.input();
      const size_t ip = std::min(lv.ip, in.size());
      // At the start of a parameter a mark is inserted in front of it and the pointer stays put,
      // so it now addresses a new empty parameter: "A^B" at offset 2 becomes "A^^B".
      if (ip == 0 || static_cast<unsigned char>(in[ip - 1]) >= lv.threshold)
        in.insert(ip, 1, static_cast<char>(AM));
      else
        put_param(lv, std::string(1, static_cast<char>(AM)), true, false);
    } else {
      put_param(lv, text, whole, false);
    }
    return Flow::NextLine;
  }
  case 'P':
  case 'N':
  case 'S': {
    // IPB is accepted as another spelling of IBP. When whole is already set, a following B is left
    // alone and becomes the prompt character.
    if (letter == 'P' && !whole && std::toupper(r.at(p)) == 'B' && !r.at_end(p)) {
      whole = true;
      ++p;
    }
    unsigned char pc = 0;
    if (!r.at_end(p) && r.at(p) != 0) pc = r.at(p++);
    const std::string target = r.rest(p);
    r.pos = r.line_end(r.pos);
    const std::string answer = ask(pc);
    if (letter == 'P') {
      // Without pqn, an empty answer to IP leaves the parameter as it was; with pqn it is stored
      // as an empty value.
      if (!lv.pqn && answer.empty()) return Flow::NextLine;
      if (!target.empty() && is_ref_start(static_cast<unsigned char>(target[0])))
        ref_put(lv, ref_parse(lv, target), answer, whole);
      else
        put_param(lv, answer, whole, false);
    } else {
      // The second input has to be selected, emptied and rewound before put_param runs, because
      // put_param works on the level's current input. IN and IS therefore discard any earlier
      // secondary input.
      lv.active_in = 1;
      lv.in[1].clear();
      lv.ip = 0;
      put_param(lv, answer, whole, false);
    }
    return Flow::NextLine;
  }
  case 'T': {
    int options = 0;
    while (!r.at_end(p) && !is_blank(r.at(p))) {
      const unsigned char o = r.at(p++);
      if (o == 'A')
        options |= 1;
      else if (o == 'C')
        options |= 2;
      else
        illegal(r, start);
    }
    skip_blanks(r, p);
    const int32_t unit = to_int(r.rest(p));
    r.pos = r.line_end(r.pos);
    int failed = 0;
    // The options travel in the hundreds of the unit number: A adds 100 and C adds 200, so ITC 3
    // reads unit 203. The input is replaced only after the read has succeeded.
    const STR rec = MTread(unit + 100 * options, &failed);
    if (failed) fail_os(KQMSG_TAPE_READ);
    lv.in[0] = take(rec);
    lv.active_in = 0;
    lv.ip = 0;
    return Flow::NextLine;
  }
  default:
    illegal(r, start);
  }
}

// Adds to or subtracts from the current parameter and writes the result back at the same width
// where it fits.
Flow cmd_plus_minus(Run &r) {
  Level &lv = *r.lv;
  const bool add = r.at(r.pos) == '+';
  const int32_t n = to_int(r.rest(r.pos + 1));
  r.pos = r.line_end(r.pos);
  const std::string cur = cur_param(lv);
  const uint32_t a = static_cast<uint32_t>(to_int(cur));
  // The sum is done in unsigned arithmetic so that overflow wraps round and is not undefined. The
  // next line widens to 64 bits because the lowest 32-bit value has no positive counterpart.
  const int32_t v = static_cast<int32_t>(add ? a + static_cast<uint32_t>(n) : a - static_cast<uint32_t>(n));
  std::string digits = std::to_string(v < 0 ? -static_cast<int64_t>(v) : static_cast<int64_t>(v));
  const size_t width = cur.size() - (v < 0 ? 1 : 0);
  // Zeros keep the old width, with the sign counted in: 007 plus 5 gives 012, and 100 minus 105
  // gives -05. A longer result simply grows, so 99 plus 1 gives 100. The test also keeps width
  // from being used when the parameter was empty and the subtraction above wrapped.
  if ((v < 0 ? 1 : 0) + digits.size() < cur.size()) digits.insert(0, width - digits.size(), '0');
  put_param(lv, (v < 0 ? "-" : "") + digits, true, false);
  return Flow::NextLine;
}

Flow cmd_s(Run &r) {
  Level &lv = *r.lv;
  const size_t start = r.pos;
  const unsigned char c = r.at(r.pos + 1);
  const int cu = std::toupper(c);
  if (c == '(') {
    // S( takes a character column counted from 1, not a parameter number. Values below 1 count as
    // 1, and a column past the end stops at the end of the input.
    const int32_t n = std::max(to_int(r.rest(r.pos + 2)), 1);
    lv.ip = std::min(static_cast<size_t>(n - 1), lv.input().size());
  } else if (cu == 'P' || cu == 'S') {
    // Choosing an input always rewinds it, even when it was already the active one.
    lv.active_in = cu == 'P' ? 0 : 1;
    lv.ip = 0;
  } else if (cu == 'T') {
    size_t p = r.pos + 2;
    skip_blanks(r, p);
    const int o = std::toupper(r.at(p)), n1 = std::toupper(r.at(p + 1)), n2 = std::toupper(r.at(p + 2));
    if (o == 'O' && n1 == 'N')
      lv.active_out = 1;
    else if (o == 'O' && n1 == 'F' && n2 == 'F')
      lv.active_out = 0;
    else
      illegal(r, start);
  } else {
    const int32_t n = std::max(to_int(ref_resolve(lv, r.rest(r.pos + 1))), 1);
    std::string &in = lv.input();
    size_t at = 0;
    for (int32_t f = 1; f < n; ++f) {
      const size_t fm = in.find(static_cast<char>(AM), at);
      if (fm == std::string::npos) {
        // Moving past the last parameter creates the missing ones. S5 on "A^B" appends three
        // marks, giving "A^B^^^", and the pointer ends at offset 6, the empty fifth parameter.
        in.append(static_cast<size_t>(n - f), static_cast<char>(AM));
        at = in.size();
        break;
      }
      at = fm + 1;
    }
    lv.ip = at;
  }
  r.pos = r.line_end(r.pos);
  return Flow::NextLine;
}

// RTN and RSUB go to their own handlers and RO resets the outputs. What remains is RI, which cuts
// the primary input whichever one is active, then clears the secondary input and leaves the
// primary active with the pointer at its end.
Flow cmd_r(Run &r) {
  Level &lv = *r.lv;
  const size_t start = r.pos;
  const int c = std::toupper(r.at(r.pos + 1));
  if (c == 'T') return cmd_rtn(r);
  if (c == 'S') return cmd_rsub(r);
  if (c == 'O') {
    lv.reset_outputs();
    r.pos = r.line_end(r.pos);
    return Flow::NextLine;
  }
  if (c != 'I') illegal(r, start);
  const size_t p = r.pos + 2;
  std::string &in = lv.in[0];
  if (r.at_end(p)) {
    in.clear();
  } else if (r.at(p) == '(') {
    const int32_t n = std::max(to_int(r.rest(p + 1)), 1);
    // RI(n keeps the first n-1 characters; when the input is no longer than that, nothing is cut.
    if (static_cast<size_t>(n - 1) < in.size()) in.resize(static_cast<size_t>(n - 1));
  } else if (std::isdigit(r.at(p))) {
    const int32_t n = to_int(r.rest(p));
    if (n <= 1) {
      in.clear();
    } else {
      // Keep parameters 1 to n-1; pad so that parameter n exists.
      size_t at = 0;
      int32_t f = 1;
      for (; f < n; ++f) {
        const size_t fm = in.find(static_cast<char>(AM), at);
        if (fm == std::string::npos) break;
        at = fm + 1;
      }
      if (f < n) {
        in.append(static_cast<size_t>(n - f), static_cast<char>(AM));
      } else {
        // Here at is the start of parameter n, so the cut also takes the mark before it: RI3 on
        // "A^B^C" leaves "A^B". With KQC_PROCRCMD on, that mark is put back, and the pointer then
        // stands at an empty third parameter.
        in.resize(at - 1);
        if (tunable_on(KQC_PROCRCMD)) in += static_cast<char>(AM);
      }
    }
  } else {
    illegal(r, start);
  }
  lv.in[1].clear();
  lv.active_in = 0;
  lv.ip = in.size();
  r.pos = r.line_end(r.pos);
  return Flow::NextLine;
}

// MV writes a list of sources into consecutive fields of a target, while MVA and MVD change one
// value inside a field. Edits go to a work copy that is stored at the end, so the sources still
// read the old buffers: moving fields 2 and 1 of "A^B" into fields 1 and 2 gives "B^A".
Flow cmd_mv(Run &r) {
  Level &lv = *r.lv;
  const size_t start = r.pos;
  const int third = r.at(r.pos + 2);
  if (third == 'A' || third == 'D') {
    // MVA and MVD: add or remove one value of a multi-valued field.
    size_t p = r.pos + 3;
    skip_blanks(r, p);
    size_t e = p;
    while (!r.at_end(e) && !is_blank(r.at(e)))
      ++e;
    const std::string target(reinterpret_cast<const char *>(r.text->data) + p, e - p);
    skip_blanks(r, e);
    const std::string value = ref_resolve(lv, r.rest(e));
    r.pos = r.line_end(r.pos);
    const Ref ref = ref_parse(lv, target);
    std::string cur = ref_get(lv, ref);
    int32_t position = 0;
    // When the value is not found, position still tells where it belongs in the order, and MVA
    // inserts it there. Adding a value that is present or deleting one that is absent changes
    // nothing.
    const bool found = locate(view(value), view(cur), 1, 1, 0, 1, "A", &position) != 0;
    if (third == 'A' && !found) {
      ref_put(lv, ref, take(dyn_insert(owned(cur), 1, position, 0, view(value))), true);
    } else if (third == 'D' && found) {
      ref_put(lv, ref, take(dyn_delete(owned(cur), 1, position, 0)), true);
    }
    return Flow::NextLine;
  }
  if (!is_blank(r.at(r.pos + 2))) illegal(r, start);
  size_t p = r.pos + 2;
  skip_blanks(r, p);
  size_t e = p;
  while (!r.at_end(e) && !is_blank(r.at(e)))
    ++e;
  const Ref ref = ref_parse(lv, std::string(reinterpret_cast<const char *>(r.text->data) + p, e - p));
  if (ref.kind == RefKind::Literal) fail(KQMSG_PROC_MOVE_TARGET);
  // The work copy.
  std::string rec, id, work;
  bool on_id = false;
  switch (ref.kind) {
  case RefKind::Input:
    work = lv.input();
    break;
  case RefKind::Output:
    work = lv.output();
    break;
  case RefKind::FileBuffer:
    rec = lv.files[ref.number].record;
    id = lv.files[ref.number].id;
    // Field 0 of a file buffer is the record's id, which is edited separately from the record
    // itself.
    on_id = ref.field == 0;
    work = on_id ? id : rec;
    break;
  default:
    break;
  }
  // The offset of the mark before the target field, or -1 when the text is edited from its start.
  // For field 3 of "A^B^C" it is 3. Missing fields are first padded with marks: "A" becomes "A^^"
  // and the position is 2.
  long position = -1;
  if (ref.field >= 2) {
    size_t at = 0;
    for (int32_t f = 1; f < ref.field; ++f) {
      const size_t fm = work.find(static_cast<char>(AM), at);
      if (fm == std::string::npos) {
        work.append(static_cast<size_t>(ref.field - f), static_cast<char>(AM));
        at = work.size();
        break;
      }
      at = fm + 1;
    }
    position = static_cast<long>(at) - 1;
  }
  // The sources.
  skip_blanks(r, e);
  size_t q = e;
  Edit mode = Edit::Replace;
  std::optional<Ref> last_ref;
  bool any = false;
  for (;;) {
    if (r.at_end(q) || r.at(q) == 0) illegal(r, start); // no source, or a comma at the end
    const unsigned char c = r.at(q);
    bool was_ref = false;
    if (is_ref_start(c)) {
      size_t s = q;
      size_t conv = std::string::npos;
      while (!r.at_end(q) && r.at(q) != ',' && r.at(q) != '*') {
        if (r.at(q) == ':' || r.at(q) == ';') {
          const unsigned char sep = r.at(q);
          conv = q;
          size_t z = q + 1;
          while (!r.at_end(z) && r.at(z) != sep)
            ++z;
          if (r.at_end(z)) illegal(r, start);
          q = z + 1;
          break;
        }
        ++q;
      }
      const size_t ref_end = conv == std::string::npos ? q : conv;
      const Ref src =
          ref_parse(lv, std::string(reinterpret_cast<const char *>(r.text->data) + s, ref_end - s));
      field_edit(lv, work, position, ref_get(lv, src), mode);
      last_ref = src;
      was_ref = true;
    } else if (c == '"' || c == '\'' || c == '\\') {
      size_t z = q + 1;
      while (!r.at_end(z) && r.at(z) != c)
        ++z;
      // A literal with no closing delimiter is accepted and runs to the end of the line.
      field_edit(lv, work, position,
                 std::string(reinterpret_cast<const char *>(r.text->data) + q + 1, z - q - 1), mode);
      q = r.at_end(z) ? z : z + 1;
    } else if (c == '_') {
      field_edit(lv, work, position, "", Edit::Truncate);
      ++q;
    } else if (c == ',') {
      // A comma where a source is expected skips a target field and leaves its content as it is.
      field_edit(lv, work, position, "", Edit::Next);
      mode = Edit::Replace;
      ++q;
      any = true;
      continue;
    } else if (c == '*' && last_ref) {
      ++q;
      size_t z = q;
      while (!r.at_end(z) && std::isdigit(r.at(z)))
        ++z;
      Ref src = *last_ref;
      // After a comma, "*n" copies the n fields that follow the last reference: with field 1 as
      // that reference, *3 takes fields 2, 3 and 4. The reference is copied first, so last_ref
      // itself does not advance.
      if (z > q) {
        const int32_t k = to_int(std::string(reinterpret_cast<const char *>(r.text->data) + q, z - q));
        for (int32_t i = 0; i < k; ++i) {
          ++src.field;
          field_edit(lv, work, position, ref_get(lv, src), Edit::Replace);
        }
      } else {
        // Every further field of the source, then the rest is cut.
        const std::string whole = src.kind == RefKind::Input        ? lv.input()
                                  : src.kind == RefKind::Output     ? lv.output()
                                  : src.kind == RefKind::FileBuffer ? lv.files[src.number].record
                                                                    : std::string();
        // The field count is the number of marks plus one, except that empty text has none. When
        // the last reference was already the final field, nothing is copied and only the cut below
        // takes place.
        const int32_t fields =
            whole.empty()
                ? 0
                : static_cast<int32_t>(std::count(whole.begin(), whole.end(), static_cast<char>(AM))) + 1;
        while (++src.field <= fields)
          field_edit(lv, work, position, field_of(whole, src.field), Edit::Replace);
        field_edit(lv, work, position, "", Edit::Truncate);
      }
      q = z;
    } else {
      illegal(r, start);
    }
    any = true;
    (void)was_ref;
    // The separator.
    if (r.at_end(q) || r.at(q) == 0) break;
    if (r.at(q) == ',') {
      mode = Edit::Replace;
      // The first source has filled the id, so the id is put aside and the following sources go
      // into the record from its first field.
      if (ref.kind == RefKind::FileBuffer && on_id) {
        id = work;
        work = rec;
        on_id = false;
        position = -1;
      }
      ++q;
    } else if (r.at(q) == '*') {
      // After "*", the next reference or literal is edited in with Edit::Insert; a comma sets the
      // mode back to Edit::Replace.
      mode = Edit::Insert;
      ++q;
    } else {
      illegal(r, start);
    }
  }
  if (!any) illegal(r, start);
  r.pos = r.line_end(r.pos);
  // The work text back into the target.
  switch (ref.kind) {
  case RefKind::Input: {
    lv.input() = work;
    // Afterwards the input pointer stands at the start of the target field, not behind the last
    // field written.
    size_t at = 0;
    for (int32_t f = 1; f < std::max(ref.field, 1); ++f) {
      const size_t fm = lv.input().find(static_cast<char>(AM), at);
      if (fm == std::string::npos) break;
      at = fm + 1;
    }
    lv.ip = at;
    break;
  }
  case RefKind::Output:
    lv.output() = work;
    break;
  case RefKind::FileBuffer:
    if (on_id)
      id = work;
    else
      rec = work;
    // Both parts are stored whichever was being edited last, since one MV can change the id and
    // the record together.
    lv.files[ref.number].id = id;
    lv.files[ref.number].record = rec;
    break;
  case RefKind::SelectList:
    ref_put(lv, ref, work, true);
    break;
  default:
    break;
  }
  return Flow::NextLine;
}

} // namespace velmora::command::proc
