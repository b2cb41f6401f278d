// The error-message formatter behind ERRMSG and PRINTERR: a record of the
// "ERRMSG" file (or of a file the program names) read as a stream of
// format codes builds lines as wide as the terminal, printed on the
// terminal channel.
//
// Codes (a letter, case ignored; letters other than E and H may be
// followed by "(" n ")"; E and H take the rest of their field as text):
//   A  the next argument left-justified in n positions (cut to n)
//   R  the next argument right-justified in n positions (cut to n)
//   D  today's date ("D"); T the time now ("MTS"); both cut to n
//   E  "[" the message id "]", then the rest of the field as H does
//   H  the rest of the field; a final "+" ends the message without a line end
//   L  prints the line so far and n line ends (1 by default)
//   S  moves to column n (from 0) of the line
//   X  skips an argument
// Without n, or with n beyond the room left, A and R copy what fits.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "terminal_statements.h"
#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dynarray.h"
#include "velmora/print.h"

namespace velmora::basic {

namespace {

const char kErrmsgFile[] = "ERRMSG";
const char kNullId[] = "NULL";

// The "ERRMSG" file, opened once and kept open for the life of the process
// (the descriptor stays reachable, with the path it owns, until exit).
fdesc *errmsg_file() {
  static fdesc file{};
  if (file.fd_isopen) return &file;
  if (DBopenfile(&file, 0, "", static_cast<int>(sizeof kErrmsgFile - 1), kErrmsgFile) != 0) return nullptr;
  return &file;
}

// The arguments of a message: operands taken as the codes ask for them, or
// the fields of the message array.
class Arguments {
public:
  explicit Arguments(std::vector<vdesc *> operands) : operands_(std::move(operands)) {}
  explicit Arguments(std::vector<std::string> fields) : fields_(std::move(fields)), from_fields_(true) {}
  bool left() const { return next_ < (from_fields_ ? fields_.size() : operands_.size()); }
  // The next argument (empty when none is left); false after a deferred
  // error.
  bool take(std::string &out) {
    out.clear();
    if (!left()) return true;
    if (from_fields_) {
      out = fields_[next_++];
      return true;
    }
    Text t;
    if (!printed_text(operands_[next_++], t)) return false;
    out = text_string(t.str());
    return true;
  }
  void skip() {
    if (left()) ++next_;
  }

private:
  std::vector<vdesc *> operands_;
  std::vector<std::string> fields_;
  bool from_fields_ = false;
  size_t next_ = 0;
};

// The line being built: blanks as wide as the terminal, written from pos.
struct Line {
  std::string buf;
  size_t pos = 0;
  explicit Line(int width) : buf(static_cast<size_t>(std::max(width, 1)), ' ') {}
  size_t room() const { return buf.size() - pos; }
  void put(const std::string &s) {
    const size_t n = std::min(s.size(), room());
    buf.replace(pos, n, s, 0, n);
    pos += n;
  }
  void print() const { Pprint(0, static_cast<int>(pos), reinterpret_cast<const unsigned char *>(buf.data())); }
  void restart() {
    std::fill(buf.begin(), buf.end(), ' ');
    pos = 0;
  }
};

std::string conversion(int32_t value, const char *code) {
  const std::string v = std::to_string(value);
  int32_t status = 0;
  return text_string(oconv(text_view(v), STR{static_cast<int32_t>(std::strlen(code)),
                                             reinterpret_cast<unsigned char *>(const_cast<char *>(code))},
                           &status));
}

// Interprets the record; false after a deferred error.
bool format_record(const std::string &rec, const std::string &id, Arguments &args) {
  Line line(terminal_width());
  bool final_plus = false;
  size_t i = 0;
  while (i < rec.size()) {
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(rec[i])));
    if (!std::isalpha(static_cast<unsigned char>(rec[i]))) {
      ++i; // field marks, ")" and other characters are passed over
      continue;
    }
    ++i;
    const size_t field_end = std::min(rec.find(static_cast<char>(AM), i), rec.size());
    if (letter == 'E' || letter == 'H') {
      std::string text = rec.substr(i, field_end - i);
      i = field_end;
      if (letter == 'E') {
        const bool fits = id.size() + 1 < line.room();
        line.put("[" + id + (fits ? "]" : ""));
      }
      if (field_end >= rec.size() && !text.empty() && text.back() == '+') {
        text.pop_back();
        final_plus = true;
      }
      line.put(text);
      continue;
    }
    // "(" n ")" after the letter.
    long n = -1;
    if (i < rec.size() && rec[i] == '(') {
      size_t j = i + 1;
      long v = 0;
      bool digits = false;
      while (j < rec.size() && std::isdigit(static_cast<unsigned char>(rec[j]))) {
        if (v < 100000) v = v * 10 + (rec[j] - '0');
        digits = true;
        ++j;
      }
      if (digits) n = v;
      i = j;
    }
    const bool sized = n >= 1 && static_cast<size_t>(n) <= line.room();
    std::string arg;
    switch (letter) {
    case 'A':
      if (!args.take(arg)) return false;
      if (sized) {
        arg.resize(std::min(arg.size(), static_cast<size_t>(n)));
        arg.append(static_cast<size_t>(n) - arg.size(), ' ');
      }
      line.put(arg);
      break;
    case 'R':
      if (!args.take(arg)) return false;
      if (sized) {
        arg.resize(std::min(arg.size(), static_cast<size_t>(n)));
        arg.insert(0, static_cast<size_t>(n) - arg.size(), ' ');
      }
      line.put(arg);
      break;
    case 'D':
    case 'T': {
      int32_t day = 0, seconds = 0;
      todaytime(&day, &seconds);
      std::string text = letter == 'D' ? conversion(day, "D") : conversion(seconds, "MTS");
      if (sized) text.resize(std::min(text.size(), static_cast<size_t>(n)));
      line.put(text);
      break;
    }
    case 'L':
      line.print();
      for (long k = 0; k < std::max(n, 1L); ++k)
        Pcrlf(0);
      line.restart();
      break;
    case 'S':
      line.pos = n < 0 ? 0 : std::min(static_cast<size_t>(n), line.buf.size());
      break;
    case 'X':
      args.skip();
      break;
    default:
      break;
    }
  }
  line.print();
  if (final_plus)
    Pflush(0);
  else
    Pcrlf(0);
  return true;
}

