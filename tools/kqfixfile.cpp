// kqfixfile: checks a hashed or dynamic file group by group with the
// check-and-repair library (include/velmora/fixtool.h) and, asked to,
// mends what it finds.
//
//   kqfixfile [-r] [-m] [-d] [-l] path
//
// Every group's chain is walked item by item from block to block and
// through large records' buffer blocks; each damage is reported on
// standard output, one line: an item whose stored length disagrees with
// its place, a block of zeros in a chain, a forward link that leaves its
// block for no block of the file, a chain that returns to an item or block
// it passed, a block that cannot be read, a block two chains reach. Then
// the free chain is walked (a link to no block, a return, a block in use
// or not free on it are damage), and every block neither reaches is read
// (fixfile_unreached.cpp): one holding records, a part of a large record,
// a free or empty block off the free chain is damage. The last lines give
// the groups, the records and the block map's counts (-m: the map itself,
// one character a block: p primary, o overflow, m reached twice, f on the
// free chain, . never).
// -r opens the file for writing and mends: a bad length is rewritten, a
// block of zeros made an empty block, a chain with a bad or looping link
// cut in the block that holds it and the block written back; the chains of
// unreached blocks whose records belong to one group are linked to the end
// of that group's chain, and every block still unreached goes to the free
// chain, the bytes of one that held records (or parts of one) saved first
// in "lost.<name>/<offset>" beside the file, which the report names.
// -d writes each damage into the dump files and each damaged group's
// block into "grp.N", in "dump.<name>" beside the file; -l writes the
// report into "log.<name>/LOGFILE" between "Start" and "Complete".
// The file must not be in use while it is mended: kqfixfile takes no
// engine lock.
//
// Exit status: 0 the file is sound, 1 damage was found (and, with -r,
// mended), 2 bad words, 3 the file cannot be opened or its header read.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "fixfile_check.h"
#include "velmora/output_buffer.h"
#include "velmora/fixtool.h"

