// The internal verb table: the verbs implemented inside the engine, found
// by the name in field 2 of a verb record of dispatch I. The table is kept
// in its fixed order and searched linearly by exact length and bytes; its
// rows are made by the build from verbs.tsv (verb_rows.inc).
#include "verb_handlers.h"

#include "velmora/basic.h"
#include "velmora/terminal_input.h"

namespace velmora::command {
namespace {

constexpr verbent entry(const char *name, int32_t length, verb_handler handler, int32_t type) {
  return verbent{length, name, handler, type};
}
#define VERB(name, type, member, fn) entry(name, sizeof(name) - 1, verb_handler{.member = fn}, type)

} // namespace

// CLEARCOMMON and CLEARDATA read no words.
int verb_clearcommon(SentenceWords &) {
  return clearcommon_verb();
}
int verb_cleardata(SentenceWords &) {
  return DATAclear();
}

const verbent verb_table[] = {
#include "verb_rows.inc"
};
const int32_t verb_count = sizeof(verb_table) / sizeof(verb_table[0]);
static_assert(sizeof(verb_table) / sizeof(verb_table[0]) == 99);

#undef VERB
} // namespace velmora::command
