// Views as the SQL catalog keeps them.
//
// CREATE VIEW has the engine compile the view's query: the home's kqsh runs
// the compile-view sentence "CVIEW option INTO path query" in the account
// (option "WiThChEcK" for WITH CHECK OPTION), which writes one line of
// compiled-view text into a file of a fresh folder inside the temporary
// directory. That text lists the view's columns (name, type, attributes and,
// for an updatable view, "FOR 'v-f-b'": view column v shows base column b of
// FROM entry f), the PRIMARY KEY of a view that shows its base table's whole
// key, the FROM entries and the associations.
//
// From it the view is made:
// - its file, of type 41, holding the view's table descriptor: the columns
//   (key columns first), and the view part in the table-options section: the
//   option word (check, local, updatable, symmetric), the query text, the
//   underlying tables (schema, text mark, table, separated by value marks)
//   and the column map (the "v-f-b" items, blank-separated);
// - its dictionary "D_<name>": a D item per data column in view-row order,
//   the key column as field 0 (or "@KEY" listing the key columns), "@ID"
//   and the "@" phrase;
// - the VOC pointer and the catalog entry ("VIEW") in KQ_TABLES.
#include "sql_views.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <map>
#include <vector>

#include "catalog_io.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"
#include "velmora/filecreate.h"
#include "velmora/kqconfig.h"
#include "velmora/kqprocess.h"
#include "velmora/le_coding.h"
#include "velmora/query_catalog.h"
#include "velmora/sql_views.h"
#include "velmora/sqlinfo.h"

// Reads CREATE VIEW and DROP VIEW statements and carries them out in the account folder. Parsing
// is separate from doing: parse_view_statement touches no files and returns nothing for a
// statement that is not about a view, which main then gives to the table parser, while create_view
// and drop_view need the engine attached and the VOC open. To create, the query goes through
// compile, read_compiled and CompiledReader into a CompiledView, from which the descriptor is
// built in memory before a file is made in the account. The descriptor, the dictionary, the
// catalog entry and the VOC pointer follow in that order. Failures travel as Refused, which main
// prints.
extern char **environ;

namespace velmora::sdml {
namespace {

// The table-options section of a table descriptor: its offset and length
// words, and the offsets of the two sections after it.
constexpr uint32_t kOptionsAtWord = 192, kOptionsLengthWord = 196, kTriggersAtWord = 204,
                   kReservedAtWord = 212;
constexpr int kViewFileType = 41;
// do_mkdb makes the view's file as an ordinary hashed file of type 18; mark_view_file turns it
// into type 41 once the descriptor is stored.
constexpr int kViewModulus = 1, kDictType = 19, kDictModulus = 1, kHashedType = 18;
// The two default flags carry the same numbers, 3 and 2, that CompiledColumn::default_kind uses,
// shifted to their place in a column's flags.
constexpr uint32_t kLiteralDefault = 3u << SICA_COL_DEFAULT_SHIFT;
constexpr uint32_t kSystemDefault = 2u << SICA_COL_DEFAULT_SHIFT;
// The blank at the end belongs to the prefix: read_compiled takes the option word from the
// character right after it.
constexpr const char *kCompiledPrefix = "COMPILED VIEW ";

// The cast to unsigned char is needed because toupper is undefined for negative values, which a
// plain char above 127 can have.
std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Compares without regard to case, but only the word is raised to capitals, so the keyword must be
// passed in capitals or it cannot match.
bool is_word(const std::string &w, const char *k) {
  return upper(w) == k;
}

// ---------------------------------------------------------------------
// The statement.

// The words of the statement with their places in the text, so that the
// query is kept as written.
struct Word {
  std::string text;
  // Byte offset of the word's first character in the statement; parse_view_statement cuts the
  // query out of the text with it.
  size_t at;
};

// Splits at blanks and also at ";" and "(", so "DROP VIEW V;" gives DROP, VIEW, V and ";". Quotes
// are not followed: a quoted string with a blank in it becomes several words. That does not alter
// the query, which is cut from the original text by offsets and not put together again from the
// words.
std::vector<Word> words_of(const std::string &text) {
  std::vector<Word> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i])))
      ++i;
    if (i >= text.size()) break;
    const size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i])) && text[i] != ';' && text[i] != '(')
      ++i;
    // Without this step a ";" or "(" would give an empty word and the loop would stand still.
    if (i == start) ++i; // a ";" or "(" is a word of its own
    out.push_back({text.substr(start, i - start), start});
  }
  return out;
}

