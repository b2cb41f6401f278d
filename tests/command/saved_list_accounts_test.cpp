// Saved lists of another account: its VOC pointer "&SAVEDLISTS&" is found
// in that account's VOC, a relative path is taken from the account's
// folder, and the set-verb routines read and write the list there.
#include "../../command/command_internal.h"
#include "velmora/dbclose.h"
#include "velmora/saved_lists.h"

#include "../storage/open_read_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

using namespace velmora::test;

namespace {

const std::string kAM = "\xFE";

STR view(const std::string &s) {
  return STR{static_cast<int32_t>(s.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(s.data()))};
}

void make_account(const std::string &dir, bool with_pointer) {
  RecordFileWriter voc(dir + "/VOC", HashedFileSpec{});
  voc.add("VOC", "F" + kAM + "VOC");
  if (with_pointer) voc.add("&SAVEDLISTS&", "F" + kAM + "&SAVEDLISTS&");
  voc.write();
  if (with_pointer) mkdir((dir + "/&SAVEDLISTS&").c_str(), 0777);
}

} // namespace

TEST(SavedListAccounts, AnotherAccountsListsAreReadAndWrittenInItsOwnFolder) {
  TempDir here, other, bare;
  make_account(here.str(), true);
  make_account(other.str(), true);
  make_account(bare.str(), false);
  in_engine([&] {
    ASSERT_EQ(chdir(here.str().c_str()), 0);
    ASSERT_EQ(DBopenvoc(&VOC), 1);
    const std::string acct = other.str();
    const STR account = view(acct);
    // Written through the other account's pointer, relative to its folder.
    sellist out;
    SELinit(&out);
    ASSERT_EQ(savedlist_open(&out, &account, view("../L"), 1), 0);
    SELclose(&out);
    EXPECT_EQ(savedlist_exists(&account, view("../L")), 1);
    EXPECT_EQ(savedlist_exists(nullptr, view("../L")), 0) << "not in the current account";
    EXPECT_FALSE(std::filesystem::exists(other.str() + "/L"));
    std::filesystem::path file;
    for (const auto &e : std::filesystem::directory_iterator(other.str() + "/&SAVEDLISTS&"))
      file = e.path();
    ASSERT_FALSE(file.empty());
    {
      FILE *f = std::fopen(file.c_str(), "w");
      std::fputs("B\r\nA\r\n", f);
      std::fclose(f);
    }
    sellist in;
    SELinit(&in);
    ASSERT_EQ(savedlist_open(&in, &account, view("../L"), 0), 0);
    std::vector<std::string> ids;
    for (int end = 0;;) {
      STR id = listset_next_id(&in, &end);
      if (end) break;
      ids.push_back(velmora::command::text_of(id));
      KQfree(id.data);
    }
    EXPECT_EQ(ids, (std::vector<std::string>{"B", "A"}));
    EXPECT_TRUE(std::filesystem::exists(file)) << "reading keeps the saved list";
    // Refusals: an account without the pointer, an unknown account.
    const std::string bare_path = bare.str(), unknown_path = "/nonexistent/account";
    const STR no_pointer = view(bare_path), unknown = view(unknown_path);
    EXPECT_EQ(savedlist_open(&in, &no_pointer, view("L"), 0), -1);
    EXPECT_EQ(savedlist_open(&in, &unknown, view("L"), 0), -1);
    EXPECT_EQ(savedlist_exists(&unknown, view("L")), -1);
  });
}
