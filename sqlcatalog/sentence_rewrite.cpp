// RewriteSqlSentence: an SQL sentence put into the word order the grammar
// reads, every FROM clause ahead of the SELECT list it belongs to. The walk
// holds a query's words back from its SELECT to its FROM, copies the FROM
// clause, and writes the held words in front of the next clause word (WHERE,
// ORDER, ";", ...) or of the ")" that closes a parenthesised query. Words
// are classified through the VOC; quoted words are copied as they are.
#include <cstdlib>
#include <string>
#include <vector>

#include "query_text.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/query_catalog.h"

namespace {

using namespace velmora::qcat;

// Keyword tokens the walk acts on.
enum Token : int {
  kNo = 7,
  kDetsup = 17,
  kHeader = 19,
  kDblspc = 21,
  kFirst = 22,
  kFooting = 23,
  kUsing = 24,
  kColsup = 29,
  kNopage = 30,
  kSampld = 31,
  kColspc = 32,
  kLptr = 33,
  kSquawk = 36,
  kNoise = 38,
  kMargin = 46,
  kVert = 50,
  kWhen = 53,
  kRequire = 56,
  kForce = 65,
  kFrom = 66,
  kOn = 193,
  kGtotal = 201,
  kFrmfeed = 210,
  kGroup = 219,
  kDetail = 231,
  kBreak = 257,
  kAs = 260,
  kCountsup = 293,
  kCount = 378,
  kSemicolon = 500,
  kWhere = 506,
  kNooptimize = 509,
  kHaving = 510,
  kOrder = 511,
  kSuppress = 533,
  kColumn = 534,
  kExplain = 535,
  kSpace = 536,
  kSpaces = 537,
  kDouble = 538,
  kGrand = 539,
  kTrim = 551,
  kSubstring = 555,
  kUnion = 603,
  kToxml = 701,
  kElements = 702,
  kWithdtd = 703,
  kXmlmapping = 706
};

// The verb whose word an SQL select list reads as the keyword BREAK.
constexpr const char *kBreakVerb = "BREAK";

bool always_clause(int t) {
  switch (t) {
  case kSemicolon: case kWhere: case kNooptimize: case kHaving: case kOrder: case kColumn: case kExplain:
  case kSpace: case kSpaces: case kGrand: case kUnion: case kCountsup: case kToxml: case kElements:
  case kWithdtd: case kXmlmapping: case kDetsup: case kHeader: case kDblspc: case kFirst: case kFooting:
  case kColsup: case kNopage: case kSampld: case kColspc: case kLptr: case kSquawk: case kMargin: case kVert:
  case kWhen: case kRequire: case kForce: case kGtotal: case kFrmfeed: case kGroup: case kDetail:
    return true;
  default:
    return false;
  }
}

// Hops through remote (R) VOC entries before a word counts as unknown.
constexpr int kRemoteHops = 10;

// A word's VOC entry, following remote entries; empty when it has none.
std::string voc_entry(const std::string &word) {
  if (!VOC.fd_isopen) return {};
  int status = 0;
  STR rec = ReadDictCaseless(&VOC, view(word), &status);
  std::string r = status == 0 ? text(rec) : std::string();
  if (rec.data != nullptr && rec.length > 0) KQfree(rec.data);
  for (int hop = 0; hop < kRemoteHops && !r.empty() && (r[0] == 'R' || r[0] == 'r'); ++hop) {
    const std::string file = field(r, 2), id = field(r, 3);
    fdesc fd{};
    if (DBopenfile(&fd, 0, "", static_cast<int>(file.size()), file.c_str()) != 0) return {};
    std::string next;
    const bool found = read_record(&fd, id, &next);
    DBclose(&fd);
    if (!found) return {};
    r = next;
  }
  return r;
}

// The words of the sentence, as the walk reads them.
class Words {
public:
  explicit Words(std::string s) : s_(std::move(s)) {}
  // The next word and whether it was quoted; false at the end.
  bool next(std::string *word, bool *is_quoted) {
    while (at_ < s_.size() && (s_[at_] == ' ' || s_[at_] == '\t'))
      ++at_;
    if (at_ >= s_.size()) return false;
    const std::size_t start = at_;
    *is_quoted = false;
    const char c = s_[at_];
    if (c == ',' || c == '(' || c == ')' || c == '|' || c == ';') {
      ++at_;
    } else if (c == '"' || c == '\'') {
      *is_quoted = true;
      quoted_run();
    } else if ((c == 'B' || c == 'b' || c == 'X' || c == 'x') && at_ + 1 < s_.size() && s_[at_ + 1] == '\'') {
      *is_quoted = true;
      ++at_;
      quoted_run();
    } else {
      while (at_ < s_.size() && !stops(s_[at_]))
        ++at_;
    }
    *word = s_.substr(start, at_ - start);
    return true;
  }
  bool next_is(char c) {
    std::size_t p = at_;
    while (p < s_.size() && (s_[p] == ' ' || s_[p] == '\t'))
      ++p;
    return p < s_.size() && s_[p] == c;
  }

private:
  static bool stops(char c) {
    return c == ' ' || c == '\t' || c == ',' || c == '(' || c == ')' || c == '|' || c == ';';
  }
  // A quoted string (a doubled quote stays inside), continued by "." or
  // "_" and what follows as the same word.
  void quoted_run() {
    for (;;) {
      const char q = s_[at_++];
      while (at_ < s_.size()) {
        if (s_[at_] == q) {
          if (at_ + 1 < s_.size() && s_[at_ + 1] == q) {
            at_ += 2;
            continue;
          }
          ++at_;
          break;
        }
        ++at_;
      }
      if (at_ < s_.size() && (s_[at_] == '.' || s_[at_] == '_')) {
        ++at_;
        if (at_ < s_.size() && (s_[at_] == '"' || s_[at_] == '\'')) continue;
        while (at_ < s_.size() && !stops(s_[at_]))
          ++at_;
      }
      return;
    }
  }
  std::string s_;
  std::size_t at_ = 0;
};

// The query levels of the walk: each holds its words back while it is
// collecting; its copied words go where its enclosing level's words go.
class Output {
public:
  Output() : levels_{{}} {}
  void write(const std::string &word) { (top().collecting ? top().pending : dest(levels_.size() - 1)) += word + " "; }
  void flush() {
    Level &l = top();
    dest(levels_.size() - 1) += l.pending;
    l.pending.clear();
  }
  void collect() { top().collecting = true; }
  void copy() { top().collecting = false; }
  // A query that begins after "(" at the given depth.
  void push(int depth) { levels_.push_back(Level{true, {}, depth}); }
  // Ends the inner query a ")" at this depth closes, its held words first.
  void close(int depth) {
    if (levels_.size() > 1 && top().depth == depth) {
      flush();
      levels_.pop_back();
    }
  }
  std::string all() {
    while (levels_.size() > 1) {
      flush();
      levels_.pop_back();
    }
    flush();
    return out_;
  }

private:
  struct Level {
    bool collecting = true;
    std::string pending;
    int depth = 0;
  };
  Level &top() { return levels_.back(); }
  // Where the copied words of level n go.
  std::string &dest(std::size_t n) {
    while (n > 0) {
      --n;
      if (levels_[n].collecting) return levels_[n].pending;
    }
    return out_;
  }
  std::vector<Level> levels_;
  std::string out_;
};

} // namespace

