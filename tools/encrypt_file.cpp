// kqencfile: the file-encryption tool ENCRYPT.FILE and DECRYPT.FILE start.
//
//   ENCRYPT.FILE file field,algorithm,key ... | file GENKEYSTORE
//   DECRYPT.FILE file field,key ... [DISABLELIST list]
//
// (argument 0 names the verb; field "WHOLERECORD" is the whole record).
// A key's password never comes on the command line: the command processor
// writes "key id,wrapped password" lines to the tool's standard input (a
// pipe), and a key without one is asked for on the terminal. The tool
// changes the file's descriptor chain, re-writes every record under the
// new chain, saves the descriptor, stamps the file header and records in
// each key which files and fields use it. "&KEYSTORE& GENKEYSTORE" makes
// the home directory's key store (and the descriptor file when missing).
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbscan.h"
#include "velmora/dbwrite.h"
#include "velmora/encryption.h"
#include "velmora/fdesc.h"
#include "velmora/filecreate.h"
#include "velmora/kqprocess.h"
#include "velmora/output_buffer.h"
#include "velmora/service.h"
#include "velmora/session.h"

namespace {

constexpr const char *kKeystore = "&KEYSTORE&";
constexpr const char *kEncinfo = "&ENCINFO&";
constexpr int kAuditEncrypt = 8, kAuditDecrypt = 9;

std::string text_of(const STR &s) {
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length > 0 ? s.length : 0));
}

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// "key id,wrapped password" lines from a pipe on standard input.
std::map<std::string, std::string> key_lines() {
  std::map<std::string, std::string> keys;
  struct stat st {};
  if (fstat(0, &st) != 0 || !S_ISFIFO(st.st_mode)) return keys;
  std::string line;
  while (std::getline(std::cin, line)) {
    const std::size_t comma = line.find(',');
    if (comma != std::string::npos) keys[line.substr(0, comma)] = line.substr(comma + 1);
    std::fill(line.begin(), line.end(), '\0');
  }
  return keys;
}

struct OpenFile {
  fdesc fd{};
  bool open = false;
  ~OpenFile() {
    if (open) DBclose(&fd);
  }
};

// Opens a home-directory system file by path, making it when missing.
bool open_home_system_file(const char *name, OpenFile &f, bool *made) {
  const std::string path = std::string(getkqhome(1)) + "/" + name;
  *made = ::access(path.c_str(), F_OK) != 0;
  if (*made && do_mkdb(path.c_str(), 2, 3, 0, 2, 0, 0, 0, 0, 0, nullptr, 0, 0600, 0) != 0) return false;
  int status = 0;
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  f.open = DBopen(&f.fd, p, &status, 0) != 0;
  return f.open;
}

int make_keystore() {
  OpenFile ei;
  bool made = false;
  if (!open_home_system_file(kEncinfo, ei, &made)) {
    std::fprintf(velmora::error_output(), "Unable to open %s.\n", kEncinfo);
    return 1;
  }
  if (made || !ei.fd.fd_encsys) {
    ei.fd.fd_encsys = 1;
    ei.fd.fd_encver = 1;
    if (update_file_header(&ei.fd) != 0) return 1;
  }
  OpenFile ks;
  if (!open_home_system_file(kKeystore, ks, &made)) {
    std::fprintf(velmora::error_output(), "Unable to open %s.\n", kKeystore);
    return 1;
  }
  if (ks.fd.fd_encdesc != nullptr) {
    std::fprintf(velmora::error_output(), "%s is set up already.\n", kKeystore);
    return 1;
  }
  char names[ENC_NAMES_MAX] = "";
  int msgno = 0;
  if (add_encinfo(&ks.fd, nullptr, "GENKEYSTORE", names, nullptr, &msgno) != 0 || U_save_encdesc(&ks.fd) != 0 ||
      update_file_header(&ks.fd) != 0)
    return 1;
  std::printf("Key store %s set up.\n", kKeystore);
  return 0;
}

