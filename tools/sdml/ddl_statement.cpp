// The statement reader: the text split into words, quoted literals and
// punctuation, then read by a small recursive-descent parser. Keywords are
// matched without regard to case; names keep the case they were written in.
#include "ddl_statement.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "velmora/query_catalog.h"
#include "velmora/sqlinfo.h"

namespace velmora::sdml {
namespace {

// Turns the text of one CREATE, DROP, ALTER, GRANT or REVOKE statement into a Statement, or throws
// Refused. The whole text is first split into tokens; Reader then walks them with one forward
// index, each grammar method consuming what it recognises and filling its part of the same
// Statement. The cross-checks of CREATE TABLE run last, because a key or association may name
// columns that are defined after it. The catalog is not consulted, so a statement that parses may
// still name a table that does not exist.
constexpr int kMaxCharLength = 65535;
constexpr int kMaxPrecision = 38;

// A Literal's text has lost its outer quotes and holds each doubled quote once, so kind is what
// tells the literal 'TABLE' from the word TABLE. The End token has empty text.
struct Token {
  enum class Kind { Word, Number, Literal, Punct, End } kind = Kind::End;
  std::string text;
  bool spaced = false; // blanks stood before it in the statement
};

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char can hold.
std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// A literal as the expression compiler reads it: between double quotes,
// else single quotes, else backslashes, whichever it does not hold.
std::string quoted(const std::string &lit) {
  // The text it's holds no double quote and becomes "it's"; a text with both double and single
  // quotes goes between backslashes.
  for (const char q : {'"', '\'', '\\'})
    if (lit.find(q) == std::string::npos) return q + lit + q;
  throw Refused("the literal " + lit + " holds every kind of quote");
}

// The dot keeps a qualified name such as SALES.ORDERS in one word. It also makes 1.5 a Word rather
// than a Number, so number refuses it for its kind and name for its leading digit.
bool name_char(unsigned char c) {
  return std::isalnum(c) || c == '_' || c == '.' || c == '@' || c == '#' || c == '$' || c == '%';
}

// Each pass of the loop either throws or moves i past what it consumed. The spaced flag is cleared
// by push, so it describes only the gap directly before the next token.
std::vector<Token> split(const std::string &text) {
  std::vector<Token> out;
  size_t i = 0;
  bool spaced = false;
  auto push = [&](Token::Kind kind, std::string t) {
    out.push_back({kind, std::move(t), spaced});
    spaced = false;
  };
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::isspace(c)) {
      spaced = true;
      ++i;
    } else if (c == '\'' || c == '"') {
      // A quoted literal; the quote doubled stands for itself.
      std::string lit;
      size_t j = i + 1;
      for (;; ++j) {
        if (j >= text.size()) throw Refused("the literal " + text.substr(i) + " has no closing quote");
        if (text[j] == static_cast<char>(c)) {
          if (j + 1 < text.size() && text[j + 1] == static_cast<char>(c)) {
            // For 'it''s' the first of the two inner quotes is added and j steps onto the second,
            // which the loop's own ++j then passes, giving it's. The other kind of quote needs no
            // doubling, as only the opening character is compared.
            lit += text[j++];
            continue;
          }
          break;
        }
        lit += text[j];
      }
      push(Token::Kind::Literal, lit);
      i = j + 1;
    } else if (c == '(' || c == ')' || c == ',' || c == ';' || c == '=' || c == '<' || c == '>' || c == '+' ||
               c == '-' || c == '*' || c == '/') {
      // Each mark is a token of its own, so ">=" becomes two tokens, the second with spaced false;
      // parenthesised_text relies on that to put them together again.
      push(Token::Kind::Punct, std::string(1, static_cast<char>(c)));
      ++i;
    } else if (name_char(c)) {
      size_t j = i;
      while (j < text.size() && name_char(static_cast<unsigned char>(text[j])))
        ++j;
      const std::string w = text.substr(i, j - i);
      // Only a run made wholly of digits is a Number; 2ND is a Word, which name later refuses
      // because it starts with a digit.
      const bool number = std::all_of(w.begin(), w.end(), [](unsigned char d) { return std::isdigit(d); });
      push(number ? Token::Kind::Number : Token::Kind::Word, w);
      i = j;
    } else {
      throw Refused(std::string("the character \"") + static_cast<char>(c) + "\" is not allowed here");
    }
  }
  // The closing End token is what peek and next rely on: the list is never empty and there is
  // always a last token to stop at.
  push(Token::Kind::End, "");
  return out;
}

