// Field-level encryption: the error texts, the master key's scrambled
// block, values in field and whole form, files whose fields or records are
// encrypted through the file layer (in this process, another process, a
// scan and a locked read), the descriptor file's machine binding and the
// key store's records and access rules.
#include "encryption_support.h"

#include <grp.h>
#include <unistd.h>

#include <random>
#include <set>

#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/kqos.h"
#include "velmora/kqutil.h"

using namespace velmora::test;
namespace enc = velmora::enc;

namespace {

constexpr const char *kMasterKey = "a master key of the installation";

// Gives the stored text of a value: field form with whole 0, whole-record form with 1. No password
// is passed, so it suits keys that need none. A failure is recorded but does not stop the caller.
std::string enc_value(const std::string &clear, const char *kid, int whole = 0) {
  STR out{0, nullptr};
  const int rc = ENC_enc(reinterpret_cast<const unsigned char *>(clear.data()), static_cast<int>(clear.size()), &out,
                         "aes256", kid, nullptr, whole);
  EXPECT_EQ(rc, 0) << ENC_get_err_text(static_cast<uint32_t>(rc));
  return text_of(out);
}

// On failure the caller's string is left as it was, so the return code has to be looked at before
// the text.
int dec_value(const std::string &stored, const char *kid, std::string *clear, int whole = 0) {
  STR out{0, nullptr};
  const int rc = ENC_dec(static_cast<int>(stored.size()), reinterpret_cast<const unsigned char *>(stored.data()), &out,
                         "aes256", kid, nullptr, whole);
  if (rc == 0) *clear = text_of(out);
  return rc;
}

// Fields count from 1. For "one", "two", "three" and n = 2 the start moves to 4, the next mark is
// at 7, and three characters are taken. For the last field no mark is found and the huge length is
// clipped to the end; a field past the end gives an empty string.
std::string field(const std::string &rec, int n) {
  std::size_t start = 0;
  for (int i = 1; i < n; ++i) {
    start = rec.find('\xFE', start);
    if (start == std::string::npos) return "";
    ++start;
  }
  return rec.substr(start, rec.find('\xFE', start) - start);
}

// Runs body in an engine process with a master key and the system files.
template <class F> void with_encryption(F body) {
  in_engine([&] {
    // The master key comes first because the key store's descriptor is saved under the system key.
    // A failed ASSERT in the second helper returns from that helper only, hence the check before
    // body.
    install_master_key(kMasterKey);
    make_encryption_files();
    if (::testing::Test::HasFatalFailure()) return;
    body();
  });
}

} // namespace

TEST(EncryptionErrors, CodesGiveTheirTextsAndEveryOtherCodeIsUnknown) {
  EXPECT_STREQ(ENC_get_err_text(0), "Operation was successful.");
  EXPECT_STREQ(ENC_get_err_text(19), "Data was not previously encrypted by Q7.");
  EXPECT_STREQ(ENC_get_err_text(26), "Keystore is not allowed to be used on this machine.");
  EXPECT_NE(std::string(ENC_get_err_text(32)).find("Master key has not been set up"), std::string::npos);
  // Codes are unsigned, so -1 arrives as 4294967295 and must land in the unknown case like any
  // other number past the table.
  for (uint32_t code : {34u, 35u, 1000u, static_cast<uint32_t>(-1)})
    EXPECT_STREQ(ENC_get_err_text(code), "Unknown error.") << code;
}

