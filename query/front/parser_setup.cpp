// The parser's set-up for a sentence (ParseInit, ParseReset), the stacks
// of trees the grammar's actions have built and not yet attached, and the
// small helpers of the actions: the "@ID" name record, the default key
// columns, expression aliases and the raw echo of a word.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/kqmsg.h"
#include "velmora/ppseg.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"
#include "velmora/strtext.h"

namespace velmora::query {
namespace {

// This byte ends each class word in the token-class message, the last one included.
constexpr unsigned char kFieldMark = 0xFE;
// The record-key item of an expression alias is "I" followed by this plus
// the alias number.
constexpr long kExpAliasBase = 30000;

// The one set of message texts. ParseInit fills it through load_messages, parse_messages lends it
// out read-only, and forget_parse_messages empties it.
ParseMessages &messages() {
  static ParseMessages m;
  return m;
}

// Copies the text and then frees the STR's buffer, so it is only for text the caller owns. view_of
// is the form for text that belongs to someone else. A null or empty STR gives an empty string and
// frees nothing.
std::string take(STR s) {
  std::string out = s.data != nullptr && s.length > 0
                        ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                        : std::string();
  if (s.data != nullptr && s.length > 0) KQfree(s.data);
  return out;
}

// readmsg's text for a missing message begins "Message[".
bool missing_message(const std::string &text) {
  static constexpr std::string_view kMissing = "Message[";
  const size_t bracket = text.find('[');
  // The first bracket must be the eighth character, index 7, so a bracket further on in a real
  // message does not count.
  return bracket != std::string::npos && bracket + 1 == kMissing.size() &&
         text.compare(0, kMissing.size(), kMissing) == 0;
}

// Cuts the message at its field marks into the class words. The text must end with a mark because
// a word is stored only when its closing mark is met. A missing, empty or short message is fatal.
void load_token_classes(ParseMessages &m) {
  const std::string text = take(readmsg(KQMSG_TOKEN_CLASSES));
  if (missing_message(text) || text.empty() || static_cast<unsigned char>(text.back()) != kFieldMark)
    fatal(KQMSG_MESSAGE_NAMES, KQMSG_TOKEN_CLASSES);
  size_t start = 0;
  int n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) != kFieldMark) continue;
    // n goes on counting past the limit while nothing more is stored, so surplus words are ignored
    // and the array is never overrun.
    if (n < kTokenClassWords) m.token_classes[static_cast<size_t>(n)] = text.substr(start, i - start);
    ++n;
    start = i + 1;
  }
  if (n < kTokenClassWords) fatal(KQMSG_MESSAGE_NAMES, KQMSG_TOKEN_CLASSES);
}

void load_label_prompts(ParseMessages &m) {
  const std::string text = take(readmsg(KQMSG_LABEL_PROMPTS));
  if (missing_message(text)) fatal(KQMSG_MESSAGE_NAMES, KQMSG_LABEL_PROMPTS);
  size_t pos = 0;
  int n = 0;
  while (n < kLabelPrompts) {
    // An entry holds all the text from its prompt to the end of the message, not just up to the
    // comma: "a, b, c" gives "a, b, c", then "b, c", then "c". Blanks and tabs after a comma are
    // skipped before the next entry starts.
    m.label_prompts[static_cast<size_t>(n++)] = text.substr(pos);
    const size_t comma = text.find(',', pos);
    if (comma == std::string::npos) break;
    pos = comma + 1;
    while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t'))
      ++pos;
  }
  if (n < kLabelPrompts) fatal(KQMSG_MESSAGE_NAMES, KQMSG_LABEL_PROMPTS);
}

void load_messages() {
  ParseMessages &m = messages();
  if (m.loaded) return;
  // The texts are gathered in a local set and moved over only when all of them have loaded, so the
  // shared set is never marked loaded while half filled.
  ParseMessages fresh;
  fresh.within_level = take(readmsg(KQMSG_WITHIN_LEVEL));
  load_token_classes(fresh);
  load_label_prompts(fresh);
  fresh.loaded = true;
  m = std::move(fresh);
}

