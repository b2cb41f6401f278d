// The security context record: its text form, its settings and its saved
// form, and the text helpers the security and network code share.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "security_support.h"
#include "velmora/le_coding.h"
#include "velmora/sctx.h"

namespace {

using velmora::test::CapturedLog;
using velmora::test::KeyFiles;
using velmora::test::Result;
using velmora::test::TempDir;

// The text form ends fields with this one byte, the last field included, so the expected strings
// append it even after their final entry.
constexpr char FM = static_cast<char>(0xFE);

// The copy comes from the library's own allocator, with the length counted up to the terminating
// zero, so the text must hold no embedded zeros.
char *dup(const char *s) {
  return U_makestr(nullptr, static_cast<int>(std::strlen(s)), s);
}

// A context as createSecurityContext leaves it: the temporary name, the
// creation time and the default protocol.
struct Context {
  Sctx *c = newSctx();
  Context() {
    c->name = dup("Q7tempctx");
    c->created = 1700000000;
    c->version = SCTX_SSLV3;
  }
  // clearSctx empties the record but does not release it, as it needs the record intact to find
  // what hangs from it; KQfree therefore comes second.
  ~Context() {
    clearSctx(c);
    KQfree(c);
  }
  // Each call renders into a fresh Result, so a test can change a field and ask again. A failed
  // rendering is reported with EXPECT because gtest's ASSERT macros cannot be used in a function
  // that returns a value.
  std::string text() const {
    Result r;
    EXPECT_EQ(showSctx(c, &r.s), 0);
    return r.text();
  }
};

// The tail is an argument, so nested calls read in list order: file(a, f, file(b, g)) yields a and
// then b.
SctxFile *file(const char *path, int format, SctxFile *next = nullptr) {
  auto *f = static_cast<SctxFile *>(KQcalloc(1, sizeof(SctxFile)));
  f->path = dup(path);
  f->format = format;
  f->next = next;
  return f;
}

SctxRule *rule(int kind, int value, const char *path = nullptr, SctxRule *next = nullptr) {
  auto *r = static_cast<SctxRule *>(KQcalloc(1, sizeof(SctxRule)));
  r->kind = kind;
  r->value = value;
  r->path = path != nullptr ? dup(path) : nullptr;
  r->next = next;
  return r;
}

// Names keep the order given. An empty vector leaves the names pointer as allocated, which makes a
// rule that is present but names nobody.
SctxRule *names_rule(std::vector<const char *> names, SctxRule *next = nullptr) {
  SctxRule *r = rule(SCTX_RULE_PEERNAMES, 0, nullptr, next);
  // tail points at the link to fill next: first the rule's own names field, then the next field of
  // the newest node. This appends without a special case for the first name, and the last link
  // ends the list because the allocation starts zeroed.
  SctxName **tail = &r->names;
  for (const char *n : names) {
    auto *node = static_cast<SctxName *>(KQcalloc(1, sizeof(SctxName)));
    node->name = dup(n);
    *tail = node;
    tail = &node->next;
  }
  return r;
}

// Pointers are overwritten without freeing what they held, so call this once on a fresh context.
// The context then owns all of it. No private key is set here; a test that needs one adds it.
void fill(Sctx *c) {
  c->client_auth = 1;
  c->server_depth = 3;
  c->client_depth = 5;
  c->ciphers = dup("HIGH:!aNULL");
  c->random_file = dup("/var/run/velmora/.rnd");
  c->rsa_certs = file("/certs/own.pem", SCTX_FORMAT_PEM);
  c->ca_certs = file("/certs/ca1.pem", SCTX_FORMAT_PEM, file("/certs/ca2.der", SCTX_FORMAT_DER));
  c->crls = file("/certs/revoked.crl", SCTX_FORMAT_PEM);
  c->server_rules = rule(SCTX_RULE_STRENGTH, 2, nullptr,
                         names_rule({"%.velmora.test", "HOST3N"}, rule(SCTX_RULE_CERTPATH, SCTX_CERTPATH_PATH, "/certs")));
  c->client_rules = rule(SCTX_RULE_CERTPATH, SCTX_CERTPATH_ENV, "CERTDIR", names_rule({}));
}

TEST(SecurityContext, NewContextTextFormIsByteExact) {
  Context ctx;
  // Flags and depths are shown even when zero, and the random file has a placeholder. Ciphers,
  // certificate lists and rules leave no field at all when unset.
  const std::string expected = std::string("key=Q7tempctx") + FM + "time=1700000000" + FM + "protocol=SSLv3" + FM +
                               "client authenticate=OFF" + FM + "server auth depth=0" + FM + "client auth depth=0" +
                               FM + "random file =NOT SET!" + FM;
  EXPECT_EQ(ctx.text(), expected);
}

TEST(SecurityContext, FilledContextTextForm) {
  Context ctx;
  fill(ctx.c);
  // Labels are compared byte for byte, spacing included. Paths in a chain are joined with
  // semicolons and their formats are not shown. Server rules come before client rules, each in
  // list order, and the client rule without names prints its label alone, with no equals sign.
  const std::string expected =
      std::string("key=Q7tempctx") + FM + "time=1700000000" + FM + "protocol=SSLv3" + FM + "client authenticate=ON" +
      FM + "server auth depth=3" + FM + "client auth depth=5" + FM + "cipher strting=HIGH:!aNULL" + FM +
      "random file =/var/run/velmora/.rnd" + FM + "RSA certificate file=/certs/own.pem" + FM +
      "CA certificate chain: " + FM + "caCert=/certs/ca1.pem;/certs/ca2.der" + FM +
      "Certificate Revocation List chain: " + FM + "CRL=/certs/revoked.crl" + FM + "server verify strength=generous" +
      FM + "trusted clients=%.velmora.test;HOST3N" + FM + "server cert path=PATH:/certs" + FM +
      "client cert path=ENV:CERTDIR" + FM + "trusted servers" + FM;
  EXPECT_EQ(ctx.text(), expected);
  // The second argument picks the side. With 1 the server rules are searched and give the 2 set by
  // fill; with 0 the client rules hold no strength rule, so the answer falls back to strict.
  EXPECT_EQ(sctx_verify_strength(ctx.c, 1), 2);
  EXPECT_EQ(sctx_verify_strength(ctx.c, 0), SCTX_STRICT);
}

TEST(SecurityContext, Settings) {
  Context ctx;
  EXPECT_EQ(setSctxCiphers(ctx.c, 0, ""), 2);
  EXPECT_EQ(setSctxCiphers(ctx.c, 11, "NO-SUCH-ONE"), 2);
  EXPECT_EQ(ctx.text().find("cipher strting="), std::string::npos);
  ASSERT_EQ(setSctxCiphers(ctx.c, 4, "HIGH"), 0);
  // A refused cipher string must leave the earlier one in force, so HIGH is still what both the
  // text form and the getter report.
  EXPECT_EQ(setSctxCiphers(ctx.c, 11, "NO-SUCH-ONE"), 2);
  EXPECT_NE(ctx.text().find(std::string("cipher strting=HIGH") + FM), std::string::npos);
  Result list;
  EXPECT_EQ(getSctxCiphers(ctx.c, &list.s), 0);
  EXPECT_EQ(list.text(), "HIGH");

  // The last argument selects the side: 1 sets the server depth and 2 the client depth. A negative
  // depth gives 2, an unknown side gives 3.
  EXPECT_EQ(setSctxAuthDepth(ctx.c, -1, 1), 2);
  EXPECT_EQ(setSctxAuthDepth(ctx.c, 4, 3), 3);
  EXPECT_EQ(setSctxAuthDepth(ctx.c, 4, 1), 0);
  EXPECT_EQ(setSctxAuthDepth(ctx.c, 7, 2), 0);
  EXPECT_EQ(ctx.c->server_depth, 4);
  EXPECT_EQ(ctx.c->client_depth, 7);

  setSctxClientAuth(ctx.c, 1);
  EXPECT_EQ(ctx.c->client_auth, 1);
  // Only the stored flag tells the outcome here: 2 does not count as on, and it switches off the 1
  // set just before.
  setSctxClientAuth(ctx.c, 2);
  EXPECT_EQ(ctx.c->client_auth, 0);
  EXPECT_EQ(clearSctx(nullptr), 1);

  // The version codes stay; what a binding may speak is TLS 1.2 or later,
  // and SSLv2 is refused.
  EXPECT_EQ(sctx_min_protocol(ctx.c), TLS1_2_VERSION);
  ctx.c->version = SCTX_TLSV1;
  EXPECT_EQ(sctx_min_protocol(ctx.c), TLS1_2_VERSION);
  EXPECT_NE(ctx.text().find(std::string("protocol=TLSv1") + FM), std::string::npos);
  ctx.c->version = SCTX_SSLV2;
  EXPECT_EQ(sctx_min_protocol(ctx.c), 0);
  // An unknown code gives no minimum protocol, and the text form drops the protocol field rather
  // than printing a number.
  ctx.c->version = 9;
  EXPECT_EQ(sctx_min_protocol(ctx.c), 0);
  EXPECT_EQ(ctx.text().find("protocol="), std::string::npos);
}

// Includes the format, which showSctx leaves out, so a PEM entry parsed back as DER would show up
// here.
std::string list_text(const SctxFile *f) {
  std::string t;
  for (; f != nullptr; f = f->next) t += std::to_string(f->format) + ":" + f->path + ";";
  return t;
}

// Writes kind/value/path and then the names after commas, with a dash for a missing path. A rule
// that lost its names or changed places gives a different string.
std::string rules_text(const SctxRule *r) {
  std::string t;
  for (; r != nullptr; r = r->next) {
    t += std::to_string(r->kind) + "/" + std::to_string(r->value) + "/" + (r->path != nullptr ? r->path : "-");
    for (const SctxName *n = r->names; n != nullptr; n = n->next) t += std::string(",") + n->name;
    t += ";";
  }
  return t;
}

TEST(SecurityContext, SavedFormParsesBackEqual) {
  TempDir dir;
  KeyFiles keys(dir);
  ASSERT_TRUE(keys.made);
  Context ctx;
  fill(ctx.c);
  ASSERT_EQ(setSctxPrivKey(static_cast<int>(keys.rsa_p8.size()), keys.rsa_p8.c_str(), SCTX_FORMAT_PEM,
                           SCTX_LOCATION_FILE, static_cast<int>(std::strlen(KeyFiles::kPass)), KeyFiles::kPass, 0,
                           ctx.c),
            0);
  Result saved;
  ASSERT_EQ(sctx_serialize(ctx.c, &saved.s), 0);
  // The name leads, counted.
  ASSERT_GE(saved.s.length, 13);
  // The count is four little-endian bytes, so the name starts at offset 4 and the two together
  // take 13 bytes.
  EXPECT_EQ(velmora::load_le32(saved.s.data), 9u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(saved.s.data) + 4, 9), "Q7tempctx");

