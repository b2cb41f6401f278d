// Which token a word is. The word is tried as a number, as an SQL column,
// in the sentence file's dictionary and the VOC, in the SQL catalog and as
// an SQL pseudo table, in that order; a record found decides by its type
// (keyword, file pointer, phrase, dictionary item, verb, record pointer);
// a word nothing claims is split at its operator characters, or becomes a
// record id, a text or an SQL alias (the string path).
#include <cctype>
#include <cmath>
#include <cstring>
#include <string>

#include "lexer_internal.h"
#include "query_internal.h"
#include "query_verb_tokens.h"
#include "velmora/compile_context.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dirfile.h"
#include "velmora/errors.h"
#include "velmora/kqstr.h"
#include "velmora/numbers.h"
#include "velmora/service.h"
#include "velmora/sql_lexer.h"
#include "velmora/sql_statement.h"
#include "velmora/sql_triggers.h"

// Turns the word in LexWord into an Answer, a token or a skip, and fills the lexer fields that go
// with it, such as LexFieldItem or LexNumber. classify finds out where the word is known and hands
// a record to classify_record, which passes keyword records to keyword; a word without a record
// ends in string_path. All of them work on the shared LexState, so their answers also depend on
// the mode it is in: the probe, the file look-ahead, a pending USING clause or XMLDATA. LexWord
// may be shortened or replaced on the way, and code that holds a reference to it sees the new
// word. The two catalog tables and the account schema are kept in globals and reused by later
// words.
extern "C" int getkey(const char *word);

namespace velmora::query::lex {
namespace {

constexpr unsigned char kFieldMark = 0xFE, kTextMark = 0xFB, kSqlNull = 0x80;
// A second key that verb treats like TK_LBLADD when it sets the label type.
constexpr int kLabelAddAlt = 242;
constexpr int kLabelMic = 1, kLabelAdd = 3, kLabelPrm = 4;
constexpr int kConnectiveShift = 282; // AND 10 -> CAND 292, OR 9 -> COR 291
constexpr int kKeywordWith = 215;     // a second keyword for WITH
constexpr const char *kBreakVerb = "BREAK";
// A chain of record pointers longer than this is taken to loop.
constexpr int kRecordPointerHops = 16;


// The catalog tables, opened once per session (-1 after a failed open).
struct CatalogTable {
  fdesc fd{};
  int state = 0; // 0 not tried, 1 open, -1 failed
};
// The state field makes one attempt final: after a failed open the catalog lookups give up at once
// instead of opening again for each word.
CatalogTable g_schema, g_tables;
std::string g_account_schema;
// Kept apart from the name, so that an account with an empty schema is also asked for once.
bool g_schema_fetched = false;

// Only a is folded to upper case, so b must be given in upper case or nothing matches.
bool equal_caseless(const std::string &a, const char *b) {
  if (a.size() != std::strlen(b)) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != b[i]) return false;
  return true;
}

// Takes over the STR: its buffer is freed here, even when the length is zero, and the caller must
// not use or free it again. Null data gives an empty string.
std::string text_of(STR s) {
  std::string out = s.data != nullptr && s.length > 0
                        ? std::string(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length))
                        : std::string();
  if (s.data != nullptr) KQfree(s.data);
  return out;
}

// Makes a view, not a copy: the STR points into s and is valid only while s lives unchanged. The
// const is cast away to fit the STR type, so a callee must not write through it, and the result
// must never go to text_of, which would free it.
STR str_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

bool is_number(const std::string &word) {
  return !word.empty() && numform(str_of(word)) != 0;
}

bool is_integer(const std::string &word) {
  return !word.empty() && intform(str_of(word)) != 0;
}

// Opens the table on first use and afterwards answers from t.state. The path is the home
// directory, with a slash added if it lacks one, followed by relative; without a usable home,
// relative is opened as it stands. The path is copied to KQmalloc memory for DBopen and freed here
// when the open fails.
bool open_catalog(CatalogTable &t, const char *relative) {
  if (t.state == 0) {
    const char *home = getkqhome(1);
    std::string path = home != nullptr && home != reinterpret_cast<char *>(-1) ? home : "";
    if (!path.empty() && path.back() != '/') path += '/';
    path += relative;
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    int status = 0;
    if (DBopen(&t.fd, p, &status, 0) == 1) {
      t.state = 1;
    } else {
      KQfree(p);
      t.state = -1;
    }
  }
  return t.state == 1;
}

// True when the word's quoted part starts at an underscore. The bounds are tested first because
// LexQuotedPartAt may be negative or lie past the end of a word that has since been shortened.
bool after_quoted_underscore(CompileContext &cx, const Word &w) {
  const int at = cx.lex.LexQuotedPartAt;
  return w.quoted_part && at >= 0 && at < static_cast<int>(cx.lex.LexWord.size()) &&
         cx.lex.LexWord[at] == '_';
}

