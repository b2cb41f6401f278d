// The preparation of a parsed query-language sentence before the run, in
// the order the driver takes it: the sentence's dictionary, WITHIN, item
// listings, REQUIRE, explicit ids (SEARCH "*"), the label layout asked for
// at the terminal, the REFORMAT target, the SEARCH strings, the select-list
// rules, the index short cut (which may answer the sentence), the sort's
// set-up and SAVING UNIQUE, and ID suppression.
//
// A warning that ends the sentence returns SetupResult::Failed (the
// driver's failure exit); fatal errors unwind to the driver's layer.
#include <cstring>
#include <string>
#include <vector>

#include "column_text.h"
#include "query_internal.h"
#include "sentence_internal.h"
#include "velmora/btree.h"
#include "velmora/compile_context.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/idxdesc.h"
#include "velmora/kqconfig.h"
#include "velmora/kqmsg.h"
#include "velmora/kqstr.h"
#include "velmora/message_numbers.h"
#include "velmora/nlstext.h"
#include "velmora/numbers.h"
#include "velmora/print.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_engine.h"
#include "velmora/query_parser.h"
#include "velmora/query_rows.h"
#include "velmora/select.h"
#include "velmora/terminal_input.h"

namespace velmora::query {
namespace {

using namespace cols;

// The label layout's six numbers, in the order they are asked for.
constexpr int kLabelNumbers = 6;
// The answer lengths of the prompts.
constexpr int kAnswerMax = 256;
// The one list number whose list a sentence reads when its own is not
// active.
constexpr int kListZero = 0;
constexpr int kListMax = 10;
// The tape keyword's number, which DBkeyfile reports for a VOC keyword.
constexpr int kTapeKeyword = 244;
// File type of a partitioned file.
constexpr int kPartitioned = FT_PARTITIONED;

fdesc g_reformat_target{};
bool g_reformat_open = false;

bool list_active(const sellist *l) {
  return l != nullptr && l->sl_state != SEL_EMPTY;
}

int channel_width(int unit) {
  if (unit < 0 || unit >= PCHANNELS || Pctrl[unit].pchan == nullptr) return 80;
  return Pctrl[unit].pchan->width;
}

std::string trimmed(STR s) {
  std::string t = text(s);
  size_t a = 0, b = t.size();
  while (a < b && t[a] == ' ')
    ++a;
  while (b > a && t[b - 1] == ' ')
    --b;
  return t.substr(a, b - a);
}

// Cuts or pads a text to n display positions.
std::string fit(const std::string &s, size_t n) {
  if (!NLSon) {
    std::string r = s.substr(0, std::min(s.size(), n));
    r.resize(n, ' ');
    return r;
  }
  std::string r;
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) != 0x80) {
      if (chars == n) break;
      ++chars;
    }
    r += s[i];
  }
  r.append(n - chars, ' ');
  return r;
}

// The label layout: six numbers (across, lines, skip, indent, width,
// space) and an optional "C", asked for until all six are given.
void label_layout(stmthdr *h) {
  int16_t *slot[kLabelNumbers] = {&h->labels_across, &h->label_lines, &h->label_skip,
                                  &h->label_indent,  &h->label_width, &h->label_space};
  for (int16_t *s : slot)
    *s = 0;
  h->label_c = 0;
  const ParseMessages &pm = parse_messages();
  int got = 0;
  while (got < kLabelNumbers) {
    // The prompt word of this number: its entry of the prompt list.
    std::string word = pm.label_prompts[static_cast<size_t>(got)];
    word = word.substr(0, std::min(word.find(','), word.find(static_cast<char>(AM))));
    STR prompt = view(word);
    fmtprint("%s", &prompt);
    const std::string answer = trimmed(velmora::input('?', kAnswerMax, 0));
    size_t at = 0;
    while (!answer.empty() && at <= answer.size()) {
      const size_t comma = std::min(answer.find(',', at), answer.size());
      const std::string token = trimmed(view(answer.substr(at, comma - at)));
      at = comma + 1;
      if (got < kLabelNumbers) {
        if (!numform(view(token))) fatal(KQMSG_LABEL_LAYOUT);
        const int32_t n = STRtoi(view(token));
        // across, lines and width at least 1; skip, indent, space at least 0.
        const bool positive = got == 0 || got == 1 || got == 4;
        if (n < (positive ? 1 : 0) || n > INT16_MAX) fatal(KQMSG_LABEL_LAYOUT);
        *slot[got++] = static_cast<int16_t>(n);
      } else if (token == "C") {
        h->label_c = 1;
      } else {
        fatal(KQMSG_LABEL_LAYOUT);
      }
      if (comma == answer.size()) break;
    }
  }
  const int row = (h->label_width + h->label_space) * h->labels_across + h->label_indent;
  if (row > channel_width(h->print_unit)) fatal(KQMSG_LABEL_LAYOUT);
  const size_t capacity = static_cast<size_t>(row) * (NLSon ? 3 : 1);
  h->label_rows = static_cast<STR *>(KQcalloc(static_cast<size_t>(h->label_lines), sizeof(STR)));
  if (h->label_rows == nullptr) fatal(KQMSG_NO_MEMORY);
  h->label_row_count = h->label_lines;
  for (int r = 0; r < h->label_lines; ++r) {
    h->label_rows[r].data = static_cast<unsigned char *>(KQmalloc(capacity + 1));
    if (h->label_rows[r].data == nullptr) fatal(KQMSG_NO_MEMORY);
    h->label_rows[r].length = 0;
  }
  if (h->label_indent != 0) {
    for (int r = 0; r < h->label_lines; ++r) {
      printmsg(KQMSG_LABEL_ROW_TEXT, r + 1);
      const std::string lead = fit(text(velmora::input('?', kAnswerMax, 0)), static_cast<size_t>(h->label_indent));
      std::memcpy(h->label_rows[r].data, lead.data(), std::min(lead.size(), capacity));
      h->label_rows[r].length = static_cast<int32_t>(std::min(lead.size(), capacity));
    }
  }
  h->flags |= HDR_VERTICAL;
  h->labels_pending = 0;
}

