// The SQL server host kqsqld started as a real process for client tests,
// on an installation of its own:
//   - a TestHome (registry store, IPC namespace, message catalogues);
//   - an account folder with the demo VOC, the demo CUST file
//     (scripts/demo-files.sh), VOCLIB and D_VOCLIB, registered under the
//     home as "ACCT" in both the account register and the SQL schema
//     register, as a served Logon requires;
//   - a PAM stack of the test's own (pam_stack.h) that knows the running
//     user with the password password();
//   - kqsqld started in the account's folder with that PAM stack preloaded,
//     its port read from the line it prints first; its process group is
//     ended with the object.
// The client side (this test process) needs no engine: it reaches the
// server through the RPC library at host().
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hashed_file_writer.h"
#include "pam_stack.h"
#include "temp_dir.h"
#include "test_home.h"

namespace velmora::test {

class SqlServerHost {
public:
  static constexpr const char *kAccount = "ACCT";

  // voc_records: further VOC records in kqmkvoc's form (id TAB field ...),
  // one a line.
  explicit SqlServerHost(const std::string &voc_records = "") : voc_records_(voc_records) {
    const std::string source = VELMORA_SOURCE_DIR, build = VELMORA_BUILD_DIR;
    std::filesystem::copy(source + "/platform/SYS.MESSAGE", home_.home() + "/SYS.MESSAGE",
                          std::filesystem::copy_options::recursive);
    for (const char *tool : {"cdict", "sdml"})
      std::filesystem::create_symlink(build + "/tools/" + tool, home_.home() + "/bin/" + tool);
    if (!make_account(source, build) || !make_schema()) return;
    register_account();
    start(build + "/hosts/kqsqld");
  }
  ~SqlServerHost() {
    if (pid_ > 0) {
      ::kill(-pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  SqlServerHost(const SqlServerHost &) = delete;
  SqlServerHost &operator=(const SqlServerHost &) = delete;

  // Whether the server is up (its port known); why not in failure().
  bool ok() const { return port_ > 0; }
  const std::string &failure() const { return failure_; }
  int port() const { return port_; }
  std::string host() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string user() const { return PamStack::user(); }
  static const char *password() { return PamStack::password(); }
  std::string account_path() const { return account_.str(); }
  const TestHome &home() const { return home_; }
  // Runs a DDL statement through the DDL processor in the account; its
  // output ("" when it went well).
  std::string sdml(const std::vector<std::string> &words) const {
    const std::string log = pam_.str() + "/sdml.out";
    std::vector<std::string> argv{std::string(VELMORA_BUILD_DIR) + "/tools/sdml"};
    argv.insert(argv.end(), words.begin(), words.end());
    ::unlink(log.c_str());
    const int rc = run(argv, account_.str(), "/dev/null", log);
    return rc == 0 ? std::string() : "sdml " + std::to_string(rc) + ": " + TempDir::read(log);
  }
  // The server's standard error so far (its start-up reports).
  std::string errors() const { return TempDir::read(pam_.str() + "/kqsqld.err"); }

private:
  // Runs argv in folder with standard input from /dev/null and output into
  // out (appended); its exit code.
  static int run(const std::vector<std::string> &argv, const std::string &folder, const std::string &in,
                 const std::string &out) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::chdir(folder.c_str()) != 0) ::_exit(90);
      const int i = ::open(in.c_str(), O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (i < 0 || o < 0 || ::dup2(i, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(o, 2) < 0) ::_exit(91);
      std::vector<char *> args;
      for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(92);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  bool make_account(const std::string &source, const std::string &build) {
    const std::string acct = account_.str();
    const std::string log = pam_.str() + "/setup.log";
    // The demo files first: the script prints the VOC records naming them.
    const std::string demo = pam_.str() + "/demo.records";
    if (run({"/bin/sh", source + "/scripts/demo-files.sh", acct}, acct, "/dev/null", demo) != 0) {
      failure_ = "demo files failed: " + TempDir::read(demo);
      return false;
    }
    pam_.write("voc.records",
               TempDir::read(source + "/command/voc_template.tsv") + TempDir::read(demo) + voc_records_);
    if (run({build + "/hosts/kqmkvoc", acct + "/VOC"}, acct, pam_.str() + "/voc.records", log) != 0) {
      failure_ = "account set-up failed: " + TempDir::read(log);
      return false;
    }
    filewriter::HashedFileSpec spec;
    const std::string fm = "\xFE";
    for (const char *name : {"VOCLIB", "D_VOCLIB"}) {
      filewriter::RecordFileWriter w(acct + "/" + name, spec);
      w.add("RELLEVEL", "X" + fm + "10.3");
      w.write();
    }
    return true;
  }

  // The account made the SQL schema ACCT by the DDL processor, which
  // registers it in the SQL schema register.
  bool make_schema() {
    const std::string out = sdml({"CREATE", "SCHEMA", kAccount});
    if (!out.empty()) failure_ = out;
    return out.empty();
  }

  // The account in the account register (field 11) under the home.
  void register_account() const {
    filewriter::HashedFileSpec spec;
    filewriter::RecordFileWriter accounts(home_.home() + "/KQ.ACCOUNT", spec);
    accounts.add(kAccount, std::string(10, '\xFE') + account_.str());
    accounts.write();
  }

  void start(const std::string &program) {
    int out[2];
    if (::pipe(out) != 0) return;
    const std::string err = pam_.str() + "/kqsqld.err";
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // The server starts in the account's folder, as an installation may
      // start it there.
      if (::chdir(account_.str().c_str()) != 0) ::_exit(126);
      pam_stack_.use();
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (e >= 0) ::dup2(e, 2);
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execl(program.c_str(), program.c_str(), static_cast<char *>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
    ::close(out[1]);
    char line[64] = {};
    size_t n = 0;
    while (n < sizeof line - 1 && ::read(out[0], line + n, 1) == 1 && line[n] != '\n')
      ++n;
    ::close(out[0]);
    if (std::sscanf(line, "port %d", &port_) != 1) {
      port_ = 0;
      failure_ = "kqsqld did not start: " + errors();
    }
  }

  std::string voc_records_;
  TestHome home_;
  TempDir account_{"velmora-acct"};
  PamStack pam_stack_;
  const TempDir &pam_ = pam_stack_.dir();
  pid_t pid_ = -1;
  int port_ = 0;
  std::string failure_;
};

} // namespace velmora::test