// Accepts 1 to 200 characters, letters, digits and "_ . # $ %", with no digit in front. A "/" is
// refused, which matters because the name becomes a file name in the account folder.
bool valid_name(const std::string &n) {
  if (n.empty() || n.size() > 200 || std::isdigit(static_cast<unsigned char>(n[0]))) return false;
  return std::all_of(n.begin(), n.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '_' || c == '.' || c == '#' || c == '$' || c == '%';
  });
}

// ---------------------------------------------------------------------
// The compiled-view text.

struct CompiledColumn {
  std::string name;
  int type = SQLT_VARCHAR, length = 0, scale = 0;
  bool not_null = false, unique = false, row_unique = false, multivalued = false, primary_key = false;
  int default_kind = 0; // 0 none, 2 system, 3 literal
  std::string default_text, conv, format;
  // For example '3-1-2' sets view_column 3, from 1 and base_column 2. A view_column of 0 marks a
  // column without the clause, which is why column() refuses numbers below 1.
  int view_column = 0, from = 0, base_column = 0; // the FOR clause; 0 when none
};

struct CompiledView {
  std::vector<CompiledColumn> columns;
  std::vector<std::string> primary_key;
  // Kept in the order the compiled text lists them, because the column map refers to FROM entries
  // by number.
  std::vector<std::string> from;                    // the FROM entries' table names
  std::map<std::string, std::string> assoc_of;      // member name -> association
  std::vector<std::pair<std::string, std::vector<std::string>>> assocs;
};

// Name is text in double quotes and Literal text in single quotes, both stored without the quotes.
// Keeping them apart from Word lets a column be called "FROM" or "PRIMARY" without being taken for
// a keyword, as keyword() matches only Word tokens.
struct Tok {
  enum class Kind { Word, Name, Literal, Punct, End } kind = Kind::End;
  std::string text;
};

// Cuts the compiled text into tokens and closes the list with an End token, so the list is not
// empty even for empty text; CompiledReader::peek and next rely on that.
std::vector<Tok> compiled_tokens(const std::string &text) {
  std::vector<Tok> out;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (c == '"' || c == '\'') {
      std::string t;
      size_t j = i + 1;
      for (; j < text.size(); ++j) {
        if (text[j] == c) {
          // A doubled quote inside a quoted text stands for one quote: 'IT''S' becomes IT'S. A
          // single one ends the text.
          if (j + 1 < text.size() && text[j + 1] == c) {
            t += c;
            ++j;
            continue;
          }
          break;
        }
        t += text[j];
      }
      if (j >= text.size()) throw Refused("the compiled view has an unclosed quote");
      out.push_back({c == '"' ? Tok::Kind::Name : Tok::Kind::Literal, t});
      i = j + 1;
    } else if (c == '(' || c == ')' || c == ',') {
      out.push_back({Tok::Kind::Punct, std::string(1, c)});
      ++i;
    } else {
      size_t j = i;
      while (j < text.size() && !std::isspace(static_cast<unsigned char>(text[j])) && text[j] != '(' &&
             text[j] != ')' && text[j] != ',' && text[j] != '"' && text[j] != '\'')
        ++j;
      out.push_back({Tok::Kind::Word, text.substr(i, j - i)});
      i = j;
    }
  }
  out.push_back({Tok::Kind::End, ""});
  return out;
}

// A recursive-descent reader over the token list: read() takes the parenthesised list, item()
// picks the clause by its first token, and column() and type() read a column's details. The small
// helpers either consume what they match or leave the position alone, so alternatives can be tried
// one after another; bad() reports the token at which reading stopped.
class CompiledReader {
public:
  explicit CompiledReader(const std::string &text) : toks_(compiled_tokens(text)) {}

  CompiledView read() {
    CompiledView v;
    punct("(");
    do
      item(v);
    while (accept(","));
    punct(")");
    return v;
  }

private:
  std::vector<Tok> toks_;
  size_t at_ = 0;

