// Field qualifiers: the grammar hands each qualifier that follows a column
// (AS, FMT, CONV, COL.HDG, ASSOC, ASSOC.WITH, DISPLAY.LIKE, MULTI.VALUE,
// SINGLE.VALUE, an expression alias) to ApplyFieldQuals, which records it
// in the column's qualifier record. A refusal gives -1, and a record
// already refused stays refused, so that a failure sticks to its column.
//
// AS reserves its name at once so that later words of the sentence find
// it: in SQL as an "X" entry of the table's statement-local dictionary
// cache, in a query-language sentence as an "X" record written into the
// dictionary itself (its record lock kept while the statement lives),
// cached with an empty text so that the statement's release deletes it
// again (also when the statement fails). A placeholder left by a session
// that ended without its release holds no lock and is taken over.
#include <string>

#include "column_text.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_parser.h"

namespace velmora::query {
namespace {

using namespace cols;

// Qualifier tokens.
constexpr int kAs = 260, kFmt = 276, kConv = 301, kAssoc = 302, kAssocWith = 303, kColHdg = 304,
              kDisplayLike = 305, kMultiValue = 306, kSingleValue = 307, kExpAlias = 313;
// Lock kinds of the dictionary read that reserves an AS name.
constexpr int kReserveLockKinds = 0x12000;
constexpr unsigned char kTextMark = 0xFB;
// The text that reserves an AS name.
const std::string kPlaceholder = "X";

colattr *refused() {
  return reinterpret_cast<colattr *>(static_cast<intptr_t>(-1));
}

tableref *qualifier_table(CompileContext &cx) {
  tableref *t = static_cast<tableref *>(cx.parse.ColumnTableRef);
  if (t == nullptr && cx.block != nullptr) t = cx.block->tables;
  return t;
}

fdesc *dictionary_of(tableref *t) {
  return t != nullptr ? TableDict(t) : nullptr;
}

bool is_phrase(const std::string &item) {
  return item.size() >= 2 && upper(item[0]) == 'P' && upper(item[1]) == 'H';
}

// Reads a dictionary record: found or not.
std::string read_item(fdesc *dict, const std::string &name, bool *found) {
  *found = false;
  if (dict == nullptr) return {};
  int status = 0;
  STR rec = DBread(dict, view(name), &status);
  *found = status == 0;
  std::string out = text(rec);
  release(rec);
  return out;
}

colattr *as_name(CompileContext &cx, colattr *rec, const std::string &name) {
  if (name.empty()) {
    warning(KQMSG_QUALIFIER_EMPTY);
    return refused();
  }
  tableref *t = qualifier_table(cx);
  fdesc *dict = dictionary_of(t);
  int status = 1;
  STR existing{0, nullptr};
  if (!cx.sql_mode) {
    if (dict != nullptr) existing = DBReadLock(dict, view(name), &status, kReserveLockKinds, 1);
  } else if (t == nullptr || t->cache_names != nullptr) {
    if (dict != nullptr || t != nullptr) existing = GetDictItemCached(t, dict, view(name), &status, 0);
  } else if (dict != nullptr) {
    existing = DBread(dict, view(name), &status);
  }
  // A query-language sentence keeps the lock on its placeholder until its
  // statement deletes it; a placeholder this read could lock belongs to a
  // session that ended without that, and no longer holds the name.
  const bool leftover = !cx.sql_mode && status == 0 && text(existing) == kPlaceholder;
  release(existing);
  if (status == 0 && !leftover) {
    warning(KQMSG_AS_NAME_EXISTS, name.c_str());
    return refused();
  }
  if (t != nullptr) {
    if (cx.sql_mode) {
      append_cache_name(t, name);
      CacheDictItem(t, view(name), view(kPlaceholder), 1);
    } else {
      int wstatus = 0;
      if (dict == nullptr || DBwrite(dict, view(name), view(kPlaceholder), DBU_KEEPLOCK, &wstatus) != 0) {
        warning(KQMSG_DEFINE_ITEM_FAILED, name.c_str());
        return refused();
      }
      append_cache_name(t, name);
      CacheDictItem(t, view(name), STR{0, nullptr}, 1);
    }
  }
  cx.lex.LexAsName = name;
  if (empty(rec->q.slot)) {
    rec->q.slot = owned(name);
    rec->qual_bits |= ITEM_OV_HEADING;
    rec->named = 1;
    return rec;
  }
  // A second AS: the earlier name goes.
  if (!cx.sql_mode && dict != nullptr) DBdelete(dict, rec->q.slot, 0);
  release(rec->q.slot);
  warning(KQMSG_SECOND_AS);
  return refused();
}

colattr *assoc(CompileContext &cx, colattr *rec, const std::string &arg, const std::string &keyword) {
  if (arg.empty()) {
    warning(KQMSG_QUALIFIER_EMPTY);
    return refused();
  }
  if (rec->q.mv == 'S' || rec->assoc_with_given) {
    fatal(KQMSG_QUALIFIER_CONFLICT, keyword.c_str());
    return refused();
  }
  bool found = false;
  const std::string item = read_item(dictionary_of(qualifier_table(cx)), arg, &found);
  if (!found) {
    warning(KQMSG_NO_ITEM, arg.c_str());
    return refused();
  }
  if (!is_phrase(item)) {
    warning(KQMSG_NOT_A_PHRASE, arg.c_str());
    return refused();
  }
  release(rec->q.assoc);
  rec->q.assoc = owned(arg);
  rec->q.mv = 'M';
  rec->assoc_given = 1;
  return rec;
}

colattr *assoc_with(colattr *rec, const std::string &arg, const std::string &keyword) {
  if (rec->q.mv == 'S' || rec->assoc_given) {
    warning(KQMSG_QUALIFIER_CONFLICT, keyword.c_str());
    return refused();
  }
  const std::string &item = work_registers().second_item;
  if (field_of(item, 6).empty() || upper(field_of(item, 6)[0]) != 'M') {
    warning(KQMSG_NOT_MULTIVALUED, arg.c_str());
    return refused();
  }
  const std::string named = field_of(item, 7);
  release(rec->q.assoc);
  rec->q.assoc = owned(named.empty() ? arg : named);
  rec->q.mv = 'M';
  rec->assoc_with_given = 1;
  return rec;
}

// 'L' (quote, L, quote) becomes a text mark: a line break of the heading.
std::string heading_lines(const std::string &arg) {
  std::string out;
  for (size_t i = 0; i < arg.size(); ++i) {
    if (arg.compare(i, 3, "'L'") == 0) {
      out += static_cast<char>(kTextMark);
      i += 2;
    } else {
      out += arg[i];
    }
  }
  return out;
}

void replace(STR &s, const std::string &value) {
  release(s);
  s = owned(value);
}

colattr *display_like(CompileContext &cx, colattr *rec, const std::string &arg) {
  if (arg.empty()) {
    warning(KQMSG_QUALIFIER_EMPTY);
    return refused();
  }
  const WorkRegisters &w = work_registers();
  auto *ref = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
  ref->name = owned(arg);
  ref->item = owned(w.second_item);
  ref->classification = w.second_from_voc;
  ref->table = qualifier_table(cx);
  itemdesc *d = BuildItemDesc(ref, nullptr);
  FreeColumnRef(ref);
  rec->inherit = 1;
  rec->like_mv = d->mv;
  replace(rec->like_heading, empty(d->heading) ? arg : text(d->heading));
  replace(rec->like_conv, text(d->conv));
  replace(rec->like_fmt, text(d->fmt));
  replace(rec->like_assoc, text(d->assoc));
  rec->like_just = d->just;
  rec->like_width = d->width;
  FreeItemDesc(d);
  return rec;
}

// DISPLAY.LIKE of an expression named earlier in the statement.
colattr *expression_alias(CompileContext &cx, colattr *rec) {
  const int number = ExpAliasNumber(view(work_registers().field_item));
  outcol *c = cx.block != nullptr ? cx.block->outcols : nullptr;
  for (int i = 1; c != nullptr && i < number; ++i)
    c = c->next;
  rec->inherit = 1;
  if (c == nullptr) return rec;
  rec->like_mv = c->column != nullptr ? c->column->mv : 0;
  replace(rec->like_heading, text(c->heading));
  if (c->column != nullptr && !empty(c->column->conv)) replace(rec->like_conv, text(c->column->conv));
  else if (!empty(c->conversion)) replace(rec->like_conv, text(c->conversion));
  replace(rec->like_fmt, text(c->format));
  if (c->column != nullptr && !empty(c->column->assoc)) replace(rec->like_assoc, text(c->column->assoc));
  return rec;
}

} // namespace

void append_cache_name(tableref *t, const std::string &name) {
  auto *n = static_cast<namenode *>(KQcalloc(1, sizeof(namenode)));
  n->name = cols::owned(name);
  namenode **tail = &t->cache_names;
  while (*tail != nullptr)
    tail = &(*tail)->next;
  *tail = n;
}

void FreeFieldQualifiers(colattr *rec) {
  if (rec == nullptr) return;
  for (STR *s : {&rec->q.correl, &rec->q.assoc, &rec->q.heading, &rec->q.conv, &rec->q.fmt, &rec->q.slot,
                 &rec->q.constval, &rec->q.dflt, &rec->q.itext, &rec->like_heading, &rec->like_conv,
                 &rec->like_fmt, &rec->like_assoc})
    release(*s);
  *rec = colattr{};
  rec->set_function = 0xFFFF;
}

} // namespace velmora::query

