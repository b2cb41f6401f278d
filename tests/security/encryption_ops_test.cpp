// Key and wallet operations, the audit trail, descriptor editing and the
// moving of keys and descriptors to another machine, driven through the
// exported routines in an engine process with a master key installed.
#include "encryption_support.h"

#include <cstdio>
#include <fstream>
#include <vector>

#include "velmora/dbwrite.h"
#include "velmora/idxdesc.h"
#include "velmora/terminal_input.h"
#include "velmora/message_numbers.h"

using namespace velmora::test;
namespace enc = velmora::enc;

namespace {

// Also handed to the export and import calls of the transfer test, where it has to be the same
// text that with_encryption installs.
constexpr const char *kMasterKey = "a master key of the installation";

// Order matters: the key store's descriptor is saved under the system key, which needs the master
// key in the process first. An ASSERT inside make_encryption_files returns from that helper alone,
// so the fatal-failure check is what keeps body from running on a half-made home.
template <class F> void with_encryption(F body) {
  in_engine([&] {
    install_master_key(kMasterKey);
    make_encryption_files();
    if (::testing::Test::HasFatalFailure()) return;
    body();
  });
}

// Reads the trail up to its end, which is a return of 0. A negative return is a line that could
// not be read; it becomes "<damaged>" and the loop goes on, so positions in the result match
// positions in the file.
std::vector<std::string> audit_lines() {
  std::vector<std::string> lines;
  for (;;) {
    char *line = nullptr;
    int status = 0;
    const int n = ENC_read_audit(&line, &status);
    if (n == 0) break;
    lines.push_back(n < 0 ? "<damaged>" : std::string(line));
    KQfree(line);
  }
  return lines;
}

// The operation column of an audit line (the fifth blank-separated word).
std::string op_of(const std::string &line) {
  // Each round moves past one more blank, so after four rounds the index stands on the fifth word.
  // Eight characters are taken because the column is padded: "CREATE" comes back with two trailing
  // blanks.
  std::size_t at = 0;
  for (int i = 0; i < 4; ++i)
    at = line.find(' ', at) + 1;
  return line.substr(at, 8);
}

// Nothing is copied: the STR points into the string's own bytes, so the string must outlive its
// use. A temporary, as in str_of("phrase") inside a call, lives until that full expression ends.
STR str_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

} // namespace

