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
//   kqcatalog ... -INFORMATION.FORMAT | -PICK.FORMAT | -REALITY.FORMAT | -GCI ...
//                              the words of the CATALOG verb (below); -GCI
//                              files a global name that calls the GCI
//                              function of that name
//
// The home directory is the engine's (the registry value KqHome). The
// exit status is 0 when done, 1 when refused, 2 for a usage error.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../basic/machine_internal.h"
#include "velmora/output_buffer.h"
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
    std::fprintf(velmora::error_output(), "kqcatalog: unable to attach the engine (see the event log)\n");
    return 1;
  }
  int rc = 1;
  if (shminit(1) == 0 && DBopenvoc(&VOC) == 1) {
    int status = 0;
    if (DBwrite(&VOC, text(id), text(rec), 0, &status) == 0) {
      std::printf("kqcatalog: %s written to VOC\n", id.c_str());
      rc = 0;
    } else {
      std::fprintf(velmora::error_output(), "kqcatalog: %s: the VOC record cannot be written (status %d)\n", id.c_str(),
                   status);
    }
    DBclose(&VOC);
  } else {
    std::fprintf(velmora::error_output(), "kqcatalog: the VOC of the current folder cannot be opened\n");
  }
  velmora_detach();
  return rc;
}

// Files one program's object under a global catalogue name; 0 when done.
int catalogue_globally(const std::string &name, const std::string &object_path) {
  // The object's header and sections, not what follows them in the file.
  std::vector<unsigned char> object;
  if (const std::string why = velmora::basic::read_object_file(object_path, 0, object); !why.empty()) {
    std::fprintf(velmora::error_output(), "kqcatalog: %s cannot be read (%s)\n", object_path.c_str(), why.c_str());
    return 1;
  }
  const char *home = getkqhome(1);
  if (!home || !*home) {
    std::fprintf(velmora::error_output(), "kqcatalog: the engine's home directory is not known\n");
    return 1;
  }
  const std::string why = velmora::basic::write_catalogue_entry(home, name, std::move(object));
  if (!why.empty()) {
    std::fprintf(velmora::error_output(), "kqcatalog: %s: %s\n", name.c_str(), why.c_str());
    return 1;
  }
  std::printf("kqcatalog: %s catalogued as %s\n", object_path.c_str(),
              velmora::basic::catalogue_entry_path(home, name).c_str());
  return 0;
}

bool global_name(const std::string &name) {
  return !name.empty() && (name[0] == '*' || name[0] == '-' || name[0] == '!' || name[0] == '$');
}

// The GCI form: -GCI (-S LIST | -N) WHO CATALOGUE-NAME. The entry names
// the GCI function the catalogue name calls; there is no object.
int catalogue_gci_form(const std::vector<std::string> &args, size_t i) {
  if (i < args.size() && args[i] == "-S")
    i += 2;
  else if (i < args.size() && args[i] == "-N")
    ++i;
  else
    return 2;
  if (i + 2 != args.size()) return 2;
  const std::string &name = args[i + 1];
  const char *home = getkqhome(1);
  if (!home || !*home) {
    std::fprintf(velmora::error_output(), "kqcatalog: the engine's home directory is not known\n");
    return 1;
  }
  const std::string why = velmora::basic::write_gci_catalogue_entry(home, name);
  if (!why.empty()) {
    std::fprintf(velmora::error_output(), "kqcatalog: %s: %s\n", name.c_str(), why.c_str());
    return 1;
  }
  std::printf("kqcatalog: %s catalogued as a GCI function\n", name.c_str());
  return 0;
}

// The CATALOG verb's form: VERB [-F] [-X] [-L] [-C] FORMAT (-S LIST | -N)
// WHO [CATALOGUE-NAME] OBJECT-DIR [PROGRAM...]. A program is filed under
// a global name (its catalogue name when that begins with *, -, ! or $;
// "*" and its own name in the other formats without -L), or made a local
// verb: a VOC record named for it that points at its object. Exit status
// 2 for incomplete words.
int catalog_verb_form(const std::vector<std::string> &args) {
  size_t i = 1; // args[0] is the verb's word
  bool local = false;
  while (i < args.size() && (args[i] == "-F" || args[i] == "-X" || args[i] == "-L" || args[i] == "-C"))
    local = local || args[i++] == "-L";
  if (i >= args.size()) return 2;
  const std::string format = args[i++];
  if (format == "-GCI") return catalogue_gci_form(args, i);
  const bool info = format == "-INFORMATION.FORMAT";
  std::vector<std::string> programs;
  bool listed = false;
  if (i + 1 < args.size() && args[i] == "-S") {
    std::ifstream list(args[i + 1]);
    for (std::string line; std::getline(list, line);)
      if (!line.empty()) programs.push_back(line);
    listed = true;
    i += 2;
  } else if (i < args.size() && args[i] == "-N") {
    ++i;
  } else {
    return 2;
  }
  if (i >= args.size()) return 2;
  ++i; // the user's name
  std::string catalogue_name;
  if (info && !listed) {
    if (i >= args.size()) return 2;
    catalogue_name = args[i++];
  }
  if (i >= args.size()) return 2;
  const std::string objects = args[i++];
  if (!listed) programs.assign(args.begin() + static_cast<long>(i), args.end());
  if (programs.empty()) return 2;
  int rc = 0;
  for (const std::string &p : programs) {
    const std::string object = objects + "/" + p;
    std::string name = info && !listed && !catalogue_name.empty() ? catalogue_name : p;
    if (info ? global_name(name) : !local) {
      if (!global_name(name)) name = "*" + name;
      rc |= catalogue_globally(name, object);
    } else if (::access(object.c_str(), R_OK) != 0) {
      std::fprintf(velmora::error_output(), "kqcatalog: %s cannot be read\n", object.c_str());
      rc = 1;
    } else {
      rc |= write_voc_record(name, velmora::basic::catalogue_voc_record(object));
    }
  }
  return rc;
}

bool format_word(const std::string &a) {
  return a == "-INFORMATION.FORMAT" || a == "-PICK.FORMAT" || a == "-REALITY.FORMAT" || a == "-GCI";
}

} // namespace

int main(int argc, char **argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (const std::string &a : args)
    if (format_word(a)) {
      const int rc = catalog_verb_form(std::vector<std::string>(argv, argv + argc));
      if (rc == 2) std::fprintf(velmora::error_output(), "kqcatalog: the words of the CATALOG verb are incomplete\n");
      return rc;
    }
  if (args.size() == 3 && args[0] == "-voc") {
    std::string rec = velmora::basic::catalogue_voc_record(args[2]);
    if (::access("VOC", F_OK) == 0) return write_voc_record(args[1], rec);
    for (char &c : rec)
      if (static_cast<unsigned char>(c) == 0xFE) c = '\t';
    std::printf("%s\t%s\n", args[1].c_str(), rec.c_str());
    return 0;
  }
  if (args.size() != 2 || args[0].empty()) {
    std::fprintf(velmora::error_output(), "usage: kqcatalog NAME OBJECT | kqcatalog -voc VERB TARGET\n");
    return 2;
  }
  return catalogue_globally(args[0], args[1]);
}
