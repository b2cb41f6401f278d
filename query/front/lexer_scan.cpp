// The lexer's call order and its scanner: pending tokens first (the
// flavour answer, the SQL verdict of a text ending in ";", the JOIN's
// USING list, the implied selection, the token held after AND or OR), then
// a word read from the input with its quotes, kept in the echo, and the
// end of the input with its phrases and default phrase.
#include <cstring>
#include <string>

#include "lexer_internal.h"
#include "query_internal.h"
#include "velmora/command.h"
#include "velmora/compile_context.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"

namespace velmora::query::lex {
namespace {

constexpr unsigned char kDoubleQuote = '"', kSingleQuote = '\'', kBackslash = '\\';
// A delimited identifier is refused when it has a byte of 0xFB or above, or when its one byte is
// 0x80.
constexpr unsigned char kFirstMark = 0xFB, kSqlNull = 0x80;
constexpr size_t kMaxPhrases = 16;
// LexJoinPending counts down: 2 gives TK_ONUSING, 1 gives TK_OPAREN, 0 means nothing is pending.
constexpr int kJoinUsing = 2, kJoinParen = 1;
// The queue's count names the entry to serve next, so a selection comes out from 4 down to 1: WHEN
// or WITH, field, operator, value.
constexpr int kQueueFull = 4, kQueueField = 3, kQueueOper = 2, kQueueValue = 1;

// Tokens after which an SQL double quote opens a string, not an identifier.
bool string_after(int last) {
  switch (last) {
  case TK_HEADER:
  case TK_BREAKON:
  case TK_FMT:
  case TK_CONV:
  case TK_COLHDG:
  case TK_EXPLAIN:
  case TK_BRKSUP:
  case TK_SUPPRESS:
  case TK_GTOTAL:
  case TK_TOTAL:
  case TK_FOOTING:
  case TK_EVAL:
  case TK_SLIST:
  case TK_MATCHES:
  case TK_SPOKEN:
    return true;
  default:
    return false;
  }
}

// Quote characters in the statement text become double quotes, except
// where the text is read again later as typed.
bool normalise_quotes(CompileContext &cx) {
  // The change is made in the statement's own bytes. In SQL a string typed as 'abc' would come
  // back from a second reading as a delimited identifier, so text that may be rewound has to stay
  // as typed.
  const LexState &lx = cx.lex;
  return !lx.LexFileScan && !lx.LexProbe && !lx.LexUnion;
}

// Holds a reference to LexInput, so advance moves the lexer's own position and nothing has to be
// written back. peek does not test the length; callers check at_end or the remaining length first.
struct Input {
  STR &in;
  explicit Input(STR &s) : in(s) {}
  bool at_end() const { return in.length <= 0; }
  unsigned char peek(int ahead = 0) const { return in.data[ahead]; }
  unsigned char *here() const { return in.data; }
  void advance() {
    ++in.data;
    --in.length;
  }
};

bool is_delimiter(CompileContext &cx, unsigned char c) {
  const LexState &lx = cx.lex;
  if (c == ' ' || c == '\t' || c == kDoubleQuote || c == kSingleQuote) return true;
  if (c == kBackslash && lx.LexPickSyntax) return true;
  if (c == ',' && lx.LexProbe) return true;
  // strchr also finds the string's terminating zero, so without the last test a zero byte in the
  // input would end a word.
  return sql(cx) && std::strchr(",+*-/;|", c) != nullptr && c != '\0';
}

bool ends_with(const std::string &s, char c) {
  return !s.empty() && s.back() == c;
}

// Gives one entry per call; the four calls for a field with a value yield WHEN or WITH, FIELDNM,
// the operator and LITERAL. Without a value the last entry answers skip, and next_token goes on to
// read a word in the same call.
Answer serve_queue(CompileContext &cx) {
  LexState &lx = cx.lex;
  LexState::Queue &q = lx.LexQueue;
  const int entry = q.count--;
  switch (entry) {
  case kQueueFull: {
    // WHEN for a multivalued field (field 6 "M...") or an A or S item.
    const std::string type = record_type(q.item);
    const std::string f6 = field_of(q.item, 6);
    const bool multi = (!f6.empty() && (f6[0] == 'M' || f6[0] == 'm')) || type == "A" || type == "S";
    return token(multi ? TK_WHEN : TK_WITH);
  }
  case kQueueField:
    lx.LexWord = q.field;
    lx.LexFieldItem = q.item;
    return token(TK_FIELDNM);
  case kQueueOper:
    return token(q.oper);
  case kQueueValue:
  default:
    q.count = 0;
    if (!q.has_value) return skip(false);
    lx.LexWord = q.value;
    return token(TK_LITERAL);
  }
}

// Skip here means that nothing is pending and next_token must read a word. Each state is cleared
// or stepped down before its token is returned, so it is served once.
Answer pending(CompileContext &cx) {
  LexState &lx = cx.lex;
  if (lx.LexFlavourAsk) {
    lx.LexFlavourAsk = 0;
    return quiet(lx.LexPickSyntax ? TK_PYTOKEN : TK_PNTOKEN);
  }
  const STR text = cx.stmt->header->text;
  // An open phrase puts its own text in the header, so the closing ";" is looked for only while no
  // phrase is open. Trailing blanks and tabs are passed over: "...;  " still counts as SQL.
  if (lx.LexProbe && lx.LexPhraseStack.empty() && text.length > 0) {
    int32_t n = text.length;
    while (n > 0 && (text.data[n - 1] == ' ' || text.data[n - 1] == '\t'))
      --n;
    if (n > 0 && text.data[n - 1] == ';') return sql_at_once(cx);
  }
  if (lx.LexJoinPending == kJoinUsing) {
    lx.LexJoinPending = kJoinParen;
    return token(TK_ONUSING);
  }
  if (lx.LexJoinPending == kJoinParen) {
    lx.LexJoinPending = 0;
    return token(TK_OPAREN);
  }
  if (lx.LexQueue.count > 0) return serve_queue(cx);
  if (lx.LexHeldToken != 0) {
    const int t = lx.LexHeldToken;
    lx.LexHeldToken = 0;
    return token(t);
  }
  return skip(false);
}

// A closed delimited identifier: refused when empty, holding a mark or the
// SQL null byte.
bool bad_identifier(CompileContext &cx, Answer &early) {
  // The 0x80 test applies to a word of exactly that one byte; within a longer word the byte
  // passes, being below kFirstMark.
  const std::string &w = cx.lex.LexWord;
  if (w.empty()) {
    warning(KQMSG_EMPTY_IDENTIFIER);
  } else if (w.size() == 1 && static_cast<unsigned char>(w[0]) == kSqlNull) {
    warning(KQMSG_NULL_IDENTIFIER);
  } else {
    // The bytes must be compared unsigned: where char is signed, 0xFB is negative and would not
    // reach kFirstMark.
    for (unsigned char c : w)
      if (c >= kFirstMark) {
        warning(KQMSG_MARK_IN_IDENTIFIER);
        early = token(TK_USEERR);
        return true;
      }
    return false;
  }
  early = token(TK_USEERR);
  return true;
}

} // namespace

bool sql(CompileContext &cx) {
  return cx.sql_mode != 0;
}

// The result points into LexWord itself: it must not be freed, and it is stale once LexWord
// changes.
STR word_str(CompileContext &cx) {
  std::string &w = cx.lex.LexWord;
  return STR{static_cast<int32_t>(w.size()), reinterpret_cast<unsigned char *>(w.data())};
}

// LexAfterField is not restored, so a consumed word still ends that request.
void pass_flags(CompileContext &cx, const WordFlags &f) {
  cx.lex.LexWantText = f.want_text;
  cx.lex.LexWantNumber = f.want_number;
}

void echo_word(CompileContext &cx, Word &w, const std::string &text) {
  std::string &echo = cx.lex.LexEcho;
  // The test matters after a rewind has cut the echo below the word's start, where resize would
  // lengthen it with zero bytes.
  if (echo.size() > w.echo_start) echo.resize(w.echo_start);
  echo += text;
  echo += ' ';
}

// Steps the input back by n bytes, so the last n bytes of LexWord must be the last n bytes
// consumed. A closing quote or a doubled quote breaks that match. With "AB+1" read as one word and
// n = 2, LexWord becomes "AB" and the input resumes at "+1".
void put_back(CompileContext &cx, Word &w, size_t n) {
  LexState &lx = cx.lex;
  n = std::min(n, lx.LexWord.size());
  lx.LexWord.resize(lx.LexWord.size() - n);
  lx.LexInput.data -= n;
  lx.LexInput.length += static_cast<int32_t>(n);
  echo_word(cx, w, lx.LexWord);
}

bool read_word(CompileContext &cx, Word &w, Answer &early) {
  LexState &lx = cx.lex;
  w = Word{};
  w.flags = WordFlags{lx.LexWantText, lx.LexWantNumber, lx.LexAfterField};
  // A request holds for one word. It is saved in w.flags first, so that next_token can hand it on
  // if this word gives no token.
  lx.LexWantText = lx.LexWantNumber = lx.LexAfterField = 0;
  lx.LexQuoted = 0;
  lx.LexRadix = 0;
  lx.LexDelimited = 0;
  lx.LexQuotedPartAt = -1;
  lx.LexWord.clear();
  w.echo_start = lx.LexEcho.size();

  Input in(lx.LexInput);
  while (!in.at_end() && (in.peek() == ' ' || in.peek() == '\t'))
    in.advance();
  w.raw_start = in.here();

  unsigned char quote = 0;     // the open quote's closing character
  bool eval_quote = false;     // a quote kept in the word after EVAL
  unsigned char eval_char = 0; // its character
  bool closed = false;
  if (!in.at_end()) {
    const unsigned char c = in.peek();
    if (c == kDoubleQuote || c == kSingleQuote || (c == kBackslash && lx.LexPickSyntax)) {
      quote = c;
      // In SQL the last token decides what a double quote means: after TK_HEADER, "Sales" is a
      // string; after TK_BY it is a delimited identifier. After ON it opens a string unless a
      // table is wanted or a join is being read.
      if (sql(cx) && c == kDoubleQuote &&
          !(string_after(lx.LexLastToken) || (lx.LexLastToken == TK_ON && !lx.LexWantTable && !lx.LexInJoin)))
        w.delimited = true;
      // The local quote keeps the character as typed, so the closing quote is still matched after
      // this byte is overwritten.
      if (normalise_quotes(cx)) *in.here() = kDoubleQuote;
      in.advance();
    } else if (in.in.length >= 2 && in.peek(1) == kSingleQuote && std::strchr("XBxb", c) != nullptr) {
      // X'1F' sets LexRadix to 'X' and leaves 1F in LexWord; the prefix and the opening quote are
      // both consumed here.
      lx.LexRadix = c;
      quote = kSingleQuote;
      in.advance();
      in.advance();
    }
  }
  w.quote = quote;

  while (!in.at_end() && !closed) {
    const unsigned char c = in.peek();
    if (quote == 0 && eval_char == 0) {
      if (!is_delimiter(cx, c)) {
        lx.LexWord += static_cast<char>(c);
        in.advance();
        continue;
      }
      std::string &word = lx.LexWord;
      // In SQL a delimiter at the start is a word by itself, such as "," or "*". Without this step
      // the word would stay empty, which next_token takes for the end of the input.
      if (sql(cx) && word.empty() && c != ' ' && c != '\t') {
        word += static_cast<char>(c);
        in.advance();
        break;
      }
      // After EVAL the quotes belong to the word: F."A" is kept whole, with the opening quote
      // added here and the closing one after the loop.
      if ((c == kDoubleQuote || c == kSingleQuote) && ends_with(word, '.') && lx.LexLastToken == TK_EVAL) {
        eval_quote = true;
        eval_char = c;
        word += static_cast<char>(c);
        in.advance();
        continue;
      }
      // Keeps the sign of an exponent: 1E+5 is one word, while AE+5 in SQL splits before the "+"
      // because no digit precedes the E.
      if ((c == '+' || c == '-') && word.size() >= 2 && (word.back() == 'e' || word.back() == 'E') &&
          word[word.size() - 2] >= '0' && word[word.size() - 2] <= '9') {
        word += static_cast<char>(c);
        in.advance();
        continue;
      }
      if (sql(cx) && c == '*' && ends_with(word, '.')) {
        word += static_cast<char>(c);
        in.advance();
        continue;
      }
      // T."A" becomes T.A with first_stop 1. first_stop keeps the first such position,
      // LexQuotedPartAt the latest.
      if (sql(cx) && c == kDoubleQuote && (ends_with(word, '.') || ends_with(word, '_'))) {
        quote = kDoubleQuote;
        w.quoted_part = true;
        if (w.first_stop < 0) w.first_stop = static_cast<int>(word.size()) - 1;
        lx.LexQuotedPartAt = static_cast<int>(word.size()) - 1;
        in.advance();
        continue;
      }
      break; // the delimiter starts the next word
    }
    // Inside a quote.
    const unsigned char closing = eval_char != 0 ? eval_char : quote;
    if (c == closing) {
      // A doubled quote stands for one: 'it''s' gives it's. For single quotes this is off while a
      // table is wanted, except after SLIST.
      if (sql(cx) && in.in.length >= 2 && in.peek(1) == c && eval_char == 0 &&
          ((c == kSingleQuote && !w.delimited && !w.quoted_part &&
            (!lx.LexWantTable || lx.LexLastToken == TK_SLIST)) ||
           (c == kDoubleQuote && (w.delimited || w.quoted_part)))) {
        lx.LexWord += static_cast<char>(c);
        in.advance();
        in.advance();
        continue;
      }
      if (eval_char != 0) {
        in.advance();
        closed = true;
        break;
      }
      // For "A"."B" the first closing quote is dropped, the "." joins the word and scanning
      // returns to the unquoted state, where the next quote opens the second part. LexWord ends as
      // A.B.
      if ((w.delimited || w.quoted_part) && in.in.length >= 2 && (in.peek(1) == '.' || in.peek(1) == '_')) {
        in.advance();
        lx.LexWord += static_cast<char>(in.peek());
        lx.LexQuotedPartAt = static_cast<int>(lx.LexWord.size()) - 1;
        in.advance();
        quote = 0;
        w.quoted_part = true;
        continue;
      }
      if (normalise_quotes(cx)) *in.here() = kDoubleQuote;
      in.advance();
      closed = true;
      if (!w.delimited && !w.quoted_part) w.quoted = true;
      break;
    }
    if (c == kSingleQuote && quote != kSingleQuote && eval_char == 0 && !lx.LexHeadingText &&
        normalise_quotes(cx))
      *in.here() = kDoubleQuote; // the word keeps its single quote
    lx.LexWord += static_cast<char>(c);
    in.advance();
  }
  const bool open = (quote != 0 || eval_char != 0) && !closed;
  lx.LexHeadingText = 0;
  if (eval_quote) lx.LexWord += static_cast<char>(eval_char);
  if (w.delimited) lx.LexDelimited = 1;
  lx.LexQuoted = w.quoted ? 1 : 0;

  if (!lx.LexWord.empty()) {
    // A delimited identifier is echoed from its raw input span because LexWord has lost the
    // quotes.
    if (w.delimited) {
      LexAppendRaw(in.here(), w.raw_start, lx.LexEcho);
      lx.LexEcho += ' ';
    } else {
      lx.LexEcho += lx.LexWord;
      lx.LexEcho += ' ';
    }
  }
  // The answer is quiet, so LexLastToken keeps the token before the open quote. In SQL an open
  // quote after EVAL is let through.
  if (open && !(sql(cx) && lx.LexLastToken == TK_EVAL)) {
    early = quiet(TK_BADQUOT);
    return true;
  }
  if (w.delimited && closed && bad_identifier(cx, early)) return true;
  // Tells '' from the end of the input, since both leave LexWord empty.
  w.empty_quoted = lx.LexWord.empty() && closed && (w.quoted || w.delimited);
  return false;
}

Answer end_of_input(CompileContext &cx, Word &w, bool close_phrase) {
  LexState &lx = cx.lex;
  stmthdr *h = cx.stmt->header;
  if (close_phrase && !lx.LexPhraseStack.empty()) {
    // The header's text is here the copy expand_phrase allocated, so it is freed before the
    // interrupted text replaces it.
    if (h->text.data != nullptr && h->text.length > 0) KQfree(h->text.data);
    const LexState::PhraseEntry e = lx.LexPhraseStack.back();
    lx.LexPhraseStack.pop_back();
    lx.LexPhraseDepth = static_cast<int>(lx.LexPhraseStack.size()) * 2;
    h->text = e.text;
    lx.LexInput = e.input;
    // skip(false) keeps next_token from restoring the requests, so it is done here: what the
    // phrase's last word asked for applies to the word after the phrase.
    pass_flags(cx, w.flags);
    return skip(false);
  }
  if (lx.LexProbe) return probe_end(cx, lx.LexProbeFile != 0);
  if (lx.LexUsingState == 1) return token(TK_USEERR);
  // The file was found and no USING followed, so the sentence is rewound and FILEN is answered
  // now. With the file still pending, control falls through to TK_NOFILE.
  if (lx.LexFileScan && !lx.LexFilePending) {
    lx.LexFileScan = 0;
    LexRewind();
    return token(TK_FILEN);
  }
  const int kind = h->kind;
  if ((kind == STMT_SORT || kind == STMT_LIST || kind == STMT_CHECKSUM) && !(h->flags & HDR_ID_ONLY) &&
      !lx.LexDefaultPhrase && !lx.LexOutputNamed) {
    if (lx.LexFilePending) return token(TK_NOFILE);
    const int last = lx.LexLastToken;
    // The operator still lacks its operand, and the default phrase's first word would be taken for
    // it.
    if ((last >= TK_GREATER && last <= TK_LESSEQ) || last == TK_MATCHES || last == TK_NMATCH || last == TK_SPOKEN)
      return token(0);
    fdesc *dict = sql(cx) ? nullptr : first_dictionary(cx);
    if (dict == nullptr) return token(0);
    bool found = false;
    std::string rec;
    if (lx.LexLptr) rec = read_record(dict, "@LPTR", &found);
    if (!found) rec = read_record(dict, "@", &found);
    if (!found) return token(0);
    // Set before the phrase is expanded, so that reaching the end of the input again ends the
    // sentence instead of expanding it twice.
    lx.LexDefaultPhrase = 1;
    w.flags = WordFlags{};
    w.echo_start = lx.LexEcho.size(); // the default phrase's name was never read
    return classify_record(cx, w, rec, false);
  }
  return token(lx.LexFilePending ? TK_NOFILE : 0);
}

Answer expand_phrase(CompileContext &cx, Word &w, const std::string &rec) {
  LexState &lx = cx.lex;
  // Past the most phrases open at once the sentence ends here: the end of
  // the input without closing the phrases (the release closes them).
  if (lx.LexPhraseStack.size() >= kMaxPhrases) return end_of_input(cx, w, false);
  stmthdr *h = cx.stmt->header;
  // LexInput points into the interrupted text, so both are saved and that text stays allocated
  // until the phrase closes.
  lx.LexPhraseStack.push_back(LexState::PhraseEntry{h->text, lx.LexInput});
  lx.LexPhraseDepth = static_cast<int>(lx.LexPhraseStack.size()) * 2;
  std::string text = field_of(rec, 2);
  // A trailing "_" continues the phrase in the next field: "A B_" in field 2 and "C" in field 3
  // give "A B C".
  for (int n = 3; ends_with(text, '_'); ++n) {
    text.back() = ' ';
    text += field_of(rec, n);
  }
  STR s{static_cast<int32_t>(text.size()), static_cast<unsigned char *>(KQmalloc(text.size()))};
  if (!text.empty()) std::memcpy(s.data, text.data(), text.size());
  // s is passed by address and may change, so the header and LexInput take it only afterwards.
  ilprompt_expand(&s, 0);
  h->text = s;
  lx.LexInput = s;
  echo_word(cx, w, std::string());
  // echo_word leaves a blank even for empty text; this cut removes it, so the phrase's name leaves
  // no trace in the echo.
  if (lx.LexEcho.size() > w.echo_start) lx.LexEcho.resize(w.echo_start);
  pass_flags(cx, w.flags);
  return skip(false);
}

void queue_selection(CompileContext &cx, int oper, const std::string *value) {
  LexState &lx = cx.lex;
  WorkRegisters &r = work_registers();
  LexState::Queue &q = lx.LexQueue;
  // Replaces whatever the queue held. The field and its record come from the work registers, whose
  // record is moved out and then cleared.
  q.count = kQueueFull;
  q.oper = oper;
  q.has_value = value != nullptr;
  q.value = value != nullptr ? *value : std::string();
  q.field = r.saved_word;
  q.item = std::move(r.field_item);
  r.field_item.clear();
}

// Pending tokens are looked at again after each consumed word, because that word may have queued
// some. Keywords call this recursively to look ahead, which changes LexLastToken; a caller that
// needs the old value must save it.
int next_token(CompileContext &cx) {
  for (;;) {
    Answer a = pending(cx);
    if (!a.skip) {
      if (a.record) cx.lex.LexLastToken = a.token;
      return a.token;
    }
    Word w;
    Answer early;
    if (read_word(cx, w, early)) {
      a = early;
    } else if (cx.lex.LexWord.empty() && !w.empty_quoted) {
      a = end_of_input(cx, w, true);
    } else {
      a = classify(cx, w);
    }
    if (a.skip) {
      if (a.pass) pass_flags(cx, w.flags);
      continue;
    }
    if (a.record) cx.lex.LexLastToken = a.token;
    return a.token;
  }
}

} // namespace velmora::query::lex

namespace velmora::query {

// Frees the phrase texts from the innermost outwards and puts the outermost text back in the
// header. LexInput is left alone and may point into freed text, so the caller must set it, as
// LexRewind does from the mark.
void close_phrases(stmthdr *h) {
  LexState &lx = compile_context().lex;
  while (!lx.LexPhraseStack.empty()) {
    if (h->text.data != nullptr && h->text.length > 0) KQfree(h->text.data);
    h->text = lx.LexPhraseStack.back().text;
    lx.LexPhraseStack.pop_back();
  }
  lx.LexPhraseDepth = 0;
}

} // namespace velmora::query

extern "C" KQ_EXPORT int yylex(void) {
  auto &cx = velmora::query::compile_context();
  const int t = velmora::query::lex::next_token(cx);
  // Tokens that keywords read through next_token for their own look-ahead are not logged, just
  // those handed to the parser.
  if (auto *log = cx.lex.LexTokenLog) log->push_back(t);
  return t;
}
