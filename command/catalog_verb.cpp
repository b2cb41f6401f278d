// CATALOG: gathers the file, the program names and the options of the
// sentence (asking for what is missing), builds the argument list of the
// cataloguing program in the account flavour's conventions and runs that
// program from the home directory's "bin" folder.
#include "list_verbs_internal.h"
#include "verb_handlers.h"

#include "velmora/atvar.h"
#include "velmora/command.h"
#include "velmora/conv.h"
#include "velmora/dbclose.h"
#include "velmora/errors.h"
#include "velmora/filecreate.h"
#include "velmora/kqmsg.h"
#include "velmora/kqprocess.h"
#include "velmora/kqstr.h"
#include "velmora/select.h"
#include "velmora/service.h"
#include "velmora/terminal_input.h"
#include "velmora/vdesc.h"

#include <cstring>
#include <string>
#include <vector>


namespace velmora::command {

namespace {

// Option keywords and what each passes on.
constexpr int kKeyForce = 65;    // "-F"
constexpr int kKeyLocal = 67;    // "-L"
constexpr int kKeyComplete = 70; // "-X"
constexpr int kKeyNoXref = 203;  // "-C", passed only with "-L"

// The longest name or path a word may give, and the longest answer read.
constexpr size_t kNameMax = 255;
constexpr int kAnswerMax = 100;
// The most words the cataloguing program is given.
constexpr size_t kArgumentMax = 256;

constexpr int kFewWait = 2;

constexpr const char *kGciMode = "GCI";

bool info_like(int flavour) {
  return flavour == FLAVOR_INFORMATION || flavour == FLAVOR_RXOPEN;
}

bool catalogue_prefix(char c) {
  return c == '*' || c == '-' || c == '!' || c == '$';
}

// Asks with message msgno and reads one answer; empty at the end of input.
std::string ask(int msgno) {
  printmsg(msgno);
  const STR a = kq_input('?', kAnswerMax, 0);
  return a.length > 0 && a.data
             ? std::string(reinterpret_cast<const char *>(a.data), static_cast<size_t>(a.length))
             : std::string();
}

std::string at_text(int index) {
  const vdesc &v = ATvar[index];
  return v.type == VD_STRING && v.w0.len > 0
             ? std::string(reinterpret_cast<const char *>(v.w1.data), v.w0.len)
             : std::string();
}

// Makes select list 0 a readable list in a spill file; its path, or empty
// after warning 10288.
std::string spill_list0() {
  sellist &l = Select[0];
  if (l.sl_state == SEL_BUILDING && SELactivate(&l, nullptr) != 0) {
    warning(KQMSG_NO_SPILL);
    return {};
  }
  if (l.sl_mf == nullptr && SELspill(&l) != 0) {
    warning(KQMSG_NO_SPILL);
    return {};
  }
  return l.sl_path ? std::string(l.sl_path) : std::string();
}

// Selects every record id of the file into list 0; false after message
// 20142 when the file cannot be opened.
bool select_all(const std::string &file) {
  SELclose(&Select[0]);
  fdesc fd{};
  if (DBopenfile(&fd, 0, "", static_cast<int>(file.size()), file.c_str()) != 0) {
    printmsg(KQMSG_CANNOT_OPEN_FILE, file.c_str());
    return false;
  }
  const std::vector<std::string> ids = file_ids(&fd);
  DBclose(&fd);
  if (SELmake(&Select[0], 0) != 0) return false;
  for (const std::string &id : ids)
    SELadd(&Select[0], static_cast<int32_t>(id.size()),
           reinterpret_cast<unsigned char *>(const_cast<char *>(id.data())));
  return SELactivate(&Select[0], nullptr) == 0;
}

} // namespace

std::vector<std::string> catalog_arguments(const CatalogRequest &r) {
  std::vector<std::string> a;
  a.push_back(r.verb_word);
  if (r.force) a.push_back("-F");
  if (r.complete) a.push_back("-X");
  if (r.local) a.push_back("-L");
  if (r.local && r.no_xref) a.push_back("-C");
  if (r.gci)
    a.push_back("-GCI");
  else if (info_like(r.flavour))
    a.push_back("-INFORMATION.FORMAT");
  else if (r.flavour == FLAVOR_REALITY)
    a.push_back("-REALITY.FORMAT");
  else
    a.push_back("-PICK.FORMAT");
  const bool listed = r.list_mode || r.all_records;
  if (listed && !r.list_path.empty()) {
    a.push_back("-S");
    a.push_back(r.list_path);
  } else {
    a.push_back("-N");
  }
  a.push_back(r.who);
  if ((info_like(r.flavour) || r.gci) && !listed) a.push_back(r.catalogue_name);
  if (r.gci) return a;
  a.push_back(r.object_path);
  if (!listed)
    for (const std::string &p : r.programs)
      a.push_back(p);
  if (a.size() > kArgumentMax - 1) a.resize(kArgumentMax - 1);
  return a;
}

int verb_catalog(int argc, char **argv) {
  CatalogRequest r;
  std::vector<std::string> words(argv, argv + argc);
  for (std::string &w : words)
    if (w.size() > kNameMax) w.resize(kNameMax);
  const std::string program = text_of(Verb_options);
  r.verb_word = words.empty() ? std::string("CATALOG") : words[0];
  r.gci = program == kGciMode;
  if (!r.gci && Flavor == FLAVOR_IDEAL) Flavor = FLAVOR_INFORMATION;
  r.flavour = Flavor;
  size_t n = words.size();
  // All-records mode and the options, read from the end.
  r.all_records = !r.gci && n >= 3 && words[2] == "*";
  const size_t first_option = r.all_records ? 3 : 1;
  while (n > first_option) {
    const int key = keyword_of(words[n - 1]);
    if (key == kKeyForce)
      r.force = true;
    else if (key == kKeyLocal)
      r.local = true;
    else if (key == kKeyComplete)
      r.complete = true;
    else if (key == kKeyNoXref)
      r.no_xref = true;
    else {
      r.all_records = false;
      break;
    }
    --n;
  }
  if (r.flavour == FLAVOR_PICK || r.flavour == FLAVOR_IN2) r.local = true;
  if (r.flavour == FLAVOR_REALITY) r.local = false;
  r.list_mode = !r.gci && Select[0].sl_state >= SEL_READABLE && (!info_like(r.flavour) || n < 3);
  // The catalogue name.
  if ((info_like(r.flavour) || r.gci) && !r.list_mode) {
    if (info_like(r.flavour) && n >= 3)
      r.catalogue_name = words[2];
    else if (r.gci && n >= 2)
      r.catalogue_name = words[1];
    else if (!r.local) {
      const std::string answer = ask(r.gci ? KQMSG_ASK_GCI_NAME : KQMSG_ASK_CATALOGUE_NAME);
      if (answer.empty()) return 0;
      if (!r.gci && keyword_of(answer) == kKeyLocal)
        r.local = true;
      else
        r.catalogue_name = answer.substr(0, kNameMax);
    }
    if (r.gci && (r.catalogue_name.empty() || !catalogue_prefix(r.catalogue_name[0]))) {
      warning(KQMSG_BAD_GCI_NAME, r.catalogue_name.c_str());
      return -1;
    }
  }
  std::string file;
  if (!r.gci) {
    file = n >= 2 ? words[1] : ask(KQMSG_CATALOG_ASK_FILE).substr(0, kNameMax);
    if (file.empty()) return 0;
    if (!r.list_mode && !r.all_records) {
      if (n < 3) {
        const std::string answer = ask(KQMSG_ASK_PROGRAM).substr(0, kNameMax);
        if (answer.empty()) return 0;
        if (!info_like(r.flavour) && answer == "*") {
          r.all_records = true;
        } else {
          r.programs.push_back(answer);
          if (info_like(r.flavour) && r.local) r.catalogue_name = answer;
        }
      } else if (info_like(r.flavour)) {
        if (n == 3) {
          const std::string &c = r.catalogue_name;
          r.programs.push_back(!c.empty() && catalogue_prefix(c[0]) ? c.substr(1) : c);
        } else {
          r.programs.push_back(words[3]);
        }
      } else {
        for (size_t i = 2; i < n; ++i)
          r.programs.push_back(words[i]);
      }
    }
    char *object =
        mkdoto(STR{static_cast<int32_t>(file.size()), reinterpret_cast<unsigned char *>(file.data())}, 1, 1);
    if (object == nullptr) return -1;
    r.object_path = object;
    KQfree(object);
  }
  if (r.all_records && !select_all(file)) return -1;
  if (r.list_mode || r.all_records) r.list_path = spill_list0();
  r.who = at_text(AT_WHO);
  const std::vector<std::string> args = catalog_arguments(r);
  const char *home = getkqhome(1);
  const std::string path = std::string(home && home != reinterpret_cast<char *>(-1) ? home : ".") +
                           (r.gci ? std::string("/bin/catalog") : "/bin/" + program);
  std::vector<char *> argp;
  for (const std::string &a : args)
    argp.push_back(const_cast<char *>(a.c_str()));
  argp.push_back(nullptr);
  const int rc = few(path.c_str(), argp.data(), kFewWait);
  if (r.all_records) SELclose(&Select[0]);
  return rc;
}

} // namespace velmora::command
