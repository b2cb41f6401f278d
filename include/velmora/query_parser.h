/*
 * The statement driver's and parser's per-process state, and the routines
 * around the parser: its set-up and reset, the stacks of pending trees and
 * the small helpers the grammar's actions call.
 *
 * One statement is compiled at a time per process. RunStatement hands the
 * sentence to the lexer state here, ParseInit (first statement of the
 * session) or ParseReset clears the rest, yyparse fills the compiled
 * statement, and StmtRelease frees what the parser and the driver hold.
 * Texts the state owns are std::string; the caller's sentence is only
 * referenced (LexInput), never freed.
 */
#ifndef VELMORA_QUERY_PARSER_H
#define VELMORA_QUERY_PARSER_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"
#include "velmora/query_block.h"

KQ_EXTERN_C_BEGIN
/* The current statement and block and the SQL mode word: velmora/query_block.h;
 * the compile context that refers to them: velmora/compile_context.h. */
/* Records or rows selected, listed, loaded or changed by the running
 * statement. */
KQ_EXPORT extern int32_t StmtRecordCount;

/* The parser: 0 when the statement was compiled, non-zero when refused. */
KQ_EXPORT int yyparse(void);
/* The lexer: the next token number of the sentence (0 at its end). */
KQ_EXPORT int yylex(void);
/* Reports a parse failure ("syntax error", "yacc stack overflow"). */
KQ_EXPORT int yyerror(const char *text);
/* The lexer back to the mark a marker saved (phrases closed). */
KQ_EXPORT void LexRewind(void);
/* Completes an SQL statement typed over several lines: 1 when it ends with
 * "?", else 0. */
KQ_EXPORT int ReadSqlContinuation(void);
/* The set functions of a block are mixed with plain columns only as
 * allowed: non-zero when they are. */
KQ_EXPORT int CheckSetFunctionMix(queryblock *block);
KQ_EXPORT int ParseInit(void);
KQ_EXPORT int ParseReset(void);
/* The pushes keep a tree the parser has built and not yet attached: 0, or
 * 1 after warning 950990 when the stack already holds kPendingMax trees
 * (the tree is then freed and the action refuses the sentence). */
KQ_EXPORT int PushExprTree(exprnode *tree);
KQ_EXPORT void PopExprTrees(int n);
KQ_EXPORT void FreePendingExprTrees(void);
KQ_EXPORT int PushPredTree(prednode *tree);
KQ_EXPORT void FreePendingPredTrees(void);
KQ_EXPORT void FreePendingTrees(void);
/* Makes the current name record name "@ID" of the first table: 0, or -1
 * after warning 20200. */
KQ_EXPORT int IdNameRecord(void);
/* The first table's key columns ("@KEY" or "@ID") as output columns (flag
 * 1) or sort keys (flag 0). */
KQ_EXPORT void DefaultKeyColumns(int flag);
KQ_EXPORT int ExpAliasPosition(outcol *column);
KQ_EXPORT int ExpAliasNumber(STR item);
KQ_EXPORT int ExpAliasUse(exprnode *tree);
/* Free an expression tree and a predicate tree with their operands. */
KQ_EXPORT void FreeExprTree(exprnode *tree);
KQ_EXPORT void FreePredTree(prednode *tree);
/* A copy of a predicate tree whose nodes and texts are its own and whose
 * operands it shares (each counted as one holder more); FreePredCopy
 * releases it. */
KQ_EXPORT prednode *CopyPredTree(const prednode *tree);
KQ_EXPORT void FreePredCopy(prednode *tree);
KQ_EXPORT void StmtRelease(queryblock *stmt, int full);
KQ_EXPORT int StmtFlushPendingRow(queryblock *stmt);
KQ_EXPORT void RegisterAssociation(colref *chain, int limit, assignment *assign);
KQ_EXPORT void RegisterPredicateAssociations(prednode *tree);
KQ_EXTERN_C_END

#ifdef __cplusplus
#include <array>
#include <string>
#include <vector>

struct sellist;
struct vdesc;

