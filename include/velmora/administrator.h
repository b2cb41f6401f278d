/*
 * The one test of whether the session acts for the administrator: the
 * operating system's user 0, or the user the product key's value
 * "EncryptionAdministrator" names (default "zazer"), compared without
 * regard to case. Every right reserved to the administrator asks here.
 */
#ifndef VELMORA_ADMINISTRATOR_H
#define VELMORA_ADMINISTRATOR_H

#include "velmora/export.h"

KQ_EXTERN_C_BEGIN

/* 1 when the session's user is the administrator, else 0. */
KQ_EXPORT int kq_is_administrator(void);

KQ_EXTERN_C_END

#ifdef __cplusplus
#include <string>
namespace velmora {
// The configured administrator's name (the product key's value, or the
// default when it has none).
std::string configured_administrator();
inline bool is_administrator() {
  return kq_is_administrator() != 0;
}
} // namespace velmora
#endif

#endif
