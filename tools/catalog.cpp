// kqcatalog: files BASIC objects into the global catalogue.
//
//   kqcatalog NAME OBJECT      writes the global catalogue entry NAME (a
//                              name beginning with *, -, ! or $) under the
//                              home directory's "catdir" from the object
//                              file OBJECT, which is checked first
//   kqcatalog -voc VERB TARGET writes the VOC record that makes VERB a
//                              catalogued program (V, TARGET, B) into the
//                              VOC of the current folder (the account),
//                              through the engine's file layer; without a
//                              VOC there it prints the record as one line
//                              of kqmkvoc's input (the id and the fields
//                              separated by tabs) for an account set-up
//
// The home directory is the engine's (the registry value KqHome). The
// exit status is 0 when done, 1 when refused, 2 for a usage error.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../basic/machine_internal.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/kqprocess.h"
#include "velmora/service.h"
#include "velmora/session.h"

#include <unistd.h>

namespace {

STR text(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// Writes one record into the current folder's VOC through an engine
// session of its own.
int write_voc_record(const std::string &id, const std::string &rec) {
  velmora::start_new_group();
  if (velmora_attach() != 1) {
    std::fprintf(stderr, "kqcatalog: unable to attach the engine (see the event log)\n");
    return 1;
  }
  int rc = 1;
  if (shminit(1) == 0 && DBopenvoc(&VOC) == 1) {
    int status = 0;
    if (DBwrite(&VOC, text(id), text(rec), 0, &status) == 0) {
      std::printf("kqcatalog: %s written to VOC\n", id.c_str());
      rc = 0;
    } else {
      std::fprintf(stderr, "kqcatalog: %s: the VOC record cannot be written (status %d)\n", id.c_str(),
                   status);
    }
    DBclose(&VOC);
  } else {
    std::fprintf(stderr, "kqcatalog: the VOC of the current folder cannot be opened\n");
  }
  velmora_detach();
  return rc;
}

} // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "-voc") {
    std::string rec = velmora::basic::catalogue_voc_record(args[2]);
    if (::access("VOC", F_OK) == 0) return write_voc_record(args[1], rec);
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
