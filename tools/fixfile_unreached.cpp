// kqfixfile's check of the blocks no group chain reaches
// (fixfile_check.h): the free chain walked, every other unreached block
// read and told apart by what it holds, and, mending, the records of such
// blocks brought back into their groups, the rest given to the free chain
// with any record bytes saved first.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "fixfile_check.h"
#include "velmora/dbhash.h"
#include "velmora/dbitem.h"
#include "velmora/fdesc.h"
#include "velmora/fileheader.h"
#include "velmora/le_coding.h"

namespace kqfixfile {
namespace {

constexpr std::uint32_t kBackOut = 1u << (16 + DBF_BACKOUT);
constexpr int kKeysShown = 5;

std::int64_t group_size() {
  return fx::parts().group_size;
}
bool dynamic_file() {
  return fx::parts().dynamic;
}
int item_header() {
  return fx::parts().layout == 5 ? 24 : 12;
}

// A block: its offset in its part ("OVER.30" when over).
struct Place {
  std::int64_t offset = 0;
  bool over = false;
  bool operator<(const Place &o) const { return over != o.over ? over < o.over : offset < o.offset; }
};

int handle_of(const Place &p) {
  return p.over ? fx::parts().over : fx::parts().data;
}
std::int64_t index_of(const Place &p) {
  return dynamic_file() && p.over ? fixtool_GroupNumber(p.offset) - 1 + fx::modulus() : fixtool_BlockIndex(p.offset);
}
Place place_of(std::int64_t index) {
  const bool over = dynamic_file() && index >= fx::modulus();
  return Place{fixtool_IndexOffset(over ? index - fx::modulus() : index), over};
}
// Where a link in the overflow part's chains leads.
Place overflow_place(std::int64_t offset) {
  return Place{offset, dynamic_file()};
}
std::string where(const Place &p) {
  return "offset " + std::to_string(p.offset) + (p.over ? " of OVER.30" : "");
}
// Whether a link names a block of the overflow part (a block boundary
// inside the part).
bool names_block(std::int64_t link) {
  const fx::Parts &p = fx::parts();
  const std::int64_t size = p.dynamic ? p.over_size : p.data_size;
  return link >= p.start && fixtool_OffsetInBlock(link) == 0 && link + p.group_size <= size;
}

// An item's header words in the block at rel, read and written through a
// copy, so that an item near the block's end never reaches past it; the
// key pointer points into the block (at its end when it would not).
constexpr std::size_t kItemWords = 40;
fixtool_item item_at(std::vector<unsigned char> &b, std::int64_t rel) {
  unsigned char probe[kItemWords] = {};
  const auto n = std::min<std::size_t>(kItemWords, b.size() - static_cast<std::size_t>(rel));
  std::memcpy(probe, b.data() + rel, n);
  fixtool_item it = fx::decode_item(probe);
  const std::int64_t key_at = rel + (it.key - probe);
  it.key = b.data() + std::min<std::int64_t>(key_at, static_cast<std::int64_t>(b.size()));
  return it;
}
void put_item_at(std::vector<unsigned char> &b, std::int64_t rel, const fixtool_item &it) {
  unsigned char probe[kItemWords] = {};
  const auto n = std::min<std::size_t>(kItemWords, b.size() - static_cast<std::size_t>(rel));
  std::memcpy(probe, b.data() + rel, n);
  fx::encode_item(probe, it);
  std::memcpy(b.data() + rel, probe, n);
}

bool read_block(const Place &p, std::vector<unsigned char> &b) {
  b.assign(static_cast<std::size_t>(group_size()), 0);
  return fixtool_Seek(handle_of(p), p.offset) == FIXTOOL_OK && fixtool_Read(handle_of(p), b.data(), group_size()) ==
                                                                       group_size();
}
bool write_block(const Place &p, const std::vector<unsigned char> &b) {
  return fixtool_WriteBlock(fixtool_GroupNumber(p.offset), handle_of(p), b.data()) == FIXTOOL_OK;
}

// The group (from 1) the file hashes a key to, 0 when it cannot tell.
std::int64_t group_of_key(const std::string &key) {
  fdesc *fd = fx::descriptor();
  if (fd == nullptr) return 0;
  const auto *k = reinterpret_cast<const unsigned char *>(key.data());
  const int n = static_cast<int>(key.size());
  if (dynamic_file()) {
    if (fd->fd_t30info == nullptr) return 0;
    const DBhashfn fn =
        velmora::storage::hash_routine(static_cast<int>(get_t30info(fd, fd->fd_t30info, T30_HASHTYPE, nullptr)));
    if (fn == nullptr) return 0;
    const std::uint64_t h = fn(n, k);
    return fixtool_GroupNumber(T30hash(fd, static_cast<std::uint32_t>(h), static_cast<std::uint32_t>(h >> 32)));
  }
  const DBhashfn fn = velmora::storage::hash_routine(fd->fd_type);
  return fn == nullptr ? 0 : fixtool_GroupNumber(DBhash(fd, fn(n, k)));
}

enum class Holds {
  Records,    // items of records, as a group's block holds them
  RecordPart, // one item through the whole block: a large record's data buffer
  Free,       // a free block
  Nothing     // zeros, or bytes in no block's form
};

struct Unreached {
  Place at;
  Holds holds = Holds::Nothing;
  std::vector<std::string> keys;
  std::int64_t group = 0;    // the group every record belongs to, 0 when none or several
  std::int64_t link_out = 0; // where the block's chain goes on
};

// What the block's bytes hold.
Unreached classify(const Place &at, std::vector<unsigned char> &b) {
  Unreached u;
  u.at = at;
  if (std::all_of(b.begin(), b.end(), [](unsigned char x) { return x == 0; })) return u;
  const std::int64_t G = group_size();
  const fixtool_item first = item_at(b, 0);
  const bool leaves = first.forward == 0 || !fixtool_InBlock(first.forward, at.offset);
  if (leaves && (first.flags & FIXTOOL_FREE) != 0) {
    u.holds = Holds::Free;
    return u;
  }
  // One item through the whole block: a large record's data buffer (or a
  // record alone in its block, which the repair cannot tell from one).
  if (leaves) {
    u.holds = Holds::RecordPart;
    return u;
  }
  // The block's items, along their links, each length checked against its
  // backward link (the first item's points out of the block).
  std::vector<std::string> keys;
  std::int64_t rel = 0, back = -1;
  for (int steps = 0; steps <= G / item_header(); ++steps) {
    if (rel + item_header() > G) return u;
    const fixtool_item it = item_at(b, rel);
    const bool out = it.forward == 0 || !fixtool_InBlock(it.forward, at.offset) || (it.flags & FIXTOOL_FWDOUT) != 0;
    const std::int64_t len = out ? G - rel : it.forward - at.offset - rel;
    if (len < item_header() || (back >= 0 && (it.second ^ len) != back)) return u;
    if ((it.flags & FIXTOOL_FREE) == 0) {
      const std::int64_t key_at = it.key - b.data();
      if (key_at >= rel + len) return u;
      const auto end = std::find(b.begin() + key_at, b.begin() + rel + len, 0xFF);
      if (end == b.begin() + rel + len) return u;
      keys.emplace_back(b.begin() + key_at, end);
    }
    if (out) {
      u.link_out = it.forward;
      break;
    }
    back = at.offset + rel;
    rel += len;
  }
  if (keys.empty()) {
    u.holds = Holds::Free;
    return u;
  }
  u.holds = Holds::Records;
  u.keys = std::move(keys);
  u.group = group_of_key(u.keys.front());
  for (const std::string &k : u.keys)
    if (group_of_key(k) != u.group) u.group = 0;
  return u;
}

// Puts block at at the head of the free chain (head: the chain's head,
// updated).
bool give_to_free_chain(const Place &at, std::int64_t &head) {
  std::vector<unsigned char> b(static_cast<std::size_t>(group_size()), 0);
  fixtool_item it{};
  it.forward = head;
  it.second = group_size();
  it.flags = FIXTOOL_FREE;
  put_item_at(b, 0, it);
  if (!write_block(at, b)) return false;
  head = at.offset;
  return true;
}

// Saves a block's bytes in "lost.NAME" beside the file (made 0700, the
// file 0600 and new): the path, "" when they could not be saved.
std::string save_bytes(const Check &c, const Place &at, const std::vector<unsigned char> &b) {
  const std::size_t slash = c.opt.path.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : c.opt.path.substr(0, slash + 1);
  const std::string folder = dir + "lost." + c.opt.path.substr(slash == std::string::npos ? 0 : slash + 1);
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) {
    if (::mkdir(folder.c_str(), 0700) != 0) return "";
  } else if (!S_ISDIR(st.st_mode)) {
    return "";
  }
  const std::string file = folder + "/" + (at.over ? "OVER." : "") + std::to_string(at.offset);
  ::unlink(file.c_str());
  const int h = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (h < 0) return "";
  const bool ok = ::write(h, b.data(), b.size()) == static_cast<ssize_t>(b.size());
  ::close(h);
  return ok ? file : "";
}

// Walks the free chain into the map. Reported and (mending) cut where it
// leaves the file, meets a block in use or on it already, or names a block
// that is not free. Quiet: the chain as the first walk left it.
void walk_free_chain(Check &c, std::vector<unsigned char> &map) {
  std::int64_t link = fx::header().wide[FH_FREECHAIN];
  Place prev{};
  bool after_header = true;
  std::vector<unsigned char> b;
  while (link != 0) {
    std::string damage;
    const Place at = overflow_place(link);
    const std::int64_t i = names_block(link) ? index_of(at) : -1;
    if (i < 0 || i >= static_cast<std::int64_t>(map.size()))
      damage = "the free chain links to " + std::to_string(link) + ", which is no block of the file";
    else if (map[static_cast<std::size_t>(i)] == kMapFree)
      damage = "the free chain returns to the block at " + where(at);
    else if (map[static_cast<std::size_t>(i)] != 0)
      damage = "the block at " + where(at) + " is on the free chain and in a group's chain";
    else if (!read_block(at, b) || (item_at(b, 0).flags & FIXTOOL_FREE) == 0)
      damage = "the block at " + where(at) + " is on the free chain but not free";
    if (damage.empty()) {
      map[static_cast<std::size_t>(i)] = kMapFree;
      prev = at;
      after_header = false;
      link = item_at(b, 0).forward;
      continue;
    }
    c.report(0, damage);
    if (!c.mending()) return;
    // The chain ends before the bad link; what it held after is found
    // unreached below and given back to it.
    if (after_header) {
      fx::header().wide[FH_FREECHAIN] = 0;
      if (fixtool_WriteHeader() != FIXTOOL_OK) c.report(0, "the free chain's head could not be written");
    } else if (read_block(prev, b)) {
      fixtool_item it = item_at(b, 0);
      it.forward = 0;
      put_item_at(b, 0, it);
      if (!write_block(prev, b)) c.report(0, "the free chain could not be cut at " + where(prev));
    }
    c.note("the free chain cut after " + (after_header ? std::string("its head") : "the block at " + where(prev)) +
           "\n");
    return;
  }
}

std::vector<Unreached> find_unreached(const std::vector<unsigned char> &map) {
  std::vector<Unreached> out;
  std::vector<unsigned char> b;
  for (std::size_t i = 0; i < map.size(); ++i) {
    if (map[i] != 0) continue;
    const Place at = place_of(static_cast<std::int64_t>(i));
    Unreached u;
    u.at = at;
    if (read_block(at, b)) u = classify(at, b);
    out.push_back(std::move(u));
  }
  return out;
}

std::string keys_shown(const std::vector<std::string> &keys) {
  std::string s;
  for (std::size_t i = 0; i < keys.size() && i < kKeysShown; ++i)
    s += (i == 0 ? "" : ", ") + keys[i];
  return keys.size() > kKeysShown ? s + ", ..." : s;
}

void report(Check &c, const Unreached &u) {
  switch (u.holds) {
  case Holds::Records:
    c.report(u.group, "the block at " + where(u.at) + " holds " + std::to_string(u.keys.size()) +
                          " records no chain reaches (" + keys_shown(u.keys) + ")");
    break;
  case Holds::RecordPart:
    c.report(0, "the block at " + where(u.at) + " holds the data of a record no chain reaches");
    break;
  case Holds::Free:
    c.report(0, "the block at " + where(u.at) + " is free but not on the free chain");
    break;
  case Holds::Nothing:
    c.report(0, "the block at " + where(u.at) + " is reached by no chain and is not on the free chain");
    break;
  }
}

// Links the chain of unreached blocks that begins at head (its records all
// of one group) to the end of that group's chain. The records it holds,
// 0 when it could not be linked.
std::size_t bring_back(Check &c, const Unreached &head, const std::map<Place, const Unreached *> &unreached) {
  // The blocks of the chain, and whether every one holds records of the group.
  std::size_t records = 0;
  std::set<Place> passed;
  for (const Unreached *u = &head; u != nullptr && passed.insert(u->at).second;) {
    if (u->group != head.group) return 0;
    records += u->keys.size();
    const auto next = names_block(u->link_out) ? unreached.find(overflow_place(u->link_out)) : unreached.end();
    u = next != unreached.end() && next->second->holds == Holds::Records ? next->second : nullptr;
  }
  fixtool_item last{};
  std::int64_t last_item = 0, overflow = 0;
  const std::int64_t end = fixtool_FindGroupEnd(head.group, FIXTOOL_SLOT_CHAIN, &last, &last_item, &overflow);
  if (end == 0) return 0;
  const Place tail{end, overflow > 0 && dynamic_file()};
  const auto chain = fx::chain_buffer();
  std::vector<unsigned char> tail_block(chain.begin(), chain.end());
  if (last_item < 0 || last_item >= group_size()) return 0;
  fixtool_item it = item_at(tail_block, last_item);
  it.forward = head.at.offset;
  if (dynamic_file()) it.flags |= FIXTOOL_FWDOUT;
  put_item_at(tail_block, last_item, it);
  // The head block's first item points back at the group's last block.
  std::vector<unsigned char> b;
  if (!read_block(head.at, b)) return 0;
  fixtool_item first = item_at(b, 0);
  const bool out = first.forward == 0 || !fixtool_InBlock(first.forward, head.at.offset);
  const std::int64_t len = out ? group_size() : first.forward - head.at.offset;
  first.second = len ^ end;
  if (dynamic_file()) first.flags = overflow == 0 ? first.flags | kBackOut : first.flags & ~kBackOut;
  put_item_at(b, 0, first);
  if (!write_block(head.at, b) || !write_block(tail, tail_block)) {
    c.report(head.group, "the block at " + where(head.at) + " could not be linked to its group");
    return 0;
  }
  c.note("group " + std::to_string(head.group) + ": " + std::to_string(records) +
         " records brought back, the chain from the block at " + where(head.at) + " linked after the block at " +
         where(tail) + "\n");
  return records;
}

} // namespace

