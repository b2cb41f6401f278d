// Security's step of a session's start (include/velmora/layer_hooks.h): the
// master key from the configuration record. Also the encryption of records
// the file layer calls as an observer (include/velmora/file_observers.h)
// and the release of a BASIC value that holds a security context.
#include "velmora/layer_hooks.h"
#include "velmora/runtime_hooks.h"

#include "velmora/dbwrite.h"
#include "velmora/encryption.h"
#include "velmora/file_observers.h"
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
  velmora::observers::Encryption encryption;
  encryption.load = U_load_encdesc;
  encryption.encrypt = U_enc_rec;
  encryption.decrypt = U_dec_rec;
  encryption.field_encrypted = is_field_encrypted;
  encryption.on = &U_encryption_on;
  encryption.write_allowed = &ENC_allow_write;
  encryption.delete_allowed = &ENC_allow_delete;
  velmora::observers::install(encryption);
  velmora::hooks::install_value_release(VD_SCTX, [](vdesc *v) { freeSctx(static_cast<Sctx *>(v->w0.obj)); });
  return true;
}();

} // namespace
