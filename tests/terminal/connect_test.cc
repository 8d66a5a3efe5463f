#include "terminal/connect.h"

#include <vector>

#include "backend/quodle86/translate.h"
#include "settings/settings.h"
#include "shell/shell.h"
#include "support/program_session.h"
#include "support/program_test.h"

namespace {

// The session as the user and the host play it: each step is fed when the
// program waits with nothing to read.
struct Step {
  std::string keys;
  std::string line;
  int lost = -1;  // 0 or 1: the line's device comes back or goes away first
  bool closes = false;  // the line closes for good once these bytes are read
};
std::vector<Step> steps;
size_t next_step;

void play_steps() {
  if (next_step < steps.size()) {
    if (steps[next_step].lost >= 0) fake_line_lost = steps[next_step].lost != 0;
    if (steps[next_step].closes) fake_line_closed = true;
    fake_type(steps[next_step].keys);
    fake_line_feed(steps[next_step].line);
    ++next_step;
  }
}

void run_loop() { command_loop(); }

const std::string kEsc = "\x1c";  // the default escape character
const std::string kClose = kEsc + "c";
const std::string kClosingText = "\r\n[Back at micro]\r\n";
const std::string kBack = "\x18" + kClosingText;  // CAN first: see below
const std::string kBannerEnd = "]\r\n\r\n\r\n";
const std::string kCan = "\x18";  // ends a host's unfinished sequence before the program's text
const std::string kHelp =
    "\r\n?  This message\r\nC  Close the connection\r\nS  Status of the connection"
    "\r\nB  Send a break\r\nTyping the escape character will send it to the host\r\n\r\nCommand>";

class ConnectTest : public ProgramTest {
 protected:
  void SetUp() override {
    ProgramTest::SetUp();
    steps.clear();
    next_step = 0;
    fake_set_peer(play_steps);
  }
  // Runs CONNECT from the prompt through the steps, and hands back the
  // console from after the banner up to the prompt that follows it.
  std::string session(std::vector<Step> s) {
    steps = std::move(s);
    fake_type("connect\r");
    EXPECT_FALSE(fake_run(run_loop));  // back at the prompt, waiting for a command
    const std::string& out = fake_console();
    const size_t start = out.find(kBannerEnd);
    const size_t end = out.rfind(kPromptLine);
    EXPECT_NE(start, std::string::npos);
    EXPECT_TRUE(end != std::string::npos && end > start) << "CONNECT still running";
    if (start == std::string::npos || end == std::string::npos || end < start) return out;
    return out.substr(start + kBannerEnd.size(), end - start - kBannerEnd.size());
  }
};

TEST_F(ConnectTest, BannerWithTheDefaultEscapeCharacter) {
  fake_aux_config[kAuxBaudByte] = 8;  // 1200, read again when CONNECT starts
  fake_type("connect\r" + kClose);
  EXPECT_FALSE(fake_run(run_loop));
  EXPECT_EQ(fake_console(), kPromptLine + "connect\r"
                                "\r\n"
                                "\r\n[Connecting to host, type Control-\\ C to return to PC"
                                "\r\nBaud rate is 1200]"
                                "\r\n\r\n\r\n" +
                                kBack + kPromptLine);
  EXPECT_EQ(baud_code(), 8);
}

TEST_F(ConnectTest, BannerWithASpeedOutsideTheTable) {
  fake_aux_config[kAuxBaudByte] = kAuxBaudOther;
  fake_aux_config[0] = 0x00, fake_aux_config[1] = 0xC2, fake_aux_config[2] = 0x01;  // 115200
  fake_type("connect\r" + kClose);
  EXPECT_FALSE(fake_run(run_loop));
  EXPECT_NE(fake_console().find("C to return to PC\r\nBaud rate is 115200]\r\n"), std::string::npos);
}

TEST_F(ConnectTest, BannerWithAPrintableEscapeCharacter) {
  settings.escape_char = '%';
  fake_type("connect\r%c");
  EXPECT_FALSE(fake_run(run_loop));
  EXPECT_NE(fake_console().find("\r\n[Connecting to host, type % C to return to PC\r\nBaud rate is 9600]"),
            std::string::npos);
}

TEST_F(ConnectTest, OtherTextOnTheLineIsNotConfirmed) {
  EXPECT_EQ(program_session("connect x\r"), "connect x\r\r\n?Not confirmed" + kPromptLine);
  EXPECT_EQ(fake_line_sent(), "");
}

TEST_F(ConnectTest, HostBytesToTheScreen) {
  const std::string out = session({
      {"", bytes({0x91, 0x93, 0x80, 0xFF, 0x7F, 0x00, 0x11, 0x13})},  // all dropped
      {"", bytes({0xC1, 0x1B, 'Y', '#', '5', 0x1B, 'K', 0x07, '\r', '\n', 0x9B, '[', '3', '1', 'm'})},
      {kClose, ""},
  });
  EXPECT_EQ(out, bytes({'A', 0x1B, 'Y', '#', '5', 0x1B, 'K', 0x07, '\r', '\n', 0x1B, '[', '3', '1', 'm'}) + kBack);
  EXPECT_EQ(fake_line_sent(), "");
}

// --8bit with parity NONE: the host's bytes 0x80-0xFF (UTF-8 text) reach the
// screen whole, a sequence split between reads too, and so does the echo of
// an 8-bit key. With parity set bit 7 is the parity bit and is cleared; so
// it is without --8bit, as ever.
TEST_F(ConnectTest, EightBitTerminalGetsTheHostsBytesWholeWithoutParity) {
  const std::string typed = "\xc3\xa9";  // the key é, as a UTF-8 terminal sends it
  struct {
    bool eight_bit;
    uint8_t parity;
    std::string shown;
  } cases[] = {
      {true, kParityNone, typed + "caf\xc3\xa9 \xe2\x9c\x93" + "\x80\xff\x91"},
      // "café ✓" with bit 7 cleared; 0x93 becomes XOFF and is dropped.
      {true, kParityEven, "C)" "cafC) b\x1c"},
      {false, kParityNone, "C)" "cafC) b\x1c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.eight_bit ? "--8bit" : "7-bit") + (c.parity == kParityNone ? ", none" : ", even"));
    SetUp();
    fake_eight_bit = c.eight_bit;
    settings.parity = c.parity;
    settings.local_echo = 1;
    const std::string out = session({
        {typed, ""},
        {"", "caf\xc3"},
        {"", "\xa9 \xe2"},
        {"", "\x9c\x93"},
        // Only the bytes themselves are dropped, never their 8-bit forms.
        {"", bytes({0x80, 0xFF, 0x91, 0x00, 0x7F, 0x11, 0x13})},
        {kClose, ""},
    });
    EXPECT_EQ(out, c.shown + kBack);
  }
}

// The device goes away and comes back: a notice on a line of its own each
// time, after CAN so that a host sequence cut off by the loss cannot take
// it; keys still go to the line (which drops them while it is gone).
TEST_F(ConnectTest, LineLostAndBackAreNoticedOnLinesOfTheirOwn) {
  const std::string out = session({
      {"", "abc\x1bY"},
      {"k", "", 1},
      {"j", "", 0},
      {"", "def"},
      {kClose, ""},
  });
  EXPECT_EQ(out, "abc\x1bY\x18\r\n[Line lost]\r\n\x18\r\n[Line back]\r\ndef" + kBack);
  EXPECT_EQ(fake_line_sent(), "kj");
}

// A line that closes (the host hung up): its last bytes, then one notice on
// a line of its own; keys typed after it change nothing.
TEST_F(ConnectTest, LineClosedIsNoticedOnce) {
  const std::string out = session({
      {"", "bye\r\n", -1, true},
      {"k", ""},
      {"j", ""},
      {kClose, ""},
  });
  EXPECT_EQ(out, "bye\r\n\x18\r\n[Line closed]\r\n" + kBack);
}

// What the terminal is sent for the console output, after rendering.
std::string rendered(const std::string& console) {
  ConsoleTranslator t;
  translator_reset(&t);
  std::string out;
  for (char c : console) {
    char buf[kRenderMax];
    out.append(buf, translate_byte(&t, static_cast<uint8_t>(c), buf));
  }
  return out;
}

// A host sequence cut off by the close (a lone ESC, ESC Y without its
// position) must not take the closing text and the prompt as its bytes;
// CAN also ends one that already reached the terminal.
TEST_F(ConnectTest, ClosingTextWholeAfterAnUnfinishedHostSequence) {
  const struct {
    std::string from_host, to_terminal;
  } cases[] = {{"\x1b", ""}, {"\x1bY", ""}, {"\x1bY#", ""}, {"\x1b[3", "\x1b[3"}};
  for (const auto& c : cases) {
    SetUp();
    session({{"", "x" + c.from_host}, {kClose, ""}});
    const std::string want = "x" + c.to_terminal + "\x18" + kClosingText + kPromptLine;
    const std::string screen = rendered(fake_console());
    EXPECT_NE(screen.find(want), std::string::npos) << testing::PrintToString(screen);
  }
}

// The keyboard is read before every byte from the port, and one port byte
// is handled per turn.
TEST_F(ConnectTest, KeyboardBeforeEachPortByte) {
  fake_type("connect\rx" + kClose);
  fake_line_feed("abc");
  EXPECT_FALSE(fake_run(run_loop));
  EXPECT_NE(fake_console().find(kBannerEnd + "a" + kBack + kPromptLine), std::string::npos);
  EXPECT_EQ(fake_line_sent(), "x");
  EXPECT_EQ(fake_line_left(), 2u);
}

// Keys that came together (an arrow key's sequence, a paste) go to the host
// in one write: the line is flushed only once none of them is left.
TEST_F(ConnectTest, KeysThatCameTogetherGoInOneWrite) {
  fake_type("connect\r\x1b[Bxyz" + kClose);
  EXPECT_FALSE(fake_run(run_loop));
  EXPECT_EQ(fake_line_sent(), "\x1b[Bxyz");
  for (size_t at : fake_line_flushes) EXPECT_TRUE(at == 0 || at == 6) << "a write ended after " << at << " bytes";
}

TEST_F(ConnectTest, IdleConnectionBlocks) {
  fake_type("connect\r");
  EXPECT_FALSE(fake_run(run_loop));
  EXPECT_EQ(fake_waits, 1);
  EXPECT_EQ(fake_console().substr(fake_console().size() - kBannerEnd.size()), kBannerEnd);
}

// While the escape command's key is awaited the port is not read.
TEST_F(ConnectTest, EscapeCommandWaitsOnTheKeyboardAlone) {
  const std::string out = session({{kEsc, "zz"}, {"C", ""}});
  EXPECT_EQ(out, kBack);
  EXPECT_EQ(fake_line_left(), 2u);
}

TEST_F(ConnectTest, EscapeTwiceSendsItOnce) {
  settings.local_echo = 1;
  settings.parity = kParityMark;
  const std::string out = session({{kEsc + kEsc, ""}, {kClose, ""}});
  EXPECT_EQ(fake_line_sent(), "\x9c");
  EXPECT_EQ(out, kBack);
}

TEST_F(ConnectTest, EscapeCommands) {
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
  EXPECT_EQ(out, "\x07" + kCan + kHelp + "\x07" + kCan + kHelp + kBack);
  EXPECT_EQ(fake_line_sent(), "k");
}

// The status lines as STATUS shows them, for the settings now in force
// and the speed CONNECT reads when it starts.
std::string status_lines() {
  baud_code() = fake_aux_config[kAuxBaudByte];
  show_status();
  return fake_console_take();
}

TEST_F(ConnectTest, HelpThenStatus) {
  const std::string status = status_lines();
  const std::string out = session({{kEsc + "?S", ""}, {kEsc + "s", ""}, {kClose, ""}});
  EXPECT_NE(status.find("\r\nLocal echo off"), std::string::npos);
  EXPECT_EQ(out, kCan + kHelp + kCan + status + kCan + status + kBack);
  EXPECT_EQ(fake_line_sent(), "");
}

// Whatever the escape character, the commands are tested first: an escape
// character 's' typed twice shows the status instead of being sent.
TEST_F(ConnectTest, EscapeCharThatIsACommandLetter) {
  settings.escape_char = 's';
  const std::string status = status_lines();
  const std::string out = session({{"ss", ""}, {"sc", ""}});
  EXPECT_EQ(out, kCan + status + kBack);
  EXPECT_EQ(fake_line_sent(), "");
}

// The backarrow key is the terminal's erase character (DEL on most, BS on
// some): it sends DEL under BACKARROW DELETE and BS under BACKSPACE, as
// STATUS says; every other key, Ctrl-H and DEL among them, goes as typed.
// The echo shows what was sent.
TEST_F(ConnectTest, BackarrowKeySendsWhatTheSettingSays) {
  constexpr uint8_t kBs = 0x08, kDel = 0x7F;
  struct {
    uint8_t erase, backarrow, key, sent;
  } cases[] = {
      {kDel, 1, kDel, kDel},  // the backarrow key, BACKARROW DELETE (the default)
      {kDel, 0, kDel, kBs},   // the backarrow key, BACKARROW BACKSPACE
      {kDel, 1, kBs, kBs},    // Ctrl-H
      {kDel, 0, kBs, kBs},
      {kBs, 1, kBs, kDel},    // a terminal whose backarrow sends BS
      {kBs, 0, kBs, kBs},
      {kBs, 1, kDel, kDel},
      {kBs, 0, kDel, kDel},
  };
  for (auto c : cases) {
    SCOPED_TRACE(testing::Message() << "erase " << int(c.erase) << ", backarrow " << int(c.backarrow)
                                    << ", key " << int(c.key));
    SetUp();
    fake_erase_key = c.erase;
    settings.local_echo = 1;
    settings.backarrow = c.backarrow;
    const std::string out = session({{bytes({c.key}), ""}, {kClose, ""}});
    EXPECT_EQ(fake_line_sent(), bytes({c.sent}));
    EXPECT_EQ(out, bytes({c.sent}) + kBack);
  }
}

// What the console owes the host for a byte it showed (the Z-100 console's
// cursor report) goes to the line at once, with the line's parity.
TEST_F(ConnectTest, ConsoleReplyGoesToTheHost) {
  settings.parity = kParityMark;
  fake_host_reply = "\x1bY#5";
  const std::string out = session({{"", "\x1bn"}, {"k", ""}, {kClose, ""}});
  EXPECT_EQ(out, "\x1bn" + kBack);
  EXPECT_EQ(fake_line_sent(), bytes({0x9B, 0xD9, 0xA3, 0xB5, 0xEB}));
}

// The console is the host's from CONNECT's start to its end; the closing
// text comes after the end, in the user's own terminal again.
TEST_F(ConnectTest, ConsoleIsTheHostsUntilTheClose) {
  const std::string out = session({{"", "abc"}, {kClose, ""}});
  EXPECT_FALSE(fake_in_connect);
  EXPECT_EQ(fake_console().substr(fake_connect_end_at, kBack.size()), kBack);
}

// A user whose locale is UTF-8 and who did not give --8bit is told once, on
// a line of its own before the first byte whose bit 7 is cleared, how to
// keep those bytes; nobody else is.
TEST_F(ConnectTest, UtfEightUserIsToldOnceHowToKeepBitSeven) {
  const std::string hint =
      kCan + "\r\n[Bit 7 of the host's bytes is cleared: to keep them, start with --8bit"
             " and SET PARITY NONE]\r\n";
  struct {
    bool utf8, eight_bit;
    uint8_t parity;
    bool told;
  } cases[] = {
      {true, false, kParityNone, true},
      {true, false, kParityEven, true},
      {true, true, kParityEven, false},  // --8bit: bit 7 is the parity bit here
      {false, false, kParityNone, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "utf8 " << c.utf8 << ", 8bit " << c.eight_bit << ", parity "
                                    << int(c.parity));
    SetUp();
    fake_utf8_locale = c.utf8;
    fake_eight_bit = c.eight_bit;
    settings.parity = c.parity;
    const std::string first = session({{"", "ok caf\xc3\xa9"}, {"", "\xc3\xa9"}, {kClose, ""}});
    EXPECT_EQ(first, "ok caf" + (c.told ? hint : "") + "C)C)" + kBack);
    fake_console_take();
    next_step = 0;
    const std::string again = session({{"", "\xc3\xa9"}, {kClose, ""}});
    EXPECT_EQ(again, "C)" + kBack);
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

namespace {

// In batch use CONNECT sends the rest of the script to the host and shows
// what comes back; once the keys have all gone and the host has been silent
// (here: its script has nothing more), it closes as C would and the prompt
// takes over. An escape character in the script works as typed.
TEST_F(ConnectTest, BatchSendsTheRestOfTheScriptAndClosesOnTheHostsSilence) {
  struct Case {
    const char* what;
    std::string keys;  // after "connect\r"
    std::vector<Step> host;
    std::string sent;   // what reached the line
    std::string shown;  // on the screen, in this order
  };
  const Case cases[] = {
      {"a host command", "DIR\r", {{"", "\r\nA.TXT  5"}, {"", "\r\n1 file"}}, "DIR\r",
       "\r\nA.TXT  5\r\n1 file" + kBack},
      {"escape S, then a key for the host", kEsc + "sx", {{"", "x"}}, "x", "x" + kBack},
      {"escape C, then a command at the prompt", kEsc + "c" + "help\r", {}, "",
       kBack + kPromptLine + "help\r" + command_help_text},
      {"the script ends after the escape character", kEsc, {}, "", kBack},
      {"a line that has closed", "x", {{"", "bye", -1, true}}, "x", "bye\x18\r\n[Line closed]\r\n" + kBack},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_program_state();
    fake_reset();
    fake_set_peer(play_steps);
    fake_keys_scripted = true;
    steps = c.host;
    next_step = 0;
    fake_type("connect\r" + c.keys);
    EXPECT_FALSE(fake_run(run_loop));  // at the prompt after CONNECT, the keys all read
    const std::string out = fake_console();
    const size_t start = out.find(kBannerEnd);
    ASSERT_NE(start, std::string::npos) << out;
    EXPECT_NE(out.find(c.shown, start), std::string::npos) << out;
    EXPECT_EQ(fake_line_sent(), c.sent);
    EXPECT_EQ(next_step, c.host.size());
  }
}

}  // namespace
