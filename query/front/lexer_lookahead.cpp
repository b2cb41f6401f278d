// The lexer's two read-aheads. The file-name look-ahead (raised before a
// query-language sentence's file name) reads the whole sentence for the
// file and a USING clause, rewinds, answers FILEN, and afterwards the
// words it used are skipped. The flavour probe (raised after SELECT) reads
// ahead until it knows whether the sentence is SQL (ISSQL, after the
// statement has been rewritten for the grammar) or a query-language
// SELECT (ISRETRIEVE, after a rewind).
#include <cstdlib>
#include <string>

#include "lexer_internal.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dbclose.h"
#include "velmora/kqstr.h"
#include "velmora/sql_lexer.h"

namespace velmora::query::lex {
namespace {

std::string path_of(const char *qualifier, const std::string &word) {
  int keyword = 0;
  const std::string q = qualifier != nullptr ? qualifier : "";
  char *p = DBkeyfile(&VOC, static_cast<int>(q.size()), q.c_str(), static_cast<int>(word.size()), word.c_str(), &keyword);
  if (p == nullptr || p == reinterpret_cast<char *>(-1)) return {};
  std::string out = p;
  KQfree(p);
  return out;
}

void end_probe(CompileContext &cx) {
  LexState &lx = cx.lex;
  lx.LexProbe = lx.LexProbeFrom = lx.LexProbeFile = 0;
}

// ISRETRIEVE after a rewind to the mark; LexLastToken stays.
Answer retrieve(CompileContext &cx) {
  end_probe(cx);
  LexRewind();
  return quiet(TK_ISRETRIEVE);
}

// The statement is SQL: rewritten for the grammar and made the input.
Answer rewrite(CompileContext &cx, int continuation) {
  LexState &lx = cx.lex;
  stmthdr *h = cx.stmt->header;
  STR text = lx.LexOriginal.data != nullptr && lx.LexOriginal.length > 0 ? lx.LexOriginal : h->text;
  const int r = ExpandPhrase(text, continuation, 0);
  if (r != 0) return token(r);
  lx.LexSqlReady = 1;
  lx.LexEcho.clear();
  lx.LexLastToken = 0;
  return quiet(TK_ISSQL);
}

} // namespace

Answer probe_end(CompileContext &cx, bool file_seen) {
  LexState &lx = cx.lex;
  const int from = lx.LexProbeFrom;
  end_probe(cx);
  LexRewind();
  if (file_seen && from != 2 && lx.LexLastToken != TK_FROM) return quiet(TK_ISRETRIEVE);
  if (!lx.LexSemicolon) {
    lx.LexSqlReady = 1;
    if (ReadSqlContinuation() == 1) return quiet(TK_ISSQL);
  }
  return rewrite(cx, lx.LexSqlReady);
}

Answer sql_at_once(CompileContext &cx) {
  end_probe(cx);
  return rewrite(cx, 0);
}

Answer probe_keyword(CompileContext &cx, Word &, int number) {
  LexState &lx = cx.lex;
  if (lx.LexLastToken == TK_TO) return token(number);
  if (lx.LexProbeFrom == 1) {
    if (number == TK_UNNEST || number == TK_DICT || number == TK_DATA) return token(number);
    return retrieve(cx);
  }
  switch (number) {
  case TK_SAVING:
  case TK_BYDSC:
  case TK_WITH:
  case TK_BYEXP:
  case TK_BYEXDSC:
    return retrieve(cx);
  case TK_BY:
  case TK_WHEN:
    if (lx.LexProbeFrom != 0 && lx.LexProbeFile) return skip(false);
    return retrieve(cx);
  case TK_TRIM:
  case TK_SUBSTRING:
    return probe_end(cx, false);
  case TK_TO: {
    if (lx.LexProbeFrom != 0) return skip(false);
    const int last = lx.LexLastToken;
    lx.LexLastToken = TK_TO;
    const int next = next_token(cx);
    lx.LexLastToken = last;
    if (next == TK_SLIST) return skip(false);
    if (!lx.LexProbe) return quiet(next); // the probe already ended
    return retrieve(cx);
  }
  case TK_FROM: {
    if (lx.LexProbeFrom != 0) return skip(false);
    lx.LexProbeFrom = 1;
    const int next = next_token(cx);
    if (!lx.LexProbe) return quiet(next); // the probe ended on that word
    if (next == TK_FILEN || next == TK_UNNEST || next == TK_XMLDATA || next == TK_DICT || next == TK_DATA) {
      lx.LexProbeFrom = 2;
      return skip(false);
    }
    end_probe(cx);
    return token(next);
  }
  default:
    return skip(false);
  }
}

Answer take_file(CompileContext &cx, Word &, const std::string &rec, const std::string &) {
  LexState &lx = cx.lex;
  const std::string &word = lx.LexWord;
  lx.LexDataPath = path_of(nullptr, word);
  lx.LexDictPath = path_of(lx.LexPdict ? "PDICT" : "DICT", word);
  const std::string f6 = field_of(rec, 6);
  if (!f6.empty() && f6.find_first_not_of("-0123456789") == std::string::npos) {
    const long within = std::strtol(f6.c_str(), nullptr, 10);
    cx.stmt->header->within_field = static_cast<int16_t>(within < 0 ? -1 : within);
  }
  lx.LexFileName = word;
  lx.LexFileRecord = field_of(rec, 9).empty() ? std::string() : rec;
  lx.LexFilePending = 0;
  return skip(false);
}

Answer take_using_file(CompileContext &cx, Word &) {
  LexState &lx = cx.lex;
  const char *prefix = lx.LexUsingDict == TK_DICT ? "DICT" : lx.LexUsingDict == TK_PDICT ? "PDICT" : nullptr;
  lx.LexUsingDictPath = path_of(prefix, lx.LexWord);
  lx.LexUsingName = lx.LexWord;
  lx.LexUsingState = 2;
  lx.LexFileScan = 0;
  LexRewind();
  return token(TK_FILEN);
}

Answer using_keyword(CompileContext &cx) {
  LexState &lx = cx.lex;
  if (look_ahead(cx)) {
    lx.LexUsingState = 1;
    return skip(false);
  }
  if (lx.LexUsingDone) return token(TK_USEERR);
  lx.LexUsingSkip = 1;
  return skip();
}

} // namespace velmora::query::lex
