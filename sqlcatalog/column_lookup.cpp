// The lexer's look-ups in the catalog: a word read from a dictionary or the
// VOC with SQL's upper-case retry for keywords and verbs, and a word of an
// SQL sentence resolved as a column of the tables of the current and the
// enclosing query blocks (plain, qualified by a table's name, "table.*",
// "table.@ASSOC_ROW"), with the 1NF filter and unnesting deciding which
// dictionary items are columns. The statement's temporary items are read
// before the dictionary, so a name that AS gave an expression earlier in
// the statement is found as that expression's item.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "catalog_file.h"
#include "query_text.h"
#include "sica_layout.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/query_catalog.h"

namespace {

using namespace velmora::qcat;

// The work buffer of the upper-case retry; longer names are not retried.
constexpr std::size_t kRetryBuffer = 256;
// Keyword tokens that are never column names, and the noise word "FOR".
constexpr int kTokStar = 522, kTokSemicolon = 500, kTokWhere = 506, kTokNoise = 38;
// Keywords a DICT reference may use as column names.
constexpr int kTokConv = 301, kTokFmt = 276, kTokAssoc = 302;

bool is_integer(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
bool multivalued(const std::string &f) {
  return !f.empty() && upper(f[0]) == 'M';
}

fdesc *dictionary_of(tableref *t) {
  return TableDict(t);
}

} // namespace

// The dictionary a table reference's columns are read from: its own, or
// its file reference's, opened on first need.
extern "C" KQ_EXPORT fdesc *TableDict(tableref *t) {
  if (t == nullptr) return nullptr;
  if (t->dict != nullptr) return t->dict;
  fileref *f = t->file;
  if (f == nullptr || f->dict_path.length <= 0) return nullptr;
  if (f->dict_fd == nullptr) {
    auto *fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
    char *p = velmora::sqlcatalog::copy_text(text(f->dict_path));
    int status = 0;
    if (DBopen(fd, p, &status, 0) != 1) {
      KQfree(p);
      KQfree(fd);
      return nullptr;
    }
    f->dict_fd = fd;
  }
  return f->dict_fd;
}

namespace {

bool is_view(const tableref *t) {
  return t->view_tables.length > 0 || t->row_estimate == -1;
}

// What decides whether an item of a table reference is a column here.
struct Filter {
  bool single;    // the top block with exactly one table
  bool one_nf;    // the 1NF filter applies
  bool qualified; // the name was qualified by the table's name
};

bool qualifies(const std::string &word, const std::string &item, const tableref *t, const Filter &f) {
  const std::string type = field(item, 1);
  const std::string unnest = text(t->unnest);
  const bool unnesting = !unnest.empty();
  const bool filtered = unnesting || f.one_nf;
  const char kind = type.empty() ? '\0' : upper(type[0]);
  const std::string f2 = field(item, 2);
  if (kind == 'D') {
    if (f.single || !filtered) return true;
    if (f2.empty() || f2 == "0") return true; // the key
    if (unnesting) {
      const std::string assoc = field(item, 7);
      if ((assoc.empty() ? word : assoc) != unnest) return false;
    } else if (multivalued(field(item, 6))) {
      return false;
    }
    return true;
  }
  if (kind == 'I') {
    if (f.single || !filtered) return true;
    if (starts_with(f2, "FIELD(@ID,") && ends_with(f2, ")")) return true;
    if (!f.qualified && f2 == "@ID") return true;
    if (!multivalued(field(item, 6))) return !unnesting;
    const std::string assoc = field(item, 7);
    return unnesting && (assoc.empty() ? word : assoc) == unnest;
  }
  if (type.size() == 1 && (kind == 'A' || kind == 'S') && is_integer(f2)) {
    if (f.single || !filtered) return true;
    const bool key = f2 == "0" && field(item, 8).empty();
    const std::string f4 = field(item, 4), f5 = field(item, 5);
    if (unnesting) return key || unnest == word || unnest == f4;
    if (SQLmode && f.one_nf && f5 == "M" && (f2 != "0" || !field(item, 8).empty())) return false;
    return true;
  }
  return false;
}

// The VOC list "SQL.KEYWORDS": its phrase, kept for the session and read
// again when it is empty or the VOC's record cache was cleared since.
const std::string &sql_keywords() {
  static std::string words;
  static uint32_t cache_at_read = 0;
  if (words.empty() || VOC.fd_cacheused < cache_at_read) {
    std::string rec;
    words.clear();
    if (VOC.fd_isopen && read_record(&VOC, "SQL.KEYWORDS", &rec)) {
      for (int n = 2; n <= 1 + static_cast<int>(std::count(rec.begin(), rec.end(), static_cast<char>(AM))); ++n)
        words += " " + field(rec, n);
      words += " ";
    }
    cache_at_read = VOC.fd_cacheused;
  }
  return words;
}

// Whether the SQL keyword test says the word is no column: 1 not a
// column, 0 go on to the tables.
bool keyword_not_column(const std::string &word, const queryblock *b) {
  int status = 0;
  STR rec = ReadDictCaseless(&VOC, view(word), &status);
  const std::string r = text(rec);
  if (rec.data != nullptr && rec.length > 0) KQfree(rec.data);
  if (status != 0 || r.empty() || upper(r[0]) != 'K') return false;
  const int token = std::atoi(field(r, 2).c_str());
  if (token == kTokStar || token == kTokSemicolon || token == kTokWhere) return true;
  if (token == kTokNoise) return word == "FOR";
  const tableref *first = b->tables;
  const bool dict_ref = first != nullptr && first->file != nullptr && first->file->dict_flag;
  if (dict_ref && (token == kTokConv || token == kTokFmt || token == kTokAssoc)) return false;
  return sql_keywords().find(" " + word + " ") != std::string::npos;
}

// A word read as an item of a table reference: the statement's temporary
// items (its dictionary cache: the names AS reserved, the items that name
// expressions) first, then the dictionary.
std::string read_item(tableref *t, const std::string &name, bool *found) {
  for (const namenode *n = t->cache_names, *x = t->cache_texts; n != nullptr && x != nullptr;
       n = n->next, x = x->next)
    if (x->name.length > 0 && text(n->name) == name) {
      *found = true;
      return text(x->name);
    }
  std::string out;
  *found = read_record(dictionary_of(t), name, &out);
  return out;
}

// The owner found: the answers set, every block from the current one up to
// the owner (not included) marked correlated.
void own(queryblock *b, tableref *t) {
  LexCatalog.owner = b;
  LexCatalog.matched = t;
  LexCatalog.outer = b != Curqblock;
  for (queryblock *q = Curqblock; q != nullptr && q != b; q = q->parent)
    q->correlated = 1;
}

bool is_schema(const std::string &name) {
  std::string rec;
  return read_record(kq_schema(), name, &rec);
}

bool quoted(const std::string &s) {
  return s.size() >= 2 && (s[0] == '"' || s[0] == '\'') && s.back() == s[0];
}

} // namespace

extern "C" {

KQ_EXPORT STR ReadDictCaseless(fdesc *fd, STR name, int *status) {
  STR rec = DBread(fd, name, status);
  if (*status == 0 || !SQLmode) return rec;
  if (rec.data != nullptr && rec.length > 0) KQfree(rec.data);
  *status = 1;
  const std::size_t n = name.length > 0 ? static_cast<std::size_t>(name.length) : 0;
  if (n == 0 || n >= kRetryBuffer) return STR{0, nullptr};
  std::array<unsigned char, kRetryBuffer> work{};
  bool changed = false;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned char c = name.data[i];
    work[i] = c >= 'a' && c <= 'z' ? static_cast<unsigned char>(c - 'a' + 'A') : c;
    changed = changed || work[i] != c;
  }
  if (!changed) return STR{0, nullptr};
  int again = 0;
  STR upper_rec = DBread(fd, STR{static_cast<int32_t>(n), work.data()}, &again);
  const unsigned char type = upper_rec.length > 0 ? upper_rec.data[0] : 0;
  if (again == 0 && (type == 'K' || type == 'V')) {
    *status = 0;
    return upper_rec;
  }
  if (upper_rec.data != nullptr && upper_rec.length > 0) KQfree(upper_rec.data);
  return STR{0, nullptr};
}

KQ_EXPORT int LexColumnName(STR *item) {
  *item = STR{0, nullptr};
  LexCatalog.matched = nullptr;
  LexCatalog.owner = nullptr;
  LexCatalog.outer = 0;
  if (Curqblock == nullptr) return 0;
  const std::string word = text(LexCatalog.word);
  const bool single = Curqblock->parent == nullptr && Curqblock->table_count == 1;
  const stmthdr *h = Curstmt != nullptr ? Curstmt->header : nullptr;
  const bool view_runs = Curstmt != nullptr && Curstmt->stmt != nullptr && (Curstmt->stmt->flags & SQLSTMT_VIEW);
  const Filter plain{single, SqlOneNF && !(h != nullptr && h->kind == STMT_CREATE_VIEW) && !view_runs, false};
  std::size_t dots = 0;
  for (char c : word)
    dots += c == '.';
  if (LexCatalog.qualified && dots >= 2 && is_schema(word.substr(0, word.find('.')))) LexCatalog.qualified = 0;

  for (queryblock *b = Curqblock; b != nullptr; b = b->parent) {
    // A name qualified by a table of the block.
    for (std::size_t split = word.find('.'); split != std::string::npos; split = word.find('.', split + 1)) {
      if (LexCatalog.qualified && LexCatalog.table_mark > 0 && split != static_cast<std::size_t>(LexCatalog.table_mark))
        continue;
      const std::string qualifier = word.substr(0, split), rest = word.substr(split + 1);
      for (tableref *t = b->tables; t != nullptr; t = t->next) {
        if (text(t->name) != qualifier && (t->file == nullptr || text(t->file->name) != qualifier)) continue;
        if (rest == "*") {
          own(b, t);
          return LEXTOK_FILESTAR;
        }
        if (quoted(rest)) {
          if (LexCatalog.pending_token != LEXTOK_EVAL) return LEXTOK_BADWORD;
          own(b, t); // the expression is evaluated against the qualifying table
          *item = owned(rest.substr(1, rest.size() - 2));
          return LEXTOK_EVALTEXT;
        }
        if (rest == "@ASSOC_ROW") {
          own(b, t);
          return LEXTOK_ASSOCROW;
        }
        bool found = false;
        const std::string it = read_item(t, rest, &found);
        Filter f = plain;
        f.qualified = true;
        if (found && qualifies(rest, it, t, f)) {
          *item = owned(it);
          own(b, t);
          return LEXTOK_FIELDNM;
        }
      }
    }
    if (dots > 0) continue;
    if (LexCatalog.qualified) {
      if (word == "@ASSOC_ROW" && b->tables != nullptr && !is_view(b->tables)) {
        own(b, b->tables);
        return LEXTOK_ASSOCROW;
      }
      continue;
    }
    if (SQLmode && keyword_not_column(word, b)) return 0;
    tableref *match = nullptr;
    std::string found_item;
    for (tableref *t = b->tables; t != nullptr; t = t->next) {
      bool found = false;
      const std::string it = read_item(t, word, &found);
      if (!found || !qualifies(word, it, t, plain)) continue;
      if (match != nullptr) {
        LexCatalog.matched = nullptr;
        return LEXTOK_AMBIGUOUS;
      }
      match = t;
      found_item = it;
      if (LexCatalog.alias_number != nullptr && LexCatalog.alias_number(LexCatalog.word) != 0) break;
    }
    if (match != nullptr) {
      *item = owned(found_item);
      own(b, match);
      return LEXTOK_FIELDNM;
    }
  }
  return 0;
}

} // extern "C"
