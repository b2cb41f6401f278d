// Fixtures of the client call interface's tests: handles made as the
// library's records, and a place of their own (a current directory, a home
// named by a registry store, an empty search path) for the files the
// library looks for.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "qci_internal.h"
#include "temp_dir.h"

namespace velmora::qci::test {

// An environment, a connection of the given kind and a statement on it.
struct Handles {
  std::unique_ptr<SqlEnvHandle> env = std::make_unique<SqlEnvHandle>();
  std::unique_ptr<SqlConnHandle> conn = std::make_unique<SqlConnHandle>();
  std::unique_ptr<SqlStmtHandle> stmt = std::make_unique<SqlStmtHandle>();

  explicit Handles(ConnKind kind = ConnKind::Velmora) {
    conn->env = env.get();
    conn->kind = kind;
    conn->dbms_name = kind == ConnKind::Tarnis ? "TARNIS" : "VELMORA";
    conn->state = 3;
    env->connections.push_back(conn.get());
    stmt->conn = conn.get();
    conn->statements.push_back(stmt.get());
  }
};

// The first diagnostic of a queue as "SQLSTATE/message id" ("" when none).
inline std::string first_diag(const DiagQueue &q) {
  return q.empty() ? std::string() : q.front().sqlstate + "/" + q.front().message_id;
}

// A temporary current directory, home and registry store; PATH names an
// empty folder so that nothing outside the test is found.
class QciPlace : public ::testing::Test {
protected:
  void SetUp() override {
    old_cwd_ = std::filesystem::current_path();
    if (const char *p = std::getenv("PATH"))
      old_path_ = p;
    dir_ = std::make_unique<velmora::test::TempDir>("velmora-qci");
    std::filesystem::create_directories(cwd());
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(dir_->path() / "path");
    set_registry("");
    setenv("VELMORA_REGISTRY", (dir_->path() / "registry").c_str(), 1);
    setenv("PATH", (dir_->path() / "path").c_str(), 1);
    std::filesystem::current_path(cwd());
    free_message_catalogue();
  }
  void TearDown() override {
    std::filesystem::current_path(old_cwd_);
    setenv("PATH", old_path_.c_str(), 1);
    unsetenv("VELMORA_REGISTRY");
    free_message_catalogue();
    dir_.reset();
  }

  std::filesystem::path cwd() const { return dir_->path() / "cwd"; }
  std::filesystem::path home() const { return dir_->path() / "home"; }
  std::filesystem::path search() const { return dir_->path() / "path"; }

  // The registry store: the product key with KqHome, plus extra lines.
  void set_registry(const std::string &extra, bool with_home = true) {
    std::string text = "[SOFTWARE\\Orvik\\Velmora\\CurrentVersion]\n";
    if (with_home)
      text += "KqHome=" + home().string() + "\n";
    dir_->write("registry", text + extra);
  }
  // Writes a file with the given mode (0644 unless told).
  std::filesystem::path write(const std::filesystem::path &file, const std::string &text,
                              std::filesystem::perms mode = std::filesystem::perms(0644)) {
    auto rel = std::filesystem::relative(file, dir_->path());
    auto written = dir_->write(rel.string(), text);
    std::filesystem::permissions(written, mode);
    return written;
  }

private:
  std::unique_ptr<velmora::test::TempDir> dir_;
  std::filesystem::path old_cwd_;
  std::string old_path_;
};

}  // namespace velmora::qci::test
