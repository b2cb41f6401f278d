// Writes and deletes under faults: record IDs no record can have, fatal
// errors raised while latches are held, a handle reopened while the header
// latch is held, the group's delete mark, the caller's ID on the latch, the
// block offsets and buffer chains the file layer refuses to follow, the
// free-space notes after a merge, a header naming a directory type, the
// early ends of the hashed writer after the index update, and the take-back
// of a write that appended an overflow block.
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "open_read_support.h"
#include "velmora/change_counts.h"
#include "velmora/dbblock.h"
#include "velmora/dbclose.h"
#include "velmora/dbitem.h"
#include "velmora/dbwrite.h"
#include "velmora/fileheader.h"
#include "velmora/message_numbers.h"
#include "velmora/nlsmap.h"
#include "velmora/nlstext.h"
#include "velmora/overflow.h"

extern "C" int Icritical;

namespace velmora::storage {
int nls_mapped_length(STR rec);
}

using namespace velmora::test;
using velmora::storage::flag_bit;
using velmora::storage::ItemLayout;
using velmora::storage::release_opened;

namespace {

int write_record(fdesc &fd, const std::string &k, const std::string &v, int flags = 0) {
  int status = 0;
  return DBwrite(&fd, key(k), key(v), flags, &status);
}

void close_fd(fdesc &fd) {
  if (fd.fd_type == 30) DBt30_unshare(&fd);
  release_opened(&fd);
}

// Flags word of the item at a byte offset of a file.
std::uint32_t flags_at(const std::string &path, std::int64_t item, int layout) {
  const auto b = read_file_range(path, item + ItemLayout::of(layout).flags, 4);
  return static_cast<std::uint32_t>(b[0] | b[1] << 8 | b[2] << 16 | b[3] << 24);
}

// Another process writes a record of the same file without waiting: 0 when
// the group is free, 2 when a latch or lock is still held on it.
int write_from_another_process(const std::string &path, const std::string &id) {
  const pid_t kid = start_child([&] {
    return as_process([&] {
      fdesc f{};
      int st = 0;
      if (!open_path(f, path, &st)) return 10;
      const int r = write_record(f, id, "other", DBU_NOWAIT);
      close_fd(f);
      return r;
    });
  });
  return wait_exit(kid);
}

} // namespace

// An empty ID, or one holding 0xFF (which ends an ID inside a stored item),
// is refused by every operation, with warning 30008, and never stored: a
// later write of its prefix is not disturbed.
TEST(UpdateFaults, EmptyIdsAndIdsHoldingTheIdEndAreRefused) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/F";
    HashedFileSpec spec;
    { RecordFileWriter(path, spec).write(); }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    const auto before = read_file_range(path, 0, static_cast<std::size_t>(std::filesystem::file_size(path)));
    for (const std::string &id : {std::string(),
                                  std::string("A\xFF"
                                              "B",
                                              3),
                                  std::string("\xFF", 1)}) {
      SCOPED_TRACE(id.size());
      EXPECT_EQ(write_record(fd, id, "data"), -1);
      EXPECT_EQ(last_msgno(), KQMSG_BAD_RECORD_ID);
      status = 0;
      EXPECT_EQ(read_record(fd, id, &status), "");
      EXPECT_EQ(status, 1);
      EXPECT_EQ(last_msgno(), KQMSG_BAD_RECORD_ID);
      status = 0;
      STR r = DBReadLock(&fd, key(id), &status, LK_READU | LK_READ, 0);
      KQfree(r.data);
      EXPECT_EQ(status, -1);
      EXPECT_EQ(last_msgno(), KQMSG_BAD_RECORD_ID);
      EXPECT_EQ(DBdelete(&fd, key(id), 0), -1);
      EXPECT_EQ(last_msgno(), KQMSG_BAD_RECORD_ID);
    }
    EXPECT_EQ(read_file_range(path, 0, before.size()), before) << "nothing stored";
    ASSERT_EQ(write_record(fd, "A", "one"), 0);
    EXPECT_EQ(read_record(fd, "A", &status), "one");
    EXPECT_EQ(DBlatchcnt, 0);
    EXPECT_EQ(Icritical, 0);
    close_fd(fd);
  });
}

