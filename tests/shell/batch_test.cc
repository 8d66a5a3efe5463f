// The exit status the command loop keeps, a line that has closed, and keys
// from a script that wait for the running command.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "support/program_session.h"
#include "support/program_test.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

class BatchTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    dir = make_test_dir("batch");
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(files_map_drive(0, dir.c_str()));
    std::ofstream(dir + "/F.TXT") << "some text\n";
  }
  void TearDown() override {
    ProgramTest::TearDown();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string dir;
};

struct StatusCase {
  const char* keys;
  bool scripted;  // keys from a file or a pipe, not a terminal
  bool ends;      // the program ends by itself (EXIT, BYE)
  int status;     // what it ends with, or would at the end of its keys
};

// In batch use the status is 1 once any command failed; a session at a
// terminal that ends with EXIT ends normally whatever failed before.
TEST_F(BatchTest, ExitStatusIsOneOnceAnyCommandFailedInBatch) {
  const StatusCase cases[] = {
      {"help\r", true, false, 0},
      {"help\rexit\r", true, true, 0},
      {"help me\r", true, false, 1},              // ?Not confirmed
      {"type\r", true, false, 1},                 // ?Unregonized command
      {"send nofile.txt\r", true, false, 1},      // ?Unable to find file
      {"help me\rhelp\rexit\r", true, true, 1},   // a later success does not clear it
      // "?Invalid command": the parser refuses the word and restarts.
      {"s\r", true, false, 1},                    // ambiguous
      {"recieve x\r", true, false, 1},
      {"set frob\r", true, false, 1},
      {"set baud 12345\r", true, false, 1},
      {"s\rhelp\rexit\r", true, true, 1},
      {" \r\rhelp\r", true, false, 0},            // an empty line is no failure
      // At a terminal.
      {"help me\rexit\r", false, true, 0},
      {"type\rs\rsend nofile.txt\rexit\r", false, true, 0},
  };
  for (const StatusCase& c : cases) {
    SCOPED_TRACE(c.keys);
    reset_program_state();
    fake_reset();
    fake_keys_scripted = c.scripted;
    bool ended = false;
    program_status = -1;
    program_session(c.keys, &ended);
    EXPECT_EQ(ended, c.ends);
    EXPECT_EQ(fake_exit_status, c.status);
    if (c.ends) {
      EXPECT_EQ(program_status, c.status);
    }
  }
}

// A closed line never answers: each exchange ends with its own failure text
// at once, without waiting for a key, and the command counts as failed.
TEST_F(BatchTest, ClosedLineFailsEveryExchangeAtOnce) {
  struct Case {
    const char* keys;
    const char* shown;
  };
  const Case cases[] = {
      {"send f.txt\r", "Failed"},
      {"receive\r", "Failed"},
      {"receive f.txt\r", "Failed"},
      {"finish\r", "\r\n?Unable to tell host that session is finished"},
      {"logout\r", "\r\n?Unable to tell host to logout"},
      {"bye\r", "\r\n?Unable to tell host to logout"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.keys);
    reset_program_state();
    fake_reset();
    fake_keys_scripted = true;
    fake_line_closed = true;
    bool ended = true;
    const std::string out = program_session(c.keys, &ended);
    EXPECT_FALSE(ended);  // back at the prompt (BYE too: the host did not answer)
    EXPECT_NE(out.find(c.shown), std::string::npos) << out;
    EXPECT_EQ(fake_waits, 1);  // only the prompt after the command waited
    EXPECT_EQ(fake_exit_status, 1);
  }
}

// Keys from a script are not read while a transfer waits for the line: the
// next command line runs after the transfer, which ends on its own retry
// limits when the host stays silent.
TEST_F(BatchTest, ScriptedKeysWaitForTheRunningTransfer) {
  fake_keys_scripted = true;
  bool ended = false;
  const std::string out = program_session("send f.txt\rexit\r", &ended);
  EXPECT_TRUE(ended);
  EXPECT_GT(fake_timeouts, 0);
  const size_t failed = out.find("Failed");
  ASSERT_NE(failed, std::string::npos);
  EXPECT_NE(out.find("exit\r", failed), std::string::npos);  // typed only after the transfer
  EXPECT_EQ(program_status, 1);
}

}  // namespace