class Reader {
public:
  explicit Reader(const std::string &text) : text_(text), tokens_(split(text)) {}

  Statement statement() {
    Statement st;
    const std::string verb = keyword_word();
    if (verb == "CREATE") {
      const std::string what = keyword_word();
      if (what == "SCHEMA") {
        st.kind = Statement::Kind::CreateSchema;
        st.name = name("schema name");
      } else if (what == "TABLE") {
        st.kind = Statement::Kind::CreateTable;
        st.name = name("table name");
        table_body(st);
      } else if (what == "INDEX" || (what == "UNIQUE" && accept_keyword("INDEX"))) {
        st.kind = Statement::Kind::CreateIndex;
        // The word what still holds the first keyword, so UNIQUE here means that INDEX was found
        // and consumed after it.
        st.index.unique = what == "UNIQUE";
        st.index.name = name("index name");
        expect_keyword("ON");
        st.name = name("table name");
        st.index.columns = name_list("indexed column");
      } else if (what == "TRIGGER") {
        st.kind = Statement::Kind::CreateTrigger;
        trigger_body(st);
      } else {
        throw Refused("CREATE " + what +
                      " is not supported (CREATE SCHEMA, TABLE, VIEW, [UNIQUE] INDEX and TRIGGER are)");
      }
    } else if (verb == "DROP") {
      const std::string what = keyword_word();
      if (what == "TABLE") {
        st.kind = Statement::Kind::DropTable;
        st.name = name("table name");
      } else if (what == "INDEX" || what == "TRIGGER") {
        st.kind = what == "INDEX" ? Statement::Kind::DropIndex : Statement::Kind::DropTrigger;
        (what == "INDEX" ? st.index.name : st.trigger.name) = name(what == "INDEX" ? "index name" : "trigger name");
        expect_keyword("ON");
        st.name = name("table name");
      } else {
        throw Refused("DROP " + what + " is not supported (DROP TABLE, VIEW, INDEX and TRIGGER are)");
      }
    } else if (verb == "ALTER") {
      expect_keyword("TABLE");
      st.kind = Statement::Kind::AlterTable;
      st.name = name("table name");
      alter_body(st);
    } else if (verb == "GRANT" || verb == "REVOKE") {
      st.kind = verb == "GRANT" ? Statement::Kind::Grant : Statement::Kind::Revoke;
      privileges_body(st);
    } else {
      // An empty verb means that the first token was not a word, which covers empty text as well
      // as a statement that starts with a number or a mark.
      throw Refused(verb.empty() ? std::string("no statement was given") : verb + " is not supported");
    }
    // One semicolon may end the statement. Anything after it, even a second semicolon, is refused,
    // so a call reads exactly one statement.
    if (peek().kind == Token::Kind::Punct && peek().text == ";") next();
    if (peek().kind != Token::Kind::End) throw Refused("unexpected \"" + peek().text + "\" after the statement");
    check(st);
    return st;
  }

private:
  const std::string &text_;
  std::vector<Token> tokens_;
  size_t at_ = 0;

