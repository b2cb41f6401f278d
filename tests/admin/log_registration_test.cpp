// Registering files for transaction logging as an administration program
// does: an account in the home's "KQ.ACCOUNT", a file with a secondary
// index named in the account's VOC, log_act and log_deact called, and the
// "KQ.TRANS" records, "CURR.COUNT" and header bytes 276-279 of both files
// read back; what the operations print is captured from standard output.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "../storage/open_read_support.h"
#include "attached_engine.h"
#include "forked_process.h"
#include "record_fields.h"
#include "velmora/admin_utilities.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/filecreate.h"
#include "velmora/fileheader.h"
#include "velmora/kqmsg.h"
#include "velmora/le_coding.h"
#include "velmora/service.h"

using namespace velmora::test;

namespace {

const std::string kFM = "\xFE";

// Runs fn with standard output captured; what it printed.
template <class F> std::string captured(F fn) {
  // Text already waiting in the engine's own buffer or in stdio goes to the real output first;
  // otherwise it would turn up in the captured text.
  Pflush(0);
  std::fflush(stdout);
  const int saved = dup(1);
  // The process number keeps two processes that capture at the same time from writing to one file.
  const std::string out = std::filesystem::temp_directory_path() / ("logreg." + std::to_string(getpid()));
  const int fd = open(out.c_str(), O_CREAT | O_TRUNC | O_WRONLY, 0600);
  // Descriptor 1 itself is redirected, so output is caught whether it comes through the engine's
  // buffer or through stdio.
  dup2(fd, 1);
  close(fd);
  fn();
  // Both buffers are emptied before descriptor 1 is put back, or the end of the text would go to
  // the real output and be missing from the result.
  Pflush(0);
  std::fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string text = TempDir::read(out);
  std::filesystem::remove(out);
  return text;
}

// Reads bytes 276 to 279 as a little-endian number. The buffer starts as zeros, so a file that
// cannot be read gives 0, the same as a file that is not registered.
int32_t header_number(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  unsigned char b[4] = {};
  in.seekg(276);
  in.read(reinterpret_cast<char *>(b), 4);
  return static_cast<int32_t>(velmora::load_le32(b));
}

// The home's system files and an account ACC with a hashed file F that has
// one index (I_F/IDX1) and a directory file DIRF, both named in its VOC.
struct Installation {
  std::string home, acc;
  // The counter is the last number given out, so with the default "0" the first registration gets
  // number 1.
  explicit Installation(const std::string &counter = "0") {
    home = getkqhome(1);
    std::filesystem::create_directories(home + "/../ACC");
    // canonical needs the directory to exist, so it comes after the create. It removes the "..",
    // which lets the tests compare this path with the full paths in the registrations.
    acc = std::filesystem::canonical(home + "/../ACC").string();
    std::filesystem::copy(std::string(VELMORA_SOURCE_DIR) + "/platform/SYS.MESSAGE", home + "/SYS.MESSAGE",
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::skip_existing);
    HashedFileSpec spec;
    RecordFileWriter accounts(home + "/KQ.ACCOUNT", spec);
    // The account's directory is field 11, after ten empty fields. "NODIR" stops after its first
    // field, so it is an account without a directory.
    accounts.add("ACC", fields_record({"", "", "", "", "", "", "", "", "", "", acc}));
    accounts.add("NODIR", fields_record({"X"}));
    accounts.write();
    // A writer without records makes an empty hashed file: no registration exists yet.
    RecordFileWriter(home + "/KQ.TRANS", spec).write();
    RecordFileWriter dict(home + "/D_KQ.TRANS", spec);
    // The number stands in field 2 of the record, which is where the tests read it back.
    dict.add("CURR.COUNT", fields_record({"X", counter}));
    dict.write();
    RecordFileWriter voc(acc + "/VOC", spec);
    voc.add("VOC", fields_record({"F", "VOC"}));
    // Field 2 names the data file and field 3 the dictionary, both relative to the account's
    // directory.
    voc.add("F", fields_record({"F", "F", "D_F"}));
    voc.add("DIRF", fields_record({"F", "DIRF", "D_DIRF"}));
    voc.write();
    RecordFileWriter(acc + "/F", spec).write();
    RecordFileWriter(acc + "/D_F", spec).write();
    std::filesystem::create_directory(acc + "/DIRF");
    // Comes after F is written, because the index's directory is patched into F's header.
    add_index(acc + "/F", acc + "/I_F");
  }

