// The descriptor file "&ENCINFO&" in the home directory: one record per
// encrypted file, keyed by the file's encryption id, holding the machine
// tag and the file's descriptor text encrypted whole with the system key.
// Loading a file's chain at open, saving a new one, deleting one, and
// stamping the id into a file's header.
#include "enc_internal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/fdesc.h"
#include "velmora/errors.h"
#include "velmora/fileheader.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/le_coding.h"
#include "velmora/message_numbers.h"
#include "velmora/mf.h"
#include "velmora/nlstext.h"
#include "velmora/protolog.h"
#include "velmora/service.h"

namespace velmora::enc {
namespace {

constexpr const char *kEncinfoName = "&ENCINFO&";
constexpr const char *kOldIdRecord = "289733";
constexpr uint32_t kOldIdNumber = 289733;
constexpr unsigned char kOldXor = 0x5C; // the older format's byte mask
// The id shares its 32-bit header word with the version in bits 28 to 30 and the system flag in
// bit 31, so only 28 bits are left for it.
constexpr uint32_t kIdMask = 0x0FFFFFFFu;
constexpr uint32_t kOldIdMask = 0x7FFFFFFFu;
constexpr uint32_t kSystemFlag = 0x80000000u;
constexpr int kVersionShift = 28;
constexpr int kRetries = 10;
constexpr int kFormatVersion = 1;

HomeFile g_encinfo;
// Once set, later opens in this process fail at once. A file that merely could not be opened does
// not set it, so that case is tried again.
bool g_encinfo_bad = false;

void not_valid() {
  printmsg(KQMSG_TRACE_TEXT, "&ENCINFO& is not a valid encinfo file.\n");
}

// NLS mapping off while it lives.
struct NlsOff {
  int saved = NLSon;
  NlsOff() { NLSon = 0; }
  ~NlsOff() { NLSon = saved; }
};

} // namespace

fdesc *encinfo_file() {
  return g_encinfo.get();
}

int open_encinfo() {
  if (g_encinfo_bad) {
    not_valid();
    return -1;
  }
  if (g_encinfo) return 0;
  int status = 0;
  // The local owner closes the file on every early return below; g_encinfo receives it only after
  // the checks have passed.
  HomeFile file = open_home_file(kEncinfoName, &status);
  if (!file) {
    printmsg(KQMSG_ENCINFO_OPEN);
    return -1;
  }
  fdesc *fd = file.get();
  if (!fd->fd_encsys) {
    not_valid();
    g_encinfo_bad = true;
    return -1;
  }
  // The older format keeps the machine tag in a record of its own, so it is checked here once. In
  // the newer format each record carries the tag and massage_encinfo checks it.
  if (!ignore_tag && fd->fd_encver < kFormatVersion) {
    int st = 0;
    STR r = DBread(fd, view_of(kOldIdRecord), &st);
    std::string rec(reinterpret_cast<const char *>(r.data), static_cast<std::size_t>(r.length));
    KQfree(r.data);
    if (st != 0 || rec.empty()) {
      printmsg(KQMSG_TRACE_TEXT, "&ENCINFO& is corrupted.\n");
      g_encinfo_bad = true;
      return -1;
    }
    const std::string f1 = rec.substr(0, rec.find(static_cast<char>(AM)));
    const char *tag = get_machine_tag_str();
    if (f1.empty() || tag == nullptr || std::strncmp(f1.c_str(), tag, f1.size()) != 0) {
      printmsg(KQMSG_TRACE_TEXT, "&ENCINFO& does not have a valid identification.\n");
      g_encinfo_bad = true;
      return -1;
    }
  }
  g_encinfo = std::move(file);
  return 0;
}

} // namespace velmora::enc

using namespace velmora;
using namespace velmora::enc;

