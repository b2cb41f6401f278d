// Every message the engine's code raises has a text in the shipped message
// catalogue (platform/SYS.MESSAGE, one file per message number). The test
// reads the sources as they stand: each call of a routine that prints or
// raises a numbered message (warning, fatal, printmsg, LG_error and their
// sisters) gives the numbers its message argument can take, a number
// written out or a named constant (a #define or a constant initialised with
// a number; a name defined in the calling file itself wins over the same
// name elsewhere, and headers the build generates are read too). A message
// argument that is a variable (a name not spelt as a constant) is not
// followed. The statuses of the RPC library and the numbers the logons and
// the two servers give their clients are returned, not printed: each of
// them has a text as well.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

const std::string kSource = VELMORA_SOURCE_DIR;
const std::string kBuild = VELMORA_BUILD_DIR;

// Folders of the source tree that are not the engine's code.
const std::set<std::string> kNotEngine = {"tests", "bench", "fuzz", "docs", "scripts", "cmake", "run", "standins"};

struct Call {
  std::string routine;
  size_t message_argument; // which argument is the message number
};
const Call kCalls[] = {
    {"warning", 0}, {"mwarning", 0},  {"fatal", 0},     {"mfatal", 0},        {"printmsg", 0},
    {"kqgetmsg", 0}, {"readmsg", 0},  {"LG_error", 0},  {"Pprintmsg", 1},     {"fprintmsg", 1},
    {"raid_printmsg", 1},
};

// The quiet ends of a sentence unwind like fatal errors but print nothing:
// they need no text.
constexpr long kQuietFirst = 50000, kQuietLast = 50020;
bool quiet_end(long n) {
  return n >= kQuietFirst && n <= kQuietLast;
}

bool source_file(const fs::path &p) {
  const std::string e = p.extension().string();
  return e == ".cpp" || e == ".h" || e == ".c";
}

std::string read_all(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool ident_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
}

bool all_digits(const std::string &s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

using Names = std::map<std::string, std::set<long>>;

// Whether a word is written as a constant is (kName, NAME): a variable of
// the same spelling as a constant elsewhere is not followed.
bool constant_like(const std::string &w) {
  if (w.size() > 1 && w[0] == 'k' && std::isupper(static_cast<unsigned char>(w[1]))) return true;
  if (w.empty() || !std::isupper(static_cast<unsigned char>(w[0]))) return false;
  for (char c : w)
    if (!std::isupper(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) && c != '_')
      return false;
  return true;
}

// The words of a text: identifiers and numbers.
std::vector<std::string> words(const std::string &text) {
  std::vector<std::string> out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] == '"') { // a string literal is no name
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"')
        j += text[j] == '\\' ? 2 : 1;
      i = j + 1;
      continue;
    }
    if (!ident_char(text[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < text.size() && ident_char(text[j]))
      ++j;
    out.push_back(text.substr(i, j - i));
    i = j;
  }
  return out;
}

// The named numbers a file defines: "#define NAME 123" and constants
// initialised with a number ("constexpr int kA = 1, kB = 2;").
Names definitions(const std::string &text) {
  Names names;
  std::istringstream lines(text);
  std::string line;
  std::string pending; // a constant declaration continued over lines
  while (std::getline(lines, line)) {
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line.compare(first, 7, "#define") == 0) {
      const std::vector<std::string> w = words(line.substr(first + 7));
      if (w.size() >= 2 && all_digits(w[1]) && !all_digits(w[0])) names[w[0]].insert(std::stol(w[1]));
      continue;
    }
    if (pending.empty() && line.find("const") == std::string::npos) continue;
    pending += line + " ";
    if (line.find(';') == std::string::npos && pending.size() < 2000) continue;
    const size_t c = pending.find("const");
    if (c != std::string::npos) {
      std::string decl = pending.substr(c, pending.find(';', c) - c);
      // Split at top-level commas: each part "name = number".
      std::stringstream parts(decl);
      std::string part;
      while (std::getline(parts, part, ',')) {
        const size_t eq = part.find('=');
        if (eq == std::string::npos) continue;
        const std::vector<std::string> left = words(part.substr(0, eq));
        const std::vector<std::string> right = words(part.substr(eq + 1));
        if (left.empty() || right.size() != 1 || !all_digits(right[0])) continue;
        names[left.back()].insert(std::stol(right[0]));
      }
    }
    pending.clear();
  }
  return names;
}