// A file pointer made for a catalog name, taken as the word's record.
Answer catalog_record(CompileContext &cx, Word &w, std::string rec) {
  if (rec.empty()) return skip(false);
  // Set before classify_record runs, because a file record met during a probe clears it again
  // there.
  cx.lex.LexFromCatalog = 1;
  return classify_record(cx, w, std::move(rec), true);
}

// Schema and table ("S.T").
Answer schema_table(CompileContext &cx, Word &w, bool &taken) {
  // The returned Answer counts only when taken is true. While it is false, classify drops the
  // answer and tries the next source, so each early return leaves it false.
  taken = false;
  const std::string &word = cx.lex.LexWord;
  const size_t stop = word.find('.');
  if (!open_catalog(g_schema, "sql/catalog/KQ_SCHEMA") || !open_catalog(g_tables, "sql/catalog/KQ_TABLES"))
    return skip(false);
  // In a delimited word the separating full stop must be the one noted in first_stop; a different
  // first full stop is part of a name.
  if (w.delimited && w.first_stop >= 0 && static_cast<size_t>(w.first_stop) != stop) return skip(false);
  int status = 0;
  const std::string schema = word.substr(0, stop);
  // A word that begins with its full stop names no schema.
  if (schema.empty()) return skip(false);
  // Only the status matters here: it tells whether the schema exists, and the probed data is freed
  // at once.
  STR probe = DBprobe(&g_schema.fd, str_of(schema), &status);
  if (probe.data != nullptr) KQfree(probe.data);
  if (status != 0) return skip(false);
  std::string key = word;
  // The catalog key has a text mark where the word has its full stop: "S.T" is looked up as S,
  // byte 0xFB, T.
  key[stop] = static_cast<char>(kTextMark);
  bool found = false;
  const std::string tables_rec = read_record(&g_tables.fd, key, &found);
  // A table found in the catalog gets a file pointer built from its record; otherwise the same key
  // is tried as a file name. An empty result from either leaves the word unclaimed.
  std::string rec = found ? text_of(MakeRemoteFilePointer(str_of(word), str_of(tables_rec), str_of(key), 0))
                          : text_of(ResolveFileName(str_of(key)));
  if (rec.empty()) return skip(false);
  taken = true;
  return catalog_record(cx, w, std::move(rec));
}

// A table of the account's schema ("T_P").
Answer account_table(CompileContext &cx, Word &w, bool &taken) {
  taken = false;
  if (!open_catalog(g_tables, "sql/catalog/KQ_TABLES")) return skip(false);
  if (!g_schema_fetched) {
    GetAccountSchema();
    g_account_schema = SqlAccountSchema.data != nullptr && SqlAccountSchema.length > 0
                           ? std::string(reinterpret_cast<const char *>(SqlAccountSchema.data),
                                         static_cast<size_t>(SqlAccountSchema.length))
                           : std::string();
    g_schema_fetched = true;
  }
  const std::string &word = cx.lex.LexWord;
  // Same key form as in schema_table, with the account's schema in front: schema "S" and word
  // "T_P" give S, byte 0xFB, T_P.
  const std::string key = g_account_schema + static_cast<char>(kTextMark) + word;
  bool found = false;
  std::string tables_rec;
  // With no schema, or with a quoted part that starts at the underscore, the catalog read is left
  // out and the key goes straight to ResolveFileName.
  if (!g_account_schema.empty() && !after_quoted_underscore(cx, w))
    tables_rec = read_record(&g_tables.fd, key, &found);
  std::string rec = found ? text_of(MakeRemoteFilePointer(str_of(word), str_of(tables_rec), str_of(key), 0))
                          : text_of(ResolveFileName(str_of(key)));
  if (rec.empty()) return skip(false);
  taken = true;
  return catalog_record(cx, w, std::move(rec));
}