extern "C" KQ_EXPORT int RewriteSqlSentence(STR sentence, sqlrewrite *out) {
  *out = sqlrewrite{STR{0, nullptr}, 0, 0};
  SQLmode = 1;
  Words words(text(sentence));
  Output o;
  int depth = 0;          // parentheses outside functions
  int function_depth = 0; // parentheses of TRIM and SUBSTRING
  bool function_next = false;
  bool after_open = false;
  int last_keyword = 0;
  int result = LEXTOK_USEERR;
  std::string w;
  bool is_quoted = false;
  while (words.next(&w, &is_quoted)) {
    const bool opened_before = after_open;
    after_open = false;
    if (is_quoted) {
      o.write(w);
      continue;
    }
    if (w == "(") {
      if (function_next || function_depth > 0) {
        ++function_depth;
        function_next = false;
      } else {
        ++depth;
        after_open = true;
      }
      o.write(w);
      continue;
    }
    if (w == ")") {
      if (function_depth > 0) {
        --function_depth;
      } else {
        o.close(depth);
        if (depth > 0) --depth;
      }
      o.write(w);
      continue;
    }
    const std::string entry = voc_entry(w);
    const std::string type = field(entry, 1);
    const char kind = type.empty() ? '\0' : type[0];
    if (type.size() >= 2 && (kind == 'P' || kind == 'p') && (type[1] == 'H' || type[1] == 'h')) {
      out->text = owned(o.all());
      return LEXTOK_USEERR;
    }
    if ((kind == 'V' || kind == 'v') && field(entry, 2) == "SELECT") {
      if (opened_before)
        o.push(depth);
      else
        o.collect();
      o.write(w);
      continue;
    }
    if (kind != 'K' && kind != 'k') {
      // The verb BREAK is the keyword of BREAK ON and BREAK SUPPRESS here.
      if ((kind == 'V' || kind == 'v') && field(entry, 2) == kBreakVerb) last_keyword = kBreak;
      o.write(w);
      continue;
    }
    const int token = std::atoi(field(entry, 2).c_str());
    const bool in_function = function_depth > 0;
    bool clause = always_clause(token);
    if (token == kNoise && !in_function && (w == "FOR" || w == "for")) clause = true;
    if ((token == kCount || token == kNo) && !words.next_is('(') && last_keyword != kBreak && last_keyword != kAs)
      clause = true;
    if (token == kSuppress && last_keyword != kBreak && last_keyword != kAs) clause = true;
    if (token == kDouble && last_keyword != kAs) clause = true;
    last_keyword = token;
    if (token == kTrim || token == kSubstring) function_next = true;
    if (token == kExplain) out->header_flags |= HDR_EXPLAIN;
    if (token == kNooptimize) out->header_flags |= HDR_NO_OPTIMIZE;
    if (token == kUnion) out->has_union = 1;
    if (token == kFrom && !in_function) {
      o.copy();
      o.write(w);
      continue;
    }
    if (clause) o.flush();
    o.write(w);
    if (token == kSemicolon) {
      result = 0;
      break;
    }
  }
  out->text = owned(o.all());
  if (Curstmt != nullptr && Curstmt->header != nullptr) Curstmt->header->flags |= out->header_flags;
  return result;
}
