// Dictionary items as the query compiler reads them: the item descriptor
// built from a D, I, A or S item and the qualifiers a sentence gives it, the
// check that a named item may be read through a table reference, the
// expression text of an item, and the small look-ups of SQL tables.
#include <string>

#include "column_text.h"
#include "velmora/basic.h"
#include "velmora/compile_context.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errors.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/query_parser.h"
#include "velmora/sqlinfo.h"

using namespace velmora::query::cols;

namespace {

// The one descriptor that each BuildItemDesc call fills again. Its strings and code must be taken
// over or freed before the next build, which overwrites the pointers without releasing them.
itemdesc g_item;

// The first source that gives a text: a qualifier, the inherited set, ...
std::string first_of(std::initializer_list<STR> sources) {
  // The order of the list is the order of precedence; the result is a copy, empty when no source
  // has text.
  for (STR s : sources)
    if (!empty(s)) return text(s);
  return {};
}

bool create_view_statement(velmora::query::CompileContext &cx) {
  return cx.stmt != nullptr && cx.stmt->header != nullptr && cx.stmt->header->kind == STMT_CREATE_VIEW;
}

// A or S item's "BP" conversion for a bit-string SQL type text.
bool bit_type_text(const std::string &t) {
  // Matches by position and in upper case only: "BIT" by its first letter, "VARBIT" by its V and
  // the B in fourth place.
  return (t.size() > 1 && t[0] == 'B') || (t.size() > 3 && t[0] == 'V' && t[3] == 'B');
}

std::string table_name(const tableref *t) {
  if (t == nullptr) return {};
  if (t->file != nullptr && !empty(t->file->name)) return text(t->file->name);
  return text(t->name);
}

// A reference with an unnest name exposes only the rows of that association or multivalued column,
// so items are checked against the name.
bool restricted(const tableref *t) {
  return t != nullptr && !empty(t->unnest);
}

// The justification and format of A and S items from fields 9 and 10.
void a_format(itemdesc &d, const std::string &f9, const std::string &f10) {
  // Any field 9 other than R, T or U counts as L. T appears in the format but justifies as 'L'.
  // Field 9 "R" with field 10 "10" gives the format "10R", just 'R' and width 10.
  char letter = 'L';
  d.just = 'L';
  if (f9 == "R") {
    letter = 'R';
    d.just = 'R';
  } else if (f9 == "T") {
    letter = 'T';
  } else if (f9 == "U") {
    letter = 'U';
    d.just = 'U';
  }
  d.fmt = owned(f10 + letter);
  d.width = leading_number(f10);
}

// Each property is taken from the sentence's qualifier first, then the inherited set, then the
// item's own field. inherit is set only when q is not null, so the branches that test inherit
// alone may read q.
void build_a_item(velmora::query::CompileContext &cx, itemdesc &d, const std::string &name,
                  const std::string &item, colattr *q, bool inherit) {
  d.itemtype = 'A';
  d.loc = d.itemno = leading_number(field(item, 2));
  d.heading = owned(q != nullptr ? first_of({q->q.heading, inherit ? q->like_heading : STR{}, q->q.slot})
                                 : std::string());
  if (empty(d.heading)) d.heading = owned(field(item, 3));
  if (q != nullptr && !empty(q->q.fmt)) {
    d.fmt = owned(q->q.fmt);
    // A qualifier gives only the format text, so justification and width are worked out from it;
    // an inherited format brings its own.
    d.just = ColumnJustification(d.fmt);
    d.width = leading_number(text(d.fmt));
  } else if (inherit && !empty(q->like_fmt)) {
    d.fmt = owned(q->like_fmt);
    d.just = q->like_just;
    d.width = q->like_width;
  } else {
    a_format(d, field(item, 9), field(item, 10));
  }
  std::string conv = q != nullptr ? first_of({q->q.conv, inherit ? q->like_conv : STR{}}) : std::string();
  if (conv.empty()) conv = field(item, 7);
  // "BP" is a last resort, used outside SQL mode when neither the qualifiers nor field 7 give a
  // conversion.
  if (!cx.sql_mode && conv.empty() && bit_type_text(field(item, 6))) conv = "BP";
  d.conv = owned(conv);
  d.correl = owned(field(item, 8));
  const std::string f5 = field(item, 5);
  int32_t mv = q != nullptr && (q->q.mv == 'S' || q->q.mv == 'M') ? q->q.mv
               : inherit && (q->like_mv == 'S' || q->like_mv == 'M') ? q->like_mv
                                                                    : 'M';
  const std::string qassoc = q != nullptr ? first_of({q->q.assoc, inherit ? q->like_assoc : STR{}}) : "";
  if (mv == 'M' && qassoc.empty()) {
    // Without an association qualifier the name comes from fields 2 and 4. Outside SQL mode the
    // item stays 'M' even if that gives no name. In SQL mode it stays 'M' only with a name or an
    // "M" in field 5.
    if (!cx.sql_mode || ((!empty(d.correl) || d.loc != 0) && f5 != "S")) {
      STR a = AssocNameFromCode(view(field(item, 2)), view(field(item, 4)), 1);
      d.assoc = a;
      if (empty(d.assoc) && cx.sql_mode && f5 != "M") mv = 'S';
    }
    // The SQL cases the test above leaves out: an item at location 0 with no correlative, or one
    // marked "S", is single-valued and has no association.
    if (cx.sql_mode && ((empty(d.correl) && d.loc == 0) || f5 == "S")) {
      mv = 'S';
      release(d.assoc);
    }
  } else if (mv == 'M') {
    d.assoc = owned(qassoc);
  }
  d.mv = d.mvx = mv;
  (void)name;
}

void build_id_item(velmora::query::CompileContext &cx, itemdesc &d, colref *ref, const std::string &name,
                   const std::string &item, colattr *q, bool inherit, bool is_i) {
  tableref *t = ref->table;
  if (is_i) {
    d.itemtype = 'I';
    d.loc = LOC_COMPUTED;
    std::string f1 = field(item, 1);
    // Trailing blanks would make the number test fail. The item number is what follows the first
    // two characters, so "I 12" gives 12 and a plain "I" gives -1.
    while (!f1.empty() && f1.back() == ' ')
      f1.pop_back();
    d.itemno = f1.size() > 2 && is_integer(f1.substr(2)) ? std::stoi(f1.substr(2)) : -1;
    d.keypart = static_cast<uint16_t>(KeyPartOf('I', ref->name, STR{}, t));
    if (d.keypart == 0) d.icode = GetIcode(ref, &d.iflags);
  } else {
    d.itemtype = 'D';
    d.loc = d.itemno = leading_number(field(item, 2));
  }
  std::string heading = q != nullptr ? first_of({q->q.heading, inherit ? q->like_heading : STR{}}) : "";
  if (heading.empty() && q != nullptr && !empty(q->q.slot)) {
    heading = text(q->q.slot);
    // The override flags are set for D items only, and only when the sentence itself supplied the
    // property; an inherited value or the item's own field leaves them clear.
    if (!is_i) d.ovflags |= ITEM_OV_HEADING;
  }
  if (heading.empty()) heading = is_i && create_view_statement(cx) ? name : field(item, 4);
  d.heading = owned(heading);
  // The qualifier is tried apart from the inherited conversion because only the qualifier sets the
  // override flag; the format below is handled the same way.
  std::string conv = q != nullptr ? first_of({q->q.conv}) : "";
  if (!conv.empty() && !is_i) d.ovflags |= ITEM_OV_CONV;
  if (conv.empty() && inherit) conv = text(q->like_conv);
  if (conv.empty()) conv = field(item, 3);
  if (!is_i && !cx.sql_mode && conv.empty() && bit_type_text(field(item, 8))) conv = "BP";
  d.conv = owned(conv);
  std::string fmt = q != nullptr ? first_of({q->q.fmt}) : "";
  if (!fmt.empty() && !is_i) d.ovflags |= ITEM_OV_FORMAT;
  if (fmt.empty() && inherit) fmt = text(q->like_fmt);
  if (fmt.empty()) fmt = field(item, 5);
  d.fmt = owned(fmt);
  d.just = ColumnJustification(d.fmt);
  d.width = leading_number(fmt);
  const std::string f6 = field(item, 6);
  // The order is qualifier, inherited value, then the first letter of field 6; anything but M
  // there means single-valued.
  int32_t mv = q != nullptr && (q->q.mv == 'S' || q->q.mv == 'M') ? q->q.mv
               : inherit && (q->like_mv == 'S' || q->like_mv == 'M') ? q->like_mv
               : !f6.empty() && upper(f6[0]) == 'M'                  ? 'M'
                                                                    : 'S';
  d.mv = d.mvx = mv;
  if (mv == 'M') {
    // Field 6 starting with "MS" is noted in mvx as 'm', while mv stays 'M' for the tests that ask
    // only whether the item is multivalued.
    if (f6.size() >= 2 && upper(f6[0]) == 'M' && upper(f6[1]) == 'S') d.mvx = 'm';
    std::string assoc = q != nullptr ? first_of({q->q.assoc, inherit ? q->like_assoc : STR{}}) : "";
    if (assoc.empty()) assoc = field(item, 7);
    d.assoc = owned(assoc);
  }
  if (is_i) d.itext = owned(item);
}

// The define-item flag's rewrite of the item text.
std::string rewritten(const itemdesc &d, const std::string &item, const std::string &name, const tableref *t) {
  std::string out = item;
  const std::string heading = empty(d.heading) ? name : text(d.heading);
  const std::string sm = d.mv == 'M' ? "M" : "S";
  if (d.itemtype == 'A') {
    out = with_field(out, 3, heading);
    out = with_field(out, 4, text(d.assoc));
    out = with_field(out, 5, sm);
    out = with_field(out, 7, text(d.conv));
    out = with_field(out, 9, d.just == 'L' ? "L" : "R");
    out = with_field(out, 10, std::to_string(d.width));
    return out;
  }
  out = with_field(out, 3, text(d.conv));
  out = with_field(out, 4, heading);
  out = with_field(out, 5, text(d.fmt));
  out = with_field(out, 6, sm);
  std::string assoc = text(d.assoc);
  // On an unnested table a multivalued item with no association is given its own name as one.
  if (assoc.empty() && d.mv == 'M' && restricted(t)) assoc = name;
  out = with_field(out, 7, assoc);
  return out;
}

// Stores a defined item under the expression's name.
void write_defined_item(velmora::query::CompileContext &cx, colref *ref, const std::string &name,
                        const std::string &item) {
  tableref *t = ref->table;
  // An expression tied to no table is stored with the first table of the current block.
  if (t == nullptr && cx.block != nullptr) t = cx.block->tables;
  // Outside SQL mode the item is written to the dictionary itself, and a missing dictionary or
  // failed write ends the statement. In SQL mode it goes to CacheDictItem instead.
  if (!cx.sql_mode) {
    fdesc *dict = t != nullptr ? TableDict(t) : nullptr;
    int status = 0;
    if (dict == nullptr || DBwrite(dict, view(name), view(item), 0, &status) != 0)
      fatal(KQMSG_DEFINE_ITEM_FAILED, name.c_str());
    return;
  }
  CacheDictItem(t, view(name), view(item), 0);
}

} // namespace

