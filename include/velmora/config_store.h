/*
 * The configuration store's text for a record (".kqconfig", written by the
 * regeneration of the configuration, velmora/config_text.h).
 */
#ifndef VELMORA_CONFIG_STORE_H
#define VELMORA_CONFIG_STORE_H

#include "velmora/kqconfig.h"

#ifdef __cplusplus
#include <string>

namespace velmora {
// The text of a ".kqconfig" holding the record's values, one "NAME value"
// line per tunable in the tunables' order (a number as both files write it,
// a text as it stands, or quoted when it starts with a quote or starts or
// ends with a blank; an empty text by its name alone). read_config reads it
// back into the same words when it accepts every value.
std::string config_store_text(const kqconfig_rec &rec);
} // namespace velmora
#endif

#endif
