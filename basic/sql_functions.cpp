// The SQL functions of BASIC: ICHECK (a row against its table's
// constraints and the rows that reference it, without writing it), ISNULL
// and ISNULLS, MVCOMP (one selection criterion of the query engine, reached
// through the hook the query layer installs), SQLCMP (two keys in a B-tree file's order), DIAGNOSTICS (the
// process's SQL diagnostics area) and the diagnostics queue of the SQL
// procedure's statement handle (SETDIAGNOSTICS, GETDIAGNOSTICS,
// CLRDIAGNOSTICS, TSTDIAGNOSTICS).
//
// Each handler takes all its operand slots first, then converts them in
// order; a fatal error deferred by an ON ERROR clause ends it with its
// result unchanged. Constraint violations are reported through ICHECK's
// value, never as errors.
#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <vector>

#include "file_statements.h"
#include "machine_internal.h"
#include "sql_function_handlers.h"
#include "string_frame.h"
#include "velmora/atvar.h"
#include "velmora/btree.h"
#include "velmora/criterion_hooks.h"
#include "velmora/dbwrite.h"
#include "velmora/dynarray.h"
#include "velmora/errors.h"
#include "velmora/strtext.h"
#include "velmora/vector.h"

extern "C" {
// The diagnostics queue of an SQL statement handle (the SQL client's).
int KQSQLSetDiag(vdesc *handle, int32_t msgno, STR text);
STR KQSQLGetDiag(vdesc *handle, int32_t kind);
int KQSQLClrDiag(vdesc *handle);
int KQSQLTstDiag(vdesc *handle);
}

