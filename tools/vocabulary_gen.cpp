// vocabgen: makes the words of the languages from their tables.
//
//   vocabgen grammar KEYWORDS GRAMMAR-IN GRAMMAR-OUT
//       the grammar with its token declarations: the line of GRAMMAR-IN that
//       holds "@tokens" becomes one %token line per token of KEYWORDS, by
//       number
//   vocabgen lexer KEYWORDS HEADER-OUT
//       the lexer's look-up of the query verbs: the word in field 2 of a
//       query verb's record and the verb's token
//   vocabgen verbs VERBS ROWS-OUT
//       the rows of the internal verb table, in the order of VERBS
//   vocabgen template KEYWORDS VERBS RECORDS TEMPLATE-OUT [--check]
//       a new account's VOC: the records of RECORDS, where the line
//       "@keywords" becomes the keyword records (type K) of KEYWORDS and the
//       line "@verbs" the verb records of VERBS (each verb's own record,
//       then the records of its other names); with --check nothing is
//       written and the status is 1 when TEMPLATE-OUT differs from what
//       would be written (a generated file edited by hand)
//
// KEYWORDS holds one keyword a line, tab-separated: the word (its VOC record
// id; "-" for a token the lexer makes itself, of record type "-": the word
// "-" is also the minus sign's keyword), the grammar's token ("-" for a
// keyword the grammar does not read), the token number (field 2 of the
// keyword's VOC record), the VOC record type (K a keyword record, V a verb
// whose record names the word in field 2, "-" none) and the category.
// VERBS holds one internal verb a line: its name, handler, calling form
// (sentence, argv or handback), the fewest and the most words it takes after
// its name ("*" no bound), a leading option word not counted ("-" none), the
// refusal of a count out of bounds ("-" none: only for 0 and "*"; else
// "message" or "warning", the message's name without KQMSG_, the return code
// and optionally its argument: verb, or a text in double quotes), fields 4
// and 5 of its record ("-" empty) and the other ids of records that name it
// ("-" none, else space-separated). Lines
// that begin with "# " (the keyword "#" is followed by a tab) and empty
// lines are skipped. Token numbers are stored
// data: a token has one number and a number one token.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Keyword {
  std::string word, token, type, category;
  int number = 0;
  int line = 0;
};

[[noreturn]] void fail(const std::string &text) {
  std::fprintf(stderr, "vocabgen: %s\n", text.c_str());
  std::exit(2);
}

std::string read_text(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) fail("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<std::string> lines_of(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    lines.push_back(line);
  return lines;
}