TEST(MasterKey, ScrambleStepsUndoAndTheKeyComesBackWithItsZeroFill) {
  // The fixed seed makes the twenty random blocks the same on each run, so a failure can be
  // repeated.
  std::mt19937 gen(7);
  for (int round = 0; round < 20; ++round) {
    unsigned char block[256], copy[256];
    for (auto &b : block)
      b = static_cast<unsigned char>(gen());
    std::memcpy(copy, block, sizeof block);
    // Each transform is undone by its partner before the next one starts, so both round trips are
    // compared with the same untouched copy.
    enc::chain_scramble(block, 256);
    EXPECT_NE(std::memcmp(block, copy, 256), 0);
    enc::chain_unscramble(block, 256);
    EXPECT_EQ(std::memcmp(block, copy, 256), 0);
    enc::shuffle_block(block, 256);
    enc::unshuffle_block(block, 256);
    EXPECT_EQ(std::memcmp(block, copy, 256), 0);
  }
  for (int n : {16, 64, 1}) {
    std::string key;
    for (int i = 0; i < n; ++i)
      key.push_back(static_cast<char>('A' + i % 26));
    unsigned char block[256];
    enc::scramble_key(reinterpret_cast<const unsigned char *>(key.data()), n, block);
    // A one-character key could turn up somewhere in 256 bytes by chance, so the search is made
    // for the longer keys only.
    if (n >= 16) {
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(block), 256).find(key), std::string::npos)
          << "the key is not in the block as it stands";
    }
    assign_kqmek(block, n);
    unsigned char out[64];
    // Filling the buffer with 0xAA first shows that the zeros behind a short key are written by
    // get_kqmek. For the one-character key that is bytes 1 to 63.
    std::memset(out, 0xAA, sizeof out);
    int len = 0;
    get_kqmek(out, &len);
    EXPECT_EQ(len, n);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(out), static_cast<std::size_t>(n)), key);
    for (int i = n; i < 64; ++i)
      EXPECT_EQ(out[i], 0) << "byte " << i << " of a key of " << n;
  }
}

TEST(MasterKey, RandomKeyTextsHaveTheirLengthAndNoExcludedCharacter) {
  // Length asked for and length made: 0 and anything above 64 become 64, while smaller requests
  // such as 10 are kept.
  const struct {
    int asked, made;
  } cases[] = {{0, 64}, {64, 64}, {65, 64}, {300, 64}, {10, 10}};
  for (const auto &c : cases) {
    unsigned char buf[300];
    // The length goes in as the request and comes back as the number of characters made.
    int len = c.asked;
    enc::gen_random_key(buf, &len);
    EXPECT_EQ(len, c.made) << c.asked;
    for (int i = 0; i < len; ++i) {
      EXPECT_TRUE(buf[i] >= '!' && buf[i] <= '~');
      // Together with the range check this leaves '#' as the lowest character allowed and '}' as
      // the highest, since '!', the double quote and '~' are excluded.
      EXPECT_EQ(std::strchr("\"'`\\~&!", buf[i]), nullptr) << buf[i];
    }
  }
}

TEST(MasterKey, VerifyComparesTheGivenKeyAFileAndTheDefaultSetting) {
  in_engine([] {
    install_master_key(kMasterKey);
    EXPECT_EQ(verify_master_key(kMasterKey), 0);
    // One flipped bit is enough to differ: the fourth character 'a' (0x61) becomes 0x60, and the
    // length stays the same.
    std::string wrong = kMasterKey;
    wrong[3] ^= 1;
    EXPECT_EQ(verify_master_key(wrong.c_str()), -1);
    // The file ends in a newline that is not part of the key, so a match means the reader drops
    // it. The "@" in front of the argument marks it as a path, and a path that cannot be read
    // gives -1.
    const std::string file = std::string(getkqhome(1)) + "/key.txt";
    std::ofstream(file) << kMasterKey << "\n";
    EXPECT_EQ(verify_master_key(("@" + file).c_str()), 0);
    EXPECT_EQ(verify_master_key("@/nonexistent/key"), -1);
    // The default key is a setting: none set, SYSTEM is refused; set to
    // another key, it differs; set to the installed key, it matches.
    EXPECT_EQ(verify_master_key("SYSTEM"), -1);
    velmora::os::registry_set(KQU_PRODUCT_KEY, "DefaultMasterKey", "another key");
    EXPECT_EQ(verify_master_key("SYSTEM"), -1);
    velmora::os::registry_set(KQU_PRODUCT_KEY, "DefaultMasterKey", kMasterKey);
    EXPECT_EQ(verify_master_key("SYSTEM"), 0);
  });
}

// Uses in_engine directly, because with_encryption would install the very key whose absence is
// tested. Without it there is no machine tag either.
TEST(ValueEncryption, WithoutAMasterKeyEveryEntryGivesCode32) {
  in_engine([] {
    STR out{0, nullptr};
    const unsigned char v[] = "value";
    EXPECT_EQ(is_mek_installed(), 0);
    EXPECT_EQ(ENC_enc(v, 5, &out, "aes256", "k", nullptr, 0), ENC_E_NOMEK);
    EXPECT_EQ(ENC_dec(5, v, &out, "aes256", "k", nullptr, 0), ENC_E_NOMEK);
    EXPECT_EQ(get_machine_tag_str(), nullptr);
  });
}