// A fatal error raised while a write or delete holds the group latch, the
// header latch or the split's mark unwinds with all of them given back:
// another process can write to the group at once.
TEST(UpdateFaults, AFatalErrorAtAnyStepGivesBackEveryLatch) {
  in_engine([] {
    TempDir dir;
    auto &index_update = velmora::storage::index_update_stand_in();
    auto &split = velmora::storage::split_stand_in();
    struct Reset {
      ~Reset() {
        velmora::storage::index_update_stand_in() = nullptr;
        velmora::storage::split_stand_in() = nullptr;
      }
    } reset;
    int idx_marker = 0;
    struct Step {
      const char *name;
      int type;
      bool damaged_chain; // the before-image cannot be read
      bool indexes;       // the file has secondary indexes
      int fatal_in_index; // the index update raises this
      int fatal_in_split; // the split raises this
      bool deleting;
      bool bad_free_head = false; // the free chain's head is off a sector
    };
    const Step steps[] = {
        {"write, before-image", 2, true, true, 0, 0, false},
        {"delete, before-image", 2, true, true, 0, 0, true},
        {"write, index update", 2, false, true, 12001, 0, false},
        {"delete, index update", 30, false, true, 12002, 0, true},
        {"dynamic write, split under the header latch", 30, false, false, 0, 12003, false},
        {"delete, bad free-chain head while the buffers go back", 2, false, false, 0, 0, true, true},
    };
    int n = 0;
    for (const Step &s : steps) {
      SCOPED_TRACE(s.name);
      HashedFileSpec spec;
      spec.type = s.type;
      spec.modulus = 1;
      spec.split_load = 0; // every new record in a dynamic file makes a split due
      const std::string path = dir.str() + "/S" + std::to_string(n++);
      {
        RecordFileWriter w(path, spec);
        if (s.damaged_chain || s.bad_free_head)
          w.add_large("big", std::string(6000, 'x'));
        else
          w.add("big", "small");
        w.write();
      }
      if (s.damaged_chain) {
        // The second data buffer's backward link is damaged.
        patch_file(path, overflow_offset(spec, 1) + 4, {0x55, 0x55, 0, 0});
      }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1) << status << " " << last_msgno();
      if (s.bad_free_head) {
        const auto f5 = velmora::storage::header_field(spec.effective_layout(), FH_FREECHAIN);
        patch_file(path, f5->offset, {100, 0, 0, 0});
      }
      if (s.indexes) fd.fd_indexes = reinterpret_cast<decltype(fd.fd_indexes)>(&idx_marker);
      index_update = [&](fdesc *, STR, STR, STR) -> int {
        if (s.fatal_in_index != 0) fatal_error(s.fatal_in_index);
        return 0;
      };
      split = [&](fdesc *) -> int {
        if (s.fatal_in_split != 0) fatal_error(s.fatal_in_split);
        return 0;
      };
      const int expected = s.damaged_chain   ? KQMSG_BEFORE_IMAGE
                           : s.bad_free_head ? KQMSG_HEADER_FIELD
                                             : s.fatal_in_index + s.fatal_in_split;
      const int got = velmora::catch_fatal(LAYER_VERB, [&] {
        if (s.deleting)
          (void)DBdelete(&fd, key("big"), 0);
        else
          (void)write_record(fd, s.damaged_chain ? "big" : "fresh", "new contents");
      });
      EXPECT_EQ(got, expected);
      EXPECT_EQ(DBlatchcnt, 0) << "a latch is still held";
      EXPECT_EQ(T30zero_is_locked, 0);
      EXPECT_EQ(Icritical, 0);
      fd.fd_indexes = nullptr;
      index_update = nullptr;
      split = nullptr;
      if (s.bad_free_head) {
        const auto f5 = velmora::storage::header_field(spec.effective_layout(), FH_FREECHAIN);
        patch_file(path, f5->offset, {0, 0, 0, 0});
      }
      EXPECT_EQ(write_from_another_process(path, "big2"), 0);
      close_fd(fd);
    }
  });
}

// With the smallest handle table, a large record written to a dynamic file
// makes the overflow file's handle reopen while the free chain's header
// latch is held; the reopen's header check must not ask for that latch
// again (which would stop the process with a deadlatch with itself).
TEST(UpdateFaults, AHandleReopenedUnderTheHeaderLatchDoesNotAskForItAgain) {
  in_engine([] {
    TempDir dir;
    HashedFileSpec spec;
    spec.type = 30;
    spec.modulus = 2;
    spec.large_record = 200;
    const std::string path = dir.str() + "/D";
    { RecordFileWriter(path, spec).write(); }
    velmora::storage::mf_table_init(2);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status, 1), 1) << "handles stay in the table";
    int result = -99;
    const int fatal_no = velmora::catch_fatal(LAYER_VERB, [&] {
      for (int i = 0; i < 20; ++i) {
        result = write_record(fd, "L" + std::to_string(i), std::string(700 + 50 * i, 'a' + i % 26));
        if (result != 0) return;
      }
    });
    EXPECT_EQ(fatal_no, 0);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(DBlatchcnt, 0);
    for (int i = 0; i < 20; ++i)
      EXPECT_EQ(read_record(fd, "L" + std::to_string(i), &status), std::string(700 + 50 * i, 'a' + i % 26));
    close_fd(fd);
  });
}