// "@OLD", "@NEW" (inside a trigger only) and "@TMP".
Answer pseudo_table(CompileContext &cx, Word &w, bool &taken) {
  taken = false;
  const std::string &word = cx.lex.LexWord;
  stmthdr *h = cx.stmt->header;
  if (word == "@TMP") {
    // In other statement kinds @TMP is not claimed, and classify goes on to treat it as an
    // ordinary word.
    if (h->kind != STMT_SORT && h->kind != STMT_LIST) return skip(false);
    taken = true;
    if (!open_catalog(g_tables, "sql/catalog/KQ_TABLES")) return string_path(cx, w);
    std::string rec = text_of(MakeDictDictPointer(str_of(word)));
    return rec.empty() ? string_path(cx, w) : classify_record(cx, w, std::move(rec), true);
  }
  // "@OLD" and "@NEW": the rows of the trigger call in progress, read by a
  // report or by the SELECT of an INSERT.
  taken = true;
  // Both names are filled in by TriggerTableNames; a nonzero return means there is no trigger call
  // to take them from, and the word is refused with a warning.
  STR schema{}, table{};
  if (TriggerTableNames(&schema, &table) != 0 ||
      (h->kind != STMT_LIST && cx.stmt->insert_target == nullptr)) {
    warning(KQMSG_PSEUDO_TABLE_OUTSIDE_TRIGGER, word.c_str());
    return token(TK_USEERR);
  }
  if (!open_catalog(g_tables, "sql/catalog/KQ_TABLES")) return string_path(cx, w);
  std::string rec = text_of(MakeRemoteDictPointer(str_of(word), schema, table));
  return rec.empty() ? string_path(cx, w) : classify_record(cx, w, std::move(rec), true);
}

// strchr also matches the terminating null of its list, so a null character has to be excluded
// first.
bool operator_char(char c) {
  return c != '\0' && std::strchr("#%&~()<=>", c) != nullptr;
}

// Splits the word at its last operator character and classifies what is
// left; none: the word is unknown.
bool split(CompileContext &cx, Word &w) {
  std::string &word = cx.lex.LexWord;
  if (word.empty()) return false;
  // A trailing operator goes back alone, one character for each pass of classify's loop: "A<="
  // becomes "A<", then "A". A word that is just one operator cannot be split further.
  if (operator_char(word.back())) {
    if (word.size() == 1) return false;
    put_back(cx, w, 1);
    return true;
  }
  const size_t at = word.find_last_of("#%&~()<=>");
  if (at == std::string::npos) return false;
  const size_t p = at + 1; // counted from 1
  // Normally the word is cut before its last operator: "AB=CD" has p = 3, keeps 2 characters and
  // puts 3 back, leaving "AB". If the operators open the word they are kept instead, since cutting
  // before them would leave nothing or half an operator: "=AB" leaves "=" and "<=AB" leaves "<=".
  // At least one character is put back in each case, so the loop in classify comes to an end.
  size_t keep = p - 1;
  if (p == 1 || (p == 2 && operator_char(word[0]))) keep = p;
  put_back(cx, w, word.size() - keep);
  return true;
}

// The statement kinds in which the verb word SELECT is answered with TK_QSELECT.
bool sql_kind_selects(int kind) {
  return kind == STMT_INSERT_VALUES || kind == STMT_DELETE || kind == STMT_UPDATE || kind == STMT_CREATE_VIEW;
}

// Finds the token by name in kVerbTokens. Outside SQL the name is LexVerbName, not the word
// itself; inside SQL, field 2 of the record replaces it. Field 6 may name a label key, which sets
// the statement's label type as a side effect before the token is returned.
Answer verb(CompileContext &cx, Word &w, const std::string &rec) {
  LexState &lx = cx.lex;
  stmthdr *h = cx.stmt->header;
  const std::string f2 = field_of(rec, 2);
  // In SQL a verb word of fewer than four characters is read as a name, whatever its record says.
  if (sql(cx) && lx.LexWord.size() < 4) return string_path(cx, w);
  if (sql(cx) && sql_kind_selects(h->kind) && f2 == "SELECT") return token(TK_QSELECT);
  if (sql(cx) && (h->kind == STMT_SORT || h->kind == STMT_LIST) && f2 == "UPDATE") return token(TK_UPDATE);
  const STR v = lx.LexVerbName;
  std::string name =
      v.data != nullptr && v.length > 0 ? std::string(reinterpret_cast<const char *>(v.data), static_cast<size_t>(v.length))
                                        : std::string();
  // Inside an SQL statement a verb word stands for itself: COUNT( is the
  // set function, whatever the statement's own verb.
  if (sql(cx) && !f2.empty()) name = f2;
  for (const VerbToken &verb_token : kVerbTokens) {
    if (name != verb_token.word) continue;
    const std::string f6 = field_of(rec, 6);
    if (!f6.empty()) {
      const int key = getkey(f6.c_str());
      if (key == TK_LBLPRM)
        h->label_type = kLabelPrm;
      else if (key == TK_LBLADD || key == kLabelAddAlt)
        h->label_type = kLabelAdd;
      else if (key == TK_LBLMIC)
        h->label_type = kLabelMic;
    }
    return token(verb_token.token);
  }
  // The verb BREAK also opens an SQL select list's BREAK ON and BREAK
  // SUPPRESS column forms.
  if (sql(cx) && name == kBreakVerb) return token(TK_BREAK);
  return token(TK_BADWORD);
}

