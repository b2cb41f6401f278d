// What the query-layer fuzz targets share: counted strings over a
// std::string, the account made the current folder while an input runs,
// an account whose VOC is the shipped template plus a file CUST and its
// dictionary, and the depth of the error layers.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/filecreate.h"
#include "velmora/kqstr.h"

namespace velmora::fuzz {

inline STR str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// The account is the current folder while an input is read (its file
// pointers are relative), the fuzzer's own folder otherwise (its corpus
// paths may be relative).
struct InFolder {
  std::string back;
  explicit InFolder(const std::string &folder) : back(std::filesystem::current_path()) {
    if (chdir(folder.c_str()) != 0) std::abort();
  }
  ~InFolder() {
    if (chdir(back.c_str()) != 0) std::abort();
  }
};

using Records = std::vector<std::pair<const char *, std::string>>;

// The shipped messages copied into home; in the account folder (the
// current one) a VOC of the shipped template, a pointer to the file CUST
// and the further records, the files CUST and D_CUST made; the VOC opened.
inline void make_cust_account(const std::string &home, const std::string &account, const Records &more_voc) {
  const std::string root = VELMORA_SOURCE_DIR;
  std::filesystem::copy(root + "/platform/SYS.MESSAGE", home + "/SYS.MESSAGE",
                        std::filesystem::copy_options::recursive);
  test::RecordFileWriter voc(account + "/VOC", test::HashedFileSpec{});
  std::istringstream tsv(test::TempDir::read(root + "/command/voc_template.tsv"));
  for (std::string line; std::getline(tsv, line);) {
    if (line.empty()) continue;
    const std::string id = line.substr(0, line.find('\t'));
    std::string r = line.substr(id.size() + 1);
    for (char &c : r)
      if (c == '\t') c = '\xFE';
    voc.add(id, r);
  }
  voc.add("CUST", "F\xFE" "CUST\xFE" "D_CUST");
  for (const auto &[id, r] : more_voc)
    voc.add(id, r);
  voc.write();
  for (const char *f : {"/CUST", "/D_CUST"})
    if (do_mkdb((account + f).c_str(), 2, 3, 0, 2, 20, 50, 80, 1628, 0, "1", 0, 0644, 0) != 0) std::abort();
  if (DBopenvoc(&VOC) != 1) std::abort();
}

// CUST's dictionary (open in dict): the fields AGE, NAME and multivalued
// ORDERS, the phrase "@" and a phrase LOOP naming itself, then the
// further items.
inline void write_cust_dict(fdesc &dict, const Records &more = {}) {
  Records items = {
      {"AGE", "D\xFE" "2\xFE\xFE" "Age\xFE" "3R\xFES"},
      {"NAME", "D\xFE" "1\xFE\xFE" "Name\xFE" "20L\xFES"},
      {"ORDERS", "D\xFE" "3\xFE\xFE" "Orders\xFE" "10L\xFEM"},
      {"@", "PH\xFE" "NAME AGE"},
      {"LOOP", "PH\xFELOOP"},
  };
  items.insert(items.end(), more.begin(), more.end());
  for (const auto &[id, r] : items) {
    int st = 0;
    DBwrite(&dict, str(id), str(r), 0, &st);
  }
}

// How many error layers are stacked.
inline int layer_depth() {
  int n = 0;
  for (layer *l = layer_head(); l != nullptr; l = l->next)
    ++n;
  return n;
}

} // namespace velmora::fuzz