namespace velmora::basic {
namespace {

constexpr int32_t kProcDiagnostic = KQMSG_SQL_PROC_DIAGNOSTIC;
constexpr int32_t kNextDiagnostic = 2;
constexpr int kConditions = 9;
constexpr int kConditionStrings = 8;

// The SQL diagnostics area: nothing in this system writes it, so it keeps
// its initial values for the life of the process.
struct DiagnosticsArea {
  int32_t number = 0;
  char more = 'N';
  int32_t row_count = 0;
  std::string function;
  std::array<const std::array<std::string, kConditionStrings> *, kConditions> conditions{};
};

const DiagnosticsArea &diagnostics_area() {
  static const DiagnosticsArea area;
  return area;
}

// The string of a condition record an item names: -1 for no such item.
int condition_item(std::string_view item) {
  static constexpr std::pair<std::string_view, int> kItems[] = {
      {"RETURNED_SQLSTATE", 0}, {"ORIGIN", 1},      {"CATALOG_NAME", 2}, {"SCHEMA_NAME", 3},
      {"TABLE_NAME", 1},        {"COLUMN_NAME", 5}, {"CURSOR_NAME", 6},  {"MESSAGE_TEXT", 7},
  };
  for (const auto &[name, at] : kItems)
    if (name == item) return at;
  return -1;
}

bool is_number(const vdesc *v) {
  return v->type == VD_INTEGER || v->type == VD_DOUBLE;
}

int32_t truncated(const vdesc *v) {
  return v->type == VD_INTEGER ? v->w0.ival : static_cast<int32_t>(std::trunc(v->w0.dval));
}

std::string_view text_of(const vdesc *v) {
  return v->w1.data != nullptr ? std::string_view(reinterpret_cast<const char *>(v->w1.data),
                                                  static_cast<std::size_t>(v->w0.len))
                               : std::string_view();
}

vdesc *statement_handle() {
  vdesc *h = &ATvar[AT_HSTMT];
  return h->type == VD_SQLHANDLE ? h : nullptr;
}

hooks::CriterionCompare &criterion_routines() {
  static hooks::CriterionCompare routines;
  return routines;
}

// MVCOMP's flag bits.
constexpr int32_t kMvEveryGroup = 1, kMvRightJustified = 2, kMvListOperand = 4;
// The multivalued kind of a criterion: each value of the compared value is
// a group of its own.
constexpr int16_t kMultivaluedKind = 'M';
// The criterion operators MVCOMP treats apart (the comparison codes of the
// query layer's criterion nodes, whose header cannot sit beside the
// opcode names).
constexpr int16_t kSaid = 9, kNotSaid = 10, kIn = 13, kNotIn = 14;
constexpr unsigned char kTextMark = 0xFB;

// An operand's text, the SQL null value as the one-byte null.
bool criterion_text(vdesc *v, std::string &out) {
  StringOperand t;
  if (!t.load(v)) return false;
  out = t.null() ? std::string(1, static_cast<char>(SQLNUL[0])) : std::string(t.view());
  return true;
}

// The SOUNDEX codes of the pieces of a text cut at the marks from 0xFC
// up, the marks kept between them.
std::string soundex_pieces(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  for (;;) {
    std::size_t end = at;
    while (end < text.size() && static_cast<unsigned char>(text[end]) < SVM)
      ++end;
    const std::string_view piece = text.substr(at, end - at);
    const STR code = STRsoundex(
        STR{static_cast<int32_t>(piece.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(piece.data()))});
    if (code.length > 0) out.append(reinterpret_cast<const char *>(code.data), static_cast<std::size_t>(code.length));
    if (end >= text.size()) return out;
    out += text[end];
    at = end + 1;
  }
}

// The value nodes of an IN list: the operand without its leading blanks,
// cut at text marks. The nodes borrow the operand's bytes.
std::vector<exprnode> in_list_nodes(std::string_view operand) {
  const std::size_t first = operand.find_first_not_of(' ');
  operand = first == std::string_view::npos ? std::string_view() : operand.substr(first);
  std::vector<exprnode> nodes;
  std::size_t at = 0;
  for (;;) {
    const std::size_t end = std::min(operand.find(static_cast<char>(kTextMark), at), operand.size());
    exprnode n{};
    n.value = STR{static_cast<int32_t>(end - at),
                  reinterpret_cast<unsigned char *>(const_cast<char *>(operand.data() + at))};
    nodes.push_back(n);
    if (end >= operand.size()) break;
    at = end + 1;
  }
  for (std::size_t i = 0; i + 1 < nodes.size(); ++i)
    nodes[i].right = &nodes[i + 1];
  return nodes;
}

STR counted_view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

} // namespace

// icheck: record, file or key, key or selector, selector or unused; result
void op_icheck() {
  vdesc *rec_v = fetch_slot();
  vdesc *second = fetch_slot();
  vdesc *third = fetch_slot();
  vdesc *fourth = fetch_slot();
  vdesc *r = fetch_slot();
  Text record;
  if (!text_operand(rec_v, record)) return;
  vdesc *file_v = second, *key_v = third, *sel_v = fourth;
  if (second->type != VD_FILE) {
    file_v = &ATvar[AT_STDFIL];
    key_v = second;
    sel_v = third;
    if (file_v->type != VD_FILE) return fatal(KQMSG_BAD_TYPE);
    (void)integer_operand(fourth);
    if (deferred()) return;
  }
  fdesc *fd = open_file_operand(file_v);
  if (fd == nullptr) return;
  Text key;
  if (!text_operand(key_v, key)) return;
  const int32_t selector = integer_operand(sel_v);
  if (deferred()) return;
  STR result{0, nullptr};
  DBcheck_refer(fd, key.str(), record.str(), selector, &result);
  if (result.length > 0 && result.data[0] == '0') {
    KQfree(result.data);
    result = STR{0, nullptr};
    DBcheck_referenced(fd, key.str(), STR{0, nullptr}, key.str(), record.str(), selector, &result);
  }
  DBrelease_ri_locks();
  store_text(r, result, true);
}

// isnull: value; result
void op_isnull() {
  vdesc *v = fetch_slot();
  vdesc *r = fetch_slot();
  store_int(r, v->type == VD_SQLNULL ? 1 : 0);
}

// vec_isnull: value; result
void op_vec_isnull() {
  vdesc *v = fetch_slot();
  vdesc *r = fetch_slot();
  if (v->type == VD_SQLNULL) return store_int(r, 1);
  StringOperand t;
  if (!t.load(v)) return;
  if (t.null()) return store_int(r, 1);
  const STR s = t.str();
  if (s.length == 1 && s.data[0] == SQLNUL[0]) return store_int(r, 1);
  store_text(r, vec1(s, STR{0, nullptr}, 0, 0, 0, VEC_ISNULL), true);
}

// mvcomp: operator, flags, value, operand, second operand; result
void op_mvcomp() {
  vdesc *op_v = fetch_slot();
  vdesc *flags_v = fetch_slot();
  vdesc *value_v = fetch_slot();
  vdesc *operand_v = fetch_slot();
  vdesc *second_v = fetch_slot();
  vdesc *r = fetch_slot();
  const int32_t op = integer_operand(op_v);
  if (deferred()) return;
  const int32_t flags = integer_operand(flags_v);
  if (deferred()) return;
  std::string value, operand, second;
  if (!criterion_text(value_v, value) || !criterion_text(operand_v, operand) || !criterion_text(second_v, second))
    return;
  const hooks::CriterionCompare &compare_routines = criterion_routines();
  if (compare_routines.criterion == nullptr || compare_routines.list == nullptr)
    return fatal(KQMSG_OPCODE_REFUSED, static_cast<int>(R.opword));
  prednode node{};
  node.compare = static_cast<int16_t>(op);
  node.value_count = kMultivaluedKind;
  node.right_just = (flags & kMvRightJustified) != 0 ? 1 : 0;
  node.every = (flags & kMvEveryGroup) != 0 ? 1 : 0;
  std::vector<exprnode> list;
  if (op == kIn || op == kNotIn) {
    list = in_list_nodes(operand);
    node.list = list.data();
  } else if (op == kSaid || op == kNotSaid) {
    operand = soundex_pieces(operand);
  }
  const mvcompare_fn cmp = node.right_just != 0 ? compare : comp;
  int unknown = 0;
  const int result =
      (flags & kMvListOperand) != 0
          ? compare_routines.list(cmp, counted_view(value), counted_view(operand), &node, &unknown, node.right_just)
          : compare_routines.criterion(cmp, counted_view(value), counted_view(operand), counted_view(second), &node,
                                       &unknown, node.right_just, 0);
  store_int(r, unknown != 0 ? 1 : result);
}

// sqlcmp: key1, key2, file; result
void op_sqlcmp() {
  vdesc *a_v = fetch_slot();
  vdesc *b_v = fetch_slot();
  vdesc *f_v = fetch_slot();
  vdesc *r = fetch_slot();
  Text a, b;
  if (!text_operand(a_v, a) || !text_operand(b_v, b)) return;
  if (f_v->type != VD_FILE) return fatal(KQMSG_BAD_TYPE);
  fdesc *fd = open_file_operand(f_v);
  if (fd == nullptr) return;
  const auto parts = static_cast<int>(static_cast<uint32_t>(fd->fd_t25extra));
  const auto modes = static_cast<uint32_t>(static_cast<uint64_t>(fd->fd_t25extra) >> 32);
  store_int(r, mvcompare(a.str().length, a.str().data, b.str().length, b.str().data, parts, modes));
}

// diagnostics: condition or item, item or 0; result
void op_diagnostics() {
  vdesc *first = fetch_slot();
  vdesc *second = fetch_slot();
  vdesc *r = fetch_slot();
  int32_t condition = 0;
  std::string item;
  bool item_given = false;
  if (is_number(first)) {
    condition = truncated(first);
  } else if (first->type == VD_STRING) {
    item = text_of(first);
    item_given = true;
  } else {
    return fatal(KQMSG_BAD_TYPE);
  }
  if (second->type == VD_STRING && !item_given) {
    item = text_of(second);
  } else if (!(is_number(second) && truncated(second) == 0)) {
    return fatal(KQMSG_BAD_TYPE);
  }
  if (condition < 0 || condition > kConditions) return fatal(KQMSG_DIAG_NO_CONDITION, condition);
  const DiagnosticsArea &area = diagnostics_area();
  if (condition == 0) {
    if (item == "NUMBER") return store_string(r, std::to_string(area.number));
    if (item == "ROW_COUNT") return store_string(r, std::to_string(area.row_count));
    if (item == "MORE") return store_string(r, std::string(1, area.more));
    if (item == "FUNCTION") return store_string(r, area.function);
    return fatal(KQMSG_DIAG_BAD_ITEM, item.c_str());
  }
  const auto *cond = area.conditions[static_cast<std::size_t>(condition - 1)];
  if (cond == nullptr) {
    warning(KQMSG_DIAG_NO_CONDITION, condition);
    return store_string(r, {});
  }
  if (item.empty()) {
    std::string all;
    for (std::size_t i = 0; i < cond->size(); ++i)
      all += (i > 0 ? std::string(1, static_cast<char>(AM)) : std::string()) + (*cond)[i];
    return store_string(r, all);
  }
  const int at = condition_item(item);
  if (at < 0) return fatal(KQMSG_DIAG_BAD_ITEM, item.c_str());
  store_string(r, (*cond)[static_cast<std::size_t>(at)]);
}

// setdiagnostics: text, two words passed over; result
void op_setdiagnostics() {
  vdesc *t_v = fetch_slot();
  fetch16();
  fetch16();
  vdesc *r = fetch_slot();
  if (t_v->type != VD_STRING) return fatal(KQMSG_BAD_TYPE);
  vdesc *h = statement_handle();
  if (h == nullptr) return store_int(r, 3);
  const std::string_view t = text_of(t_v);
  store_int(r, KQSQLSetDiag(h, kProcDiagnostic,
                            STR{static_cast<int32_t>(t.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(t.data()))}));
}

// getdiagnostics: result
void op_getdiagnostics() {
  vdesc *r = fetch_slot();
  vdesc *h = statement_handle();
  if (h == nullptr) return store_string(r, {});
  store_text(r, KQSQLGetDiag(h, kNextDiagnostic), true);
}

// clrdiagnostics: result
void op_clrdiagnostics() {
  vdesc *r = fetch_slot();
  vdesc *h = statement_handle();
  store_int(r, h == nullptr ? -1 : KQSQLClrDiag(h));
}

// tstdiagnostics: result
void op_tstdiagnostics() {
  vdesc *r = fetch_slot();
  vdesc *h = statement_handle();
  store_int(r, h == nullptr ? -1 : KQSQLTstDiag(h));
}

} // namespace velmora::basic

namespace velmora::hooks {
void install(const CriterionCompare &routines) {
  basic::criterion_routines() = routines;
}
const CriterionCompare &criterion_compare() {
  return basic::criterion_routines();
}
} // namespace velmora::hooks
