// The receive state machine through whole exchanges with a scripted host.
#include "commands/commands.h"
#include "receive/receive.h"

#include <string>
#include <vector>

#include "display/display.h"
#include "link/link.h"
#include "support/receive_host.h"

namespace {

// ESC Y takes a row and a column, each sent as a character 32 above its value, counted from 0. '&'
// is 38 and the space is 32, so the error line is row 6, column 0.
const std::string kErrorLine = "\x1bY& ";
// '#' is row 3 and '5' is column 21; the line feed then moves one row down, so the count is
// written on row 4.
const std::string kRetryField = "\x1bY#5\n";
const std::string kStatusField = "\x1bY#T";
// Fits only an exchange whose S packet is number 0, since the acknowledgement repeats the packet's
// number. A script that starts at another number has to build its own.
const std::string kOurInitAck = "Y0 " + kOurInit;

// Joins scripts in the order given. Each part is itself a list, so a single packet needs its own
// braces, as in {host('Z', 2)}.
std::vector<Step> concat(std::initializer_list<std::vector<Step>> parts) {
  std::vector<Step> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<Step> repeat(const Step& s, int n) { return std::vector<Step>(n, s); }

// Plays one packet per row and checks what the receiver had answered, its state and its packet
// count after each of them. Z leads back to state F, where either another F or the closing B may
// follow.
TEST_F(ReceiveTest, OneSmallFileStepByStep) {
  struct Row {
    Step from_host;
    std::string answer;
    char state_after;
    int packets_after;
  };
  // The count goes up by one for S, F, D and Z, but B leaves it at 4.
  const Row rows[] = {
      {host('S', 0, kHostInit), kOurInitAck, 'F', 1},
      {host('F', 1, "HELLO.TXT"), "Y1", 'D', 2},
      {host('D', 2, "Hi#M#J"), "Y2", 'D', 3},
      {host('Z', 3), "Y3", 'F', 4},
      {host('B', 4), "Y4", 'C', 4},
  };
  // The steps add up over the calls of play(), and the single receive() below then runs all five.
  for (const Row& r : rows) play({r.from_host});
  receive();

  // Snapshot 0 is the first wait; snapshot i + 1 follows the host's move i.
  ASSERT_EQ(snapshots().size(), std::size(rows) + 1);
  EXPECT_EQ(snapshots()[0].answers, "");
  // Reads snapshots()[i + 1], so the size check above has to be a fatal ASSERT.
  for (size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].answer);
    const Snapshot& s = snapshots()[i + 1];
    EXPECT_EQ(s.answers, rows[i].answer);
    EXPECT_EQ(s.state, rows[i].state_after);
    EXPECT_EQ(s.packets, rows[i].packets_after);
  }
  // "#M#J" decodes to carriage return and line feed; the ^Z is added at the end of the file.
  EXPECT_EQ(file("HELLO.TXT"), "Hi\r\n\x1a");
  EXPECT_NE(screen.find(kStatusField + kCompleted + "\a\a"), std::string::npos);
  // Kermit sends small numbers as printable characters 32 above the value: 'p' is 112, which gives
  // 80.
  EXPECT_EQ(link_params.send_max_len, 'p' - 32);  // the host's Send-Init was taken
}

TEST_F(ReceiveTest, BellOffEndsWithoutBel) {
  settings.bell = 0;
  play(one_file("A", "x"));
  receive();
  EXPECT_NE(screen.find(kCompleted), std::string::npos);
  EXPECT_EQ(screen.find('\a'), std::string::npos);
}

