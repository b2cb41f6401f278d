// The grammar's actions of query-language sentences (LIST, SORT, SELECT,
// COUNT, SUM, STAT, SEARCH, the label and item listings, CHKSUM, REFORMAT,
// T.DUMP and T.LOAD): the verb sets the statement's kind, the file name
// makes and opens the sentence's table, and each option writes the
// statement header, the query block or its first table, or a session
// switch the driver and report writer read. Columns and their qualifiers,
// sort keys and criteria go through the builders of their own files.
//
// Column references: the field the parser read last is the pending field
// (name_record_slot). A builder that keeps a reference takes it from there
// (take_field); comparisons copy what they need, so that a further value
// or comparison of the same criterion still finds the field.
#include <cstring>
#include <iterator>
#include <string>

#include "column_text.h"
#include "front/pending_trees.h"
#include "optimizer/index_paths.h"
#include "parser_actions.h"
#include "query_internal.h"
#include "query_tokens.h"
#include "velmora/atvar.h"
#include "velmora/compile_context.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"
#include "velmora/strtext.h"
#include "velmora/vdesc.h"

namespace velmora::query {
namespace {

using namespace cols;

// kOr and kSpoken are both 9 without clashing: the first goes to MakeLogicNode as a connective,
// the second is matched against comparison codes in compare().
constexpr int kAnd = 10, kOr = 9;
constexpr int kNotEmpty = 5, kSpoken = 9;
constexpr int kDefaultCount = 10;
// The bound is inclusive: list_number accepts 0 to 10, so Select and SlistUsed, which it indexes
// with the number, need at least eleven entries.
constexpr int kListMax = 10;
constexpr int kSumMode = 6, kStatMode = 8;
constexpr int kHeadingMode = 3;

// What a sentence has given once already (a repetition warns).
struct Given {
  // These marks outlive the single action that sets them, so sentence_verb must clear them before
  // the options of the next sentence are read.
  bool first = false, sample = false, to = false, from = false, tape_unit = false, block_size = false;
  bool last_bare = false;   // the last criterion was a bare comparison
  // another_value repeats this code for a further value that comes without an operator of its own.
  int last_code = 0;        // the last comparison code of the pending field
  // The parser passes the addresses of these records along as integers, so they must stay in place
  // while a sentence is parsed. Entry 0 also serves the later values of a criterion, see
  // another_value and follow_on.
  colattr quals[2] = {};    // the qualifier records of a column and of a second field
};
// One instance lives for the whole run. Nothing but sentence_verb resets it, so an action that
// runs without a verb before it would see the marks of the previous sentence.
Given &given() {
  static Given g;
  return g;
}

stmthdr *header(CompileContext &cx) {
  return cx.stmt->header;
}
// Gives null when there is no block or the block has no table yet; callers test for it before they
// write an option into the table.
tableref *first_table(CompileContext &cx) {
  return cx.block != nullptr ? cx.block->tables : nullptr;
}
int kind(CompileContext &cx) {
  return header(cx)->kind;
}
bool select_list_kind(CompileContext &cx) {
  return kind(cx) == STMT_SSELECT || kind(cx) == STMT_SELECT;
}

// Turns the integer that qualifiers() returned back into a record; 0 becomes a null pointer, which
// stands for a column without qualifiers.
colattr *as_quals(intptr_t v) {
  return reinterpret_cast<colattr *>(v);
}

// HDR_SORTED guards sortinit, so it runs once per sentence however many keys follow. In a SORT
// sentence the verb gets here first and each later BY finds the flag set; in a LIST sentence the
// first BY does the work.
void begin_sort(CompileContext &cx) {
  if (header(cx)->flags & HDR_SORTED) return;
  header(cx)->flags |= HDR_SORTED;
  sortinit();
}

// A header flag given once; a repetition gives its warning.
void once(CompileContext &cx, uint32_t flag, int repeated) {
  if (header(cx)->flags & flag) {
    warning(repeated);
    return;
  }
  header(cx)->flags |= flag;
}

// The dictionary of the sentence's file: a USING dictionary, DICT.DICT
// (DICT.PICK) for a dictionary's own listing, else the file's dictionary.
bool open_dictionary(CompileContext &cx, tableref *t, fileref *fr, bool dict, const std::string &file_text) {
  // A USING dictionary is set on the table alone and leaves the file reference's dict_fd
  // untouched. The other dictionaries are kept in dict_fd, so a file reference that has one open
  // already is not opened a second time.
  LexState &lx = cx.lex;
  if (!lx.LexUsingDictPath.empty()) {
    t->using_dict = open_file(lx.LexUsingDictPath);
    if (t->using_dict == nullptr) {
      warning(KQMSG_CANNOT_OPEN_FILE, lx.LexUsingName.c_str());
      return false;
    }
    t->dict = t->using_dict;
    return true;
  }
  if (fr->dict_fd == nullptr) {
    if (dict) {
      const char *pointer = lx.LexPdict ? "DICT.PICK" : "DICT.DICT";
      int keyword = 0;
      // The path comes from the VOC entry named by the pointer. It is freed right after the open,
      // which is possible because open_file works on a copy of its own.
      char *path = DBkeyfile(&VOC, 0, "", static_cast<int>(std::strlen(pointer)), pointer, &keyword);
      fr->dict_fd = path != nullptr ? open_file(path) : nullptr;
      if (path != nullptr) KQfree(path);
      if (fr->dict_fd == nullptr) {
        warning(KQMSG_NO_PATH, pointer);
        return false;
      }
    } else {
      fr->dict_fd = open_file(lx.LexDictPath);
      if (fr->dict_fd == nullptr) {
        warning(KQMSG_NO_DICTIONARY, file_text.c_str());
        return false;
      }
    }
  }
  t->dict = fr->dict_fd;
  return true;
}

// A tree built while the sentence is parsed waits on the pending stack
// until a criterion takes it into the block, so that a parse that fails
// part way frees it (the driver's failure exit frees what waits).
prednode *pend(prednode *p) {
  // Null passes straight through, so a builder that failed gives null to the action. After a
  // failed push the tree is gone already and the caller must not free it.
  if (p != nullptr && PushPredTree(p) != 0) return nullptr; // freed, with its warning
  return p;
}

// Combines two pending trees into one pending tree.
prednode *join(CompileContext &cx, prednode *left, int op, prednode *right, int origin) {
  // Both operands leave the stack before the new node goes on it. If one stayed, the failure exit
  // would free it twice, once by itself and once inside the joined tree. The order in which the
  // two are taken off does not matter, since each call removes only its own entry.
  return pend(MakeLogicNode(unpend(cx.parse.PendingPredTrees, left), op,
                            unpend(cx.parse.PendingPredTrees, right), origin));
}

prednode *negated(CompileContext &cx, prednode *tree) {
  return pend(NegatePredicate(unpend(cx.parse.PendingPredTrees, tree)));
}

// A comparison of the field with the value (SPOKEN compares sound codes).
prednode *compare(colref *field, int code, const std::string &value, colref *second, colattr *q, colattr *q2) {
  // The value is copied because the sound code replaces it here, and because the predicate is
  // built from a view that needs storage lasting through the call. If STRsoundex gives nothing,
  // the value is compared as it was written. With a second field there is no literal to convert.
  std::string v = value;
  if (code == kSpoken && second == nullptr) {
    const STR sound = STRsoundex(view(v)); // the run-time's own buffer
    if (!empty(sound)) v = text(sound);
  }
  // Recorded for each comparison, including those made for further values, so another_value always
  // repeats the latest operator.
  given().last_code = code;
  return pend(MakeFieldPredicate(field, code, view(v), second, q, q2));
}

void selection(CompileContext &cx, int op, prednode *p, int origin) {
  // The new condition is the right operand and everything gathered so far is the left one.
  // Criteria A, B and C arriving with OR before B and AND before C are therefore passed on as (A
  // OR B) AND C. The condition leaves the pending stack because the block holds it from here on.
  cx.block->where = MakeLogicNode(cx.block->where, op, unpend(cx.parse.PendingPredTrees, p), origin);
}

// FIRST, SAMPLE, TO and FROM with their numbers.
void first_or_sample(CompileContext &cx, bool sample, bool has_number) {
  // FIRST and SAMPLE have separate marks, so one sentence may give both. A repetition keeps the
  // earlier count, and a missing number means 10.
  Given &g = given();
  bool &seen = sample ? g.sample : g.first;
  if (seen) {
    warning(sample ? KQMSG_SAMPLE_REPEATED : KQMSG_FIRST_REPEATED);
    return;
  }
  seen = true;
  (sample ? cx.block->sample : cx.block->first_n) = has_number ? cx.lex.LexNumber : kDefaultCount;
}

} // namespace

// Returns null for an empty path or a failed open and gives no warning, so each caller reports the
// failure in its own terms. On success the descriptor belongs to the caller and the heap copy of
// the path is left with it; on failure both are freed here.
fdesc *open_file(const std::string &path) {
  if (path.empty()) return nullptr;
  auto *fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
  auto *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  if (DBopen(fd, p, &status, 0) != 1) {
    KQfree(p);
    KQfree(fd);
    return nullptr;
  }
  return fd;
}

// After this call the reference no longer counts as the pending field, and the caller is
// responsible for it: it must go into a column or sort key, or be freed with FreeColumnRef, as
// field_column and saving do.
colref *take_field(intptr_t v) {
  auto *ref = reinterpret_cast<colref *>(v);
  claim_name_record(ref);
  return ref;
}

// Has to run before the other actions of a sentence: it clears what the previous one gave, and the
// kind it sets steers sentence_file, the columns and several options. Verbs that return from
// inside the switch need no label, item or sort setting; those that break go on to the tests below
// it.
void sentence_verb(CompileContext &cx, int token) {
  Given &g = given();
  // The records are released before the assignment below overwrites them; in the other order
  // whatever they hold would be lost.
  for (colattr &q : g.quals)
    FreeFieldQualifiers(&q);
  g = Given{};
  // Given{} leaves set_function at zero, so the starting value 0xFFFF has to be written after the
  // reset.
  for (colattr &q : g.quals)
    q.set_function = 0xFFFF;
  name_record_reuse() = true;
  ParserState &p = cx.parse;
  stmthdr *h = header(cx);
  switch (token) {
  case TK_TDUMP:
  case TK_TLOAD:
    h->kind = token == TK_TDUMP ? STMT_TDUMP : STMT_TLOAD;
    h->flags &= ~HDR_NOPAGE;
    if (Flavor == FLAVOR_REALITY) h->flags &= ~HDR_ID_ONLY;
    if (Flavor == FLAVOR_PICK) p.IdSup = 0;
    return;
  case TK_SUM:
  case TK_STAT:
    h->kind = STMT_SUM_STAT;
    h->statistic_mode = token == TK_SUM ? kSumMode : kStatMode;
    p.StatVerb = token == TK_SUM ? 0 : 1;
    return;
  case TK_COUNT:
    h->kind = STMT_COUNT;
    return;
  case TK_SSELECT:
    h->kind = STMT_SSELECT;
    break;
  case TK_ESEARCH:
  case TK_SEARCH:
  case TK_QSELECT:
    h->kind = STMT_SELECT;
    // QSELECT shares STMT_SELECT with the two search verbs. SearchVerb keeps them apart, and
    // sentence_file marks the table for a search only when it is set.
    if (token != TK_QSELECT) p.SearchVerb = 1;
    return;
  case TK_SORT:
  case TK_SORTLAB:
  case TK_SORTITM:
    h->kind = STMT_SORT;
    break;
  case TK_LIST:
  case TK_LISTLAB:
  case TK_LISTITM:
    h->kind = STMT_LIST;
    break;
  case TK_CHKSUM:
    h->kind = STMT_CHECKSUM;
    return;
  case TK_SREFORMAT:
  case TK_REFORMAT:
    h->kind = token == TK_SREFORMAT ? STMT_SREFORMAT : STMT_REFORMAT;
    p.ReformatVerb = 1;
    break;
  default:
    return;
  }
  if (token == TK_SORTLAB || token == TK_LISTLAB) h->flags |= HDR_LABELS;
  if (token == TK_SORTITM || token == TK_LISTITM) p.ItemList = 1;
  // These verbs sort even when no BY clause follows, so the sort is started here and not left to
  // sort_key.
  if (token == TK_SSELECT || token == TK_SORT || token == TK_SORTLAB || token == TK_SORTITM ||
      token == TK_SREFORMAT)
    begin_sort(cx);
}

// Returns 0 when the table is ready and 1 when the sentence cannot go on. It relies on the verb's
// kind and on the paths the lexer has stored for the name. Data file and dictionary must both open
// before the table gets its verb-dependent marks.
int sentence_file(CompileContext &cx, int dict) {
  LexState &lx = cx.lex;
  const std::string name = lx.LexFileName;
  const std::string file_text = dict ? "DICT " + name : name;
  fileref *fr = FindOrAddFileRef(cx.stmt, view(name), static_cast<uint16_t>(dict), view(lx.LexFileRecord));
  // The sentence's file reads select list 0 when it is active (FROM n
  // names another list).
  tableref *t = fr != nullptr ? NewTableRef(fr, nullptr, 0, nullptr, 0, 0, STR{0, nullptr}, nullptr,
                                            STR{0, nullptr})
                              : nullptr;
  // One test covers both failures, since t is also null when there was no file reference to build
  // on.
  if (t == nullptr) return 1;
  rel_var(&ATvar[AT_FILENAME]);
  // The variable gets the bare file name; the "DICT " prefix is used for messages only.
  str_store(owned(name), &ATvar[AT_FILENAME], 1);
  t->fd = open_file(dict ? lx.LexDictPath : lx.LexDataPath);
  if (t->fd == nullptr) {
    warning(KQMSG_CANNOT_OPEN_FILE, file_text.c_str());
    return 1;
  }
  KeepUsableIndexes(t->fd);
  if (!open_dictionary(cx, t, fr, dict != 0, file_text)) return 1;
  const int k = kind(cx);
  // The comparison depends on the numeric order of the STMT_ constants: a kind numbered above
  // STMT_SELECT gets default key columns without being named here. Keep this in mind when adding
  // or renumbering kinds.
  if (k == STMT_SUM_STAT || k > STMT_SELECT) DefaultKeyColumns(1);
  lx.LexUsingState = 2;
  const ParserState &p = cx.parse;
  // For SORT and LIST the whole item is wanted only with the item-listing verbs, which set
  // ItemList. T.DUMP and both REFORMAT verbs want it regardless, while T.LOAD is not in this
  // group.
  if (k == STMT_TDUMP || k == STMT_SREFORMAT || k == STMT_REFORMAT ||
      ((k == STMT_SORT || k == STMT_LIST) && p.ItemList))
    t->whole_item = 1;
  if (k == STMT_SELECT && p.SearchVerb) t->search = 1;
  return 0;
}

// Narrower than xml_output, which takes SORT as well: here a SORT sentence is refused. The result
// 1 means refused.
int xmldata_verb(CompileContext &cx) {
  if (kind(cx) == STMT_LIST) return 0;
  yyerror("XMLDATA only accepted by LIST command");
  return 1;
}

namespace {

// An SQL EVAL expression is read against the block's one table: refused
// in an INSERT and in a block of several tables (the parse ends with 1).
bool eval_refused(CompileContext &cx, int form) {
  // Only EVAL expressions in SQL mode are tested; plain field words and query-language sentences
  // pass at once.
  if (form != kEvalField || !cx.sql_mode || cx.block == nullptr) return false;
  const int verb = header(cx)->kind;
  if (verb == STMT_INSERT_SELECT || verb == STMT_INSERT_VALUES) {
    warning(KQMSG_EVAL_IN_INSERT);
    return true;
  }
  // EVAL qualified by a table reads that table's dictionary alone.
  if (cx.parse.EvalTableRef == nullptr && cx.block->tables != nullptr && cx.block->tables->next != nullptr) {
    warning(KQMSG_EVAL_SEVERAL_TABLES);
    return true;
  }
  return false;
}

} // namespace

// Builds a reference without making it pending; sentence_field and second_field decide what
// becomes of it. The result can be null, and both of them check for that.
colref *field_reference(CompileContext &cx, int form) {
  WorkRegisters &w = work_registers();
  LexState &lx = cx.lex;
  tableref *t = static_cast<tableref *>(cx.parse.ColumnTableRef);
  // A table qualifier on a column counts in SQL mode only. Otherwise, or when no table was named,
  // the first table of the block is used.
  if (t == nullptr || !cx.sql_mode) t = first_table(cx);
  colref *ref = nullptr;
  if (form == kFieldWord) {
    ref = MakeItemRef(view(w.saved_word), view(w.field_item), t, cx.stmt, w.field_from_voc, 1);
  } else if (form == kAsFieldWord) {
    // This form builds the reference by hand from the saved word and reads the dictionary item
    // directly. The read's status is not examined, so a table without a dictionary still yields a
    // reference, with the item left null.
    ref = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
    ref->name = owned(w.saved_word);
    int status = 0;
    fdesc *dict = t != nullptr ? TableDict(t) : nullptr;
    if (dict != nullptr) ref->item = DBread(dict, view(w.saved_word), &status);
    ref->table = t;
  } else {
    // The table that qualifies the expression, else the first table.
    cx.parse.ColumnTableRef =
        cx.sql_mode && cx.parse.EvalTableRef != nullptr ? cx.parse.EvalTableRef : first_table(cx);
    // Cleared so that a table qualifier serves one expression and does not carry over to the next
    // EVAL.
    cx.parse.EvalTableRef = nullptr;
    ref = MakeEvalItem();
    // An EVAL expression stands where a field name could, so the lexer is left as if it had just
    // read one.
    lx.LexLastToken = TK_FIELDNM;
  }
  return ref;
}

intptr_t sentence_field(CompileContext &cx, int form) {
  // The old pending field is retired before its slot is filled again. This happens ahead of the
  // EVAL check, so a refused expression does not leave the earlier field pending.
  retire_name_record();
  if (eval_refused(cx, form)) return 0;
  colref *ref = field_reference(cx, form);
  if (ref == nullptr) {
    parse_fails_hard();
    return 0;
  }
  name_record_slot() = ref;
  return reinterpret_cast<intptr_t>(ref);
}

// Leaves name_record_slot alone, so the first field of the comparison stays pending for further
// values. The returned reference is not tracked there, which is why field_test and follow_on free
// it themselves.
intptr_t second_field(CompileContext &cx, int form) {
  if (eval_refused(cx, form)) return 0;
  colref *ref = field_reference(cx, form);
  if (ref == nullptr) parse_fails_hard();
  return reinterpret_cast<intptr_t>(ref);
}

namespace {

// The qualifiers that give a column an association or a value kind of its
// own (ASSOC, ASSOC.WITH, MULTI.VALUE, SINGLE.VALUE): refused in a view's
// definition, through the call interface's cursor and with UNION.
bool association_qualifier_refused(CompileContext &cx, int token) {
  // These values are compared with the grammar's token numbers and must agree with them. A token
  // outside the four is never refused.
  constexpr int kAssoc = 302, kAssocWith = 303, kMultiValue = 306, kSingleValue = 307;
  int in_view = 0;
  switch (token) {
  case kAssoc: in_view = KQMSG_VIEW_ASSOC; break;
  case kAssocWith: in_view = KQMSG_VIEW_ASSOC_WITH; break;
  case kMultiValue: in_view = KQMSG_VIEW_MULTI_VALUE; break;
  case kSingleValue: in_view = KQMSG_VIEW_SINGLE_VALUE; break;
  default: return false;
  }
  // The three contexts are tried in turn and the first that applies gives the warning, so a
  // refused qualifier warns once.
  if (kind(cx) == STMT_CREATE_VIEW) {
    warning(in_view);
    return true;
  }
  if (cx.stmt->stmt != nullptr && (cx.stmt->stmt->flags & SQLSTMT_LAYER)) {
    warning(KQMSG_QUALIFIER_CURSOR, cx.lex.LexEcho.c_str());
    return true;
  }
  if (cx.lex.LexUnion) {
    warning(KQMSG_QUALIFIER_UNION);
    return true;
  }
  return false;
}

} // namespace

intptr_t qualifiers(CompileContext &cx, int which, intptr_t record, int token, bool first) {
  // The first qualifier of a field empties the record, and later ones add to it. A refusal returns
  // -1, and since the parser hands that back as record, the following qualifiers of the same field
  // return -1 too without another warning.
  colattr *rec = &given().quals[which];
  if (first) FreeFieldQualifiers(rec);
  else if (record == -1) return -1;
  if (association_qualifier_refused(cx, token)) return -1;
  return reinterpret_cast<intptr_t>(ApplyFieldQuals(rec, token));
}

int field_column(CompileContext &cx, intptr_t field, intptr_t quals, int plain) {
  colref *ref = take_field(field);
  ParserState &p = cx.parse;
  // Without the plain mark the verb decides. SUM adds the column with total 1 and average 0, STAT
  // with total 0 and average 1. For the selecting verbs a bare field makes no column, so the
  // reference, already taken, is freed.
  if (!plain && kind(cx) == STMT_SUM_STAT) {
    AddItemColumn(ref, p.StatVerb ? 0 : 1, p.StatVerb, 0, 0, 0, as_quals(quals), COL_FIELD);
    p.TotalsOpt = 1;
  } else if (!plain && select_list_kind(cx)) {
    FreeColumnRef(ref);
  } else {
    AddItemColumn(ref, 0, 0, 0, 0, 0, as_quals(quals), COL_FIELD);
  }
  return 0;
}

// Some keywords become arguments of AddItemColumn (total, average, percent, calculate), others
// become marks on the reference itself. The marks must be set before the column is added at the
// end.
void report_column(CompileContext &cx, Report how, intptr_t field, intptr_t quals, int nonulls) {
  colref *ref = take_field(field);
  const WorkRegisters &w = work_registers();
  if (nonulls) ref->nonulls = 1;
  int total = 0, average = 0, percent = 0, percent_value = 0, calculate = 0;
  switch (how) {
  case Report::Total:
    total = 1;
    break;
  case Report::Calculate:
    calculate = 1;
    break;
  case Report::Percent:
  case Report::PercentOf:
    percent = 1;
    // PERCENT without a number uses 2; PERCENT 4 passes 4.
    percent_value = how == Report::PercentOf ? cx.lex.LexNumber : 2;
    header(cx)->flags |= HDR_PERCENT;
    work_registers().percent_column = 1;
    break;
  case Report::Average:
    average = 1;
    break;
  case Report::Max:
    ref->max = 1;
    break;
  case Report::Min:
    ref->min = 1;
    break;
  case Report::Enumerate:
    ref->enumerate = 1;
    break;
  case Report::Transport:
    ref->transport = 1;
    break;
  }
  if (how == Report::Max || how == Report::Min || how == Report::Enumerate || how == Report::Transport ||
      how == Report::Average)
    ref->keyword = owned(w.saved_keyword);
  AddItemColumn(ref, total, average, percent, percent_value, calculate, as_quals(quals), COL_FIELD);
  cx.parse.TotalsOpt = 1;
}

void break_column(CompileContext &, intptr_t field, intptr_t quals, int suppress, int labelled) {
  // The column is added first because the break specification refers to it. An unlabelled break
  // gets an empty label, so text left in saved_literal by an earlier clause does not show up.
  outcol *c = AddItemColumn(take_field(field), 0, 0, 0, 0, 0, as_quals(quals), COL_FIELD);
  const std::string label = labelled ? work_registers().saved_literal : std::string();
  AddBreakSpec(c, suppress, view(label), 0);
}

void grand_total(CompileContext &cx) {
  const std::string label = cx.lex.LexWord;
  // With no column to attach to, the null first argument and the final 1 set the grand total apart
  // from the breaks of break_column.
  AddBreakSpec(nullptr, 0, view(label), 1);
}

void sort_key(CompileContext &cx, intptr_t field, int descending, int explode, intptr_t quals) {
  // The sort must be initialised before a key is added. In a LIST sentence this call is also what
  // makes the listing sorted.
  begin_sort(cx);
  AddSortKey(take_field(field), descending, explode, 0, as_quals(quals));
  if (explode) cx.block->byexp = 1;
}

void saving(CompileContext &cx, intptr_t field, intptr_t quals, int unique, int nonulls) {
  // The field is taken before the verb is checked, so the refusal below has to free it. Returning
  // without that would leave the reference with no owner.
  colref *ref = take_field(field);
  if (!select_list_kind(cx)) {
    warning(KQMSG_SAVING_NOT_SELECT);
    FreeColumnRef(ref);
    return;
  }
  if (nonulls) ref->nonulls = 1;
  AddItemColumn(ref, 0, 0, 0, 0, 0, as_quals(quals), COL_FIELD);
  if (unique) sortunique = 1;
}

void explicit_id(CompileContext &cx) {
  tableref *t = first_table(cx);
  if (t != nullptr) AppendLiteral(&t->keys, view(cx.lex.LexWord));
}

void heading(CompileContext &cx, bool footing) {
  // The first text stands in both cases, but only a repeated footing warns; a second heading is
  // dropped silently. A heading also lifts an earlier HDR.SUP, and option() ignores HDR.SUP once a
  // heading is given, so the heading wins in either order.
  stmthdr *h = header(cx);
  const std::string text = cx.lex.LexWord;
  if (footing) {
    if (h->flags & HDR_FOOTING) {
      warning(KQMSG_FOOTING_REPEATED);
      return;
    }
    h->flags |= HDR_FOOTING;
    h->footing = owned(text);
    return;
  }
  if (h->flags & HDR_HEADER) return;
  h->flags |= HDR_HEADER;
  h->flags &= ~HDR_HDR_SUP;
  h->heading = owned(text);
  // A tape label mode given earlier keeps its own label_type. A label option that comes after the
  // heading replaces the 3 stored here.
  if (!(h->flags & HDR_TAPE_LABEL)) h->label_type = kHeadingMode;
}

// The result is 0 in every case: a repetition warns and the sentence goes on. Table options are
// skipped when the block has no table.
int option(CompileContext &cx, Opt o) {
  stmthdr *h = header(cx);
  ParserState &p = cx.parse;
  tableref *t = first_table(cx);
  switch (o) {
  case Opt::Require:
    if (t != nullptr && t->require_select) warning(KQMSG_REQUIRE_REPEATED);
    else if (t != nullptr) t->require_select = 1;
    break;
  case Opt::Inquire:
    if (t != nullptr && t->inquire) warning(KQMSG_INQUIRE_REPEATED);
    else if (t != nullptr) t->inquire = 1;
    break;
  case Opt::Within:
    h->flags |= HDR_WITHIN;
    break;
  case Opt::Squawk:
    p.SquawkOpt = 1;
    break;
  case Opt::AllMatch:
    p.AllMatch = 1;
    break;
  case Opt::NoMatch:
    p.NoMatch = 1;
    break;
  case Opt::NoSelect:
    p.NoSelectOpt = 1;
    p.SquawkOpt = 1;
    break;
  case Opt::Explain:
    h->flags |= HDR_EXPLAIN;
    break;
  case Opt::NoOptimize:
    h->flags |= HDR_NO_OPTIMIZE;
    break;
  case Opt::Explode:
    p.ExplodeOpt = 1;
    break;
  case Opt::HdrSup:
    // A heading or a tape label outranks the suppression, so the option then does nothing.
    if ((h->flags & HDR_HEADER) || (h->flags & HDR_TAPE_LABEL)) break;
    if (h->flags & HDR_HDR_SUP) warning(KQMSG_HDR_SUP_REPEATED);
    h->flags |= HDR_HDR_SUP;
    h->label_type = 0;
    break;
  case Opt::Force:
    h->flags |= HDR_FORCE;
    break;
  case Opt::Overwrite:
    p.TapeOverwrite = 1;
    break;
  case Opt::LabelMic:
  case Opt::LabelAdd:
  case Opt::LabelPrm:
    if (h->flags & HDR_TAPE_LABEL) {
      warning(KQMSG_LABEL_MODE_REPEATED);
      break;
    }
    h->flags |= HDR_TAPE_LABEL;
    h->flags &= ~HDR_HDR_SUP;
    // The three label modes are stored as 1, 3 and 4; the value for LabelAdd equals kHeadingMode,
    // so label_type alone does not tell that label from a heading.
    h->label_type = static_cast<int16_t>(o == Opt::LabelMic ? 1 : o == Opt::LabelAdd ? 3 : 4);
    break;
  case Opt::TapeIdOnly:
    // On other flavors the tape form is accepted and ignored; on this one it falls through and
    // counts as ID.ONLY, including the warning for a repetition.
    if (Flavor != FLAVOR_REALITY) break;
    [[fallthrough]];
  case Opt::IdOnly:
    once(cx, HDR_ID_ONLY, KQMSG_ID_ONLY_REPEATED);
    break;
  case Opt::NoPage:
    once(cx, HDR_NOPAGE, KQMSG_NOPAGE_REPEATED);
    break;
  case Opt::IdSup:
    p.IdSup = 1;
    break;
  case Opt::NoSplit:
    once(cx, HDR_NOSPLIT, KQMSG_NOSPLIT_REPEATED);
    break;
  case Opt::NoIndex:
    if (t != nullptr) t->no_index = 1;
    break;
  case Opt::RequireIndex:
    if (t != nullptr) t->require_index = 1;
    break;
  default: // the report options (report_option)
    break;
  }
  return 0;
}

int report_option(CompileContext &cx, Opt o) {
  stmthdr *h = header(cx);
  const bool call_interface = cx.stmt->stmt != nullptr && (cx.stmt->stmt->flags & SQLSTMT_LAYER);
  // For a call-interface cursor just these four options pass. The test comes before the switch, so
  // it also covers the options that option() handles; Force passes here and reaches option()
  // through the default case.
  if (call_interface && o != Opt::Auxport && o != Opt::Force && o != Opt::FormFeed && o != Opt::NoWarn) {
    warning(KQMSG_REPORT_OPTION_CURSOR, cx.lex.LexEcho.c_str());
    return 1;
  }
  switch (o) {
  case Opt::ColSup:
    once(cx, HDR_COL_SUP, KQMSG_COL_SUP_REPEATED);
    break;
  case Opt::Auxport:
    h->flags |= HDR_AUXPORT;
    break;
  case Opt::DoubleSpace:
    once(cx, HDR_DBL_SPC, KQMSG_DBL_SPC_REPEATED);
    break;
  case Opt::Vertical:
    once(cx, HDR_VERTICAL, KQMSG_VERT_REPEATED);
    break;
  case Opt::CountSup:
    h->count_suppressed = 1;
    break;
  case Opt::DetSup:
    if (cx.lex.LexUnion) {
      warning(KQMSG_DET_SUP_UNION);
      return 1;
    }
    once(cx, HDR_DET_SUP, KQMSG_DET_SUP_REPEATED);
    // With the detail lines suppressed, the ids are suppressed as well if the statement uses key
    // columns. Pick syntax is exempt.
    if ((h->flags & HDR_KEY_COLUMNS) && !cx.lex.LexPickSyntax) cx.parse.IdSup = 1;
    break;
  case Opt::HeadingDefault:
    if (!cx.sql_mode) {
      warning(KQMSG_HEADING_DEFAULT_QUERY);
      break;
    }
    // Undoes an earlier HDR.SUP and marks the heading as given without storing a text. A heading
    // text that follows is then ignored by heading().
    h->flags &= ~HDR_HDR_SUP;
    h->flags |= HDR_HEADER;
    break;
  case Opt::FormFeed:
    h->form_feed = 1;
    break;
  case Opt::NoWarn:
    h->no_warnings = 1;
    break;
  default:
    return option(cx, o);
  }
  return 0;
}

int report_text(CompileContext &cx, bool footing) {
  const bool call_interface = cx.stmt->stmt != nullptr && (cx.stmt->stmt->flags & SQLSTMT_LAYER);
  if (call_interface) {
    warning(KQMSG_REPORT_OPTION_CURSOR, cx.lex.LexEcho.c_str());
    return 1;
  }
  heading(cx, footing);
  return 0;
}

int column_spacing(CompileContext &cx, bool has_number) {
  stmthdr *h = header(cx);
  // Bit 0 of layout_word records that the spacing was given, whatever its value. Without a number
  // the spacing is 1.
  if (h->layout_word & 1) {
    warning(KQMSG_COL_SPC_REPEATED);
    return 0;
  }
  h->layout_word |= 1;
  h->column_spacing = static_cast<int16_t>(has_number ? cx.lex.LexNumber : 1);
  return 0;
}

int margin(CompileContext &cx) {
  stmthdr *h = header(cx);
  // A separate mark is needed because 0 is a valid margin. A repetition is ignored with 0 as
  // result, while a negative number returns 1 and leaves the mark unset.
  if (h->margin_given) {
    warning(KQMSG_MARGIN_REPEATED);
    return 0;
  }
  if (cx.lex.LexNumber < 0) {
    warning(KQMSG_MARGIN_NEGATIVE);
    return 1;
  }
  h->margin_given = 1;
  h->margin = static_cast<int16_t>(cx.lex.LexNumber);
  return 0;
}

void printer(CompileContext &cx, bool has_number) {
  stmthdr *h = header(cx);
  h->flags |= HDR_LPTR;
  // The unit is stored one higher than written: LPTR gives 1 and LPTR 3 gives 4. Code that reads
  // print_unit must subtract one.
  h->print_unit = static_cast<int16_t>((has_number ? cx.lex.LexNumber : 0) + 1);
}

void tape_unit(CompileContext &cx, bool has_number) {
  Given &g = given();
  if (g.tape_unit) {
    warning(KQMSG_MTU_REPEATED);
    return;
  }
  g.tape_unit = true;
  cx.parse.TapeUnit = static_cast<int16_t>(has_number ? cx.lex.LexNumber : 0);
  if (kind(cx) == STMT_REFORMAT || kind(cx) == STMT_SREFORMAT) header(cx)->flags |= HDR_REFORMAT_TAPE;
}

void block_size(CompileContext &cx, bool has_number) {
  Given &g = given();
  if (g.block_size) {
    warning(KQMSG_BLK_REPEATED);
    return;
  }
  g.block_size = true;
  // BLK without a number leaves the block size alone but still counts as given, so a later BLK
  // with a number only draws the repetition warning.
  if (!has_number) return;
  cx.parse.TapeBlockSize = cx.lex.LexNumber;
  cx.parse.BlockSizeGiven = 1;
}

void first_count(CompileContext &cx, bool has_number) {
  first_or_sample(cx, false, has_number);
}
void sample_count(CompileContext &cx, bool has_number) {
  first_or_sample(cx, true, has_number);
}

void list_number(CompileContext &cx, bool to) {
  Given &g = given();
  const int n = cx.lex.LexNumber;
  bool &seen = to ? g.to : g.from;
  // A repetition and a number outside 0 to 10 get the same warning and change nothing. The range
  // check also protects the indexing of Select and SlistUsed below.
  if (seen || n < 0 || n > kListMax) {
    warning(KQMSG_LIST_OPTION_IGNORED);
    return;
  }
  seen = true;
  ParserState &p = cx.parse;
  p.FromList = 1;
  if (to) {
    header(cx)->list_number = static_cast<int16_t>(n);
    header(cx)->output_list = &Select[n];
    return;
  }
  p.SlistUsed[static_cast<size_t>(n)] = 1;
  if (tableref *t = first_table(cx); t != nullptr) {
    // Replaces the list 0 that sentence_file gave the table. The number and the pointer must
    // change together so that they name the same list.
    t->select_number = static_cast<int16_t>(n);
    t->list = &Select[n];
  }
}

void criterion(CompileContext &cx, Joined how, intptr_t condition) {
  Given &g = given();
  auto *p = reinterpret_cast<prednode *>(condition);
  switch (how) {
  case Joined::Bare:
  case Joined::CandBare:
    selection(cx, kAnd, p, 1);
    g.last_bare = true;
    break;
  case Joined::CorBare:
    selection(cx, kOr, p, 1);
    g.last_bare = true;
    break;
  case Joined::With:
    // In Pick syntax, WITH A WITH B joins the two with OR, in other syntax with AND. After a bare
    // comparison a WITH is joined with AND even in Pick syntax, which is why each case must keep
    // last_bare up to date.
    selection(cx, cx.lex.LexPickSyntax && !g.last_bare ? kOr : kAnd, p, 1);
    g.last_bare = false;
    break;
  case Joined::AndWith:
    selection(cx, kAnd, p, 1);
    g.last_bare = false;
    break;
  case Joined::OrWith:
    selection(cx, kOr, p, 1);
    g.last_bare = false;
    break;
  default:
    break;
  }
}

// A WHEN clause's condition becomes the block's current WHEN predicate,
// which the grouping hands to the slot of the association it tests (a new
// slot, or joined with the connective to the slot of an association met
// before).
int when_criterion(CompileContext &cx, int op, intptr_t condition) {
  FreePredTree(cx.block->when); // a clause whose grouping failed
  cx.block->when = unpend(cx.parse.PendingPredTrees, reinterpret_cast<prednode *>(condition));
  // Holds the number of slots before the grouping, so it has to be set ahead of the call that may
  // add one.
  cx.block->assoc_last = cx.block->assoc_count;
  if (GroupByAssociation(cx.block->when, op) != 0) {
    warning(KQMSG_WHEN_ASSOCIATIONS);
    return 1;
  }
  return 0;
}

// Parser values are integers, so trees travel as intptr_t. A join that fails comes back as 0.
intptr_t logic(CompileContext &cx, intptr_t left, int op, intptr_t right, int origin) {
  return reinterpret_cast<intptr_t>(
      join(cx, reinterpret_cast<prednode *>(left), op, reinterpret_cast<prednode *>(right), origin));
}

intptr_t negate(CompileContext &cx, intptr_t tree) {
  return reinterpret_cast<intptr_t>(negated(cx, reinterpret_cast<prednode *>(tree)));
}

intptr_t with_scope_end(CompileContext &cx, intptr_t condition, bool every) {
  WorkRegisters &w = work_registers();
  // follow_on reads with_scope to choose its comparison, so the scope may be closed only after the
  // conditions inside it are built.
  w.with_scope = 0;
  w.when_scope = 0;
  if (every) cx.block->every = 1;
  return condition;
}

intptr_t single_condition(CompileContext &, intptr_t condition) {
  work_registers().every = 0;
  return condition;
}

intptr_t not_empty(CompileContext &, intptr_t field, intptr_t quals) {
  // A field named without an operator is tested with code 5 against an empty value.
  return reinterpret_cast<intptr_t>(
      compare(reinterpret_cast<colref *>(field), kNotEmpty, std::string(), nullptr, as_quals(quals), nullptr));
}

intptr_t null_test(CompileContext &, intptr_t field, int code, intptr_t quals) {
  return reinterpret_cast<intptr_t>(
      compare(reinterpret_cast<colref *>(field), code, text(Sqlnulstr), nullptr, as_quals(quals), nullptr));
}

intptr_t value_test(CompileContext &, intptr_t field, int code, intptr_t quals) {
  // The value comes from the text_before register, so the comparison must be built before that
  // register is filled again.
  return reinterpret_cast<intptr_t>(compare(reinterpret_cast<colref *>(field), code, work_registers().text_before,
                                            nullptr, as_quals(quals), nullptr));
}

intptr_t field_test(CompileContext &, intptr_t field, int code, intptr_t second, intptr_t quals,
                    intptr_t quals2) {
  auto *f2 = reinterpret_cast<colref *>(second);
  prednode *p = compare(reinterpret_cast<colref *>(field), code, std::string(), f2, as_quals(quals), as_quals(quals2));
  // The second field was needed only while the predicate was built and is freed here, even if that
  // failed. The first is not freed, because it is still the pending field that another_value may
  // need.
  FreeColumnRef(f2);
  return reinterpret_cast<intptr_t>(p);
}

// A further value of the same criterion: the last comparison of the
// pending field with it, ORed in.
intptr_t another_value(CompileContext &cx, intptr_t tree, const std::string &value, int origin) {
  // For F = "A" "B" the tree is F = "A"; the second value builds F = "B" with the same code and
  // qualifiers, and the result is F = "A" OR F = "B". Two pending trees become one. Without a
  // pending field the tree is returned unchanged.
  colref *pending = name_record_slot();
  if (pending == nullptr) return tree;
  colattr *q = &given().quals[0];
  prednode *p = compare(pending, given().last_code, value, nullptr, q, nullptr);
  return reinterpret_cast<intptr_t>(join(cx, reinterpret_cast<prednode *>(tree), kOr, p, origin));
}

intptr_t repeated_literal(CompileContext &cx, intptr_t tree, bool after_text) {
  // The flag selects the source of the literal and also the origin code recorded in the joined
  // node: 4 for the saved text, 3 for the lexer's current word.
  return another_value(cx, tree, after_text ? work_registers().text_before : cx.lex.LexWord, after_text ? 4 : 3);
}

intptr_t follow_on(CompileContext &cx, int code, intptr_t second, intptr_t quals2) {
  // Called before the slot is read, so the pending field is picked up as this call leaves it.
  IdNameRecord();
  colref *pending = name_record_slot();
  if (second == 0) {
    return reinterpret_cast<intptr_t>(
        compare(pending, code, work_registers().text_before, nullptr, &given().quals[0], nullptr));
  }
  auto *f2 = reinterpret_cast<colref *>(second);
  prednode *p = nullptr;
  if (work_registers().with_scope) {
    // Inside a WITH scope the second field is not compared with the pending one. It is tested by
    // itself against an empty value and the result is negated; the pending field plays no part.
    p = negated(cx, compare(f2, code, std::string(), nullptr, as_quals(quals2), nullptr));
  } else {
    p = compare(pending, code, std::string(), f2, &given().quals[0], as_quals(quals2));
  }
  FreeColumnRef(f2);
  return reinterpret_cast<intptr_t>(p);
}

int xml_option(CompileContext &cx, uint32_t bit) {
  queryblock *b = cx.block;
  // DTD and schema exclude each other: the later option wins, with a warning, and clears the bit
  // of the earlier one. The schema-only form sets the schema bit too, so a test for
  // QB_XML_WITHSCHEMA finds both.
  switch (bit) {
  case QB_XML_WITHDTD:
    if (b->xml_flags & QB_XML_WITHSCHEMA) {
      warning(KQMSG_DTD_AFTER_SCHEMA);
      b->xml_flags &= ~QB_XML_WITHSCHEMA;
    }
    b->xml_flags |= QB_XML_WITHDTD;
    break;
  case QB_XML_WITHSCHEMA:
  case QB_XML_SCHEMAONLY:
    if (b->xml_flags & QB_XML_WITHDTD) {
      warning(KQMSG_SCHEMA_AFTER_DTD);
      b->xml_flags &= ~QB_XML_WITHDTD;
    }
    b->xml_flags |= QB_XML_WITHSCHEMA | (bit == QB_XML_SCHEMAONLY ? QB_XML_SCHEMAONLY : 0u);
    break;
  case QB_XML_MAPPING:
  case QB_XML_TO:
  case QB_XML_XSL: {
    STR &name = bit == QB_XML_MAPPING ? b->xml_mapping : bit == QB_XML_TO ? b->xml_output : b->xml_xsl;
    // A repeated name replaces the earlier one, which is released first.
    release(name);
    // The NUL is stored as part of the string and then taken off the length: "ab" occupies three
    // bytes with length 2, so the data can also be read as a C string.
    name = owned(cx.lex.LexWord + '\0');
    --name.length; // the NUL stays after the text
    b->xml_flags |= bit;
    break;
  }
  default:
    b->xml_flags |= bit;
    break;
  }
  return 0;
}

int xml_output(CompileContext &cx) {
  if (kind(cx) != STMT_SORT && kind(cx) != STMT_LIST) {
    warning(KQMSG_TOXML_VERB);
    return 1;
  }
  cx.block->xml_flags |= QB_XML;
  // Page and column headings are switched off for XML output. The flags are set directly and not
  // through once(), so a COL.SUP given before draws no warning here.
  header(cx)->flags |= HDR_HDR_SUP | HDR_COL_SUP;
  return 0;
}

} // namespace velmora::query
