// The paragraph runner: a PA record of the VOC (and a sentence list that
// EXECUTE or PERFORM hands to clexec in mode 2) runs line by line. A line
// is a sentence, a label, a loop start or end, a jump, a condition, a DATA
// line that stacks input for the sentence before it, or a comment.
#include "paragraph.h"
#include "list_verbs_internal.h"

#include "velmora/atvar.h"
#include "velmora/conv.h"
#include "velmora/errlayer.h"
#include "velmora/errors.h"
#include "velmora/print_context.h"
#include "velmora/sortcmp.h"
#include "velmora/strtext.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

#include <cstring>
#include <vector>

extern "C" {
KQ_EXPORT STR *Para_cursor = nullptr;
}

namespace velmora::command {
namespace {

// Entries the loop stack holds; a run that would push one more ends with
// the loop warning instead of overrunning the stack.
constexpr size_t kLoopDepth = 16;

bool is_blank(unsigned char c) {
  return c == ' ' || c == '\t';
}

// The current value of the @-variable word names, as text; nothing when
// the word names no @-variable.
std::optional<std::string> at_value(const std::string &word) {
  const int index = velmora::atdef_find(word);
  if (index < 0) return std::nullopt;
  STR s = str_load(&ATvar[index]);
  std::string v = text_of(s);
  if (sl_tem && s.data && s.length > 0) KQfree(s.data);
  return v;
}

// The first word of a line and the text after it (from the delimiter on).
struct Split {
  std::string word, rest;
};
Split first_word(const std::string &line) {
  size_t p = 0;
  while (p < line.size() && is_blank(static_cast<unsigned char>(line[p])))
    ++p;
  size_t e = p;
  while (e < line.size() && !is_blank(static_cast<unsigned char>(line[e])))
    ++e;
  return {line.substr(p, e - p), line.substr(e)};
}

// A line's first word with a label dropped: the label's line text follows.
Split control_word(const std::string &line) {
  Split s = first_word(line);
  if (!s.word.empty() && s.word.back() == ':') s = first_word(s.rest);
  return s;
}

// The text of a paragraph or sentence list, read line by line. The cursor
// stands on the field mark before the next line; Para_cursor shows the
// unread rest so that a statement may take further lines from it.
class Cursor {
public:
  Cursor(std::string text, size_t pos) : text_(std::move(text)), pos_(pos) {
    saved_ = Para_cursor;
    publish();
    Para_cursor = &published_;
  }
  ~Cursor() { Para_cursor = saved_; }
  Cursor(const Cursor &) = delete;
  Cursor &operator=(const Cursor &) = delete;

  bool more() {
    sync();
    return pos_ < text_.size();
  }
  size_t pos() {
    sync();
    return pos_;
  }
  void set(size_t pos) {
    pos_ = pos;
    publish();
  }
  // Takes the next line, joined with its continuation fields (a field
  // ending in "_" goes on in the next, the "_" becoming a blank).
  std::string take() {
    sync();
    std::string line;
    for (;;) {
      if (pos_ < text_.size() && static_cast<unsigned char>(text_[pos_]) == AM) ++pos_;
      size_t end = text_.find(static_cast<char>(AM), pos_);
      if (end == std::string::npos) end = text_.size();
      std::string field = text_.substr(pos_, end - pos_);
      pos_ = end;
      if (field.empty() || field.back() != '_' || pos_ >= text_.size()) {
        line += field;
        break;
      }
      field.back() = ' ';
      line += field;
    }
    publish();
    return line;
  }

private:
  void publish() {
    published_.data = reinterpret_cast<unsigned char *>(text_.data()) + pos_;
    published_.length = static_cast<int32_t>(text_.size() - pos_);
  }
  // A statement that took lines moved the published cursor on.
  void sync() {
    const size_t seen = text_.size() - static_cast<size_t>(std::max<int32_t>(published_.length, 0));
    if (seen > pos_ && seen <= text_.size()) pos_ = seen;
  }

