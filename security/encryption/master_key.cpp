// The master key: its scrambled block and the accessors, the key text and
// noise of a new block, whether one is installed, the digest text, the
// machine tag and the check of a key an administrator gives.
//
// Every random byte here comes from the cryptographic library's generator.
#include "enc_internal.h"

#include <openssl/evp.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "velmora/kqconfig.h"
#include "velmora/kqos.h"
#include "velmora/kqutil.h"
#include "velmora/protolog.h"
#include "velmora/service.h"
#include "velmora/ssl_binding.h"
#include "velmora/output_buffer.h"

namespace ssl = velmora::ssl;

namespace velmora::enc {
namespace {

// The process's master-key buffer.
unsigned char g_mek[kMekBlock];
// The length as assign_kqmek received it, not checked there; it may be out of range until
// verify_master_key tests it.
int g_mek_len = 0;
// -1 means not asked yet. forget_master_key_state puts that value back.
int g_installed = -1; // cached answer of is_mek_installed
// Empty means not computed yet.
std::string g_tag;    // cached machine tag

constexpr int kEncLogLevel = 6;

// Position of secret byte k in the block.
int secret_position(int k) {
  // Before the modulo, bytes 0, 1 and 2 go to 11, 48 and 85. As 37 is prime, positions below
  // kMekBlock do not collide unless kMekBlock is a multiple of 37. Writing and reading share this
  // formula, so changing it makes stored blocks unreadable.
  return (k * 37 + 11) % kMekBlock;
}

// One swap pass: every unit of 2*span bytes swaps its halves.
void swap_pass(unsigned char *block, int n, int span) {
  // With n = 8 and span = 2 the bytes 0 1 2 3 4 5 6 7 become 2 3 0 1 6 7 4 5. A rest shorter than
  // 2*span stays as it is. Running the same pass twice restores the block.
  for (int base = 0; base + 2 * span <= n; base += 2 * span)
    for (int i = 0; i < span; ++i)
      std::swap(block[base + i], block[base + span + i]);
}
// The widths belong to the stored format: blocks shuffled with other values could not be
// unshuffled.
constexpr int kSpans[] = {128, 64, 32, 1};

// A random byte below bound (no bias).
int random_below(int bound) {
  // The bound must lie between 1 and 256, since one byte is drawn each time.
  for (;;) {
    unsigned char b = 0;
    U_random_bytes(&b, 1);
    // The largest multiple of bound within 256. For 97 it is 256 - 62 = 194: draws of 194 to 255
    // are repeated, and each result from 0 to 96 has exactly two byte values behind it.
    const int limit = 256 - 256 % bound;
    if (b < limit) return b % bound;
  }
}

// A printable character ('!' to '~') as a draw modulo 97 that drops 94 and
// above gives it.
int random_printable() {
  // The highest value kept, 93, gives 126, which is '~'; 94 to 96 are drawn again.
  for (;;) {
    const int d = random_below(97);
    if (d < 94) return 33 + d;
  }
}

} // namespace

// explicit_bzero is used because a compiler may drop a plain memset on memory that is not read
// afterwards. Null and a size of zero are accepted and do nothing.
void wipe(void *p, std::size_t n) {
  if (p != nullptr && n > 0) explicit_bzero(p, n);
}
void wipe(std::string &s) {
  // Cleared before clear(), which sets the size to 0 and would leave nothing to overwrite.
  if (!s.empty()) explicit_bzero(s.data(), s.size());
  s.clear();
}

void enclog(int level, const char *format, ...) {
  char line[1024];
  va_list ap;
  va_start(ap, format);
  // Text beyond 1023 characters is cut off.
  std::vsnprintf(line, sizeof line, format, ap);
  va_end(ap);
  // The finished line goes through "%s", so a percent sign in it is not taken as a format again.
  U_logmsg(0, level, "%s", line);
}

// Built once at the first call and shared by reference afterwards, so the random access value
// stays the same for the life of the process.
const SystemValues &system_values() {
  // Pieces the program keeps in its data; joined at run time.
  static const SystemValues v = [] {
    SystemValues s;
    s.key_name = std::string("&VELMORA.") + "SYSTEM." + "KEY&";
    s.alias = std::string("&SYSTEM") + ".KEY&";
    s.alg = kDefaultAlg;
    // The salt enters every digest and the transfer password. Changing it would invalidate stored
    // digests and tags and make existing export files undecryptable.
    const unsigned char salt[kSaltLen] = {0x5A, 0x17, 0xC3, 0x8E, 0x21, 0x6B, 0xF4, 0x09};
    std::memcpy(s.salt, salt, kSaltLen);
    s.no_pass = std::string("&NO.") + "PASSWORD&";
    // The internal access value is known only inside this process: a
    // caller outside the engine cannot present it in place of a password.
    unsigned char raw[24];
    U_random_bytes(raw, sizeof raw);
    char text[40];
    // 24 bytes encode to 24 / 3 * 4 = 32 characters without padding; with the terminator that is
    // 33 of the 40 bytes.
    ssl::EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text), raw, sizeof raw);
    s.access.assign(text, 32);
    wipe(raw, sizeof raw);
    return s;
  }();
  return v;
}

