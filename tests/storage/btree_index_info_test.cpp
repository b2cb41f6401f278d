// The listing of a file's secondary indexes: names, descriptions and
// existence over ordinary and partitioned files, and the match of two
// index descriptors.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "velmora/btree.h"
#include "velmora/fdesc.h"
#include "velmora/idxdesc.h"
#include "velmora/kqstr.h"

namespace {

// Builds a descriptor whose dictionary and path pointers refer to the strings held beside it. The
// object must outlive each use of ix, and a copy still points into the object it was copied from
// until it is repointed.
struct Index {
  idxdesc ix{};
  std::string dict, path;
  Index(const std::string &name, char kind, const std::string &d, char mv, const std::string &p)
      : dict(d), path(p) {
    // Copies at most one byte less than the array holds; ix starts zeroed, so the last byte stays
    // a terminator.
    std::strncpy(ix.ix_name, name.c_str(), sizeof ix.ix_name - 1);
    ix.ix_namelen = static_cast<int32_t>(name.size());
    ix.ix_kind = static_cast<unsigned char>(kind);
    ix.ix_flags[0] = static_cast<unsigned char>(mv);
    ix.ix_flags[1] = 'Y';
    ix.ix_flags[2] = 'Y';
    ix.ix_dict = reinterpret_cast<unsigned char *>(dict.data());
    ix.ix_dictlen = static_cast<int32_t>(dict.size());
    ix.ix_fd.fd_mf.mf_path = path.data();
  }
};

// Borrows the bytes without copying. A temporary argument lives until the end of the full
// expression, which is enough for a call such as s("QTY"); an STR kept longer needs a named
// string.
STR s(const std::string &t) {
  return STR{static_cast<int32_t>(t.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(t.data()))};
}

std::string text(STR t) {
  return std::string(reinterpret_cast<const char *>(t.data), static_cast<std::size_t>(t.length));
}

// Starts with one empty field, so n marks give n + 1 fields and empty ones are kept: "MD2", two
// marks and "10R" give "MD2", "" and "10R".
std::vector<std::string> split(const std::string &t, char mark) {
  std::vector<std::string> out(1);
  for (char c : t) {
    if (c == mark)
      out.emplace_back();
    else
      out.back() += c;
  }
  return out;
}

// The last argument selects the answer: 0 lists the names, 1 describes one index, 2 tells whether
// it exists. Names and descriptions come back in memory that the test frees.
TEST(IndexListing, NamesDescriptionsAndExistenceOfAnOrdinaryFile) {
  Index d("QTY", 'D', "3", 'M', "/data/I_ORDERS/idx01");
  // The literal is broken after the marks because a hex escape takes in all hex digits that follow
  // it: "\xFE10R" would not be a mark followed by 10R.
  Index i("TOTAL", 'I',
          "I\xFE"
          "QTY*PRICE\xFE"
          "MD2\xFE\xFE"
          "10R\xFE"
          "S",
          'S', "/data/I_ORDERS/idx02");
  char fr[] = "FR";
  i.ix.ix_fd.fd_collname = fr;
  i.ix.ix_fd.fd_idxflags = 0x4; // right-justified keys
  // The listing follows this chain, so QTY comes before TOTAL.
  d.ix.ix_next = &i.ix;
  fdesc file{};
  file.fd_isopen = 1;
  file.fd_type = 18;
  file.fd_indexes = &d.ix;
  file.fd_idxflags = 0x2; // updated while indexing was off

  STR names{0, nullptr};
  EXPECT_EQ(DBindex_info(&file, &names, STR{0, nullptr}, nullptr, 0), 2);
  EXPECT_EQ(text(names), "QTY\xFETOTAL");
  KQfree(names.data);

  STR desc{0, nullptr};
  ASSERT_EQ(DBindex_info(&file, &desc, s("QTY"), nullptr, 1), 1);
  std::vector<std::string> fields = split(text(desc), '\xFE');
  KQfree(desc.data);
  ASSERT_EQ(fields.size(), 6u) << "the shape of a D-type item";
  EXPECT_EQ(fields[1], "3");
  EXPECT_EQ(fields[5], "M");
  // A description has two levels: \xFE separates its fields, and \xFD separates the 17 values
  // inside the first one.
  std::vector<std::string> v = split(fields[0], '\xFD');
  ASSERT_EQ(v.size(), 17u);
  EXPECT_EQ(v[0], "D");
  EXPECT_EQ(v[3], "1") << "updating is on";
  EXPECT_EQ(v[4], "/data/I_ORDERS/idx01");
  EXPECT_EQ(v[5], "1") << "out of date";
  EXPECT_EQ(v[6], "L");
  EXPECT_EQ(v[7], "N");
  EXPECT_EQ(v[16], "No Locale");

  ASSERT_EQ(DBindex_info(&file, &desc, s("TOTAL"), nullptr, 1), 1);
  fields = split(text(desc), '\xFE');
  KQfree(desc.data);
  v = split(fields[0], '\xFD');
  ASSERT_EQ(v.size(), 17u);
  EXPECT_EQ(v[0], "I");
  // Comes from bit 0x4 set on this index; QTY, without it, gave "L".
  EXPECT_EQ(v[6], "R");
  EXPECT_EQ(v[16], "FR ;* Not Loaded");
  EXPECT_EQ(std::vector<std::string>(fields.begin() + 1, fields.end()),
            (std::vector<std::string>{"QTY*PRICE", "MD2", "", "10R", "S"}))
      << "the dictionary's fields 2 onward";

  EXPECT_EQ(DBindex_info(&file, &desc, s("TOTAL"), nullptr, 2), 1);
  EXPECT_EQ(DBindex_info(&file, &desc, s("PRICE"), nullptr, 2), 0);
  const std::string keep = "keep", price = "PRICE";
  // Points at a named string because it is read after the call. A name that is not found must
  // leave the caller's STR as it was.
  STR untouched = s(keep);
  EXPECT_EQ(DBindex_info(&file, &untouched, s(price), nullptr, 1), 0);
  EXPECT_EQ(text(untouched), "keep");

  // A file without indexes.
  fdesc plain{};
  plain.fd_isopen = 1;
  plain.fd_type = 2;
  STR none{0, nullptr};
  EXPECT_EQ(DBindex_info(&plain, &none, STR{0, nullptr}, nullptr, 0), 0);
  EXPECT_EQ(none.length, 0);
  EXPECT_EQ(DBindex_info(&plain, &none, s("QTY"), nullptr, 2), 0);
}

// Part 1 has QTY and NAME, part 2 only QTY, and updating is off in part 2. The listing must show
// what both parts share, and the description must keep the parts' differences apart.
TEST(IndexListing, PartitionedFileCountsOnlyIndexesEveryPartHas) {
  Index a1("QTY", 'D', "3", 'M', "/p1/idx01"), b1("NAME", 'D', "1", 'S', "/p1/idx02");
  Index a2("QTY", 'D', "3", 'M', "/p2/idx07");
  a1.ix.ix_next = &b1.ix;
  fdesc p1{}, p2{};
  p1.fd_indexes = &a1.ix;
  p1.fd_partno = 1;
  p2.fd_indexes = &a2.ix;
  p2.fd_partno = 2;
  p2.fd_idxflags = 0x1; // indexing off in the second part
  fdpart table[2] = {{1, nullptr, &p1}, {2, nullptr, &p2}};
  fdesc file{};
  file.fd_isopen = 1;
  file.fd_type = 27;
  file.fd_nparts = 2;
  file.fd_parts = table;

  STR names{0, nullptr};
  EXPECT_EQ(DBindex_info(&file, &names, STR{0, nullptr}, nullptr, 0), 1);
  EXPECT_EQ(text(names), "QTY") << "NAME is missing from the second part";
  KQfree(names.data);
  EXPECT_EQ(DBindex_info(&file, &names, s("NAME"), nullptr, 2), 0);
  STR desc{0, nullptr};
  // The result is 2 here, where the ordinary file gave 1: QTY is present in both parts.
  ASSERT_EQ(DBindex_info(&file, &desc, s("QTY"), nullptr, 1), 2);
  const std::vector<std::string> v = split(split(text(desc), '\xFE')[0], '\xFD');
  KQfree(desc.data);
  ASSERT_EQ(v.size(), 17u);
  EXPECT_EQ(v[3], "") << "updating is not on in every part";
  EXPECT_EQ(v[4], "") << "no path for a partitioned file";
  // Values that differ by part hold one entry for each, separated by \xFC in table order. The same
  // order applies to the paths and the updating flags below, where part 2's flag is the empty
  // entry after the mark.
  EXPECT_EQ(v[8], "1\xFC"
                  "2");
  EXPECT_EQ(v[12], "/p1/idx01\xFC/p2/idx07");
  EXPECT_EQ(v[11], "1\xFC") << "updating on in the first part only";

  // Descriptors match on kind, location, conversions and key flags.
  Index c1("X", 'C',
           "C\xFE"
           "5\xFE\xFE\xFE\xFE\xFE\xFE"
           "MD2",
           'S', "/x"),
      c2 = c1;
  // The copy still points at c1's dictionary bytes. Without this line the change to c2.dict below
  // would not reach the comparison.
  c2.ix.ix_dict = reinterpret_cast<unsigned char *>(c2.dict.data());
  EXPECT_EQ(DBindex_cmp(&c1.ix, &c2.ix), 1);
  // Turns the conversion MD2 into MD0 and keeps the length, so only the content differs.
  c2.dict[c2.dict.size() - 1] = '0';
  EXPECT_EQ(DBindex_cmp(&c1.ix, &c2.ix), 0) << "other conversions";
  EXPECT_EQ(DBindex_cmp(&a1.ix, &b1.ix), 0) << "other location and multivalued flag";
  a2.ix.ix_fd.fd_idxflags = 0x10;
  EXPECT_EQ(DBindex_cmp(&a1.ix, &a2.ix), 0) << "a unique index against one that is not";
}

} // namespace
