// SQL tables for tests: a column of a table descriptor as a data-definition
// program hands it to DBadd_sica_column (which numbers its field position or
// key part), and a table file made with a descriptor stored as such a
// program stores it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/filecreate.h"
#include "velmora/le_coding.h"
#include "velmora/sica.h"

namespace velmora::test {

inline sicacol column(const char *name, std::uint32_t flags, int type, int length, const char *conv,
                      const char *format, const char *assoc = nullptr, const char *deflt = nullptr,
                      const char *nn = nullptr) {
  sicacol c{};
  c.name = const_cast<char *>(name);
  c.conv = const_cast<char *>(conv);
  c.format = const_cast<char *>(format);
  c.deflt = const_cast<char *>(deflt);
  c.assoc = const_cast<char *>(assoc);
  c.nn_name = const_cast<char *>(nn);
  c.flags = flags;
  c.type = static_cast<std::uint16_t>(type);
  c.length = static_cast<std::uint16_t>(length);
  return c;
}

// Stores a copy of the record (sealed and encoded) as the table descriptor
// of the file at path, replacing the one it has when replace is set, as a
// data-definition program stores it.
inline void store_sica_descriptor(const std::string &path, const SICA *rec, bool replace) {
  const auto size = static_cast<std::int32_t>(load_le32(rec + 120));
  fdesc fd{};
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  ASSERT_EQ(DBopen(&fd, p, &status, DBO_SQL_ANYWAY), 1) << path << " status " << status;
  auto *copy = static_cast<SICA *>(KQmalloc(static_cast<std::size_t>(size)));
  std::memcpy(copy, rec, static_cast<std::size_t>(size));
  store_le32(copy + 116, static_cast<std::uint32_t>(DBcsumSICA(copy, size)));
  unsigned char *stored = DBencodeSICA(copy, size);
  ASSERT_EQ(SICA_RC(stored), 1);
  EXPECT_EQ(DBupdateSICA(&fd, stored, size, replace ? 1 : 0), 0);
  KQfree(stored);
  DBclose(&fd);
}

// A hashed file at path holding a copy of the record as its table
// descriptor (sealed, encoded and stored); modulus groups (a handful for
// tests, more for a file that is to hold many rows).
inline void make_sica_table(const std::string &path, const SICA *rec, std::uint32_t modulus = 3) {
  ASSERT_EQ(do_mkdb(path.c_str(), 18, modulus, 0, 1, 20, 50, 80, 800, 0, "1", 0, 0644, 3), 0) << path;
  store_sica_descriptor(path, rec, false);
}

} // namespace velmora::test
