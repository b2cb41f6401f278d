// What the driver, the parser's set-up and the release share inside the
// query folder, and the routines of the compiler's other parts they call
// (output columns and sort keys, criteria, report breaks, unions and views).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/query_block.h"
#include "velmora/query_catalog.h"
#include "velmora/sql_views.h"

struct colattr;

struct progdesc;

namespace velmora::query {

// Opens path into a new descriptor (the path copy it keeps goes with it):
// null when it cannot be opened.
fdesc *open_file(const std::string &path);

// Takes a loaded program off the session's program list: it belongs to its
// holder alone from now on (unloadprog still gives it back).
void TakeOffProgramList(progdesc *p);

// The parser's current name record (the field an action is reading) and
// the switch that lets IdNameRecord keep an existing one.
colref *&name_record_slot();
bool &name_record_reuse();
// The current name record put aside when a newer field replaces it (freed
// when the parse is reset); an action taking a record out of either place;
// every name record freed.
void retire_name_record();
void claim_name_record(const colref *ref);
void free_name_records();
// The records set aside only (the current one stays).
void free_retired_name_records();
// The parser's work registers that ExpAliasUse reads.
// The markers' registers: the texts the grammar's markers keep of the
// token just shifted and the switches they set for the actions.
struct WorkRegisters {
  int where_depth = 0;
  int subquery_level = 0;
  int when_depth[9] = {};
  // Saved word (savlex) with its quoted flag, saved literal (savlit),
  // keyword as written (savkwd), qualifier keyword (savtok), qualifier
  // literal (fqualit) and number (savnum).
  std::string saved_word, saved_literal, saved_keyword, saved_qualifier, qualifier_literal;
  // The word shifted before the last trigtex marker (a criterion's value).
  std::string text_before;
  int saved_quoted = 0;
  int32_t saved_number = 0;
  // The dictionary items of the field (savcdsc) and of a second field
  // (savfld), with their found-in-VOC flags.
  std::string field_item, second_item;
  int field_from_voc = 0, second_from_voc = 0;
  // The pending column reference is kept (not freed by the next marker).
  int keep_column = 0;
  // Positions in the statement text: the select list's start and the
  // current output column's.
  int32_t select_start = 0, column_start = 0;
  outcol *last_column = nullptr;
  int every = 0, with_scope = 0, when_scope = 0, exists = 0, from_complete = 0, using_list = 0;
  int table_name = 0; // a FROM table name is being read (yyerror reads it)
  int cast_type = 0;  // the CAST type register
  int grouped = 0;    // the statement groups (GROUP BY)
  int unnest_ok = 1;
  int percent_column = 0; // a PERCENT column was given
};
WorkRegisters &work_registers();

// Field n (from 1) of a record; empty when it has fewer fields.
std::string field_of(std::string_view rec, int n);

// Closes the phrases the lexer still has open: each phrase's text is
// freed and the statement text it replaced comes back.
void close_phrases(stmthdr *header);

// Appends the raw input text of the current word (from start up to end)
// to the echo and returns the echo.
std::string &LexAppendRaw(const unsigned char *end, const unsigned char *start, std::string &echo);

// Empties a field-qualifier record (its texts freed) for the next column.
void FreeFieldQualifiers(colattr *rec);
// Appends a name to a table's statement-local item cache (its text is
// stored next by CacheDictItem).
void append_cache_name(tableref *t, const std::string &name);

// The routines this layer gives the catalog's query helpers (installed at
// the layer's start, layer_hooks.cpp).
velmora::qcat::EngineRoutines catalog_routines();
// The routines the catalog's view operations reach in this layer.
velmora::views::ViewEngineRoutines view_routines();

// A target column's default: a date or time in its text form is brought
// into the internal form when it converts.
void set_column_default(coldesc *col, std::string value);

// A data change's VALUES row, SET list and built row freed, the INSERT
// target put back among the tables for the statement's release.
void free_change_lists(queryblock *stmt);

// Computed formats before the run: a CALCULATE'd I-descriptor whose code
// reports a flag word shows that many decimals (width at least decimals +
// 4, format "<width>R<decimals>#<width>", no conversion).
void ApplyComputedFormats(queryblock *block);
} // namespace velmora::query

extern "C" {
// Output columns and sort keys of the current block.
outcol *AddItemColumn(colref *ref, int total, int average, int percent, int percent_value, int calculate,
                      void *colattr, int kind);
int AddSortKey(colref *ref, int descending, int explode, int column, void *colattr);
// Comparisons, logic nodes and negation of the selection criteria, the
// WHEN conditions' grouping by association (non-zero: they cannot be
// grouped), and a break level of the report.
prednode *MakeFieldPredicate(colref *field, int code, STR value, colref *second, colattr *quals,
                             colattr *quals2);
prednode *MakeLogicNode(prednode *left, int op, prednode *right, int origin);
prednode *NegatePredicate(prednode *tree);
int GroupByAssociation(prednode *tree, int op);
int AddBreakSpec(outcol *column, int suppress, STR label, int grand);
// The recorded parts of a union.
void FreeUnionParts(void);
// The union tree compiled again for the run, and given back at the end;
// the compiled-view text of a CVIEW statement written.
KQ_EXPORT int PrepareUnionStatement(queryblock *top);
KQ_EXPORT void ReleaseUnionStatement(queryblock *top);
KQ_EXPORT void WriteCreateView(queryblock *top);
}