TEST(ValueEncryption, TwiceTheSameValueGivesTwoTextsThatBothDecrypt) {
  with_encryption([] {
    const char *sys = enc::system_values().alias.c_str();
    // An ordinary value, an empty one, and 1000 value marks, so that neither missing data nor
    // separator bytes in the clear text upset the round trip.
    for (const std::string &clear : {std::string("a value"), std::string(""), std::string(1000, '\xFD')}) {
      const std::string a = enc_value(clear, sys), b = enc_value(clear, sys);
      EXPECT_NE(a, b);
      // Characters 27 to 32 of a field-form text are the counter, and they differ between two
      // calls even for equal clear text.
      EXPECT_NE(a.substr(27, 6), b.substr(27, 6)) << "counter characters";
      EXPECT_TRUE(enc::is_encrypted_value(reinterpret_cast<const unsigned char *>(a.data()), static_cast<int>(a.size())));
      for (const std::string &s : {a, b}) {
        std::string back;
        ASSERT_EQ(dec_value(s, sys, &back), 0);
        EXPECT_EQ(back, clear);
      }
      // An encrypted value given again is kept as it is.
      EXPECT_EQ(enc_value(a, sys), a);
      // The whole form has to be decrypted with the same flag it was encrypted with, which is why
      // both helpers get the 1.
      const std::string w = enc_value(clear, sys, 1);
      std::string back;
      ASSERT_EQ(dec_value(w, sys, &back, 1), 0);
      EXPECT_EQ(back, clear);
    }
    // Every field-form text is recognised (the quick look at its digest
    // characters never turns one away), and one whose last digest
    // character is changed is not.
    for (int i = 0; i < 300; ++i) {
      const std::string t = enc_value(std::to_string(i), sys);
      ASSERT_TRUE(enc::is_encrypted_value(reinterpret_cast<const unsigned char *>(t.data()), static_cast<int>(t.size())))
          << t;
      std::string changed = t;
      // Position 26 is the last digest character, just before the counter. The choice of letter
      // makes sure the text really changes: an 'A' becomes 'E', anything else becomes 'A'.
      changed[26] = changed[26] == 'A' ? 'E' : 'A';
      EXPECT_FALSE(
          enc::is_encrypted_value(reinterpret_cast<const unsigned char *>(changed.data()), static_cast<int>(changed.size())));
    }
    std::string back;
    // 32 characters are one short of the 33 that stand in front of the ciphertext in field form.
    // The five-character text is refused as whole form with the same code.
    EXPECT_EQ(dec_value(std::string(32, 'A'), sys, &back), ENC_E_NOTENC);
    EXPECT_EQ(dec_value("AAAAA", sys, &back, 1), ENC_E_NOTENC);
    // A changed ciphertext does not decrypt to the value.
    std::string a = enc_value("a value", sys);
    // Index 40 is the eighth ciphertext character, since the ciphertext starts at 33. The result
    // may be an error code or a different text; either counts, as long as the old value does not
    // come back.
    a[40] = a[40] == 'A' ? 'B' : 'A';
    EXPECT_TRUE(dec_value(a, sys, &back) != 0 || back != "a value");
  });
}

TEST(ValueEncryption, TwoProcessesWithOneKeyInOneSecondUseDifferentIvs) {
  with_encryption([] {
    // Each process encrypts the same value with the system key once.
    const std::string home = getkqhome(1);
    std::vector<pid_t> kids;
    for (int i = 0; i < 2; ++i)
      kids.push_back(start_child([&, i] {
        // Both children inherit the same state and encrypt the same text, so only the counter and
        // what depends on it can set the two results apart.
        const std::string v = enc_value("same value", enc::system_values().alias.c_str());
        std::ofstream(home + "/iv" + std::to_string(i)) << v;
        // A failed check in a child is not seen by the parent's test, so it is passed on as the
        // exit status.
        return ::testing::Test::HasFailure() ? 1 : 0;
      }));
    for (pid_t k : kids)
      EXPECT_EQ(wait_exit(k), 0);
    const std::string a = TempDir::read(home + "/iv0"), b = TempDir::read(home + "/iv1");
    // An empty file would make the substr calls below throw, so the test stops here instead.
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(a.size(), b.size());
    EXPECT_NE(a.substr(27, 6), b.substr(27, 6));
    EXPECT_NE(a.substr(33), b.substr(33));
  });
}