extern "C" {

KQ_EXPORT itemdesc *ItemDesc(void) {
  return &g_item;
}

// Releases what the descriptor still holds, not the descriptor itself, which is the shared one.
// NewColumn clears icode when it takes the code over, so code in use by a column is not unloaded
// here.
KQ_EXPORT void FreeItemDesc(itemdesc *d) {
  for (STR *s : {&d->heading, &d->conv, &d->fmt, &d->assoc, &d->slot, &d->itext, &d->correl, &d->dflt})
    release(*s);
  progdesc *code = d->icode;
  d->icode = nullptr;
  if (code != nullptr) unloadprog(code);
}

// Builds the shared descriptor in a fixed order: properties from the item and qualifiers, the
// optional rewrite, the SQL type, then the final conversion and association. The returned pointer
// is valid until the next call.
KQ_EXPORT itemdesc *BuildItemDesc(colref *ref, colattr *q) {
  auto &cx = velmora::query::compile_context();
  itemdesc &d = g_item;
  d = itemdesc{};
  d.sqltype = SQLT_NONE;
  const std::string name = text(ref->name);
  std::string item = text(ref->item);
  const bool inherit = q != nullptr && q->inherit != 0;
  const char type = item.empty() ? 'A' : upper(item[0]);
  if (type == 'I' || type == 'D') {
    build_id_item(cx, d, ref, name, item, q, inherit, type == 'I');
  } else {
    build_a_item(cx, d, name, item, q, inherit);
  }
  const std::string type_text = field(item, d.itemtype == 'A' ? 6 : 8);
  if (q != nullptr && q->define_item) {
    item = rewritten(d, item, name, ref->table);
    if (d.itemtype == 'I') {
      release(d.itext);
      d.itext = owned(item);
    }
    if (!q->no_write && !empty(q->q.slot)) write_defined_item(cx, ref, text(q->q.slot), item);
  }
  SqlTypeOfItem(&d, ref->table, ref->name, view(type_text));
  // A leading X is dropped only after SqlTypeOfItem has been given the descriptor, so "XMD2" goes
  // on as "MD2".
  if (!empty(d.conv) && d.conv.data[0] == 'X') {
    const std::string c = text(d.conv).substr(1);
    release(d.conv);
    d.conv = owned(c);
  }
  // A multivalued item with no association stands as its own. SQL mode also puts the table name in
  // front, so ITEMS in ORDERS becomes "ORDERS_ITEMS" and equal names in two tables stay apart.
  if (d.mv == 'M' && (cx.lex.LexPickSyntax || cx.sql_mode)) {
    if (empty(d.assoc)) d.assoc = owned(name);
    if (cx.sql_mode) {
      const std::string a = table_name(ref->table) + "_" + text(d.assoc);
      release(d.assoc);
      d.assoc = owned(a);
    }
  }
  if (d.mv != 'M') release(d.assoc);
  return &d;
}

// Returns a new reference holding its own copies of name and item text, or null when the item may
// not be read through the table; the warning is given only if warn is set.
KQ_EXPORT colref *MakeItemRef(STR name, STR item_text, tableref *t, queryblock *stmt, int caller, int warn) {
  auto &cx = velmora::query::compile_context();
  const std::string item = text(item_text);
  const std::string nm = text(name);
  const bool restr = restricted(t);
  const bool view_word = stmt != nullptr && stmt->stmt != nullptr && (stmt->stmt->flags & SQLSTMT_VIEW) != 0;
  // Items are checked only in SQL mode. An unnested table is always checked; a plain one is let
  // through for view statements, for CREATE VIEW and when SqlOneNF is 0.
  const bool checks =
      cx.sql_mode && !item.empty() && (restr || !(view_word || create_view_statement(cx) || SqlOneNF == 0));
  if (checks) {
    const std::string rname = restr ? text(t->unnest) : "";
    // With no association behind it, the unnest name is that of a single multivalued column, so an
    // item of that very name is accepted without an association.
    const bool lone_column = restr && t->assoc == nullptr;
    auto compare = [&](const std::string &assoc) {
      return assoc == rname || (assoc.empty() && lone_column && nm == rname);
    };
    const char type = upper(item[0]);
    const std::string f2 = field(item, 2), f5 = field(item, 5), f6 = field(item, 6), f7 = field(item, 7);
    bool accepted = false;
    if (type == 'I') {
      if (f6.empty() || upper(f6[0]) == 'S')
        accepted = !restr || KeyPartOf('I', name, STR{}, t) != 0;
      else
        accepted = restr && compare(f7);
    } else if (type == 'D') {
      const bool sv = f6.empty() || upper(f6[0]) == 'S';
      // Field 2 empty or made only of zeros is the key, which is readable through any reference;
      // "0A" does not count.
      if (leading_number(f2) == 0 && f2.find_first_not_of("0") == std::string::npos)
        accepted = true;
      else if (sv && restr)
        accepted = false;
      else if (!sv && !restr && SqlOneNF != 0)
        accepted = false;
      else
        accepted = !restr || compare(f7);
    } else if (type == 'A' || type == 'S') {
      // A and S items carry no association name of their own, so it is derived from the code in
      // field 4 before the comparison.
      STR a = AssocNameFromCode(view(f2), view(field(item, 4)), 1);
      const std::string assoc = text(a);
      release(a);
      const bool no_correl = field(item, 8).empty();
      const bool loc0 = leading_number(f2) == 0;
      const std::string f4 = field(item, 4);
      if (!restr)
        accepted = f5 == "S" || (assoc.empty() && f5 != "M") || (no_correl && loc0);
      else if (!assoc.empty())
        accepted = assoc == rname;
      else
        accepted = nm == rname || (no_correl && loc0) || (f4.size() > 3 && f4 == rname);
    }
    if (!accepted) {
      if (warn) warning(KQMSG_ITEM_NOT_IN_TABLE, nm.c_str(), table_name(t).c_str());
      return nullptr;
    }
  }
  auto *r = static_cast<colref *>(KQcalloc(1, sizeof(colref)));
  r->name = owned(name);
  r->item = owned(item_text);
  r->caller = caller;
  r->correlated = LexCatalog.outer;
  r->found_in = LexCatalog.owner != nullptr ? LexCatalog.owner : cx.block;
  // Outside SQL mode the table passed in is ignored when there is a current block: its first table
  // is used.
  r->table = cx.sql_mode ? t : (cx.block != nullptr ? cx.block->tables : t);
  return r;
}

KQ_EXPORT STR GetDictExpression(STR item_text) {
  const std::string item = text(item_text);
  std::string expr = field(item, 2);
  // A trailing underscore means the expression goes on in the next field. "A +_" in field 2 and
  // "B" in field 3 give "A + B". An empty next field leaves a blank at the end, which stops the
  // loop.
  for (int n = 3; !expr.empty() && expr.back() == '_'; ++n) {
    expr.back() = ' ';
    expr += field(item, n);
    if (n > 100000) break;
  }
  STR out = owned(expr);
  if (!empty(out)) out.length = CollapseBlanks(out.length, out.data);
  return out;
}

// Works in place and returns the new length: "  A   B " becomes "A B", length 3. Writing never
// overtakes reading, because a blank is put back only after at least one was skipped.
KQ_EXPORT int32_t CollapseBlanks(int32_t length, unsigned char *s) {
  int32_t out = 0;
  unsigned char quote = 0;
  bool blank_pending = false, word_start = true;
  for (int32_t i = 0; i < length; ++i) {
    const unsigned char c = s[i];
    if (c == ' ' || c == '\t') {
      if (quote == 0) {
        // A blank is only noted here and written before the next character, so leading and
        // trailing blanks disappear.
        blank_pending = out > 0;
        word_start = true;
      }
      continue;
    }
    if (blank_pending) {
      s[out++] = ' ';
      blank_pending = false;
    }
    // A quote opens only at the start of a word; the apostrophe in O'BRIEN is an ordinary
    // character.
    if (word_start && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    }
    word_start = false;
    s[out++] = c;
  }
  return out;
}

// Lays an SQL table's column out as a D item, in the field order build_id_item reads: position,
// conversion, heading, format, S or M, association. A null string becomes an empty field so the
// later ones keep their places.
KQ_EXPORT STR SicaColumnItem(const sicacol *c) {
  auto s = [](const char *p) { return std::string(p != nullptr ? p : ""); };
  std::string item = "D";
  for (const std::string &f : {std::to_string(c->fieldpos), s(c->conv), s(c->name), s(c->format),
                               std::string((c->flags & SICA_COL_MULTI) != 0 ? "M" : "S"), s(c->assoc)}) {
    item += static_cast<char>(AM);
    item += f;
  }
  return owned(item);
}

KQ_EXPORT int KeyPartOf(int itemtype, STR name, STR correl, tableref *t) {
  auto &cx = velmora::query::compile_context();
  if (!cx.sql_mode || (itemtype != 'I' && empty(correl))) return 0;
  if (const SICA *rec = TableSica(t); rec != nullptr) {
    const std::string n = text(name);
    int32_t keypart = 0, fieldpos = 0;
    char *r = DBlookup_sica_column(rec, 0, 0, n.c_str(), 4, &keypart, &fieldpos);
    // Where the table has a SICA its answer is final; the key phrase is consulted only for tables
    // without one.
    return SICA_RC(r) == -1 ? 0 : keypart;
  }
  if (t == nullptr) return 0;
  const std::string keys = text(t->key_phrase);
  // A phrase without a blank names at most one column, so the key has no parts. With "ORDER LINE",
  // LINE gives 2.
  if (keys.find(' ') == std::string::npos) return 0;
  const std::vector<std::string> names = split(keys, ' ');
  const std::string n = text(name);
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == n) return static_cast<int>(i + 1);
  return 0;
}

