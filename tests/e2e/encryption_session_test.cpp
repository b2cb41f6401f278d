// Field-level encryption from the shell, end to end: the key store is made
// (through kqencfile), a key is created (again: it exists), deactivated and
// granted; ENCRYPT.FILE encrypts one field of a file through kqencfile (the
// password reaches it wrapped on a pipe, never as an argument) and the
// whole records of another; the stored records hold the field's value in
// the clear before and no longer after. LIST shows the encrypted forms
// while the key is inactive, clear values once it is activated (twice:
// "already active"), the encrypted forms again with decryption switched
// off for ALL fields (the same field again, and a whole-record file, are
// refused), and clear values after ENABLE.DECRYPTION. DECRYPT.FILE is
// refused while the field's decryption is off (kqencfile gets the session's
// disable list), and then makes the field clear in the stored records; the key, still used by the
// whole-record file, is deleted only with FORCE after a question answered
// n and then y. The command stack keeps every password masked, kqencfile's
// command line (as `ps` shows it) holds none, and neither does the
// encryption debug log, switched on by the home's "enclog.conf"; the log
// has no refused hand-off of a wrapped password.
#include "transcript.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "hashed_file_writer.h"

using velmora::test::run_transcript;
using velmora::test::TempDir;
using velmora::test::TestHome;
using velmora::test::write_text_file;

namespace {

void make_file(const std::string &path, const std::vector<std::pair<std::string, std::string>> &records) {
  namespace fw = velmora::filewriter;
  fw::HashedFileSpec spec;
  spec.modulus = 3;
  spec.separation = 2;
  fw::RecordFileWriter f(path, spec);
  for (const auto &[id, rec] : records)
    f.add(id, rec);
  f.write();
}

void make_files(const std::string &account) {
  make_file(account + "/CUST", {{"1", "Ann\xFE"
                                      "Paris"},
                                {"2", "Bob\xFE"
                                      "Rome"}});
  make_file(account + "/D_CUST", {{"NAME", "D\xFE"
                                           "1\xFE\xFE"
                                           "Name\xFE"
                                           "10L\xFE"
                                           "S"},
                                  // Wide enough for a city's encrypted form.
                                  {"CITY", "D\xFE"
                                           "2\xFE\xFE"
                                           "City\xFE"
                                           "57L\xFE"
                                           "S"}});
  make_file(account + "/ORDERS", {{"10", "Bolts\xFE"
                                         "500"}});
  make_file(account + "/D_ORDERS", {{"ITEM", "D\xFE"
                                             "1\xFE\xFE"
                                             "Item\xFE"
                                             "10L\xFE"
                                             "S"}});
}

// kqencfile behind a script that first notes its own command line as `ps`
// shows it. The verb is told by the request's form, since a script does not
// see the name it was started under: "field,algorithm,key" and GENKEYSTORE
// encrypt, "field,key" decrypts.
void install_tool_behind_ps(const TestHome &home, const std::string &account) {
  const std::string tool = home.home() + "/bin/kqencfile";
  write_text_file(tool, "#!/bin/bash\n"
                        "ps -o args= -p $$ >> '" +
                            account +
                            "/ps.log'\n"
                            "case \"$2\" in *,*,*|GENKEYSTORE) verb=ENCRYPT.FILE ;; *) verb=DECRYPT.FILE ;; esac\n"
                            "exec -a \"$verb\" '" +
                            std::string(VELMORA_BUILD_DIR) + "/tools/kqencfile' \"$@\"\n");
  ASSERT_EQ(::chmod(tool.c_str(), 0700), 0);
}

} // namespace

TEST(EncryptionSession, TranscriptMatches) {
  std::string screen;
  run_transcript("encryption_session", screen, [](TestHome &home, const std::string &account) {
    const std::string build = VELMORA_BUILD_DIR;
    install_tool_behind_ps(home, account);
    ASSERT_EQ(std::system((build + "/tools/kqkeysetup -k 'the master key' >/dev/null 2>&1").c_str()), 0);
    make_files(account);
    // The encryption debug log, at its most detailed, goes into the account.
    home.write_home_file("enclog.conf", account + "/enc.log 9\n");
  });
  // An encrypted form differs from run to run (its counter and IV).
  screen = std::regex_replace(screen, std::regex("[A-Za-z0-9+/]{33,}={0,2}"), "<ENCRYPTED>");
  EXPECT_EQ(screen, TempDir::read(std::string(VELMORA_SOURCE_DIR) + "/tests/e2e/encryption_session.expected"));
}
