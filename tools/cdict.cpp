// cdict, the dictionary compiler: compiles the expression of an
// I-descriptor item into run-machine code and writes the item back with
// its compiled fields (16: sizes, 19: format mark and version, machine
// type; the object area after the 19th field mark).
//
//   cdict DICTIONARY ITEM            compile the item in the dictionary
//   cdict -N|-D DICTIONARY ITEM EXPR an EVAL expression (CDICTENV holds it
//                                    too): the item "I", EXPR is made and
//                                    compiled into the dictionary
//
// DICTIONARY is the path of a directory-file dictionary (one record a file,
// fields on lines). The expressions compiled are a documented subset:
//   field names of the dictionary's D items, @-variables, numbers, quoted
//   strings ("...", '...', \...\), + - * / (and unary -), : (concatenate),
//   = # <> < > <= >= and EQ NE LT GT LE GE, x [NOT] IN (a, b, ...),
//   x [NOT] BETWEEN a AND b, AND, OR, NOT, parentheses, OCONV(x, code),
//   ICONV(x, code), TRANS(file, key, field, control), MOD(a, b), and
//   IF c THEN a ELSE b. A CHECK constraint (-I) is compiled with SQL's
//   nulls: a comparison, arithmetic or NOT over the null value is null,
//   AND and OR are three-valued.
// Anything else is refused with a message naming the word; exit status 1.
// Exit status: 0 compiled, 1 refused, 2 usage.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "velmora/output_buffer.h"
#include "velmora/atvar.h"
#include "velmora/opcode_numbers.h"

namespace {

constexpr char kFieldMark = '\xFE';
constexpr char kValueMark = '\xFD';
constexpr char kSqlNull = '\x80'; // the SQL null value, alone
// The object-format version this compiler writes and the marks of field 19.
constexpr uint32_t kFormatMark = 0xACE2;
constexpr uint32_t kVersion = 0x051A;
constexpr int kMachineLittleEndian = 17;
constexpr int kFieldsBeforeCode = 15;
// Record types of the object area.
constexpr uint16_t kRecString = 1;
constexpr uint16_t kRecInteger = 3;
constexpr uint16_t kRecLocal = 5;
constexpr uint16_t kRecAtVariable = 6;

struct Refused : std::runtime_error {
  using std::runtime_error::runtime_error;
};

std::string upper(std::string s) {
  for (char &c : s)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return s;
}

std::vector<std::string> split(const std::string &s, char d) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == d) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  out.push_back(cur);
  return out;
}

// A directory-file dictionary: items are files, fields on lines.
class Dictionary {
public:
  explicit Dictionary(std::string path) : path_(std::move(path)) {}
  std::optional<std::string> read(const std::string &id) const {
    std::ifstream f(path_ + "/" + id, std::ios::binary);
    if (!f) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::string rec;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      rec += text[i] == '\n' ? kFieldMark : text[i];
    }
    if (!rec.empty() && rec.back() == kFieldMark) rec.pop_back();
    return rec;
  }
  void write(const std::string &id, const std::string &rec) const {
    std::string text;
    for (char c : rec) text += c == kFieldMark ? '\n' : c;
    const std::string tmp = path_ + "/." + id + ".cdict";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      if (!f) throw Refused("cannot write the dictionary item " + id);
      f.write(text.data(), static_cast<std::streamsize>(text.size()));
      if (!f) throw Refused("cannot write the dictionary item " + id);
    }
    if (std::rename(tmp.c_str(), (path_ + "/" + id).c_str()) != 0) {
      std::remove(tmp.c_str());
      throw Refused("cannot write the dictionary item " + id);
    }
  }

private:
  std::string path_;
};

