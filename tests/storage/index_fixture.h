// Files with secondary indexes for the index maintenance and scan tests: a
// data file opened as a caller opens it, index files attached to its chain
// as the open does from "INDEX.MAP", and the index read back in key order
// through BSCAN or rebuilt from the records by brute force.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "open_read_support.h"
#include "velmora/btscan.h"
#include "velmora/dbclose.h"
#include "velmora/filecreate.h"
#include "velmora/idxdesc.h"

namespace velmora::test::indexes {

// Index values in key order, each with the ids that carry it.
using IndexImage = std::vector<std::pair<std::string, std::set<std::string>>>;

inline std::string str_of(STR s) {
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length));
}

inline bool make_file(const std::string &path, int type) {
  if (type == 25) return do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 3) == 0;
  return do_mkdb(path.c_str(), type, 7, 0, 4, 0, 50, 80, 0, 0, "1", 0, 0644, 3) == 0;
}

struct DataFile {
  // type 0 opens a file that exists.
  DataFile(const std::string &p, int type) : path(p) {
    if (type != 0) {
      EXPECT_TRUE(make_file(path, type));
    }
    int status = 0;
    ok = open_path(fd, path, &status) != 0;
    EXPECT_TRUE(ok) << status;
  }
  ~DataFile() {
    if (ok) DBclose(&fd);
  }
  DataFile(const DataFile &) = delete;
  DataFile &operator=(const DataFile &) = delete;
  std::string path;
  fdesc fd{};
  bool ok = false;
};

// Makes an index file at path and puts its descriptor at the head of the
// data file's chain (the close of the data file closes and frees it).
inline idxdesc *attach_index(fdesc *data, const std::string &path, const std::string &name,
                             const std::string &dict, char mv, char built, char empties, char kind = 'D',
                             bool create = true) {
  if (create && !make_file(path, 25)) return nullptr;
  auto *ix = static_cast<idxdesc *>(KQcalloc(1, sizeof(idxdesc)));
  int status = 0;
  if (!open_path(ix->ix_fd, path, &status)) {
    KQfree(ix);
    return nullptr;
  }
  ix->ix_dict = static_cast<unsigned char *>(KQmalloc(dict.size() + 1));
  std::memcpy(ix->ix_dict, dict.data(), dict.size());
  ix->ix_dictlen = static_cast<int32_t>(dict.size());
  ix->ix_kind = static_cast<unsigned char>(kind);
  ix->ix_flags[0] = static_cast<unsigned char>(mv);
  ix->ix_flags[1] = static_cast<unsigned char>(built);
  ix->ix_flags[2] = static_cast<unsigned char>(empties);
  ix->ix_flags[3] = 'N';
  std::strncpy(ix->ix_name, name.c_str(), sizeof ix->ix_name - 1);
  ix->ix_namelen = static_cast<int32_t>(name.size());
  ix->ix_next = data->fd_indexes;
  data->fd_indexes = ix;
  return ix;
}

inline std::set<std::string> split_ids(const std::string &list) {
  std::set<std::string> ids;
  std::string cur;
  for (char c : list) {
    if (c == '\xFE') {
      ids.insert(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!list.empty()) ids.insert(cur);
  return ids;
}

// The index read through BSCAN from its first value to its end.
inline IndexImage scan_index(fdesc *data, const std::string &name) {
  IndexImage out;
  STR n{static_cast<int32_t>(name.size()),
        reinterpret_cast<unsigned char *>(const_cast<char *>(name.data()))};
  int flags = BSCAN_INDEX | BSCAN_RECORD | BSCAN_RESTART;
  for (int guard = 0; guard < 1000000; ++guard) {
    STR k{0, nullptr}, r{0, nullptr};
    const int rc = bscan(data, n, STR{0, nullptr}, &k, &r, STR{0, nullptr}, flags);
    flags &= ~BSCAN_RESTART;
    if (rc != BSCAN_KEY) {
      EXPECT_EQ(rc, BSCAN_END);
      KQfree(k.data);
      KQfree(r.data);
      break;
    }
    out.emplace_back(str_of(k), split_ids(str_of(r)));
    KQfree(k.data);
    KQfree(r.data);
  }
  return out;
}

// The index rebuilt from the records: every non-empty value of the field
// (taken apart at value and subvalue marks when multivalued) with its ids.
inline IndexImage rebuild(const std::map<std::string, std::string> &records, int field, bool mv) {
  std::map<std::string, std::set<std::string>> m;
  for (const auto &[id, rec] : records) {
    std::vector<std::string> fields(1);
    for (char c : rec) {
      if (c == '\xFE')
        fields.emplace_back();
      else
        fields.back() += c;
    }
    const std::string f =
        static_cast<std::size_t>(field) <= fields.size() ? fields[static_cast<std::size_t>(field - 1)] : "";
    std::vector<std::string> values(1);
    for (char c : f) {
      if (mv && (c == '\xFD' || c == '\xFC'))
        values.emplace_back();
      else
        values.back() += c;
    }
    for (const std::string &v : values)
      if (!v.empty()) m[v].insert(id);
  }
  return IndexImage(m.begin(), m.end());
}

inline std::string file_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace velmora::test::indexes
