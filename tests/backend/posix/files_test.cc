// The DOS-style file services against a temporary directory as drive 0.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "backend/posix/testing.h"
#include "platform/platform.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root = make_test_dir("files");
    ASSERT_FALSE(root.empty());
    dir = root + "/disk";
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(files_map_drive(0, dir.c_str()));
    dos_set_dta(dta);
  }
  void TearDown() override {
    files_reset();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // The stream is a temporary, closed at the end of the statement, so the content is in the file
  // when put() returns. A file of the same name is overwritten.
  void put(const std::string& name, const std::string& content) {
    std::ofstream(dir + "/" + name, std::ios::binary) << content;
  }
  // A file that cannot be opened also gives "", so a test that cares about the difference asks
  // exists() as well.
  std::string get(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // lstat looks at the entry itself, so a symbolic link counts as existing whatever it points to.
  bool exists(const std::string& name) {
    struct stat st;
    return lstat((dir + "/" + name).c_str(), &st) == 0;
  }
  // The 8.3 field form of "NAME.EXT" in a fresh FCB.
  static void make_fcb(uint8_t* f, const std::string& spec, uint8_t drive = 0) {
    // Clearing all 37 bytes also drops any open file or search position the FCB carried. "A.TXT"
    // becomes "A", seven blanks and "TXT". Letters keep their case, and parts longer than 8 and 3
    // characters are cut.
    memset(f, 0, 37);
    memset(f + kFcbName, ' ', 11);
    f[kFcbDrive] = drive;
    size_t dot = spec.find('.');
    std::string name = spec.substr(0, dot);
    // Without the npos check, npos + 1 would wrap to 0 and a name with no dot, such as "BIG",
    // would get itself as its extension.
    std::string ext = dot == std::string::npos ? "" : spec.substr(dot + 1);
    memcpy(f + kFcbName, name.data(), std::min<size_t>(name.size(), 8));
    memcpy(f + kFcbExt, ext.data(), std::min<size_t>(ext.size(), 3));
  }
  // The name starts after the drive byte and has no terminator, hence the explicit length of 11:
  // eight for the name, three for the extension.
  std::string dta_name() const { return std::string(reinterpret_cast<const char*>(dta + 1), 11); }
  std::vector<std::string> search_all(const std::string& pattern) {
    uint8_t f[37];
    make_fcb(f, pattern);
    std::vector<std::string> found;
    // Each hit overwrites the DTA, so the name is copied out before the search goes on. The
    // position is kept in f, which must be the same FCB throughout the loop.
    for (uint8_t r = dos_search_first(f); r == kDosOk; r = dos_search_next(f)) found.push_back(dta_name());
    return found;
  }

  std::string root, dir;
  uint8_t dta[128] = {};
  uint8_t fcb[37] = {};
};

TEST_F(FilesTest, OpenIgnoresCaseAndFillsSizeAndRecordSize) {
  put("readme.txt", std::string(300, 'r'));
  make_fcb(fcb, "README.TXT");
  // A record size of 0 asks the open to fill in the default, checked below as 128.
  fcb[kFcbRecSize] = 0;
  ASSERT_EQ(dos_open(fcb), kDosOk);
  EXPECT_EQ(fcb_file_size(fcb), 300u);
  // The record size is a 16-bit field with the low byte first, so both bytes are joined before the
  // comparison.
  EXPECT_EQ(fcb[kFcbRecSize] | fcb[kFcbRecSize + 1] << 8, 128);
  EXPECT_EQ(dos_close(fcb), kDosOk);

  make_fcb(fcb, "MISSING.TXT");
  EXPECT_EQ(dos_open(fcb), kDosFail);
}

TEST_F(FilesTest, UnmappedDriveLetterFindsNothing) {
  put("A.TXT", "a");
  // SetUp() maps drive 0 alone; drive 2 has no directory yet, although a file of this name exists
  // on drive 0.
  make_fcb(fcb, "A.TXT", 2);
  EXPECT_EQ(dos_open(fcb), kDosFail);
  EXPECT_EQ(dos_search_first(fcb), kDosFail);
  EXPECT_EQ(dos_create(fcb), kDosFail);

  // The same FCB works once its drive is mapped, which shows that the failures above came from the
  // drive and not from the name.
  ASSERT_TRUE(files_map_drive(2, dir.c_str()));
  EXPECT_EQ(dos_open(fcb), kDosOk);
}

TEST_F(FilesTest, SearchListsOnlyRegular83NamesInNameOrder) {
  // The first five names fit 8.3. The others each break it in one way: a base over eight
  // characters, an extension over three, two dots, a trailing dot, a leading dot, and a blank.
  for (const char* n : {"b.txt", "A.TXT", "ab.txt", "c.doc", "noext", "longfilename.txt", "x.tooo",
                        "a.b.c", "trail.", ".hidden", "sp ace.txt"})
    put(n, "x");
  // The directory and the FIFO have names that match the patterns, so it is their type that must
  // keep them out of the results.
  mkdir((dir + "/SUBDIR.TXT").c_str(), 0755);
  mkfifo((dir + "/FIFO.TXT").c_str(), 0644);

  // The files were created as b, A, ab and come back sorted by their upper-case field form. A
  // question mark also matches a padding blank, so eight of them accept the one-letter "A".
  EXPECT_EQ(search_all("????????.TXT"),
            (std::vector<std::string>{"A       TXT", "AB      TXT", "B       TXT"}));
  EXPECT_EQ(search_all("????????.???"),
            (std::vector<std::string>{"A       TXT", "AB      TXT", "B       TXT", "C       DOC",
                                      "NOEXT      "}));
  // "A" matches because its second character is a blank, which the question mark accepts; "B"
  // fails on the first letter.
  EXPECT_EQ(search_all("A?.TXT"), (std::vector<std::string>{"A       TXT", "AB      TXT"}));
  EXPECT_EQ(search_all("c.doc"), (std::vector<std::string>{"C       DOC"}));
  EXPECT_EQ(search_all("Q.TXT"), std::vector<std::string>{});
}

TEST_F(FilesTest, SearchLeavesAnUnopenedFcbInTheDta) {
  put("one.dat", "1");
  // A non-zero fill, so that the zeros found below must have been written by the search.
  memset(dta, 0x55, sizeof dta);
  make_fcb(fcb, "????????.???");
  ASSERT_EQ(dos_search_first(fcb), kDosOk);
  EXPECT_EQ(dta[0], 0);
  EXPECT_EQ(dta_name(), "ONE     DAT");
  EXPECT_EQ(dta[16], 0);  // the rest of the entry is cleared
}

// Whoever searches may copy the FCB and reuse the original for an open. The position therefore has
// to live in the FCB's own bytes, or be reachable from them, and two copies must advance
// independently.
TEST_F(FilesTest, SearchPositionTravelsWithACopyOfTheFcb) {
  for (const char* n : {"A", "B", "C"}) put(n, "x");
  make_fcb(fcb, "?");
  ASSERT_EQ(dos_search_first(fcb), kDosOk);
  uint8_t copy[37];
  memcpy(copy, fcb, 37);
  // This changes the name field of the original alone; the pattern in the copy must still be the
  // one-character "?".
  fcb[kFcbName + 1] = 'Z';  // the original is reused for something else
  ASSERT_EQ(dos_search_next(copy), kDosOk);
  EXPECT_EQ(dta_name(), "B          ");
  uint8_t copy2[37];
  memcpy(copy2, copy, 37);
  // copy2 starts after B, where copy stood when it was taken, and runs to the end of the search
  // without moving copy.
  ASSERT_EQ(dos_search_next(copy2), kDosOk);
  EXPECT_EQ(dta_name(), "C          ");
  EXPECT_EQ(dos_search_next(copy2), kDosFail);
  // The first copy still stands after B.
  ASSERT_EQ(dos_search_next(copy), kDosOk);
  EXPECT_EQ(dta_name(), "C          ");
}

TEST_F(FilesTest, SearchNextWithoutSearchFirstFails) {
  put("A", "x");
  make_fcb(fcb, "?");
  // The FCB was just cleared and holds no search position, so the call fails even though "A"
  // matches the pattern.
  EXPECT_EQ(dos_search_next(fcb), kDosFail);
}

TEST_F(FilesTest, HostileNamesStayInsideTheDirectory) {
  // The fields are given as raw bytes and bypass make_fcb(), because a name received from outside
  // may hold slashes, NULs and dots in any place.
  struct Case {
    const char* what;
    // Eight field bytes and a terminator; the loop copies the eight. The same holds for the three
    // of ext.
    const char name[9];
    const char ext[4];
    const char* host;  // the file created, or null when refused
  } cases[] = {
      {"slash in the name becomes _", "..\x2f" "X    ", "   ", ".._X"},
      {"slash in the extension", "A       ", "/ /", "A._ _"},
      {"NUL becomes _", {'N', 0, 'L', ' ', ' ', ' ', ' ', ' '}, "   ", "N_L"},
      {"dot dot", "..      ", "   ", nullptr},
      {"dot", ".       ", "   ", nullptr},
      {"blank name", "        ", "TXT", nullptr},
      {"all blank", "        ", "   ", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    memset(fcb, 0, 37);
    memcpy(fcb + kFcbName, c.name, 8);
    memcpy(fcb + kFcbExt, c.ext, 3);
    // Names that can be made harmless map to one host name for create, open and delete alike. In
    // "/ /" both slashes become "_" and the blank between them stays, giving "A._ _"; trailing
    // blanks are dropped.
    if (c.host) {
      ASSERT_EQ(dos_create(fcb), kDosOk);
      EXPECT_EQ(dos_close(fcb), kDosOk);
      EXPECT_TRUE(exists(c.host));
      EXPECT_EQ(dos_open(fcb), kDosOk);
      EXPECT_EQ(dos_delete(fcb), kDosOk);
      EXPECT_FALSE(exists(c.host));
    } else {
      // "." and ".." would name directories and a blank base names nothing, so each service has to
      // refuse them.
      EXPECT_EQ(dos_create(fcb), kDosFail);
      EXPECT_EQ(dos_open(fcb), kDosFail);
      EXPECT_EQ(dos_delete(fcb), kDosFail);
    }
  }
  // Nothing appeared beside the disk directory, and the directory is intact.
  std::vector<std::string> outside;
  // The root is the parent of the drive directory, which is where a name such as "../X" would have
  // put its file.
  for (auto& e : fs::directory_iterator(root)) outside.push_back(e.path().filename().string());
  EXPECT_EQ(outside, std::vector<std::string>{"disk"});
}

TEST_F(FilesTest, DeleteTakesAQuestionMarkLiterally) {
  put("AB", "1");
  put("A?", "2");
  make_fcb(fcb, "A?");
  // If the question mark worked as a wildcard here, "AB" would match as well and be deleted with
  // it.
  EXPECT_EQ(dos_delete(fcb), kDosOk);
  EXPECT_TRUE(exists("AB"));
  EXPECT_FALSE(exists("A?"));
}

TEST_F(FilesTest, SymbolicLinkIsNeverFollowed) {
  // The target lies in the root, outside the drive, so any change to it would mean that a link was
  // followed.
  std::string target = root + "/secret";
  std::ofstream(target) << "keep me";
  ASSERT_EQ(symlink(target.c_str(), (dir + "/LINK.TXT").c_str()), 0);

  make_fcb(fcb, "link.txt");
  // The link is found, so the result is kDosDenied and not the kDosFail of a missing name.
  EXPECT_EQ(dos_open(fcb), kDosDenied);
  EXPECT_EQ(search_all("????????.???"), std::vector<std::string>{});

  EXPECT_EQ(dos_delete(fcb), kDosOk);  // removes the link only
  EXPECT_FALSE(exists("LINK.TXT"));
  EXPECT_EQ(get(target), "keep me");

  // The delete above took the link away, so it is made again for the create.
  ASSERT_EQ(symlink(target.c_str(), (dir + "/LINK.TXT").c_str()), 0);
  make_fcb(fcb, "LINK.TXT");
  ASSERT_EQ(dos_create(fcb), kDosOk);  // replaces the link by a new file
  // One full record of 'w': it must end up as 128 bytes in the new file, while the target keeps
  // its text.
  memset(dta, 'w', sizeof dta);
  ASSERT_EQ(dos_seq_write(fcb), kDosOk);
  ASSERT_EQ(dos_close(fcb), kDosOk);
  struct stat st;
  // stat() would follow a link and could report the target as a regular file; lstat() shows what
  // really has the name.
  ASSERT_EQ(lstat((dir + "/LINK.TXT").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_size, 128);
  EXPECT_EQ(get(target), "keep me");
}

TEST_F(FilesTest, CreateReplacesAFileOfAnyCase) {
  put("data.bin", "old contents");
  make_fcb(fcb, "DATA.BIN");
  // The old file is found whatever its case, and the new one gets the FCB's own upper-case
  // spelling. The lower-case name must be gone, or two files would answer to one FCB name.
  ASSERT_EQ(dos_create(fcb), kDosOk);
  EXPECT_EQ(fcb_file_size(fcb), 0u);
  EXPECT_EQ(fcb[kFcbRecSize], 128);
  EXPECT_EQ(dos_close(fcb), kDosOk);
  EXPECT_FALSE(exists("data.bin"));
  EXPECT_EQ(get(dir + "/DATA.BIN"), "");
}

// A replacement is invisible under the FCB's name and to searches until it
// is kept; kept, it takes the place of the old file (of any case); discarded
// or never closed, it leaves the old file and nothing else.
TEST_F(FilesTest, ReplacementTakesTheOldFilesPlaceOnlyWhenKept) {
  // The three ways a replacement can end: a close, a discard, and a reset with the FCB still open.
  enum End { kKept, kDiscarded, kReset };
  const struct {
    const char* what;
    const char* old_name;
    End end;
    std::vector<std::string> listing;
    std::string new_file, old_file;
  } cases[] = {
      {"kept", "DATA.BIN", kKept, {"DATA.BIN"}, "new", ""},
      {"kept over another case", "data.bin", kKept, {"DATA.BIN"}, "new", ""},
      {"kept, no old file", nullptr, kKept, {"DATA.BIN"}, "new", ""},
      {"discarded", "DATA.BIN", kDiscarded, {"DATA.BIN"}, "", "old contents"},
      {"discarded, no old file", nullptr, kDiscarded, {}, "", ""},
      {"never closed", "DATA.BIN", kReset, {"DATA.BIN"}, "", "old contents"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The framework runs these once per test, so each case calls them itself for an empty
    // directory; the framework's own TearDown() clears up after the last one.
    TearDown();
    SetUp();
    if (c.old_name) put(c.old_name, "old contents");
    make_fcb(fcb, "DATA.BIN");
    ASSERT_EQ(files_create_replacement(fcb), kDosOk);
    EXPECT_EQ(fcb_file_size(fcb), 0u);
    memcpy(dta, "new", 3);
    ASSERT_EQ(dos_seq_write(fcb), kDosOk);
    // The write put a whole 128-byte record into the file. Setting the size to 3 makes the close
    // cut it down to "new".
    fcb_set_file_size(fcb, 3);
    // Meanwhile the old file is there as it was, and the new one nowhere.
    if (c.old_name) {
      EXPECT_EQ(get(dir + "/" + c.old_name), "old contents");
    }
    // The replacement being written must not be counted: one hit when there is an old file, none
    // when there is not.
    EXPECT_EQ(search_all("????????.???").size(), c.old_name ? 1u : 0u);
    switch (c.end) {
      case kKept: EXPECT_EQ(dos_close(fcb), kDosOk); break;
      case kDiscarded: EXPECT_EQ(files_discard(fcb), kDosOk); break;
      case kReset: files_reset(); break;
    }
    std::vector<std::string> names;
    // Reading the directory itself, not through a search, also shows temporary files that a search
    // would hide. No case expects more than one name, so the order does not matter.
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, c.listing);
    if (!c.new_file.empty()) {
      EXPECT_EQ(get(dir + "/DATA.BIN"), c.new_file);
    }
    if (!c.old_file.empty()) {
      EXPECT_EQ(get(dir + "/" + c.old_name), c.old_file);
    }
  }
}

// A name is taken only by an exclusive create that succeeds: an entry of
// the name in any form makes it fail with kDosExists, and nothing that
// exists is removed, so of two receivers of one name the second never
// removes the first one's new file.
TEST_F(FilesTest, AnExclusiveCreateNeverRemovesWhatHasTheName) {
  const struct {
    const char* what;
    const char* entry;
    char kind;  // f file, d directory, l link
  } cases[] = {
      {"a file", "BIG.BIN", 'f'},
      {"another case", "big.bin", 'f'},
      {"a directory", "BIG.BIN", 'd'},
      {"a link", "BIG.BIN", 'l'},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    const std::string target = root + "/target.txt";
    std::ofstream(target) << "outside";
    const std::string path = dir + "/" + c.entry;
    if (c.kind == 'f') put(c.entry, "first");
    if (c.kind == 'd') fs::create_directory(path);
    if (c.kind == 'l') fs::create_symlink(target, path);
    make_fcb(fcb, "BIG.BIN");
    EXPECT_EQ(files_create_new(fcb), kDosExists);
    EXPECT_STREQ(files_create_failure(), strerror(EEXIST));
    const bool kept = c.kind == 'f'   ? get(path) == "first"
                      : c.kind == 'd' ? fs::is_directory(path)
                                      : fs::is_symlink(path);
    EXPECT_TRUE(kept);
    EXPECT_EQ(get(target), "outside");
  }

  // Two receivers in turn: the first's file, still being written, stays.
  TearDown();
  SetUp();
  make_fcb(fcb, "BIG.BIN");
  ASSERT_EQ(files_create_new(fcb), kDosOk);
  memcpy(dta, "first", 5);
  ASSERT_EQ(dos_seq_write(fcb), kDosOk);
  uint8_t second[37];
  make_fcb(second, "BIG.BIN");
  EXPECT_EQ(files_create_new(second), kDosExists);
  fcb_set_file_size(fcb, 5);
  EXPECT_EQ(dos_close(fcb), kDosOk);
  EXPECT_EQ(get(dir + "/BIG.BIN"), "first");
}

TEST_F(FilesTest, ReplacementNeverGoesThroughALinkOrOverADirectory) {
  const std::string target = root + "/target.txt";
  std::ofstream(target) << "outside";
  fs::create_symlink(target, dir + "/LINK.TXT");
  make_fcb(fcb, "LINK.TXT");
  // The old entry is a link to a file outside the drive. Keeping the replacement must put a
  // regular file in the link's place and leave the target as it was.
  ASSERT_EQ(files_create_replacement(fcb), kDosOk);
  EXPECT_EQ(dos_close(fcb), kDosOk);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir + "/LINK.TXT")));
  EXPECT_EQ(get(target), "outside");

  mkdir((dir + "/TAKEN").c_str(), 0755);
  make_fcb(fcb, "TAKEN");
  // A directory that already has the name is refused at the start, before any data is written.
  EXPECT_EQ(files_create_replacement(fcb), kDosFail);
  EXPECT_TRUE(fs::is_directory(dir + "/TAKEN"));
  // LINK.TXT and TAKEN: the refused replacement left no temporary file behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);

  // A directory that takes the name meanwhile: keeping fails, visibly.
  make_fcb(fcb, "LATER");
  ASSERT_EQ(files_create_replacement(fcb), kDosOk);
  mkdir((dir + "/LATER").c_str(), 0755);
  // An entry inside LATER shows afterwards that the directory survived with its content.
  mkdir((dir + "/LATER/x").c_str(), 0755);
  EXPECT_EQ(dos_close(fcb), kDosFail);
  EXPECT_TRUE(fs::is_directory(dir + "/LATER/x"));
  // LINK.TXT, TAKEN and LATER: a close that fails must still remove its temporary file.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);
}

