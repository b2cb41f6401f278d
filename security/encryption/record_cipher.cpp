// Records of an encrypted file: encrypted just before the file layer
// stores them (U_enc_rec) and decrypted just after it reads them
// (U_dec_rec), field by field or whole, following the file's descriptor
// chain. The switches of this family are process-wide.
#include "enc_internal.h"

#include <cstring>
#include <string>
#include <vector>

#include "velmora/errors.h"
#include "velmora/fdesc.h"
#include "velmora/hot_path.h"
#include "velmora/kqmsg.h"
#include "velmora/message_numbers.h"

extern "C" {
// Turns a record between its clear and its stored form by walking the descriptor chain in
// fd_encdesc. A first descriptor with field -1 ciphers the record as one value; otherwise the
// record is split at AM, the described fields are ciphered one by one and the parts are joined
// again. ENC_enc and ENC_dec leave their results in shared work buffers that the next call of the
// same direction overwrites, so field results are copied at once. A read of a system file ends in
// system_record, which checks and shortens the clear record.
KQ_EXPORT int U_encryption_on = 1;
KQ_EXPORT int ENC_fatal_write = 0;
KQ_EXPORT int ENC_fatal_read = 0;
KQ_EXPORT int ENC_read_field = -1;
KQ_EXPORT int ENC_allow_full_rec = 0;
KQ_EXPORT int ignore_tag = 0;
KQ_EXPORT int ENC_allow_write = 0;
KQ_EXPORT int ENC_allow_delete = 0;
}

namespace velmora::enc {
namespace {

constexpr int kQuietNoAccess = ENC_E_NOACCESS;
constexpr int kQuietNeedPass = ENC_E_NEEDPASS;
constexpr int kTagField = 10;    // machine tag of a system file's record
constexpr int kOldTagField = 9;  // the same in files of version 0
constexpr int kFirstSecret = 8;  // first field an ordinary read does not see

using Fields = std::vector<std::string>;

// Starts with one empty field, so zero bytes give one field and n separators give n + 1. That lets
// join put back exactly the bytes that were split.
Fields split(const unsigned char *p, int n) {
  Fields f(1);
  for (int i = 0; i < n; ++i) {
    if (p[i] == AM)
      f.emplace_back();
    else
      f.back().push_back(static_cast<char>(p[i]));
  }
  return f;
}

std::string join(const Fields &f) {
  std::string s;
  for (std::size_t i = 0; i < f.size(); ++i) {
    if (i) s.push_back(static_cast<char>(AM));
    s += f[i];
  }
  return s;
}

// The receiver owns the new buffer and releases it with KQfree. No closing zero byte is added, so
// only length tells where the data ends.
STR new_str(const std::string &s) {
  STR r{static_cast<int32_t>(s.size()), static_cast<unsigned char *>(KQmalloc(s.size()))};
  if (!s.empty()) std::memcpy(r.data, s.data(), s.size());
  return r;
}

const char *code_text(int rc) {
  return ENC_get_err_text(static_cast<uint32_t>(rc));
}

// A failed value of a read: fatal while the statement asks for it, else a
// message unless the code is a quiet one.
void read_failure(int rc) {
  if (ENC_fatal_read) {
    // Cleared before the fatal call, so one request covers one failure.
    ENC_fatal_read = 0;
    fatal(KQMSG_ENC_FATAL + rc, code_text(rc));
    return;
  }
  if (rc != kQuietNoAccess && rc != kQuietNeedPass) printmsg(KQMSG_ENC_READ_FAILED, code_text(rc));
}

// A system file's record must carry this machine's tag; an ordinary read
// then sees its first seven fields only. -2 on a foreign record.
int system_record(fdesc *fd, STR *record, int owned) {
  Fields f = split(record->data, record->length);
  if (!ignore_tag && f.size() >= static_cast<std::size_t>(kFirstSecret)) {
    // Fields count from 1 but the vector from 0: version 0 looks at f[8], later versions at f[9].
    // An eight-field record of a later version has no such field, so its tag counts as empty and
    // it is refused.
    const std::size_t at = (fd->fd_encver < 1 ? kOldTagField : kTagField) - 1;
    const char *tag = get_machine_tag_str();
    const std::string stored = at < f.size() ? f[at] : std::string();
    if (stored.empty() || tag == nullptr || std::strncmp(stored.c_str(), tag, stored.size()) != 0) {
      if (ENC_fatal_read) {
        ENC_fatal_read = 0;
        fatal(KQMSG_ENC_FATAL_MACHINE);
        return -2;
      }
      printmsg(KQMSG_ENC_READ_FAILED, code_text(ENC_E_MACHINE));
      return -2;
    }
  }
  if (!ENC_allow_full_rec && f.size() >= static_cast<std::size_t>(kFirstSecret) && !f[kFirstSecret - 1].empty()) {
    f.resize(kFirstSecret - 1);
    // join has copied the kept fields before the old buffer is released, so the order of these
    // steps matters.
    STR cut = new_str(join(f));
    if (owned) KQfree(record->data);
    *record = cut;
  }
  return 0;
}

} // namespace
} // namespace velmora::enc

