// Directory files: record IDs to file names and back, the record text, the
// writer's temporary file and rename, the deleter, the directory scan.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "open_read_support.h"
#include "pipe.h"
#include "velmora/dbclose.h"
#include "velmora/dbwrite.h"
#include "velmora/dirfile.h"
#include "velmora/kqpaths.h"

using namespace velmora::test;
namespace fs = std::filesystem;

namespace {

// The copy is made before KQfree, so a call's result can be passed straight in and nobody else
// frees it. A null pointer comes back as an empty string.
std::string take(char *p) {
  std::string s(p ? p : "");
  KQfree(p);
  return s;
}

std::string name_of(int type, const std::string &id) {
  return velmora::storage::dir_record_name(type, id);
}

std::string id_of(const std::string &name) {
  return velmora::storage::dir_record_id(name);
}

// The STR borrows v's bytes for the length of the call and carries their count, so records may
// hold any byte. Only DBwrite's return value reaches the caller; its status is dropped.
int write_rec(fdesc &fd, const std::string &k, const std::string &v, int flags = 0) {
  int status = 0;
  STR rec{static_cast<int32_t>(v.size()), reinterpret_cast<unsigned char *>(const_cast<char *>(v.data()))};
  return DBwrite(&fd, key(k), rec, flags, &status);
}

// Entries of a folder, recursively, relative to it.
std::set<std::string> entries(const fs::path &dir) {
  std::set<std::string> out;
  // Folders and dot names are listed as well, so a stray sub-directory or a leftover temporary
  // file shows up when a test compares the set.
  for (const auto &e : fs::recursive_directory_iterator(dir))
    out.insert(fs::relative(e.path(), dir).string());
  return out;
}

// The path starts the scan and null continues it until null comes back. Each ID is handed over to
// be freed, which take does. An ID returned twice would not show in a set.
std::set<std::string> scan_ids(const std::string &path, int kind) {
  std::set<std::string> ids;
  for (char *p = DBscandir(path.c_str(), kind); p != nullptr; p = DBscandir(nullptr, kind))
    ids.insert(take(p));
  DBscandir(reinterpret_cast<const char *>(static_cast<intptr_t>(-1)), kind);
  return ids;
}

// A directory file of the type (1 with its marker) under dir, opened.
std::string make_dir_file(const TempDir &dir, const std::string &name, int type) {
  const std::string path = dir.str() + "/" + name;
  fs::create_directory(path);
  // The marker must exist before open_path, because the callers expect type 1 for a folder that
  // has it. The temporary stream closes at the end of the statement and leaves an empty file.
  if (type == 1) std::ofstream(path + "/.Type1").flush();
  return path;
}

} // namespace

// Runs in the test program's own process: message 1442 goes to its output.
TEST(DirNames, IdsMapToEscapedNamesAndBack) {
  {
    // IDs with control bytes are built with an explicit length, since the zero byte in "z\0w"
    // would otherwise end the string. A leading dot is escaped, but "../etc" keeps its second dot:
    // "%." then "." then "%S" then "etc". An empty ID still needs a file name and gets "%".
    struct Case {
      int type;
      std::string id, name;
    } cases[] = {
        {19, "a/b:c", "a%Sb%Cc"},
        {19, std::string("x\x01y\x1f", 4), "x^Ay^5"},
        {19, std::string("z\0w", 3), "z^@w"},
        {19, ".", "%."},
        {19, "..", "%.%."},
        {19, "", "%"},
        {19, "^%*?", "^^%%%A%Q"},
        {19, "../etc", "%..%Setc"},
        {1, ".", "%."},
        {1, "..", "%.%."},
        {1, ".hidden", "%.hidden"},
        {1, "a/b", "a%Sb"},
        {1, std::string(41, 'k'), std::string(41, 'k')},
    };
    for (const auto &c : cases) {
      EXPECT_EQ(name_of(c.type, c.id), c.name) << c.type << " " << c.id;
      // id_of takes no type, so one decoding has to undo the names of both kinds.
      EXPECT_EQ(id_of(c.name), c.id) << c.name;
      EXPECT_EQ(c.name.find('/'), std::string::npos);
    }
    // A type-1 ID longer than 41 bytes is stored under its first 41 bytes.
    const std::string long_id = std::string(41, 'L') + "123456789";
    EXPECT_EQ(name_of(1, long_id), std::string(41, 'L'));
    // t1_wrap also shortens the buffer it is given, so it gets a writable copy. The copy's size()
    // stays 50, which is why the check below reads it as a C string up to the new end.
    std::string cut = long_id;
    EXPECT_EQ(take(t1_wrap(cut.data())), std::string(41, 'L'));
    EXPECT_EQ(std::string(cut.c_str()), std::string(41, 'L'));
    // kq_to_unix decides the kind by the marker, or by kqtouflg without a path.
    kqtouflg = 1;
    EXPECT_EQ(take(kq_to_unix(nullptr, ".x")), "%.x");
    kqtouflg = 19;
    EXPECT_EQ(take(kq_to_unix(nullptr, ".x")), "%.x");
    EXPECT_EQ(take(kq_to_unix(nullptr, "x.")), "x.");
    // Names split over sub-directories come back as one ID.
    EXPECT_EQ(take(unix_to_kq("abc/%.def/%", 1)), "abc.def");
    // With 1 the escapes are decoded and the closing "%" part disappears. With 0 only the slash
    // goes: "%S" and the last "%" stay as they are.
    EXPECT_EQ(take(unix_to_kq("a%Sb/%", 0)), "a%Sb%");
  }
}

