/*
 * The replication hook of committing transactions: QDRlog_tx(0, number,
 * phase, list) with phase 1 when the apply starts, 2 when it has finished
 * and 3 when an undo starts; the list holds the replication ids of the
 * replicated files the transaction touched, field-mark separated.
 */
#ifndef VELMORA_REPLICATION_TX_H
#define VELMORA_REPLICATION_TX_H

#include <stdint.h>

#include "velmora/export.h"
#include "velmora/kqstr.h"

KQ_EXTERN_C_BEGIN
KQ_EXPORT int QDRlog_tx(int zero, int32_t txno, int phase, STR list);
KQ_EXTERN_C_END

#endif