using namespace velmora::enc;

extern "C" {

// Returns 0 with the record ready to store, or -1 with the caller's record unchanged. When copied
// is 1 the record holds a new buffer that the caller must free; when it is 0 the data is the
// caller's own or, for a whole record, ENC_enc's work buffer, valid only until the next
// encryption.
KQ_EXPORT VELMORA_HOT int U_enc_rec(fdesc *fd, STR *record, int *copied) {
  if (copied != nullptr) *copied = 0;
  const EncDesc *chain = fd->fd_encdesc;
  if (!U_encryption_on || chain == nullptr) return 0;
  int rc = ENC_E_OK;
  STR out{0, nullptr};
  if (chain->ed_field == -1) {
    rc = ENC_enc(record->data, record->length, &out, chain->ed_alg, chain->ed_keyid, chain->ed_passwd, 1);
    if (rc == 0 && out.length > 0) {
      *record = out;
      return 0;
    }
    if (rc == 0) rc = ENC_E_CIPHER;
  } else {
    Fields f = split(record->data, record->length);
    for (const EncDesc *d = chain; d != nullptr && rc == 0; d = d->ed_next) {
      if (d->ed_field < 1) continue;
      const auto at = static_cast<std::size_t>(d->ed_field - 1);
      // A described field beyond the end is created empty and then encrypted: a descriptor for
      // field 5 turns a three-field record into one of five fields.
      if (f.size() <= at) f.resize(at + 1);
      const std::string clear = f[at];
      rc = ENC_enc(reinterpret_cast<const unsigned char *>(clear.data()), static_cast<int>(clear.size()), &out,
                   d->ed_alg, d->ed_keyid, d->ed_passwd, 0);
      if (rc == 0 && out.length == 0) rc = ENC_E_CIPHER;
      if (rc == 0) f[at].assign(reinterpret_cast<const char *>(out.data), static_cast<std::size_t>(out.length));
    }
    if (rc == 0) {
      *record = new_str(join(f));
      if (copied != nullptr) *copied = 1;
      return 0;
    }
  }
  if (ENC_fatal_write) {
    ENC_fatal_write = 0;
    fatal(KQMSG_ENC_FATAL + rc, code_text(rc));
  } else if (rc != kQuietNoAccess && rc != kQuietNeedPass) {
    printmsg(KQMSG_ENC_WRITE_FAILED, code_text(rc));
  }
  return -1;
}

// owned tells whether record->data may be freed when it is replaced. It becomes 1 after a
// replacement, so that system_record can release the buffer made here.
KQ_EXPORT int U_dec_rec(fdesc *fd, STR *record, int owned) {
  const EncDesc *chain = fd->fd_encdesc;
  if (!U_encryption_on || chain == nullptr || record->length <= 0) return 0;
  int result = 0;
  if (chain->ed_field == -1) {
    STR out{0, nullptr};
    const int rc = ENC_dec(record->length, record->data, &out, chain->ed_alg, chain->ed_keyid, chain->ed_passwd, 1);
    if (rc != 0) {
      read_failure(rc);
      return -1;
    }
    STR clear = new_str(std::string(reinterpret_cast<const char *>(out.data), static_cast<std::size_t>(out.length)));
    if (owned) KQfree(record->data);
    *record = clear;
    owned = 1;
  } else {
    Fields f = split(record->data, record->length);
    bool changed = false;
    for (const EncDesc *d = chain; d != nullptr; d = d->ed_next) {
      if (d->ed_field < 1) continue;
      if (ENC_read_field >= 0 && d->ed_field != ENC_read_field) continue;
      if (decryption_disabled(fd, d->ed_field)) continue;
      const auto at = static_cast<std::size_t>(d->ed_field - 1);
      if (at >= f.size() || f[at].empty()) continue;
      STR out{0, nullptr};
      const int rc = ENC_dec(static_cast<int>(f[at].size()), reinterpret_cast<const unsigned char *>(f[at].data()),
                             &out, d->ed_alg, d->ed_keyid, d->ed_passwd, 0);
      if (rc != 0) {
        // A field that fails keeps its stored form while the others are still decrypted; the
        // caller gets -1 together with the partly clear record.
        read_failure(rc);
        result = -1;
        continue;
      }
      f[at].assign(reinterpret_cast<const char *>(out.data), static_cast<std::size_t>(out.length));
      changed = true;
    }
    if (changed) {
      STR clear = new_str(join(f));
      if (owned) KQfree(record->data);
      *record = clear;
      owned = 1;
    }
  }
  if (fd->fd_encsys) {
    const int rc = system_record(fd, record, owned);
    if (rc != 0) return rc;
  }
  return result;
}

} // extern "C"