extern "C" {

// Converts the body in place between its stored and clear forms, for U_load_encdesc and
// U_save_encdesc. In the newer format the buffer passed in is freed whatever the outcome, and body
// then holds a new buffer, or null after an error.
KQ_EXPORT int massage_encinfo(fdesc *encinfo, STR *body, int encode) {
  if (encinfo->fd_encver < kFormatVersion) {
    // Masking is its own inverse, so encode plays no part: 0x41 becomes 0x1D, and 0x1D becomes
    // 0x41 again. The length and the buffer stay the same.
    for (int i = 0; i < body->length; ++i)
      body->data[i] ^= kOldXor;
    return 0;
  }
  int rc = ENC_E_OK;
  if (actv_keys == nullptr) rc = init_actv_key_list();
  const SystemValues &sv = system_values();
  std::string result;
  if (rc == 0 && !encode) {
    STR clear{0, nullptr};
    {
      // The inner block ends the system key's usable state as soon as the cipher call returns.
      SystemKeyActive active;
      rc = ENC_dec(body->length, body->data, &clear, sv.alg.c_str(), sv.key_name.c_str(), nullptr, 1);
    }
    if (rc == 0) {
      const std::string text(reinterpret_cast<const char *>(clear.data), static_cast<std::size_t>(clear.length));
      // The clear text is the machine tag, a field mark, then the descriptor text. The tag must
      // match in full, not just as a prefix, unless ignore_tag is set.
      const std::size_t mark = text.find(static_cast<char>(AM));
      const char *tag = get_machine_tag_str();
      if (mark == std::string::npos)
        rc = ENC_E_STORECORRUPT;
      else if (!ignore_tag && (tag == nullptr || text.compare(0, mark, tag, std::min(mark, std::strlen(tag))) != 0 ||
                               mark != std::strlen(tag)))
        rc = ENC_E_MACHINE;
      else
        result = text.substr(mark + 1);
    }
  } else if (rc == 0) {
    const char *tag = get_machine_tag_str();
    std::string text = std::string(tag != nullptr ? tag : "") + static_cast<char>(AM) +
                       std::string(reinterpret_cast<const char *>(body->data), static_cast<std::size_t>(body->length));
    STR enc{0, nullptr};
    {
      SystemKeyActive active;
      rc = ENC_enc(reinterpret_cast<const unsigned char *>(text.data()), static_cast<int>(text.size()), &enc,
                   sv.alg.c_str(), sv.key_name.c_str(), nullptr, 1);
    }
    if (rc == 0) result.assign(reinterpret_cast<const char *>(enc.data), static_cast<std::size_t>(enc.length));
  }
  KQfree(body->data);
  if (rc != 0) {
    printmsg(KQMSG_ENCINFO_ERROR, ENC_get_err_text(static_cast<uint32_t>(rc)));
    enclog(6, "error processing ENCINFO: %s\n", ENC_get_err_text(static_cast<uint32_t>(rc)));
    *body = STR{0, nullptr};
    return rc;
  }
  body->length = static_cast<int32_t>(result.size());
  // The extra byte holds a terminating zero that the length does not count.
  body->data = static_cast<unsigned char *>(KQmalloc(result.size() + 1));
  std::memcpy(body->data, result.data(), result.size());
  body->data[result.size()] = 0;
  return 0;
}

KQ_EXPORT int U_load_encdesc(fdesc *fd) {
  ENC_free_encdesc(fd);
  // Id 0 means the file has no descriptor record, so the chain stays empty and the load succeeds.
  if (fd->fd_encid == 0) return 0;
  if ((fd->fd_magic >> 16) != FH_MAGIC_HIGH) {
    fd->fd_encid = 0;
    return 0;
  }
  if (open_encinfo() != 0) return -1;
  char id[16];
  std::snprintf(id, sizeof id, "%u", fd->fd_encid);
  int status = 0;
  STR body{0, nullptr};
  {
    // The stored body is encrypted or masked bytes, which character mapping would alter.
    NlsOff nls;
    body = DBread(encinfo_file(), view_of(id), &status);
  }
  if (status != 0) {
    KQfree(body.data);
    printmsg(KQMSG_ENCINFO_READ, id);
    return -1;
  }
  // No free is needed on this failure, since massage_encinfo has already released the body.
  if (massage_encinfo(encinfo_file(), &body, 0) != 0) {
    printmsg(KQMSG_ENCINFO_DECODE, fd->fd_mf.mf_path);
    return -1;
  }
  const std::string text(reinterpret_cast<const char *>(body.data), static_cast<std::size_t>(body.length));
  KQfree(body.data);
  parse_encstr(fd, text.c_str());
  return 0;
}

KQ_EXPORT int U_save_encdesc(fdesc *fd) {
  if (fd->fd_encdesc == nullptr) return 0;
  if (open_encinfo() != 0) return -1;
  fdesc *ei = encinfo_file();
  const bool old_format = ei->fd_encver < kFormatVersion;
  uint32_t id = 0;
  char key[16];
  // The limit keeps the loop from running forever when the ids drawn are taken or unusable.
  constexpr int kDraws = 100;
  int draws = 0;
  for (;; ++draws) {
    if (draws == kDraws) {
      printmsg(KQMSG_ENCINFO_WRITE, "?");
      return -1;
    }
    unsigned char raw[4];
    U_random_bytes(raw, sizeof raw);
    // Random bytes FF FF FF FF give 268435455 in the newer format. Zero is refused because it
    // marks a file without a record, and the older format also keeps 289733 for its tag record.
    id = load_le32(raw) & (old_format ? kOldIdMask : kIdMask);
    if (id == 0 || (old_format && id == kOldIdNumber)) continue;
    std::snprintf(key, sizeof key, "%u", id);
    int status = 0;
    STR r = DBReadLock(ei, view_of(key), &status, LK_READU | LK_READ, 1);
    KQfree(r.data);
    if (status == 1) break; // not found: the id is free and locked
    // The id belongs to another file, so its lock is given back before the next draw.
    if (status == 0) DBrelease(ei, view_of(key));
    if (status != 0 && status != 3) {
      printmsg(KQMSG_ENCINFO_READ, key);
      return -1;
    }
  }
  // This sets the id in memory only; update_file_header puts it into the file itself.
  fd->fd_encid = id;
  fd->fd_encver = kFormatVersion;
  STR body = get_encstr(fd);
  if (massage_encinfo(ei, &body, 1) != 0) {
    printmsg(KQMSG_ENCINFO_ENCODE, fd->fd_mf.mf_path);
    DBrelease(ei, view_of(key));
    return -1;
  }
  int status = 0, rc = 0;
  {
    NlsOff nls;
    // The write permission is raised for this one write and restored when the block ends.
    SwitchOn allow(ENC_allow_write);
    rc = DBwrite(ei, view_of(key), body, 0, &status);
  }
  KQfree(body.data);
  if (rc != 0) {
    DBrelease(ei, view_of(key));
    printmsg(KQMSG_ENCINFO_WRITE, key);
    return -1;
  }
  return 0;
}

KQ_EXPORT int U_delete_encinfo(uint32_t id) {
  if (id == 0) return 0;
  if (open_encinfo() != 0) return -1;
  char key[16];
  std::snprintf(key, sizeof key, "%u", id);
  SwitchOn allow(ENC_allow_delete);
  // A failed delete only warns, and the caller still gets 0.
  if (DBdelete(encinfo_file(), view_of(key), 0) != 0) warning(KQMSG_ENCINFO_DELETE, key);
  return 0;
}

KQ_EXPORT int update_file_header(fdesc *fd) {
  int offset = 0, size = 0, kind = 0;
  if (filehdr_get_offsize(fd, FH_ENCINFO, &offset, &size, &kind) != 0 || size < 4) return -1;
  if (MFcheck(&fd->fd_mf) != 0) return -1;
  const int h = fd->fd_mf.mf_fd;
  unsigned char hdr[FH_SIZE];
  ssize_t got = -1;
  // Only a call interrupted by a signal is repeated, at most ten times; other errors end the loop
  // at once.
  for (int i = 0; i < kRetries; ++i) {
    got = ::pread(h, hdr, FH_SIZE, 0);
    if (got >= 0 || errno != EINTR) break;
  }
  if (got <= 0) return -1;
  uint32_t word = fd->fd_encid & kIdMask;
  // The version goes with an id, and with the system-file flag: the
  // descriptor file has no id of its own but its version says its format.
  if (word != 0 || fd->fd_encsys) word |= (static_cast<uint32_t>(fd->fd_encver) & 7u) << kVersionShift;
  // Id 5 with version 1 gives 0x10000005. A system file with id 0 and version 1 gives 0x90000000.
  if (fd->fd_encsys) word |= kSystemFlag;
  store_le32(hdr + offset, word);
  ssize_t put = -1;
  for (int i = 0; i < kRetries; ++i) {
    // Exactly the bytes read are written back, so a file shorter than FH_SIZE does not grow. A
    // partial write counts as failure.
    put = ::pwrite(h, hdr, static_cast<std::size_t>(got), 0);
    if (put >= 0 || errno != EINTR) break;
  }
  return put == got ? 0 : -1;
}

} // extern "C"