namespace velmora::query {

// The most pending trees of each kind; a push beyond it refuses the parse.
inline constexpr int kPendingMax = 100;
// The most temporary select lists one statement keeps.
inline constexpr int kTempListsMax = 50;
// The parse messages' word counts.
inline constexpr int kTokenClassWords = 12;
inline constexpr int kLabelPrompts = 6;

// The lexer's state that the driver sets and the parser reset clears.
struct LexState {
  STR LexInput{0, nullptr};    // the sentence as the lexer reads it (the caller's text)
  STR LexOriginal{0, nullptr}; // the sentence as typed
  STR LexVerbName{0, nullptr}; // the query verb the sentence's verb stands for
  int16_t LexPickSyntax = 0;
  int32_t LexPickQuote = 0;
  std::string LexSavedLiteral;
  std::string LexEcho;
  std::string LexFileName, LexUsingName, LexDataPath, LexDictPath, LexUsingDictPath, LexFieldItem,
      LexAsName;
  std::string LexFileTried; // the first word the file-name look-ahead found to name no file
  int LexUnion = 0;
  int LexRewritten = 0; // the lexer replaced the statement text by one of its own
  // The current word, whether it was a quoted string, and the letter of an
  // X'..' or B'..' literal (0 otherwise).
  std::string LexWord;
  int LexQuoted = 0;
  int16_t LexRadix = 0;
  // Mode flags of the markers not listed below: quotes kept in a heading,
  // the previous word was a field taken in Pick syntax.
  int LexHeadingText = 0, LexAfterField = 0;
  // The place LexRewind returns to: the input position and the echo's
  // length.
  struct Mark {
    STR input{0, nullptr};
    size_t echo = 0;
  } LexMark;
  // The implied selection's queue: entries still to serve (0 to 4), the
  // value (when has_value), the field's word and item and the comparison.
  struct Queue {
    int count = 0;
    bool has_value = false;
    std::string value, field, item;
    int oper = 0;
  } LexQueue;
  // The flavour probe: 0 no FROM yet, 1 reading the word after FROM, 2 a
  // file followed FROM; a file word has been seen.
  int LexProbeFrom = 0, LexProbeFile = 0;
  // For each open phrase the statement text and the input it interrupted
  // (the text the phrase replaced is restored when it ends).
  struct PhraseEntry {
    STR text{0, nullptr};
    STR input{0, nullptr};
  };
  std::vector<PhraseEntry> LexPhraseStack;
  int LexXmlLiterals = 0;
  // Results of a word: the item came from the VOC; NUMBER's value and
  // conversion status; the file's VOC record (when its field 9 is set).
  int LexFieldFromVoc = 0;
  int32_t LexNumber = 0;
  int LexNumberStatus = 0;
  std::string LexFileRecord;
  // When set, each token handed to the parser is appended (a trace).
  std::vector<int> *LexTokenLog = nullptr;
  // Word and mode flags, all 0 after a reset but LexConnectiveCheck.
  int LexLastToken = 0, LexHeldToken = 0, LexJoinPending = 0, LexFlavourAsk = 0, LexPhraseDepth = 0,
      LexSqlReady = 0, LexSemicolon = 0, LexProbe = 0, LexWantTable = 0, LexInJoin = 0, LexNoColumns = 0,
      LexWantText = 0, LexWantNumber = 0, LexOutputNamed = 0, LexFileScan = 0, LexFilePending = 0,
      LexUsingState = 0, LexUsingDict = 0, LexUsingSkip = 0, LexUsingDone = 0, LexDictSeen = 0,
      LexFileSkipped = 0, LexLptr = 0, LexPdict = 0, LexDefaultPhrase = 0, LexFromCatalog = 0,
      LexXmlData = 0, LexConnectiveCheck = 1;
  // The quote state of the word being read (delimited identifier, a quoted
  // part after a full stop or underscore at this position).
  int LexDelimited = 0, LexQuotedPartAt = -1;
};

// The parser's and driver's per-statement state.
struct ParserState {
  int16_t SearchVerb = 0, ItemList = 0, ReformatVerb = 0, StatVerb = 0, ExplodeOpt = 0, SquawkOpt = 0,
          NoSelectOpt = 0, AllMatch = 0, NoMatch = 0, IdSup = 0, FromList = 0, TotalsOpt = 0, UnionPrep = 0;
  std::array<int16_t, 11> SlistUsed{};
  int16_t SetFunctionRestricted = 0; // raised where no set function may stand
  std::vector<std::string> SearchStrings;
  std::vector<sellist *> TempLists; // closed and freed at the statement's end
  std::vector<exprnode *> PendingExprTrees;
  std::vector<prednode *> PendingPredTrees;
  void *ColumnTableRef = nullptr;
  void *EvalTableRef = nullptr; /* the table qualifying the EVAL expression being read */
  // Tape settings the set-up clears.
  int32_t TapeBlockSize = 8192;
  int16_t BlockSizeGiven = 0, TapeUnit = 0;
  int16_t TapeOverwrite = 0; // T.LOAD writes over records already in the file
  int32_t SavedPrecision = 0; // the per-process word the reset saves and the release restores
  bool PrecisionSaved = false;
  std::string SavedName[2];   // two saved strings of the driver
  std::string WordBuffer, SavedLexeme, Literal, QualifierText, TokenText, KeywordText;
};

// The parse messages, read once per session.
struct ParseMessages {
  std::string within_level;
  std::array<std::string, kTokenClassWords> token_classes;
  std::array<std::string, kLabelPrompts> label_prompts; // each to the end of the text
  bool loaded = false;
};

extern int ParserReady;
LexState &lexer();
ParserState &parser();
const ParseMessages &parse_messages();
// Drops the messages read for the parser (the next ParseInit reads them
// again); for a session whose message file changed.
void forget_parse_messages();

// Puts the statement's @-counters back to their values between statements:
// @NB 0, @ND 1, @NI 0, @NV 1, @NS 0.
void reset_query_counters();

} // namespace velmora::query
#endif

#endif
