// Shared pieces of the transaction tests: an engine attached on a home of
// its own in a process of its own, hashed files with records placed by
// the file layer, record reads and writes as a caller makes them, a view of
// the file as it is on disk (the typed read, which no transaction serves)
// and the session's transaction @-variables.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "forked_process.h"
#include "hashed_file_builder.h"
#include "temp_dir.h"
#include "test_home.h"
#include "velmora/atvar.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/tx.h"
#include "velmora/vdesc.h"

extern "C" {
int TXdiag_reset(void);
int TXdiag_set_begin(int value);
int TXdiag_set_failcode(int code);
int TXdiag_set_failcount(int count);
int TXdiag_set_failcode2(int code);
int TXdiag_set_failcount2(int count);
}

namespace txtest {

using velmora::test::AttachedEngine;

// Runs body in a child process attached to an engine of its own.
template <class F> void in_engine(F body, const std::string &kqconfig = "") {
  const int rc = velmora::test::run_in_child([&] {
    AttachedEngine eng(kqconfig);
    if (!eng.ok()) return 2;
    Warnmode = 1; // warnings only record their number
    TXdiag_reset();
    body();
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}

inline STR str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

// A file of the type (hashed 2 to 18, dynamic 30, directory 1 or 19) at
// path holding the records given, written outside any transaction.
inline void make_file(const std::string &path, const std::map<std::string, std::string> &records,
                      int type = 2) {
  if (type == 1 || type == 19) {
    std::filesystem::create_directory(path);
    if (type == 1) std::ofstream(path + "/.Type1").flush();
  } else {
    velmora::test::HashedFileSpec spec;
    spec.type = type;
    spec.modulus = 3;
    velmora::test::RecordFileWriter(path, spec).write();
  }
  fdesc fd{};
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  ASSERT_EQ(DBopen(&fd, p, &status, 0), 1) << status;
  for (const auto &[k, v] : records)
    ASSERT_EQ(DBwrite(&fd, str(k), str(v), 0, &status), 0);
  DBclose(&fd);
}

// An open descriptor of the file, closed at the end of the scope.
class File {
public:
  explicit File(const std::string &path) {
    char *p = static_cast<char *>(KQmalloc(path.size() + 1));
    std::memcpy(p, path.c_str(), path.size() + 1);
    int status = 0;
    ok_ = DBopen(&fd_, p, &status, 0) == 1;
    if (!ok_) KQfree(p);
  }
  ~File() {
    if (fd_.fd_isopen) DBclose(&fd_);
  }
  File(const File &) = delete;
  File &operator=(const File &) = delete;
  bool ok() const { return ok_; }
  fdesc *fd() { return &fd_; }

  int write(const std::string &k, const std::string &v) {
    int status = 0;
    return DBwrite(&fd_, str(k), str(v), 0, &status);
  }
  int erase(const std::string &k) { return DBdelete(&fd_, str(k), 0); }
  // The record as the session sees it; "<missing>" when it does not exist.
  std::string read(const std::string &k) {
    int status = 0;
    STR r = DBread(&fd_, str(k), &status);
    std::string out = (status & 1) ? "<missing>" : std::string(reinterpret_cast<char *>(r.data), r.length);
    KQfree(r.data);
    return out;
  }
  // The record as it is in the file, past any transaction.
  std::string on_disk(const std::string &k) {
    int status = 0;
    STR r = DBread_type(&fd_, str(k), &status);
    std::string out = (status & 1) ? "<missing>" : std::string(reinterpret_cast<char *>(r.data), r.length);
    KQfree(r.data);
    return out;
  }

private:
  fdesc fd_{};
  bool ok_ = false;
};

inline std::string at_text(int at) {
  const vdesc &v = ATvar[at];
  if (v.type == 2)
    return std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<std::size_t>(v.w0.len));
  if (v.type == 1) return std::to_string(static_cast<long long>(v.w0.dval));
  if (v.type == 10) return std::to_string(v.w0.ival);
  return "<unassigned>";
}

// The four transaction @-variables as "id|number|level|isolation".
inline std::string at_vars() {
  return at_text(AT_TRANSACTION_ID) + "|" + at_text(AT_TRANSACTION) + "|" + at_text(AT_TRANSACTION_LEVEL) +
         "|" + at_text(AT_ISOLATION);
}

// Runs body and gives the fatal error that ended it, or 0.
template <class F> int fatal_of(F body) {
  return velmora::catch_fatal(LAYER_VERB, body);
}

// Runs body in an error layer that records the numbers of the warnings
// printed in it; gives the fatal error that ended it, or 0.
inline std::vector<int> &recorded_warnings() {
  static std::vector<int> w;
  return w;
}
template <class F> int fatal_recording_warnings(F body) {
  recorded_warnings().clear();
  const int saved = Warnmode;
  Warnmode = 0;
  const int rc = velmora::catch_fatal(LAYER_VERB, [&] {
    layer_head()->warn_printer = [](int, int msgno, va_list *) {
      recorded_warnings().push_back(msgno);
      return 0;
    };
    layer_head()->fatal_printer = [](int, int, va_list *) { return 0; };
    body();
  });
  Warnmode = saved;
  return rc;
}

} // namespace txtest