// The PID of a process that has ended (and been reaped).
pid_t ended_pid() {
  const pid_t pid = fork();
  // _exit() skips the exit handlers and stream flushing that the child inherited from the test
  // program, so no output appears twice.
  if (pid == 0) _exit(0);
  int status;
  // Until it is waited for, an ended child remains as a zombie and its PID still counts as
  // existing.
  waitpid(pid, &status, 0);
  return pid;
}

// A program killed in the middle of a replacement leaves its temporary
// file: the next create in the directory removes those whose writer's lock
// nobody holds (whatever PID the name has), and nothing else. A writer in
// another PID namespace has a PID that does not run here, or is another's.
TEST_F(FilesTest, CreateRemovesTheTemporaryFilesOfProgramsThatNoLongerRun) {
  const std::string ended = std::to_string(ended_pid());
  const std::string gone = ".q86-" + ended + "-";
  const std::string earlier_self = ".q86-" + std::to_string(getpid()) + "-99";
  const std::string unlocked_running = ".q86-" + std::to_string(getppid()) + "-0";
  const std::vector<std::string> locked = {gone + "5", ".q86-" + std::to_string(getppid()) + "-1"};
  const std::vector<std::string> not_temporary = {
      gone + "1x", gone, ".q86-0" + ended + "-1", ".q86--1", "q86-" + ended + "-1", gone + "1.txt", gone + "-1",
  };
  enum Create { kReplacement, kCreate, kCreateNew, kIncoming };
  for (Create create : {kReplacement, kCreate, kCreateNew, kIncoming}) {
    SCOPED_TRACE(create);
    TearDown();
    SetUp();
    const std::string target = root + "/target.txt";
    std::ofstream(target) << "outside";
    for (const std::string& n : {gone + "0", gone + "17", earlier_self, unlocked_running}) put(n, "stale");
    std::vector<int> held;  // the live writers' locks
    for (const std::string& n : locked) {
      put(n, "live");
      held.push_back(open((dir + "/" + n).c_str(), O_RDONLY | O_CLOEXEC));
      ASSERT_EQ(flock(held.back(), LOCK_EX | LOCK_NB), 0);
    }
    for (const std::string& n : not_temporary) put(n, "other");
    fs::create_symlink(target, dir + "/" + gone + "2");
    fs::create_directory(dir + "/" + gone + "3");

    make_fcb(fcb, "NEW.TXT");
    const uint8_t r = create == kReplacement ? files_create_replacement(fcb)
                      : create == kCreate    ? dos_create(fcb)
                      : create == kCreateNew ? files_create_new(fcb)
                                             : files_create_incoming(fcb);
    ASSERT_EQ(r, kDosOk);
    for (const std::string& n : {gone + "0", gone + "17", earlier_self, unlocked_running})
      EXPECT_FALSE(exists(n)) << n;
    for (const std::string& n : locked) EXPECT_EQ(get(dir + "/" + n), "live") << n;
    for (int fd : held) close(fd);
    for (const std::string& n : not_temporary) EXPECT_EQ(get(dir + "/" + n), "other") << n;
    EXPECT_TRUE(fs::is_symlink(dir + "/" + gone + "2"));
    EXPECT_EQ(get(target), "outside");
    EXPECT_TRUE(fs::is_directory(dir + "/" + gone + "3"));

    // A replacement of our own still being written is no stale file.
    uint8_t other[37];
    make_fcb(other, "TWO.TXT");
    ASSERT_EQ(files_create_replacement(other), kDosOk);
    EXPECT_EQ(dos_close(fcb), kDosOk);
    EXPECT_TRUE(exists("NEW.TXT"));
    EXPECT_EQ(dos_close(other), kDosOk);
  }
}

