// Reading records: ordinary, padded and large records in hashed and
// dynamic files of every layout, the record cache, refused reads, a broken
// buffer chain, and the switches restored when a fatal error unwinds
// through the read.
#include <cstring>
#include <filesystem>
#include <random>

#include "open_read_support.h"
#include "velmora/encryption.h"
#include "velmora/fileheader.h"
#include "velmora/kqsignal.h"
#include "velmora/nlstext.h"

using namespace velmora::test;
using velmora::storage::release_opened;

namespace {

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char &c : s)
    c = static_cast<char>(gen() % 0xF8); // record data without marks at the end
  return s;
}

std::uint32_t shared_stat(int n) {
  return velmora::ms_entry(DBshmseg, MS_FILE_STATS, static_cast<std::uint32_t>(n));
}

} // namespace

TEST(RecordRead, OrdinaryPaddedAndLargeRecordsReadBackByteExact) {
  in_engine([&] {
    TempDir dir;
    int n = 0;
    for (const StoredLayout &lay : kStoredLayouts) {
      SCOPED_TRACE(lay.name);
      const HashedFileSpec spec = small_groups_spec(lay);
      const int per = spec.group_size() - velmora::storage::item_header_size(spec.effective_layout());
      const std::string path = dir.str() + "/F" + std::to_string(n++);
      RecordFileWriter w(path, spec);
      std::map<std::string, std::string> expect;
      auto plain = [&](const std::string &k, const std::string &stored, const std::string &read,
                       std::uint32_t fl) {
        w.add(k, stored, fl);
        expect[k] = read;
      };
      const std::uint32_t f4 = 1u << 20, f5 = 1u << 21;
      plain("ordinary",
            "alpha\xFE"
            "beta\xFD"
            "gamma",
            "alpha\xFE"
            "beta\xFD"
            "gamma",
            0);
      plain("empty", "", "", 0);
      plain("slack", std::string("delta\xFF\xFF", 7), "delta", 0);                // trailing 0xFF dropped
      plain("counted", std::string("eps\xFF", 4), std::string("eps\xFF", 4), f4); // kept: flag 4 alone
      plain("pad1", "one" + pad_bytes(5, 1), "one", f4 | f5);                     // one-byte count
      plain("pad1ff", std::string("ff\xFF", 3) + pad_bytes(1, 1), std::string("ff\xFF", 3), f4 | f5);
      plain("pad2", "two" + pad_bytes(10, 2), "two", f4 | f5);     // two-byte count < 256
      plain("pad2big", "two" + pad_bytes(300, 2), "two", f4 | f5); // two-byte count > 255
      plain("pad4", "four" + pad_bytes(12, 4), "four", f4 | f5);   // long form
      for (int k = 0; k < 40; ++k) // enough to fill groups into overflow blocks
        plain("many" + std::to_string(k), random_bytes(60 + k, static_cast<unsigned>(k)),
              random_bytes(60 + k, static_cast<unsigned>(k)), 0);
      const std::string big = random_bytes(static_cast<std::size_t>(per) * 4 + 123, 7);
      w.add_large("large", big);
      expect["large"] = big;
      const std::string whole =
          random_bytes(static_cast<std::size_t>(per) * 3, 8); // flag 10: nothing in the item
      w.add_large("whole", whole);
      expect["whole"] = whole;
      const std::string padded = random_bytes(static_cast<std::size_t>(per) * 2 + 5, 9) + "\xFF\xFF";
      w.add_large("largepad", padded, 4);
      expect["largepad"] = padded;
      const std::string padded2 = random_bytes(static_cast<std::size_t>(per) + 40, 10);
      w.add_large("largepad2", padded2, 2);
      expect["largepad2"] = padded2;
      w.write();

      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1) << status;
      const std::uint32_t large_reads = shared_stat(4), reads = shared_stat(0);
      for (const auto &[k, v] : expect) {
        SCOPED_TRACE(k);
        status = -1;
        const std::string got = read_record(fd, k, &status);
        EXPECT_EQ(got.size(), v.size());
        EXPECT_TRUE(got == v) << "the bytes differ";
        EXPECT_EQ(status, 0);
      }
      EXPECT_EQ(shared_stat(4) - large_reads, 4u);
      EXPECT_EQ(shared_stat(0) - reads, expect.size());
      EXPECT_EQ(read_record(fd, "absent", &status), "");
      EXPECT_EQ(status, 1);
      EXPECT_EQ(DBcurop, 0);
      EXPECT_EQ(Icritical, 0);
      release_opened(&fd);
    }
  });
}