// The group's delete mark (flag 9 on its first item) stays when that item
// is rewritten elsewhere, freed, or moved by compaction; and freeing an item
// that absorbs a free neighbour counts the neighbour's space, so a block
// with room is compacted instead of a new overflow block being chained.
TEST(UpdateFaults, TheDeleteMarkStaysAndFreedSpaceIsCountedWhole) {
  in_engine([] {
    TempDir dir;
    HashedFileSpec spec;
    spec.separation = 1; // 512-byte groups; layout 3: 12-byte item headers
    spec.modulus = 1;
    const std::string path = dir.str() + "/M";
    { RecordFileWriter(path, spec).write(); }
    const std::int64_t group = spec.data_start();
    const int layout = spec.effective_layout();
    const std::uint32_t mark = flag_bit(DBF_DELETED);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    // Items of 100, 60, 52, 100, 88 and 112 bytes fill the block.
    ASSERT_EQ(write_record(fd, "X", std::string(86, 'x')), 0);
    ASSERT_EQ(write_record(fd, "A", std::string(46, 'a')), 0);
    ASSERT_EQ(write_record(fd, "F", std::string(38, 'f')), 0);
    ASSERT_EQ(write_record(fd, "B", std::string(86, 'b')), 0);
    ASSERT_EQ(write_record(fd, "C", std::string(74, 'c')), 0);
    ASSERT_EQ(write_record(fd, "D", std::string(98, 'd')), 0);
    const auto size = std::filesystem::file_size(path);
    ASSERT_EQ(DBdelete(&fd, key("F"), 0), 0);
    ASSERT_EQ(DBdelete(&fd, key("C"), 0), 0);
    EXPECT_NE(flags_at(path, group, layout) & mark, 0u) << "the first delete marks the group";
    // A needs 180 bytes: A's 60 with F's 52 after it are not enough, but
    // with C's 88 the block has 200 free once compacted.
    ASSERT_EQ(write_record(fd, "A", std::string(166, 'A')), 0);
    EXPECT_EQ(std::filesystem::file_size(path), size) << "no overflow block for a block with room";
    EXPECT_NE(flags_at(path, group, layout) & mark, 0u);
    // The first item rewritten larger moves; its freed item keeps the mark.
    ASSERT_EQ(write_record(fd, "X", std::string(150, 'X')), 0);
    EXPECT_NE(flags_at(path, group, layout) & mark, 0u);
    ASSERT_EQ(DBdelete(&fd, key("X"), 0), 0);
    EXPECT_NE(flags_at(path, group, layout) & mark, 0u);
    // A new record taking the freed first item keeps it too.
    ASSERT_EQ(write_record(fd, "Y", std::string(20, 'y')), 0);
    EXPECT_NE(flags_at(path, group, layout) & mark, 0u);
    EXPECT_EQ(read_record(fd, "A", &status), std::string(166, 'A'));
    EXPECT_EQ(read_record(fd, "B", &status), std::string(86, 'b'));
    EXPECT_EQ(read_record(fd, "D", &status), std::string(98, 'd'));
    EXPECT_EQ(read_record(fd, "Y", &status), std::string(20, 'y'));
    close_fd(fd);
  });
}

// The delete's latch requests name the ID as the caller gave it, as the
// read's and the write's do, not the mapped copy that is freed when the
// delete ends.
TEST(UpdateFaults, TheDeleteLatchesTheCallersId) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/N";
    { RecordFileWriter(path, HashedFileSpec{}).write(); }
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    ASSERT_EQ(write_record(fd, "K", "v"), 0);
    // An output map that keeps "K" as it is, so the delete finds the
    // record written without a map.
    NLSmapbuf map{0, nullptr};
    struct Restore {
      fdesc &fd;
      NLSmapbuf &map;
      int nls = NLSon;
      ~Restore() {
        NLSon = nls;
        fd.fd_mapout = nullptr;
        KQfree(map.table);
      }
    } restore{fd, map};
    ASSERT_EQ(NLSbuildmap(&map, 2, "4B", 2, "4B", 1, NLS_ENTRY_ORDINARY), 0);
    NLSon = 1;
    fd.fd_mapout = map.table;
    const std::string id = "K";
    const STR given = key(id);
    ASSERT_EQ(DBdelete(&fd, given, 0), 0);
    EXPECT_EQ(DBdelkey.data, given.data);
    EXPECT_EQ(DBdelkey.length, 1);
    NLSon = 0;
    read_record(fd, "K", &status);
    EXPECT_EQ(status, 1);
    close_fd(fd);
  });
}