// The new buffer belongs to the caller. An empty text skips the memcpy.
STR copy_text(std::string_view s) {
  STR out{static_cast<int32_t>(s.size()), static_cast<unsigned char *>(KQmalloc(s.size()))};
  if (!s.empty()) std::memcpy(out.data, s.data(), s.size());
  return out;
}

// Returns a copy, despite its name, and leaves the STR's buffer alone.
std::string view_of(STR s) {
  return s.data != nullptr && s.length > 0
             ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
             : std::string();
}

// Reads a record of the first table's dictionary; found says whether it
// exists. The text is the caller's.
std::string read_dict(tableref *t, const std::string &id, bool *found) {
  *found = false;
  // A missing table or a table without a dictionary counts as "not found" and is not an error
  // here.
  if (t == nullptr || t->dict == nullptr) return {};
  int status = 0;
  // The key borrows the characters of id for the length of the read; the const_cast is there only
  // because STR holds a non-const pointer.
  STR key{static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(id.data()))};
  STR rec = DBread(t->dict, key, &status);
  *found = status == 0;
  return take(rec);
}

// A new column reference naming word with its dictionary text.
colref *name_record(const std::string &word, const std::string &item, tableref *table) {
  // The record has its own copies of the word and the item, but only points at the table. The
  // memset leaves its other fields zero.
  auto *r = static_cast<colref *>(KQmalloc(sizeof(colref)));
  std::memset(r, 0, sizeof(colref));
  r->name = copy_text(word);
  r->item = copy_text(item);
  r->table = table;
  return r;
}

// A non-zero flag makes the record an output column and marks the header; zero makes it a sort key
// and leaves header and lexer untouched.
void add_key(CompileContext &cx, colref *ref, int flag) {
  if (flag) {
    AddItemColumn(ref, 0, 0, 0, 0, 0, nullptr, 'F');
    stmthdr *h = cx.stmt->header;
    h->flags |= HDR_KEY_COLUMNS;
    cx.lex.LexOutputNamed = 0;
  } else {
    AddSortKey(ref, 0, 0, 0, nullptr);
  }
}

} // namespace

// Returned by reference, so callers replace the current record as well as read it.
colref *&name_record_slot() {
  static colref *current = nullptr;
  return current;
}

// Name records a newer field replaced before any action took them. A rule
// may still hold one (UPDATE's SET target while its value's own fields are
// read), so they live until the parse is reset, unless an action takes one.
namespace {
std::vector<colref *> &retired_name_records() {
  static std::vector<colref *> retired;
  return retired;
}
} // namespace

// Sets the current record aside without freeing it, so a pointer a rule still holds stays good.
void retire_name_record() {
  colref *&current = name_record_slot();
  if (current != nullptr) retired_name_records().push_back(current);
  current = nullptr;
}

// Takes the record out of the slot or the retired list without freeing it. From then on the
// clean-up here no longer reaches it, and the claimer answers for it. A record found in neither
// place changes nothing.
void claim_name_record(const colref *ref) {
  colref *&current = name_record_slot();
  if (current == ref) {
    current = nullptr;
    return;
  }
  auto &retired = retired_name_records();
  for (auto it = retired.begin(); it != retired.end(); ++it)
    if (*it == ref) {
      // The erase invalidates the iterator, so the loop must be left at once.
      retired.erase(it);
      return;
    }
}

// The list is emptied after the frees, so a second call does no harm: parse_statement calls this
// as the parse ends, and the next ParseReset comes here again.
void free_retired_name_records() {
  for (colref *r : retired_name_records())
    FreeColumnRef(r);
  retired_name_records().clear();
}

void free_name_records() {
  FreeColumnRef(name_record_slot());
  name_record_slot() = nullptr;
  free_retired_name_records();
}

// While this is true, IdNameRecord keeps the current record instead of reading a new one; verb_sql
// turns it off.
bool &name_record_reuse() {
  static bool reuse = false;
  return reuse;
}

// One set shared by the markers and the clause actions. ParseReset puts every register back to its
// default.
WorkRegisters &work_registers() {
  static WorkRegisters r;
  return r;
}

