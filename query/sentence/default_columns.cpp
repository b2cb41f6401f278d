// A statement's default output columns and its select-list target:
// AddAllColumns lists the JOIN ... USING columns first, then gives every
// table reference of the block the columns of its "@SELECT" phrase (else
// "@", else the VOC's "@KEY", else "@ID"), a USING column not again; or
// "@ID" alone; SetOutputList makes a statement a SELECT ... TO list
// statement, checking the list number or name and the columns the list
// can hold.
#include <array>
#include <string>

#include "column_text.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"
#include "velmora/sica.h"

extern "C" {
KQ_EXPORT int AddAllColumns(int key_only);
KQ_EXPORT int SetOutputList(queryblock *block, int number, STR name, int named);
KQ_EXPORT int CheckUpdatableExpr(exprnode *e);
}

namespace velmora::query {
namespace {

using namespace cols;

constexpr int kListMax = 10;
// The ASSOCROW keyword's token number, in field 2 of its VOC record.
constexpr int kAssocRowToken = 322;
// Statement-layer flag bit 20: a statement of the statement layer.
constexpr uint32_t kLayerStatement = SQLSTMT_LAYER;

// The lists targeted by the statement being compiled.
struct Targets {
  const queryblock *stmt = nullptr;
  std::array<bool, kListMax + 1> taken{};
};
Targets g_targets;

std::array<bool, kListMax + 1> &targeted(CompileContext &cx) {
  if (g_targets.stmt != cx.stmt) {
    g_targets.stmt = cx.stmt;
    g_targets.taken.fill(false);
  }
  return g_targets.taken;
}

std::string read_record(fdesc *fd, const std::string &id, bool *found) {
  *found = false;
  if (fd == nullptr) return std::string();
  int status = 0;
  STR r = DBread(fd, view(id), &status);
  std::string out = text(r);
  KQfree(r.data);
  *found = (status & 1) == 0;
  return out;
}

bool item_type(const std::string &rec) {
  if (rec.empty()) return false;
  const char t = upper(rec[0]);
  return t == 'D' || t == 'I' || t == 'A' || t == 'S';
}

bool is_phrase(const std::string &rec) {
  return rec.size() >= 2 && upper(rec[0]) == 'P' && upper(rec[1]) == 'H';
}

// The "@ID" item of a table as an output column: 0, else the warning.
int id_column(CompileContext &cx, tableref *t, int missing, int wrong) {
  bool found = false;
  const std::string item = read_record(TableDict(t), "@ID", &found);
  if (!found) return missing;
  if (!item_type(item)) return wrong;
  colref *ref = MakeItemRef(view(std::string("@ID")), view(item), t, cx.stmt, 0, 0);
  if (ref == nullptr) return wrong;
  AddItemColumn(ref, 0, 0, 0, 0, 0, nullptr, COL_FIELD);
  return 0;
}

// The names of a table's default columns: its "@SELECT" phrase, an SQL
// table's own column list (keys included), its "@" phrase, the VOC's
// "@KEY".
std::string default_phrase(tableref *t) {
  fdesc *dict = TableDict(t);
  auto phrase_words = [&](const char *name) {
    STR list = PhraseItemList(t, dict, view(std::string(name)), 1, 0);
    const std::string words = field(text(list), 2);
    release(list);
    return words;
  };
  if (std::string words = phrase_words("@SELECT"); !words.empty()) return words;
  if (const SICA *sica = TableSica(t); sica != nullptr && t->unnest.length == 0) {
    STR cols = DBget_sica_colphrase(sica);
    const std::string words = field(text(cols), 2);
    release(cols);
    if (!words.empty()) return words;
  }
  if (std::string words = phrase_words("@"); !words.empty()) return words;
  bool found = false;
  const std::string key = read_record(&VOC, "@KEY", &found);
  if (found && is_phrase(key)) return field(key, 2);
  return std::string();
}

// Whether a name is one of the statement's JOIN ... USING columns (listed
// once, before the tables' own columns).
bool using_column(CompileContext &cx, const std::string &name) {
  for (const aliasentry *e = cx.stmt->header->using_columns; e != nullptr; e = e->next)
    if (text(e->name) == name) return true;
  return false;
}

// The USING columns as output columns, each the column of its earlier table.
void add_using_columns(CompileContext &cx) {
  for (const aliasentry *e = cx.stmt->header->using_columns; e != nullptr; e = e->next) {
    tableref *t = e->column != nullptr ? e->column->tref : nullptr;
    colref *ref = t != nullptr ? MakeItemRef(e->name, e->item, t, cx.stmt, 0, 0) : nullptr;
    if (ref != nullptr) AddItemColumn(ref, 0, 0, 0, 0, 0, nullptr, COL_FIELD);
  }
}

void add_named_columns(CompileContext &cx, tableref *t, const std::string &words) {
  fdesc *dict = TableDict(t);
  for (const std::string &w : split(words, ' ')) {
    if (w.empty() || using_column(cx, w)) continue;
    bool found = false;
    const std::string item = read_record(dict, w, &found);
    if (!found) {
      bool in_voc = false;
      const std::string voc = read_record(&VOC, w, &in_voc);
      if (in_voc && upper(voc.empty() ? ' ' : voc[0]) == 'K' && field(voc, 2) == std::to_string(kAssocRowToken))
        AddItemColumn(MakeItemRef(view(w), view(voc), t, cx.stmt, 0, 0), 0, 0, 0, 0, 0, nullptr, COL_FIELD);
      continue;
    }
    if (!item_type(item)) continue;
    colref *ref = MakeItemRef(view(w), view(item), t, cx.stmt, 0, 0);
    if (ref != nullptr) AddItemColumn(ref, 0, 0, 0, 0, 0, nullptr, COL_FIELD);
  }
}

} // namespace
} // namespace velmora::query