  std::string text_;
  size_t pos_;
  STR published_{};
  STR *saved_;
};

// A counted-string copy of a text that ilprompt_expand may replace.
class Expanded {
public:
  explicit Expanded(const std::string &text) { set_sentence(&s_, text); }
  ~Expanded() {
    if (s_.data && s_.length > 0) KQfree(s_.data);
  }
  Expanded(const Expanded &) = delete;
  Expanded &operator=(const Expanded &) = delete;
  STR *get() { return &s_; }
  std::string text() const { return text_of(s_); }

private:
  STR s_{0, nullptr};
};

std::string expand(const std::string &line, int mode) {
  Expanded e(line);
  ilprompt_expand(e.get(), mode);
  return e.text();
}

bool data_stack_empty() {
  return Data_stack.buf == nullptr || Data_stack.rd == Data_stack.wr;
}

// Sets the DATA stack aside while a DATA line's prompts are answered, so
// that they ask the terminal rather than take the lines just stacked.
class DataStackAside {
public:
  DataStackAside() : saved_(Data_stack) { Data_stack = data_stack{}; }
  ~DataStackAside() {
    DATAclear();
    if (Data_stack.buf) KQfree(Data_stack.buf);
    Data_stack = saved_;
  }
  DataStackAside(const DataStackAside &) = delete;
  DataStackAside &operator=(const DataStackAside &) = delete;

private:
  data_stack saved_;
};

// One token of a condition: a quoted token runs to the next same quote
// character (double or single quote, backslash or field mark).
struct Token {
  std::string text;
  bool quoted = false;
  bool present = false;
};
Token next_condition_token(const std::string &line, size_t &pos) {
  while (pos < line.size() && is_blank(static_cast<unsigned char>(line[pos])))
    ++pos;
  Token t;
  if (pos >= line.size()) return t;
  t.present = true;
  const unsigned char q = static_cast<unsigned char>(line[pos]);
  if (q == '"' || q == '\'' || q == '\\' || q == AM) {
    t.quoted = true;
    size_t close = line.find(static_cast<char>(q), pos + 1);
    if (close == std::string::npos) close = line.size();
    t.text = line.substr(pos + 1, close - pos - 1);
    pos = close < line.size() ? close + 1 : close;
    return t;
  }
  const size_t start = pos;
  while (pos < line.size() && !is_blank(static_cast<unsigned char>(line[pos])))
    ++pos;
  t.text = line.substr(start, pos - start);
  return t;
}

// Whether the relation with this keyword number holds; nothing when the
// number is no relation.
std::optional<bool> relation_holds(int keyword, const std::string &left, const std::string &right) {
  const STR a{static_cast<int32_t>(left.size()),
              reinterpret_cast<unsigned char *>(const_cast<char *>(left.data()))};
  const STR b{static_cast<int32_t>(right.size()),
              reinterpret_cast<unsigned char *>(const_cast<char *>(right.data()))};
  switch (keyword) {
  case kw::kGreater:
    return compare(a, b, 0) > 0;
  case kw::kEqual:
    return compare(a, b, 0) == 0;
  case kw::kGreatEq:
    return compare(a, b, 0) >= 0;
  case kw::kLess:
    return compare(a, b, 0) < 0;
  case kw::kNotEqual:
    return compare(a, b, 0) != 0;
  case kw::kLessEq:
    return compare(a, b, 0) <= 0;
  case kw::kMatches:
    return STRmatches(a, b) != 0;
  case kw::kNotMatch:
    return STRmatches(a, b) == 0;
  default:
    return std::nullopt;
  }
}

class Runner {
public:
  Runner(Cursor &cursor, int mode) : cursor_(cursor), mode_(mode) {}

  void run() {
    while (!ended_ && cursor_.more()) {
      std::string line = cursor_.take();
      process(line);
    }
  }

private:
  bool command_level() const { return ALLlevel == 0; }

  // Pushes a loop position; false (after the warning) when the stack is full.
  bool push_loop(size_t pos) {
    if (loops_.size() >= kLoopDepth) {
      warning(KQMSG_LIST_LOOP_END);
      ended_ = true;
      return false;
    }
    loops_.push_back(pos);
    return true;
  }

  void process(std::string line) {
    for (;;) {
      Split w = first_word(line);
      if (w.word.empty()) {
        if (command_level()) DATAclear();
        return;
      }
      if (w.word.back() == ':') {
        // A label: the line goes on after it.
        line = w.rest;
        w = first_word(line);
        if (w.word.empty()) return;
      }
      const int k = voc_keyword(w.word);
      client_paragraph_line(w.word, k);
      if (k == kw::kLoop) {
        push_loop(cursor_.pos());
        return;
      }
      if (k == kw::kRepeat) {
        if (loops_.empty())
          warning(KQMSG_LIST_LOOP_END);
        else
          cursor_.set(loops_.back());
        return;
      }
      if (k == kw::kGoto) {
        jump(first_word(w.rest).word);
        return;
      }
      if (k == kw::kIf) {
        std::optional<std::string> rest = condition(line);
        if (!rest) return;
        line = *rest;
        continue;
      }
      sentence(line);
      return;
    }
  }

  // Continues at the line labelled label, searching forward; the loop
  // positions passed over are pushed and popped on the way.
  void jump(std::string label) {
    if (label.empty()) return;
    if (label.back() == ':') label.pop_back();
    const std::string target = label + ":";
    while (cursor_.more()) {
      const size_t before = cursor_.pos();
      const std::string line = cursor_.take();
      const Split w = first_word(line);
      if (w.word == target) {
        cursor_.set(before);
        return;
      }
      const int k = voc_keyword(control_word(line).word);
      if (k == kw::kLoop && !push_loop(cursor_.pos())) return;
      if (k == kw::kRepeat && !loops_.empty()) loops_.pop_back();
    }
    ended_ = true; // no such label further on: the paragraph ends
  }

