// ASSIGN and UNASSIGN: a session takes a tape drive, disk or cartridge
// device, device file or printer port described by a record of the
// account's "&DEVICE&" file, as tape unit 0-7 or print unit 0-256, and
// gives it back. Every assignment is an entry of the exported list
// DEVhead (newest first), which the session's clean-up empties.
#include "device_verbs.h"

#include "velmora/account.h"

#include "list_verbs_internal.h"
#include "velmora/conv.h"
#include "velmora/dbread.h"
#include "velmora/errors.h"
#include "velmora/kqlock.h"
#include "velmora/kqmsg.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/ppseg.h"
#include "velmora/print.h"
#include "velmora/tape.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <list>
#include <memory>

namespace velmora::command {

// Largest block size an assignment of a tape accepts. It outlives the single ASSIGN: field 16 of a
// device record can raise it, also when that assignment is then refused, and assigning a cartridge
// kind puts it back to MT_MAX_BLOCK first.
int session_block_limit = MT_MAX_BLOCK;

namespace {

constexpr int kTapeUnits = 8;    // tape units 0 to 7
constexpr int kPrintUnits = 257; // print units 0 to 256
// Longer map names, typed or from the device record, are cut to this length before they are looked
// up.
constexpr size_t kMapNameMax = 32;

// An assigned device and everything its list entry points to.
struct Assigned {
  // The pointers in entry refer to the strings below, so an object must stay at one address while
  // it is listed, and a changed string needs its pointer set again.
  DEVentry entry{};
  std::string name, path, locks, map, read_path;
  MTdevice tape_device{};
  int tape_handle = -1;
};
// Owns the objects whose entries are chained from DEVhead. The two lists must change together: an
// entry is put in front of both when assigned and leaves both in device_release.
std::list<std::unique_ptr<Assigned>> g_assigned;

std::string upper(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (char &c : s)
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}
// Borrows the string's bytes without copying, so the result must not be freed or used after the
// string changes or goes away.
STR str_of(std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(s.data())};
}

// The directory and last part of a device path, as the single-user lock
// takes them.
void split_path(const std::string &path, std::string *dir, std::string *base) {
  const std::string_view p(path);
  const size_t slash = p.find_last_of('/');
  if (slash == std::string_view::npos) {
    dir->assign(1, '.');
    base->assign(p);
  } else {
    // A slash in first place is kept as the directory: "/lp0" gives "/" and "lp0", while
    // "/dev/lp0" gives "/dev" and "lp0". A bare "lp0" took the branch above and lies in ".".
    dir->assign(p.substr(0, slash == 0 ? 1 : slash));
    base->assign(p.substr(slash + 1));
  }
}

// Reports a refused printer lock (the holder as far as it is known).
void report_lock_refusal(const std::string &device) {
  printmsg(KQMSG_DEVICE_LOCK_HELD, device.c_str());
  bool any = false;
  // A negative number means that this detail of the holder is not known and is left out. The flag
  // any puts a comma only between details that are printed, and if none was, the holder is
  // reported as unknown.
  if (DB1lock_info[1] >= 0) {
    printmsg(KQMSG_DEVICE_LOCK_USER, static_cast<int>(DB1lock_info[1]));
    any = true;
  }
  if (DB1lock_info[2] >= 0) {
    if (any) fmtprint(",");
    // A user id without a password entry is shown as its number.
    const passwd *pw = getpwuid(static_cast<uid_t>(DB1lock_info[2]));
    if (pw != nullptr)
      fmtprint(" %n", pw->pw_name);
    else
      fmtprint(" uid %i", static_cast<int>(DB1lock_info[2]));
    any = true;
  }
  if (DB1lock_info[3] >= 0) {
    if (any) fmtprint(",");
    printmsg(KQMSG_DEVICE_LOCK_PID, static_cast<int>(DB1lock_info[3]));
    any = true;
  }
  if (!any) printmsg(KQMSG_DEVICE_LOCK_UNKNOWN);
  fmtprint("\n");
}

// Takes a printer's single-user lock, retrying after 5, 10, 15 ... seconds
// with wait; false after the refusal was reported.
bool lock_printer(const std::string &device, const std::string &path, std::string &locks, bool wait) {
  std::string dir, base;
  split_path(path, &dir, &base);
  // Without wait there is one attempt. With wait the loop has no limit: after three refusals it
  // has slept 5 + 10 + 15 = 30 seconds and tries again.
  for (int pause = 5;; pause += 5) {
    if (DB1lock(dir.c_str(), base.c_str(), str_of(locks), 0) == 0) return true;
    // Code 2 ends the attempt even with wait, and has its own message in place of the holder's
    // details.
    if (DB1lock_info[0] == 2) {
      printmsg(KQMSG_DEVICE_LOCK_CREATE);
      fmtprint("\n");
      return false;
    }
    if (!wait) break;
    sleep(static_cast<unsigned>(pause));
  }
  report_lock_refusal(device);
  return false;
}

void unlock_device(Assigned &a) {
  std::string dir, base;
  split_path(a.path, &dir, &base);
  DB1unlock(dir.c_str(), base.c_str(), str_of(a.locks));
}

// The label format of a tape unit by the account flavour.
uint16_t label_format_of_flavour() {
  // The first match decides, so a flavour word with bits of several groups takes the format of the
  // earliest test.
  if (Flavor & (FLAVOR_PICK | FLAVOR_IN2)) return 3;
  if (Flavor & (FLAVOR_INFORMATION | FLAVOR_RXOPEN)) return 4;
  if (Flavor & FLAVOR_REALITY) return 1;
  return 0;
}

// Assigns a tape-type device as tape unit n (the record is already read
// and checked); -1 after a warning.
int assign_tape(std::unique_ptr<Assigned> a, const std::string &record, int unit, unsigned char kind,
                unsigned char kind2, uint32_t block) {
  a->entry.tape = 1;
  const int h = MTopen(&a->tape_device, a->path.c_str(), MT_DIR_READ);
  if (h < 0) {
    warning(KQMSG_CANNOT_OPEN, a->path.c_str());
    return -1;
  }
  a->tape_handle = h;
  // A regular file stands for the medium of a drive that this machine does
  // not have: it is driven as a disk-emulated tape.
  struct stat st {};
  // When fstat fails the device is driven by the kind its record gives.
  const bool emulated = fstat(h, &st) == 0 && S_ISREG(st.st_mode);
  MTunit &u = MTfile[unit];
  uint32_t mark = 0;
  // Nothing is linked yet, so a failure here has only the handle to close; the Assigned object
  // goes away with the unique pointer.
  if (!MTsetup(h, block, kind == 'F' || emulated ? 'F' : 'D', 1, &mark)) {
    MTclose(&a->tape_handle);
    return -1;
  }
  const std::string f13 = field_text(record, 13);
  const unsigned char style = f13.empty() ? 'L' : static_cast<unsigned char>(std::toupper(f13[0]));
  // The reference is taken before the move. Moving the unique pointer leaves the object where it
  // is, so e stays valid once the list owns it.
  Assigned &e = *a;
  g_assigned.push_front(std::move(a));
  e.entry.next = DEVhead;
  DEVhead = &e.entry;
  u = MTunit{};
  u.definition = &e.tape_device;
  u.handle = e.tape_handle;
  u.mark_type = mark;
  u.block_size = block;
  // A record of kind D whose path is a regular file becomes kind F here, but the next line still
  // looks at the record's kind and so keeps its second letter.
  u.kind = emulated && kind != 'F' ? 'F' : kind;
  u.kind2 = kind == 'D' ? kind2 : ' ';
  u.volume = 1;
  u.label_type = label_format_of_flavour();
  // Only A and E in field 13 are kept; an empty field or another letter counts as L.
  u.position_rule = (style == 'A' || style == 'E') ? style : 'L';
  if (block != 0)
    printmsg(KQMSG_ASSIGNED_TAPE_BLOCK, e.name.c_str(), unit, static_cast<int>(block));
  else
    printmsg(KQMSG_ASSIGNED_TAPE, e.name.c_str(), unit);
  return 0;
}

// Assigns a printer-type device as print unit n; -1 after a warning.
int assign_printer(std::unique_ptr<Assigned> a, int unit, bool wait) {
  // The lock comes before the open, so a printer held by someone else is neither created nor
  // opened.
  if (!lock_printer(a->name, a->path, a->locks, wait)) return -1;
  const int fd = ::open(a->path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0660);
  if (fd < 0) {
    warning(KQMSG_CANNOT_OPEN, a->path.c_str());
    // The entry is not in the list yet, so device_release would never find it and the lock has to
    // be given back here.
    unlock_device(*a);
    return -1;
  }
  a->entry.fd = fd;
  Assigned &e = *a;
  g_assigned.push_front(std::move(a));
  e.entry.next = DEVhead;
  DEVhead = &e.entry;
  // Channels count from 1: print unit 0 is channel 1 and unit 256 is channel 257. Whatever the
  // channel held before is released first.
  const int channel = unit + 1;
  Prelease(channel);
  Pchan *slot = Pget();
  if (slot == nullptr) {
    warning(KQMSG_NO_SLOT);
  } else {
    Pmake(slot, channel, 0);
    // Print unit 0 takes its page size from the terminal record's printer settings; other units
    // keep what Pmake gave them.
    if (channel == 1) {
      const TermRecord *t = term();
      slot->width = t->printer_width;
      slot->length = t->printer_depth;
    }
    // Lines left for text, worked out after the length is final. A length of 66 with 3 lines each
    // at top and bottom, no heading, footing or pause, leaves 60.
    slot->body = static_cast<int16_t>(slot->length - ((slot->flags & PF_PAUSE) ? 1 : 0) - slot->top -
                                      slot->head_lines - slot->foot_lines - slot->bottom);
    if (slot->path != 0) Pfree(pp_ptr(slot->path));
    // Cleared before the allocation, so that a failed one leaves no path instead of a freed one.
    slot->path = 0;
    if (void *p = Pmalloc(e.path.size() + 1)) {
      std::memcpy(p, e.path.c_str(), e.path.size() + 1);
      slot->path = pp_addr(p);
    }
    // device_release looks for this mode to tell whether the channel is still on the device.
    slot->mode = PMODE_DEVICE;
    slot->flags = (slot->flags & ~(PF_PRINTER | PF_OPEN)) | PF_INUSE | PF_KEEPOPEN | PF_NOBANNER;
    slot->handle = fd;
    slot->channel = static_cast<int16_t>(channel);
    Pctrl[channel].pchan = slot;
  }
  printmsg(KQMSG_ASSIGNED_PRINTER, e.name.c_str(), unit);
  return 0;
}

// Finds the owner by the entry's address and hands ownership to the caller. It does not touch the
// DEVhead chain, which the caller must have unlinked.
std::unique_ptr<Assigned> take_entry(DEVentry *entry) {
  for (auto it = g_assigned.begin(); it != g_assigned.end(); ++it)
    if (&(*it)->entry == entry) {
      std::unique_ptr<Assigned> a = std::move(*it);
      g_assigned.erase(it);
      return a;
    }
  return nullptr;
}

} // namespace