std::vector<std::string> split_tabs(const std::string &line) {
  std::vector<std::string> fields;
  size_t start = 0;
  for (;;) {
    const size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

bool is_number(const std::string &s) {
  return !s.empty() && s.size() < 6 &&
         std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::vector<Keyword> read_keywords(const std::string &path) {
  std::vector<Keyword> rows;
  std::map<std::string, int> number_of_token;
  std::map<int, std::string> token_of_number;
  std::map<std::string, int> keyword_line;
  int n = 0;
  for (const std::string &line : lines_of(read_text(path))) {
    ++n;
    if (line.empty() || line == "#" || line.rfind("# ", 0) == 0) continue;
    const std::vector<std::string> f = split_tabs(line);
    const std::string where = path + ":" + std::to_string(n) + ": ";
    if (f.size() != 5) fail(where + "a keyword has five fields");
    if (!is_number(f[2])) fail(where + "the token number is not a number");
    Keyword k{f[0], f[1], f[3], f[4], std::stoi(f[2]), n};
    if (k.type != "K" && k.type != "V" && k.type != "-") fail(where + "the record type is K, V or -");
    if (k.type != "-" && k.word.empty()) fail(where + "a keyword record needs its word");
    if (k.type == "V" && k.token == "-") fail(where + "a query verb needs its token");
    if (k.type == "K" && !keyword_line.emplace(k.word, n).second)
      fail(where + "keyword " + k.word + " is listed twice");
    if (k.token != "-") {
      auto [t, new_token] = number_of_token.emplace(k.token, k.number);
      if (!new_token && t->second != k.number) fail(where + "token " + k.token + " has two numbers");
      auto [u, new_number] = token_of_number.emplace(k.number, k.token);
      if (!new_number && u->second != k.token) fail(where + "number " + f[2] + " has two tokens");
    }
    rows.push_back(k);
  }
  return rows;
}

struct Verb {
  std::string name, handler, form, field4, field5;
  std::vector<std::string> names;
  int least = 0, most = -1; // most -1: no bound
  std::string lead;         // empty: none
  // The refusal (empty kind: none): message or warning, the message's name,
  // the return code, and the argument (empty, "verb" or a quoted text).
  std::string refusal_kind, refusal_name, refusal_argument;
  int refusal_result = 0;
};

bool is_count(const std::string &s) {
  return is_number(s) && s.size() < 4;
}

bool is_result(const std::string &s) {
  return is_number(s[0] == '-' ? s.substr(1) : s);
}

// The refusal column: kind, name, result and the optional argument.
void read_refusal(const std::string &text, const std::string &where, Verb &v) {
  if (text == "-") {
    if (v.least != 0 || v.most != -1) fail(where + "a verb with a bounded word count needs its refusal");
    return;
  }
  std::istringstream in(text);
  in >> v.refusal_kind >> v.refusal_name;
  std::string result;
  in >> result;
  if (v.refusal_kind != "message" && v.refusal_kind != "warning") fail(where + "a refusal is a message or a warning");
  if (v.refusal_name.empty() ||
      !std::all_of(v.refusal_name.begin(), v.refusal_name.end(),
                   [](char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; }))
    fail(where + "the refusal's message is named by capitals, digits and \"_\"");
  if (!is_result(result)) fail(where + "the refusal's return code is not a number");
  v.refusal_result = std::stoi(result);
  std::string rest;
  std::getline(in, rest);
  rest.erase(0, rest.find_first_not_of(' '));
  if (!rest.empty() && rest != "verb" &&
      (rest.size() < 2 || rest.front() != '"' || rest.back() != '"' ||
       rest.find_first_of("\"\\", 1) != rest.size() - 1))
    fail(where + "the refusal's argument is verb or a text in double quotes");
  v.refusal_argument = rest;
}

std::vector<Verb> read_verbs(const std::string &path) {
  std::vector<Verb> verbs;
  std::map<std::string, int> seen;
  int n = 0;
  for (const std::string &line : lines_of(read_text(path))) {
    ++n;
    if (line.empty() || line[0] == '#') continue;
    const std::vector<std::string> f = split_tabs(line);
    const std::string where = path + ":" + std::to_string(n) + ": ";
    if (f.size() != 10) fail(where + "a verb has ten fields");
    if (f[2] != "sentence" && f[2] != "argv" && f[2] != "handback")
      fail(where + "the form is sentence, argv or handback");
    Verb v;
    v.name = f[0];
    v.handler = f[1];
    v.form = f[2];
    v.field4 = f[7] == "-" ? "" : f[7];
    v.field5 = f[8] == "-" ? "" : f[8];
    if (!is_count(f[3]) || (f[4] != "*" && !is_count(f[4])))
      fail(where + "the word counts are numbers (the most may be \"*\")");
    v.least = std::stoi(f[3]);
    v.most = f[4] == "*" ? -1 : std::stoi(f[4]);
    if (v.most != -1 && v.most < v.least) fail(where + "the most words are fewer than the least");
    if (f[5] != "-") {
      if (f[5].find_first_of(" \"\\") != std::string::npos) fail(where + "the lead word is one plain word");
      v.lead = f[5];
    }
    read_refusal(f[6], where, v);
    if (f[9] != "-") {
      std::istringstream names(f[9]);
      for (std::string name; names >> name;)
        v.names.push_back(name);
    }
    if (!seen.emplace(v.name, n).second) fail(where + "verb " + v.name + " is listed twice");
    verbs.push_back(v);
  }
  return verbs;
}

// A verb's record: id, V, the verb's name, I, then fields 4 and 5 when set.
std::string verb_record(const std::string &id, const Verb &v) {
  std::string line = id + "\tV\t" + v.name + "\tI";
  if (!v.field4.empty() || !v.field5.empty()) line += "\t" + v.field4;
  if (!v.field5.empty()) line += "\t" + v.field5;
  return line + "\n";
}

// The arity of a row: any_count(), or counts(least, most, lead, refusal).
std::string arity_of(const Verb &v) {
  if (v.refusal_kind.empty()) return "any_count()";
  std::string refusal = "refuse(RefusalKind::" + std::string(v.refusal_kind == "message" ? "Message" : "Warning") +
                        ", KQMSG_" + v.refusal_name + ", " + std::to_string(v.refusal_result);
  if (v.refusal_argument == "verb")
    refusal += ", RefusalArgument::VerbWord";
  else if (!v.refusal_argument.empty())
    refusal += ", RefusalArgument::Text, " + v.refusal_argument;
  refusal += ")";
  return "counts(" + std::to_string(v.least) + ", " + (v.most == -1 ? "kNoMostWords" : std::to_string(v.most)) +
         ", " + (v.lead.empty() ? "nullptr" : "\"" + v.lead + "\"") + ", " + refusal + ")";
}

std::string make_verb_rows(const std::vector<Verb> &verbs) {
  std::string out = "// Made by the build from command/verbs.tsv: the rows of the internal verb\n"
                    "// table, VERB(name, calling form, handler member, handler, arity).\n";
  for (const Verb &v : verbs) {
    const char *form = v.form == "argv"       ? "KQ_VERB_ARGV, argv"
                       : v.form == "handback" ? "KQ_VERB_HANDBACK, handback"
                                              : "KQ_VERB_NONE, none";
    out += "VERB(\"" + v.name + "\", " + form + ", " + v.handler + ", " + arity_of(v) + "),\n";
  }
  return out;
}

// The tokens by number, each once.
std::map<int, std::string> tokens_of(const std::vector<Keyword> &rows) {
  std::map<int, std::string> tokens;
  for (const Keyword &k : rows)
    if (k.token != "-") tokens.emplace(k.number, k.token);
  return tokens;
}

// A token name that is no C identifier (NO.WARN) is declared by an
// identifier with "_" for each "." and the name as its alias.
std::string token_line(const std::string &name, int number) {
  std::string id = name;
  std::replace(id.begin(), id.end(), '.', '_');
  std::string line = "%token " + id + " " + std::to_string(number);
  if (id != name) line += " \"" + name + "\"";
  return line + "\n";
}

std::string make_grammar(const std::vector<Keyword> &rows, const std::string &grammar_path) {
  std::string out;
  int markers = 0;
  for (const std::string &line : lines_of(read_text(grammar_path))) {
    if (line.find("@tokens") == std::string::npos) {
      out += line + "\n";
      continue;
    }
    ++markers;
    for (const auto &[number, name] : tokens_of(rows))
      out += token_line(name, number);
  }
  if (markers != 1) fail(grammar_path + ": the grammar has one \"@tokens\" line");
  return out;
}

std::string make_lexer_header(const std::vector<Keyword> &rows) {
  std::string out = "// Made by the build from query/front/keywords.tsv: the query verbs by the word\n"
                    "// in field 2 of their verb record, with their tokens.\n"
                    "#pragma once\n\n"
                    "namespace velmora::query::lex {\n\n"
                    "struct VerbToken {\n"
                    "  const char *word;\n"
                    "  int token;\n"
                    "};\n\n"
                    "inline constexpr VerbToken kVerbTokens[] = {\n";
  for (const Keyword &k : rows)
    if (k.type == "V") out += "    {\"" + k.word + "\", " + std::to_string(k.number) + "},\n";
  out += "};\n\n} // namespace velmora::query::lex\n";
  return out;
}

std::string make_template(const std::vector<Keyword> &rows, const std::vector<Verb> &verbs,
                          const std::string &records_path) {
  std::string out;
  int keyword_markers = 0, verb_markers = 0;
  for (const std::string &line : lines_of(read_text(records_path))) {
    if (line == "@keywords") {
      ++keyword_markers;
      for (const Keyword &k : rows)
        if (k.type == "K") out += k.word + "\tK\t" + std::to_string(k.number) + "\n";
    } else if (line == "@verbs") {
      ++verb_markers;
      for (const Verb &v : verbs)
        out += verb_record(v.name, v);
      for (const Verb &v : verbs)
        for (const std::string &id : v.names)
          out += verb_record(id, v);
    } else {
      out += line + "\n";
    }
  }
  if (keyword_markers != 1 || verb_markers != 1)
    fail(records_path + ": the records have one \"@keywords\" line and one \"@verbs\" line");
  return out;
}

// Writes text to path unless it holds it already (so that the build does not
// remake what depends on an unchanged file).
void write_if_changed(const std::string &path, const std::string &text) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str() == text) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) fail("cannot write " + path);
}

