// The select lists' step of a session's end (include/velmora/layer_hooks.h):
// every open select list closes. Also installs the routines the catalog's
// query helpers reach in this layer, and the criterion comparisons of
// BASIC's MVCOMP, run in SQL mode (include/velmora/criterion_hooks.h), and
// the release of a BASIC value that holds a select list.
#include "velmora/layer_hooks.h"
#include "query_internal.h"
#include "velmora/compile_context.h"
#include "velmora/criterion_hooks.h"
#include "velmora/query_eval.h"
#include "velmora/runtime_hooks.h"
#include "velmora/select.h"
#include "velmora/sql_views.h"
#include "velmora/vdesc.h"

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_query = 0;
}

namespace {

int close_select_lists(const kqconfig_rec *) {
  for (int guard = 0; SELopenlist && guard < 100000; ++guard)
    SELclose(SELopenlist);
  return 0;
}

// The comparisons run in SQL mode: the mode word set to 1 for the swap's
// lifetime, then put back.
constexpr int kSqlMode = 1;

int criterion_in_sql_mode(mvcompare_fn cmp, STR value, STR values, STR high, prednode *node, int *unknown,
                          int justification, int every) {
  const velmora::query::ContextFieldSwap<int> sql(velmora::query::compile_context().sql_mode, kSqlMode);
  return CompareCriterion(cmp, value, values, high, node, unknown, justification, every);
}

int list_in_sql_mode(mvcompare_fn cmp, STR value, STR list, prednode *node, int *unknown, int justification) {
  const velmora::query::ContextFieldSwap<int> sql(velmora::query::compile_context().sql_mode, kSqlMode);
  return CompareCriterionList(cmp, value, list, node, unknown, justification);
}

[[maybe_unused]] const bool g_installed = [] {
  velmora::hooks::install(velmora::hooks::CriterionCompare{criterion_in_sql_mode, list_in_sql_mode});
  velmora::hooks::install(velmora::hooks::Step::SelectLists, close_select_lists);
  velmora::hooks::install_value_release(VD_SELECT, [](vdesc *v) {
    if (v->w0.obj) SELclose(static_cast<sellist *>(v->w0.obj));
    KQfree(v->w0.obj);
    v->w0.obj = nullptr;
  });
  velmora::qcat::install_engine(velmora::query::catalog_routines());
  velmora::views::install_view_engine(velmora::query::view_routines());
  return true;
}();

} // namespace
