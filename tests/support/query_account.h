// The query compiler's tests run in a child process attached to an engine
// of its own, in the account of query_fixture.h (warnings only record their
// number), with small helpers for counted strings and dictionary items.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "attached_engine.h"
#include "query_fixture.h"
#include "test_home.h"
#include "velmora/dbread.h"
#include "velmora/dbwrite.h"
#include "velmora/errlayer.h"
#include "velmora/kqstr.h"
#include "velmora/query_catalog.h"
#include "velmora/query_columns.h"
#include "velmora/service.h"

namespace qtest {

// Runs a step with its warnings recorded (numbers only, printed nowhere)
// and returns them in order.
inline std::vector<int> &warnings() {
  static std::vector<int> w;
  return w;
}
inline int record_warning(int, int msgno, va_list *) {
  warnings().push_back(msgno);
  return 0;
}
template <class F> std::vector<int> warned(F &&step) {
  warnings().clear();
  const int saved = Warnmode;
  Warnmode = 0;
  {
    velmora::ErrorLayer layer(LAYER_VERB, nullptr, record_warning);
    step();
  }
  Warnmode = saved;
  return warnings();
}

using namespace velmora::test;

inline STR str(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}
inline std::string text(STR s) {
  return s.data != nullptr && s.length > 0 ? std::string(reinterpret_cast<const char *>(s.data), s.length)
                                           : std::string();
}
// A new KQmalloc'd copy, for the records' owned strings.
inline STR owned(const std::string &s) {
  STR out{static_cast<int32_t>(s.size()), static_cast<unsigned char *>(KQmalloc(s.size() + 1))};
  std::memcpy(out.data, s.data(), s.size());
  return out;
}
// Takes a new string: its text, the block freed.
inline std::string take(STR s) {
  std::string out = text(s);
  if (s.data != nullptr) KQfree(s.data);
  return out;
}
inline const std::string kNull(1, static_cast<char>(SQLNULL_BYTE));
inline const std::string kVM = "\xFD";
inline const std::string kFM = "\xFE";

// The dictionary item of a name in a table reference's dictionary.
inline std::string dict_item(tableref *t, const std::string &name) {
  int status = 0;
  return take(DBread(TableDict(t), str(name), &status));
}

// A VOC record written into the fixture's account.
inline void write_voc(const std::string &id, const std::string &rec) {
  int status = 0;
  EXPECT_EQ(DBwrite(&VOC, str(id), str(rec), 0, &status), 0) << id;
}

// The shipped keywords and verbs of the VOC template (all but CUST and
// ORDERS, which the fixture makes itself) and the shipped messages: what
// SQL statements and their messages need in the fixture's account.
inline void install_shipped_verbs_and_messages() {
  std::istringstream tsv(TempDir::read(std::string(VELMORA_SOURCE_DIR) + "/command/voc_template.tsv"));
  for (std::string line; std::getline(tsv, line);) {
    const size_t tab = line.find('\t');
    if (line.empty() || tab == std::string::npos) continue;
    const std::string id = line.substr(0, tab);
    if (id == "CUST" || id == "ORDERS") continue;
    std::string r = line.substr(tab + 1);
    for (char &c : r)
      if (c == '\t') c = '\xFE';
    write_voc(id, r);
  }
  std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE",
                        std::string(getkqhome(1)) + "/SYS.MESSAGE", std::filesystem::copy_options::recursive);
}

template <class F> void in_account(F body) {
  const int rc = run_in_child([&] {
    AttachedEngine eng;
    if (!eng.ok()) return 2;
    Warnmode = 1;
    QueryFixture f = make_query_fixture(eng.home().root() + "/accounts");
    if (::testing::Test::HasFailure()) return 1;
    body(f);
    return ::testing::Test::HasFailure() ? 1 : 0;
  });
  EXPECT_EQ(rc, 0) << "the test body failed in its process (see above)";
}

} // namespace qtest
