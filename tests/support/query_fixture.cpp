// The query compiler's test account (query_fixture.h).
#include "query_fixture.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <utility>
#include <vector>

#include "hashed_file_builder.h"
#include "sica_table.h"
#include "velmora/dbclose.h"
#include "velmora/dbread.h"
#include "velmora/filecreate.h"
#include "velmora/le_coding.h"
#include "velmora/query_catalog.h"
#include "velmora/sica.h"
#include "velmora/sqlinfo.h"

namespace velmora::test {

namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Builds a small query account on disk and the compile state that goes with it. Text helpers join
// fields into records, which are written out as the CUST and ORDERS dictionaries, the CUST data
// and the VOC; ORDERS itself is made from a table definition built column by column. The calls go
// in order: make_query_fixture first, then a CompilingStatement, then open_table_ref, which
// registers its file in Curstmt. The state is process-wide (working directory, VOC, Curstmt,
// Curqblock, SQLmode), so tests sharing a process share it too.
const std::string FM = "\xFE";
const std::string VMs = "\xFD";

std::string rec(std::initializer_list<std::string> fields) {
  std::string out;
  // A flag rather than a test for empty output, so that an empty first field still gets its mark:
  // {"", "x"} gives a mark and then x.
  bool first = true;
  for (const std::string &f : fields) {
    if (!first) out += FM;
    out += f;
    first = false;
  }
  return out;
}

// An I-descriptor item with compiled code ("@ANS = 1": fields 16 and 19
// and the object area), so that the engine loads it without compiling it.
std::string compiled_itype(const std::string &item) {
  // The item must come with exactly six fields: the nine marks added for 7 to 15 then leave field
  // 15 open and empty, and the next mark starts field 16.
  std::string out = item;
  for (int f = 7; f <= 15; ++f)
    out += FM;
  // The literals are split after each \xFD because a hex escape takes in every hex digit that
  // follows it, so "\xFD1" would not be a mark and a 1.
  out += FM + std::string("0\xFD" "0\xFD" "1\xFD" "2\xFD" "0\xFD" "6\xFD" "20\xFD" "0");
  out += FM + std::string(FM) + FM + "2900493594\xFD" "17" + FM;
  // The length 20 is given because the object code holds zero bytes; without it the string would
  // end after its first byte.
  return out + std::string("\xF8\x00\x01\x00\x02\x00\x03\x00\x01\x00\x00\x00\x06\x00\x00\x00\x18\x00\x00\x00", 20);
}

void records_file(const std::string &path, const Items &items) {
  RecordFileWriter w(path, HashedFileSpec{});
  for (const auto &[id, r] : items)
    w.add(id, r);
  w.write();
}

// The conversion is the last parameter but the third field. d_item(6, "Since", "8R", "S", "",
// "D2/") gives D, 6, D2/, Since, 8R, S and an empty association.
std::string d_item(int pos, const std::string &heading, const std::string &fmt, const std::string &sm,
                   const std::string &assoc = "", const std::string &conv = "") {
  return rec({"D", std::to_string(pos), conv, heading, fmt, sm, assoc});
}

// The file layer reaches the open's SQL information through a weak
// reference, which alone does not bring it into a test program.
[[maybe_unused]] int (*const volatile g_sqlinfo)(fdesc *, int, int *, sqlfinfo **) = DBopen_sqlinfo;

// Adding a column yields a new record, so the caller must go on with the returned pointer: on
// success the old record is freed here, on failure it is handed back still valid and the test is
// marked failed.
SICA *added(SICA *rec, const sicacol &c) {
  SICA *next = DBadd_sica_column(rec, const_cast<sicacol *>(&c));
  EXPECT_EQ(SICA_RC(next), 1) << c.name;
  if (SICA_RC(next) != 1) return rec;
  KQfree(rec);
  return next;
}

// The SQL table ORDERS: its file, its definition stored with it.
void make_orders(const std::string &path) {
  // The default's kind sits in the column flags, shifted into place. QTY, the literal one, also
  // passes its default value "1" as the last argument.
  constexpr uint32_t kSystem = 2u << SICA_COL_DEFAULT_SHIFT, kLiteral = 3u << SICA_COL_DEFAULT_SHIFT;
  SICA *rec = DBcreate_sica(DBget_auth_id(), "S1", "ORDERS");
  ASSERT_EQ(SICA_RC(rec), 1);
  // Data columns take field positions 1, 2, ... in the order they are added.
  rec = added(rec, column("ID", SICA_COL_KEY | SICA_COL_NOTNULL, SQLT_CHAR, 10, "", "10L"));
  rec = added(rec, column("CUSTNO", 0, SQLT_INT, 0, "", "6R"));
  rec = added(rec, column("ODATE", kSystem, SQLT_DATE, 0, "D2-", "10R"));
  rec = added(rec, column("CLERK", kSystem, SQLT_VARCHAR, 20, "", "20T"));
  rec = added(rec, column("ITEM", SICA_COL_MULTI, SQLT_VARCHAR, 20, "", "20T", "BOUGHT"));
  rec = added(rec, column("QTY", SICA_COL_MULTI | kLiteral, SQLT_INT, 0, "", "5R", "BOUGHT", "1"));
  rec = added(rec, column("SEQ", kSystem, SQLT_NUMERIC, 6, "", "6R"));
  // Members are given by field position. ID is the key and takes none, so CUSTNO is 1, ODATE 2,
  // CLERK 3, ITEM 4 and QTY 5, hence "4 5". A column inserted before ITEM would shift these.
  sicaassoc bought{};
  bought.name = const_cast<char *>("BOUGHT");
  bought.members = const_cast<char *>("4 5");
  bought.codes = const_cast<char *>("11");
  SICA *with_assoc = DBadd_sica_assoc(rec, &bought);
  ASSERT_EQ(SICA_RC(with_assoc), 1);
  KQfree(rec);
  rec = with_assoc;
  make_sica_table(path, rec);
  KQfree(rec);
}

} // namespace

