// A CUPS scheduler of a test's own on loopback, with one raw queue
// "velraw" whose backend appends each document to a file in the
// scheduler's folder. The constructor points this process's CUPS client at
// it (CUPS_SERVER); the destructor stops it. Completed jobs stay in the
// scheduler's history so that a test can read their state and attributes.
#pragma once

#include <arpa/inet.h>
#include <cups/cups.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "temp_dir.h"

// Builds a private scheduler installation in a temporary folder, starts cupsd on it and waits for
// its port to answer. The constructor's order matters: folders and the backend script come first,
// then a port, then the configuration files that name them, then the process, and last the client
// settings. A cupsd that does not start or answer raises no error here, so a test has to ask
// running(). The process id and port kept by the constructor serve running() and the destructor.
extern char **environ;

namespace velmora::test {

class CupsScheduler {
public:
  static constexpr const char *kProgram = "/usr/sbin/cupsd";
  // Whether the scheduler program is there to start.
  static bool installed() { return access(kProgram, X_OK) == 0; }

  CupsScheduler() {
    const std::string d = dir_.str();
    for (const char *sub : {"spool", "tmp", "cache", "state", "out"})
      std::filesystem::create_directories(dir_.path() / sub);
    for (const char *sub : {"out", "tmp", ""})
      std::filesystem::permissions(dir_.path() / sub, std::filesystem::perms::all);
    const auto bin = dir_.path() / "bin";
    std::filesystem::create_directories(bin / "backend");
    // ServerBin points at this private bin folder, so the system's other program folders are
    // linked in beside the test's own backend folder; those not installed are skipped.
    for (const char *sub : {"daemon", "notifier", "monitor", "cgi-bin", "filter"})
      if (std::filesystem::exists(std::string("/usr/lib/cups/") + sub))
        std::filesystem::create_directory_symlink(std::string("/usr/lib/cups/") + sub, bin / sub);
    // cupsd runs a backend without arguments to list its devices, which ends at once here. For a
    // job, the sixth argument names the document file when there is one, otherwise the data comes
    // on standard input. Stripping the scheme turns velfile:/d/out/raw.out into /d/out/raw.out.
    std::ofstream(bin / "backend" / "velfile")
        << "#!/bin/sh\n[ $# -eq 0 ] && exit 0\nf=\"${DEVICE_URI#velfile:}\"\n"
           "if [ -n \"$6\" ]; then cat \"$6\" >> \"$f\"; else cat >> \"$f\"; fi\n";
    // A cupsd running as root runs a backend as root when group and others have no rights to it.
    std::filesystem::permissions(bin / "backend" / "velfile", std::filesystem::perms(0700));
    port_ = free_port();
    std::ofstream(d + "/cupsd.conf") << "Listen 127.0.0.1:" << port_
                                     << "\nLogLevel warn\nDefaultAuthType None\nBrowsing No\n"
                                        "WebInterface No\nPreserveJobHistory Yes\n<Location />\n  Order allow,deny\n  Allow all\n"
                                        "</Location>\n";
    std::ofstream(d + "/cups-files.conf") << "ServerRoot " << d << "\nRequestRoot " << d << "/spool\nTempDir " << d
                                          << "/tmp\nCacheDir " << d << "/cache\nStateDir " << d
                                          << "/state\nServerBin " << bin.string()
                                          << "\nDataDir /usr/share/cups\nErrorLog " << d << "/error_log\nAccessLog "
                                          << d << "/access_log\nPageLog " << d << "/page_log\n";
    std::ofstream(d + "/printers.conf") << "<DefaultPrinter velraw>\nDeviceURI velfile:" << output()
                                        << "\nState Idle\nAccepting Yes\nShared No\n</DefaultPrinter>\n";
    const std::string conf = d + "/cupsd.conf", files = d + "/cups-files.conf", out = d + "/stdout";
    // -f keeps cupsd in the foreground, so pid_ stays the scheduler itself and the destructor can
    // signal and reap it.
    const char *argv[] = {kProgram, "-f", "-c", conf.c_str(), "-s", files.c_str(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // Standard error joins the file just opened as descriptor 1, so this has to follow that open.
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, const_cast<char **>(argv), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    // Up to 200 tries with pauses of 50 ms, about 10 s; a failed spawn leaves pid_ at -1 and skips
    // the wait.
    for (int i = 0; i < 200 && pid_ > 0 && !port_open(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    server_ = "127.0.0.1:" + std::to_string(port_);
    setenv("CUPS_SERVER", server_.c_str(), 1);
    cupsSetServer(server_.c_str());
  }
  ~CupsScheduler() {
    if (pid_ > 0) {
      // The wait ends before the members are destroyed, so dir_ outlives the process that writes
      // into it.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  CupsScheduler(const CupsScheduler &) = delete;
  CupsScheduler &operator=(const CupsScheduler &) = delete;
  bool running() const { return pid_ > 0 && port_open(port_); }
  // The file the queue "velraw" prints into.
  std::string output() const { return dir_.str() + "/out/raw.out"; }
  // The scheduler's error log, for a failing test's message.
  std::string log() const { return TempDir::read(dir_.path() / "error_log"); }

private:
  // Binding with port 0 lets the kernel pick an unused port, which getsockname then reads back.
  static int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return ntohs(a.sin_port);
  }
  static bool port_open(int port) {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(s);
    return ok;
  }

  TempDir dir_{"velmora-cups"};
  pid_t pid_ = -1;
  int port_ = 0;
  std::string server_;
};

} // namespace velmora::test