TEST_F(FilesTest, CreateFailsWhereADirectoryHasTheName) {
  mkdir((dir + "/TAKEN").c_str(), 0755);
  make_fcb(fcb, "TAKEN");
  // The directory is not replaced, and the open below does not take it for a file either.
  EXPECT_EQ(dos_create(fcb), kDosFail);
  EXPECT_EQ(dos_open(fcb), kDosFail);
}

// A file's size must fit the FCB's 32 bits; records are read and written
// past the 1 GiB that the FCB's block and record fields can address.
TEST_F(FilesTest, FilesUpTo4GiBAreReadAndWrittenPastTheFcbsRecordFields) {
  constexpr off_t kGiB = off_t{1} << 30;
  int fd = open((dir + "/BIG").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  // The length is set without writing data, so the file takes hardly any disk space where the file
  // system supports holes.
  ASSERT_EQ(ftruncate(fd, kGiB + 200), 0);  // sparse
  ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
  // At offset 100 of the first record past 1 GiB, the place the second read below must reach.
  ASSERT_EQ(pwrite(fd, "tail", 4, kGiB + 100), 4);
  // Block 65535, record 127 is the last position the fields can express: 65536 blocks of 128
  // records of 128 bytes make 1 GiB, so this record starts 128 bytes before that mark.
  auto at_last_addressable_record = [this] {
    fcb[kFcbCurBlock] = fcb[kFcbCurBlock + 1] = 0xFF;
    fcb[kFcbCurRecord] = 127;
  };
  make_fcb(fcb, "BIG");
  ASSERT_EQ(dos_open(fcb), kDosOk);
  EXPECT_EQ(fcb_file_size(fcb), kGiB + 200);
  at_last_addressable_record();
  uint16_t got = 0;
  EXPECT_EQ(dos_seq_read(fcb, &got), kDosOk);
  EXPECT_EQ(got, 128);
  EXPECT_EQ(fcb[kFcbCurBlock] | fcb[kFcbCurBlock + 1] | fcb[kFcbCurRecord], 0);  // the fields wrapped
  // The fields now read 0, the same as at the start of the file, yet the read has to go on at 1
  // GiB. "tail" in the record proves that it did.
  EXPECT_EQ(dos_seq_read(fcb, &got), kDosOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dta) + 100, 4), "tail");
  EXPECT_EQ(dos_seq_read(fcb, &got), kDosReadPartial);
  // 200 bytes lie past 1 GiB; the record before took 128 of them, which leaves 72.
  EXPECT_EQ(got, 72);
  // The two reads past the wrap moved this field on to 2. Setting it by hand breaks with the
  // running position, and the fields then count again as they stand.
  fcb[kFcbCurRecord] = 0;  // a rewind still starts at the first record
  EXPECT_EQ(dos_seq_read(fcb, &got), kDosOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(dta), 4), "head");
  dos_close(fcb);

  make_fcb(fcb, "OUT");
  ASSERT_EQ(dos_create(fcb), kDosOk);
  at_last_addressable_record();
  memset(dta, 'a', 128);
  // Writing the last addressable record first leaves a hole before it and makes the file exactly 1
  // GiB long; the next record adds 128 bytes.
  ASSERT_EQ(dos_seq_write(fcb), kDosOk);
  memset(dta, 'b', 128);
  ASSERT_EQ(dos_seq_write(fcb), kDosOk);
  EXPECT_EQ(fcb_file_size(fcb), kGiB + 128);
  dos_close(fcb);
  struct stat st;
  ASSERT_EQ(stat((dir + "/OUT").c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kGiB + 128);
  int out = open((dir + "/OUT").c_str(), O_RDONLY);
  char first = 0, last = 0;
  EXPECT_EQ(pread(out, &first, 1, 0), 1);
  // The last byte of the second record, 128 bytes past 1 GiB and counted from 0.
  EXPECT_EQ(pread(out, &last, 1, kGiB + 127), 1);
  close(out);
  EXPECT_EQ(first, 0);  // the second record went beyond, not over the start
  EXPECT_EQ(last, 'b');

  make_fcb(fcb, "BIG");
  // One byte below 4 GiB is the largest size 32 bits can hold. Cut to 32 bits, 4 GiB would look
  // like 0 and 5 GiB like 1 GiB, so both must be refused and not opened with a wrong size.
  for (off_t size : {off_t{0xFFFFFFFF}, off_t{1} << 32, off_t{5} << 30}) {
    SCOPED_TRACE(size);
    ASSERT_EQ(ftruncate(fd, size), 0);
    const bool fits = size <= off_t{0xFFFFFFFF};
    EXPECT_EQ(dos_open(fcb), fits ? kDosOk : kDosDenied);
    if (fits) {
      EXPECT_EQ(fcb_file_size(fcb), 0xFFFFFFFFu);
    } else {
      EXPECT_STREQ(files_open_failure(), "4 GiB or larger");
    }
    dos_close(fcb);
  }
  close(fd);
}