// Each byte is xored with a running value, and the low bit of the result chooses whether the
// result or the original byte comes next. Bytes 05 03 06 give 05 06 05: 05^03 = 06 is even, so 03
// is carried on, and 03^06 = 05. The first byte is unchanged.
void chain_scramble(unsigned char *block, int n) {
  if (n <= 0) return;
  unsigned char r = block[0];
  for (int i = 1; i < n; ++i) {
    const unsigned char c = block[i];
    block[i] = static_cast<unsigned char>(r ^ c);
    r = (block[i] & 1) ? block[i] : c;
  }
}

void chain_unscramble(unsigned char *block, int n) {
  if (n <= 0) return;
  unsigned char r = block[0];
  for (int i = 1; i < n; ++i) {
    const unsigned char c = block[i];
    block[i] = static_cast<unsigned char>(r ^ c);
    // Decides by the low bit of the scrambled byte, the same bit chain_scramble tested, so both
    // walks carry the same value. 05 06 05 gives back 05 03 06.
    r = (c & 1) ? c : block[i];
  }
}

void shuffle_block(unsigned char *block, int n) {
  for (int span : kSpans)
    swap_pass(block, n, span);
}

void unshuffle_block(unsigned char *block, int n) {
  // Runs the passes in the opposite order; as each pass undoes itself, this restores the block.
  for (int i = static_cast<int>(sizeof kSpans / sizeof kSpans[0]) - 1; i >= 0; --i)
    swap_pass(block, n, kSpans[i]);
}

// n must not exceed 256, the bound random_below can serve, nor kMekBlock, or two secret bytes
// would share a position.
void scatter_into_noise(unsigned char *block, const unsigned char *secret, int n) {
  if (n <= 0) return;
  // Between 1 and n stray copies of secret bytes go to random places. They are written before the
  // loop below because they may land on a real position, which the loop then sets right.
  const int copies = 1 + random_below(n);
  for (int i = 0; i < copies; ++i)
    block[random_below(kMekBlock)] = secret[random_below(n)];
  for (int k = 0; k < n; ++k)
    block[secret_position(k)] = secret[k];
}

void gather_from_noise(const unsigned char *block, unsigned char *secret, int n) {
  for (int k = 0; k < n; ++k)
    secret[k] = block[secret_position(k)];
}

// Fills kMekBlock bytes of block. get_kqmek undoes the steps in reverse: unchain, unshuffle,
// gather. A change of order here must be mirrored there.
void scramble_key(const unsigned char *key, int n, unsigned char *block) {
  gen_random_fill(block);
  scatter_into_noise(block, key, n);
  shuffle_block(block, kMekBlock);
  chain_scramble(block, kMekBlock);
}

// The buffer must hold kMekMax bytes if the length given is out of range, since *length is then
// raised or cut to that. The result has no terminator.
int gen_random_key(unsigned char *buf, int *length) {
  if (*length <= 0 || *length > kMekMax) *length = kMekMax;
  int made = 0;
  while (made < *length) {
    const int c = random_printable();
    // Seven of the 94 printable characters are refused, leaving 87. strchr would also match a zero
    // byte, but random_printable starts at 33.
    if (std::strchr("\"'`\\~&!", c) != nullptr) continue; // not kept
    buf[made++] = static_cast<unsigned char>(c);
  }
  return 0;
}

void gen_random_fill(unsigned char *buf) {
  for (int i = 0; i < kMekBlock; ++i)
    buf[i] = static_cast<unsigned char>(random_printable());
}