// The record named by an R pointer (field 2 a file's VOC name, field 3 the
// id); the word becomes the id. Empty when it cannot be read.
std::string follow_pointer(CompileContext &cx, const std::string &rec, bool *ok) {
  *ok = false;
  // File name and id are copied out before anything else, as the caller assigns the result back to
  // the record passed in.
  const std::string file = field_of(rec, 2);
  const std::string id = field_of(rec, 3);
  int keyword = 0;
  char *path = DBkeyfile(&VOC, 0, "", static_cast<int>(file.size()), file.c_str(), &keyword);
  if (path == nullptr || path == reinterpret_cast<char *>(-1)) return {};
  fdesc fd{};
  int status = 0;
  if (DBopen(&fd, path, &status, 0) != 1) {
    KQfree(path);
    return {};
  }
  bool found = false;
  std::string out = read_record(&fd, id, &found);
  DBclose(&fd);
  // The word changes even when the id is not in the file, so a caller that gets ok = false finds
  // the id in LexWord, not the word typed.
  cx.lex.LexWord = id;
  *ok = found;
  return out;
}

} // namespace

// Field 1 in upper case. It may be empty; reading its character [0] is still defined and gives a
// null character, which matches no type letter.
std::string record_type(const std::string &rec) {
  std::string t = field_of(rec, 1);
  for (char &c : t)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return t;
}

// The buffer DBread returns is freed through text_of whether or not the record was found. A found
// record may be empty, so callers must test found and not the text.
std::string read_record(fdesc *fd, const std::string &id, bool *found) {
  int status = 0;
  STR rec = DBread(fd, str_of(id), &status);
  *found = status == 0;
  return text_of(rec);
}

// Only the first table of the current block is consulted; null before there is a block or a table.
fdesc *first_dictionary(CompileContext &cx) {
  tableref *t = cx.block != nullptr ? cx.block->tables : nullptr;
  return t != nullptr ? t->dict : nullptr;
}

// A word after a UNION's members (its ORDER BY) read as a column of the
// first member, whose tables the statement's own block does not hold: the
// ORDER BY refuses a column named in a UNION by its own message.
int union_column_name(CompileContext &cx, STR *item) {
  if (!cx.lex.LexUnion || cx.block == nullptr || cx.block->union_tree == nullptr) return 0;
  const sqlstmt *first = static_cast<const sqlstmt *>(cx.block->union_tree);
  // Goes down the first branch of the UNION tree until it meets a member that has been compiled.
  while (first != nullptr && first->compiled == nullptr && first->sub[0] != nullptr)
    first = first->sub[0];
  if (first == nullptr || first->compiled == nullptr) return 0;
  queryblock *own = cx.block;
  // LexColumnName searches the current block, so the member's block stands in for it during the
  // call. It must be put back before returning, or later words would be resolved against the wrong
  // tables.
  cx.block = first->compiled;
  const int t = LexColumnName(item);
  cx.block = own;
  return t == TK_FIELDNM ? t : 0;
}

// True while the command is scanned ahead for its file name; most words are then passed over
// without a token.
bool look_ahead(CompileContext &cx) {
  return cx.lex.LexFileScan != 0;
}

// True during a probe that has reached the state after FROM, where a file name gives TK_FILEN and
// a word that cannot be one ends the probe.
bool probe_after_from(CompileContext &cx) {
  return cx.lex.LexProbe && cx.lex.LexProbeFrom == 1;
}