  // A condition line: the text to process next when the relation holds;
  // nothing when it does not (or the line ran as a sentence).
  std::optional<std::string> condition(const std::string &raw) {
    const std::string line = expand(raw, 1);
    size_t pos = 0;
    next_condition_token(line, pos); // the keyword
    Token left = next_condition_token(line, pos);
    Token rel = next_condition_token(line, pos);
    Token right = next_condition_token(line, pos);
    Token sep = next_condition_token(line, pos);
    const bool formed = left.present && rel.present && right.present && sep.present && !sep.quoted &&
                        voc_keyword(sep.text) == kw::kThen;
    std::optional<bool> holds;
    if (formed) {
      for (Token *t : {&left, &right})
        if (!t->quoted && !t->text.empty() && t->text[0] == '@')
          if (auto v = at_value(t->text)) t->text = *v;
      holds = rel.quoted ? std::nullopt : relation_holds(voc_keyword(rel.text), left.text, right.text);
    }
    if (!holds) {
      warning(KQMSG_LIST_BAD_CONDITION);
      sentence(raw);
      return std::nullopt;
    }
    if (!*holds) {
      if (command_level()) DATAclear();
      return std::nullopt;
    }
    std::string rest = line.substr(pos);
    std::string clean;
    for (char c : rest)
      if (static_cast<unsigned char>(c) != AM) clean.push_back(c);
    return clean;
  }

  void sentence(const std::string &raw) {
    Expanded s(raw);
    ilprompt_expand(s.get(), 0);
    if (command_level()) DATAclear();
    bool was_empty = data_stack_empty();
    // DATA and comment lines that follow belong to this sentence.
    while (cursor_.more()) {
      const size_t before = cursor_.pos();
      const std::string line = cursor_.take();
      const Split w = first_word(line);
      const bool comment =
          line.size() >= 2 && line[0] == '*' && is_blank(static_cast<unsigned char>(line[1]));
      const bool data = !comment && !w.word.empty() && voc_keyword(w.word) == kw::kData;
      if (!comment && !data) {
        cursor_.set(before);
        break;
      }
      if (comment) continue;
      std::string text;
      if (was_empty && !data_stack_empty()) {
        DataStackAside aside;
        text = expand(line, 0);
      } else {
        text = expand(line, 0);
      }
      // The text after the keyword word, less one leading blank or tab.
      size_t from = 0;
      while (from < text.size() && is_blank(static_cast<unsigned char>(text[from])))
        ++from;
      while (from < text.size() && !is_blank(static_cast<unsigned char>(text[from])))
        ++from;
      if (from < text.size()) ++from;
      const std::string rest = text.substr(from);
      const bool empty_before = data_stack_empty();
      DATAadd(static_cast<int>(rest.size()), reinterpret_cast<const unsigned char *>(rest.data()));
      if (empty_before) was_empty = true;
    }
    const std::string text = s.text();
    if (mode_ == 2) {
      set_at_text(AT_COMMAND, text);
      set_at_text(AT_SENTENCE, text);
      set_at_text(AT_PARASENTENCE, text);
    } else {
      timeset();
    }
    clexec(s.get(), 0);
    if (command_level()) DATAclear();
  }

  Cursor &cursor_;
  int mode_;
  std::vector<size_t> loops_;
  bool ended_ = false;
};

// Runs the lines under the cursor in a layer of the given type; a caught
// 50000 ends the run quietly, any other code is handed back.
int run_lines(Cursor &cursor, int mode, int layer_type) {
  Runner runner(cursor, mode);
  const int code = catch_fatal(layer_type, [&] { runner.run(); });
  return code == KQMSG_ABANDON ? 0 : code;
}

} // namespace

int run_paragraph(SentenceCall &call, int mode) {
  const std::string record = text_of(call.record);
  const std::string parasentence =
      text_of(STR{ATvar[AT_PARASENTENCE].type == VD_STRING ? ATvar[AT_PARASENTENCE].w0.len : 0,
                  ATvar[AT_PARASENTENCE].type == VD_STRING ? ATvar[AT_PARASENTENCE].w1.data : nullptr});
  ilprompt_expand(call.sentence, 0);
  set_at_text(AT_PARASENTENCE, text_of(*call.sentence));
  size_t start = record.find(static_cast<char>(AM));
  if (start == std::string::npos) start = record.size();
  int code = 0;
  {
    Cursor cursor(record, start);
    code = run_lines(cursor, 0, mode == 0 ? LAYER_PARAGRAPH : LAYER_COMMAND);
  }
  set_at_text(AT_PARASENTENCE, parasentence);
  return code;
}

int run_sentence_list(const std::string &list) {
  // The cursor stands one character before the list: a field mark of its own.
  Cursor cursor(std::string(1, static_cast<char>(AM)) + list, 0);
  return run_lines(cursor, 2, LAYER_COMMAND);
}

} // namespace velmora::command