std::optional<std::string> read_device_record(const std::string &name) {
  OpenFile devices;
  if (!devices.open("", "&DEVICE&")) {
    warning(KQMSG_CANNOT_OPEN_FILE, "&DEVICE&");
    return std::nullopt;
  }
  // The name as typed goes first, then upper and lower case: "Lp1" tries "Lp1", "LP1" and "lp1". A
  // status other than 0 moves on to the next spelling.
  for (const std::string &id : {name, upper(name), lower(name)}) {
    int status = 0;
    std::string key = id;
    STR rec = DBread(devices.fd(), str_of(key), &status);
    if (status == 0) {
      std::string out = text_of(rec);
      if (rec.data && rec.length > 0) KQfree(rec.data);
      return out;
    }
  }
  warning(KQMSG_DEVICE_NO_RECORD, name.c_str(), "&DEVICE&");
  return std::nullopt;
}

// Tape and print units are numbered separately, so tape unit 0 and print unit 0 can both be
// assigned; the tape test keeps them apart.
DEVentry *device_of_print_unit(int unit) {
  for (DEVentry *p = DEVhead; p; p = p->next)
    if (p->unit == unit && !p->tape) return p;
  return nullptr;
}

void absolutise_device_paths(const char *prefix) {
  for (const std::unique_ptr<Assigned> &a : g_assigned) {
    char *path = static_cast<char *>(KQmalloc(a->path.size() + 1));
    std::memcpy(path, a->path.c_str(), a->path.size() + 1);
    path = make_absolute_path(prefix, path);
    if (path == nullptr) continue;
    if (a->path != path) {
      a->path = path;
      // Assigning the string may move its characters, so the entry's pointer is taken anew.
      a->entry.path = a->path.c_str();
      if (a->entry.tape && a->path.size() < MT_PATH_MAX)
        std::memcpy(a->tape_device.path, a->path.c_str(), a->path.size() + 1);
    }
    KQfree(path);
  }
}