// Tries the sources in a fixed order, and the first that claims the word decides. Quoted words
// bypass them all. The loop runs again only after split has shortened the word, so the remainder
// goes through every test from the start.
Answer classify(CompileContext &cx, Word &w) {
  LexState &lx = cx.lex;
  if (w.quoted || w.empty_quoted) return string_path(cx, w);
  for (;;) {
    const std::string &word = lx.LexWord;
    // A number.
    if ((w.flags.want_number || (sql(cx) && !w.delimited)) && is_number(word)) {
      if (look_ahead(cx)) return skip(false);
      // Where a number is expected its value is cut toward zero, so 3.7 gives 3 and -3.7 gives -3.
      // In other SQL positions the digits stay text and become a literal.
      if (w.flags.want_number || !sql(cx)) {
        unsigned char *stop = nullptr;
        const double v = stf(word_str(cx), &stop);
        lx.LexNumber = static_cast<int32_t>(std::trunc(v));
        lx.LexNumberStatus = 0;
        return token(TK_NUMBER);
      }
      return quiet(TK_LITERAL);
    }
    // An SQL column.
    const int last = lx.LexLastToken;
    // The column lookup is left out where the previous token or the word itself rules a column
    // out. After TK_FIELDNM, for instance, an unclaimed word must reach string_path, which answers
    // it as an implied alias.
    if (sql(cx) && !lx.LexWantTable && !lx.LexNoColumns && cx.stmt->header->kind != STMT_CALL && last != 0 &&
        last != TK_USER && last != TK_AS && last != TK_FIELDNM && last != TK_CAST && word != "(" &&
        word != "," && word != ";") {
      STR item{0, nullptr};
      // The catalog's resolver reads the word and what the parser waits
      // for from its record.
      LexCatalog.word = word_str(cx);
      LexCatalog.qualified = 0;
      LexCatalog.table_mark = 0;
      LexCatalog.pending_token = static_cast<int16_t>(last == TK_EVAL ? LEXTOK_EVAL : 0);
      LexCatalog.bits = 0;
      LexCatalog.alias_number = &ExpAliasNumber;
      int t = LexColumnName(&item);
      if (t == 0) t = union_column_name(cx, &item);
      if (t != 0) {
        // text_of frees the buffer, so from here on item.data may be tested for null but not read;
        // the text is in LexFieldItem.
        if (item.data != nullptr) lx.LexFieldItem = text_of(item);
        if (t == TK_FIELDNM && LexCatalog.matched != nullptr) {
          // The column belongs to the table it was found in, and a name
          // qualified by that table is the column's own name.
          tableref *owner = LexCatalog.matched;
          cx.parse.ColumnTableRef = owner;
          const auto name_of = [](STR n) {
            return n.length > 0 ? std::string(reinterpret_cast<const char *>(n.data), static_cast<size_t>(n.length))
                                : std::string();
          };
          // The table's own name is tried before its file's name: with owner EMP, "EMP.NAME"
          // becomes "NAME". The length test demands at least one character after the full stop, so
          // "EMP." is left whole.
          for (const std::string &q : {name_of(owner->name), owner->file != nullptr ? name_of(owner->file->name)
                                                                                  : std::string()})
            if (!q.empty() && lx.LexWord.size() > q.size() + 1 && lx.LexWord.compare(0, q.size(), q) == 0 &&
                lx.LexWord[q.size()] == '.') {
              lx.LexWord.erase(0, q.size() + 1);
              break;
            }
        }
        if (t == LEXTOK_EVALTEXT && LexCatalog.matched != nullptr) {
          // EVAL table.'expression': the expression alone is compiled, in
          // the dictionary of the table that qualifies it.
          cx.parse.EvalTableRef = LexCatalog.matched;
          lx.LexWord = item.data != nullptr ? lx.LexFieldItem : std::string();
        }
        if (t == TK_FIELDNM) {
          const std::string type = field_of(lx.LexFieldItem, 1);
          if (type.size() > 1 && (type[0] == 'I' || type[0] == 'i') && ExpAliasNumber(str_of(lx.LexFieldItem)) != 0)
            return token(TK_EXPALIAS);
        }
        return token(t);
      }
      // The resolver may hand back an item even without a match; it is still ours to free.
      if (item.data != nullptr) KQfree(item.data);
    }
    // Words the look-ahead has already used.
    if (!sql(cx) && !look_ahead(cx) && !probe_after_from(cx)) {
      // The file name is passed over once. LexFileSkipped makes a second occurrence of the same
      // word go through the normal lookup.
      if (!lx.LexFileSkipped && !lx.LexFileName.empty() && word == lx.LexFileName) {
        lx.LexFileSkipped = 1;
        return skip();
      }
      // LexUsingSkip is cleared with the match, so this name too is skipped a single time.
      if (lx.LexUsingSkip && word == lx.LexUsingName) {
        lx.LexUsingDone = 1;
        lx.LexUsingSkip = 0;
        return skip();
      }
    }
    // A multi-part file name ("F,P").
    if ((look_ahead(cx) || probe_after_from(cx)) && word.find(',') != std::string::npos) {
      bool found = false;
      std::string rec = read_record(&VOC, word.substr(0, word.find(',')), &found);
      const std::string type = record_type(rec);
      // Only the part before the comma is looked up, so "F,P" reads F. The whole word is taken as
      // a file if that record is a Q pointer, or an F pointer whose field 4 begins with M.
      if (found && (type[0] == 'Q' || (type[0] == 'F' && field_of(rec, 4).rfind('M', 0) == 0)))
        return classify_record(cx, w, std::move(rec), true);
    }
    // The dictionary, then the VOC.
    fdesc *dict = !sql(cx) && !lx.LexProbe ? first_dictionary(cx) : nullptr;
    if (dict != nullptr) {
      bool found = false;
      std::string rec = read_record(dict, word, &found);
      if (found) return classify_record(cx, w, std::move(rec), false);
    }
    // A delimited word, or one after AS, is looked up in the VOC only where a table name is
    // wanted, and no table name is looked up directly after ON.
    const bool voc_allowed =
        ((!w.delimited && last != TK_AS) || (lx.LexWantTable && !after_quoted_underscore(cx, w))) &&
        !(lx.LexWantTable && last == TK_ON);
    if (voc_allowed) {
      int status = 0;
      std::string rec = text_of(ReadDictCaseless(&VOC, word_str(cx), &status));
      // A probed word may have its semicolon attached. The name is tried without it, and the
      // semicolon is put back into the input only if that shorter name is found; otherwise the
      // word stays whole.
      if (status != 0 && lx.LexProbe && word.size() > 1 && word.back() == ';') {
        STR shorter{static_cast<int32_t>(word.size() - 1),
                    reinterpret_cast<unsigned char *>(const_cast<char *>(word.data()))};
        rec = text_of(ReadDictCaseless(&VOC, shorter, &status));
        if (status == 0) put_back(cx, w, 1);
      }
      if (status == 0) return classify_record(cx, w, std::move(rec), true);
    }
    // The SQL catalog.
    if (word.size() >= 2) {
      if (lx.LexProbe && word.compare(0, 2, "--") == 0) return probe_end(cx, false);
      bool taken = false;
      if ((lx.LexWantTable || probe_after_from(cx)) && word.find('.') != std::string::npos) {
        Answer a = schema_table(cx, w, taken);
        if (taken) return a;
      }
      if (((lx.LexWantTable && sql(cx)) || probe_after_from(cx)) && word.find('_') != std::string::npos) {
        Answer a = account_table(cx, w, taken);
        if (taken) return a;
      }
    }
    if (sql(cx) && (word == "@OLD" || word == "@NEW" || word == "@TMP")) {
      bool taken = false;
      Answer a = pseudo_table(cx, w, taken);
      if (taken) return a;
    }
    if (!w.delimited && split(cx, w)) continue;
    return string_path(cx, w);
  }
}