TEST(KeyOperations, CreateActivateGrantDeleteWithTheirCodes) {
  with_encryption([] {
    // Password lengths and quotes.
    EXPECT_EQ(ENC_create_key("long", std::string(129, 'p').c_str()), ENC_E_BADPASS);
    // 128 characters is the longest password taken. The same id works here because the refused
    // 129-character attempt left no key behind.
    EXPECT_EQ(ENC_create_key("long", std::string(128, 'p').c_str()), 0);
    EXPECT_EQ(ENC_create_key("quoted", "a'b"), ENC_E_BADPASS);
    EXPECT_EQ(ENC_create_key(std::string(129, 'k').c_str(), "pw"), ENC_E_IDLONG);
    ASSERT_EQ(ENC_create_key("k1", "pw"), 0);
    EXPECT_EQ(ENC_create_key("k1", "pw"), ENC_E_EXISTS);
    // With the session's entries gone, the next create can learn of "k1" from the stored record
    // alone.
    enc::drop_key_entries("k1");
    EXPECT_EQ(ENC_create_key("k1", "other"), ENC_E_EXISTS) << "found in the key store";

    // Activation twice; deactivation twice.
    EXPECT_EQ(ENC_activate_key("k1", "wrong"), ENC_E_BADPASS);
    // Creating a key leaves it active, as the audit test shows by deactivating one straight away.
    // Here the entries were dropped above, so the first activation succeeds instead of giving
    // ENC_E_ACTIVATED.
    EXPECT_EQ(ENC_activate_key("k1", "pw"), 0);
    EXPECT_EQ(ENC_activate_key("k1", "pw"), ENC_E_ACTIVATED);
    EXPECT_EQ(ENC_deactivate_key("k1", "pw"), 0);
    EXPECT_EQ(ENC_deactivate_key("k1", "pw"), ENC_E_DEACTIVATED);
    EXPECT_EQ(ENC_deactivate_key("nokey", ""), ENC_E_NOKEY);

    // Grants: one value for a user granted twice; revoking a stranger.
    EXPECT_EQ(ENC_grant_key_access("k1", "pw", "PUBLIC"), 0);
    EXPECT_EQ(ENC_grant_key_access("k1", "pw", "PUBLIC"), 0);
    // Both grants returned 0, so the stored record has to be read to see that the second one added
    // no second value.
    enc::KeyRec rec;
    ASSERT_EQ(enc::read_key_record("k1", &rec), 0);
    EXPECT_EQ(rec.grantees, "PUBLIC");
    EXPECT_EQ(ENC_grant_key_access("k1", "pw", "no.such.user.here"), ENC_E_BADGRANTEE);
    // "root" was not granted anything here, and the revoke reports that instead of passing
    // silently.
    EXPECT_EQ(ENC_revoke_key_access("k1", "pw", "root"), ENC_E_NOTGRANTEE);
    EXPECT_EQ(ENC_revoke_key_access("k1", "pw", "PUBLIC"), 0);
    ASSERT_EQ(enc::read_key_record("k1", &rec), 0);
    EXPECT_EQ(rec.grantees, "");

    // A key a file uses is kept unless forced.
    EXPECT_EQ(ENC_set_key_reference("k1", "pw", "/data/F", "NAME"), 0);
    ASSERT_EQ(enc::read_key_record("k1", &rec), 0);
    EXPECT_EQ(rec.files, "/data/F");
    EXPECT_EQ(rec.fields, "NAME");
    // The file reference recorded above blocks a delete whose last argument is 0; with 1 the key
    // goes in spite of it. The activation in between gives the session an entry, so the check
    // after the forced delete has something to prove.
    EXPECT_EQ(ENC_delete_key("k1", "pw", 0), ENC_E_INUSE);
    EXPECT_EQ(ENC_activate_key("k1", "pw"), 0);
    EXPECT_EQ(ENC_delete_key("k1", "pw", 1), 0);
    EXPECT_EQ(enc::find_key_entry("k1", nullptr), nullptr) << "session entries go with the key";
    EXPECT_EQ(enc::read_key_record("k1", &rec), ENC_E_NOKEY);

    // Password recovery for the creator only.
    ASSERT_EQ(ENC_create_key("kr", "secret"), 0);
    // The call fills in a buffer that the caller must release with KQfree.
    STR pass{0, nullptr};
    EXPECT_EQ(ENC_recover_key_pass("kr", &pass), 0);
    EXPECT_EQ(text_of(pass), "secret");
    KQfree(pass.data);
  });
}

