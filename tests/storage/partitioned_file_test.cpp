// Partitioned files: a file of three parts whose algorithm is "@ID mod 3
// + 1" puts each record in its part, and reads and deletes find it there;
// a part opened alone refuses the ids of other parts; the part list and the
// part information keep their stored layouts (docs/partitioned_files.md);
// adding a part again reuses its old information buffers.
//
// The program loader is outside the file layer: the tests install a small
// stand-in for its DFload/DFeval hooks that understands only the algorithm
// "MOD(@ID,n)+1" and answers "1.5" or a word for the ids HALF and WORD.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "open_read_support.h"
#include "partition_loader.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/file_services.h"
#include "velmora/filecreate.h"
#include "velmora/fileheader.h"
#include "velmora/partfile.h"

using namespace velmora::test;
using velmora::test::partition_loader::LoaderHooks;
using velmora::storage::load_le32;

namespace {

// ---- Helpers ------------------------------------------------------------

void make(const std::string &path, int type, int modulus, int separation, int layout) {
  ASSERT_EQ(do_mkdb(path.c_str(), type, static_cast<uint32_t>(modulus), 0, separation, 20, 50, 80, 800, 0,
                    "1", 0, 0644, layout),
            0)
      << path;
}

std::string partno_of_id(const std::string &id) {
  return std::to_string(std::atoi(id.c_str()) % 3 + 1);
}

std::vector<unsigned char> bytes_of(const std::string &path, std::size_t from, std::size_t n) {
  return read_file_range(path, static_cast<std::int64_t>(from), n);
}

struct Opened {
  fdesc fd{};
  bool ok = false;
  Opened(const std::string &path, int flags = 0) {
    int status = 0;
    ok = open_path(fd, path, &status, flags) == 1;
    EXPECT_TRUE(ok) << path << " status " << status;
  }
  ~Opened() {
    if (ok) DBclose(&fd);
  }
};

// An account with a VOC, the partitioned file's dictionary holding
// "@PART.ALGORITHM", three parts of different kinds and the type-27 file
// listing them by absolute path.
struct PartitionedAccount {
  TempDir dir;
  std::string acct = dir.str();
  std::string pf = acct + "/PF";
  std::vector<std::string> parts{acct + "/P1", acct + "/P2", acct + "/P3"};