// The code being built: instructions, temporaries, records and the pool.
class Program {
public:
  struct Slot {
    bool temp;
    uint32_t index;
  };
  struct Operand {
    enum Kind { SlotRef, Target } kind;
    Slot slot;
    uint32_t label;
  };
  Slot temp() { return Slot{true, ntemps_++}; }
  Slot integer(int32_t v) { return record(kRecInteger, static_cast<uint32_t>(v), 0); }
  Slot string(const std::string &s) {
    // A pool offset never holds a line-end byte (see number_slots).
    while (holds_line_end(static_cast<uint32_t>(pool_.size())) || (pool_.size() >> 16) % 256 == '\n') pool_ += '\0';
    const Slot out = record(kRecString, static_cast<uint32_t>(pool_.size()), static_cast<uint32_t>(s.size()));
    pool_ += s;
    return out;
  }
  Slot atvar(uint32_t index) { return record(kRecAtVariable, index, 0); }
  uint32_t label() {
    labels_.push_back(-1);
    return static_cast<uint32_t>(labels_.size() - 1);
  }
  void place(uint32_t l) { labels_[l] = static_cast<int64_t>(code_.size()); }
  void op(uint16_t index, std::vector<Operand> operands) { code_.push_back(Instr{index, std::move(operands)}); }
  static Operand in(Slot s) { return Operand{Operand::SlotRef, s, 0}; }
  static Operand target(uint32_t l) { return Operand{Operand::Target, {}, l}; }

  // The object area and the sizes field.
  std::string area(std::string *sizes) {
    number_slots();
    std::vector<uint32_t> offsets;
    emit({}, &offsets);
    std::vector<uint32_t> label_at;
    for (int64_t at : labels_) label_at.push_back(offsets[static_cast<size_t>(at)]);
    std::string out = emit(label_at, &offsets);
    const uint32_t codesize = static_cast<uint32_t>(out.size());
    out += pool_;
    uint32_t nlocals = 0;
    for (const Record &r : layout_) {
      if (r.type != kRecAtVariable) ++nlocals;
      while (out.size() % 2) out += '\0';
      u16(out, r.type);
      while (out.size() % 4) out += '\0';
      if (r.type == kRecString) u32(out, r.length);
      u32(out, r.value);
    }
    *sizes = std::to_string(table_temps_) + kValueMark + "0" + kValueMark + std::to_string(nlocals) + kValueMark +
             std::to_string(layout_.size()) + kValueMark + "0" + kValueMark + std::to_string(codesize) +
             kValueMark + std::to_string(out.size()) + kValueMark + std::to_string(pool_.size());
    return out;
  }

private:
  struct Record {
    uint16_t type;
    uint32_t value, length;
  };
  struct Instr {
    uint16_t index;
    std::vector<Operand> operands;
  };
  Slot record(uint16_t type, uint32_t value, uint32_t length) {
    records_.push_back(Record{type, value, length});
    return Slot{false, static_cast<uint32_t>(records_.size() - 1)};
  }
  // A directory-file dictionary reads a line-end byte as a field mark:
  // slot numbers skip every number that holds one (unused temporaries and
  // local records fill the gaps).
  static bool holds_line_end(uint32_t n) { return (n & 0xFF) == '\n' || ((n >> 8) & 0xFF) == '\n'; }
  void number_slots() {
    temp_slots_.clear();
    record_slots_.clear();
    layout_.clear();
    uint32_t n = 1;
    for (uint32_t i = 0; i < ntemps_; ++i, ++n) {
      while (holds_line_end(n)) ++n;
      temp_slots_.push_back(n);
    }
    table_temps_ = n - 1;
    for (const Record &r : records_) {
      while (holds_line_end(n)) {
        layout_.push_back(Record{kRecLocal, 0, 0});
        ++n;
      }
      record_slots_.push_back(n++);
      layout_.push_back(r);
    }
  }
  uint32_t slot_number(Slot s) const { return s.temp ? temp_slots_[s.index] : record_slots_[s.index]; }
  static void u16(std::string &o, uint32_t v) {
    o += static_cast<char>(v & 0xFF);
    o += static_cast<char>((v >> 8) & 0xFF);
  }
  static void u32(std::string &o, uint32_t v) {
    u16(o, v & 0xFFFF);
    u16(o, v >> 16);
  }
  // Opword, slot words, and 4-byte aligned jump targets.
  std::string emit(const std::vector<uint32_t> &label_at, std::vector<uint32_t> *offsets) const {
    std::string o;
    offsets->clear();
    for (const Instr &in : code_) {
      offsets->push_back(static_cast<uint32_t>(o.size()));
      u16(o, 2u * in.index);
      for (const Operand &x : in.operands) {
        if (x.kind == Operand::SlotRef) {
          u16(o, slot_number(x.slot));
        } else {
          while (o.size() % 4) o += '\0';
          u32(o, x.label < label_at.size() ? label_at[x.label] : 0);
        }
      }
    }
    offsets->push_back(static_cast<uint32_t>(o.size()));
    return o;
  }
  std::vector<Instr> code_;
  std::vector<Record> records_, layout_;
  std::vector<uint32_t> temp_slots_, record_slots_;
  uint32_t table_temps_ = 0;
  std::vector<int64_t> labels_;
  std::string pool_;
  uint32_t ntemps_ = 0;
};