TEST_F(FilesTest, SequentialReadOfShortAndWholeRecords) {
  // For each size, the result and byte count of every read up to the end. 129 bytes give a full
  // record, a partial one with 1 byte, and then the end.
  struct Case {
    int size;
    std::vector<uint8_t> codes;  // results of the reads, in order
    std::vector<int> got;
  } cases[] = {
      {0, {kDosReadEof}, {0}},
      {127, {kDosReadPartial, kDosReadEof}, {127, 0}},
      {128, {kDosOk, kDosReadEof}, {128, 0}},
      {129, {kDosOk, kDosReadPartial, kDosReadEof}, {128, 1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::string content;
    // Neighbouring bytes differ, so data shifted by a byte would not compare equal.
    for (int i = 0; i < c.size; ++i) content.push_back(static_cast<char>(i * 7 + 1));
    put("F.DAT", content);
    make_fcb(fcb, "F.DAT");
    ASSERT_EQ(dos_open(fcb), kDosOk);
    std::string back;
    for (size_t i = 0; i < c.codes.size(); ++i) {
      // With this fill, zeros after the data can only come from the read, which pads a short
      // record and clears the buffer at the end of the file.
      memset(dta, 0xEE, sizeof dta);
      // 999 is no possible count, so a read that fails to set it, also at the end of the file, is
      // noticed.
      uint16_t got = 999;
      EXPECT_EQ(dos_seq_read(fcb, &got), c.codes[i]);
      EXPECT_EQ(got, c.got[i]);
      back.append(reinterpret_cast<char*>(dta), got);
      for (int k = got; k < 128; ++k) ASSERT_EQ(dta[k], 0) << "padding at " << k;
    }
    EXPECT_EQ(back, content);
    // The size in records, rounded up: 0, 1, 1 and 2 for the four cases. A partial read advances
    // the position and a read at the end does not.
    EXPECT_EQ(fcb[kFcbCurRecord], (c.size + 127) / 128);
    EXPECT_EQ(dos_close(fcb), kDosOk);
    EXPECT_EQ(get(dir + "/F.DAT"), content);  // a file only read keeps its length
  }
}

TEST_F(FilesTest, SequentialReadCrossesIntoTheNextBlock) {
  // 128 records of 128 bytes fill block 0 exactly; three more bytes form the first record of block
  // 1.
  std::string content(128 * 128 + 3, 'a');
  content[128 * 128] = 'B';
  put("F", content);
  make_fcb(fcb, "F");
  ASSERT_EQ(dos_open(fcb), kDosOk);
  // Jumps to the last record of block 0 without reading the 127 before it. The next read must
  // reset the record to 0 and carry into the block.
  fcb[kFcbCurRecord] = 127;
  ASSERT_EQ(dos_seq_read(fcb), kDosOk);
  EXPECT_EQ(fcb[kFcbCurRecord], 0);
  EXPECT_EQ(fcb[kFcbCurBlock], 1);
  uint16_t got;
  ASSERT_EQ(dos_seq_read(fcb, &got), kDosReadPartial);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(dta[0], 'B');
}

TEST_F(FilesTest, CloseGivesAWrittenFileTheFcbSize) {
  make_fcb(fcb, "OUT.TXT");
  ASSERT_EQ(dos_create(fcb), kDosOk);
  memset(dta, 'x', sizeof dta);
  ASSERT_EQ(dos_seq_write(fcb), kDosOk);
  EXPECT_EQ(fcb_file_size(fcb), 128u);
  // The second record matters for two bytes only, 'y' and ^Z; the rest is still 'x' and must not
  // reach the finished file.
  dta[0] = 'y';
  dta[1] = 0x1A;
  ASSERT_EQ(dos_seq_write(fcb), kDosOk);
  EXPECT_EQ(fcb_file_size(fcb), 256u);
  // 128 bytes of the first record plus these two. Writes count whole records, so the writer has to
  // set the true length before the close.
  fcb_set_file_size(fcb, 130);  // the file ends after the ^Z
  ASSERT_EQ(dos_close(fcb), kDosOk);
  EXPECT_EQ(get(dir + "/OUT.TXT"), std::string(128, 'x') + "y\x1a");
}

TEST_F(FilesTest, CloseLeavesAFileOnlyReadAlone) {
  put("IN.TXT", std::string(200, 'i'));
  make_fcb(fcb, "IN.TXT");
  ASSERT_EQ(dos_open(fcb), kDosOk);
  ASSERT_EQ(dos_seq_read(fcb), kDosOk);
  // A size in the FCB counts at the close when the file was written. Here it was only read, so the
  // 10 must not shorten it.
  fcb_set_file_size(fcb, 10);
  ASSERT_EQ(dos_close(fcb), kDosOk);
  EXPECT_EQ(get(dir + "/IN.TXT").size(), 200u);
}

TEST_F(FilesTest, WriteFailuresGiveDiskFullOrFailed) {
  // An exceeded quota and a file-size limit are reported as a full disk, like ENOSPC; other errors
  // give the general failure.
  struct Case {
    int error;
    uint8_t code;
  } cases[] = {{ENOSPC, kDosWriteDiskFull}, {EDQUOT, kDosWriteDiskFull},
               {EFBIG, kDosWriteDiskFull}, {EIO, kDosWriteFailed}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    make_fcb(fcb, "FULL");
    ASSERT_EQ(dos_create(fcb), kDosOk);
    // Two writes succeed, then each one fails with this error until the fault is taken back.
    files_inject_write_fault(2, c.error);
    EXPECT_EQ(dos_seq_write(fcb), kDosOk);
    EXPECT_EQ(dos_seq_write(fcb), kDosOk);
    EXPECT_EQ(dos_seq_write(fcb), c.code);
    EXPECT_EQ(dos_seq_write(fcb), c.code);
    // The failed writes leave size and position at the two good records, so neither field claims
    // data that is not in the file.
    EXPECT_EQ(fcb_file_size(fcb), 256u);
    EXPECT_EQ(fcb[kFcbCurRecord], 2);
    // Taken back before the close, so that the close and the next case run without it.
    files_inject_write_fault(0, 0);
    EXPECT_EQ(dos_close(fcb), kDosOk);
    EXPECT_EQ(get(dir + "/FULL").size(), 256u);
  }
}

TEST_F(FilesTest, WriteThroughAFileOpenedForReadingFails) {
  put("RO", "data");
  make_fcb(fcb, "RO");
  ASSERT_EQ(dos_open(fcb), kDosOk);
  // dos_open() gives a file for reading; the write gets the general failure code and not the one
  // for a full disk.
  EXPECT_EQ(dos_seq_write(fcb), kDosWriteFailed);
}

TEST_F(FilesTest, StaleCopyOfAnFcbReachesNoFile) {
  put("A", std::string(10, 'a'));
  put("B", std::string(10, 'b'));
  make_fcb(fcb, "A");
  ASSERT_EQ(dos_open(fcb), kDosOk);
  uint8_t stale[37];
  // The copy keeps whatever ties the FCB to its open file, and after the close that tie must no
  // longer lead anywhere.
  memcpy(stale, fcb, 37);
  ASSERT_EQ(dos_close(fcb), kDosOk);
  EXPECT_EQ(dos_close(fcb), kDosFail);

  uint8_t other[37];
  make_fcb(other, "B");
  ASSERT_EQ(dos_open(other), kDosOk);  // may take the slot A had
  // If the slot alone were checked, this would read from B. It reports the end of the file, and
  // the stale close must not close B.
  EXPECT_EQ(dos_seq_read(stale), kDosReadEof);
  EXPECT_EQ(dos_close(stale), kDosFail);
  // Still B's first record, so the calls through the stale FCB did not move its position.
  ASSERT_EQ(dos_seq_read(other), kDosReadPartial);
  EXPECT_EQ(dta[0], 'b');
}

TEST_F(FilesTest, ReopeningThroughTheSameFcbReleasesItsFile) {
  put("A", "a");
  make_fcb(fcb, "A");
  // Nothing is closed between the rounds. Each open or create has to release the file the FCB
  // held, or fifty files would pile up in each loop.
  for (int i = 0; i < 50; ++i) ASSERT_EQ(dos_open(fcb), kDosOk) << "try " << i;
  for (int i = 0; i < 50; ++i) ASSERT_EQ(dos_create(fcb), kDosOk) << "try " << i;
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(dos_open(fcb), kDosOk) << "try " << i;
    // The FCB still has the file open when it is deleted, and the create after it must start
    // afresh.
    ASSERT_EQ(dos_delete(fcb), kDosOk) << "try " << i;
    ASSERT_EQ(dos_create(fcb), kDosOk) << "try " << i;
  }
}

// Record i of the test files: every byte tells the record and its place.
std::string record_bytes(int i) {
  std::string r(128, '\0');
  // Record 0 begins 1, 8, 15 and record 1 begins 132, 139, 146, so a record read from a
  // neighbouring place or shifted by a byte does not compare equal.
  for (int k = 0; k < 128; ++k) r[k] = static_cast<char>((i * 131 + k * 7 + 1) & 0xFF);
  return r;
}

std::string records_content(size_t size) {
  std::string all;
  // Builds whole records and then cuts to size, so a shorter content is the start of a longer one
  // and a file cut in the middle of a record can be compared too.
  for (int i = 0; all.size() < size; ++i) all += record_bytes(i);
  all.resize(size);
  return all;
}

TEST_F(FilesTest, SequentialReadGivesEveryRecordAndTheEndAtSizesAroundLargeBlocks) {
  // Sizes on both sides of multiples of 4, 8, 16, 32 and 64 KiB, and odd ones.
  std::vector<size_t> sizes = {1000, 100000, 128 * 1000 + 5};
  // Around each multiple the end falls on, just before or just after a record. 4 KiB less 1, for
  // example, is 4095 bytes: 31 full records and one of 127.
  for (size_t kib : {4, 8, 16, 32, 64})
    for (long delta : {-128L, -1L, 0L, 1L, 127L, 128L, 129L}) sizes.push_back(kib * 1024 + delta);
  for (size_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string content = records_content(size);
    put("BIG.DAT", content);
    make_fcb(fcb, "BIG.DAT");
    ASSERT_EQ(dos_open(fcb), kDosOk);
    std::string back;
    for (size_t rec = 0; rec < size / 128; ++rec) {
      uint16_t got = 0;
      ASSERT_EQ(dos_seq_read(fcb, &got), kDosOk) << "record " << rec;
      ASSERT_EQ(got, 128);
      back.append(reinterpret_cast<char*>(dta), 128);
    }
    uint16_t got = 999;
    // Sizes that are a multiple of 128 have no partial record; their next read is already the end.
    if (size % 128) {
      memset(dta, 0xEE, sizeof dta);
      ASSERT_EQ(dos_seq_read(fcb, &got), kDosReadPartial);
      ASSERT_EQ(got, size % 128);
      for (int k = got; k < 128; ++k) ASSERT_EQ(dta[k], 0) << "padding at " << k;
      back.append(reinterpret_cast<char*>(dta), got);
    }
    EXPECT_EQ(dos_seq_read(fcb, &got), kDosReadEof);
    EXPECT_EQ(got, 0);
    // A second read at the end gives the same answer, so a caller may ask again.
    EXPECT_EQ(dos_seq_read(fcb, &got), kDosReadEof);
    EXPECT_EQ(back, content);
    EXPECT_EQ(dos_close(fcb), kDosOk);
    EXPECT_EQ(get(dir + "/BIG.DAT"), content);
  }
}

TEST_F(FilesTest, ReadPastWhatWasThereSeesWhatTheFileHoldsNow) {
  put("GROW", records_content(1000));
  make_fcb(fcb, "GROW");
  ASSERT_EQ(dos_open(fcb), kDosOk);
  ASSERT_EQ(dos_seq_read(fcb), kDosOk);  // record 0; the file then ends in record 7
  // The file doubles to 2000 bytes while it is open. Neither the size found at the open nor
  // anything read ahead with record 0 may fix where it ends.
  std::ofstream(dir + "/GROW", std::ios::binary | std::ios::app) << std::string(2000 - 1000, 'z');
  for (int rec = 1; rec < 15; ++rec) {
    uint16_t got = 0;
    ASSERT_EQ(dos_seq_read(fcb, &got), kDosOk) << "record " << rec;
    // Record 7 spans the old end: 1000 is 7 * 128 + 104, so it holds 104 old bytes followed by 24
    // of 'z'.
    const std::string expect = (records_content(1000) + std::string(1000, 'z')).substr(rec * 128, 128);
    ASSERT_EQ(std::string(reinterpret_cast<char*>(dta), 128), expect) << "record " << rec;
  }
  uint16_t got = 0;
  EXPECT_EQ(dos_seq_read(fcb, &got), kDosReadPartial);
  // 15 full records are 1920 bytes, which leaves 80.
  EXPECT_EQ(got, 2000 - 15 * 128);
  EXPECT_EQ(dos_seq_read(fcb, &got), kDosReadEof);
}

TEST_F(FilesTest, ManyRecordsWrittenReachTheFileWithTheCloseSize) {
  // Counts on both sides of 256 and 512 records, which are 32 and 64 KiB, where writes gathered
  // into large blocks would be passed on.
  for (int count : {1, 255, 256, 257, 511, 512, 513, 1000}) {
    SCOPED_TRACE(count);
    make_fcb(fcb, "OUT.BIN");
    ASSERT_EQ(dos_create(fcb), kDosOk);
    for (int i = 0; i < count; ++i) {
      memcpy(dta, record_bytes(i).data(), 128);
      ASSERT_EQ(dos_seq_write(fcb), kDosOk) << "record " << i;
      ASSERT_EQ(fcb_file_size(fcb), 128u * (i + 1));
    }
    // The end falls inside the last record: a count of 1 leaves 123 bytes. The cut has to hold
    // wherever that record lies.
    fcb_set_file_size(fcb, 128u * count - 5);
    ASSERT_EQ(dos_close(fcb), kDosOk);
    EXPECT_EQ(get(dir + "/OUT.BIN"), records_content(128u * count - 5));
  }
}

TEST_F(FilesTest, DiskFullComesOnTheRecordThatMeetsItWhereverItFalls) {
  for (int good : {0, 1, 255, 256, 257, 300, 512}) {
    SCOPED_TRACE(good);
    make_fcb(fcb, "FULL.BIN");
    ASSERT_EQ(dos_create(fcb), kDosOk);
    // With 0 the very first write fails. The other counts place the failure in the middle of a
    // large block and at its edges.
    files_inject_write_fault(good, ENOSPC);
    for (int i = 0; i < good; ++i) {
      memcpy(dta, record_bytes(i).data(), 128);
      ASSERT_EQ(dos_seq_write(fcb), kDosOk) << "record " << i;
    }
    // The error must come from the write that meets it, not from a later write or the close, since
    // the caller takes each success as stored.
    EXPECT_EQ(dos_seq_write(fcb), kDosWriteDiskFull);
    EXPECT_EQ(dos_seq_write(fcb), kDosWriteDiskFull);
    EXPECT_EQ(fcb_file_size(fcb), 128u * good);
    // What was written before the disk filled is in the file, even before
    // the close.
    EXPECT_EQ(get(dir + "/FULL.BIN").substr(0, 128u * good), records_content(128u * good));
    files_inject_write_fault(0, 0);
    ASSERT_EQ(dos_close(fcb), kDosOk);
    // The two refused records add nothing, and the close does not lengthen the file.
    EXPECT_EQ(get(dir + "/FULL.BIN"), records_content(128u * good));
  }
}

TEST_F(FilesTest, RecordsWrittenThroughOneFcbAreThereForAnotherThatOpensTheFile) {
  make_fcb(fcb, "SHARED");
  ASSERT_EQ(dos_create(fcb), kDosOk);
  for (int i = 0; i < 3; ++i) {
    memcpy(dta, record_bytes(i).data(), 128);
    ASSERT_EQ(dos_seq_write(fcb), kDosOk);
  }
  uint8_t other[37];
  make_fcb(other, "SHARED");
  // fcb is still open and its three records have not been closed. The second open must see them,
  // so nothing may be held back from the file at this point.
  ASSERT_EQ(dos_open(other), kDosOk);
  EXPECT_EQ(fcb_file_size(other), 3u * 128);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(dos_seq_read(other), kDosOk);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(dta), 128), record_bytes(i));
  }
  EXPECT_EQ(dos_seq_read(other), kDosReadEof);
  // A fourth record through the first FCB: the other one's open and reads must not have moved its
  // place, or the final content would be out of order.
  memcpy(dta, record_bytes(3).data(), 128);
  ASSERT_EQ(dos_seq_write(fcb), kDosOk);
  ASSERT_EQ(dos_close(fcb), kDosOk);
  EXPECT_EQ(get(dir + "/SHARED"), records_content(4 * 128));
  EXPECT_EQ(dos_close(other), kDosOk);
}

