// The run-time binding of the SSL and crypto libraries: binding entries over the real
// libraries, and, in a child process started with a library made missing,
// the messages, failure values and retries, with plain RPC calls still
// working; the engine and the RPC library name neither library among the
// libraries they need at load time.
#include <elf.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "rpc_loopback.h"
#include "test_home.h"
#include "velmora/kqrpc.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"
#include "velmora/ssl_binding.h"

namespace {

namespace ssl = velmora::ssl;

std::vector<std::string> g_lines;
void capture(int level, const char *line) {
  g_lines.push_back(std::to_string(level) + " " + line);
}

constexpr const char *kChildFlag = "VELMORA_BINDING_CHILD";

// Runs the named test of this program (disabled in an ordinary run) in a
// child with the environment variable set; its exit status.
int run_child(const std::string &test, const char *variable, const char *value) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv(variable, value, 1);
    ::setenv(kChildFlag, "1", 1);
    const std::string filter = "--gtest_filter=" + test;
    ::execl("/proc/self/exe", "test_rpc", filter.c_str(), "--gtest_also_run_disabled_tests",
            static_cast<char *>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(SslBinding, StubsCallTheLibrariesThroughTheirBinding) {
  unsigned char bytes[16] = {};
  EXPECT_EQ(ssl::RAND_bytes(bytes, sizeof bytes), 1);
  EXPECT_EQ(U_init_openssl(), 0);
  EXPECT_TRUE(ssl::library_loaded(ssl::Library::crypto));
  SSL_CTX *ctx = ssl::SSL_CTX_new(ssl::SSLv23_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL *s = ssl::SSL_new(ctx);
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(ssl::library_loaded(ssl::Library::ssl));
  EXPECT_STRNE(ssl::SSL_state_string_long(s), "");
  ssl::SSL_free(s);
  ssl::SSL_CTX_free(ctx);
  EXPECT_STREQ(ssl::SSL_alert_desc_string_long(0), "close notify");
  EXPECT_EQ(ssl::SSLv2_client_method(), nullptr) << "no longer in the library";
  EXPECT_EQ(ssl::CRYPTO_num_locks(), 1);
}

// The DT_NEEDED names of a 64-bit ELF shared library, read from its dynamic
// section and the string table that section links to; empty when the file
// cannot be read or is not such a library.
std::vector<std::string> needed_libraries(const char *path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<char> file{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> names;
  Elf64_Ehdr eh{};
  if (file.size() < sizeof eh) return names;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64 ||
      eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff + eh.e_shnum * sizeof(Elf64_Shdr) > file.size())
    return names;
  auto section = [&](size_t i) {
    Elf64_Shdr sh{};
    std::memcpy(&sh, file.data() + eh.e_shoff + i * sizeof sh, sizeof sh);
    return sh;
  };
  for (size_t i = 0; i < eh.e_shnum; ++i) {
    const Elf64_Shdr dyn = section(i);
    if (dyn.sh_type != SHT_DYNAMIC || dyn.sh_link >= eh.e_shnum) continue;
    const Elf64_Shdr str = section(dyn.sh_link);
    if (dyn.sh_offset + dyn.sh_size > file.size() || str.sh_offset + str.sh_size > file.size()) return names;
    for (size_t at = 0; at + sizeof(Elf64_Dyn) <= dyn.sh_size; at += sizeof(Elf64_Dyn)) {
      Elf64_Dyn d{};
      std::memcpy(&d, file.data() + dyn.sh_offset + at, sizeof d);
      if (d.d_tag == DT_NULL) break;
      if (d.d_tag == DT_NEEDED && d.d_un.d_val < str.sh_size)
        names.emplace_back(file.data() + str.sh_offset + d.d_un.d_val,
                           ::strnlen(file.data() + str.sh_offset + d.d_un.d_val, str.sh_size - d.d_un.d_val));
    }
  }
  return names;
}

TEST(SslBinding, NeitherSharedLibraryNeedsTheSslOrCryptoLibraryToLoad) {
  for (const char *path : {VELMORA_ENGINE_LIBRARY, VELMORA_RPC_LIBRARY}) {
    const std::vector<std::string> needed = needed_libraries(path);
    std::string list;
    for (const std::string &n : needed)
      list += n + " ";
    // The C library is always there: an empty list would mean the file was not read.
    EXPECT_NE(list.find("libc.so."), std::string::npos) << path << ": " << list;
    for (const std::string &n : needed) {
      EXPECT_NE(n.rfind("libssl", 0), 0u) << path << " needs " << n;
      EXPECT_NE(n.rfind("libcrypto", 0), 0u) << path << " needs " << n;
    }
  }
}

TEST(SslBinding, MissingLibrariesGiveMessagesAndFailureValues) {
  EXPECT_EQ(run_child("SslBindingChild.DISABLED_NoCryptoLibrary", "VELMORA_CRYPTO_LIBRARY", "/nonexistent/libcrypto.so.3"), 0);
  EXPECT_EQ(run_child("SslBindingChild.DISABLED_NoSslLibrary", "VELMORA_SSL_LIBRARY", "/nonexistent/libssl.so.3"), 0);
}

class SslBindingChild : public ::testing::Test {
protected:
  void SetUp() override {
    if (std::getenv(kChildFlag) == nullptr) GTEST_SKIP() << "runs in the child of MissingLibraries";
    ssl::set_log_hook(capture);
    g_lines.clear();
  }
};

TEST_F(SslBindingChild, DISABLED_NoCryptoLibrary) {
  EXPECT_EQ(ssl::SSL_new(nullptr), nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].rfind("2 Unable to load /nonexistent/libcrypto.so.3 for SSL_new. Error = ", 0), 0u) << g_lines[0];
  EXPECT_EQ(ssl::SSL_new(nullptr), nullptr);
  EXPECT_EQ(g_lines.size(), 2u) << "a failed binding is tried again";
  ssl::ERR_clear_error();
  ssl::BIO_free_all(nullptr);
  EXPECT_STREQ(ssl::SSL_alert_desc_string_long(0), "");
  EXPECT_STREQ(ssl::X509_verify_cert_error_string(0), "");
  EXPECT_EQ(ssl::BIO_free(nullptr), -1);
  EXPECT_EQ(ssl::SSL_read(nullptr, nullptr, 0), -1);
  EXPECT_EQ(ssl::EVP_EncryptUpdate(nullptr, nullptr, nullptr, nullptr, 0), 0);
  EXPECT_EQ(ssl::ERR_peek_error(), 0u);
  unsigned char b[4];
  EXPECT_EQ(ssl::RAND_bytes(b, 4), -1);
  EXPECT_FALSE(ssl::library_loaded(ssl::Library::crypto));
  EXPECT_EQ(U_init_openssl(), -1);
  EXPECT_LE(U_random_bytes(b, 4), 0);

  // The security layer's routines answer their own failure codes.
  STR out{0, nullptr};
  EXPECT_NE(encodeData(6, "base64", 1, 3, "abc", SCTX_LOCATION_DATA, &out, SCTX_LOCATION_DATA), 0);
  EXPECT_NE(digestData(6, "sha256", 3, "abc", SCTX_LOCATION_DATA, &out), 0);
  EXPECT_NE(encryptData(11, "aes-128-cbc", 1, 3, "abc", SCTX_LOCATION_DATA, 4, "pass", SCTX_LOCATION_DATA, 1,
                        0, "", 0, "", &out, SCTX_LOCATION_DATA),
            0);
  STR prv{0, nullptr}, pub{0, nullptr};
  EXPECT_NE(generateKeyPair(&prv, &pub, SCTX_FORMAT_PEM, 1, 1, 1024, 4, "pass", 0, nullptr), 0);
  EXPECT_EQ(out.data, nullptr);
  EXPECT_EQ(prv.data, nullptr);

  // Plain calls do not need the libraries.
  velmora::test::TestHome home;
  ASSERT_EQ(kqrpc_init(), 0);
  velmora::test::RpcLoopbackServer server;
  int status = 0;
  const int c = kqrpc_connect(server.host().c_str(), "x", nullptr, &status);
  ASSERT_NE(c, 0) << status;
  kqrpc_arg a{};
  a.type = KQRPC_INTEGER;
  a.value.i = 3;
  std::vector<kqrpc_arg> r(KQRPC_MAXARGS);
  int n = 0;
  EXPECT_EQ(kqrpc_call(c, "echo", 1, &a, &n, r.data(), nullptr), 0);
  EXPECT_EQ(r[0].value.i, 3);
  kqrpc_close(c);
}

TEST_F(SslBindingChild, DISABLED_NoSslLibrary) {
  unsigned char b[4];
  EXPECT_EQ(ssl::RAND_bytes(b, 4), 1) << "the crypto library serves its own binding entries";
  EXPECT_TRUE(g_lines.empty());
  EXPECT_EQ(ssl::SSL_CTX_new(nullptr), nullptr);
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].rfind("2 Unable to load /nonexistent/libssl.so.3 for SSL_CTX_new. Error = ", 0), 0u)
      << g_lines[0];
  EXPECT_STREQ(ssl::SSL_CIPHER_get_name(nullptr), "");
}

} // namespace