// Words of an expression.
struct Token {
  enum Kind { End, Number, String, Name, Op, LParen, RParen, Comma } kind;
  std::string text;
};

std::vector<Token> tokens(const std::string &s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t') {
      ++i;
    } else if ((c >= '0' && c <= '9') || (c == '.' && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
      size_t j = i;
      while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == '.')) ++j;
      out.push_back(Token{Token::Number, s.substr(i, j - i)});
      i = j;
    } else if (c == '"' || c == '\'' || c == '\\') {
      const size_t j = s.find(c, i + 1);
      if (j == std::string::npos) throw Refused("a string is not closed: " + s.substr(i));
      out.push_back(Token{Token::String, s.substr(i + 1, j - i - 1)});
      i = j + 1;
    } else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '@') {
      size_t j = i + 1;
      while (j < s.size() && ((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z') ||
                              (s[j] >= '0' && s[j] <= '9') || s[j] == '.' || s[j] == '_' || s[j] == '%' ||
                              s[j] == '$'))
        ++j;
      out.push_back(Token{Token::Name, s.substr(i, j - i)});
      i = j;
    } else if (c == '(') {
      out.push_back(Token{Token::LParen, "("});
      ++i;
    } else if (c == ')') {
      out.push_back(Token{Token::RParen, ")"});
      ++i;
    } else if (c == ',') {
      out.push_back(Token{Token::Comma, ","});
      ++i;
    } else if (std::strchr("+-*/:=#<>", c) != nullptr) {
      std::string op(1, c);
      if ((c == '<' || c == '>') && i + 1 < s.size() && (s[i + 1] == '=' || (c == '<' && s[i + 1] == '>'))) op += s[i + 1];
      out.push_back(Token{Token::Op, op});
      i += op.size();
    } else {
      throw Refused(std::string("the character \"") + c + "\" is not in the expressions cdict compiles");
    }
  }
  out.push_back(Token{Token::End, ""});
  return out;
}

// The @-variables an expression may name.
int atvar_index(const std::string &name) {
  static const struct {
    const char *name;
    int index;
  } kNames[] = {{"@ID", AT_ID},       {"@RECORD", AT_RECORD}, {"@DATE", AT_DATE},         {"@TIME", AT_TIME},
                {"@DAY", AT_DAY},     {"@MONTH", AT_MONTH},   {"@YEAR", AT_YEAR},         {"@LOGNAME", AT_LOGNAME},
                {"@WHO", AT_WHO},     {"@USERNO", AT_USERNO}, {"@FILENAME", AT_FILENAME}, {"@TTY", AT_TTY},
                {"@ANS", AT_ANS},     {"@NV", AT_NV},         {"@NS", AT_NS},             {"@NI", AT_NI},
                {"@ND", AT_ND},       {"@NB", AT_NB},         {"@USER0", AT_USER0},       {"@USER1", AT_USER1},
                {"@USER2", AT_USER2}, {"@USER3", AT_USER3},   {"@USER4", AT_USER4}};
  const std::string u = upper(name);
  for (const auto &n : kNames)
    if (u == n.name) return n.index;
  return -1;
}