  const Tok &peek() const { return toks_[std::min(at_, toks_.size() - 1)]; }
  // Does not step past the End token, so reading on at the end of a cut-off text yields End again
  // and leads to bad() instead of running off the vector.
  Tok next() {
    Tok t = peek();
    if (at_ < toks_.size() - 1) ++at_;
    return t;
  }
  [[noreturn]] void bad() const { throw Refused("the compiled view cannot be read at \"" + peek().text + "\""); }
  bool accept(const char *p) {
    if (peek().kind != Tok::Kind::Punct || peek().text != p) return false;
    next();
    return true;
  }
  void punct(const char *p) {
    if (!accept(p)) bad();
  }
  bool keyword(const char *k) {
    if (peek().kind != Tok::Kind::Word || !is_word(peek().text, k)) return false;
    next();
    return true;
  }
  std::string of_kind(Tok::Kind k) {
    if (peek().kind != k) bad();
    return next().text;
  }
  int number() {
    const std::string w = of_kind(Tok::Kind::Word);
    // At most nine digits are accepted, so the largest value, 999999999, fits an int and stoi
    // cannot overflow.
    if (w.empty() || w.size() > 9 || !std::all_of(w.begin(), w.end(), [](unsigned char c) { return std::isdigit(c); }))
      bad();
    return std::stoi(w);
  }
  // Reads a list such as ("A" KEY, "B"). The word KEY after a name is accepted and dropped, giving
  // A and B.
  std::vector<std::string> names() {
    std::vector<std::string> out;
    punct("(");
    do {
      out.push_back(of_kind(Tok::Kind::Name));
      keyword("KEY");
    } while (accept(","));
    punct(")");
    return out;
  }

  void item(CompiledView &v) {
    if (peek().kind == Tok::Kind::Name) {
      v.columns.push_back(column());
    } else if (keyword("PRIMARY")) {
      if (!keyword("KEY")) bad();
      v.primary_key = names();
    } else if (keyword("FROM")) {
      // Only the table name of a FROM entry is kept; its column list and its AS text are read to
      // get past them.
      v.from.push_back(of_kind(Tok::Kind::Name));
      names();
      if (keyword("AS")) of_kind(Tok::Kind::Literal);
    } else if (keyword("ASSOC")) {
      const std::string name = of_kind(Tok::Kind::Name);
      // The insert clause: INSERT LAST|FIRST|PRESERVING, or INSERT IN "m" BY xx.
      if (keyword("INSERT")) {
        if (keyword("IN")) {
          of_kind(Tok::Kind::Name);
          if (!keyword("BY")) bad();
        }
        of_kind(Tok::Kind::Word);
      }
      const std::vector<std::string> members = names();
      // Membership is recorded twice: by member, for the association of a single column, and as an
      // ordered list, for the association's phrase in the dictionary.
      for (const std::string &m : members)
        v.assoc_of[m] = name;
      v.assocs.emplace_back(name, members);
    } else {
      bad();
    }
  }

  void type(CompiledColumn &c) {
    const std::string t = upper(of_kind(Tok::Kind::Word));
    // A length in parentheses is optional for the types that use this helper: CHAR alone gives 1,
    // CHAR(10) gives 10, VARCHAR alone 254.
    auto length = [&](int dflt) {
      if (!accept("(")) return dflt;
      const int n = number();
      punct(")");
      return n;
    };
    static const std::map<std::string, int> plain = {{"INT", SQLT_INT},   {"SMALLINT", SQLT_SMALLINT},
                                                     {"REAL", SQLT_REAL}, {"DATE", SQLT_DATE},
                                                     {"TIME", SQLT_TIME}};
    if (auto p = plain.find(t); p != plain.end()) {
      c.type = p->second;
    } else if (t == "DOUBLE") {
      if (!keyword("PRECISION")) bad();
      c.type = SQLT_DOUBLE;
    } else if (t == "FLOAT") {
      c.type = SQLT_FLOAT;
      c.length = length(0);
    } else if (t == "CHAR" || t == "NCHAR" || t == "BIT") {
      c.type = t == "CHAR" ? SQLT_CHAR : t == "NCHAR" ? SQLT_NCHAR : SQLT_BIT;
      c.length = length(1);
    } else if (t == "VARCHAR" || t == "NVARCHAR") {
      c.type = t == "VARCHAR" ? SQLT_VARCHAR : SQLT_NVARCHAR;
      c.length = length(254);
    } else if (t == "VARBIT") {
      c.type = SQLT_VARBIT;
      c.length = length(2032);
    } else if (t == "DECIMAL" || t == "NUMERIC") {
      c.type = t == "DECIMAL" ? SQLT_DECIMAL : SQLT_NUMERIC;
      // DECIMAL and NUMERIC must carry both numbers: DECIMAL(9,2) gives length 9 and scale 2,
      // while DECIMAL(9) is refused.
      punct("(");
      c.length = number();
      punct(",");
      c.scale = number();
      punct(")");
    } else {
      bad();
    }
  }

