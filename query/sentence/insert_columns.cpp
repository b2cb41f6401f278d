// The target columns of INSERT: named columns checked against the table's
// SQL definition or dictionary, the columns of a statement that names none
// (the SQL table's columns, or a file's "@INSERT" phrase), the silent
// completion of a named list with the SQL table's other columns, and each
// column's default value.
#include <string>
#include <vector>

#include "column_text.h"
#include "velmora/compile_context.h"
#include "velmora/conv.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/sqlinfo.h"
#include "velmora/strtext.h"

using namespace velmora::query::cols;

namespace {

// The internal-form conversions of defaults, and the depth word of an
// unnesting that names a single multivalued column.
constexpr const char *kIsoDate = "D-YMD[4,2,2]";

// The file's own name wins over the name the statement used; ItemRecordFromSica builds association
// names from it.
std::string table_name(const tableref *t) {
  if (t->file != nullptr && !empty(t->file->name)) return text(t->file->name);
  return text(t->name);
}

// True when the statement addresses one association or one multivalued column of the table as rows
// of its own. This decides which columns are taken and how associations are named.
bool unnested(const tableref *t) {
  return !empty(t->unnest);
}

// A view's sub-statement or the compilation of a view definition: the
// first-normal-form mode does not hide columns there.
bool view_compilation(velmora::query::CompileContext &cx) {
  if (cx.stmt == nullptr) return false;
  if (cx.stmt->header != nullptr && cx.stmt->header->kind == STMT_CREATE_VIEW) return true;
  return cx.stmt->stmt != nullptr && (cx.stmt->stmt->flags & SQLSTMT_VIEW) != 0;
}

// The lookup's result may be a return code in place of a column, so it must pass SICA_RC before it
// is used. Callers then only have to test for null.
sicacol *sica_column(const SICA *rec, int32_t fieldpos, int32_t keypart, const char *name) {
  sicacol *c = DBget_sica_column(rec, fieldpos, keypart, name);
  return SICA_RC(c) == 1 ? c : nullptr;
}

// Owns one looked-up column and frees it at the end of the scope, so that early returns do not
// leak it. Code that frees the column by hand must set col to null, and a holder must not be
// copied, or the column is freed twice.
struct SicaColumn {
  sicacol *col = nullptr;
  ~SicaColumn() {
    if (col != nullptr) DBfree_sica_column(col);
  }
};

bool character_type(int type) {
  return type == SQLT_CHAR || type == SQLT_VARCHAR || type == SQLT_NCHAR || type == SQLT_NVARCHAR;
}

// Conversion results live in scratch buffers: copied, never freed.
std::string converted(const std::string &value, const std::string &code, int32_t *status) {
  return text(oconv(view(value), view(code), status));
}

// The input direction of the conversion. Callers test status and keep their original text when it
// is not 0.
std::string internal(const std::string &value, const std::string &code, int32_t *status) {
  return text(kq_iconv(view(value), view(code), status));
}

// The name appended to the statement's list of target names.
void add_target_name(stmthdr *h, const std::string &name) {
  // The list is copied out before the old string is released, then rebuilt with an attribute mark
  // between names: "A" followed by "B" gives A, mark, B, with no leading mark.
  std::string names = text(h->insert_names);
  if (!names.empty()) names += static_cast<char>(AM);
  names += name;
  release(h->insert_names);
  h->insert_names = owned(names);
}

// The association slot of a column, taken when none holds its name.
int assoc_slot(queryblock *block, tableref *t, coldesc *col) {
  // Slots are numbered from 1 in the result, because 0 is the answer for a full table;
  // AddInsertColumn turns that 0 into a refusal.
  for (int i = 0; i < block->assoc_count && i < QB_ASSOC_MAX; ++i)
    if (same(block->assocs[i].name, col->assoc)) return i + 1;
  if (block->assoc_count >= QB_ASSOC_MAX) return 0;
  const int i = block->assoc_count++;
  assocslot &s = block->assocs[i];
  s = assocslot{};
  s.name = owned(col->assoc);
  s.table = t;
  block->assoc_last = static_cast<int16_t>(i);
  AddAssocColumn(block, i + 1, col);
  return i + 1;
}

// Stores the default of the SQL definition. The text from ColumnDefaultValue is copied and
// released here, and set_column_default brings dates and times to internal form.
void set_default(coldesc *col, const sicacol *sc, tableref *t) {
  STR d = ColumnDefaultValue(sc, t);
  const std::string v = text(d);
  release(d);
  velmora::query::set_column_default(col, v);
}

} // namespace

