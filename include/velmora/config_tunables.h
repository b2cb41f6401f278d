/*
 * The tunables of the configuration record: one table of every name that
 * the configuration store ".kqconfig" and the text file "kqconfig" know,
 * each with the record word it sets, its unit, its legal values, its
 * default, its text form and the text file's rule for its line.
 *
 * Every reader and writer of a tunable goes through this table: the store's
 * reader and writer (platform/config_record.cpp), the text file's parser
 * (admin/config_text.cpp), the defaults and the shipped files. So a record
 * word has one unit whatever its source: memory sizes are written in
 * kilobytes and kept in bytes, every other number is kept as written.
 *
 * A value "as written" is the number a line of either file carries; the
 * record keeps it in its unit. The legal values of a tunable are those the
 * text file's rule can give (and, where the engine has a limit, no more),
 * so the store takes back whatever a regeneration writes.
 */
#ifndef VELMORA_CONFIG_TUNABLES_H
#define VELMORA_CONFIG_TUNABLES_H

#include "velmora/kqconfig.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace velmora {

// How a tunable's value is written and kept.
enum class TunableUnit {
  Number,    // an integer, kept as written (signed when its least value is below 0)
  Kilobytes, // an integer of kilobytes, kept in bytes
  Hex,       // a 32-bit word written in eight hexadecimal digits after "0x"
  Bit,       // 0 or 1: one bit (`arg`) of the flag word
  Text,      // a text kept with its NUL in `arg` bytes from the word
  None,      // a name the text file knows but nothing keeps: its line fails
};

// What the text file's line does with its value (admin/config_text.cpp).
enum class TextRule {
  AtLeast, // an integer from the least to the greatest legal value
  Flag,    // 1 when the integer is not 0, else 0
  Plain,   // any integer
  Text,    // the value as it stands
  Refused, // the line fails
  Own,     // a rule of its own, by the tunable's name
};

struct ConfigTunable {
  int id;           // the text file's id, 1 to 105; 0: only the store knows it
  const char *name; // in both files
  int word;         // the record word; -1 for a refused name
  TunableUnit unit;
  TextRule rule;
  int64_t least, greatest; // legal values as written; a text's greatest length
  int64_t def;             // the default as written (numbers, bits)
  uint32_t arg;            // a bit's mask, a text's width in bytes
  const char *text_def;    // a text's default
  const char *about;       // what it sets, for the commented text file
};

// The table, in the text file's order of ids (the store-only tunables where
// they belong among them).
std::span<const ConfigTunable> config_tunables();
// The tunable of a name: exactly as written (the text file), or without
// regard to case (the store, which also knows the names older stores
// wrote). Null when none.
const ConfigTunable *config_tunable(std::string_view name, bool any_case);

// The value as written of a number, hexadecimal or bit tunable in a record.
int64_t tunable_value(const kqconfig_rec &rec, const ConfigTunable &t);
// Stores a value as written into the record in the tunable's unit (the
// MAXKEYSIZE bit of the flag word follows MAXKEYSIZE).
void set_tunable_value(kqconfig_rec &rec, const ConfigTunable &t, int64_t value);
// The text of a text tunable in a record, and its store (false when the
// text does not fit the field with its NUL).
std::string tunable_text(const kqconfig_rec &rec, const ConfigTunable &t);
bool set_tunable_text(kqconfig_rec &rec, const ConfigTunable &t, std::string_view text);
// The least replication buffer (QDRBLKS) while QDRMODE is set: the text
// file raises a smaller value to it, and the store's reader takes it for a
// QDRBLKS left out.
inline constexpr uint32_t kQdrLeastBlocks = 10;

// Whether a value as written is legal: within the range and, for BLKMAX,
// MAXKEYSIZE and CENTURYPIVOT, of the form their rule asks.
bool tunable_legal(const ConfigTunable &t, int64_t value);
// The text form of a number, hexadecimal or bit tunable's value, as both
// files write it (decimal; WIDE0 "0x" and eight digits).
std::string tunable_written(const kqconfig_rec &rec, const ConfigTunable &t);

// The text file "kqconfig" of a record's values, commented: a line per
// tunable in the order of ids (a text tunable left empty, which the text
// file cannot give, as a comment). Regenerating the store from it gives
// back the record's values.
std::string config_text_file(const kqconfig_rec &rec);

} // namespace velmora

#endif
