// encode, encrypt, digest and signature, checked against the openssl tool
// where it reads or writes the same forms.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "security_support.h"
#include "velmora/sctx.h"

namespace {

using velmora::test::CapturedLog;
using velmora::test::file_result;
using velmora::test::KeyFiles;
using velmora::test::Result;
using velmora::test::sh;
using velmora::test::TempDir;

// The arguments are evaluated before the reset, which lets a test pass r.text() as the data and
// the same r as the result.
int encode(const std::string &algorithm, int action, const std::string &data, Result *out) {
  out->reset();
  return encodeData(static_cast<int>(algorithm.size()), algorithm.data(), action, static_cast<int>(data.size()),
                    data.data(), SCTX_LOCATION_DATA, &out->s, SCTX_LOCATION_DATA);
}

// encrypt with the data and the result as strings.
int crypt(const std::string &cipher, int action, const std::string &data, const std::string &key, int key_action,
          Result *out, const std::string &iv = "", const std::string &salt = "") {
  out->reset();
  // Mind the order: encryptData takes the salt before the IV, while this helper takes the IV first
  // because more tests set it. Both default to empty.
  return encryptData(static_cast<int>(cipher.size()), cipher.data(), action, static_cast<int>(data.size()),
                     data.data(), SCTX_LOCATION_DATA, static_cast<int>(key.size()), key.data(), SCTX_LOCATION_DATA,
                     key_action, static_cast<int>(salt.size()), salt.data(), static_cast<int>(iv.size()), iv.data(),
                     &out->s, SCTX_LOCATION_DATA);
}

// The digest comes back as raw bytes, so tests pass it through hex() or compare it with binary
// tool output.
int digest(const std::string &name, const std::string &data, Result *out) {
  out->reset();
  return digestData(static_cast<int>(name.size()), name.data(), static_cast<int>(data.size()), data.data(),
                    SCTX_LOCATION_DATA, &out->s);
}

std::string hex(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string t;
  // The loop variable is unsigned so that bytes from 0x80 up do not become negative indexes: 0xBA
  // gives 11 and 10, hence "ba".
  for (unsigned char c : bytes) {
    t += kDigits[c >> 4];
    t += kDigits[c & 15];
  }
  return t;
}

// Returns the full path, which is what both the library calls and the shell commands need.
std::string written(const TempDir &dir, const std::string &name, const std::string &bytes) {
  return dir.write(name, bytes).string();
}

TEST(Encode, Base64AndUrlEncoding) {
  Result r;
  // Plain base64 ends its text with a newline, while the A variant gives one unbroken run.
  // Algorithm names match in either case.
  ASSERT_EQ(encode("base64", 1, "abc", &r), 0);
  EXPECT_EQ(r.text(), "YWJj\n");
  ASSERT_EQ(encode("BASE64A", 1, "abc", &r), 0);
  EXPECT_EQ(r.text(), "YWJj");
  ASSERT_EQ(encode("base64", 1, std::string(100, 'x'), &r), 0);
  EXPECT_EQ(r.text().find('\n'), 64u); // lines of 64 characters
  ASSERT_EQ(encode("base64", 2, r.text(), &r), 0);
  EXPECT_EQ(r.text(), std::string(100, 'x'));
  ASSERT_EQ(encode("base64A", 2, "YWJj", &r), 0);
  EXPECT_EQ(r.text(), "abc");

  // Letters, digits, dot, hyphen and underscore pass through. A space becomes a plus, so a real
  // plus has to be escaped, as do the slash and the byte 0xFE, with upper-case digits.
  ASSERT_EQ(encode("urlencode", 1, "Az09-._ +/\xFE", &r), 0);
  EXPECT_EQ(r.text(), "Az09-._+%2B%2F%FE");
  // Decoding takes hex digits in either case and keeps an escape that is not hex, so "%zz"
  // survives unchanged.
  ASSERT_EQ(encode("urlencode", 2, "a+b%2Bc%2f%zz", &r), 0);
  EXPECT_EQ(r.text(), "a b+c/%zz");
  // An escape cut by the block boundary is carried into the next block.
  const std::string long_text = std::string(8191, 'a') + "%41" + std::string(10, 'b');
  // The 8191 letters make the percent sign byte 8192, and its two digits fall after it. Without
  // the carry the output would hold "%41" instead of "A".
  ASSERT_EQ(encode("urlencode", 2, long_text, &r), 0);
  EXPECT_EQ(r.text(), std::string(8191, 'a') + "A" + std::string(10, 'b'));

  // These names get the same code as an unknown algorithm, and the result must stay empty.
  for (const char *not_provided : {"gzip", "base85", "quoted-printable"}) {
    EXPECT_EQ(encode(not_provided, 1, "abc", &r), 1) << not_provided;
    EXPECT_EQ(r.s.length, 0);
  }
  EXPECT_EQ(encode("rot13", 1, "abc", &r), 1);
  // A bad action and empty data share code 2, apart from the 1 for an algorithm.
  EXPECT_EQ(encode("base64", 3, "abc", &r), 2);
  EXPECT_EQ(encode("base64", 1, "", &r), 2);
}

TEST(Encode, FilesInAndOut) {
  TempDir dir;
  const std::string in = written(dir, "in.txt", "abc");
  const std::string out = dir.str() + "/out.txt";
  // For file output the STR goes in holding the target path, and the encoded text lands in that
  // file.
  STR result = file_result(out);
  ASSERT_EQ(encodeData(6, "base64", 1, static_cast<int>(in.size()), in.c_str(), SCTX_LOCATION_FILE, &result,
                       SCTX_LOCATION_FILE),
            0);
  EXPECT_EQ(TempDir::read(out), "YWJj\n");
  const std::string missing = dir.str() + "/none";
  EXPECT_EQ(encodeData(6, "base64", 1, static_cast<int>(missing.size()), missing.c_str(), SCTX_LOCATION_FILE,
                       &result, SCTX_LOCATION_FILE),
            3);
  // Without a path there is nowhere to write, which counts as a bad argument (2), unlike the
  // unreadable input file above (3).
  STR no_name{0, nullptr};
  EXPECT_EQ(encodeData(6, "base64", 1, 3, "abc", SCTX_LOCATION_DATA, &no_name, SCTX_LOCATION_FILE), 2);
}

TEST(Encrypt, SaltedPassPhraseFormIsTheTools) {
  TempDir dir;
  const std::string plain = "The quick brown fox jumps over the lazy dog, twice: " + std::string(300, 'z');
  Result r;
  // Action 2 encrypts to base64 and action 4 reverses it. Key action 4 derives the key from the
  // pass phrase with MD5 and 5 does so with SHA-1, so each must be paired with the same -md option
  // of the tool.
  ASSERT_EQ(crypt("des3", 2, plain, "sesame", 4, &r), 0);
  // The decoded text starts with the magic and the salt.
  Result decoded;
  ASSERT_EQ(encode("base64", 2, r.text(), &decoded), 0);
  EXPECT_EQ(decoded.text().substr(0, 8), "Salted__");
  const std::string cipher_file = written(dir, "secret.b64", r.text());
  const std::string out = dir.str() + "/plain.txt";
  ASSERT_EQ(sh("openssl enc -d -des3 -a -md md5 -pass pass:sesame -in " + cipher_file + " -out " + out), 0);
  EXPECT_EQ(TempDir::read(out), plain);

  Result back;
  ASSERT_EQ(crypt("des3", 4, r.text(), "sesame", 4, &back), 0);
  EXPECT_EQ(back.text(), plain);
  // A wrong pass phrase has its own code, 6, separate from the 4 used for malformed keys, IVs and
  // salts.
  EXPECT_EQ(crypt("des3", 4, r.text(), "not the one", 4, &back), 6);

  // The tool's own output decrypts here too.
  const std::string tool_out = dir.str() + "/tool.b64";
  const std::string plain_file = written(dir, "p.txt", plain);
  ASSERT_EQ(sh("openssl enc -des3 -a -md sha1 -pass pass:sesame -in " + plain_file + " -out " + tool_out), 0);
  // The tool chose this salt itself, so decryption has to take it from the header in front of the
  // cipher text.
  ASSERT_EQ(crypt("des3", 4, TempDir::read(tool_out), "sesame", 5, &back), 0);
  EXPECT_EQ(back.text(), plain);
  // With a given salt the cipher text after the header is the tool's.
  const std::string tool_raw = dir.str() + "/tool.bin";
  ASSERT_EQ(sh("openssl enc -des3 -md sha1 -S 0102030405060708 -pass pass:sesame -in " + plain_file + " -out " +
               tool_raw),
            0);
  Result ours;
  // Action 1 gives raw bytes. Fixing the salt fixes the derived key and IV, which is what makes a
  // byte comparison with the tool possible.
  ASSERT_EQ(crypt("des3", 1, plain, "sesame", 5, &ours, "", "0102030405060708"), 0);
  EXPECT_EQ(ours.text().substr(0, 16), std::string("Salted__\x01\x02\x03\x04\x05\x06\x07\x08"));
  // The header is 16 bytes, eight of magic and eight of salt. The tool's file is compared whole,
  // as it holds only cipher text when the salt is given on the command line.
  EXPECT_EQ(ours.text().substr(16), TempDir::read(tool_raw));
}

TEST(Encrypt, RawAndHexKeys) {
  Result r, back;
  const std::string plain = "field value \xFE with a mark";
  // A short raw key is padded with "0": the same as the padded key given whole.
  ASSERT_EQ(crypt("aes-256-cbc", 1, plain, "short", 1, &r, "000102030405060708090a0b0c0d0e0f"), 0);
  // AES-256 takes 32 key bytes, and 5 + 27 makes 32. The filler is the character '0', not a zero
  // byte. The fixed IV keeps the two outputs comparable.
  ASSERT_EQ(crypt("aes-256-cbc", 1, plain, "short" + std::string(27, '0'), 1, &back,
                  "000102030405060708090a0b0c0d0e0f"),
            0);
  EXPECT_EQ(r.text(), back.text());
  // Action 3 decrypts the raw form that action 1 writes.
  ASSERT_EQ(crypt("aes-256-cbc", 3, r.text(), "short", 1, &back, "000102030405060708090a0b0c0d0e0f"), 0);
  EXPECT_EQ(back.text(), plain);
  // Key action 99 takes the IV as raw bytes.
  const std::string raw_iv("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16);
  ASSERT_EQ(crypt("aes-256-cbc", 1, plain, "short", 99, &back, raw_iv), 0);
  EXPECT_EQ(back.text(), r.text());
  // A hex key against the tool.
  const std::string key_hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
  // Action 5 writes base64 without a line end, so one is added before the tool reads it. The
  // two-byte IV is filled up with zero bytes on both sides: 0f 0e, then fourteen zeros.
  ASSERT_EQ(crypt("aes-256-cbc", 5, "abc", key_hex, 3, &r, "0f0e"), 0);
  TempDir dir;
  const std::string in = written(dir, "c.b64", r.text() + "\n");
  const std::string out = dir.str() + "/p";
  ASSERT_EQ(sh("openssl enc -d -aes-256-cbc -a -K " + key_hex + " -iv 0f0e -in " + in + " -out " + out), 0);
  EXPECT_EQ(TempDir::read(out), "abc");

  // Short keys are padded but long ones are not cut: 33 bytes for a 32-byte key is refused.
  EXPECT_EQ(crypt("aes-256-cbc", 1, plain, std::string(33, 'k'), 1, &r), 4);
  EXPECT_EQ(crypt("aes-256-cbc", 1, plain, "k", 3, &r), 4);          // not hex
  EXPECT_EQ(crypt("aes-256-cbc", 1, plain, "k", 1, &r, "xyz"), 4);   // IV not hex
  EXPECT_EQ(crypt("aes-256-cbc", 1, plain, "k", 2, &r, "", "zz"), 4); // salt not hex
  // Code 1 is for the cipher name, and 2 covers an unknown action, an empty key and an unknown key
  // action.
  EXPECT_EQ(crypt("no-such-cipher", 1, plain, "k", 1, &r), 1);
  EXPECT_EQ(crypt("des3", 7, plain, "k", 1, &r), 2);
  EXPECT_EQ(crypt("des3", 1, plain, "", 1, &r), 2);
  EXPECT_EQ(crypt("des3", 1, plain, "k", 10, &r), 2);
  // md2, mdc2 and SHA-0 are not offered.
  for (int key_action : {6, 7, 9}) EXPECT_EQ(crypt("des3", 1, plain, "k", key_action, &r), 4) << key_action;
  EXPECT_EQ(crypt("des3", 1, plain, "k", 8, &r), 0); // ripemd160
}

TEST(Encrypt, KeyFileAndNothingSecretLogged) {
  TempDir dir;
  CapturedLog log(dir, 30);
  // The trailing line end must not become part of the key, otherwise the comparison with the
  // inline "sesame" below would fail.
  const std::string key_file = written(dir, "key.txt", "sesame\r\n");
  Result a, b;
  ASSERT_EQ(encryptData(4, "des3", 1, 3, "abc", SCTX_LOCATION_DATA, static_cast<int>(key_file.size()),
                        key_file.c_str(), SCTX_LOCATION_FILE, 2, 16, "a1a2a3a4a5a6a7a8", 0, nullptr, &a.s,
                        SCTX_LOCATION_DATA),
            0);
  // Key action 2 puts its own magic in front, not the "Salted__" of key actions 4 and 5.
  EXPECT_EQ(a.text().substr(0, 8), "Q7Salted");
  ASSERT_EQ(crypt("des3", 1, "abc", "sesame", 2, &b, "", "a1a2a3a4a5a6a7a8"), 0);
  EXPECT_EQ(a.text(), b.text());
  // Read after both encryptions, so the key file and the inline key are both covered. The last
  // search looks for the salt's own digits in upper case, in case they were logged under another
  // label.
  const std::string text = log.text();
  EXPECT_EQ(text.find("salt="), std::string::npos);
  EXPECT_EQ(text.find("key ="), std::string::npos);
  EXPECT_EQ(text.find("iv  ="), std::string::npos);
  EXPECT_EQ(text.find("A1A2A3"), std::string::npos);
}

TEST(Digest, MatchesTheTool) {
  TempDir dir;
  Result r;
  ASSERT_EQ(digest("sha256", "abc", &r), 0);
  EXPECT_EQ(hex(r.text()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ASSERT_EQ(digest("MD5", "abc", &r), 0);
  EXPECT_EQ(hex(r.text()), "900150983cd24fb0d6963f7d28e17f72");
  // Empty data is refused with 4 instead of giving the digest of nothing; an unavailable digest
  // gives 1.
  EXPECT_EQ(digest("md5", "", &r), 4);
  for (const char *withdrawn : {"md2", "mdc2", "sha", "nonsense"}) EXPECT_EQ(digest(withdrawn, "abc", &r), 1);
  const std::string data_file = written(dir, "data.bin", std::string(20000, '\xF8'));
  // This call bypasses the helper, so the previous result has to be released here.
  r.reset();
  ASSERT_EQ(digestData(4, "sha1", static_cast<int>(data_file.size()), data_file.c_str(), SCTX_LOCATION_FILE, &r.s),
            0);
  const std::string tool = dir.str() + "/sum";
  // The -binary option makes the tool write raw bytes, the form digestData returns.
  ASSERT_EQ(sh("openssl dgst -sha1 -binary -out " + tool + " " + data_file), 0);
  EXPECT_EQ(r.text(), TempDir::read(tool));
}

// Both helpers go through signData, where the action decides whether the signature is output or
// input. Signing passes no signature and fills the result; verifying passes one in and only the
// return code counts.
class Signature : public velmora::test::KeyFilesSuite {
protected:
  static int sign(int action, const std::string &digest, const std::string &data, const std::string &key_path,
                  Result *out) {
    out->reset();
    return signData(static_cast<int>(digest.size()), digest.data(), action, static_cast<int>(data.size()),
                    data.data(), SCTX_LOCATION_DATA, static_cast<int>(key_path.size()), key_path.c_str(),
                    SCTX_LOCATION_FILE, SCTX_FORMAT_PEM, static_cast<int>(std::strlen(KeyFiles::kPass)),
                    KeyFiles::kPass, 0, nullptr, &out->s);
  }
  static int verify(int action, const std::string &digest, const std::string &data, const std::string &key_path,
                    const std::string &signature) {
    // signData needs somewhere to put a result even when verifying.
    Result unused;
    return signData(static_cast<int>(digest.size()), digest.data(), action, static_cast<int>(data.size()),
                    data.data(), SCTX_LOCATION_DATA, static_cast<int>(key_path.size()), key_path.c_str(),
                    SCTX_LOCATION_FILE, SCTX_FORMAT_PEM, static_cast<int>(std::strlen(KeyFiles::kPass)),
                    KeyFiles::kPass, static_cast<int>(signature.size()), signature.data(), &unused.s);
  }
};

TEST_F(Signature, RsaSignaturePassesTheTool) {
  const std::string text = "pay 100 to the bearer";
  Result sig;
  ASSERT_EQ(sign(1, "sha256", text, keys_->rsa_p8, &sig), 0);
  // An RSA signature is as long as the modulus, so 256 bytes means a 2048-bit key.
  EXPECT_EQ(sig.s.length, 256);
  const std::string sig_file = written(*dir_, "rsa.sig", sig.text());
  const std::string data_file = written(*dir_, "rsa.txt", text);
  EXPECT_EQ(sh("openssl dgst -sha256 -verify " + keys_->rsa_pub + " -signature " + sig_file + " " + data_file), 0);
  // Verified here with the public key, the certificate or the private key.
  EXPECT_EQ(verify(2, "sha256", text, keys_->rsa_pub, sig.text()), 0);
  EXPECT_EQ(verify(2, "sha256", text, keys_->rsa_cert, sig.text()), 0);
  EXPECT_EQ(verify(2, "sha256", text, keys_->rsa_p8, sig.text()), 0);
  EXPECT_EQ(verify(2, "sha256", "pay 900 to the bearer", keys_->rsa_pub, sig.text()), 8);
  // This certificate loads without trouble but holds a different key, so the result is the
  // mismatch code 8 and not 5, the code for a key that cannot be read.
  EXPECT_EQ(verify(2, "sha256", text, keys_->other_cert, sig.text()), 8);
}

TEST_F(Signature, DsaSignatureAndResults) {
  const std::string text = "signed with DSA";
  Result sig;
  // The DSA actions never look up the digest name; the signature is made over SHA-1, as the tool's
  // -sha1 check shows. DSA signatures can differ from run to run, so they are verified and not
  // compared byte for byte.
  ASSERT_EQ(sign(3, "ignored", text, keys_->dsa_p8, &sig), 0);
  const std::string sig_file = written(*dir_, "dsa.sig", sig.text());
  const std::string data_file = written(*dir_, "dsa.txt", text);
  EXPECT_EQ(sh("openssl dgst -sha1 -verify " + keys_->dsa_pub + " -signature " + sig_file + " " + data_file), 0);
  EXPECT_EQ(verify(4, "", text, keys_->dsa_pub, sig.text()), 0);
  EXPECT_EQ(verify(4, "", text + ".", keys_->dsa_pub, sig.text()), 8);

  Result r;
  // signData reports an unknown action as 4, where encodeData and encryptData use 2.
  EXPECT_EQ(sign(5, "sha256", text, keys_->rsa_p8, &r), 4);
  EXPECT_EQ(verify(2, "sha256", text, keys_->rsa_pub, ""), 4);
  EXPECT_EQ(sign(1, "sha256", "", keys_->rsa_p8, &r), 4);
  EXPECT_EQ(sign(1, "md2", text, keys_->rsa_p8, &r), 1);
  const std::string nowhere = dir_->str() + "/none.pem";
  EXPECT_EQ(sign(1, "sha256", text, nowhere, &r), 5);
  // The signature only has to be non-empty, since an empty one would stop the call with 4 before
  // the missing key could show.
  EXPECT_EQ(verify(2, "sha256", text, nowhere, "x"), 5);
  r.reset();
  // Called directly because the helper always supplies a pass phrase. An empty one is refused as a
  // bad argument (4), not as an unreadable key (5).
  EXPECT_EQ(signData(6, "sha256", 1, 4, "data", SCTX_LOCATION_DATA, 4, "none", SCTX_LOCATION_FILE, SCTX_FORMAT_PEM,
                     0, "", 0, nullptr, &r.s),
            4); // no pass phrase
}

} // namespace
