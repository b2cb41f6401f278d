// kqtl_helper: keeps the transaction-logging entries of logged files for the
// engine. Command line: kqtl_helper <code> <request length> <request file>
// <reply file>. Codes "a" create, "w" update, "u" update one field, "d"
// delete, optionally preceded by "L" (the roll-forward process). The
// entries live in the text file "kqtl.entries" of the home directory (the
// folder above this program's "bin"), one line per entry: the id, a tab and
// the entry's fields separated by field marks. The reply is a number: the
// new id for a create, 0 when done, -1 when the entry is missing or the
// request is malformed.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr char kMark = static_cast<char>(0xFE);

std::vector<std::string> split(const std::string &s) {
  std::vector<std::string> out(1);
  for (char c : s) {
    if (c == kMark)
      out.emplace_back();
    else
      out.back().push_back(c);
  }
  return out;
}

std::string join(const std::vector<std::string> &v) {
  std::string s;
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i > 0) s.push_back(kMark);
    s += v[i];
  }
  return s;
}

using Entries = std::map<long, std::vector<std::string>>;

Entries load(const std::filesystem::path &store) {
  Entries e;
  std::ifstream in(store, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    e[std::atol(line.substr(0, tab).c_str())] = split(line.substr(tab + 1));
  }
  return e;
}

bool save(const std::filesystem::path &store, const Entries &e) {
  const std::filesystem::path tmp = store.string() + ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    for (const auto &[id, fields] : e)
      out << id << '\t' << join(fields) << '\n';
    if (!out) return false;
  }
  std::error_code ec;
  std::filesystem::rename(tmp, store, ec);
  return !ec;
}

long run(std::string code, const std::string &request, const std::filesystem::path &store) {
  if (!code.empty() && code[0] == 'L') code.erase(0, 1);
  Entries e = load(store);
  std::vector<std::string> f = split(request);
  if (code == "a") {
    const long id = e.empty() ? 1 : e.rbegin()->first + 1;
    e[id] = f;
    return save(store, e) ? id : -1;
  }
  const long id = std::atol(f[0].c_str());
  auto it = e.find(id);
  if (it == e.end()) return -1;
  if (code == "d") {
    e.erase(it);
  } else if (code == "u") {
    if (f.size() < 3) return -1;
    const long n = std::atol(f[1].c_str());
    if (n < 1) return -1;
    auto &fields = it->second;
    if (fields.size() < static_cast<std::size_t>(n)) fields.resize(static_cast<std::size_t>(n));
    fields[static_cast<std::size_t>(n - 1)] = f[2];
  } else if (code == "w") {
    f.erase(f.begin());
    it->second = f;
  } else {
    return -1;
  }
  return save(store, e) ? 0 : -1;
}

} // namespace

int main(int argc, char **argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: kqtl_helper code length request-file reply-file\n");
    return 2;
  }
  std::ifstream in(argv[3], std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  std::string request = ss.str();
  const long length = std::atol(argv[2]);
  if (length < 0 || static_cast<std::size_t>(length) != request.size()) return 3;
  std::error_code ec;
  std::filesystem::path self = std::filesystem::canonical("/proc/self/exe", ec);
  if (ec) return 4;
  const std::filesystem::path store = self.parent_path().parent_path() / "kqtl.entries";
  const long reply = run(argv[1], request, store);
  std::ofstream out(argv[4], std::ios::binary | std::ios::trunc);
  out << reply;
  return out ? 0 : 5;
}