  CompiledColumn column() {
    CompiledColumn c;
    c.name = of_kind(Tok::Kind::Name);
    type(c);
    // Attributes may come in any order. The first token that starts none of them ends the column
    // and is left unread for read(), which expects a comma or the closing parenthesis there.
    for (;;) {
      if (keyword("NOT")) {
        if (!keyword("NULL")) bad();
        c.not_null = true;
      } else if (keyword("PRIMARY")) {
        if (!keyword("KEY")) bad();
        c.primary_key = true;
      } else if (keyword("UNIQUE")) {
        c.unique = true;
      } else if (keyword("ROWUNIQUE")) {
        c.row_unique = true;
      } else if (keyword("MULTIVALUED")) {
        c.multivalued = true;
      } else if (keyword("DEFAULT")) {
        if (peek().kind == Tok::Kind::Literal) {
          c.default_kind = 3;
          c.default_text = next().text;
        } else {
          const std::string w = of_kind(Tok::Kind::Word);
          const std::string u = upper(w);
          // The four words whose value is worked out by the system become kind 2 and keep no text.
          // Any other bare word, such as the number in DEFAULT 0, is a literal of kind 3 with the
          // word as its text.
          c.default_kind = u == "USER" || u == "CURRENT_DATE" || u == "CURRENT_TIME" || u == "NEXT.AVAILABLE" ? 2 : 3;
          if (c.default_kind == 3) c.default_text = w;
        }
      } else if (keyword("CONV")) {
        c.conv = of_kind(Tok::Kind::Literal);
      } else if (keyword("FORMAT")) {
        c.format = of_kind(Tok::Kind::Literal);
      } else if (keyword("DISPLAYNAME")) {
        of_kind(Tok::Kind::Literal);
      } else if (keyword("FOR")) {
        const std::string m = of_kind(Tok::Kind::Literal);
        if (std::sscanf(m.c_str(), "%d-%d-%d", &c.view_column, &c.from, &c.base_column) != 3 || c.view_column < 1)
          throw Refused("the compiled view's column map item \"" + m + "\" cannot be read");
      } else {
        return c;
      }
    }
  }
};

// ---------------------------------------------------------------------
// The compile, through the engine.

// A fresh folder inside the temporary directory, removed on every way out.
struct WorkFolder {
  std::string path;
  WorkFolder() {
    std::string pattern = config_temp_dir() + "/sdmlXXXXXX";
    // mkdtemp overwrites the six X's in place, so it needs the string's own writable buffer;
    // afterwards the pattern is the folder's real path.
    if (::mkdtemp(pattern.data()) == nullptr) throw Refused("no work folder can be made in the temporary directory");
    path = pattern;
  }
  ~WorkFolder() {
    // The error code form of remove_all is used because this destructor also runs while a Refused
    // is on its way, where a second exception would end the process.
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  // A copy would own the same folder and remove it while the other object still uses it.
  WorkFolder(const WorkFolder &) = delete;
  WorkFolder &operator=(const WorkFolder &) = delete;
};

// Runs the home's kqsh in the account with the sentence's words; what it
// says (the compile's warnings) is passed on, without its opening line.
void run_engine_sentence(const std::vector<std::string> &words) {
  const std::string kqsh = home_file("bin/kqsh");
  std::vector<char *> argv;
  std::string program = "kqsh";
  argv.push_back(program.data());
  // posix_spawn wants pointers to writable characters. The copy supplies them and must neither
  // grow nor go away before the spawn, since argv points into its strings.
  std::vector<std::string> copy = words;
  for (std::string &w : copy)
    argv.push_back(w.data());
  argv.push_back(nullptr);
  int out[2];
  // With O_CLOEXEC the shell keeps only the duplicates made on its output and error streams, not
  // the two pipe ends themselves.
  if (::pipe2(out, O_CLOEXEC) != 0) throw Refused("the engine cannot be asked to compile the view");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, out[1], 2);
  // Standard input is /dev/null, so a shell that tries to read gets end of file at once and cannot
  // wait for, or eat, this process's input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // The shell is a session of its own: it leaves this process's group
  // (and so its per-process segment) to this process.
  nt_setpgrp();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, kqsh.c_str(), &actions, nullptr, argv.data(), environ);
  nt_resetpgrp();
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  if (rc != 0) {
    ::close(out[0]);
    throw Refused("the engine's shell " + kqsh + " cannot be started");
  }
  std::string said;
  char buf[4096];
  // The output is read to its end before waitpid: a shell with more to say than the pipe holds
  // would block on writing while this process waited for its exit. End of file can only come
  // because this process has closed its own write end by now. An interrupted read is repeated;
  // another error ends the reading with what has arrived.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    said.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  // The exit status is collected but does not decide anything: compile() judges the outcome by the
  // file the shell wrote.
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  size_t start = 0;
  while (start < said.size()) {
    size_t end = said.find('\n', start);
    if (end == std::string::npos) end = said.size();
    const std::string line = said.substr(start, end - start);
    if (line.rfind("kqsh: account ", 0) != 0 && !line.empty()) std::printf("%s\n", line.c_str());
    start = end + 1;
  }
  std::fflush(stdout);
}

