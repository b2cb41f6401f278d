// Temporary folders for tests: each test makes its own and removes it.
#pragma once

#include <filesystem>
#include <string>

namespace velmora::test {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it
// when the object goes out of scope.
class TempDir {
public:
  explicit TempDir(const std::string &prefix = "velmora-test");
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;

  const std::filesystem::path &path() const { return path_; }
  std::string str() const { return path_.string(); }
  // Writes a file below the folder (creating its parents) and returns its path.
  std::filesystem::path write(const std::string &relative, const std::string &contents) const;
  // Reads a whole file (empty when missing).
  static std::string read(const std::filesystem::path &file);

private:
  std::filesystem::path path_;
};

} // namespace velmora::test