TEST(RecordEncryption, AFieldEncryptedFileReadsClearEverywhereAndStoresTheFieldForm) {
  with_encryption([] {
    const std::string home = getkqhome(1);
    // No password and a grant to PUBLIC, so opening and reading the file needs no activation of
    // the key first.
    ASSERT_EQ(make_key("k1", "", "PUBLIC"), 0);
    const std::string path = home + "/DATA";
    make_file(path);
    {
      OpenFile f(path);
      ASSERT_TRUE(f.ok);
      // One descriptor is field number, key id, cipher and field name with FC between them, and FD
      // separates descriptors. The literals are split before "aes256" and "4" because those begin
      // with hex digits that the escape would swallow.
      ASSERT_TRUE(encrypt_file(f.fd, "2\xFCk1\xFC" "aes256\xFCSECRET\xFD" "4\xFCk1\xFC" "aes256\xFCMORE"));
      EXPECT_NE(f.fd.fd_encid, 0u);
    }
    // A fresh open, so the chain checked below was loaded from the header and the descriptor file
    // and not left over from parsing.
    OpenFile f(path);
    ASSERT_TRUE(f.ok);
    ASSERT_EQ(get_enctype(&f.fd), 2);
    STR es = get_encstr(&f.fd);
    EXPECT_EQ(text_of(es), "2\xFCk1\xFC" "aes256\xFCSECRET\xFD" "4\xFCk1\xFC" "aes256\xFCMORE");
    KQfree(es.data);
    // The header word: id in bits 0-27, version 1 in bits 28-30.
    int offset = 0, size = 0, kind = 0;
    ASSERT_EQ(filehdr_get_offsize(&f.fd, FH_ENCINFO, &offset, &size, &kind), 0);
    EXPECT_EQ(offset, 236);
    const auto word = velmora::filewriter::read_file_range(path, 236, 4);
    // An id of 0xABCDEF, for instance, gives the word 0x10ABCDEF, which lies in the file as the
    // bytes EF CD AB 10, lowest first.
    const uint32_t expect = f.fd.fd_encid | (1u << 28);
    EXPECT_EQ(word, (std::vector<unsigned char>{static_cast<unsigned char>(expect), static_cast<unsigned char>(expect >> 8),
                                                static_cast<unsigned char>(expect >> 16),
                                                static_cast<unsigned char>(expect >> 24)}));

    const std::string clear = "one\xFEtwo\xFEthree";
    int status = 0;
    ASSERT_EQ(DBwrite(&f.fd, key("R1"), key(clear), 0, &status), 0);
    // Field 4 was missing: it is made, holding an empty value's encryption;
    // a read leaves an empty field alone and decrypts the made one to empty.
    EXPECT_EQ(read_record(f.fd, "R1", &status), clear + "\xFE");
    // With the switch off a read returns the bytes as stored. It is a process-wide setting and has
    // to go back to 1 before the next read that expects clear text.
    U_encryption_on = 0;
    const std::string raw = read_record(f.fd, "R1", &status);
    U_encryption_on = 1;
    EXPECT_EQ(field(raw, 1), "one");
    EXPECT_EQ(field(raw, 3), "three");
    const std::string f2 = field(raw, 2);
    EXPECT_TRUE(enc::is_encrypted_value(reinterpret_cast<const unsigned char *>(f2.data()), static_cast<int>(f2.size())));
    EXPECT_EQ(f2.find("two"), std::string::npos);

    // A value already in field form is stored unchanged.
    const std::string pre = "x\xFE" + f2;
    // The stored field equals f2 byte for byte, so it was not encrypted a second time; one
    // decryption is then enough to get "two" back.
    ASSERT_EQ(DBwrite(&f.fd, key("R2"), key(pre), 0, &status), 0);
    U_encryption_on = 0;
    EXPECT_EQ(field(read_record(f.fd, "R2", &status), 2), f2);
    U_encryption_on = 1;
    EXPECT_EQ(field(read_record(f.fd, "R2", &status), 2), "two");

    // A locked read and a scan see the clear record.
    STR locked = DBReadLock(&f.fd, key("R1"), &status, LK_READU | LK_READ, 1);
    EXPECT_EQ(text_of(locked), clear + "\xFE");
    KQfree(locked.data);
    // The locked read leaves the record locked, so the lock is given back before the scan starts.
    DBrelease(&f.fd, key("R1"));
    DBscanhandle h{};
    STR id, rec;
    std::map<std::string, std::string> seen;
    // The second argument steers the scan: 1 starts it, 0 fetches the next record, and -1 after
    // the loop ends it. A result other than 0 stops the loop.
    for (int r = DBscan(&f.fd, 1, &id, &rec, 0, 0, nullptr, &h); r == 0; r = DBscan(&f.fd, 0, &id, &rec, 0, 0, nullptr, &h))
      seen[text_of(id)] = text_of(rec);
    DBscan(&f.fd, -1, &id, &rec, 0, 0, nullptr, &h);
    EXPECT_EQ(seen["R1"], clear + "\xFE");
    // R2 was written with two fields. Storing it made fields 3 and 4 to reach the encrypted field
    // 4, hence the two trailing marks.
    EXPECT_EQ(seen["R2"], "x\xFEtwo\xFE\xFE");

    // Another process opens the file and reads it clear.
    EXPECT_EQ(run_in_child([&] {
                // The child opens the file for itself instead of using the parent's descriptor, so
                // the chain is loaded there again.
                OpenFile g(path);
                int st = 0;
                return g.ok && read_record(g.fd, "R1", &st) == clear + "\xFE" ? 0 : 1;
              }),
              0);
  });
}