// Decides by the first letter of the type, except that PH needs two letters and X must match
// exactly. The order of the tests matters: files, phrases and keywords are handled before the
// probe and look-ahead checks, which then dispose of the remaining types. The loop repeats only
// for R pointers, with the record they lead to.
Answer classify_record(CompileContext &cx, Word &w, std::string rec, bool from_voc) {
  LexState &lx = cx.lex;
  for (int hops = 0;; ++hops) {
    if (rec.empty()) {
      warning(KQMSG_EMPTY_VOC_WORD, lx.LexWord.c_str());
      return token(TK_BADWORD);
    }
    const std::string type = record_type(rec);
    const char t0 = type.empty() ? '\0' : type[0];
    if (t0 == 'F' || t0 == 'Q') {
      if (lx.LexProbe) {
        lx.LexProbeFile = 1;
        lx.LexFromCatalog = 0;
        // The record is kept only when its field 9 is filled; otherwise LexFileRecord is emptied,
        // so that no earlier file's record remains in it.
        lx.LexFileRecord = field_of(rec, 9).empty() ? std::string() : rec;
        return probe_after_from(cx) ? token(TK_FILEN) : skip(false);
      }
      if (lx.LexUsingState == 1) return take_using_file(cx, w);
      if (lx.LexFilePending) return take_file(cx, w, rec, std::string());
      lx.LexFileRecord = field_of(rec, 9).empty() ? std::string() : rec;
      return token(TK_FILEN);
    }
    if (type.compare(0, 2, "PH") == 0 && !sql(cx)) return expand_phrase(cx, w, rec);
    if (t0 == 'K') return keyword(cx, w, static_cast<int16_t>(std::atoi(field_of(rec, 2).c_str())));
    // After FROM, a record that is no file, phrase or keyword settles the probe: the input is
    // rewound and the probe flags are cleared, so the words can be read again in normal mode.
    if (probe_after_from(cx)) {
      LexRewind();
      lx.LexProbe = lx.LexProbeFrom = lx.LexProbeFile = 0;
      return quiet(TK_ISRETRIEVE);
    }
    if (lx.LexUsingState == 1 || lx.LexUsingSkip) return token(TK_USEERR);
    if (look_ahead(cx) || lx.LexProbe) return skip(false);
    // An S record counts as a dictionary item only if its field 2 is an integer; any other S
    // record falls through to TK_BADWORD.
    if (t0 == 'I' || t0 == 'D' || t0 == 'A' || (t0 == 'S' && is_integer(field_of(rec, 2)))) {
      if (sql(cx)) {
        warning(KQMSG_DICT_ITEM_IN_SQL, lx.LexWord.c_str());
        return token(TK_USEERR);
      }
      lx.LexFieldItem = rec;
      lx.LexFieldFromVoc = from_voc ? 1 : 0;
      return token(TK_FIELDNM);
    }
    if (type == "X") {
      if (!lx.LexAsName.empty() && lx.LexWord == lx.LexAsName) {
        lx.LexLastToken = TK_FIELDNM;
        return quiet(TK_ASFIELD);
      }
      return token(TK_BADWORD);
    }
    if (t0 == 'V') return verb(cx, w, rec);
    if (t0 == 'R') {
      // hops starts at 0, so 16 pointers are followed and the 17th is refused. Without the limit,
      // two records pointing at each other would never end.
      if (hops >= kRecordPointerHops) {
        warning(KQMSG_RECORD_POINTER_LOOP, lx.LexWord.c_str(), kRecordPointerHops);
        return token(TK_BADWORD);
      }
      bool ok = false;
      rec = follow_pointer(cx, rec, &ok);
      if (!ok) return token(TK_BADWORD);
      continue;
    }
    return token(TK_BADWORD);
  }
}