  // An index on field 1 of the file at path, in directory dir.
  static void add_index(const std::string &path, const std::string &dir) {
    std::filesystem::create_directories(dir);
    ASSERT_EQ(do_mkdb((dir + "/IDX1").c_str(), 25, 1, 0, 16, 20, 50, 80, 0, 0, "1", 0, 0644, 3), 0);
    // The entry starts with ten bytes: the index file's name, padded with zeros.
    std::string e(10, '\0');
    std::memcpy(e.data(), "IDX1", 4);
    // The literal is split because a hex escape takes in every hex digit that follows: "\xFE1"
    // would be read as one character.
    const std::string name = "BY.FIELD1", dict = std::string("D\xFE") + "1";
    // Each length byte counts the closing zero as well: "BY.FIELD1" has 9 characters and gives 10,
    // the dictionary item has 3 and gives 4.
    e += static_cast<char>(name.size() + 1);
    e += name + '\0';
    e += 'D';
    e += std::string(4, '\0');
    e += static_cast<char>(dict.size() + 1);
    e += '\0';
    e += dict + '\0';
    std::ofstream(dir + "/INDEX.MAP", std::ios::binary) << e;
    const auto f = velmora::storage::header_field(3, 85);
    std::vector<unsigned char> b(static_cast<std::size_t>(f->size), 0);
    // The header names the index directory relative to the account, "./I_F" for F. The field is
    // zero-filled beforehand, so the copied text ends in a zero as long as it is shorter than the
    // field.
    const std::string rel = "./" + std::filesystem::path(dir).filename().string();
    std::memcpy(b.data(), rel.data(), rel.size());
    patch_file(path, f->offset, b);
  }

  // Opens and closes the file on each call, so the record comes from the file as it is after the
  // operation. A status of 1 means that no such record exists. The open is checked with EXPECT
  // because ASSERT cannot be used in a function that returns a value.
  std::string read(const std::string &file, const std::string &id, int *status = nullptr) const {
    fdesc fd{};
    int st = 0;
    EXPECT_EQ(open_path(fd, home + "/" + file, &st), 1) << file;
    std::string r = read_record(fd, id, &st);
    DBclose(&fd);
    if (status != nullptr) *status = st;
    return r;
  }
  std::string index_path() const { return std::filesystem::canonical(acc).string() + "/I_F/IDX1"; }
  std::string file_path() const { return std::filesystem::canonical(acc).string() + "/F"; }
};

} // namespace

