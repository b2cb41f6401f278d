// The RPC client statements through the transport library to the tests'
// loopback server, which answers ECHO with the call's arguments: connect and
// disconnect with their STATUS(), results spread over the result matrix and
// its overflow element, the argument-count checks, and a closed connection
// forgotten by the remote-file connection table.
#include "machine_fixture.h"
#include "rpc_loopback.h"

#include "velmora/kqrpc.h"
#include "velmora/netconn.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace velmora::test;
using A = ObjectAssembler;

extern "C" {
extern int32_t STATUS;
}

namespace {

vdesc text_value(const std::string &s) {
  vdesc v{};
  str_store(STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))},
            &v, 0);
  return v;
}

vdesc int_of(int32_t n) {
  vdesc v{};
  v.type = VD_INTEGER;
  v.w0.ival = n;
  return v;
}

std::string text_of(const vdesc &v) {
  if (v.type == VD_INTEGER) return "i" + std::to_string(v.w0.ival);
  if (v.type == VD_DOUBLE) return "d" + std::to_string(v.w0.dval);
  if (v.type != VD_STRING) return "<type " + std::to_string(v.type) + ">";
  return std::string(reinterpret_cast<const char *>(v.w1.data), static_cast<size_t>(v.w0.len));
}

// A matrix value over elements the test owns: a dimensioned matrix has
// element 0 before its rows, a file matrix none.
struct Matrix {
  std::vector<vdesc> elems;
  vdesc value{};
  Matrix(unsigned char type, int32_t rows, int32_t cols)
      : elems(static_cast<size_t>(rows * cols + (type == VD_MATRIX ? 1 : 0))) {
    value.type = type;
    value.w0.rows = rows;
    value.w1.cols = cols;
    value.w2.elems = elems.data();
  }
  ~Matrix() {
    for (vdesc &e : elems)
      rel_var(&e);
  }
  vdesc &at(int32_t row, int32_t col) {
    const size_t first = value.type == VD_MATRIX ? 1 : 0;
    return elems[first + static_cast<size_t>((row - 1) * value.w1.cols + col - 1)];
  }
};

// CONNECT, CALL and DISCONNECT as three programs over shared variables.
A connect_program() {
  A a;
  auto host = a.arg(), service = a.arg(), result = a.arg();
  a.op(OP_RPCCONNECT, {A::in(host), A::in(service), A::in(result)});
  a.op(OP_RETURN);
  return a;
}
A call_program() {
  A a;
  auto h = a.arg(), n = a.arg(), args = a.arg(), count = a.arg(), results = a.arg(), result = a.arg();
  a.op(OP_RPCCALL, {A::in(h), A::in(a.const_string("ECHO")), A::in(n), A::in(args), A::in(count),
                    A::in(results), A::in(result)});
  a.op(OP_RETURN);
  return a;
}
A disconnect_program() {
  A a;
  auto h = a.arg(), result = a.arg();
  a.op(OP_RPCDISCONNECT, {A::in(h), A::in(result)});
  a.op(OP_RETURN);
  return a;
}

class RpcTest : public MachineTest {
protected:
  RpcLoopbackServer server_;
  int32_t connect(const std::string &host) {
    vdesc h = text_value(host), s = text_value("echo"), result{};
    EXPECT_EQ(run_program("CONNECT", connect_program(), {&h, &s, &result}), 0);
    rel_var(&h);
    rel_var(&s);
    return result.w0.ival;
  }
  // 0 or the fatal error; count and result as the call left them.
  int call(int32_t handle, int32_t n, vdesc &args, vdesc &results, vdesc &count, vdesc &result) {
    vdesc h = int_of(handle), vn = int_of(n);
    return run_program("CALL", call_program(), {&h, &vn, &args, &count, &results, &result});
  }
  int32_t disconnect(int32_t handle) {
    vdesc h = int_of(handle), result{};
    EXPECT_EQ(run_program("DISCONNECT", disconnect_program(), {&h, &result}), 0);
    return result.w0.ival;
  }
};

} // namespace