// The NLS map applies to a compiled I-descriptor only up to its 19th field
// mark: the object code after it is kept byte for byte, by the write as by
// the read.
TEST(UpdateFaults, ACompiledIDescriptorIsMappedOnlyUpToItsObjectCode) {
  std::string head = "I";
  for (int f = 2; f <= 18; ++f)
    head += "\xFE"
            "f" +
            std::to_string(f);
  // 0xACE20001 as a signed number: the stamp in the high half.
  head += "\xFE-1394475007\xFE";
  const std::string rec = head + "\x01\xFE\xFF\x80 object code";
  EXPECT_EQ(velmora::storage::nls_mapped_length(key(rec)), static_cast<int>(head.size()));
  const std::string plain = "I\xFE"
                            "no stamp\xFE\x01\xFE";
  EXPECT_EQ(velmora::storage::nls_mapped_length(key(plain)), static_cast<int>(plain.size()));
  std::string not_i = rec;
  not_i[0] = 'D';
  EXPECT_EQ(velmora::storage::nls_mapped_length(key(not_i)), static_cast<int>(not_i.size()));
}

// No block is written before the groups: DBwblok refuses offset 0 when the
// groups start one group size in, and a large record whose buffer chain
// claims to start inside the header is deleted without its chain being
// followed there.
TEST(UpdateFaults, NoBlockIsWrittenOverTheHeader) {
  in_engine([] {
    TempDir dir;
    {
      HashedFileSpec spec; // groups of 2048 bytes starting at 2048
      const std::string path = dir.str() + "/W";
      { RecordFileWriter(path, spec).write(); }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      ASSERT_EQ(fd.fd_datastart, fd.fd_grpsize);
      const auto header = read_file_range(path, 0, 2048);
      ASSERT_EQ(DBrblok(&fd, fd.fd_datastart), 0);
      EXPECT_EQ(DBwblok(&fd, 0), -1);
      EXPECT_EQ(read_file_range(path, 0, 2048), header);
      close_fd(fd);
    }
    {
      HashedFileSpec spec;
      spec.separation = 1; // groups of 512 bytes starting at 1024
      spec.modulus = 1;
      const std::string path = dir.str() + "/L";
      {
        RecordFileWriter w(path, spec);
        w.add_large("big", std::string(1500, 'z'));
        w.write();
      }
      const ItemLayout l = ItemLayout::of(spec.effective_layout());
      patch_file(path, spec.data_start() + l.word3, {0x00, 0x02, 0, 0}); // 512
      // The header apart from the SQL flags word, which the delete marks.
      const auto f82 = velmora::storage::header_field(spec.effective_layout(), FH_SQLFLAGS);
      auto header_now = [&] {
        auto h = read_file_range(path, 0, 1024);
        std::fill_n(h.begin() + f82->offset, 4, 0);
        return h;
      };
      const auto header = header_now();
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      EXPECT_EQ(DBdelete(&fd, key("big"), 0), 0);
      EXPECT_EQ(header_now(), header) << "the header was written over";
      EXPECT_EQ(DBlatchcnt, 0);
      close_fd(fd);
    }
  });
}

// A header that names a directory-file type is not a file of ours: the
// open refuses it (and so leaks no group buffer on later closes).
TEST(UpdateFaults, AHeaderNamingADirectoryTypeIsRefused) {
  in_engine([] {
    TempDir dir;
    for (const int type : {1, 19}) {
      HashedFileSpec spec;
      const std::string path = dir.str() + "/T" + std::to_string(type);
      write_hashed_file(path, spec);
      const auto f3 = velmora::storage::header_field(spec.effective_layout(), FH_TYPE);
      patch_file(path, f3->offset, {static_cast<unsigned char>(type), 0, 0, 0});
      fdesc fd{};
      int status = 0;
      EXPECT_EQ(open_path(fd, path, &status), 0) << type;
      EXPECT_EQ(status, -7);
    }
  });
}

