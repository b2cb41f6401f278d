// A unique secondary index over one field, made as a B-tree file and put at
// the head of a data file's index chain as the open puts the indexes of
// "INDEX.MAP" (the close of the data file closes and frees it). For the row
// checks' tests and benchmark.
#pragma once

#include <cstring>
#include <string>

#include "velmora/dbread.h"
#include "velmora/filecreate.h"
#include "velmora/idxdesc.h"
#include "velmora/kqstr.h"

namespace velmora::test {

// Opens the file at path into fd (the descriptor owns the path once open).
inline bool open_owned_path(fdesc *fd, const std::string &path) {
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  if (DBopen(fd, p, &status, 0) == 1) return true;
  KQfree(p);
  return false;
}

// create: make the index file (else it exists already).
inline idxdesc *attach_unique_index(fdesc *data, const std::string &path, const std::string &name, int field,
                                    bool create = true) {
  constexpr std::uint32_t kUniqueIndex = 0x10;
  if (create && do_mkdb(path.c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 3) != 0) return nullptr;
  auto *ix = static_cast<idxdesc *>(KQcalloc(1, sizeof(idxdesc)));
  if (!open_owned_path(&ix->ix_fd, path)) {
    KQfree(ix);
    return nullptr;
  }
  const std::string dict = std::to_string(field); // the field the index update reads
  ix->ix_dict = static_cast<unsigned char *>(KQmalloc(dict.size() + 1));
  std::memcpy(ix->ix_dict, dict.data(), dict.size());
  ix->ix_dictlen = static_cast<int32_t>(dict.size());
  ix->ix_kind = 'D';
  ix->ix_flags[0] = 'S';
  ix->ix_flags[1] = 'Y'; // built
  ix->ix_flags[2] = 'Y'; // empty values indexed
  ix->ix_flags[3] = 'N';
  std::strncpy(ix->ix_name, name.c_str(), sizeof ix->ix_name - 1);
  ix->ix_namelen = static_cast<int32_t>(name.size());
  ix->ix_fd.fd_idxflags |= kUniqueIndex;
  ix->ix_next = data->fd_indexes;
  data->fd_indexes = ix;
  return ix;
}

} // namespace velmora::test