// No file or no record: the warning, then each argument on a line of its
// own.
bool print_arguments(const std::string &id, Arguments &args) {
  warning(KQMSG_NO_ERRMSG_RECORD, id.c_str());
  while (args.left()) {
    std::string arg;
    if (!args.take(arg)) return false;
    Pprint(0, static_cast<int>(arg.size()), reinterpret_cast<const unsigned char *>(arg.data()));
    Pcrlf(0);
  }
  return true;
}

std::vector<std::string> fields_of(const std::string &s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t end = s.find(static_cast<char>(AM), start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

} // namespace

void op_errmsg() {
  const uint16_t n = fetch16();
  std::vector<vdesc *> operands(n);
  for (auto &v : operands)
    v = fetch_slot();
  if (n == 0) return;
  // The plain word of ERRMSG carries the id and the arguments as operands.
  const bool operand_form = R.opword == OPWORD(OP_ERRMSG);
  std::string id;
  fdesc *file = nullptr;
  std::unique_ptr<Arguments> args;
  if (operand_form) {
    if (operands[0]->type == VD_SQLNULL) {
      id = kNullId;
    } else {
      Text t;
      if (!text_operand(operands[0], t)) return;
      id = text_string(t.str());
    }
    args = std::make_unique<Arguments>(std::vector<vdesc *>(operands.begin() + 1, operands.end()));
    file = errmsg_file();
    if (file == nullptr) {
      warning(KQMSG_NO_ERRMSG_FILE);
      print_arguments(id, *args);
      return;
    }
  } else {
    std::vector<std::string> fields;
    if (operands[0]->type == VD_SQLNULL) {
      fields = {kNullId};
    } else {
      Text t;
      if (!text_operand(operands[0], t)) return;
      fields = fields_of(text_string(t.str()));
    }
    id = fields[0];
    args = std::make_unique<Arguments>(std::vector<std::string>(fields.begin() + 1, fields.end()));
    if (n > 1) {
      file = file_operand(operands[1]);
      if (file == nullptr) return;
    } else {
      file = errmsg_file();
      if (file == nullptr) {
        warning(KQMSG_NO_ERRMSG_FILE);
        print_arguments(id, *args);
        return;
      }
    }
  }
  int status = 0;
  Text record;
  record.hold(DBread(file, text_view(id), &status), true);
  if (status != 0) {
    print_arguments(id, *args);
    return;
  }
  if (operand_form) {
    store_integer(&ATvar[AT_SYSTEM_RETURN_CODE], static_cast<int32_t>(std::atol(id.c_str())));
  }
  format_record(text_string(record.str()), id, *args);
}

} // namespace velmora::basic