// Returns the compiled text, read fully into memory before the work folder and the file in it
// disappear at the end of this function.
std::string compile(const ViewStatement &st) {
  WorkFolder work;
  const std::string path = work.path + "/VIEW.TXT";
  // The path is one quoted word of the sentence.
  run_engine_sentence({"CVIEW", st.check ? VIEW_CHECK_WORD : "NONE", "INTO", "\"" + path + "\"", st.query + ";"});
  std::FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) throw Refused("the engine wrote no compiled view");
  std::string text;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
    text.append(buf, n);
  std::fclose(f);
  // Line ends are stripped because read_compiled puts whatever follows FAILURE into its message.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
    text.pop_back();
  return text;
}

// Takes the line apart in the order prefix, option word, result. "COMPILED VIEW NONE SUCCESS
// (...)" yields the option NONE and hands the parenthesised list to CompiledReader; with FAILURE
// in place of SUCCESS, the number after it goes into the refusal.
CompiledView read_compiled(const std::string &text, std::string *option) {
  if (text.rfind(kCompiledPrefix, 0) != 0) throw Refused("the engine's compiled view cannot be read");
  const size_t word_end = text.find(' ', std::strlen(kCompiledPrefix));
  if (word_end == std::string::npos) throw Refused("the engine's compiled view cannot be read");
  *option = text.substr(std::strlen(kCompiledPrefix), word_end - std::strlen(kCompiledPrefix));
  const std::string rest = text.substr(word_end + 1);
  if (rest.rfind("FAILURE", 0) == 0) {
    std::string number = rest.substr(std::strlen("FAILURE"));
    number.erase(0, number.find_first_not_of(' '));
    throw Refused("the view's query cannot make a view (" + number + ")");
  }
  if (rest.rfind("SUCCESS ", 0) != 0) throw Refused("the engine's compiled view cannot be read");
  return CompiledReader(rest.substr(std::strlen("SUCCESS "))).read();
}

// ---------------------------------------------------------------------
// The view's file.

// The view part written into the descriptor's table-options section.
void set_view_part(SicaHolder &h, uint32_t options, const std::string &query, const std::string &tables,
                   const std::string &map) {
  // The part is a 4-byte little-endian option word followed by the query, the tables and the map,
  // each closed by a NUL byte, including an empty one, so that the three can be told apart by
  // position.
  std::string part(4, '\0');
  store_le32(reinterpret_cast<unsigned char *>(part.data()), options);
  part += query + '\0' + tables + '\0' + map + '\0';
  const SICA *old = h.rec;
  const uint32_t size = load_le32(old + kSicaSizeAt);
  // The section being replaced runs from its own offset up to the start of the triggers section.
  // What lies before and after it is copied unchanged.
  const uint32_t at = load_le32(old + kOptionsAtWord), end = load_le32(old + kTriggersAtWord);
  std::vector<unsigned char> out(old, old + at);
  out.insert(out.end(), part.begin(), part.end());
  out.insert(out.end(), old + end, old + size);
  // Everything behind the section moves by this amount. If the old section was 300 to 308 and the
  // part has 60 bytes, grow is 52 and the triggers offset becomes 360. The unsigned arithmetic
  // wraps, so adding it is also right when the new part is shorter.
  const auto grow = static_cast<uint32_t>(part.size()) - (end - at);
  for (uint32_t word : {kTriggersAtWord, kReservedAtWord, kSicaSizeAt})
    store_le32(out.data() + word, load_le32(out.data() + word) + grow);
  store_le32(out.data() + kOptionsLengthWord, static_cast<uint32_t>(part.size()));
  // The new record is complete before the old one is freed, as old still points into it. It comes
  // from KQmalloc because descriptors here are released with KQfree.
  auto *next = static_cast<SICA *>(KQmalloc(out.size()));
  std::memcpy(next, out.data(), out.size());
  KQfree(h.rec);
  h.rec = next;
}

