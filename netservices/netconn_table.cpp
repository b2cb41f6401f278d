// The remote-file connection table and the environment value KQNETRID in
// which child processes find the remote user ids: one value per host,
// subvalues host, user id, group and password. The password subvalue is
// always written empty, so that no password reaches the environment (where
// any child process and the process listing could read it); a password
// stays in the table entry of this process.
#include "velmora/netconn.h"

#include "velmora/kqstr.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
KQ_EXPORT netconn netconns[NETCONN_COUNT] = {};
}

namespace {

const char kValueMark = static_cast<char>(VM);
const char kSubvalueMark = static_cast<char>(SVM);
constexpr const char *kVariable = "KQNETRID";

std::string entry_value(const netconn &e) {
  std::string v = e.host ? e.host : "";
  v += kSubvalueMark;
  v += e.user ? e.user : "";
  v += kSubvalueMark;
  v += e.second ? e.second : "";
  v += kSubvalueMark; // the password is not written
  return v;
}

std::vector<std::string> split_values(const std::string &text) {
  std::vector<std::string> out;
  if (text.empty()) return out;
  size_t start = 0;
  for (;;) {
    const size_t e = text.find(kValueMark, start);
    out.push_back(text.substr(start, e == std::string::npos ? std::string::npos : e - start));
    if (e == std::string::npos) return out;
    start = e + 1;
  }
}

} // namespace

extern "C" KQ_EXPORT int kqnetrid_store(netconn *entry, int count) {
  if (!entry || !entry->host) return -1;
  const char *now = std::getenv(kVariable);
  std::vector<std::string> values = split_values(now ? now : "");
  const std::string host = entry->host;
  bool replaced = false;
  for (size_t i = 0; i < values.size() && i < static_cast<size_t>(count); ++i) {
    const std::string first = values[i].substr(0, values[i].find(kSubvalueMark));
    if (first == host) {
      values[i] = entry_value(*entry);
      replaced = true;
      break;
    }
  }
  if (!replaced) values.push_back(entry_value(*entry));
  std::string text;
  for (size_t i = 0; i < values.size(); ++i)
    text += (i ? std::string(1, kValueMark) : std::string()) + values[i];
  return setenv(kVariable, text.c_str(), 1) == 0 ? 0 : -1;
}

extern "C" KQ_EXPORT int kqn_set_timeout(int connection, int seconds) {
  if (connection < 1 || connection >= NETCONN_COUNT || !netconns[connection].in_use) return -1;
  netconns[connection].timeout = seconds < 0 ? 0 : seconds;
  return 0;
}