  // An index beyond the list is clamped to the End token, so callers may look ahead without
  // testing for the end first.
  const Token &peek(size_t ahead = 0) const { return tokens_[std::min(at_ + ahead, tokens_.size() - 1)]; }
  // The index stops on the End token, so repeated calls keep returning it. A loop that calls this
  // must therefore test for End itself, as parenthesised_text does.
  Token next() {
    Token t = peek();
    if (at_ < tokens_.size() - 1) ++at_;
    return t;
  }
  // Here k must be given in upper case, since only the token is folded. Keywords are not reserved:
  // they count as such only where the grammar asks for them.
  bool is_keyword(const char *k, size_t ahead = 0) const {
    return peek(ahead).kind == Token::Kind::Word && upper(peek(ahead).text) == k;
  }
  bool accept_keyword(const char *k) {
    if (!is_keyword(k)) return false;
    next();
    return true;
  }
  // Consumes the token even when it is not a word, and then returns an empty string, which matches
  // no keyword and so ends in the caller's refusal.
  std::string keyword_word() {
    const Token t = next();
    return t.kind == Token::Kind::Word ? upper(t.text) : std::string();
  }
  void expect_keyword(const char *k) {
    if (!accept_keyword(k))
      throw Refused(std::string(k) + " was expected, not \"" +
                    (peek().kind == Token::Kind::End ? "the end" : peek().text) + "\"");
  }
  bool accept_punct(const char *p) {
    if (peek().kind != Token::Kind::Punct || peek().text != p) return false;
    next();
    return true;
  }
  void expect_punct(const char *p) {
    if (!accept_punct(p))
      throw Refused(std::string("\"") + p + "\" was expected, not \"" + (peek().kind == Token::Kind::End ? "the end" : peek().text) + "\"");
  }
  // Takes any word that does not start with a digit, including a keyword, so a column may be
  // called DATE. A quoted name is refused because its token is a Literal.
  std::string name(const char *what) {
    const Token t = next();
    if (t.kind != Token::Kind::Word || std::isdigit(static_cast<unsigned char>(t.text[0])))
      throw Refused(std::string("a ") + what + " was expected, not \"" +
                    (t.kind == Token::Kind::End ? "the end" : t.text) + "\"");
    return t.text;
  }
  int number(const char *what) {
    const Token t = next();
    // Nine digits give at most 999999999, which fits a 32-bit int, so stoi cannot overflow. No
    // sign can arrive here, because "-" is a token of its own.
    if (t.kind != Token::Kind::Number || t.text.size() > 9)
      throw Refused(std::string("a number (") + what + ") was expected, not \"" + t.text + "\"");
    return std::stoi(t.text);
  }
  // An empty pair of parentheses is refused, since name is called before any comma or closing mark
  // is looked for; callers can count on at least one entry. Repeated names pass here.
  std::vector<std::string> name_list(const char *what) {
    std::vector<std::string> out;
    expect_punct("(");
    do
      out.push_back(name(what));
    while (accept_punct(","));
    expect_punct(")");
    return out;
  }
  // The text of a parenthesised expression as written: words and marks
  // keep the blanks (or their absence) between them, so that ">=" stays
  // one operator; a literal is quoted as the expression compiler reads it.
  std::string parenthesised_text() {
    expect_punct("(");
    int depth = 1;
    std::string out;
    while (depth > 0) {
      const Token t = next();
      if (t.kind == Token::Kind::End) throw Refused("the CHECK expression has no closing \")\"");
      if (t.kind == Token::Kind::Punct && t.text == "(") ++depth;
      // The depth falls only on a closing mark, and the one that brings it to 0 ends the loop
      // before it is added. From (QTY > (A + 1)) the inner pair is kept and the result is QTY > (A
      // + 1).
      if (t.kind == Token::Kind::Punct && t.text == ")" && --depth == 0) break;
      // A run of blanks of any length, line ends included, becomes one blank, and blanks before
      // the first token are dropped.
      if (!out.empty() && t.spaced) out += ' ';
      out += t.kind == Token::Kind::Literal ? quoted(t.text) : t.text;
    }
    if (out.empty()) throw Refused("the CHECK expression is empty");
    return out;
  }