using namespace velmora::query;

extern "C" KQ_EXPORT colattr *ApplyFieldQuals(colattr *rec, int token) {
  auto &cx = velmora::query::compile_context();
  if (rec == nullptr || rec == reinterpret_cast<colattr *>(static_cast<intptr_t>(-1)))
    return reinterpret_cast<colattr *>(static_cast<intptr_t>(-1));
  using namespace velmora::query::cols;
  const WorkRegisters &w = work_registers();
  const std::string arg = w.qualifier_literal, keyword = w.saved_qualifier;
  switch (token) {
  case kAs:
    return as_name(cx, rec, arg);
  case kFmt:
    replace(rec->q.fmt, arg);
    rec->qual_bits |= ITEM_OV_FORMAT;
    return rec;
  case kConv:
    replace(rec->q.conv, empty(rec->q.conv) ? arg : text(rec->q.conv) + static_cast<char>(VM) + arg);
    rec->qual_bits |= ITEM_OV_CONV;
    return rec;
  case kAssoc:
    return assoc(cx, rec, arg, keyword);
  case kAssocWith:
    return assoc_with(rec, arg, keyword);
  case kColHdg:
    replace(rec->q.heading, heading_lines(arg));
    return rec;
  case kDisplayLike:
    return display_like(cx, rec, arg);
  case kMultiValue:
  case kSingleValue: {
    const int32_t want = token == kMultiValue ? 'M' : 'S';
    if (rec->q.mv != 0 && rec->q.mv != want) {
      warning(KQMSG_QUALIFIER_CONFLICT, keyword.c_str());
      return reinterpret_cast<colattr *>(static_cast<intptr_t>(-1));
    }
    rec->q.mv = want;
    return rec;
  }
  case kExpAlias:
    return expression_alias(cx, rec);
  default:
    warning(KQMSG_QUALIFIER_CONFLICT, keyword.c_str());
    return reinterpret_cast<colattr *>(static_cast<intptr_t>(-1));
  }
}