// Failures are recorded, not returned: an ASSERT in make_orders leaves only that function and the
// set-up goes on. Callers must check HasFailure before they use the account, as in_account does.
QueryFixture make_query_fixture(const std::string &root) {
  QueryFixture f{root, root + "/ACCT"};
  std::filesystem::create_directories(f.acct);
  // The phrases include cycles on purpose-built names: SELF contains itself, and PA leads to PB,
  // which leads back to PA. Code that expands phrases meets both a direct and an indirect loop
  // here.
  records_file(f.path("D_CUST"),
               {{"@ID", d_item(0, "Customer", "10L", "S")},
                {"NAME", d_item(1, "Name", "20T", "S")},
                {"CITY", d_item(2, "City", "15L", "S")},
                {"PHONES", d_item(3, "Phone", "12L", "M", "CONTACT")},
                {"KINDS", d_item(4, "Kind", "4L", "M", "CONTACT")},
                {"AGE", d_item(5, "Age", "3R", "S")},
                {"SINCE", d_item(6, "Since", "8R", "S", "", "D2/")},
                {"CONTACT", rec({"PH", "PHONES KINDS"})},
                {"VISITS", rec({"A", "007", "Visits", "C;3;4", "", "", "", "", "R", "6"})},
                {"SPENT", rec({"A", "8", "Spent", "D;07", "", "", "XMD2", "", "R", "9"})},
                {"TOTAL", compiled_itype(rec({"I", "AGE + _", "1", "Total", "6R", "S"}))},
                {"SHOW", rec({"PH", "NAME BY SINCE AGE"})},
                {"SELF", rec({"PH", "NAME SELF CITY"})},
                {"PA", rec({"PH", "NAME PB"})},
                {"PB", rec({"PH", "CITY PA"})},
                {"@INSERT", rec({"PH", "NAME CITY AGE"})}});
  // C1 has two values in each multivalued field; C2 has empty phones and kinds and ends at field
  // 6, so its fields 7 and 8 are absent.
  records_file(f.path("CUST"),
               {{"C1", rec({"ANN", "OSLO", "111" + VMs + "222", "H" + VMs + "W", "30", "18000", "3" + VMs + "4",
                            "1050" + VMs + "2000"})},
                {"C2", rec({"BO", "BERGEN", "", "", "41", "18500"})}});
  // These positions repeat the column order in make_orders (CUSTNO 1 to SEQ 6); change both
  // together.
  records_file(f.path("D_ORDERS"), {{"@ID", d_item(0, "Order", "10L", "S")},
                                    {"CUSTNO", d_item(1, "Customer", "6R", "S")},
                                    {"ODATE", d_item(2, "Date", "10R", "S", "", "D2-")},
                                    {"CLERK", d_item(3, "Clerk", "20T", "S")},
                                    {"ITEM", d_item(4, "Item", "20T", "M", "BOUGHT")},
                                    {"QTY", d_item(5, "Qty", "5R", "M", "BOUGHT")},
                                    {"SEQ", d_item(6, "Seq", "6R", "S")},
                                    {"BOUGHT", rec({"PH", "ITEM QTY"})}});
  make_orders(f.path("ORDERS"));
  auto pointer = [&](const std::string &file) { return rec({"F", f.path(file), f.path("D_" + file)}); };
  records_file(f.path("VOC"), {{"CUST", pointer("CUST")},
                               {"ORDERS", pointer("ORDERS")},
                               {"BY", rec({"K", "12"})},
                               {"ID.SUP", rec({"K", "18"})},
                               {"LIST", rec({"V", "LIST"})}});
  // DBopenvoc is given no path, so the process moves into the account before the VOC is opened.
  EXPECT_EQ(chdir(f.acct.c_str()), 0);
  EXPECT_EQ(DBopenvoc(&VOC), 1);
  return f;
}