// Repeats, out-of-turn numbers and the wrap of the packet number.
TEST_F(ReceiveTest, DuplicatesAndWrongNumbers) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string answers;
    std::string content;
    // Counts repeated packets only; packets answered with N leave it alone. 0 also skips the check
    // of the retry field on the screen.
    int retries;
  };
  // A repeat of the packet just before the expected one is acknowledged again under its own
  // number, is not stored twice and adds a retry. Any other wrong number gets N with the expected
  // number. After D2 and D3, for instance, 4 is expected: a second D3 would be a repeat, but D2 is
  // two behind and draws N4. Numbers run modulo 64, so with 0 expected the packet before it is 63.
  const Case cases[] = {
      {"S repeated: acknowledged again with our Send-Init data",
       {host('S', 0, kHostInit), host('S', 0, kHostInit), host('F', 1, "F"), host('Z', 2), host('B', 3)},
       kOurInitAck + ", " + kOurInitAck + ", Y1, Y2, Y3", "\x1a", 1},
      {"D repeated: written once",
       {host('S', 0, kHostInit), host('F', 1, "F"), host('D', 2, "ab"), host('D', 2, "ab"), host('D', 3, "cd"),
        host('Z', 4), host('B', 5)},
       kOurInitAck + ", Y1, Y2, Y2, Y3, Y4, Y5", "abcd\x1a", 1},
      {"F repeated in state D",
       {host('S', 0, kHostInit), host('F', 1, "F"), host('F', 1, "F"), host('D', 2, "x"), host('Z', 3),
        host('B', 4)},
       kOurInitAck + ", Y1, Y1, Y2, Y3, Y4", "x\x1a", 1},
      {"Z repeated in state F",
       {host('S', 0, kHostInit), host('F', 1, "F"), host('D', 2, "x"), host('Z', 3), host('Z', 3), host('B', 4)},
       kOurInitAck + ", Y1, Y2, Y3, Y3, Y4", "x\x1a", 1},
      {"D two numbers behind: N with the expected number",
       {host('S', 0, kHostInit), host('F', 1, "F"), host('D', 2, "a"), host('D', 3, "b"), host('D', 2, "a"),
        host('D', 4, "c"), host('Z', 5), host('B', 6)},
       kOurInitAck + ", Y1, Y2, Y3, N4, Y4, Y5, Y6", "abc\x1a", 0},
      {"F, Z and B with a wrong number: N",
       {host('S', 0, kHostInit), host('F', 5, "F"), host('F', 1, "F"), host('Z', 9), host('Z', 2), host('B', 7),
        host('B', 3)},
       kOurInitAck + ", N1, Y1, N2, Y2, N3, Y3", "\x1a", 0},
      {"63 wraps to 0; a repeat of 63 is known while 0 is expected",
       {host('S', 62, kHostInit), host('F', 63, "F"), host('F', 63, "F"), host('D', 0, "w"), host('Z', 1),
        host('B', 2)},
       "Y62 " + kOurInit + ", Y63, Y63, Y0, Y1, Y2", "w\x1a", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // gtest has already run SetUp for the body and will run TearDown after it, so this pair in
    // this order keeps the calls balanced while each case gets a fresh fixture.
    TearDown();
    SetUp();
    play(c.steps);
    receive();
    EXPECT_EQ(answers(), c.answers);
    EXPECT_EQ(file("F"), c.content);
    EXPECT_EQ(snapshots().back().retries, c.retries);
    EXPECT_EQ(snapshots().back().state, 'C');
    if (c.retries > 0) {
      EXPECT_NE(screen.find(kRetryField + std::to_string(c.retries)), std::string::npos);
    }
  }
}

TEST_F(ReceiveTest, ReturnAtEveryWaitIsAnsweredWithNak) {
  const Step ret = keys("\r");
  // A Return ends a wait without a packet. The N carries the number still expected, so it goes up
  // only after a good packet: N0 before S0, N1 before F1, and so on. The tries stay within the
  // limits because a good packet follows each Return.
  play({ret, host('S', 0, kHostInit), ret, host('F', 1, "F"), ret, host('D', 2, "x"), ret, host('Z', 3), ret,
        host('B', 4)});
  receive();
  EXPECT_EQ(answers(), "N0, " + kOurInitAck + ", N1, Y1, N2, Y2, N3, Y3, N4, Y4");
  EXPECT_EQ(file("F"), "x\x1a");
  EXPECT_EQ(snapshots().back().retries, 0);  // negative acknowledgements are not counted
}

