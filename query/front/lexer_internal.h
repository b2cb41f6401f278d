// What the lexer's files share: the word being read (a small cursor handed
// from the scanner to the classification), the answer of one step, and the
// steps themselves. The lexer's state is LexState (velmora/query_parser.h).
//
// One call of yylex runs steps until one gives a token. A step that
// consumes a word without a token (a skipped word, a phrase name, the first
// DICT) answers Skip; the next word then gets back the parser's requests
// (LexWantText, LexWantNumber) that the consumed word had, unless the word
// was skipped by the look-ahead or the probe (Skip without pass).
#pragma once

#include <string>

#include "query_tokens.h"
#include "velmora/compile_context.h"
#include "velmora/query_parser.h"

namespace velmora::query::lex {

// The answer of a step: a token (recorded as LexLastToken unless record is
// false) or a consumed word.
struct Answer {
  int token = 0;
  bool record = true;
  bool skip = false;
  bool pass = true; // a skipped word passes the parser's requests on
};

inline Answer token(int t) {
  return Answer{t, true, false, true};
}
inline Answer quiet(int t) {
  return Answer{t, false, false, true};
}
inline Answer skip(bool pass = true) {
  return Answer{0, false, true, pass};
}

// The parser's requests as they were for the word being read.
struct WordFlags {
  int want_text = 0, want_number = 0, after_field = 0;
};

// The word just read.
struct Word {
  WordFlags flags;
  bool empty_quoted = false; // a quoted empty string (not the end of input)
  bool quoted = false;       // a closed string
  unsigned char quote = 0;   // the string's quote character
  bool delimited = false;    // an SQL delimited identifier
  bool quoted_part = false;  // a quoted part after "." or "_"
  int first_stop = -1;       // position of the "." a quoted part followed
  size_t echo_start = 0;     // the echo's length before the word
  const unsigned char *raw_start = nullptr; // the word's first input byte
};

// The scanner: reads the next word into LexWord. A token comes back when
// the word itself is one (USEERR for a bad delimited identifier, BADQUOT
// for an open quote).
bool read_word(CompileContext &cx, Word &w, Answer &early);
// The current word's text as a counted string (LexWord's bytes).
STR word_str(CompileContext &cx);
// Puts the last n bytes of LexWord back into the input and the echo.
void put_back(CompileContext &cx, Word &w, size_t n);
// Rewrites the echo of the current word.
void echo_word(CompileContext &cx, Word &w, const std::string &text);

// The steps of one call after the pending tokens.
// The end of the input; close_phrase: an open phrase ends and the text it
// interrupted goes on.
Answer end_of_input(CompileContext &cx, Word &w, bool close_phrase);
Answer classify(CompileContext &cx, Word &w);
Answer classify_record(CompileContext &cx, Word &w, std::string rec, bool from_voc);
Answer string_path(CompileContext &cx, Word &w);
Answer keyword(CompileContext &cx, Word &w, int number);
Answer expand_phrase(CompileContext &cx, Word &w, const std::string &rec);

// The look-ahead and the probe.
Answer probe_keyword(CompileContext &cx, Word &w, int number);
Answer probe_end(CompileContext &cx, bool file_seen);
Answer sql_at_once(CompileContext &cx);
Answer take_file(CompileContext &cx, Word &w, const std::string &rec, const std::string &where);
Answer take_using_file(CompileContext &cx, Word &w);
Answer using_keyword(CompileContext &cx);
bool probe_after_from(CompileContext &cx);
bool look_ahead(CompileContext &cx);

// One token from the pending ones or the next words (no trace, no
// LexLastToken of the outermost call): what yylex and the keywords' own
// look-aheads call.
int next_token(CompileContext &cx);
// Restores the parser's requests of a consumed word.
void pass_flags(CompileContext &cx, const WordFlags &f);

// The implied selection queued after a field in Pick syntax.
void queue_selection(CompileContext &cx, int oper, const std::string *value);

// The record's type letter(s), upper-cased.
std::string record_type(const std::string &rec);
// Reads a word of a file (status 0 when found).
std::string read_record(fdesc *fd, const std::string &id, bool *found);
bool sql(CompileContext &cx);
// The first table's open dictionary, or null.
fdesc *first_dictionary(CompileContext &cx);

} // namespace velmora::query::lex