  // CREATE TRIGGER name BEFORE | AFTER event [OR event]... ON table
  //   [FOR EACH ROW] CALL program
  void trigger_body(Statement &st) {
    TriggerDef &t = st.trigger;
    t.name = name("trigger name");
    const std::string timing = keyword_word();
    if (timing != "BEFORE" && timing != "AFTER")
      throw Refused("BEFORE or AFTER was expected after the trigger name " + t.name);
    t.timing = timing == "BEFORE" ? 0 : 1;
    do {
      static const char *const kEvents[] = {"INSERT", "UPDATE", "DELETE"};
      const std::string e = keyword_word();
      const auto *hit = std::find_if(std::begin(kEvents), std::end(kEvents), [&](const char *k) { return e == k; });
      if (hit == std::end(kEvents)) throw Refused("INSERT, UPDATE or DELETE was expected, not \"" + e + "\"");
      // The place in kEvents fixes the bit: INSERT is 1, UPDATE 2 and DELETE 4, so INSERT OR
      // DELETE gives 5. Reordering the list would change the meaning of the stored mask.
      const uint32_t bit = 1u << (hit - std::begin(kEvents));
      if (t.events & bit) throw Refused(e + " is named twice");
      t.events |= bit;
    } while (accept_keyword("OR"));
    expect_keyword("ON");
    st.name = name("table name");
    if (accept_keyword("FOR")) {
      expect_keyword("EACH");
      expect_keyword("ROW");
    }
    expect_keyword("CALL");
    const Token p = next();
    // The program may be quoted, which admits characters that split would refuse in a bare word.
    // An empty literal has the right kind, hence the separate test for empty text.
    if ((p.kind != Token::Kind::Word && p.kind != Token::Kind::Literal) || p.text.empty())
      throw Refused("the name of a catalogued subroutine was expected after CALL");
    t.program = p.text;
  }

  void table_body(Statement &st) {
    expect_punct("(");
    do
      element(st);
    while (accept_punct(","));
    expect_punct(")");
  }

  // ALTER TABLE name ADD [COLUMN] column | ADD table-constraint
  //   | DROP CONSTRAINT name
  void alter_body(Statement &st) {
    if (accept_keyword("ADD")) {
      if (accept_keyword("COLUMN")) {
        column(st);
      } else {
        element(st);
        if (st.associations.size() > 0) throw Refused("ALTER TABLE cannot add an association");
        if (!st.primary_key.empty()) throw Refused("ALTER TABLE cannot change the primary key");
      }
      // Just one element was read, so a column decides the action. Its own CHECK or REFERENCES
      // clauses also land in st.checks and st.foreign_keys, and the action is still AddColumn.
      st.alter = st.columns.empty() ? AlterAction::AddConstraint : AlterAction::AddColumn;
    } else if (accept_keyword("DROP")) {
      expect_keyword("CONSTRAINT");
      st.alter = AlterAction::DropConstraint;
      st.dropped = name("constraint name");
    } else {
      throw Refused("ADD or DROP was expected, not \"" + (peek().kind == Token::Kind::End ? "the end" : peek().text) +
                    "\"");
    }
  }

  // GRANT privileges ON [TABLE] name TO grantee [, grantee]... [WITH GRANT OPTION]
  // REVOKE [GRANT OPTION FOR] privileges ON [TABLE] name FROM grantee [, grantee]...
  // privileges := ALL [PRIVILEGES] | privilege [, privilege]...
  // privilege := SELECT | INSERT | DELETE | UPDATE [(columns)] | ALTER
  //   | REFERENCES [(columns)]
  void privileges_body(Statement &st) {
    Privileges &p = st.privileges;
    const bool grant = st.kind == Statement::Kind::Grant;
    // Only REVOKE has this prefix. The flag grant_option is shared with the WITH GRANT OPTION
    // ending of GRANT, so its meaning depends on st.kind.
    if (!grant && is_keyword("GRANT")) {
      next();
      expect_keyword("OPTION");
      expect_keyword("FOR");
      p.grant_option = true;
    }
    if (accept_keyword("ALL")) {
      accept_keyword("PRIVILEGES");
      // ALL sets the same six bits that privilege can set one by one and leaves both column lists
      // empty.
      p.bits = SQLP_SELECT | SQLP_INSERT | SQLP_DELETE | SQLP_UPDATE | SQLP_ALTER | SQLP_REFERENCES;
    } else {
      do
        privilege(p);
      while (accept_punct(","));
    }
    expect_keyword("ON");
    accept_keyword("TABLE");
    st.name = name("table name");
    expect_keyword(grant ? "TO" : "FROM");
    do {
      const std::string who = name("user name or PUBLIC");
      // PUBLIC is stored in upper case however it was written, so later code can compare it
      // exactly; other grantees keep their case.
      p.grantees.push_back(upper(who) == "PUBLIC" ? "PUBLIC" : who);
    } while (accept_punct(","));
    if (grant && accept_keyword("WITH")) {
      expect_keyword("GRANT");
      expect_keyword("OPTION");
      p.grant_option = true;
    }
  }

