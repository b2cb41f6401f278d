// kqmkvoc: writes an account's VOC file as a hashed file.
//
//   kqmkvoc <path of the VOC file to write>  < records
//
// Each line of standard input is one record: the record id, then its
// fields, separated by tab characters (a tab becomes a field mark). The
// file is made by the engine's file creation (do_mkdb), which refuses an
// existing name, so that an account's VOC is never overwritten; the records
// are then placed in the groups their ids hash to. A later line with the id
// of an earlier one replaces it, as writing the record again would: the
// file holds one record per id, so a session's own records can redefine
// an entry of the template they follow.
#include <cstdio>
#include <iostream>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "hashed_file_writer.h"
#include "velmora/filecreate.h"

int main(int argc, char **argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kqmkvoc <VOC file>  < records (id TAB field TAB field ...)\n");
    return 2;
  }
  const std::string path = argv[1];
  velmora::filewriter::HashedFileSpec spec;
  spec.type = 18; // every byte of the id counts
  spec.modulus = 13;
  spec.separation = 2;
  spec.layout = 3;
  if (do_mkdb(path.c_str(), spec.type, static_cast<uint32_t>(spec.modulus), 0, spec.separation, 0, 0, 0, 0, 0,
              nullptr, 0, 0666, spec.layout) != 0) {
    std::fprintf(stderr, "kqmkvoc: %s cannot be created\n", path.c_str());
    return 1;
  }
  try {
    velmora::filewriter::RecordFileWriter voc(path, spec, velmora::filewriter::RecordFileWriter::Existing{});
    std::vector<std::pair<std::string, std::string>> records;
    std::unordered_map<std::string, size_t> index;
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto tab = line.find('\t');
      std::string id = line.substr(0, tab);
      std::string data = tab == std::string::npos ? std::string() : line.substr(tab + 1);
      for (char &c : data)
        if (c == '\t') c = static_cast<char>(0xFE);
      const auto [at, fresh] = index.emplace(id, records.size());
      if (fresh)
        records.emplace_back(id, std::move(data));
      else
        records[at->second].second = std::move(data);
    }
    for (const auto &[id, data] : records)
      voc.add(id, data);
    voc.write();
    std::printf("kqmkvoc: %s written with %zu records\n", path.c_str(), records.size());
  } catch (const std::exception &e) {
    std::fprintf(stderr, "kqmkvoc: %s: %s\n", path.c_str(), e.what());
    return 1;
  }
  return 0;
}