  // relative: the list names the parts relative to the account.
  void build(const std::string &algorithm, bool relative = false) {
    make(acct + "/VOC", 18, 3, 2, 3);
    make(acct + "/D_PF", 2, 3, 2, 3);
    make(parts[0], 2, 3, 2, 3);
    make(parts[1], 30, 2, 2, 5);
    make(parts[2], 18, 2, 4, 1);
    make(pf, 27, 1, 2, 0);
    {
      Opened dict(acct + "/D_PF");
      int status = 0;
      const std::string rec = "I\xFE" + algorithm + "\xFE\xFE\xFEPart of a record";
      ASSERT_EQ(DBwrite(&dict.fd, key("@PART.ALGORITHM"), key(rec), 0, &status), 0);
      for (int i = 0; i < 3; ++i) {
        PFswitch = 1;
        Opened part(parts[static_cast<std::size_t>(i)]);
        ASSERT_EQ(DBadd_part(&dict.fd, &part.fd, i + 1), 0);
      }
    }
    DFswitch = 1; // the list is still empty: open without parts
    Opened list(pf);
    partnode nodes[3] = {};
    for (int i = 0; i < 3; ++i) {
      nodes[i].used = 1;
      nodes[i].partno = i + 1;
      nodes[i].name = const_cast<char *>(i == 0 ? "P1" : i == 1 ? "P2" : "P3");
      nodes[i].path =
          const_cast<char *>(relative ? nodes[i].name : parts[static_cast<std::size_t>(i)].c_str());
      nodes[i].next = i < 2 ? &nodes[i + 1] : nullptr;
    }
    nodes[0].nparts = 3;
    ASSERT_EQ(DBput_part_list(&list.fd, nodes), 0);
  }
};

// ---- Tests ----------------------------------------------------------------

TEST(PartitionedFile, RecordsGoToTheirPartsAndAreFoundThere) {
  in_engine([] {
    LoaderHooks hooks;
    PartitionedAccount a;
    a.build("MOD(@ID,3)+1");
    Opened pf(a.pf);
    ASSERT_TRUE(pf.ok);
    ASSERT_EQ(pf.fd.fd_partsopen, 1);
    ASSERT_EQ(pf.fd.fd_nparts, 3);
    int status = 0;
    for (int id = 1; id <= 12; ++id)
      ASSERT_EQ(DBwrite(&pf.fd, key(std::to_string(id)), key("record " + std::to_string(id)), 0, &status), 0);

    for (int id = 1; id <= 12; ++id) {
      const std::string k = std::to_string(id);
      SCOPED_TRACE(k);
      EXPECT_EQ(read_record(pf.fd, k, &status), "record " + k);
      EXPECT_EQ(status, 0);
      fdesc *part =
          DBpart_fdesc(&pf.fd, static_cast<int>(k.size()), reinterpret_cast<const unsigned char *>(k.data()));
      ASSERT_NE(part, nullptr);
      EXPECT_EQ(std::to_string(part->fd_partno), partno_of_id(k));
      // Each part holds exactly the ids of its number.
      for (int p = 0; p < 3; ++p) {
        fdesc *other = pf.fd.fd_parts[p].fp_fd;
        STR r = DBread_type(other, key(k), &status);
        KQfree(r.data);
        EXPECT_EQ(status == 0, std::to_string(other->fd_partno) == partno_of_id(k)) << "part " << p + 1;
      }
    }
    // Deletes go to the part too.
    for (int id = 1; id <= 12; id += 2)
      EXPECT_EQ(DBdelete(&pf.fd, key(std::to_string(id)), 0), 0);
    for (int id = 1; id <= 12; ++id) {
      read_record(pf.fd, std::to_string(id), &status);
      EXPECT_EQ(status, id % 2 == 1 ? 1 : 0) << id;
    }
    // An id the algorithm maps to no integer, or to no part of the table.
    EXPECT_EQ(DBpart_fdesc(&pf.fd, 4, reinterpret_cast<const unsigned char *>("HALF")), nullptr);
    EXPECT_EQ(DBpart_fdesc(&pf.fd, 4, reinterpret_cast<const unsigned char *>("WORD")), nullptr);
    read_record(pf.fd, "WORD", &status);
    EXPECT_EQ(status, PART_NOT_INTEGER);
  });
}

// Opened by a relative name from inside its account, with the parts listed
// relative to the account.
TEST(PartitionedFile, RelativeNamesInsideTheAccount) {
  in_engine([] {
    LoaderHooks hooks;
    PartitionedAccount a;
    a.build("MOD(@ID,3)+1", true);
    ASSERT_EQ(::chdir(a.acct.c_str()), 0);
    Opened pf("PF");
    ASSERT_EQ(pf.fd.fd_partsopen, 1);
    int status = 0;
    ASSERT_EQ(DBwrite(&pf.fd, key("5"), key("five"), 0, &status), 0);
    EXPECT_EQ(read_record(pf.fd, "5", &status), "five");
    EXPECT_EQ(DBpart_fdesc(&pf.fd, 1, reinterpret_cast<const unsigned char *>("5"))->fd_partno, 3);
  });
}

TEST(PartitionedFile, ALonePartAnswersForItsOwnIdsOnly) {
  in_engine([] {
    LoaderHooks hooks;
    PartitionedAccount a;
    a.build("MOD(@ID,3)+1");
    Opened p2(a.parts[1]);
    ASSERT_EQ(p2.fd.fd_partno, 2);
    ASSERT_NE(p2.fd.fd_partalg, nullptr);
    EXPECT_STREQ(p2.fd.fd_partalgname, "MOD(@ID,3)+1");
    struct Case {
      const char *id;
      int expect;
    } cases[] = {{"1", 0},
                 {"4", 0},
                 {"3", PART_OTHER_PART},
                 {"5", PART_OTHER_PART},
                 {"HALF", PART_NOT_INTEGER},
                 {"WORD", PART_NOT_INTEGER}};
    for (const auto &c : cases)
      EXPECT_EQ(DBpart_checkkey(&p2.fd, static_cast<int>(std::strlen(c.id)),
                                reinterpret_cast<const unsigned char *>(c.id)),
                c.expect)
          << c.id;
    int status = 0;
    STR r = DBReadLock(&p2.fd, key("3"), &status, 0, 0);
    KQfree(r.data);
    EXPECT_EQ(status, PART_OTHER_PART);
    // A file that is not partitioned is its own part.
    Opened voc(a.acct + "/VOC");
    EXPECT_EQ(DBpart_fdesc(&voc.fd, 1, reinterpret_cast<const unsigned char *>("1")), &voc.fd);
  });
}

TEST(PartitionedFile, APartWithAnotherNumberOrMissingFailsTheOpen) {
  in_engine([] {
    LoaderHooks hooks;
    PartitionedAccount a;
    a.build("MOD(@ID,3)+1");
    // The list says part 3 is P3; P3's information says 2.
    {
      Opened dict(a.acct + "/D_PF");
      PFswitch = 1;
      Opened p3(a.parts[2]);
      ASSERT_EQ(DBadd_part(&dict.fd, &p3.fd, 2), 0);
    }
    fdesc fd{};
    int status = 0;
    EXPECT_EQ(open_path(fd, a.pf, &status), 0);
    EXPECT_EQ(status, -8);
    // A part missing from where the list says.
    {
      Opened dict(a.acct + "/D_PF");
      PFswitch = 1;
      Opened p3(a.parts[2]);
      ASSERT_EQ(DBadd_part(&dict.fd, &p3.fd, 3), 0);
    }
    fdesc fd2{};
    ASSERT_EQ(open_path(fd2, a.pf, &status), 1) << "numbers agree again";
    DBclose(&fd2);
    std::filesystem::rename(a.parts[0], a.acct + "/P1.moved");
    fdesc fd3{};
    EXPECT_EQ(open_path(fd3, a.pf, &status), 0);
    EXPECT_EQ(status, -8);
  });
}

// Adding a part again gives its old information back to the free chain
// first: the file does not grow however often it is re-added.
TEST(PartitionedFile, AddingAPartAgainReusesItsBuffers) {
  in_engine([] {
    PartitionedAccount a;
    a.build("MOD(@ID,3)+1");
    Opened dict(a.acct + "/D_PF");
    PFswitch = 1;
    Opened p1(a.parts[0]);
    const auto size = std::filesystem::file_size(a.parts[0]);
    for (int i = 0; i < 5; ++i)
      ASSERT_EQ(DBadd_part(&dict.fd, &p1.fd, 1), 0);
    EXPECT_EQ(std::filesystem::file_size(a.parts[0]), size);
    // Deleting it leaves field 17 zero and the buffer on the free chain.
    ASSERT_EQ(DBdel_part(&p1.fd), 0);
    EXPECT_EQ(load_le32(bytes_of(a.parts[0], 100, 4).data()), 0u); // field 17, layout 3
    EXPECT_NE(load_le32(bytes_of(a.parts[0], 28, 4).data()), 0u);  // free chain head
    EXPECT_EQ(DBdel_part(&p1.fd), -1);
    STR out{};
    EXPECT_EQ(DBget_part_info(&p1.fd, &out), -1);
  });
}

// The stored part information of a one-character algorithm and part 3.
TEST(PartitionedFile, PartInformationLayout) {
  in_engine([] {
    TempDir dir;
    make(dir.str() + "/D", 2, 1, 2, 3);
    make(dir.str() + "/P", 2, 1, 2, 1);
    Opened dict(dir.str() + "/D");
    int status = 0;
    const std::string rec = "I\xFEX";
    ASSERT_EQ(DBwrite(&dict.fd, key("@PART.ALGORITHM"), key(rec), 0, &status), 0);
    Opened part(dir.str() + "/P");
    ASSERT_EQ(DBadd_part(&dict.fd, &part.fd, 3), 0);
    STR *info = DBread_part(&part.fd);
    ASSERT_NE(static_cast<void *>(info), PART_FAILED);
    const std::string got(reinterpret_cast<char *>(info->data), static_cast<std::size_t>(info->length));
    KQfree(info->data);
    KQfree(info);
    const std::string want = std::string("\x01\xF0\xED\xAC\x04\0\0\0X\0\xFF\xFF\x03\0\0\0", 16) + rec;
    EXPECT_EQ(got, want);
    STR out{};
    ASSERT_EQ(DBget_part_info(&part.fd, &out), 0);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(out.data), static_cast<std::size_t>(out.length)), rec);
    KQfree(out.data);
    EXPECT_EQ(part.fd.fd_partno, 3);
    // No "@PART.ALGORITHM": refused, the part keeps what it had.
    Opened bare(dir.str() + "/P");
    make(dir.str() + "/E", 2, 1, 2, 3);
    Opened empty_dict(dir.str() + "/E");
    EXPECT_EQ(DBadd_part(&empty_dict.fd, &part.fd, 1), 1);
    ASSERT_EQ(DBget_part_info(&part.fd, &out), 0);
    KQfree(out.data);
    EXPECT_EQ(part.fd.fd_partno, 3);
  });
}