TEST_F(FilesTest, ReleasingAWrittenFileKeepsWhatWasWritten) {
  make_fcb(fcb, "DROP");
  ASSERT_EQ(dos_create(fcb), kDosOk);
  for (int i = 0; i < 5; ++i) {
    memcpy(dta, record_bytes(i).data(), 128);
    ASSERT_EQ(dos_seq_write(fcb), kDosOk);
  }
  files_reset();  // as at the program's end, without a close
  // All five records, 640 bytes, although no close ever gave the file its size.
  EXPECT_EQ(get(dir + "/DROP"), records_content(5 * 128));
}

}  // namespace

// The host's policy: long names under 8.3 aliases, nothing replaced.
class FilesServerModeTest : public FilesTest {
 protected:
  void SetUp() override {
    // The drive is mapped first and the server's policy set on top, so the helpers of FilesTest
    // work here unchanged.
    FilesTest::SetUp();
    files_set_policy(kServerFiles);
  }
  // The host name that an FCB name stands for, or "" when no file answers to it. The file is not
  // opened, so this shows the choice among files that share an alias.
  std::string open_name(const std::string& spec) {
    make_fcb(fcb, spec);
    // Room for a name of 255 bytes, the usual limit for a file name, and its terminator.
    char name[256];
    if (!files_entry_name(fcb, name, sizeof name)) return "";
    return name;
  }
};

