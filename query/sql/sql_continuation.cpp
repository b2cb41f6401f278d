// An SQL statement typed over several lines: ReadSqlContinuation reads
// lines until one ends with ";" or "?" and joins them to the statement's
// text, one blank between lines. A line's comment is cut off; a line that
// held only a comment is skipped; a blank line ends the statement as ";"
// would; a final "_" becomes a blank. While a procedure called through
// CALL runs, no line is asked for: the statement ends there. The joined
// text (without a final "?") replaces the newest entry of the command
// stack.
#include <cstring>
#include <string>

#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/history.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr_text.h"
#include "velmora/ppseg.h"
#include "velmora/query_parser.h"
#include "velmora/terminal_input.h"

namespace velmora::query {
namespace {

constexpr uint32_t kCallRunning = 0x80; // of the per-process mode word
constexpr int kLineMax = 1000;
constexpr int kContinuationPrompt = '+';

bool call_running() {
  return Pshmseg != nullptr && (pp_word(PPS_MODE_WORD) & kCallRunning) != 0;
}

// The next line: the procedure's end, or one typed (or taken from the
// DATA stack) at the "SQL+" prompt.
std::string next_line() {
  if (call_running()) return ";";
  static const std::string kPrompt = "SQL";
  const STR prompt = strtext::view(kPrompt);
  fmtprint("%s", &prompt);
  const STR line = input(kContinuationPrompt, kLineMax, 0);
  return strtext::text(line);
}

bool blank(const std::string &s) {
  return s.find_first_not_of(" \t") == std::string::npos;
}

// Makes text the header's own text, freeing a text of the lexer's own it
// replaces (never the caller's).
void set_text(CompileContext &cx, stmthdr *h, const std::string &text) {
  STR copy = strtext::owned(text);
  LexState &lx = cx.lex;
  const bool kept_is_text = h->kept_text.data == h->text.data;
  if (lx.LexRewritten && !kept_is_text && h->text.data != nullptr && h->text.length > 0) KQfree(h->text.data);
  if (kept_is_text) h->kept_text = copy;
  h->text = copy;
  lx.LexRewritten = 1;
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;

extern "C" KQ_EXPORT int ReadSqlContinuation(void) {
  auto &cx = velmora::query::compile_context();
  using velmora::strtext::text;
  stmthdr *h = cx.stmt->header;
  LexState &lx = cx.lex;
  std::string statement = text(h->text);
  {
    STR cut{static_cast<int32_t>(statement.size()), reinterpret_cast<unsigned char *>(statement.data())};
    strip_comment(&cut);
    statement.resize(static_cast<size_t>(cut.length));
  }
  int32_t added = 0;
  for (;;) {
    std::string line = next_line();
    STR cut{static_cast<int32_t>(line.size()), reinterpret_cast<unsigned char *>(line.data())};
    const bool had_comment = strip_comment(&cut) != 0;
    line.resize(static_cast<size_t>(cut.length));
    while (!line.empty() && line.back() == ' ')
      line.pop_back();
    if (!line.empty() && line.back() == '_') line.back() = ' ';
    if (blank(line)) {
      if (had_comment) continue;
      line.assign(1, ';');
    }
    statement.append(1, ' ').append(line);
    added += 1 + static_cast<int32_t>(line.size());
    const char last = line.back();
    if (last == ';' || last == '?') break;
  }
  set_text(cx, h, statement);
  const int32_t at = std::max<int32_t>(0, static_cast<int32_t>(lx.LexEcho.size()) - 1);
  const int32_t from = std::min<int32_t>(at, h->text.length);
  lx.LexInput = STR{std::min(h->text.length - from, lx.LexInput.length + added), h->text.data + from};
  const bool question = statement.back() == '?';
  std::string stacked = statement;
  if (question) stacked.pop_back();
  history_pop(static_cast<int32_t>(stacked.size()), reinterpret_cast<const unsigned char *>(stacked.data()));
  return question ? 1 : 0;
}