// The end pointer comes first, and the byte it points at is not copied. A null start or an empty
// or reversed range appends nothing.
std::string &LexAppendRaw(const unsigned char *end, const unsigned char *start, std::string &echo) {
  if (start != nullptr && end > start) echo.append(reinterpret_cast<const char *>(start), static_cast<size_t>(end - start));
  return echo;
}

const ParseMessages &parse_messages() {
  return messages();
}

// Clears the loaded mark with the texts, so the next ParseInit reads the messages again.
void forget_parse_messages() {
  messages() = ParseMessages{};
}

} // namespace velmora::query

using namespace velmora::query;

extern "C" {

// Sets the header and option defaults, loads the messages if need be, and finishes with
// ParseReset. The statement and its header must already exist.
KQ_EXPORT int ParseInit(void) {
  auto &cx = velmora::query::compile_context();
  stmthdr *h = cx.stmt->header;
  h->flags |= HDR_EVERY_STATEMENT;
  h->output_list = &Select[0];
  h->within_field = -1;
  h->column_spacing = 1;
  h->break_levels = 1;
  ParserState &p = cx.parse;
  p.SavedName[0].clear();
  p.SavedName[1].clear();
  p.TapeBlockSize = 8192;
  p.BlockSizeGiven = 0;
  p.FromList = 0;
  p.TapeUnit = 0;
  p.TapeOverwrite = 0;
  load_messages();
  p.SlistUsed.fill(0);
  ParserReady = 1;
  return ParseReset();
}

KQ_EXPORT int ParseReset(void) {
  auto &cx = velmora::query::compile_context();
  ParserState &p = cx.parse;
  LexState &lx = cx.lex;
  FreePendingExprTrees();
  // The sentence's inputs were handed over by the driver; everything else
  // of the lexer starts afresh.
  LexState fresh;
  fresh.LexInput = lx.LexInput;
  fresh.LexOriginal = lx.LexOriginal;
  fresh.LexVerbName = lx.LexVerbName;
  fresh.LexPickSyntax = lx.LexPickSyntax;
  fresh.LexPickQuote = lx.LexPickQuote;
  fresh.LexUnion = lx.LexUnion;
  fresh.LexTokenLog = lx.LexTokenLog;
  lx = std::move(fresh);
  cx.sql_mode = 0;
  for (std::string *s : {&p.WordBuffer, &p.SavedLexeme, &p.Literal, &p.QualifierText, &p.TokenText, &p.KeywordText})
    s->clear();
  p.TempLists.clear();
  // With the room reserved up front, adding lists up to kTempListsMax does not move those already
  // there.
  p.TempLists.reserve(kTempListsMax);
  reset_query_counters();
  stmthdr *h = cx.stmt->header;
  h->within_field = -1;
  h->output_list = &Select[0];
  for (STR &s : cx.stmt->owned) {
    if (s.data != nullptr && s.length > 0) KQfree(s.data);
    s = STR{0, nullptr};
  }
  // These entries are only blanked; the loop above frees the owned ones.
  for (STR &s : cx.stmt->strings)
    s = STR{0, nullptr};
  cx.stmt->counter = 0;
  cx.stmt->flag = 0;
  // Without the shared segment there is no precision to save and no mode word to change.
  if (Pshmseg != nullptr) {
    p.SavedPrecision = velmora::pp_int(PPS_PRECISION);
    p.PrecisionSaved = true;
    // The lock-abort bit is always cleared, while the no-wait bit is cleared only when no inner
    // statement record exists.
    uint32_t mode = velmora::pp_word(PPS_MODE_WORD) & ~PPS_MODE_LOCK_ABORT;
    if (cx.stmt->stmt == nullptr) mode &= ~PPS_MODE_NOWAIT;
    velmora::pp_set(PPS_MODE_WORD, mode);
  }
  p.SearchVerb = p.ItemList = p.ReformatVerb = p.StatVerb = p.ExplodeOpt = p.SquawkOpt = p.NoSelectOpt = 0;
  p.AllMatch = p.NoMatch = p.IdSup = p.TotalsOpt = 0;
  p.SearchStrings.clear();
  p.ColumnTableRef = p.EvalTableRef = nullptr;
  free_name_records();
  work_registers() = WorkRegisters{};
  return 0;
}

// The tree is handed over whatever the result: on a full stack it is freed here, so after a 1 the
// caller must not touch it.
KQ_EXPORT int PushExprTree(exprnode *tree) {
  auto &cx = velmora::query::compile_context();
  auto &stack = cx.parse.PendingExprTrees;
  if (stack.size() >= static_cast<size_t>(kPendingMax)) {
    FreeExprTree(tree);
    warning(KQMSG_PENDING_TREES_FULL);
    return 1;
  }
  stack.push_back(tree);
  return 0;
}

// Forgets the newest n trees without freeing them, for trees that now have another owner. The
// count is held to the stack's size: with three waiting, 5 removes three and -1 removes none.
KQ_EXPORT void PopExprTrees(int n) {
  auto &cx = velmora::query::compile_context();
  auto &stack = cx.parse.PendingExprTrees;
  stack.resize(stack.size() - std::min(stack.size(), static_cast<size_t>(std::max(n, 0))));
}

// Frees the trees still waiting; clearing the stack keeps a later call from freeing them twice.
KQ_EXPORT void FreePendingExprTrees(void) {
  auto &cx = velmora::query::compile_context();
  auto &stack = cx.parse.PendingExprTrees;
  for (exprnode *t : stack)
    FreeExprTree(t);
  stack.clear();
}

// Follows the same ownership rule as PushExprTree: a refused tree has already been freed.
KQ_EXPORT int PushPredTree(prednode *tree) {
  auto &cx = velmora::query::compile_context();
  auto &stack = cx.parse.PendingPredTrees;
  if (stack.size() >= static_cast<size_t>(kPendingMax)) {
    FreePredTree(tree);
    warning(KQMSG_PENDING_TREES_FULL);
    return 1;
  }
  stack.push_back(tree);
  return 0;
}

KQ_EXPORT void FreePendingPredTrees(void) {
  auto &cx = velmora::query::compile_context();
  auto &stack = cx.parse.PendingPredTrees;
  for (prednode *t : stack)
    FreePredTree(t);
  stack.clear();
}

KQ_EXPORT void FreePendingTrees(void) {
  FreePendingExprTrees();
  FreePendingPredTrees();
  FreeUnionParts();
}

// Makes the first table's "@ID" record the current name record. Returns 0, or -1 after a warning
// with the slot left empty.
KQ_EXPORT int IdNameRecord(void) {
  auto &cx = velmora::query::compile_context();
  colref *&current = name_record_slot();
  if (name_record_reuse() && current != nullptr) return 0;
  // The old record is freed at once, not retired, so no pointer to it may be used after this call.
  FreeColumnRef(current);
  current = nullptr;
  tableref *first = cx.block != nullptr ? cx.block->tables : nullptr;
  bool found = false;
  const std::string item = read_dict(first, "@ID", &found);
  if (!found) {
    const std::string name = first != nullptr ? view_of(first->name) : std::string();
    warning(KQMSG_NO_ID_ITEM, name.c_str());
    return -1;
  }
  current = name_record("@ID", item, first);
  return 0;
}

// Adds the first table's key as output columns (flag non-zero) or sort keys (zero). The words of
// "@KEY" come first, then the "@ID" item, then a default item from the messages. The query block
// must exist.
KQ_EXPORT void DefaultKeyColumns(int flag) {
  auto &cx = velmora::query::compile_context();
  stmthdr *h = cx.stmt->header;
  if (flag) h->key_columns = 0;
  tableref *first = cx.block->tables;
  bool found = false;
  const std::string key = read_dict(first, "@KEY", &found);
  if (found) {
    // An "@KEY" item that does not begin with "PH" ends the work with nothing added; "@ID" is not
    // tried.
    if (key.size() < 2 || key[0] != 'P' || key[1] != 'H') return;
    std::string words = field_of(key, 2);
    size_t pos = 0;
    while (pos < words.size()) {
      while (pos < words.size() && words[pos] == ' ')
        ++pos;
      // When no blank follows, find gives npos and the minimum turns it into the end of the text.
      // For "A  BC" the words are taken at 0 to 1 and at 3 to 5.
      const size_t end = std::min(words.find(' ', pos), words.size());
      // Reached with an empty word only after trailing blanks.
      if (end == pos) break;
      const std::string word = words.substr(pos, end - pos);
      pos = end;
      bool exists = false;
      const std::string item = read_dict(first, word, &exists);
      const char type = item.empty() ? '\0' : static_cast<char>(std::toupper(static_cast<unsigned char>(item[0])));
      // strchr also matches the string's closing null, so an empty item needs its own test. Words
      // without a record, or whose item starts with another letter, are passed over.
      if (!exists || std::strchr("DIAS", type) == nullptr || type == '\0') continue;
      add_key(cx, name_record(word, item, first), flag);
      if (flag) ++h->key_columns;
    }
    return;
  }
  bool has_id = false;
  std::string item = read_dict(first, "@ID", &has_id);
  if (!has_id) {
    const bool directory =
        first != nullptr && first->dict != nullptr &&
        (first->dict->fd_type == FT_DIRECTORY || first->dict->fd_type == FT_DIRECTORY_OS);
    // The message text stands in for the dictionary item, so a file without "@ID" still gets a key
    // column.
    item = take(readmsg(directory ? KQMSG_DEFAULT_ID_ITEM_DIR : KQMSG_DEFAULT_ID_ITEM));
  }
  add_key(cx, name_record("@ID", item, first), flag);
}

// Positions count from 1, so 0 is free to mean that the column is not in the statement's list.
KQ_EXPORT int ExpAliasPosition(outcol *column) {
  auto &cx = velmora::query::compile_context();
  int n = 1;
  for (outcol *c = cx.stmt != nullptr ? cx.stmt->outcols : nullptr; c != nullptr; c = c->next, ++n)
    if (c == column) return n;
  return 0;
}

// Undoes the alias numbering: "I30002" gives 30002 - 30000 = 2. A number below the base, as in
// "I5", or a field shorter than two characters gives 0.
KQ_EXPORT int ExpAliasNumber(STR item) {
  const std::string type = field_of(view_of(item), 1);
  if (type.size() < 2) return 0;
  const long v = std::strtol(type.c_str() + 1, nullptr, 10);
  return v >= kExpAliasBase ? static_cast<int>(v - kExpAliasBase) : 0;
}

// Checks an alias's expression before use in a condition: 0 lets it through, 1 refuses it after a
// warning. Outside WHERE and WHEN everything passes.
KQ_EXPORT int ExpAliasUse(exprnode *tree) {
  auto &cx = velmora::query::compile_context();
  const WorkRegisters &w = work_registers();
  if (tree == nullptr) return 0;
  // The same nine levels that clause_when_depth counts in; the two limits must stay in step, or
  // the wrong counter is read.
  const int level = std::clamp(w.subquery_level, 0, 8);
  if (w.where_depth == 0 && w.when_depth[level] == 0) return 0;
  if (tree->node_class != EXPR_CLASS_LEAF) {
    // Stops at the first refused operand, so one warning is given for the whole tree. A missing
    // operand passes as null.
    for (exprnode *operand : {tree->left, tree->right})
      if (ExpAliasUse(operand) != 0) return 1;
    return 0;
  }
  // Only a sub-query's block has a parent, so this test is skipped in the outermost query. There a
  // column not marked as outer must belong to one of the block's own tables, compared by pointer.
  if (tree->kind == EXPR_COLUMN && cx.block != nullptr && cx.block->parent != nullptr && !tree->outer &&
      tree->ref != nullptr) {
    bool own = false;
    for (tableref *t = cx.block->tables; t != nullptr && !own; t = t->next)
      own = t == tree->ref->table;
    if (!own) {
      warning(KQMSG_FOREIGN_ALIAS_COLUMN);
      return 1;
    }
  }
  if (tree->set_function) {
    warning(KQMSG_ALIAS_SET_FUNCTION);
    return 1;
  }
  return 0;
}

} // extern "C"
