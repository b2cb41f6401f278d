// The listing of a SQL table descriptor on the terminal channel: the
// compact form of the edit table's record against its golden text, and the
// verbose listing's lines that the codes choose (key separator, permission
// column lists, named NOT NULL constraints, views, the trigger view).
#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "folder_hold_store.h"
#include "sica_support.h"
#include "temp_dir.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"

using namespace velmora::test;
using velmora::store_le32;

namespace {

// What DBprint_sica prints, in a process of its own: the compact form on
// the terminal channel (standard output a file), the verbose listing, whose
// heading pages its output, on print unit 1 made a hold-file unit (its file
// "&HOLD&/P#0001" in the current folder, the hold file of the tests). Line ends as "\n".
std::string listing(const SICA *rec, bool verbose, int datafile = 0) {
  TempDir dir("velmora-listing");
  const std::string out = verbose ? dir.str() + "/&HOLD&/P#0001" : dir.str() + "/out";
  const int rc = run_in_child([&] {
    if (::chdir(dir.str().c_str()) != 0) return 2;
    const int fd = ::open((dir.str() + "/out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, 1) < 0) return 2;
    ::close(fd);
    velmora::pp_set(PPS_INTERACTIVE, 0);
    velmora::set_hold_store(FolderHoldStore::store());
    Pinit();
    int channel = 0;
    if (verbose) {
      vdesc hold{};
      hold.type = VD_INTEGER;
      hold.w0.ival = 3;
      int status = -1;
      if (Psetpu(1, 1, &hold, &status) != 0 || status != 0) return 3;
      channel = 2;
    }
    DataFileSica = datafile;
    DBprint_sica(rec, channel, "ORDER_LINES", verbose ? 1 : 0);
    std::fflush(stdout);
    Pfin();
    std::fflush(stdout);
    return 0;
  });
  EXPECT_EQ(rc, 0);
  std::string text = TempDir::read(out);
  std::string plain;
  for (char c : text)
    if (c != '\r') plain += c;
  return plain;
}

bool has_line(const std::string &text, const std::string &line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

// Replaces the marks of a golden text's notation: ']' a value mark, '\\' a
// subvalue mark.
std::string marks(std::string s) {
  for (char &c : s)
    c = c == ']' ? '\xFD' : c == '\\' ? '\xFC' : c;
  return s;
}

TEST(SicaListing, TheCompactFormOfTheEditTable) {
  Sica rec = edited_record();
  rec.seal();
  const std::string sum = std::to_string(DBcsumSICA(rec.get(), rec.size()));
  const std::string size = std::to_string(rec.size());
  const std::string want = marks("ORDER_LINES]S1]" + sum + "]" + sum + "]" + size +
                                 "]5\n"
                                 "3]3]1]1]2]1]0]1\n"
                                 "ID]0]1]0]1]0]0]0]1]0]2]10]]10L]]\n"
                                 "NAME]1]0]0]1]0]0]0]0]0]6]30]]30T]]\n"
                                 "QTY]2]0]1]0]0]0]0]0]3]0]0]MD0]5R]0]LINES\n"
                                 "PRICE]3]0]1]0]0]0]0]0]0]7]9]MD2]9R]]LINES\n"
                                 "CK_QTY]QTY >= 0]6\n"
                                 "1]FK_ORDER]ORDERS]S1]PK]2]0\n"
                                 "Name: UQ_NAME\n"
                                 "  Column :         NAME\n"
                                 "LINES]IN_COL_BY]QTY]AL]YES\n"
                                 "-1]1]0]0]0]0]0]0]0]0]0]0]0]]]]\n"
                                 "1001]1]0]0]1]0]0]0]0]0]1]0]0]30001\\2]]30001\\2]\n");
  EXPECT_EQ(listing(rec.get(), false), want);
}

TEST(SicaListing, NoRecordPrintsOneMessage) {
  EXPECT_EQ(listing(nullptr, false), "The file has no SQL table definition\n");
}

TEST(SicaListing, TheVerboseListingNamesTheCodes) {
  Sica rec = edited_record();
  // The key separator '*' in a base table's options, laid in by hand.
  Bytes b = rec.bytes();
  const std::int32_t topt = i32(b.data(), 192);
  const Bytes options = {0, 0, 0, 0, '*', 0, 0, 0};
  b.insert(b.begin() + topt, options.begin(), options.end());
  store_le32(b.data() + 120, static_cast<std::uint32_t>(b.size()));
  store_le32(b.data() + 196, 8);
  store_le32(b.data() + 204, static_cast<std::uint32_t>(topt + 8));
  store_le32(b.data() + 212, static_cast<std::uint32_t>(topt + 8));
  auto *raw = static_cast<SICA *>(KQmalloc(b.size()));
  std::memcpy(raw, b.data(), b.size());
  rec.reset(raw);
  const std::string text = listing(rec.get(), true);
  for (const char *line : {
           "Table ORDER_LINES",
           "Key parts:           1, joined by *",
           "Column NAME",
           "  NOT NULL:          constraint NN_NAME Yes",
           "  Default:           Literal",
           "  SQL type:          DECIMAL",
           "  Precision:         9",
           "Referenced by foreign key FK_ORDER",
           "  From table:        ORDERS in schema S1",
           "  Referenced key:    primary key",
           "  Referenced column : ID",
           "  On delete:         SET NULL",
           "  Key member:        QTY",
           "  Order:             by QTY AL",
           "Permissions of user 1001",
           "    key parts 1;    columns 2",
           "  On delete of a referenced row:",
           "    SET NULL",
           "Trigger TR_DEL",
           "  AFTER DELETE",
           "  BEFORE INSERT",
       })
    EXPECT_TRUE(has_line(text, line)) << "missing: " << line << "\n" << text;
  EXPECT_FALSE(has_line(text, "Key parts:           1")) << "the separator form replaces it";
}

TEST(SicaListing, ATableWithoutOptionsShowsOnlyItsTriggersWhenAsked) {
  Sica rec = edited_record();
  const std::string text = listing(rec.get(), true, 1);
  EXPECT_TRUE(has_line(text, "Triggers of ORDER_LINES")) << text;
  EXPECT_TRUE(has_line(text, "Trigger TR_INS")) << text;
  EXPECT_TRUE(has_line(text, "  On delete of a referenced row:")) << text;
  EXPECT_FALSE(has_line(text, "Column NAME")) << text;
}

TEST(SicaListing, AViewWithOnlyItsQuery) {
  Sica rec(DBcreate_sica(-99, "S1", "V1"));
  const std::string query = "SELECT A FROM T";
  Bytes options(4, 0);
  options.insert(options.end(), query.begin(), query.end());
  options.push_back(0);
  while (options.size() % 4 != 0)
    options.push_back(0);
  Bytes b = rec.bytes();
  b.insert(b.begin() + 216, options.begin(), options.end());
  const auto n = static_cast<std::uint32_t>(options.size());
  store_le32(b.data() + 120, 220 + n);
  store_le32(b.data() + 196, n);
  store_le32(b.data() + 204, 216 + n);
  store_le32(b.data() + 212, 216 + n);
  auto *raw = static_cast<SICA *>(KQmalloc(b.size()));
  std::memcpy(raw, b.data(), b.size());
  rec.reset(raw);
  const std::string compact = listing(rec.get(), false);
  EXPECT_NE(compact.find(marks("\nSELECT A FROM T]]]]]\n")), std::string::npos) << compact;
  const std::string verbose = listing(rec.get(), true);
  EXPECT_TRUE(has_line(verbose, "View V1")) << verbose;
  EXPECT_TRUE(has_line(verbose, "  Query:             SELECT A FROM T")) << verbose;
  EXPECT_TRUE(has_line(verbose, "  Check option:      No")) << verbose;
}

} // namespace