namespace {

using kqfixfile::Check;
namespace fx = velmora::fixtool;

// The handle of the part the walk's current block lies in.
int current_handle() {
  const fx::Parts &p = fx::parts();
  return fx::walk().overflow > 0 ? p.over : p.data;
}

// Writes the current buffer back to its block.
void write_back(Check &c, std::int64_t group, const char *what) {
  if (!c.mending()) return;
  const auto buf = fx::current_buffer();
  const std::int64_t block = fixtool_GroupNumber(fx::walk().block_offset);
  const int rc = fixtool_WriteBlock(block, current_handle(), buf.data());
  if (rc != FIXTOOL_OK)
    c.report(group, std::string("the mended block could not be written (") + std::to_string(rc) + ")");
  else
    c.note("group " + std::to_string(group) + ": " + what + "\n");
}

// A block of zeros the walk entered holds no item: it is reported and,
// mending, made an empty block of its chain (one free item, the chain
// ending in it; the blocks it cut off are brought back by the check of
// unreached blocks). True when the block was such.
bool check_zero_block(Check &c, std::int64_t group, std::int64_t back) {
  const fx::Walk &w = fx::walk();
  const auto buf = fx::current_buffer();
  if (w.item_offset != w.block_offset || std::any_of(buf.begin(), buf.end(), [](unsigned char b) { return b; }))
    return false;
  ++c.empty_blocks;
  c.report(group, "the block at offset " + std::to_string(w.block_offset) + " holds nothing but zeros");
  const fx::Parts &p = fx::parts();
  fixtool_item empty{};
  empty.second = p.group_size ^ back;
  empty.flags = FIXTOOL_FREE;
  if (p.dynamic) empty.flags |= w.overflow == 0 ? FIXTOOL_FWDOUT : 0u;
  fx::encode_item(buf.data(), empty);
  write_back(c, group, ("empty block written at offset " + std::to_string(w.block_offset)).c_str());
  return true;
}

// The checks of the item the walk stands on, made before it moves on.
void check_item(Check &c, std::int64_t group) {
  const fx::Walk &w = fx::walk();
  const fx::Parts &p = fx::parts();
  const fixtool_item &it = w.item;
  const bool leaves = (it.flags & FIXTOOL_FWDOUT) != 0 || !fixtool_InBlock(it.forward, w.block_offset);
  const std::int64_t length = leaves ? w.block_offset + p.group_size - w.item_offset : it.forward - w.item_offset;
  const std::int64_t back = w.overflow > 0 && w.item_offset == w.block_offset ? w.prev_block_offset : w.prev_item_offset;
  if (check_zero_block(c, group, back)) return;
  const auto stored = static_cast<std::int32_t>(static_cast<std::uint32_t>(it.second ^ back));
  if (stored != length) {
    c.report(group, "item at offset " + std::to_string(w.item_offset) + " has length " + std::to_string(stored) +
                        ", its place gives " + std::to_string(length));
    const auto buf = fx::current_buffer();
    const std::int64_t rel = w.item_offset - w.block_offset;
    if (rel >= 0 && rel + 40 <= p.group_size) {
      fixtool_item mended = fx::decode_item(buf.data() + rel);
      mended.second = length ^ back;
      fx::encode_item(buf.data() + rel, mended);
      write_back(c, group, ("item length mended at offset " + std::to_string(w.item_offset)).c_str());
    }
  }
  if (!leaves || it.forward == 0) return;
  const std::int64_t f = it.forward;
  if (f < p.start || fixtool_OffsetInBlock(f) != 0 || f >= p.over_size) {
    c.report(group, "item at offset " + std::to_string(w.item_offset) + " links to " + std::to_string(f) +
                        ", which is no block of the file");
    // The chain ends in this block (in memory only unless mending).
    fixtool_CutChain();
    write_back(c, group, ("chain cut in the block at offset " + std::to_string(w.block_offset)).c_str());
  }
}

void check_group(Check &c, std::int64_t g) {
  c.group_damaged = false;
  // The walk enters the next group by itself; it is started only where an
  // unreadable block ended the group before.
  if (c.unreadable_group == g) return;
  int rc = fx::walk().group == g ? FIXTOOL_OK : fixtool_StartGroup(g, 1);
  if (rc != FIXTOOL_OK) {
    c.report(g, "the primary block cannot be read (" + std::to_string(rc) + ")");
    return;
  }
  bool after_loop = false; // the item stood on was checked before its loop was found
  for (;;) {
    if (fx::walk().chain_count == 0 && !after_loop) check_item(c, g);
    after_loop = false;
    rc = fixtool_NextItem();
    if (rc == FIXTOOL_LOOP) {
      c.report(g, "the chain returns to offset " + std::to_string(fx::loop_offset()) + ", passed before");
      if (fx::walk().chain_count == 0) {
        fixtool_CutChain();
        write_back(c, g, ("chain cut in the block at offset " + std::to_string(fx::walk().block_offset)).c_str());
      }
      fx::clear_loop();
      after_loop = true;
      continue;
    }
    if (rc != FIXTOOL_OK) {
      // Past the last group a dynamic file's "DATA.30" ends: the walk is done.
      if (fx::walk().group > fx::modulus()) return;
      if (fx::walk().group != g) {
        c.unreadable_group = fx::walk().group;
        c.group_damaged = false;
        c.report(c.unreadable_group, "the primary block cannot be read (" + std::to_string(rc) + ")");
        return;
      }
      c.report(g, "the block at offset " + std::to_string(fx::walk().last_read) + " cannot be read (" +
                      std::to_string(rc) + ")");
      return;
    }
    if (fx::walk().group != g) return;
  }
}

int usage() {
  std::fputs("usage: kqfixfile [-r] [-m] [-d] [-l] path\n", velmora::error_output());
  return 2;
}

// Every group, in order.
void walk_groups(Check &c) {
  c.unreadable_group = 0;
  c.empty_blocks = 0;
  for (std::int64_t g = 1; g <= fx::modulus(); ++g)
    check_group(c, g);
}

} // namespace

