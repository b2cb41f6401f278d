// Lock reports for administrators: list_readu prints the file locks, group
// locks, record locks and waiters of all processes or of one, as an aligned
// table or as one dynamic-array line per lock; list_lock_nodes prints the
// group and record locks of one record section with their slot numbers;
// sigtopid finds the process id and login name behind a user number from
// its per-process segment. The reports read the tables without taking a
// semaphore: a report is a snapshot.
#include "lock_tables.h"

#include "velmora/kqmsg.h"
#include "velmora/kqutil.h"
#include "velmora/service.h"

#include <pwd.h>

#include <cstdio>
#include <cstring>
#include <string>

using namespace velmora::lk;

namespace {

// Base of the shared memory keys of the per-process segments. sigtopid adds the low 16 bits of the
// user number, so each user number has its own key; a changed base would no longer find segments
// made under the old one.
constexpr uint32_t kPerProcessKeyBase = 0xBBDC7478u;
constexpr int kVM = 0xFD; // value mark

// Tests the counts in a fixed order and names only the first that is not zero, so a group with EX
// 1 and RD 2 shows as EX. IN means that none of the four latch counts is set, as when only record
// locks keep the entry alive.
const char *group_label(const unsigned char *g) {
  if (u16(g, GL_WR)) return "WR";
  if (u16(g, GL_EX)) return "EX";
  if (u16(g, GL_SH)) return "SH";
  if (u16(g, GL_RD)) return "RD";
  return "IN";
}

// A signature carries the node in bits 16 to 23 and the user number in the low 16 bits: 0x00030011
// is user 17 on node 3. Node 0 is this machine. The mask also drops the sign bits that the shift
// copies down from a negative signature.
int node_of(int32_t sig) {
  return (sig >> 16) & 0xFF;
}
int user_of(int32_t sig) {
  return sig & 0xFFFF;
}

// The record ID column of a record entry.
std::string id_text(const unsigned char *e, bool whole) {
  // With short IDs the text sits in the digest field and may fill it completely without a closing
  // zero byte, hence strnlen with the field size as its bound.
  if (!long_ids()) {
    const char *d = reinterpret_cast<const char *>(e + RL_DIGEST);
    return std::string(d, strnlen(d, kDigest));
  }
  int len = i32(e, RL_IDLEN);
  if (!whole && (len < 0 || len > 64)) len = 64;
  if (len < 0) len = 0;
  // The entry ends here whatever the stored length says. The length is read without a semaphore,
  // so it is cut to the bytes that lie inside this entry.
  const int room = entry_size() - RL_ID;
  if (len > room) len = room;
  return std::string(reinterpret_cast<const char *>(e + RL_ID), size_t(len));
}

// State of one report run. A filter of 0 lets everybody through. The listed flag records that a
// row was printed; it decides on the closing "no locks" message and, for file locks, also serves
// as the "heading already printed" flag.
struct Report {
  int32_t filter;
  bool raw, whole, vm;
  bool listed = false;
};

// One holder of a file lock.
void file_row(Report &rp, const unsigned char *e, int section, bool gap, int32_t sig, int32_t pid) {
  // The whole signature is compared, node bits included: filter 17 matches user 17 of node 0 but
  // not 0x00030011, the same number on node 3.
  if (rp.filter && sig != rp.filter) return;
  const int dev = static_cast<int>(u32(e, FL_DEV)), ino = static_cast<int>(u32(e, FL_INODE));
  const char *mark = gap ? "*" : " ";
  const char *label = file_mode_label(u32(e, FL_MODE) & LK_FMODE_MASK);
  if (label == nullptr) label = "IX";
  // The heading waits for the first row that passes the filter, so a report without matching file
  // locks prints none. The dynamic-array form has no headings.
  if (!rp.vm && !rp.listed) {
    fmtprint("Active File Locks:\n");
    fmtprint("Device.... Inode..... Netnode Userno   Lmode         Pid\n");
  }
  rp.listed = true;
  char *name = nullptr;
  // A segment can only be looked up for a user of this machine. The process id returned here
  // serves as a yes or no; the one printed comes from the lock table.
  const int found = node_of(sig) == 0 ? sigtopid(user_of(sig), &name) : 0;
  if (node_of(sig) != 0) {
    // Each of the three dynamic-array layouts below must yield the same nine fields, because a
    // reader picks them by position: a remote or unknown holder still gets a placeholder for
    // process id and name. In fmtprint, %n takes a text, unlike printf's %n.
    if (rp.vm)
      fmtprint("%i%c%i%c%i%c%i%c%i%c%n%c-KQNET-%c %c%n\n", dev, kVM, ino, kVM, node_of(sig), kVM,
               user_of(sig), kVM, section + 1, kVM, label, kVM, kVM, kVM, mark);
    else
      fmtprint("%(r#10)i %(r#10)i %(r#7)i %(r#6)i %(r#4)i %n  -KQNET-  %n\n", dev, ino, node_of(sig),
               user_of(sig), section + 1, label, mark);
  } else if (!found) {
    if (rp.vm)
      fmtprint("%i%c%i%c%i%c%i%c%i%c%n%c %c %c%n\n", dev, kVM, ino, kVM, 0, kVM, user_of(sig), kVM,
               section + 1, kVM, label, kVM, kVM, kVM, mark);
    else
      fmtprint("%(r#10)i %(r#10)i %(r#7)i %(r#6)i %(r#4)i %n  %n\n", dev, ino, 0, user_of(sig), section + 1,
               label, mark);
  } else {
    if (rp.vm)
      fmtprint("%i%c%i%c%i%c%i%c%i%c%n%c%i%c%n%c%n\n", dev, kVM, ino, kVM, 0, kVM, user_of(sig), kVM,
               section + 1, kVM, label, kVM, pid, kVM, name ? name : "", kVM, mark);
    else
      fmtprint("%(r#10)i %(r#10)i %(r#7)i %(r#6)i %(r#4)i %n  %(r#10)i  %n\n", dev, ino, 0, user_of(sig),
               section + 1, label, pid, mark);
  }
}

// One holder of a record lock.
void record_row(Report &rp, const unsigned char *e, int section, bool gap, int32_t sig, int32_t pid,
                bool &header, const char *pid_header) {
  if (rp.filter && sig != rp.filter) return;
  const int dev = static_cast<int>(u32(e, RL_DEV)), ino = static_cast<int>(u32(e, RL_INODE));
  const char *mark = gap ? "*" : " ";
  const char *label = (u32(e, RL_STATE) & kReadU) ? "RU" : "RL";
  const std::string idt = id_text(e, rp.whole);
  // The heading flag belongs to the caller, unlike in file_row. list_lock_nodes passes it as true
  // because it prints its own heading and slot line first.
  if (!rp.vm && !header) {
    fmtprint("Active Record Locks:\n");
    fmtprint(pid_header);
    header = true;
  }
  rp.listed = true;
  char *name = nullptr;
  const int found = node_of(sig) == 0 ? sigtopid(user_of(sig), &name) : 0;
  // This points into idt, which therefore has to live until the row is printed.
  const char *id = idt.c_str();
  if (node_of(sig) != 0) {
    if (rp.vm)
      fmtprint("%i%c%i%c%i%c%i%c%i%c%n%c-KQNET-%c %c%n%c%n\n", dev, kVM, ino, kVM, node_of(sig), kVM,
               user_of(sig), kVM, section + 1, kVM, label, kVM, kVM, kVM, id, kVM, mark);
    else
      fmtprint("%(r#10)i %(r#10)i %(r#7)i %(r#6)i %(r#4)i %n -KQNET- %n  %n\n", dev, ino, node_of(sig),
               user_of(sig), section + 1, label, id, mark);
  } else if (!found) {
    if (rp.vm)
      fmtprint("%i%c%i%c%i%c%i%c%i%c%n%c %c %c%n%c%n\n", dev, kVM, ino, kVM, 0, kVM, user_of(sig), kVM,
               section + 1, kVM, label, kVM, kVM, kVM, id, kVM, mark);
    else
      fmtprint("%(r#10)i %(r#10)i %(r#7)i %(r#6)i %(r#4)i %n         %n %n\n", dev, ino, 0, user_of(sig),
               section + 1, label, id, mark);
  } else {
    if (rp.vm)
      fmtprint("%i%c%i%c%i%c%i%c%i%c%n%c%i%c%n%c%n%c%n\n", dev, kVM, ino, kVM, 0, kVM, user_of(sig), kVM,
               section + 1, kVM, label, kVM, pid, kVM, name ? name : "", kVM, id, kVM, mark);
    else
      fmtprint("%(r#10)i %(r#10)i %(r#7)i %(r#6)i %(r#4)i %n %(r#10)i %n %n\n", dev, ino, 0, user_of(sig),
               section + 1, label, pid, id, mark);
  }
}

// Prints one row per group entry, not per holder. The entry has room for a single owner signature,
// which a later SHARED or READ grant overwrites while EX is zero, so the filter matches that
// recorded owner and not the other sharers.
void group_row(Report &rp, const unsigned char *g, int section_shown, bool gap, bool &header,
               const char *head1) {
  const int32_t owner = i32(g, GL_OWNER);
  if (rp.filter && owner != rp.filter) return;
  const int dev = static_cast<int>(u32(g, GL_DEV)), ino = static_cast<int>(u32(g, GL_INODE));
  const long long grp = static_cast<long long>(i64(g, GL_GROUP));
  const int in = u16(g, GL_IN), rd = u16(g, GL_RD), sh = u16(g, GL_SH), ex = u16(g, GL_EX);
  if (!rp.vm && !header) {
    fmtprint(head1);
    fmtprint("Device.... Inode..... Netnode Userno   Lmode G-Address.  Locks ...RD ...SH ...EX\n");
    header = true;
  }
  if (rp.vm)
    fmtprint("%i%c%i%c%i%c%i%c%i%c%n%c%b%c%i%c%i%c%i%c%i%c%n\n", dev, kVM, ino, kVM, node_of(owner), kVM,
             user_of(owner), kVM, section_shown, kVM, group_label(g), kVM, grp, kVM, in, kVM, rd, kVM, sh,
             kVM, ex, kVM, gap ? "*" : "");
  else
    fmtprint("%(r#10)i %(r#10)i %(r#7)i %(r#6)i %(r#4)i %n %(r#10)b %(r#6)i %(r#5)i %(r#5)i %(r#5)i %n\n",
             dev, ino, node_of(owner), user_of(owner), section_shown, group_label(g), grp, in, rd, sh, ex,
             gap ? "*" : "");
}

void raw_group_line(int shown, const unsigned char *g) {
  fmtprint("%(r#6)i %(r#7)i %(r#10)i 0x%(r%8)b 0x%(r%8)x 0x%(r%8)x 0x%(r%8)x 0x%(r%8)x 0x%(r%8)x 0x%(r%8)x\n",
           shown, static_cast<int>(u32(g, GL_INODE)), static_cast<int>(u32(g, GL_DEV)),
           static_cast<long long>(i64(g, GL_GROUP)), u32(g, GL_OWNER), unsigned(u16(g, GL_WR)),
           unsigned(u16(g, GL_EX)), unsigned(u16(g, GL_SH)), unsigned(u16(g, GL_RD)),
           unsigned(u16(g, GL_IN)));
}

// One output line made by several fmtprint calls; only the last ends it. The loop dumps 16 words
// of 4 bytes, 64 bytes from the digest on, which fits only the short ID layout, so callers test
// long_ids() first.
void raw_record_line(int shown, int slot, const unsigned char *e) {
  fmtprint("%(r#6)i, %(r#4)i %(r#7)i %(r#10)i 0x%(r%8)b", shown, slot, static_cast<int>(u32(e, RL_INODE)),
           static_cast<int>(u32(e, RL_DEV)), static_cast<long long>(i64(e, RL_GROUP)));
  fmtprint(" 0x%(r%8)x", u32(e, RL_OWNER));
  for (int w = 0; w < 16; ++w)
    fmtprint(" 0x%(r%8)x", u32(e, RL_DIGEST + 4u * static_cast<uint32_t>(w)));
  fmtprint(" 0x%(r%8)x\n", u32(e, RL_STATE));
}

// The holders of a record entry: the READU owner, or every READL holder.
template <class Visit> void each_record_holder(int r, const unsigned char *e, Visit visit) {
  if (u32(e, RL_STATE) & kReadU) {
    visit(i32(e, RL_OWNER), i32(e, RL_PID));
    return;
  }
  unsigned char *list = record_list(r);
  // For READL the owner field is not a signature but the head of a chain in the section's holder
  // list. Printing it as a user would be wrong; the signatures and process ids come from the walk.
  const int head = static_cast<int>(u32(e, RL_OWNER));
  int32_t v = 0, pid = 0;
  // Each step continues from the signature just visited, and any code other than 1 ends the walk.
  for (int ok = DBlist_first(list, head, &v, &pid); ok == 1; ok = DBlist_next(list, head, v, &v, &pid))
    visit(v, pid);
}

} // namespace

