// A table's (or view's) descriptor as stored in its file's header, read
// and edited by a test as the data-definition program would, through the
// editing interface: its permission entries read, its owner changed.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/le_coding.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"

namespace velmora::test {

inline constexpr std::uint32_t kOwnerAt = 124, kChecksumAt = 116, kSizeAt = 120;

// The table's descriptor as stored; an edit written back.
class StoredDescriptor {
public:
  explicit StoredDescriptor(const std::string &path, int flags = DBO_SQL_ANYWAY) {
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    int status = 0;
    open_ = DBopen(&fd_, p, &status, flags) == 1;
    if (!open_) {
      KQfree(p);
      return;
    }
    std::int32_t len = 0;
    unsigned char *stored = DBreadSICA(&fd_, &len);
    if (SICA_RC(stored) != 1) return;
    SICA *rec = DBdecodeSICA(stored, len);
    if (SICA_RC(rec) == 1) {
      bytes_.assign(rec, rec + velmora::load_le32(rec + kSizeAt));
      if (rec != stored) KQfree(rec);
    }
    KQfree(stored);
  }
  ~StoredDescriptor() {
    if (open_) DBclose(&fd_);
  }
  StoredDescriptor(const StoredDescriptor &) = delete;
  StoredDescriptor &operator=(const StoredDescriptor &) = delete;

  // The permission entry of a user: its bits and lists 1 and 3 (-1 bits:
  // no entry).
  struct Entry {
    std::int64_t bits = -1;
    std::vector<std::int16_t> update, grantable_update;
  };
  Entry entry(std::int32_t user) const {
    Entry e;
    sicaperm *p = DBget_sica_permission(bytes_.data(), user);
    if (SICA_RC(p) != 1) return e;
    e.bits = p->privs;
    auto list = [](const std::int16_t *l) {
      return l == nullptr ? std::vector<std::int16_t>{} : std::vector<std::int16_t>(l + 1, l + 1 + l[0]);
    };
    e.update = list(p->lists[SQLP_LIST_UPDATE]);
    e.grantable_update = list(p->lists[SQLP_LIST_GRANT_UPDATE]);
    DBfree_kqsica(p);
    return e;
  }
  void set_owner(std::int32_t owner) {
    velmora::store_le32(bytes_.data() + kOwnerAt, static_cast<std::uint32_t>(owner));
    const auto size = static_cast<std::int32_t>(bytes_.size());
    velmora::store_le32(bytes_.data() + kChecksumAt,
                        static_cast<std::uint32_t>(DBcsumSICA(bytes_.data(), size)));
    std::vector<unsigned char> copy = bytes_;
    unsigned char *stored = DBencodeSICA(copy.data(), size);
    ASSERT_EQ(SICA_RC(stored), 1);
    EXPECT_EQ(DBupdateSICA(&fd_, stored, size, 1), 0);
    if (stored != copy.data()) KQfree(stored);
  }
  bool ok() const { return open_ && !bytes_.empty(); }

private:
  fdesc fd_{};
  bool open_ = false;
  std::vector<unsigned char> bytes_;
};

} // namespace velmora::test
