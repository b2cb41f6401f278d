// kqlogsetup: sets up transaction logging in a home before its service
// starts, as the start script of a working home runs it.
//
//   kqlogsetup logs DIRECTORY SIZE COUNT [-keep]
//   kqlogsetup register ACCOUNT FILE...
//
// "logs" makes the log configuration when the home has none ("D_KQ_LOGS"
// naming the log directory DIRECTORY, the next log number 1 and the archive
// and checkpoint switches off, and an empty "KQ_LOGS"); removes the logs
// that are no longer fresh, unless -keep: what they hold is in the files
// once the last stop was clean or the roll-forward finished; and makes
// fresh logs of SIZE bytes, numbered from "LOG.NEXT" on, until COUNT logs
// are fresh, for the log daemon to take one after another. It refuses
// while a log daemon runs. "register" puts each FILE of ACCOUNT (a name in
// the account's VOC) under transaction logging with the administration's
// registration (`log_act`), which stamps the registration number into the
// file's header; a file registered already is left as it is. Exit status:
// 0 done, 1 refused or failed (standard error says why), 2 usage.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "velmora/admin_utilities.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/kqutil.h"
#include "velmora/lglog.h"
#include "velmora/mainseg.h"
#include "velmora/service.h"
#include "velmora/session.h"

namespace {

constexpr const char *kUsage = "usage: kqlogsetup logs DIRECTORY SIZE COUNT [-keep]\n"
                               "       kqlogsetup register ACCOUNT FILE...\n";
constexpr uint32_t kFreshLog = 1; // the header flag of a log no daemon has written
constexpr int kMaxLogs = 64;      // at most this many fresh logs are asked for
constexpr uint32_t kMinLogSize = 64 * 1024;

// Attached for the life of the object.
struct Engine {
  bool ok = velmora_attach() == 1 && shminit(1) == 0;
  Engine() = default;
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;
  ~Engine() { velmora_detach(); }
};

STR str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// A file made and filled with records (id, fields joined by 0xFE).
bool make_file(const std::string &path, const std::vector<std::pair<std::string, std::string>> &records) {
  if (do_mkdb(path.c_str(), 2, 1, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, 0) != 0) return false;
  char *owned = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(owned, path.c_str(), path.size() + 1);
  fdesc fd{};
  int status = 0;
  if (DBopen(&fd, owned, &status, 0) != 1) {
    KQfree(owned);
    return false;
  }
  bool ok = true;
  for (const auto &[id, record] : records)
    ok = ok && DBwrite(&fd, str(id), str(record), 0, &status) == 0;
  DBclose(&fd);
  return ok;
}

// The log configuration of a home that has none.
bool configure(const std::string &home, const std::string &directory) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  if (ec) {
    std::fprintf(stderr, "kqlogsetup: the log directory %s cannot be made: %s\n", directory.c_str(),
                 ec.message().c_str());
    return false;
  }
  if (!make_file(home + "KQ_LOGS", {}) || !make_file(home + "D_KQ_LOGS", {{"LOGS.DIR", "X\xFE" + directory},
                                                                          {"LOG.NEXT", "X\xFE"
                                                                                       "1"},
                                                                          {"ARCHIVE", "X\xFE"
                                                                                      "FALSE"},
                                                                          {"CHECKPOINT", "X\xFE"
                                                                                         "FALSE"}})) {
    std::fprintf(stderr, "kqlogsetup: the log configuration cannot be made in %s\n", home.c_str());
    return false;
  }
  return true;
}

// Makes log `number` fresh; the creation's progress marks are not shown.
bool create_log(int32_t number, uint32_t size) {
  std::fflush(stderr);
  const int saved = ::dup(2);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved >= 0 && null >= 0) ::dup2(null, 2);
  const bool made = LG_create_logfile(number, size) == 0;
  std::fflush(stderr);
  if (saved >= 0) {
    ::dup2(saved, 2);
    ::close(saved);
  }
  if (null >= 0) ::close(null);
  return made;
}

