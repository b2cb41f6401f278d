// The prefixed start-up messages of the configuration tools: each prefix's
// texts loaded from the home's "msg.text" (else the current folder's) on
// first use and kept for the process.
#include "config_messages.h"

#include "velmora/kqmsg.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace velmora::admin {
namespace {

constexpr const char *kFolderCatalogue = "msg.text";

const std::vector<std::string> &texts(const char *prefix) {
  static std::map<std::string, std::vector<std::string>> loaded;
  auto [it, fresh] = loaded.try_emplace(prefix);
  if (fresh) {
    char **table = nullptr;
    int count = 0;
    initmsg(prefix, &table, &count);
    // Outside a configured home, the catalogue of the folder the tool
    // works in (a home's copy, with its store and text).
    if (count == 0) initmsg_file(kFolderCatalogue, prefix, &table, &count);
    if (table != nullptr) {
      for (int i = 0; i < count; ++i)
        it->second.emplace_back(table[i] != nullptr ? table[i] : "");
      for (int i = 0; i < count; ++i)
        std::free(table[i]);
      std::free(static_cast<void *>(table));
    }
  }
  return it->second;
}

} // namespace

void print_message(std::FILE *stream, const char *prefix, int n, ...) {
  const auto &t = texts(prefix);
  if (n < 1 || static_cast<size_t>(n) > t.size() || t[n - 1].empty()) {
    std::fprintf(stream, "Message[%s%04d]\n", prefix, n);
    return;
  }
  va_list ap;
  va_start(ap, n);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  std::vfprintf(stream, t[n - 1].c_str(), ap);
#pragma GCC diagnostic pop
  va_end(ap);
  std::fflush(stream);
}

} // namespace velmora::admin