// Null when any link on the way is missing, so callers can use it as the test for an SQL table.
// The result still belongs to the open file and must not be freed.
KQ_EXPORT const SICA *TableSica(const tableref *t) {
  if (t == nullptr || t->fd == nullptr || t->fd->fd_sqlinfo == nullptr) return nullptr;
  return t->fd->fd_sqlinfo->si_sica;
}

KQ_EXPORT STR GetTableKeyPhrase(fdesc *fd) {
  if (fd == nullptr || fd->fd_sqlinfo == nullptr || fd->fd_sqlinfo->si_sica == nullptr) return STR{0, nullptr};
  STR p = DBget_sica_colphrase(fd->fd_sqlinfo->si_sica);
  // An empty phrase may still own a buffer; it is freed here so that callers get a plain null
  // text.
  if (p.length <= 0 && p.data != nullptr) {
    KQfree(p.data);
    p = STR{0, nullptr};
  }
  return p;
}

// The first R, L, T or U outside quotes decides, in either case, and T counts as left. In 10"R"L
// the quoted R is passed over and the result is 'L'; a format with none of them is left-justified
// too.
KQ_EXPORT int ColumnJustification(STR format) {
  unsigned char quote = 0;
  for (int32_t i = 0; i < format.length; ++i) {
    const unsigned char c = format.data[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      continue;
    }
    switch (upper(static_cast<char>(c))) {
    case 'R':
      return 'R';
    case 'L':
    case 'T':
      return 'L';
    case 'U':
      return 'U';
    default:
      break;
    }
  }
  return 'L';
}

