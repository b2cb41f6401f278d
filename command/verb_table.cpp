// The internal verb table: the verbs implemented inside the engine, found
// by the name in field 2 of a verb record of dispatch I. The table is kept
// in its fixed order and searched linearly by exact length and bytes; its
// rows are made by the build from verbs.tsv (verb_rows.inc).
#include "verb_handlers.h"

#include "velmora/basic.h"
#include "velmora/message_numbers.h"
#include "velmora/terminal_input.h"

namespace velmora::command {
namespace {

constexpr verbent entry(const char *name, int32_t length, verb_handler handler, int32_t type, verb_arity arity) {
  return verbent{length, name, handler, type, arity};
}

// A verb that takes any number of words: never refused.
constexpr verb_arity any_count() {
  return verb_arity{0, kNoMostWords, nullptr, verb_refusal{RefusalKind::Message, 0, 0, RefusalArgument::None, nullptr}};
}
constexpr verb_arity counts(int16_t least, int16_t most, const char *lead, verb_refusal refusal) {
  return verb_arity{least, most, lead, refusal};
}
constexpr verb_refusal refuse(RefusalKind kind, int32_t msgno, int32_t result,
                              RefusalArgument argument = RefusalArgument::None, const char *text = nullptr) {
  return verb_refusal{kind, msgno, result, argument, text};
}

#define VERB(name, type, member, fn, arity) entry(name, sizeof(name) - 1, verb_handler{.member = fn}, type, arity)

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