// Handles words without a record. The modes come first: a probe ends or passes on, and XMLDATA
// takes its literals. Unquoted SQL words are then settled by the token before them. What remains
// becomes a record id or a text, is echoed in single or double quotes to match, and in the
// look-ahead is echoed but yields no token.
Answer string_path(CompileContext &cx, Word &w) {
  LexState &lx = cx.lex;
  const std::string &word = lx.LexWord;
  const bool quoted = w.quoted || (w.empty_quoted && !w.delimited);
  if (lx.LexProbe) {
    if (probe_after_from(cx)) {
      LexRewind();
      lx.LexProbe = lx.LexProbeFrom = lx.LexProbeFile = 0;
      return quiet(TK_ISRETRIEVE);
    }
    return skip(false);
  }
  // keyword sets the counter to 0 at XMLDATA, so the first two words that come here afterwards are
  // literals, quoted or not.
  if (sql(cx) && lx.LexXmlData && lx.LexXmlLiterals < 2) {
    ++lx.LexXmlLiterals;
    return quiet(TK_LITERAL);
  }
  if (sql(cx) && !quoted) {
    // Saved first, because LexLastToken is overwritten below and the alias test still needs the
    // token that came before this word.
    const int before = lx.LexLastToken;
    if (lx.LexWantTable || before == TK_AS || before == TK_ASSOC) return token(TK_LITERAL);
    lx.LexLastToken = TK_LITERAL;
    if (is_number(word)) return quiet(TK_LITERAL);
    if (!lx.LexWantTable && (before == TK_FIELDNM || before == TK_EXPALIAS || before == TK_CPAREN ||
                             before == TK_USER || before == TK_NULLVAL))
      return quiet(TK_IMPLICAS);
    return quiet(TK_USEERR);
  }
  if (sql(cx) && quoted) {
    // The bytes 0xFD to 0xFF are refused inside a quoted SQL string. The loop variable is unsigned
    // because with a signed char these bytes would be negative and never pass the comparison.
    for (unsigned char c : word)
      if (c >= 0xFD) {
        warning(KQMSG_MARK_IN_SQL_STRING);
        return token(TK_USEERR);
      }
  }
  if (word.size() == 1 && static_cast<unsigned char>(word[0]) == kSqlNull) {
    warning(KQMSG_NULL_BYTE_WORD);
    return token(TK_USEERR);
  }
  const bool text_wanted = sql(cx) ? !lx.LexWantTable : w.flags.want_text != 0;
  const bool single = quoted && w.quote == '\'';
  // The word is an id when no text is wanted here, except after TK_SLIST. With LexPickQuote set,
  // single quotes outside SQL make it an id even where text is wanted.
  const bool id_form = (!text_wanted && lx.LexLastToken != TK_SLIST) || (lx.LexPickQuote && single && !sql(cx));
  if (id_form) {
    echo_word(cx, w, "'" + word + "'");
    if (look_ahead(cx)) {
      // Remembers the first word that failed to be the pending file; later ones do not replace it.
      if (lx.LexFilePending && lx.LexFileTried.empty()) lx.LexFileTried = word;
      return skip(false);
    }
    if (w.flags.after_field && quoted && !(single && lx.LexPickQuote)) {
      // A quoted value straight after a field is queued as an equality test. It is copied because
      // word refers to LexWord itself, which may change.
      const std::string value = word;
      queue_selection(cx, TK_EQUAL, &value);
      return skip(false);
    }
    return token(TK_EXPID);
  }
  if (lx.LexUnion && w.raw_start != nullptr) {
    std::string typed;
    LexAppendRaw(lx.LexInput.data, w.raw_start, typed);
    echo_word(cx, w, typed);
  } else {
    echo_word(cx, w, "\"" + word + "\"");
  }
  if (look_ahead(cx)) return skip(false);
  return token(TK_LITERAL);
}