// Makes the file's header say type 41.
void mark_view_file(const std::string &path) {
  OpenFile f(path, DBO_SQL_ANYWAY);
  if (!f.open()) throw Refused("the view file " + path + " cannot be opened");
  int offset = -1, size = -1, kind = 0;
  // The type field's place and width are asked of the header, since it may be 4 or 8 bytes wide;
  // another width is refused before a byte is written.
  if (filehdr_get_offsize(f.fd(), FH_TYPE, &offset, &size, &kind) != 0 || offset < 0 || (size != 4 && size != 8))
    throw Refused("the view file's header cannot be marked");
  unsigned char bytes[8] = {};
  if (size == 8)
    store_le64(bytes, kViewFileType);
  else
    store_le32(bytes, kViewFileType);
  if (::pwrite(f.fd()->fd_mf.mf_fd, bytes, static_cast<size_t>(size), offset) != size)
    throw Refused("the view file's header cannot be marked");
}

// Builds the fields D, position, conversion, name, format, M or S, and association, separated by
// field marks. Position 0 stands for the record id.
std::string d_item(int pos, const CompiledColumn &c, const std::string &assoc) {
  return std::string("D") + kFM + std::to_string(pos) + kFM + c.conv + kFM + c.name + kFM + c.format + kFM +
         (c.multivalued ? "M" : "S") + kFM + assoc;
}

} // namespace

// Returns nothing unless the second word is VIEW and the first is CREATE or DROP. Once both match,
// a mistake throws Refused, so a faulty view statement is not passed on to the table parser.
std::optional<ViewStatement> parse_view_statement(const std::string &text) {
  const std::vector<Word> w = words_of(text);
  if (w.size() < 2 || !is_word(w[1].text, "VIEW")) return std::nullopt;
  ViewStatement st;
  if (is_word(w[0].text, "DROP")) {
    st.kind = ViewStatement::Kind::Drop;
    if (w.size() < 3 || !valid_name(w[2].text)) throw Refused("a view name was expected after DROP VIEW");
    st.name = w[2].text;
    if (w.size() > 4 || (w.size() == 4 && w[3].text != ";"))
      throw Refused("unexpected \"" + w[3].text + "\" after the statement");
    return st;
  }
  if (!is_word(w[0].text, "CREATE")) return std::nullopt;
  if (w.size() < 3 || !valid_name(w[2].text)) throw Refused("a view name was expected after CREATE VIEW");
  st.name = w[2].text;
  if (w.size() < 5 || !is_word(w[3].text, "AS")) throw Refused("AS and the view's query were expected after " + st.name);
  // end is the index just past the query's last word. It moves back over a closing ";" and then
  // over the CHECK OPTION clause.
  size_t end = w.size();
  if (w[end - 1].text == ";") --end;
  // WITH [CASCADED | LOCAL] CHECK OPTION closes the statement.
  if (end >= 7 && is_word(w[end - 1].text, "OPTION") && is_word(w[end - 2].text, "CHECK")) {
    // In CREATE VIEW V AS SELECT A FROM T WITH LOCAL CHECK OPTION there are 12 words; with starts
    // at 9 (LOCAL), steps back to 8 (WITH), and end becomes 8. The query is then SELECT A FROM T.
    size_t with = end - 3;
    if (is_word(w[with].text, "LOCAL") || is_word(w[with].text, "CASCADED")) {
      st.local = is_word(w[with].text, "LOCAL");
      --with;
    }
    if (!is_word(w[with].text, "WITH")) throw Refused("WITH was expected before CHECK OPTION");
    st.check = true;
    end = with;
  }
  if (end <= 4) throw Refused("the view's query is missing");
  // If nothing was taken off the end, there is no word at end to give an offset, and the query
  // runs to the end of the text.
  const size_t stop = end < w.size() ? w[end].at : text.size();
  st.query = text.substr(w[4].at, stop - w[4].at);
  while (!st.query.empty() && std::isspace(static_cast<unsigned char>(st.query.back())))
    st.query.pop_back();
  if (!is_word(w[4].text, "SELECT")) throw Refused("the view's query must be a SELECT");
  return st;
}