// The hashed writer's ends after the index update: a result of -1 or 2 is
// returned with the operation code cleared and both handles' counter words
// brought back; a handle that cannot be made ready again afterwards gives
// warning 10028 and -1.
TEST(UpdateFaults, TheWriterChecksTheHandleAfterTheIndexUpdate) {
  in_engine([] {
    TempDir dir;
    auto &index_update = velmora::storage::index_update_stand_in();
    struct Reset {
      ~Reset() { velmora::storage::index_update_stand_in() = nullptr; }
    } reset;
    int marker = 0;
    {
      HashedFileSpec spec;
      spec.type = 30;
      const std::string path = dir.str() + "/E";
      { RecordFileWriter(path, spec).write(); }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      fd.fd_indexes = reinterpret_cast<decltype(fd.fd_indexes)>(&marker);
      for (const int answer : {-1, 2}) {
        index_update = [&](fdesc *f, STR, STR, STR) {
          f->fd_mf.mf_word9 += 5;
          f->fd_over->mf_word9 += 5;
          return answer;
        };
        fd.fd_mf.mf_word9 = 1;
        fd.fd_over->mf_word9 = 1;
        DBcurop = 2;
        EXPECT_EQ(DBwrite_type(&fd, key("K"), key("v"), STR{0, nullptr}, 0, &status), answer);
        EXPECT_EQ(DBcurop, 0);
        EXPECT_EQ(fd.fd_mf.mf_word9, 1u);
        EXPECT_EQ(fd.fd_over->mf_word9, 1u);
        EXPECT_EQ(DBlatchcnt, 0);
      }
      fd.fd_indexes = nullptr;
      close_fd(fd);
    }
    {
      HashedFileSpec spec;
      const std::string path = dir.str() + "/H";
      const std::string moved = path + ".away";
      { RecordFileWriter(path, spec).write(); }
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status, 1), 1);
      fd.fd_indexes = reinterpret_cast<decltype(fd.fd_indexes)>(&marker);
      // The index update has the file's handle closed and the file moved.
      index_update = [&](fdesc *f, STR, STR, STR) {
        std::filesystem::rename(path, moved);
        for (int i = 0; i < 4 && f->fd_mf.mf_open; ++i)
          MFclose_lru();
        return 0;
      };
      EXPECT_EQ(write_record(fd, "K", "v"), -1);
      EXPECT_EQ(last_msgno(), KQMSG_HANDLE_NOT_READY);
      EXPECT_EQ(DBlatchcnt, 0);
      index_update = nullptr;
      fd.fd_indexes = nullptr;
      std::filesystem::rename(moved, path);
      EXPECT_EQ(read_record(fd, "K", &status), "v") << "the record itself was written";
      close_fd(fd);
    }
  });
}

namespace {

// The change count of the 4 KB span of file offsets holding offset: each
// write of bytes in the span moves it by two (before and after the write).
std::uint32_t span_count(std::int64_t offset) {
  return __atomic_load_n(velmora::change_count_of_span(offset >> velmora::kChangeSpanShift),
                         __ATOMIC_ACQUIRE);
}

// A file of one group (spec: layout 3, modulus 1) whose one record,
// "full", leaves the group 100 bytes short of full: a further record runs
// out of room.
std::string one_full_group(const TempDir &dir, HashedFileSpec &spec) {
  spec.layout = 3;
  spec.modulus = 1;
  const std::string path = dir.str() + "/APPEND";
  RecordFileWriter w(path, spec);
  w.add("full", std::string(static_cast<std::size_t>(spec.group_size() - 100), 'f'));
  w.write();
  return path;
}

} // namespace

