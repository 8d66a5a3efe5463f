#include "terminal/connect.h"

#include <vector>

#include "support/program_test.h"

namespace {

// The session as the user and the host play it: each step is fed when the
// program waits with nothing to read.
struct Step {
  std::string keys;
  std::string line;
};
std::vector<Step> steps;
size_t next_step;

void play_steps() {
  if (next_step < steps.size()) {
    fake_type(steps[next_step].keys);
    fake_line_feed(steps[next_step].line);
    ++next_step;
  }
}

bool result;
void run_connect() { result = connect_command(); }

const std::string kEsc = "\x1c";  // the default escape character
const std::string kClose = kEsc + "c";
const std::string kBack = "\r\n[Back at micro]\r\n";

class ConnectTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    steps.clear();
    next_step = 0;
    fake_set_peer(play_steps);
  }
  // Runs CONNECT through the steps; the console from after the banner.
  std::string session(std::vector<Step> s) {
    steps = std::move(s);
    EXPECT_TRUE(fake_run(run_connect)) << "CONNECT still running when the script ended";
    EXPECT_TRUE(result);
    const std::string& out = fake_console();
    const size_t end = out.find("]\r\n\r\n\r\n");
    EXPECT_NE(end, std::string::npos);
    return end == std::string::npos ? out : out.substr(end + 7);
  }
};

TEST_F(ConnectTest, HostBytesToTheScreen) {
  const std::string out = session({
      {"", bytes({0x91, 0x93, 0x80, 0xFF, 0x7F, 0x00, 0x11, 0x13})},  // all dropped
      {"", bytes({0xC1, 0x1B, 'Y', '#', '5', 0x1B, 'K', 0x07, '\r', '\n', 0x9B, '[', '3', '1', 'm'})},
      {kClose, ""},
  });
  EXPECT_EQ(out, bytes({'A', 0x1B, 'Y', '#', '5', 0x1B, 'K', 0x07, '\r', '\n', 0x1B, '[', '3', '1', 'm'}) + kBack);
  EXPECT_EQ(fake_line_sent(), "");
}

// The keyboard is read before every byte from the port, and one port byte
// is handled per turn.
TEST_F(ConnectTest, KeyboardBeforeEachPortByte) {
  fake_type("x" + kClose);
  fake_line_feed("abc");
  const std::string out = session({});
  EXPECT_EQ(out, "a" + kBack);
  EXPECT_EQ(fake_line_sent(), "x");
  EXPECT_EQ(fake_line_left(), 2u);
}

TEST_F(ConnectTest, IdleConnectionBlocks) {
  EXPECT_FALSE(fake_run(run_connect));
  EXPECT_EQ(fake_waits, 1);
}

// While the escape command's key is awaited the port is not read.
TEST_F(ConnectTest, EscapeCommandWaitsOnTheKeyboardAlone) {
  fake_type(kEsc);
  fake_line_feed("zz");
  const std::string out = session({{"C", ""}});
  EXPECT_EQ(out, kBack);
  EXPECT_EQ(fake_line_left(), 2u);
  EXPECT_EQ(fake_waits, 1);
}

TEST_F(ConnectTest, EscapeTwiceSendsItOnce) {
  settings.local_echo = 1;
  settings.parity = kParityMark;
  const std::string out = session({{kEsc + kEsc, ""}, {kClose, ""}});
  EXPECT_EQ(fake_line_sent(), "\x9c");
  EXPECT_EQ(out, kBack);
}

TEST_F(ConnectTest, EscapeCommands) {
  const std::string help =
      "\r\n?  This message\r\nC  Close the connection\r\nS  Status of the connection"
      "\r\nB  Send a break\r\nTyping the escape character will send it to the host\r\n\r\nCommand>";
  const std::string out = session({
      {kEsc + "b", ""},
      {kEsc + "B", ""},
      {kEsc + "x", ""},   // unknown: a beep, nothing sent
      {kEsc + "?", ""},   // help, then the next key is a command too
      {"\x07", ""},       // not a command either
      {"k", ""},          // an ordinary key again
      {kEsc + "?" + "b", ""},
      {kEsc + "C", ""},
  });
  EXPECT_EQ(fake_breaks_sent, 3);
  EXPECT_EQ(out, "\x07" + help + "\x07" + help + kBack);
  EXPECT_EQ(fake_line_sent(), "k");
}

// Whatever the escape character, the commands are tested first: an escape
// character 'S' typed twice shows the status instead of being sent.
TEST_F(ConnectTest, EscapeCharThatIsACommandLetter) {
  settings.escape_char = 's';
  const std::string out = session({{"ss", ""}, {"sc", ""}});
  EXPECT_EQ(fake_line_sent(), "");
}

TEST_F(ConnectTest, BackarrowAndLocalEcho) {
  struct {
    uint8_t backarrow;
    uint8_t key, sent, echo;
  } cases[] = {
      {1, 0x08, 0x7F, 0x7F},  // DELETE: BS sends DEL, and DEL is echoed
      {1, 0x7F, 0x08, 0x08},
      {0, 0x08, 0x08, 0x08},  // BACKSPACE: sent as typed
      {0, 0x7F, 0x7F, 0x7F},
  };
  for (auto c : cases) {
    SetUp();
    settings.local_echo = 1;
    settings.backarrow = c.backarrow;
    const std::string out = session({{bytes({c.key}), ""}, {kClose, ""}});
    EXPECT_EQ(fake_line_sent(), bytes({c.sent})) << int(c.backarrow) << " " << int(c.key);
    EXPECT_EQ(out, bytes({c.echo}) + kBack) << int(c.backarrow) << " " << int(c.key);
  }
}

// Only BS, CR and 0x20 and above are echoed: RETURN moves to the start of
// the line and the host's echo supplies the new line.
TEST_F(ConnectTest, LocalEchoShowsOnlyPrintablesBsAndCr) {
  settings.local_echo = 1;
  const std::string typed = "a\r\n\t\x1b\x01~";
  const std::string out = session({{typed, ""}, {kClose, ""}});
  EXPECT_EQ(fake_line_sent(), typed);
  EXPECT_EQ(out, "a\r~" + kBack);
}

TEST_F(ConnectTest, NoEchoWhenLocalEchoIsOff) {
  const std::string out = session({{"abc\r", ""}, {kClose, ""}});
  EXPECT_EQ(fake_line_sent(), "abc\r");
  EXPECT_EQ(out, kBack);
}

TEST_F(ConnectTest, ParityOnEveryKeySentAndNotInTheEcho) {
  settings.local_echo = 1;
  settings.parity = kParityEven;
  const std::string out = session({{"AC", ""}, {kClose, ""}});
  EXPECT_EQ(fake_line_sent(), bytes({0x41, 0xC3}));
  EXPECT_EQ(out, "AC" + kBack);
}

}  // namespace