void create_view(const ViewStatement &st) {
  const std::string schema = account_schema();
  if (schema.empty()) throw Refused("the account is not an SQL schema: CREATE SCHEMA first");
  if (read(&VOC, st.name, nullptr)) throw Refused("the name " + st.name + " is already in the VOC");
  const std::string dict_name = "D_" + st.name;
  if (std::filesystem::exists(st.name) || std::filesystem::exists(dict_name))
    throw Refused("a file named " + st.name + " or " + dict_name + " is already in the account");

  std::string option;
  // The query is compiled before anything is made in the account, so a query the engine rejects
  // leaves no files or entries behind.
  const CompiledView v = read_compiled(compile(st), &option);
  if (v.columns.empty()) throw Refused("the view shows no columns");

  // Key columns (a FOR number of 30000 or more) in key order; every other
  // column is a data column, numbered in the order shown.
  std::vector<const CompiledColumn *> keys, data;
  for (const CompiledColumn &c : v.columns) {
    if (c.view_column >= VIEW_KEY_BASE)
      keys.push_back(&c);
    else
      data.push_back(&c);
  }
  std::sort(keys.begin(), keys.end(),
            [](const CompiledColumn *a, const CompiledColumn *b) { return a->view_column < b->view_column; });
  uint32_t options = 0;
  std::vector<std::string> map;
  // Columns without a FOR clause have no base column and are left out. A single mapped column is
  // enough to make the view updatable, and a single key column to set the symmetric option.
  for (const CompiledColumn &c : v.columns)
    if (c.view_column > 0) map.push_back(std::to_string(c.view_column) + "-" + std::to_string(c.from) + "-" +
                                         std::to_string(c.base_column));
  if (!map.empty()) options |= VIEWOPT_UPDATABLE;
  if (!keys.empty()) options |= VIEWOPT_SYMMETRIC;
  if (st.check) options |= VIEWOPT_CHECK;
  if (st.check && st.local) options |= VIEWOPT_LOCAL;
  std::vector<std::string> tables;
  for (const std::string &t : v.from)
    tables.push_back(schema + kTM + t);

  SicaHolder h;
  h.rec = DBcreate_sica(DBget_auth_id(), schema.c_str(), st.name.c_str());
  if (SICA_RC(h.rec) != 1) throw Refused("the view's descriptor could not be made");
  // The sicacol holds plain pointers into strings owned by v, so nothing is copied here. A system
  // default sets only its flag and passes no text.
  auto add_column = [&](const CompiledColumn &c, bool key) {
    const auto a = v.assoc_of.find(c.name);
    sicacol col{};
    col.name = const_cast<char *>(c.name.c_str());
    col.conv = const_cast<char *>(c.conv.c_str());
    col.format = const_cast<char *>(c.format.c_str());
    col.deflt = c.default_kind == 3 ? const_cast<char *>(c.default_text.c_str()) : nullptr;
    col.assoc = a != v.assoc_of.end() ? const_cast<char *>(a->second.c_str()) : nullptr;
    col.flags = (c.multivalued ? SICA_COL_MULTI : 0) | (c.not_null ? SICA_COL_NOTNULL : 0) |
                (c.unique ? SICA_COL_UNIQUE : 0) | (c.row_unique ? SICA_COL_ROWUNIQUE : 0) |
                (key ? SICA_COL_KEY : 0) |
                (c.default_kind == 3 ? kLiteralDefault : c.default_kind == 2 ? kSystemDefault : 0);
    col.type = static_cast<uint16_t>(c.type);
    // A DECIMAL or NUMERIC column's length word holds its scale, as the
    // base tables' do.
    const bool scaled = c.type == SQLT_DECIMAL || c.type == SQLT_NUMERIC;
    // DECIMAL(9,2) therefore stores 2, while CHAR(10) stores 10.
    col.length = static_cast<uint16_t>(scaled ? c.scale : c.length);
    edited(h.rec, DBadd_sica_column(h.rec, &col), "the column " + c.name);
  };
  for (const CompiledColumn *c : keys)
    add_column(*c, true);
  for (const CompiledColumn *c : data)
    add_column(*c, false);
  // The view part goes in after the last column, when the record's sections have reached their
  // final places.
  set_view_part(h, options, st.query, join(tables, kVM), join(map, ' '));

  if (do_mkdb(st.name.c_str(), kHashedType, kViewModulus, 0, 1, 20, 50, 80, 800, 0, nullptr, 0, kFilePermission,
              0) != 0)
    throw Refused("the file " + st.name + " could not be made");
  // From here a throw removes the files again, which is why a failure to make the dictionary just
  // below needs no cleanup of its own.
  NewFiles undo({st.name, dict_name});
  if (do_mkdb(dict_name.c_str(), kDictType, kDictModulus, 0, 2, 0, 0, 0, 0, 0, nullptr, 0, kFilePermission, 0) != 0)
    throw Refused("the dictionary " + dict_name + " could not be made");
  {
    OpenFile file(st.name, DBO_SQL_ANYWAY);
    if (!file.open()) throw Refused("the new file " + st.name + " cannot be opened");
    store_descriptor(file.fd(), h.rec, false);
  }
  mark_view_file(st.name);

  {
    OpenFile dict(dict_name);
    if (!dict.open()) throw Refused("the dictionary " + dict_name + " cannot be opened");
    std::vector<std::string> data_names, key_names;
    for (size_t i = 0; i < data.size(); ++i) {
      const auto a = v.assoc_of.find(data[i]->name);
      // Numbering follows the data columns only: for a view showing key K, then A and B, A is
      // field 1, B field 2, and K is written separately as field 0.
      write(dict.fd(), data[i]->name, d_item(static_cast<int>(i + 1), *data[i], a != v.assoc_of.end() ? a->second : ""));
      data_names.push_back(data[i]->name);
    }
    for (const CompiledColumn *k : keys)
      key_names.push_back(k->name);
    if (keys.size() == 1) write(dict.fd(), keys[0]->name, d_item(0, *keys[0], ""));
    if (keys.size() > 1) write(dict.fd(), "@KEY", std::string("PH") + kFM + join(key_names, ' '));
    // Stands in for the key column in "@ID" when the view has no key column or several, as no
    // single column then describes the record id.
    CompiledColumn id;
    id.name = "@ID";
    id.format = "10L";
    write(dict.fd(), "@ID", d_item(0, keys.size() == 1 ? *keys[0] : id, ""));
    write(dict.fd(), "@", std::string("PH") + kFM + join(data_names, ' '));
    for (const auto &[name, members] : v.assocs)
      write(dict.fd(), name, std::string("PH") + kFM + join(members, ' '));
  }

  const std::string here = cwd();
  OpenFile catalog(catalog_table("KQ_TABLES"));
  if (!catalog.open()) throw Refused("the catalog table KQ_TABLES cannot be opened");
  // Fields 4 and 5 stay empty so that the full paths of the file and the dictionary land in fields
  // 6 and 7, as for tables.
  write(catalog.fd(), schema + kTM + st.name,
        std::to_string(DBget_auth_id()) + kFM + "VIEW" + kFM + st.name + kFM + kFM + kFM + here + "/" + st.name + kFM + here + "/" +
            dict_name);
  // The VOC pointer comes last, so the name appears there only when the files and the catalog
  // entry exist. After it, undo is told to leave the files alone.
  write(&VOC, st.name, std::string("F") + kFM + st.name + kFM + dict_name);
  undo.done = true;
}