TEST(RecordEncryption, WholeRecordsAndFilesWithoutDescriptors) {
  with_encryption([] {
    const std::string home = getkqhome(1);
    ASSERT_EQ(make_key("kw", "", "PUBLIC"), 0);
    make_file(home + "/WHOLE");
    make_file(home + "/PLAIN");
    {
      OpenFile f(home + "/WHOLE");
      // Field number -1 stands for the whole record, and the field name after the last FC is
      // empty.
      ASSERT_TRUE(encrypt_file(f.fd, "-1\xFCkw\xFC" "aes256\xFC"));
    }
    OpenFile w(home + "/WHOLE"), p(home + "/PLAIN");
    ASSERT_TRUE(w.ok && p.ok);
    EXPECT_EQ(get_enctype(&w.fd), 1);
    // Under whole-record encryption any field number counts as encrypted, even one the record
    // lacks. Field 0 gives 1 also for the plain file, so a 1 for field 0 does not show that a file
    // has descriptors.
    EXPECT_EQ(is_field_encrypted(&w.fd, 7), 1);
    EXPECT_EQ(get_enctype(&p.fd), 0);
    EXPECT_EQ(is_field_encrypted(&p.fd, 0), 1);
    EXPECT_EQ(is_field_encrypted(&p.fd, 2), 0);
    const std::string rec = "alpha\xFE\xFD" "beta\xFEgamma";
    int status = 0;
    ASSERT_EQ(DBwrite(&w.fd, key("A"), key(rec), 0, &status), 0);
    ASSERT_EQ(DBwrite(&p.fd, key("A"), key(rec), 0, &status), 0);
    EXPECT_EQ(read_record(w.fd, "A", &status), rec);
    U_encryption_on = 0;
    const std::string raw = read_record(w.fd, "A", &status);
    EXPECT_EQ(raw.find("alpha"), std::string::npos);
    // The clear record is 17 bytes. Its stored size is six more than a multiple of 16, as 38 would
    // be.
    EXPECT_EQ(raw.size() % 16, 6u);
    U_encryption_on = 1;
    EXPECT_EQ(read_record(p.fd, "A", &status), rec);
    const auto word = velmora::filewriter::read_file_range(home + "/PLAIN", 236, 4);
    EXPECT_EQ(word, (std::vector<unsigned char>{0, 0, 0, 0}));
  });
}