  void privilege(Privileges &p) {
    const std::string w = keyword_word();
    static const struct {
      const char *word;
      uint32_t bit;
    } kinds[] = {{"SELECT", SQLP_SELECT}, {"INSERT", SQLP_INSERT}, {"DELETE", SQLP_DELETE},
                 {"UPDATE", SQLP_UPDATE}, {"ALTER", SQLP_ALTER},   {"REFERENCES", SQLP_REFERENCES}};
    for (const auto &k : kinds) {
      if (w != k.word) continue;
      if ((p.bits & k.bit) != 0) throw Refused(w + " is named twice");
      p.bits |= k.bit;
      // Only UPDATE and REFERENCES take a column list. After SELECT an opening parenthesis stays
      // unread, and the statement is refused where ON is expected. Without a list the column
      // vector stays empty.
      if ((k.bit == SQLP_UPDATE || k.bit == SQLP_REFERENCES) && peek().kind == Token::Kind::Punct &&
          peek().text == "(")
        (k.bit == SQLP_UPDATE ? p.update_columns : p.reference_columns) = name_list("column");
      return;
    }
    throw Refused("a privilege was expected, not \"" + w + "\"");
  }

  // The first word decides what is read, and a column is the last choice. A column named CHECK or
  // UNIQUE would therefore be taken for a constraint here, while ADD COLUMN goes straight to
  // column and avoids that.
  void element(Statement &st) {
    std::string constraint;
    if (accept_keyword("CONSTRAINT")) constraint = name("constraint name");
    if (is_keyword("PRIMARY")) {
      next();
      expect_keyword("KEY");
      if (!st.primary_key.empty()) throw Refused("the table has two primary keys");
      st.primary_key = name_list("key column");
    } else if (accept_keyword("UNIQUE")) {
      st.unique.push_back({constraint, name_list("unique column")});
    } else if (accept_keyword("CHECK")) {
      st.checks.push_back({constraint, parenthesised_text()});
    } else if (accept_keyword("FOREIGN")) {
      expect_keyword("KEY");
      ForeignKey fk;
      fk.name = constraint;
      fk.columns = name_list("referencing column");
      references(fk);
      st.foreign_keys.push_back(fk);
    } else if (accept_keyword("ASSOC") || accept_keyword("ASSOCIATION")) {
      Association a;
      a.name = name("association name");
      a.columns = name_list("association column");
      if (accept_keyword("KEY")) a.key = name_list("association key column");
      st.associations.push_back(a);
    } else {
      if (!constraint.empty()) throw Refused("CONSTRAINT " + constraint + " names no table constraint");
      column(st);
    }
  }

  void references(ForeignKey &fk) {
    expect_keyword("REFERENCES");
    fk.table = name("referenced table");
    // Without a list fk.other stays empty, and check then skips the comparison of the two lengths.
    if (peek().kind == Token::Kind::Punct && peek().text == "(") fk.other = name_list("referenced column");
  }

