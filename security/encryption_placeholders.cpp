// The encryption layer's entry points until field-level encryption exists:
// the feature switch starts off, no file carries encryption descriptors, no
// field is encrypted and decryption leaves a record as it is.
#include "velmora/encryption.h"

extern "C" {

KQ_EXPORT int U_encryption_on = 0;

KQ_EXPORT int U_load_encdesc(struct fdesc *) {
  return 0;
}

KQ_EXPORT int U_dec_rec(struct fdesc *, STR *, int) {
  return 0;
}

KQ_EXPORT int is_field_encrypted(struct fdesc *, int) {
  return 0;
}
}