TEST(RecordRead, TheSecondReadComesFromTheCache) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec spec;
    spec.modulus = 1;
    const std::string path = dir.str() + "/VOC";
    RecordFileWriter w(path, spec);
    w.add("LIST", "V\xFE"
                  "Q");
    w.add("DATE", "D\xFE"
                  "X");
    w.add("SORT", "V\xFE"
                  "S");
    w.write();
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    fd.fd_replflags |= FDR_RECCACHE | FDR_KEYWORDS;
    fd.fd_cachelimit = 1000;
    EXPECT_EQ(read_record(fd, "LIST", &status), "V\xFE"
                                                "Q");
    EXPECT_EQ(read_record(fd, "DATE", &status), "D\xFE"
                                                "X"); // keyword mode: not cached
    // The limit is strict: a node that would reach it exactly is not added.
    fd.fd_cachelimit = fd.fd_cacheused + 4 + 3 + RECCACHE_NODE_COST;
    EXPECT_EQ(read_record(fd, "SORT", &status), "V\xFE"
                                                "S");
    EXPECT_EQ(fd.fd_cacheused, 4u + 3u + RECCACHE_NODE_COST);
    // The group on disk is emptied: cached records still read, others not.
    patch_file(path, spec.data_start(), build_empty_group(spec));
    STR a = DBread(&fd, key("LIST"), &status);
    EXPECT_EQ(status, 0);
    STR b = DBread(&fd, key("LIST"), &status);
    ASSERT_EQ(a.length, 3);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(b.data), 3), "V\xFE"
                                                                "Q");
    EXPECT_NE(a.data, b.data); // each read returns its own copy
    KQfree(a.data);
    KQfree(b.data);
    EXPECT_EQ(read_record(fd, "DATE", &status), "");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(read_record(fd, "SORT", &status), "");
    EXPECT_EQ(status, 1);
    // The cache is kept sorted by key length, then bytes.
    std::vector<std::string> keys;
    for (reccache_node *c = fd.fd_reccache; c != nullptr; c = c->rc_next)
      keys.emplace_back(reinterpret_cast<char *>(c->rc_key), static_cast<std::size_t>(c->rc_keylen));
    EXPECT_EQ(keys, std::vector<std::string>{"LIST"});
    release_opened(&fd);
  });
}

TEST(RecordRead, RefusedAndBrokenReadsReturnNothing) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec spec;
    spec.separation = 2;
    spec.modulus = 1;
    const std::string path = dir.str() + "/F";
    RecordFileWriter w(path, spec);
    w.add_large("big", random_bytes(3000, 3));
    w.write();
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    // An ID longer than the file allows.
    EXPECT_EQ(read_record(fd, std::string(static_cast<std::size_t>(fd.fd_maxkey) + 1, 'x'), &status), "");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(last_msgno(), 30009);
    // The second buffer's backward link is damaged.
    const std::int64_t second = overflow_offset(spec, 1);
    patch_file(path, second + 4, {0x55, 0x55, 0, 0});
    EXPECT_EQ(read_record(fd, "big", &status), "");
    EXPECT_EQ(status, 7);
    EXPECT_EQ(last_msgno(), 40015);
    EXPECT_EQ(Icritical, 0);
    release_opened(&fd);
    // A closed descriptor.
    EXPECT_EQ(read_record(fd, "big", &status), "");
    EXPECT_EQ(status, 1);
    EXPECT_EQ(last_msgno(), 20000);
  });
}