// Information longer than a buffer's share is chained over two buffers and
// read back byte for byte, with 0xFF padding (old revisions) and with
// counted padding.
TEST(PartitionedFile, LongInformationRoundTripsInBothPadForms) {
  in_engine([] {
    TempDir dir;
    for (std::uint32_t revision : {0x106u, 0x10Cu}) {
      SCOPED_TRACE(revision);
      HashedFileSpec spec;
      spec.revision = revision;
      spec.type = 2;
      spec.modulus = 1;
      spec.separation = 2;
      const std::string path = dir.str() + "/R" + std::to_string(revision);
      write_hashed_file(path, spec);
      Opened f(path);
      std::string info;
      for (int i = 0; i < 1500; ++i)
        info += static_cast<char>('A' + i % 26);
      info += "\xFE\xFD"; // not a multiple of 4: a pad of 2
      ASSERT_EQ(DBwrite_part(&f.fd, key(info)), 0);
      STR *back = DBread_part(&f.fd);
      ASSERT_NE(static_cast<void *>(back), PART_FAILED);
      EXPECT_EQ(std::string(reinterpret_cast<char *>(back->data), static_cast<std::size_t>(back->length)),
                info);
      KQfree(back->data);
      KQfree(back);
      // Two buffers: the first carries the share, the second the rest.
      const std::int64_t first = f.fd.fd_partinfo;
      const auto b1 = bytes_of(path, static_cast<std::size_t>(first), 12);
      EXPECT_EQ(load_le32(b1.data() + 4), 1024u - 12u); // share XOR 0
      EXPECT_EQ(load_le32(b1.data() + 8), (1u << 19) | (1u << 20));
      const std::uint32_t second = load_le32(b1.data());
      const auto b2 = bytes_of(path, second, 12);
      EXPECT_EQ(load_le32(b2.data()), 0u);
      EXPECT_EQ(load_le32(b2.data() + 4) ^ static_cast<std::uint32_t>(first), 1504u - 1012u);
      EXPECT_EQ(load_le32(b2.data() + 8), (1u << 19) | (1u << 20) | (1u << 21));
    }
  });
}