std::int64_t check_unreached(Check &c, std::vector<unsigned char> &map, void (*walk_groups)(Check &)) {
  walk_free_chain(c, map);
  const std::vector<Unreached> found = find_unreached(map);
  for (const Unreached &u : found)
    report(c, u);
  if (!c.mending() || found.empty()) return static_cast<std::int64_t>(found.size());

  // Chains of record blocks whose records belong to one group go back to
  // it, each from its first block (one no other such block links to).
  std::map<Place, const Unreached *> by_place;
  std::set<Place> linked_to;
  for (const Unreached &u : found) {
    by_place[u.at] = &u;
    if (u.holds == Holds::Records && names_block(u.link_out)) linked_to.insert(overflow_place(u.link_out));
  }
  for (const Unreached &u : found)
    if (u.holds == Holds::Records && u.group > 0 && linked_to.count(u.at) == 0) (void)bring_back(c, u, by_place);

  // What the chains reach now (a large record brought back brings its
  // buffers), and what is left goes to the free chain.
  fixtool_FreeBuffers();
  if (fixtool_ReadHeader() != FIXTOOL_OK || fx::describe_from_header(255) != FIXTOOL_OK) {
    c.report(0, "the header could not be read again");
    return static_cast<std::int64_t>(found.size());
  }
  c.quiet = true;
  walk_groups(c);
  map.assign(fx::block_map().begin(), fx::block_map().end());
  walk_free_chain(c, map);
  c.quiet = false;
  std::int64_t head = fx::header().wide[FH_FREECHAIN];
  std::vector<unsigned char> b;
  for (const Unreached &u : find_unreached(map)) {
    std::string saved;
    if (u.holds == Holds::Records || u.holds == Holds::RecordPart ||
        (u.holds == Holds::Nothing && read_block(u.at, b) &&
         std::any_of(b.begin(), b.end(), [](unsigned char x) { return x != 0; }))) {
      if (read_block(u.at, b)) saved = save_bytes(c, u.at, b);
      if (saved.empty()) {
        c.report(u.group, "the bytes of the block at " + where(u.at) + " could not be saved; it is left as it is");
        continue;
      }
    }
    if (!give_to_free_chain(u.at, head)) {
      c.report(0, "the block at " + where(u.at) + " could not be given to the free chain");
      continue;
    }
    const std::string dropped = u.holds == Holds::Records      ? std::to_string(u.keys.size()) + " records"
                                : u.holds == Holds::RecordPart ? std::string("a record's data")
                                                               : std::string("bytes of no record");
    c.note("group " + std::to_string(u.group) + ": the block at " + where(u.at) + " given to the free chain" +
           (saved.empty() ? std::string() : " (" + dropped + " dropped; its bytes are saved in " + saved + ")") +
           "\n");
  }
  fx::header().wide[FH_FREECHAIN] = head;
  if (fixtool_WriteHeader() != FIXTOOL_OK) c.report(0, "the free chain's head could not be written");
  return static_cast<std::int64_t>(found.size());
}

} // namespace kqfixfile