  Sctx *back = nullptr;
  ASSERT_EQ(sctx_deserialize(saved.s.data, saved.s.length, &back), 0);
  ASSERT_NE(back, nullptr);
  Result original, parsed;
  showSctx(ctx.c, &original.s);
  showSctx(back, &parsed.s);
  EXPECT_EQ(parsed.text(), original.text());
  EXPECT_EQ(list_text(back->ca_certs), list_text(ctx.c->ca_certs));
  EXPECT_EQ(list_text(back->crls), list_text(ctx.c->crls));
  EXPECT_EQ(rules_text(back->server_rules), rules_text(ctx.c->server_rules));
  EXPECT_EQ(rules_text(back->client_rules), rules_text(ctx.c->client_rules));
  ASSERT_NE(back->rsa_key, nullptr);
  // EVP_PKEY_eq answers 1 only for equal keys and has zero and negative results for the rest, so
  // the test compares with 1 instead of testing for non-zero.
  EXPECT_EQ(EVP_PKEY_eq(back->rsa_key, ctx.c->rsa_key), 1);
  EXPECT_EQ(back->dsa_key, nullptr);
  // The parsed context belongs to the caller and needs the same two steps, in the same order, as
  // the fixture's destructor.
  clearSctx(back);
  KQfree(back);
}