TEST(Descriptors, TextFormRoundTripsAndAForeignDescriptorNeedsIgnoreTag) {
  with_encryption([] {
    const std::string home = getkqhome(1);
    // A bare descriptor with no file behind it: parsing and printing the text form work on the
    // chain in memory.
    fdesc fd{};
    const std::string whole = std::string("-1\xFCkey\xFC" "aes256\xFC");
    parse_encstr(&fd, whole.c_str());
    ASSERT_NE(fd.fd_encdesc, nullptr);
    EXPECT_EQ(fd.fd_encdesc->ed_field, -1);
    EXPECT_STREQ(fd.fd_encdesc->ed_fldname, "");
    STR s = get_encstr(&fd);
    EXPECT_EQ(text_of(s), whole);
    KQfree(s.data);
    // A name of 400 characters is cut to ENC_NAME_MAX without an error. The second parse takes the
    // place of the first, as the head of the chain is now the long-named entry.
    const std::string longname(400, 'n');
    parse_encstr(&fd, ("3\xFCk\xFC" "aes256\xFC" + longname).c_str());
    EXPECT_EQ(std::strlen(fd.fd_encdesc->ed_fldname), static_cast<std::size_t>(ENC_NAME_MAX));
    ENC_free_encdesc(&fd);
    // Id 0 means a file without a descriptor, so there is nothing to delete and the call still
    // succeeds.
    EXPECT_EQ(U_delete_encinfo(0), 0);

    // A descriptor record written on another machine with the same master
    // key: the tag in front of the text differs.
    const std::string text = std::string("OTHERMACHINETAG0000000000000") + '\xFE' + "2\xFCk\xFC" "aes256\xFC";
    // Encrypted whole under this home's system key, so the record decrypts here and the tag is the
    // one thing that can make it refused.
    const std::string body = enc_value(text, enc::system_values().alias.c_str(), 1);
    {
      OpenFile ei(home + "/&ENCINFO&");
      int status = 0;
      // Raised around this one direct write to the descriptor file and lowered straight after.
      ENC_allow_write = 1;
      ASSERT_EQ(DBwrite(&ei.fd, key("4242"), key(body), 0, &status), 0);
      ENC_allow_write = 0;
    }
    make_file(home + "/FOREIGN");
    {
      OpenFile f(home + "/FOREIGN");
      // The header is pointed by hand at record "4242", the one just written, with version 1.
      f.fd.fd_encid = 4242;
      f.fd.fd_encver = 1;
      ASSERT_EQ(update_file_header(&f.fd), 0);
    }
    {
      OpenFile f(home + "/FOREIGN");
      ASSERT_TRUE(f.ok);
      // A refused tag does not fail the open. The file opens as if it had no descriptor, with the
      // id cleared in memory.
      EXPECT_EQ(f.fd.fd_encdesc, nullptr);
      EXPECT_EQ(f.fd.fd_encid, 0u);
    }
    // The same file now loads its chain. The flag is global and must be back at 0 for the refusal
    // expected from massage_encinfo below.
    ignore_tag = 1;
    {
      OpenFile f(home + "/FOREIGN");
      ASSERT_TRUE(f.ok);
      ASSERT_NE(f.fd.fd_encdesc, nullptr);
      EXPECT_EQ(f.fd.fd_encdesc->ed_field, 2);
    }
    ignore_tag = 0;
    // The record goes in as a KQmalloc copy because the call changes the STR it is given: on
    // refusal its length comes back as 0.
    STR b{static_cast<int32_t>(body.size()), static_cast<unsigned char *>(KQmalloc(body.size()))};
    std::memcpy(b.data, body.data(), body.size());
    OpenFile ei(home + "/&ENCINFO&");
    EXPECT_EQ(massage_encinfo(&ei.fd, &b, 0), ENC_E_MACHINE);
    EXPECT_EQ(b.length, 0);
  });
}

