// kqhelp: the help program of the engine home, installed there as
// "bin/help" and run by the command processor for "?topic" and when the
// user asks for help on an unknown word.
//
//   help [topic]
//
// (the engine starts it with "help" as the program's name and the topic as
// its one argument).
//
// The texts live in "help.text" of the home (the registry value KqHome): a
// line "@NAME" begins the entry of NAME, and the lines up to the next such
// line are its text. The topic's first word, upper-cased, names the entry;
// without a topic the names of all entries are listed. Exit status 0 when
// text was shown, 1 when the topic has no entry, 2 for bad words or no help
// file.
#include <cctype>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "velmora/output_buffer.h"
#include "velmora/service.h"

namespace {

constexpr const char *kHelpFile = "help.text";
constexpr char kEntryMark = '@';

std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The first word of a topic, upper-cased.
std::string topic_name(const std::string &topic) {
  const size_t b = topic.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  return upper(topic.substr(b, topic.find_first_of(" \t", b) - b));
}

// The entries of the help file, by name, in the file's order of names.
struct HelpFile {
  std::vector<std::string> names;
  std::map<std::string, std::string> text;
};

bool read_help(const std::string &path, HelpFile &out) {
  std::ifstream in(path);
  if (!in) return false;
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty() && line[0] == kEntryMark) {
      current = topic_name(line.substr(1));
      if (!current.empty() && !out.text.count(current)) {
        out.names.push_back(current);
        out.text[current];
      }
      continue;
    }
    if (!current.empty()) out.text[current] += line + "\n";
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc > 2) {
    std::fprintf(velmora::error_output(), "usage: help [topic]\n");
    return 2;
  }
  std::string path = getkqhome(1);
  if (!path.empty() && path.back() != '/') path.push_back('/');
  path += kHelpFile;
  HelpFile help;
  if (!read_help(path, help)) {
    std::printf("No help file \"%s\".\n", path.c_str());
    return 2;
  }
  const std::string name = argc == 2 ? topic_name(argv[1]) : std::string();
  if (name.empty()) {
    std::printf("Help is available for:\n");
    for (const std::string &n : help.names)
      std::printf("  %s\n", n.c_str());
    return 0;
  }
  const auto it = help.text.find(name);
  if (it == help.text.end()) {
    std::printf("No help is available for %s.\n", name.c_str());
    return 1;
  }
  std::fputs(it->second.c_str(), stdout);
  return 0;
}
