/*
 * Drives the command loop from start-up to EXIT by typing keys, and checks the text shown, whether
 * the program ended by itself, and the state it left. The text a session returns starts after the
 * first prompt, so a session without keys returns an empty string. The last test reads the bytes
 * of command_table directly, without a session.
 */
#include "shell/shell.h"

#include <cstring>

#include "support/program_session.h"
#include "support/program_test.h"

namespace {

using ShellTest = ProgramTest;
const std::string& P = kPromptLine;

// HELP and a question mark at the prompt must both give exactly this text. Lines start with a line
// break and the last has none after it, because the prompt follows.
const std::string kHelpLines =
    "\r\nBYE to host (LOGOUT) and exit to DOS\r\nCONNECT to host on selected port"
    "\r\nEXIT to DOS\r\nFINISH running Quodle on the host\r\nHELP by giving this message"
    "\r\nLOGOUT the host\r\nRECEIVE file from host\r\nSEND file to host"
    "\r\nSET a parameter\r\nSTATUS of Quodle";

TEST_F(ShellTest, StartUpClearsPrintsBannerReadsLineConfigAndPrompts) {
  for (int i = 0; i < 17; ++i) fake_aux_config[i] = static_cast<uint8_t>(0x40 + i);
  settings.bell = 0;  // start-up puts every setting back to its default
  // Starts as the opposite of the expected result, so the check passes only if the session writes
  // it.
  bool ended = true;
  EXPECT_EQ(program_session("", &ended), "");
  EXPECT_FALSE(ended);
  EXPECT_EQ(memcmp(settings.aux_config, fake_aux_config, 17), 0);
  EXPECT_EQ(settings.bell, 1);
}

TEST_F(ShellTest, ExitEndsWithStatusZero) {
  bool ended = false;
  EXPECT_EQ(program_session("exit\r", &ended), "exit\r");
  EXPECT_TRUE(ended);
  EXPECT_EQ(program_status, 0);
  EXPECT_EQ(exit_requested, 1);
}

struct Case {
  const char* what;
  std::string keys;
  std::string console;
};

TEST_F(ShellTest, CommandLoop) {
  // An extra word makes EXIT fail and the loop carry on. "type" sorts after STATUS, the last
  // keyword, so the lookup runs through the whole table without a match.
  const Case cases[] = {
      {"EXIT not confirmed keeps running", "exit now\r", "exit now\r\r\n?Not confirmed" + P},
      {"HELP", "help\r", "help\r" + kHelpLines + P},
      {"HELP not confirmed", "help me\r", "help me\r\r\n?Not confirmed" + P},
      {"? at the command keyword", "?", "?" + kHelpLines + P},
      {"a word after STATUS", "type\r", "type\r\r\n?Unregonized command" + P},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_program_state();
    fake_reset();
    bool ended = true;
    EXPECT_EQ(program_session(c.keys, &ended), c.console);
    EXPECT_FALSE(ended);
  }
}

// count, then per entry: length, keyword, '$', value low, value high.
TEST_F(ShellTest, CommandTableBytes) {
  // Ten entries in alphabetical order with values 0 to 9. Lengths stand in separate literals
  // because a hex escape takes every hex digit after it, and "\x03BYE" would swallow the B. Values
  // are built with an explicit size, since a zero byte would otherwise end the string.
  const std::string expected = std::string("\x0a", 1) +
                               "\x03" "BYE$" + std::string("\x00\x00", 2) +
                               "\x07" "CONNECT$" + std::string("\x01\x00", 2) +
                               "\x04" "EXIT$" + std::string("\x02\x00", 2) +
                               "\x06" "FINISH$" + std::string("\x03\x00", 2) +
                               "\x04" "HELP$" + std::string("\x04\x00", 2) +
                               "\x06" "LOGOUT$" + std::string("\x05\x00", 2) +
                               "\x07" "RECEIVE$" + std::string("\x06\x00", 2) +
                               "\x04" "SEND$" + std::string("\x07\x00", 2) +
                               "\x03" "SET$" + std::string("\x08\x00", 2) +
                               "\x06" "STATUS$" + std::string("\x09\x00", 2);
  // Compares 91 bytes: the count, 50 letters, and 4 more for each of the 10 entries. Bytes after
  // those are not looked at.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(command_table), expected.size()), expected);
}

}  // namespace
