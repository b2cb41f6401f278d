// Security's step of a session's start (include/velmora/layer_hooks.h): the
// master key from the configuration record.
#include "velmora/layer_hooks.h"
#include "velmora/runtime_hooks.h"

#include "velmora/encryption.h"
#include "velmora/sctx.h"
#include "velmora/vdesc.h"

// Kept in every program that links the engine (cmake/Velmora.cmake).
extern "C" {
char velmora_layer_hooks_security = 0;
}

namespace {

[[maybe_unused]] const bool g_installed = [] {
  velmora::hooks::install(velmora::hooks::Step::MasterKey, [](const kqconfig_rec *rec) {
    assign_kqmek(reinterpret_cast<const unsigned char *>(&rec->w[KQC_MASTERKEY]),
                 static_cast<int>(rec->w[KQC_MASTERKEY_LENGTH]));
    return 0;
  });
  velmora::hooks::install_value_release(VD_SCTX, [](vdesc *v) { freeSctx(static_cast<Sctx *>(v->w0.obj)); });
  return true;
}();

} // namespace