TEST(KeyOperations, WalletsActivateTheirKeysAndProveEachPassword) {
  with_encryption([] {
    ASSERT_EQ(ENC_create_key("wk", "kp"), 0);
    // Starting from an inactive key means a state of 1 further down can come from nothing but the
    // wallet's activation.
    ASSERT_EQ(ENC_deactivate_key("wk", "kp"), 0);
    // A wallet must have a password, unlike a key, which may be made with an empty one.
    EXPECT_EQ(ENC_create_wallet("w", ""), ENC_E_BADPASS);
    ASSERT_EQ(ENC_create_wallet("w", "wp"), 0);
    EXPECT_EQ(ENC_wallet_add_key("w", "wp", "wk", "wrong"), ENC_E_BADPASS);
    EXPECT_EQ(enc::find_key_entry("wk", nullptr)->state, 0) << "left inactive";
    ASSERT_EQ(ENC_wallet_add_key("w", "wp", "wk", "kp"), 0);
    EXPECT_EQ(enc::find_key_entry("wk", nullptr)->state, 0) << "still inactive";
    EXPECT_EQ(ENC_wallet_add_key("w", "wp", "wk", "kp"), ENC_E_EXISTS);
    // The wallet's id goes to the same routine as a key's id, with the wallet's password; "wk"
    // needs no password of its own at this point because it was proved when the key was added.
    EXPECT_EQ(ENC_activate_key("w", "wp"), 0);
    EXPECT_EQ(enc::find_key_entry("wk", nullptr)->state, 1) << "the wallet activated its key";
    EXPECT_EQ(ENC_wallet_remove_key("w", "wp", "wk", "bad", 0), ENC_E_BADPASS);
    // The last argument set to 1 waives the key's password, so an empty one passes where "bad"
    // with 0 was refused. The repeat finds the key no longer in the wallet.
    EXPECT_EQ(ENC_wallet_remove_key("w", "wp", "wk", "", 1), 0);
    EXPECT_EQ(ENC_wallet_remove_key("w", "wp", "wk", "", 1), ENC_E_NOKEY);
    EXPECT_EQ(ENC_delete_wallet("w", "wp", 0), 0);
  });
}

TEST(AuditTrail, OneLinePerStepInOrderAndADamagedLineIsSkipped) {
  with_encryption([] {
    ASSERT_EQ(ENC_create_key("ak", "pw"), 0);
    ASSERT_EQ(ENC_deactivate_key("ak", "pw"), 0);
    ASSERT_EQ(ENC_activate_key("ak", "pw"), 0);
    // The deactivation made while auditing is off leaves no line. The trail therefore has four:
    // create, deactivate, activate and the one written directly below.
    ENC_allow_audit(0);
    ENC_deactivate_key("ak", "pw");
    ENC_allow_audit(1);
    // Operation 11 shows up as RMKEYSTR, the empty id as a pair of quotes, and the format with its
    // argument as "no key here".
    ENC_write_audit(11, 0, "", "no key %s", "here");
    std::vector<std::string> lines = audit_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(op_of(lines[0]), "CREATE  ");
    EXPECT_EQ(op_of(lines[1]), "DEACTIVT");
    EXPECT_EQ(op_of(lines[2]), "ACTIVATE");
    EXPECT_NE(lines[1].find(" ak DEACTIVT 0 Operation was successful."), std::string::npos) << lines[1];
    EXPECT_NE(lines[3].find(" \"\" RMKEYSTR 0 no key here"), std::string::npos) << lines[3];
    // The file holds no clear text; a damaged line reads as -1, the next
    // one still reads.
    const std::string path = std::string(getkqhome(1)) + "/.encaudit";
    std::string text = TempDir::read(path);
    EXPECT_EQ(text.find("ACTIVATE"), std::string::npos);
    // Cuts the last ten characters of the second line but keeps its newline, so the line count
    // stays four and the damage is confined to lines[1].
    const std::size_t second = text.find('\n') + 1;
    const std::size_t end = text.find('\n', second);
    text.erase(end - 10, 10);
    // The unnamed stream is destroyed at the end of the statement, so the file is flushed and
    // closed before it is read again.
    std::ofstream(path) << text;
    lines = audit_lines();
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[1], "<damaged>");
    EXPECT_EQ(op_of(lines[2]), "ACTIVATE");
    // After the end the reader starts again.
    EXPECT_EQ(audit_lines().size(), 4u);
  });
}