// Returns the process id, or 0 when the segment can't be found or read; name is then left
// untouched, so callers set it to null beforehand. The name lies in static storage, either
// getpwuid's or the buffer below, and a later call may overwrite it: print or copy it first.
extern "C" KQ_EXPORT int sigtopid(int userno, char **name) {
  static char number[16];
  int created = 0;
  const int id = kqu_shm_get(kPerProcessKeyBase + static_cast<uint32_t>(userno & 0xFFFF), 0, 1, &created);
  if (id < 0) return 0;
  kqu_shm_info_rec info{};
  if (kqu_shm_info(id, &info) != 0) return 0;
  if (name) {
    if (struct passwd *pw = getpwuid(static_cast<uid_t>(info.w[4]))) {
      *name = pw->pw_name;
    } else {
      // A user ID without a password entry is shown as a number padded to eight places. The
      // longest int needs 11 characters and the closing zero, so 16 bytes are enough.
      std::snprintf(number, sizeof number, "%8d", static_cast<int>(info.w[4]));
      *name = number;
    }
  }
  return static_cast<int>(info.w[1]);
}

extern "C" KQ_EXPORT int list_readu(int detail, int32_t filter, int flags, int semaphores, int file_locks,
                                    int record_locks, int vm_form) {
  // Without the attached lock segment there are no tables to read; the report prints nothing and
  // still returns 0.
  if (!DBshmseg) return 0;
  Report rp{filter, (flags & 1) != 0, (flags & 2) != 0, vm_form != 0};
  const int F = _FSEMNUM, U = _USEMNUM;
  // The file sections' semaphores come first, then those of the record sections, and the printed
  // number counts from 1. With F = 5, record section index 2 has n = 7 and prints as 8. Entries
  // whose second word is zero are left out.
  if (semaphores && (detail || rp.raw))
    for (int n = 0; n < F + U; ++n) {
      const uint32_t w1 = u32(_USEMPTR + size_t(n) * 16, 4);
      if (w1) printmsg(KQMSG_SEMAPHORE_STATE, n + 1, static_cast<int>(w1));
    }
  if (file_locks) {
    if (rp.raw) {
      printmsg(KQMSG_FILE_LOCKS_HEADING);
      for (int s = 0; s < F; ++s) {
        // The raw form prints the first entry of each section as it stands, used or not, with the
        // section counted from 0; the table form counts from 1.
        const unsigned char *e = _ULFKPTR + size_t(s) * _LFKOFF;
        fmtprint("%(r#6)i %(r#7)i %(r#10)i 0x%(r%8)x 0x%(r%8)x %(r#5)i\n", s,
                 static_cast<int>(u32(e, FL_INODE)), static_cast<int>(u32(e, FL_DEV)), u32(e, FL_OWNER),
                 u32(e, FL_MODE), i32(e, FL_PID));
      }
    } else {
      for (int s = 0; s < F; ++s) {
        // Set once a free slot is met and reset for each section. With slots 0 and 2 used and slot
        // 1 free, only the rows of slot 2 get the star.
        bool gap = false;
        for (int i = 0; i < _ULFKNUM; ++i) {
          const unsigned char *e = _ULFKPTR + size_t(s) * _LFKOFF + size_t(i) * FL_SIZE;
          if (u32(e, FL_INODE) == 0) {
            gap = true;
            continue;
          }
          // A shared file lock has many holders: its owner field is a list head and each holder
          // gets a row. In the other modes the same field is the one owner's signature.
          if ((u32(e, FL_MODE) & LK_FMODE_MASK) == LK_FS) {
            unsigned char *list = file_list(s);
            const int head = static_cast<int>(u32(e, FL_OWNER));
            int32_t v = 0, pid = 0;
            for (int ok = DBlist_first(list, head, &v, &pid); ok == 1;
                 ok = DBlist_next(list, head, v, &v, &pid))
              file_row(rp, e, s, gap, v, pid);
          } else {
            file_row(rp, e, s, gap, i32(e, FL_OWNER), i32(e, FL_PID));
          }
        }
      }
    }
    if ((rp.listed && !rp.vm) || rp.raw) fmtprint("\n");
  }
  if (record_locks) {
    if (rp.raw) printmsg(KQMSG_GROUP_LOCKS_HEADING);
    if (detail || rp.raw) {
      bool header = false;
      for (int r = 0; r < U; ++r) {
        if (rp.raw) {
          raw_group_line(r, group_entry(r, 0));
          continue;
        }
        bool gap = false;
        for (int i = 0; i < _ULOKNUM; ++i) {
          const unsigned char *g = group_entry(r, i);
          if (group_free(g)) {
            gap = true;
            continue;
          }
          group_row(rp, g, r + 1, gap, header,
                    "Active Group Locks:                                    Record Group Group Group\n");
        }
      }
      if (header || rp.raw) fmtprint("\n");
      if (rp.raw) printmsg(KQMSG_RECORD_LOCKS_HEADING);
    }
    bool header = false;
    for (int r = 0; r < U; ++r) {
      bool gap = false;
      for (int i = 0; i < RUCHUNK; ++i) {
        const unsigned char *e = record_entry(r, i);
        // A long ID continues in extra entries marked by this group number. They are not locks of
        // their own, and this test stands before the raw branch so that neither form shows them.
        if (!long_ids() && entry_used(e) && i64(e, RL_GROUP) == kContinuationGroup) continue;
        // Raw output for long IDs falls through to the ordinary rows, as the raw line knows only
        // the short layout.
        if (rp.raw && !long_ids()) {
          raw_record_line(r, i, e);
          continue;
        }
        // The report goes on past an unused entry, whereas the searches in DBrsemp and DBrsemv
        // stop at the first one. A starred record row thus stands where those searches would not
        // reach it, though in a snapshot this may be a passing state.
        if (!entry_used(e)) {
          gap = true;
          continue;
        }
        each_record_holder(r, e, [&](int32_t sig, int32_t pid) {
          record_row(rp, e, r, gap, sig, pid, header,
                     "Device.... Inode..... Netnode Userno   Lmode        Pid Item-ID....................\n");
        });
      }
    }
    if (header) fmtprint("\n");
  }
  if (detail || rp.raw) {
    bool header = false;
    for (int s = 0; s < F; ++s) {
      const unsigned char *w = file_waiters(s);
      if (u32(w, WH_INUSE) == 0) continue;
      // Slot 0 of a waiter table holds its header with the in-use word tested above, so waiters
      // start at slot 1.
      for (int k = 1; k < RUCHUNK; ++k) {
        const unsigned char *slot = w + size_t(k) * WT_SIZE;
        if (u32(slot, WT_STATUS) == 0) continue;
        if (!header) {
          fmtprint("Active File Waiters:      Owner   Waiter\n");
          fmtprint("Device.... Inode....      Userno  Userno\n");
          header = true;
        }
        fmtprint("   %i    %i      %(r#6)l  %(r#6)l\n", static_cast<int>(u32(slot, WT_DEV)),
                 static_cast<int>(u32(slot, WT_INODE)), i32(slot, WT_OSIG), i32(slot, WT_WSIG));
      }
    }
    // The flag is used again, so that the record waiters get their own heading.
    header = false;
    for (int r = 0; r < U; ++r) {
      const unsigned char *w = record_waiters(r);
      if (u32(w, WH_INUSE) == 0) continue;
      for (int k = 1; k < RUCHUNK; ++k) {
        const unsigned char *slot = w + size_t(k) * WT_SIZE;
        if (u32(slot, WT_STATUS) == 0) continue;
        if (!header) {
          fmtprint("\nActive Read Waiters:      Owner   Waiter\n");
          fmtprint("Device....  Inode....     Userno  Userno\n");
          header = true;
        }
        // An owner of 0 can appear here: a request that finds its record section full waits for
        // room and names no process.
        fmtprint("  %i    %l      %(r#6)l  %(r#6)l\n", static_cast<int>(u32(slot, WT_DEV)),
                 static_cast<int>(u32(slot, WT_INODE)), i32(slot, WT_OSIG), i32(slot, WT_WSIG));
      }
    }
  }
  if (!rp.listed && !rp.raw) printmsg(KQMSG_NO_LOCKS_LISTED);
  return 0;
}