// The part list of two parts in layout 1, byte for byte; an empty list.
TEST(PartitionedFile, PartListLayout) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/PF";
    make(path, 27, 1, 2, 1);
    DFswitch = 1;
    Opened pf(path);
    partnode *empty = DBget_part_list(&pf.fd);
    ASSERT_NE(static_cast<void *>(empty), PART_FAILED);
    EXPECT_EQ(empty->nparts, 0);
    EXPECT_EQ(empty->used, 0);
    DBfree_part_list(empty, 1);

    partnode nodes[2] = {};
    char names[2][3] = {"AA", "BB"}, paths[2][6] = {"/p/aa", "/p/bb"};
    for (int i = 0; i < 2; ++i) {
      nodes[i].used = 1;
      nodes[i].partno = i + 1;
      nodes[i].name = names[i];
      nodes[i].path = paths[i];
    }
    nodes[0].next = &nodes[1];
    ASSERT_EQ(DBput_part_list(&pf.fd, nodes), 0);
    const std::size_t start = 1024;
    const auto got = bytes_of(path, start, 4 + 2 * 24 + 12);
    std::vector<unsigned char> want = {0x01, 0xF0, 0xED, 0xAC};
    auto word = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i)
        want.push_back(static_cast<unsigned char>(v >> (8 * i)));
    };
    auto body = [&](const char *name, const char *p) {
      for (const char *c = name; *c; ++c)
        want.push_back(static_cast<unsigned char>(*c));
      want.push_back(0xFF);
      for (const char *c = p; *c; ++c)
        want.push_back(static_cast<unsigned char>(*c));
      for (int i = 0; i < 4; ++i)
        want.push_back(0xFF);
    };
    word(start + 28);
    word(1);
    word(0);
    body("AA", "/p/aa");
    word(start + 52);
    word(2);
    word(0);
    body("BB", "/p/bb");
    word(0);
    word(0);
    word(0);
    EXPECT_EQ(got, want);
    partnode *list = DBget_part_list(&pf.fd);
    ASSERT_NE(static_cast<void *>(list), PART_FAILED);
    ASSERT_EQ(list->nparts, 2);
    ASSERT_NE(list->next, nullptr);
    EXPECT_EQ(list->next->prev, list);
    EXPECT_STREQ(list->next->name, "BB");
    EXPECT_STREQ(list->next->path, "/p/bb");
    EXPECT_EQ(list->next->partno, 2);
    DBfree_part_list(list, 1);
    // A file that ends at its start of groups has an empty list.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(start)), 0);
    partnode *none = DBget_part_list(&pf.fd);
    ASSERT_NE(static_cast<void *>(none), PART_FAILED);
    EXPECT_EQ(none->nparts, 0);
    EXPECT_EQ(none->used, 0);
    EXPECT_EQ(none->next, nullptr);
    DBfree_part_list(none, 1);
    ASSERT_EQ(DBput_part_list(&pf.fd, nodes), 0);
    // A damaged magic is refused.
    patch_file(path, static_cast<std::int64_t>(start), {0, 0, 0, 0});
    EXPECT_EQ(static_cast<void *>(DBget_part_list(&pf.fd)), PART_FAILED);
    patch_file(path, static_cast<std::int64_t>(start), {0x02, 0xF0, 0xED, 0xAC});
    EXPECT_EQ(static_cast<void *>(DBget_part_list(&pf.fd)), PART_FAILED);
  });
}

TEST(PartitionedFile, ByteOrderKinds) {
  in_engine([] {
    TempDir dir;
    const std::string path = dir.str() + "/F";
    make(path, 2, 1, 2, 3);
    Opened f(path);
    struct Case {
      std::vector<unsigned char> first;
      int kind;
    } cases[] = {{{0x0C, 0x01, 0xEF, 0xAC}, BYTEORDER_NATIVE},
                 {{0xAC, 0xEF, 0x01, 0x0C}, BYTEORDER_BIG},
                 {{0xEF, 0xAC, 0x0C, 0x01}, BYTEORDER_HALVES},
                 {{0x00, 0x00, 0x00, 0x00}, -1}};
    for (const auto &c : cases) {
      patch_file(path, 0, c.first);
      EXPECT_EQ(DBfile_byteorder(&f.fd), c.kind);
    }
  });
}

} // namespace