  // Sets the type together with its default conversion and format. It runs before the column's
  // options are read, so that a CONV or FMT clause can replace those defaults.
  void data_type(Column &c) {
    const std::string t = keyword_word();
    // Without parentheses the type's own default applies: 1 for CHAR and 254 for VARCHAR. An
    // explicit length of 0 is refused.
    auto length = [&](int dflt) {
      if (!accept_punct("(")) return dflt;
      const int n = number("length");
      expect_punct(")");
      if (n < 1 || n > kMaxCharLength) throw Refused("the length of " + c.name + " must be 1 to 65535");
      return n;
    };
    if (t == "CHAR" || t == "CHARACTER") {
      if (accept_keyword("VARYING")) {
        c.type = SQLT_VARCHAR;
        c.length = length(1);
      } else {
        c.type = SQLT_CHAR;
        c.length = length(1);
      }
      // Only the display width is capped at 60: CHAR(100) keeps length 100 and gets the format
      // 60L.
      c.format = std::to_string(std::min(c.length, 60)) + "L";
    } else if (t == "VARCHAR") {
      c.type = SQLT_VARCHAR;
      c.length = length(254);
      c.format = std::to_string(std::min(c.length, 60)) + "T";
    } else if (t == "INT" || t == "INTEGER") {
      c.type = SQLT_INT;
      c.format = "10R";
    } else if (t == "SMALLINT") {
      c.type = SQLT_SMALLINT;
      c.format = "6R";
    } else if (t == "DEC" || t == "DECIMAL" || t == "NUMERIC") {
      c.type = t == "NUMERIC" ? SQLT_NUMERIC : SQLT_DECIMAL;
      c.length = 9;
      if (accept_punct("(")) {
        c.length = number("precision");
        if (accept_punct(",")) c.scale = number("scale");
        expect_punct(")");
      }
      // A scale can only follow a precision, so DECIMAL(5,7) is refused for a scale above its
      // precision, while DECIMAL alone has precision 9.
      if (c.length < 1 || c.length > kMaxPrecision || c.scale > c.length)
        throw Refused("the precision and scale of " + c.name + " must satisfy 0 <= scale <= precision <= 38");
      const std::string s = std::to_string(c.scale);
      // The scale is written twice in the code: DECIMAL(9,2) gets MD22 and, two places wider than
      // its precision, the format 11R.
      c.conv = c.scale > 0 ? "MD" + s + s : "MD0";
      c.format = std::to_string(c.length + 2) + "R";
    } else if (t == "FLOAT" || t == "REAL" || t == "DOUBLE") {
      if (t == "DOUBLE") expect_keyword("PRECISION");
      c.type = t == "FLOAT" ? SQLT_FLOAT : t == "REAL" ? SQLT_REAL : SQLT_DOUBLE;
      c.format = "15R";
    } else if (t == "DATE") {
      c.type = SQLT_DATE;
      c.conv = "D2-";
      c.format = "10R";
    } else if (t == "TIME") {
      c.type = SQLT_TIME;
      c.conv = "MTS";
      c.format = "8R";
    } else {
      throw Refused("the data type of " + c.name + " is missing or not known: \"" + t + "\"");
    }
  }

  void column(Statement &st) {
    Column c;
    c.name = name("column name");
    data_type(c);
    // Options may come in any order, and the loop ends at the first token that starts none of
    // them, normally a comma or the closing parenthesis. Where options contradict each other, such
    // as MULTIVALUED and SINGLEVALUED, the last one holds.
    for (;;) {
      if (accept_keyword("NOT")) {
        expect_keyword("NULL");
        c.not_null = true;
      } else if (accept_keyword("UNIQUE")) {
        c.unique = true;
      } else if (accept_keyword("PRIMARY")) {
        expect_keyword("KEY");
        c.primary_key = true;
      } else if (accept_keyword("MULTIVALUED")) {
        c.multivalued = true;
      } else if (accept_keyword("SINGLEVALUED")) {
        c.multivalued = false;
      } else if (accept_keyword("DEFAULT")) {
        const Token t = next();
        if (t.kind != Token::Kind::Literal && t.kind != Token::Kind::Number)
          throw Refused("DEFAULT of " + c.name + " must be a literal or a number");
        // Only the text is kept, so DEFAULT 5 and DEFAULT '5' store the same value. A negative or
        // fractional default has to be quoted, as in '-1', because neither reads as a single
        // Number token.
        c.default_literal = t.text;
      } else if (accept_keyword("CONV")) {
        const Token t = next();
        if (t.kind != Token::Kind::Literal) throw Refused("CONV of " + c.name + " must be a quoted code");
        c.conv = t.text;
      } else if (accept_keyword("FMT")) {
        const Token t = next();
        if (t.kind != Token::Kind::Literal) throw Refused("FMT of " + c.name + " must be a quoted format");
        c.format = t.text;
      } else if (accept_keyword("CHECK")) {
        st.checks.push_back({"", parenthesised_text()});
      } else if (is_keyword("REFERENCES")) {
        // A column's REFERENCES becomes an unnamed foreign key of one column, so it goes through
        // the same checks as a FOREIGN KEY clause.
        ForeignKey fk;
        fk.columns = {c.name};
        references(fk);
        st.foreign_keys.push_back(fk);
      } else {
        break;
      }
    }
    st.columns.push_back(c);
  }

