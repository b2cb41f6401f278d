// A hashed file with real secondary indexes for query tests: its data and
// dictionary files, a B-tree file per index listed in its "INDEX.MAP",
// the header fields that attach them, and the VOC entry; records written
// through the file layer, which keeps the indexes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "query_account.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"
#include "velmora/filecreate.h"
#include "velmora/le_coding.h"

namespace qtest {

// The header layout of the files these tests make.
constexpr int kIndexedFileLayout = 3;

inline std::string fields(std::initializer_list<std::string> f) {
  std::string out;
  for (const std::string &x : f)
    out += (&x == f.begin() ? "" : kFM) + x;
  return out;
}

inline void patch_number(const std::string &path, int field, uint32_t value) {
  const auto f = velmora::storage::header_field(kIndexedFileLayout, field);
  ASSERT_TRUE(f.has_value() && f->present());
  unsigned char b[4];
  velmora::store_le32(b, value);
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(f->offset);
  io.write(reinterpret_cast<const char *>(b), 4);
}

inline void patch_text(const std::string &path, int field, const std::string &text) {
  const auto f = velmora::storage::header_field(kIndexedFileLayout, field);
  ASSERT_TRUE(f.has_value() && f->present());
  std::string b(static_cast<std::size_t>(f->size), '\0');
  b.replace(0, text.size(), text);
  std::fstream io(path, std::ios::in | std::ios::out | std::ios::binary);
  io.seekp(f->offset);
  io.write(b.data(), static_cast<std::streamsize>(b.size()));
}

// One secondary index: its B-tree file's name, the index name, the field
// it indexes, single or multivalued, whether empty values are kept, the
// index file's flag word (right-justified keys, key-range scans, SQL), and
// the dictionary record the index keeps when it is more than the field's
// number (an SQL index's record lists its key columns in field 9).
struct IndexSpec {
  std::string file, name;
  int field;
  char mv, empties;
  uint32_t flags;
  std::string record = {};
};

// A hashed file with its dictionary and its indexes, named in the VOC; the
// records are written through the file layer, which keeps the indexes.
inline void make_indexed_file(const QueryFixture &f, const std::string &name, const std::vector<IndexSpec> &indexes,
                       const std::vector<std::pair<std::string, std::string>> &dict,
                       const std::vector<std::pair<std::string, std::string>> &records) {
  const std::string data = f.path(name), dictp = f.path("D_" + name), dir = f.path("I_" + name);
  ASSERT_EQ(do_mkdb(data.c_str(), 2, 7, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, kIndexedFileLayout), 0);
  ASSERT_EQ(do_mkdb(dictp.c_str(), 2, 3, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, kIndexedFileLayout), 0);
  std::filesystem::create_directories(dir);
  std::string map;
  for (const IndexSpec &ix : indexes) {
    const std::string path = dir + "/" + ix.file;
    ASSERT_EQ(do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, kIndexedFileLayout), 0);
    if (ix.flags != 0) patch_number(path, FH_FLAGS, ix.flags);
    std::string e(10, '\0');
    e.replace(0, ix.file.size(), ix.file);
    e += static_cast<char>(ix.name.size() + 1);
    e += ix.name + '\0';
    e += 'D';
    e += std::string{ix.mv, 'Y', ix.empties, 'N'};
    const std::string location = ix.record.empty() ? std::to_string(ix.field) : ix.record;
    e += static_cast<char>(location.size() + 1);
    e += '\0';
    e += location + '\0';
    map += e;
  }
  std::ofstream(dir + "/INDEX.MAP", std::ios::binary) << map;
  patch_text(data, 85, "./I_" + name);
  int status = 0;
  ASSERT_EQ(DBwrite(&VOC, str(name), str(fields({"F", data, dictp})), 0, &status), 0);
  fdesc fd{};
  ASSERT_EQ(DBopenfile(&fd, 4, "DICT", static_cast<int>(name.size()), name.c_str()), 0);
  for (const auto &[id, item] : dict)
    ASSERT_EQ(DBwrite(&fd, str(id), str(item), 0, &status), 0);
  DBclose(&fd);
  ASSERT_EQ(DBopenfile(&fd, 0, "", static_cast<int>(name.size()), name.c_str()), 0);
  ASSERT_NE(fd.fd_indexes, nullptr) << "the indexes were not attached";
  for (const auto &[id, rec] : records)
    ASSERT_EQ(DBwrite(&fd, str(id), str(rec), 0, &status), 0) << id;
  DBclose(&fd);
}

inline std::string d_item(int pos, const std::string &fmt, const std::string &sm) {
  return fields({"D", std::to_string(pos), "", "", fmt, sm});
}

} // namespace qtest