TEST(DescriptorEditing, RefusalsOfFieldsThatCannotBeEncrypted) {
  with_encryption([] {
    const std::string home = getkqhome(1);
    make_file(home + "/F");
    make_file(home + "/D_F");
    OpenFile data(home + "/F"), dict(home + "/D_F");
    ASSERT_TRUE(data.ok && dict.ok);
    int status = 0;
    for (const auto &[id, rec] : {std::pair<std::string, std::string>{"NAME", "D\xFE" "1\xFE\xFE\xFEL\xFE" "10"},
                                  {"CALC", "I\xFE" "1+1"},
                                  {"ID", "D\xFE" "0"}}) {
      DBwrite(&dict.fd, str_of(id), str_of(rec), 0, &status);
    }
    ASSERT_EQ(ENC_create_key("fk", "pw"), 0);
    char names[ENC_NAMES_MAX] = "";
    EncDesc *out = nullptr;
    int msg = 0;
    EXPECT_EQ(add_encinfo(&data.fd, &dict.fd, "CALC,aes256,fk,pw", names, &out, &msg), 1);
    EXPECT_EQ(msg, KQMSG_ENC_IDESC_FIELD);
    EXPECT_EQ(add_encinfo(&data.fd, &dict.fd, "ID,aes256,fk,pw", names, &out, &msg), 1);
    EXPECT_EQ(msg, KQMSG_ENC_NO_DATA_FIELD);
    EXPECT_EQ(add_encinfo(&data.fd, &dict.fd, "NONE,aes256,fk,pw", names, &out, &msg), 1);
    EXPECT_EQ(msg, KQMSG_ENC_NOT_IN_DICT);
    EXPECT_EQ(add_encinfo(&data.fd, &dict.fd, "NAME,nosuchcipher,fk,pw", names, &out, &msg), 1);
    EXPECT_EQ(msg, KQMSG_ENC_UNSUPPORTED_CIPHER);
    // A secondary index on the field refuses it.
    idxdesc ix{};
    // A hand-made index descriptor whose dictionary item names field 1, the same field as NAME. It
    // lives on this stack, so it is unhooked from data.fd again before the accepted call.
    std::string ixdict = "D\xFE" "1";
    ix.ix_dict = reinterpret_cast<unsigned char *>(ixdict.data());
    ix.ix_dictlen = static_cast<int32_t>(ixdict.size());
    std::snprintf(ix.ix_name, sizeof ix.ix_name, "%s", "NAME.IX");
    data.fd.fd_indexes = &ix;
    EXPECT_EQ(add_encinfo(&data.fd, &dict.fd, "NAME,aes256,fk,pw", names, &out, &msg), 1);
    EXPECT_EQ(msg, KQMSG_ENC_FIELD_INDEXED);
    data.fd.fd_indexes = nullptr;
    // Accepted once; the same field again is refused.
    EXPECT_EQ(add_encinfo(&data.fd, &dict.fd, "NAME,aes256,fk,pw", names, &out, &msg), 0);
    EXPECT_EQ(add_encinfo(&data.fd, &dict.fd, "NAME,aes256,fk,pw", names, &out, &msg), 1);
    EXPECT_EQ(msg, KQMSG_ENC_FIELD_ENCRYPTED);
    EXPECT_EQ(add_encinfo(&data.fd, &dict.fd, "WHOLERECORD,aes256,fk,pw", names, &out, &msg), 1);
    EXPECT_EQ(msg, KQMSG_ENC_WHOLE_EXISTS);
    ASSERT_NE(out, nullptr);
    EXPECT_EQ(out->ed_field, 1);
    // The buffer collects the name from each of the eight calls, refused ones included, each with
    // a blank in front. The four NAMEs are the bad cipher, the indexed field, the accepted call
    // and the repeat.
    EXPECT_STREQ(names, " CALC ID NONE NAME NAME NAME NAME WHOLERECORD");
    ENC_free_chain(out);
    out = nullptr;
    // Removal needs the key id the field was encrypted with; another id gives -1 and leaves the
    // descriptor in place for the next call.
    EXPECT_EQ(del_encinfo(&data.fd, &dict.fd, "NAME,otherkey,pw", names, &out, &msg), -1);
    EXPECT_EQ(msg, KQMSG_ENC_WRONG_KEY);
    EXPECT_EQ(del_encinfo(&data.fd, &dict.fd, "NAME,fk,pw", names, &out, &msg), 0);
    EXPECT_EQ(data.fd.fd_encdesc, nullptr);
    ENC_free_chain(out);
  });
}