// A write whose group runs out of room appends an overflow block past the
// file's end: the group block is written with its new link and the new
// block once, whole, with the record in it (each block's span counts one
// write), the file grows by the one block, and the next write into the
// same group goes into that block's room without growing the file again.
TEST(UpdateFaults, AnAppendedBlockIsWrittenOnceWithItsRecord) {
  in_engine([] {
    TempDir dir;
    HashedFileSpec spec;
    const std::string path = one_full_group(dir, spec);
    const int G = spec.group_size();
    const auto size_before = std::filesystem::file_size(path);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1) << status << " " << last_msgno();
    ASSERT_NE(DBchangecounts, nullptr);
    // The group block and the block after it lie in spans of their own.
    const auto appended = static_cast<std::int64_t>(size_before);
    ASSERT_NE(appended >> velmora::kChangeSpanShift, (appended - G) >> velmora::kChangeSpanShift);
    const std::uint32_t group_was = span_count(appended - G), appended_was = span_count(appended);
    ASSERT_EQ(write_record(fd, "next", std::string(300, 'n')), 0);
    EXPECT_EQ(span_count(appended - G) - group_was, 2u) << "the group block, written once with its link";
    EXPECT_EQ(span_count(appended) - appended_was, 2u) << "the new block, written once with the record";
    EXPECT_EQ(std::filesystem::file_size(path), size_before + static_cast<std::uintmax_t>(G));
    EXPECT_EQ(flags_at(path, static_cast<std::int64_t>(size_before), spec.effective_layout()) &
                  flag_bit(DBF_FREE),
              0u)
        << "the new block holds the record";
    ASSERT_EQ(write_record(fd, "more", std::string(300, 'm')), 0);
    EXPECT_EQ(std::filesystem::file_size(path), size_before + static_cast<std::uintmax_t>(G));
    for (const auto &[k, v] :
         {std::pair<std::string, std::string>{"full", std::string(static_cast<std::size_t>(G - 100), 'f')},
          {"next", std::string(300, 'n')},
          {"more", std::string(300, 'm')}}) {
      STR r = DBread(&fd, key(k), &status);
      EXPECT_EQ(status, 0) << k;
      EXPECT_EQ(std::string(reinterpret_cast<const char *>(r.data), static_cast<std::size_t>(r.length)), v)
          << k;
      KQfree(r.data);
    }
    close_fd(fd);
  });
}

// A write whose group runs out of room appends an overflow block, then
// fails while it takes the big record's data buffers (the file would pass
// its 2 GB limit). Its take-back leaves the group as it was, and the block
// it appended goes to the free chain as a free block; a second such write,
// taking that block off the chain, is taken back the same way, and the
// next write that runs out of room takes it without growing the file.
TEST(UpdateFaults, AnAppendTakenBackLeavesTheGroupAndFreesTheBlock) {
  in_engine([] {
    TempDir dir;
    HashedFileSpec spec;
    const std::string path = one_full_group(dir, spec);
    const int G = spec.group_size();
    // The file ends, in whole groups, at least a group and a half below the
    // limit: the new block fits, the data buffers after it do not.
    const std::int64_t start = spec.data_start();
    const std::int64_t end = start + (std::int64_t{2147483647} - G - G / 2 - start) / G * G;
    std::filesystem::resize_file(path, static_cast<std::uintmax_t>(end));
    const auto chain_head = [&] {
      const auto f5 = velmora::storage::header_field(spec.effective_layout(), FH_FREECHAIN);
      const auto b = read_file_range(path, f5->offset, 4);
      return static_cast<std::int64_t>(b[0] | b[1] << 8 | b[2] << 16 | std::uint32_t{b[3]} << 24);
    };
    ASSERT_EQ(chain_head(), 0);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1) << status << " " << last_msgno();
    // The first write appends the group's new block; the second takes that
    // block off the free chain again. Each is taken back with the group as
    // it was and the block free at the chain's head.
    std::uintmax_t size = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
      SCOPED_TRACE(attempt == 0 ? "the block appended" : "the block taken off the free chain");
      // Its head item wants most of a block, more than the group has left.
      EXPECT_NE(write_record(fd, "big", std::string(static_cast<std::size_t>(3 * G - 148), 'b')), 0);
      EXPECT_EQ(DBlatchcnt, 0) << "a latch is still held";
      STR r = DBread(&fd, key("full"), &status);
      EXPECT_EQ(status, 0);
      EXPECT_EQ(r.length, G - 100);
      KQfree(r.data);
      r = DBread(&fd, key("big"), &status);
      EXPECT_NE(status, 0) << "the failed write left its record";
      KQfree(r.data);
      EXPECT_EQ(chain_head(), end);
      EXPECT_NE(flags_at(path, end, spec.effective_layout()) & flag_bit(DBF_FREE), 0u);
      if (attempt == 0)
        size = std::filesystem::file_size(path);
      else
        EXPECT_EQ(std::filesystem::file_size(path), size);
    }
    EXPECT_EQ(write_record(fd, "small", std::string(200, 's')), 0);
    EXPECT_EQ(std::filesystem::file_size(path), size);
    EXPECT_EQ(chain_head(), 0);
    STR r = DBread(&fd, key("small"), &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(r.length, 200);
    KQfree(r.data);
    close_fd(fd);
  });
}
