// The column delivery and the parameter conversion of the client call
// interface on handles made as the library's records (no server): a
// multivalued value delivered a value at a time, a value larger than its
// buffer in pieces, the SQL null value, multivalue arrays built and freed,
// multivalue parameters joined with the null character, the DBMS version
// text, and the export layer's own refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "qci_fixture.h"

namespace velmora::qci::test {
namespace {

// The value mark, byte 0xFD, which separates the values of a multivalued text.
const std::string kVM = "\xFD";
// The one-byte text that stands for the SQL null value, both in fetched values and in parameters
// sent.
const std::string kNull = "\x80";

// A plain character binding positioned on a fetched row's value, as
// SQLFetch leaves it before the delivery.
struct Column {
  // Starts zeroed, so a test that must prove nothing was written has to fill it with another byte
  // first.
  char buffer[32] = {};
  int64_t length = 0;
  Binding b;
  // The binding points at this object's own buffer and length, so a copied Column would still
  // deliver into the original. The size is passed separately from the real 32 bytes so that a case
  // can bind a smaller buffer; it must not exceed 32.
  Column(const std::string &value, int size) {
    b.ctype = QCI_C_CHAR;
    b.sqltype = QCI_SQL_VARCHAR;
    b.buffer = buffer;
    b.size = size;
    b.length = &length;
    b.bound = true;
    b.value = value;
    // Counts the values by their marks: A, B and C with two marks between them give 3.
    b.values = qci_dcount(static_cast<int32_t>(value.size()),
                          reinterpret_cast<const unsigned char *>(value.data()), 0xFD);
    // Nothing is delivered yet, so the values left equal the values there are. Later calls of
    // qci_put_column continue from the position kept in this binding.
    b.left = b.values;
  }
};

// The SQLSTATEs queued, in order, emptying the queue.
std::string states(DiagQueue &q) {
  std::string out;
  for (const DiagRecord &r : q)
    out += (out.empty() ? "" : " ") + r.sqlstate;
  // Emptied so that the next delivery is checked only against the states it queues itself.
  q.clear();
  return out;
}

// What one call of qci_put_column must leave behind: its return code, the buffer's text, the
// reported length, the queued states and whether the binding is used up.
struct Delivery {
  int rc;
  std::string text;
  int64_t length;
  std::string states;
  bool used_up;
};

// Calls qci_put_column repeatedly on one binding and checks every step, since the binding itself
// carries the position from call to call.
TEST(QciValueDelivery, APlainColumnGetsOneValueAtATimeAndLargeValuesInPieces) {
  struct Case {
    const char *name;
    std::string value;
    int size;
    std::vector<Delivery> deliveries;
  };
  // A return of 1 comes with IM981 when another value follows and with 01004 when the current
  // value was cut. A buffer of 4 takes three characters and the terminator, and the length tells
  // what was left before the piece: ABCDEFG gives ABC with 7, DEF with 4, G with 1. The empty
  // middle value returns 0 with no state although CD still follows, so there only used_up shows
  // that more is to come.
  const Case cases[] = {
      {"three values",
       "A" + kVM + "B" + kVM + "C",
       32,
       {{1, "A", 1, "IM981", false}, {1, "B", 1, "IM981", false}, {0, "C", 1, "", true}}},
      {"an empty middle value",
       "AB" + kVM + kVM + "CD",
       32,
       {{1, "AB", 2, "IM981", false}, {0, "", 0, "", false}, {0, "CD", 2, "", true}}},
      {"a value in pieces",
       "ABCDEFG",
       4,
       {{1, "ABC", 7, "01004", false}, {1, "DEF", 4, "01004", false}, {0, "G", 1, "", true}}},
      {"pieces, then the next value",
       "ABCDEFG" + kVM + "XY",
       4,
       {{1, "ABC", 7, "01004 IM981", false},
        {1, "DEF", 4, "01004 IM981", false},
        {1, "G", 1, "IM981", false},
        {0, "XY", 2, "", true}}},
      {"the SQL null value", kNull, 32, {{0, "", -1, "", true}}},
  };
  for (const Case &c : cases) {
    // New handles and a new column for each case, so neither diagnostics nor a delivery position
    // carry over.
    Handles h;
    Column col(c.value, c.size);
    for (size_t i = 0; i < c.deliveries.size(); ++i) {
      const Delivery &want = c.deliveries[i];
      const int rc = qci_put_column(h.stmt.get(), col.b);
      EXPECT_EQ(rc, want.rc) << c.name << " #" << i;
      // Read up to the terminator, so a short last piece such as G also proves that the rest of
      // DEF no longer shows.
      EXPECT_EQ(std::string(col.buffer), want.text) << c.name << " #" << i;
      EXPECT_EQ(col.length, want.length) << c.name << " #" << i;
      EXPECT_EQ(states(h.stmt->diags), want.states) << c.name << " #" << i;
      EXPECT_EQ(col.b.used_up, want.used_up) << c.name << " #" << i;
    }
  }
}

// A size of 0 leaves no room even for the terminator, so the delivery fails instead of truncating.
TEST(QciValueDelivery, ACharacterBufferOfNoBytesIsRefused) {
  Handles h;
  Column col("ABC", 0);
  // The column starts zeroed, and a stray terminator would go unseen there; the filler makes even
  // that one byte visible.
  std::memset(col.buffer, '#', sizeof col.buffer);
  EXPECT_EQ(qci_put_column(h.stmt.get(), col.b), -1);
  EXPECT_EQ(states(h.stmt->diags), "S1090");
  EXPECT_EQ(col.buffer[0], '#') << "nothing written";
}

// One delivery hands over all values at once in an array allocated by the library, which the
// caller releases with SQLFreeMem. The same binding is then reused for an empty value and for a
// failing conversion.
TEST(QciValueDelivery, AMultivalueBindingGetsAnArrayTheCallerFrees) {
  Handles h;
  Binding b;
  void *array = nullptr;
  b.kind = BindKind::Multivalue;
  b.ctype = QCI_C_CHAR;
  b.sqltype = QCI_SQL_VARCHAR;
  b.array_out = &array;
  // The null value sits in the middle to show that it keeps its own cell, marked by indicator -1,
  // and does not shift THREE out of the third.
  b.value = "ONE" + kVM + kNull + kVM + "THREE";
  ASSERT_EQ(qci_put_column(h.stmt.get(), b), 0);
  ASSERT_NE(array, nullptr);
  const auto *header = static_cast<const qci_array_header *>(array);
  EXPECT_EQ(header->count, 3);
  EXPECT_EQ(header->cells, 3);
  EXPECT_EQ(header->ctype, QCI_C_CHAR);
  const qci_cell *cells = QCI_MV_CELLS(array);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(cells[0].value.text.bytes)), "ONE");
  EXPECT_EQ(cells[1].indicator, -1);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(cells[2].value.text.bytes)), "THREE");
  EXPECT_EQ(SQLFreeMem(array), 0);

  // An empty value: no values, one zero cell.
  b.value.clear();
  ASSERT_EQ(qci_put_column(h.stmt.get(), b), 0);
  // Read again because the earlier array is freed and the second delivery has stored a new one.
  // Here count and cells differ, so a reader that wants the values must go by count.
  header = static_cast<const qci_array_header *>(array);
  EXPECT_EQ(header->count, 0);
  EXPECT_EQ(header->cells, 1);
  EXPECT_EQ(QCI_MV_CELLS(array)[0].indicator, 0);
  SQLFreeMem(array);

  // A cell that does not convert keeps indicator -2; the others convert.
  b.ctype = QCI_C_LONG;
  b.value = "7" + kVM + "x" + kVM + "9";
  // The call returns -1 and still hands over the array, so the caller has to free it after a
  // failure too.
  EXPECT_EQ(qci_put_column(h.stmt.get(), b), -1);
  cells = QCI_MV_CELLS(array);
  EXPECT_EQ(cells[0].value.i32, 7);
  EXPECT_EQ(cells[1].indicator, -2);
  EXPECT_EQ(cells[2].value.i32, 9);
  SQLFreeMem(array);
}