TEST_F(FilesServerModeTest, LongNamesAreServedUnderTheirAliasNumberedWhereTheyShareOne) {
  for (const char* n : {"longfilename.txt", "a.b.c", "trail.", ".hidden", "sp ace.txt", "report-2025.txt",
                        "report-2024.txt", "x+y.z", "README.TXT", "readme.txtx"})
    put(n, n);
  EXPECT_EQ(search_all("????????.???"),
            (std::vector<std::string>{"AB      C  ", "LONGFILETXT", "README  TXT", "README~1TXT", "REPORT-2TXT",
                                      "REPORT~1TXT", "SPACE   TXT", "TRAIL      ", "X+Y     Z  "}));
  EXPECT_EQ(open_name("REPORT-2.TXT"), "report-2024.txt");  // the first in byte order keeps the alias
  EXPECT_EQ(open_name("REPORT~1.TXT"), "report-2025.txt");
  EXPECT_EQ(open_name("LONGFILE.TXT"), "longfilename.txt");
  EXPECT_EQ(open_name("README.TXT"), "README.TXT");  // a real 8.3 name wins over an alias
  EXPECT_EQ(open_name("README~1.TXT"), "readme.txtx");
  EXPECT_EQ(open_name("HIDDEN"), "");
  make_fcb(fcb, "SPACE.TXT");
  ASSERT_EQ(dos_open(fcb), kDosOk);
  EXPECT_EQ(fcb_file_size(fcb), strlen("sp ace.txt"));
  dos_close(fcb);

  files_set_policy(kProgramFiles);  // the program sees 8.3 names only
  EXPECT_EQ(search_all("????????.???"), (std::vector<std::string>{"README  TXT", "X+Y     Z  "}));
}

