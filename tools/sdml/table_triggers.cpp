// CREATE TRIGGER and DROP TRIGGER: a trigger entry of the table's
// descriptor, made through the descriptor's editing operations. The
// subroutine a trigger calls must be in the global catalogue, a
// subroutine of 14 arguments; its compile stamp is kept with the trigger
// (a program compiled again later is refused at its next firing). The
// trigger runs as the session that made it. A table has at most one
// trigger for each timing and event.
#include <string>
#include <vector>

#include "sql_tables.h"
#include "table_files.h"
#include "velmora/le_coding.h"
#include "velmora/sql_triggers.h"

namespace velmora::sdml {
namespace {

constexpr int kSubroutineMagic = 0xACE1;
constexpr int kTriggerArguments = 14;
constexpr uint32_t kSicaVersion4 = 0xACEF0004;
constexpr uint32_t kSicaTableFlagsAt = 200; // the trigger summary of a version 4 descriptor
constexpr int kEvents = 3;
const char *const kTimings[] = {"BEFORE", "AFTER"};
const char *const kEventNames[] = {"INSERT", "UPDATE", "DELETE"};

// The table's trigger slots in use (bit timing * 3 + event).
uint32_t slots_in_use(const SICA *rec) {
  if (load_le32(rec) != kSicaVersion4) throw Refused("the table's descriptor is too old to hold triggers");
  return load_le32(rec + kSicaTableFlagsAt) & SICA_TF_TRIGGERS;
}

} // namespace

void create_trigger(const Statement &st) {
  const TriggerDef &def = st.trigger;
  SqlTable t = open_sql_table(st.name);
  may_alter(t);
  SicaHolder h(t.descriptor);
  {
    SICA *out = DBdelete_sica_trigger(h.rec, def.name.c_str());
    if (SICA_RC(out) == 1) {
      KQfree(out);
      throw Refused("the table " + t.name + " has a trigger named " + def.name);
    }
  }
  uint32_t slots = 0;
  for (int e = 0; e < kEvents; ++e)
    if (def.events & (1u << e)) slots |= 1u << (def.timing * kEvents + e);
  const uint32_t taken = slots & slots_in_use(h.rec);
  for (int e = 0; e < kEvents; ++e)
    if (taken & (1u << (def.timing * kEvents + e)))
      throw Refused("the table " + t.name + " has a " + kTimings[def.timing] + " " + kEventNames[e] + " trigger");
  // The catalogue's look-up may give the name its other form ("!" for "-").
  std::vector<char> program(def.program.begin(), def.program.end());
  program.push_back('\0');
  int magic = 0, nargs = 0, stamp = 0;
  if (get_catprg_info(program.data(), &magic, &nargs, &stamp) != 0)
    throw Refused("the subroutine " + def.program + " is not in the global catalogue");
  if (magic != kSubroutineMagic) throw Refused(def.program + " is not a catalogued subroutine");
  if (nargs != kTriggerArguments)
    throw Refused("the subroutine " + def.program + " takes " + std::to_string(nargs) + " arguments, not 14");
  char *owner = DBget_auth_name();
  if (owner == nullptr) throw Refused("the session's user has no name");
  sicatrig trig{};
  trig.name = const_cast<char *>(def.name.c_str());
  trig.owner = owner;
  trig.program = program.data();
  trig.events = slots;
  trig.stamp = static_cast<uint32_t>(stamp);
  SICA *next = DBadd_sica_trigger(h.rec, &trig);
  KQfree(owner);
  edited(h.rec, next, "the trigger " + def.name);
  store_descriptor(t.file->fd(), h.rec, true);
}

void drop_trigger(const Statement &st) {
  SqlTable t = open_sql_table(st.name);
  may_alter(t);
  SicaHolder h(t.descriptor);
  SICA *out = DBdelete_sica_trigger(h.rec, st.trigger.name.c_str());
  if (SICA_RC(out) != 1) throw Refused("the table " + t.name + " has no trigger named " + st.trigger.name);
  edited(h.rec, out, "");
  store_descriptor(t.file->fd(), h.rec, true);
}

} // namespace velmora::sdml
