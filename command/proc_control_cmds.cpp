// PROC control commands: IF and IFN, G/GO/GOTO with the mark forms, GOSUB
// and "[]" with RSUB, RTN, M, X, Q, the PROC transfer "(" and call "[",
// and the user exit U.
#include "proc_internal.h"

#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/numbers.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

#include <cctype>
#include <cmath>
#include <cstring>

extern "C" {
int getkey(const char *word);
}

namespace velmora::command::proc {
namespace {

// These are the values getkey gives for DICT and PDICT. cmd_file compares with the same two
// numbers written as literals, so a change in the keyword table has to reach both places.
constexpr int kKeywordDict = 20, kKeywordPdict = 204;
// Longest user-exit name after its "$".
constexpr size_t kExitNameMax = 255;

// An empty or reversed range gives an empty string, so callers need not check that a word was
// found.
std::string bytes(const Run &r, size_t b, size_t e) {
  return e > b ? std::string(reinterpret_cast<const char *>(r.text->data) + b, e - b) : std::string();
}

// The text of @SYSTEM.RETURN.CODE.
std::string return_code_text() {
  const vdesc &v = ATvar[AT_SYSTEM_RETURN_CODE];
  if (v.type == VD_STRING)
    return v.w1.data && v.w0.len > 0 ? std::string(reinterpret_cast<const char *>(v.w1.data), v.w0.len) : "";
  // Any type other than string, integer or double gives an empty text.
  double d = v.type == VD_INTEGER ? v.w0.ival : v.type == VD_DOUBLE ? v.w0.dval : 0;
  if (v.type != VD_INTEGER && v.type != VD_DOUBLE) return {};
  // Whole numbers print without decimals, so a double 3.0 gives "3", while 2.5 falls through to
  // to_string and gives "2.500000".
  if (d == std::floor(d) && std::fabs(d) < 1e15) return std::to_string(static_cast<int64_t>(d));
  return std::to_string(d);
}

bool first_value_not_negative(const std::string &t) {
  // Only the text before the first value or field mark counts: "-1", a value mark and "5" is
  // tested as -1 and gives false.
  const size_t e = t.find_first_of("\xFD\xFE");
  const std::string first = t.substr(0, e);
  unsigned char *stop = nullptr;
  std::string f = first;
  return stf(view(f), &stop) >= 0;
}

// Goes back to a frame's return position and skips n-1 further lines.
void return_to(Run &r, size_t return_pos, int32_t n) {
  // Counts of 1 and below behave alike and stop at the end of the calling line. A count of 3
  // passes two more lines, so the main loop goes on with the third line after the call.
  r.pos = r.line_end(return_pos);
  for (int32_t i = 1; i < n && r.pos < r.size(); ++i)
    r.pos = r.line_end(r.pos + 1);
}

// A label text to its target: the flow after the jump.
Flow jump(Run &r, const std::string &label_text) {
  // References and A-forms only supply the label number and fall through to find_label. B and F go
  // to a mark and return at once. A label is followed by a command on its own line, hence RunHere;
  // a mark has nothing after it, hence NextLine.
  Level &lv = *r.lv;
  std::string text = label_text;
  const unsigned char c = text.empty() ? 0 : static_cast<unsigned char>(text[0]);
  if (is_ref_start(c)) {
    text = ref_conv(lv, text);
  } else if (c == 'A' || c == 'a') {
    text = a_param(lv, std::string_view(text).substr(1), nullptr, nullptr);
  } else if (c == 'B' || c == 'b') {
    if (!r.mark) fail(KQMSG_PROC_NO_MARK);
    lv.threshold = AM;
    r.pos = *r.mark;
    return Flow::NextLine;
  } else if (c == 'F' || c == 'f') {
    // The threshold goes back to AM before the scan, so that value marks stop counting as line
    // ends and the search steps by whole lines.
    lv.threshold = AM;
    size_t p = r.line_end(r.pos);
    // The search starts on the line after the current one. Label digits and blanks are passed over
    // and the M must stand alone: "10 M" is a mark, "MV" is not.
    while (p < r.size()) {
      ++p;
      while (p < r.size() && std::isdigit(r.text->data[p]))
        ++p;
      skip_blanks(r, p);
      if (std::toupper(r.at(p)) == 'M' && r.at_end(p + 1)) {
        // The mark found becomes the current one, so a later GO B comes back to it.
        r.mark = p + 1;
        r.pos = p + 1;
        return Flow::NextLine;
      }
      p = r.line_end(p);
    }
    fail(KQMSG_PROC_NO_FORWARD_MARK);
  }
  r.pos = find_label(r, to_int(text));
  return Flow::RunHere;
}

// The labels of a GO line from p: the k-th of several, or the last.
std::string pick_label(Run &r, size_t p) {
  // mvindex is the position of the operand that the last successful IF with "=" matched. With
  // labels 10, 20 and 30, an index of 2 picks 20; an index of 0 or 4 picks the last one, 30. An
  // empty line still yields one empty label, so back() has an element.
  skip_blanks(r, p);
  const std::string all = r.rest(p);
  std::vector<std::string> labels;
  for (size_t b = 0;;) {
    const size_t e = all.find(static_cast<char>(VM), b);
    labels.push_back(all.substr(b, e == std::string::npos ? std::string::npos : e - b));
    if (e == std::string::npos) break;
    b = e + 1;
  }
  const int k = r.mvindex;
  // The index serves one jump only; left set, it would steer the next GO that lists several
  // labels.
  r.mvindex = 0;
  return k >= 1 && static_cast<size_t>(k) <= labels.size() ? labels[static_cast<size_t>(k - 1)]
                                                           : labels.back();
}

// Reads the item word of "(" and "[" and FB: up to a blank, a tab or close.
std::string read_item(Run &r, size_t &p, unsigned char close) {
  Level &lv = *r.lv;
  skip_blanks(r, p);
  const size_t b = p;
  while (!r.at_end(p) && !is_blank(r.at(p)) && r.at(p) != close)
    ++p;
  const std::string word = bytes(r, b, p);
  // With no item word the current input parameter names the item.
  if (word.empty()) return cur_param(lv);
  if (is_ref_start(static_cast<unsigned char>(word[0]))) return ref_conv(lv, word);
  return word;
}

// Reads the record named by a "(" or "[" command; the label after it (or
// -1) through label.
std::string read_target(Run &r, unsigned char close, std::string &item, int &label) {
  // The parts are read strictly in line order, each call moving p on for the next: file part,
  // item, closing character, label. In "(DICT SALES X) 20" they are DICT, SALES, X and 20.
  size_t p = r.pos + 1;
  std::string prefix, file;
  read_file_part(r, p, close, prefix, file);
  item = read_item(r, p, close);
  skip_blanks(r, p);
  if (r.at(p) == close) ++p;
  skip_blanks(r, p);
  const std::string l = r.rest(p);
  label = l.empty() ? -1 : to_int(l);
  std::unique_ptr<fdesc> fd;
  if (!open_into(fd, prefix, file)) fail(KQMSG_PROC_FILE_NOT_OPENED, prefix.c_str(), file.c_str());
  int status = 0;
  const STR rec = DBread(fd.get(), view(item), &status);
  // The file is closed and the record copied and freed before status is tested, because fail
  // unwinds from here and would leave both behind.
  DBclose(fd.get());
  std::string out =
      rec.data && rec.length > 0 ? std::string(reinterpret_cast<const char *>(rec.data), rec.length) : "";
  if (rec.data && rec.length > 0) KQfree(rec.data);
  if (status != 0) fail(KQMSG_PROC_ITEM_MISSING, item.c_str(), file.c_str());
  return out;
}

// Only the first two bytes are tested, in either case, so PQN records pass as well.
bool is_proc(const std::string &rec) {
  return rec.size() >= 2 && std::toupper(static_cast<unsigned char>(rec[0])) == 'P' &&
         std::toupper(static_cast<unsigned char>(rec[1])) == 'Q';
}

// The bytes come from KQmalloc because the holders of these strings release them with KQfree. The
// caller owns the result.
STR new_str(const std::string &s) {
  auto *d = static_cast<unsigned char *>(KQmalloc(s.size()));
  if (!s.empty()) std::memcpy(d, s.data(), s.size());
  return STR{static_cast<int32_t>(s.size()), d};
}

} // namespace

// pos is left just after the file name, where callers go on to read the item. The name may be a
// reference, since it goes through ref_resolve; the DICT or PDICT word must be literal.
void read_file_part(Run &r, size_t &pos, unsigned char close, std::string &prefix, std::string &file) {
  Level &lv = *r.lv;
  auto word = [&]() {
    skip_blanks(r, pos);
    const size_t b = pos;
    while (!r.at_end(pos) && !is_blank(r.at(pos)) && r.at(pos) != close)
      ++pos;
    return bytes(r, b, pos);
  };
  std::string w = word();
  const int key = getkey(w.c_str());
  prefix.clear();
  if (key == kKeywordDict || key == kKeywordPdict) {
    prefix = key == kKeywordDict ? "DICT" : "PDICT";
    w = word();
  }
  file = ref_resolve(lv, w);
}

bool open_into(std::unique_ptr<fdesc> &fd, const std::string &prefix, const std::string &file) {
  // Assigning here drops a descriptor that fd already holds without calling DBclose, so a caller
  // that reuses a buffer closes it first.
  fd = std::make_unique<fdesc>();
  std::memset(fd.get(), 0, sizeof(fdesc));
  if (DBopenfile(fd.get(), static_cast<int>(prefix.size()), prefix.c_str(), static_cast<int>(file.size()),
                 file.c_str()) == 0)
    return true;
  // An empty pointer is what marks a buffer as not open, and the file commands test for exactly
  // that.
  fd.reset();
  return false;
}

// The line is taken apart from left to right: an optional N, an optional "#" for absence, the
// value word, then an operator with its operand. When the test holds, r.pos is left on the command
// that follows and RunHere runs it; that command may be another IF.
Flow cmd_if(Run &r) {
  Level &lv = *r.lv;
  const size_t start = r.pos;
  size_t p = r.pos + 2;
  bool numeric = false;
  if (std::toupper(r.at(p)) == 'N') {
    numeric = true;
    ++p;
  } else if (!is_blank(r.at(p))) {
    illegal(r, start);
  }
  skip_blanks(r, p);
  bool absent = false;
  // A "#" before a digit or a reference character belongs to the value word, as in "#3". Before
  // anything else it asks whether the value is absent.
  if (r.at(p) == '#') {
    const unsigned char n = r.at(p + 1);
    if (!is_ref_start(n) && !std::isdigit(n)) {
      absent = true;
      ++p;
      skip_blanks(r, p);
    }
  }
  // The value word.
  auto ends_value = [&](size_t q) {
    const unsigned char c = r.at(q);
    return r.at_end(q) || is_blank(c) || std::strchr("=<>[]#", c) != nullptr;
  };
  const size_t vb = p;
  // The first byte is taken without a test, because a value such as "#3" begins with a character
  // that would otherwise end the word at once.
  if (!r.at_end(p)) ++p;
  while (!ends_value(p))
    ++p;
  const std::string word = bytes(r, vb, p);
  const unsigned char k = word.empty() ? 0 : static_cast<unsigned char>(word[0]);
  std::string value;
  bool is_e = false;
  if (k == 'A' || k == 'a') {
    size_t at = std::string::npos;
    value = a_param(lv, std::string_view(word).substr(1), nullptr, &at);
    // Testing an A-form also moves the input pointer to the parameter tested. When the form finds
    // no text, at stays npos and the pointer keeps its place.
    if (at != std::string::npos) lv.ip = at;
  } else if ((k == 'E' || k == 'e') && word.size() == 1) {
    value = return_code_text();
    is_e = true;
  } else if ((k == 'S' || k == 's') && word.size() > 1 && std::isdigit(static_cast<unsigned char>(word[1]))) {
    const int32_t n = to_int(word.substr(1));
    if (n < 0 || n > 10) illegal(r, start);
    // A ready list becomes "1" and any other an empty text, so the tests below treat list
    // readiness like a parameter that is present or absent.
    value = select_ready(n) ? "1" : "";
  } else if (is_ref_start(k)) {
    value = ref_conv(lv, word);
  } else {
    illegal(r, start);
  }
  // The operator and its operand.
  skip_blanks(r, p);
  unsigned char op = 0;
  std::string operand;
  // at_end is tested before strchr because at() gives 0 past the text, and strchr would find that
  // 0 as the end of its own string.
  if (!absent && !r.at_end(p) && std::strchr("=#<>[]", r.at(p)) != nullptr) {
    op = r.at(p++);
    skip_blanks(r, p);
    const size_t ob = p;
    while (!r.at_end(p) && !is_blank(r.at(p))) {
      const unsigned char c = r.at(p);
      // Quoted or parenthesised text may hold blanks, so the scan jumps to its closing character:
      // in = "NEW YORK" GO 10 the operand is "NEW YORK" with its quotes. An opener with no partner
      // on the line counts as an ordinary byte.
      if (c == '"' || c == '\'' || c == '\\' || c == '(') {
        const unsigned char closing = c == '(' ? ')' : c;
        size_t z = p + 1;
        while (!r.at_end(z) && r.at(z) != closing)
          ++z;
        if (!r.at_end(z)) {
          p = z + 1;
          continue;
        }
      }
      ++p;
    }
    operand = bytes(r, ob, p);
  }
  bool holds = false;
  if (absent) {
    holds = is_e ? value.empty() || first_value_not_negative(value) : value.empty();
  } else if (op == 0) {
    holds = is_e ? !value.empty() && first_value_not_negative(value) : !value.empty();
  } else if (op == '=' || op == '#') {
    int index = 0;
    // For E the arguments are swapped: the operand is the value looked for, and the return code is
    // the list it is looked for in.
    const int hit = is_e ? match_index(lv, operand, value, numeric, &index)
                         : match_index(lv, value, operand, numeric, &index);
    holds = op == '=' ? hit != 0 : hit == 0;
    // Only a match through "=" leaves an index for pick_label. If the second of three operands
    // matches, a following GO with labels 10, 20 and 30 goes to 20.
    if (op == '=' && hit != 0 && index > 0) r.mvindex = index;
  } else {
    std::string o = ref_resolve(lv, operand);
    int cmp = 0;
    if (numeric) {
      unsigned char *stop = nullptr;
      const double a = stf(view(value), &stop), b = stf(view(o), &stop);
      cmp = a < b ? -1 : a > b ? 1 : 0;
    } else {
      // Quotes are removed only for the text comparison, and the length test keeps a lone quote
      // character from being taken as a pair.
      if (o.size() >= 2 && (o[0] == '"' || o[0] == '\'' || o[0] == '\\') && o.back() == o[0])
        o = o.substr(1, o.size() - 2);
      cmp = STRcmp(view(value), view(o));
    }
    // "[" means less or equal and "]" greater or equal, so with IFN the values 5 and 5 satisfy
    // both, but neither "<" nor ">".
    holds = op == '<' ? cmp < 0 : op == '>' ? cmp > 0 : op == '[' ? cmp <= 0 : cmp >= 0;
  }
  if (!holds) {
    // The line end is searched from the IF itself, so the command it guards is skipped along with
    // the test.
    r.pos = r.line_end(r.pos);
    return Flow::NextLine;
  }
  skip_blanks(r, p);
  r.pos = p;
  return Flow::RunHere;
}

Flow cmd_go(Run &r) {
  const size_t start = r.pos;
  const unsigned char c1 = r.at(r.pos + 1);
  size_t p;
  // G and GO need a blank before the label, so "GO10" is illegal. GOTO needs none: "GOTO10" and
  // "GOTO 10" both reach label 10.
  if (is_blank(c1)) {
    p = r.pos + 1;
  } else if (std::toupper(c1) == 'O') {
    const int c2 = std::toupper(r.at(r.pos + 2));
    if (is_blank(r.at(r.pos + 2))) {
      p = r.pos + 2;
    } else if (c2 == 'T' && std::toupper(r.at(r.pos + 3)) == 'O') {
      p = r.pos + 4;
    } else if (c2 == 'S') {
      if (std::toupper(r.at(r.pos + 3)) != 'U' || std::toupper(r.at(r.pos + 4)) != 'B') illegal(r, start);
      // r.pos still points at the G here, which cmd_gosub relies on to work out the return
      // position.
      return cmd_gosub(r, r.pos + 5);
    } else {
      illegal(r, start);
    }
  } else {
    illegal(r, start);
  }
  return jump(r, pick_label(r, p));
}

Flow cmd_gosub(Run &r, size_t label_pos) {
  Level &lv = *r.lv;
  size_t ret = r.pos;
  if (lv.threshold == VM) {
    // With the threshold at VM one line holds several commands split by value marks. The return
    // position moves to the end of the whole line, which in PQN mode may also be a subvalue mark.
    while (ret < r.size() && r.text->data[ret] < AM && !(lv.pqn && r.text->data[ret] == SVM))
      ++ret;
  }
  lv.frames.push_back(Frame{ret, FrameKind::Local});
  return jump(r, pick_label(r, label_pos));
}

Flow cmd_rsub(Run &r) {
  Level &lv = *r.lv;
  size_t p = r.pos + 4;
  skip_blanks(r, p);
  const int32_t n = to_int(r.rest(p));
  // Without a local frame on top RSUB does nothing and the next line runs. An External frame
  // belongs to a "[" call and is left for cmd_call to pop.
  if (lv.frames.empty() || lv.frames.back().kind != FrameKind::Local) {
    r.pos = r.line_end(r.pos);
    return Flow::NextLine;
  }
  const size_t ret = lv.frames.back().return_pos;
  lv.frames.pop_back();
  // The threshold must be AM before return_to, whose count is in whole lines.
  lv.threshold = AM;
  return_to(r, ret, n);
  return Flow::NextLine;
}

Flow cmd_rtn(Run &r) {
  size_t p = r.pos + 3;
  skip_blanks(r, p);
  // The count travels through the session because a Flow value has no room for a number.
  session().return_count = to_int(r.rest(p));
  return Flow::Leave;
}

Flow cmd_m(Run &r) {
  if (!r.at_end(r.pos + 1)) illegal(r, r.pos);
  // The mark is the position after the M, the same form that a forward jump stores, so both can be
  // resumed with NextLine.
  r.mark = r.pos + 1;
  r.pos = r.pos + 1;
  return Flow::NextLine;
}

namespace {

void print_leave_text(Run &r) {
  std::string text = r.rest(r.pos + 1);
  // A final "+" holds back the line end: "XDone+" prints "Done" and leaves the cursor on the line.
  // "X+" prints nothing at all, since show is not called for an empty text.
  const bool plus = !text.empty() && text.back() == '+';
  if (plus) text.pop_back();
  if (!text.empty()) show(text, !plus);
}

} // namespace

Flow cmd_x(Run &r) {
  Level &lv = *r.lv;
  print_leave_text(r);
  // Inside a local subroutine X acts as RSUB with a count of 1; elsewhere it leaves this call.
  if (!lv.frames.empty() && lv.frames.back().kind == FrameKind::Local) {
    const size_t ret = lv.frames.back().return_pos;
    lv.frames.pop_back();
    lv.threshold = AM;
    return_to(r, ret, 1);
    return Flow::NextLine;
  }
  return Flow::Leave;
}

Flow cmd_q(Run &r) {
  print_leave_text(r);
  fatal_error(KQMSG_ABANDON_PROC);
}

// A PROC target replaces the running text within the same level, so buffers and frames carry over.
// Any other record is handed back, with the item name as the new sentence.
Flow cmd_transfer(Run &r) {
  Session &ss = session();
  std::string item;
  int label = -1;
  const std::string rec = read_target(r, ')', item, label);
  if (!is_proc(rec)) {
    if (ss.transfer.data && ss.transfer.length > 0) KQfree(ss.transfer.data);
    // The record is kept in the session because the caller reads it through handback after this
    // function has ended.
    ss.transfer = new_str(rec);
    if (r.sentence->data && r.sentence->length > 0) KQfree(r.sentence->data);
    *r.sentence = new_str(item);
    *r.handback = &ss.transfer;
    return Flow::HandBack;
  }
  // Item, label and record are copies by now, so nothing still reads from the text being freed.
  if (r.text->data && r.text->length > 0) KQfree(r.text->data);
  *r.text = new_str(rec);
  // The mode comes before the label search because PQN makes subvalue marks end a line as well.
  set_mode(r);
  if (label >= 0) {
    r.pos = find_label(r, label);
    return Flow::RunHere;
  }
  // NextLine from position 0 passes over the first line, which holds the PQ.
  r.pos = 0;
  return Flow::NextLine;
}

namespace {

// Frees a counted string however the scope ends.
struct OwnedRecord {
  STR s{0, nullptr};
  ~OwnedRecord() {
    if (s.data && s.length > 0) KQfree(s.data);
  }
};

} // namespace

Flow cmd_call(Run &r) {
  Level &lv = *r.lv;
  if (r.at(r.pos + 1) == ']') return cmd_gosub(r, r.pos + 2);
  std::string item;
  int label = -1;
  const std::string rec = read_target(r, ']', item, label);
  if (!is_proc(rec)) {
    // Not a PROC: the record runs as a VOC record.
    const int code = catch_fatal(LAYER_PROC, [&] {
      OwnedRecord s;
      s.s = new_str(rec);
      clexec(&s.s, 1);
    });
    clear_channel_bits();
    if (code == KQMSG_PROC_HANDED_BACK && Proc_handback.record.data != nullptr) return take_handback(r);
    // KQMSG_ABANDON is absorbed and the PROC goes on with its next line. Other codes clear the
    // waiting DATA input and are raised again.
    if (code != 0 && code != KQMSG_ABANDON) {
      DATAclear();
      fatal_error(code);
    }
    r.pos = r.line_end(r.pos);
    return Flow::NextLine;
  }
  // This frame is External so that RSUB and X, which pop only Local frames, leave it alone while
  // it is on top.
  lv.frames.push_back(Frame{r.pos, FrameKind::External});
  int32_t count = 0;
  {
    OwnedRecord callee;
    callee.s = new_str(rec);
    count = proc_run(&callee.s, r.sentence, r.handback, 0, label);
  }
  // The called PROC may have run out and freed both output buffers; they are made usable again
  // before any command here writes to them.
  if (lv.outputs_freed) {
    lv.reset_outputs();
    lv.outputs_freed = false;
  }
  if (*r.handback != nullptr) return Flow::HandBack;
  const size_t ret = lv.frames.back().return_pos;
  lv.frames.pop_back();
  lv.threshold = AM;
  // The callee's count works as in RSUB: with 2, one line after the "[" line is skipped.
  return_to(r, ret, count);
  return Flow::NextLine;
}

Flow cmd_u(Run &r) {
  const std::string name = "$" + r.rest(r.pos + 1);
  // The "$" is not counted, so 255 bytes after the U pass and 256 are illegal.
  if (name.size() - 1 > kExitNameMax) illegal(r, r.pos);
  run_user_exit(r, name);
  return Flow::NextLine;
}

} // namespace velmora::command::proc
