// Shared pieces of the open and read tests: an engine attached on a home of
// its own (the header and group latches need the lock tables), run in a
// process of its own, and opening a path as a caller does.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "attached_engine.h"
#include "forked_process.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/dbread.h"
#include "velmora/errlayer.h"
#include "velmora/kqlock.h"
#include "velmora/mainseg.h"

extern "C" int basic_read_active;
extern "C" int readv_field;
extern "C" unsigned char *DBshmseg;

namespace velmora::test {

// Runs body in a child process attached to an engine of its own.
template <class F> void in_engine(F body) {
  const int rc = run_in_child([&] {
    AttachedEngine eng;
    if (!eng.ok()) return 2;
    Warnmode = 1; // warnings only record their number (last_msgno)
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}

// Record ids holding value, subvalue or field marks are written only when
// the configuration allows them (ALLOWMARKS); a test whose ids hold marks
// switches it on in its engine.
inline void allow_marks_in_ids() {
  ms_set_config_word(DBshmseg, KQC_FLAGS, ms_config_word(DBshmseg, KQC_FLAGS) | KQC_FLAG_ALLOWMARKS);
}

// The kinds and layouts a record is stored in: hashed files of layouts 1,
// 3 and 5 and dynamic files of layouts 3 and 5.
struct StoredLayout {
  const char *name;
  int type;
  std::uint32_t revision;
};
inline constexpr StoredLayout kStoredLayouts[] = {{"hashed layout 1", 2, 0x10B},
                                                  {"hashed layout 3", 18, 0x10C},
                                                  {"hashed layout 5", 3, 0x20C},
                                                  {"dynamic layout 3", 30, 0x10C},
                                                  {"dynamic layout 5", 30, 0x20C}};

// A file of that layout with three 1024-byte groups, so that large records
// take several buffers.
inline HashedFileSpec small_groups_spec(const StoredLayout &lay) {
  HashedFileSpec spec;
  spec.type = lay.type;
  spec.revision = lay.revision;
  spec.modulus = 3;
  spec.separation = 2;
  return spec;
}

inline char *kq_path(const std::string &s) {
  auto *p = static_cast<char *>(KQmalloc(s.size() + 1));
  std::memcpy(p, s.c_str(), s.size() + 1);
  return p;
}

// Opens a path; on failure the path string is freed here, as the caller
// that still owns it would.
inline int open_path(fdesc &fd, const std::string &path, int *status, int flags = 0) {
  char *p = kq_path(path);
  const int ok = DBopen(&fd, p, status, flags);
  if (!ok) KQfree(p);
  return ok;
}

// Writes an empty dynamic file of one group at path, gives its spec.
inline HashedFileSpec write_one_group_dynamic(const std::string &path) {
  HashedFileSpec spec;
  spec.type = 30;
  spec.modulus = 1;
  RecordFileWriter(path, spec).write();
  return spec;
}

// Writes an empty hashed file of one group (layout 3, 2 KB groups) at
// path, gives its spec.
inline HashedFileSpec write_one_group_hashed(const std::string &path) {
  HashedFileSpec spec;
  spec.modulus = 1;
  RecordFileWriter(path, spec).write();
  return spec;
}

// Writes a hashed file (layout 3, 2 KB groups) of `modulus` groups at path
// holding the one record id; gives the record's group.
inline std::int64_t write_one_record_file(const std::string &path, int modulus, const std::string &id,
                                          const std::string &data) {
  HashedFileSpec spec;
  spec.modulus = modulus;
  RecordFileWriter w(path, spec);
  w.add(id, data);
  w.write();
  return w.group_of(id);
}

inline STR key(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Reads a record: its bytes and the status.
inline std::string read_record(fdesc &fd, const std::string &id, int *status) {
  STR r = DBread(&fd, key(id), status);
  std::string out(reinterpret_cast<const char *>(r.data), static_cast<std::size_t>(r.length));
  KQfree(r.data);
  return out;
}

} // namespace velmora::test