int logs(const std::string &directory, uint32_t size, int count, bool keep) {
  Engine engine;
  if (!engine.ok) {
    std::fputs("kqlogsetup: unable to attach the engine (see the event log)\n", stderr);
    return 1;
  }
  lg_control *cb = velmora::lg::control();
  const int32_t daemon = cb != nullptr ? velmora::lg::ld(cb->daemon_pid) : 0;
  if (daemon > 0 && LG_check_process(daemon) == 0) {
    std::fprintf(stderr, "kqlogsetup: the log daemon (pid %d) runs; stop the service first\n", daemon);
    return 1;
  }
  const std::string home = velmora::ms_home(DBshmseg);
  const bool made = ::access((home + "D_KQ_LOGS").c_str(), F_OK) != 0;
  if (made && !configure(home, directory)) return 1;
  int status = 0;
  const STR dir_str = LG_log_dir_path(STR{0, nullptr}, 1, &status);
  const std::string dir(reinterpret_cast<const char *>(dir_str.data),
                        dir_str.length > 0 ? dir_str.length : 0);
  KQfree(dir_str.data);
  lg_filelist_entry *list = nullptr;
  if (status != 0 || LG_stat(&list) != 0) {
    std::fprintf(stderr, "kqlogsetup: the logs of %s cannot be listed\n", home.c_str());
    return 1;
  }
  int fresh = 0, removed = 0, created = 0;
  for (const lg_filelist_entry *e = list; e->number != 0; ++e) {
    if ((e->flags & kFreshLog) != 0) {
      ++fresh;
    } else if (!keep) {
      const std::string path = dir + "/lg" + std::to_string(e->number);
      if (::unlink(path.c_str()) == 0) ++removed;
    }
  }
  LG_free_filelist(list);
  for (int tries = 0; fresh < count && tries < kMaxLogs * 4; ++tries) {
    const int32_t number = LG_get_log_next();
    if (number <= 0) {
      std::fputs("kqlogsetup: the next log number cannot be read\n", stderr);
      return 1;
    }
    if (::access((dir + "/lg" + std::to_string(number)).c_str(), F_OK) == 0) continue;
    if (!create_log(number, size)) {
      std::fprintf(stderr, "kqlogsetup: log %d of %u bytes cannot be made in %s\n", number, size,
                   dir.c_str());
      return 1;
    }
    ++fresh;
    ++created;
  }
  std::printf("logs in %s: %d fresh (%d made, %d used ones removed)%s\n", dir.c_str(), fresh, created,
              removed, made ? ", the log configuration made" : "");
  return fresh >= count ? 0 : 1;
}

// Whether the file a name of the current folder's VOC points to carries a
// log number in its header.
bool logged(const char *name) {
  if (!VOC.fd_isopen && DBopenvoc(&VOC) != 1) return false;
  fdesc fd{};
  if (DBopenfile(&fd, 0, nullptr, static_cast<int>(std::strlen(name)), name) != 0) return false;
  const bool yes = fd.fd_logid != 0;
  DBclose(&fd);
  return yes;
}

int register_files(const char *account, int n, char **files) {
  Engine engine;
  if (!engine.ok) {
    std::fputs("kqlogsetup: unable to attach the engine (see the event log)\n", stderr);
    return 1;
  }
  int rc = 0;
  for (int i = 0; i < n; ++i) {
    // The registration moves into the account's folder and says what it did.
    log_act(account, files[i], LOGREG_DATA, 0);
    if (!logged(files[i])) {
      std::fprintf(stderr, "kqlogsetup: %s of account %s is not logged\n", files[i], account);
      rc = 1;
    }
  }
  return rc;
}

} // namespace

int main(int argc, char **argv) {
  if (argc >= 5 && argc <= 6 && std::strcmp(argv[1], "logs") == 0) {
    const bool keep = argc == 6 && std::strcmp(argv[5], "-keep") == 0;
    const long long size = std::atoll(argv[3]);
    const int count = std::atoi(argv[4]);
    if ((argc == 6 && !keep) || size < kMinLogSize || size > 0x7FFFFFFF || count < 1 || count > kMaxLogs ||
        argv[2][0] != '/') {
      std::fputs(kUsage, stderr);
      return 2;
    }
    return logs(argv[2], static_cast<uint32_t>(size), count, keep);
  }
  if (argc >= 4 && std::strcmp(argv[1], "register") == 0) return register_files(argv[2], argc - 3, argv + 3);
  std::fputs(kUsage, stderr);
  return 2;
}
