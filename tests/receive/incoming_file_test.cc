// Naming and creating incoming files: conversion of the received name,
// renaming on a collision, and names from the host that try to leave the
// drive's directory.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "display/display.h"
#include "receive/receive.h"
#include "support/receive_host.h"

namespace fs = std::filesystem;

namespace {

const std::string kErrorLine = "\x1bY& ";
const std::string kFileNameField = "\x1bY%,\x1bK";

TEST_F(ReceiveTest, ReceivedNameBecomesTheFileName) {
  struct Row {
    const char* received;
    const char* created;
    const char* shown;
  };
  const Row rows[] = {
      {"ABC.TXT", "ABC.TXT", "ABC.TXT"},
      {"VERYLONGNAME.TEXT", "VERYLONG.TEX", "VERYLONGNAME.TEX"},  // cut to 8 and 3
      {"LETTER", "LETTER", "LETTER"},                             // no extension
      {"LETTER.", "LETTER", "LETTER."},                           // empty extension
      {"A.B.C", "A.B.C", "A.B.C"},                                // a second dot belongs to the extension
      {"lower.txt", "lower.txt", "lower.txt"},                    // used as received
      // Control bytes and DEL are stored as '_' and shown as \xNN.
      {"a\nb.txt", "a_b.txt", "a\\x0ab.txt"},
      {"x\x1b[2J.TXT", "x_[2J.TXT", "x\\x1b[2J.TXT"},
      {"x\x1b]0;PW\x07.TXT", "x_]0;PW_.TXT", "x\\x1b]0;PW\\x07.TXT"},
      {"d\x7f.\x1b[m", "d_._[m", "d\\x7f.\\x1b[m"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.received);
    TearDown();
    SetUp();
    play(one_file(r.received, "data"));
    receive();
    EXPECT_EQ(listing(), r.created);
    EXPECT_EQ(file(r.created), "data\x1a");
    EXPECT_NE(screen.find(kFileNameField + r.shown + "\x1bY"), std::string::npos);
  }
}

TEST_F(ReceiveTest, FileWarningPicksTheFirstFreeName) {
  put_file("ABC.TXT", "first");
  put_file("AB&.TXT", "second");
  play(one_file("ABC.TXT", "new"));
  receive();
  EXPECT_EQ(file("AB&&.TXT"), "new\x1a");
  EXPECT_EQ(file("ABC.TXT"), "first");
  EXPECT_EQ(file("AB&.TXT"), "second");
  EXPECT_NE(screen.find(kErrorLine + "Renaming file to AB&&    TXT"), std::string::npos);
  EXPECT_NE(screen.find(kFileNameField + "ABC.TXT"), std::string::npos);
  EXPECT_NE(screen.find(kCompleted), std::string::npos);
}

TEST_F(ReceiveTest, EmptyNamePartTakesAmpersandsFromTheFirstPosition) {
  struct Row {
    const char* received;
    bool file_warning;
    const char* existing;  // a file already there, or nullptr
    const char* created;
  };
  const Row rows[] = {
      {".TXT", true, nullptr, "&.TXT"},
      {".TXT", false, nullptr, "&.TXT"},   // the name part is empty whatever the setting
      {".TXT", true, "&.TXT", "&&.TXT"},    // the first '&' name is taken
      {"", true, nullptr, "&"},             // no name at all
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.received) + (r.file_warning ? " on" : " off"));
    TearDown();
    SetUp();
    settings.file_warning = r.file_warning;
    if (r.existing) put_file(r.existing, "old");
    play(one_file(r.received, "new"));
    receive();
    EXPECT_EQ(file(r.created), "new\x1a");
    if (r.existing) {
      EXPECT_EQ(file(r.existing), "old");
    }
    EXPECT_NE(screen.find(kCompleted), std::string::npos);
  }
}

TEST_F(ReceiveTest, FileWarningWithAFreeNameSaysNothing) {
  play(one_file("FREE.TXT", "x"));
  receive();
  EXPECT_EQ(file("FREE.TXT"), "x\x1a");
  EXPECT_EQ(screen.find(kErrorLine), std::string::npos);
}

TEST_F(ReceiveTest, FileWarningTriesUpToTheEighthPosition) {
  for (const char* name : {"X", "&", "&&", "&&&", "&&&&", "&&&&&", "&&&&&&", "&&&&&&&"}) put_file(name, name);
  play(one_file("X", "new"));
  receive();
  EXPECT_EQ(file("&&&&&&&&"), "new\x1a");
  EXPECT_NE(screen.find("Renaming file to &&&&&&&&   "), std::string::npos);
}