// The words, the record, the map and the unit are all checked before a device is locked or opened,
// so a refusal up to there has no device to give back.
int verb_assign(SentenceWords &words) {
  if (!job_leader) {
    warning(KQMSG_DEVICE_NOT_LEADER);
    return -1;
  }
  std::optional<std::string> device = words.next();
  if (!device) return assign_list_devices();
  // TO, then MTU or LPTR.
  std::optional<std::string> w = words.next();
  if (!w || voc_keyword(*w) != devkw::kTo) {
    warning(KQMSG_BAD_KEYWORD, w.value_or("").c_str());
    return -1;
  }
  w = words.next();
  const int kind_kw = w ? voc_keyword(*w) : 0;
  if (kind_kw != devkw::kMtu && kind_kw != devkw::kLptr) {
    warning(KQMSG_BAD_KEYWORD, w.value_or("").c_str());
    return -1;
  }
  const bool tape = kind_kw == devkw::kMtu;
  w = words.next();
  std::optional<long> unit = w ? parse_integer(*w) : std::nullopt;
  if (!unit || *unit < 0 || *unit >= (tape ? kTapeUnits : kPrintUnits)) {
    warning(tape ? KQMSG_BAD_TAPE_UNIT : KQMSG_BAD_PRINT_UNIT, w.value_or("").c_str());
    return -1;
  }
  // Tape options: BLK n and the NLS map; the first other word ends them.
  long blk = 0;
  std::string blk_word, map_name;
  w = words.next();
  // For LPTR the loop does not run, and the word after the unit goes straight to the WAIT test.
  while (tape && w) {
    const int k = voc_keyword(*w);
    if (k == devkw::kBlk) {
      std::optional<std::string> v = words.next();
      std::optional<long> n = v ? parse_integer(*v) : std::nullopt;
      if (!n) {
        warning(KQMSG_BAD_BLOCK, v.value_or("").c_str());
        return -1;
      }
      // BLK 0 counts as no BLK, so the size comes from the record. The word is kept as typed for
      // the message about a bad size.
      if (*n != 0) blk = *n, blk_word = *v;
    } else if (k == devkw::kNlsMap) {
      if (!NLSon) {
        printmsg(KQMSG_MAPS_NEED_NLS);
        return -1;
      }
      std::optional<std::string> v = words.next();
      map_name = v.value_or("").substr(0, kMapNameMax);
    } else {
      break;
    }
    w = words.next();
  }
  bool wait = false;
  if (w) {
    std::string word = *w;
    // Both WAIT and -WAIT are taken, in either case. Only a printer assignment uses the result.
    if (!word.empty() && word[0] == '-') word.erase(0, 1);
    wait = upper(word) == "WAIT";
  }
  std::optional<std::string> record = read_device_record(*device);
  if (!record) return -1;
  // The map: the one named, else the device's own. An unknown named map
  // falls back once to the device's map; an unknown fallback is refused
  // (never retried).
  if (NLSon) {
    auto known = [](const std::string &name) {
      void *in = nullptr, *out = nullptr;
      uint32_t id = 0;
      return NLSfindmap(static_cast<int>(name.size()), name.c_str(), &in, &out, &id) == 0;
    };
    if (!map_name.empty() && !known(map_name)) {
      warning(KQMSG_NO_MAP, map_name.c_str());
      map_name.clear();
    }
    if (map_name.empty()) map_name = field_text(*record, 19).substr(0, kMapNameMax);
    if (!map_name.empty() && !known(map_name)) {
      warning(KQMSG_MAP_MISSING, map_name.c_str());
      return -1;
    }
  } else {
    map_name.clear();
  }
  for (DEVentry *p = DEVhead; p; p = p->next)
    if (p->unit == *unit && p->tape == (tape ? 1 : 0)) {
      warning(tape ? KQMSG_TAPE_TAKEN : KQMSG_PRINTER_TAKEN, p->name, p->unit);
      return -1;
    }
  const std::string type = upper(field_text(*record, 4));
  // A blank letter stands for an empty type field, which LPTR accepts.
  const unsigned char letter = type.empty() ? ' ' : static_cast<unsigned char>(type[0]);
  if (!tape && (letter == 'D' || letter == 'C' || letter == 'T' || letter == 'F')) {
    warning(KQMSG_TTY_KIND);
    return -1;
  }
  auto a = std::make_unique<Assigned>();
  a->name = *device;
  a->path = field_text(*record, 2);
  a->locks = field_text(*record, 5);
  a->read_path = field_text(*record, 6);
  a->map = map_name;
  // The pointers are set once the strings have their final values.
  a->entry.name = a->name.c_str();
  a->entry.path = a->path.c_str();
  a->entry.unit = static_cast<int>(*unit);
  // Stays -1 for a tape, whose handle is kept in tape_handle.
  a->entry.fd = -1;
  a->entry.locks = str_of(a->locks);
  a->entry.map = str_of(a->map);
  if (!tape) return assign_printer(std::move(a), static_cast<int>(*unit), wait);

  // Tape: the kind, the block size and its limits.
  unsigned char kind2 = ' ';
  // Only exactly "DT" gives T; "D", "DC" or a longer type gives C.
  if (letter == 'D') kind2 = type.size() == 2 && type[1] == 'T' ? 'T' : 'C';
  const unsigned char eff = letter == 'D' ? kind2 : letter;
  if (eff == 'C') session_block_limit = MT_MAX_BLOCK;
  long block = blk;
  std::string written = blk_word;
  if (block == 0) {
    written = field_text(*record, 3);
    // A field that is not a number counts as 0, which the minimum of 16 below refuses for kinds F
    // and C.
    block = parse_integer(written).value_or(0);
  }
  bool ok = true;
  if ((eff == 'F' || eff == 'C') && block < 16) ok = false;
  // A cartridge block must be a multiple of 512: 8192 is 16 times 512 and passes, 1000 does not.
  if (eff == 'C' && block % 512 != 0) ok = false;
  // This comes before the comparison with the limit, so a record can allow its own large block. A
  // smaller number in field 16 does not lower the limit.
  if (std::optional<long> raise = parse_integer(field_text(*record, 16));
      raise && *raise > session_block_limit)
    session_block_limit = static_cast<int>(*raise);
  if (block > session_block_limit) ok = false;
  if (!ok) {
    warning(KQMSG_BAD_BLOCK, written.c_str());
    return -1;
  }
  return assign_tape(std::move(a), *record, static_cast<int>(*unit), letter, kind2,
                     static_cast<uint32_t>(block));
}