// A damaged link word of any ordinary item in a group ends a read that
// walks past it as a broken group (status 7), for IDs shorter and longer
// than a word, in every layout; undamaged again, every record reads back.
TEST(RecordRead, ADamagedLinkOfAnyItemBreaksTheReadsThatPassIt) {
  in_engine([&] {
    TempDir dir;
    int n = 0;
    for (const StoredLayout &lay : kStoredLayouts) {
      SCOPED_TRACE(lay.name);
      HashedFileSpec spec = small_groups_spec(lay);
      spec.modulus = 1;
      const std::string path = dir.str() + "/D" + std::to_string(n++);
      RecordFileWriter w(path, spec);
      const std::vector<std::string> ids = {"k1", "a-record-id-longer-than-two-words", "k2", "record-9",
                                            "k3"};
      for (std::size_t i = 0; i < ids.size(); ++i)
        w.add(ids[i], random_bytes(40 + i, static_cast<unsigned>(i)));
      w.write();
      const std::string data = w.header_path();
      const std::int64_t group = w.group_of(ids[0]);
      const int width = spec.effective_layout() == 5 ? 8 : 4;
      // The places of the group's items, from their links.
      std::vector<std::int64_t> items;
      const auto block = read_file_range(data, group, static_cast<std::size_t>(spec.group_size()));
      for (std::int64_t at = 0;;) {
        items.push_back(at);
        std::int64_t link = 0;
        std::memcpy(&link, block.data() + at, static_cast<std::size_t>(width));
        if (link <= group + at || link >= group + spec.group_size()) break;
        at = link - group;
      }
      ASSERT_EQ(items.size(), ids.size() + 1); // the records and the free space after them
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1) << status;
      for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(read_record(fd, ids[i], &status), random_bytes(40 + i, static_cast<unsigned>(i)));
        EXPECT_EQ(status, 0);
      }
      for (std::size_t i = 0; i < items.size(); ++i) {
        // The free item's link ends the chain: damaged, it names a block
        // that may hold anything (the header's zeros can pass as an empty
        // last block), which the group search's own tests cover.
        for (int word = i + 1 == items.size() ? 1 : 0; word < 2; ++word) {
          for (unsigned char x : {0x01, 0x80}) {
            const std::int64_t at = group + items[i] + word * width;
            const auto saved = read_file_range(data, at, 1);
            patch_file(data, at, {static_cast<unsigned char>(saved[0] ^ x)});
            for (const std::string id : {"zz", "an-absent-record-id"}) {
              SCOPED_TRACE("item " + std::to_string(i) + " word " + std::to_string(word + 1) + " " + id);
              EXPECT_EQ(read_record(fd, id, &status), "");
              EXPECT_EQ(status, 7);
              EXPECT_TRUE(last_msgno() == 40015 || last_msgno() == 10075) << last_msgno();
            }
            patch_file(data, at, saved);
          }
        }
      }
      for (std::size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(read_record(fd, ids[i], &status), random_bytes(40 + i, static_cast<unsigned>(i)));
        EXPECT_EQ(status, 0);
      }
      EXPECT_EQ(Icritical, 0);
      release_opened(&fd);
    }
  });
}

// An ID holding 0xFF is refused at every place of every length around the
// word sizes the check reads by; an ID holding a byte next to it (0xFE,
// 0x7F) at the same place is read as stored.
TEST(RecordRead, TheIdEndIsRefusedAtEveryPlaceOfAnId) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec spec;
    spec.modulus = 3;
    const std::string path = dir.str() + "/F";
    RecordFileWriter w(path, spec);
    std::vector<std::string> stored;
    for (std::size_t len = 1; len <= 17; ++len)
      for (std::size_t at = 0; at < len; ++at)
        for (const char near : {'\xFE', '\x7F'}) {
          std::string id(len, 'k');
          id[at] = near;
          w.add(id, "r" + id);
          stored.push_back(id);
        }
    w.write();
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    for (const std::string &id : stored) {
      SCOPED_TRACE(id.size());
      EXPECT_EQ(read_record(fd, id, &status), "r" + id);
      EXPECT_EQ(status, 0);
      std::string refused = id;
      for (char &c : refused)
        if (c == '\xFE' || c == '\x7F') c = '\xFF';
      EXPECT_EQ(read_record(fd, refused, &status), "");
      EXPECT_EQ(status, 1);
      EXPECT_EQ(last_msgno(), 30008);
    }
    EXPECT_EQ(DBlatchcnt, 0);
    release_opened(&fd);
  });
}