TEST_F(ReceiveTest, FileWarningGivesUpWhenNoNameIsFree) {
  put_file("ABCDEFGH.DOC", "one");
  put_file("ABCDEFG&.DOC", "two");
  play(one_file("ABCDEFGHIJ.DOC", "new"));
  receive();
  EXPECT_EQ(answers(), "Y0 " + kOurInit + ", E1 Unable to rename file");
  EXPECT_NE(screen.find(kErrorLine + "Unable to rename file"), std::string::npos);
  EXPECT_NE(screen.find(kFailed), std::string::npos);
  EXPECT_EQ(listing(), "ABCDEFG&.DOC ABCDEFGH.DOC");
  EXPECT_EQ(file("ABCDEFGH.DOC"), "one");
}

TEST_F(ReceiveTest, FileWarningOffReplacesTheFile) {
  settings.file_warning = 0;
  put_file("ABC.TXT", "an older and longer file");
  play(one_file("ABC.TXT", "new"));
  receive();
  EXPECT_EQ(listing(), "ABC.TXT");
  EXPECT_EQ(file("ABC.TXT"), "new\x1a");
  EXPECT_EQ(screen.find(kErrorLine), std::string::npos);
}

// With FILE-WARNING off the old file goes only when the new one is kept:
// every way of throwing the new one away leaves the old one, and no
// temporary file stays behind.
TEST_F(ReceiveTest, FileWarningOffKeepsTheOldFileUntilTheNewOneIsKept) {
  struct Row {
    const char* what;
    std::vector<Step> steps;
    uint8_t incomplete;  // 1 DISCARD, 0 KEEP
    std::string left;    // ABC.TXT afterwards
  };
  const Step s = host('S', 0, kHostInit), f = host('F', 1, "ABC.TXT"), d = host('D', 2, "new");
  const std::string x90(90, 'x');
  const Row rows[] = {
      {"completed", {s, f, d, host('Z', 3), host('B', 4)}, 1, "new\x1a"},
      {"Z with D", {s, f, d, host('Z', 3, "D"), host('B', 4)}, 1, "old"},
      {"^X", {s, f, keys("\x18"), d, host('Z', 3), host('B', 4)}, 1, "old"},
      {"E packet", {s, f, d, host('E', 3, "host gave up")}, 1, "old"},
      {"failed, DISCARD", {s, f, d, host('Q', 3)}, 1, "old"},
      // Under KEEP the file keeps every byte acknowledged before the failure.
      {"failed, KEEP", {s, f, host('D', 2, x90), host('D', 3, x90), host('Q', 4)}, 0, x90 + x90},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    settings.file_warning = 0;
    settings.incomplete = r.incomplete;
    put_file("ABC.TXT", "old");
    play(r.steps);
    receive();
    EXPECT_EQ(file("ABC.TXT"), r.left);
    EXPECT_EQ(listing(), "ABC.TXT");
    EXPECT_FALSE(incoming.open);
  }
}

// Any directory entry of the name is taken while FILE-WARNING is on, a
// directory too: the file arrives under the '&' rename.
TEST_F(ReceiveTest, FileWarningCountsADirectoryOfTheNameAsTaken) {
  fs::create_directory(path("TAKEN.TXT"));
  play(one_file("TAKEN.TXT", "data"));
  receive();
  EXPECT_EQ(file("TAKE&.TXT"), "data\x1a");
  EXPECT_TRUE(fs::is_directory(path("TAKEN.TXT")));
  EXPECT_NE(screen.find(kErrorLine + "Renaming file to TAKE&   TXT\x1bK"), std::string::npos);
  EXPECT_NE(screen.find(kCompleted), std::string::npos);
}