// Takes a text with subvalues apart and joins it again. The handles are of the Tarnis kind, since
// SQLBindMsCol refuses subvalue columns on a VELMORA connection.
TEST(QciValueDelivery, ASubvalueArrayChainsEachValuesSubvalues) {
  Handles h(ConnKind::Tarnis);
  int rc = 0;
  // Byte 0xFC separates subvalues, so the text holds A and B in the first value and C in the
  // second. The literal is split after the escape because B is a hexadecimal digit and would
  // otherwise be read as part of it.
  void *array = qci_ms_array(h.stmt.get(), QCI_C_CHAR, QCI_SQL_VARCHAR,
                             "A\xFC"
                             "B" +
                                 kVM + "C",
                             &rc);
  ASSERT_NE(array, nullptr);
  EXPECT_EQ(rc, 0);
  // One pointer for each value, each the head of a linked chain of that value's subvalues; a null
  // next ends the chain.
  qci_sub_cell **values = QCI_MS_VALUES(array);
  ASSERT_NE(values[0], nullptr);
  ASSERT_NE(values[0]->next, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(values[0]->next->cell.value.text.bytes)), "B");
  EXPECT_EQ(values[0]->next->next, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(values[1]->cell.value.text.bytes)), "C");
  std::string joined;
  // Joining must give back the very bytes the array was built from, both kinds of mark included.
  ASSERT_EQ(qci_join_ms(h.stmt.get(), array, joined), 0);
  EXPECT_EQ(joined, "A\xFC"
                    "B" +
                        kVM + "C");
  free_ms_array(array);
}