int usage() {
  std::fprintf(stderr, "usage: vocabgen grammar KEYWORDS GRAMMAR-IN GRAMMAR-OUT\n"
                       "       vocabgen lexer KEYWORDS HEADER-OUT\n"
                       "       vocabgen verbs VERBS ROWS-OUT\n"
                       "       vocabgen template KEYWORDS VERBS RECORDS TEMPLATE-OUT [--check]\n");
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3) return usage();
  if (args[0] == "verbs" && args.size() == 3) {
    write_if_changed(args[2], make_verb_rows(read_verbs(args[1])));
    return 0;
  }
  const std::vector<Keyword> rows = read_keywords(args[1]);
  if (args[0] == "grammar" && args.size() == 4) {
    write_if_changed(args[3], make_grammar(rows, args[2]));
    return 0;
  }
  if (args[0] == "lexer" && args.size() == 3) {
    write_if_changed(args[2], make_lexer_header(rows));
    return 0;
  }
  if (args[0] == "template" && (args.size() == 5 || (args.size() == 6 && args[5] == "--check"))) {
    const std::string text = make_template(rows, read_verbs(args[2]), args[3]);
    if (args.size() == 6) {
      std::ifstream in(args[4], std::ios::binary);
      std::ostringstream s;
      if (in) s << in.rdbuf();
      if (s.str() == text) return 0;
      std::fprintf(stderr,
                   "vocabgen: %s is not what its tables make (a generated file edited by hand?); "
                   "remake it with: cmake --build BUILD --target vocabulary\n",
                   args[4].c_str());
      return 1;
    }
    write_if_changed(args[4], text);
    return 0;
  }
  return usage();
}
