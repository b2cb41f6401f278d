// Contexts saved in an account's "&SECUCTX&" and its binary mirror, read
// back by name and password, by the administration calls in another
// account's folder, and by get_secuctx through ".velsecurity"; the
// configuration file itself; making, resetting and showing contexts.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <string>
#include <vector>

#include "../storage/open_read_support.h"
#include "pki_support.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/le_coding.h"

namespace {

using namespace velmora::test;

// Turns a context into text, so that two contexts can be compared in one check.
std::string show(Sctx *c) {
  Result r;
  showSctx(c, &r.s);
  return r.text();
}

std::string admin_record(Sctx *c) {
  char buffer[4096];
  SerializeCtx(c, buffer, sizeof buffer);
  return buffer;
}

// The record holds service, account folder, context name and password, separated by 0xFE. The
// status goes to code and the message is returned.
std::string upd(const std::string &record, int *code) {
  char message[256];
  *code = UpdSecuConfig(text_call(record), record.c_str(), message, sizeof message);
  return message;
}

// An account folder with a VOC that has no "&SECUCTX&" entry.
struct Account {
  TempDir dir{"velmora-ctx-account"};
  Account() {
    RecordFileWriter voc(dir.str() + "/VOC", HashedFileSpec{});
    // The VOC describes nothing but itself, so the first save has to succeed without an entry for
    // the context file.
    voc.add("VOC", std::string("F\xFE") + "VOC");
    voc.write();
  }
};

// A context with a key, a certificate, a CA and rules on both sides.
Sctx *full_context(const Pki &pki) {
  // Side 1 sets the server rules and side 2 the client rules. The caller owns the context and
  // releases it with freeSctx.
  Sctx *c = make_context(pki, "server", true);
  rule(c, 1, "VerificationStrength", "generous");
  rule(c, 1, "PeerName", std::string("a.example\xFE") + "b.example");
  rule(c, 2, "CertificatePath", "PATH:" + pki.dir);
  setSctxAuthDepth(c, 3, 2);
  return c;
}

TEST(ContextStore, SaveLoadAndTheMirror) {
  TempDir keys("velmora-ctx-keys");
  Pki pki(keys);
  ASSERT_EQ(pki.status, 0);
  Account acc;
  in_engine([&] {
    // The VOC is opened from the current folder, so the change of folder has to come first.
    ASSERT_EQ(chdir(acc.dir.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    Sctx *c = full_context(pki);
    ASSERT_EQ(saveSctx(c, 5, "alpha", 3, "pw1"), 0);
    ASSERT_EQ(saveSctx(c, 4, "beta", 3, "pw2"), 0);
    // Status 2 stands for an empty name or a password that is empty or wrong, and 1 for a missing
    // context or an unknown name. A failed load leaves the pointer null.
    EXPECT_EQ(saveSctx(c, 0, "", 3, "pw2"), 2);
    EXPECT_EQ(saveSctx(nullptr, 1, "x", 3, "pw2"), 1);
    Sctx *back = nullptr;
    EXPECT_EQ(loadSctx(&back, 5, "alpha", 3, "pw2"), 2);
    EXPECT_EQ(back, nullptr);
    EXPECT_EQ(loadSctx(&back, 5, "gamma", 3, "pw1"), 1);
    EXPECT_EQ(loadSctx(&back, 5, "alpha", 0, ""), 2);
    ASSERT_EQ(loadSctx(&back, 4, "beta", 3, "pw2"), 0);
    // The texts can be compared whole because beta was the last save of c; alpha would differ in
    // name and time.
    EXPECT_EQ(show(back), show(c));
    EXPECT_NE(back->rsa_key, nullptr);
    // Comparing the keys themselves shows that the private key survived being saved and read back
    // with the password.
    EXPECT_EQ(EVP_PKEY_eq(back->rsa_key, c->rsa_key), 1);
    freeSctx(back);

    // The mirror: header, tables and key area, the records as the file
    // holds them, byte for byte; readable by its owner only.
    const std::string mirror = TempDir::read(acc.dir.path() / ".bscrfile");
    // The header is four little-endian words of 4 bytes: a fixed mark, the number of records, the
    // offset of the tables and the size of the key area.
    ASSERT_GE(mirror.size(), 16u);
    const auto *m = reinterpret_cast<const unsigned char *>(mirror.data());
    EXPECT_EQ(velmora::load_le32(m), 0x177Au);
    ASSERT_EQ(velmora::load_le32(m + 4), 2u);
    const uint32_t table = velmora::load_le32(m + 8), karea = velmora::load_le32(m + 12);
    // Each of the two offset tables has one word more than there are records, so two records need
    // 2 times 3 words, or 24 bytes, before the names begin.
    const std::string keys_area = mirror.substr(table + 24, karea);
    // The order of the records in the mirror need not be the order in which they were saved, so
    // both are accepted and the expected bytes are built to match.
    ASSERT_TRUE(keys_area == "alphabeta" || keys_area == "betaalpha");
    const std::vector<std::string> names =
        keys_area == "alphabeta" ? std::vector<std::string>{"alpha", "beta"} : std::vector<std::string>{"beta", "alpha"};
    fdesc *file = openSecuCtxFile(nullptr);
    ASSERT_NE(file, nullptr);
    std::string expected(16, '\0'), data, koff, roff;
    auto word = [](uint32_t v) {
      unsigned char b[4];
      velmora::store_le32(b, v);
      return std::string(reinterpret_cast<char *>(b), 4);
    };
    for (const auto &n : names) {
      int status = 0;
      STR r = DBread(file, STR{text_call(n), reinterpret_cast<unsigned char *>(const_cast<char *>(n.data()))},
                     &status);
      ASSERT_EQ(status, 0);
      // The offset is noted before the record is appended, and counts from the start of the file:
      // the first record begins at 16, right after the header.
      roff += word(static_cast<uint32_t>(16 + data.size()));
      data.append(reinterpret_cast<const char *>(r.data), static_cast<size_t>(r.length));
      KQfree(r.data);
    }
    // The key offsets are the running sums of the name lengths: 0, 5, 9 with alpha first, or 0, 4,
    // 9 with beta first. The last entry marks the end of the last name.
    koff = word(0) + word(static_cast<uint32_t>(names[0].size())) + word(9);
    // The closing entry is where the last record ends, which is also where the tables start.
    roff += word(static_cast<uint32_t>(16 + data.size()));
    expected = word(0x177A) + word(2) + word(static_cast<uint32_t>(16 + data.size())) + word(9) + data + koff + roff +
               names[0] + names[1];
    EXPECT_EQ(mirror, expected);
    struct stat st{};
    ASSERT_EQ(::stat((acc.dir.str() + "/.bscrfile").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // get_secuctx finds either context through the configuration file.
    int code = 0;
    // The literals are split because a hexadecimal escape takes in all the hex digits after it:
    // the a of "alpha" directly behind \xFE would become part of the number.
    upd(std::string("svcA\xFE") + acc.dir.str() + "\xFE" + "alpha\xFE" + "pw1", &code);
    ASSERT_EQ(code, 0);
    upd(std::string("svcB\xFE") + acc.dir.str() + "\xFE" + "beta\xFE" + "pw2", &code);
    ASSERT_EQ(code, 0);
    for (const char *svc : {"svcA", "svcB"}) {
      Sctx *found = get_secuctx(nullptr, svc);
      ASSERT_NE(found, nullptr) << svc;
      // The same settings; the name and the time are those of each save.
      EXPECT_EQ(show(found).substr(show(found).find("protocol=")), show(c).substr(show(c).find("protocol=")));
      freeSctx(found);
    }
    // A service without a line in the configuration gives no context.
    EXPECT_EQ(get_secuctx(nullptr, "svcC"), nullptr);
    std::string damaged = mirror;
    // The first byte is the low byte of the mark, so the file now starts with 0x177B and must be
    // refused.
    damaged[0] = 0x7B;
    acc.dir.write(".bscrfile", damaged);
    EXPECT_EQ(get_secuctx(nullptr, "svcA"), nullptr);
    // The cut falls inside the first offset table, which is 12 bytes long, so the loader has to
    // notice the short file before it follows an offset.
    acc.dir.write(".bscrfile", mirror.substr(0, table + 8));
    EXPECT_EQ(get_secuctx(nullptr, "svcA"), nullptr);
    closeSecuCtxFile();
    freeSctx(c);
  });
}

TEST(ContextStore, AdministrationInAnotherAccount) {
  TempDir keys("velmora-ctx-keys");
  Pki pki(keys);
  ASSERT_EQ(pki.status, 0);
  Account acc;
  in_engine([&] {
    char before[PATH_MAX], after[PATH_MAX], message[256];
    ASSERT_NE(getcwd(before, sizeof before), nullptr);
    const std::string d = acc.dir.str();
    Sctx *c = full_context(pki);
    // The password length is given separately, so 0 with an empty text is the case without a
    // password.
    EXPECT_EQ(SaveCtx(c, 3, "one", 0, "", text_call(d), d.c_str(), message, sizeof message), 2);
    EXPECT_STREQ(message, "Invalid parameters (empty name of pass phrase)");
    ASSERT_EQ(SaveCtx(c, 3, "one", 2, "pw", text_call(d), d.c_str(), message, sizeof message), 0);
    ASSERT_NE(getcwd(after, sizeof after), nullptr);
    // The call works in the folder it is given, yet the process must end up where it was, since
    // later relative paths depend on it.
    EXPECT_STREQ(before, after);
    Sctx *back = nullptr;
    EXPECT_EQ(LoadCtx(&back, 3, "one", 2, "no", text_call(d), d.c_str(), message, sizeof message), 2);
    EXPECT_STREQ(message, "Context record could not be accessed (e.g. wrong password)");
    const std::string missing = d + "/no/such/folder";
    // A folder that cannot be entered gives -1, apart from the 2 for a record that cannot be read.
    EXPECT_EQ(LoadCtx(&back, 3, "one", 2, "pw", text_call(missing), missing.c_str(), message, sizeof message), -1);
    EXPECT_EQ(std::string(message), "Bad working directory: " + missing);
    // Loading and clearing keeps the key and the random file but drops the CA certificates and the
    // rules.
    ASSERT_EQ(LoadCtxAndClear(&back, 3, "one", 2, "pw", text_call(d), d.c_str(), message, sizeof message), 0);
    EXPECT_NE(back->rsa_key, nullptr);
    EXPECT_EQ(back->version, SCTX_SSLV3);
    EXPECT_NE(back->random_file, nullptr);
    EXPECT_EQ(back->ca_certs, nullptr);
    EXPECT_EQ(back->server_rules, nullptr);
    EXPECT_EQ(back->refcount, 1); // a reset keeps the holders' count
    freeSctx(back);
    freeSctx(c);
  });
}

TEST(ContextStore, ConfigurationFile) {
  // Gives the test a home folder of its own, which is where ".velsecurity" is read and written.
  TestHome home;
  int code = 0;
  EXPECT_EQ(upd(std::string("svc1\xFE/acct/one\xFE") + "ctx1\xFE" + "\"two words\"", &code),
            "SSL configure was updated successfully");
  EXPECT_EQ(code, 0);
  upd(std::string("svc2\xFE/acct/two\xFE") + "ctx2\xFE" + "secret", &code);
  upd(std::string("svc1\xFE/acct/three\xFE") + "ctx3\xFE" + "p3", &code); // replaces svc1's line
  upd(std::string("bad name\xFE/a\xFE") + "c\xFE" + "p", &code);
  // A service name with a blank is refused with 5, as blanks separate the parts of a line; the
  // file contents checked below show that nothing was added.
  EXPECT_EQ(code, 5);
  const std::string path = home.home() + "/.velsecurity";
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The new entry for svc1 took the place of the old line, so the order of the services is
  // unchanged.
  EXPECT_EQ(TempDir::read(path), "svc1 /acct/three ctx3 p3\nsvc2 /acct/two ctx2 secret\n");
  // A record with a service name and three empty fields asks for the line to be removed.
  upd(std::string("svc1\xFE\xFE\xFE"), &code); // removal
  EXPECT_EQ(code, 0);
  upd(std::string("svc1\xFE\xFE\xFE"), &code); // again: unchanged, still a success
  EXPECT_EQ(code, 0);
  EXPECT_EQ(TempDir::read(path), "svc2 /acct/two ctx2 secret\n");
  // This covers what a hand-edited file may hold: comment and blank lines, a quoted password, a
  // carriage return at the end of a line and a note after the entry.
  home.write_home_file(".velsecurity", "# services\n\nsvcQ /a ctxq \"pass with space\"\r\nsvc2 /b c2 x # note\n");
  char dir[256], name[256], pass[256], message[512];
  // One size is passed for all three buffers, so they have to be equally long.
  ASSERT_EQ(readSecuConfig("svcQ", dir, name, pass, sizeof dir), 0);
  EXPECT_STREQ(pass, "pass with space");
  EXPECT_STREQ(dir, "/a");
  EXPECT_EQ(readSecuConfig("svcZ", dir, name, pass, sizeof dir), 2);
  EXPECT_EQ(LoadSecuConfig(4, "svcZ", message, sizeof message), 2);
  EXPECT_STREQ(message, "Failed to open SSL config for svcZ");
  ASSERT_EQ(LoadSecuConfig(4, "svc2", message, sizeof message), 0);
  EXPECT_EQ(std::string(message), "svc2\xFE/b\xFE" "c2\xFEx");
  char *names = nullptr;
  ASSERT_EQ(LoadSecuConfigNames(&names, message, sizeof message), 0);
  // Every name is followed by 0xFE, including the last, and they come in file order.
  EXPECT_EQ(std::string(names), "svcQ\xFEsvc2\xFE");
  KQfree(names);
  // Without a services file the call returns 2; names was freed above and must not be freed again.
  EXPECT_EQ(GetRPCSvcNames(&names, message, sizeof message), 2);
  home.write_home_file("velrpc/velrpcservices", "unirpc 31438 tcp\n#x 1\n");
  ASSERT_EQ(GetRPCSvcNames(&names, message, sizeof message), 0);
  // A line that starts with # still yields a name here, unlike in ".velsecurity".
  EXPECT_EQ(std::string(names), "unirpc\xFE#x\xFE");
  KQfree(names);
}

TEST(ContextAdministration, CreateResetAndShow) {
  Sctx *c = nullptr;
  // An unknown protocol fails with 2 when a context is created, and leaves the pointer null.
  // SetSctxVersion below accepts one and falls back to SCTX_SSLV3.
  EXPECT_EQ(createSctx(&c, 6, "TLSv1x"), 2);
  EXPECT_EQ(c, nullptr);
  ASSERT_EQ(createSctx(&c, 5, "tlsv1"), 0);
  EXPECT_EQ(c->version, SCTX_TLSV1);
  EXPECT_EQ(SetSctxVersion(c, 4, "nope"), 0);
  EXPECT_EQ(c->version, SCTX_SSLV3);
  const std::string fresh = admin_record(c);
  const std::string t = std::to_string(c->created);
  EXPECT_EQ(fresh, "Q7tempctx\xFE" + t + "\xFESSLv3\xFE\xFE\xFE" "0\xFD" "0\xFE" "0\xFE\xFE\xFE\xFD\xFE\xFD\xFE\xFE\xFE");
  rule(c, 1, "VerificationStrength", "generous");
  rule(c, 1, "PeerName", std::string("a\xFE") + "b");
  const std::string with_rules = admin_record(c);
  // Within the rules, 0xFD separates the entries and 0xFC a kind from its value. The peer names,
  // joined by a comma, come before the strength although they were set after it.
  EXPECT_NE(with_rules.find("0\xFD" "0\xFD" "2\xFC" "a,b\xFD" "1\xFC" "2\xFE"), std::string::npos);
  // Pretends there is a second holder, to show that a reset leaves the count alone.
  c->refcount = 2;
  EXPECT_EQ(resetSctx(c), 0);
  EXPECT_EQ(c->refcount, 2);
  EXPECT_EQ(c->server_rules, nullptr);
  EXPECT_EQ(c->version, SCTX_SSLV3);
  EXPECT_EQ(resetSctx(nullptr), 1);
  // With two holders this only lowers the count, so c may still be read on the next line; the
  // second call releases it.
  freeSctx(c);
  EXPECT_EQ(c->refcount, 1);
  freeSctx(c);
}

TEST(ContextAdministration, AuthenticationRules) {
  Sctx *c = newSctx();
  // Rule names are compared without regard to case but must be complete: "Peer" gives 2. A known
  // rule with a bad value gives 3.
  EXPECT_EQ(rule(c, 1, "pEERnAME", "x"), 0);
  EXPECT_EQ(rule(c, 1, "Peer", "x"), 2);
  EXPECT_EQ(rule(c, 1, "VerificationStrength", ""), 3);
  EXPECT_EQ(rule(c, 1, "VerificationStrength", "lenient"), 3);
  EXPECT_EQ(rule(c, 2, "CertificatePath", "PATH:/etc/certs"), 0);
  EXPECT_EQ(std::string(c->client_rules->path), "/etc/certs");
  EXPECT_EQ(c->client_rules->value, SCTX_CERTPATH_PATH);
  EXPECT_EQ(rule(c, 2, "CertificatePath", "PATH:"), 3);
  // The refused value has also cleared the earlier path, so "/etc/certs" is no longer in force.
  EXPECT_EQ(c->client_rules->path, nullptr);
  EXPECT_EQ(rule(c, 2, "CertificatePath", "env:VELMORA_CERTS"), 0);
  EXPECT_EQ(std::string(c->client_rules->path), "VELMORA_CERTS");
  int kind = 0;
  const char *dir = nullptr;
  unsetenv("VELMORA_CERTS");
  // The rule stores only the name of the variable, which is looked up when the path is needed, so
  // an unset one fails here and not when the rule is set.
  EXPECT_EQ(getCertPath(c, 0, &kind, &dir), -1);
  setenv("VELMORA_CERTS", "/first", 1);
  ASSERT_EQ(getCertPath(c, 0, &kind, &dir), 0);
  EXPECT_STREQ(dir, "/first");
  setenv("VELMORA_CERTS", "/second", 1);
  ASSERT_EQ(getCertPath(c, 0, &kind, &dir), 0);
  EXPECT_STREQ(dir, "/first"); // remembered while the name stays
  // Only the last part of the given path is kept and put behind the folder.
  EXPECT_STREQ(getCertFilePath("/x/y/ca.pem", kind, dir), "/first/ca.pem");
  unsetenv("VELMORA_CERTS");
  EXPECT_EQ(rule(c, 1, "PeerName", std::string("y\xFE") + "z"), 0);
  const SctxRule *names = c->server_rules;
  while (names != nullptr && names->kind != SCTX_RULE_PEERNAMES) names = names->next;
  ASSERT_NE(names, nullptr);
  std::string listed;
  for (const SctxName *n = names->names; n != nullptr; n = n->next) listed += std::string(n->name) + ";";
  // Peer names add up over several calls, where a new certificate path replaces the old one.
  EXPECT_EQ(listed, "x;y;z;");
  EXPECT_EQ(rule(c, 1, "PeerName", ""), 0);
  // An empty name clears the list but keeps the rule entry, so the pointer found above is still
  // good to read.
  EXPECT_EQ(names->names, nullptr);
  freeSctx(c);
}

} // namespace