  // The comparison is exact, so QTY and qty are different columns. The pointer leads into
  // st.columns and holds only while that vector is not changed.
  const Column *find(const Statement &st, const std::string &n) const {
    for (const Column &c : st.columns)
      if (c.name == n) return &c;
    return nullptr;
  }

  // The set is new for each call, so a name may recur in different lists but not within one.
  void check_names(const Statement &st, const std::vector<std::string> &names, const char *what) const {
    std::set<std::string> seen;
    for (const std::string &n : names) {
      if (find(st, n) == nullptr) throw Refused(std::string(what) + " " + n + " is not a column of " + st.name);
      if (!seen.insert(n).second) throw Refused(std::string(what) + " " + n + " is named twice");
    }
  }

  void check(Statement &st) {
    if (st.kind != Statement::Kind::CreateTable) return;
    std::set<std::string> names;
    for (const Column &c : st.columns)
      if (!names.insert(c.name).second) throw Refused("the column " + c.name + " is defined twice");
    if (st.columns.empty()) throw Refused("the table " + st.name + " has no columns");
    // A PRIMARY KEY written on a column is moved into st.primary_key, so the later steps have one
    // place to look. A second marked column, or a table-level key beside it, finds the list
    // already filled and is refused.
    for (const Column &c : st.columns)
      if (c.primary_key) {
        if (!st.primary_key.empty()) throw Refused("the table has two primary keys");
        st.primary_key = {c.name};
      }
    if (st.primary_key.empty()) throw Refused("the table " + st.name + " has no PRIMARY KEY");
    check_names(st, st.primary_key, "the key column");
    for (Column &c : st.columns)
      if (std::find(st.primary_key.begin(), st.primary_key.end(), c.name) != st.primary_key.end()) {
        if (c.multivalued) throw Refused("the key column " + c.name + " cannot be multivalued");
        // Key columns become NOT NULL even when the statement does not say so.
        c.not_null = true;
      }
    for (const Unique &u : st.unique)
      check_names(st, u.columns, "the unique column");
    for (const ForeignKey &fk : st.foreign_keys) {
      check_names(st, fk.columns, "the referencing column");
      if (!fk.other.empty() && fk.other.size() != fk.columns.size())
        throw Refused("FOREIGN KEY (" + fk.columns.front() + " ...) and its REFERENCES list differ in length");
    }
    // Declared outside the loop so that it spans all associations of the table: a column may
    // belong to one at most.
    std::set<std::string> in_assoc;
    for (const Association &a : st.associations) {
      check_names(st, a.columns, "the association column");
      for (const std::string &k : a.key)
        if (std::find(a.columns.begin(), a.columns.end(), k) == a.columns.end())
          throw Refused("the association key " + k + " is not a column of the association " + a.name);
      for (const std::string &n : a.columns) {
        // The result of find can be used without a null test only because check_names has already
        // refused unknown names; the two steps must stay in this order.
        if (!find(st, n)->multivalued) throw Refused("the association column " + n + " must be MULTIVALUED");
        if (!in_assoc.insert(n).second) throw Refused("the column " + n + " is in two associations");
      }
      if (find(st, a.name) != nullptr) throw Refused("the association " + a.name + " has the name of a column");
    }
  }
};

} // namespace

// Reader keeps a reference to text, so it is built and used up within this one expression and must
// not outlive the call.
Statement parse_statement(const std::string &text) {
  return Reader(text).statement();
}

} // namespace velmora::sdml
