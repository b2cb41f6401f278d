// An engine with field-level encryption set up: a master key installed in
// the home (".kqmasterkey" beside ".kqconfig") and handed to the process,
// the descriptor file "&ENCINFO&" and the key store "&KEYSTORE&" made as
// system files, and helpers to make keys and encrypted files.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "../../security/encryption/enc_internal.h"
#include "../storage/open_read_support.h"
#include "hashed_file_writer.h"
#include "velmora/dbclose.h"
#include "velmora/encryption.h"
#include "velmora/fdesc.h"
#include "velmora/service.h"

namespace velmora::test {

inline std::string text_of(const STR &s) {
  return std::string(reinterpret_cast<const char *>(s.data), static_cast<std::size_t>(s.length));
}

// Writes ".kqmasterkey" for the key into the home and hands its block to
// this process, as a session's start does.
inline void install_master_key(const std::string &key) {
  unsigned char block[enc::kMekBlock];
  enc::scramble_key(reinterpret_cast<const unsigned char *>(key.data()), static_cast<int>(key.size()), block);
  std::string hex;
  char two[3];
  for (unsigned char b : block) {
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  std::ofstream(std::string(getkqhome(1)) + "/.kqmasterkey")
      << "STATE 1\nLENGTH " << key.size() << "\nBLOCK " << hex << "\n";
  assign_kqmek(block, static_cast<int>(key.size()));
  enc::forget_master_key_state();
}

// An open descriptor of a file that frees itself.
struct OpenFile {
  fdesc fd{};
  bool ok = false;
  explicit OpenFile(const std::string &path) {
    int status = 0;
    ok = open_path(fd, path, &status) == 1;
  }
  ~OpenFile() {
    if (ok) DBclose(&fd);
  }
};

// Makes an empty hashed file at path.
inline void make_file(const std::string &path) {
  filewriter::HashedFileSpec spec;
  spec.modulus = 3;
  spec.separation = 2;
  filewriter::write_hashed_file(path, spec);
}

// Gives the open file a chain from its text form, saves it in &ENCINFO&
// and stamps the header.
inline bool encrypt_file(fdesc &fd, const std::string &encstr) {
  parse_encstr(&fd, encstr.c_str());
  return U_save_encdesc(&fd) == 0 && update_file_header(&fd) == 0;
}

// The home's descriptor file and key store, made as the system files they
// are; the key store's records encrypted whole with the system key.
inline void make_encryption_files() {
  const std::string home = getkqhome(1);
  make_file(home + "/&ENCINFO&");
  {
    OpenFile ei(home + "/&ENCINFO&");
    ASSERT_TRUE(ei.ok);
    ei.fd.fd_encsys = 1;
    ei.fd.fd_encver = 1;
    ASSERT_EQ(update_file_header(&ei.fd), 0);
  }
  make_file(home + "/&KEYSTORE&");
  OpenFile ks(home + "/&KEYSTORE&");
  ASSERT_TRUE(ks.ok);
  const std::string sys = std::string("-1\xFC") + enc::system_values().alias + "\xFC" + "aes256\xFC";
  ASSERT_TRUE(encrypt_file(ks.fd, sys));
  ks.fd.fd_encsys = 1;
  ASSERT_EQ(update_file_header(&ks.fd), 0);
}

// Makes and saves a key.
inline int make_key(const std::string &kid, const std::string &password, const std::string &grantees) {
  enc::KeyRec rec;
  int rc = enc::new_key(kid, password, &rec, 1);
  if (rc != 0) return rc;
  rec.grantees = grantees;
  return enc::save_key(rec);
}

} // namespace velmora::test
