// What the two built-in GCI function sets share: the argument vector holds
// the function's arguments, then one value for its result. Every output is
// released before it is stored. The Windows set reads texts with char_load
// and stores them through the GCI map (pSTR_store); the administration set
// reads and stores its texts as they stand.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "velmora/gci.h"
#include "velmora/vdesc.h"

namespace velmora::admin {

// Marks between the entries of a list and the parts of one entry.
constexpr char kFieldMark = static_cast<char>(0xFE);
constexpr char kValueMark = static_cast<char>(0xFD);

// A number argument truncated toward zero (saturating at the 32-bit ends).
int32_t int_arg(vdesc *v);
// A text argument as char_load makes it (through the GCI output map).
std::string text_arg(vdesc *v);
// Stores an integer or a text (through the GCI input map) into an output.
void put_int(vdesc *v, int32_t n);
void put_text(vdesc *v, std::string_view s);
// Stores a text as it stands, without mapping.
void put_raw(vdesc *v, std::string_view s);
// Whether a load met a value of the wrong type while an ON ERROR clause
// deferred the fatal error: the function then does nothing more.
bool load_failed();
// Joins entries with field marks (no mark after the last).
std::string join_fields(const std::string &list, const std::string &entry);

// One function of a set: its name in the GCI table, how many arguments it
// takes (its result not counted) and its body; a slot with no body carries
// no function.
struct GciFunction {
  const char *name;
  int32_t args;
  void (*run)(vdesc **);
};
// Fills names (one a function of the set) with the counted names the GCI
// table holds; they point at the set's own name texts.
void gci_set_names(std::span<const GciFunction> set, std::span<STR> names);
// Runs function number `function` (from 1) of the set. A number outside
// the set or a slot with no function is fatal 46019; a call with fewer or
// more values than the function takes would read or write past the
// caller's argument vector, and is fatal 46018.
void gci_set_call(std::span<const GciFunction> set, int32_t function, vdesc **args, int32_t count);

} // namespace velmora::admin

extern "C" {
// The dispatchers of the two sets (their results go into args[count]).
void callgci_nt(int32_t function, int32_t reserved, vdesc **args, int32_t count);
void callgci_adm(int32_t function, int32_t reserved, vdesc **args, int32_t count);
}