// Turns an association code into a name. "D;3;4" gives "@DC3" from the code, while a code starting
// "C;" uses the item's own number, so value "5" gives "@DC5". With allocate 0 the result is a view
// of the static buffer, overwritten by the next call.
KQ_EXPORT STR AssocNameFromCode(STR value, STR code, int allocate) {
  static std::string buffer;
  const std::string c = text(code);
  std::string number;
  if (c.size() > 2 && c[0] == 'D' && c[1] == ';') {
    number = c.substr(2, c.find(';', 2) == std::string::npos ? std::string::npos : c.find(';', 2) - 2);
  } else if (c.size() > 2 && c[0] == 'C' && c[1] == ';') {
    number = text(value);
  } else if (c.size() > 3 && starts_with(c, "@DC")) {
    buffer = c; // an association name written as it stands
    return allocate ? owned(buffer) : view(buffer);
  } else {
    // Any other code means no association, and the result is empty.
    buffer.clear();
    return allocate ? STR{0, nullptr} : view(buffer);
  }
  const std::size_t nz = number.find_first_not_of('0');
  // Leading zeros go so that "003" and "3" give the same name; a number of zeros alone becomes
  // "0".
  number = nz == std::string::npos ? (number.empty() ? "" : "0") : number.substr(nz);
  buffer = "@DC" + number;
  return allocate ? owned(buffer) : view(buffer);
}

} // extern "C"