// The REFORMAT target, asked for at the terminal.
void reformat_setup(CompileContext &cx, stmthdr *h, tableref *first) {
  if (h->flags & HDR_DET_SUP) fatal(KQMSG_SICA_END_LINE);
  printmsg(KQMSG_REFORMAT_PROMPT);
  const std::string name = trimmed(velmora::input(' ', kAnswerMax, 0));
  if (name.empty()) fatal(KQMSG_SICA_END_LINE);
  int keyword = 0;
  char *path = DBkeyfile(&VOC, 0, "", static_cast<int>(name.size()), name.c_str(), &keyword);
  if (path == nullptr || path == reinterpret_cast<char *>(-1)) {
    if (keyword != kTapeKeyword) fatal(KQMSG_REFORMAT_NO_FILE, name.c_str());
    h->flags |= HDR_REFORMAT_TAPE;
  } else {
    close_reformat_target();
    int status = 0;
    // An open descriptor owns its path.
    if (DBopen(&g_reformat_target, path, &status, 0) != 1) {
      KQfree(path);
      g_reformat_target = fdesc{};
      fatal(KQMSG_NO_DICT, name.c_str());
    }
    g_reformat_open = true;
    ReformatTarget = &g_reformat_target; // the report writer writes into it
    if (first != nullptr && first->fd != nullptr) {
      if (g_reformat_target.fd_type == kPartitioned && first->fd->fd_type == kPartitioned)
        fatal(KQMSG_REFORMAT_PARTITIONED);
      if (g_reformat_target.fd_dev == first->fd->fd_dev && g_reformat_target.fd_ino == first->fd->fd_ino)
        fatal(KQMSG_REFORMAT_SAME_FILE);
    }
  }
  h->flags &= ~HDR_VERTICAL;
  cx.parse.IdSup = 1;
}

// The SEARCH strings, asked for until an empty answer.
void search_strings(CompileContext &cx, stmthdr *h) {
  ParserState &p = cx.parse;
  int length = kAnswerMax;
  if (p.ExplodeOpt) {
    length = static_cast<int>(velmora::config_word(KQC_MAXKEYSIZE)) + 1;
    KQfree(h->explode_buffer);
    h->explode_buffer = static_cast<unsigned char *>(KQmalloc(static_cast<size_t>(length)));
    h->explode_length = 0;
  }
  std::string joined = text(h->search_strings);
  for (;;) {
    printmsg(KQMSG_SEARCH_PROMPT);
    const std::string answer = text(velmora::input(':', length, 0));
    if (answer.empty()) break;
    p.SearchStrings.push_back(answer);
    if (!joined.empty()) joined += static_cast<char>(AM);
    joined += answer;
  }
  release(h->search_strings);
  h->search_strings = owned(joined);
  // The search's options, as the row loop's search reads them.
  h->search_flags = SEARCH_ON;
  if (p.AllMatch) h->search_flags |= SEARCH_ALL;
  if (p.NoMatch) h->search_flags |= SEARCH_NO;
  if (p.ExplodeOpt) h->search_flags |= SEARCH_POSITIONS;
  if (p.NoSelectOpt) h->search_flags |= SEARCH_NO_LIST;
}