// A recursive-descent compiler of one expression into the program. In
// the SQL form (a CHECK constraint) a value that is the SQL null (the byte
// 0x80 alone) makes a comparison, an arithmetic result and NOT null, and
// AND and OR follow SQL's three-valued logic, so that a constraint over a
// null column holds as SQL says it does.
class Compiler {
public:
  Compiler(const Dictionary &dict, Program &p, std::vector<Token> t, bool sql_nulls = false)
      : dict_(dict), p_(p), t_(std::move(t)), sql_(sql_nulls) {}
  Program::Slot whole() {
    const Program::Slot s = expr();
    if (peek().kind != Token::End) throw Refused("unexpected \"" + peek().text + "\"");
    return s;
  }

private:
  const Token &peek(size_t ahead = 0) const { return t_[std::min(at_ + ahead, t_.size() - 1)]; }
  Token next() { return t_[at_ < t_.size() - 1 ? at_++ : at_]; }
  bool keyword(const char *k, size_t ahead = 0) const {
    return peek(ahead).kind == Token::Name && upper(peek(ahead).text) == k;
  }
  void expect(Token::Kind k, const char *what) {
    if (peek().kind != k) throw Refused(std::string("expected ") + what + " before \"" + peek().text + "\"");
    next();
  }
  Program::Slot binary(uint16_t op, Program::Slot a, Program::Slot b) {
    const Program::Slot r = p_.temp();
    p_.op(op, {Program::in(a), Program::in(b), Program::in(r)});
    return r;
  }
  Program::Slot unary_op(uint16_t op, Program::Slot a) {
    const Program::Slot r = p_.temp();
    p_.op(op, {Program::in(a), Program::in(r)});
    return r;
  }
  Program::Slot null_value() {
    if (!null_) null_ = p_.string(std::string(1, kSqlNull));
    return *null_;
  }
  Program::Slot is_null(Program::Slot a) { return binary(OP_EQ, a, null_value()); }
  // result = cond ? then : otherwise, each computed where it is chosen.
  template <class Then, class Otherwise>
  Program::Slot choose(Program::Slot cond, Then then, Otherwise otherwise) {
    const Program::Slot result = p_.temp();
    const uint32_t other = p_.label(), done = p_.label();
    p_.op(OP_TESTF, {Program::in(cond), Program::target(other)});
    p_.op(OP_MOVE, {Program::in(then()), Program::in(result)});
    p_.op(OP_JUMP, {Program::target(done)});
    p_.place(other);
    p_.op(OP_MOVE, {Program::in(otherwise()), Program::in(result)});
    p_.place(done);
    return result;
  }
  // An operator over two values; in the SQL form null when either is.
  Program::Slot strict(uint16_t op, Program::Slot a, Program::Slot b) {
    if (!sql_) return binary(op, a, b);
    return choose(
        binary(OP_OR, is_null(a), is_null(b)), [&] { return null_value(); }, [&] { return binary(op, a, b); });
  }
  Program::Slot negated(Program::Slot a) {
    if (!sql_) return unary_op(OP_NOT, a);
    return choose(is_null(a), [&] { return null_value(); }, [&] { return unary_op(OP_NOT, a); });
  }
  // AND and OR; in the SQL form a false operand decides AND and a true one
  // OR, else a null operand makes the result null.
  Program::Slot logical(uint16_t op, Program::Slot a, Program::Slot b) {
    if (!sql_) return binary(op, a, b);
    const Program::Slot decides = p_.integer(op == OP_AND ? 0 : 1);
    const Program::Slot a_decides = binary(OP_AND, unary_op(OP_NOT, is_null(a)), binary(OP_EQ, a, decides));
    const Program::Slot b_decides = binary(OP_AND, unary_op(OP_NOT, is_null(b)), binary(OP_EQ, b, decides));
    return choose(
        binary(OP_OR, a_decides, b_decides), [&] { return decides; },
        [&] { return strict(op, a, b); });
  }