TEST(QciParameters, AMultivalueParameterSendsTheNullCharacterForANullCell) {
  Handles h;
  // Zeroed storage, so the cells that hold text keep indicator 0 and only the null cell needs its
  // indicator set.
  unsigned char array[QCI_MV_ARRAY_BYTES(3)] = {};
  auto *header = reinterpret_cast<qci_array_header *>(array);
  header->count = header->cells = 3;
  header->ctype = QCI_C_CHAR;
  header->sqltype = QCI_SQL_VARCHAR;
  qci_cell *cells = QCI_MV_CELLS(array);
  // The null pointer picks the cell that is to be sent as SQL null.
  const char *texts[] = {"value 1", nullptr, "value 3"};
  for (int i = 0; i < 3; ++i) {
    if (!texts[i]) {
      cells[i].indicator = -1;
      continue;
    }
    cells[i].value.text.length = static_cast<int32_t>(std::strlen(texts[i]));
    // The cell only points at the text, which must therefore outlive the conversion below.
    cells[i].value.text.bytes = reinterpret_cast<unsigned char *>(const_cast<char *>(texts[i]));
  }
  ASSERT_EQ(SQLBindMvParameter(h.stmt.get(), 1, array), 0);
  Binding &p = h.stmt->params.at(1);
  ASSERT_EQ(qci_get_param(h.stmt.get(), p), 0);
  EXPECT_EQ(p.send, "value 1" + kVM + kNull + kVM + "value 3");
}

// With two parameter rows, the bound pointer leads to a list of array pointers, one for each row,
// and current_param_row selects the one to convert.
TEST(QciParameters, WithParameterArraysEachRowHasItsOwnArray) {
  Handles h;
  ASSERT_EQ(SQLParamOptions(h.stmt.get(), 2, nullptr), 0);
  unsigned char first[QCI_MV_ARRAY_BYTES(2)] = {}, second[QCI_MV_ARRAY_BYTES(1)] = {};
  const char *texts[] = {"a", "b", "c"};
  // Sets each length to 1, so it serves one-character texts only.
  auto fill = [](unsigned char *array, const char **values, int n) {
    auto *header = reinterpret_cast<qci_array_header *>(array);
    header->count = header->cells = static_cast<uint16_t>(n);
    header->ctype = QCI_C_CHAR;
    header->sqltype = QCI_SQL_VARCHAR;
    for (int i = 0; i < n; ++i) {
      QCI_MV_CELLS(array)[i].value.text.length = 1;
      QCI_MV_CELLS(array)
      [i].value.text.bytes = reinterpret_cast<unsigned char *>(const_cast<char *>(values[i]));
    }
  };
  fill(first, texts, 2);
  fill(second, texts + 2, 1);
  void *rows[] = {first, second};
  ASSERT_EQ(SQLBindMvParameter(h.stmt.get(), 1, rows), 0);
  Binding &p = h.stmt->params.at(1);
  h.stmt->current_param_row = 0;
  ASSERT_EQ(qci_get_param(h.stmt.get(), p), 0);
  EXPECT_EQ(p.send, "a" + kVM + "b");
  // The second row's text replaces the first's in send; it is not appended to a and b.
  h.stmt->current_param_row = 1;
  ASSERT_EQ(qci_get_param(h.stmt.get(), p), 0);
  EXPECT_EQ(p.send, "c");
}