// The select-list rules: a FROM list that is not active.
bool select_list_rules(CompileContext &cx, tableref *first) {
  if (first == nullptr) return true;
  const int n = first->select_number == TR_TEMP_LIST ? kListZero : first->select_number;
  if (n < kListZero || n > kListMax) return true;
  if (velmora::config_word(KQC_RXOPENDEFAULT) != 0) {
    if (n != kListZero && !list_active(&Select[n])) fatal(KQMSG_LIST_EMPTY, n);
    if (cx.parse.FromList && n == kListZero && first->list == &Select[0] && !list_active(&Select[0]))
      fatal(KQMSG_LIST_EMPTY, 0);
    return true;
  }
  if (n != kListZero && !list_active(&Select[n])) {
    warning(KQMSG_LIST_OPTION_IGNORED, n);
    first->select_number = kListZero;
    first->list = &Select[kListZero];
  }
  return true;
}

// The index that serves the record key: with SAVING UNIQUE the first
// output column's, else the one FindColumnIndex finds for the key with
// the justification of the dictionary's "@ID" item.
idxdesc *key_index(queryblock *stmt, tableref *first) {
  if (sortunique) {
    const outcol *c = stmt->outcols;
    return c != nullptr && c->column != nullptr ? static_cast<idxdesc *>(c->column->index) : nullptr;
  }
  fdesc *dict = TableDict(first);
  if (dict == nullptr) return nullptr;
  int status = 0;
  static unsigned char id_name[] = "@ID";
  STR rec = DBread(dict, STR{3, id_name}, &status);
  if (status & 1) {
    KQfree(rec.data);
    return nullptr;
  }
  const std::string f5 = field_of(text(rec), 5);
  KQfree(rec.data);
  std::string just = f5;
  while (!just.empty() && just.back() == ' ')
    just.pop_back();
  coldesc key{};
  key.kind = COL_FIELD;
  key.loc = 0;
  key.mv = 'S';
  key.just = just.empty() ? 'R' : upper(just.back());
  key.tref = first;
  int more = 0;
  return static_cast<idxdesc *>(FindColumnIndex(&key, first->fd, &more));
}

// The index short cut: Answered when the output list came from an index.
SetupResult index_short_cut(CompileContext &cx, queryblock *stmt, tableref *first) {
  stmthdr *h = stmt->header;
  const ParserState &p = cx.parse;
  if (!(h->kind == STMT_SSELECT || (h->kind == STMT_SELECT && !p.SearchVerb))) return SetupResult::GoOn;
  if (first == nullptr || first->fd == nullptr || first->inquire || first->no_index) return SetupResult::GoOn;
  if (first->keys != nullptr || stmt->where != nullptr || stmt->assoc_count != 0) return SetupResult::GoOn;
  if (list_active(first->list)) return SetupResult::GoOn;
  if (!((stmt->sortkeys == nullptr && stmt->outcols == nullptr) || sortunique)) return SetupResult::GoOn;
  idxdesc *ix = key_index(stmt, first);
  if (ix == nullptr) return SetupResult::GoOn;
  sellist *out = h->output_list;
  const int32_t r = DBindex_info(first->fd, nullptr, STR{static_cast<int32_t>(std::strlen(ix->ix_name)),
                                                          reinterpret_cast<unsigned char *>(ix->ix_name)},
                                 out, 3);
  if (r <= 0) return SetupResult::Failed;
  StmtRecordCount = out->sl_count;
  Pprintmsg(h->print_unit, KQMSG_LIST_COUNT, StmtRecordCount, static_cast<int>(h->list_number));
  return SetupResult::Answered;
}

bool is_record_key(const coldesc *c) {
  return c != nullptr && c->loc == 0 && empty(c->correl);
}

// The sort's set-up: the key columns as the last keys of a sorted
// listing, and the record read again for the sorted output.
void sort_setup(queryblock *stmt, tableref *first) {
  stmthdr *h = stmt->header;
  const int k = h->kind;
  if (k == STMT_SUM_STAT || k == STMT_TLOAD || k == STMT_COUNT || k == STMT_CHECKSUM ||
      (first != nullptr && first->inquire)) {
    h->flags &= ~HDR_SORTED;
    return;
  }
  if (!(h->flags & HDR_SORTED)) return;
  const outcol *last = stmt->sortkeys;
  while (last != nullptr && last->next != nullptr)
    last = last->next;
  if (first != nullptr && (last == nullptr || !is_record_key(last->column)) &&
      (k == STMT_SSELECT || k == STMT_SORT || k == STMT_SREFORMAT))
    DefaultKeyColumns(0);
  if (stmt->assoc_count != 0 && first != nullptr && first->sort_record) first->reread_sorted = 1;
}

