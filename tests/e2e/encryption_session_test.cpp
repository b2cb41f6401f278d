// The encryption verbs from the shell: the key store is made (through
// kqencfile), a key is created (again: it exists) and granted, a file
// without descriptors is listed and refused a decryption switch, the key
// is deleted after a question answered n and then y, and the command stack
// keeps every password masked. The encryption debug log, switched on by
// the home's "enclog.conf", never holds a password.
#include "transcript.h"

#include <cstdlib>
#include <filesystem>
#include <string>

#include "hashed_file_writer.h"

using velmora::test::expect_transcript;
using velmora::test::TestHome;

namespace {

void make_customers(const std::string &account) {
  namespace fw = velmora::filewriter;
  fw::HashedFileSpec spec;
  spec.modulus = 3;
  spec.separation = 2;
  {
    fw::RecordFileWriter data(account + "/CUST", spec);
    data.add("1", "Ann\xFE"
                  "Paris");
    data.add("2", "Bob\xFE"
                  "Rome");
    data.write();
  }
  fw::RecordFileWriter dict(account + "/D_CUST", spec);
  dict.add("NAME", "D\xFE"
                   "1\xFE\xFE"
                   "Name\xFE"
                   "10L\xFE"
                   "S");
  dict.add("CITY", "D\xFE"
                   "2\xFE\xFE"
                   "City\xFE"
                   "10L\xFE"
                   "S");
  dict.write();
}

} // namespace

TEST(EncryptionSession, TranscriptMatches) {
  expect_transcript("encryption_session", [](TestHome &home, const std::string &account) {
    const std::string build = VELMORA_BUILD_DIR;
    std::filesystem::create_symlink(build + "/tools/kqencfile", home.home() + "/bin/kqencfile");
    ASSERT_EQ(std::system((build + "/tools/kqkeysetup -k 'the master key' >/dev/null 2>&1").c_str()), 0);
    make_customers(account);
    // The encryption debug log, at its most detailed, goes into the account.
    home.write_home_file("enclog.conf", account + "/enc.log 9\n");
  });
}