// The buffer and length are read at each qci_get_param, not at binding, so the test changes them
// between calls without binding again.
TEST(QciParameters, APlainParameterIsReadByItsLengthOrSentAsNull) {
  Handles h;
  char text[8] = "abc";
  int64_t length = QCI_NULL_DATA;
  ASSERT_EQ(
      SQLBindParameter(h.stmt.get(), 1, 1, QCI_C_CHAR, QCI_SQL_VARCHAR, 0, 0, text, sizeof text, &length), 0);
  Binding &p = h.stmt->params.at(1);
  // A length of -1 with a buffer that starts with a non-zero byte is a value.
  ASSERT_EQ(qci_get_param(h.stmt.get(), p), 0);
  EXPECT_EQ(p.send, "abc");
  // With the length still -1, a first byte of zero now turns the parameter into SQL null.
  text[0] = 0;
  ASSERT_EQ(qci_get_param(h.stmt.get(), p), 0);
  EXPECT_EQ(p.send, kNull);
  std::strcpy(text, "abcdef");
  // A real length overrides the terminator: two bytes of abcdef are sent.
  length = 2;
  ASSERT_EQ(qci_get_param(h.stmt.get(), p), 0);
  EXPECT_EQ(p.send, "ab");
}

// Each case makes one call on fresh handles and names the return code and first diagnostic
// expected. A few accepted calls stand among the refusals to show where the checks stop.
TEST(QciExportRefusals, TheExportLayerChecksArgumentsBeforeTheCore) {
  struct Case {
    const char *name;
    std::function<int(Handles &)> call;
    int rc;
    std::string diag;
  };
  char buffer[16];
  int64_t length = 0;
  const Case cases[] = {
      {"free option 0", [](Handles &h) { return SQLFreeStmt(h.stmt.get(), 0); }, -1, "S1092/ODB930033"},
      {"transact type 0", [](Handles &h) { return SQLTransact(nullptr, h.conn.get(), 0); }, -1,
       "S1012/ODB930015"},
      {"transact commit, no transaction", [](Handles &h) { return SQLTransact(nullptr, h.conn.get(), 1); }, 0,
       ""},
      {"bind parameter precision 10",
       [&](Handles &h) {
         // The precision is what is refused here: the same types with precision 0 bind without
         // error further down.
         return SQLBindParameter(h.stmt.get(), 1, 1, QCI_C_CHAR, QCI_SQL_CHAR, 10, 0, buffer, 16, &length);
       },
       -1, "S1093/ODB930031"},
      {"bind parameter output without length",
       [&](Handles &h) {
         return SQLBindParameter(h.stmt.get(), 1, 4, QCI_C_CHAR, QCI_SQL_CHAR, 0, 0, buffer, 16, nullptr);
       },
       -1, "S1093/ODB930031"},
      {"bind parameter SQL type 11",
       [&](Handles &h) {
         // Here 11 stands in the SQL type's place; the next case puts it in the C type's place and
         // gets the same diagnostic.
         return SQLBindParameter(h.stmt.get(), 1, 1, QCI_C_CHAR, 11, 0, 0, buffer, 16, &length);
       },
       -1, "S1003/ODB930028"},
      {"bind column C type 11",
       [&](Handles &h) { return SQLBindCol(h.stmt.get(), 1, 11, buffer, 16, &length); }, -1,
       "S1003/ODB930028"},
      {"bind column negative size",
       [&](Handles &h) { return SQLBindCol(h.stmt.get(), 1, QCI_C_CHAR, buffer, -1, &length); }, -1,
       "S1090/ODB930004"},
      {"sub-value column on VELMORA",
       [](Handles &h) {
         void *a = nullptr;
         return SQLBindMsCol(h.stmt.get(), 1, QCI_C_CHAR, &a);
       },
       -1, "S1C00/ODB930072"},
      {"get data not positioned",
       [&](Handles &h) { return SQLGetData(h.stmt.get(), 1, QCI_C_CHAR, buffer, 16, &length); }, -1,
       "S1010/ODB930011"},
      {"fetch in state 1", [](Handles &h) { return SQLFetch(h.stmt.get()); }, -1, "S1010/ODB930011"},
      {"prepare length 0",
       [](Handles &h) { return SQLPrepare(h.stmt.get(), reinterpret_cast<const unsigned char *>("X"), 0); },
       -1, "S1090/ODB930073"},
      {"cursor name of 19",
       [](Handles &h) {
         return SQLSetCursorName(h.stmt.get(), reinterpret_cast<const unsigned char *>("ABCDEFGHIJKLMNOPQRS"),
                                 19);
       },
       -1, "34000/ODB930024"},
      {"get cursor name without one",
       [&](Handles &h) {
         int16_t n = 0;
         return SQLGetCursorName(h.stmt.get(), reinterpret_cast<unsigned char *>(buffer), 16, &n);
       },
       -1, "S1015/ODB930026"},
      {"option 1026 text y",
       [](Handles &h) { return SQLSetConnectOption(h.conn.get(), 1026, reinterpret_cast<uintptr_t>("yes")); },
       -1, "S1009/ODB930036"},
      {"option 1026 text false",
       [](Handles &h) {
         // The option's value is an integer wide enough for a pointer, which is how a text is
         // passed. This one is accepted, while yes is refused.
         return SQLSetConnectOption(h.conn.get(), 1026, reinterpret_cast<uintptr_t>("false"));
       },
       0, ""},
      {"option 102 on VELMORA", [](Handles &h) { return SQLSetConnectOption(h.conn.get(), 102, 1); }, -1,
       "S1009/ODB930036"},
      {"functions 0",
       [](Handles &h) {
         uint16_t f = 0;
         return SQLGetFunctions(h.conn.get(), 0, &f);
       },
       -1, "S1095/ODB930069"},
      {"info 16",
       [&](Handles &h) {
         int16_t n = 0;
         return SQLGetInfo(h.conn.get(), 16, buffer, 16, &n);
       },
       -1, "S1C00/ODB930072"},
  };
  for (const Case &c : cases) {
    Handles h;
    EXPECT_EQ(c.call(h), c.rc) << c.name;
    // A refusal may be queued on the statement or on the connection, so the statement's queue is
    // taken when it has entries and the connection's otherwise. The environment's queue is not
    // looked at.
    const DiagQueue &q = !h.stmt->diags.empty() ? h.stmt->diags : h.conn->diags;
    EXPECT_EQ(first_diag(q), c.diag) << c.name;
  }
  // A refused binding leaves the column or parameter unbound.
  Handles h;
  // Bound properly first, so that the count of 0 after the refused call shows the earlier binding
  // was removed, not merely left unreplaced.
  ASSERT_EQ(SQLBindCol(h.stmt.get(), 1, QCI_C_CHAR, buffer, 16, &length), 0);
  EXPECT_EQ(SQLBindCol(h.stmt.get(), 1, 11, buffer, 16, &length), -1);
  EXPECT_EQ(h.stmt->bound_columns.count(1), 0u);
  ASSERT_EQ(SQLBindParameter(h.stmt.get(), 1, 1, QCI_C_CHAR, QCI_SQL_CHAR, 0, 0, buffer, 16, &length), 0);
  EXPECT_EQ(SQLBindParameter(h.stmt.get(), 1, 1, QCI_C_CHAR, QCI_SQL_CHAR, 10, 0, buffer, 16, &length), -1);
  EXPECT_EQ(h.stmt->params.count(1), 0u);
}