// Every record of the file as it reads now.
bool read_all(fdesc *fd, std::vector<std::pair<std::string, std::string>> *out) {
  DBscanhandle h{};
  STR id{0, nullptr}, rec{0, nullptr};
  std::vector<std::string> ids;
  int r = DBscan(fd, 1, &id, &rec, 0, 1, nullptr, &h);
  while (r == 0) {
    ids.push_back(text_of(id));
    r = DBscan(fd, 0, &id, &rec, 0, 1, nullptr, &h);
  }
  DBscan(fd, -1, &id, &rec, 0, 1, nullptr, &h);
  for (const std::string &i : ids) {
    int status = 0;
    STR r2 = DBread(fd, view(i), &status);
    if (status != 0) {
      KQfree(r2.data);
      std::fprintf(velmora::error_output(), "Unable to read record \"%s\".\n", i.c_str());
      return false;
    }
    out->emplace_back(i, text_of(r2));
    KQfree(r2.data);
  }
  return true;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3) {
    std::fprintf(velmora::error_output(), "usage: %s file request... [DISABLELIST list]\n", argc > 0 ? argv[0] : "kqencfile");
    return 2;
  }
  const bool decrypt = std::strncmp(argv[0], "DECRYPT", 7) == 0;
  const std::map<std::string, std::string> keys = key_lines();
  std::vector<std::string> requests;
  std::string disable_list;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "DISABLELIST") == 0 && i + 1 < argc)
      disable_list = argv[++i];
    else
      requests.emplace_back(argv[i]);
  }
  // The engine parent that started the tool: a wrapped password is taken
  // only when it names that process.
  velmora::setppid();
  velmora::start_new_group();
  if (velmora_attach() != 1) return 1;
  struct Detach {
    ~Detach() { velmora_detach(); }
  } detach;
  if (shminit(1) != 0 || !DBopenvoc(&VOC)) return 1;
  const std::string file = argv[1];
  if (file == kKeystore && !decrypt && requests.size() == 1 && requests[0] == "GENKEYSTORE") return make_keystore();

  OpenFile data, dict;
  if (openhash(&data.fd, file.c_str(), 0) != 0) return 1;
  data.open = true;
  if (openhash(&dict.fd, file.c_str(), 1) != 0) return 1;
  dict.open = true;
  fdesc *fd = &data.fd;
  if (decrypt && !disable_list.empty()) set_disable_list(disable_list.c_str(), static_cast<int32_t>(fd->fd_encid));

  STR old_text = get_encstr(fd);
  const std::string before = text_of(old_text);
  KQfree(old_text.data);
  const uint32_t old_id = fd->fd_encid;
  char names[ENC_NAMES_MAX] = "";
  EncDesc *changed = nullptr;
  for (const std::string &r : requests) {
    std::string request = r;
    const std::vector<std::string> part = [&] {
      std::vector<std::string> v(1);
      for (char c : r)
        if (c == ',')
          v.emplace_back();
        else
          v.back().push_back(c);
      return v;
    }();
    const std::size_t key_at = decrypt ? 1 : 2;
    if (part.size() == key_at + 1) {
      auto k = keys.find(part[key_at]);
      if (k != keys.end()) request += "," + k->second;
    }
    int msgno = 0;
    const int rc = decrypt ? del_encinfo(fd, &dict.fd, request.c_str(), names, &changed, &msgno)
                           : add_encinfo(fd, &dict.fd, request.c_str(), names, &changed, &msgno);
    std::fill(request.begin(), request.end(), '\0');
    if (rc != 0) {
      ENC_free_chain(changed);
      std::fprintf(velmora::error_output(), "%s: nothing was changed.\n", file.c_str());
      return 1;
    }
  }
  // Records are read under the old chain and written under the new one;
  // decryption switches do not apply to the tool's own reads.
  set_disable_list("", 0);
  STR new_text = get_encstr(fd);
  const std::string after = text_of(new_text);
  KQfree(new_text.data);
  parse_encstr(fd, before.c_str());
  std::vector<std::pair<std::string, std::string>> records;
  const bool read = read_all(fd, &records);
  parse_encstr(fd, after.c_str());
  if (!read) {
    ENC_free_chain(changed);
    return 1;
  }
  if (fd->fd_encdesc != nullptr) {
    if (U_save_encdesc(fd) != 0) {
      ENC_free_chain(changed);
      return 1;
    }
  } else {
    fd->fd_encid = 0;
  }
  if (update_file_header(fd) != 0) {
    std::fprintf(velmora::error_output(), "Unable to change the header of %s.\n", file.c_str());
    ENC_free_chain(changed);
    return 1;
  }
  if (old_id != 0) U_delete_encinfo(old_id);
  int failed = 0;
  for (auto &[id, rec] : records) {
    int status = 0;
    if (DBwrite(fd, view(id), view(rec), 0, &status) != 0) {
      std::fprintf(velmora::error_output(), "Unable to write record \"%s\".\n", id.c_str());
      ++failed;
    }
    std::fill(rec.begin(), rec.end(), '\0');
  }
  const std::string path = fd->fd_mf.mf_path != nullptr ? fd->fd_mf.mf_path : file;
  U_update_key_ref(fd->fd_encdesc, changed, path.c_str());
  for (const EncDesc *d = changed; d != nullptr; d = d->ed_next)
    ENC_write_audit(decrypt ? kAuditDecrypt : kAuditEncrypt, failed, d->ed_keyid, "file %s, field %s", file.c_str(),
                    d->ed_field == -1 ? "WHOLERECORD" : d->ed_fldname);
  ENC_free_chain(changed);
  std::printf("%s %s:%s\n", decrypt ? "Decrypted" : "Encrypted", file.c_str(), names);
  return failed == 0 ? 0 : 1;
}