// SAVING UNIQUE: the output columns become the sort keys.
bool saving_unique(queryblock *stmt, tableref *first) {
  stmthdr *h = stmt->header;
  if (h->flags & HDR_SORTED) {
    warning(KQMSG_UNIQUE_ALREADY_SORTED);
    outcol *k = stmt->sortkeys;
    stmt->sortkeys = nullptr;
    while (k != nullptr) {
      outcol *next = k->next;
      FreeColumnRef(k->ref);
      release(k->name);
      KQfree(k);
      k = next;
    }
    srtkey = 0;
  } else {
    h->flags |= HDR_SORTED;
    sortinit();
  }
  outcol **tail = &stmt->sortkeys;
  for (outcol *c = stmt->outcols; c != nullptr; c = c->next) {
    if (srtkey >= static_cast<int32_t>(velmora::config_word(KQC_QSMXKEY))) {
      warning(KQMSG_TOO_MANY_SORT_KEYS);
      return false;
    }
    auto *key = static_cast<outcol *>(KQcalloc(1, sizeof(outcol)));
    key->column = c->column;
    key->output = c;
    Qdir[srtkey] = 1;
    const int just = ColumnJustification(c->format);
    Qjust[srtkey] = just == 'L' || just == 'U' ? 1 : 0;
    ++srtkey;
    if (!is_record_key(c->column) && first != nullptr) first->nonkey_sort = 1;
    *tail = key;
    tail = &key->next;
  }
  return true;
}

void free_output_columns(queryblock *stmt) {
  for (outcol *c = stmt->outcols; c != nullptr;) {
    outcol *next = c->next;
    free_outcol(c);
    c = next;
  }
  stmt->outcols = nullptr;
  stmt->header->output_columns = 0;
}

// ID suppression: the key columns at the front of the list are dropped.
void id_suppression(CompileContext &cx, queryblock *stmt) {
  stmthdr *h = stmt->header;
  if (!((cx.parse.IdSup && stmt->outcols != nullptr) || h->kind == STMT_CHECKSUM)) return;
  if (h->key_columns == 0) h->key_columns = 1;
  stmt->id_suppressed = 1;
  while (h->key_columns > 0 && stmt->outcols != nullptr) {
    outcol *c = stmt->outcols;
    stmt->outcols = c->next;
    free_outcol(c);
    --h->output_columns;
    --h->key_columns;
  }
}

} // namespace

void free_outcol(outcol *c) {
  FreeColumnRef(c->ref);
  for (STR *t : {&c->association, &c->conversion, &c->heading, &c->format, &c->name, &c->as_name})
    release(*t);
  KQfree(c);
}

fdesc *reformat_target() {
  return g_reformat_open ? &g_reformat_target : nullptr;
}

void close_reformat_target() {
  if (!g_reformat_open) return;
  DBclose(&g_reformat_target);
  g_reformat_target = fdesc{};
  g_reformat_open = false;
  ReformatTarget = nullptr;
}

bool DistinctListSetup(queryblock *stmt) {
  sortunique = 1;
  return saving_unique(stmt, stmt->tables);
}

SetupResult SentenceSetup(queryblock *stmt) {
  auto &cx = compile_context();
  stmthdr *h = stmt->header;
  ParserState &p = cx.parse;
  tableref *first = stmt->tables;
  Querydict = first != nullptr ? first->dict : nullptr;
  if (!(h->flags & HDR_WITHIN)) h->within_field = -1;
  if (p.ItemList) {
    h->flags |= HDR_COL_SUP;
    p.TotalsOpt = 0;
  }
  if (first != nullptr && first->require_select && !list_active(first->list)) {
    warning(KQMSG_REQUIRE_NO_LIST);
    return SetupResult::Failed;
  }
  if (first != nullptr && first->keys == nullptr && h->within_field >= 0) {
    warning(KQMSG_WITHIN_NO_ID);
    return SetupResult::Failed;
  }
  if (first != nullptr && first->keys != nullptr && h->kind == STMT_SELECT && p.SearchVerb &&
      first->keys->next_item == nullptr && first->keys->value.length == 1 && first->keys->value.data[0] == '*') {
    FreeLiteralList(first->keys);
    first->keys = nullptr;
  }
  if (h->flags & HDR_LABELS) label_layout(h);
  if (p.ReformatVerb) reformat_setup(cx, h, first);
  if (p.SearchVerb) search_strings(cx, h);
  if (!select_list_rules(cx, first)) return SetupResult::Failed;
  const SetupResult cut = index_short_cut(cx, stmt, first);
  if (cut != SetupResult::GoOn) return cut;
  sort_setup(stmt, first);
  if (sortunique == 1 && !saving_unique(stmt, first)) return SetupResult::Failed;
  if (p.ItemList) free_output_columns(stmt);
  id_suppression(cx, stmt);
  return SetupResult::GoOn;
}

} // namespace velmora::query