using namespace velmora::query;

extern "C" {

KQ_EXPORT int AddAllColumns(int key_only) {
  auto &cx = velmora::query::compile_context();
  using namespace velmora::query::cols;
  queryblock *b = cx.block;
  tableref *first = b->tables;
  if (key_only) {
    if (first == nullptr || id_column(cx, first, 1, 1) != 0) {
      const std::string name = first != nullptr ? text(first->name) : std::string();
      STR n = view(name);
      fatal(KQMSG_TABLE_NO_ID_ITEM, &n);
    }
    cx.lex.LexOutputNamed = 1;
    return 0;
  }
  add_using_columns(cx);
  for (tableref *t = b->tables; t != nullptr; t = t->next) {
    const std::string words = default_phrase(t);
    if (words.empty()) {
      id_column(cx, t, 1, 1);
    } else {
      add_named_columns(cx, t, words);
    }
  }
  cx.lex.LexOutputNamed = 1;
  return 0;
}

KQ_EXPORT int SetOutputList(queryblock *block, int number, STR name, int named) {
  auto &cx = velmora::query::compile_context();
  using namespace velmora::query::cols;
  stmthdr *h = cx.stmt->header;
  const bool has_name = name.length > 0;
  if (!has_name) {
    if (number < 0 || number > kListMax) {
      warning(KQMSG_LIST_NUMBER_RANGE, number);
      return 1;
    }
    if (targeted(cx)[static_cast<size_t>(number)]) {
      warning(KQMSG_LIST_TARGETED_TWICE, number);
      return 1;
    }
    targeted(cx)[static_cast<size_t>(number)] = true;
    h->list_number = static_cast<int16_t>(number);
    h->output_list = &Select[number];
  }
  if (block->tables != nullptr && block->tables->next != nullptr && block->outcols == nullptr) {
    warning(KQMSG_LIST_JOIN_NO_COLUMNS);
    return 1;
  }
  if (!has_name) {
    if (number == 0 && cx.stmt->stmt != nullptr && (cx.stmt->stmt->flags & kLayerStatement)) {
      warning(KQMSG_LIST_ZERO_TARGET);
      return 1;
    }
  } else {
    if (!named) {
      warning(KQMSG_LIST_NAME_NOT_ALLOWED);
      return 1;
    }
    if (text(name).find(' ') != std::string::npos) {
      warning(KQMSG_LIST_NAME_BLANK);
      return 1;
    }
    release(h->list_name);
    h->list_name = owned(name);
  }
  tableref *t = block->tables;
  if (block->outcols == nullptr) {
    if (t != nullptr && (t->view_tables.length > 0 || t->unnest.length > 0)) {
      const int w = id_column(cx, t, KQMSG_ID_ITEM_MISSING, KQMSG_ID_ITEM_TYPE);
      if (w != 0) {
        warning(w);
        return 1;
      }
    }
  } else {
    for (outcol *c = block->outcols; c != nullptr; c = c->next) {
      if (c->expression != nullptr && CheckUpdatableExpr(c->expression) != 0) return 1;
      if (c->expression == nullptr && c->ref != nullptr && c->ref->multivalued) {
        warning(KQMSG_UPDATE_MULTIVALUED);
        return 1;
      }
    }
  }
  h->kind = STMT_SELECT;
  return 0;
}

} // extern "C"
