// kqkeysetup: sets up the installation's master key.
//
//   kqkeysetup -g [length]          make a new random key of length bytes (64)
//   kqkeysetup -k key|@file         install the given key (or the file's first line)
//   kqkeysetup -v key|@file|SYSTEM  check a key against the installed one
//   -o key|@file                    the installed key, needed to replace it
//
// The key is kept scrambled in ".kqmasterkey" beside ".kqconfig" in the
// home directory (mode 0600), read with the configuration record at the
// main segment's creation. A new key prints once on standard output.
// Replacing a key does not re-encrypt what the old one protects.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "../security/encryption/enc_internal.h"
#include "velmora/output_buffer.h"
#include "velmora/encryption.h"
#include "velmora/kqconfig.h"
#include "velmora/service.h"

namespace {

namespace enc = velmora::enc;

int usage() {
  std::fprintf(velmora::error_output(), "usage: kqkeysetup -g [length] | -k key|@file | -v key|@file|SYSTEM [-o key|@file]\n");
  return 2;
}

// The key text of an argument: as given, or the first line of "@file".
bool key_text(const char *arg, std::string *key) {
  if (arg[0] == '@') return enc::read_key_file(arg + 1, key) == 0;
  *key = arg;
  return !key->empty();
}

// Writes the scrambled key beside the configuration: a new file made
// exclusively, then renamed over the old one.
bool store(const std::string &home, const std::string &key) {
  unsigned char block[enc::kMekBlock];
  enc::scramble_key(reinterpret_cast<const unsigned char *>(key.data()), static_cast<int>(key.size()), block);
  std::string text = "STATE 1\nLENGTH " + std::to_string(key.size()) + "\nBLOCK ";
  char two[3];
  for (unsigned char b : block) {
    std::snprintf(two, sizeof two, "%02x", b);
    text += two;
  }
  text += "\n";
  enc::wipe(block, sizeof block);
  std::string tmp = home + "/.kqmasterkey.XXXXXX";
  const int fd = mkstemp(tmp.data());
  if (fd < 0) {
    std::perror(tmp.c_str());
    return false;
  }
  fchmod(fd, 0600);
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  ::close(fd);
  enc::wipe(text);
  if (!ok || std::rename(tmp.c_str(), (home + "/.kqmasterkey").c_str()) != 0) {
    std::perror("kqkeysetup");
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 2) return usage();
  const std::string mode = argv[1];
  if (mode != "-g" && mode != "-k" && mode != "-v") return usage();
  const char *old_key = nullptr;
  int length = enc::kMekMax;
  const char *given = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "-o") == 0 && i + 1 < argc)
      old_key = argv[++i];
    else if (given == nullptr)
      given = argv[i];
    else
      return usage();
  }
  const char *home = getkqhome(1);
  if (home == nullptr || *home == '\0') {
    std::fprintf(velmora::error_output(), "kqkeysetup: the home directory is not known\n");
    return 1;
  }
  if (mode == "-v") return given != nullptr && verify_master_key(given) == 0 ? 0 : 1;
  // Replacing an installed key needs that key.
  if (is_mek_installed() == 1) {
    if (old_key == nullptr) {
      std::fprintf(velmora::error_output(), "kqkeysetup: a master key is set up: give it with -o to replace it\n");
      return 1;
    }
    if (verify_master_key(old_key) != 0) return 1;
  }
  std::string key;
  if (mode == "-g") {
    if (given != nullptr) length = std::atoi(given);
    key.resize(enc::kMekMax);
    enc::gen_random_key(reinterpret_cast<unsigned char *>(key.data()), &length);
    key.resize(static_cast<std::size_t>(length));
  } else if (mode == "-k") {
    if (given == nullptr || !key_text(given, &key)) return usage();
    if (key.size() > static_cast<std::size_t>(enc::kMekMax)) {
      std::fprintf(velmora::error_output(), "kqkeysetup: a master key has at most %d bytes\n", enc::kMekMax);
      return 1;
    }
  } else {
    return usage();
  }
  const bool ok = store(home, key);
  if (ok && mode == "-g") std::printf("%s\n", key.c_str());
  enc::wipe(key);
  return ok ? 0 : 1;
}