TEST(DisableList, TextFormKeepsOnlyTheNamedFilesEntry) {
  with_encryption([] {
    EXPECT_EQ(get_disable_list(), nullptr);
    // Entries are separated by semicolons and start with a file's number. Of the two given, only
    // the one starting with 9 stays; a later list without a 9 leaves no list at all.
    set_disable_list("7,2,-1;9,3", 9);
    char *text = get_disable_list();
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(text, "9,3");
    KQfree(text);
    set_disable_list("7,2", 9);
    EXPECT_EQ(get_disable_list(), nullptr);
  });
}

TEST(KeyTransfer, ExportImportRoundTripOwnerChangesAndRetag) {
  with_encryption([] {
    const std::string home = getkqhome(1);
    const std::string me = enc::session_user();
    // "user12" begins with "user1", so an owner change that matched prefixes would damage it and
    // show in the check after the import.
    ASSERT_EQ(make_key("t1", "p1", "user1\xFDuser12"), 0);
    ASSERT_EQ(make_key("t2", "p2", ""), 0);
    OpenFile ei(home + "/&ENCINFO&");
    make_file(home + "/G");
    {
      // The inner block closes G, so that opening it later has to load the chain from its stored
      // descriptor.
      OpenFile g(home + "/G");
      ASSERT_TRUE(encrypt_file(g.fd, "2\xFCt2\xFC" "aes256\xFCNAME"));
    }
    enc::KeyRec before1, before2;
    ASSERT_EQ(enc::read_key_record("t1", &before1), 0);
    ASSERT_EQ(enc::read_key_record("t2", &before2), 0);
    const std::string file = home + "/export.bin";
    ASSERT_EQ(q7enc_key_export(str_of(kMasterKey), str_of("phrase"), str_of(file)), 0);
    // Another pass phrase cannot read it, and says so.
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(q7enc_key_import(str_of(kMasterKey), str_of("other"), str_of(file)), -1);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find("Unable to decrypt the data in input file.\n"), std::string::npos) << said;
    EXPECT_NE(said.find("\nImport keystore/encinfo failed.\n"), std::string::npos) << said;
    // Import over the existing records (answer "A" to the first question).
    DATAadd(1, reinterpret_cast<const unsigned char *>("A"));
    // Old name, then new name. The import that follows applies the change to the records it
    // writes.
    char change[] = "user1,user2";
    q7enc_add_chown(change);
    ASSERT_EQ(q7enc_key_import(str_of(kMasterKey), str_of("phrase"), str_of(file)), 0);
    enc::KeyRec after1, after2;
    ASSERT_EQ(enc::read_key_record("t1", &after1), 0);
    ASSERT_EQ(enc::read_key_record("t2", &after2), 0);
    EXPECT_EQ(after1.grantees, "user2\xFDuser12") << "exact names only";
    EXPECT_EQ(after1.digest, before1.digest);
    EXPECT_EQ(after1.recpass, before1.recpass);
    EXPECT_EQ(after2.creator, before2.creator);
    EXPECT_EQ(after2.digest, before2.digest);
    // The descriptor came back: the file opens with its chain.
    {
      OpenFile g(home + "/G");
      ASSERT_NE(g.fd.fd_encdesc, nullptr);
      EXPECT_STREQ(g.fd.fd_encdesc->ed_keyid, "t2");
    }
    // Another machine's tag: the key store is refused until it is re-tagged.
    enc::use_machine_tag("another machine's tag");
    enc::KeyRec k;
    // The stored record still carries the former tag. The key store and the descriptor file are
    // re-tagged by separate calls, after which the same read succeeds.
    EXPECT_NE(enc::read_key_record("t2", &k), 0);
    EXPECT_EQ(retag_keystore(), 0);
    EXPECT_EQ(retag_encinfo(), 0);
    EXPECT_EQ(enc::read_key_record("t2", &k), 0);
  });
}