TEST(RecordRead, AFatalErrorInsideTheReadRestoresTheEncryptionAndNlsSwitches) {
  in_engine([&] {
    TempDir dir;
    const std::string path = dir.str() + "/F";
    write_one_record_file(path, 1, "K", "value");
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    EncDesc whole{}; // the whole record is encrypted: NLS is off for the typed read
    whole.ed_field = -1;
    fd.fd_encdesc = &whole;
    U_encryption_on = 1;
    readv_field = 2; // a single-field read of a field that is not encrypted
    NLSon = 1;
    basic_read_active = 1;
    // The lock manager cannot take its section's semaphore: the group read
    // latch is refused and the read raises its fatal error.
    const int sections = _FSEMNUM;
    _FSEMNUM += 100000;
    const int fatal_no = velmora::catch_fatal(LAYER_VERB, [&] { (void)DBread(&fd, key("K"), &status); });
    _FSEMNUM = sections;
    EXPECT_EQ(fatal_no, 20196);
    EXPECT_EQ(U_encryption_on, 1);
    EXPECT_EQ(NLSon, 1);
    EXPECT_EQ(basic_read_active, 0);
    EXPECT_EQ(Icritical, 0);
    NLSon = 0;
    readv_field = -1;
    fd.fd_encdesc = nullptr; // the stored record is clear: read it as such
    EXPECT_EQ(read_record(fd, "K", &status), "value");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(U_encryption_on, 1);
    U_encryption_on = 0;
    fd.fd_encdesc = nullptr;
    release_opened(&fd);
  });
}

TEST(RecordRead, AResizedFileIsFollowedInPlaceOrToItsNewPath) {
  in_engine([&] {
    TempDir dir;
    HashedFileSpec old_spec;
    old_spec.modulus = 2;
    const std::string path = dir.str() + "/F";
    RecordFileWriter w(path, old_spec);
    w.add("K", "old");
    w.write();
    const std::int64_t old_group = w.group_of("K");
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    ASSERT_EQ(read_record(fd, "K", &status), "old");

    // The file is rebuilt with another modulus where it lies; the old
    // file's groups carry the resize flag.
    HashedFileSpec new_spec = old_spec;
    new_spec.modulus = 5;
    RecordFileWriter nw(path + ".new", new_spec);
    nw.add("K", "new");
    nw.write();
    auto flags = read_file_range(path, old_group + 8, 4);
    flags[3] |= 0x08; // flag 11 is bit 27
    patch_file(path, old_group + 8, flags);
    std::filesystem::rename(path + ".new", path);
    EXPECT_EQ(read_record(fd, "K", &status), "new");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(fd.fd_modulus, 5);
    EXPECT_EQ(fd.fd_resized, nullptr); // reopened in place
    EXPECT_EQ(Icritical, 0);

    // Moved: the old header names the new path; a follow-up descriptor
    // serves the reads.
    const std::string moved = dir.str() + "/G";
    RecordFileWriter mw(moved, old_spec);
    mw.add("K", "moved");
    mw.write();
    const std::int64_t group = nw.group_of("K");
    auto f2 = read_file_range(path, group + 8, 4);
    f2[3] |= 0x08;
    patch_file(path, group + 8, f2);
    const auto f94 = velmora::storage::header_field(3, FH_RESIZE_PATH);
    patch_file(path, f94->offset, std::vector<unsigned char>(moved.begin(), moved.end()));
    EXPECT_EQ(read_record(fd, "K", &status), "moved");
    EXPECT_EQ(status, 0);
    ASSERT_NE(fd.fd_resized, nullptr);
    EXPECT_EQ(DBlatchcnt, 0); // the old file's header latch was let go
    release_opened(fd.fd_resized);
    KQfree(fd.fd_resized);
    fd.fd_resized = nullptr;
    release_opened(&fd);
  });
}

// A keyed read whose latch the general request grants (lock tracing on,
// or another process's latch to wait out) gives that latch back: the
// group is left as no one latched it and a writer gets it at once.
TEST(RecordRead, ALatchGrantedByTheGeneralRequestIsGivenBack) {
  in_engine([&] {
    TempDir dir;
    const std::string path = dir.str() + "/F";
    const std::int64_t group = write_one_record_file(path, 3, "K", "data");
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    const int traced = TRACElock;
    TRACElock = 1;
    const std::string got = read_record(fd, "K", &status);
    TRACElock = traced;
    EXPECT_EQ(got, "data");
    EXPECT_EQ(status, 0);
    EXPECT_EQ(DBlatchcnt, 0);
    EXPECT_EQ(fd.fd_latchaddr, 0);
    // The group is free for a writer.
    EXPECT_EQ(DBwsemp(&fd, group, STR{1, reinterpret_cast<unsigned char *>(const_cast<char *>("K"))}, 0), 0);
    EXPECT_EQ(watchlock, 0);
    DBwsemv(&fd, group);
    EXPECT_EQ(DBlatchcnt, 0);
    release_opened(&fd);
  });
}
