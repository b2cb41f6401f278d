// The query compiler's tests run in a child process attached to an engine
// of its own, in the account of query_fixture.h (warnings only record their
// number), with small helpers for counted strings and dictionary items.
#pragma once

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <utility>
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
#include "velmora/query_parser.h"
#include "velmora/service.h"

namespace velmora::query {
int parse_statement();
}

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
// Runs a step with its warnings given to record, printed nowhere.
template <class F> void with_warnings_to(kq_msg_printer record, F &&step) {
  const int saved = Warnmode;
  Warnmode = 0;
  {
    velmora::ErrorLayer layer(LAYER_VERB, nullptr, record);
    step();
  }
  Warnmode = saved;
}
template <class F> std::vector<int> warned(F &&step) {
  warnings().clear();
  with_warnings_to(record_warning, step);
  return warnings();
}

// Runs a step with its warnings recorded, each with its first text
// argument when it is the EXPLAIN report (empty for any other warning),
// printed nowhere; returns them in order.
inline std::vector<std::pair<int, std::string>> &warning_texts() {
  static std::vector<std::pair<int, std::string>> w;
  return w;
}
inline int record_warning_text(int, int msgno, va_list *ap) {
  std::string arg;
  if (msgno == KQMSG_EXPLAIN_REPORT && ap != nullptr) {
    va_list copy;
    va_copy(copy, *ap);
    arg = va_arg(copy, const char *);
    va_end(copy);
  }
  warning_texts().push_back({msgno, arg});
  return 0;
}
template <class F> std::vector<std::pair<int, std::string>> warned_texts(F &&step) {
  warning_texts().clear();
  with_warnings_to(record_warning_text, step);
  return warning_texts();
}

// What parsing the current statement (its lexer set on the sentence, see
// parsed_statement.h) gave: the parser's result, the fatal error it raised
// (0 for none) and the numbers of the warnings it gave, printed nowhere.
struct ParseOutcome {
  int result = 0;
  int fatal = 0;
  std::vector<int> warnings;
};
inline ParseOutcome parse_recording_warnings() {
  ParseOutcome out;
  warnings().clear();
  const int saved = Warnmode;
  Warnmode = 0;
  out.fatal = velmora::catch_fatal(LAYER_QUERY, [&] {
    layer_head()->warn_printer = record_warning;
    ParseInit();
    out.result = velmora::query::parse_statement();
  });
  Warnmode = saved;
  out.warnings = warnings();
  return out;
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
// ORDERS, which the fixture makes itself) written into the fixture's VOC.
inline void install_shipped_verbs() {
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
}

// The shipped keywords and verbs and the shipped messages: what SQL
// statements and their messages need in the fixture's account.
inline void install_shipped_verbs_and_messages() {
  install_shipped_verbs();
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
