// A small SQL catalog for the query compiler's helpers: a home with
// "sql/catalog/KQ_SCHEMA" and "sql/catalog/KQ_TABLES", and two accounts.
// Account one (schema S1, the current folder) has the tables T and U and a
// table named MY_T, the keywords the rewrite and the look-ups read and the
// list "SQL.KEYWORDS"; account two (schema S2) has T2 and the association
// table ORDERS_LINES of ORDERS, known to the process only through
// KQ_TABLES.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "hashed_file_builder.h"
#include "sica_support.h"
#include "velmora/dbclose.h"
#include "velmora/fileheader.h"
#include "velmora/query_catalog.h"

namespace velmora::test {

inline STR view_of(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}
// Takes a result: its text, the block freed.
inline std::string take(STR s) {
  std::string out(reinterpret_cast<const char *>(s.data), s.length > 0 ? s.length : 0);
  if (s.data != nullptr && s.length > 0) KQfree(s.data);
  return out;
}
// Field n of a record.
inline std::string field_n(const std::string &rec, int n) {
  std::size_t start = 0;
  for (int i = 1; i < n; ++i) {
    start = rec.find('\xFE', start);
    if (start == std::string::npos) return {};
    ++start;
  }
  return rec.substr(start, rec.find('\xFE', start) - start);
}
inline const std::string kTM = "\xFB";

using Items = std::vector<std::pair<std::string, std::string>>;

// A hashed file of records, made with the file writer.
inline void records_file(const std::string &path, const Items &items) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  RecordFileWriter w(path, HashedFileSpec{});
  for (const auto &[id, rec] : items)
    w.add(id, rec);
  w.write();
}

// Dictionary items.
inline std::string d_item(int pos, const std::string &single_multi = "S", const std::string &assoc = "",
                          const std::string &sqltype = "") {
  return "D\xFE" + std::to_string(pos) + "\xFE\xFE" + "NAME" + "\xFE" + "10L\xFE" + single_multi + "\xFE" + assoc +
         "\xFE" + sqltype;
}
inline const std::string kPhrase = "PH\xFE" "A B";

struct Catalog {
  std::string home, acct1, acct2;
  std::string path(const std::string &acct, const std::string &file) const { return acct + "/" + file; }
};

// Sets the VOC's schema name (header field 89) of the open VOC.
inline void set_schema(const std::string &name) {
  int offset = -1, size = -1, kind = 0;
  ASSERT_EQ(filehdr_get_offsize(&VOC, 89, &offset, &size, &kind), 0);
  std::string bytes(static_cast<std::size_t>(size), '\0');
  bytes.replace(0, name.size(), name);
  ASSERT_EQ(pwrite(VOC.fd_mf.mf_fd, bytes.data(), bytes.size(), offset), static_cast<ssize_t>(bytes.size()));
}

// Builds the catalog under the engine's home and makes account one the
// current folder with its VOC open and its schema name set.
inline Catalog make_catalog(const AttachedEngine &eng, const std::string &root) {
  Catalog c{eng.home().home(), root + "/ACCT1", root + "/ACCT2"};
  const Items t_dict = {{"A", d_item(1)},          {"C", d_item(2)},
                        {"TAGS", d_item(3, "M")},  {"QTY", d_item(4, "M", "LINES")},
                        {"P", kPhrase},            {"@ID", d_item(0)},
                        {"DATE", d_item(5)}};
  const Items u_dict = {{"C", d_item(1)}, {"B", d_item(2)}, {"@ID", d_item(0)}};
  records_file(c.path(c.acct1, "D_T"), t_dict);
  records_file(c.path(c.acct1, "T"), {});
  records_file(c.path(c.acct1, "D_U"), u_dict);
  records_file(c.path(c.acct1, "U"), {});
  records_file(c.path(c.acct1, "D_MY_T"), {{"P", kPhrase}});
  records_file(c.path(c.acct1, "MY_T"), {});
  records_file(c.path(c.acct2, "D_T2"), {{"P2", kPhrase}, {"X", d_item(1)}});
  records_file(c.path(c.acct2, "T2"), {});
  records_file(c.path(c.acct2, "D_ORDERS"), {{"QTY", d_item(1, "M", "LINES")}});
  records_file(c.path(c.acct2, "ORDERS"), {});
  auto fptr = [&](const std::string &f) { return "F\xFE" + c.path(c.acct1, f) + "\xFE" + c.path(c.acct1, "D_" + f); };
  records_file(c.path(c.acct1, "VOC"), {{"T", fptr("T")},
                                        {"U", fptr("U")},
                                        {"MY_T", fptr("MY_T")},
                                        {"FROM", "K\xFE" "66"},
                                        {"WHERE", "K\xFE" "506"},
                                        {";", "K\xFE" "500"},
                                        {"TRIM", "K\xFE" "551"},
                                        {"FOR", "K\xFE" "38"},
                                        {"ORDER", "K\xFE" "511"},
                                        {"EXPLAIN", "K\xFE" "535"},
                                        {"DATE", "K\xFE" "998"},
                                        {"SELECT", "V\xFESELECT"},
                                        {"LISTME", "PH\xFELIST T"},
                                        {"SQL.KEYWORDS", "PH\xFE" "DATE USER\xFE" "CURRENT"},
                                        {"X.USER", "F\xFE/elsewhere\xFE/elsewhere.dict"}});
  records_file(c.home + "/sql/catalog/KQ_SCHEMA", {{"S1", "SCHEMA"}, {"S2", "SCHEMA"}});
  auto table = [&](const std::string &kind, const std::string &base, const std::string &f) {
    return "T\xFE" + kind + "\xFE" + base + "\xFE\xFE\xFE" + c.path(c.acct2, f) + "\xFE" + c.path(c.acct2, "D_" + f);
  };
  records_file(c.home + "/sql/catalog/KQ_TABLES",
               {{"S2" + kTM + "T2", table("BASE", "T2", "T2")},
                {"S2" + kTM + "ORDERS_LINES", table("ASSOC", "ORDERS", "ORDERS")}});
  EXPECT_EQ(chdir(c.acct1.c_str()), 0);
  EXPECT_EQ(DBopenvoc(&VOC), 1);
  set_schema("S1");
  return c;
}

// A statement being compiled: its top block current, released at the end.
struct Statement {
  explicit Statement(int sql = 1) {
    Curstmt = Curqblock = NewQueryBlock(nullptr);
    SQLmode = sql;
  }
  ~Statement() {
    FreeStmtContext(Curstmt);
    Curstmt = Curqblock = nullptr;
    SQLmode = 0;
  }
  queryblock *top() const { return Curstmt; }
};

// A table reference of the current block to a table of account one.
inline tableref *table_ref(const Catalog &c, const std::string &file, const std::string &correlation = "") {
  const std::string rec = "F\xFE" + c.path(c.acct1, file) + "\xFE" + c.path(c.acct1, "D_" + file);
  fileref *f = FindOrAddFileRef(Curstmt, view_of(file), 0, view_of(rec));
  STR none{0, nullptr};
  LexCatalog.word = view_of(correlation);
  tableref *t = NewTableRef(f, nullptr, correlation.empty() ? 0 : 1, nullptr, 0, -1, none, nullptr, none);
  LexCatalog.word = none;
  return t;
}

} // namespace velmora::test
