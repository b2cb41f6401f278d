// kqfixfile's report of one file (kqfixfile.cpp): the words it was given
// and the damage it found, shared by the group checks and the check of the
// blocks no group chain reaches (fixfile_unreached.cpp).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "velmora/fixtool.h"

namespace kqfixfile {

namespace fx = velmora::fixtool;

struct Options {
  bool repair = false, map = false, dump = false, log = false;
  std::string path;
};

struct Check {
  Options opt;
  std::int64_t damaged_groups = 0, damages = 0;
  std::int64_t unreadable_group = 0; // a group whose primary block the walk could not read
  std::int64_t empty_blocks = 0;     // blocks of zeros the walk stood on (no record, though it counts one)
  bool group_damaged = false;
  // A walk again after mending, to learn what the chains reach now:
  // nothing is reported or written.
  bool quiet = false;

  void report(std::int64_t group, const std::string &what) {
    if (quiet) return;
    const std::string line = "group " + std::to_string(group) + ": " + what + "\n";
    std::fputs(line.c_str(), stdout);
    if (opt.log) fx::log_text(line);
    if (opt.dump) fixtool_DumpText(line.c_str());
    ++damages;
    if (!group_damaged) {
      group_damaged = true;
      ++damaged_groups;
      if (opt.dump) fixtool_DumpGroup();
    }
  }
  void note(const std::string &text) {
    if (quiet) return;
    std::fputs(text.c_str(), stdout);
    if (opt.log) fx::log_text(text);
  }
  bool mending() const { return opt.repair && !quiet; }
};

// The block map's value of a block on the free chain (the library's map
// knows only the group chains).
inline constexpr unsigned char kMapFree = 'f';

// The blocks the group chains do not reach: the free chain walked into
// map (its blocks marked kMapFree; a free chain that meets a used block or
// returns on itself is reported and, mending, cut there), then every block
// still unreached read and reported: one holding records, a part of a
// large record, a free or empty block off the free chain. Mending, the
// blocks of records that belong to one group are linked to that group's
// chain's end; walk_groups() is then run again (quiet) and map rebuilt, and
// whatever is still unreached goes to the free chain, its bytes first
// saved in "lost.NAME" beside the file when it held any record bytes.
// Returns the blocks found unreached (before mending).
std::int64_t check_unreached(Check &c, std::vector<unsigned char> &map, void (*walk_groups)(Check &));

} // namespace kqfixfile