// The argument texts of the call whose "(" is at open.
std::vector<std::string> arguments(const std::string &text, size_t open) {
  std::vector<std::string> out(1);
  int depth = 0;
  for (size_t i = open + 1; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '"' || c == '\'') {
      const size_t start = i;
      for (++i; i < text.size() && text[i] != c; ++i)
        if (text[i] == '\\') ++i;
      out.back() += text.substr(start, i - start + 1);
      continue;
    }
    if (c == '(' || c == '[' || c == '{') ++depth;
    if (c == ')' || c == ']' || c == '}') {
      if (depth == 0) return out;
      --depth;
    }
    if (c == ',' && depth == 0) {
      out.emplace_back();
      continue;
    }
    out.back() += c;
  }
  return {};
}

TEST(MessageCatalogue, EveryMessageTheCodeRaisesHasAText) {
  std::set<long> catalogue;
  for (const auto &e : fs::directory_iterator(kSource + "/platform/SYS.MESSAGE")) {
    const std::string name = e.path().filename().string();
    if (all_digits(name)) catalogue.insert(std::stol(name));
  }
  ASSERT_GT(catalogue.size(), 100u);

  std::vector<fs::path> files;
  for (const auto &top : fs::directory_iterator(kSource)) {
    const std::string name = top.path().filename().string();
    if (!top.is_directory() || name[0] == '.' || kNotEngine.count(name) || name.rfind("build", 0) == 0) continue;
    for (const auto &e : fs::recursive_directory_iterator(top.path()))
      if (e.is_regular_file() && source_file(e.path())) files.push_back(e.path());
  }
  ASSERT_GT(files.size(), 100u);

  std::map<fs::path, std::string> texts;
  std::map<fs::path, Names> own;
  Names everywhere;
  auto learn = [&](const fs::path &p, bool engine) {
    const std::string t = read_all(p);
    Names n = definitions(t);
    for (const auto &[name, values] : n)
      everywhere[name].insert(values.begin(), values.end());
    if (engine) {
      texts[p] = t;
      own[p] = std::move(n);
    }
  };
  for (const fs::path &p : files)
    learn(p, true);
  // Headers the build generates (message numbers made from a table).
  if (fs::is_directory(kBuild))
    for (auto it = fs::recursive_directory_iterator(kBuild, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string name = it->path().filename().string();
      if (it->is_directory() && (name == "CMakeFiles" || name == "Testing" || name[0] == '.')) {
        it.disable_recursion_pending();
        continue;
      }
      if (it->is_regular_file() && it->path().extension() == ".h") learn(it->path(), false);
    }

  std::map<long, std::vector<std::string>> missing;
  size_t calls = 0;
  for (const auto &[path, text] : texts) {
    for (const Call &call : kCalls) {
      for (size_t at = text.find(call.routine); at != std::string::npos; at = text.find(call.routine, at + 1)) {
        if (at > 0 && (ident_char(text[at - 1]) || text[at - 1] == '.' || text[at - 1] == '>')) continue;
        size_t open = at + call.routine.size();
        if (open < text.size() && ident_char(text[open])) continue;
        while (open < text.size() && (text[open] == ' ' || text[open] == '\t'))
          ++open;
        if (open >= text.size() || text[open] != '(') continue;
        // A declaration or a definition of the routine itself is no call.
        const size_t line_start = text.rfind('\n', at) + 1;
        const std::string before = text.substr(line_start, at - line_start);
        const std::vector<std::string> lead = words(before);
        if (!lead.empty() && (lead.back() == "void" || lead.back() == "int" || lead.back() == "STR" ||
                              lead.back() == "KQ_EXPORT"))
          continue;
        const size_t text_start = before.find_first_not_of(" \t");
        if (text_start != std::string::npos && (before.compare(text_start, 2, "//") == 0 || before[text_start] == '*'))
          continue;
        const std::vector<std::string> args = arguments(text, open);
        if (args.size() <= call.message_argument) continue;
        ++calls;
        std::set<long> numbers;
        for (const std::string &w : words(args[call.message_argument])) {
          if (all_digits(w)) {
            numbers.insert(std::stol(w));
          } else if (!constant_like(w)) {
            continue;
          } else if (auto f = own.at(path).find(w); f != own.at(path).end()) {
            numbers.insert(f->second.begin(), f->second.end());
          } else if (auto g = everywhere.find(w); g != everywhere.end()) {
            numbers.insert(g->second.begin(), g->second.end());
          }
        }
        const size_t line = static_cast<size_t>(std::count(text.begin(), text.begin() + static_cast<long>(at), '\n')) + 1;
        for (long n : numbers)
          if (n > 0 && !quiet_end(n) && !catalogue.count(n))
            missing[n].push_back(fs::relative(path, kSource).string() + ":" + std::to_string(line));
      }
    }
  }
  EXPECT_GT(calls, 500u) << "the scan found too few message calls to be reading the sources";
  std::ostringstream report;
  for (const auto &[n, where] : missing) {
    report << n << " raised at";
    for (const std::string &w : where)
      report << " " << w;
    report << "\n";
  }
  EXPECT_TRUE(missing.empty()) << missing.size() << " message numbers have no text in platform/SYS.MESSAGE:\n"
                               << report.str();
}

// Every status of the RPC library's interface, the SQL stubs' own, and
// every named number the logons, the SQL server and the remote-file server
// hand to their clients: a refused connection, a time-out or a wrong
// password reaches the user with a text, never as "Message[...]".
TEST(MessageCatalogue, EveryRpcStatusAndLogonRefusalHasAText) {
  std::map<std::string, long> numbered; // KQMSG_ names by the one list
  {
    std::istringstream list(read_all(kSource + "/include/velmora/message_numbers.txt"));
    std::string line;
    while (std::getline(list, line)) {
      std::istringstream w(line);
      std::string number, name;
      if (w >> number >> name && all_digits(number)) numbered["KQMSG_" + name] = std::stol(number);
    }
  }
  ASSERT_GT(numbered.size(), 100u);
  std::map<long, std::string> wanted; // number: where it comes from
  for (const char *header : {"include/velmora/kqrpc.h", "include/velmora/sq_calls.h"})
    for (const auto &[name, values] : definitions(read_all(kSource + "/" + header)))
      for (long n : values)
        if (n >= 80000 && n < 90000) wanted[n] = name;
  const size_t statuses = wanted.size();
  EXPECT_GE(statuses, 24u) << "the statuses of the RPC interface";
  for (const char *source : {"platform/logon.cpp", "sqlclient/local_logon.cpp", "sqlclient/sq_server.cpp",
                             "hosts/kqnetd.cpp", "hosts/kqnetd_identify.cpp"})
    for (const std::string &w : words(read_all(kSource + "/" + source)))
      if (auto f = numbered.find(w); f != numbered.end()) wanted[f->second] = w + " (" + source + ")";
  EXPECT_GT(wanted.size(), statuses + 10) << "the logon numbers";
  for (const auto &[n, where] : wanted) {
    char name[16];
    std::snprintf(name, sizeof name, "%06ld", n);
    const std::string text = read_all(kSource + "/platform/SYS.MESSAGE/" + name);
    EXPECT_NE(text.find_first_not_of("\n"), std::string::npos) << n << " " << where << " has no text";
  }
}

} // namespace
