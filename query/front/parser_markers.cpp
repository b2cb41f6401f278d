// The grammar's markers: empty rules whose actions set a switch of the
// lexer or copy the text of the token just shifted into a register. The
// parser reduces a marker without reading a lookahead wherever that is
// its state's only move, so a marker after a token still finds that token
// in LexWord, and a marker before a token sets the lexer's mode for it.
#include <cstring>

#include "parser_actions.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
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

LexState::Mark mark_here(CompileContext &cx) {
  LexState &lx = cx.lex;
  return LexState::Mark{lx.LexInput, lx.LexEcho.size()};
}

void free_pending_column() {
  FreeColumnRef(name_record_slot());
  name_record_slot() = nullptr;
}

// The text position of a select list or output column: the echo's length
// less one, less the current word when the parser already holds it as the
// lookahead.
int32_t text_position(CompileContext &cx) {
  const LexState &lx = cx.lex;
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

void marker_in_ex(CompileContext &) {
  work_registers().exists = 1;
}
void marker_not_ex(CompileContext &) {
  work_registers().exists = 0;
}
int marker_chkset(CompileContext &cx) {
  return CheckSetFunctionMix(cx.block) == 0 ? 1 : 0;
}
void marker_knsel(CompileContext &) {
  work_registers().from_complete = 0;
}
void marker_kfrom(CompileContext &cx) {
  cx.lex.LexWantTable = 1;
}
void marker_selval(CompileContext &cx) {
  WorkRegisters &w = work_registers();
  w.select_start = text_position(cx);
  w.keep_column = 0;
  free_pending_column();
  w.last_column = nullptr;
}
void marker_ivalhdr(CompileContext &cx) {
  work_registers().column_start = text_position(cx);
}
void marker_featum(CompileContext &cx) {
  LexState &lx = cx.lex;
  lx.LexFileScan = 1;
  lx.LexFilePending = 1;
  lx.LexMark = mark_here(cx);
}
void marker_Rsetsel(CompileContext &) {
  criterion_start();
}
void marker_withinit(CompileContext &) {
  criterion_start();
  work_registers().with_scope = 1;
}
void marker_wheninit(CompileContext &) {
  criterion_start();
  WorkRegisters &w = work_registers();
  w.when_scope = 1;
  w.with_scope = 1;
}
void marker_Pnoq(CompileContext &cx) {
  cx.lex.LexPickQuote = 0;
}
void marker_Pqok(CompileContext &cx) {
  cx.lex.LexPickQuote = 1;
}
void marker_trightx(CompileContext &cx) {
  cx.lex.LexWantText = 1;
  cx.lex.LexHeadingText = 1;
}
void marker_trigtex(CompileContext &cx) {
  work_registers().text_before = cx.lex.LexWord;
  cx.lex.LexWantText = 1;
}
void marker_pprobe(CompileContext &cx) {
  cx.lex.LexFlavourAsk = 1;
}
void marker_pprobel(CompileContext &cx) {
  LexState &lx = cx.lex;
  lx.LexProbeFrom = 0;
  lx.LexProbeFile = 0;
  lx.LexSemicolon = 0;
  lx.LexProbe = 1;
  lx.LexMark = mark_here(cx);
}
void marker_pprobex(CompileContext &cx) {
  cx.lex.LexFlavourAsk = 1;
  cx.lex.LexOutputNamed = 1;
}
void marker_noatph(CompileContext &cx) {
  cx.lex.LexOutputNamed = 1;
}
void marker_twhen(CompileContext &cx) {
  cx.lex.LexAfterField = 1;
}
void marker_savnum(CompileContext &cx) {
  work_registers().saved_number = cx.lex.LexNumber;
}
void marker_savcdsc(CompileContext &cx) {
  WorkRegisters &w = work_registers();
  LexState &lx = cx.lex;
  w.field_item = std::move(lx.LexFieldItem);
  w.field_from_voc = lx.LexFieldFromVoc;
  lx.LexFieldItem.clear();
}
void marker_savfld(CompileContext &cx) {
  WorkRegisters &w = work_registers();
  LexState &lx = cx.lex;
  w.second_item = std::move(lx.LexFieldItem);
  w.second_from_voc = lx.LexFieldFromVoc;
  lx.LexFieldItem.clear();
}
void marker_savlex(CompileContext &cx) {
  WorkRegisters &w = work_registers();
  w.saved_word = cx.lex.LexWord;
  w.saved_quoted = cx.lex.LexQuoted;
  w.keep_column = 1;
}
void marker_savtok(CompileContext &cx) {
  work_registers().saved_qualifier = cx.lex.LexWord;
}
void marker_savkwd(CompileContext &cx) {
  work_registers().saved_keyword = cx.lex.LexWord;
}
void marker_savlit(CompileContext &cx) {
  work_registers().saved_literal = cx.lex.LexWord;
}
void marker_fqualit(CompileContext &cx) {
  work_registers().qualifier_literal = cx.lex.LexWord;
}
void marker_trignum(CompileContext &cx) {
  cx.lex.LexWantNumber = 1;
}
void marker_setppre(CompileContext &cx) {
  LexState &lx = cx.lex;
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
int marker_setgb(CompileContext &cx) {
  if (work_registers().percent_column || (cx.stmt->header->flags & HDR_PERCENT)) {
    warning(KQMSG_GROUP_BY_AFTER_PERCENT);
    return 1;
  }
  work_registers().grouped = 1;
  if (cx.stmt->stmt != nullptr) cx.stmt->stmt->flags |= kStmtGrouped;
  return 0;
}
void marker_setcast(CompileContext &cx) {
  cx.lex.LexLastToken = kCastToken;
}

} // namespace velmora::query
