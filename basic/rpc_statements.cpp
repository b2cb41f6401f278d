// The RPC client statements: rpcconnect, rpccall and rpcdisconnect over the
// RPC transport library (include/velmora/kqrpc.h). rpccall builds the
// library's argument records from the rows of an argument matrix (column 1
// the value, column 2 its kind) and spreads the reply over a result matrix:
// one result per data row (value, type, the other columns emptied), the
// rest into the matrix's overflow element, each as a field mark, the value,
// a value mark and its type. Failures of the library are a status in
// STATUS() and a result of 0, never an error of the program.
#include <string>
#include <vector>

#include "outward_statements.h"
#include "string_frame.h"
#include "velmora/kqrpc.h"
#include "velmora/netconn.h"
#include "velmora/strtext.h"

extern "C" {
extern int32_t STATUS;
}

namespace velmora::basic {

namespace {

constexpr unsigned char kFieldMark = 0xFE, kValueMark = 0xFD;
constexpr int32_t kMinColumns = 2;

// A text operand as an owned string; the SQL null is fatal 40022.
bool text_of(vdesc *v, std::string &out) {
  StringOperand s;
  if (!s.load(v)) return false;
  if (s.null()) {
    fatal(KQMSG_BAD_TYPE);
    return false;
  }
  out.assign(s.view());
  return true;
}

bool is_matrix(const vdesc *m) {
  return m->type == VD_MATRIX || m->type == VD_FILEMATRIX;
}

// Connections of the remote-file table that hold the RPC connection lose it.
void forget_connection(int32_t handle) {
  for (netconn &c : netconns)
    if (c.in_use && c.handle == handle) c.handle = -1;
}

// The argument records of rows 1 to n of A; texts made for them are kept
// in texts until the call is over.
bool build_arguments(vdesc *a, int32_t n, std::vector<kqrpc_arg> &args, std::vector<std::string> &texts) {
  args.assign(static_cast<size_t>(n), kqrpc_arg{});
  texts.assign(static_cast<size_t>(n), std::string());
  for (int32_t i = 1; i <= n; ++i) {
    vdesc *kind_v = element_address(a, i, 2);
    if (!kind_v) return false;
    const int32_t kind = int_value(kind_v);
    if (error_deferred()) return false;
    vdesc *v = element_address(a, i, 1);
    if (!v) return false;
    if (v->type == VD_SQLNULL) {
      fatal(KQMSG_BAD_TYPE);
      return false;
    }
    kqrpc_arg &r = args[static_cast<size_t>(i - 1)];
    std::string &t = texts[static_cast<size_t>(i - 1)];
    r.type = kind;
    r.length = 1;
    switch (kind) {
    case KQRPC_INTEGER:
      r.value.i = int_value(v);
      break;
    case KQRPC_DOUBLE:
      r.value.d = numeric(v).as_double();
      break;
    case KQRPC_STRING:
    case KQRPC_BLOCK:
      if (!text_of(v, t)) return false;
      r.length = static_cast<int32_t>(t.size());
      if (kind == KQRPC_STRING) {
        r.value.text = t.data();
      } else {
        r.value.block.count = r.length;
        r.value.block.data = reinterpret_cast<unsigned char *>(t.data());
      }
      break;
    default:
      fatal(KQMSG_BAD_TYPE);
      return false;
    }
    if (error_deferred()) return false;
  }
  return true;
}

// A result's value into an element, and its text for the overflow element.
bool store_result(const kqrpc_arg &r, vdesc *target, std::string *text) {
  vdesc value{};
  switch (r.type) {
  case KQRPC_INTEGER:
    store_int(&value, r.value.i);
    break;
  case KQRPC_DOUBLE:
    store_double(&value, r.value.d);
    break;
  case KQRPC_STRING:
    store_string(&value, std::string_view(r.value.text ? r.value.text : "", r.value.text ? r.length : 0));
    break;
  case KQRPC_BLOCK:
    store_string(&value, std::string_view(reinterpret_cast<const char *>(r.value.block.data),
                                          r.value.block.data ? static_cast<size_t>(r.value.block.count) : 0));
    break;
  default:
    fatal(KQMSG_BAD_TYPE);
    return false;
  }
  if (text) {
    const STR s = str_load(&value);
    text->append(reinterpret_cast<const char *>(s.data), static_cast<size_t>(s.length > 0 ? s.length : 0));
    if (sl_tem) KQfree(s.data);
    rel_var(&value);
  } else {
    rel_var(target);
    *target = value;
  }
  return true;
}

void empty_row(vdesc *m, int32_t row) {
  for (int32_t c = 1; c <= m->w1.cols; ++c)
    store_string(element_address(m, row, c), "");
}

// Spreads the m results over R and fills its overflow element.
bool spread_results(vdesc *r, const std::vector<kqrpc_arg> &results, int32_t m) {
  const bool file = r->type == VD_FILEMATRIX;
  const int32_t data_rows = file ? r->w0.rows - 1 : r->w0.rows;
  std::string overflow;
  for (int32_t j = 1; j <= m; ++j) {
    const kqrpc_arg &res = results[static_cast<size_t>(j - 1)];
    if (j <= data_rows) {
      if (!store_result(res, element_address(r, j, 1), nullptr)) return false;
      store_int(element_address(r, j, 2), res.type);
      for (int32_t c = 3; c <= r->w1.cols; ++c)
        store_string(element_address(r, j, c), "");
      continue;
    }
    overflow.push_back(static_cast<char>(kFieldMark));
    if (!store_result(res, nullptr, &overflow)) return false;
    overflow.push_back(static_cast<char>(kValueMark));
    overflow += std::to_string(res.type);
  }
  for (int32_t j = m + 1; j <= data_rows; ++j)
    empty_row(r, j);
  vdesc *over = file ? element_address(r, r->w0.rows, r->w1.cols) : element_address(r, 0, 0);
  store_string(over, overflow);
  return true;
}

} // namespace

// rpcconnect: host, service; result.
void op_rpcconnect() {
  vdesc *host_v = fetch_slot(), *service_v = fetch_slot(), *result = fetch_slot();
  std::string host, service;
  if (!text_of(host_v, host) || !text_of(service_v, service)) return;
  kqrpc_init();
  int status = 0;
  kqrpc_wait wait{0, 0}; // the library's default wait
  const int handle = kqrpc_connect(host.c_str(), service.c_str(), &wait, &status);
  STATUS = handle == 0 ? status : 0;
  store_int(result, handle);
}

// rpccall: handle, procedure, argument count, argument matrix, result-count
// variable, result matrix; result.
void op_rpccall() {
  vdesc *handle_v = fetch_slot(), *name_v = fetch_slot(), *n_v = fetch_slot(), *a = fetch_slot();
  vdesc *count_v = fetch_slot(), *r = fetch_slot(), *result = fetch_slot();
  const int32_t handle = int_value(handle_v);
  if (error_deferred()) return;
  std::string name;
  if (!text_of(name_v, name)) return;
  const int32_t n = int_value(n_v);
  if (error_deferred()) return;
  if (!is_matrix(a) || !is_matrix(r)) return fatal(KQMSG_BAD_TYPE);
  // A dimensioned matrix offers its rows less one; a count the library
  // cannot take is refused before any record is built.
  const int32_t available = a->type == VD_FILEMATRIX ? a->w0.rows : a->w0.rows - 1;
  if (n < 0 || n > available || n > KQRPC_MAXARGS || a->w1.cols < kMinColumns || r->w1.cols < kMinColumns)
    return fatal(KQMSG_OUT_OF_RANGE);
  std::vector<kqrpc_arg> args, results(KQRPC_MAXARGS);
  std::vector<std::string> texts;
  if (!build_arguments(a, n, args, texts)) return;
  int m = 0;
  kqrpc_wait wait{0, 0}; // the library's default wait
  const int status =
      kqrpc_call(handle, name.empty() ? nullptr : name.c_str(), n, args.data(), &m, results.data(), &wait);
  if (status == KQRPC_NOT_OPEN) {
    kqrpc_close(handle);
    forget_connection(handle);
    m = 0;
  }
  if (m < 0 || m > KQRPC_MAXARGS) m = 0;
  if (!spread_results(r, results, m)) return;
  store_int(count_v, m);
  store_int(result, status == 0 ? 1 : 0);
  STATUS = status;
}

// rpcdisconnect: handle; result.
void op_rpcdisconnect() {
  vdesc *handle_v = fetch_slot(), *result = fetch_slot();
  const int32_t handle = int_value(handle_v);
  if (error_deferred()) return;
  const int status = kqrpc_close(handle);
  forget_connection(handle);
  store_int(result, status == 0 ? 1 : 0);
  STATUS = status;
}

} // namespace velmora::basic
