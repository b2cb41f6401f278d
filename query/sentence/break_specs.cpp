// BREAK.ON and GRAND.TOTAL options: AddBreakSpec parses an option text
// into a break record of the statement header (the option letters in
// single-quoted groups set its switches and leave the text), and
// FreeBreakSpecs gives the records back with the statement.
#include <cctype>
#include <string>

#include "column_text.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/query_parser.h"
#include "velmora/report_layout.h"

namespace {

using namespace velmora::query::cols;

// Only the text and the record go; the output column that b->column points to is left alone.
void free_record(breakspec *b) {
  release(b->text);
  KQfree(b);
}

// One option letter of a quoted group; the text gets "'V" for V.
void apply_letter(breakspec *b, stmthdr *h, char letter, bool pick, std::string &out) {
  switch (std::toupper(static_cast<unsigned char>(letter))) {
  case 'B':
    b->heading_value = 1;
    b->eject = 1;
    // The first B of the statement keeps the heading; a later one still sets its own record's
    // switches.
    if (h->heading_break == nullptr) h->heading_break = b;
    break;
  case 'D':
    b->single_line = 1;
    break;
  case 'L':
    // With Pick syntax U beats L in either order: L is ignored once underline is set, and a later
    // U clears no_data_line.
    if (!(pick && b->underline)) b->no_data_line = 1;
    break;
  case 'P':
    b->eject = 1;
    break;
  case 'V':
    b->value_text = 1;
    out += "'V";
    break;
  case 'U':
    b->underline = 1;
    if (pick) b->no_data_line = 0;
    break;
  case 'R':
    h->report_flags |= REPORT_FLAG_R;
    break;
  case 'N':
    b->page_reset = 1;
    b->eject = 1;
    break;
  case 'O':
    b->repeat_suppress = 1;
    break;
  default:
    break;
  }
}

} // namespace

extern "C" {

KQ_EXPORT int AddBreakSpec(outcol *column, int kind, STR text, int grand) {
  auto &cx = velmora::query::compile_context();
  stmthdr *h = cx.stmt->header;
  const bool pick = cx.lex.LexPickSyntax != 0;
  auto *b = static_cast<breakspec *>(KQcalloc(1, sizeof(breakspec)));
  if (b == nullptr) fatal(KQMSG_NO_MEMORY);
  if (column != nullptr) {
    // The first kind given to a column stays; later specifications only set the mark again.
    if (column->break_kind == 0) column->break_kind = static_cast<int16_t>(kind);
    column->break_mark = 1;
  }
  b->column = column;
  // A grand total joins no chain and takes no level. Breaks are chained newest first, with levels
  // counted from 1 in the order they are added.
  if (!grand) {
    b->next = static_cast<breakspec *>(h->pending_breaks);
    ++h->break_levels;
    b->level = h->break_levels;
    b->underline = pick ? 0 : 1;
  }
  const std::string in = velmora::strtext::text(text);
  std::string out;
  // Text outside quotes is copied and groups are consumed: "Sum 'BV' end" becomes "Sum 'V end",
  // with the B and V switches set.
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '\'') {
      out += in[i];
      continue;
    }
    const size_t end = in.find('\'', i + 1);
    // An unclosed quote is plain text: it and the rest are kept, and no letter is applied.
    if (end == std::string::npos) {
      out += in.substr(i);
      break;
    }
    for (size_t j = i + 1; j < end; ++j)
      apply_letter(b, h, in[j], pick, out);
    i = end;
  }
  // Without Pick syntax, L drops the whole text, including a V marker already added.
  if (b->no_data_line && !pick) out.clear();
  b->text = owned(out);
  if (grand) {
    // A later grand total replaces the earlier one, which must be freed here because nothing else
    // links to it in the chain.
    if (h->grand_total != nullptr) free_record(static_cast<breakspec *>(h->grand_total));
    h->grand_total = b;
  } else {
    h->pending_breaks = b;
  }
  return 0;
}

KQ_EXPORT void FreeBreakSpecs(stmthdr *h) {
  if (h == nullptr) return;
  for (auto *b = static_cast<breakspec *>(h->pending_breaks); b != nullptr;) {
    breakspec *next = b->next;
    free_record(b);
    b = next;
  }
  h->pending_breaks = nullptr;
  if (h->grand_total != nullptr) free_record(static_cast<breakspec *>(h->grand_total));
  h->grand_total = nullptr;
  // heading_break points at one of the records just freed, so it is cleared with them.
  h->heading_break = nullptr;
}

} // extern "C"