// The new name of a received name that held a control byte is shown
// escaped, as the name itself is: no byte from the peer reaches the
// terminal raw.
TEST_F(ReceiveTest, RenamedNameIsShownEscaped) {
  put_file("A_B.TXT", "old");
  play(one_file("A\x1b" "B.TXT", "data"));
  receive();
  EXPECT_EQ(file("A_&.TXT"), "data\x1a");
  EXPECT_NE(screen.find(kErrorLine + "Renaming file to A\\x1b&     TXT\x1bK"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("A\x1b&"), std::string::npos);
}

// A file that cannot be created ends the transfer on both sides: the user
// sees "?Disk full", the sender gets the cause in an E packet instead of
// waiting for an answer.
TEST_F(ReceiveTest, FileThatCannotBeCreatedIsReportedToTheSenderWithItsCause) {
  struct Row {
    const char* what;
    uint8_t file_warning;
    const char* cause;
  };
  const Row rows[] = {
      {"a directory of the name, FILE-WARNING OFF", 0, "Is a directory"},
      {"the directory removed meanwhile, FILE-WARNING ON", 1, "No such file or directory"},
      {"the directory removed meanwhile, FILE-WARNING OFF", 0, "No such file or directory"},
      {"a read-only directory", 1, "Permission denied"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    TearDown();
    SetUp();
    settings.file_warning = r.file_warning;
    const std::string why = r.cause;
    if (why == "Is a directory") {
      fs::create_directory(path("TAKEN"));
    } else if (why == "Permission denied") {
      if (geteuid() == 0) continue;  // root writes there all the same
      chmod(disk.c_str(), 0555);
    } else {
      fs::remove(disk);  // the drive's directory stays open, and empty
    }
    play(one_file("TAKEN", "data"));
    receive();
    chmod(disk.c_str(), 0755);
    EXPECT_EQ(answers(), "Y0 " + kOurInit + ", E1 ?Unable to create file: " + why);
    EXPECT_NE(screen.find(kErrorLine + "?Disk full\x1bK"), std::string::npos);
    EXPECT_NE(screen.find(kFailed), std::string::npos);
    EXPECT_FALSE(incoming.open);
  }
}

// A name that exists but cannot be opened (the file services never open
// through a symbolic link) is never replaced while FILE-WARNING is on.
TEST_F(ReceiveTest, FileWarningKeepsANameThatCannotBeOpened) {
  put_file("REAL.TXT", "real");
  fs::create_symlink("REAL.TXT", path("ABC.TXT"));
  play(one_file("ABC.TXT", "new"));
  receive();
  EXPECT_TRUE(fs::is_symlink(path("ABC.TXT")));
  EXPECT_EQ(file("REAL.TXT"), "real");
  EXPECT_EQ(file("AB&.TXT"), "new\x1a");
}

// Names the host may send to escape the directory or reach through a
// symbolic link. Whatever happens, nothing outside the drive's directory
// changes; a name that maps to no usable file is refused like a failed
// create.
TEST_F(ReceiveTest, HostileNamesStayInTheDirectory) {
  const char* names[] = {"../X", "/tmp/Q7R.QZ", "..", ".", "A/B", "OUT/X", "LINK.TXT", "../OUT"};
  for (const char* name : names) {
    for (uint8_t warning : {1, 0}) {
      SCOPED_TRACE(std::string(name) + (warning ? " FILE-WARNING ON" : " FILE-WARNING OFF"));
      TearDown();
      SetUp();
      settings.file_warning = warning;
      std::ofstream(root + "/target.txt") << "outside";
      fs::create_directory(root + "/outside");
      fs::create_symlink(root + "/target.txt", path("LINK.TXT"));
      fs::create_symlink(root + "/outside", path("OUT"));
      play(one_file(name, "hostile"));
      receive();

      std::set<std::string> entries;
      for (const auto& e : fs::directory_iterator(root)) entries.insert(e.path().filename().string());
      EXPECT_EQ(entries, (std::set<std::string>{"disk", "outside", "target.txt"}));
      EXPECT_EQ(fs::directory_iterator(root + "/outside"), fs::directory_iterator());
      std::ifstream target(root + "/target.txt");
      std::string outside;
      std::getline(target, outside);
      EXPECT_EQ(outside, "outside");
      EXPECT_FALSE(fs::exists("/tmp/Q7R.QZ"));
      EXPECT_FALSE(fs::exists("/tmp/Q7R"));
      for (const auto& e : fs::directory_iterator(disk)) {
        std::string n = e.path().filename().string();
        if (n == "LINK.TXT" || n == "OUT") continue;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(e.path()))) << n;
      }
      uint8_t end = snapshots().back().state;
      EXPECT_TRUE(end == 'C' || (end == 'A' && screen.find("?Disk full") != std::string::npos)) << end;
      EXPECT_FALSE(incoming.open);
    }
  }
}

}  // namespace
