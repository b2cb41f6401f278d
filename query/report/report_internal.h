// The report writer's running state for one statement: one entry per
// output column (its value for the record, its position, its cell and its
// per-level accumulators), the associations that step their columns
// together, the counters and the REFORMAT output record. Made at the first
// row (ReportStateOf) and freed with the statement (ReportRelease).
//
// Shared contract of the report writer's files (report_rows.cpp,
// report_lines.cpp, report_breaks.cpp): levels index the accumulators
// from 0 (the detail line) to the level count + 1 (the grand total); cell
// texts hold text marks (0xFB) between the parts printed on successive
// lines; every width test is in display columns when NLS is on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "velmora/kqstr.h"
#include "velmora/query_block.h"

namespace velmora::report {

// The aggregate kinds of a column.
enum class Agg : uint16_t {
  None = 0,
  Total = 0x1,
  Average = 0x2,
  Percent = 0x4,
  Calc = 0x8,
  Min = 0x10,
  Max = 0x20,
  Enum = 0x40,
  Transport = 0x80,
};
inline uint16_t operator&(uint16_t a, Agg b) { return static_cast<uint16_t>(a & static_cast<uint16_t>(b)); }

struct Column {
  outcol *oc = nullptr;
  bool multi = false;       // multi-valued
  bool right = false;       // right-justified
  bool unjust = false;      // justification U
  bool hidden = false;
  int assoc = 0;            // 1-based association, 0 none
  uint16_t aggs = 0;        // Agg bits
  bool nonulls = false;
  bool break_on = false;    // a BREAK.ON column
  bool exploded = false;    // stepped by the sort's exploding key (BY.EXP)
  // The record's value and the position in it.
  std::string value;
  int32_t nvalues = 1, vpos = 1, nsubs = 1, spos = 1;
  bool counted = false;     // the current position was accumulated
  // The cell and what of it is still to print.
  std::string cell;
  size_t rest = 0;          // offset of the unprinted part
  bool whole = false;       // whole-cell mode (NOSPLIT)
  int lines = 1;
  bool suppress = false;    // set by break handling (O)
  // Per-level accumulators: index 0 the detail line, i the level-(i + 1)
  // subtotal.
  std::vector<double> totals;
  std::vector<int32_t> counts;
  std::vector<std::string> kept;
  std::vector<char> has_kept;
  double percent_base = 0;
  std::string prev_break;   // the previous group's value
  bool has_prev = false;
  std::string last_detail;  // the last detail cell (DET.SUP breaks)
  std::string current;      // the converted value of the current position
  // CALC: the TOTAL() accumulators of the column's I-descriptor, one array
  // per TOTAL() indexed as totals, and the table of their rows it reads.
  std::vector<std::vector<double>> calc_totals;
  std::vector<double *> calc_rows;
  bool past() const { return vpos > nvalues; }
  bool has_text() const { return rest < cell.size(); }
};

struct Assoc {
  std::string name;
  std::vector<size_t> cols;
  prednode *when = nullptr;
  int32_t max_values = 1;
};

// The REFORMAT output record.
struct OutputRecord {
  std::string key, record;
  bool building = false;
  int32_t value_counter = 0, sub_counter = 0, last_value = -1;
};

// Label layout: the label being filled and its lines.
struct Labels {
  int across = 0;           // the label being filled on the row
  int line = 0;             // the next line of it
  std::vector<std::string> rows;
};

} // namespace velmora::report

struct reportstate {
  queryblock *block = nullptr;
  std::vector<velmora::report::Column> cols;
  std::vector<velmora::report::Assoc> assocs;
  int levels = 1;           // the header's level count
  int32_t record_count = 0; // @NI
  int32_t detail_lines = 0; // @ND
  int32_t rows_reported = 0;
  int pending_break_ejects = 0;
  int row_lines = 0;        // the current row's line count (NOSPLIT)
  int32_t field = 1;        // the field of the record being reported
  bool first_line = true;   // the next detail line is the record's first
  bool page_eject_request = false;
  std::string heading_prev; // the previous heading break value
  velmora::report::OutputRecord out;
  velmora::report::Labels labels;
  int stat_variant = 0;     // STAT: 1 total, 2 average, 3 count
};

namespace velmora::report {

// The statement's report state, made on first use.
reportstate &ReportStateOf(queryblock *stmt);
// The print channel of the statement.
int ReportChannel(const stmthdr *h);
// The usable width of a report line, and the channel's line width.
int ReportWidth(const stmthdr *h);
int ChannelWidth(const stmthdr *h);
// The channel whose output map gives the display widths of the next tests.
void SetDisplayChannel(int channel);
// Display columns of a text (bytes when NLS is off).
int DisplayWidth(const std::string &s);
// The longest prefix of s (at most n bytes) whose display width fits in
// width columns: the byte length.
size_t FitBytes(const std::string &s, size_t n, int width);
// The part of a cell from pos up to the next text mark; pos moves past it.
std::string NextPart(const std::string &cell, size_t &pos);
// Moves the detail accumulators into level 1.
void RollDetailTotals(Column &c);
// CALC columns (report_calc.cpp): whether the column is one (a CALCULATE'd
// I-descriptor with code), its value evaluated at a level (1 a detail row)
// with its TOTAL() accumulators, and the move of its accumulated totals
// from one level's index to another's.
bool IsCalcColumn(const Column &c);
std::string EvalCalc(queryblock *block, Column &c, int level);
void MoveCalcTotals(Column &c, int from, int to);
// Places text into a line buffer at pos (blank-filled as needed).
void PutText(std::string &line, size_t pos, const std::string &text);
// Prints a line (trailing blanks removed) and ends it.
void PrintLine(int channel, std::string line);
// Lines left on the current page; a large number when unpaged.
int LinesLeft(int channel);
bool AtTopOfPage(int channel);
// The column's conversion applied to a value (query-language form).
std::string Convert(const Column &c, const std::string &v);
// The column's format mask applied to a text.
std::string Format(const std::string &mask, const std::string &v);
// The usual column mask, a width and L or R alone, applied by hand to a
// text without marks that fits it (appended to out, as the mask would pad
// it); false, and out unchanged, for any other mask or text, or with NLS on.
bool PadToSimpleMask(std::string &out, std::string_view mask, std::string_view v);

// One cell at (field, the column's value and subvalue); whole: every value
// of the field joined by text marks (NOSPLIT). The converted value goes to
// converted when given.
bool FormatColumnValue(reportstate &rs, Column &c, int32_t field, bool whole, bool no_accumulate,
                       std::string *converted);
// The REFORMAT output record written (to the output file or the tape).
void WriteOutputRecord(queryblock *block, reportstate &rs);

// Line layout (report_lines.cpp).
void ReportColumnarRow(queryblock *block, reportstate &rs);
void ReportVerticalRows(queryblock *block, reportstate &rs);
void FlushLabelRow(queryblock *block, reportstate &rs);

} // namespace velmora::report

extern "C" {
void MarkChangedColumns(breaklevel *first);
STR SubstituteBreakValue(STR text, STR value);
void ReportItemListing(queryblock *block);
void ReportRelease(stmthdr *h);
}