// Guards must not be nested: an inner one replaces Curstmt and leaves it null at its end, so the
// outer block would be lost.
CompilingStatement::CompilingStatement(int sql, int kind) {
  Curstmt = Curqblock = NewQueryBlock(nullptr);
  Curstmt->header->kind = static_cast<int16_t>(kind);
  SQLmode = sql;
}

// Frees whatever Curstmt points to at this moment, and sets SQLmode to 0 rather than to its
// earlier value.
CompilingStatement::~CompilingStatement() {
  FreeStmtContext(Curstmt);
  Curstmt = Curqblock = nullptr;
  SQLmode = 0;
}

// Needs a current statement. Returns null when no table reference is made; when only the open
// fails, the reference is still returned, with the test marked failed and no descriptor attached
// here.
tableref *open_table_ref(const QueryFixture &f, const std::string &file, const std::string &unnest) {
  // The file pointer is composed here in the form of the VOC's F records, so this function does
  // not look the name up in the VOC.
  const std::string pointer = "F" + FM + f.path(file) + FM + f.path("D_" + file);
  STR name{static_cast<int32_t>(file.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(file.data()))};
  STR ptr{static_cast<int32_t>(pointer.size()),
          reinterpret_cast<unsigned char *>(const_cast<char *>(pointer.data()))};
  fileref *fr = FindOrAddFileRef(Curstmt, name, 0, ptr);
  STR none{0, nullptr};
  STR un{static_cast<int32_t>(unnest.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(unnest.data()))};
  tableref *t = NewTableRef(fr, nullptr, 0, nullptr, 0, -1, unnest.empty() ? none : un, nullptr, none);
  if (t == nullptr) return nullptr;
  auto *fd = static_cast<fdesc *>(KQcalloc(1, sizeof(fdesc)));
  const std::string path = f.path(file);
  char *p = static_cast<char *>(KQmalloc(path.size() + 1));
  std::memcpy(p, path.c_str(), path.size() + 1);
  int status = 0;
  if (DBopen(fd, p, &status, 0) != 1) {
    ADD_FAILURE() << "open " << path << " status " << status;
    KQfree(fd);
    return t;
  }
  // Attached only after a successful open, so the descriptor freed on the failure path is never
  // left in the reference.
  t->fd = fd;
  return t;
}

} // namespace velmora::test