// Each limit lets exactly that many tries through; the next turn fails.
TEST_F(ReceiveTest, TryLimits) {
  const Step ret = keys("\r");
  // Leaves the receiver in state F, waiting for number 1; the header script below takes it on to
  // state D, waiting for number 2.
  const std::vector<Step> init = {host('S', 0, kHostInit)};
  const std::vector<Step> header = {host('S', 0, kHostInit), host('F', 1, "F")};
  // Builds n copies separated by ", ", the form in which answers() lists them.
  auto times = [](const std::string& one, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += (i ? ", " : "") + one;
    return s;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::string answers;
    std::string message;
  };
  // Each script has one step more than the limit, and that last step gets no answer: 17 Returns in
  // R give 16 N0. For repeated packets the first arrival counts as a try, so one Z2 and five
  // repeats give five Y2, not six. The message goes by the repeated packet and not by the state: S
  // repeated in state F reports the initiate, and F repeated in state D the file name.
  const Case cases[] = {
      {"16 failed reads in R", repeat(ret, 17), times("N0", 16), "?Unable to receive initiate"},
      {"5 failed reads in F", concat({init, repeat(ret, 6)}), kOurInitAck + ", " + times("N1", 5),
       "?Unable to receive file name"},
      {"5 failed reads in D", concat({header, repeat(ret, 6)}), kOurInitAck + ", Y1, " + times("N2", 5),
       "?Unable to receive data"},
      {"S repeated past its limit", concat({init, repeat(host('S', 0, kHostInit), 16)}),
       times(kOurInitAck, 16), "?Unable to receive initiate"},
      {"Z repeated past its limit",
       concat({header, {host('Z', 2)}, repeat(host('Z', 2), 5)}), kOurInitAck + ", Y1, " + times("Y2", 5),
       "?Unable to receive end of file"},
      {"D repeated past its limit", concat({header, {host('D', 2, "d")}, repeat(host('D', 2, "d"), 5)}),
       kOurInitAck + ", Y1, " + times("Y2", 5), "?Unable to receive data"},
      {"F repeated past its limit", concat({header, repeat(host('F', 1, "F"), 5)}),
       kOurInitAck + ", " + times("Y1", 5), "?Unable to receive file name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    play(c.steps);
    receive();
    EXPECT_EQ(answers(), c.answers);
    EXPECT_EQ(snapshots().back().state, 'A');
    EXPECT_NE(screen.find(kErrorLine + c.message), std::string::npos);
    EXPECT_NE(screen.find(kStatusField + kFailed), std::string::npos);
  }
}

TEST_F(ReceiveTest, UnexpectedFirstPackets) {
  struct Case {
    const char* what;
    Step first;
    std::string error_line;  // empty: nothing is written there
  };
  // All three end the transfer at once, without the retries a failed read gets. Only E brings text
  // to show.
  const Case cases[] = {
      {"D before any Send-Init", host('D', 0, "data"), ""},
      {"E before any Send-Init", host('E', 0, "No files"), kErrorLine + "No files"},
      {"B before any Send-Init", host('B', 0), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    play({c.first});
    receive();
    EXPECT_EQ(answers(), "");  // nothing goes back
    EXPECT_NE(screen.find(kStatusField + kFailed), std::string::npos);
    if (c.error_line.empty()) {
      EXPECT_EQ(screen.find(kErrorLine), std::string::npos);
    } else {
      EXPECT_NE(screen.find(c.error_line), std::string::npos);
    }
  }
}

// The D packet has the number expected after S0, so its type alone ends the transfer. Neither an N
// nor an E packet goes back.
TEST_F(ReceiveTest, UnexpectedTypeInFileStateFailsSilently) {
  play({host('S', 0, kHostInit), host('D', 1, "x")});
  receive();
  EXPECT_EQ(answers(), kOurInitAck);
  EXPECT_EQ(screen.find(kErrorLine), std::string::npos);
  EXPECT_NE(screen.find(kFailed), std::string::npos);
}

// ^X skips the current file, ^Z the rest of the batch; the acknowledgements
// of the data after the key carry the letter.
TEST_F(ReceiveTest, InterruptsDuringTheSecondOfThreeFiles) {
  struct Case {
    const char* key;
    std::string acks_after_key;  // answers to D6 ... B11
    std::string third;
    const char* end_word;
    std::string notice;
  };
  // With ^X the letter goes out on Y6 only, because the interrupt ends with the file at Z7 and
  // THREE is then stored. With ^Z it lasts for the batch: Y9, the next data acknowledgement,
  // carries it too and THREE is not kept. Acknowledgements of F, Z and B stay plain.
  const Case cases[] = {
      {"\x18", "Y6 X, Y7, Y8, Y9, Y10, Y11", "three\x1a", kCompleted, "File interrupt: OK  "},
      {"\x1a", "Y6 Z, Y7, Y8, Y9 Z, Y10, Y11", "<missing>", kInterrupted, "File group interrupt: OK  "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.end_word);
    TearDown();
    SetUp();
    // This host pays no heed to the letters: it sends the rest of TWO and all of THREE, and its Z
    // packets carry no "D". So it is the receiver alone that discards the files.
    play({host('S', 0, kHostInit), host('F', 1, "ONE"), host('D', 2, "one"), host('Z', 3), host('F', 4, "TWO"),
          host('D', 5, "tw"), keys(c.key), host('D', 6, "o"), host('Z', 7), host('F', 8, "THREE"),
          host('D', 9, "three"), host('Z', 10), host('B', 11)});
    receive();
    EXPECT_EQ(answers(), kOurInitAck + ", Y1, Y2, Y3, Y4, Y5, " + c.acks_after_key);
    EXPECT_EQ(file("ONE"), "one\x1a");
    EXPECT_EQ(file("TWO"), "<missing>");
    EXPECT_EQ(file("THREE"), c.third);
    EXPECT_NE(screen.find(c.notice), std::string::npos);
    EXPECT_NE(screen.find(kStatusField + c.end_word), std::string::npos);
  }
}

TEST_F(ReceiveTest, FileInterruptClearsTheNoticeAtTheEndOfFile) {
  play({host('S', 0, kHostInit), host('F', 1, "ONE"), keys("\x18"), host('D', 2, "x"), host('Z', 3),
        host('B', 4)});
  receive();
  size_t ack = screen.find("File interrupt: OK  ");
  ASSERT_NE(ack, std::string::npos);
  // The search starts at the notice, so that an earlier clearing of the same field cannot satisfy
  // it. The position is one row below the status field, and ESC K erases to the end of the line.
  EXPECT_NE(screen.find("\x1bY#T\n\x1bK", ack), std::string::npos);
  EXPECT_EQ(transfer.interrupt_flag, 0);
}

// Given a name, the receiver speaks first. The host's E packet then ends the transfer, and its
// text reaches the error line.
TEST_F(ReceiveTest, RemoteNameGoesOutInAnRPacket) {
  play({host('E', 0, "File not found")});
  receive("remote.txt");
  EXPECT_EQ(answers(), "R0 remote.txt");
  EXPECT_NE(screen.find("\x1bY%,\x1bKremote.txt"), std::string::npos);
  EXPECT_NE(screen.find(kErrorLine + "File not found"), std::string::npos);
  EXPECT_NE(screen.find(kStatusField + kFailed), std::string::npos);
}

// Without a name the host's S may have come while the user typed RECEIVE;
// with a name anything that came before the R is no answer to it.
TEST_F(ReceiveTest, WhatCameBeforeTheTransfer) {
  std::vector<Step> steps = one_file("A.TXT", "abc");
  // The S packet is on the line before receive() begins, and the script holds only what follows
  // it. Five Y and no retry show that it was taken from there, without an N to ask for it.
  fake_line_feed(steps[0].line);
  play({steps.begin() + 1, steps.end()});
  receive();
  EXPECT_EQ(types(), "YYYYY");
  EXPECT_EQ(file("A.TXT"), "abc\x1a");
  EXPECT_EQ(transfer.retry_count, 0);

  TearDown();
  SetUp();
  // Both the echoed command and the old S must be dropped before the R goes out. The script then
  // brings a complete exchange with its own S.
  fake_line_feed("host> receive a.txt\r\n" + host('S', 0, kHostInit).line);
  play(one_file("A.TXT", "abc"));
  receive("a.txt");
  EXPECT_EQ(types(), "RYYYYY");
  EXPECT_EQ(file("A.TXT"), "abc\x1a");
  EXPECT_EQ(transfer.retry_count, 0) << "the stale S made the host's own a duplicate";
}

TEST_F(ReceiveTest, RemoteNameLengthLimit) {
  const std::string longest(kMaxRemoteName, 'n');
  play(one_file("N", "n"));
  receive(longest);
  // The 4 covers "R0 " and the comma after the name, which proves that the name was not cut short.
  EXPECT_EQ(answers().substr(0, 4 + longest.size()), "R0 " + longest + ",");

  TearDown();
  SetUp();
  play(one_file("N", "n"));
  // One character over the limit is refused before anything is sent or the receiving display
  // appears.
  receive(longest + "n");
  EXPECT_EQ(answers(), "");
  EXPECT_NE(screen.find("?Remote file name too long"), std::string::npos);
  EXPECT_EQ(screen.find(kReceiving), std::string::npos);  // no transfer started
}

// A host's error text goes to the error line with its control bytes shown,
// so that it cannot set the window title or clear the screen.
TEST_F(ReceiveTest, ErrorTextIsShownDisarmed) {
  play({host('E', 0, "no\x1b]0;PWNED\x07 \x1b[2Jway")});
  receive();
  // Each control byte turns into the four visible characters of \xNN. The ESC K at the end is the
  // program's own, erasing the rest of the line.
  EXPECT_NE(screen.find(kErrorLine + "no\\x1b]0;PWNED\\x07 \\x1b[2Jway\x1bK"), std::string::npos) << screen;
  // The display uses escape sequences itself, so the checks look for the two the host sent and not
  // for a bare ESC.
  EXPECT_EQ(screen.find("\x1b]"), std::string::npos);
  EXPECT_EQ(screen.find("\x1b[2J"), std::string::npos);
}

// Under a parity setting, bit 7 of each byte from the line is cleared. From
// a host that puts no parity on its bytes (whose SOH or other bytes do not
// carry the setting's parity) the bytes with bit 7 set lost it: the file is
// not the one sent, and the transfer counts as failed, with the notice. From
// a host that sends parity, bit 7 is its parity bit and nothing is lost.
TEST_F(ReceiveTest, BytesThatLostBit7ToTheParityFailTheTransfer) {
  // apply_parity() takes only the byte, so the setting is switched around the calls and put back
  // afterwards. Bit 7 is cleared first, so this suits 7-bit text only. It covers the whole line,
  // the packet framing included.
  auto with_parity = [](uint8_t parity, std::vector<Step> steps) {
    const uint8_t saved = settings.parity;
    settings.parity = parity;
    for (Step& s : steps)
      for (char& c : s.line) c = static_cast<char>(apply_parity(static_cast<uint8_t>(c & 0x7F)));
    settings.parity = saved;
    return steps;
  };
  // Without bit 7, C3 A9 becomes 43 29, "C)", and C3 A8 becomes 43 28, "C(", which is where the
  // stored text in the rows below comes from.
  const std::string utf8 = "caf\xc3\xa9 cr\xc3\xa8me";
  struct Case {
    const char* what;
    uint8_t parity;
    std::vector<Step> steps;
    std::string stored;
    bool failed;
  };
  // A parity setting alone is not a failure. The last row has a host without parity too, but none
  // of its bytes has bit 7 set, so the file arrives as sent.
  const Case cases[] = {
      {"none", kParityNone, one_file("U.TXT", utf8), utf8 + "\x1a", false},
      {"space", kParitySpace, one_file("U.TXT", utf8), "cafC) crC(me\x1a", true},
      {"even", kParityEven, one_file("U.TXT", utf8), "cafC) crC(me\x1a", true},
      {"odd", kParityOdd, one_file("U.TXT", utf8), "cafC) crC(me\x1a", true},
      {"mark", kParityMark, one_file("U.TXT", utf8), "cafC) crC(me\x1a", true},
      {"even from a host that sends even parity", kParityEven,
       with_parity(kParityEven, one_file("U.TXT", "plain text")), "plain text\x1a", false},
      {"mark from a host that sends mark parity", kParityMark,
       with_parity(kParityMark, one_file("U.TXT", "plain text")), "plain text\x1a", false},
      {"odd, plain text from a host without parity", kParityOdd, one_file("U.TXT", "plain text"),
       "plain text\x1a", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    SetUp();
    fake_keys_scripted = true;
    settings.parity = c.parity;
    play(c.steps);
    receive();
    EXPECT_EQ(file("U.TXT"), c.stored);
    // Holds for the failed rows too: the exchange itself runs to its end, and the loss shows only
    // in the exit status and the warning.
    EXPECT_NE(screen.find(kStatusField + kCompleted), std::string::npos) << screen;
    EXPECT_EQ(fake_exit_status, c.failed ? 1 : 0);
    EXPECT_EQ(screen.find("Warning - Non Ascii char") != std::string::npos, c.failed) << screen;
  }
}

}  // namespace
