// The saved-list store as the list verbs use it: list names become files
// inside the saved-lists directory whatever they hold, and a list read id
// by id gives the same ids from memory and from a file with LF or CR LF
// line ends.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"
#include "velmora/saved_lists.h"

namespace fs = std::filesystem;

namespace {

// Drains the list through listset_next_id, so the caller's list is spent afterwards. The loop
// stops on the end flag and not on an empty id, because an empty id is a legal entry. Each id's
// buffer belongs to the caller, so it is freed here once its bytes are copied.
std::vector<std::string> read_ids(sellist *l) {
  std::vector<std::string> out;
  for (;;) {
    int end = 0;
    STR id = listset_next_id(l, &end);
    if (end) break;
    out.emplace_back(reinterpret_cast<const char *>(id.data), static_cast<size_t>(id.length));
    KQfree(id.data);
  }
  return out;
}

// ASSERT_NE returns from this helper only; after a failed open the calling test still goes on to
// its next check.
void write_file(const std::string &path, const std::string &text) {
  FILE *f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
}

} // namespace

TEST(SavedLists, EveryNameStaysAFileInsideTheDirectory) {
  velmora::test::TempDir dir;
  const fs::path base = fs::canonical(dir.str());
  for (const std::string name :
       {"X", "..", ".", "../x", "../../etc/passwd", "a/b", "/abs", "..\\x", "&&S.0"}) {
    const fs::path p = velmora::query::savedlist_path(base.string(), name);
    SCOPED_TRACE(name);
    EXPECT_EQ(p.parent_path(), base);
    const std::string file = p.filename().string();
    EXPECT_NE(file, "..");
    EXPECT_NE(file, ".");
    EXPECT_EQ(file.find('/'), std::string::npos);
    // Writing the file shows that the name can really be created as a plain file, which comparing
    // path text alone would not show.
    write_file(p.string(), "A\n");
    EXPECT_TRUE(fs::exists(base / file));
  }
}

TEST(SavedLists, IdsReadTheSameFromMemoryAndFromFilesWithEitherLineEnd) {
  velmora::test::TempDir dir;
  // The empty second id stands for the blank line in each text below.
  const std::vector<std::string> want{"B", "", "A B", "C"};
  const struct {
    const char *label;
    std::string text;
  } files[] = {
      {"LF", "B\n\nA B\nC\n"}, {"CR LF", "B\r\n\r\nA B\r\nC\r\n"}, {"no final line end", "B\n\nA B\r\nC"}};
  for (const auto &f : files) {
    SCOPED_TRACE(f.label);
    const std::string path = dir.str() + "/list";
    write_file(path, f.text);
    sellist l;
    SELinit(&l);
    ASSERT_EQ(SELactivate(&l, path.c_str()), 0);
    // Set before the read, because reaching the end closes the list and the file must be marked as
    // the user's by then.
    l.sl_flags |= SEL_FLAG_USERFILE;
    EXPECT_EQ(read_ids(&l), want);
    EXPECT_EQ(l.sl_state, SEL_EMPTY) << "the end closes the list";
    EXPECT_TRUE(fs::exists(path)) << "a user's list file is kept";
  }
  sellist mem;
  SELinit(&mem);
  ASSERT_EQ(SELmake(&mem, 0), 0);
  // The loop takes each id by value: SELadd wants a non-const pointer, and want has to stay
  // unchanged for the comparison.
  for (std::string id : want)
    SELadd(&mem, static_cast<int32_t>(id.size()), reinterpret_cast<unsigned char *>(id.data()));
  EXPECT_EQ(read_ids(&mem), want);
  int end = 0;
  listset_next_id(&mem, &end);
  EXPECT_EQ(end, 1) << "a spent list reports its end at once";
}