TEST(QciInformation, VersionTextAndAShortBuffer) {
  Handles h;
  // The expected text splits the number as 9 thousands, 3 hundreds and a rest of 20, giving
  // 09.03.0020; 10300 gives 10, 3 and 0 in the same way.
  h.conn->server_version = 9320;
  char text[16];
  int16_t length = 0;
  ASSERT_EQ(SQLGetInfo(h.conn.get(), 18, text, sizeof text, &length), 0);
  EXPECT_EQ(std::string(text), "09.03.0020");
  EXPECT_EQ(length, 10);
  h.conn->server_version = 10300;
  ASSERT_EQ(SQLGetInfo(h.conn.get(), 18, text, sizeof text, &length), 0);
  EXPECT_EQ(std::string(text), "10.03.0000");
  // Text answers never go past the buffer: "procedure" into 5 bytes.
  std::memset(text, '#', sizeof text);
  // Five bytes hold four letters and the terminator. The length reports the 4 delivered, not the 9
  // of the whole word, unlike a column delivery, which reports what was left.
  EXPECT_EQ(SQLGetInfo(h.conn.get(), 40, text, 5, &length), 1);
  // Built with an explicit size so that the terminator itself is compared.
  EXPECT_EQ(std::string(text, 5), std::string("proc") + '\0');
  EXPECT_EQ(text[5], '#');
  EXPECT_EQ(length, 4);
  EXPECT_EQ(first_diag(h.conn->diags), "01004/ODB930012");
  // Starts at a value that neither answer uses, so an output left untouched would fail the check.
  uint16_t f = 9;
  ASSERT_EQ(SQLGetFunctions(h.conn.get(), 64, &f), 0);
  EXPECT_EQ(f, 1);
  // The same function number is answered with 0 on this kind of connection, so the answer depends
  // on the connection's kind.
  Handles tarnis(ConnKind::Tarnis);
  ASSERT_EQ(SQLGetFunctions(tarnis.conn.get(), 64, &f), 0);
  EXPECT_EQ(f, 0);
}

} // namespace
} // namespace velmora::qci::test