// Turns a keyword number into the final answer. The steps depend on their order: number is
// rewritten on the way down, so a test sees only the replacements made above it.
Answer keyword(CompileContext &cx, Word &w, int number) {
  LexState &lx = cx.lex;
  if (number == TK_XMLDATA) {
    lx.LexFileScan = 0;
    lx.LexFilePending = 0;
    lx.LexXmlData = 1;
    lx.LexXmlLiterals = 0;
    return token(TK_XMLDATA);
  }
  if (number == TK_SEMICOLON) {
    lx.LexSemicolon = 1;
    // Moves the input to its end, so nothing after the semicolon is read as part of this
    // statement.
    lx.LexInput.data += lx.LexInput.length;
    lx.LexInput.length = 0;
  }
  if (!sql(cx)) {
    // Done before the probe and USING checks, so those see the replaced numbers. In SQL these
    // three words keep their own tokens.
    if (number == TK_IN || number == TK_ANY) number = TK_NOISE;
    if (number == TK_NOT) number = TK_NEQUAL;
  }
  if (lx.LexProbe) return probe_keyword(cx, w, number);
  if (lx.LexUsingSkip) {
    if (number == TK_DICT || number == TK_PDICT) return skip();
    return token(TK_USEERR);
  }
  if (number == TK_USING && !sql(cx) && !lx.LexXmlData) return using_keyword(cx);
  if (lx.LexUsingState == 1) {
    if (number == TK_DICT || number == TK_PDICT) {
      lx.LexUsingDict = number;
      return skip(false);
    }
    return token(TK_USEERR);
  }
  if (number == kKeywordWith) number = TK_WITH;
  if (look_ahead(cx) && number != TK_DICT && number != TK_PDICT) return skip(false);
  // The first DICT or PDICT after the file has been settled is passed over, and LexDictSeen lets a
  // later one through as a token. PDICT is still recorded in LexPdict.
  if ((number == TK_DICT || number == TK_PDICT) && !lx.LexFilePending && !lx.LexDictSeen && !sql(cx) &&
      !lx.LexXmlData) {
    lx.LexDictSeen = 1;
    if (number == TK_PDICT) lx.LexPdict = 1;
    return skip();
  }
  if (number == TK_LPTR) lx.LexLptr = 1;
  if (number == TK_NOISE) {
    if (!sql(cx)) return skip();
    // In SQL only FOR, and OF right after UPDATE, remain noise words. Any other may be a name, so
    // w.quoted is cleared to send it through the unquoted branch of string_path.
    if (!(equal_caseless(lx.LexWord, "FOR") || (equal_caseless(lx.LexWord, "OF") && lx.LexLastToken == TK_UPDATE))) {
      w.quoted = false;
      return string_path(cx, w);
    }
  }
  if (number == TK_DATA && !sql(cx)) return skip();
  if ((number == TK_AND || number == TK_OR) && lx.LexConnectiveCheck && !sql(cx)) {
    pass_flags(cx, w.flags);
    // Switched off while the next token is read, so that an AND or OR found there does not read
    // ahead in turn. The token read is kept in LexHeldToken, since its text has already been
    // consumed.
    lx.LexConnectiveCheck = 0;
    const int held = next_token(cx);
    lx.LexConnectiveCheck = 1;
    lx.LexHeldToken = held;
    // AND before WITH or WHEN joins whole clauses and keeps its number; before anything else it
    // joins values, and 10 + 282 gives 292.
    if (held == TK_WITH || held == TK_WHEN) return token(number);
    return token(number + kConnectiveShift);
  }
  // The range test relies on the comparison tokens from TK_GREATER to TK_LESSEQ having consecutive
  // numbers; a token added between them would count as a comparison too.
  const bool comparison = (number >= TK_GREATER && number <= TK_LESSEQ) || number == TK_MATCHES ||
                          number == TK_NMATCH || number == TK_SPOKEN;
  if (comparison && w.flags.after_field) {
    queue_selection(cx, number, nullptr);
    return skip(false);
  }
  if (number == TK_PDICT) {
    lx.LexPdict = 1;
    return token(TK_DICT);
  }
  return token(number);
}

} // namespace velmora::query::lex

namespace velmora::query {

// Fields are counted from 1 and separated by byte 0xFE. For a record holding F, the mark and DATA,
// field 1 is "F", field 2 is "DATA" and field 3 is empty. A missing field and an empty one
// therefore look the same to the caller. The result is a copy and does not depend on rec
// afterwards.
std::string field_of(std::string_view rec, int n) {
  constexpr char kMark = static_cast<char>(0xFE);
  size_t start = 0;
  for (int i = 1; i < n; ++i) {
    const size_t fm = rec.find(kMark, start);
    if (fm == std::string_view::npos) return {};
    start = fm + 1;
  }
  const size_t end = rec.find(kMark, start);
  return std::string(rec.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

} // namespace velmora::query
