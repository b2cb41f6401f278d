// Regenerating the configuration store from the text file: the first step
// (config_load_text) remembers the tunables that shape the main segment
// and parses "kqconfig"; the second (config_save) checks a few
// combinations, writes the store and reports the segment's new shape
// (include/velmora/config_text.h).
#include "config_messages.h"

#include "velmora/config_store.h"
#include "velmora/config_text.h"
#include "velmora/output_buffer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace velmora::admin {
namespace {

// The tunables that shape the main segment.
constexpr std::array<kqconfig_word, 13> kSegmentWords = {
    KQC_FSEMNUM, KQC_GSEMNUM, KQC_PSEMNUM, KQC_FLTABSZ, KQC_GLTABSZ, KQC_RLTABSZ,   KQC_RLOWNER,
    KQC_LOGBLNUM, KQC_LOGBLSZ, KQC_QDRBLKS, KQC_QDRMODE, KQC_T30FILE, KQC_MAXKEYSIZE};

// What the first step hands the second: the shaping tunables before the
// parse and the segment's size after it.
struct Regeneration {
  std::array<uint32_t, kSegmentWords.size()> before{};
  uint32_t segment_size = 0;
};
Regeneration g_regen;

// Removes the work file unless the store took its place.
class WorkFile {
public:
  explicit WorkFile(const std::string &target) : path_(target + ".XXXXXX") {
    fd_ = mkstemp(path_.data());
  }
  ~WorkFile() {
    if (fd_ >= 0) close(fd_);
    if (!kept_) unlink(path_.c_str());
  }
  WorkFile(const WorkFile &) = delete;
  WorkFile &operator=(const WorkFile &) = delete;
  bool ok() const { return fd_ >= 0; }
  const std::string &path() const { return path_; }
  bool write_all(const std::string &text) {
    size_t done = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd_, text.data() + done, text.size() - done);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    const bool synced = fchmod(fd_, 0644) == 0 && fsync(fd_) == 0;
    const bool closed = close(fd_) == 0;
    fd_ = -1;
    return synced && closed;
  }
  bool replace(const std::string &target) {
    kept_ = std::rename(path_.c_str(), target.c_str()) == 0;
    return kept_;
  }

private:
  std::string path_;
  int fd_ = -1;
  bool kept_ = false;
};

} // namespace
} // namespace velmora::admin

using namespace velmora;
using namespace velmora::admin;

extern "C" KQ_EXPORT int write_config(const kqconfig_rec *rec, const char *path) {
  const std::string target = path != nullptr ? path : ".kqconfig";
  auto report = [](int code) {
    print_message(velmora::error_output(), "NCF", code == 2 ? 1 : 2);
    return code;
  };
  if (rec == nullptr) return report(3);
  const std::string text = config_store_text(*rec);
  WorkFile work(target);
  if (!work.ok()) {
    std::perror(target.c_str());
    return 1;
  }
  if (!work.write_all(text)) {
    std::perror(target.c_str());
    return 1;
  }
  // The store is replaced only by what the engine will read back as it is.
  kqconfig_rec back{};
  if (read_config(&back, work.path().c_str()) != 0) return report(2);
  if (config_store_text(back) != text) return report(3);
  if (!work.replace(target)) {
    std::perror(target.c_str());
    return 1;
  }
  return 0;
}

extern "C" KQ_EXPORT int config_load_text(kqconfig_rec *rec) {
  if (rec == nullptr) return -1;
  for (size_t i = 0; i < kSegmentWords.size(); ++i)
    g_regen.before[i] = rec->w[kSegmentWords[i]];
  if (parse_kqconfig(rec) != 0) {
    print_message(velmora::error_output(), "KQR", 8);
    return -1;
  }
  g_regen.segment_size = DBshm_calcsize(*rec);
  return 0;
}

extern "C" KQ_EXPORT int config_save(kqconfig_rec *rec, const char *path, int check) {
  if (rec == nullptr) return -1;
  if (check) {
    if (rec->w[KQC_CONVERT_EURO] != 0) {
      const bool system_clash = rec->w[KQC_SQLNULL] == rec->w[KQC_SYSTEM_EURO];
      const bool term_clash = rec->w[KQC_SQLNULL] == rec->w[KQC_TERM_EURO];
      if (system_clash) print_message(stdout, "KQR", 45, "SQLNULL", "SYSTEM_EURO");
      if (term_clash) print_message(stdout, "KQR", 45, "SQLNULL", "TERM_EURO");
      if (system_clash || term_clash) return -1;
    }
    if (rec->w[KQC_PICKDATE] > 1) print_message(stdout, "KQR", 46, "PICKDATE");
    if (rec->w[KQC_PICK_MT] > 1) print_message(stdout, "KQR", 46, "PICK_MT");
  }
  if (write_config(rec, path) != 0) {
    print_message(velmora::error_output(), "KQR", 8);
    return -1;
  }
  if (!check) return 0;
  bool changed = false;
  for (size_t i = 0; i < kSegmentWords.size(); ++i)
    changed = changed || g_regen.before[i] != rec->w[kSegmentWords[i]];
  if (changed) {
    print_message(stdout, "KQR", 34);
    print_message(stdout, "KQR", 32);
    std::fputs("\n", stdout);
  }
  print_message(stdout, "KQR", 20, g_regen.segment_size);
  return 0;
}