// Gives the base64 text of SHA-1 over the salt followed by the text. The 20-byte sum makes (20 +
// 2) / 3 * 4 = 28 characters. On false, out must not be used.
bool digest_chars(const unsigned char *text, std::size_t length, char *out) {
  if (U_init_openssl() != 0) {
    enclog(kEncLogLevel, "get_digest_str(): init OpenSSL error\n");
    return false;
  }
  // Looked up by name once; an explicitly fetched digest spares each use
  // the library's implicit look-up.
  static EVP_MD *const md = ssl::EVP_MD_fetch(nullptr, "sha1", nullptr);
  // The fetch is a one-time static, so a failure is remembered and each later call ends here too.
  if (md == nullptr) {
    enclog(kEncLogLevel, "get_digest_str(): EVP_get_digestbyname() failed\n");
    return false;
  }
  // Reused by every call, each of which starts it afresh with EVP_DigestInit_ex, so calls must not
  // overlap.
  static EVP_MD_CTX *const ctx = ssl::EVP_MD_CTX_new(); // one for the process
  if (ctx == nullptr) return false;
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int sum_len = 0;
  if (ssl::EVP_DigestInit_ex(ctx, md, nullptr) != 1 ||
      ssl::EVP_DigestUpdate(ctx, system_values().salt, kSaltLen) != 1) {
    enclog(kEncLogLevel, "get_digest_str(): EVP_DigestUpdate() failed: salt\n");
    return false;
  }
  // Empty text skips the update and gives the digest of the salt alone.
  if (length > 0 && ssl::EVP_DigestUpdate(ctx, text, length) != 1) {
    enclog(kEncLogLevel, "get_digest_str(): EVP_DigestUpdate() failed: data\n");
    return false;
  }
  if (ssl::EVP_DigestFinal_ex(ctx, sum, &sum_len) != 1) {
    enclog(kEncLogLevel, "get_digest_str(): EVP_DigestFinal_ex() failed\n");
    return false;
  }
  // The text and its terminator fill the caller's kDigestChars + 1 exactly.
  if ((sum_len + 2) / 3 * 4 != static_cast<unsigned int>(kDigestChars) ||
      ssl::EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out), sum, static_cast<int>(sum_len)) !=
          kDigestChars) {
    enclog(kEncLogLevel, "get_digest_str(): Failed on base64 encoding\n");
    return false;
  }
  return true;
}

bool digest_text(const unsigned char *text, std::size_t length, std::string *out) {
  char chars[kDigestChars + 1];
  if (!digest_chars(text, length, chars)) return false;
  out->assign(chars, kDigestChars);
  return true;
}

// To be called when the configuration has changed, as is_mek_installed would otherwise repeat its
// cached answer. The key buffer and the tag are not touched.
void forget_master_key_state() {
  g_installed = -1;
}

// Replaces the cached tag, so get_machine_tag_str returns this one without computing it. Empty
// text makes the next call compute it again.
void use_machine_tag(const std::string &tag) {
  g_tag = tag;
}

// The machine's identifying number: a hash of the machine id.
static int32_t machine_number() {
  std::ifstream in("/etc/machine-id");
  std::string id;
  std::getline(in, id);
  uint32_t h = 2166136261u;
  for (unsigned char c : id) {
    h ^= c;
    h *= 16777619u;
  }
  return static_cast<int32_t>(h);
}

} // namespace velmora::enc

using namespace velmora::enc;

extern "C" {

// Copies kMekBlock bytes whatever length says: length is that of the key hidden in the block. A
// null block or a length of 0 keeps the former contents and returns 0.
KQ_EXPORT int assign_kqmek(const unsigned char *block, int length) {
  if (block == nullptr || length == 0) return 0;
  std::memcpy(g_mek, block, kMekBlock);
  g_mek_len = length;
  return 0;
}

KQ_EXPORT int get_kqmek(unsigned char *out, int *length) {
  unsigned char block[kMekBlock];
  // Unscrambled in a local copy, so the process buffer keeps its scrambled form; the copy is wiped
  // below.
  std::memcpy(block, g_mek, kMekBlock);
  chain_unscramble(block, kMekBlock);
  unshuffle_block(block, kMekBlock);
  const int n = g_mek_len;
  // out must hold kMekMax bytes. At most that many are copied and the rest is zeroed, but *length
  // reports the stored value as it is: -1 yields only zeros and reports -1, which lets the caller
  // detect it.
  const int take = n < 0 ? 0 : (n > kMekMax ? kMekMax : n);
  gather_from_noise(block, out, take);
  if (take < kMekMax) std::memset(out + take, 0, static_cast<std::size_t>(kMekMax - take));
  wipe(block, sizeof block);
  if (length != nullptr) *length = n;
  return 0;
}

// Answers 1 for a configured state of 1 to 3, 0 for another state, and 2 when the home directory
// or the configuration cannot be read. All three are cached, 2 included.
KQ_EXPORT int is_mek_installed(void) {
  if (g_installed >= 0) return g_installed;
  const char *home = getkqhome(1);
  if (home == nullptr || *home == '\0') return g_installed = 2;
  kqconfig_rec rec{};
  if (read_config(&rec, (std::string(home) + "/.kqconfig").c_str()) != 0) return g_installed = 2;
  const uint32_t state = rec.w[KQC_MASTERKEY_STATE];
  if (state >= 1 && state <= 3) return g_installed = 1;
  enclog(kEncLogLevel, "master key is not set up\n");
  return g_installed = 0;
}

KQ_EXPORT const char *get_digest_str(const char *text, int length) {
  // One buffer for all calls: the pointer is good only until the next call, so a caller needing
  // two digests must copy the first.
  static std::string result;
  if (!digest_text(reinterpret_cast<const unsigned char *>(text), length > 0 ? static_cast<std::size_t>(length) : 0,
                   &result))
    return nullptr;
  return result.c_str();
}

KQ_EXPORT const char *get_machine_tag_str(void) {
  // The pointer refers to the cached string and becomes invalid when use_machine_tag replaces it.
  if (!g_tag.empty()) return g_tag.c_str();
  if (actv_keys == nullptr && init_actv_key_list() != 0) return nullptr;
  char number[16];
  std::snprintf(number, sizeof number, "%d", machine_number());
  std::string tag;
  // On failure nothing is cached, so the next call tries again.
  if (!digest_text(reinterpret_cast<const unsigned char *>(number), std::strlen(number), &tag)) return nullptr;
  g_tag = tag;
  return g_tag.c_str();
}

} // extern "C"

