// The grammar's markers: empty rules whose actions set a switch of the
// lexer or copy the text of the token just shifted into a register. The
// parser reduces a marker without reading a lookahead wherever that is
// its state's only move, so a marker after a token still finds that token
// in LexWord, and a marker before a token sets the lexer's mode for it.
#include <cstring>

#include "parser_actions.h"
#include "query_internal.h"
#include "velmora/errors.h"
#include "velmora/numbers.h"
#include "velmora/query_parser.h"

extern int qpchar;

namespace velmora::query {
namespace {

constexpr int kCastToken = 563;
constexpr int kLookaheadNone = -2; // bison's "no lookahead" value
constexpr int kPercentDefault = 2;
constexpr int kPercentMax = 5;
constexpr uint32_t kStmtGrouped = 0x4000u | 0x8000u;

LexState::Mark mark_here() {
  LexState &lx = lexer();
  return LexState::Mark{lx.LexInput, lx.LexEcho.size()};
}

void free_pending_column() {
  FreeColumnRef(name_record_slot());
  name_record_slot() = nullptr;
}

// The text position of a select list or output column: the echo's length
// less one, less the current word when the parser already holds it as the
// lookahead.
int32_t text_position() {
  const LexState &lx = lexer();
  int32_t pos = static_cast<int32_t>(lx.LexEcho.size()) - 1;
  if (qpchar != kLookaheadNone && qpchar != -1) pos -= static_cast<int32_t>(lx.LexWord.size());
  return pos;
}

void criterion_start() {
  WorkRegisters &w = work_registers();
  w.every = 0;
  w.when_scope = 0;
  w.keep_column = 0;
  free_pending_column();
}

} // namespace

void marker_in_ex() {
  work_registers().exists = 1;
}
void marker_not_ex() {
  work_registers().exists = 0;
}
int marker_chkset() {
  return CheckSetFunctionMix(Curqblock) == 0 ? 1 : 0;
}
void marker_knsel() {
  work_registers().from_complete = 0;
}
void marker_kfrom() {
  lexer().LexWantTable = 1;
}
void marker_selval() {
  WorkRegisters &w = work_registers();
  w.select_start = text_position();
  w.keep_column = 0;
  free_pending_column();
  w.last_column = nullptr;
}
void marker_ivalhdr() {
  work_registers().column_start = text_position();
}
void marker_featum() {
  LexState &lx = lexer();
  lx.LexFileScan = 1;
  lx.LexFilePending = 1;
  lx.LexMark = mark_here();
}
void marker_Rsetsel() {
  criterion_start();
}
void marker_withinit() {
  criterion_start();
  work_registers().with_scope = 1;
}
void marker_wheninit() {
  criterion_start();
  WorkRegisters &w = work_registers();
  w.when_scope = 1;
  w.with_scope = 1;
}
void marker_Pnoq() {
  lexer().LexPickQuote = 0;
}
void marker_Pqok() {
  lexer().LexPickQuote = 1;
}
void marker_trightx() {
  lexer().LexWantText = 1;
  lexer().LexHeadingText = 1;
}
void marker_trigtex() {
  work_registers().text_before = lexer().LexWord;
  lexer().LexWantText = 1;
}
void marker_pprobe() {
  lexer().LexFlavourAsk = 1;
}
void marker_pprobel() {
  LexState &lx = lexer();
  lx.LexProbeFrom = 0;
  lx.LexProbeFile = 0;
  lx.LexSemicolon = 0;
  lx.LexProbe = 1;
  lx.LexMark = mark_here();
}
void marker_pprobex() {
  lexer().LexFlavourAsk = 1;
  lexer().LexOutputNamed = 1;
}
void marker_noatph() {
  lexer().LexOutputNamed = 1;
}
void marker_twhen() {
  lexer().LexAfterField = 1;
}
void marker_savnum() {
  work_registers().saved_number = lexer().LexNumber;
}
void marker_savcdsc() {
  WorkRegisters &w = work_registers();
  LexState &lx = lexer();
  w.field_item = std::move(lx.LexFieldItem);
  w.field_from_voc = lx.LexFieldFromVoc;
  lx.LexFieldItem.clear();
}
void marker_savfld() {
  WorkRegisters &w = work_registers();
  LexState &lx = lexer();
  w.second_item = std::move(lx.LexFieldItem);
  w.second_from_voc = lx.LexFieldFromVoc;
  lx.LexFieldItem.clear();
}
void marker_savlex() {
  WorkRegisters &w = work_registers();
  w.saved_word = lexer().LexWord;
  w.saved_quoted = lexer().LexQuoted;
  w.keep_column = 1;
}
void marker_savtok() {
  work_registers().saved_qualifier = lexer().LexWord;
}
void marker_savkwd() {
  work_registers().saved_keyword = lexer().LexWord;
}
void marker_savlit() {
  work_registers().saved_literal = lexer().LexWord;
}
void marker_fqualit() {
  work_registers().qualifier_literal = lexer().LexWord;
}
void marker_trignum() {
  lexer().LexWantNumber = 1;
}
void marker_setppre() {
  LexState &lx = lexer();
  STR word{static_cast<int32_t>(lx.LexWord.size()),
           reinterpret_cast<unsigned char *>(lx.LexWord.data())};
  int value = -1;
  unsigned char *stop = nullptr;
  if (!lx.LexWord.empty() && numform(word)) value = static_cast<int>(stf(word, &stop));
  if (value < 0 || value > kPercentMax) {
    warning(KQMSG_PERCENT_OUT_OF_RANGE);
    value = kPercentDefault;
  }
  lx.LexNumber = value;
}
int marker_setgb() {
  if (work_registers().percent_column || (Curstmt->header->flags & HDR_PERCENT)) {
    warning(KQMSG_GROUP_BY_AFTER_PERCENT);
    return 1;
  }
  work_registers().grouped = 1;
  if (Curstmt->stmt != nullptr) Curstmt->stmt->flags |= kStmtGrouped;
  return 0;
}
void marker_setcast() {
  lexer().LexLastToken = kCastToken;
}

} // namespace velmora::query