// Sets a column's default from its external text, replacing an earlier one. Dates and times are
// converted to internal form; when the conversion reports a status other than 0, the text is
// stored as given.
void velmora::query::set_column_default(coldesc *col, std::string v) {
  int32_t status = 0;
  if (col->typeclass == 'D') {
    // A ten-character text with dashes at offsets 4 and 7, such as 2024-03-15, is read as year,
    // month, day; other date texts go through the plain "D" conversion.
    const bool iso = v.size() == 10 && v[4] == '-' && v[7] == '-';
    const std::string in = internal(v, iso ? kIsoDate : "D", &status);
    if (status == 0) v = in;
  } else if (col->typeclass == 'T') {
    const std::string in = internal(v, "MTS", &status);
    if (status == 0) v = in;
  }
  release(col->dflt);
  col->dflt = owned(v);
}

extern "C" {

// The reference is returned even when the name is not found; its item is then empty, which is what
// callers must test. The caller owns it and releases it with FreeInsertColumnRef.
KQ_EXPORT colref *MakeColumnRefFromDict(queryblock *block, STR name) {
  auto &cx = velmora::query::compile_context();
  auto *r = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
  r->name = owned(name);
  tableref *t = block->insert_target;
  fdesc *dict = t != nullptr ? TableDict(t) : nullptr;
  if (dict == nullptr) return r;
  int status = 0;
  // In SQL mode the item comes through the table's item cache, otherwise straight from the
  // dictionary. Either way the buffer is freed below, after the reference has taken its own copy.
  STR item = cx.sql_mode ? GetDictItemCached(t, dict, name, &status, 0) : DBread(dict, name, &status);
  if (status == 0 && item.length > 0) {
    r->item = owned(item);
    r->table = t;
  }
  if (item.data != nullptr) KQfree(item.data);
  return r;
}

// The column must not be null. Name and item text are made for the reference, so the column can be
// freed independently of its name.
KQ_EXPORT colref *MakeColumnRefFromSica(tableref *t, const sicacol *col) {
  auto *r = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
  r->name = owned(std::string(col->name != nullptr ? col->name : ""));
  r->item = SicaColumnItem(col);
  r->table = t;
  return r;
}

// The link to the next reference is cut first, so that just this one is handed to FreeColumnRef
// and not a chain.
KQ_EXPORT void FreeInsertColumnRef(colref *ref) {
  if (ref == nullptr) return;
  ref->next = nullptr;
  FreeColumnRef(ref);
}

// Fills the record that ItemDesc() supplies from the SQL definition, with no dictionary read. Null
// means that the name is not a column or that its conversion is refused; otherwise the caller must
// pass the record on or release it with FreeItemDesc.
KQ_EXPORT itemdesc *ItemRecordFromSica(tableref *t, STR name) {
  const SICA *rec = TableSica(t);
  const std::string n = text(name);
  SicaColumn sc{sica_column(rec, 0, 0, n.c_str())};
  if (sc.col == nullptr) return nullptr;
  const sicacol &c = *sc.col;
  itemdesc &d = *ItemDesc();
  d = itemdesc{};
  // A positive position is a plain data field. Anything else belongs to the record key: parts
  // other than the first must be extracted from the key, so they are described as computed items.
  if (c.fieldpos > 0) {
    d.itemtype = 'D';
    d.loc = c.fieldpos;
  } else if (c.keypart != 1) {
    d.itemtype = 'I';
    d.loc = LOC_COMPUTED;
    d.keypart = c.keypart;
  } else {
    // The first key part needs a look at the second. With a one-column key it is the whole key:
    // type D, location 0, key part 0. With a key of two or more columns it is computed, with key
    // part 1.
    SicaColumn second{sica_column(rec, 0, 2, nullptr)};
    d.itemtype = second.col == nullptr ? 'D' : 'I';
    d.loc = second.col == nullptr ? 0 : LOC_COMPUTED;
    d.keypart = second.col == nullptr ? 0 : 1;
  }
  d.itemno = d.loc;
  d.heading = owned(n);
  const std::string conv = c.conv != nullptr ? c.conv : "";
  d.conv = owned(conv);
  d.fmt = owned(std::string(c.format != nullptr ? c.format : ""));
  d.just = ColumnJustification(d.fmt);
  d.width = leading_number(text(d.fmt));
  d.mv = d.mvx = (c.flags & SICA_COL_MULTI) != 0 ? 'M' : 'S';
  // An unnested table keeps the bare association name, which SetInsertColumns compares with the
  // unnested name. Otherwise the table name goes in front: table ORDERS with association LINES
  // gives ORDERS_LINES.
  if (d.mv == 'M' && c.assoc != nullptr && *c.assoc != '\0')
    d.assoc = owned(unnested(t) ? std::string(c.assoc) : table_name(t) + "_" + c.assoc);
  // An exact numeric of length 0 is treated as an integer, and so also goes through the conversion
  // tests of the integer case below.
  d.sqltype = (c.type == SQLT_DECIMAL || c.type == SQLT_NUMERIC) && c.length == 0 ? static_cast<int32_t>(SQLT_INT) : static_cast<int32_t>(c.type);
  switch (d.sqltype) {
  case SQLT_INT:
  case SQLT_SMALLINT:
    // An integer column can hold a date or a time; only its conversion tells. The time test must
    // come before the digit test, which is meant for scaled conversions: "MD2" is refused, while
    // "MD0" stays an integer.
    if (starts_with(conv, "D")) {
      d.typeclass = 'D';
    } else if (starts_with(conv, "MT")) {
      d.typeclass = 'T';
    } else if (conv.size() > 2 && conv[0] == 'M' && conv[2] >= '1' && conv[2] <= '9') {
      warning(KQMSG_SCALED_INTEGER_CONV, conv.c_str());
      FreeItemDesc(&d);
      return nullptr;
    } else {
      d.typeclass = 'I';
      d.numeric = 1;
    }
    break;
  case SQLT_FLOAT:
  case SQLT_REAL:
  case SQLT_DOUBLE:
    d.typeclass = 'N';
    d.numeric = d.approx = 1;
    break;
  case SQLT_DECIMAL:
  case SQLT_NUMERIC:
    d.typeclass = 'N';
    d.numeric = 1;
    break;
  case SQLT_DATE:
    d.typeclass = 'D';
    break;
  case SQLT_TIME:
    d.typeclass = 'T';
    break;
  case SQLT_BIT:
  case SQLT_VARBIT:
    d.typeclass = 'B';
    break;
  default:
    d.typeclass = 0;
    break;
  }
  return &d;
}

// Finds the SQL column behind a reference: by name first, then by location. The caller owns the
// result and must free it.
KQ_EXPORT sicacol *FindSicaColumn(const SICA *rec, tableref *t, colref *ref, int32_t loc) {
  if (rec == nullptr) return nullptr;
  // With a dictionary of its own the table's item names need not be those of the SQL definition,
  // so the search by name is skipped and the location decides.
  const bool own_dict = t != nullptr && (t->using_dict != nullptr || !empty(t->dict_path));
  const std::string name = text(ref->name);
  if (!own_dict)
    if (sicacol *c = sica_column(rec, 0, 0, name.c_str()); c != nullptr) return c;
  if (loc == LOC_COMPUTED) {
    // A computed item matches only if its expression extracts a key part. "FIELD(@ID,@TM,2)" is
    // the 14-character prefix, the digit and the bracket; the 2 left between them is looked up as
    // key part 2.
    const std::string expr = field(text(ref->item), 2);
    const std::string prefix = "FIELD(@ID,@TM,";
    if (starts_with(expr, prefix.c_str()) && expr.size() > prefix.size() + 1 && expr.back() == ')') {
      const std::string n = expr.substr(prefix.size(), expr.size() - prefix.size() - 1);
      if (is_integer(n)) return sica_column(rec, 0, std::stoi(n), nullptr);
    }
    return nullptr;
  }
  // Location 0 is the record key, so it is matched with key part 1; other locations are field
  // positions.
  return loc == 0 ? sica_column(rec, 0, 1, nullptr) : sica_column(rec, loc, 0, nullptr);
}

// Two bits of the flags choose the default: 0 and 1 give the SQL null, 3 the literal in the
// definition, and 2 a value made now, by the column's type. The caller releases the result.
KQ_EXPORT STR ColumnDefaultValue(const sicacol *c, tableref *t) {
  const unsigned kind = (c->flags >> SICA_COL_DEFAULT_SHIFT) & 3u;
  const std::string conv = c->conv != nullptr ? c->conv : "";
  if (kind <= 1) return owned(Sqlnulstr);
  if (kind == 3) {
    const std::string d = c->deflt != nullptr ? c->deflt : "";
    if ((c->type == SQLT_BIT || c->type == SQLT_VARBIT) && d.size() >= 3) {
      // Drops the letter and opening quote in front and the closing quote behind: B'0101' has 7
      // characters, and the 4 from offset 2 are 0101.
      const std::string digits = d.substr(2, d.size() - 3);
      int32_t status = 0;
      STR r = d[0] == 'B' || d[0] == 'b' ? binlit_ic(view(digits), &status) : hexlit_ic(view(digits), &status);
      return owned(r);
    }
    return owned(d);
  }
  if (character_type(c->type)) {
    char *user = DBget_auth_name();
    STR out = owned(std::string(user != nullptr ? user : ""));
    if (user != nullptr) KQfree(user);
    return out;
  }
  // An integer column with a date or time conversion must not receive a key number; it gets the
  // statement's date or time instead.
  const bool date_or_time = starts_with(conv, "D") || starts_with(conv, "MT");
  if (c->type == SQLT_DECIMAL || c->type == SQLT_NUMERIC || (c->type == SQLT_INT && !date_or_time))
    return t != nullptr ? NextAvailableKey(t, 0) : STR{0, nullptr};
  int32_t status = 0;
  // The value is returned in external form, because set_column_default converts it back for
  // columns classed as date or time.
  if (starts_with(conv, "D")) return owned(converted(std::to_string(StmtDate), "D", &status));
  return owned(converted(std::to_string(StmtTime), "MTS", &status));
}

// Adds one target column; returns 0 or the message number of the warning given. With flags 0 a
// repeated column is an error and no default is loaded; other flags accept repeats and load
// defaults, and bit 1 also leaves the column out of the insert count. The item is used up here,
// but the reference stays with the caller.
KQ_EXPORT int AddInsertColumn(queryblock *block, colref *ref, int flags, itemdesc *item) {
  auto &cx = velmora::query::compile_context();
  tableref *t = block->insert_target;
  ref->table = t;
  const std::string name = text(ref->name);
  if (item == nullptr) {
    if (empty(ref->item)) {
      warning(KQMSG_NO_SUCH_COLUMN, name.c_str());
      return KQMSG_NO_SUCH_COLUMN;
    }
    item = BuildItemDesc(ref, nullptr);
  }
  release(item->dflt);
  const SICA *rec = TableSica(t);
  SicaColumn kept;
  if (rec == nullptr) {
    item->keypart = static_cast<uint16_t>(KeyPartOf(item->itemtype, ref->name, item->correl, t));
  } else {
    kept.col = FindSicaColumn(rec, t, ref, item->loc);
    if (kept.col == nullptr) {
      warning(KQMSG_NOT_A_TABLE_COLUMN, name.c_str());
      FreeItemDesc(item);
      return KQMSG_NOT_A_TABLE_COLUMN;
    }
    item->keypart = kept.col->keypart;
    // Without flags the definition's column is not needed further. Setting it to null stops a
    // second free and also switches off the default step below.
    if (flags == 0) {
      DBfree_sica_column(kept.col);
      kept.col = nullptr;
    }
  }
  // Computed items and correlatives have no field to store a value in, so they are accepted only
  // as parts of the key.
  if (item->keypart == 0 && (item->itemtype == 'I' || !empty(item->correl))) {
    const int msg = item->itemtype == 'I' ? KQMSG_ITYPE_INSERT_COLUMN : KQMSG_CORRELATIVE_INSERT_COLUMN;
    warning(msg, name.c_str());
    FreeItemDesc(item);
    return msg;
  }
  item->kind = COL_DEFAULTED;
  int created = 0;
  coldesc *col = FindOrAddColumn(block, t, item, &created);
  FreeItemDesc(item);
  if (!created && flags == 0) {
    warning(KQMSG_COLUMN_NAMED_TWICE, name.c_str());
    return KQMSG_COLUMN_NAMED_TWICE;
  }
  stmthdr *h = cx.stmt != nullptr ? cx.stmt->header : nullptr;
  if ((flags & 1) == 0 && h != nullptr) ++h->insert_count;
  if (!created) return 0;
  // A multivalued column gets its default only when unnested, where a row carries a single value
  // of it.
  if (kept.col != nullptr && (col->mv != 'M' || unnested(t))) set_default(col, kept.col, t);
  if (!empty(col->assoc) && !unnested(t) && rec != nullptr) {
    col->assocslot = assoc_slot(block, t, col);
    if (col->assocslot == 0) {
      warning(KQMSG_TOO_MANY_ASSOCIATIONS, text(col->assoc).c_str());
      return KQMSG_TOO_MANY_ASSOCIATIONS;
    }
  }
  if (h != nullptr) add_target_name(h, name);
  return 0;
}

// Adds the association's row number as a target. It has no dictionary item, so its description is
// filled in by hand as a single-valued integer with a location of its own. The table must be
// unnested.
KQ_EXPORT int AddInsertRowColumn(queryblock *block) {
  auto &cx = velmora::query::compile_context();
  tableref *t = block->insert_target;
  if (t == nullptr || !unnested(t)) {
    warning(KQMSG_ASSOC_ROW_NOT_UNNESTED);
    return 1;
  }
  stmthdr *h = cx.stmt->header;
  h->assoc_row_given = 1;
  itemdesc &d = *ItemDesc();
  d = itemdesc{};
  d.heading = owned(std::string("@ASSOC_ROW"));
  d.loc = LOC_ASSOC_ROW;
  d.typeclass = 'I';
  d.kind = COL_DEFAULTED;
  d.mv = 'S';
  int created = 0;
  FindOrAddColumn(block, t, &d, &created);
  FreeItemDesc(&d);
  if (!created) {
    warning(KQMSG_COLUMN_NAMED_TWICE, "@ASSOC_ROW");
    return KQMSG_COLUMN_NAMED_TWICE;
  }
  ++h->insert_count;
  add_target_name(h, "@ASSOC_ROW");
  return 0;
}

// With flags 0 it supplies the columns for a statement that names none; with other flags it
// completes a named list from the SQL definition. A table without such a definition has nothing to
// complete and returns 0.
KQ_EXPORT int SetInsertColumns(queryblock *block, int flags) {
  auto &cx = velmora::query::compile_context();
  tableref *t = block->insert_target;
  const bool onenf = SqlOneNF != 0 && !view_compilation(cx);
  const bool unnest = unnested(t);
  const std::string unnest_name = text(t->unnest);
  const bool lone_column = unnest && t->assoc == nullptr;
  if (const SICA *rec = TableSica(t); rec != nullptr) {
    STR phrase = GetTableKeyPhrase(t->fd);
    const std::string names = field(text(phrase), 2);
    release(phrase);
    if (names.empty()) {
      if (flags != 0) return 0;
      warning(KQMSG_NO_INSERT_COLUMNS);
      return KQMSG_NO_INSERT_COLUMNS;
    }
    // Decided once, before the loop adds columns, so that each name gets the same flags. A table
    // with no columns yet gets 2: defaults are loaded and the columns still count.
    const int extra = t->columns == nullptr ? 2 : 0;
    for (const std::string &name : split(names, ' ')) {
      if (name.empty()) continue;
      itemdesc *item = ItemRecordFromSica(t, view(name));
      if (item == nullptr) {
        warning(KQMSG_NO_SUCH_COLUMN, name.c_str());
        return KQMSG_NO_SUCH_COLUMN;
      }
      const bool key = item->loc < 1;
      // Key columns are always taken, since a row cannot be placed without them. Other columns
      // must belong to the unnested association, or, without unnesting, be single-valued when
      // first-normal-form mode applies.
      bool include = (!unnest && !onenf) || key || (unnest && text(item->assoc) == unnest_name);
      if (!include && onenf && !unnest) include = item->mv == 'S';
      if (!include && lone_column && item->mv == 'M' && empty(item->assoc) && name == unnest_name) include = true;
      if (!include) {
        FreeItemDesc(item);
        continue;
      }
      // Each unnested row holds one value, so the column is treated as single-valued from here on.
      if (unnest && !key) item->mv = 'S';
      SicaColumn sc{sica_column(rec, 0, 0, name.c_str())};
      colref *ref = MakeColumnRefFromSica(t, sc.col);
      const int r = AddInsertColumn(block, ref, flags | extra, item);
      FreeInsertColumnRef(ref);
      if (r != 0) return r;
    }
    return 0;
  }
  if (flags != 0) return 0;
  STR phrase = PhraseItemList(t, TableDict(t), view(std::string("@INSERT")), 1, 0);
  const std::string list = field(text(phrase), 2);
  // Tested before the release, which gives up the phrase.
  const bool missing = empty(phrase);
  release(phrase);
  if (missing) {
    warning(KQMSG_NO_INSERT_COLUMNS);
    return KQMSG_NO_INSERT_COLUMNS;
  }
  for (const std::string &name : split(list, ' ')) {
    if (name.empty()) continue;
    colref *ref = MakeColumnRefFromDict(block, view(name));
    const std::string item = text(ref->item);
    if (item.empty()) {
      warning(KQMSG_NO_SUCH_COLUMN, name.c_str());
      FreeInsertColumnRef(ref);
      return KQMSG_NO_SUCH_COLUMN;
    }
    const char type = upper(item[0]);
    const bool a_type = type != 'D' && type != 'I';
    const std::string correl = a_type ? field(item, 8) : "";
    bool include = KeyPartOf(type, ref->name, view(correl), t) != 0;
    // Items that compute their value are passed over quietly here, because AddInsertColumn would
    // refuse them and end the whole list.
    if (!include && type != 'I' && correl.empty()) {
      const int loc = leading_number(field(item, 2));
      std::string assoc, count;
      if (a_type) {
        STR a = AssocNameFromCode(view(field(item, 2)), view(field(item, 4)), 1);
        assoc = text(a);
        release(a);
        if (!assoc.empty()) count.assign(1, 'M');
      } else {
        assoc = field(item, 7);
        // A lone multivalued column has no association, so its own name stands in for one and the
        // comparison with the unnested name below can match it.
        if (assoc.empty() && lone_column) assoc = name;
        count = field(item, 6);
      }
      if (unnest)
        include = loc == 0 || assoc == unnest_name;
      else
        include =
            (view_compilation(cx) || SqlOneNF == 0 || loc == 0) && (!onenf || count.empty() || count == "S");
    }
    if (!include) {
      FreeInsertColumnRef(ref);
      continue;
    }
    const int r = AddInsertColumn(block, ref, 0, nullptr);
    FreeInsertColumnRef(ref);
    if (r != 0) return r;
  }
  return 0;
}

} // extern "C"
