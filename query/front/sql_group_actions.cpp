// The grammar's actions of grouped SQL queries: set functions (COUNT(*),
// COUNT, SUM, AVG, MIN, MAX, with DISTINCT), the nesting check after an
// output column, SELECT * and table.*, DISTINCT select lists, GROUP BY
// and HAVING. They keep, per sub-query level, the DISTINCT select lists and
// DISTINCT set functions seen (one of either per block), and for the
// statement the set functions open, whether one was nested in another and
// how deep the HAVING clauses are open.
#include <array>
#include <string>

#include "column_text.h"
#include "exec/sql_grouping.h"
#include "front/pending_trees.h"
#include "parser_actions.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/errors.h"
#include "velmora/message_numbers.h"
#include "velmora/query_columns.h"
#include "velmora/query_eval.h"
#include "velmora/query_exprs.h"
#include "velmora/query_parser.h"
#include "velmora/select.h"

// The select list of every column of the block's tables (default_columns.cpp).
extern "C" int AddAllColumns(int key_only);

namespace velmora::query {
namespace {

using namespace cols;

constexpr int kLevels = 10;
// Set-function codes: COUNT(*) is the STAR token's.
constexpr int kSum = 377;
constexpr int kAverage = 47;
constexpr int kCount = 378;
constexpr int kCountRows = 522;
// The statement-layer record's sorted and grouped flags.
constexpr uint32_t kStmtGrouped = 0x4000u | 0x8000u;

struct GroupParse {
  std::array<int, kLevels> distinct_lists{}, distinct_functions{}, having{};
  int open_functions = 0;
  bool nested = false;
};

GroupParse &state() {
  static GroupParse s;
  return s;
}

int level() {
  const int l = work_registers().subquery_level;
  return l < 0 ? 0 : l >= kLevels ? kLevels - 1 : l;
}


} // namespace

void sql_group_parse_reset(int sub_level) {
  GroupParse &s = state();
  if (sub_level <= 0) {
    s = GroupParse{};
    return;
  }
  const auto l = static_cast<size_t>(sub_level < kLevels ? sub_level : kLevels - 1);
  s.distinct_lists[l] = s.distinct_functions[l] = s.having[l] = 0;
}

int sql_distinct(CompileContext &cx) {
  GroupParse &s = state();
  const auto l = static_cast<size_t>(level());
  if (++s.distinct_lists[l] + s.distinct_functions[l] > 1) {
    warning(KQMSG_DISTINCT_TWICE);
    return 1;
  }
  cx.block->distinct = 1;
  return 0;
}

int sql_select_all(CompileContext &cx, int distinct) {
  if (distinct > 0 && sql_distinct(cx) != 0) return 1;
  if (AddAllColumns(0) != 0) return 1;
  if (distinct >= 0) cx.block->select_all = 1;
  return 0;
}

int sql_subquery_star(CompileContext &cx) {
  if (AddAllColumns(work_registers().exists ? 1 : 0) != 0) return 1;
  cx.block->select_all = 1;
  return 0;
}

int sql_set_open(CompileContext &, int distinct) {
  GroupParse &s = state();
  ++s.open_functions;
  if (!distinct) return 0;
  const auto l = static_cast<size_t>(level());
  if (s.distinct_lists[l] + ++s.distinct_functions[l] > 1) {
    warning(KQMSG_DISTINCT_TWICE);
    return 1;
  }
  return 0;
}

intptr_t sql_set_argument(CompileContext &cx, int code, int distinct, intptr_t argument) {
  exprnode *e = unpend(cx.parse.PendingExprTrees, reinterpret_cast<exprnode *>(argument));
  if (e == nullptr) return 0;
  // A bare parameter marker has no type to sum.
  if ((code == kSum || code == kAverage) && e->node_class == EXPR_CLASS_LEAF && e->kind == LEAF_PARAM) {
    warning(KQMSG_SET_FUNCTION_TYPE);
    FreeExprTree(e);
    return 0;
  }
  if (code == kSum && e->sqltype == TYPE_DATE) {
    warning(KQMSG_SUM_OF_DATE);
    FreeExprTree(e);
    return 0;
  }
  if (e->set_function != 0) state().nested = true; // SUM(SUM(x)): one node cannot hold both
  e->set_function = static_cast<int16_t>(code);
  e->distinct = static_cast<int16_t>(distinct != 0);
  if (code == kCount) {
    e->sqltype = TYPE_INTEGER;
    e->numeric = 1;
  }
  return reinterpret_cast<intptr_t>(e);
}

intptr_t sql_count_rows(CompileContext &) {
  exprnode *e = MakeLiteralNode(nullptr, view(std::string("1")), LEAF_NUMBER, 0);
  if (e == nullptr) return 0;
  e->set_function = static_cast<int16_t>(kCountRows);
  e->sqltype = TYPE_INTEGER;
  e->numeric = 1;
  ++state().open_functions;
  return reinterpret_cast<intptr_t>(e);
}

intptr_t sql_set_function(CompileContext &cx, intptr_t node) {
  auto *e = reinterpret_cast<exprnode *>(node);
  if (e == nullptr) return 0;
  GroupParse &s = state();
  const WorkRegisters &w = work_registers();
  const int l = level();
  int message = 0;
  if (cx.block == cx.stmt && cx.stmt->header->kind == STMT_UPDATE)
    message = KQMSG_SET_FUNCTION_IN_UPDATE;
  else if (w.where_depth > w.subquery_level) message = KQMSG_SET_FUNCTION_IN_WHERE;
  else if (l < static_cast<int>(std::size(w.when_depth)) && w.when_depth[l] > 0) message = KQMSG_SET_FUNCTION_IN_WHEN;
  if (message != 0) {
    warning(message);
    FreeExprTree(e);
    return 0;
  }
  if (s.open_functions > 1) s.nested = true;
  s.open_functions = 0;
  if (cx.stmt->stmt != nullptr) cx.stmt->stmt->flags |= kStmtGrouped;
  FreeSetFunctionState(e);
  release(e->current);
  return node;
}

intptr_t sql_check_nesting(CompileContext &) {
  GroupParse &s = state();
  if (!s.nested) return 0;
  s.nested = false;
  warning(KQMSG_NESTED_SET_FUNCTIONS);
  return work_registers().subquery_level > 0 ? -2 : -1;
}

int sql_group_key(CompileContext &cx, intptr_t field) {
  auto *ref = take_field(field);
  if (ref == nullptr) return 1;
  const int kind = cx.stmt->header->kind;
  if (cx.sql_mode && (kind == STMT_SSELECT || kind == STMT_SELECT)) {
    FreeColumnRef(ref);
    warning(KQMSG_SQL_CLAUSE_IN_SELECT_LIST, "GROUP BY");
    return 1;
  }
  return AddGroupKey(cx.block, ref) == 0 ? 1 : 0;
}

void sql_group_key_refused(CompileContext &) {
  warning(KQMSG_GROUP_BY_FORM);
}

int sql_group_by(CompileContext &cx) {
  return CheckOutputGrouped(cx.block) == 0 ? 1 : 0;
}

int sql_having_depth(CompileContext &cx, int step) {
  GroupParse &s = state();
  const auto l = static_cast<size_t>(level());
  if (step > 0) {
    const int kind = cx.stmt->header->kind;
    if (cx.sql_mode && (kind == STMT_SSELECT || kind == STMT_SELECT)) {
      warning(KQMSG_SQL_CLAUSE_IN_SELECT_LIST, "HAVING");
      return 1;
    }
    ++s.having[l];
  } else if (s.having[l] > 0) {
    --s.having[l];
  }
  return 0;
}

int sql_having(CompileContext &cx, intptr_t condition) {
  prednode *p = unpend(cx.parse.PendingPredTrees, reinterpret_cast<prednode *>(condition));
  FreePredTree(cx.block->having);
  cx.block->having = p;
  if (state().nested) {
    state().nested = false;
    return 1;
  }
  // A column of the condition must be grouped, or stand inside a set
  // function.
  if (!(cx.block->result_list & GROUP_HAS_GROUP_BY)) return 0;
  struct Walk {
    static int check(prednode *n) {
      if (n == nullptr) return 1;
      if (n->op != PRED_LEAF) return check(n->left) && check(n->right) ? 1 : 0;
      for (exprnode *e : {n->operand1, n->operand2, n->operand3})
        if (e != nullptr && CheckGroupedColumns(e) == 0) return 0;
      return 1;
    }
  };
  return Walk::check(p) ? 0 : 1;
}

} // namespace velmora::query
