// The statement driver's per-process state (the current statement and
// block and the SQL mode live with the query blocks, in sqlcatalog/): the
// record count, the lexer's and parser's state, the compile context that
// refers to them all,
// the statement state the conversions read (correlative phase, dictionary,
// current file) and the report @-variables @NB, @ND, @NI, @NV and @NS, which
// live in the session's @-variable slots that compiled I-descriptors and
// headings read.
#include "velmora/atvar.h"
#include "velmora/compile_context.h"
#include "velmora/dynarray.h"
#include "velmora/query_parser.h"
#include "velmora/query_state.h"
#include "velmora/vdesc.h"

extern "C" {
KQ_EXPORT int32_t StmtRecordCount = 0;
KQ_EXPORT int correlative_phase = 0;
KQ_EXPORT fdesc *current_dictionary = nullptr;
KQ_EXPORT fdesc *current_query_record = nullptr;
}

namespace {

void set(vdesc *v, double value) {
  rel_var(v);
  num_store(value, v);
}

} // namespace

namespace velmora {

vdesc *query_counter_nb() {
  return &ATvar[AT_NB];
}
vdesc *query_counter_nd() {
  return &ATvar[AT_ND];
}
vdesc *query_counter_ni() {
  return &ATvar[AT_NI];
}
vdesc *query_counter_nv() {
  return &ATvar[AT_NV];
}
vdesc *query_counter_ns() {
  return &ATvar[AT_NS];
}

namespace query {

int ParserReady = 0;

LexState &lexer() {
  static LexState state;
  return state;
}

ParserState &parser() {
  static ParserState state;
  return state;
}

CompileContext &compile_context() {
  static CompileContext context{Curstmt, Curqblock, SQLmode, OptBlock, lexer(), parser()};
  return context;
}

void reset_query_counters() {
  set(&ATvar[AT_NB], 0);
  set(&ATvar[AT_ND], 1);
  set(&ATvar[AT_NI], 0);
  set(&ATvar[AT_NV], 1);
  set(&ATvar[AT_NS], 0);
}

} // namespace query
} // namespace velmora
