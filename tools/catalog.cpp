// kqcatalog: files BASIC objects into the global catalogue.
//
//   kqcatalog NAME OBJECT      writes the global catalogue entry NAME (a
//                              name beginning with *, -, ! or $) under the
//                              home directory's "catdir" from the object
//                              file OBJECT, which is checked first
//   kqcatalog -voc VERB TARGET prints the VOC record that makes VERB a
//                              catalogued program (V, TARGET, B) as one
//                              line of kqmkvoc's input: the id and the
//                              fields separated by tabs
//
// The home directory is the engine's (the registry value KqHome). The
// exit status is 0 when done, 1 when refused, 2 for a usage error.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../basic/machine_internal.h"
#include "velmora/service.h"

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "-voc") {
    std::string rec = velmora::basic::catalogue_voc_record(args[2]);
    for (char &c : rec)
      if (static_cast<unsigned char>(c) == 0xFE) c = '\t';
    std::printf("%s\t%s\n", args[1].c_str(), rec.c_str());
    return 0;
  }
  if (args.size() != 2 || args[0].empty()) {
    std::fprintf(stderr, "usage: kqcatalog NAME OBJECT | kqcatalog -voc VERB TARGET\n");
    return 2;
  }
  std::ifstream in(args[1], std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "kqcatalog: %s cannot be read\n", args[1].c_str());
    return 1;
  }
  std::vector<unsigned char> object((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const char *home = getkqhome(1);
  if (!home || !*home) {
    std::fprintf(stderr, "kqcatalog: the engine's home directory is not known\n");
    return 1;
  }
  const std::string why = velmora::basic::write_catalogue_entry(home, args[0], std::move(object));
  if (!why.empty()) {
    std::fprintf(stderr, "kqcatalog: %s: %s\n", args[0].c_str(), why.c_str());
    return 1;
  }
  std::printf("kqcatalog: %s catalogued as %s\n", args[1].c_str(),
              velmora::basic::catalogue_entry_path(home, args[0]).c_str());
  return 0;
}