  Program::Slot expr() {
    if (!keyword("IF")) return disjunction();
    next();
    const Program::Slot cond = expr();
    if (!keyword("THEN")) throw Refused("IF without THEN");
    next();
    const Program::Slot result = p_.temp();
    const uint32_t otherwise = p_.label(), done = p_.label();
    p_.op(OP_TESTF, {Program::in(cond), Program::target(otherwise)});
    p_.op(OP_MOVE, {Program::in(expr()), Program::in(result)});
    p_.op(OP_JUMP, {Program::target(done)});
    if (!keyword("ELSE")) throw Refused("IF without ELSE");
    next();
    p_.place(otherwise);
    p_.op(OP_MOVE, {Program::in(expr()), Program::in(result)});
    p_.place(done);
    return result;
  }
  Program::Slot disjunction() {
    Program::Slot left = conjunction();
    while (keyword("OR")) {
      next();
      left = logical(OP_OR, left, conjunction());
    }
    return left;
  }
  Program::Slot conjunction() {
    Program::Slot left = negation();
    while (keyword("AND")) {
      next();
      left = logical(OP_AND, left, negation());
    }
    return left;
  }
  Program::Slot negation() {
    if (!keyword("NOT")) return comparison();
    next();
    return negated(negation());
  }

  static int relation(const Token &t) {
    static const struct {
      const char *word;
      int op;
    } kOps[] = {{"=", OP_EQ},  {"EQ", OP_EQ}, {"#", OP_NE},  {"<>", OP_NE}, {"NE", OP_NE}, {"<", OP_LT},
                {"LT", OP_LT}, {">", OP_GT},  {"GT", OP_GT}, {"<=", OP_LE}, {"LE", OP_LE}, {">=", OP_GE},
                {"GE", OP_GE}};
    if (t.kind != Token::Op && t.kind != Token::Name) return -1;
    const std::string u = upper(t.text);
    for (const auto &o : kOps)
      if (u == o.word) return o.op;
    return -1;
  }
  // A comparison, x [NOT] IN (a, b, ...) (x equal to one of them), or
  // x [NOT] BETWEEN a AND b (a <= x and x <= b).
  Program::Slot comparison() {
    Program::Slot left = concatenation();
    const bool negate = keyword("NOT") && (keyword("IN", 1) || keyword("BETWEEN", 1));
    if (negate) next();
    if (keyword("IN")) {
      next();
      expect(Token::LParen, "( after IN");
      Program::Slot any = strict(OP_EQ, left, concatenation());
      while (peek().kind == Token::Comma) {
        next();
        any = logical(OP_OR, any, strict(OP_EQ, left, concatenation()));
      }
      expect(Token::RParen, ") after the IN list");
      return negate ? negated(any) : any;
    }
    if (keyword("BETWEEN")) {
      next();
      const Program::Slot low = concatenation();
      if (!keyword("AND")) throw Refused("BETWEEN without AND");
      next();
      const Program::Slot high = concatenation();
      const Program::Slot within = logical(OP_AND, strict(OP_GE, left, low), strict(OP_LE, left, high));
      return negate ? negated(within) : within;
    }
    const int op = relation(peek());
    if (op < 0) return left;
    next();
    return strict(static_cast<uint16_t>(op), left, concatenation());
  }
  Program::Slot concatenation() {
    Program::Slot left = additive();
    while (peek().kind == Token::Op && peek().text == ":") {
      next();
      left = binary(OP_CONCAT, left, additive());
    }
    return left;
  }
  Program::Slot additive() {
    Program::Slot left = multiplicative();
    while (peek().kind == Token::Op && (peek().text == "+" || peek().text == "-")) {
      const bool plus = next().text == "+";
      left = strict(plus ? OP_ADD : OP_SUB, left, multiplicative());
    }
    return left;
  }
  Program::Slot multiplicative() {
    Program::Slot left = unary();
    while (peek().kind == Token::Op && (peek().text == "*" || peek().text == "/")) {
      const bool times = next().text == "*";
      left = strict(times ? OP_MUL : OP_DIV, left, unary());
    }
    return left;
  }
  Program::Slot unary() {
    if (peek().kind == Token::Op && peek().text == "-") {
      next();
      const Program::Slot v = unary();
      if (!sql_) return unary_op(OP_NEGATE, v);
      return choose(is_null(v), [&] { return null_value(); }, [&] { return unary_op(OP_NEGATE, v); });
    }
    if (peek().kind == Token::Op && peek().text == "+") next();
    return primary();
  }
  std::vector<Program::Slot> arguments(const std::string &name, size_t n) {
    expect(Token::LParen, "(");
    std::vector<Program::Slot> out;
    for (size_t i = 0; i < n; ++i) {
      if (i > 0) expect(Token::Comma, ",");
      out.push_back(expr());
    }
    if (peek().kind != Token::RParen) throw Refused(name + " takes " + std::to_string(n) + " arguments");
    next();
    return out;
  }
  Program::Slot function(const std::string &u) {
    struct Fn {
      const char *name;
      uint16_t op;
      size_t args;
    } const kFns[] = {{"OCONV", OP_OCONV, 2}, {"ICONV", OP_ICONV, 2}, {"TRANS", OP_TRANS, 4}, {"MOD", OP_MOD, 2}};
    for (const Fn &f : kFns) {
      if (u != f.name) continue;
      std::vector<Program::Operand> ops;
      for (Program::Slot s : arguments(u, f.args)) ops.push_back(Program::in(s));
      const Program::Slot r = p_.temp();
      ops.push_back(Program::in(r));
      p_.op(f.op, ops);
      return r;
    }
    throw Refused("the function " + u + " is not in the expressions cdict compiles");
  }
  Program::Slot field_of(const std::string &name) {
    const std::optional<std::string> item = dict_.read(name);
    if (!item) throw Refused("\"" + name + "\" is not an item of the dictionary");
    const std::vector<std::string> f = split(*item, kFieldMark);
    const std::string type = f.empty() ? "" : upper(f[0].substr(0, 1));
    const std::string loc = f.size() > 1 ? f[1] : "";
    if (type != "D" || loc.empty() || loc.find_first_not_of("0123456789") != std::string::npos)
      throw Refused("\"" + name + "\" is not a data field of the dictionary");
    const int n = std::atoi(loc.c_str());
    if (n == 0) return p_.atvar(AT_ID);
    const Program::Slot r = p_.temp();
    const Program::Slot zero = p_.integer(0);
    p_.op(OP_DYN_EXTRACT, {Program::in(p_.atvar(AT_RECORD)), Program::in(p_.integer(n)), Program::in(zero),
                           Program::in(zero), Program::in(r)});
    return r;
  }
  Program::Slot primary() {
    const Token t = next();
    switch (t.kind) {
    case Token::Number:
      if (t.text.find('.') == std::string::npos && t.text.size() < 10) return p_.integer(std::atoi(t.text.c_str()));
      return p_.string(t.text);
    case Token::String: return p_.string(t.text);
    case Token::LParen: {
      const Program::Slot s = expr();
      expect(Token::RParen, ")");
      return s;
    }
    case Token::Name: {
      if (t.text[0] == '@') {
        const int i = atvar_index(t.text);
        if (i < 0) throw Refused("the @-variable " + t.text + " is not in the expressions cdict compiles");
        return p_.atvar(static_cast<uint32_t>(i));
      }
      if (peek().kind == Token::LParen) return function(upper(t.text));
      return field_of(t.text);
    }
    default: throw Refused("unexpected \"" + t.text + "\"");
    }
  }

