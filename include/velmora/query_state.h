/*
 * The query language's statement state that the conversion, translation
 * and correlative code read: the correlative phase, the statement's open
 * dictionary and the file whose record is being processed, the report
 * writer's output flag and the break, detail and item counters.
 */
#ifndef VELMORA_QUERY_STATE_H
#define VELMORA_QUERY_STATE_H

#include "velmora/export.h"
#include "velmora/fdesc.h"

KQ_EXTERN_C_BEGIN
/* Set while the query language evaluates dictionary correlatives. */
KQ_EXPORT extern int correlative_phase;
/* The open dictionary of the statement's file, or null. */
KQ_EXPORT extern fdesc *current_dictionary;
/* The file being processed (its record is @RECORD, its id @ID), or null. */
KQ_EXPORT extern fdesc *current_query_record;
/* Set while the report writer formats output. */
KQ_EXPORT extern int report_output_flag;
KQ_EXTERN_C_END

#ifdef __cplusplus
struct vdesc;
namespace velmora {
// The counters @NB (break level), @ND (detail-line flag), @NI (item
// counter), @NV and @NS (value and subvalue numbers) of the statement in
// progress; between statements 0, 1, 0, 1 and 0.
vdesc *query_counter_nb();
vdesc *query_counter_nd();
vdesc *query_counter_ni();
vdesc *query_counter_nv();
vdesc *query_counter_ns();
} // namespace velmora
#endif

#endif
