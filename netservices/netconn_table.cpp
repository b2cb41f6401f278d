// The remote-file connection table and the environment value KQNETRID in
// which child processes find the remote user ids: one value per host,
// subvalues host, user id, group and password. The password subvalue is
// always written empty, so that no password reaches the environment (where
// any child process and the process listing could read it); a password
// stays in the table entry of this process, and an entry loaded from
// KQNETRID asks for its password when it identifies. Also the per-entry
// time-outs with their save and restore around EXECUTE levels, and the
// connection queries of SYSTEM(1200) to SYSTEM(1202).
#include "velmora/netconn.h"

#include "velmora/errors.h"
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

char *copy_text(const std::string &s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

void free_text(char *&p) {
  if (p == nullptr) return;
  explicit_bzero(p, std::strlen(p));
  KQfree(p);
  p = nullptr;
}

// An entry back to free: not in use, no texts, not connected. The
// generation goes on counting (a descriptor opened on the entry's earlier
// host is then never taken as current).
void clear_entry(netconn &e) {
  free_text(e.host);
  free_text(e.user);
  free_text(e.second);
  free_text(e.password);
  e.in_use = 0;
  e.handle = -1;
  e.prompt = 0;
  e.timeout = 0;
}

std::vector<std::string> split(const std::string &text, char mark) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    const size_t e = text.find(mark, start);
    out.push_back(text.substr(start, e == std::string::npos ? std::string::npos : e - start));
    if (e == std::string::npos) return out;
    start = e + 1;
  }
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

extern "C" {

KQ_EXPORT int kqnetrid_format(char *out, size_t size, const netconn *entry) {
  if (out == nullptr || size == 0 || entry == nullptr) return -1;
  const std::string v = entry_value(*entry);
  if (v.size() >= size) return -1;
  std::memcpy(out, v.c_str(), v.size() + 1);
  return static_cast<int>(v.size());
}

KQ_EXPORT void kqnetrid_load(netconn *table, int count) {
  if (table == nullptr) return;
  if (count > NETCONN_COUNT - 1) count = NETCONN_COUNT - 1;
  const char *now = std::getenv(kVariable);
  std::vector<std::string> values = split_values(now ? now : "");
  if (values.size() > static_cast<size_t>(count)) values.resize(static_cast<size_t>(count));
  for (int i = 1; i <= count; ++i) {
    netconn &e = table[i];
    clear_entry(e);
    e.generation = 0;
    if (static_cast<size_t>(i) > values.size()) continue;
    std::vector<std::string> sv = split(values[static_cast<size_t>(i - 1)], kSubvalueMark);
    sv.resize(4);
    if (sv[0].empty() || sv[1].empty()) continue;
    e.in_use = 1;
    e.host = copy_text(sv[0]);
    e.user = copy_text(sv[1]);
    e.second = sv[2].empty() ? nullptr : copy_text(sv[2]);
    e.password = sv[3].empty() ? nullptr : copy_text(sv[3]);
    e.prompt = sv[3].empty() ? 1 : 0;
    explicit_bzero(sv[3].data(), sv[3].size());
  }
}

KQ_EXPORT int kqn_set_timeout(int connection, int seconds) {
  if (connection < 1 || connection >= NETCONN_COUNT || !netconns[connection].in_use ||
      netconns[connection].host == nullptr)
    return -1;
  netconns[connection].timeout = seconds < 0 ? 0 : seconds;
  return 0;
}

KQ_EXPORT void Kqn_Save_Level(int32_t *timeouts) {
  if (timeouts == nullptr) return;
  for (int i = 1; i < NETCONN_COUNT; ++i)
    timeouts[i - 1] = netconns[i].timeout;
}

KQ_EXPORT void Kqn_Restore_Level(const int32_t *timeouts) {
  if (timeouts == nullptr) return;
  for (int i = 1; i < NETCONN_COUNT; ++i)
    netconns[i].timeout = timeouts[i - 1];
}

KQ_EXPORT void Kqn_Clear_Level(void) {
  for (int i = 1; i < NETCONN_COUNT; ++i)
    netconns[i].timeout = 0;
}

KQ_EXPORT int kqn_conn_info(STR host, int code) {
  const std::string wanted = host.length > 0 && host.data != nullptr
                                 ? std::string(reinterpret_cast<const char *>(host.data), static_cast<size_t>(host.length))
                                 : std::string();
  for (int i = 1; i < NETCONN_COUNT; ++i) {
    const netconn &e = netconns[i];
    if (!e.in_use || e.host == nullptr || std::strncmp(e.host, wanted.c_str(), wanted.size()) != 0) continue;
    switch (code) {
    case NETCONN_INFO_INDEX:
      return i;
    case NETCONN_INFO_HANDLE:
      return e.handle > 0 ? e.handle : -1;
    case NETCONN_INFO_TIMEOUT:
      return e.timeout;
    default:
      return 0;
    }
  }
  if (code == NETCONN_INFO_TIMEOUT) return 0;
  int free_index = 0;
  for (int i = 1; i < NETCONN_COUNT - 1 && free_index == 0; ++i)
    if (!netconns[i].in_use) free_index = i;
  if (free_index == 0) {
    warning(KQMSG_REMOTE_TABLE_FULL);
    return 0;
  }
  netconn &e = netconns[free_index];
  clear_entry(e);
  e.in_use = 1;
  e.host = copy_text(wanted);
  if (code == NETCONN_INFO_INDEX) return free_index;
  return code == NETCONN_INFO_HANDLE ? -1 : 0;
}

} // extern "C"