  const Dictionary &dict_;
  Program &p_;
  std::vector<Token> t_;
  size_t at_ = 0;
  bool sql_;
  std::optional<Program::Slot> null_;
};

// The item with its compiled fields.
std::string compile_item(const Dictionary &dict, const std::string &item, bool sql_nulls = false) {
  std::vector<std::string> f = split(item, kFieldMark);
  if (f.empty() || upper(f[0].substr(0, 1)) != "I") throw Refused("the item is not an I-descriptor");
  if (f.size() < 2 || f[1].empty()) throw Refused("the I-descriptor has no expression");
  Program p;
  Compiler c(dict, p, tokens(f[1]), sql_nulls);
  const Program::Slot result = c.whole();
  p.op(OP_MOVE, {Program::in(result), Program::in(p.atvar(AT_ANS))});
  std::string sizes;
  const std::string area = p.area(&sizes);
  f.resize(kFieldsBeforeCode);
  std::string out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i > 0) out += kFieldMark;
    out += f[i];
  }
  out += kFieldMark + sizes + kFieldMark + kFieldMark + kFieldMark;
  out += std::to_string((kFormatMark << 16) | kVersion) + kValueMark + std::to_string(kMachineLittleEndian);
  out += kFieldMark;
  return out + area;
}

// A directory-file dictionary reads a line end as a field mark: code that
// holds one cannot be kept there.
void check_storable(const std::string &rec) {
  size_t marks = 0, start = 0;
  for (size_t i = 0; i < rec.size() && marks < 19; ++i)
    if (rec[i] == kFieldMark && ++marks == 19) start = i + 1;
  for (size_t i = start; i < rec.size(); ++i)
    if (rec[i] == '\n')
      throw Refused("the compiled code holds a line-end byte, which a directory-file dictionary cannot keep");
  if (!rec.empty() && rec.back() == kFieldMark)
    throw Refused("the compiled code ends with a field-mark byte, which a directory-file dictionary cannot keep");
}