TEST(DirFiles, RecordsWithAwkwardIdsStayInsideTheDirectory) {
  in_engine([&] {
    TempDir dir;
    const std::set<std::string> before_outside = entries(dir.path());
    for (const int type : {1, 19}) {
      const std::string path = make_dir_file(dir, "D" + std::to_string(type), type);
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1) << status;
      ASSERT_EQ(fd.fd_type, type);
      // Used unescaped, "..", "../up" and "/abs" would point outside the folder and "a/b" into a
      // sub-directory.
      const std::string ids[] = {"a/b",  "c:d",  std::string("e\x01\x1b", 3), ".", "..", "../up",
                                 "/abs", ".hid", std::string(41, 'm')};
      // All IDs are written before the first is read, so two that shared a file name would
      // overwrite each other and fail the read loop.
      for (const auto &id : ids)
        ASSERT_EQ(write_rec(fd, id, "v " + id), 0) << id;
      for (const auto &id : ids) {
        status = -1;
        EXPECT_EQ(read_record(fd, id, &status), "v " + id) << id;
        EXPECT_EQ(status, 0) << id;
      }
      // Every record is one plain file directly in the directory.
      std::set<std::string> expect_names;
      for (const auto &id : ids)
        expect_names.insert(name_of(type, id));
      std::set<std::string> on_disk = entries(path);
      on_disk.erase(".Type1");
      EXPECT_EQ(on_disk, expect_names);
      for (const auto &n : on_disk)
        EXPECT_TRUE(fs::is_regular_file(path + "/" + n)) << n;
      // The scan gives every ID back, those with a leading dot too.
      std::set<std::string> expect_ids;
      for (const auto &id : ids)
        expect_ids.insert(type == 1 && id.size() > 41 ? id.substr(0, 41) : id);
      EXPECT_EQ(scan_ids(path, type), expect_ids);
      for (const auto &id : ids)
        EXPECT_EQ(DBdelete(&fd, key(id), 0), 0) << id;
      on_disk = entries(path);
      on_disk.erase(".Type1");
      EXPECT_TRUE(on_disk.empty());
      velmora::storage::release_opened(&fd);
    }
    std::set<std::string> after_outside = entries(dir.path());
    std::set<std::string> unexpected;
    // Paths under D1 and D19 are the two files' own and are passed over. What remains is something
    // new beside them, such as an "up" left by "../up".
    for (const auto &e : after_outside)
      if (!before_outside.count(e) && e.rfind("D1", 0) != 0 && e.rfind("D19", 0) != 0) unexpected.insert(e);
    EXPECT_TRUE(unexpected.empty());
  });
}

