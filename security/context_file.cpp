// Saved security contexts: one encrypted record per context in the
// account's "&SECUCTX&" (made in the account on the first save when its VOC
// has no entry), and the binary mirror ".bscrfile" beside it that server
// programs read without the file layer (get_secuctx). A record is the
// context's saved form encrypted with Triple DES under a key text derived
// from the password, in base64 lines (encryptData's salted form).
//
// Another account is reached through its folder, passed down: the process's
// current folder is never changed. The mirror holds the same encrypted
// records; it is written to a new file readable by its owner only and
// renamed into place, so a reader sees the old mirror or the new one whole.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/kqlock.h"
#include "velmora/le_coding.h"
#include "velmora/protolog.h"
#include "velmora/sctx.h"
#include "velmora/ssl_binding.h"

namespace ssl = velmora::ssl;

namespace {

constexpr const char *kFileName = "&SECUCTX&";
constexpr const char *kMirrorName = ".bscrfile";
constexpr uint32_t kMirrorMagic = 0x177A;
// Four 32-bit words: the magic, the record count, the offset of the tables and the size of the key
// area. Record data starts right after them, so no valid record offset is below 16.
constexpr int kHeaderBytes = 16;
// The longest record name get_secuctx accepts in the mirror; a longer entry ends its search.
constexpr int kMaxKeyLength = 128;
constexpr uint32_t kFileLockMode = LK_FX;
constexpr int kLockWait = 1;
constexpr int kLockShared = 1;
constexpr int kDynamicType = 30;
constexpr uint32_t kMinimumModulus = 3;
constexpr int kGroupSeparation = 8; // group size 2: 4096 bytes
constexpr int kHashType = 20;
constexpr int kMergeLoad = 50;
constexpr int kSplitLoad = 80;
constexpr int kOwnerOnly = 0600;
constexpr int kMinPlain = 8;
// Key derivation: an iterated MD5 in the manner of MD5-crypt.
constexpr const char kKeyMagic[] = "$Q7$";
// The salt, the magic and the round counts all enter the derived key. Changing any of them gives
// another key for the same password, and records saved before can no longer be decrypted.
constexpr const char kKeySalt[] = "vLm0r8ct";
constexpr int kKeyBaseRounds = 1000;
constexpr int kKeyRoundsPerByte = 16;
// The 16 digest bytes in six-bit characters: five groups of three bytes give 20, and the one left
// over gives 2.
constexpr int kKeyChars = 22;
constexpr const char kCryptAlphabet[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The process's open context file: the account it belongs to ("" the
// current one) and its descriptor.
struct OpenFile {
  fdesc fd{};
  bool open = false;
  std::string account;
  std::string path; // the file's path
};
// At most one context file is open at a time. openSecuCtxFile returns a pointer into this object,
// so that pointer is of no use after closeSecuCtxFile or after opening another account.
OpenFile g_file;
// Set by the first creation attempt, whichever account it was for and however it ended.
bool g_creation_tried = false;

// A view without a copy: the string must outlive the STR and must not be changed while it is in
// use. The cast drops const, so the callee must not write through it.
STR str_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

std::string text_of(STR s) {
  return s.length > 0 && s.data != nullptr ? std::string(reinterpret_cast<const char *>(s.data), s.length)
                                           : std::string();
}

// VOC paths are relative to their account, so the folder is put in front; an absolute path or the
// current account leaves them as they are.
std::string in_account(const std::string &account, const std::string &path) {
  if (account.empty() || path.empty() || path[0] == '/') return path;
  return account + "/" + path;
}

std::string folder_of(const std::string &path) {
  const size_t slash = path.find_last_of('/');
  // "x" gives ".", "/x" gives "/" and "/a/x" gives "/a"; the case of a slash at position 0 keeps
  // the root from becoming an empty name.
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash == 0 ? 1 : slash);
}

// The VOC path of the context file, or "" when the VOC has no entry.
std::string lookup_file(fdesc *voc, const std::string &account) {
  char *p = DBkeyfile(voc, 0, "", static_cast<int>(std::strlen(kFileName)), kFileName, nullptr);
  // Both null and -1 mean that there is no path. They are sorted out before KQfree, since -1 is
  // not an allocated pointer.
  if (p == nullptr || p == reinterpret_cast<char *>(-1)) return "";
  std::string path = in_account(account, p);
  KQfree(p);
  return path;
}

bool write_voc_pointer(fdesc *voc) {
  const std::string name = kFileName, dict = std::string("D_") + kFileName;
  // The pointer holds the bare file names, not the account's folder, because lookup_file adds the
  // folder when it reads them back.
  const std::string record = "F\xFE" + name + "\xFE" + dict;
  int status = 0;
  return DBwrite(voc, str_of(name), str_of(record), 0, &status) == 0;
}

void md5_update(EVP_MD_CTX *ctx, const void *p, size_t n) {
  ssl::EVP_DigestUpdate(ctx, p, n);
}

void md5_final(EVP_MD_CTX *ctx, unsigned char *out) {
  unsigned int n = 0;
  ssl::EVP_DigestFinal_ex(ctx, out, &n);
}

void put64(std::string &out, unsigned v, int n) {
  // The lowest six bits come first: 66 with n = 2 gives index 2 and then index 1, so "0/".
  for (int i = 0; i < n; ++i, v >>= 6) out += kCryptAlphabet[v & 0x3F];
}

// Reads at a given offset without moving the descriptor's position. A short read goes on where it
// stopped; reaching the end of the file before n bytes is a failure.
bool read_exact(int fd, void *buffer, size_t n, off_t at) {
  auto *p = static_cast<unsigned char *>(buffer);
  while (n > 0) {
    const ssize_t r = ::pread(fd, p, n, at);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    at += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool write_all(int fd, const void *buffer, size_t n) {
  const auto *p = static_cast<const unsigned char *>(buffer);
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

void put_words(std::vector<unsigned char> &out, const std::vector<uint32_t> &words) {
  for (uint32_t w : words) {
    unsigned char b[4];
    // The words are stored in little-endian order on every machine, which is how get_secuctx loads
    // them.
    velmora::store_le32(b, w);
    out.insert(out.end(), b, b + 4);
  }
}

// Holds the context file's lock while it lives.
class FileLock {
public:
  explicit FileLock(fdesc *fd) : fd_(fd) {
    int held = 0;
    status_ = DBfsemp(fd, kFileLockMode, &held, kLockWait);
  }
  ~FileLock() {
    // Unlocks only what the constructor obtained; after a failed lock there is nothing to give
    // back.
    if (status_ == 0) DBfsemv(fd_);
  }
  // A copy would release the same lock a second time.
  FileLock(const FileLock &) = delete;
  FileLock &operator=(const FileLock &) = delete;
  int status() const { return status_; }

private:
  fdesc *fd_;
  int status_;
};

} // namespace

extern "C" {

// Returns kKeyChars characters in memory from U_makestr; the caller wipes and frees them, as
// storeSctx and decodeSctx do. A negative length counts as an empty password.
STR deriveCtxKey(const char *password, int length) {
  const size_t n = length > 0 ? static_cast<size_t>(length) : 0;
  const size_t magic = sizeof kKeyMagic - 1, salt = sizeof kKeySalt - 1;
  U_init_openssl();
  const EVP_MD *md5 = ssl::EVP_md5();
  EVP_MD_CTX *ctx = ssl::EVP_MD_CTX_new();
  unsigned char alt[16], final[16];
  ssl::EVP_DigestInit_ex(ctx, md5, nullptr);
  md5_update(ctx, password, n);
  md5_update(ctx, kKeySalt, salt);
  md5_update(ctx, password, n);
  md5_final(ctx, alt);
  ssl::EVP_DigestInit_ex(ctx, md5, nullptr);
  md5_update(ctx, password, n);
  md5_update(ctx, kKeyMagic, magic);
  md5_update(ctx, kKeySalt, salt);
  // Adds as many bytes of the first digest as the password has, repeating it when needed: 20 bytes
  // take 16 and then 4.
  for (size_t i = n; i > 0; i -= std::min<size_t>(i, 16)) md5_update(ctx, alt, std::min<size_t>(i, 16));
  const unsigned char zero = 0;
  // Walks the bits of the length from the lowest: a set bit adds a zero byte, a clear one the
  // password's first character. Length 5 (binary 101) adds zero, first character, zero. Length 0
  // skips the loop, so the password is not read.
  for (size_t i = n; i != 0; i >>= 1) md5_update(ctx, (i & 1) ? &zero : reinterpret_cast<const unsigned char *>(password), 1);
  md5_final(ctx, final);
  // Longer passwords get more rounds: 8 bytes give 1000 + 16 * 8 = 1128.
  const int rounds = kKeyBaseRounds + kKeyRoundsPerByte * static_cast<int>(n);
  for (int i = 0; i < rounds; ++i) {
    ssl::EVP_DigestInit_ex(ctx, md5, nullptr);
    // The round number decides the input. Round 0 hashes the last digest and then the password;
    // round 1 hashes password, salt, password and last digest. Any change of this order changes
    // the key.
    if (i & 1) md5_update(ctx, password, n);
    else md5_update(ctx, final, 16);
    if (i % 3) md5_update(ctx, kKeySalt, salt);
    if (i % 7) md5_update(ctx, password, n);
    if (i & 1) md5_update(ctx, final, 16);
    else md5_update(ctx, password, n);
    md5_final(ctx, final);
  }
  ssl::EVP_MD_CTX_free(ctx);
  std::string out;
  // The triples use every digest byte once except byte 11, which is written on its own as two
  // characters.
  static const int kOrder[5][3] = {{0, 6, 12}, {1, 7, 13}, {2, 8, 14}, {3, 9, 15}, {4, 10, 5}};
  for (const auto &o : kOrder) put64(out, (final[o[0]] << 16) | (final[o[1]] << 8) | final[o[2]], 4);
  put64(out, final[11], 2);
  explicit_bzero(final, sizeof final);
  explicit_bzero(alt, sizeof alt);
  STR key{kKeyChars, reinterpret_cast<unsigned char *>(U_makestr(nullptr, kKeyChars, out.data()))};
  explicit_bzero(out.data(), out.size());
  return key;
}

int createSecuCtxFile(fdesc *voc, const char *account) {
  // One attempt per process. The flag is set before the work, so a failed creation is not repeated
  // at each later open.
  if (g_creation_tried) return -1;
  g_creation_tried = true;
  const std::string acc = account != nullptr ? account : "";
  const std::string path = in_account(acc, kFileName), dict = in_account(acc, std::string("D_") + kFileName);
  // 80 percent of a 4096-byte group: 8 * 512 * 8 / 10 = 3276 in whole numbers.
  const uint32_t large = kGroupSeparation * 512 * 8 / 10;
  if (do_mkdb(path.c_str(), kDynamicType, kMinimumModulus, 0, kGroupSeparation, kHashType, kMergeLoad, kSplitLoad,
              large, 0, nullptr, 0, kOwnerOnly, 0) != 0)
    return -1;
  do_mkdb(dict.c_str(), 3, 1, 0, 2, 0, 0, 0, 0, 0, nullptr, 0, kOwnerOnly, 0);
  // The VOC entry is written last, so it does not name a data file whose creation failed.
  return write_voc_pointer(voc) ? 0 : -1;
}

fdesc *openSecuCtxFile(const char *account) {
  const std::string acc = account != nullptr ? account : "";
  // A second call for the same account gets the open descriptor back without touching the VOC.
  if (g_file.open && g_file.account == acc) return &g_file.fd;
  closeSecuCtxFile();
  fdesc own_voc{};
  fdesc *voc = &VOC;
  if (!acc.empty()) {
    int status = 0;
    const std::string vpath = acc + "/VOC";
    char *p = U_makestr(nullptr, static_cast<int>(vpath.size()), vpath.c_str());
    if (DBopen(&own_voc, p, &status, 0) == 0) {
      KQfree(p);
      return nullptr;
    }
    voc = &own_voc;
  } else if (!VOC.fd_isopen && !DBopenvoc(&VOC)) {
    return nullptr;
  }
  std::string path = lookup_file(voc, acc);
  // After a creation the path is looked up again rather than assumed, so it comes from the VOC in
  // both cases.
  if (path.empty() && createSecuCtxFile(voc, acc.c_str()) == 0) path = lookup_file(voc, acc);
  // Closes only a VOC opened here for another account. The shared VOC stays open for the rest of
  // the process.
  if (voc == &own_voc) DBclose(&own_voc);
  if (path.empty()) return nullptr;
  int status = 0;
  char *p = U_makestr(nullptr, static_cast<int>(path.size()), path.c_str());
  if (DBopen(&g_file.fd, p, &status, 0) == 0) {
    KQfree(p);
    return nullptr;
  }
  // The account and path are recorded only after the open succeeded, so a failed one leaves g_file
  // marked as closed.
  g_file.open = true;
  g_file.account = acc;
  g_file.path = path;
  return &g_file.fd;
}

void closeSecuCtxFile(void) {
  if (!g_file.open) return;
  DBclose(&g_file.fd);
  // Resetting the whole object also drops the account and path.
  g_file = OpenFile{};
}

// Copies every record, still encrypted, into a new mirror: header, record data, key offsets,
// record offsets, key text. Returns 0, or 1 when the scan, the new file or the rename fails.
int writeBscrFile(fdesc *fd) {
  U_logmsg(0, 4, "save binary: ");
  DBscanhandle h{};
  STR id{}, rec{};
  int r = DBscan(fd, 1, &id, &rec, 0, 0, nullptr, &h);
  // End of file or an empty file at the first step is no error; the mirror then has a count of 0,
  // which get_secuctx turns down.
  if (r != DBGS_RECORD && r != DBGS_EOF && r != DBGS_EMPTY) {
    U_logmsg(0, 2, "cannot init file scan for &SECUCTX&\n");
    return 1;
  }
  std::vector<unsigned char> data;
  std::string keys;
  std::vector<uint32_t> koff, roff;
  for (; r == DBGS_RECORD; r = DBscan(fd, 0, &id, &rec, 0, 0, nullptr, &h)) {
    // Offsets are noted before the bytes are added, so they mark where each entry starts.
    koff.push_back(static_cast<uint32_t>(keys.size()));
    roff.push_back(static_cast<uint32_t>(kHeaderBytes + data.size()));
    keys += text_of(id);
    if (rec.length > 0) data.insert(data.end(), rec.data, rec.data + rec.length);
  }
  DBscan(fd, -1, &id, &rec, 0, 0, nullptr, &h);
  const uint32_t table = static_cast<uint32_t>(kHeaderBytes + data.size());
  // One closing offset in each table gives the last entry a length too. Names "A" and "BC" with
  // 100 and 50 data bytes give key offsets 0, 1, 3 and record offsets 16, 116, 166, with the
  // tables at 166.
  koff.push_back(static_cast<uint32_t>(keys.size()));
  roff.push_back(table);
  std::vector<unsigned char> file;
  put_words(file, {kMirrorMagic, static_cast<uint32_t>(koff.size() - 1), table, static_cast<uint32_t>(keys.size())});
  file.insert(file.end(), data.begin(), data.end());
  put_words(file, koff);
  put_words(file, roff);
  file.insert(file.end(), keys.begin(), keys.end());
  const std::string mirror = folder_of(g_file.open && fd == &g_file.fd ? g_file.path : kFileName) + "/" + kMirrorName;
  // The temporary file lies in the mirror's own folder because rename cannot move a file across
  // file systems.
  std::string temp = mirror + ".XXXXXX";
  const int out = mkstemp(temp.data());
  if (out < 0) {
    U_logmsg(0, 2, "failed open to %s\n", mirror.c_str());
    return 1;
  }
  // The data is forced to disk before the rename, so after a crash the mirror's name should not
  // lead to unwritten content.
  const bool written = fchmod(out, kOwnerOnly) == 0 && write_all(out, file.data(), file.size()) && fsync(out) == 0;
  ::close(out);
  if (!written || ::rename(temp.c_str(), mirror.c_str()) != 0) {
    // The old mirror is removed along with the temporary file, so get_secuctx then fails to open
    // it instead of finding records older than the context file's.
    U_logmsg(0, 2, "write karea failed\n");
    ::unlink(temp.c_str());
    ::unlink(mirror.c_str());
    return 1;
  }
  U_logmsg(0, 6, "%d records saved.\n", static_cast<int>(koff.size() - 1));
  return 0;
}

// Returns 0 with the context, 1 when memory runs out, 2 for a wrong password and 3 for any other
// decryption failure. The sealed data stays the caller's.
int decodeSctx(Sctx **context, const char *password, int password_length, STR data) {
  *context = nullptr;
  STR key = deriveCtxKey(password, password_length);
  STR plain{0, nullptr};
  // The mode is 4 here and 2 in storeSctx; the cipher, key form and remaining options must stay
  // the same in both calls, or saved records cannot be opened.
  const int r = encryptData(4, "des3", 4, data.length, reinterpret_cast<const char *>(data.data), 1, key.length,
                            reinterpret_cast<const char *>(key.data), 1, 2, 0, nullptr, 0, nullptr, &plain, 1);
  explicit_bzero(key.data, static_cast<size_t>(key.length));
  KQfree(key.data);
  if (r != 0) {
    KQfree(plain.data);
    return r == 6 ? 2 : 3;
  }
  // A wrong pass phrase still ends in sound padding about one time in 256:
  // a record that decrypts to no context was not sealed with this pass
  // phrase (only storeSctx writes the records), so it is refused as one;
  // running out of memory stays what it is.
  if (plain.length < kMinPlain) {
    KQfree(plain.data);
    return 2;
  }
  const int d = sctx_deserialize(plain.data, plain.length, context);
  explicit_bzero(plain.data, static_cast<size_t>(plain.length));
  KQfree(plain.data);
  return d == 0 || d == 1 ? d : 2;
}

int storeSctx(Sctx *c, int name_length, const char *name, int password_length, const char *password,
              const char *account) {
  if (c == nullptr) return 1;
  if (name_length <= 0 || name == nullptr || password_length <= 0 || password == nullptr) return 2;
  // The context itself takes the new name and time, and keeps them even if a later step fails.
  // Since the old name is freed before the copy is made, the name passed in must not be the
  // context's own.
  KQfree(c->name);
  c->name = U_makestr(nullptr, name_length, name);
  c->created = static_cast<int32_t>(std::time(nullptr));
  // Filled in before serializing, so the saved record carries a random file as well.
  if (c->random_file == nullptr && defaultRandFile(nullptr, &c->random_file) != 0) {
    U_logmsg(0, 2, "Error initializing random file\n");
    return 3;
  }
  STR plain{0, nullptr};
  if (sctx_serialize(c, &plain) != 0) {
    U_logmsg(0, 2, "Error encrypting security context\n");
    return 3;
  }
  STR key = deriveCtxKey(password, password_length);
  STR sealed{0, nullptr};
  const int r = encryptData(4, "des3", 2, plain.length, reinterpret_cast<const char *>(plain.data), 1, key.length,
                            reinterpret_cast<const char *>(key.data), 1, 2, 0, nullptr, 0, nullptr, &sealed, 1);
  // The plain form and the key are wiped before they are freed, and before the result is tested,
  // so the failure path is covered too.
  explicit_bzero(plain.data, static_cast<size_t>(plain.length));
  explicit_bzero(key.data, static_cast<size_t>(key.length));
  KQfree(plain.data);
  KQfree(key.data);
  if (r != 0) {
    KQfree(sealed.data);
    U_logmsg(0, 2, "Error encrypting security context\n");
    return 3;
  }
  fdesc *fd = openSecuCtxFile(account);
  if (fd == nullptr) {
    KQfree(sealed.data);
    U_logmsg(0, 2, "Error opening system security file\n");
    return 3;
  }
  // Held until the function returns, so it covers both the record's write and the mirror's scan,
  // and another save that takes this lock cannot come between them. It is released before SaveCtx
  // closes the file.
  FileLock lock(fd);
  if (lock.status() != 0) {
    KQfree(sealed.data);
    U_logmsg(0, 2, "Error locking SECUCTX: %d\n", lock.status());
    return 3;
  }
  int status = 0;
  const int w = DBwrite(fd, STR{name_length, reinterpret_cast<unsigned char *>(const_cast<char *>(name))}, sealed, 0,
                        &status);
  KQfree(sealed.data);
  if (w != 0) {
    U_logmsg(0, 2, "Error writing security record\n");
    return 3;
  }
  // The record is already stored at this point, so a mirror that could not be written does not
  // turn the save into a failure.
  writeBscrFile(fd);
  return 0;
}

int fetchSctx(Sctx **context, int name_length, const char *name, int password_length, const char *password,
              const char *account) {
  *context = nullptr;
  if (name_length <= 0 || name == nullptr) return 1;
  if (password_length <= 0 || password == nullptr) return 2;
  // Opening can also create the file when the VOC has no entry, so even a load may leave a new,
  // empty context file.
  fdesc *fd = openSecuCtxFile(account);
  if (fd == nullptr) {
    U_logmsg(0, 2, "Error opening system security file\n");
    return 4;
  }
  int status = 0;
  STR data = DBread(fd, STR{name_length, reinterpret_cast<unsigned char *>(const_cast<char *>(name))}, &status);
  if (status != 0) {
    KQfree(data.data);
    U_logmsg(0, 2, (status & 1) ? "security record not found\n" : "Error reading security record\n");
    // Any read failure gives 1, the same as a missing record; only the log tells them apart.
    return 1;
  }
  const int r = decodeSctx(context, password, password_length, data);
  KQfree(data.data);
  return r;
}

int saveSctx(Sctx *c, int name_length, const char *name, int password_length, const char *password) {
  return storeSctx(c, name_length, name, password_length, password, nullptr);
}

int loadSctx(Sctx **c, int name_length, const char *name, int password_length, const char *password) {
  return fetchSctx(c, name_length, name, password_length, password, nullptr);
}

Sctx *get_secuctx(void *, const char *service) {
  if (service == nullptr || *service == 0) {
    U_logmsg(0, 2, "get_secuctx: empty service name\n");
    return nullptr;
  }
  U_logmsg(0, 4, "get_secuctx: looking for service %s\n", service);
  char directory[2048], name[2048], password[2048];
  // One size stands for all three buffers, so they must keep the same length.
  if (readSecuConfig(service, directory, name, password, sizeof directory) != 0) return nullptr;
  Sctx *found = nullptr;
  // Every exit from here on goes through this, so the password is wiped each time. It reads found
  // by reference and gives null until decodeSctx has set it.
  const auto done = [&]() {
    explicit_bzero(password, sizeof password);
    return found;
  };
  if (name[0] == 0) {
    U_logmsg(0, 2, "empty SCR ID\n");
    return done();
  }
  const std::string path = std::string(directory) + "/" + kMirrorName;
  // The descriptor stays on the file it opened. If writeBscrFile renames a new mirror into place
  // meanwhile, this search goes on in the old one and does not mix the two.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    U_logmsg(0, 2, "open %s failed: %d\n", path.c_str(), errno);
    return done();
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (lockFileRegion(fd, kLockShared) != 0) {
    U_logmsg(0, 2, "lock %s failed: %d\n", path.c_str(), errno);
    return done();
  }
  struct stat st{};
  unsigned char head[kHeaderBytes];
  if (fstat(fd, &st) != 0 || !read_exact(fd, head, sizeof head, 0)) {
    U_logmsg(0, 2, "read magic error\n");
    return done();
  }
  const uint32_t magic = velmora::load_le32(head), n = velmora::load_le32(head + 4),
                 table = velmora::load_le32(head + 8), karea = velmora::load_le32(head + 12);
  // The sum is made in 64 bits, so large 32-bit fields cannot wrap round and pass the test. It
  // also bounds the buffers allocated below by the file's size. In the two-record example, 166 + 8
  // * 3 + 3 = 193 bytes.
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  if (magic != kMirrorMagic || n == 0 || table == 0 || karea == 0 || table < kHeaderBytes ||
      static_cast<uint64_t>(table) + 8ull * (n + 1ull) + karea > size) {
    U_logmsg(0, 2, "damaged binary file, %d %d %d %d\n", static_cast<int>(magic), static_cast<int>(n),
             static_cast<int>(table), static_cast<int>(karea));
    return done();
  }
  std::vector<unsigned char> tables(8ull * (n + 1ull));
  std::vector<char> keys(karea);
  if (!read_exact(fd, tables.data(), tables.size(), table)) {
    U_logmsg(0, 2, "read key arrays failed\n");
    return done();
  }
  if (!read_exact(fd, keys.data(), keys.size(), static_cast<off_t>(table + tables.size()))) {
    U_logmsg(0, 2, "read key area failed\n");
    return done();
  }
  const auto koff = [&](uint32_t i) { return velmora::load_le32(tables.data() + 4 * i); };
  // The record offsets follow the n + 1 key offsets. With the closing entry, index i + 1 can be
  // read for the last record too.
  const auto roff = [&](uint32_t i) { return velmora::load_le32(tables.data() + 4 * (n + 1) + 4 * i); };
  const size_t want = std::strlen(name);
  for (uint32_t i = 0; i < n; ++i) {
    const uint32_t k0 = koff(i), k1 = koff(i + 1);
    // Checked before the name is compared, so memcmp stays inside the key area. A bad entry ends
    // the search, as the offsets after it cannot be relied on.
    if (k1 < k0 || k1 - k0 > static_cast<uint32_t>(kMaxKeyLength) || k1 > karea) {
      U_logmsg(0, 2, "corrupted file: klen=%d\n", static_cast<int>(k1 - k0));
      break;
    }
    // The lengths are compared first, so a name that merely begins with the wanted one does not
    // match.
    if (k1 - k0 != want || std::memcmp(keys.data() + k0, name, want) != 0) continue;
    const uint32_t r0 = roff(i), r1 = roff(i + 1);
    // A record must lie between the header and the tables. Offsets outside that range give an
    // empty buffer and end in the same error as a record without data.
    std::vector<unsigned char> record(r1 >= r0 && r1 <= table && r0 >= kHeaderBytes ? r1 - r0 : 0);
    if (record.empty() || !read_exact(fd, record.data(), record.size(), r0)) {
      U_logmsg(0, 2, "read record error %d\n", static_cast<int>(r0));
      break;
    }
    U_logmsg(0, 6, "found scr %s\n", name);
    const int r = decodeSctx(&found, password, static_cast<int>(std::strlen(password)),
                             STR{static_cast<int32_t>(record.size()), record.data()});
    if (r != 0) U_logmsg(0, 2, "scr decryption error: %d\n", r);
    // The first entry with the name decides; after a failed decryption no other one is tried and
    // the result stays null.
    break;
  }
  return done();
}

} // extern "C"