// A file with one index: two registrations, both headers stamped; a second
// activation leaves them alone; deactivation marks both inactive and clears
// the headers; activating again re-uses the same numbers.
TEST(LogRegistration, ActivateAndDeactivateAFileWithItsIndex) {
  in_engine([] {
    Installation inst;
    const std::string acc = std::filesystem::canonical(inst.acc).string();
    const std::string shown = captured([] { log_act("ACC", "F", LOGREG_DATA, 0); });
    EXPECT_NE(shown.find("Activating logging of \"F\" in account \"ACC\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("Activating logging of index \"I_F/IDX1\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("Logging activation ended."), std::string::npos) << shown;

    // The fields are the account, the path within the account, the active flag and the full path.
    // The file takes number 1 before its index takes 2.
    EXPECT_EQ(inst.read("KQ.TRANS", "1"), fields_record({"ACC", "F", "1", acc + "/F"}));
    EXPECT_EQ(inst.read("KQ.TRANS", "2"), fields_record({"ACC", "I_F/IDX1", "1", acc + "/I_F/IDX1"}));
    EXPECT_EQ(nth_field(inst.read("D_KQ.TRANS", "CURR.COUNT"), 2), "2");
    EXPECT_EQ(header_number(inst.file_path()), 1);
    EXPECT_EQ(header_number(inst.index_path()), 2);
    {
      fdesc fd{};
      int st = 0;
      ASSERT_EQ(open_path(fd, inst.file_path(), &st), 1);
      EXPECT_EQ(fd.fd_logid, 1) << "the file layer reads the number back";
      DBclose(&fd);
    }

    const std::string again = captured([] { log_act("ACC", "F", LOGREG_DATA, 0); });
    EXPECT_NE(again.find("\"F\" is already registered for logging."), std::string::npos) << again;
    EXPECT_NE(again.find("\"I_F/IDX1\" is already registered"), std::string::npos) << again;
    // Still 2: finding the existing registrations takes no numbers from the counter.
    EXPECT_EQ(nth_field(inst.read("D_KQ.TRANS", "CURR.COUNT"), 2), "2");

    captured([] { log_deact("ACC", "F", LOGREG_DATA, 0); });
    // Deactivation keeps the record and only sets its flag to 0, which is what lets a later
    // activation find the old number.
    EXPECT_EQ(nth_field(inst.read("KQ.TRANS", "1"), 3), "0");
    EXPECT_EQ(nth_field(inst.read("KQ.TRANS", "2"), 3), "0");
    EXPECT_EQ(header_number(inst.file_path()), 0);
    EXPECT_EQ(header_number(inst.index_path()), 0);
    const std::string twice = captured([] { log_deact("ACC", "F", LOGREG_DATA, 0); });
    EXPECT_NE(twice.find("\"F\" is already not logged."), std::string::npos) << twice;

    const std::string back = captured([] { log_act("ACC", "F", LOGREG_DATA, 0); });
    EXPECT_NE(back.find("Activating the inactive registration of \"F\" again."), std::string::npos) << back;
    EXPECT_EQ(nth_field(inst.read("KQ.TRANS", "1"), 3), "1");
    EXPECT_EQ(header_number(inst.file_path()), 1);
    EXPECT_EQ(header_number(inst.index_path()), 2);
    EXPECT_EQ(nth_field(inst.read("D_KQ.TRANS", "CURR.COUNT"), 2), "2") << "no new number was taken";
    EXPECT_EQ(std::filesystem::current_path().string(), acc)
        << "the call leaves the process in the account's directory";
  });
}

// The counter's wrap, numbers in use skipped (an empty record counts as
// free), and the failures that change nothing.
TEST(LogRegistration, NumbersWrapSkipTakenAndFailuresChangeNothing) {
  in_engine([] {
    Installation inst("999999");
    {
      fdesc fd{};
      int st = 0;
      ASSERT_EQ(open_path(fd, inst.home + "/KQ.TRANS", &st), 1);
      // Number 1 belongs to another file, and number 2 has a record without content. The search
      // goes from 999999 round to 1, passes it, and gives 2 to F and 3 to the index.
      ASSERT_EQ(DBwrite(&fd, key("1"), key(fields_record({"OTHER", "X", "1", "/elsewhere/X"})), 0, &st), 0);
      ASSERT_EQ(DBwrite(&fd, key("2"), key(""), 0, &st), 0);
      DBclose(&fd);
    }
    captured([] { log_act("ACC", "F", LOGREG_DATA, 0); });
    EXPECT_EQ(nth_field(inst.read("KQ.TRANS", "2"), 2), "F") << "999999 wraps to 1, which is taken";
    EXPECT_EQ(nth_field(inst.read("KQ.TRANS", "3"), 2), "I_F/IDX1");
    EXPECT_EQ(header_number(inst.file_path()), 2);
    EXPECT_EQ(header_number(inst.index_path()), 3);

    struct Case {
      const char *account, *file;
      int kind;
      const char *message;
    };
    // None of these may take a number, so all of them run before the counter and the next free
    // record are looked at.
    const Case failures[] = {
        {"ACC", "DIRF", LOGREG_DATA, "\"DIRF\" is a directory file"},
        {"NOBODY", "F", LOGREG_DATA, "Account \"NOBODY\" is not in KQ.ACCOUNT."},
        {"NODIR", "F", LOGREG_DATA, "Account \"NODIR\" has no directory in KQ.ACCOUNT."},
        {"ACC", "MISSING", LOGREG_DATA, "Unable to open or make MISSING"},
        {"ACC", "MISSING", LOGREG_DICT, "Unable to open the dictionary of \"MISSING\""},
    };
    for (const Case &c : failures) {
      const std::string out = captured([&] { log_act(c.account, c.file, c.kind, 0); });
      EXPECT_NE(out.find(c.message), std::string::npos) << c.file << ": " << out;
      EXPECT_NE(out.find("Logging activation ended."), std::string::npos) << out;
    }
    int status = 0;
    // 4 is the number the next registration would get, so a record left behind by a failure would
    // be found here.
    inst.read("KQ.TRANS", "4", &status);
    EXPECT_EQ(status, 1) << "no registration was added";
    EXPECT_EQ(nth_field(inst.read("D_KQ.TRANS", "CURR.COUNT"), 2), "3");

    // A dictionary is shown by its path, with the qualifier in the message.
    const std::string dict = captured([] { log_act("ACC", "F", LOGREG_DICT, 0); });
    EXPECT_NE(dict.find("Activating logging of DICT \"F\" in account \"ACC\""), std::string::npos) << dict;
    // The dictionary has no index, so this activation takes exactly one number, 4.
    EXPECT_EQ(nth_field(inst.read("KQ.TRANS", "4"), 2), "D_F");
    EXPECT_EQ(nth_field(inst.read("D_KQ.TRANS", "CURR.COUNT"), 2), "4");
  });
}

// Two processes registering different files at once get different numbers.
TEST(LogRegistration, TwoProcessesAtOnceGetDifferentNumbers) {
  in_engine([] {
    Installation inst;
    // Writes the account's VOC anew with entries for G0 to G5, so the F and DIRF entries are not
    // in it for this test.
    RecordFileWriter voc(inst.acc + "/VOC", HashedFileSpec{});
    voc.add("VOC", fields_record({"F", "VOC"}));
    for (int i = 0; i < 6; ++i) {
      const std::string name = "G" + std::to_string(i);
      voc.add(name, fields_record({"F", name, "D_" + name}));
      RecordFileWriter(inst.acc + "/" + name, HashedFileSpec{}).write();
    }
    voc.write();
    pid_t kids[2];
    for (int k = 0; k < 2; ++k)
      kids[k] = start_child([k] {
        return as_process([k] {
          // Child 0 takes G0, G2 and G4, child 1 takes G1, G3 and G5. No file is registered twice,
          // and the two meet only at the shared counter and "KQ.TRANS".
          for (int i = k; i < 6; i += 2) {
            const std::string name = "G" + std::to_string(i);
            captured([&] { log_act("ACC", name.c_str(), LOGREG_DATA, 0); });
          }
          return 0;
        });
      });
    // Both children have to end before the results are read, as either may still be registering.
    for (pid_t p : kids)
      EXPECT_EQ(wait_exit(p), 0);
    std::set<int32_t> numbers;
    for (int i = 0; i < 6; ++i) {
      const int32_t n = header_number(std::filesystem::canonical(inst.acc).string() + "/G" + std::to_string(i));
      EXPECT_GT(n, 0);
      numbers.insert(n);
      // The record under the number in the header has to name the same file, which fails if one
      // process overwrote the other's registration.
      EXPECT_EQ(nth_field(inst.read("KQ.TRANS", std::to_string(n)), 2), "G" + std::to_string(i));
    }
    // A set drops duplicates, so six entries mean six different numbers. With the counter at 6 as
    // well, they are exactly 1 to 6.
    EXPECT_EQ(numbers.size(), 6u);
    EXPECT_EQ(nth_field(inst.read("D_KQ.TRANS", "CURR.COUNT"), 2), "6");
  });
}