TEST(SecurityContext, MalformedListsAreRefused) {
  Context ctx;
  ctx.c->ca_certs = file("/certs/ca.pem", SCTX_FORMAT_PEM);
  // With a null target sctx_put_list only measures. The second call writes and must report the
  // same size, or the buffer would not fit.
  std::vector<unsigned char> bytes(static_cast<size_t>(sctx_put_list(nullptr, ctx.c->ca_certs)));
  ASSERT_EQ(sctx_put_list(bytes.data(), ctx.c->ca_certs), static_cast<int>(bytes.size()));
  SctxFile *list = nullptr;
  int consumed = 0;
  ASSERT_EQ(sctx_get_list(bytes.data(), static_cast<int>(bytes.size()), &list, &consumed), 0);
  EXPECT_EQ(consumed, static_cast<int>(bytes.size()));
  EXPECT_EQ(list_text(list), "1:/certs/ca.pem;");
  sctx_free_list(list);

  // The CA list's length runs past the bytes left, in a list and in a whole
  // saved context; a negative length; an entry cut inside the list.
  EXPECT_EQ(sctx_get_list(bytes.data(), static_cast<int>(bytes.size()) - 1, &list, &consumed), 3);
  std::vector<unsigned char> negative = {0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(sctx_get_list(negative.data(), 4, &list, &consumed), 3);
  std::vector<unsigned char> cut = bytes;
  velmora::store_le32(cut.data() + 8, 100); // path length past the list
  EXPECT_EQ(sctx_get_list(cut.data(), static_cast<int>(cut.size()), &list, &consumed), 3);
  EXPECT_EQ(list, nullptr);
  std::vector<unsigned char> empty = {0, 0, 0, 0};
  ASSERT_EQ(sctx_get_list(empty.data(), 4, &list, &consumed), 0);
  EXPECT_EQ(consumed, 4);
  EXPECT_EQ(list, nullptr);

  Result saved;
  ASSERT_EQ(sctx_serialize(ctx.c, &saved.s), 0);
  // name (4 + 9), time 4, four 16-bit words, two empty keys, two empty
  // certificate lists, then the CA list's length.
  const int ca_at = 13 + 4 + 8 + 8 + 8;
  // The offset comes to 41. Writing the whole saved length there must overrun, since 45 bytes,
  // counting this length itself, are already behind the reader.
  velmora::store_le32(saved.s.data + ca_at, static_cast<uint32_t>(saved.s.length));
  Sctx *back = nullptr;
  EXPECT_EQ(sctx_deserialize(saved.s.data, saved.s.length, &back), 3);
  EXPECT_EQ(back, nullptr);
}

// A count of 0 does not by itself mean equal: "x" against "y" is still negative, while "x" against
// "" is 0. A count beyond both strings, as in the TLSv1 row, stops at their ends.
TEST(SecurityText, CaseBlindComparisons) {
  struct Row {
    int n;
    const char *a, *b;
    int sign;
  } rows[] = {{5, "SSLv3", "SSL", 1}, {3, "SSL", "SSLv3", -1}, {5, "sslv3", "SSLv3", 0}, {0, "x", "", 0},
              {0, "x", "y", -1},     {2, "ab", "AC", -1},     {9, "TLSv1", "tlsv1", 0}};
  for (const Row &r : rows) {
    const int got = U_strnicmp(r.n, r.a, r.b);
    // Reduces the result to -1, 0 or 1, because only its sign is compared.
    EXPECT_EQ((got > 0) - (got < 0), r.sign) << r.n << " " << r.a << " " << r.b;
  }
  EXPECT_EQ(U_strnicmp2(4, "HTTP/1.1", "http", 4), 0);
  EXPECT_EQ(U_strnicmp2(3, "HTT", "HTTP", 4), -1);
  EXPECT_EQ(U_strnicmp2(4, "HTTP", "HT", 4), 1);
  EXPECT_EQ(U_stricmp("Q7TempCtx", "q7tempctx"), 0);
  EXPECT_NE(U_stricmp("\xE9", "\xC9"), 0); // only ASCII letters fold
  EXPECT_EQ(U_strnicmpz(3, "abcX", "ABCy"), 0);
}

TEST(SecurityText, HexConversions) {
  unsigned char out[4];
  // Five digits fill three bytes: the odd last digit becomes the high half, so "1" gives 0x10, and
  // the fourth byte is zeroed. The input must be a writable array because the conversion wipes it.
  char hex[] = "0aFf1";
  ASSERT_EQ(U_hex_to_bytes(hex, 4, out), 1);
  EXPECT_EQ(std::vector<unsigned char>(out, out + 4), (std::vector<unsigned char>{0x0A, 0xFF, 0x10, 0}));
  EXPECT_EQ(hex[0], 0); // consumed
  // Nine digits need five bytes, one more than the output holds.
  char too_long[] = "001122334";
  EXPECT_EQ(U_hex_to_bytes(too_long, 4, out), 0);
  char not_hex[] = "0g";
  EXPECT_EQ(U_hex_to_bytes(not_hex, 4, out), 0);
  char text[16];
  // No length is passed, so the zero byte ends the input.
  const unsigned char bytes[] = {0x01, 0xAB, 0x7F, 0};
  U_bytes_to_hex(text, bytes);
  EXPECT_STREQ(text, "01AB7F");

  TempDir dir;
  CapturedLog log(dir, 2);
  std::vector<unsigned char> hundred(100, 0xC3);
  // 63 bytes need 126 digits plus the terminator, which fits in 128; 64 bytes would need 129.
  char small[128];
  EXPECT_EQ(hexEncode(hundred.data(), 100, small, sizeof small), 126);
  for (int i = 0; i < 126; i += 2) EXPECT_EQ(std::string(small + i, 2), "c3");
  EXPECT_NE(log.text().find("hexEncode: inlen 100 too big, reduced to 63"), std::string::npos);
  EXPECT_EQ(hexEncode(hundred.data(), 0, small, sizeof small), 0);
  EXPECT_STREQ(small, "");
}

} // namespace