int usage() {
  std::fprintf(velmora::error_output(), "usage: cdict DICTIONARY ITEM | cdict -N|-D DICTIONARY ITEM EXPRESSION | cdict -I TABLE WORKFILE EXPRESSION\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  std::optional<std::string> eval;
  if (!args.empty() && args[0] == "-I") {
    // A CHECK constraint: the expression compiled against the table's
    // dictionary ("D_" and the table name in the current folder, or a
    // dictionary path), the compiled item written into the work file.
    if (args.size() != 4 || args[1].empty() || args[2].empty()) return usage();
    const Dictionary dict(args[1].find('/') != std::string::npos ? args[1] : "D_" + args[1]);
    try {
      const std::string item = std::string("I") + kFieldMark + args[3] + kFieldMark + kFieldMark + args[3] +
                               kFieldMark + "10L" + kFieldMark + "S";
      const std::string compiled = compile_item(dict, item, true);
      std::ofstream out(args[2], std::ios::binary | std::ios::trunc);
      out.write(compiled.data(), static_cast<std::streamsize>(compiled.size()));
      if (!out) throw Refused("cannot write the work file " + args[2]);
    } catch (const Refused &e) {
      std::fprintf(velmora::error_output(), "cdict: CHECK (%s): %s\n", args[3].c_str(), e.what());
      return 1;
    }
    return 0;
  }
  if (!args.empty() && (args[0] == "-N" || args[0] == "-D")) {
    if (args.size() != 4) return usage();
    const char *env = std::getenv("CDICTENV");
    if (env == nullptr || args[3] != env) {
      std::fprintf(velmora::error_output(), "cdict: CDICTENV does not hold the expression\n");
      return 2;
    }
    eval = args[3];
    args.erase(args.begin());
    args.pop_back();
  }
  if (args.size() != 2 || args[1].empty() || args[1].find('/') != std::string::npos) return usage();
  const Dictionary dict(args[0]);
  try {
    std::string item;
    if (eval) {
      // The expression is its own column heading: the item's name is a
      // temporary one made of the process id.
      item = std::string("I") + kFieldMark + *eval + kFieldMark + kFieldMark + *eval + kFieldMark + "10L" +
             kFieldMark + "S";
    } else {
      const std::optional<std::string> found = dict.read(args[1]);
      if (!found) throw Refused("the item " + args[1] + " is not in the dictionary " + args[0]);
      item = *found;
    }
    const std::string compiled = compile_item(dict, item);
    check_storable(compiled);
    dict.write(args[1], compiled);
  } catch (const Refused &e) {
    std::fprintf(velmora::error_output(), "cdict: %s: %s\n", args[1].c_str(), e.what());
    return 1;
  }
  return 0;
}
