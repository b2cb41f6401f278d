// Hook pointers through which the lower layers reach the layers above
// them: the run machine, the query layer's I-descriptor and statement
// routines, the SQL client (also when they release a BASIC value that holds
// an SQL handle). The host's session set-up installs them
// (kq_init_global_function_pointers, session/session_exports.cpp); null
// means the service is absent. Also the session's temporary select-list
// name and its start time.
#include <ctime>
#include <string>

#include "velmora/dbwrite.h"
#include "velmora/export.h"
#include "velmora/file_services.h"
#include "velmora/vdesc.h"

using kq_hook = void (*)(void);

extern "C" {
// Hook pointers (installed by kq_init_global_function_pointers).
KQ_EXPORT kq_hook hook_evalitype = nullptr;
KQ_EXPORT kq_hook hook_btree_key = nullptr;
KQ_EXPORT kq_hook hook_str_load = nullptr;
KQ_EXPORT kq_hook hook_loaditype = nullptr;
// The file layer's typed hooks for partitioning algorithms (file_services.h)
// and for I-descriptor and correlative indexes and triggers (dbwrite.h).
KQ_EXPORT DFeval_fn DFeval = nullptr;
KQ_EXPORT DFload_fn DFload = nullptr;
KQ_EXPORT AKeval_fn AKeval = nullptr;
KQ_EXPORT AKconv_fn AKconv = nullptr;
KQ_EXPORT AKload_fn AKload = nullptr;
KQ_EXPORT AKunload_fn AKunload = nullptr;
KQ_EXPORT kq_hook hook_unloadprog = nullptr, DFunload = nullptr;
KQ_EXPORT kq_hook DFgetcode = nullptr;
KQ_EXPORT kq_hook hook_inspect_files = nullptr;
KQ_EXPORT kq_hook hook_inspect_sql = nullptr;
KQ_EXPORT kq_hook hook_cursor_alloc = nullptr, hook_stmt_execute = nullptr, hook_cursor_free = nullptr;
KQ_EXPORT kq_hook hook_stmt_prepare = nullptr, hook_stmt_free = nullptr, hook_stmt_fetch = nullptr;
KQ_EXPORT kq_hook hook_stmt_reset = nullptr, hook_ctx_release = nullptr;
KQ_EXPORT kq_hook hook_execute = nullptr, hook_loadsub = nullptr;
KQ_EXPORT kq_hook hook_alloc_stmt = nullptr, hook_free_stmt = nullptr;
KQ_EXPORT kq_hook hook_client_release = nullptr, hook_client_diags = nullptr, hook_report_diags = nullptr;
KQ_EXPORT kq_hook hook_collect_diags = nullptr, hook_move_diags = nullptr;
KQ_EXPORT kq_hook findgcip = nullptr, callgcip = nullptr;
KQ_EXPORT void (*hook_sqlvalue_free)(void *handle, vdesc *v, void (*clear)(vdesc *)) = nullptr;
KQ_EXPORT void (*hook_sqlvalue_clear)(vdesc *v) = nullptr;
}

namespace velmora {
// The name of the session's temporary select-list file: "&TEMP<n>&".
std::string temp_list_name;
time_t session_start_time = 0;
} // namespace velmora
