// What the statement driver shares with the query-language sentence's
// set-up and endings (sentence_setup.cpp, sentence_endings.cpp) and the
// XML output set-up before a run.
#pragma once

#include "velmora/query_block.h"

struct fdesc;
struct sellist;

namespace velmora::query {

// Where a step of the set-up leaves the sentence.
enum class SetupResult {
  GoOn,     // optimise and run
  Answered, // the index short cut filled the output list: the common end
  Failed    // the failure exit (a warning was printed)
};

// The preparation of a parsed query-language sentence before the run.
SetupResult SentenceSetup(queryblock *stmt);
// SELECT DISTINCT ... TO SLIST: the sort of SAVING UNIQUE, the output
// columns its keys; false after the warning.
bool DistinctListSetup(queryblock *stmt);

// Whether a TOXML statement's output file may be opened: the name an SQL
// statement gives (which an SQL client may send) must stay inside the
// account's XML directory (warning 10002 otherwise).
bool XmlOutputNameAllowed(const queryblock *stmt);

// The closing work of each query-language statement kind after the run;
// false when the statement must end as a failure (a list name whose save
// failed).
bool SentenceEnding(queryblock *stmt);

// Frees an output column with its column reference and texts.
void free_outcol(outcol *c);

// The one list a statement's run fills (Outselptr during the run).
sellist *statement_output_list();

// The file that REFORMAT and SREFORMAT write into (null when none is open),
// and its close at the statement's release.
fdesc *reformat_target();
void close_reformat_target();

// AUXPORT's switch of the terminal's auxiliary port: on before the run, off
// at the statement's release (both do nothing without the header's flag).
void AuxPortOn(const stmthdr *h);
void AuxPortOff(stmthdr *h);

} // namespace velmora::query