// 1,000 long names with one alias: each is listed once under an alias of
// its own, opens by it (with or without a search before), and the aliases
// stay the same from one search to the next.
TEST_F(FilesServerModeTest, EveryLongNameOfOneAliasIsListedAndOpensByItsOwn) {
  constexpr int kFiles = 1000;
  for (int i = kFiles - 1; i >= 0; --i) {
    char n[32];
    snprintf(n, sizeof n, "file_%06d.txt", i);
    put(n, n);
  }
  const std::vector<std::string> listed = search_all("????????.TXT");
  ASSERT_EQ(listed.size(), size_t{kFiles});
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()).size(), size_t{kFiles});
  std::set<std::string> opened;
  for (const std::string& form : listed) {
    uint8_t f[37] = {};
    memcpy(f + kFcbName, form.data(), 11);
    ASSERT_EQ(dos_open(f), kDosOk) << form;
    char name[256];
    ASSERT_TRUE(files_entry_name(f, name, sizeof name));
    EXPECT_EQ(fcb_file_size(f), strlen(name)) << form;  // each file holds its own name
    opened.insert(name);
    dos_close(f);
  }
  EXPECT_EQ(opened.size(), size_t{kFiles});
  EXPECT_EQ(search_all("????????.TXT"), listed);
  // Numbered in byte order of the long names, the first keeping the alias.
  struct Case {
    const char* alias;
    const char* name;
  } cases[] = {{"FILE_000.TXT", "file_000000.txt"}, {"FILE_0~1.TXT", "file_000001.txt"},
               {"FILE_~10.TXT", "file_000010.txt"}, {"FILE~999.TXT", "file_000999.txt"}};
  for (const Case& c : cases) {
    files_reset();  // no search to answer from
    ASSERT_TRUE(files_map_drive(0, dir.c_str()));
    files_set_policy(kServerFiles);
    EXPECT_EQ(open_name(c.alias), c.name);
  }
}