void drop_view(const ViewStatement &st) {
  std::string voc;
  if (!read(&VOC, st.name, &voc)) throw Refused("the view " + st.name + " is not in the VOC");
  if (field(voc, 1).empty() || std::toupper(static_cast<unsigned char>(field(voc, 1)[0])) != 'F')
    throw Refused(st.name + " is not a file");
  const std::string data_path = field(voc, 2), dict_path = field(voc, 3);
  {
    OpenFile file(data_path, DBO_SQL_ANYWAY | DBO_ALLOW_T41);
    // Checked before the first deletion: a file of another type, such as a table's, is refused
    // here and keeps its entries and files.
    if (!file.open() || file.fd()->fd_type != kViewFileType) throw Refused(st.name + " is not a view");
  }
  const std::string schema = account_schema();
  if (!schema.empty()) {
    OpenFile catalog(catalog_table("KQ_TABLES"));
    if (catalog.open()) DBdelete(catalog.fd(), view(schema + kTM + st.name), 0);
  }
  DBdelete(&VOC, view(st.name), 0);
  std::error_code ec;
  // Only paths without a "/" are removed. A pointer to V deletes V in this account, while one to
  // ../OTHER/V loses just its VOC and catalog entries. Errors from the removal are not reported,
  // as the entries are already gone.
  for (const std::string &p : {data_path, dict_path})
    if (!p.empty() && p.find('/') == std::string::npos && p != "." && p != "..") std::filesystem::remove_all(p, ec);
}

} // namespace velmora::sdml