TEST_F(RpcTest, ConnectCallAndDisconnectThroughTheLoopback) {
  STATUS = 7;
  EXPECT_EQ(connect(""), 0);
  EXPECT_NE(STATUS, 0) << "a failed connect leaves the library's status";
  const int32_t handle = connect(server_.host());
  ASSERT_GT(handle, 0);
  EXPECT_EQ(STATUS, 0);

  // Three arguments (an integer, a number, a text) into two data rows: the
  // third goes to the overflow element, element 0.
  Matrix a(VD_MATRIX, 4, 2), r(VD_MATRIX, 2, 3);
  a.at(1, 1) = int_of(42), a.at(1, 2) = int_of(KQRPC_INTEGER);
  a.at(2, 1) = text_value("2.5"), a.at(2, 2) = int_of(KQRPC_DOUBLE);
  a.at(3, 1) = text_value("abc"), a.at(3, 2) = int_of(KQRPC_STRING);
  r.at(2, 3) = text_value("old");
  vdesc count{}, result{};
  EXPECT_EQ(call(handle, 3, a.value, r.value, count, result), 0);
  EXPECT_EQ(result.w0.ival, 1);
  EXPECT_EQ(count.w0.ival, 3);
  EXPECT_EQ(STATUS, 0);
  const char *want[][3] = {{"i42", "i0", ""}, {"d2.500000", "i1", ""}};
  for (int row = 1; row <= 2; ++row)
    for (int col = 1; col <= 3; ++col)
      EXPECT_EQ(text_of(r.at(row, col)), want[row - 1][col - 1]) << row << "," << col;
  EXPECT_EQ(text_of(r.elems[0]), "\xFE" "abc\xFD" "2");

  // No arguments: every data row and the overflow element are emptied.
  EXPECT_EQ(call(handle, 0, a.value, r.value, count, result), 0);
  EXPECT_EQ(count.w0.ival, 0);
  EXPECT_EQ(text_of(r.at(1, 1)), "");
  EXPECT_EQ(text_of(r.elems[0]), "");

  // Closing forgets the handle in the remote-file connection table.
  netconn &entry = netconns[5];
  entry.in_use = 1;
  entry.handle = handle;
  EXPECT_EQ(disconnect(handle), 1);
  EXPECT_EQ(STATUS, 0);
  EXPECT_EQ(entry.handle, -1);
  entry = netconn{};
  EXPECT_EQ(disconnect(handle), 0);
  EXPECT_EQ(STATUS, KQRPC_BAD_CONNECTION);
  // A call on the closed connection: result 0, the matrix still cleared.
  r.at(1, 1) = int_of(9);
  EXPECT_EQ(call(handle, 1, a.value, r.value, count, result), 0);
  EXPECT_EQ(result.w0.ival, 0);
  EXPECT_EQ(STATUS, KQRPC_BAD_CONNECTION);
  EXPECT_EQ(text_of(r.at(1, 1)), "");
}

TEST_F(RpcTest, ArgumentCountsBeyondTheMatrixOrTheLibraryAreRefused) {
  const int32_t handle = connect(server_.host());
  ASSERT_GT(handle, 0);
  const struct {
    unsigned char type;
    int32_t rows, n;
    int fatal;
  } rows[] = {{VD_MATRIX, 5, 5, KQMSG_OUT_OF_RANGE}, {VD_MATRIX, 5, 4, 0}, {VD_FILEMATRIX, 5, 5, 0},
              {VD_FILEMATRIX, 2049, 2049, KQMSG_OUT_OF_RANGE}};
  for (const auto &row : rows) {
    Matrix a(row.type, row.rows, 2), r(VD_MATRIX, 1, 2);
    for (int32_t i = 1; i <= row.rows; ++i) {
      a.at(i, 1) = int_of(i);
      // An argument beyond the library's reach has a kind no record has,
      // so a record built for it would be fatal 40022 instead.
      a.at(i, 2) = int_of(i <= KQRPC_MAXARGS ? KQRPC_INTEGER : 9);
    }
    vdesc count{}, result{};
    EXPECT_EQ(call(handle, row.n, a.value, r.value, count, result), row.fatal) << row.rows << "," << row.n;
    if (row.fatal == 0) {
      EXPECT_EQ(count.w0.ival, row.n) << row.rows;
    }
    reset_machine();
  }
  EXPECT_EQ(disconnect(handle), 1);
}
