// PROC file-buffer commands (F-OPEN, F-READ, F-UREAD, F-WRITE, F-DELETE,
// F-CLEAR, F-FREE), the fast reads FB and FBU into file buffer 0, and the
// integer arithmetic of F;. A read that finds nothing, and an open that
// fails, run the PROC's next line (its error branch); success skips it.
#include "proc_internal.h"

#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/kqlock.h"

#include <cctype>
#include <vector>

extern "C" int getkey(const char *word);

namespace velmora::command::proc {
namespace {

// The lock request of an update-locked read: the read latch with READU.
constexpr int kUpdateLockRead = LK_READ | LK_READU;
// Status bits of a locked read.
constexpr int kStatNotFound = 1, kStatLockedByOther = 2;
// Values the F; stack holds.
constexpr size_t kStackMax = 64;

// p stops on the blank or line end after the word; at the line end the result is empty. No closing
// character is recognised here, unlike in read_file_part.
std::string word_at(const Run &r, size_t &p) {
  skip_blanks(r, p);
  const size_t b = p;
  while (!r.at_end(p) && !is_blank(r.at(p)))
    ++p;
  return std::string(reinterpret_cast<const char *>(r.text->data) + b, p - b);
}

// Reads the buffer's record under its id; true when found. With lock, the
// read takes an update lock and waits in one-second steps while another
// process holds it.
bool read_record(FileBuffer &fb, bool lock) {
  int status = 0;
  STR rec{0, nullptr};
  if (lock) {
    // There is no limit on the wait: the loop ends only when the status no longer reports another
    // holder. Status is reset on each try, so an old bit cannot keep it going.
    for (;;) {
      status = 0;
      rec = DBReadLock(fb.fd.get(), view(fb.id), &status, kUpdateLockRead, 1);
      if (!(status & kStatLockedByOther)) break;
      // The result of a refused try is thrown away, and take frees whatever memory came with it.
      take(rec);
      kqsleep(1);
    }
  } else {
    rec = DBread(fb.fd.get(), view(fb.id), &status);
  }
  fb.record = take(rec);
  // Any non-zero status counts as not found, and the record is emptied so that no partial text
  // stays in the buffer.
  if (status & kStatNotFound || status != 0) {
    fb.record.clear();
    return false;
  }
  return true;
}

// Flow after a read or an open: skip the next line on success.
Flow branch(Run &r, bool ok) {
  if (ok)
    skip_next_line(r);
  else
    r.pos = r.line_end(r.pos);
  return Flow::NextLine;
}

} // namespace

Flow cmd_file(Run &r) {
  Level &lv = *r.lv;
  const size_t start = r.pos;
  size_t p = r.pos + 2;
  // Only the first letter after "F-" selects the command; the rest of the word is skipped unread,
  // so F-R works like F-READ.
  const int letter = std::toupper(r.at(p));
  while (!r.at_end(p) && !is_blank(r.at(p)))
    ++p;
  const std::string number = word_at(r, p);
  const int32_t n = to_int(number);
  skip_blanks(r, p);
  // F-FREE accepts 0, meaning all buffers. The other commands take 1 to 9, which keeps buffer 0
  // for the fast reads.
  const int32_t lowest = letter == 'F' ? 0 : 1;
  // A missing number is refused separately, so a bare F-FREE is not taken as 0 and does not
  // release everything.
  if (number.empty() || n < lowest || n > 9) fail(KQMSG_PROC_FILE_BUFFER_NUMBER, number.c_str());
  FileBuffer &fb = lv.files[n];
  auto need_fd = [&]() {
    if (!fb.fd) fail(KQMSG_PROC_NO_DESCRIPTOR, number.c_str());
  };
  switch (letter) {
  case 'O': {
    // The old file is closed first because open_into overwrites the pointer without closing.
    fb.close();
    size_t q = p;
    std::string first = word_at(r, q);
    std::string prefix;
    size_t after = q;
    skip_blanks(r, after);
    // A second word means that the first must be DICT or PDICT. In "F-OPEN 1 DICT SALES" p moves
    // to SALES; with one word p stays on it and it is the file.
    if (!r.at_end(after)) {
      const int key = getkey(first.c_str());
      if (key != 20 && key != 204) illegal(r, start);
      prefix = key == 20 ? "DICT" : "PDICT";
      p = after;
    }
    const std::string file = ref_resolve(lv, r.rest(p));
    return branch(r, open_into(fb.fd, prefix, file));
  }
  case 'R':
  case 'U': {
    need_fd();
    // The id stays in the buffer because F-WRITE and F-DELETE name no record and use the one
    // stored here.
    fb.id = ref_resolve(lv, r.rest(p));
    fb.record.clear();
    return branch(r, read_record(fb, letter == 'U'));
  }
  case 'W': {
    need_fd();
    int status = 0;
    if (DBwrite(fb.fd.get(), view(fb.id), view(fb.record), 0, &status) != 0) fail(KQMSG_PROC_WRITE_FAILED);
    break;
  }
  case 'D':
    need_fd();
    DBdelete(fb.fd.get(), view(fb.id), 0);
    break;
  case 'C':
    // Only the buffer's text and id are emptied; the file stays open and its records are
    // untouched.
    fb.record.clear();
    fb.id.clear();
    break;
  case 'F':
    // Number 0 clears the locks of each buffer with an open file, while another number releases
    // the single record named on the line.
    if (n == 0) {
      for (FileBuffer &f : lv.files)
        if (f.fd && f.fd->fd_mf.mf_path) DBclrlock(f.fd->fd_mf.mf_path, 0, nullptr);
    } else {
      need_fd();
      const std::string id = ref_resolve(lv, r.rest(p));
      DBrelease(fb.fd.get(), view(id));
    }
    break;
  default:
    illegal(r, start);
  }
  // Commands without an error branch end here; opens and reads have already returned through
  // branch.
  r.pos = r.line_end(r.pos);
  return Flow::NextLine;
}

Flow cmd_fast_read(Run &r) {
  Level &lv = *r.lv;
  const size_t start = r.pos;
  size_t p = r.pos + 2;
  const bool lock = std::toupper(r.at(p)) == 'U';
  if (lock) ++p;
  // The byte after FB or FBU is checked before blanks are skipped, so a longer word such as "FBX"
  // is illegal.
  if (!is_blank(r.at(p)) && r.at(p) != '(') illegal(r, start);
  skip_blanks(r, p);
  if (r.at(p) != '(') illegal(r, start);
  ++p;
  std::string prefix, file;
  read_file_part(r, p, ')', prefix, file);
  FileBuffer &fb = lv.files[0];
  fb.close();
  // A file that does not open takes the same route as a missing record: the next line runs as the
  // error branch.
  if (!open_into(fb.fd, prefix, file)) {
    r.pos = r.line_end(r.pos);
    return Flow::NextLine;
  }
  skip_blanks(r, p);
  const size_t b = p;
  while (!r.at_end(p) && !is_blank(r.at(p)) && r.at(p) != ')')
    ++p;
  std::string item(reinterpret_cast<const char *>(r.text->data) + b, p - b);
  // A second word before ")" is illegal, but a line that ends without the ")" is accepted.
  if (!r.at_end(p) && r.at(p) != ')') illegal(r, start);
  if (item.empty())
    item = cur_param(lv);
  else if (is_ref_start(static_cast<unsigned char>(item[0])))
    item = ref_conv(lv, item);
  fb.id = item;
  fb.record.clear();
  return branch(r, read_record(fb, lock));
}

// The elements between semicolons work on a stack, operands before operators. "F;10;3;-;?P" pushes
// 10 and 3, replaces them with 7 and stores "7" in the current parameter. Values left on the stack
// at the end are dropped.
Flow cmd_arith(Run &r) {
  Level &lv = *r.lv;
  const size_t start = r.pos;
  const std::string text = r.rest(r.pos + 2);
  // The position moves on at once, since text is already a copy; start is kept for reporting an
  // illegal element.
  r.pos = r.line_end(r.pos);
  std::vector<int32_t> stack;
  auto push = [&](int32_t v) {
    if (stack.size() >= kStackMax) illegal(r, start); // the stack is full
    stack.push_back(v);
  };
  auto pop = [&]() {
    if (stack.empty()) illegal(r, start); // too few values
    const int32_t v = stack.back();
    stack.pop_back();
    return v;
  };
  size_t b = 0;
  for (;;) {
    const size_t e = text.find(';', b);
    const std::string el = text.substr(b, e == std::string::npos ? std::string::npos : e - b);
    // Two semicolons in a row, or one at the end of the line, give an empty element and are
    // illegal.
    if (el.empty()) illegal(r, start);
    const unsigned char c = static_cast<unsigned char>(el[0]);
    if (std::isdigit(c)) {
      push(to_int(el));
    } else if (is_ref_start(c)) {
      push(to_int(ref_conv(lv, el)));
    } else if ((c == 'C' || c == 'c') && el.size() > 1) {
      // The C form is the way to write a negative constant: "C-5" pushes -5, whereas "-5" is
      // longer than an operator and is illegal.
      push(to_int(el.substr(1)));
    } else if (el.size() == 1 && std::string_view("+-*/R{").find(static_cast<char>(std::toupper(c))) !=
                                     std::string_view::npos) {
      // The top value is the right operand, so 10;3;/ gives 3 and 10;3;R gives 1.
      const int32_t y = pop(), x = pop();
      // Working in 64 bits keeps each result exact, including the lowest 32-bit value divided by
      // -1.
      const int64_t a = x, d = y;
      int64_t v = 0;
      switch (std::toupper(c)) {
      case '+':
        v = a + d;
        break;
      case '-':
        v = a - d;
        break;
      case '*':
        v = a * d;
        break;
      case '/':
      case 'R':
        if (d == 0) illegal(r, start); // division by zero is refused
        v = std::toupper(c) == '/' ? a / d : a % d;
        break;
      default: // {
        // The two values go back in exchanged order: 10 and 3, with 3 on top, become 3 and 10,
        // with 10 on top.
        push(y);
        push(x);
        break;
      }
      // Only the low 32 bits are kept, so 2147483647 plus 1 wraps to -2147483648. The exchange has
      // already pushed its values and is left out.
      if (c != '{') push(static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))));
    } else if (c == '?' && el.size() > 1) {
      // Storing removes the value from the stack, so a result needed twice has to be fetched again
      // from where it was put.
      const std::string value = std::to_string(pop());
      if (el == "?P" || el == "?p")
        put_param(lv, value, true, false);
      else if (is_ref_start(static_cast<unsigned char>(el[1])))
        ref_put(lv, ref_parse(lv, el.substr(1)), value, true);
      else
        illegal(r, start);
    } else {
      illegal(r, start);
    }
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return Flow::NextLine;
}

} // namespace velmora::command::proc
