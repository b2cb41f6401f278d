// The statement driver's per-process state (the current statement and
// block and the SQL mode live with the query blocks, in sqlcatalog/): the
// record count, the lexer's and parser's state,
// the statement state the conversions read (correlative phase, dictionary,
// current file) and the @-counters @NB, @ND, @NI, @NV and @NS.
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

struct Counters {
  vdesc nb{}, nd{}, ni{}, nv{}, ns{};
};

void set(vdesc *v, double value) {
  rel_var(v);
  num_store(value, v);
}

// The counters, holding their between-statement values from the first use.
Counters &counters() {
  static Counters c = [] {
    Counters fresh;
    num_store(0, &fresh.nb);
    num_store(1, &fresh.nd);
    num_store(0, &fresh.ni);
    num_store(1, &fresh.nv);
    num_store(0, &fresh.ns);
    return fresh;
  }();
  return c;
}

} // namespace

namespace velmora {

vdesc *query_counter_nb() {
  return &counters().nb;
}
vdesc *query_counter_nd() {
  return &counters().nd;
}
vdesc *query_counter_ni() {
  return &counters().ni;
}
vdesc *query_counter_nv() {
  return &counters().nv;
}
vdesc *query_counter_ns() {
  return &counters().ns;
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

void reset_query_counters() {
  Counters &c = counters();
  set(&c.nb, 0);
  set(&c.nd, 1);
  set(&c.ni, 0);
  set(&c.nv, 1);
  set(&c.ns, 0);
}

} // namespace query
} // namespace velmora