TEST(KeyStore, RecordsAccessRulesAndPasswords) {
  with_encryption([] {
    const std::string home = getkqhome(1);
    ASSERT_EQ(make_key("kp", "pw", "PUBLIC\xFD*nosuchgroup"), 0);
    // An ordinary read of the key store sees fields 1 to 7; the key store's
    // own read sees all ten.
    {
      OpenFile ks(home + "/&KEYSTORE&");
      ASSERT_TRUE(ks.ok);
      int status = 0;
      enc::SystemKeyActive active;
      const std::string r = read_record(ks.fd, "kp", &status);
      // Six marks separate seven fields. The full read counts nine marks for ten fields, the last
      // of which is the machine tag.
      EXPECT_EQ(std::count(r.begin(), r.end(), '\xFE'), 6) << "seven fields";
      EXPECT_EQ(field(r, 7), "1");
      // Lifts the cut to seven fields for one read, then is reset so that later reads get the
      // short form again.
      ENC_allow_full_rec = 1;
      const std::string full = read_record(ks.fd, "kp", &status);
      ENC_allow_full_rec = 0;
      EXPECT_EQ(std::count(full.begin(), full.end(), '\xFE'), 9);
      EXPECT_EQ(field(full, 10), get_machine_tag_str());
      // Stored whole under the system key.
      U_encryption_on = 0;
      EXPECT_EQ(read_record(ks.fd, "kp", &status).find("PUBLIC"), std::string::npos);
      U_encryption_on = 1;
    }
    enc::KeyRec k;
    ASSERT_EQ(enc::read_key_record("kp", &k), 0);
    EXPECT_EQ(k.creator, enc::session_user());
    EXPECT_EQ(enc::check_key_password(k, "pw"), 0);
    EXPECT_EQ(enc::check_key_password(k, "wrong"), ENC_E_BADPASS);
    // An empty password for a key that has one gets its own code, apart from a wrong one. The
    // reverse case, a password given for a key without one, counts as wrong.
    EXPECT_EQ(enc::check_key_password(k, ""), ENC_E_NEEDPASS);
    enc::KeyRec nopass;
    ASSERT_EQ(enc::new_key("kn", "", &nopass, 1), 0);
    EXPECT_EQ(enc::check_key_password(nopass, ""), 0);
    EXPECT_EQ(enc::check_key_password(nopass, "x"), ENC_E_BADPASS);
    enc::KeyRec missing;
    EXPECT_EQ(enc::read_key_record("nokey", &missing), ENC_E_NOKEY);

    // Access of a user who did not create the key.
    k.creator = "someone.else";
    const std::string me = enc::session_user();
    const struct {
      const char *grantees;
      int expect;
    } grants[] = {{"PUBLIC", 0}, {"nobody\xFDsomeone", ENC_E_NOACCESS}, {"*nosuchgroup", ENC_E_NOACCESS}, {"", ENC_E_NOACCESS}};
    // Mode 0 is ordinary use, which PUBLIC opens to everyone. An empty list, other users' names
    // and a group that does not exist leave a non-creator out.
    for (const auto &g : grants) {
      k.grantees = g.grantees;
      EXPECT_EQ(enc::check_key_access(0, k), g.expect) << g.grantees;
    }
    k.grantees = me;
    EXPECT_EQ(enc::check_key_access(0, k), 0);
    // A group the session's user belongs to.
    if (const group *gr = getgrgid(getegid())) {
      // A leading "*" marks a grantee as a group name. The check is skipped where the effective
      // group id has no entry.
      k.grantees = std::string("*") + gr->gr_name;
      EXPECT_EQ(enc::check_key_access(0, k), 0) << gr->gr_name;
    }
    // Being a grantee is enough for use but not for mode 1, which wants the creator.
    EXPECT_EQ(enc::check_key_access(1, k), ENC_E_CREATOR);
    // The administrator: uid 0, or the configured user.
    EXPECT_EQ(enc::check_key_access(2, k), ::getuid() == 0 ? 0 : ENC_E_CREATORADMIN);
    // Wrong password through the whole path: the key is not usable.
    STR out{0, nullptr};
    const unsigned char v[] = "v";
    // The password is checked on the way to encrypting, so the wrong one yields its code and the
    // right one succeeds with the same value.
    EXPECT_EQ(ENC_enc(v, 1, &out, "aes256", "kp", "wrong", 0), ENC_E_BADPASS);
    EXPECT_EQ(ENC_enc(v, 1, &out, "aes256", "kp", "pw", 0), 0);
    // An unknown cipher.
    EXPECT_EQ(ENC_enc(v, 1, &out, "nosuchcipher", "kp", "pw", 0), ENC_E_CIPHER);
  });
}

TEST(KeyStore, TheConfiguredAdministratorPassesMode2) {
  with_encryption([] {
    enc::KeyRec k;
    ASSERT_EQ(enc::new_key("ka", "", &k, 1), 0);
    k.creator = "someone.else";
    // The setting names the session's user, so mode 2 passes although the creator is someone else
    // and the process may not run as uid 0.
    velmora::os::registry_set(KQU_PRODUCT_KEY, "EncryptionAdministrator", enc::session_user());
    EXPECT_EQ(enc::check_key_access(2, k), 0);
  });
}
