/*
 * A listing's page layout and the sort records of its rows.
 *
 * ReportLayout runs once per listing, after the parse and before the first
 * row: it gives every output column of the statement its accumulators,
 * display width, formatted heading and total format, chooses the columnar
 * or the vertical form, and installs the page heading and footing on the
 * report's print unit. The report writer then prints rows with what it
 * set (the layout fields of outcol and stmthdr, velmora/query_block.h).
 *
 * BuildSortRecord builds the sort record of the current row of a block
 * (one per selected value position for BY.EXP keys) and hands each to the
 * sort with qinsert: every key ended by a field mark, a segment mark, the
 * payload and a newline.
 *
 * Shared contract: texts are counted strings; a heading's lines are
 * separated by marks 0xFB and above. Allocations that fail are fatal.
 */
#ifndef VELMORA_REPORT_LAYOUT_H
#define VELMORA_REPORT_LAYOUT_H

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"

KQ_EXTERN_C_BEGIN

/* A BREAK.ON or GRAND.TOTAL option is a breaklevel record
 * (velmora/query_block.h). The statement header holds the break list
 * (pending_breaks, the newest first), the GRAND.TOTAL record (grand_total)
 * and the record whose value goes into the heading (heading_break). */
typedef struct breaklevel breakspec;
/* Bit of the header's report flags set by a break's 'R'. */
#define REPORT_FLAG_R 0x10000000u

/* The page layout of the current statement's listing. */
KQ_EXPORT void ReportLayout(void);
/* The length in characters of the longest part of text between marks
 * (0xFB and above); with NLS on 0xC0..0xDF starts a two-byte character and
 * 0xE0..0xEF a three-byte one. */
KQ_EXPORT int MaxPartLength(STR text);
/* Adds text to a heading or footing (owned), before it when prepend is
 * set; with quote set each of ' \ ] ^ from the fourth character on is
 * preceded by a single quote. */
KQ_EXPORT void AppendHeadingText(STR text, STR *target, int quote, int prepend);
/* A BREAK.ON (grand 0) or GRAND.TOTAL (grand 1) option text made a break
 * record of the statement header: 0. */
KQ_EXPORT int AddBreakSpec(outcol *column, int kind, STR text, int grand);
/* Frees the header's break records and its GRAND.TOTAL record. */
KQ_EXPORT void FreeBreakSpecs(stmthdr *header);
/* The sort records of the block's current row over the key list: 0. */
KQ_EXPORT int BuildSortRecord(queryblock *block, outcol *keys);

KQ_EXTERN_C_END

#endif