extern "C" KQ_EXPORT int list_lock_nodes(int flags, int section) {
  if (!DBshmseg) return 0;
  Report rp{0, (flags & 1) != 0, (flags & 2) != 0, false};
  // Sections are given from 1, table indexes run from 0. The index r is used only behind this
  // test; a section out of range shows no entries.
  const bool in_range = section >= 1 && section <= _USEMNUM;
  const int r = section - 1;
  bool any_header = false;
  if (rp.raw) printmsg(KQMSG_GROUP_LOCKS_HEADING);
  if (in_range) {
    if (rp.raw) {
      raw_group_line(r, group_entry(r, 0));
    } else {
      bool header = false;
      for (int i = 0; i < _ULOKNUM; ++i) {
        const unsigned char *g = group_entry(r, i);
        if (group_free(g)) continue;
        if (!header) {
          fmtprint("Active Group Locks:                                     Record Group Group Group\n");
          fmtprint("Device.... Inode..... Netnode Userno   Lmode G-Address.  Locks ...RD ...SH ...EX\n");
          header = any_header = true;
        }
        // This node is the slot number within the section, from 0, and has nothing to do with the
        // Netnode column. Since slots are numbered, free ones are skipped without a star.
        fmtprint("Node #%i (0 - %i):\n", i, _ULOKNUM - 1);
        // Passing true tells group_row that the heading is done, so its empty heading text is
        // never printed.
        bool dummy = true;
        group_row(rp, g, section, false, dummy, "");
        // group_row does not set this itself; without it, a section with only group locks would
        // end with the "no locks" message.
        rp.listed = true;
      }
    }
  }
  if (any_header || rp.raw) fmtprint("\n");
  if (rp.raw) printmsg(KQMSG_RECORD_LOCKS_HEADING);
  if (in_range) {
    fmtprint("Record locks belonging to group %i:\n", section);
    bool header = false;
    for (int i = 0; i < RUCHUNK; ++i) {
      const unsigned char *e = record_entry(r, i);
      if (rp.raw && !long_ids()) {
        raw_record_line(r, i, e);
        continue;
      }
      if (!entry_used(e)) continue;
      each_record_holder(r, e, [&](int32_t sig, int32_t pid) {
        if (!header) {
          fmtprint("Active Record Locks:\n");
          fmtprint("Device.... Inode..... Netnode Userno   Lmode     Pid Item-ID....................\n");
          header = any_header = true;
        }
        // This runs per holder, not per entry: a READL entry shared by three processes prints its
        // slot line three times, each followed by one holder's row.
        fmtprint("Node #%i (0 - %i):\n", i, RUCHUNK - 1);
        bool shown = true;
        record_row(rp, e, r, false, sig, pid, shown, "");
      });
    }
  }
  if (any_header) fmtprint("\n");
  if (!rp.listed && !rp.raw) printmsg(KQMSG_NO_LOCKS_LISTED);
  return 0;
}