int verb_unassign(SentenceWords &words) {
  if (!job_leader) {
    warning(KQMSG_DEVICE_NOT_LEADER);
    return -1;
  }
  std::optional<std::string> w = words.next();
  if (!w) return assign_list_devices();
  // Entries carry the name as it was typed at ASSIGN, not the record's key, so that spelling has
  // to match one of these three.
  for (const std::string &name : {*w, lower(*w), upper(*w)})
    for (DEVentry *p = DEVhead; p; p = p->next)
      if (name == p->name) {
        // Releasing frees the entry p points to, so the search must end here and not go on to
        // p->next.
        device_release(p);
        return 0;
      }
  warning(KQMSG_DEVICE_NOT_ASSIGNED, w->c_str());
  return -1;
}

int assign_list_devices() {
  printmsg(KQMSG_DEVICE_LIST_HEAD);
  for (DEVentry *p = DEVhead; p; p = p->next)
    printmsg(p->tape ? KQMSG_DEVICE_LIST_TAPE : KQMSG_DEVICE_LIST_PRINTER, p->name, p->unit);
  return 0;
}

void device_release(DEVentry *entry) {
  // Unlink it; an entry not in the list is left alone.
  DEVentry **link = &DEVhead;
  // Walks the links and not the entries, so the head and a middle entry are unlinked in the same
  // way.
  while (*link && *link != entry)
    link = &(*link)->next;
  if (*link == nullptr) return;
  *link = entry->next;
  // From here a keeps the entry alive until the function returns; after that the caller's pointer
  // is dead.
  std::unique_ptr<Assigned> a = take_entry(entry);
  if (!a) return;
  unlock_device(*a);
  if (a->entry.tape) {
    MTunit &u = MTfile[a->entry.unit];
    MTclose(&a->tape_handle);
    // The unit's definition points into the object about to be freed, so the unit is reset before
    // the function ends.
    u = MTunit{};
    u.handle = -1;
    u.volume = 1;
    printmsg(KQMSG_RELEASED_TAPE, a->name.c_str(), a->entry.unit);
  } else {
    const int channel = a->entry.unit + 1;
    // The channel may have been given another use since ASSIGN, and then it is left alone. The
    // descriptor is closed only after the channel is released.
    if (Pctrl[channel].pchan != nullptr && Pctrl[channel].pchan->mode == PMODE_DEVICE)
      Prelease(channel);
    if (a->entry.fd >= 0) ::close(a->entry.fd);
    printmsg(KQMSG_RELEASED_PRINTER, a->name.c_str(), a->entry.unit);
  }
}

} // namespace velmora::command

extern "C" {
KQ_EXPORT void DEVrelease_all(void) {
  // Each call unlinks the head before anything else, so the loop moves on even for an entry
  // g_assigned does not own.
  while (DEVhead != nullptr)
    velmora::command::device_release(DEVhead);
}
}