// A numbered alias takes the next number where a real 8.3 name or another
// group's alias has the form; a long name that is no regular file keeps its
// alias from the others without being listed.
TEST_F(FilesServerModeTest, NumberedAliasesPassOverTakenForms) {
  struct Case {
    const char* what;
    std::vector<std::string> files, dirs;
    std::vector<std::pair<std::string, std::string>> served;  // alias, name, in 8.3 order
  } cases[] = {
      {"a real name has the first number",
       {"quarterly b.markdown", "quarterly a.markdown", "QUARTE~1.MAR"},
       {},
       {{"QUARTERL.MAR", "quarterly a.markdown"},
        {"QUARTE~1.MAR", "QUARTE~1.MAR"},
        {"QUARTE~2.MAR", "quarterly b.markdown"}}},
      {"a real name has the alias",
       {"quarterl.mar", "quarterly a.markdown"},
       {},
       {{"QUARTERL.MAR", "quarterl.mar"}, {"QUARTE~1.MAR", "quarterly a.markdown"}}},
      {"two groups whose numbers meet",
       {"quarterly a.markdown", "quarterly b.markdown", "quarterxx a.markdown", "quarterxx b.markdown"},
       {},
       {{"QUARTERL.MAR", "quarterly a.markdown"},
        {"QUARTERX.MAR", "quarterxx a.markdown"},
        {"QUARTE~1.MAR", "quarterly b.markdown"},
        {"QUARTE~2.MAR", "quarterxx b.markdown"}}},
      {"a long name of a directory",
       {"quarterly b.markdown"},
       {"quarterly a.markdown"},
       {{"QUARTE~1.MAR", "quarterly b.markdown"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(dir);
    ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
    ASSERT_TRUE(files_map_drive(0, dir.c_str()));
    for (const std::string& n : c.files) put(n, n);
    for (const std::string& n : c.dirs) ASSERT_EQ(mkdir((dir + "/" + n).c_str(), 0755), 0);
    std::vector<std::string> want, names;
    for (const auto& [alias, name] : c.served) {
      uint8_t f[37];
      make_fcb(f, alias);
      want.push_back(std::string(reinterpret_cast<char*>(f + kFcbName), 11));
    }
    EXPECT_EQ(search_all("????????.???"), want);
    for (const auto& [alias, name] : c.served) names.push_back(open_name(alias));
    for (size_t i = 0; i < c.served.size(); ++i) EXPECT_EQ(names[i], c.served[i].second);
  }
}

// The host's test for an incoming name sees the numbered aliases: a file
// arriving as one of them takes the next free name instead.
TEST_F(FilesServerModeTest, AnIncomingNameGivesWayToANumberedAlias) {
  put("quarterly a.markdown", "a");
  put("quarterly b.markdown", "b");
  make_fcb(fcb, "QUARTE~1.MAR");
  EXPECT_TRUE(files_name_taken(fcb));
  ASSERT_TRUE(files_free_name(fcb));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(fcb + kFcbName), 11), "QUARTE~2MAR");
  make_fcb(fcb, "QUARTE~1.MAR");
  ASSERT_EQ(files_create_incoming(fcb), kDosOk);
  memcpy(dta, "new", 3);
  ASSERT_EQ(dos_seq_write(fcb), kDosOk);
  fcb_set_file_size(fcb, 3);
  ASSERT_EQ(dos_close(fcb), kDosOk);
  EXPECT_EQ(get(dir + "/QUARTE~2.MAR"), "new");
  EXPECT_EQ(open_name("QUARTE~1.MAR"), "quarterly b.markdown");
}

// A search and the opens of the files it finds read the directory the
// same number of times however many files it holds.
TEST_F(FilesServerModeTest, ASearchAndItsOpensReadTheDirectoryOnce) {
  std::vector<std::string> want;
  for (int i = 0; i < 600; ++i) {
    char n[32];
    snprintf(n, sizeof n, i % 2 ? "f%04d.txt" : "long name %04d.text", i);
    put(n, n);
    snprintf(n, sizeof n, i % 2 ? "F%04d   TXT" : "LONGNAMETEX", i);
    want.push_back(n);
  }
  // The long names share one alias: the first in byte order keeps it, the
  // others are numbered in byte order.
  want.erase(std::remove(want.begin(), want.end(), "LONGNAMETEX"), want.end());
  for (int k = 0; k < 300; ++k) {
    char n[16];
    const int keep = k == 0 ? 8 : k < 10 ? 6 : k < 100 ? 5 : 4;
    snprintf(n, sizeof n, k == 0 ? "%.*s" : "%.*s~%d", keep, "LONGNAME", k);
    want.push_back(std::string(n) + std::string(8 - strlen(n), ' ') + "TEX");
  }
  std::sort(want.begin(), want.end());
  const uint32_t before = files_directory_reads();
  make_fcb(fcb, "????????.???");
  std::vector<std::string> found;
  for (uint8_t r = dos_search_first(fcb); r == kDosOk; r = dos_search_next(fcb)) {
    found.push_back(dta_name());
    uint8_t file[37];
    memcpy(file, fcb, 37);
    memcpy(file + kFcbName, dta + kFcbName, 11);
    char name[256];
    ASSERT_TRUE(files_entry_name(file, name, sizeof name));
    ASSERT_EQ(dos_open(file), kDosOk) << name;
    EXPECT_EQ(fcb_file_size(file), strlen(name));
    dos_close(file);
  }
  EXPECT_EQ(found, want);
  EXPECT_LE(files_directory_reads() - before, 2u);
  EXPECT_EQ(open_name("LONGNAME.TEX"), "long name 0000.text");  // still the first in byte order

  // A file found and renamed since is still found under its new name.
  ASSERT_EQ(search_all("F0001.TXT").size(), 1u);
  ASSERT_EQ(rename((dir + "/f0001.txt").c_str(), (dir + "/F0001.txt").c_str()), 0);
  EXPECT_EQ(open_name("F0001.TXT"), "F0001.txt");
}

// More matching names than one read of the directory holds: every one is
// found once and in order, in a read for each table's worth.
TEST_F(FilesTest, ASearchBeyondTheTableReadsTheDirectoryAgain) {
  constexpr int kFiles = 16384 + 300;
  // Created from the highest number down, so the ascending order checked below cannot come from
  // the order of creation.
  for (int i = kFiles - 1; i >= 0; --i) {
    char n[16];
    snprintf(n, sizeof n, "%05d.DAT", i);
    int fd = open((dir + "/" + n).c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  put("OTHER.TXT", "not matched");
  const uint32_t before = files_directory_reads();
  make_fcb(fcb, "?????.DAT");
  int count = 0;
  bool in_order = true;
  // count is also the number expected next, so a name skipped, repeated or out of place clears
  // in_order.
  for (uint8_t r = dos_search_first(fcb); r == kDosOk; r = dos_search_next(fcb), ++count) {
    char n[24];
    snprintf(n, sizeof n, "%05d   DAT", count);
    in_order = in_order && dta_name() == n;
  }
  EXPECT_EQ(count, kFiles);
  EXPECT_TRUE(in_order);
  // 16684 matching names need two tables' worth; the limit leaves a little room but rules out a
  // read for every file.
  EXPECT_LE(files_directory_reads() - before, 4u);
}

// Long names that outgrow the room the table has for them: each file is
// still found in order and opened under its own name, and the directory is
// read once more, not once a file.
TEST_F(FilesServerModeTest, LongNamesBeyondTheTablesRoomTakeAnotherRead) {
  constexpr int kFiles = 3000;  // some 600 KB of names
  // With five digits and ".txt" each name has 204 characters, so the 3000 files outgrow the space
  // for names long before their number is a problem.
  const std::string pad(195, 'n');
  for (int i = 0; i < kFiles; ++i) {
    char n[16];
    snprintf(n, sizeof n, "%05d", i);
    int fd = open((dir + "/" + n + pad + ".txt").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    close(fd);
  }
  const uint32_t before = files_directory_reads();
  // The alias keeps the first eight characters, the five digits and "nnn", so each file has an
  // alias of its own.
  make_fcb(fcb, "?????NNN.TXT");
  int count = 0;
  bool all_right = true;
  for (uint8_t r = dos_search_first(fcb); r == kDosOk; r = dos_search_next(fcb), ++count) {
    uint8_t file[37];
    memcpy(file, fcb, 37);
    memcpy(file + kFcbName, dta + kFcbName, 11);
    char n[16], name[256];
    snprintf(n, sizeof n, "%05d", count);
    // The host name must carry the same number as the position in the search, which checks order
    // and lookup together.
    all_right = all_right && files_entry_name(file, name, sizeof name) && name == n + pad + ".txt";
  }
  EXPECT_EQ(count, kFiles);
  EXPECT_TRUE(all_right);
  EXPECT_LE(files_directory_reads() - before, 6u);
}

TEST_F(FilesServerModeTest, CreateNeverReplacesANameTakenInAnyForm) {
  put("readme.txt", "lower");
  put("A long name.doc", "long");
  mkdir((dir + "/SUB.DIR").c_str(), 0755);
  // Three ways a name can be taken: by a file in another case, by the alias of a long name ("A
  // long name.doc" gives ALONGNAM.DOC), and by a directory. In each case the create fails, where
  // the program's policy would replace a plain file.
  for (const char* taken : {"README.TXT", "ALONGNAM.DOC", "SUB.DIR"}) {
    SCOPED_TRACE(taken);
    make_fcb(fcb, taken);
    EXPECT_TRUE(files_name_taken(fcb));
    EXPECT_EQ(dos_create(fcb), kDosFail);
  }
  EXPECT_EQ(get(dir + "/readme.txt"), "lower");
  EXPECT_EQ(get(dir + "/A long name.doc"), "long");
  make_fcb(fcb, "FREE.TXT");
  // Asking must not create anything: the name is still free for the create that follows.
  EXPECT_FALSE(files_name_taken(fcb));
  ASSERT_EQ(dos_create(fcb), kDosOk);
  dos_close(fcb);
  EXPECT_TRUE(exists("FREE.TXT"));
}

// The host's incoming file is nowhere under a name until it is kept: no
// search, open or name test finds it, so nothing serves a file still
// arriving. Kept, it takes its name or, when that was taken meanwhile, the
// next free ~N; never the place of anything there.
TEST_F(FilesServerModeTest, AnIncomingFileTakesAFreeNameOnlyWhenKept) {
  auto incoming = [&](uint8_t* f, const char* text) {
    make_fcb(f, "REPORT.TXT");
    ASSERT_EQ(files_create_incoming(f), kDosOk);
    memcpy(dta, text, strlen(text));
    ASSERT_EQ(dos_seq_write(f), kDosOk);
    fcb_set_file_size(f, static_cast<uint32_t>(strlen(text)));
  };
  uint8_t first[37], second[37], dropped[37];
  incoming(first, "first");
  incoming(second, "second");
  incoming(dropped, "dropped");
  EXPECT_EQ(search_all("????????.???"), std::vector<std::string>{});
  make_fcb(fcb, "REPORT.TXT");
  EXPECT_NE(dos_open(fcb), kDosOk);
  EXPECT_FALSE(files_name_taken(fcb));

  put("REPORT.TXT", "theirs");  // another host's upload ended first
  ASSERT_EQ(dos_close(second), kDosOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(second + kFcbName), 11), "REPORT~1TXT");
  ASSERT_EQ(dos_close(first), kDosOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(first + kFcbName), 11), "REPORT~2TXT");
  EXPECT_EQ(files_discard(dropped), kDosOk);
  EXPECT_EQ(get(dir + "/REPORT.TXT"), "theirs");
  EXPECT_EQ(get(dir + "/REPORT~1.TXT"), "second");
  EXPECT_EQ(get(dir + "/REPORT~2.TXT"), "first");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"REPORT.TXT", "REPORT~1.TXT", "REPORT~2.TXT"}));

  // The number goes where a long name's alias or a case variant has the name too.
  put("report~3.txt", "lower");
  put("REPORT~4 long.TXT", "long");
  incoming(first, "third");
  ASSERT_EQ(dos_close(first), kDosOk);
  EXPECT_EQ(get(dir + "/REPORT~5.TXT"), "third");
}

// What a listing shows of each entry a search found, from one look at it,
// says what opening it says: its own name and size, or why it is refused.
TEST_F(FilesServerModeTest, AFoundEntryTellsWhatItsOpenWould) {
  put("small.txt", "abc");
  put("Long name.text", "12345");
  put("LOCKED.TXT", "x");
  chmod((dir + "/LOCKED.TXT").c_str(), 0);
  const int fd = open((dir + "/HUGE.BIN").c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(ftruncate(fd, off_t{1} << 32), 0);
  close(fd);
  make_fcb(fcb, "????????.???");
  int count = 0;
  for (uint8_t r = dos_search_first(fcb); r == kDosOk; r = dos_search_next(fcb), ++count) {
    uint8_t file[37];
    memcpy(file, fcb, 37);
    memcpy(file + kFcbName, dta + kFcbName, 11);
    char name[256], opened[256];
    uint32_t bytes;
    const char* failure;
    ASSERT_TRUE(files_found_entry(file, name, sizeof name, &bytes, &failure));
    ASSERT_TRUE(files_entry_name(file, opened, sizeof opened));
    EXPECT_STREQ(name, opened);
    const bool opens = dos_open(file) == kDosOk;
    SCOPED_TRACE(name);
    EXPECT_EQ(failure == nullptr, opens);
    if (opens) {
      EXPECT_EQ(bytes, fcb_file_size(file));
      dos_close(file);
    } else {
      EXPECT_STREQ(failure, files_open_failure());
    }
  }
  EXPECT_EQ(count, 4);
  // Gone since the search: nothing to show.
  make_fcb(fcb, "SMALL.TXT");
  ASSERT_EQ(dos_search_first(fcb), kDosOk);
  ASSERT_EQ(unlink((dir + "/small.txt").c_str()), 0);
  char name[256];
  uint32_t bytes;
  const char* failure;
  EXPECT_FALSE(files_found_entry(fcb, name, sizeof name, &bytes, &failure));
}