TEST(DirFiles, RecordTextLineEndsAndTheByteForByteSwitch) {
  in_engine([&] {
    TempDir dir;
    const std::string path = make_dir_file(dir, "T", 19);
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    // Each 0xFE becomes CR LF, 0xFD stays, and a final CR LF is added. The literals are split
    // because "\xFEB" would be read as one longer hex escape.
    ASSERT_EQ(write_rec(fd, "R",
                        "A\xFE"
                        "B\xFD"
                        "C"),
              0);
    EXPECT_EQ(TempDir::read(path + "/R"), "A\r\nB\xFD"
                                          "C\r\n");
    EXPECT_EQ(read_record(fd, "R", &status), "A\xFE"
                                             "B\xFD"
                                             "C");
    ASSERT_EQ(write_rec(fd, "E", ""), 0);
    EXPECT_TRUE(fs::exists(path + "/E"));
    EXPECT_EQ(fs::file_size(path + "/E"), 0u);
    // An empty record is a zero-byte file without a line end. Status 0 tells it from a missing
    // record, which reads as empty too but with status 1.
    EXPECT_EQ(read_record(fd, "E", &status), "");
    EXPECT_EQ(status, 0);
    // Files written by other programs: lone LF and CR LF both end fields,
    // the final line end is dropped, a CR alone stays.
    dir.write("T/U", "A\nB\r\nC\rD\n");
    EXPECT_EQ(read_record(fd, "U", &status), "A\xFE"
                                             "B\xFE"
                                             "C\rD");
    dir.write("T/V", "A\n\n");
    // Only the last LF is dropped; the one before it becomes a field mark, so the record ends in
    // an empty field.
    EXPECT_EQ(read_record(fd, "V", &status), "A\xFE");
    // Byte for byte.
    *CPtype1 = 1;
    // The same file now comes back with its line ends untouched, and the write below adds none.
    EXPECT_EQ(read_record(fd, "U", &status), "A\nB\r\nC\rD\n");
    ASSERT_EQ(write_rec(fd, "W", "x\xFEy\n"), 0);
    EXPECT_EQ(TempDir::read(path + "/W"), "x\xFEy\n");
    *CPtype1 = 0;
    // Only existence.
    DBidonly = 1;
    // Starting from -1 shows that the 0 was set by this read and not left over from an earlier
    // one.
    status = -1;
    EXPECT_EQ(read_record(fd, "R", &status), "");
    EXPECT_EQ(status, 0);
    DBidonly = 0;
    // Missing, unreadable and a directory in a record's place.
    EXPECT_EQ(read_record(fd, "nope", &status), "");
    EXPECT_EQ(status, 1);
    fs::create_directory(path + "/SUB");
    EXPECT_EQ(read_record(fd, "SUB", &status), "");
    EXPECT_EQ(status, 7);
    // Root can read a file of mode 0, so the check would fail for that user.
    if (::geteuid() != 0) {
      ::chmod((path + "/R").c_str(), 0);
      EXPECT_EQ(read_record(fd, "R", &status), "");
      EXPECT_EQ(status, 7);
      ::chmod((path + "/R").c_str(), 0644);
    }
    // New record files are never writable by other users; a rewrite keeps
    // the record file's permissions.
    ::chmod(path.c_str(), 0777);
    ASSERT_EQ(write_rec(fd, "M", "m"), 0);
    struct stat st {};
    ASSERT_EQ(::stat((path + "/M").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0664u);
    ::chmod((path + "/M").c_str(), 0640);
    // The mode differs from the 0664 given to a new record, so a rewrite that replaced the file
    // without carrying its mode over would be noticed.
    ASSERT_EQ(write_rec(fd, "M", "mm"), 0);
    ASSERT_EQ(::stat((path + "/M").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // An ID too long for a file name: the write fails, nothing is left.
    const std::string huge(300, 'h');
    EXPECT_EQ(write_rec(fd, huge, "x"), -1);
    EXPECT_EQ(read_record(fd, huge, &status), "");
    EXPECT_EQ(status, 7);
    for (const auto &e : fs::directory_iterator(path))
      EXPECT_NE(e.path().filename().string().rfind(".DB", 0), 0u) << e.path();
    // Deleting a missing record succeeds.
    EXPECT_EQ(DBdelete(&fd, key("nope"), 0), 0);
    velmora::storage::release_opened(&fd);
  });
}

TEST(DirFiles, ScansSkipDotNamesAndNest) {
  in_engine([&] {
    TempDir dir;
    const std::string t1 = make_dir_file(dir, "ONE", 1);
    dir.write("ONE/.kqnlsmap", "NONE");
    dir.write("ONE/.DBabc123", "left by a crash");
    dir.write("ONE/A", "a");
    dir.write("ONE/B%Sc", "b");
    dir.write("ONE/LONG/%", "split name");
    dir.write("ONE/NEST/.Type1", "");
    // The marker, .kqnlsmap and the .DB file are left out. LONG and NEST count as one ID each, and
    // the scan does not go into them.
    EXPECT_EQ(scan_ids(t1, 1), (std::set<std::string>{"A", "B/c", "LONG", "NEST"}));
    const std::string t19 = make_dir_file(dir, "NINE", 19);
    dir.write("NINE/X", "x");
    dir.write("NINE/SUB%C/inner", "i");
    dir.write("NINE/.hidden", "h");
    EXPECT_EQ(scan_ids(t19, 19), (std::set<std::string>{"X", "SUB:"}));
    EXPECT_EQ(DBscandir((dir.str() + "/missing").c_str(), 19), nullptr);

    // An inner scan run between two steps of an outer one.
    std::set<std::string> outer;
    // Which ID comes first depends on the directory's order, so the test only compares the full
    // set at the end.
    outer.insert(take(DBscandir(t19.c_str(), 19)));
    intptr_t saved[7];
    // The scan's position is kept between calls, and the inner scan replaces it. Without the save
    // and restore, the null calls below would not carry on with NINE.
    DBscandir_getstate(saved);
    EXPECT_EQ(scan_ids(t1, 1).size(), 4u);
    DBscandir_setstate(saved);
    for (char *p = DBscandir(nullptr, 19); p != nullptr; p = DBscandir(nullptr, 19))
      outer.insert(take(p));
    EXPECT_EQ(outer, (std::set<std::string>{"X", "SUB:"}));
  });
}

TEST(DirFiles, ReadersNeverSeeARecordMissingOrHalfWritten) {
  in_engine([&] {
    TempDir dir;
    const std::string path = make_dir_file(dir, "ATOM", 19);
    const std::string small = "s";
    const std::string big(200000, 'b');
    {
      // The record exists before the writer starts, so a missing K is an error at every read.
      fdesc fd{};
      int status = 0;
      ASSERT_EQ(open_path(fd, path, &status), 1);
      ASSERT_EQ(write_rec(fd, "K", small), 0);
      velmora::storage::release_opened(&fd);
    }
    // The writer opens the file and then waits here until the parent has its own descriptor open,
    // so that the writes and reads overlap.
    Pipe go;
    const pid_t writer = start_child([&] {
      return as_process([&] {
        fdesc f{};
        int st = 0;
        if (!open_path(f, path, &st)) return 1;
        go.recv();
        int rc = 0;
        // Even steps write the big value and odd ones the small, so the first write replaces "s"
        // with 200000 bytes. The exit code is 1 for a failed open and 2 for a failed write.
        for (int i = 0; i < 300 && rc == 0; ++i)
          if (write_rec(f, "K", i % 2 ? small : big) != 0) rc = 2;
        velmora::storage::release_opened(&f);
        return rc;
      });
    });
    fdesc fd{};
    int status = 0;
    ASSERT_EQ(open_path(fd, path, &status), 1);
    go.send(1);
    int bad = 0;
    for (int i = 0; i < 600; ++i) {
      const std::string got = read_record(fd, "K", &status);
      // The two values differ in length and letter, so a partly written record equals neither.
      if (status != 0 || (got != small && got != big)) ++bad;
      for (char *p = DBscandir(path.c_str(), 19); p != nullptr; p = DBscandir(nullptr, 19))
        if (take(p) != "K") ++bad;
    }
    EXPECT_EQ(wait_exit(writer), 0);
    EXPECT_EQ(bad, 0);
    // Checked after the writer has ended, when no temporary file may remain beside K.
    EXPECT_EQ(entries(path), (std::set<std::string>{"K"}));
    velmora::storage::release_opened(&fd);
  });
}
