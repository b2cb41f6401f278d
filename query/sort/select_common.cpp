// The temporary folder, unique names and configuration words that the
// select lists and the sorter read.
#include <cstdlib>
#include <cstring>
#include <random>
#include <unistd.h>

#include "select_internal.h"
#include "velmora/kqconfig.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"

// SELBUF_MAX is kept by the file layer (storage/group_scan.cpp), whose
// group scans follow it.
extern "C" {
extern int32_t SELBUF_MAX;
}

namespace velmora::query {
namespace {
// The select-list buffer when the configuration gives none (bytes).
constexpr std::uint32_t kDefaultSelbuf = 4096;
} // namespace

std::string temp_folder() {
  const char *t = std::getenv("TMPDIR");
  return config_temp_dir(t && *t ? t : "/tmp");
}

std::string unique_name(const std::string &templ) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mt19937_64 gen{std::random_device{}() ^ (static_cast<std::uint64_t>(::getpid()) << 32)};
  std::string out = templ;
  for (auto i = out.size(); i > 0 && out[i - 1] == 'X'; --i)
    out[i - 1] = kChars[gen() % (sizeof kChars - 1)];
  return out;
}

std::int32_t selbuf_max() {
  if (SELBUF_MAX <= 0) {
    const std::uint32_t bytes = config_word(KQC_SELBUF);
    SELBUF_MAX = static_cast<std::int32_t>(bytes == 0 ? kDefaultSelbuf : bytes);
  }
  return SELBUF_MAX;
}

} // namespace velmora::query