namespace velmora::enc {

// Takes the first line only, at most 511 characters, without its newline. The key is left
// unchanged when -1 is returned.
int read_key_file(const char *path, std::string *key) {
  FILE *f = std::fopen(path, "r");
  if (f == nullptr) {
    std::fprintf(velmora::error_output(), "%s: %s\n", path, std::strerror(errno));
    return -1;
  }
  char line[512];
  const bool got = std::fgets(line, sizeof line, f) != nullptr;
  // Saved before fclose, which may set errno itself.
  const int err = std::ferror(f) ? errno : 0;
  std::fclose(f);
  if (err != 0) {
    std::fprintf(velmora::error_output(), "%s: %s\n", path, std::strerror(err));
    return -1;
  }
  std::size_t n = got ? std::strlen(line) : 0;
  if (n > 0 && line[n - 1] == '\n') --n;
  if (n == 0) {
    std::fprintf(velmora::error_output(), "%s: Empty file.\n", path);
    return -1;
  }
  // Comes after the last use of path, because verify_master_key passes a path that lies inside
  // this very string.
  key->assign(line, n);
  wipe(line, sizeof line);
  return 0;
}

} // namespace velmora::enc

// Accepts the key itself, "@" and a file path, or the word SYSTEM. Returns 0 on a match; otherwise
// it returns -1, with a message on each path. As a side effect the process's key buffer is loaded
// from the configuration.
extern "C" KQ_EXPORT int verify_master_key(const char *given) {
  std::string key = given != nullptr ? given : "";
  // Wipes the given key on every return, as WipeInstalled does for the unscrambled installed one.
  struct WipeKey {
    std::string &k;
    ~WipeKey() { wipe(k); }
  } wipe_key{key};
  if (!key.empty() && key[0] == '@' && read_key_file(key.c_str() + 1, &key) != 0) return -1;
  const char *home = getkqhome(1);
  if (home == nullptr || *home == '\0') {
    std::printf("Failed to get Velmora home.\n");
    return -1;
  }
  kqconfig_rec rec{};
  if (read_config(&rec, (std::string(home) + "/.kqconfig").c_str()) != 0) {
    std::printf("Failed to read Velmora configuration data.\n");
    return -1;
  }
  const uint32_t state = rec.w[KQC_MASTERKEY_STATE];
  if (state < 1 || state > 3) {
    std::printf("Master key has not been set up. See keysetup utility documentation.\n");
    return -1;
  }
  // Done only after the state test, so a configuration without a master key does not replace the
  // buffer.
  assign_kqmek(reinterpret_cast<const unsigned char *>(&rec.w[KQC_MASTERKEY]),
               static_cast<int>(rec.w[KQC_MASTERKEY_LENGTH]));
  unsigned char installed[kMekMax];
  int n = 0;
  get_kqmek(installed, &n);
  struct WipeInstalled {
    unsigned char *p;
    ~WipeInstalled() { wipe(p, kMekMax); }
  } wipe_installed{installed};
  if (n < 0 || n > kMekMax) {
    std::printf("Invalid current master key length %d. It should be in the range of 1-%d.\n", n, kMekMax);
    return -1;
  }
  // Tested after the file has been read, so a key file may also contain the word SYSTEM.
  if (key == "SYSTEM") {
    // The default master key is a setting of the installation, not a value
    // the program carries.
    std::string def;
    velmora::os::registry_get(KQU_PRODUCT_KEY, "DefaultMasterKey", &def);
    const int m = static_cast<int>(def.size());
    if (m <= 0 || m > kMekMax) {
      std::printf("Invalid master key length %d. It should be in the range of 1-%d.\n", m, kMekMax);
      wipe(def);
      return -1;
    }
    key = def;
    wipe(def);
  }
  // The size is tested first so that memcmp does not read past the end of a shorter key.
  if (static_cast<int>(key.size()) < n || std::memcmp(key.data(), installed, static_cast<std::size_t>(n)) != 0) {
    std::printf("Master key is incorrect.\n");
    return -1;
  }
  return 0;
}