int main(int argc, char **argv) {
  Check c;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-r")
      c.opt.repair = true;
    else if (a == "-m")
      c.opt.map = true;
    else if (a == "-d")
      c.opt.dump = true;
    else if (a == "-l")
      c.opt.log = true;
    else if (!a.empty() && a[0] != '-' && c.opt.path.empty())
      c.opt.path = a;
    else
      return usage();
  }
  if (c.opt.path.empty()) return usage();
  while (c.opt.path.size() > 1 && c.opt.path.back() == '/')
    c.opt.path.pop_back();
  const std::size_t slash = c.opt.path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : slash == 0 ? "/" : c.opt.path.substr(0, slash);
  const std::string name = slash == std::string::npos ? c.opt.path : c.opt.path.substr(slash + 1);

  int rc = fixtool_OpenFile(name.c_str(), dir.c_str(), c.opt.repair ? 1 : 0);
  if (rc == FIXTOOL_OK) rc = fixtool_ReadHeader();
  if (rc != FIXTOOL_OK) {
    std::fprintf(velmora::error_output(), "kqfixfile: %s cannot be checked (%d)\n", c.opt.path.c_str(), rc);
    fixtool_CloseFile();
    return 3;
  }
  fx::describe_from_header(255);
  if (c.opt.log && fixtool_OpenLog(0, nullptr) != FIXTOOL_OK) {
    std::fprintf(velmora::error_output(), "kqfixfile: the log cannot be made beside %s\n", c.opt.path.c_str());
    c.opt.log = false;
  }
  if (c.opt.dump && fixtool_OpenDump(0, nullptr) != FIXTOOL_OK) {
    std::fprintf(velmora::error_output(), "kqfixfile: the dump folder cannot be made beside %s\n", c.opt.path.c_str());
    c.opt.dump = false;
  }

  const fx::Parts &p = fx::parts();
  const std::int64_t modulus = fx::modulus();
  c.note(c.opt.path + ": " + (p.dynamic ? "dynamic" : "hashed") + " file, type " +
         std::to_string(fx::header().word[3]) + ", layout " + std::to_string(p.layout) + ", modulus " +
         std::to_string(modulus) + ", group size " + std::to_string(p.group_size) + "\n");
  walk_groups(c);
  const std::int64_t records = fx::walk().records - c.empty_blocks;

  // The block map: blocks two chains (or one chain twice) reached.
  std::vector<unsigned char> map(fx::block_map().begin(), fx::block_map().end());
  std::int64_t counts[3] = {};
  c.group_damaged = true; // no group dump: the walk stands on no group of these
  for (std::size_t i = 0; i < map.size(); ++i) {
    switch (map[i]) {
    case FIXTOOL_MAP_PRIMARY: ++counts[0]; break;
    case FIXTOOL_MAP_OVER: ++counts[1]; break;
    case FIXTOOL_MAP_MANY: {
      ++counts[2];
      const auto index = static_cast<std::int64_t>(i);
      const bool over = p.dynamic && index >= modulus;
      const std::int64_t offset = fixtool_IndexOffset(over ? index - modulus : index);
      c.report(over ? 0 : fixtool_GroupNumber(offset),
               std::string("the block at offset ") + std::to_string(offset) + (over ? " of OVER.30" : "") +
                   " is reached more than once");
      break;
    }
    default: break;
    }
  }
  // The free chain and the blocks nothing reaches; mending brings their
  // records back (the map then shows what the chains reach now).
  c.group_damaged = true;
  const std::int64_t unreached = kqfixfile::check_unreached(c, map, &walk_groups);
  const std::int64_t free = std::count(map.begin(), map.end(), kqfixfile::kMapFree);
  if (c.opt.map) {
    std::string line = "block map: ";
    for (unsigned char b : map)
      line += b == 0 ? '.' : static_cast<char>(b);
    c.note(line + "\n");
  }
  c.note("groups " + std::to_string(modulus) + ", records " + std::to_string(records) + ", blocks " +
         std::to_string(counts[0]) + " primary, " + std::to_string(counts[1]) + " overflow, " +
         std::to_string(counts[2]) + " shared, " + std::to_string(unreached) + " unreached, " +
         std::to_string(free) + " free\n");
  c.note(c.damages == 0 ? std::string("no damage found\n")
                        : std::to_string(c.damages) + " damages in " + std::to_string(c.damaged_groups) +
                              " groups" + (c.opt.repair ? ", mended\n" : "\n"));

  fixtool_CloseDescriptor();
  fixtool_FreeBuffers();
  if (c.opt.log) fixtool_CloseLog();
  fixtool_CloseFile();
  return c.damages == 0 ? 0 : 1;
}
