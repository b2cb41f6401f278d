/*
 * The configuration text file "kqconfig" and the regeneration of the
 * configuration store ".kqconfig" from it.
 *
 * An administrator edits "kqconfig" (lines "NAME value"; "#" starts a
 * comment; 105 known tunables, each checked by its own rule) and a
 * configuration tool regenerates the store: it loads the current record
 * with read_config, calls config_load_text and, when that succeeded,
 * config_save. Messages are printed from the start-up catalogue under the
 * prefixes LCF (the parser, standard error), KQR (the regeneration steps,
 * standard output; KQR0008 standard error) and NCF (the store writer,
 * standard error).
 */
#ifndef VELMORA_CONFIG_TEXT_H
#define VELMORA_CONFIG_TEXT_H

#include "velmora/export.h"
#include "velmora/kqconfig.h"

KQ_EXTERN_C_BEGIN

/* Parses "kqconfig" in the current folder over the record. 0, or -1 when
 * the file cannot be opened (the record untouched) or a line fails (the
 * fields set by earlier lines keep their new values). */
KQ_EXPORT int parse_kqconfig(kqconfig_rec *rec);
/* Remembers the tunables that shape the main segment, parses the text and
 * computes the main segment's size for the new record. 0 or -1 (KQR0008). */
KQ_EXPORT int config_load_text(kqconfig_rec *rec);
/* Checks the euro and older-manner settings (when check is non-zero),
 * writes the store and reports whether the segment's shape changed and its
 * size. 0 or -1. */
KQ_EXPORT int config_save(kqconfig_rec *rec, const char *path, int check);
/* Writes the record to the store at path (null: ".kqconfig" in the current
 * folder), replacing it whole, and only when read_config accepts what was
 * written and reads back the same values. 0 written; 1 the file cannot be
 * created (the system's error text printed for the path); 2 read_config
 * refuses a value (NCF0001); 3 another failure (NCF0002). */
KQ_EXPORT int write_config(const kqconfig_rec *rec, const char *path);

KQ_EXTERN_C_END

#endif
